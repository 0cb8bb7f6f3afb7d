// Hostile encrypted messages into the decrypter, for a station with a handle of every kind (a
// pre-shared AES and SM4 key, P-256 and SM2 key pairs). Refusals are result codes or exceptions
// of the std::exception family; anything else is a bug. A message can never open a key it does
// not address, so every answer here must be a refusal or a plaintext that is a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "quern/logging.h"
#include "sds/standard_cmh_manager.h"
#include "sds/standard_decrypter.h"
#include "ssme/station_security_management_entity.h"

namespace {

using namespace kovra;

struct Station {
    std::unique_ptr<StationSecurityManagementEntity> ssme;
    std::unique_ptr<StandardCmhManager> cmhs;
    std::unique_ptr<StandardDecrypter> decrypter;
    std::vector<std::uint32_t> handles;
};

Station& station()
{
    static Station s = [] {
        Station out;
        const std::string& keys = test::startFuzzCrypto("sds_decrypt_fuzz");
        logger::logDeinit();
        out.ssme = std::make_unique<StationSecurityManagementEntity>(keys);
        out.cmhs = std::make_unique<StandardCmhManager>(*out.ssme, keys);
        out.decrypter = std::make_unique<StandardDecrypter>(*out.ssme, *out.cmhs);
        const OctStr key{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        out.handles.push_back(out.cmhs->symmetricCmhNew(SymmKeyAlgorithmType::aes128Ccm, false, key));
        out.handles.push_back(out.cmhs->symmetricCmhNew(SymmKeyAlgorithmType::sm4Ccm, false, key));
        for (const auto algorithm : {PubkeyAlgorithmType::eciesNistP256, PubkeyAlgorithmType::ecencSm2256}) {
            const std::uint32_t h = out.cmhs->cmhNew();
            out.cmhs->cmhGenerateKeyPair(h, algorithm, true);
            out.handles.push_back(h);
        }
        return out;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Station& s = station();
    const OctStr message(data, static_cast<OctStr::size_type>(size));
    const OctStr hash = message.size() >= 32 ? message.substr(0, 32) : OctStr();
    for (const std::uint32_t handle : s.handles) {
        try {
            const auto result = s.decrypter->decryptEncryptedData(message, handle, hash);
            if (result.resultCode != sec_params::EncryptedDataDecryption::Confirm::ResultCode::SUCCESS &&
                (!result.plaintext.empty() || result.symmetricCmh != 0))
                std::abort();
            if (result.symmetricCmh != 0 && result.symmetricCmh != handle)
                s.cmhs->symmetricCmhDelete(result.symmetricCmh);
        } catch (const std::exception&) {
        }
    }
    return 0;
}
