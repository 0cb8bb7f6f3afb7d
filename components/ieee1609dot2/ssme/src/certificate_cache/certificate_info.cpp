#include "ssme/certificate_info.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/hash_certificate.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

namespace {

using CertHolder = asn::AsnHolder<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>;

// The issuer identifier is not covered by the issuer's signature, and the algorithm it names is
// the one the certificate's digest is taken with: a name other than the hash of the issuer's
// signature algorithm would give the same certificate a second digest, and with it a second
// HashedId8 for revocation, replay records and the store.
void checkIssuerHash(HashName named, HashName issuers)
{
    if (named != issuers)
        throw std::invalid_argument(
            fmt::format("The issuer identifier names hash {}, the issuer's signature uses hash {} (0 SHA-256, "
                        "1 SHA-384, 2 SM3).",
                        static_cast<int>(named), static_cast<int>(issuers)));
}

bool knownSignature(const v2xasn::ASN1T_Signature& signature)
{
    switch (signature.t) {
    case v2xasn::T_Signature_ecdsaNistP256Signature:
    case v2xasn::T_Signature_ecdsaBrainpoolP256r1Signature:
    case v2xasn::T_Signature_ecdsaBrainpoolP384r1Signature:
    case v2xasn::T_Signature_ecdsaNistP384Signature:
    case v2xasn::T_Signature_sm2Signature:
        return true;
    default:
        return false;
    }
}

// The decoded, canonicalised certificate with the heap it lives in. An explicit certificate's
// signature names the issuer's algorithm (its own for a self-signed one); an implicit one is held
// to its issuer's key when the key is reconstructed. A signature of no known algorithm never
// verifies and is left to verification.
std::shared_ptr<CertHolder> decodeCanonical(const OctStr& oer)
{
    auto holder = std::make_shared<CertHolder>(oer);
    const auto& cert = holder->data();
    if (cert.m.signaturePresent && knownSignature(cert.signature))
        checkIssuerHash(v2x_base::region_na::getHashName(cert.issuer),
                        v2x_base::region_na::getHashName(cert.signature));
    v2x_base::canonicalize(holder->getAllocator(), holder->data());
    return holder;
}

OctStr lastOctets(const OctStr& digest, OctStr::size_type n)
{
    if (digest.size() < n)
        throw std::invalid_argument("Certificate digest shorter than its identifier.");
    return digest.substr(digest.size() - n);
}

void setDigest(GetCertificateInfo::CertificateInfo& info, OctStr digest)
{
    info.hashedId10 = lastOctets(digest, 10);
    info.hashedId8 = lastOctets(digest, 8);
    info.hashedId3 = lastOctets(digest, 3);
    info.id = v2x_base::convertHashedId8ToInt(info.hashedId8);
    info.hashedCertificate = std::move(digest);
}

}  // namespace

std::string certIdTypeToString(CertIdType type)
{
    switch (type) {
    case CertIdType::CERTIFICATE:
        return "CERTIFICATE";
    case CertIdType::HASHED_ID_3:
        return "HASHED_ID_3";
    case CertIdType::HASHED_ID_8:
        return "HASHED_ID_8";
    case CertIdType::HASHED_ID_10:
        return "HASHED_ID_10";
    }
    return "Unknown CertIdType";
}

DecodedCertificate decodeCertificate(const OctStr& oer)
{
    auto holder = decodeCanonical(oer);
    return DecodedCertificate(holder, &holder->data());
}

namespace GetCertificateInfo {

CertificateInfo buildCertificateInfo(const OctStr& oer, bool trustAnchor)
{
    return buildCertificateInfo(OctStr(oer), trustAnchor);
}

CertificateInfo buildCertificateInfo(OctStr&& oer, bool trustAnchor)
{
    auto holder = decodeCanonical(oer);
    auto& cert = holder->data();
    CertificateInfo info;

    if (cert.issuer.t != v2xasn::T_IssuerIdentifier_self) {
        info.hashedIssuerId8 = v2x_base::region_na::getIssuerDigest(cert.issuer);
        info.issuerId = v2x_base::convertHashedId8ToInt(info.hashedIssuerId8);
    }
    const HashName issuerHash = v2x_base::region_na::getHashName(cert.issuer);

    // The value is canonical already: what is stored and what is hashed is the canonical encoding.
    // Each part is encoded once, on this thread's codec, and its digest taken of those octets.
    setDigest(info, v2x_base::hashCanonicalCertificate(cert));
    info.toBeSignedCertificate = v2x_base::encodeToBeSignedCertificate(cert.toBeSigned);
    info.hashedToBeSignedCertificate = getCrypto()->hash(issuerHash, info.toBeSignedCertificate);

    const auto& indicator = cert.toBeSigned.verifyKeyIndicator;
    if (cert.type == v2xasn::CertificateType::explicit_ &&
        indicator.t == v2xasn::T_VerificationKeyIndicator_verificationKey) {
        v2x_base::checkMemoryAllocation(indicator.u.verificationKey);
        info.verificationPublicKey = v2x_base::region_na::getEccCurvePoint(*indicator.u.verificationKey);
    }

    info.isTrustAnchor = trustAnchor;
    info.status = trustAnchor ? ResultCode::Verified : ResultCode::NotYetVerified;
    info.startTime = cert.toBeSigned.validityPeriod.start;
    info.expiryTime = v2x_base::region_na::addTime(info.startTime, cert.toBeSigned.validityPeriod.duration);
    info.decodedCertificate = DecodedCertificate(holder, &cert);
    info.certificate = std::move(oer);
    return info;
}

bool retakeDigest(CertificateInfo& info)
{
    if (!info.decodedCertificate)
        throw std::logic_error("Holding data is null!");
    OctStr digest = v2x_base::hashCanonicalCertificate(*info.decodedCertificate);
    if (digest == info.hashedCertificate)
        return false;
    const std::uint64_t former = info.id;
    setDigest(info, std::move(digest));
    if (info.formerId == 0)
        info.formerId = former;
    return true;
}

bool needsImplicitKey(const CertificateInfo& info)
{
    const auto& cert = info.decodedCertificate;
    return cert && cert->type == v2xasn::CertificateType::implicit &&
           cert->toBeSigned.verifyKeyIndicator.t == v2xasn::T_VerificationKeyIndicator_reconstructionValue &&
           info.issuerId != 0;
}

EccCurvePoint reconstructImplicitKey(const CertificateInfo& info, const CertificateInfo& issuer)
{
    if (!needsImplicitKey(info))
        throw std::logic_error("Not an implicit certificate with a reconstruction value.");
    if (issuer.verificationPublicKey.point.empty())
        throw std::invalid_argument("The issuer's verification key is not known.");
    const auto& cert = *info.decodedCertificate;
    const auto* value = cert.toBeSigned.verifyKeyIndicator.u.reconstructionValue;
    v2x_base::checkMemoryAllocation(value);
    const EccCurvePoint reconstruction =
        v2x_base::region_na::getEccCurvePoint(*value, issuer.verificationPublicKey.curve);
    const HashName hashName = v2x_base::region_na::getHashName(cert.issuer);
    checkIssuerHash(hashName, v2x_base::getHashNameFromEccCurve(issuer.verificationPublicKey.curve));
    return getCrypto()->genImplicitButterflyPublicKey(
        reconstruction, issuer.verificationPublicKey, info.hashedToBeSignedCertificate + issuer.hashedCertificate,
        hashName);
}

}  // namespace GetCertificateInfo

}  // namespace kovra
