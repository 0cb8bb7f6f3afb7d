// A station started in a process after another has ended answers as the process's first station:
// the proxy client's switches ("brelin.json" in the lifecycle folder) and the back end's root it
// keeps are the station's own, never the former station's.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "c_station_support.h"
#include "facade_config_support.h"
#include "fake_scms.h"
#include "fake_scms_pki.hpp"
#include "network_proxy/proxy_repository.h"
#include "quern/keydb.h"
#include "test_support.h"
#include "test_support.hpp"
#include "zel_config/config_holder.h"

namespace {

constexpr std::uint32_t kTrmsVerificationError = 2001;

class Succession : public ::testing::Test {
protected:
    void SetUp() override
    {
        // the back end's root: self-signed, and provisioned to no station here
        scms.setRootCertificate(v2x_fake::ScmsPki::get().file("root.der"));
        scms.setCtlToken(v2x_fake::ScmsPki::get().file("ctl_good.jwt"));
        scms.setHandle(7);
    }
    void TearDown() override
    {
        if (handle != nullptr)
            EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        KOV2X_SEC_BRELIN_Shutdown();
    }

    // A station in a folder of its own, with these proxy settings and no provisioned root; the path
    // of its configuration.
    std::string station(const std::string& name, const std::string& proxySettings)
    {
        const std::string folder = dir / name;
        v2x_test::make_dirs(folder + "/lcm");
        v2x_test::write_file(folder + "/lcm/brelin.json", proxySettings);
        auto cfg = facade_test::softwareConfig(folder);
        c_station::scmsLifecycle(cfg, folder + "/lcm");
        EXPECT_TRUE(kovra::config::saveConfigInFile(cfg, folder + "/zel.conf"));
        return folder + "/zel.conf";
    }
    std::size_t trustListRequests() const
    {
        std::size_t n = 0;
        for (const auto& r : scms.proxyRequests())
            n += r.payload.requestType == v2x_fake::FakeScms::RequestType::CTL ? 1 : 0;
        return n;
    }

    v2x_test::TempDir dir{"station_succession"};
    v2x_fake::FakeScms scms;
    void* handle = nullptr;
};

// Station A's file switches the back end's chain check off: A takes the root nobody provisioned and
// asks for the trust list. Station B's file keeps the check: B refuses that root ("No provisioned
// root certificate", 2001), asks for no trust list and stores no root, as it does as the process's
// first station.
TEST_F(Succession, TheBackEndsRootIsCheckedByTheStationsOwnProxySettings)
{
    for (const bool afterA : {false, true}) {
        SCOPED_TRACE(afterA ? "B after A" : "B first");
        if (afterA) {
            const std::string a =
                station("a", R"({"connectionWaitTimeout": 5, "skipVerifyTRMSCertChain": true})");
            ASSERT_EQ(KOV2X_SEC_Initialize(a.c_str(), &handle), 0);
            const std::size_t before = trustListRequests();
            ASSERT_EQ(KOV2X_LCM_StartBootstrap(handle), 0);
            ASSERT_TRUE(v2x_test::wait_for([&] { return trustListRequests() > before; }, 15000));
            ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
            handle = nullptr;
        }
        const std::string name = afterA ? "b-after-a" : "b-first";
        const std::string b = station(name, R"({"connectionWaitTimeout": 5})");
        ASSERT_EQ(KOV2X_SEC_Initialize(b.c_str(), &handle), 0);
        c_station::Results results;
        std::uint64_t subscription = 0;
        ASSERT_EQ(KOV2X_LCM_SubscribeLcmEvent(handle, c_station::Results::take, &results, &subscription), 0);
        const std::size_t before = trustListRequests();
        {
            quern_test::CapturedLog log(spdlog::level::err);
            ASSERT_EQ(KOV2X_LCM_StartBootstrap(handle), 0);
            EXPECT_TRUE(v2x_test::wait_for([&] { return results.seen(kTrmsVerificationError); }, 15000));
            EXPECT_NE(log.text().find("No provisioned root certificate"), std::string::npos) << log.text();
        }
        EXPECT_EQ(trustListRequests(), before);
        EXPECT_EQ(KOV2X_LCM_UnsubscribeLcmEvent(handle, &subscription), 0);
        ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        handle = nullptr;
        EXPECT_FALSE(kovra::proxy::ProxyRepository(dir / (name + "/db")).isRcaPemExist());
        kovra::KeyDB::reset();
    }
}

}  // namespace
