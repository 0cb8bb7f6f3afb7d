#include "ssme/replay_detector.h"

#include <array>
#include <stdexcept>

#include "quern/exception.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecies.h"
#include "v2xbase/region_na/asn_convert_na.h"

namespace kovra {

namespace {

const v2xasn::ASN1T_Ieee1609Dot2Data& dataOf(const std::any& data)
{
    const v2xasn::ASN1T_Ieee1609Dot2Data* value = nullptr;
    if (const auto* p = std::any_cast<v2xasn::ASN1T_Ieee1609Dot2Data*>(&data))
        value = *p;
    else if (const auto* c = std::any_cast<const v2xasn::ASN1T_Ieee1609Dot2Data*>(&data))
        value = *c;
    if (value == nullptr) {
        KOVRA_LOG_ERROR("Unsupported data type for replay detection.");
        throw std::runtime_error("Unsupported data type.");
    }
    return *value;
}

// A value below 2n reduced mod n (r and s have the width of n, and 2n exceeds that width on
// every supported curve).
void reduce(BIGNUM* value, const BIGNUM* n)
{
    if (BN_cmp(value, n) >= 0 && BN_sub(value, value, n) != 1)
        throw std::runtime_error("Signature value out of range.");
}

}  // namespace

StandardReplayDetector::StandardReplayDetector(std::uint32_t capacity, Clock now)
    : m_now(now ? std::move(now) : Clock([] { return static_cast<std::uint64_t>(getTime64()); })),
      m_cache(capacity)
{
}

StandardReplayDetector::ReplayDetectionKey StandardReplayDetector::signatureKey(std::uint64_t replayContextId,
                                                                               const v2xasn::ASN1T_Signature& signature)
{
    // Refuses unknown choices, absent contents and fill points.
    const EccSignature value = v2x_base::region_na::getSignature(signature);
    const std::uint32_t width = curveWidth(value.r.curve);
    if (value.r.point.size() < width || value.s.size() != width)
        throw std::invalid_argument("Signature of the wrong length.");

    const BIGNUM* n = get_order(value.r.curve);
    BnPtr r(BN_bin2bn(value.r.point.data(), static_cast<int>(width), nullptr));  // x of R, whatever its form
    BnPtr s(BN_bin2bn(value.s.data(), static_cast<int>(width), nullptr));
    if (!r || !s)
        throw std::runtime_error("Signature conversion failed.");
    reduce(r.get(), n);
    reduce(s.get(), n);
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()))
        throw std::invalid_argument("Signature value zero.");
    if (value.r.curve != EccCurve::SM2) {
        BnPtr negated(BN_new());
        if (!negated || BN_sub(negated.get(), n, s.get()) != 1)
            throw std::runtime_error("Signature normalisation failed.");
        if (BN_cmp(negated.get(), s.get()) < 0)
            s = std::move(negated);
    }

    // context id || curve || r || s, r and s in the curve's width, assembled in place.
    std::array<unsigned char, 9 + 2 * 48> normalised{};
    for (int i = 0; i < 8; ++i)
        normalised[static_cast<std::size_t>(i)] = static_cast<unsigned char>(replayContextId >> (56 - 8 * i));
    normalised[8] = static_cast<unsigned char>(value.r.curve);
    const int w = static_cast<int>(width);
    if (BN_bn2binpad(r.get(), normalised.data() + 9, w) != w ||
        BN_bn2binpad(s.get(), normalised.data() + 9 + w, w) != w)
        throw std::runtime_error("Signature normalisation failed.");
    const OctStr digest = generalHash(HashName::SHA256, OctStr(normalised.data(), 9 + 2 * width));
    ReplayDetectionKey key;
    for (int i = 0; i < 8; ++i) {
        key.first = (key.first << 8) | digest[static_cast<OctStr::size_type>(i)];
        key.second = (key.second << 8) | digest[static_cast<OctStr::size_type>(8 + i)];
    }
    return key;
}

std::optional<StandardReplayDetector::ReplayDetectionKey> StandardReplayDetector::keyOf(std::uint64_t replayContextId, const std::any& data)
{
    const auto& message = dataOf(data);  // unsupported data leaves by its exception
    try {
        if (message.content.t != v2xasn::T_Ieee1609Dot2Content_signedData || message.content.u.signedData == nullptr)
            throw std::invalid_argument("No signed data.");
        return signatureKey(replayContextId, message.content.u.signedData->signature);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Replay detection refuses a signature it cannot read: {}", e.what());
        return std::nullopt;
    }
}

bool StandardReplayDetector::replayDetection(std::uint64_t replayContextId, const std::any& data,
                                             std::uint64_t keepUntil)
{
    KOVRA_LOG_ENTRY();
    const auto key = keyOf(replayContextId, data);
    if (!key)
        return true;
    return detectReplay(replayContextId, *key, keepUntil);
}

bool StandardReplayDetector::isReplay(std::uint64_t replayContextId, const std::any& data) const
{
    KOVRA_LOG_ENTRY();
    const auto key = keyOf(replayContextId, data);
    return !key || isReplay(*key);
}

bool StandardReplayDetector::isReplay(const ReplayDetectionKey& signatureKey) const
{
    // The clock is read before the lock: the table is shared by every verifying thread.
    const std::uint64_t now = m_now();
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto keepUntil = m_cache.peek(signatureKey);
    return keepUntil && *keepUntil >= now;
}

bool StandardReplayDetector::detectReplay(std::uint64_t /*replayContextId (part of the key)*/,
                                          const ReplayDetectionKey& signatureKey, std::uint64_t keepUntil)
{
    KOVRA_LOG_ENTRY();
    if (signatureKey == ReplayDetectionKey{})
        throw std::runtime_error("Invalid data type.");
    const std::uint64_t now = m_now();
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto stored = m_cache.get(signatureKey);
    if (!stored) {
        const auto dropped = m_cache.put(signatureKey, keepUntil);
        if (dropped && dropped->second >= now) {
            const auto count = ++m_liveEvictions;
            if ((count & (count - 1)) == 0)  // 1, 2, 4, 8, ...: the log stays short under load
                KOVRA_LOG_WARN("Replay table full: {} signatures dropped before their time.", count);
        }
        return false;
    }
    if (*stored >= now)
        return true;
    m_cache.remove(signatureKey);
    return false;
}

}  // namespace kovra
