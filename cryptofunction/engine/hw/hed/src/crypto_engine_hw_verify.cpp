// Hardware verification accelerator: the batch consumer that sends queued verifications to the
// Craton2 ECC service and answers each from the response that carries its request id.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "cryptofunction/crypto_engine_hw.h"
#include "hw_state.h"
#include "quern/logger.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"

namespace kovra {

namespace {

[[noreturn]] void raise(const char* function, int line, CryptoEValue code, std::string message)
{
    throw CryptoException(function, line, false, code, std::move(message));
}

// Throws for a curve without a service code, so a request on such a curve is rejected before
// anything is written to its record.
std::uint32_t convCurve(EccCurve curve)
{
    switch (curve) {
    case EccCurve::NISTP256: return ECC_CURVE_NIST_P256;
    case EccCurve::BRAINPOOLP256R1: return ECC_CURVE_BRAINPOOL_P256R1;
    case EccCurve::BRAINPOOLP384R1: return ECC_CURVE_BRAINPOOL_P384R1;
    case EccCurve::SM2: return ECC_CURVE_SM2;
    default: raise("convCurve", __LINE__, CryptoEValue::FAILURE, "Input curve is not supported");
    }
}

// Writes a big-endian number least significant byte first into a zeroed 48-byte field.
void putLe(std::uint8_t* field, const std::uint8_t* be, std::size_t n)
{
    std::memset(field, 0, ECC_FIELD_SIZE);
    std::reverse_copy(be, be + n, field);
}

// The two parts are joined without a separator, so they stay distinguishable only while the first
// has a fixed length, as the 2 * cw byte SM2 public key has.
std::string key(const OctStr& a, const OctStr& b = OctStr())
{
    std::string k(reinterpret_cast<const char*>(a.data()), a.size());
    k.append(reinterpret_cast<const char*>(b.data()), b.size());
    return k;
}

CryptoVerificationResult byReceiveStatus(atlk_rc_t rc)
{
    // Tested before the range so that a timeout keeps its own result whatever its numeric code. Of
    // the rest, 2 and 28 count as accelerator errors, while 1 or 29 gives NOT_VERIFIED.
    if (rc == ATLK_E_TIMEOUT)
        return CryptoVerificationResult::ACCELERATOR_TIMED_OUT;
    if (rc >= 2 && rc <= 28)
        return CryptoVerificationResult::ACCELERATOR_ERROR;
    return CryptoVerificationResult::NOT_VERIFIED;
}

}  // namespace

// The consumer thread runs this class's code: it is stopped before the object stops being one.
CryptoEngineHWVerify::~CryptoEngineHWVerify() { stopVerifyThreads(); }

CryptoEngineHW::~CryptoEngineHW() { stopVerifyThreads(); }

// Fills one record from a request and throws if any part does not fit. A throw can leave the
// record half written, so it must not be sent then. The format field is not touched here; the
// consumer sets it once when it creates the records.
void CryptoEngineHWVerify::verifyRequest2AtlkRequest(ecc_request_t& out, const VerifyRequest& request,
                                                     std::uint32_t id)
{
    const EccCurve curve = request.signature.r.curve;
    const std::uint32_t code = convCurve(curve);
    const std::size_t w = curveWidth(curve);
    const OctStr& r = request.signature.r.point;
    const OctStr& s = request.signature.s;
    // r must supply the full curve width because exactly w bytes are read from it. s may be
    // shorter, since its missing high bytes become zeros.
    if (r.size() < w || s.empty() || s.size() > w)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT, "Signature does not fit its curve");
    putLe(out.r, r.data(), w);
    putLe(out.s, s.data(), s.size());
    out.id = id;
    out.reserved = 0;
    out.curve = code;

    const EccCurvePoint& pk = request.publicKey;
    const std::size_t cw = curveWidth(pk.curve);
    if (cw != w)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT, "Public key and signature curves differ in size");
    OctStr xy;
    if (pk.point.size() == cw) {
        // One coordinate: completed once per key through the cache, keyed by curve and form too so
        // that keys with the same x on either side or on another curve never share an entry.
        hw::State& st = hw::state();
        const auto ck = pointCacheKey(pk);
        if (auto hit = st.pkCache && ck ? st.pkCache->get(*ck) : std::nullopt) {
            xy = *hit;
        } else {
            xy = convEccCurvePointForm(pk, SignType::UNCOMPRESSED).point;
            if (st.pkCache && ck)
                st.pkCache->put(*ck, xy);
        }
    } else {
        // Any other length is read as x followed by y: for a width of 32, bytes 0 to 31 are x and
        // 32 to 63 are y. The length check below covers both branches.
        xy = pk.point;
    }
    if (xy.size() < 2 * cw)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT, "Public key too short");
    putLe(out.x, xy.data(), cw);
    putLe(out.y, xy.data() + cw, cw);

    // Only SM2 requests are hashed here; on the other curves the message is used as the finished
    // digest and must therefore be 1 to ECC_FIELD_SIZE bytes long.
    const OctStr digest = curve == EccCurve::SM2
                              ? genSM2Digest(OctStr(xy.data(), 2 * cw), request.message, request.signerId)
                              : request.message;
    if (digest.empty() || digest.size() > ECC_FIELD_SIZE)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT, "Digest does not fit the request");
    // The digest keeps its byte order, unlike the numbers above. Records are reused, so the field
    // is cleared first to remove the tail of a longer earlier digest.
    std::memset(out.digest, 0, ECC_FIELD_SIZE);
    std::memcpy(out.digest, digest.data(), digest.size());
    out.digest_len = digest.size();
}

// Computes SM3 over Z followed by the message. Z depends only on the public key and signer id, so
// it is cached under those two and repeated signers skip the curve point work.
OctStr CryptoEngineHWVerify::genSM2Digest(const OctStr& publicKey, const OctStr& message, const OctStr& signerId)
{
    hw::State& st = hw::state();
    const std::string zKey = key(publicKey, signerId);
    OctStr z;
    if (auto hit = st.zCache ? st.zCache->get(zKey) : std::nullopt) {
        z = *hit;
    } else {
        EccCurvePoint pub;
        pub.curve = EccCurve::SM2;
        pub.form = EccCurvePointForm::UNCOMPRESSED;
        pub.point = publicKey;
        const auto group = get_group(EccCurve::SM2);
        BnCtxPtr ctx(BN_CTX_new());
        const EcPointPtr point = EccCurvePoint2EC_POINT(pub, group.get(), ctx.get());
        z = sm2ZValue(signerId, point.get(), EccCurve::SM2);
        if (st.zCache)
            st.zCache->put(zKey, z);
    }
    // Comes after the cache store, so that the entry holds Z alone and not this message.
    z.append(message);
    return hash(HashName::SM3, z);
}

// Each pass takes queued requests, sends them and either collects the answers or waits briefly for
// more to fill the batch. Slot q means the same request in inFlight, records, ids and awaiting;
// batch is only a staging area. st.inFlight counts occupied slots, including those already
// answered because sending failed, while awaiting marks the ones that still need a response.
void CryptoEngineHWVerify::verifyConsumer()
{
    const auto& vp = m_config.venderSpecific.autotalks.verifyParams;
    // A configured size of 0 becomes 1; otherwise there would be no slot to take a request into.
    const std::size_t n = std::max<std::uint32_t>(1, vp.aggregateSize);
    hw::State& st = hw::state();

    std::vector<VerifyRequest> batch(n);
    std::vector<VerifyRequest> inFlight(n);
    std::vector<ecc_request_t> records(n);
    for (ecc_request_t& rec : records) {
        std::memset(&rec, 0, sizeof rec);
        rec.format = 4;
    }
    std::vector<std::uint32_t> ids(n, 0);
    std::vector<bool> awaiting(n, false);
    ecc_response_t response{};
    response.format = 4;
    st.inFlight.store(0);

    // Answers every request in flight: from the response that carries its id, or, when a receive
    // fails, the lowest one still waiting by the receive status. Responses whose id matches no
    // waiting request are late answers to earlier requests and are dropped.
    auto collect = [&] {
        const std::uint32_t count = st.inFlight.load();
        std::size_t open = 0;
        for (std::uint32_t i = 0; i < count; ++i)
            open += awaiting[i] ? 1 : 0;
        std::uint32_t strays = 0;
        while (open > 0) {
            const atlk_rc_t rc = ecc_response_receive(st.eccSocket, &response, &st.wait);
            if (rc == ATLK_OK) {
                KOVRA_LOG_TRACE("ECC response for request ID [{}] rc: {}", response.id,
                                atlk_rc_to_str(static_cast<atlk_rc_t>(response.status)));
                std::uint32_t q = 0;
                // The id alone is not enough: a slot that was already answered keeps its id, and a
                // second response for it must count as a stray.
                while (q < count && !(awaiting[q] && ids[q] == response.id))
                    ++q;
                if (q == count) {
                    KOVRA_LOG_WARN("Dropping ECC response for request ID [{}]: no such request waiting", response.id);
                    if (st.abandoned > 0)
                        --st.abandoned;
                    // Abandoned requests may still be answered late, so they widen the limit. With
                    // n = 4 and two abandoned, the first two strays bring abandoned to 0, strays
                    // three and four still pass, and the fifth ends the batch.
                    if (++strays <= n + st.abandoned)
                        continue;
                    // A service that keeps answering for unknown ids: give up on this batch.
                    for (std::uint32_t i = 0; i < count; ++i)
                        if (awaiting[i]) {
                            awaiting[i] = false;
                            answer(inFlight[i], CryptoVerificationResult::ACCELERATOR_ERROR);
                        }
                    break;
                }
                awaiting[q] = false;
                --open;
                answer(inFlight[q], response.status == 0 ? CryptoVerificationResult::VERIFIED
                                                        : CryptoVerificationResult::NOT_VERIFIED);
                continue;
            }
            KOVRA_LOG_WARN("Autotalks verification failed. ecc_reponse_receive : {}", atlk_rc_to_str(rc));
            std::uint32_t q = 0;
            // Stays in bounds because open equals the number of waiting slots and is above zero
            // here. Each failed receive settles one request, so repeated failures still end the
            // loop.
            while (!awaiting[q])
                ++q;
            awaiting[q] = false;
            --open;
            ++st.abandoned;
            answer(inFlight[q], byReceiveStatus(rc));
        }
        // Drops the requests held by the slots before the count returns to 0 and the slots become
        // free again.
        for (std::uint32_t i = 0; i < count; ++i)
            inFlight[i] = VerifyRequest{};
        st.inFlight.store(0);
    };

    for (;;) {
        // A stop takes effect only once the queue looks empty, so requests queued before it are
        // still processed.
        if (m_stop.load() && m_verifyQueue.size_approx() == 0) {
            // Requests still in flight are answered before the consumer leaves.
            if (st.inFlight.load() > 0)
                collect();
            return;
        }
        // Held while requests are taken and sent and while answers are collected below, but
        // released before both waits.
        std::unique_lock<std::mutex> batchLock(m_batchMutex);
        const std::uint32_t already = st.inFlight.load();
        // At least one slot is free here, because a full batch is collected as soon as it fills.
        const std::size_t taken = takeRequests(batch.begin(), n - already);
        if (taken == 0) {
            if (already > 0) {
                // Woken with nothing new: the gathering is over.
                collect();
                continue;
            }
            batchLock.unlock();
            std::this_thread::yield();
            waitForRequests(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_idleWaitMs));
            continue;
        }
        if (!vp.verifySignature) {
            for (std::size_t k = 0; k < taken; ++k) {
                answer(batch[k], CryptoVerificationResult::VERIFIED);
                batch[k] = VerifyRequest{};
            }
            continue;
        }
        for (std::size_t k = 0; k < taken; ++k) {
            // New requests go behind those in flight: with 2 already there and 3 taken, they get
            // slots 2, 3 and 4, and the count becomes 5.
            const std::uint32_t q = already + static_cast<std::uint32_t>(k);
            inFlight[q] = std::move(batch[k]);
            batch[k] = VerifyRequest{};
            // The counter runs on across batches, so a late response to an earlier request does
            // not match a slot that has since been refilled.
            ids[q] = st.nextRequestId++;
            try {
                verifyRequest2AtlkRequest(records[q], inFlight[q], ids[q]);
            } catch (const std::exception& e) {
                // A request the accelerator cannot take is answered like a failed send.
                KOVRA_LOG_DEBUG("ECC request with ID [{}] not sent: {}", ids[q], e.what());
                answer(inFlight[q], CryptoVerificationResult::NOT_VERIFIED);
                // awaiting[q] is still false, so collect passes over this slot, though it stays
                // occupied until the batch ends.
                continue;
            }
            const atlk_rc_t rc = ecc_request_send(st.eccSocket, &records[q], nullptr);
            KOVRA_LOG_TRACE("Sent ECC request with ID [{}] rc: {}", records[q].id, atlk_rc_to_str(rc));
            if (rc != ATLK_OK) {
                answer(inFlight[q], CryptoVerificationResult::NOT_VERIFIED);
                continue;
            }
            awaiting[q] = true;
        }
        st.inFlight.store(already + static_cast<std::uint32_t>(taken));
        if (st.inFlight.load() >= n) {
            collect();
            continue;
        }
        batchLock.unlock();
        // A request queued meanwhile joins the batch; the gathering ends when none comes in time.
        const bool woken =
            waitForRequests(std::chrono::steady_clock::now() + std::chrono::microseconds(vp.waitInterval));
        // Another pass either adds the new requests to the batch or, on a stop with an empty
        // queue, collects what is in flight and returns.
        if (woken || m_stop.load())
            continue;
        batchLock.lock();
        collect();
    }
}

}  // namespace kovra
