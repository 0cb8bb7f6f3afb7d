#pragma once
// kovra::Profile: per-PSID sending, receiving and security-management settings, read from JSON.
// Every key is optional and keeps the default below; profiles are never written back.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "profile/profile_types.h"

namespace kovra {

struct Profile {
    struct SecurityProfileIdentification {
        std::string securityProfileVersion = "IEEE Std 1609.2a-2017";
        std::string name;
        std::set<std::uint32_t> psids{32, 38};
        std::string otherConsiderations;
        bool operator==(const SecurityProfileIdentification&) const = default;
    };

    struct ClassSending {
        struct SimpleSignerIdentifierPolicy {
            std::uint32_t minimumInterCertTime = 450;  // milliseconds
            bool exceptions = true;
            std::int16_t signerIdentifierCertChainLength = 1;
            bool operator==(const SimpleSignerIdentifierPolicy&) const = default;
        };
        bool signData = true;
        bool signedDataInPayload = false;
        bool externalData = false;
        std::string externalDataSource;
        ExternalDataHashAlgorithmType externalDataHashAlgorithm = ExternalDataHashAlgorithmType::sha256;
        bool setGenerationTimeInSecurityHeaders = true;
        bool setGenerationLocationInSecurityHeaders = true;
        bool setExpiryTimeInSecurityHeaders = true;
        std::uint32_t signedSPDULifetime = 60;  // seconds
        SignerTypeSelfType signerTypeSelf = SignerTypeSelfType::permitted;
        SignerIdentifierPolicyType signerIdentifierPolicy = SignerIdentifierPolicyType::simple;
        SimpleSignerIdentifierPolicy simpleSignerIdentifierPolicy;
        std::string textSignerIdentifierPolicy;
        SignWithFastVerificationType signWithFastVerification = SignWithFastVerificationType::compressed;
        EcPointFormatType ecPointFormat = EcPointFormatType::variable;
        P2pcdFlavorType p2pcdFlavor = P2pcdFlavorType::none;
        bool p2pcdUseInteractiveForm = false;
        std::uint32_t p2pcdMaxResponseBackoff = 0;
        std::uint32_t p2pcdResponseActiveTimeout = 0;
        std::uint32_t p2pcdRequestActiveTimeout = 0;
        std::uint32_t p2pcdObservedRequestTimeout = 0;
        std::uint32_t p2pcdCurrentlyUsedTriggerCertificateTime = 0;
        std::uint32_t p2pcdResponseCountThreshold = 0;
        bool repeatSignedSPDUs = false;
        std::uint32_t timeBetweenSigning = 0;
        std::string encryptData;
        PduFunctionalTypes pduFunctionalType = PduFunctionalTypes::applicationPdu;
        bool operator==(const ClassSending&) const = default;
    };

    struct ClassReceiving {
        struct Relevance {
            bool replayDetect = false;
            bool generationTimeInPast = false;
            bool generationTimeInFuture = true;
            bool expiryTime = false;
            bool generationLocationDistance = false;
            bool certificateExpiry = true;
            bool operator==(const Relevance&) const = default;
        };
        struct Consistency {
            bool generationLocation = false;
            bool operator==(const Consistency&) const = default;
        };
        bool usePreprocessing = true;
        bool verifyData = true;
        std::uint32_t maximumFullCertificateChainLength = 8;
        Relevance relevance;
        std::uint32_t validityPeriod = 60;              // seconds
        std::uint32_t acceptableFutureDataPeriod = 30;  // seconds
        std::string generationTimeSource;
        ExpiryTimeSourceType expiryTimeSource = ExpiryTimeSourceType::securityHeaders;
        std::string identifiedRegionRepresentationAccuracy;
        Consistency consistency;
        std::uint32_t validityDistance = 1000;  // metres
        GenerationLocationSourceType generationLocationSource = GenerationLocationSourceType::securityHeaders;
        bool additionalGeographicConsistencyConditions = false;
        std::uint32_t overdueCRLTolerance = 7;  // days
        std::string acceptEncryptedData;
        bool operator==(const ClassReceiving&) const = default;
    };

    struct SecurityManagement {
        PubkeyAlgorithmType signingKeyAlgorithm = PubkeyAlgorithmType::ecdsaNistP256withSha256;
        PubkeyAlgorithmType encryptionAlgorithm = PubkeyAlgorithmType::eciesNistP256;
        ImplicitOrExplicitCertificateType implicitOrExplicitCertificate = ImplicitOrExplicitCertificateType::both;
        EcPointFormatType ecPointFormat = EcPointFormatType::variable;
        std::vector<GeographicRegionType> supportedGeographicRegions;
        std::uint32_t maximumFullCertificateChainLength = 0;
        bool useIndividualLinkageID = true;
        bool useGroupLinkageID = true;
        std::vector<PubkeyAlgorithmType> signatureAlgorithmsInChainOrCRL;
        bool operator==(const SecurityManagement&) const = default;
    };

    SecurityProfileIdentification securityProfileIdentification;
    ClassSending sending;
    ClassReceiving receiving;
    SecurityManagement securityManagement;
    bool operator==(const Profile&) const = default;
};

// Readers: a present key must have its member's JSON type (the JSON library's type error otherwise);
// an enumeration name outside its table raises kovra::SysException.
void from_json(const nlohmann::json& j, Profile& profile);
void from_json(const nlohmann::json& j, Profile::SecurityProfileIdentification& part);
void from_json(const nlohmann::json& j, Profile::ClassSending& part);
void from_json(const nlohmann::json& j, Profile::ClassReceiving& part);
void from_json(const nlohmann::json& j, Profile::ClassReceiving::Consistency& part);
void from_json(const nlohmann::json& j, Profile::SecurityManagement& part);

// Warns about receiving checks that the profile switches off (on by default).
void warnUnsafeProfile(const Profile& profile, const std::string& source);

// Loads every regular, non-hidden file of profileDir as a profile (a file that is no JSON value gives
// a default profile). The folder and each file are opened as the station's own
// (quern/station_file.h): one that another user may change raises kovra::StationFileRefused. Raises
// kovra::SysException when the directory is missing or holds no file.
std::vector<Profile> loadProfileFiles(const std::string& profileDir);

}  // namespace kovra
