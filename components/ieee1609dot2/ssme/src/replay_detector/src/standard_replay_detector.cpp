#include "ssme/replay_detector.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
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

constexpr std::size_t kMaxWidth = 48;
using Octets = std::array<unsigned char, kMaxWidth>;

// The order of each curve, big-endian in the curve's width, read once.
const Octets& orderOctets(EccCurve curve)
{
    // Process lifetime: the fixed curves' orders.
    static const std::array<Octets, 5> orders = [] {
        std::array<Octets, 5> all{};
        for (int c = 0; c < 5; ++c) {
            const auto curveOf = static_cast<EccCurve>(c);
            const int w = static_cast<int>(curveWidth(curveOf));
            if (BN_bn2binpad(get_order(curveOf), all[static_cast<std::size_t>(c)].data(), w) != w)
                throw std::runtime_error("Curve order wider than the curve.");
        }
        return all;
    }();
    return orders.at(static_cast<std::size_t>(curve));
}

// a - b over `width` big-endian octets, a >= b.
void subtract(unsigned char* a, const unsigned char* b, std::size_t width)
{
    unsigned borrow = 0;
    for (std::size_t i = width; i-- > 0;) {
        const unsigned d = static_cast<unsigned>(a[i]) - b[i] - borrow;
        a[i] = static_cast<unsigned char>(d);
        borrow = (d >> 8) & 1U;
    }
}

// A value below 2n reduced mod n (r and s have the width of n, and 2n exceeds that width on
// every supported curve).
void reduce(unsigned char* value, const unsigned char* n, std::size_t width)
{
    if (std::memcmp(value, n, width) >= 0)
        subtract(value, n, width);
}

bool isZero(const unsigned char* value, std::size_t width)
{
    return std::all_of(value, value + width, [](unsigned char c) { return c == 0; });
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

    // context id || curve || r || s, r and s in the curve's width, assembled in place.
    std::array<unsigned char, 9 + 2 * kMaxWidth> normalised{};
    for (int i = 0; i < 8; ++i)
        normalised[static_cast<std::size_t>(i)] = static_cast<unsigned char>(replayContextId >> (56 - 8 * i));
    normalised[8] = static_cast<unsigned char>(value.r.curve);
    unsigned char* r = normalised.data() + 9;
    unsigned char* s = r + width;
    std::memcpy(r, value.r.point.data(), width);  // x of R, whatever its form
    std::memcpy(s, value.s.data(), width);
    const unsigned char* n = orderOctets(value.r.curve).data();
    reduce(r, n, width);
    reduce(s, n, width);
    if (isZero(r, width) || isZero(s, width))
        throw std::invalid_argument("Signature value zero.");
    if (value.r.curve != EccCurve::SM2) {
        // (r, s) and (r, n - s) are both valid: the smaller one stands for the pair.
        Octets negated{};
        std::memcpy(negated.data(), n, width);
        subtract(negated.data(), s, width);
        if (std::memcmp(negated.data(), s, width) < 0)
            std::memcpy(s, negated.data(), width);
    }
    // Hashed without the EVP layer's allocations: this runs for every message received.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_CTX sha;
    if (SHA256_Init(&sha) != 1 || SHA256_Update(&sha, normalised.data(), 9 + 2 * width) != 1 ||
        SHA256_Final(digest, &sha) != 1)
        throw std::runtime_error("Signature digest failed.");
    ReplayDetectionKey key;
    for (int i = 0; i < 8; ++i) {
        key.first = (key.first << 8) | digest[i];
        key.second = (key.second << 8) | digest[8 + i];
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
