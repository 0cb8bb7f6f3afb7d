// Hostile composite CRLs into the CRL entity: decoded, every secured CRL preprocessed (carried
// certificates enter the store) and verified. The store holds no trust anchor, so no CRL may ever
// come into force.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "crlve/crlve.h"
#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"
#include "quern/logger.h"

namespace {

struct Station {
    kovra::StationSecurityManagementEntity ssme;
    kovra::SecureDataService sds;
    kovra::ProfileCache profiles;
    kovra::Crlve crlve;
    Station(const std::string& keys, const std::string& crls)
        : ssme(keys), sds(ssme, keys), crlve(sds, ssme, profiles, crls)
    {
    }
};

Station* g_station = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::_global::spdlog_level = spdlog::level::off;
    static std::string dir = (std::filesystem::temp_directory_path() / "crl-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr)
        std::abort();
    const std::string path = dir + "/keys";
    kovra::KeyDB::inst(path);
    kovra::CryptoFunctionConfig config;
    config.signHSM.activate = false;
    config.verifyHWAccelerator.activate = false;
    config.enableTraceLog = false;
    config.dbPath = path;
    kovra::cryptoInit(config);
    g_station = new Station(path, dir + "/crls");
    std::atexit([] {
        delete g_station;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_station->crlve.storeCompositeCrl(kovra::OctStr(data, static_cast<kovra::OctStr::size_type>(size)));
    if (!g_station->crlve.crlsInForce().empty())
        std::abort();
    return 0;
}
