#pragma once
// kovra::Claims: exclusive claims on numbered things (handles, certificates) for calls that change
// them over a while, a device write included, without holding the lock of the tables they live
// in: readers of those tables never wait for such a call, and two calls on the same thing run one
// after the other. A claim on several things is granted at once, when none of them is claimed, so
// two calls never wait for each other in turn; a claim on everything waits until no claim is held
// and holds every later one back.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace kovra {

class Claims {
public:
    class Claim {
    public:
        ~Claim()
        {
            {
                std::lock_guard<std::mutex> lock(m_claims.m_mutex);
                if (m_all)
                    m_claims.m_all = false;
                for (const std::uint64_t key : m_keys)
                    m_claims.m_claimed.erase(key);
            }
            m_claims.m_cv.notify_all();
        }
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        friend class Claims;
        Claim(Claims& claims, std::set<std::uint64_t> keys, bool all)
            : m_claims(claims), m_keys(std::move(keys)), m_all(all)
        {
            std::unique_lock<std::mutex> lock(claims.m_mutex);
            claims.m_cv.wait(lock, [&] {
                if (claims.m_all)
                    return false;
                if (m_all)
                    return claims.m_claimed.empty();
                for (const std::uint64_t key : m_keys)
                    if (claims.m_claimed.count(key) != 0)
                        return false;
                return true;
            });
            claims.m_all = m_all;
            claims.m_claimed.insert(m_keys.begin(), m_keys.end());
        }

        Claims& m_claims;
        std::set<std::uint64_t> m_keys;
        bool m_all;
    };

    // Granted once no other claim holds any of the keys; ends when it goes.
    [[nodiscard]] Claim claim(std::set<std::uint64_t> keys) { return Claim(*this, std::move(keys), false); }
    // Granted once no claim is held; no other claim is granted while it lives.
    [[nodiscard]] Claim claimAll() { return Claim(*this, {}, true); }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<std::uint64_t> m_claimed;
    bool m_all = false;
};

}  // namespace kovra
