// The C interface in this process over a station that lost key material part-way: a hard reset
// that stops after it deleted keys, and a bundle station whose signing keys are gone behind their
// handles. Each station is restarted through the C interface over the key database it left.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "c_station_support.h"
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

    // Bundle mode over a bundle of the test PKI with this many certificates for PSID 111.
    testpki::BundleFiles bundleStation(std::size_t certificates)
    {
        const auto bundle = testpki::BundleWriter().pseudonyms(certificates).appPermissions({{kBundlePsid, std::nullopt}})
                                .write(dir / "pki");
        cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "bundle", "psids": [111]}})");
        c_station::bundleLifecycle(cfg, bundle);
        return bundle;
    }
    bool bundleLoaded()
    {
        std::uint32_t state = 0;
        return KOV2X_LCM_GetSecurityState(handle, &state) == 0 && state == kBundleCertificate;
    }
    void signsAndVerifies() { c_station::signsAndVerifies(handle, kBundlePsid); }
    // Every key record gone while the station is off; handles, certificates and state stay.
    void restartWithoutKeys()
    {
        restart([](kovra::KeyDB& db) {
            for (const auto& [rest, value] : db.getPrefix(kovra::KeyDB::kKeyPrefix))
                db.del(kovra::KeyDB::kKeyPrefix + rest);
        });
    }

    v2x_test::TempDir dir{"station_material"};
    std::string conf = dir / "zel.conf";
    kovra::config::SecurityServicesConfig cfg = facade_test::softwareConfig(dir.path());
    void* handle = nullptr;
};

// A reset that stops at an unreadable handle record, after it deleted the keys before it: the
// canonical key is made anew at its next use. The restart finishes the reset that was cut off (the
// key made since goes with the others); the key made at the next use is the station's from then on.
// A canonical record that a reset of before left naming a deleted key counts as none.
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
    // as a station recorded the public key beside its handle
    services().impl().lcmManager().impl().getRepository().setCanonicalPublicKey(first);

    EXPECT_EQ(KOV2X_LCM_HardReset(handle), kFailure);
    // the canonical records went before the key they named
    for (const char* record : {"canonical_cmh", "canonical_pub_key"}) {
        int status = 0;
        kovra::KeyDB::inst(cfg.dbPath)->get(record, status);
        EXPECT_EQ(status, 1) << record;
    }
    kovra::OctStr halfWay;
    ASSERT_NO_THROW(halfWay = services().genCanonicalKey());
    EXPECT_EQ(halfWay.size(), 91u);
    EXPECT_NE(halfWay, first);
    EXPECT_EQ(services().getCanonicalInfo(), std::make_pair(std::string("station-9"), halfWay));

    restart([&](kovra::KeyDB& db) { db.del(unreadable); });
    EXPECT_EQ(services().getCanonicalInfo(), std::make_pair(std::string("station-9"), kovra::OctStr()));
    kovra::OctStr made;
    ASSERT_NO_THROW(made = services().genCanonicalKey());
    EXPECT_EQ(made.size(), 91u);
    EXPECT_NE(made, halfWay);
    restart();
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
    const auto bundle = bundleStation(2);
    start();
    ASSERT_EQ(KOV2X_LCM_StartBootstrap(handle), 0);
    const auto ready = [&] { return bundleLoaded(); };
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
    std::vector<std::uint8_t> room(2048);
    KOV2X_SEC_Buffer out{};
    EXPECT_EQ(c_station::sign(handle, kBundlePsid, room, out), kNoCertificateProvided);
    EXPECT_EQ(out.length, room.size());  // nothing written

    restartWithoutKeys();
    ASSERT_TRUE(v2x_test::wait_for(ready));
    signsAndVerifies();
    const auto reloaded = signingHandles();

    // Loaded once: the next restart finds its keys and signs with the same handles.
    restart();
    ASSERT_TRUE(v2x_test::wait_for(ready));
    signsAndVerifies();
    EXPECT_EQ(signingHandles(), reloaded);
}

// An application-certificate station whose signing key is gone behind its handle reports no
// usable certificate after a restart (no active certificate, authorization 0): the handle goes.
TEST_F(StationMaterial, AnApplicationStationWhoseSigningKeyIsGoneHasNoCertificate)
{
    cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "app", "psids": [111]}})");
    cfg.lcm.certType = 2;
    start();
    using namespace testpki;
    const Time32 from = time32Now() - 86400;
    const auto root = CertBuilder::root(Curve::NistP256).validity(from, Duration::years(10)).build();
    const auto app = CertBuilder::endEntity(root).validity(from, Duration::years(1))
                         .appPermissions(std::vector<PsidSsp>{{kBundlePsid, std::nullopt}}).build();
    const auto insert = [&](const Bytes& certificate, const Bytes& key) {
        KOV2X_SEC_Buffer c{};
        KOV2X_SEC_Buffer k{};
        KOV2X_SEC_SetBuffer(&c, const_cast<std::uint8_t*>(certificate.data()), static_cast<std::uint32_t>(certificate.size()));
        KOV2X_SEC_SetBuffer(&k, const_cast<std::uint8_t*>(key.data()), static_cast<std::uint32_t>(key.size()));
        return KOV2X_SEC_InsertCertificate(handle, &c, key.empty() ? nullptr : &k, nullptr);
    };
    ASSERT_EQ(insert(root->oer, {}), 0);
    ASSERT_EQ(insert(app->oer, app->key.privateKey()), 0);
    const auto usable = [&] {
        std::uint32_t status = 99, config = 0, crl = 0, certs = 0;
        EXPECT_EQ(KOV2X_LCM_GetAuthorizationInfo(handle, &status, &config, &crl, &certs), 0);
        KOV2X_SEC_BufferList list{};
        // none is an error of its own
        const std::uint32_t active = KOV2X_LCM_GetActiveEECertificates(handle, &list) == 0 ? list.count : 0;
        KOV2X_SEC_DeleteBufferList(&list);
        return std::make_pair(status, active);
    };
    EXPECT_EQ(usable(), std::make_pair(1u, 1u));
    restart();
    EXPECT_EQ(usable(), std::make_pair(1u, 1u));

    restartWithoutKeys();
    EXPECT_EQ(usable(), std::make_pair(0u, 0u));
}

}  // namespace
