#pragma once
// The security set-up of one station over a test PKI (testpki::BundleWriter): a folder with a
// bundle holding the PKI's root and infrastructure certificates and the station's own SM2 pseudonym
// certificates (the BSM AIDs 111-114), a profile, a key database folder, and the "zel.conf" that
// starts the security library in bundle mode on them. Shared by stack_setup and the benchmarks.

#include <filesystem>
#include <string>

#include "test_support.hpp"
#include "testpki/bundle.hpp"
#include "zel_config/config_holder.h"

namespace station_setup {

namespace fs = std::filesystem;

inline kovra::config::SecurityServicesConfig stationConfig(const fs::path& dir, const testpki::BundleFiles& pki)
{
    kovra::config::SecurityServicesConfig cfg;
    cfg.dbPath = dir / "db";
    cfg.profileDir = dir / "profile";
    cfg.crypto.signHSM.activate = false;
    cfg.crypto.verifyHWAccelerator.activate = false;
    cfg.crypto.enableTraceLog = false;
    kovra::LogConfig log;
    log.type = "file";
    log.filename = dir / "security";
    cfg.logs = {log};
    cfg.lcm.lcmBasePath = dir / "lcm";
    cfg.lcm.certBundle.enableBundle = true;
    cfg.lcm.certBundle.bundleType = kovra::config::BundleType::new4Layer;
    cfg.lcm.certBundle.bundlePath = dir / "bundle";
    cfg.lcm.certBundle.extraTrcls = {{pki.trclaFile, pki.trclFile, pki.tdclDir}};
    return cfg;
}

// The station's bundle: the PKI's root and infrastructure certificates and `count` of its
// pseudonym folders from `first` on.
inline void writeStation(const fs::path& dir, const testpki::BundleFiles& pki, std::size_t first, std::size_t count)
{
    // the station's alone, whatever the umask (copies below keep the PKI's private modes)
    v2x_test::make_dirs(dir / "profile", 0700);
    v2x_test::make_dirs(dir / "lcm", 0700);
    const fs::path bundle = dir / "bundle";
    v2x_test::make_dirs(bundle / "dut", 0700);
    fs::copy(fs::path(pki.bundlePath) / "rootca", bundle / "rootca", fs::copy_options::recursive);
    fs::copy(fs::path(pki.bundlePath) / "infra", bundle / "infra", fs::copy_options::recursive);
    for (std::size_t i = 0; i < count; ++i)
        fs::copy(pki.pseudonymFolders.at(first + i),
                 bundle / "dut" / fs::path(pki.pseudonymFolders.at(first + i)).filename(),
                 fs::copy_options::recursive);
    v2x_test::write_file(dir / "profile" / "bsm.json",
                         R"({"securityProfileIdentification": {"name": "bsm", "psids": [111, 112, 113, 114]}})", 0600);
}

// Writes the station and its zel.conf; false when the configuration cannot be written.
inline bool writeStationWithConfig(const fs::path& dir, const testpki::BundleFiles& pki, std::size_t first,
                                   std::size_t count)
{
    writeStation(dir, pki, first, count);
    return kovra::config::saveConfigInFile(stationConfig(dir, pki), dir / "zel.conf");
}

// The PKI of stations that trust one another: `pseudonyms` SM2 pseudonym certificates of the BSM
// AIDs, written under dir.
inline testpki::BundleFiles writePki(const fs::path& dir, std::size_t pseudonyms)
{
    std::vector<testpki::PsidSsp> aids;
    for (std::uint64_t aid : {111, 112, 113, 114})
        aids.push_back({aid, std::nullopt});
    return testpki::BundleWriter().pseudonyms(pseudonyms).appPermissions(aids).write(dir);
}

}  // namespace station_setup
