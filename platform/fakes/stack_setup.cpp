// Writes the security set-up of stations that trust one another: one test PKI (root -> ica -> pca,
// with the trust lists that name them) and, per station, a folder with a bundle holding its own
// two SM2 pseudonym certificates (the BSM AIDs 111-114), a profile, a key database folder and the
// "zel.conf" that starts the security library in bundle mode on them.
//   stack_setup <output dir> <station name>...
// Prints one line per station: "<name> <its zel.conf>". Everything it writes is its user's alone
// (files 0600, folders 0700: the stations' private keys among them). It writes only new folders:
// when pki/ or a station's folder is there already it refuses before writing anything.
#include <sys/stat.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station_setup.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPseudonymsEach = 2;

// Whether the stations' configuration (JSON text) can carry the path.
bool carried(const fs::path& path)
{
    try {
        (void)nlohmann::json(path.string()).dump();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Why the set-up cannot be written as asked; empty when it can.
std::string refusal(const fs::path& out, const std::vector<std::string>& names)
{
    std::vector<fs::path> made{out / "pki"};
    std::set<std::string> seen;
    for (const std::string& name : names) {
        if (name.empty() || name == "." || name == ".." || name == "pki" || name.find('/') != std::string::npos)
            return "'" + name + "' is no station name (a folder name other than pki)";
        if (!seen.insert(name).second)
            return "station " + name + " is named twice";
        made.push_back(out / name);
    }
    for (const fs::path& path : made) {
        if (!carried(path))
            return path.string() + " is no UTF-8 text, which the stations' configuration cannot carry";
        std::error_code ec;
        const fs::file_type type = fs::symlink_status(path, ec).type();
        if (type == fs::file_type::not_found)
            continue;
        if (ec)
            return "cannot look at " + path.string() + ": " + ec.message();
        return path.string() + " is there already (written before?); nothing was written: remove it or give "
                               "another output folder";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: stack_setup <output dir> <station name>...\n";
        return 2;
    }
    ::umask(077);
    try {
        const fs::path out = fs::absolute(argv[1]);
        const std::vector<std::string> names(argv + 2, argv + argc);
        if (const std::string why = refusal(out, names); !why.empty()) {
            std::cerr << "stack_setup: " << why << "\n";
            return 2;
        }
        const testpki::BundleFiles pki = station_setup::writePki(out / "pki", names.size() * kPseudonymsEach);
        for (std::size_t k = 0; k < names.size(); ++k) {
            const fs::path dir = out / names[k];
            if (!station_setup::writeStationWithConfig(dir, pki, k * kPseudonymsEach, kPseudonymsEach)) {
                std::cerr << "stack_setup: cannot write " << (dir / "zel.conf").string() << "\n";
                return 1;
            }
            std::cout << names[k] << " " << (dir / "zel.conf").string() << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "stack_setup: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
