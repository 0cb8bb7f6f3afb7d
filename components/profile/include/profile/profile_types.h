#pragma once
// Enumerations of the security profiles, written in JSON by name. The conversions from a name raise
// kovra::SysException for a name outside their table (exact, case-sensitive match).

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kovra {

enum class ExternalDataHashAlgorithmType : std::uint32_t { sha256 = 0, sha384 = 1, sm3 = 2 };
enum class SignerTypeSelfType : std::uint32_t { required = 0, permitted = 1, prohibited = 2 };
enum class SignerIdentifierPolicyType : std::uint32_t { simple = 0, text = 1 };
enum class SignWithFastVerificationType : std::uint32_t { compressed = 0, uncompressed = 1, no = 2, optional = 3 };
enum class EcPointFormatType : std::uint32_t { uncompressed = 0, compressed = 1, variable = 2 };
enum class P2pcdFlavorType : std::uint32_t { none = 0, inlineFlavor = 1, outOfBand = 2 };
enum class PduFunctionalTypes : std::uint32_t {
    applicationPdu = 0,
    tlsHandshake = 1,
    extendedAuthorization21177 = 2,
    sessionExtension21177 = 3
};
enum class ExpiryTimeSourceType : std::uint32_t { securityHeaders = 0, payload = 1 };
enum class GenerationLocationSourceType : std::uint32_t { securityHeaders = 0, payload = 1, other = 2 };

// 0-4 sign, 5-7 encrypt.
enum class PubkeyAlgorithmType : std::uint32_t {
    ecdsaNistP256withSha256 = 0,
    ecdsaNistP384r1withSha384 = 1,
    ecdsaBrainpoolP256r1withSha256 = 2,
    ecdsaBrainpoolP384r1withSha384 = 3,
    ecsigSm2256withSm3 = 4,
    eciesNistP256 = 5,
    eciesBrainpoolP256r1 = 6,
    ecencSm2256 = 7
};

enum class ImplicitOrExplicitCertificateType : std::uint32_t { explicitCert = 0, implicitCert = 1, both = 2 };
enum class GeographicRegionType : std::uint32_t {
    none = 0,
    rectangular = 1,
    circular = 2,
    polygonal = 3,
    identifiedCountryOnly = 4,
    identifiedCountryAndRegions = 5,
    identifiedCountryAndSubregions = 6
};

ExternalDataHashAlgorithmType stringToExternalDataHashAlgorithmType(const std::string& name);
SignerTypeSelfType stringToSignerTypeSelfType(const std::string& name);
SignerIdentifierPolicyType stringToSignerIdentifierPolicyType(const std::string& name);
SignWithFastVerificationType stringToSignWithFastVerificationType(const std::string& name);
EcPointFormatType stringToEcPointFormatType(const std::string& name);
P2pcdFlavorType stringToP2pcdFlavorType(const std::string& name);
PduFunctionalTypes stringToPduFunctionalTypes(const std::string& name);
ExpiryTimeSourceType stringToExpiryTimeSourceType(const std::string& name);
GenerationLocationSourceType stringToGenerationLocationSourceType(const std::string& name);
PubkeyAlgorithmType stringToPubkeyAlgorithmType(const std::string& name);
ImplicitOrExplicitCertificateType stringToImplicitOrExplicitCertificateType(const std::string& name);
GeographicRegionType stringToGeographicRegionType(const std::string& name);

// The name of a value; std::invalid_argument("Unknown type.") for a value outside the table.
std::string pubkeyAlgorithmTypeToString(PubkeyAlgorithmType type);
std::string ecPointFormatTypeToString(EcPointFormatType type);
std::string externalDataHashAlgorithmTypeToString(ExternalDataHashAlgorithmType type);

// JSON form of the enumerations other parts of the library store: the name. Reading needs a JSON
// string (type error 302 otherwise) and raises the conversion's SysException for an unknown name.
void from_json(const nlohmann::json& j, PubkeyAlgorithmType& type);
void to_json(nlohmann::json& j, const PubkeyAlgorithmType& type);
void from_json(const nlohmann::json& j, EcPointFormatType& type);
void to_json(nlohmann::json& j, const EcPointFormatType& type);
void from_json(const nlohmann::json& j, ExternalDataHashAlgorithmType& type);
void to_json(nlohmann::json& j, const ExternalDataHashAlgorithmType& type);

}  // namespace kovra
