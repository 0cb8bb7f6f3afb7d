// Writes the security set-up of stations that trust one another: one test PKI (root -> ica -> pca,
// with the trust lists that name them) and, per station, a folder with a bundle holding its own
// two SM2 pseudonym certificates (the BSM AIDs 111-114), a profile, a key database folder and the
// "zel.conf" that starts the security library in bundle mode on them.
//   stack_setup <output dir> <station name>...
// Prints one line per station: "<name> <its zel.conf>".
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "station_setup.hpp"

namespace {

constexpr std::size_t kPseudonymsEach = 2;

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: stack_setup <output dir> <station name>...\n";
        return 2;
    }
    try {
        const std::filesystem::path out = std::filesystem::absolute(argv[1]);
        const std::size_t stations = static_cast<std::size_t>(argc - 2);
        const testpki::BundleFiles pki = station_setup::writePki(out / "pki", stations * kPseudonymsEach);
        for (std::size_t k = 0; k < stations; ++k) {
            const std::filesystem::path dir = out / argv[k + 2];
            if (!station_setup::writeStationWithConfig(dir, pki, k * kPseudonymsEach, kPseudonymsEach)) {
                std::cerr << "stack_setup: cannot write " << (dir / "zel.conf").string() << "\n";
                return 1;
            }
            std::cout << argv[k + 2] << " " << (dir / "zel.conf").string() << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "stack_setup: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
