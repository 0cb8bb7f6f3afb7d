#pragma once
// kovra::StandardPreprocessor: what a receiver needs of a decoded secured message before
// verification (content type, header fields, signer, the signer's SSP for a PSID). Certificates
// carried in signed data are made known to the certificate store (memory only, not verified).

#include <any>
#include <cstdint>

#include "ssme/station_security_management_entity.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/psid_util.h"

namespace kovra {

namespace Preprocessing {

enum class ResultCode : std::uint32_t {
    SUCCESS = 0,
    INVALID_INPUT = 1,
    UNKNOWN_CERTIFICATE = 2,
    INCONSISTENT_PSID = 3,
    INVALID_PROTOCOL_VERSION = 4,
    UNSUPPORTED_CRITICAL_INFORMATION_FIELD = 5,
};

struct GenerationLocation {
    std::int64_t latitude = 0;
    std::int64_t longitude = 0;
    std::uint16_t elevation = 0;
};

struct Result {
    ResultCode resultCode = ResultCode::SUCCESS;
    std::uint32_t contentType = 0;
    v2x_base::SspBitmap ssp;
    GenerationLocation generationLocation;
    std::uint64_t signerId = 0;
    std::uint32_t psid = 0;
    std::uint64_t generationTime = 0;
    std::uint64_t expiryTime = 0;
};

}  // namespace Preprocessing

// 2 signedData, 3 encryptedData, 4 signedCertificateRequest, 1 for everything else.
std::uint32_t checkContentType(const v2xasn::ASN1T_Ieee1609Dot2Data* data);

class StandardPreprocessor {
public:
    explicit StandardPreprocessor(StationSecurityManagementEntity& ssme) : m_ssme(ssme) {}

    // `data` holds an ASN1T_Ieee1609Dot2Data pointer; the other two arguments are not read.
    Preprocessing::Result secureDataPreprocessing(const std::any& data, std::uint64_t, bool, std::uint32_t psid);

    Preprocessing::Result& processSignerTypeDigest(Preprocessing::Result& result, std::uint32_t psid);
    Preprocessing::Result& processSignerTypeCertificate(const v2xasn::ASN1T_Ieee1609Dot2Data& data,
                                                        Preprocessing::Result& result, std::uint32_t psid);

private:
    StationSecurityManagementEntity& m_ssme;
};

}  // namespace kovra
