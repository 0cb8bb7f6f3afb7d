/*
 * Supplies the separate decisions a signed-data verification is built from and translates
 * certificate, key and message facts into its result codes. The functions keep no state: the
 * profile, the clock and the certificate store passed in decide the outcome. A signer is first
 * resolved to a stored certificate and its key; the message's times, location and PSID and the
 * certificate's validity are then judged one by one. Checks tied to a profile switch answer
 * SUCCESS when it is off, so SUCCESS can also mean that nothing was tested. Times are 64-bit
 * microseconds, and 0 means that no time was given.
 */
#include "sds/sds_verifier_utils.h"

#include <stdexcept>

#include "quern/logger.h"
#include "ssme/certificate_info.h"
#include "v2xbase/hash_certificate.h"
#include "v2xbase/asn/asn_instances.h"
#include "quern/time_util.h"
#include "v2xbase/asn_convert_common.h"
#include "v2xbase/v2xbase_region_validity.h"
#include "v2xbase/v2xbase_validity.h"

namespace kovra {

// Splits an algorithm into the curve and the use of its key. NIST P-256, Brainpool P-256r1 and SM2
// serve both signing and encryption, so the curve alone does not tell the two apart. The switch
// has no default: a value outside the listed enumerators reaches the throw instead of getting a
// guessed curve.
std::pair<EccCurve, PrivateKeyType> algTypeToCFTypes(PubkeyAlgorithmType algorithm)
{
    switch (algorithm) {
    case PubkeyAlgorithmType::ecdsaNistP256withSha256:
        return {EccCurve::NISTP256, PrivateKeyType::SIGNING};
    case PubkeyAlgorithmType::ecdsaNistP384r1withSha384:
        return {EccCurve::NISTP384, PrivateKeyType::SIGNING};
    case PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256:
        return {EccCurve::BRAINPOOLP256R1, PrivateKeyType::SIGNING};
    case PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384:
        return {EccCurve::BRAINPOOLP384R1, PrivateKeyType::SIGNING};
    case PubkeyAlgorithmType::ecsigSm2256withSm3:
        return {EccCurve::SM2, PrivateKeyType::SIGNING};
    case PubkeyAlgorithmType::eciesNistP256:
        return {EccCurve::NISTP256, PrivateKeyType::ENCRYPTION};
    case PubkeyAlgorithmType::eciesBrainpoolP256r1:
        return {EccCurve::BRAINPOOLP256R1, PrivateKeyType::ENCRYPTION};
    case PubkeyAlgorithmType::ecencSm2256:
        return {EccCurve::SM2, PrivateKeyType::ENCRYPTION};
    }
    throw std::invalid_argument("Unknown type.");
}

namespace sds_verifier_utils {

// Only Verified becomes SUCCESS. A verdict without a case of its own is reported as too little
// information to build the chain, so a newly added code refuses the message until it is mapped
// here.
ResultCode convertSsmeRcToSdsRc(const VerifyCertificate::ResultCode& code)
{
    using V = VerifyCertificate::ResultCode;
    switch (code) {
    case V::Verified:
        return ResultCode::SUCCESS;
    case V::NoTrustAnchor:
        return ResultCode::SPDU_CERTIFICATE_CHAIN_ENDED_AT_UNTRUSTED_ROOT;
    case V::ChainTooLongForImplementation:
        return ResultCode::SPDU_CERTIFICATE_CHAIN_WAS_TOO_LONG_FOR_IMPLEMENTATION;
    case V::NotCryptographicallyValid:
        return ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE;
    case V::InconsistentPermissionsInChain:
        return ResultCode::SPDU_CERTIFICATE_INCONSISTENT_CHAIN_PERMISSIONS;
    case V::Revoked:
        return ResultCode::SPDU_CERTIFICATE_CERTIFICATE_REVOKED;
    // Revocation information is overdue: the certificate is not known to be revoked.
    case V::Dubious:
        return ResultCode::SPDU_CERTIFICATE_OVERDUE_CRL;
    default:
        return ResultCode::SPDU_CERTIFICATE_CHAIN_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN;
    }
}

// The clock is read once so that the tests share one instant, and the first failing test decides.
// Both age tests add the allowance to the earlier time, since an unsigned difference would wrap
// when the generation time lies ahead of the clock. With validityPeriod 5 and generation time
// 100000000, a clock of 105000000 still passes and 105000001 is too late.
ResultCode checkHeaderInfoOption(const Profile& profile, std::uint64_t generationTime, std::uint64_t expiryTime)
{
    KOVRA_LOG_ENTRY();
    const auto& relevance = profile.receiving.relevance;
    const std::uint64_t now = getTime64();
    // Without a generation time only its own tests are skipped: an expired expiry time still counts.
    if (relevance.generationTimeInPast) {
        KOVRA_LOG_TRACE("Check generation time in past is valid");
        if (generationTime == 0) {
            KOVRA_LOG_TRACE("generation_time is 0. so it doesn't has to check generation time.");
        } else if (generationTime + std::uint64_t{profile.receiving.validityPeriod} * 1000000u < now) {
            KOVRA_LOG_DEBUG("Generation time too far in past | Current time({}:{}) must comply with "
                            "'validityPeriod({} second(s))' value defined in the profile from the Generation "
                            "time({}:{})",
                            time64ToHuman(now), now, profile.receiving.validityPeriod, time64ToHuman(generationTime),
                            generationTime);
            return ResultCode::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_PAST;
        } else {
            KOVRA_LOG_TRACE("Generation time in past is valid");
        }
    }
    // The allowance leaves room for a sender whose clock runs ahead: with
    // acceptableFutureDataPeriod 2 and the clock at 100000000, a generation time of 102000000
    // passes and 102000001 is refused.
    if (relevance.generationTimeInFuture) {
        KOVRA_LOG_TRACE("Check generation time in future is valid");
        if (generationTime == 0) {
            KOVRA_LOG_TRACE("generation_time is 0. so it doesn't has to check generation time.");
        } else if (now + std::uint64_t{profile.receiving.acceptableFutureDataPeriod} * 1000000u < generationTime) {
            KOVRA_LOG_DEBUG("Generation time too far in future | Current time({}:{}) has to bigger then Generation "
                            "time({}:{})",
                            time64ToHuman(now), now, time64ToHuman(generationTime), generationTime);
            return ResultCode::SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_FUTURE;
        } else {
            KOVRA_LOG_TRACE("Generation time in future is valid");
        }
    }
    if (relevance.expiryTime) {
        KOVRA_LOG_TRACE("Check expiry time is valid");
        if (expiryTime == 0) {
            KOVRA_LOG_TRACE("expiry_time is 0. so it doesn't has to check expriy time.");
            return ResultCode::SUCCESS;
        }
        // Strictly earlier: a message that expires at this very instant still passes.
        if (expiryTime < now) {
            KOVRA_LOG_DEBUG("Expiry time too far in past");
            return ResultCode::SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST;
        }
        KOVRA_LOG_TRACE("Expiry time is valid");
    }
    return ResultCode::SUCCESS;
}

namespace {

// IEEE 1609.2 counts in tenths of a microdegree, so 900000000 is 90 degrees. Both ends are
// inclusive, but longitude is not symmetric: 1800000000 is accepted and -1800000000 is not, which
// leaves one value for that meridian.
bool coordinatesInRange(std::int64_t latitude, std::int64_t longitude)
{
    return latitude >= -900000000 && latitude <= 900000000 && longitude >= -1799999999 && longitude <= 1800000000;
}

}  // namespace

// Coordinates are judged only when the profile asks for the distance test, which would use them;
// otherwise out-of-range values pass.
ResultCode checkLocationAvailable(const Profile& profile, const ThreeDLocation& location)
{
    KOVRA_LOG_ENTRY();
    if (!profile.receiving.relevance.generationLocationDistance)
        return ResultCode::SUCCESS;
    return coordinatesInRange(location.latitude, location.longitude) ? ResultCode::SUCCESS
                                                                     : ResultCode::SPDU_PARSING_LOCATION_NOT_AVAILABLE;
}

// Expects a generation location that passed checkLocationAvailable under the same switch: the
// largest accepted coordinate, 1800000000, fits a 32-bit int, so the casts lose nothing. The
// station's own coordinates are not tested here and must keep to the same limits. A distance equal
// to validityDistance is still accepted.
ResultCode checkDistance(const Profile& profile, const ThreeDLocation& station, const ThreeDLocation& generation)
{
    KOVRA_LOG_ENTRY();
    if (!profile.receiving.relevance.generationLocationDistance)
        return ResultCode::SUCCESS;
    KOVRA_LOG_TRACE("Check distance is valid");
    const double d = v2x_base::getDistance(static_cast<int>(station.latitude), static_cast<int>(station.longitude),
                                           static_cast<int>(generation.latitude),
                                           static_cast<int>(generation.longitude));
    if (static_cast<double>(profile.receiving.validityDistance) < d) {
        KOVRA_LOG_DEBUG("Invalid distance");
        return ResultCode::SPDU_RELEVANCE_LOCATION_TOO_DISTANT;
    }
    KOVRA_LOG_TRACE("Valid distance");
    return ResultCode::SUCCESS;
}

// Compares the PSID alone; what else a permission entry grants is not examined here.
bool checkPsidAppPermissions(std::uint32_t psid, const v2xasn::ASN1T_CertificateBase& certificate)
{
    KOVRA_LOG_ENTRY();
    const auto& tbs = certificate.toBeSigned;
    // A CA, enrolment or root certificate lists no application permissions: it may sign no data.
    if (!tbs.m.appPermissionsPresent)
        return false;
    for (const auto& entry : v2x_base::convert::elements(tbs.appPermissions)) {
        KOVRA_LOG_DEBUG("Check PSID, App Permission Certificate PSID : {}", entry.psid);
        if (entry.psid == psid)
            return true;
    }
    return false;
}

// The end of validity is held against the clock, the start only when the message has no generation
// time. A certificate that was valid at generation time but has run out since is therefore refused
// here, although SPDU_Consistency accepts it.
ResultCode checkCertificateExpiry(const Profile& profile, const v2xasn::ASN1T_CertificateBase& certificate,
                                  std::uint64_t generationTime)
{
    KOVRA_LOG_ENTRY();
    if (!profile.receiving.relevance.certificateExpiry)
        return ResultCode::SUCCESS;
    const unsigned long long now = getTime64();
    const auto& period = certificate.toBeSigned.validityPeriod;
    if (!v2x_base::checkEndTime(now, period)) {
        KOVRA_LOG_DEBUG("Signer certificate expired at the current time");
        return ResultCode::SPDU_RELEVANCE_CERTIFICATE_EXPIRED;
    }
    // With a generation time the consistency step holds the certificate against it.
    if (generationTime == 0 && !v2x_base::checkStartTime(now, period)) {
        KOVRA_LOG_DEBUG("Signer certificate not yet valid at the current time");
        return ResultCode::SPDU_CONSISTENCY_FUTURE_CERTIFICATE_AT_GENERATION_TIME;
    }
    return ResultCode::SUCCESS;
}

// Tries an exact match of the octets first, then a match of the full hash after decoding the
// carried certificate. The caller receives the stored entry in both cases; a certificate the store
// does not hold ends as SPDU_PARSING_INVALID_INPUT. info and key are written only on success.
ResultCode setSignerIdentifierCertificate(GetCertificateInfo::CertificateInfo& info, EccCurvePoint& key,
                                          const v2xasn::ASN1T_SequenceOfCertificate& certificates,
                                          StationSecurityManagementEntity& ssme)
{
    // The signer's certificate is read from the first element, so there must be one; further
    // elements are not looked at.
    if (certificates.n == 0 || certificates.elem == nullptr)
        return ResultCode::SPDU_PARSING_INVALID_INPUT;
    // The carried certificate is found by its digest, never by its key alone: a copy altered in
    // any field (permissions, region) is another certificate, not the stored one.
    GetCertificateInfo::CertificateInfo carried;
    try {
        const OctStr oer = v2x_base::encodeCertificate(certificates.elem[0]);
        // Usually stored with these very octets (the preprocessor added it): no digest to compute.
        auto same = ssme.getCertificateInfo(CertIdType::CERTIFICATE, oer);
        for (auto it = same.certificateInfos.rbegin(); it != same.certificateInfos.rend(); ++it) {
            if (it->certificate == oer) {
                info = std::move(*it);
                // Read from info, since the entry has just been moved from.
                key = info.verificationPublicKey;
                return ResultCode::SUCCESS;
            }
        }
        carried = GetCertificateInfo::buildCertificateInfo(oer, false);
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Signer certificate cannot be read: {}", e.what());
        return ResultCode::SPDU_PARSING_INVALID_INPUT;
    }
    // The id narrows the search and may match several entries, so the complete hash decides.
    auto found = ssme.getCertificateInfo(carried.id);
    for (auto it = found.certificateInfos.rbegin(); it != found.certificateInfos.rend(); ++it) {
        if (it->hashedCertificate.compare(carried.hashedCertificate) == 0) {
            info = std::move(*it);
            key = info.verificationPublicKey;
            return ResultCode::SUCCESS;
        }
    }
    return ResultCode::SPDU_PARSING_INVALID_INPUT;
}

// Eight octets are all the message gives, so there is nothing more to compare: the entry listed
// last is taken, and the signature check shows whether its key fits. The emptiness test must come
// before back().
ResultCode setSignerIdentifierDigest(GetCertificateInfo::CertificateInfo& info, EccCurvePoint& key,
                                     const OctStr& hashedId8, StationSecurityManagementEntity& ssme)
{
    auto found = ssme.getCertificateInfo(CertIdType::HASHED_ID_8, hashedId8);
    if (found.resultCode != GetCertificateInfo::ResultCode::Verified || found.certificateInfos.empty())
        return ResultCode::SPDU_PARSING_CERTIFICATE_NOT_FOUND;
    info = std::move(found.certificateInfos.back());
    key = info.verificationPublicKey;
    return ResultCode::SUCCESS;
}

}  // namespace sds_verifier_utils

}  // namespace kovra
