#pragma once
// For benchmark programs of the C interface: a station of the library on a bundle PKI of its own.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kov2x_sec.h"
#include "station_setup.hpp"

namespace v2x_bench {

// Writes the PKI (2 pseudonyms) under dir/pki and a station under dir/station, starts it and
// bootstraps it until its bundle's certificates are loaded. `lib` is set once the station started
// (the caller deinitialises it); false when it did not reach that state.
inline bool startBundleStation(const std::filesystem::path& dir, testpki::BundleFiles& pki, void*& lib)
{
    pki = station_setup::writePki(dir / "pki", 2);
    if (!station_setup::writeStationWithConfig(dir / "station", pki, 0, 2))
        return false;
    const std::string conf = dir / "station" / "zel.conf";
    if (KOV2X_SEC_Initialize(conf.c_str(), &lib) != 0 || KOV2X_LCM_StartBootstrap(lib) != 0)
        return false;
    // The bundle's certificates load in the background; generous, the machine may be busy.
    for (int i = 0; i < 600; ++i) {
        std::uint32_t state = 0;
        if (KOV2X_LCM_GetSecurityState(lib, &state) == 0 && state == KOV2X_LCM_STATE_BUNDLE_CERTIFICATE)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace v2x_bench
