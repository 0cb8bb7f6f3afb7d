// Two handles in one process: each verifies by the checks of its own file, and a refused start
// changes nothing of the running one and is told in its log.
#include "kov2x_sec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "c_station_support.h"
#include "facade_config_support.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"
#include "zel_config/config_holder.h"

namespace {

constexpr int kFailure = 9999;
constexpr int kCryptoFailure = 6017;  // KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE
constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kBundlePsid = 111;

class StationSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto bundle = testpki::BundleWriter().pseudonyms(1).appPermissions({{kBundlePsid, std::nullopt}})
                                .write(dir / "pki");
        cfg = facade_test::softwareConfig(dir.path(),
                                          R"({"securityProfileIdentification": {"name": "bundle", "psids": [111]}})");
        c_station::bundleLifecycle(cfg, bundle);
    }
    void TearDown() override
    {
        for (void* h : {second, first})
            if (h != nullptr)
                EXPECT_EQ(KOV2X_SEC_Deinitialize(h), 0);
    }
    int startOn(const kovra::config::SecurityServicesConfig& record, const std::string& name, void** handle)
    {
        EXPECT_TRUE(kovra::config::saveConfigInFile(record, dir / name));
        return KOV2X_SEC_Initialize((dir / name).c_str(), handle);
    }
    // The code of handle's verification of bytes, parsed by that handle.
    static int verify(void* handle, std::vector<std::uint8_t> bytes)
    {
        KOV2X_SEC_Buffer in{};
        KOV2X_SEC_SetBuffer(&in, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        const int parsed = KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr);
        const int code = parsed == 0 ? KOV2X_SEC_Verify(handle, ctx) : -parsed;
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code;
    }

    v2x_test::TempDir dir{"c_station_settings"};
    kovra::config::SecurityServicesConfig cfg;
    void* first = nullptr;
    void* second = nullptr;
};

// Station A keeps every check; a message it signed with the signature's last octet flipped is
// refused. A second handle on a file with the signature check off accepts it, A still refuses
// it, also after the second handle's end; a second start refused by a later check (the key
// database folder anyone may write) changes nothing either.
TEST_F(StationSettings, AStationRefusesAFlippedSignatureWhateverASecondHandleSwitchedOff)
{
    ASSERT_EQ(startOn(cfg, "a.conf", &first), 0);
    ASSERT_EQ(KOV2X_LCM_StartBootstrap(first), 0);
    ASSERT_TRUE(v2x_test::wait_for([&] {
        std::uint32_t state = 0;
        return KOV2X_LCM_GetSecurityState(first, &state) == 0 && state == kBundleCertificate;
    }));
    std::vector<std::uint8_t> room(4096);
    KOV2X_SEC_Buffer out{};
    ASSERT_EQ(c_station::sign(first, kBundlePsid, room, out), 0);
    std::vector<std::uint8_t> genuine(out.data, out.data + out.length);
    std::vector<std::uint8_t> flipped = genuine;
    flipped.back() ^= 0x01;
    ASSERT_EQ(verify(first, genuine), 0);
    ASSERT_EQ(verify(first, flipped), kCryptoFailure);

    kovra::config::SecurityServicesConfig lax = cfg;
    lax.verificationOptions.dataSignature = false;
    ASSERT_EQ(startOn(lax, "b.conf", &second), 0);
    EXPECT_EQ(verify(second, flipped), 0);
    EXPECT_EQ(verify(first, flipped), kCryptoFailure);
    EXPECT_EQ(KOV2X_SEC_Deinitialize(second), 0);
    second = nullptr;
    EXPECT_EQ(verify(first, flipped), kCryptoFailure);

    ASSERT_EQ(::chmod(cfg.dbPath.c_str(), 0777), 0);
    EXPECT_EQ(startOn(lax, "b.conf", &second), kFailure);
    EXPECT_EQ(second, nullptr);
    ASSERT_EQ(::chmod(cfg.dbPath.c_str(), 0700), 0);
    EXPECT_EQ(verify(first, flipped), kCryptoFailure);
    c_station::signsAndVerifies(first, kBundlePsid);
}

// A second start whose file names other log outputs is refused (9999): the line naming the setting
// goes to the running station's log file, and the refused file's log is never made.
TEST_F(StationSettings, ARefusedSecondStartIsToldInTheRunningStationsLog)
{
    const auto logTo = [&](kovra::config::SecurityServicesConfig record, const std::string& name) {
        kovra::LogConfig file;
        file.type = "FILE";
        file.filename = dir / name;
        file.level = "info";
        record.logs = {file};
        return record;
    };
    ASSERT_EQ(startOn(logTo(cfg, "a"), "a.conf", &first), 0);
    EXPECT_EQ(startOn(logTo(cfg, "b"), "b.conf", &second), kFailure);
    EXPECT_EQ(second, nullptr);
    const std::string logA = v2x_test::read_text(dir / "a.log");
    EXPECT_NE(logA.find("its setting logs[0].filename differs from the running station's"), std::string::npos)
        << logA;
    EXPECT_FALSE(std::filesystem::exists(dir / "b.log"));
}

}  // namespace
