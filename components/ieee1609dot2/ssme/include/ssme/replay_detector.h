#pragma once
// kovra::StandardReplayDetector: the signatures of signed data the station has accepted, each
// with the time until which another copy counts as a replay.
//
// A signature is remembered by a 128-bit digest of its whole value in one form per signature: R
// reduced to its x-coordinate mod n and, for ECDSA, s as min(s, n - s), since (r, s) and
// (r, n - s) are the same ECDSA signature to a verifier and R can be sent in several forms. Only
// signatures that verified may enter the table (replayDetection, after the signature check); the
// check before it (isReplay) never stores anything, so forged copies cannot evict genuine entries
// or block the genuine message. Whatever cannot be read is refused, never taken for a fresh message.

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "cryptofunction/lru_cache.h"
#include "quern/short_lock.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra {

// The first 16 octets of SHA-256 over context id, curve, r and s of a signature.
struct ReplayDetectionKey {
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    bool operator==(const ReplayDetectionKey& other) const { return first == other.first && second == other.second; }
    // As a hash: the exclusive or of the low 32 bits of both halves (uniform already).
    std::size_t operator()(const ReplayDetectionKey& key) const
    {
        return static_cast<std::uint32_t>(key.first) ^ static_cast<std::uint32_t>(key.second);
    }
};

class StandardReplayDetector {
public:
    using ReplayDetectionKey = kovra::ReplayDetectionKey;

    // 200 neighbours sending 10 messages a second, each remembered for a relevance window of
    // 60 s, and a tenth more for bursts.
    static constexpr std::uint32_t kDefaultCapacity = 200 * 10 * 66;

    // Time64 now; the library clock unless a test gives its own.
    using Clock = std::function<std::uint64_t()>;

    explicit StandardReplayDetector(std::uint32_t capacity = kDefaultCapacity, Clock now = {});

    // Call after the signature of `data` verified. `data` holds a pointer to a decoded
    // Ieee1609Dot2Data with signedData content (anything else raises std::runtime_error
    // "Unsupported data type."). True when the same signature was accepted before and its
    // keep-until time (Time64) has not passed yet - a replay - and when the signature cannot be
    // read (refuse). Otherwise the signature is remembered until `keepUntil` and false returned.
    // One call decides and stores at once, so of two copies checked at the same time one is the
    // replay.
    bool replayDetection(std::uint64_t replayContextId, const std::any& data, std::uint64_t keepUntil);

    // The same test before the signature check, storing nothing: true for a known signature
    // whose time has not passed and for a signature that cannot be read.
    bool isReplay(std::uint64_t replayContextId, const std::any& data) const;

    // The same test on a key computed once with keyOf, so that the check before the signature and
    // the decision after it (detectReplay) hash the signature only once.
    bool isReplay(const ReplayDetectionKey& signatureKey) const;

    // The decision on a signature key (see signatureKey): an unknown key is stored (false); a
    // known one is a replay until its stored time has passed (now equal to it still counts); a
    // known one whose time has passed is forgotten (false).
    // The all-zero key raises std::runtime_error "Invalid data type.".
    bool detectReplay(std::uint64_t replayContextId, const ReplayDetectionKey& signatureKey, std::uint64_t keepUntil);

    // Raises for a signature that cannot be read (unknown choice, absent content, fill point,
    // wrong length, r or s zero mod n).
    static ReplayDetectionKey signatureKey(std::uint64_t replayContextId, const v2xasn::ASN1T_Signature& signature);

    // The key of the signature the data carries; empty when it cannot be read (logged). Unsupported
    // data raises as in replayDetection.
    static std::optional<ReplayDetectionKey> keyOf(std::uint64_t replayContextId, const std::any& data);

    std::uint64_t size() const
    {
        std::lock_guard<ShortLock> lock(m_mutex);
        return m_cache.size();
    }
    // Entries dropped for room while their keep-until time had not passed: replays of those
    // messages go unnoticed, so a non-zero count means the table is too small for the load.
    std::uint64_t liveEvictions() const { return m_liveEvictions.load(); }

private:
    Clock m_now;
    mutable ShortLock m_mutex;  // a decision and its store are one step
    LruCache<ReplayDetectionKey, std::uint64_t, ReplayDetectionKey, NoLock> m_cache;  // under m_mutex
    std::atomic<std::uint64_t> m_liveEvictions{0};
};

}  // namespace kovra
