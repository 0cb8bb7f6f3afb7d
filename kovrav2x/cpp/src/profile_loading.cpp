#include "kovrav2x/profile_loading.h"

#include <optional>
#include <stdexcept>

#include "quern/file_util.h"
#include "quern/json_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"

namespace kovra {

namespace {

const StationFile::Item kLifecycleProfile{"profile file", "", StationFile::Kind::file, StationFile::Use::read};

// The lifecycle profile as the file has it; raises when it is not a profile, so that a broken
// file never replaces the default with an empty profile.
Profile readProfile(const StationFile& file)
{
    const nlohmann::json value = nlohmann::json::parse(file.read(), nullptr, true, true);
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
        if (const std::optional<StationFile> file = StationFile::open(path, kLifecycleProfile))
            cache.setDefaultProfile(readProfile(*file));
        else
            KOVRA_LOG_DEBUG("Directory does not have profile '{}'. Check your profile.", path);
    } catch (const StationFileRefused& e) {
        KOVRA_LOG_ERROR("The {}", e.what());
        KOVRA_LOG_ERROR("Loading profile has failed. Check your configuration.");
    } catch (...) {
        KOVRA_LOG_ERROR("Loading profile has failed. Check your configuration.");
    }
}

}  // namespace kovra
