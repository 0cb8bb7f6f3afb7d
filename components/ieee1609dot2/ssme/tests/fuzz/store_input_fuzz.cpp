// Hostile input to the certificate store and the replay detector: the octets as a received
// certificate (put, looked up, its record written to JSON and read back, erased), as a received
// Ieee1609Dot2Data (replay check: a stored signature is a replay the second time), and as the
// text of a stored record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "quern/logger.h"
#include "ssme/certificate_cache.h"
#include "ssme/certificate_database.h"
#include "ssme/replay_detector.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/asn/asn_instances.h"

namespace {

struct Store {
    kovra::CertificateCache cache;
    kovra::CertificateDatabse database;
    kovra::StandardReplayDetector detector{64};
    explicit Store(const std::string& path) : cache(path), database(path) { cache.setLruCacheSize(8); }
};

Store* g_store = nullptr;

void certificateInput(const kovra::OctStr& octets)
{
    const auto id = g_store->cache.put(octets, false, false);
    if (id == 0)
        return;
    const auto infos = g_store->cache.get(id);
    if (infos.empty() || !g_store->cache.exists(octets))
        std::abort();
    const auto& info = infos.back();
    if (info.hashedId8.size() != 8 || !info.decodedCertificate)
        std::abort();
    // The record of what was stored reads back as the same certificate.
    const auto text = "[" + g_store->database.convertCertificateInfoToJson(info).dump() + "]";
    const auto back = g_store->database.parseJsonString(text);
    if (back.size() != 1 || back[0].certificate != info.certificate || back[0].hashedCertificate != info.hashedCertificate ||
        back[0].id != info.id)
        std::abort();
    if (!g_store->cache.erase(octets))
        std::abort();
}

void signedDataInput(const kovra::OctStr& octets)
{
    using Holder = kovra::asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>;
    std::unique_ptr<Holder> holder;
    try {
        holder = std::make_unique<Holder>(octets);
    } catch (const std::exception&) {
        return;
    }
    const std::any data(&holder->data());
    if (!g_store->detector.replayDetection(0, data, ~0ull) && !g_store->detector.replayDetection(0, data, ~0ull))
        std::abort();  // a stored signature must be a replay the second time
    if (!g_store->detector.isReplay(0, data))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::_global::spdlog_level = spdlog::level::off;
    g_store = new Store(kovra::test::startFuzzCrypto("ssme-fuzz"));
    std::atexit([] { delete g_store; });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const kovra::OctStr octets(data, static_cast<kovra::OctStr::size_type>(size));
    certificateInput(octets);
    signedDataInput(octets);
    if (size > 0 && data[0] == '[') {
        try {
            g_store->database.parseJsonString(std::string(reinterpret_cast<const char*>(data), size));
        } catch (const std::exception&) {
            // text that is not JSON: the caller skips the record
        }
    }
    return 0;
}
