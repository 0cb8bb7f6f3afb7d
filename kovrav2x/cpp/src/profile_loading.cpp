#include "kovrav2x/profile_loading.h"

#include <fstream>
#include <stdexcept>

#include "quern/file_util.h"
#include "quern/json_util.h"
#include "quern/logger.h"

namespace kovra {

namespace {

// The lifecycle profile as the file has it; raises when it is not a profile, so that a broken
// file never replaces the default with an empty profile.
Profile readProfile(const std::string& path)
{
    std::ifstream in(path);
    if (!in.is_open())
        throw std::runtime_error("cannot open " + path);
    const nlohmann::json value = nlohmann::json::parse(in, nullptr, true, true);
    Profile profile;
    from_json(value, profile);
    return profile;
}

}  // namespace

void loadProfiles(ProfileCache& cache, const config::SecurityServicesConfig& config)
{
    KOVRA_LOG_ENTRY();
    try {
        const std::string folder = config.profileFolder();
        for (const Profile& profile : loadProfileFiles(folder))
            cache.add(profile);
        const std::string path = folder + "/" + config.lcm.profileFileName;
        KOVRA_LOG_ENTRY();
        if (isFileExist(path))
            cache.setDefaultProfile(readProfile(path));
        else
            KOVRA_LOG_DEBUG("Directory does not have profile '{}'. Check your profile.", path);
    } catch (...) {
        KOVRA_LOG_ERROR("Loading profile has failed. Check your configuration.");
    }
}

}  // namespace kovra
