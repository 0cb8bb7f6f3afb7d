/*
 * Stores profiles by index and resolves a PSID in two steps, from PSID to index and from index to
 * profile. The constructor parses the built-in JSON text into index 1, and add gives later
 * profiles the following indices. The default profile also collects each PSID that add maps,
 * although no PSID is mapped to it by add. Most operations on the default need the entry at index
 * 1 to exist, so removeAll puts it back after clearing.
 */
#include "profile/profile_cache.h"

#include "quern/json_util.h"
#include "quern/logger.h"

namespace kovra {

namespace {

// The text contains comments, so it needs a parser that accepts them, as stringToJson must here.
// "psids" is written as an empty list because leaving it out would bring in the default {32, 38}.
// Other omitted keys keep the struct defaults, for example certificateExpiry stays true, while
// validityPeriod is 30 instead of 60.
const char* const kDefaultProfile = R"({
    // Profile of the lifecycle manager's own messages (SCMS requests, CRLs).
    "securityProfileIdentification": {
        "name": "SDEE_ID_LCM",
        "psids": [],  // the cache adds every PSID it maps
        "otherConsiderations": "A description of the conditions under which this security profile is to be used.\n"
    },
    "sending": {
        "signData": true,
        "signedDataInPayload": true,
        "setGenerationTimeInSecurityHeaders": true,
        "setExpiryTimeInSecurityHeaders": false,
        "setGenerationLocationInSecurityHeaders": true,
        "signedSPDULifetime": 60,  /* seconds */
        "simpleSignerIdentifierPolicy": {
            "minimumInterCertTime": 450,  /* milliseconds between full certificates */
            "signerIdentifierCertChainLength": 1
        },
        "signWithFastVerification": "no",  /* compressed | uncompressed | no | optional */
        "p2pcdFlavor": "inline"            /* none | inline | out-of-band */
    },
    "receiving": {
        "maximumFullCertificateChainLength": 8,
        "relevance": {
            "replayDetect": false,
            "generationTimeInPast": false,
            "generationTimeInFuture": true,
            "expiryTime": false,
            "generationLocationDistance": false
        },
        "consistency": {
            "generationLocation": false
        },
        "validityPeriod": 30,      /* seconds */
        "validityDistance": 1000,  /* metres */
        "overdueCRLTolerance": 7   /* days */
    },
    "securityManagement": {
        "signingKeyAlgorithm": "ecsig-sm2256-with-sm3",
        "encryptionAlgorithm": "ecenc-sm2256",
        "implicitOrExplicitCertificate": "explicit",  /* explicit | implicit | both */
        "ecPointFormat": "compressed"                 /* uncompressed | compressed | variable */
    }
})";

}  // namespace

const char* ProfileCache::defaultProfileText() { return kDefaultProfile; }

ProfileCache::ProfileCache()
{
    KOVRA_LOG_ENTRY();
    storeBuiltInDefault();
}

// Must run while the counter is 0, so that getIndex returns 1, the default index. It takes no lock
// itself because removeAll calls it with the non-recursive mutex held.
void ProfileCache::storeBuiltInDefault()
{
    const std::uint32_t index = getIndex();
    m_profiles[index] = jsonToStruct<Profile>(stringToJson(kDefaultProfile));
}

// Throws std::out_of_range for an unknown index; find is the variant that returns an empty result.
// The reference points into the map and stays valid until that entry is erased.
Profile& ProfileCache::get(std::uint32_t index)
{
    KOVRA_LOG_ENTRY();
    return m_profiles.at(index);
}

Profile& ProfileCache::getProfileByPsid(std::uint32_t psid)
{
    KOVRA_LOG_ENTRY();
    return m_profiles.at(m_psidMap.at(psid));
}

bool ProfileCache::exists(std::uint32_t index) const
{
    KOVRA_LOG_ENTRY();
    return m_profiles.count(index) != 0;
}

bool ProfileCache::hasPsid(std::uint32_t psid) const
{
    KOVRA_LOG_ENTRY();
    auto it = m_psidMap.find(psid);
    // remove leaves PSID entries behind, so the mapped index is checked as well.
    return it != m_psidMap.end() && m_profiles.count(it->second) != 0;
}

std::set<std::uint32_t> ProfileCache::getAllPsids() const
{
    std::set<std::uint32_t> psids;
    for (const auto& entry : m_psidMap)
        psids.insert(entry.first);
    return psids;
}

ProfileCache::ProfileRef ProfileCache::find(std::uint32_t index)
{
    KOVRA_LOG_ENTRY();
    auto it = m_profiles.find(index);
    if (it == m_profiles.end())
        return std::nullopt;
    return std::ref(it->second);
}

ProfileCache::ProfileRef ProfileCache::findProfileByPsid(std::uint32_t psid)
{
    KOVRA_LOG_ENTRY();
    auto it = m_psidMap.find(psid);
    if (it == m_psidMap.end())
        return std::nullopt;
    // Passing through find gives an empty result when the PSID's profile has been removed.
    return find(it->second);
}

void ProfileCache::remove(std::uint32_t index)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_profiles.erase(index);
}

Profile& ProfileCache::getDefaultProfile() { return m_profiles.at(m_defaultIndex); }

// Increments before returning, so the first index is 1 and 0 is free to mean "not stored" in add.
std::uint32_t ProfileCache::getIndex() { return ++m_indexCounter; }

// Replaces the default only if the name matches the current one; otherwise it logs at debug level
// and changes nothing.
void ProfileCache::setDefaultProfile(const Profile& profile)
{
    Profile& current = m_profiles.at(m_defaultIndex);
    if (profile.securityProfileIdentification.name != current.securityProfileIdentification.name) {
        KOVRA_LOG_DEBUG(
            "The lcm profile name is different. Please check if the value of lcm profile name is 'SDEE_ID_LCM'");
        return;
    }
    warnUnsafeProfile(profile, "default profile");
    // Works on a copy so that the PSIDs already mapped join the new profile's own: {32} with 35
    // mapped becomes {32, 35}. Assigning into the existing entry keeps references to the default
    // valid.
    Profile replacement = profile;
    for (const auto& entry : m_psidMap)
        replacement.securityProfileIdentification.psids.insert(entry.first);
    current = std::move(replacement);
}

std::uint32_t ProfileCache::add(const Profile& profile)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The index is taken before the name check, so a refused profile uses one up: on a new cache,
    // adding a default-named profile returns 0 and the next other profile gets 3.
    const std::uint32_t index = getIndex();
    Profile& defaultProfile = m_profiles.at(m_defaultIndex);
    if (profile.securityProfileIdentification.name == defaultProfile.securityProfileIdentification.name)
        return 0;
    for (std::uint32_t psid : profile.securityProfileIdentification.psids) {
        // emplace does not overwrite, so a PSID claimed earlier keeps its index. The new profile
        // is stored even if it wins no PSID, and is then reachable by index only.
        m_psidMap.emplace(psid, index);
        defaultProfile.securityProfileIdentification.psids.insert(psid);
    }
    m_profiles[index] = profile;
    return index;
}

void ProfileCache::removeAll()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_profiles.clear();
    // Has to precede storeBuiltInDefault; with the counter still at 5, the default would land at
    // index 6 and getDefaultProfile would throw. A default set through setDefaultProfile is lost
    // here, and earlier references into the cache are dangling.
    m_indexCounter = 0;
    storeBuiltInDefault();
    m_psidMap.clear();
}

}  // namespace kovra
