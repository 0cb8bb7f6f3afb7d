#pragma once
// The management interface's views (cmi_ports.h) over the real services: the secure data service,
// the end-entity crypto material and the CRL verification entity. Each forwards; none keeps state
// of its own.

#include "cmi/cmi_ports.h"
#include "zel_config/config.h"

namespace kovra {
class Crlve;
class EeCmhManager;
class ProfileCache;
class SecureDataService;
}  // namespace kovra

namespace kovra::lcm {

class SdsCmiSecureData : public CmiSecureData {
public:
    SdsCmiSecureData(SecureDataService& sds, ProfileCache& profiles) : sds(sds), profiles(profiles) {}

    // Bytes that do not decode as an Ieee1609Dot2Data raise std::invalid_argument.
    std::uint32_t preprocessAndVerify(const OctStr& signedData, std::uint32_t psid) override;
    std::uint32_t cmhGetKeyId(std::uint32_t cmh) override;
    std::uint32_t cmhGetStatus(std::uint32_t cmh) override;
    OctStr cmhGetCertificate(std::uint32_t cmh) override;

private:
    SecureDataService& sds;
    ProfileCache& profiles;
};

class EeCmhCmiEndEntity : public CmiEndEntity {
public:
    // The bootstrap keys come from the configuration as it stands when they are loaded.
    EeCmhCmiEndEntity(EeCmhManager& manager, const config::LcmConfig& config) : manager(manager), config(config) {}

    std::pair<std::uint32_t, EccCurvePoint> getCaterpillarCmhFromDb(CaterpillarKeyType type, bool compressed) override;
    OctStr getExpansionKeyFromDb(CaterpillarKeyType type) override;
    OctStr acaDecryptOer(const OctStr& response, std::uint16_t i, std::uint16_t j) override;
    bool loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t option) override;
    std::vector<std::uint32_t> getAllPsid() override;
    std::set<std::uint32_t> getEeCmhs(std::uint32_t psid) override;
    std::vector<OctStr> getEeCertificates() override;
    void cmhClear() override;
    void loadBundleKeys() override;
    void loadCmhFromDb(std::uint32_t spduLifetime) override;

private:
    EeCmhManager& manager;
    const config::LcmConfig& config;
};

class CrlveCmiCrlStore : public CmiCrlStore {
public:
    explicit CrlveCmiCrlStore(Crlve& crlve) : crlve(crlve) {}
    // False when the CRL was refused or could not be stored, also when the entity raised.
    bool storeCompositeCrl(const OctStr& compositeCrl) override;

private:
    Crlve& crlve;
};

}  // namespace kovra::lcm
