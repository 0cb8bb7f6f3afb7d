// Hostile SCMS answers through the butterfly key expansion module: the octets as an encrypted ACA
// response (opened with the caterpillar and with a cocoon key), as one pseudonym batch record and
// as a whole stored batch (also through the batch readers, which may refuse it only as invalid
// input). The store holds no trust anchor, so no handle may ever get a certificate, and no
// derived or cocoon key may stay behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "cert_util/cert_util.h"
#include "cryptofunction/crypto_function.h"
#include "ee_cmh_manager/bke_module.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "sds/standard_cmh_manager.h"
#include "ssme/station_security_management_entity.h"

namespace {

struct Station {
    std::shared_ptr<kovra::KeyDB> db;
    kovra::StationSecurityManagementEntity ssme;
    kovra::StandardCmhManager cmhs;
    kovra::BkeModule bke;
    std::size_t handles = 0;
    std::size_t keys = 0;
    explicit Station(const std::string& path)
        : db(kovra::KeyDB::inst(path)), ssme(path), cmhs(ssme, path), bke(cmhs, ssme, db, 3)
    {
        // the caterpillar handles and expansion keys exist from here on
        bke.getCaterpillarCmhFromDb(kovra::KeyType::SIGN, false);
        bke.getCaterpillarCmhFromDb(kovra::KeyType::ECIES, false);
        bke.getExpansionKeyFromDb(kovra::KeyType::SIGN);
        bke.getExpansionKeyFromDb(kovra::KeyType::ECIES);
        handles = db->getPrefix("cmh:").size();
        keys = db->getPrefix(kovra::KeyDB::kKeyPrefix).size();
    }
    void check()
    {
        if (db->getPrefix("cmh:").size() != handles || db->getPrefix(kovra::KeyDB::kKeyPrefix).size() != keys)
            std::abort();
    }
};

Station* g_station = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::_global::spdlog_level = spdlog::level::off;
    g_station = new Station(kovra::test::startFuzzCrypto("batch-fuzz"));
    std::atexit([] { delete g_station; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const kovra::OctStr input(data, static_cast<kovra::OctStr::size_type>(size));
    auto& bke = g_station->bke;
    for (const auto& [i, j] : {std::pair<std::uint16_t, std::uint16_t>{0, 0}, {0x1A3, 1}}) {
        try {
            bke.acaDecryptOer(input, i, j);
        } catch (const std::exception&) {
        }
        g_station->check();
    }
    try {
        if (bke.processAcaResponse(input, 0x1A3, 0))
            std::abort();
    } catch (const std::exception&) {
    }
    g_station->check();
    // the octets as a stored batch: its readers refuse it only as invalid input
    try {
        kovra::BkeModule::batchCertificates(input.hexlify());
    } catch (const std::invalid_argument&) {
    }
    // records without a verifiable certificate never load
    g_station->db->put(kovra::cert_util::getPcZipOerKey(0x1A3), input.hexlify());
    try {
        if (bke.processZipOer(0x1A3) && size >= 4)
            std::abort();
    } catch (const std::exception&) {
    }
    g_station->check();
    return 0;
}
