// The C interface in this process over a station that lost key material part-way: a hard reset
// that stops after it deleted keys, and a bundle station whose signing keys are gone behind their
// handles. Each station is restarted through the C interface over the key database it left.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cryptofunction/crypto_function.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "facade_config_support.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"
#include "lcm/local_certificate_manager.h"
#include "quern/keydb.h"
#include "sds/secure_data_service.h"
#include "sds/standard_cmh_manager.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"
#include "zel_config/config_holder.h"

namespace {

constexpr int kFailure = 9999;
constexpr int kNoCertificateProvided = 3004;  // KOV2X_SEC_RC_NO_CERTIFICATE_PROVIDED
constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kBundlePsid = 111;

class StationMaterial : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (handle != nullptr) {
            EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        }
    }
    void start()
    {
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
        ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
    }
    // Power off and on again, with `between` done to the key database while nothing runs.
    void restart(const std::function<void(kovra::KeyDB&)>& between = {})
    {
        ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        handle = nullptr;
        if (between) {
            between(*kovra::KeyDB::inst(cfg.dbPath));
            kovra::KeyDB::reset();
        }
        ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
    }
    kovra::SecurityServices& services() { return *kovra::convertFromHandle(handle); }

    v2x_test::TempDir dir{"station_material"};
    std::string conf = dir / "zel.conf";
    kovra::config::SecurityServicesConfig cfg = facade_test::softwareConfig(dir.path());
    void* handle = nullptr;
};

// A reset that stops at an unreadable handle record, after it deleted the keys before it: the
// canonical key is made anew at its next use and is the station's key from then on, also after a
// restart. A canonical record that a reset of before left naming a deleted key counts as none.
TEST_F(StationMaterial, AHardResetThatStopsHalfWayLeavesACanonicalKeyToUse)
{
    cfg.lcm.canonicalInfo.activate = true;
    cfg.lcm.canonicalInfo.importCanonicalKey = false;
    cfg.lcm.canonicalInfo.canonicalId = "station-9";
    start();
    const kovra::OctStr first = services().genCanonicalKey();
    ASSERT_EQ(first.size(), 91u);
    const std::string unreadable = "cmh:99999999";  // after every handle in key order
    kovra::KeyDB::inst(cfg.dbPath)->put(unreadable, "{not a record");

    EXPECT_EQ(KOV2X_LCM_HardReset(handle), kFailure);
    // the canonical record went before the key it named
    int status = 0;
    kovra::KeyDB::inst(cfg.dbPath)->get("canonical_cmh", status);
    EXPECT_EQ(status, 1);
    kovra::OctStr made;
    ASSERT_NO_THROW(made = services().genCanonicalKey());
    EXPECT_EQ(made.size(), 91u);
    EXPECT_NE(made, first);
    EXPECT_EQ(services().getCanonicalInfo(), std::make_pair(std::string("station-9"), made));

    restart([&](kovra::KeyDB& db) { db.del(unreadable); });
    EXPECT_EQ(services().getCanonicalInfo(), std::make_pair(std::string("station-9"), made));
    EXPECT_EQ(services().genCanonicalKey(), made);

    // The record of a key deleted behind it, as a reset that stopped half-way left it before.
    auto& sds = services().impl().sds();
    const std::uint32_t cmh = services().impl().lcmManager().impl().getRepository().getCanonicalCmh();
    ASSERT_NE(cmh, 0u);
    kovra::getCrypto()->deletePrivateKey(sds.cmhManager().cmhGetKeyId(cmh));
    restart();
    EXPECT_EQ(services().getCanonicalInfo(), std::make_pair(std::string("station-9"), kovra::OctStr()));
    kovra::OctStr again;
    ASSERT_NO_THROW(again = services().genCanonicalKey());
    EXPECT_EQ(again.size(), 91u);
    EXPECT_NE(again, made);
    restart();
    EXPECT_EQ(services().getCanonicalInfo(), std::make_pair(std::string("station-9"), again));
}

// A bundle station whose handles, certificates and state 7 outlived their private keys: a signing
// on such a handle says that signing material is missing, and the restart loads the bundle again
// (it is still on disk), once: from then on the station signs and its own messages verify.
TEST_F(StationMaterial, ABundleStationWhoseSigningKeysAreGoneLoadsItsBundleAgain)
{
    const auto bundle = testpki::BundleWriter().pseudonyms(2).appPermissions({{kBundlePsid, std::nullopt}})
                            .write(dir / "pki");
    cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "bundle", "psids": [111]}})");
    cfg.lcm.certBundle.enableBundle = true;
    cfg.lcm.certBundle.bundleType = kovra::config::BundleType::new4Layer;
    cfg.lcm.certBundle.bundlePath = bundle.bundlePath;
    cfg.lcm.certBundle.extraTrcls = {{bundle.trclaFile, bundle.trclFile, bundle.tdclDir}};
    start();
    ASSERT_EQ(KOV2X_LCM_StartBootstrap(handle), 0);

    const auto ready = [&] {
        std::uint32_t state = 0;
        return KOV2X_LCM_GetSecurityState(handle, &state) == 0 && state == kBundleCertificate;
    };
    std::uint8_t room[2048];
    KOV2X_SEC_Buffer out{};
    const auto sign = [&] {
        static std::uint8_t payload[] = {'b', 's', 'm'};
        KOV2X_SEC_Buffer in{};
        KOV2X_SEC_SetBuffer(&in, payload, sizeof payload);
        KOV2X_SEC_SetBuffer(&out, room, sizeof room);
        return KOV2X_SEC_Sign(handle, &in, kBundlePsid, KOV2X_SEC_SENDER_CERTIFICATE, &out);
    };
    const auto signsAndVerifies = [&] {
        ASSERT_EQ(sign(), 0);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        EXPECT_EQ(KOV2X_SEC_Parse(handle, &out, &ctx, &summary, nullptr), 0);
        EXPECT_EQ(KOV2X_SEC_Verify(handle, ctx), 0);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
    };
    // The station's handles that can sign, per bundle certificate; each certificate on one of them.
    const auto signingHandles = [&] {
        std::vector<std::vector<std::uint32_t>> found(bundle.pseudonyms.size());
        auto& cmhs = services().impl().sds().cmhManager();
        for (const auto& [rest, value] : kovra::KeyDB::inst(cfg.dbPath)->getPrefix("cmh:")) {
            const auto cmh = static_cast<std::uint32_t>(std::stoul(rest));
            if (cmhs.cmhGetStatus(cmh) != kovra::CmhStatus::KEY_AND_CERTIFICATE || !cmhs.cmhHasPrivateKey(cmh))
                continue;
            const kovra::OctStr certificate = cmhs.cmhGetCertificate(cmh);
            for (std::size_t i = 0; i < bundle.pseudonyms.size(); ++i)
                if (testpki::Bytes(certificate.begin(), certificate.end()) == bundle.pseudonyms[i]->oer)
                    found[i].push_back(cmh);
        }
        for (const auto& handles : found)
            EXPECT_EQ(handles.size(), 1u);
        return found;
    };
    ASSERT_TRUE(v2x_test::wait_for(ready));
    signsAndVerifies();

    // Keys deleted behind the handles in use.
    auto& ee = services().impl().eeCmhManager();
    auto& cmhs = services().impl().sds().cmhManager();
    for (const std::uint32_t cmh : ee.getEeCmhs(kBundlePsid))
        kovra::getCrypto()->deletePrivateKey(cmhs.cmhGetKeyId(cmh));
    EXPECT_EQ(sign(), kNoCertificateProvided);
    EXPECT_EQ(out.length, sizeof room);  // nothing written

    // Every key record gone while the station is off; handles, certificates and state stay.
    restart([](kovra::KeyDB& db) {
        for (const auto& [rest, value] : db.getPrefix(kovra::KeyDB::kKeyPrefix))
            db.del(kovra::KeyDB::kKeyPrefix + rest);
    });
    ASSERT_TRUE(v2x_test::wait_for(ready));
    signsAndVerifies();
    const auto reloaded = signingHandles();

    // Loaded once: the next restart finds its keys and signs with the same handles.
    restart();
    ASSERT_TRUE(v2x_test::wait_for(ready));
    signsAndVerifies();
    EXPECT_EQ(signingHandles(), reloaded);
}

}  // namespace
