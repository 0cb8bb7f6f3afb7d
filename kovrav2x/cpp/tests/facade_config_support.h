#pragma once
// A configuration for whole facade objects in tests: software crypto engine, no log output, the
// key database and a profile folder with one profile (PSID 32) inside the given directory.
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.hpp"
#include "zel_config/config.h"

namespace facade_test {

inline kovra::config::SecurityServicesConfig softwareConfig(const std::string& dir,
                                                            const std::string& profile =
                                                                R"({"securityProfileIdentification": {"name": "bsm", "psids": [32]}})")
{
    kovra::config::SecurityServicesConfig cfg;
    cfg.dbPath = dir + "/db";
    cfg.profileDir = dir + "/profile";
    cfg.crypto.signHSM.activate = false;
    cfg.crypto.verifyHWAccelerator.activate = false;
    cfg.crypto.enableTraceLog = false;
    cfg.logs.clear();
    v2x_test::make_dirs(cfg.profileDir);
    // whatever the umask: the start refuses a profile folder that group or others may write
    std::filesystem::permissions(cfg.profileDir, std::filesystem::perms(0755));
    v2x_test::write_file(cfg.profileDir + "/bsm.json", profile);
    return cfg;
}

}  // namespace facade_test
