#pragma once
// kovra::StandardSigner: an application payload signed into an IEEE 1609.2 Ieee1609Dot2Data (OER)
// with the key of a crypto material handle. Checks the inputs, fills the header from the
// profile's sending settings, wraps or embeds the payload, places the external data hash, sets
// the signer identifier asked for (digest, certificate chain or self), signs and encodes, and has
// the certificate store verify the signing certificate once more.
//
// Curve and hash follow the handle's key (whose certificate carries the same key), never the
// profile. signData runs under the signer's mutex; the station location is read once per message
// under a lock of its own, so setLocation never tears a message's position.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "profile/profile.h"
#include "quern/exception.h"
#include "quern/octstr.h"
#include "sds/three_d_location.h"
#include "sds/standard_cmh_manager.h"
#include "ssme/station_security_management_entity.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra {

enum class SignerIdentifierType : std::uint32_t {
    CERTIFICATE = 0,
    DIGEST = 1,
    SELF = 2,
};

// RAW_DATA is wrapped as unsecuredData; any other value is an OER Ieee1609Dot2Data embedded whole.
enum class DataType : std::uint32_t {
    IEEE1609DOT2_DATA = 0,
    RAW_DATA = 1,
};

namespace SignData {

enum class CountryInspectionType : std::uint32_t {
    COUNTRY_DB = 0,
    POLYGONAL_REGION = 1,
};

enum class ResultCode : std::uint32_t {
    SUCCESS = 0,
    INCORRECT_INPUT,
    MISSING_INPUT,
    INCORRECT_EXTERNAL_DATA_HASH,
    INCORRECT_OMITTED_DATA_HASH,
    NO_CERTIFICATE_PROVIDED,
    NO_PUBLIC_KEY_PROVIDED,
    NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN,
    NO_TRUST_ANCHOR,
    CHAIN_TOO_LONG_FOR_IMPLEMENTATION,
    NOT_CRYPTOGRAPHICALLY_VALID,
    UNKNOWN_CRYPTOGRAPHIC_VALIDITY,
    INCONSISTENT_PERMISSIONS_IN_CHAIN,
    REVOKED,
    DUBIOUS,
    UNSUPPORTED_CRITICAL_INFORMATION_FIELDS,
    INVALID_ENCODING,
    CURRENT_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD,
    CURRENT_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD,
    EXPIRY_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD,
    EXPIRY_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD,
    INVALID_GENERATION_LOCATION,
    INCONSISTENT_PERMISSIONS_IN_CERTIFICATE,
    INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_SECURITY_PROFILE,
    INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION,
};

// The 25 names in value order, joined by ", ".
extern const char* const kResultCodeNames;
// Name of a value; "UNKNOWN" outside the list.
std::string convertResultCodeToString(ResultCode code);

struct Confirm {
    ResultCode resultCode = ResultCode::SUCCESS;
    OctStr signedData;  // empty unless SUCCESS
};

// A refusal of the signing certificate, with the result code it stands for.
class CertificateRefusal : public ExceptionBase {
public:
    CertificateRefusal(const char* function, int line, const std::string& message, ResultCode code);
    ResultCode code() const noexcept { return static_cast<ResultCode>(m_code); }
};

}  // namespace SignData

class StandardSigner {
public:
    static constexpr std::uint32_t kEncodeBufferSize = 4096;

    StandardSigner(StationSecurityManagementEntity& ssme, StandardCmhManager& cmhManager);
    StandardSigner(const StandardSigner&) = delete;
    StandardSigner& operator=(const StandardSigner&) = delete;

    // `unused` is not read. Exceptions: a handle without record, ASN.1 allocation or decoding
    // failures, a wrong external hash length, an unknown signer identifier type, crypto errors.
    SignData::Confirm signData(std::uint32_t cmh, const OctStr& payload, DataType dataType,
                               const OctStr& externalDataHash, std::uint32_t psid, std::uint64_t expiryTime,
                               SignerIdentifierType signerType, bool p2pcd, std::uint64_t unused,
                               const Profile& profile, const std::string& regionSource,
                               const SignData::CountryInspectionType& inspectionType, bool locationValidity);

    void setLocation(const ThreeDLocation& location);
    ThreeDLocation location() const;

private:
    using CertificateInfo = GetCertificateInfo::CertificateInfo;

    void initializeData();
    // Checks the input before the handle is looked up; on success `cmh` holds the handle's record.
    SignData::ResultCode inputDataValidityCheck(std::uint32_t cmhHandle, const OctStr& payload,
                                                const OctStr& externalDataHash, SignerIdentifierType signerType,
                                                Cmh& cmh) const;
    void fillHeaderInfo(std::uint64_t generationTime, std::uint64_t expiryTime, std::uint32_t psid,
                        const Profile& profile, const ThreeDLocation& location);
    void fillData(const OctStr& payload, DataType dataType);
    SignData::ResultCode fillExternalData(const OctStr& externalDataHash, ExternalDataHashAlgorithmType algorithm);
    SignData::ResultCode sign(SignerIdentifierType signerType, const Cmh& cmh, std::uint64_t generationTime,
                              std::uint64_t expiryTime, const Profile& profile, const std::string& regionSource,
                              const SignData::CountryInspectionType& inspectionType, bool locationValidity);
    SignData::ResultCode applySignature(const Cmh& cmh, const OctStr& signerHash, const Profile& profile);
    OctStr encodeTbsdataOer(v2xasn::ASN1T_ToBeSignedData& tbsData);

    // The signing certificate's record, checked against the message (raises CertificateRefusal).
    CertificateInfo getCertificateInfo(const Cmh& cmh, const std::uint64_t& generationTime,
                                       const std::uint64_t& expiryTime, const std::string& regionSource,
                                       SignData::CountryInspectionType inspectionType, bool locationValidity);
    void setDigestSigner(const CertificateInfo& info);
    SignData::ResultCode setCertificateSigner(const CertificateInfo& info, const Profile& profile);

    v2xasn::ASN1T_SignedData& signedData();

    StationSecurityManagementEntity& m_ssme;
    StandardCmhManager& m_cmhManager;
    const std::uint8_t m_protocolVersion = 3;
    mutable std::mutex m_locationMutex;
    ThreeDLocation m_location;
    asn::AsnAllocator m_allocator;
    asn::AsnCodec m_codec;
    v2xasn::ASN1T_Ieee1609Dot2Data* m_message = nullptr;
    // The store's decoded chain certificates the message points into, kept until the next message.
    std::vector<DecodedCertificate> m_chainCertificates;
    std::mutex m_mutex;
};

}  // namespace kovra
