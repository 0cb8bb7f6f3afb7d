#pragma once
// Rules the verifier's steps apply: relevance of the header times, range of a generation location,
// distance, PSID permission of the signer's certificate, the two signer look-ups in the certificate
// store and the store's verification result as a verification result. No state, no lock.
//
// Also algTypeToCFTypes: the curve and private-key kind of a public-key algorithm.

#include <cstdint>
#include <utility>

#include "cryptofunction/crypto_types.h"
#include "cryptofunction/verification_result_code.h"
#include "profile/profile.h"
#include "quern/octstr.h"
#include "sds/three_d_location.h"
#include "ssme/station_security_management_entity.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra {

// Curve and key kind for the facade's key operations: 0-4 signing keys on NIST P-256, NIST P-384,
// brainpoolP256r1, brainpoolP384r1, SM2; 5-7 encryption keys on NIST P-256, brainpoolP256r1, SM2.
// Raises std::invalid_argument for a value outside 0-7.
std::pair<EccCurve, PrivateKeyType> algTypeToCFTypes(PubkeyAlgorithmType algorithm);

namespace sds_verifier_utils {

using ResultCode = sec_params::SignedDataVerification::Confirm::ResultCode;

ResultCode convertSsmeRcToSdsRc(const VerifyCertificate::ResultCode& code);

// Times are Time64 microseconds, 0 for absent. 0, 36, 37 or 38. Without a generation time the
// generation-time tests are skipped, the expiry test still runs.
ResultCode checkHeaderInfoOption(const Profile& profile, std::uint64_t generationTime, std::uint64_t expiryTime);

// 0, or 6 when the profile asks for the distance test and the position is outside the coordinate
// ranges (the "unavailable" values included).
ResultCode checkLocationAvailable(const Profile& profile, const ThreeDLocation& location);

// 0, or 39 when the generation location lies farther than "validityDistance" from the station.
ResultCode checkDistance(const Profile& profile, const ThreeDLocation& station, const ThreeDLocation& generation);

// Whether the certificate's appPermissions list the PSID; a certificate without appPermissions
// permits nothing.
bool checkPsidAppPermissions(std::uint32_t psid, const v2xasn::ASN1T_CertificateBase& certificate);

// With the profile's "certificateExpiry" relevance switch: 41 when the current time lies after the
// certificate's validity period; without a generation time also 18 when it lies before it.
ResultCode checkCertificateExpiry(const Profile& profile, const v2xasn::ASN1T_CertificateBase& certificate,
                                  std::uint64_t generationTime);

// The signer of a `certificate` signer identifier (the first certificate of the sequence), whatever
// its stored status: 0, or 2 when the sequence is empty or the store does not hold it.
ResultCode setSignerIdentifierCertificate(GetCertificateInfo::CertificateInfo& info, EccCurvePoint& key,
                                          const v2xasn::ASN1T_SequenceOfCertificate& certificates,
                                          StationSecurityManagementEntity& ssme);

// The signer of a `digest` signer identifier: 0, or 4 unless the store holds it verified (10).
ResultCode setSignerIdentifierDigest(GetCertificateInfo::CertificateInfo& info, EccCurvePoint& key,
                                     const OctStr& hashedId8, StationSecurityManagementEntity& ssme);

}  // namespace sds_verifier_utils

}  // namespace kovra
