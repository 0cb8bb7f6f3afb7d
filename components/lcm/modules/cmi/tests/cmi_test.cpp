#include "cmi/cmi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cmi/scms_connector.h"
#include "cmi_test_support.h"
#include "test_support.hpp"

using namespace kovra;
using namespace kovra::lcm;

namespace {

// The least interface: a job answers (SUCCESS, 200) for its service when the test completes it.
class LoopbackCmi : public Cmi {
public:
    using Cmi::Cmi;
    std::set<std::uint32_t> requestCmiJob(std::uint32_t serviceId, CmiStage) override
    {
        setRequestPair(++index, serviceId);
        return {index};
    }
    bool complete(std::uint32_t requestIndex)
    {
        const auto serviceId = takeRequestPair(requestIndex);
        if (!serviceId)
            return false;
        publishResponse({*serviceId, convertServiceIdToCmiStage(*serviceId), LcmResultCode::SUCCESS,
                         NetworkOperationResponseCode::SUCCESS});
        return true;
    }
    using Cmi::isRequestPending;
    std::uint32_t index = 0;
};

// Sends through a connector; its answers take the base's road (the answer's pair as it is).
class ConnectedCmi : public Cmi {
public:
    using Cmi::Cmi;
    ~ConnectedCmi() override { detachScmsConnector(); }
    std::set<std::uint32_t> requestCmiJob(std::uint32_t serviceId, CmiStage) override
    {
        ScmsRequestData data;
        data.url = "download_crl";
        const auto index = sendRequest(serviceId, ScmsRequestType::DOWNLOAD_CRL, data);
        return index ? std::set<std::uint32_t>{*index} : std::set<std::uint32_t>{};
    }
};

class CmiTest : public ::testing::Test {
protected:
    CmiTest() : sched([] { return 1'000'000'000ULL; })
    {
        sched.setJobTimeout(1);
        sched.setThreadPoolSize(2);
        sched.start();
    }
    ~CmiTest() override { sched.stop(100); }
    Scheduler sched;
};

}  // namespace

TEST_F(CmiTest, ResponsesReachEverySubscriberOnAWorkerOnlyForPendingRequests)
{
    LoopbackCmi cmi(sched);
    std::mutex m;
    std::vector<std::pair<int, CmiResponse>> got;
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    auto handler = [&](int who) {
        return [&, who](const CmiResponse& r) {
            if (std::this_thread::get_id() == caller)
                onCaller = true;
            std::lock_guard<std::mutex> lock(m);
            got.emplace_back(who, r);
        };
    };
    const auto first = cmi.subscribe(handler(1));
    cmi.subscribe(handler(2));

    const auto a = *cmi.requestCmiJob(0xc000, CmiStage::DOWNLOAD_CERTIFICATE).begin();
    const auto b = *cmi.requestCmiJob(0xb000, CmiStage::REQUEST_CERTIFICATE).begin();
    const auto c = *cmi.requestCmiJob(0xd000, CmiStage::UPDATE_CRL).begin();
    cmi.setRequestPair(b, 0xa000);  // a later pairing of an index wins
    ASSERT_TRUE(cmi.complete(a));
    EXPECT_FALSE(cmi.complete(a));  // answered once
    ASSERT_TRUE(v2x_test::wait_for([&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() == 2;
    }));
    cmi.unsubscribe(first);
    cmi.unsubscribe(12345);  // unknown: ignored
    ASSERT_TRUE(cmi.complete(b));
    ASSERT_TRUE(v2x_test::wait_for([&] {
        std::lock_guard<std::mutex> lock(m);
        return got.size() == 3;
    }));

    // forgotten requests are answered to nobody
    EXPECT_TRUE(cmi.isRequestPending(c));
    cmi.clearRequestJob();
    EXPECT_FALSE(cmi.isRequestPending(c));
    EXPECT_FALSE(cmi.complete(c));

    std::lock_guard<std::mutex> lock(m);
    EXPECT_FALSE(onCaller);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].second.serviceId, 0xc000u);
    EXPECT_EQ(got[0].second.stage, CmiStage::DOWNLOAD_CERTIFICATE);
    EXPECT_EQ(got[2].first, 2);
    EXPECT_EQ(got[2].second.serviceId, 0xa000u);
    EXPECT_EQ(got[2].second.stage, CmiStage::ENROLL);
}

// Answers arrive on another thread while requests go out and the pending ones are forgotten: no
// lock-order deadlock, no answer taken before its pairing, and every answered request that was not
// forgotten reaches its service exactly once.
TEST_F(CmiTest, ClearRequestJobRacesArrivingAnswers)
{
    ConnectedCmi cmi(sched);
    auto owned = std::make_unique<cmi_test::ManualClient>();
    cmi_test::ManualClient* client = owned.get();
    cmi.setScmsConnector(std::make_unique<ScmsConnector>(std::move(owned)));
    std::atomic<std::uint32_t> published{0};
    std::atomic<std::uint32_t> second{0};
    cmi.subscribe([&](const CmiResponse& r) {
        if (r.serviceId == 0xd000)
            ++published;
        else if (r.serviceId == 0xd001)
            ++second;
    });

    std::atomic<bool> sending{true};
    std::thread answering([&] {
        std::size_t next = 0;
        while (sending || next < client->requests().size()) {
            const auto sent = client->requests();
            for (; next < sent.size(); ++next)
                client->answer(sent[next].id, 200);
        }
    });
    std::thread clearing([&] {
        while (sending)
            cmi.clearRequestJob();
    });
    constexpr int kRounds = 400;
    for (int k = 0; k < kRounds; ++k)
        cmi.requestCmiJob(0xd000, CmiStage::UPDATE_CRL);
    sending = false;
    clearing.join();
    answering.join();
    EXPECT_LE(published.load(), static_cast<std::uint32_t>(kRounds));

    // Without forgetting, every request is answered once, also when the answer is delivered while
    // the request is still on its way back to the interface.
    client->answerAtOnce = true;
    for (int k = 0; k < kRounds / 4; ++k)
        cmi.requestCmiJob(0xd001, CmiStage::UPDATE_CRL);
    client->joinHelpers();
    EXPECT_TRUE(v2x_test::wait_for([&] { return second.load() == static_cast<std::uint32_t>(kRounds / 4); }, 30000))
        << second.load();
    EXPECT_EQ(cmi.getScmsConnector()->pendingCount(), 0u);
}
