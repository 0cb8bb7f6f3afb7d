#pragma once
// kovra::ProfileCache: the security profiles of one security-services instance by index, a PSID to
// index map (the first profile naming a PSID keeps it) and the default profile at index 1.
//
// add, remove and removeAll are serialised by the mutex; readers take no lock and must not overlap
// those writers (the services are stopped while the cache is rebuilt).

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

#include "profile/profile.h"

namespace kovra {

class ProfileCache {
public:
    using ProfileRef = std::optional<std::reference_wrapper<Profile>>;

    ProfileCache();

    Profile& get(std::uint32_t index);
    Profile& getProfileByPsid(std::uint32_t psid);
    bool exists(std::uint32_t index) const;
    bool hasPsid(std::uint32_t psid) const;
    std::set<std::uint32_t> getAllPsids() const;
    ProfileRef find(std::uint32_t index);
    ProfileRef findProfileByPsid(std::uint32_t psid);
    void remove(std::uint32_t index);
    Profile& getDefaultProfile();
    std::uint32_t getIndex();
    void setDefaultProfile(const Profile& profile);
    std::uint32_t add(const Profile& profile);
    void removeAll();

    // The built-in default profile ("SDEE_ID_LCM") as its JSON text.
    static const char* defaultProfileText();

private:
    void storeBuiltInDefault();

    std::unordered_map<std::uint32_t, std::uint32_t> m_psidMap;
    std::unordered_map<std::uint32_t, Profile> m_profiles;
    std::mutex m_mutex;
    const std::uint32_t m_defaultIndex = 1;
    std::uint32_t m_indexCounter = 0;
};

}  // namespace kovra
