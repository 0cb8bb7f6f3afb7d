/*
 * Connects the CMI code to the secure data service, the end entity's handle manager and the CRL
 * store, mostly by passing calls straight on. What is added is translation: result enums leave as
 * plain numbers, caterpillar key types become KeyType, and some failures become a log entry or a
 * false return.
 */
#include "cmi/cmi_service_ports.h"

#include <any>
#include <stdexcept>

#include "crlve/crlve.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "profile/profile_cache.h"
#include "quern/logger.h"
#include "sds/secure_data_service.h"
#include "v2xbase/asn/dot2_codec.h"

namespace kovra::lcm {

namespace {

KeyType keyTypeOf(CaterpillarKeyType type)
{
    // Every type other than SIGNING is treated as an encryption key.
    return type == CaterpillarKeyType::SIGNING ? KeyType::SIGN : KeyType::ECIES;
}

}  // namespace

// Returns the number of the verification result. Data that cannot be decoded throws
// std::invalid_argument, so callers must expect both ways of failing.
std::uint32_t SdsCmiSecureData::preprocessAndVerify(const OctStr& signedData, std::uint32_t psid)
{
    // decoded has to stay in scope until verifySignedData returns, because data is made from the
    // pointer it hands out.
    Dot2Codec decoded(const_cast<OctStr*>(&signedData));  // only read
    if (decoded.data() == nullptr)
        throw std::invalid_argument("Decode error : the signed data is no Ieee1609Dot2Data");
    const std::any data(decoded.data());
    // The certificates the signer carries enter the store here; verification decides.
    const auto pre = sds.secureDataPreprocessing(data, 0, psid, false);
    // Logged without returning: the verification below still runs and gives the result.
    if (pre.resultCode != Preprocessing::ResultCode::SUCCESS)
        KOVRA_LOG_DEBUG("Preprocessing of signed data for psid {} gave {}.", psid,
                        static_cast<std::uint32_t>(pre.resultCode));
    const Profile& profile = profiles.getDefaultProfile();
    return static_cast<std::uint32_t>(sds.verifySignedData(0, psid, data, OctStr(), 0, profile.receiving.validityPeriod,
                                                           0, 0, 0, OctStr(), 0, EccCurvePoint{}, profile));
}

std::uint32_t SdsCmiSecureData::cmhGetKeyId(std::uint32_t cmh) { return sds.cmhGetKeyId(cmh); }

// CmiImpl compares this number with kKeyAndCertificate, so the values of the service's status enum
// matter beyond this call.
std::uint32_t SdsCmiSecureData::cmhGetStatus(std::uint32_t cmh)
{
    return static_cast<std::uint32_t>(sds.cmhGetStatus(cmh));
}

OctStr SdsCmiSecureData::cmhGetCertificate(std::uint32_t cmh) { return sds.cmhGetCertificate(cmh); }

std::pair<std::uint32_t, EccCurvePoint> EeCmhCmiEndEntity::getCaterpillarCmhFromDb(CaterpillarKeyType type,
                                                                                   bool compressed)
{
    return manager.getCaterpillarCmhFromDb(keyTypeOf(type), compressed);
}

OctStr EeCmhCmiEndEntity::getExpansionKeyFromDb(CaterpillarKeyType type)
{
    return manager.getExpansionKeyFromDb(keyTypeOf(type));
}

OctStr EeCmhCmiEndEntity::acaDecryptOer(const OctStr& response, std::uint16_t i, std::uint16_t j)
{
    return manager.acaDecryptOer(response, i, j);
}

bool EeCmhCmiEndEntity::loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t option)
{
    return manager.loadPseudonymCertificate(iValue, option);
}

std::vector<std::uint32_t> EeCmhCmiEndEntity::getAllPsid() { return manager.getAllPsid(); }

std::set<std::uint32_t> EeCmhCmiEndEntity::getEeCmhs(std::uint32_t psid) { return manager.getEeCmhs(psid); }

std::vector<OctStr> EeCmhCmiEndEntity::getEeCertificates() { return manager.getEeCertificatesFromDb(); }

// A failed clear is logged but not reported, so resetState carries on with its remaining steps.
void EeCmhCmiEndEntity::cmhClear()
{
    if (!manager.cmhClear())
        KOVRA_LOG_WARN("The station's own handles could not all be cleared.");
}

// Does not look at loadBundleKey itself; resetState tests that setting before calling.
void EeCmhCmiEndEntity::loadBundleKeys() { manager.loadBundleKeys(config.bootstrapTest.keys); }

void EeCmhCmiEndEntity::loadCmhFromDb(std::uint32_t spduLifetime) { manager.loadCmhFromDb(spduLifetime); }

// A std::exception is turned into false, which processProxyResponse reports as FAILURE. A list
// that cannot be stored therefore gives the service an ordinary result.
bool CrlveCmiCrlStore::storeCompositeCrl(const OctStr& compositeCrl)
{
    try {
        return crlve.storeCompositeCrl(compositeCrl);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Storing the composite CRL failed. Reason: {}", e.what());
        return false;
    }
}

}  // namespace kovra::lcm
