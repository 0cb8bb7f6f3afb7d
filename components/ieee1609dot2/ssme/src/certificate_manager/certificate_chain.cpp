// Chain building and verification of the certificate manager, and the re-check of revocation
// over the whole store.
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "ssme/certificate_manager.h"
#include "ssme/certificate_validity.h"
#include "v2xbase/asn/asn_codec.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/region_na/v2xbase_verify_na.h"
#include "v2xbase/v2xbase.h"
#include "v2xbase/v2xbase_region_validity.h"
#include "v2xbase/v2xbase_validity.h"

namespace kovra {

namespace {

using CertificateInfo = GetCertificateInfo::CertificateInfo;
using Status = GetCertificateInfo::ResultCode;

// Issuer walks stop here whatever the store holds (a chain is a handful of certificates).
constexpr std::size_t kMaxChainWalk = 32;

// The reference points into the data that info shares, so it holds only as long as info, or
// another owner of that data, does. An entry without decoded data raises logic_error instead of
// being dereferenced.
const v2xasn::ASN1T_CertificateBase& decodedOf(const CertificateInfo& info)
{
    if (!info.decodedCertificate)
        throw std::logic_error("Holding data is null!");
    return *info.decodedCertificate;
}

bool isImplicit(const CertificateInfo& info)
{
    return decodedOf(info).type == v2xasn::CertificateType::implicit;
}

std::string statusName(Status status)
{
    return VerifyCertificate::convertResultCodeToString(GetCertificateInfo::toVerifyResultCode(status));
}

// Worse statuses first: revoked, then the certificates' own failures, then dubious.
int severity(Status status)
{
    // Callers compare these numbers or test for more than 0. Statuses in the default branch, such
    // as Verified, NotYetVerified and NoTrustAnchor, count as no finding, so they never displace a
    // real failure.
    switch (status) {
    case Status::Revoked:
        return 3;
    case Status::NotCryptographicallyValid:
    case Status::InconsistentPermissionsInChain:
    case Status::UnsupportedCriticalInformationFields:
    case Status::InvalidEncoding:
        return 2;
    case Status::Dubious:
        return 1;
    default:
        return 0;
    }
}

// The signature of an explicit certificate under its issuer (digest and key): 10 or 13.
Status explicitSignature(const CertificateInfo& certificate, const OctStr& issuerDigest, const EccCurvePoint& issuerKey)
{
    // The presence flag is tested first because the signature is optional in the encoding. A
    // certificate without one is reported as not valid, just like one whose signature fails.
    const auto& cert = decodedOf(certificate);
    if (cert.m.signaturePresent &&
        v2x_base::region_na::verifySignature(cert.signature, certificate.toBeSignedCertificate,
                                             certificate.hashedToBeSignedCertificate, issuerDigest,
                                             issuerKey) == ::kovra::VerifyResult::SUCCESS)
        return Status::Verified;
    return Status::NotCryptographicallyValid;
}

// The outcome of precheckSignature on this thread, for the chain check that follows it: the
// certificate and its issuer by their digests, and the issuer's key. The buffers keep their room
// from call to call.
struct Prechecked {
    // Set only once the other fields belong together, and cleared when the outcome is used, so one
    // precheck serves at most one chain check.
    bool valid = false;
    OctStr certificate;
    OctStr issuer;
    EccCurvePoint issuerKey;
    Status status = Status::NotYetVerified;
};
// One slot per thread: an outcome can be left and picked up without locking, but only by a check
// running on the thread that did the precheck.
thread_local Prechecked t_prechecked;

// The point's octets alone do not identify a key: the same octets on another curve or in another
// form count as a different key.
bool sameKey(const EccCurvePoint& a, const EccCurvePoint& b)
{
    return a.curve == b.curve && a.form == b.form && a.point == b.point;
}

}  // namespace

// Does the signature check ahead of verifyCertificate and leaves the outcome in this thread's slot
// for verifyCryptographic. Neither the certificate nor its stored status changes, so skipping this
// call costs time but alters no verdict.
void StandardCertificateManager::precheckSignature(const CertificateInfo& certificate) const
{
    Prechecked& p = t_prechecked;
    // Cleared before the early return below, so that an outcome for an earlier certificate cannot
    // outlive a call that decides to check nothing.
    p.valid = false;
    // The order of the tests matters: isImplicit throws without decoded data, so that is tested
    // before it, and the signer is looked up last because the look-up fills the slot's issuer
    // fields. Only an undecided explicit certificate with a known issuer key goes on.
    if (certificate.isTrustAnchor || certificate.status != Status::NotYetVerified || certificate.issuerId == 0 ||
        !certificate.decodedCertificate || isImplicit(certificate) ||
        !m_cache.signerOf(certificate.issuerId, p.issuer, p.issuerKey) || p.issuerKey.point.empty())
        return;
    p.status = explicitSignature(certificate, p.issuer, p.issuerKey);
    p.certificate = certificate.hashedCertificate;
    // Set last: if the signature check throws, the slot stays unusable.
    p.valid = true;
}

// Fills in a missing key by working up the issuers, since an implicit key can be computed only
// from the issuer's key. For implicit A issued by implicit B issued by explicit C, the call for A
// recurses to B and then C, which has its key already; B's key is computed next, then A's. False
// means the key stays unknown.
bool StandardCertificateManager::ensureKey(CertificateInfo& info, int depth) const
{
    if (!info.verificationPublicKey.point.empty())
        return true;
    // An explicit certificate without a key cannot be helped here. The depth limit also ends the
    // recursion when stored issuer identifiers form a loop.
    if (!GetCertificateInfo::needsImplicitKey(info) || depth > static_cast<int>(kMaxChainWalk))
        return false;
    auto issuers = m_cache.get(info.issuerId);
    if (issuers.empty() || !ensureKey(issuers.back(), depth + 1))
        return false;
    // Reconstruction throws when, for example, the issuer identifier names another hash than the
    // issuer's curve calls for. Here that only means there is no key.
    try {
        info.verificationPublicKey = GetCertificateInfo::reconstructImplicitKey(info, issuers.back());
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("publickey generate Fail {}", e.what());
        return false;
    }
    return true;
}

// Gives a dubious certificate another chance once its revocation state can be told; other statuses
// pass through untouched. If the answer is still Dubious, nothing is written.
Status StandardCertificateManager::refreshDubious(CertificateInfo& info)
{
    if (info.status != Status::Dubious)
        return info.status;
    const Status now = chainRevocation(info);
    // Knowing that nothing is revoked does not prove the signature, so an ordinary certificate
    // goes back to NotYetVerified and must pass the chain check. A trust anchor has no issuer to
    // be checked against and returns straight to Verified.
    if (now == Status::Verified)
        record(info, info.isTrustAnchor ? Status::Verified : Status::NotYetVerified);
    else if (now == Status::Revoked)
        updateCertificateInfo(info, Status::Revoked);
    return info.status;
}

// Finds the worst status among the stored issuers, leaving out the status of info itself. With
// issuers NotYetVerified, Dubious and Revoked going upwards, the severities 0, 1 and 3 give
// Revoked. On equal severity the nearest issuer's status stays.
Status StandardCertificateManager::issuerChainStatus(const CertificateInfo& info) const
{
    Status worst = Status::Verified;
    std::uint64_t id = info.issuerId;
    for (std::size_t walked = 0; id != 0 && walked < kMaxChainWalk; ++walked) {
        auto issuers = m_cache.get(id);
        // A missing issuer ends the walk with what was found so far; if the very first one is
        // missing, the result is Verified, meaning no bad news rather than proof.
        if (issuers.empty())
            break;
        const CertificateInfo& issuer = issuers.back();
        if (severity(issuer.status) > severity(worst))
            worst = issuer.status;
        id = issuer.issuerId;
    }
    return worst;
}

// Stacks the certificate and its issuers until one is Verified. For undecided L and C under a
// Verified root R, the chain ends as L, C, R with R on top, and Verified is returned. On failure,
// an issuer whose own status is to blame is taken off first, so the chain holds only certificates
// that depend on it.
Status StandardCertificateManager::generateChain(ChainStack& chain, CertificateInfo& certificate,
                                                 std::uint32_t maxChainLength)
{
    KOVRA_LOG_ENTRY();
    chain.clear();
    // A trust anchor leaves the chain empty even when the result is Verified. A caller that takes
    // the chain's top must therefore have dealt with Verified certificates beforehand, as
    // verifyCertificate does.
    if (certificate.isTrustAnchor) {
        if (certificate.status == Status::Verified)
            return Status::Verified;
        KOVRA_LOG_DEBUG("Given certificate is trusted anchor, but it was not verified. CertId({}) StatusCode({})",
                        certificate.hashedId8, static_cast<std::int32_t>(certificate.status));
        // An anchor that is merely undecided has no failure to report, so it comes out as
        // NoTrustAnchor; a revoked or dubious one keeps its own status.
        return severity(certificate.status) > 0 ? certificate.status : Status::NoTrustAnchor;
    }
    chain.push() = certificate;
    std::uint64_t id = certificate.issuerId;
    if (id == 0) {
        KOVRA_LOG_DEBUG("NoTrustAnchor | Issuer Id 0, but this certificate is not trustAnchor");
        return Status::NoTrustAnchor;
    }
    for (;;) {
        // The look-up's own copy, on the chain's top; popped again unless it belongs there.
        CertificateInfo& issuer = chain.push();
        if (!m_cache.getLast(id, issuer)) {
            chain.pop_back();
            KOVRA_LOG_DEBUG("NoTrustAnchor | Issuer Cert Not Found. \n subor_id({}), issuer_id({})",
                            chain.back().hashedId8, v2x_base::convertIntToHashedId8(id));
            return Status::NoTrustAnchor;
        }
        // Must come before the status is judged: an issuer whose doubt has cleared becomes
        // NotYetVerified and can then be verified as part of this chain instead of ending it.
        refreshDubious(issuer);
        if (issuer.status == Status::Verified)
            return Status::Verified;
        if (issuer.isTrustAnchor) {
            KOVRA_LOG_DEBUG("NoTrustAnchor | RootCA Not TrustAnchor. \n cert({})", issuer.certificate);
            const Status status = severity(issuer.status) > 0 ? issuer.status : Status::NoTrustAnchor;
            chain.pop_back();
            return status;
        }
        // Any other status is an earlier verdict on the issuer, and it becomes the result for
        // everything below.
        if (issuer.status != Status::NotYetVerified) {
            KOVRA_LOG_DEBUG("{} | Invalidate issuer certificate. \n cert({})", statusName(issuer.status),
                            issuer.certificate);
            const Status status = issuer.status;
            chain.pop_back();
            return status;
        }
        id = issuer.issuerId;
        // The count includes the certificate itself but not a Verified issuer, which has returned
        // above. With a limit of 2, L and an undecided C pass and a Verified R may still follow,
        // while an undecided R makes 3 and fails. The fixed bound also stops issuer loops.
        if (maxChainLength < chain.size() || chain.size() > kMaxChainWalk) {
            KOVRA_LOG_DEBUG("NoTrustAnchor | Certificate Chain Too Long.");
            return Status::ChainTooLongForImplementation;
        }
        if (id == 0) {
            KOVRA_LOG_DEBUG("NoTrustAnchor | RootCA Not TrustAnchor. \n cert({})", chain.back().certificate);
            return Status::NoTrustAnchor;
        }
    }
}

// Empties the chain and gives the same status to each link still on it, since a certificate cannot
// be better than the issuer it depends on. Links verified earlier in the same run are already
// popped and keep their status.
VerifyCertificate::ResultCode StandardCertificateManager::failChain(Status status)
{
    // A status that is not intrinsic is returned to the caller but written to no link.
    const bool keep = isIntrinsicStatus(status);
    while (!m_chain.empty()) {
        if (keep)
            updateCertificateInfo(m_chain.back(), status);
        m_chain.pop_back();
    }
    return GetCertificateInfo::toVerifyResultCode(status);
}

// Finds the certificate whose region applies to from: from itself if it states one, otherwise the
// nearest issuer that does, or the self-signed certificate at the end even if it states none. Null
// means the walk broke off and the region cannot be told.
DecodedCertificate StandardCertificateManager::regionHolder(const CertificateInfo& from) const
{
    // The walk ends only at a self-signed certificate: were an anchor issued by another one to end
    // it, the verdict would depend on whether that issuer is still stored.
    DecodedCertificate holder = from.decodedCertificate;
    std::uint64_t issuerId = from.issuerId;
    for (std::size_t walked = 0; holder; ++walked) {
        if (holder->toBeSigned.m.regionPresent || holder->issuer.t == v2xasn::T_IssuerIdentifier_self)
            return holder;
        if (walked == kMaxChainWalk || issuerId == 0)
            break;
        const auto above = m_cache.get(issuerId);
        if (above.empty())
            break;
        // Taking shared ownership keeps the decoded certificate alive after the look-up result
        // goes out of scope, also for the caller.
        holder = above.back().decodedCertificate;
        issuerId = above.back().issuerId;
    }
    return nullptr;
}

// Checks that a link claims no more than its issuer allows, in region, validity period and
// permissions; the first failure decides.
Status StandardCertificateManager::checkWithinIssuer(const CertificateInfo& link, const CertificateInfo& issuer) const
{
    const auto& cert = decodedOf(link);
    const auto& issuerCert = decodedOf(issuer);

    // A certificate without a region has its issuer's. A walk that cannot tell is decided again
    // later, like a missing issuer.
    if (cert.toBeSigned.m.regionPresent) {
        // The search starts at the issuer, not at the link, because the link's own region is what
        // is being measured.
        const DecodedCertificate holder = regionHolder(issuer);
        if (!holder) {
            KOVRA_LOG_DEBUG("NoTrustAnchor | issuer holding the region not found. \n cert({})", issuer.certificate);
            return Status::NoTrustAnchor;
        }
        if (!v2x_base::verifyGeographicRegion(cert, *holder)) {
            KOVRA_LOG_DEBUG("GeographicRegion Verify Failed");
            return Status::InconsistentPermissionsInChain;
        }
    }
    // Unlike the region, the period is compared with the direct issuer alone, with no walk further
    // up.
    if (!v2x_base::verifyValidityPeriod(cert.toBeSigned.validityPeriod, issuerCert.toBeSigned.validityPeriod)) {
        KOVRA_LOG_DEBUG("ValidityPeriod Verify Failed");
        return Status::InconsistentPermissionsInChain;
    }
    const Status permissions = ssme_verifier::validity::verifyPermissionConsistencies(cert, issuerCert);
    if (permissions != Status::Verified) {
        KOVRA_LOG_DEBUG("Permission Verify Failed");
        return permissions;
    }
    return Status::Verified;
}

// Settled statuses return at once, so the full check runs only for NotYetVerified. It builds the
// chain up to a Verified issuer and then works back down, so that each link is checked against an
// issuer already found good.
VerifyCertificate::ResultCode StandardCertificateManager::verifyCertificate(CertificateInfo& certificate,
                                                                            std::uint32_t maxChainLength,
                                                                            const void* signedData)
{
    KOVRA_LOG_ENTRY();
    refreshDubious(certificate);
    if (certificate.status == Status::Verified)
        return VerifyCertificate::ResultCode::Verified;
    // An earlier failure is repeated from the stored status without checking any signature again.
    if (certificate.status != Status::NotYetVerified)
        return GetCertificateInfo::toVerifyResultCode(certificate.status);

    // The chain is a member reused between calls; the destructor empties it on each way out,
    // including exceptions such as the one decodedOf throws.
    struct ClearChain {
        ChainStack& chain;
        ~ClearChain() { chain.clear(); }
    } clearChain{m_chain};
    const Status chainStatus = generateChain(m_chain, certificate, maxChainLength);
    if (chainStatus != Status::Verified) {
        KOVRA_LOG_DEBUG("GenerateChain Faild | ResultCode ({})", static_cast<std::uint16_t>(chainStatus));
        return failChain(chainStatus);
    }

    // Popped links keep their place until the next push, which comes with the next chain.
    CertificateInfo* issuer = &m_chain.back();
    m_chain.pop_back();
    // A Verified implicit issuer may come without its key, and the link below cannot be checked
    // without it.
    if (!ensureKey(*issuer)) {
        KOVRA_LOG_DEBUG("NoTrustAnchor | verification key of the issuer unknown. \n cert({})", issuer->certificate);
        return failChain(Status::NoTrustAnchor);
    }
    // For L, C, R the root R has just been popped as the first issuer. C is checked under R and
    // recorded, then L is checked under C. If L fails, C stays Verified.
    while (!m_chain.empty()) {
        CertificateInfo& link = m_chain.back();
        const auto& cert = decodedOf(link);
        const bool bottom = m_chain.size() == 1;

        if (cert.issuer.t == v2xasn::T_IssuerIdentifier_self) {
            // Only a trust anchor may be self-signed, and an anchor ends the chain.
            KOVRA_LOG_DEBUG("NoTrustAnchor | RootCA Not TrustAnchor. \n cert({})", link.certificate);
            return failChain(Status::NoTrustAnchor);
        }
        if (isImplicit(link) && !bottom) {
            // Nothing proves the key of an implicit certificate that issued others.
            KOVRA_LOG_DEBUG("Implicit certificate as issuer. \n cert({})", link.certificate);
            return failChain(Status::UnsupportedCriticalInformationFields);
        }
        // The signature comes first, so the region, period and permissions of an explicit link are
        // compared only after its issuer is shown to have signed them.
        const Status crypto = verifyCryptographic(link, *issuer, signedData);
        if (crypto != Status::Verified) {
            KOVRA_LOG_DEBUG("Cryptographic Verify Failed");
            if (isImplicit(link)) {
                // The message's signature failed (or there was no message), not the certificate.
                m_chain.clear();
                return GetCertificateInfo::toVerifyResultCode(crypto);
            }
            return failChain(crypto);
        }
        const Status within = checkWithinIssuer(link, *issuer);
        if (within != Status::Verified)
            return failChain(within);
        // A certificate first seen after the revocation list that names it is revoked all the same.
        const Status revocation = chainRevocation(link);
        if (revocation == Status::Revoked)
            return failChain(Status::Revoked);
        // Doubt is stored for this link alone; the links below it keep their status and are
        // decided on a later call.
        if (revocation == Status::Dubious) {
            updateCertificateInfo(link, Status::Dubious);
            m_chain.clear();
            return VerifyCertificate::ResultCode::Dubious;
        }
        record(link, Status::Verified);
        // A key the chain reconstructed for the certificate asked about is the one to verify with.
        if (bottom && certificate.verificationPublicKey.point.empty())
            certificate.verificationPublicKey = link.verificationPublicKey;
        // The link just verified becomes the issuer of the next one down. It is read from its
        // popped slot, so nothing in this loop may push onto the chain.
        issuer = &link;
        m_chain.pop_back();
    }
    return VerifyCertificate::ResultCode::Verified;
}

// Works only on certificates already stored and adds none. An unknown certificate is told apart by
// decoding: broken octets give InvalidEncoding, a decodable one
// UnsupportedCriticalInformationFields.
VerifyCertificate::ResultCode StandardCertificateManager::verifyCertificate(const OctStr& certificateOer,
                                                                            std::uint32_t maxChainLength,
                                                                            const OctStr& signedDataOer)
{
    KOVRA_LOG_ENTRY();
    auto infos = m_cache.get(certificateOer);
    auto entry = std::find_if(infos.begin(), infos.end(),
                              [&](const CertificateInfo& i) { return i.certificate == certificateOer; });
    if (entry == infos.end()) {
        try {
            // The decoded value is discarded; only whether the constructor throws matters.
            asn::AsnHolder<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase> decoded(certificateOer);
        } catch (const std::exception&) {
            KOVRA_LOG_DEBUG("Invalid Encoding - cert({})", certificateOer);
            return VerifyCertificate::ResultCode::InvalidEncoding;
        }
        KOVRA_LOG_DEBUG("Not found - cert({})", certificateOer);
        return VerifyCertificate::ResultCode::UnsupportedCriticalInformationFields;
    }
    // Without a message an explicit certificate can still be verified, whereas an undecided
    // implicit one cannot get past verifyCryptographic.
    if (signedDataOer.empty())
        return verifyCertificate(*entry, maxChainLength, nullptr);
    std::unique_ptr<asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>> data;
    try {
        data = std::make_unique<asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>>(
            signedDataOer);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to decode signed_spdu. Invalid Encoding - {}", e.what());
        return VerifyCertificate::ResultCode::InvalidEncoding;
    }
    // The pointer passed on is untyped and not owned, so data has to live until the call returns.
    return verifyCertificate(*entry, maxChainLength, &data->data());
}

// An explicit certificate is proved by its issuer's signature. An implicit one carries no such
// proof: its key is reconstructed from the issuer's, and a message signature that verifies under
// that key stands in for it.
Status StandardCertificateManager::verifyCryptographic(CertificateInfo& certificate, const CertificateInfo& issuer,
                                                       const void* signedData)
{
    const auto& cert = decodedOf(certificate);
    // Called for its null check alone.
    decodedOf(issuer);
    if (cert.type != v2xasn::CertificateType::implicit) {
        // Checked before the lock on this thread: the same certificate under the same issuer key.
        Prechecked& p = t_prechecked;
        // The outcome counts only if the certificate, the issuer and the key are all the ones it
        // was computed with. If the stored issuer has changed in between, the signature is checked
        // afresh.
        const bool prechecked = p.valid && p.certificate == certificate.hashedCertificate &&
                                p.issuer == issuer.hashedCertificate && sameKey(p.issuerKey, issuer.verificationPublicKey);
        // Dropped whether it matched or not. In the chain L, C, R a precheck of L is used up when
        // C is checked, so it helps only where L's direct issuer is already Verified.
        p.valid = false;
        const Status status = prechecked ? p.status
                                         : explicitSignature(certificate, issuer.hashedCertificate,
                                                             issuer.verificationPublicKey);
        if (status != Status::Verified)
            KOVRA_LOG_DEBUG("NotCryptographicallyValid Explict Certificate Verification Fail");
        return status;
    }
    if (signedData == nullptr) {
        KOVRA_LOG_DEBUG("Implicit Certificate Cryptographic Verify Fail | signed_spdu is empty");
        return Status::UnsupportedCriticalInformationFields;
    }
    // The key is kept in the certificate, from where verifyCertificate hands it to the caller for
    // the certificate asked about.
    if (certificate.verificationPublicKey.point.empty()) {
        try {
            certificate.verificationPublicKey = GetCertificateInfo::reconstructImplicitKey(certificate, issuer);
        } catch (const std::exception& e) {
            KOVRA_LOG_DEBUG("publickey generate Fail {}", e.what());
            return Status::UnsupportedCriticalInformationFields;
        }
    }
    // The cast is unchecked: callers must pass a decoded ASN1T_Ieee1609Dot2Data and nothing else.
    const auto& data = *static_cast<const v2xasn::ASN1T_Ieee1609Dot2Data*>(signedData);
    // The tag has to be tested before the union member is read. A message that is not signed
    // proves as little as no message and gets the same status.
    if (data.content.t != v2xasn::T_Ieee1609Dot2Content_signedData || data.content.u.signedData == nullptr)
        return Status::UnsupportedCriticalInformationFields;
    auto& signed_ = *data.content.u.signedData;
    asn::AsnCodec codec;
    // The signed part is encoded again from its decoded form, and the hash follows the curve of
    // the certificate's key.
    const OctStr tbsOer = codec.encodeGrowing<v2xasn::ASN1C_ToBeSignedData, v2xasn::ASN1T_ToBeSignedData>(signed_.tbsData);
    const OctStr tbsHash =
        getCrypto()->hash(v2x_base::getHashNameFromEccCurve(certificate.verificationPublicKey.curve), tbsOer);
    // The digest passed here is the certificate's own, because it is the signer of the message;
    // for an explicit certificate it is the issuer's.
    if (v2x_base::region_na::verifySignature(signed_.signature, tbsOer, tbsHash, certificate.hashedCertificate,
                                             certificate.verificationPublicKey) == ::kovra::VerifyResult::SUCCESS)
        return Status::Verified;
    KOVRA_LOG_DEBUG("NotCryptographicallyValid Implicit Certificate Verification Fail");
    return Status::NotCryptographicallyValid;
}

// Runs in two passes over the same list of identifiers. The first settles each entry's own
// revocation status, the second carries issuers' statuses down. They cannot be merged, since a
// certificate may be listed before its issuer.
void StandardCertificateManager::checkRevocationChain()
{
    KOVRA_LOG_ENTRY();
    const auto ids = m_cache.getAllHashedId8();
    for (const std::uint64_t id : ids) {
        // Zero stands for having no identifier, as in issuerId, so it names no entry to check.
        if (id == 0)
            continue;
        for (auto& entry : m_cache.get(id)) {
            // Revocation is final here: neither pass lifts it.
            if (entry.status == Status::Revoked) {
                KOVRA_LOG_TRACE("Certificate({}) is already revoked. skip to check revocation status.",
                                entry.certificate);
                continue;
            }
            const Status revocation = checkRevocation(entry);
            if (revocation != Status::Verified) {
                updateCertificateInfo(entry, revocation);
                continue;
            }
            // An entry that is not revoked needs a change only if it was in doubt; other verdicts,
            // good or bad, stand.
            if (entry.status != Status::Dubious)
                continue;
            if (entry.isTrustAnchor) {
                updateCertificateInfo(entry, Status::Verified);
                continue;
            }
            // Has to precede verifyCertificate, which does the full check only for this status.
            updateCertificateInfo(entry, Status::NotYetVerified);
            if (isImplicit(entry)) {
                // Verified again with the next message it signs.
                KOVRA_LOG_DEBUG("This is an implicit certificate. Skipping check revocation for this certificate.");
                continue;
            }
            // No length limit is set by this caller, but kMaxChainWalk still applies. A failure is
            // only logged, as verifyCertificate has already stored what has to be kept.
            const auto result = verifyCertificate(entry, kAnyChainLength, nullptr);
            if (result != VerifyCertificate::ResultCode::Verified)
                KOVRA_LOG_DEBUG("Failed to verify certificate(result({})): {}",
                                VerifyCertificate::convertResultCodeToString(result), entry.certificate);
            else
                KOVRA_LOG_DEBUG("Certificate is recovered: {}", entry.certificate);
        }
    }
    // What a revoked certificate issued is revoked with it; what a dubious one issued is decided
    // again on its next use.
    for (const std::uint64_t id : ids) {
        if (id == 0)
            continue;
        for (auto& entry : m_cache.get(id)) {
            // Anchors do not inherit from an issuer, and a revoked entry cannot get worse.
            if (entry.isTrustAnchor || entry.status == Status::Revoked || entry.issuerId == 0)
                continue;
            const Status above = issuerChainStatus(entry);
            // Only these two verdicts are inherited. If the issuer is Dubious and its own issuer
            // Revoked, severity 3 beats 1 and the entry is revoked. Doubt alone takes back a
            // Verified status but leaves an entry's own failure in place.
            if (above == Status::Revoked || above == Status::NotCryptographicallyValid)
                updateCertificateInfo(entry, above);
            else if (above == Status::Dubious && entry.status == Status::Verified)
                updateCertificateInfo(entry, Status::NotYetVerified);
        }
    }
}

}  // namespace kovra
