#pragma once
// Filling a profile cache from the profile directory of the configuration.

#include "profile/profile_cache.h"
#include "zel_config/config.h"

namespace kovra {

// Adds every profile of the profile folder ("profileDir", a relative one taken from the
// configuration file's folder) and makes its lcm "profileFileName" the default profile when that
// file exists. Never throws: a failure is logged and leaves the cache
// as far as it got.
void loadProfiles(ProfileCache& cache, const config::SecurityServicesConfig& config);

}  // namespace kovra
