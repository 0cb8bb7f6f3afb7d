// Asynchronous verification: every request answered exactly once and correctly, from several
// producers at once, with genuine, forged, replayed and refused requests mixed.
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "verify_road_support.h"

namespace {

using namespace road_test;
using kovra::refactoring::StandardVerifier;
using ssme_test::oct;
using ssme_test::oerOf;

// Where the answer to one request lands. The fields are atomic because the callback thread writes
// them while the test thread polls. A code of -1 means no answer yet.
struct Slot {
    std::atomic<int> calls{0};
    std::atomic<int> code{-1};
};

// The one subscriber of the process: counts the answers per slot.
void record(ResultCode code, void* userData)
{
    // userData is the Slot the test attached to the request, so that Slot has to live until the
    // answer has arrived.
    auto* slot = static_cast<Slot*>(userData);
    // The code is stored before the counter goes up. A waiter that sees calls above 0 can
    // therefore read the final code.
    slot->code.store(static_cast<int>(code));
    slot->calls.fetch_add(1);
}

// Polls up to 3000 times with 10 ms between, about 30 seconds at most, and stops as soon as the
// condition holds. The last call decides the result, so a timeout returns false instead of hanging
// the test.
bool waitFor(const std::function<bool()>& done)
{
    for (int i = 0; i < 3000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

// Fixture with a verifier whose answers go to record. The options are reset before and after each
// test because a test may switch checks off, and that must not carry over.
class AsyncTest : public ssme_test::TrustTest {
protected:
    void SetUp() override
    {
        resetOptions();
        TrustTest::SetUp();
        verifier = std::make_unique<StandardVerifier>(*ssme);
        preprocessor = std::make_unique<kovra::StandardPreprocessor>(*ssme);
        ASSERT_TRUE(verifier->subscribeVerifyAsync(&record));
    }
    void TearDown() override
    {
        // The verifier goes first: its destructor still delivers queued results, and it was built
        // on the store that the base TearDown takes away.
        verifier.reset();
        preprocessor.reset();
        TrustTest::TearDown();
        resetOptions();
    }
    std::unique_ptr<StandardVerifier> verifier;
    std::unique_ptr<kovra::StandardPreprocessor> preprocessor;
};

TEST(EngineResult, Mapping)
{
    using R = kovra::CryptoVerificationResult;
    EXPECT_EQ(StandardVerifier::mapEngineResult(R::VERIFIED), ResultCode::SUCCESS);
    EXPECT_EQ(StandardVerifier::mapEngineResult(R::NOT_VERIFIED), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
    EXPECT_EQ(StandardVerifier::mapEngineResult(R::ACCELERATOR_ERROR), ResultCode::HW_VERIFICATION_ACCELERATOR_ERROR);
    EXPECT_EQ(StandardVerifier::mapEngineResult(R::ACCELERATOR_TIMED_OUT),
              ResultCode::HW_VERIFICATION_ACCELERATOR_TIMED_OUT);
    // A value outside the enumeration must count as a failed check, so an unexpected engine answer
    // can never pass as SUCCESS.
    EXPECT_EQ(StandardVerifier::mapEngineResult(static_cast<R>(7)), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
}

// Four threads send a mixed load, and each request owns a Slot. After the threads are joined and
// the answers are in, the test checks one answer per Slot and the right code for the kind of
// message.
TEST_F(AsyncTest, ProducersGetOneCorrectAnswerPerRequest)
{
    const Pki p = Pki::make(Curve::NistP256);
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(p.root)), kovra::AddTrustAnchorResult::Stored);
    add({p.ca, p.ee});
    // The station's certificate is stored and verified up front, so the messages that name it just
    // by digest can be resolved.
    ASSERT_EQ(ssme->verifyCertificate(oerOf(p.ee), ssme_test::kAny, OctStr()), ssme_test::Verify::Verified);

    enum Kind { Genuine, Forged, Unsecured, UnknownDigest, Duplicate };
    struct Case {
        Kind kind;
        testpki::Bytes oer;
        int group = -1;  // copies of one message share a group
    };
    constexpr int kProducers = 4;
    // Of 40 steps, 8 fall to each kind. A Duplicate step also gives a copy to the next producer,
    // so each thread ends up with 40 + 8 = 48 requests, 192 in all, with 32 pairs of duplicates.
    constexpr int kPerProducer = 40;
    std::vector<std::vector<Case>> work(kProducers);
    // Issued by a known CA but not added to the store, so a digest that refers to it finds
    // nothing.
    const auto unknownEe = CertBuilder::endEntity(p.ca).build();
    int groups = 0;
    for (int t = 0; t < kProducers; ++t) {
        for (int i = 0; i < kPerProducer; ++i) {
            switch (i % 5) {
            case 0:
                work[t].push_back({Genuine, SignedDataBuilder(p.ee).signer(SignerKind::Digest).build().oer});
                break;
            case 1:
                work[t].push_back({Forged, SignedDataBuilder(p.ee).corruptSignature().build().oer});
                break;
            case 2:
                work[t].push_back({Unsecured, testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("u"))});
                break;
            case 3:
                work[t].push_back({UnknownDigest, SignedDataBuilder(unknownEe).signer(SignerKind::Digest).build().oer});
                break;
            default: {
                // The same message sent by two producers.
                const auto oer = SignedDataBuilder(p.ee).build().oer;
                work[t].push_back({Duplicate, oer, groups});
                // The modulo closes the ring: the copies of producer 3 go to producer 0.
                work[(t + 1) % kProducers].push_back({Duplicate, oer, groups});
                ++groups;
            }
            }
        }
    }
    // A Slot holds atomics and cannot be moved. A deque grows at its end without relocating
    // elements, which also keeps the addresses handed out as userData valid.
    std::vector<std::deque<Slot>> slots(kProducers);
    for (int t = 0; t < kProducers; ++t)
        slots[t].resize(work[t].size());

    std::vector<std::thread> producers;
    for (int t = 0; t < kProducers; ++t) {
        producers.emplace_back([&, t] {
            for (std::size_t i = 0; i < work[t].size(); ++i) {
                // The message lives for one pass of the loop and may be gone before its answer
                // arrives; the Slot is what has to stay.
                Message m(work[t][i].oer);
                m.userData = &slots[t][i];
                if (work[t][i].kind != Unsecured)
                    preprocessor->secureDataPreprocessing(m.data, 0, false, m.psid);
                // The return value is ignored here because the test judges the answer that reaches
                // the subscriber.
                verifier->verifySignedDataAsync(m.request());
            }
        });
    }
    // The joins come before the wait, so all requests have been handed over by the time the Slots
    // are polled.
    for (auto& th : producers)
        th.join();

    ASSERT_TRUE(waitFor([&] {
        for (auto& s : slots)
            for (auto& slot : s)
                if (slot.calls.load() == 0)
                    return false;
        return true;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // a second answer would show now
    std::vector<int> successes(static_cast<std::size_t>(groups), 0);
    std::vector<int> copies(static_cast<std::size_t>(groups), 0);
    for (int t = 0; t < kProducers; ++t) {
        for (std::size_t i = 0; i < work[t].size(); ++i) {
            const Case& c = work[t][i];
            const Slot& s = slots[t][i];
            SCOPED_TRACE("producer " + std::to_string(t) + " request " + std::to_string(i));
            EXPECT_EQ(s.calls.load(), 1);
            const auto code = static_cast<ResultCode>(s.code.load());
            switch (c.kind) {
            case Genuine:
                EXPECT_EQ(code, ResultCode::SUCCESS);
                break;
            case Forged:
                EXPECT_EQ(code, ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
                break;
            case Unsecured:
                EXPECT_EQ(code, ResultCode::SPDU_PARSING_INVALID_INPUT);
                break;
            case UnknownDigest:
                EXPECT_EQ(code, ResultCode::SPDU_PARSING_CERTIFICATE_NOT_FOUND);
                break;
            case Duplicate:
                // Which copy of a pair wins depends on timing, so either may be the success. The
                // copies are counted per group here and judged after the loop.
                ++copies[static_cast<std::size_t>(c.group)];
                if (code == ResultCode::SUCCESS)
                    ++successes[static_cast<std::size_t>(c.group)];
                else
                    EXPECT_EQ(code, ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU);
                break;
            }
        }
    }
    for (int g = 0; g < groups; ++g) {
        EXPECT_EQ(copies[static_cast<std::size_t>(g)], 2);
        // Two successes would mean a replay got through, and none would mean the copies blocked
        // each other.
        EXPECT_EQ(successes[static_cast<std::size_t>(g)], 1) << "group " << g;
    }
}

// Synchronous runs on several threads overlap in their signature checks: of the copies of one
// message exactly one passes, and a forged copy checked at the same time blocks nothing.
TEST_F(AsyncTest, SynchronousRunsOnSeveralThreadsAcceptEachMessageOnce)
{
    const Pki p = Pki::make(Curve::NistP256);
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(p.root)), kovra::AddTrustAnchorResult::Stored);
    add({p.ca});
    constexpr int kThreads = 4;
    constexpr int kMessages = 12;
    std::vector<testpki::Bytes> genuine;
    std::vector<testpki::Bytes> forged;
    for (int i = 0; i < kMessages; ++i) {
        // The number in the payload makes the twelve messages differ, so replays are counted per
        // message.
        const auto message = SignedDataBuilder(p.ee).payload(testpki::bytes("m" + std::to_string(i)));
        genuine.push_back(message.build().oer);
        // Built from a copy of the same builder, so the forged message matches the genuine one
        // except for its signature.
        forged.push_back(SignedDataBuilder(message).corruptSignature().build().oer);
    }
    // One result list per thread. Each thread appends to its own lists, so no lock is needed, and
    // the lists are read after the joins.
    std::vector<std::vector<ResultCode>> genuineCodes(kThreads), forgedCodes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMessages; ++i) {
                // Half of the threads meet the forged copy first.
                for (const bool real : {t % 2 == 0, t % 2 != 0}) {
                    // Even threads get the order true, false and send the genuine copy first; odd
                    // threads start with the forged one. Either way a pass adds one code to each
                    // list, so index i is message i in both.
                    Message m(real ? genuine[static_cast<std::size_t>(i)] : forged[static_cast<std::size_t>(i)]);
                    preprocessor->secureDataPreprocessing(m.data, 0, false, m.psid);
                    (real ? genuineCodes : forgedCodes)[static_cast<std::size_t>(t)].push_back(
                        verifier->verifySignedData(m.request()));
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (std::size_t i = 0; i < kMessages; ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        int accepted = 0;
        for (std::size_t t = 0; t < kThreads; ++t) {
            EXPECT_EQ(forgedCodes[t][i], ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
            if (genuineCodes[t][i] == ResultCode::SUCCESS)
                ++accepted;
            else
                EXPECT_EQ(genuineCodes[t][i], ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU);
        }
        // Four threads send the same genuine message: one is accepted and the other three must be
        // reported as replays.
        EXPECT_EQ(accepted, 1);
    }
}

TEST_F(AsyncTest, ExceptionsAndSwitchedOffSignatureAnswerOnce)
{
    const Pki p = Pki::make(Curve::Sm2);
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(p.root)), kovra::AddTrustAnchorResult::Stored);
    add({p.ca});

    // A caller location that does not decode: the run raises, the subscriber hears a failure.
    Slot broken;
    Message m(SignedDataBuilder(p.ee).build().oer);
    preprocessor->secureDataPreprocessing(m.data, 0, false, m.psid);
    // One octet is too short for an encoded location, so decoding it fails during the run.
    m.location = OctStr("\x01", 1);
    m.userData = &broken;
    // The exception reaches the caller, and the subscriber still gets its one answer for the same
    // request. A caller that handles both must not count the request twice.
    EXPECT_ANY_THROW(verifier->verifySignedDataAsync(m.request()));
    ASSERT_TRUE(waitFor([&] { return broken.calls.load() > 0; }));

    // Signature check off: the run passes on this thread and 0 arrives through the callback thread.
    changeOptions([](auto& options) { options.dataSignature = false; });
    Slot unchecked;
    // A corrupted signature on purpose: SUCCESS can then come only from the check being switched
    // off.
    Message forged(SignedDataBuilder(p.ee).corruptSignature().build().oer);
    preprocessor->secureDataPreprocessing(forged.data, 0, false, forged.psid);
    forged.userData = &unchecked;
    EXPECT_EQ(verifier->verifySignedDataAsync(forged.request()), ResultCode::SUCCESS);
    ASSERT_TRUE(waitFor([&] { return unchecked.calls.load() > 0; }));
    resetOptions();

    // The waits above end at the first answer. This pause gives a wrong second one time to arrive
    // before the counters are compared with 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(broken.calls.load(), 1);
    EXPECT_EQ(static_cast<ResultCode>(broken.code.load()), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
    EXPECT_EQ(unchecked.calls.load(), 1);
    EXPECT_EQ(static_cast<ResultCode>(unchecked.code.load()), ResultCode::SUCCESS);
}

// Covers what must not leave a trace in the replay memory. The requests run one after the other,
// each waiting for the previous answer, so the expected codes do not depend on timing.
TEST_F(AsyncTest, RefusedRequestsAndForgedCopiesAreAnsweredOnceAndRememberNothing)
{
    const Pki p = Pki::make(Curve::NistP256);
    ASSERT_EQ(ssme->addTrustAnchor(oerOf(p.root)), kovra::AddTrustAnchorResult::Stored);
    add({p.ca});

    // A key of another curve than the signature's: the engine refuses it at once.
    const auto key = testpki::Key::generate(Curve::NistP256);
    Slot refused;
    Message self(SignedDataBuilder::self(key).psid(kPsid).build().oer);
    self.selfKey = keyOf(key);
    // The key keeps its P-256 value and is merely labelled SM2, which no longer matches the P-256
    // signature in the message. The refusal comes back as the return value and also once through
    // the subscriber.
    self.selfKey.curve = kovra::EccCurve::SM2;
    self.userData = &refused;
    EXPECT_EQ(verifier->verifySignedDataAsync(self.request()), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);

    // A forged copy (the genuine signature over changed data) answered first must not make the
    // genuine message a replay.
    const auto genuine = SignedDataBuilder(p.ee).build().oer;
    Slot forgedSlot, firstSlot, againSlot;
    Message forged(genuine);
    // Changed in the decoded value, so the signature stays the genuine one but no longer fits the
    // data it covers.
    forged.signedData().tbsData.headerInfo.generationTime += 1;
    forged.userData = &forgedSlot;
    preprocessor->secureDataPreprocessing(forged.data, 0, false, forged.psid);
    // SUCCESS here means that the request was accepted for checking. The verdict, a failed
    // signature, arrives later in forgedSlot.
    EXPECT_EQ(verifier->verifySignedDataAsync(forged.request()), ResultCode::SUCCESS);
    ASSERT_TRUE(waitFor([&] { return forgedSlot.calls.load() > 0; }));
    Message first(genuine);
    first.userData = &firstSlot;
    EXPECT_EQ(verifier->verifySignedDataAsync(first.request()), ResultCode::SUCCESS);
    ASSERT_TRUE(waitFor([&] { return firstSlot.calls.load() > 0; }));
    Message again(genuine);
    again.userData = &againSlot;
    // The same octets a second time. By now the genuine message has been accepted, so this one has
    // to be answered as a replay; just the code in againSlot is checked.
    verifier->verifySignedDataAsync(again.request());
    ASSERT_TRUE(waitFor([&] { return againSlot.calls.load() > 0; }));

    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(refused.calls.load(), 1);
    EXPECT_EQ(static_cast<ResultCode>(refused.code.load()), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
    EXPECT_EQ(forgedSlot.calls.load(), 1);
    EXPECT_EQ(static_cast<ResultCode>(forgedSlot.code.load()), ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE);
    EXPECT_EQ(firstSlot.calls.load(), 1);
    EXPECT_EQ(static_cast<ResultCode>(firstSlot.code.load()), ResultCode::SUCCESS);
    EXPECT_EQ(againSlot.calls.load(), 1);
    EXPECT_EQ(static_cast<ResultCode>(againSlot.code.load()), ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU);
}

// Subscriptions and restarts of the callback thread from several threads at once: each joins the
// thread it finds before starting its own, and results queued meanwhile are all delivered once.
TEST_F(AsyncTest, ConcurrentSubscriptionsKeepOneCallbackThread)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 20;
    constexpr int kRequests = 40;
    // Created at full size and not resized later, since Slots cannot be moved and their addresses
    // are in use.
    std::vector<Slot> slots(kRequests);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < kRounds; ++k) {
                // Threads 0 and 2 subscribe, threads 1 and 3 restart the callback thread, 20
                // rounds each, while the main thread sends its requests.
                if (t % 2 == 0)
                    EXPECT_TRUE(verifier->subscribeVerifyAsync(&record));
                else
                    verifier->runConsumerThreads();
            }
        });
    // Refused at parsing: answered through the callback thread.
    for (int i = 0; i < kRequests; ++i) {
        Message m(testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("u")));
        m.userData = &slots[static_cast<std::size_t>(i)];
        EXPECT_EQ(verifier->verifySignedDataAsync(m.request()), ResultCode::SPDU_PARSING_INVALID_INPUT);
    }
    // The threads use verifier, so they have to finish before it is destroyed below.
    for (auto& th : threads)
        th.join();
    verifier.reset();  // delivers what is still queued
    for (const Slot& slot : slots) {
        EXPECT_EQ(slot.calls.load(), 1);
        EXPECT_EQ(static_cast<ResultCode>(slot.code.load()), ResultCode::SPDU_PARSING_INVALID_INPUT);
    }
}

TEST_F(AsyncTest, ThrowingSubscriberAndDestructionDeliverEverything)
{
    std::atomic<int> calls{0};
    // Takes the place of record for this test and fails on each call. The callback thread must
    // survive the exception, or the count would stop short of 50.
    ASSERT_TRUE(verifier->subscribeVerifyAsync([&](ResultCode, void*) {
        calls.fetch_add(1);
        throw std::runtime_error("subscriber fails");
    }));
    constexpr int kRequests = 50;
    for (int i = 0; i < kRequests; ++i) {
        Message m(testpki::unsecuredData(testpki::Standard::Ieee, testpki::bytes("u")));
        EXPECT_EQ(verifier->verifySignedDataAsync(m.request()), ResultCode::SPDU_PARSING_INVALID_INPUT);
    }
    // Results still queued are delivered before the destructor returns.
    verifier.reset();
    // No wait is needed, because the destructor has already delivered the rest.
    EXPECT_EQ(calls.load(), kRequests);
    // Makes record the subscriber again through a temporary verifier, so the lambda that refers to
    // the local counter is not left behind when the test ends.
    ASSERT_TRUE(StandardVerifier(*ssme).subscribeVerifyAsync(&record));
}

}  // namespace
