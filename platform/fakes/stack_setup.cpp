// Writes the security set-up of stations that trust one another: one test PKI (root -> ica -> pca,
// with the trust lists that name them) and, per station, a folder with a bundle holding its own
// two SM2 pseudonym certificates (the BSM AIDs 111-114), a profile, a key database folder and the
// "zel.conf" that starts the security library in bundle mode on them.
//   stack_setup <output dir> <station name>...
// Prints one line per station: "<name> <its zel.conf>".
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "testpki/bundle.hpp"
#include "zel_config/config_holder.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kPseudonymsEach = 2;

kovra::config::SecurityServicesConfig stationConfig(const fs::path& dir, const testpki::BundleFiles& pki)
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

// The station's bundle: the PKI's root and infrastructure certificates and its own pseudonyms.
void writeStation(const fs::path& dir, const testpki::BundleFiles& pki, std::size_t first)
{
    fs::create_directories(dir / "profile");
    fs::create_directories(dir / "lcm");
    const fs::path bundle = dir / "bundle";
    fs::create_directories(bundle / "dut");
    fs::copy(fs::path(pki.bundlePath) / "rootca", bundle / "rootca", fs::copy_options::recursive);
    fs::copy(fs::path(pki.bundlePath) / "infra", bundle / "infra", fs::copy_options::recursive);
    for (std::size_t i = 0; i < kPseudonymsEach; ++i)
        fs::copy(pki.pseudonymFolders.at(first + i), bundle / "dut" / fs::path(pki.pseudonymFolders.at(first + i)).filename(),
                 fs::copy_options::recursive);
    std::ofstream(dir / "profile" / "bsm.json")
        << R"({"securityProfileIdentification": {"name": "bsm", "psids": [111, 112, 113, 114]}})";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: stack_setup <output dir> <station name>...\n";
        return 2;
    }
    try {
        const fs::path out = fs::absolute(argv[1]);
        const std::size_t stations = static_cast<std::size_t>(argc - 2);
        std::vector<testpki::PsidSsp> aids;
        for (std::uint64_t aid : {111, 112, 113, 114})
            aids.push_back({aid, std::nullopt});
        const testpki::BundleFiles pki =
            testpki::BundleWriter().pseudonyms(stations * kPseudonymsEach).appPermissions(aids).write(out / "pki");
        for (std::size_t k = 0; k < stations; ++k) {
            const fs::path dir = out / argv[k + 2];
            writeStation(dir, pki, k * kPseudonymsEach);
            const std::string conf = dir / "zel.conf";
            if (!kovra::config::saveConfigInFile(stationConfig(dir, pki), conf)) {
                std::cerr << "stack_setup: cannot write " << conf << "\n";
                return 1;
            }
            std::cout << argv[k + 2] << " " << conf << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "stack_setup: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
