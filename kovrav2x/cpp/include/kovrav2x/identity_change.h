#pragma once
// Identity change of the station with the layers above: subscribers are asked (prepare), the
// end-entity crypto material changes its signing handles, then they are told (commit) or the
// change is given up (abort). Also the identity lock and the current certificate id of a PSID.
//
// Locks: one mutex (the station's idChangeMutex, shared by every facade object) guards the
// subscriber table and every change; callbacks of a change run with it held, on the thread that
// triggered the change. A callback must therefore not trigger a change, subscribe or unsubscribe. The subscription handshake and the
// unsubscribe event run without it.
// The identity lock is one deadline per owner (a facade object); a change is refused until the
// latest of them. The deadlines have a mutex of their own that is never held while calling out, so
// lockId and unlockId may run on any thread at any time, also from a callback during a change.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kovrav2x/facade_types.h"
#include "profile/profile_cache.h"
#include "quern/octstr.h"

namespace kovra {

class StationSecurityManagementEntity;

// What identity change needs of the station's own crypto material (the end-entity CMH manager
// and the secure data service's handle store). Calls may throw.
class IdentityMaterial {
public:
    virtual ~IdentityMaterial() = default;
    virtual std::vector<std::uint32_t> getAllPsid() = 0;
    // The handle that would sign for psid now.
    virtual std::uint32_t getCmh(std::uint32_t psid, std::uint32_t spduLifetime) = 0;
    virtual OctStr cmhGetCertificate(std::uint32_t cmh) = 0;
    virtual void loadCmhFromDb(std::uint32_t spduLifetime) = 0;
    // A new handle per PSID; false when there is nothing to change to.
    virtual bool shuffle() = 0;
};

class IdentityChange {
public:
    using Callback = std::function<bool(IdChangeEvent)>;

    // The id a refused subscription gets; never the id of a subscription.
    static constexpr std::uint64_t kRefused = 0;

    IdentityChange(std::mutex& idChangeMutex, ProfileCache& profiles);

    // The services to work on; until both are given, changes fail and certificate ids are empty.
    void attach(StationSecurityManagementEntity* ssme, IdentityMaterial* material);

    // owner: the facade object that subscribed (what removeSubscriptionsOf names).
    std::uint64_t subscribeIdChange(Callback callback, const std::basic_string<std::uint8_t>& subscriberId,
                                    void* userData, const void* owner = nullptr);
    void unsubscribeIdChange(std::uint64_t id);
    bool triggerIdChange();
    // Sets owner's deadline to now + seconds, whatever it was; 0 seconds locks nothing.
    void lockId(std::uint8_t seconds, const void* owner = nullptr);
    // Clears owner's deadline only; the others' locks stay.
    void unlockId(const void* owner = nullptr);
    // The Time32 until which changes are refused (the latest deadline); 0 when none is set.
    std::uint32_t lockedUntil() const;
    // Seam for tests: runs during a change after the lock was found free, before the deadlines
    // that have run out are removed.
    void setLockCheckedHook(std::function<void()> hook);
    std::string getCurrentCertificateId(std::uint32_t psid) const;
    std::uint32_t getSpduLifeTimeByPsid(std::uint32_t psid) const;
    // Removes every subscription without an event.
    void clear();
    // Removes the subscriptions of one owner without an event.
    void removeSubscriptionsOf(const void* owner);
    std::size_t subscriptionCount() const;

private:
    struct Subscription {
        Callback callback;
        std::basic_string<std::uint8_t> subscriberId;
        void* userData = nullptr;
        const void* owner = nullptr;
    };

    bool commitIdChange();
    std::string stationCertificateId(bool logEmpty) const;
    void notifyAll(std::int32_t event, const std::string& certificateId, std::vector<bool>* answers);

    std::mutex& m_mutex;
    mutable std::mutex m_lockMutex;
    std::map<const void*, std::uint32_t> m_deadlines;  // by owner; guarded by m_lockMutex
    std::function<void()> m_lockCheckedHook;          // guarded by m_mutex
    ProfileCache& m_profiles;
    StationSecurityManagementEntity* m_ssme = nullptr;
    IdentityMaterial* m_material = nullptr;
    std::map<std::uint64_t, Subscription> m_subscriptions;  // guarded by m_mutex
};

}  // namespace kovra
