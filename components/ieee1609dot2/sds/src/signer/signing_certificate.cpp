// The signing certificate of a handle and the signer identifier: digest or certificate chain.
#include <stdexcept>

#include <fmt/format.h>

#include "quern/logger.h"
#include "quern/time_util.h"
#include "sds/standard_signer.h"
#include "v2xbase/asn/asn_util.h"
#include "v2xbase/v2xbase_region_validity.h"
#include "v2xbase/v2xbase_validity.h"

namespace kovra {

namespace {

using RC = SignData::ResultCode;
using Status = GetCertificateInfo::ResultCode;

// Ends getCertificateInfo by exception; sign() catches the refusal and makes its code the result
// of signData. [[noreturn]] lets the compiler see that the default branch of the status switch
// does not go on with an unfilled info.
[[noreturn]] void refuse(int line, const std::string& text, RC code)
{
    throw SignData::CertificateRefusal("getCertificateInfo", line, text, code);
}

// Called for the statuses that getCertificateInfo does not handle itself, so Verified,
// NotYetVerified and CertificateNotFound do not arrive here.
RC refusalOfStatus(Status status)
{
    switch (status) {
    case Status::NoTrustAnchor:
        return RC::NO_TRUST_ANCHOR;
    case Status::ChainTooLongForImplementation:
        return RC::CHAIN_TOO_LONG_FOR_IMPLEMENTATION;
    case Status::NotCryptographicallyValid:
        return RC::NOT_CRYPTOGRAPHICALLY_VALID;
    case Status::InconsistentPermissionsInChain:
        return RC::INCONSISTENT_PERMISSIONS_IN_CHAIN;
    case Status::Revoked:
        return RC::REVOKED;
    case Status::Dubious:
        return RC::DUBIOUS;
    case Status::InvalidEncoding:
        return RC::INVALID_ENCODING;
    default:
        // This status is told by its number alone. Others not named above end as
        // UNSUPPORTED_CRITICAL_INFORMATION_FIELDS, so a status added later gets that answer until
        // it has a case of its own.
        if (static_cast<std::int32_t>(status) == 2)
            return RC::NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN;
        return RC::UNSUPPORTED_CRITICAL_INFORMATION_FIELDS;
    }
}

// Bound of an issuer walk (chains are a handful of certificates; a loop must not spin).
constexpr int kMaxChainWalk = 256;

}  // namespace

// Returns the store's record of the handle's certificate once status, validity period and region
// have passed, in that order; the first check that fails throws, so its code is the one reported.
// The record supplies the digest, the issuer id and the certificate hash for the later steps.
GetCertificateInfo::CertificateInfo StandardSigner::getCertificateInfo(const Cmh& cmh,
                                                                       const std::uint64_t& generationTime,
                                                                       const std::uint64_t& expiryTime,
                                                                       const std::string& regionSource,
                                                                       SignData::CountryInspectionType inspectionType,
                                                                       bool locationValidity)
{
    KOVRA_LOG_TRACE("getCertificateInfo");
    // For signers other than SELF, inputDataValidityCheck has already refused such a handle; the
    // test keeps this method valid when called by itself.
    if (cmh.status != CmhStatus::KEY_AND_CERTIFICATE)
        refuse(__LINE__, "Given cmh status is not KEY_AND_CERTIFICATE.", RC::NO_CERTIFICATE_PROVIDED);

    auto found = m_ssme.getCertificateInfo(CertIdType::CERTIFICATE, cmh.certificate);
    CertificateInfo info;
    switch (found.resultCode) {
    case Status::Verified:
    // A certificate not yet verified may go on, because signData has the store verify it before
    // the encoded message is released.
    case Status::NotYetVerified:
        info = found.certificateInfos.back();
        break;
    case Status::CertificateNotFound: {
        // A certificate the store does not know is added from the handle's own octets and then
        // read back by the new id; an id of 0 means it was not taken.
        const std::uint64_t id = m_ssme.addCertificate(cmh.certificate, false, true);
        if (id == 0)
            refuse(__LINE__, "Found certificate was curropted.", RC::NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN);
        found = m_ssme.getCertificateInfo(id);
        if (found.certificateInfos.empty())
            refuse(__LINE__, "Found certificate was curropted.", RC::NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN);
        info = found.certificateInfos.back();
        break;
    }
    default:
        refuse(__LINE__,
               fmt::format("Found certificate from cmh is not verified. result_code: {}",
                           static_cast<std::int32_t>(found.resultCode)),
               refusalOfStatus(found.resultCode));
    }
    // A std::logic_error is neither of the exception types sign() catches, so this one leaves
    // signData as an exception and not as a result code.
    if (!info.decodedCertificate)
        throw std::logic_error("Holding data is null!");

    // Refers into the decoded certificate, which info keeps alive for the rest of the method.
    const auto& period = info.decodedCertificate->toBeSigned.validityPeriod;
    const unsigned long long generation = generationTime;
    const unsigned long long expiry = expiryTime;
    const std::string timeText = "Found certificate from cmh failed to verify time validation.";
    KOVRA_LOG_TRACE("Check current time is after certificate's start time");
    // Both times are checked even if the profile keeps them out of the header. With a period from
    // 1000 to 2000, a generation time of 1500 passes here and below, and an expiry time of 2500 is
    // then refused as EXPIRY_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD.
    if (!v2x_base::checkStartTime(generation, period)) {
        KOVRA_LOG_ERROR("Current time is before certificate's start time");
        refuse(__LINE__, timeText, RC::CURRENT_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD);
    }
    KOVRA_LOG_TRACE("Check current time is before certificate's expiry time");
    if (!v2x_base::checkEndTime(generation, period)) {
        KOVRA_LOG_ERROR("Current time is after certificate's expiry time");
        refuse(__LINE__, timeText, RC::CURRENT_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD);
    }
    KOVRA_LOG_TRACE("Check expiry time is set");
    // Zero means that no expiry time was given; without this branch it would be compared with the
    // period as if it were a time.
    if (expiryTime == 0) {
        KOVRA_LOG_DEBUG("Expiry time is not set");
    } else {
        if (!v2x_base::checkStartTime(expiry, period)) {
            KOVRA_LOG_ERROR("Expiry time is before certificate's start time");
            refuse(__LINE__, timeText, RC::EXPIRY_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD);
        }
        if (!v2x_base::checkEndTime(expiry, period)) {
            KOVRA_LOG_ERROR("Expiry time is after certificate's expiry time");
            refuse(__LINE__, timeText, RC::EXPIRY_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD);
        }
    }

    // The header must be filled before this runs: the position checked is the one about to be
    // signed, and without one there is no region check at all.
    const auto& header = signedData().tbsData.headerInfo;
    if (header.m.generationLocationPresent) {
        // Switching the check off does not take the position out of the header; it is still signed
        // and sent.
        if (!locationValidity) {
            KOVRA_LOG_TRACE("Region validation is disabled. Skipping checkGenerationLocation");
        } else {
            // A certificate without region has its issuer's (the closest one that names one); a
            // chain without any region up to its root permits every location. A region that
            // cannot be told (an issuer not stored) permits none.
            const DecodedCertificate holder = m_ssme.regionHolder(info);
            // Starts as not permitted, so only a chain without region or a passed check opens the
            // way.
            bool inside = false;
            if (!holder) {
                KOVRA_LOG_DEBUG("The region of the signing certificate's chain cannot be told: an issuer is not "
                                "stored.");
            } else if (!holder->toBeSigned.m.regionPresent) {
                inside = true;
            } else {
                // A check that throws counts as outside the region, so the caller gets
                // INVALID_GENERATION_LOCATION and not the exception.
                try {
                    inside = v2x_base::checkGenerationLocation(
                        header.generationLocation.latitude, header.generationLocation.longitude,
                        holder->toBeSigned.region, inspectionType == SignData::CountryInspectionType::COUNTRY_DB,
                        regionSource);
                } catch (const std::exception& e) {
                    KOVRA_LOG_DEBUG("Generation location check failed: {}", e.what());
                    inside = false;
                }
            }
            if (!inside)
                refuse(__LINE__, "Found certificate from cmh is not generated in permitted location.",
                       RC::INVALID_GENERATION_LOCATION);
        }
    }
    return info;
}

void StandardSigner::setDigestSigner(const CertificateInfo& info)
{
    KOVRA_LOG_TRACE("setDigestSigner");
    auto& signer = signedData().signer;
    signer.t = v2xasn::T_SignerIdentifier_digest;
    // Taken from the message's allocator, as the signer identifier only points at it and it has to
    // last until the message is encoded.
    auto& digest = m_allocator.allocate<v2xasn::ASN1T_HashedId8>();
    digest = asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId8>(info.hashedId8);
    signer.u.digest = &digest;
    KOVRA_LOG_TRACE("Finding certificate registered in the cmh manager. Done. (Found digest id)");
}

// The profile's chain length has three meanings. For a stored chain of 3 certificates, 2 sends the
// signing certificate and its issuer, 0 sends all 3, and -1 leaves out the topmost and sends 2; 4
// and -3 are refused.
SignData::ResultCode StandardSigner::setCertificateSigner(const CertificateInfo& info, const Profile& profile)
{
    KOVRA_LOG_TRACE("setCertificateSigner");
    auto& signer = signedData().signer;
    // Set before the chain is known: after a refusal below the signer stays incomplete, but
    // signData then returns without encoding it and the next call starts a new message.
    signer.t = v2xasn::T_SignerIdentifier_certificate;
    auto& sequence = m_allocator.allocate<v2xasn::ASN1T_SequenceOfCertificate>();
    signer.u.certificate = &sequence;
    KOVRA_LOG_DEBUG("Start collecting certificates for signing.");

    const std::int64_t requested = profile.sending.simpleSignerIdentifierPolicy.signerIdentifierCertChainLength;
    // The chain of this call only: the signing certificate first, then its issuers upwards.
    std::vector<DecodedCertificate> chain{info.decodedCertificate};
    std::uint64_t issuerId = info.issuerId;
    // A positive length ends the walk as soon as enough certificates are there. For 0 or a
    // negative length it goes on to the top, since what is to be left out is counted from there.
    while (issuerId != 0 && (requested <= 0 || static_cast<std::int64_t>(chain.size()) < requested) &&
           static_cast<int>(chain.size()) < kMaxChainWalk) {
        const auto issuer = m_ssme.getCertificateInfo(issuerId);
        // An issuer the store lacks ends the walk without an error; a positive length that is
        // missed because of it is refused below.
        if (issuer.certificateInfos.empty())
            break;
        const auto& record = issuer.certificateInfos.back();
        if (!record.decodedCertificate)
            throw std::logic_error("Holding data is null!");
        chain.push_back(record.decodedCertificate);
        issuerId = record.issuerId;
    }
    const auto collected = static_cast<std::int64_t>(chain.size());
    std::int64_t kept = collected;
    if (requested > 0 && collected < requested) {
        KOVRA_LOG_ERROR("Failed to signing data. Requested chain size was {}, but constructable chain size is {}. If "
                        "given chain size was zero, then this error means could not find top of the certificate "
                        "chain.",
                        requested, collected);
        return RC::INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION;
    }
    if (requested < 0) {
        // With 3 collected and -1 requested, 2 are kept; with -3 nothing would be left, not even
        // the signing certificate, so that is refused.
        kept = collected + requested;
        if (kept <= 0) {
            KOVRA_LOG_ERROR("Failed to signing data. Requested chain size was {}[{} + ({}) => {}], but constructable "
                            "chain size is {}.",
                            requested, collected, requested, kept, collected);
            return RC::INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION;
        }
    }
    // Cuts from the back, which is the root's end, so the signing certificate stays first. At
    // least one element remains.
    chain.resize(static_cast<std::size_t>(kept));

    const auto count = static_cast<std::uint32_t>(chain.size());
    auto* elements = static_cast<v2xasn::ASN1T_CertificateBase*>(
        m_allocator.allocateBytes(static_cast<std::uint32_t>(sizeof(v2xasn::ASN1T_CertificateBase) * count)));
    // Shallow copies: the nested values stay in the store's decoded certificates, which this
    // signer keeps until the next message.
    for (std::uint32_t i = 0; i < count; ++i)
        elements[i] = *chain[i];
    sequence.n = count;
    sequence.elem = elements;
    // Must outlast the encoding, because the copied elements still point into these certificates;
    // initializeData lets go of them only after the message itself.
    m_chainCertificates = std::move(chain);
    KOVRA_LOG_DEBUG("Finish collecting certificates for signing.");
    return RC::SUCCESS;
}

}  // namespace kovra
