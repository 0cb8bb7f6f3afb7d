// The C interface's asynchronous verification in this process, over a crypto engine whose first
// subscription fails: a request made while no subscription holds is neither kept nor answered
// later, and the next subscription that succeeds answers its own requests once.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include "cryptofunction/crypto_engine_sw.h"
#include "cryptofunction/crypto_function.h"
#include "c_buffer_view.h"
#include "facade_config_support.h"
#include "test_support.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

extern "C" int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state);

namespace {

constexpr std::uint32_t kBundleCertificate = 7;

// Refuses the first subscription, as an engine whose verification threads cannot start.
class RefusingOnceEngine : public kovra::CryptoEngineSW {
public:
    bool subscribeVerifyAsync(const kovra::VerifyCallback& callback) override
    {
        if (!refused.exchange(true))
            throw std::runtime_error("verification threads cannot start");
        return CryptoEngineSW::subscribeVerifyAsync(callback);
    }
    std::atomic<bool> refused{false};
};

// Answers by the caller's user data.
struct Answers {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<void*, int> calls;
    std::map<void*, int> codes;
};
Answers g_answers;

void onAnswer(void* user, KOV2X_SEC_SecMsgCtx, int code)
{
    std::lock_guard<std::mutex> lock(g_answers.mutex);
    ++g_answers.calls[user];
    g_answers.codes[user] = code;
    g_answers.arrived.notify_all();
}

TEST(VerifySubscription, AFailedSubscriptionLeavesNoRequestBehind)
{
    using namespace testpki;
    v2x_test::TempDir dir{"verify_subscription"};
    auto cfg = facade_test::softwareConfig(dir.path());
    ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, dir.path() + "/zel.conf"));
    auto crypto = cfg.crypto;
    crypto.dbPath = cfg.dbPath;
    kovra::cryptoInit(kovra::CryptoFunction::EnginePtr(new RefusingOnceEngine()), crypto);

    void* h = nullptr;
    ASSERT_EQ(KOV2X_SEC_Initialize((dir.path() + "/zel.conf").c_str(), &h), 0);
    ASSERT_EQ(KOV2X_TEST_SetLifecycleState(h, kBundleCertificate), 0);
    const Time32 start = time32Now() - 86400;
    const auto root = CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build();
    const auto ee = CertBuilder::endEntity(root).validity(start, Duration::years(1)).build();
    const KOV2X_SEC_Buffer rootBuffer = view(root->oer);
    ASSERT_EQ(KOV2X_SEC_InsertCertificate(h, &rootBuffer, nullptr, nullptr), 0);
    const auto parse = [&](const std::string& text) {
        const Bytes oer = SignedDataBuilder(ee).chain({ee}).payload(bytes(text)).build().oer;
        const KOV2X_SEC_Buffer in = view(oer);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        EXPECT_EQ(KOV2X_SEC_Parse(h, &in, &ctx, &summary, nullptr), 0);
        return ctx;
    };

    int whileRefused = 0;
    int afterwards = 0;
    EXPECT_NE(KOV2X_SEC_SubscribeVerifyAsync(h, onAnswer), 0);
    KOV2X_SEC_SecMsgCtx first = parse("while refused");
    // Checked here (nobody listens): its code, and nothing made that would wait for an answer.
    EXPECT_EQ(KOV2X_SEC_VerifyAsync(h, first, &whileRefused), 0);

    ASSERT_EQ(KOV2X_SEC_SubscribeVerifyAsync(h, onAnswer), 0);
    KOV2X_SEC_SecMsgCtx second = parse("afterwards");
    EXPECT_EQ(KOV2X_SEC_VerifyAsync(h, second, &afterwards), 0);
    {
        std::unique_lock<std::mutex> lock(g_answers.mutex);
        ASSERT_TRUE(g_answers.arrived.wait_for(lock, std::chrono::seconds(60),
                                               [&] { return g_answers.calls.count(&afterwards) != 0; }));
    }
    // Whatever is still queued is delivered before the handle goes.
    EXPECT_EQ(KOV2X_SEC_Deinitialize(h), 0);
    std::lock_guard<std::mutex> lock(g_answers.mutex);
    EXPECT_EQ(g_answers.calls[&afterwards], 1);
    EXPECT_EQ(g_answers.codes[&afterwards], 0);
    EXPECT_EQ(g_answers.calls.count(&whileRefused), 0u);
    KOV2X_SEC_DeleteSecMsgCtx(&first);
    KOV2X_SEC_DeleteSecMsgCtx(&second);
}

}  // namespace
