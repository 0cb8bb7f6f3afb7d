// The accelerator's batch consumer against the ECC service emulator: ids, the gathering wait,
// full batches, send and receive failures, late and out-of-order responses matched by id, and
// the request conversion.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "hw_test_support.h"
#include "swcrypto/ecdsa.h"

namespace kovra::test {
namespace {

using R = CryptoVerificationResult;

// Results by user data (the request's index), with a bounded wait for them.
class Results {
public:
    // The returned function captures this object, so Results must outlive whatever engine holds
    // the callback. The user pointer carries the request's index itself and is never dereferenced,
    // so index 0 arrives as a null pointer.
    VerifyCallback callback()
    {
        return [this](R result, void* user) {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto index = reinterpret_cast<std::uintptr_t>(user);
            m_order.push_back(index);
            m_results[index].push_back(result);
            m_cv.notify_all();
        };
    }
    // Counts answers, not distinct requests: a request answered twice counts as two here, and at()
    // then reports it. The 20 seconds only bound a hanging test.
    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_order.size() >= count; });
    }
    R at(std::uintptr_t index)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EXPECT_EQ(m_results[index].size(), 1u) << "request " << index << " answered once";
        // A request without an answer has already failed the check above; the value returned then
        // only spares front() an empty vector.
        return m_results[index].empty() ? R::ACCELERATOR_ERROR : m_results[index].front();
    }
    std::vector<std::uintptr_t> order()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_order;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // A list for each index rather than one value, so that a second answer is kept and seen
    // instead of overwriting the first.
    std::map<std::uintptr_t, std::vector<R>> m_results;
    std::vector<std::uintptr_t> m_order;
};

class Consumer : public HwFixture {
protected:
    // The software engine makes the signing keys and saves them in the key database, where
    // signWith reaches them by id. The base fixture has run by now, so the emulators are up before
    // a test builds its engine.
    Consumer()
    {
        for (EccCurve curve : {EccCurve::NISTP256, EccCurve::BRAINPOOLP384R1, EccCurve::SM2}) {
            const auto key = signer.newPrivateKey(curve, PrivateKeyType::SIGNING);
            signer.saveKey(key);
            keys[curve] = key.first;
        }
    }
    ~Consumer() override
    {
        // The engine goes first because its callback writes into results. Members are destroyed in
        // reverse order, so without this line results would be gone while the engine still
        // existed.
        engine.reset();
        for (const auto& [curve, id] : keys)
            signer.deletePrivateKey(id);
    }

    CryptoFunctionConfig config(std::uint32_t aggregate, std::uint32_t intervalUsec)
    {
        CryptoFunctionConfig c = verifyOnlyConfig();
        c.venderSpecific.autotalks.verifyParams.aggregateSize = aggregate;
        c.venderSpecific.autotalks.verifyParams.waitInterval = intervalUsec;
        return c;
    }

    // Signs a message derived from the index, so different indexes give different requests. An
    // invalid one has a bit of the message flipped after signing: it stays well formed and
    // converts normally, and only the verification itself can turn it down.
    VerifyRequest request(std::uintptr_t index, bool valid = true, EccCurve curve = EccCurve::NISTP256)
    {
        const Signed s = signWith(signer, keys.at(curve), curve, filled(20, static_cast<unsigned char>(index)));
        VerifyRequest r;
        r.message = s.message;
        r.signature = s.signature;
        r.publicKey = s.publicKey;
        if (!valid)
            r.message[0] ^= 1;
        r.userData = reinterpret_cast<void*>(index);
        return r;
    }

    // Queues the requests first, then starts the consumer, so that it takes them in one batch.
    void run(const CryptoFunctionConfig& c, std::vector<VerifyRequest> requests)
    {
        engine = makeEngine<CryptoEngineHWVerify>(c);
        for (auto& r : requests)
            ASSERT_TRUE(engine->verifyAsync(std::move(r)));
        // Drops what building the engine left in the trace, so that count() sees the consumer's
        // calls only. It has to come before the subscription, which sets the consumer going.
        eccemu::clearTrace();
        engine->subscribeVerifyAsync(results.callback());
    }

    std::size_t count(const std::string& call)
    {
        const auto t = eccemu::trace();
        return static_cast<std::size_t>(std::count(t.begin(), t.end(), call));
    }

    CryptoEngineSW signer;
    std::map<EccCurve, std::uint32_t> keys;
    std::unique_ptr<CryptoEngineHWVerify> engine;
    Results results;
};

TEST_F(Consumer, SmallBatchIsSentWithConsecutiveIdsAndCollectedAfterTheGatheringWait)
{
    // Three requests against a batch size of 8: the batch stays short, so the consumer waits out
    // the 2000 microseconds before it collects.
    run(config(8, 2000), {request(0), request(1, false), request(2)});
    ASSERT_TRUE(results.waitFor(3));
    const auto sent = eccemu::sentRequests();
    ASSERT_EQ(sent.size(), 3u);
    // Only the distance between ids is checked, since the first id of a batch is the engine's own
    // choice.
    EXPECT_EQ(sent[1].id, sent[0].id + 1);
    EXPECT_EQ(sent[2].id, sent[0].id + 2);
    EXPECT_EQ(results.order(), (std::vector<std::uintptr_t>{0, 1, 2}));
    EXPECT_EQ(results.at(0), R::VERIFIED);
    EXPECT_EQ(results.at(1), R::NOT_VERIFIED);
    EXPECT_EQ(results.at(2), R::VERIFIED);
    EXPECT_EQ(count("ecc_response_receive"), 3u);
    const atlk_wait_t wait = eccemu::lastWait();
    // The configuration leaves the wait type alone, so this is the default: a receive without a
    // time limit.
    EXPECT_EQ(wait.wait_type, ATLK_WAIT_TYPE_FOREVER);
}

TEST_F(Consumer, FullBatchIsCollectedWithoutTheGatheringWait)
{
    std::vector<VerifyRequest> requests;
    for (std::uintptr_t i = 0; i < 8; ++i)
        requests.push_back(request(i, i != 5, i % 2 == 0 ? EccCurve::NISTP256 : EccCurve::SM2));
    // A gathering wait of a minute would outlast the test's own wait.
    run(config(8, 60000000), std::move(requests));
    ASSERT_TRUE(results.waitFor(8));
    for (std::uintptr_t i = 0; i < 8; ++i)
        EXPECT_EQ(results.at(i), i == 5 ? R::NOT_VERIFIED : R::VERIFIED) << i;
}

TEST_F(Consumer, FailedSendIsAnsweredAtOnceAndAwaitsNoResponse)
{
    // Injected statuses are used up in order, one per call: 0 lets the send of request 0 through,
    // and 27 fails that of request 1. Request 2 finds none left and is sent normally.
    eccemu::failNext("ecc_request_send", 0);
    eccemu::failNext("ecc_request_send", 27);
    run(config(8, 2000), {request(0), request(1), request(2)});
    ASSERT_TRUE(results.waitFor(3));
    // Request 1 is answered while the batch is still being sent, so it comes before request 0,
    // whose answer needs a receive.
    EXPECT_EQ(results.order().front(), 1u);
    EXPECT_EQ(results.at(1), R::NOT_VERIFIED);
    EXPECT_EQ(results.at(0), R::VERIFIED);
    EXPECT_EQ(results.at(2), R::VERIFIED);
    EXPECT_EQ(count("ecc_request_send"), 3u);
    // Two receives for three requests: a third would wait without limit for a response that never
    // comes.
    EXPECT_EQ(count("ecc_response_receive"), 2u);
}

TEST_F(Consumer, ReceiveStatusGivesTheResult)
{
    struct Case {
        atlk_rc_t rc;
        R result;
    };
    std::vector<VerifyRequest> requests;
    const Case cases[] = {{8, R::ACCELERATOR_TIMED_OUT}, {13, R::ACCELERATOR_ERROR}, {2, R::ACCELERATOR_ERROR},
                          {28, R::ACCELERATOR_ERROR},    {1, R::NOT_VERIFIED},        {29, R::NOT_VERIFIED}};
    // One status is queued per request, in the same order. With batches of one, the receive that
    // gets status i belongs to request i. All requests are valid, so any result other than
    // VERIFIED comes from the status alone.
    for (std::uintptr_t i = 0; i < std::size(cases); ++i) {
        eccemu::failNext("ecc_response_receive", cases[i].rc);
        requests.push_back(request(i));
    }
    // One request per batch: each failed receive answers that batch's request; the response it
    // left behind is dropped by the next batch, whose ids differ.
    run(config(1, 1000), std::move(requests));
    ASSERT_TRUE(results.waitFor(std::size(cases)));
    for (std::uintptr_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(results.at(i), cases[i].result) << cases[i].rc;
}

// A response that arrives after its request timed out is never taken as the answer to a later
// request: here it would have passed a forged message.
TEST_F(Consumer, LateResponseAfterItsTimeOutCannotAnswerAnotherRequest)
{
    auto c = config(2, 1000);
    c.venderSpecific.autotalks.verifyParams.waitType = "forever";  // not "FOREVER": timed
    c.venderSpecific.autotalks.verifyParams.waitUsec = 3000;
    // Holds back one response, that of request 0, which is sent first. Request 1's response still
    // arrives and must be matched to request 1, although request 0 is the older one.
    eccemu::holdNext(1);
    run(c, {request(0), request(1)});
    ASSERT_TRUE(results.waitFor(2));
    EXPECT_EQ(results.at(0), R::ACCELERATOR_TIMED_OUT);
    EXPECT_EQ(results.at(1), R::VERIFIED);
    const atlk_wait_t wait = eccemu::lastWait();
    EXPECT_EQ(wait.wait_type, ATLK_WAIT_TYPE_TIMEOUT);
    EXPECT_EQ(wait.wait_usec, 3000u);

    eccemu::releaseHeld();  // request 0's VERIFIED now waits first in the socket
    // Request 2 is forged and request 3 is valid. Taking responses in order of arrival would give
    // request 2 the late VERIFIED of request 0; by id that response matches nothing pending and is
    // dropped.
    ASSERT_TRUE(engine->verifyAsync(request(2, false)));
    ASSERT_TRUE(engine->verifyAsync(request(3)));
    ASSERT_TRUE(results.waitFor(4));
    EXPECT_EQ(results.at(2), R::NOT_VERIFIED);
    EXPECT_EQ(results.at(3), R::VERIFIED);
}

TEST_F(Consumer, OutOfOrderResponsesAreMatchedById)
{
    eccemu::setOutOfOrder(true);
    eccemu::setLatencyUsec(500);  // all four are ready together
    // Valid and forged requests alternate, so a response credited to a neighbouring request shows
    // up as a wrong result.
    run(config(4, 1000), {request(0), request(1, false), request(2), request(3, false)});
    ASSERT_TRUE(results.waitFor(4));
    EXPECT_EQ(results.at(0), R::VERIFIED);
    EXPECT_EQ(results.at(1), R::NOT_VERIFIED);
    EXPECT_EQ(results.at(2), R::VERIFIED);
    EXPECT_EQ(results.at(3), R::NOT_VERIFIED);
}

TEST_F(Consumer, SkippedVerificationAnswersVerifiedWithoutTheService)
{
    auto c = config(8, 1000);
    c.venderSpecific.autotalks.verifyParams.verifySignature = false;
    // The forged request 0 makes the difference visible: it is answered VERIFIED only because
    // nothing is checked.
    run(c, {request(0, false), request(1)});
    ASSERT_TRUE(results.waitFor(2));
    EXPECT_EQ(results.at(0), R::VERIFIED);
    EXPECT_EQ(results.at(1), R::VERIFIED);
    EXPECT_EQ(count("ecc_request_send"), 0u);
    EXPECT_EQ(count("ecc_response_receive"), 0u);
}

TEST_F(Consumer, UnconvertibleRequestIsAnsweredAndTheConsumerGoesOn)
{
    const auto p384 = signer.newPrivateKey(EccCurve::NISTP384, PrivateKeyType::SIGNING);
    signer.saveKey(p384);
    // Entered in the map so that request() finds the key and the destructor deletes it with the
    // others.
    keys[EccCurve::NISTP384] = p384.first;
    VerifyRequest longDigest = request(2);
    // 49 bytes is one more than the 48 that the record's digest field is filled with for the
    // largest curves.
    longDigest.message = filled(49, 1);
    run(config(8, 1000), {request(0, true, EccCurve::NISTP384), request(1), std::move(longDigest)});
    ASSERT_TRUE(results.waitFor(3));
    EXPECT_EQ(results.at(0), R::NOT_VERIFIED);
    EXPECT_EQ(results.at(1), R::VERIFIED);
    EXPECT_EQ(results.at(2), R::NOT_VERIFIED);
    // Only request 1 reaches the service; the two that cannot be converted are answered without a
    // send.
    EXPECT_EQ(count("ecc_request_send"), 1u);
}

TEST_F(Consumer, RequestsInFlightAtStopAreAnswered)
{
    run(config(8, 60000000), {request(0), request(1)});
    // Both sent; the consumer now gathers for a minute.
    for (int k = 0; k < 2000 && eccemu::sentRequests().size() < 2; ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(eccemu::sentRequests().size(), 2u);
    // Destroying the engine must cut the gathering wait short and still deliver both answers.
    // There is no waitFor afterwards: they have to be in by the time reset() returns.
    engine.reset();
    EXPECT_EQ(results.order().size(), 2u);
    EXPECT_EQ(results.at(0), R::VERIFIED);
    EXPECT_EQ(results.at(1), R::VERIFIED);
}

// ---- conversion ---------------------------------------------------------------------------------

class Conversion : public Consumer {
protected:
    // Builds the engine without subscribing, so these tests call the conversion directly on their
    // own thread.
    Conversion() { engine = makeEngine<CryptoEngineHWVerify>(config(8, 1000)); }

    // Turns a record field back into most-significant-byte-first order, to compare it with the
    // crypto value types.
    static OctStr le(const std::uint8_t* field, std::size_t n)
    {
        OctStr out(field, n);
        std::reverse(out.begin(), out.end());
        return out;
    }
};

TEST_F(Conversion, FieldsAreWrittenLeastSignificantByteFirstAndUpperBytesCleared)
{
    // The record is reused below on purpose: the 384-bit request fills all 48 bytes of its fields,
    // so bytes left over from it would show after the 256-bit conversion.
    ecc_request_t rec{};
    const VerifyRequest big = request(0, true, EccCurve::BRAINPOOLP384R1);
    engine->verifyRequest2AtlkRequest(rec, big, 77);
    EXPECT_EQ(rec.id, 77u);
    EXPECT_EQ(rec.curve, ECC_CURVE_BRAINPOOL_P384R1);
    const OctStr xy = engine->convEccCurvePointForm(big.publicKey, SignType::UNCOMPRESSED).point;
    EXPECT_EQ(le(rec.x, 48), OctStr(xy.data(), 48));
    EXPECT_EQ(le(rec.y, 48), OctStr(xy.data() + 48, 48));
    EXPECT_EQ(le(rec.r, 48), OctStr(big.signature.r.point.data(), 48));
    EXPECT_EQ(rec.digest_len, 48u);

    // The same record for a 256-bit curve: the upper 16 bytes of every field are cleared.
    const VerifyRequest small = request(1);
    engine->verifyRequest2AtlkRequest(rec, small, 78);
    EXPECT_EQ(rec.curve, ECC_CURVE_NIST_P256);
    EXPECT_EQ(rec.digest_len, 32u);
    // Unlike the coordinates and signature scalars, the digest is copied in its own byte order, so
    // it is compared without le().
    EXPECT_EQ(OctStr(rec.digest, 32), small.message);
    for (const std::uint8_t* field : {rec.x, rec.y, rec.r, rec.s, rec.digest})
        EXPECT_EQ(OctStr(field + 32, 16), filled(16, 0));
    EXPECT_EQ(le(rec.s, 32), small.signature.s);

    // A compressed key and its uncompressed form give the same record.
    ecc_request_t again{};
    VerifyRequest full = small;
    full.publicKey = engine->convEccCurvePointForm(small.publicKey, SignType::UNCOMPRESSED);
    engine->verifyRequest2AtlkRequest(again, full, 78);
    EXPECT_EQ(OctStr(again.x, 48), OctStr(rec.x, 48));
    EXPECT_EQ(OctStr(again.y, 48), OctStr(rec.y, 48));

    VerifyRequest p384 = small;
    // Only the curve of the signature's r changes while the public key stays P-256, so the refusal
    // depends on the signature's curve.
    p384.signature.r.curve = EccCurve::NISTP384;
    try {
        engine->verifyRequest2AtlkRequest(rec, p384, 1);
        ADD_FAILURE() << "converted";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.code(), CryptoEValue::FAILURE);
        EXPECT_EQ(std::string(e.what()), "Input curve is not supported");
    }
}

TEST_F(Conversion, Sm2DigestMatchesTheGmtExampleForEitherFormOfTheDefaultId)
{
    const OctStr d = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    const OctStr pub = getPublicFromOctStr(d, EccCurve::SM2, SignType::UNCOMPRESSED).point;
    const std::string msg = "message digest";
    const OctStr message(msg.data(), msg.size());
    // The array's size counts the terminating zero; less one, the identifier is the 16 characters
    // that get hashed.
    const OctStr defaultId(kSm2DefaultId, sizeof(kSm2DefaultId) - 1);
    const OctStr e = engine->genSM2Digest(pub, message, OctStr());
    EXPECT_EQ(e.hexlify(), "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");
    EXPECT_EQ(engine->genSM2Digest(pub, message, defaultId), e);
    // The first 15 characters alone are another identifier, with another length and so another
    // digest.
    EXPECT_NE(engine->genSM2Digest(pub, message, OctStr(defaultId.data(), 15)), e);
}

// Counts the point conversions that the request conversion asks for.
class CountingVerify : public CryptoEngineHWVerify {
public:
    // Overrides the virtual conversion, so calls made inside verifyRequest2AtlkRequest are counted
    // too before the real work is passed on.
    EccCurvePoint convEccCurvePointForm(const EccCurvePoint& point, const SignType& type) override
    {
        ++conversions;
        return CryptoEngineHWVerify::convEccCurvePointForm(point, type);
    }
    int conversions = 0;
};

TEST_F(Conversion, CompressedKeyIsDecompressedOnceAndItsFormIsPartOfTheCacheKey)
{
    engine.reset();
    auto counting = makeEngine<CountingVerify>(config(8, 1000));
    const VerifyRequest r = request(0);
    // The test needs a compressed key, since the count stands for decompressions.
    ASSERT_NE(r.publicKey.form, EccCurvePointForm::UNCOMPRESSED);
    ecc_request_t first{};
    ecc_request_t second{};
    counting->verifyRequest2AtlkRequest(first, r, 1);
    counting->verifyRequest2AtlkRequest(second, r, 2);
    // Two records but one conversion: the second took its point from the cache.
    EXPECT_EQ(counting->conversions, 1);
    EXPECT_EQ(OctStr(second.y, 48), OctStr(first.y, 48));

    // The same x with the other y: its own entry, with the other y.
    VerifyRequest mirrored = r;
    // Flipping the form selects the other point with this x. The signature no longer fits the key,
    // which does not matter, as converting verifies nothing.
    mirrored.publicKey.form = r.publicKey.form == EccCurvePointForm::COMPRESSED_Y_0 ? EccCurvePointForm::COMPRESSED_Y_1
                                                                                     : EccCurvePointForm::COMPRESSED_Y_0;
    ecc_request_t third{};
    counting->verifyRequest2AtlkRequest(third, mirrored, 3);
    EXPECT_EQ(counting->conversions, 2);
    EXPECT_EQ(OctStr(third.x, 48), OctStr(first.x, 48));
    EXPECT_NE(OctStr(third.y, 48), OctStr(first.y, 48));
}

}  // namespace
}  // namespace kovra::test
