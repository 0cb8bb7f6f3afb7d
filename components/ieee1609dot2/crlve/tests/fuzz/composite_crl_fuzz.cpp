// Hostile composite CRLs into the CRL entity: decoded, every secured CRL preprocessed (carried
// certificates enter the store) and verified. The store holds no trust anchor, so no CRL may ever
// come into force.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "crlve/crlve.h"
#include "quern/logger.h"

namespace {

struct Station {
    kovra::StationSecurityManagementEntity ssme;
    kovra::SecureDataService sds;
    kovra::ProfileCache profiles;
    kovra::Crlve crlve;
    explicit Station(const std::string& keys) : ssme(keys), sds(ssme, keys), crlve(sds, ssme, profiles, keys, false) {}
};

Station* g_station = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::_global::spdlog_level = spdlog::level::off;
    g_station = new Station(kovra::test::startFuzzCrypto("crl-fuzz"));
    std::atexit([] { delete g_station; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_station->crlve.storeCompositeCrl(kovra::OctStr(data, static_cast<kovra::OctStr::size_type>(size)));
    if (!g_station->crlve.crlsInForce().empty())
        std::abort();
    return 0;
}
