/*
 * Brings the elliptic curve points of a certificate into canonical form, encodes the value as OER
 * and hashes it, so that a certificate gives the same hash whether its points came compressed or
 * uncompressed. Plan functions walk the value and queue point rewrites, and commit runs them once
 * the walk is over. Key points are planned towards compressed form, the R of an ECDSA signature
 * towards x-only. The hash functions pick the digest, canonicalize unless told that this is done,
 * then encode and hash. Canonicalizing changes the value in place, so the allocator passed in must
 * be the one that holds its points.
 */
#include "v2xbase/hash_certificate.h"

#include <functional>
#include <stdexcept>
#include <vector>

#include "cryptofunction/crypto_function.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase.h"

namespace kovra::v2x_base {

namespace {

using v2xasn::ASN1T_CertificateBase;
using v2xasn::ASN1T_ToBeSignedCertificate;

// Point rewrites found by a walk, carried out only once the whole walk has succeeded.
using Plan = std::vector<std::function<void()>>;

// Runs the rewrites in the order the walk found them. An exception during planning means this is
// never reached, so the value then still has its old points.
void commit(const Plan& plan)
{
    for (const auto& rewrite : plan)
        rewrite();
}

// The content of the point's current alternative, which a rewrite releases.
template <class Point>
void releaseContent(asn::AsnAllocator& allocator, Point& point)
{
    // Must run before the new point is set: setting it replaces the alternative and the pointer
    // read here, and the old content could no longer be found. Anything that is neither
    // uncompressed nor compressed_y_0 is taken for compressed_y_1, which holds because planPoint
    // queues no other kinds.
    if (point.t == convert::kUncompressed) {
        allocator.free(convert::uncompressedOf(point), true);
        return;
    }
    auto* content = point.t == convert::kCompressedY0 ? point.u.compressed_y_0 : point.u.compressed_y_1;
    allocator.free(content, true);
}

// Gives the address that releaseContent will later free, so that planPoint can check it
// beforehand. The default branch stands for the uncompressed form: planPoint returns early on
// x-only points and refuses fill or unknown ones before it asks.
template <class Point>
const void* contentOf(const Point& point)
{
    switch (point.t) {
    case convert::kCompressedY0:
        return point.u.compressed_y_0;
    case convert::kCompressedY1:
        return point.u.compressed_y_1;
    default:
        return convert::uncompressedOf(point);
    }
}

// Plans the rewrite of one point into `target` form (COMPRESSED or X_ONLY). The new point is
// computed now, so a point that cannot be converted stops the walk before anything changed.
template <class Point>
void planPoint(asn::AsnAllocator& allocator, Point& point, EccCurve curve, SignType target, Plan& plan)
{
    // An x-only point is left alone even when the target is COMPRESSED: it has no y coordinate, so
    // there is nothing to tell compressed_y_0 from compressed_y_1.
    if (point.t == convert::kXOnly) {
        KOVRA_LOG_TRACE("This Certificate's {} is already canonicalized. (X_Only)", convert::pointTypeName<Point>());
        return;
    }
    // Only a compressed target ends here. With an X_ONLY target a compressed R goes on and is
    // converted, so a signature whose R came as compressed_y_0 ends up with the same x-only R as
    // one sent in that form.
    if (target == SignType::COMPRESSED && (point.t == convert::kCompressedY0 || point.t == convert::kCompressedY1)) {
        KOVRA_LOG_TRACE("This Certificate's {} is already canonicalized. (Compressed)",
                        convert::pointTypeName<Point>());
        return;
    }
    // A fill or unknown alternative is refused here.
    const EccCurvePoint current = region_na::getEccCurvePoint(point, curve);
    const EccCurvePoint converted = getCrypto()->convEccCurvePointForm(current, target);
    const void* old = contentOf(point);
    // The rewrite will free the old content through this allocator, so the content must come from
    // its heap. A value decoded with another allocator is refused here, while nothing has been
    // freed yet.
    if (rtxMemHeapCheckPtr(allocator.getContext(), old) == 0)
        throw std::invalid_argument(
            fmt::format("Not found pointer to free. Address: {}", reinterpret_cast<std::uintptr_t>(old)));
    // The converted point is captured by value, but the allocator and the point by reference. Both
    // must stay alive and in place until commit has run, so a plan must not outlive the value it
    // was made for.
    plan.emplace_back([&allocator, &point, converted] {
        releaseContent(allocator, point);
        region_na::setEccCurvePoint(allocator, point, converted);
    });
}

// Plans the x-only form of R for the four ECDSA alternatives. The curve is taken from the
// alternative, since planPoint has to be told it: the NIST and Brainpool signatures of one size
// differ here only in that argument. An unsigned certificate, an SM2 signature or an unknown
// alternative adds nothing to the plan.
void planSignature(asn::AsnAllocator& allocator, ASN1T_CertificateBase& certificate, Plan& plan)
{
    if (!certificate.m.signaturePresent)
        return;
    auto& signature = certificate.signature;
    switch (signature.t) {
    case v2xasn::T_Signature_ecdsaNistP256Signature:
        KOVRA_LOG_TRACE("Signature Type is ECDSA NIST P256.");
        checkMemoryAllocation(signature.u.ecdsaNistP256Signature);
        planPoint(allocator, signature.u.ecdsaNistP256Signature->rSig, EccCurve::NISTP256, SignType::X_ONLY, plan);
        break;
    case v2xasn::T_Signature_ecdsaBrainpoolP256r1Signature:
        KOVRA_LOG_TRACE("Signature Type is ECDSA Brainpool P256.");
        checkMemoryAllocation(signature.u.ecdsaBrainpoolP256r1Signature);
        planPoint(allocator, signature.u.ecdsaBrainpoolP256r1Signature->rSig, EccCurve::BRAINPOOLP256R1,
                  SignType::X_ONLY, plan);
        break;
    case v2xasn::T_Signature_ecdsaBrainpoolP384r1Signature:
        KOVRA_LOG_TRACE("Signature Type is ECDSA Brainpool P384.");
        checkMemoryAllocation(signature.u.ecdsaBrainpoolP384r1Signature);
        planPoint(allocator, signature.u.ecdsaBrainpoolP384r1Signature->rSig, EccCurve::BRAINPOOLP384R1,
                  SignType::X_ONLY, plan);
        break;
    case v2xasn::T_Signature_ecdsaNistP384Signature:
        KOVRA_LOG_TRACE("Signature Type is ECDSA NIST P384.");
        checkMemoryAllocation(signature.u.ecdsaNistP384Signature);
        planPoint(allocator, signature.u.ecdsaNistP384Signature->rSig, EccCurve::NISTP384, SignType::X_ONLY, plan);
        break;
    case v2xasn::T_Signature_sm2Signature:
        KOVRA_LOG_TRACE("Signature Type is SM2 | Signature SM2 doesn't have to canonicalize.");
        break;
    default:
        break;
    }
}

// Acts only when the indicator holds a verification key; planReconstructionValue takes the other
// case. For one certificate at most one of the two adds a rewrite, so planToBeSigned can call both
// without looking at the indicator.
void planVerificationKey(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned, Plan& plan)
{
    auto& indicator = toBeSigned.verifyKeyIndicator;
    if (indicator.t != v2xasn::T_VerificationKeyIndicator_verificationKey)
        return;
    checkMemoryAllocation(indicator.u.verificationKey);
    auto& key = *indicator.u.verificationKey;
    switch (key.t) {
    case v2xasn::T_PublicVerificationKey_ecdsaNistP256:
        KOVRA_LOG_TRACE("VerificationKey Type is ECDSA NIST P256.");
        checkMemoryAllocation(key.u.ecdsaNistP256);
        planPoint(allocator, *key.u.ecdsaNistP256, EccCurve::NISTP256, SignType::COMPRESSED, plan);
        break;
    case v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP256r1:
        KOVRA_LOG_TRACE("VerificationKey Type is ECDSA Brainpool P256.");
        checkMemoryAllocation(key.u.ecdsaBrainpoolP256r1);
        planPoint(allocator, *key.u.ecdsaBrainpoolP256r1, EccCurve::BRAINPOOLP256R1, SignType::COMPRESSED, plan);
        break;
    case v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP384r1:
        KOVRA_LOG_TRACE("VerificationKey Type is ECDSA Brainpool 384.");
        checkMemoryAllocation(key.u.ecdsaBrainpoolP384r1);
        planPoint(allocator, *key.u.ecdsaBrainpoolP384r1, EccCurve::BRAINPOOLP384R1, SignType::COMPRESSED, plan);
        break;
    case v2xasn::T_PublicVerificationKey_ecdsaNistP384:
        KOVRA_LOG_TRACE("VerificationKey Type is ECDSA NIST P384.");
        checkMemoryAllocation(key.u.ecdsaNistP384);
        planPoint(allocator, *key.u.ecdsaNistP384, EccCurve::NISTP384, SignType::COMPRESSED, plan);
        break;
    case v2xasn::T_PublicVerificationKey_ecsigSm2:
        KOVRA_LOG_TRACE("VerificationKey Type is SM2.");
        checkMemoryAllocation(key.u.ecsigSm2);
        planPoint(allocator, *key.u.ecsigSm2, EccCurve::SM2, SignType::COMPRESSED, plan);
        break;
    default:
        break;
    }
}

// The encryption key is optional, and without it the plan stays as it was. An unknown kind is
// logged but does not stop the walk, so the other points of the certificate are still
// canonicalized.
void planEncryptionKey(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned, Plan& plan)
{
    if (!toBeSigned.m.encryptionKeyPresent)
        return;
    auto& key = toBeSigned.encryptionKey.publicKey;
    switch (key.t) {
    case v2xasn::T_BasePublicEncryptionKey_eciesNistP256:
        KOVRA_LOG_TRACE("PublicEncryptionKey Type is ECDSA NIST P256.");
        checkMemoryAllocation(key.u.eciesNistP256);
        planPoint(allocator, *key.u.eciesNistP256, EccCurve::NISTP256, SignType::COMPRESSED, plan);
        break;
    case v2xasn::T_BasePublicEncryptionKey_eciesBrainpoolP256r1:
        KOVRA_LOG_TRACE("PublicEncryptionKey Type is ECDSA Brainpool P256.");
        checkMemoryAllocation(key.u.eciesBrainpoolP256r1);
        planPoint(allocator, *key.u.eciesBrainpoolP256r1, EccCurve::BRAINPOOLP256R1, SignType::COMPRESSED, plan);
        break;
    case v2xasn::T_BasePublicEncryptionKey_ecencSm2:
        KOVRA_LOG_TRACE("PublicEncryptionKey Type is SM2.");
        checkMemoryAllocation(key.u.ecencSm2);
        planPoint(allocator, *key.u.ecencSm2, EccCurve::SM2, SignType::COMPRESSED, plan);
        break;
    default:
        KOVRA_LOG_ERROR("PublicEncryptionKey of an unknown kind({}) is left as it is.", key.t);
        break;
    }
}

void planReconstructionValue(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned, Plan& plan)
{
    auto& indicator = toBeSigned.verifyKeyIndicator;
    if (indicator.t != v2xasn::T_VerificationKeyIndicator_reconstructionValue)
        return;
    checkMemoryAllocation(indicator.u.reconstructionValue);
    planPoint(allocator, *indicator.u.reconstructionValue, EccCurve::NISTP256, SignType::COMPRESSED, plan);
}

// Collects the rewrites of all three places in one plan. If the encryption key cannot be
// converted, the rewrite already queued for the verification key is dropped with the plan instead
// of leaving the value half converted.
void planToBeSigned(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned, Plan& plan)
{
    KOVRA_LOG_TRACE("ToBeSignedData Canonicalizing Start.");
    planVerificationKey(allocator, toBeSigned, plan);
    planEncryptionKey(allocator, toBeSigned, plan);
    planReconstructionValue(allocator, toBeSigned, plan);
}

// Runs one walk on a fresh plan and commits it. The walk is one of the plan functions above,
// called with the allocator, the value and the plan; if it throws, the plan is destroyed without
// being run.
template <class Walk, class Value>
void canonicalizeWith(asn::AsnAllocator& allocator, Value& value, Walk walk)
{
    Plan plan;
    walk(allocator, value, plan);
    commit(plan);
}

}  // namespace

// The caller names the curve because the point type does not settle it: a 256-bit point may belong
// to NISTP256 or BRAINPOOLP256R1, and converting between forms depends on the curve's equation.
void canonicalizeP256(asn::AsnAllocator& allocator, v2xasn::ASN1T_EccP256CurvePoint& point, EccCurve curve)
{
    Plan plan;
    planPoint(allocator, point, curve, SignType::COMPRESSED, plan);
    commit(plan);
}

void canonicalizeP384(asn::AsnAllocator& allocator, v2xasn::ASN1T_EccP384CurvePoint& point, EccCurve curve)
{
    Plan plan;
    planPoint(allocator, point, curve, SignType::COMPRESSED, plan);
    commit(plan);
}

void canonicalizeSignature(asn::AsnAllocator& allocator, ASN1T_CertificateBase& certificate)
{
    canonicalizeWith(allocator, certificate, planSignature);
}

void canonicalizeVerificationKey(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned)
{
    canonicalizeWith(allocator, toBeSigned, planVerificationKey);
}

void canonicalizePublicEncryptionKey(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned)
{
    canonicalizeWith(allocator, toBeSigned, planEncryptionKey);
}

void canonicalizeReconstructionValue(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned)
{
    canonicalizeWith(allocator, toBeSigned, planReconstructionValue);
}

void canonicalize(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned)
{
    canonicalizeWith(allocator, toBeSigned, planToBeSigned);
    KOVRA_LOG_TRACE("ToBeSignedData Canonicalizing Success.");
}

// Covers the signature as well as the to-be-signed part. Both walks fill one plan before the
// single commit, so a key that cannot be converted also leaves the signature's R untouched.
// Calling the two narrower functions in turn would lose that.
void canonicalize(asn::AsnAllocator& allocator, ASN1T_CertificateBase& certificate)
{
    KOVRA_LOG_TRACE("Certificate Canonicalizing Start.");
    Plan plan;
    planSignature(allocator, certificate, plan);
    planToBeSigned(allocator, certificate.toBeSigned, plan);
    commit(plan);
    KOVRA_LOG_TRACE("Certificate Canonicalizing Success");
}

// Picks the digest for a certificate's hash. An explicit certificate goes by the curve of its own
// key, so a Brainpool P384 key leads to SHA384 and an SM2 key to SM3. Any other type goes by the
// hash its issuer field names.
HashName getCertificateHashName(const ASN1T_CertificateBase& certificate)
{
    // An implicit certificate has no key of its own to go by until it is reconstructed.
    if (certificate.type != v2xasn::CertificateType::explicit_)
        return region_na::getHashName(certificate.issuer);
    const auto& indicator = certificate.toBeSigned.verifyKeyIndicator;
    if (indicator.t != v2xasn::T_VerificationKeyIndicator_verificationKey) {
        KOVRA_LOG_ERROR("An explicit certificate has to have a verification key.");
        throw std::invalid_argument("Invalid verifyKeyIndicator type.");
    }
    checkMemoryAllocation(indicator.u.verificationKey);
    return getHashNameFromEccCurve(region_na::getEccCurve(*indicator.u.verificationKey));
}

namespace {

// Per thread: a codec, reset at each use.
asn::AsnCodec& threadCodec()
{
    // Built at a thread's first call and kept until the thread ends, so the encoders below need no
    // lock and no new codec for each call.
    thread_local asn::AsnCodec codec;
    return codec;
}

}  // namespace

// Encodes the points in whatever form they have now; nothing is canonicalized. The const_cast is
// there because the encoder takes a non-const reference.
OctStr encodeCertificate(const ASN1T_CertificateBase& certificate)
{
    return threadCodec().encodeGrowing<v2xasn::ASN1C_Certificate, ASN1T_CertificateBase>(
        const_cast<ASN1T_CertificateBase&>(certificate));
}

OctStr encodeToBeSignedCertificate(const v2xasn::ASN1T_ToBeSignedCertificate& toBeSigned)
{
    return threadCodec().encodeGrowing<v2xasn::ASN1C_ToBeSignedCertificate, v2xasn::ASN1T_ToBeSignedCertificate>(
        const_cast<v2xasn::ASN1T_ToBeSignedCertificate&>(toBeSigned));
}

// Rewrites the caller's certificate unless alreadyCanonical is set. With the flag set the value is
// encoded as it stands, so a caller who passes true for a certificate with an uncompressed key
// gets a different hash.
OctStr hashCertificate(asn::AsnAllocator& allocator, ASN1T_CertificateBase& certificate, bool alreadyCanonical)
{
    KOVRA_LOG_ENTRY();
    // Chosen before canonicalizing, so an explicit certificate without a verification key is
    // refused while its points are still unchanged.
    const HashName hashName = getCertificateHashName(certificate);
    if (!alreadyCanonical)
        canonicalize(allocator, certificate);
    asn::AsnCodec codec(allocator, asn::Codec::OER);
    const OctStr oer = codec.encodeGrowing<v2xasn::ASN1C_Certificate, ASN1T_CertificateBase>(certificate);
    return getCrypto()->hash(hashName, oer);
}

// The form for a const certificate: it has no allocator to rewrite points with, so the caller must
// have canonicalized the value already. The result then equals that of hashCertificate.
OctStr hashCanonicalCertificate(const ASN1T_CertificateBase& certificate)
{
    // Per thread: the octets hashed, overwritten at each use; its room is kept.
    thread_local OctStr octets;
    threadCodec().encodeGrowingInto<v2xasn::ASN1C_Certificate, ASN1T_CertificateBase>(
        const_cast<ASN1T_CertificateBase&>(certificate), octets);
    return getCrypto()->hash(getCertificateHashName(certificate), octets);
}

// The digest is a parameter because the to-be-signed part alone has neither the certificate type
// nor the issuer field from which getCertificateHashName chooses.
OctStr hashToBeSignedCert(asn::AsnAllocator& allocator, ASN1T_ToBeSignedCertificate& toBeSigned, HashName hashName,
                          bool alreadyCanonical)
{
    KOVRA_LOG_ENTRY();
    if (!alreadyCanonical)
        canonicalize(allocator, toBeSigned);
    asn::AsnCodec codec(allocator, asn::Codec::OER);
    const OctStr oer = codec.encodeGrowing<v2xasn::ASN1C_ToBeSignedCertificate, ASN1T_ToBeSignedCertificate>(toBeSigned);
    return getCrypto()->hash(hashName, oer);
}

OctStr hashCertificate(const OctStr& certificateOer, bool alreadyCanonical)
{
    // Decoding into a holder gives the points an allocator of their own, the one canonicalizing
    // needs for freeing them. The rewrites touch this decoded copy only, and the caller's octets
    // stay as they were.
    asn::AsnHolder<v2xasn::ASN1C_Certificate, ASN1T_CertificateBase> holder(certificateOer);
    return hashCertificate(holder.getAllocator(), holder.data(), alreadyCanonical);
}

OctStr hashToBeSignedCert(const OctStr& toBeSignedOer, HashName hashName, bool alreadyCanonical)
{
    asn::AsnHolder<v2xasn::ASN1C_ToBeSignedCertificate, ASN1T_ToBeSignedCertificate> holder(toBeSignedOer);
    return hashToBeSignedCert(holder.getAllocator(), holder.data(), hashName, alreadyCanonical);
}

}  // namespace kovra::v2x_base
