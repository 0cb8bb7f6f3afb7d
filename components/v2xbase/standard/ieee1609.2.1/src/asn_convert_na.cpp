/*
 * Translates curve points, keys, signatures, hash names, issuers and durations between the crypto
 * value types and the IEEE 1609.2 ASN.1 structures. Most operations hand over to the shared
 * convert functions, adding the operation name that appears in a refusal and, where it matters,
 * the flag that admits NIST P-384. Choosing a verification key's alternative and producing OER are
 * done here: the encoders build a temporary ASN.1 value with the same setters callers use, encode
 * it and free it. Failures come out as exceptions, and a setter that throws can leave its target
 * partly written.
 */
#include "v2xbase/region_na/asn_convert_na.h"

#include <memory>

#include "v2xbase/asn/asn_instances.h"

namespace kovra::v2x_base::region_na {

namespace {

// IEEE 1609.2 carries NIST P-384 keys and signatures.
constexpr bool kNistP384 = true;

// A temporary value of the allocator's heap, freed with everything it points to.
template <class T>
auto temporary(asn::AsnAllocator& allocator)
{
    // The allocator is captured by reference and must outlive the pointer. The deleter may run
    // while another exception is unwinding, and a throw out of unique_ptr's destructor would end
    // the program, so a failed free is only logged.
    auto deleter = [&allocator](T* value) {
        try {
            allocator.free(value, true);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Failed to free a temporary value: {}", e.what());
        }
    };
    // The object lies in the allocator's heap, so the default delete must not be used on it.
    return std::unique_ptr<T, decltype(deleter)>(&allocator.allocate<T>(), deleter);
}

template <class C, class Point>
OctStr pointOer(asn::AsnAllocator& allocator, const EccCurvePoint& point)
{
    auto value = temporary<Point>(allocator);
    // A point of the wrong size throws here; the deleter of value then frees the half-built tree
    // during unwinding.
    setEccCurvePoint(allocator, *value, point);
    asn::AsnCodec codec(allocator, asn::Codec::OER);
    return codec.encode<C, Point>(*value);
}

}  // namespace

void setEccCurvePoint(asn::AsnAllocator& allocator, v2xasn::ASN1T_EccP256CurvePoint& target,
                      const EccCurvePoint& point)
{
    KOVRA_LOG_ENTRY();
    // The target type sets the width, not point.curve: 32 octets, or 64 for an uncompressed point,
    // whatever curve is named.
    convert::setPoint(allocator, target, point, "setEccCurvePoint");
}

void setEccCurvePoint(asn::AsnAllocator& allocator, v2xasn::ASN1T_EccP384CurvePoint& target,
                      const EccCurvePoint& point)
{
    KOVRA_LOG_ENTRY();
    // Same label as the 256-bit overload; the width here is 48 octets, or 96 uncompressed.
    convert::setPoint(allocator, target, point, "setEccCurvePoint");
}

void setEccCurvePointToPublicVerificationKey(asn::AsnAllocator& allocator, v2xasn::ASN1T_PublicVerificationKey& target,
                                             const EccCurvePoint& point)
{
    KOVRA_LOG_ENTRY();
    using v2xasn::ASN1T_EccP256CurvePoint;
    using v2xasn::ASN1T_EccP384CurvePoint;
    // Each case sets the alternative and attaches an empty point before converting, so a size or
    // form error from setEccCurvePoint leaves target with its new choice and unfinished content.
    // Do not use target after an exception.
    switch (point.curve) {
    case EccCurve::NISTP256:
        target.t = v2xasn::T_PublicVerificationKey_ecdsaNistP256;
        target.u.ecdsaNistP256 = &allocator.allocate<ASN1T_EccP256CurvePoint>();
        setEccCurvePoint(allocator, *target.u.ecdsaNistP256, point);
        return;
    case EccCurve::NISTP384:
        target.t = v2xasn::T_PublicVerificationKey_ecdsaNistP384;
        target.u.ecdsaNistP384 = &allocator.allocate<ASN1T_EccP384CurvePoint>();
        setEccCurvePoint(allocator, *target.u.ecdsaNistP384, point);
        return;
    case EccCurve::BRAINPOOLP256R1:
        target.t = v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP256r1;
        target.u.ecdsaBrainpoolP256r1 = &allocator.allocate<ASN1T_EccP256CurvePoint>();
        setEccCurvePoint(allocator, *target.u.ecdsaBrainpoolP256r1, point);
        return;
    case EccCurve::BRAINPOOLP384R1:
        target.t = v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP384r1;
        target.u.ecdsaBrainpoolP384r1 = &allocator.allocate<ASN1T_EccP384CurvePoint>();
        setEccCurvePoint(allocator, *target.u.ecdsaBrainpoolP384r1, point);
        return;
    // SM2 shares the 256-bit point type with two other curves; only the alternative tells the
    // reader which curve the octets belong to.
    case EccCurve::SM2:
        target.t = v2xasn::T_PublicVerificationKey_ecsigSm2;
        target.u.ecsigSm2 = &allocator.allocate<ASN1T_EccP256CurvePoint>();
        setEccCurvePoint(allocator, *target.u.ecsigSm2, point);
        return;
    }
    // Reached by curve values outside the enumerators above, before target has been touched.
    convert::refuse("setEccCurvePointToPublicVerificationKey",
                    fmt::format("NOT Supported EccCurve({}).", eccCurveToStr(point.curve)));
}

void setPublicEncryptionKey(asn::AsnAllocator& allocator, v2xasn::ASN1T_PublicEncryptionKey& target,
                            const EccCurvePoint& point)
{
    KOVRA_LOG_ENTRY();
    // Also sets the symmetric algorithm that goes with the key: 1 for SM2, 0 for the two other
    // 256-bit curves. The 384-bit curves have no encryption alternative and are refused with the
    // choice unchanged.
    convert::setEncryptionKey(allocator, target, point, "setPublicEncryptionKey");
}

OctStr convertEccCurvePointToOer(asn::AsnAllocator& allocator, const EccCurvePoint& point)
{
    switch (point.curve) {
    case EccCurve::NISTP256:
    case EccCurve::BRAINPOOLP256R1:
    case EccCurve::SM2:
        return pointOer<v2xasn::ASN1C_EccP256CurvePoint, v2xasn::ASN1T_EccP256CurvePoint>(allocator, point);
    // An unknown curve value is not refused as such. EccCurve(9) with 48 x-only octets encodes to
    // 49 octets, while 32 octets fail the size check.
    default:
        return pointOer<v2xasn::ASN1C_EccP384CurvePoint, v2xasn::ASN1T_EccP384CurvePoint>(allocator, point);
    }
}

EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_EccP256CurvePoint& point, EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    // The structure does not record its curve, so the caller's value is copied into the result
    // without a check.
    return convert::getPoint(point, curve, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_EccP384CurvePoint& point, EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    return convert::getPoint(point, curve, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_PublicVerificationKey& key)
{
    return convert::verificationKeyPoint(key, kNistP384, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_VerificationKeyIndicator& indicator)
{
    KOVRA_LOG_ENTRY();
    return convert::keyIndicatorPoint(indicator, kNistP384, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_BasePublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::encryptionKeyPoint(key, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_PublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    // Only the inner key is read; getSymmName gives the algorithm that belongs to it.
    return convert::encryptionKeyPoint(key.publicKey, "getEccCurvePoint");
}

EccCurve getEccCurve(const v2xasn::ASN1T_PublicVerificationKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::verificationKeyCurve(key, kNistP384, "getEccCurve");
}

EccCurve getEccCurve(const v2xasn::ASN1T_BasePublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::encryptionKeyCurve(key, "getEccCurve");
}

EccCurve getEccCurve(const v2xasn::ASN1T_PublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::encryptionKeyCurve(key.publicKey, "getEccCurve");
}

SymmName getSymmName(const v2xasn::ASN1T_PublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    // Looks at supportedSymmAlg alone: 0 reads as AES-128 CCM, 1 as SM4 CCM, and 2 is refused.
    return convert::symmName(key, "getSymmName");
}

void setSignature(asn::AsnAllocator& allocator, v2xasn::ASN1T_Signature& target, const EccSignature& signature)
{
    KOVRA_LOG_ENTRY();
    // The s octets are stored before r is converted, so a wrong s leaves the choice set and rSig
    // empty. For SM2, r must be exactly 32 octets and its form is not kept.
    convert::setSignature(allocator, target, signature, kNistP384, "setSignature");
}

OctStr convertEccSignatureToSignatureOer(asn::AsnAllocator& allocator, const EccSignature& signature)
{
    auto value = temporary<v2xasn::ASN1T_Signature>(allocator);
    // If this throws, value still releases whatever was attached so far.
    setSignature(allocator, *value, signature);
    asn::AsnCodec codec(allocator, asn::Codec::OER);
    return codec.encode<v2xasn::ASN1C_Signature, v2xasn::ASN1T_Signature>(*value);
}

EccSignature getSignature(const v2xasn::ASN1T_Signature& signature)
{
    KOVRA_LOG_ENTRY();
    return convert::getSignature(signature, kNistP384, "getSignature");
}

EccSignature getSignature(const v2xasn::ASN1T_EcdsaP256Signature& signature, EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    // NIST and brainpool signatures of one width share this structure, so the caller has to name
    // the curve.
    return convert::getEcdsaSignature(signature, curve);
}

EccSignature getSignature(const v2xasn::ASN1T_EcdsaP384Signature& signature, EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    return convert::getEcdsaSignature(signature, curve);
}

EccSignature getSignature(const v2xasn::ASN1T_EcsigP256Signature& signature)
{
    KOVRA_LOG_ENTRY();
    // This structure serves SM2 alone, so no curve is asked for; r comes back as x-only.
    return convert::getSm2Signature(signature);
}

EccCurve getEccCurve(const v2xasn::ASN1T_Signature& signature)
{
    KOVRA_LOG_ENTRY();
    return convert::signatureCurve(signature, kNistP384, "getEccCurve");
}

HashName getHashName(const v2xasn::ASN1T_Signature& signature)
{
    KOVRA_LOG_ENTRY();
    // The hash is not stored in a signature; it follows from the choice: SHA-256 or SHA-384 by
    // curve width, SM3 for SM2.
    return convert::signatureHashName(signature, "getHashName");
}

unsigned char getHashAlgorithm(const HashName& hashName)
{
    KOVRA_LOG_ENTRY();
    const auto value = static_cast<std::uint32_t>(hashName);
    // HashName and the ASN.1 HashAlgorithm share the numbers 0 to 2, which is what makes the plain
    // cast right. Without this bound HashName(3) would go out as algorithm 3.
    if (value > 2)
        convert::refuse("getHashAlgorithm", fmt::format("Unknown hashName({})", value));
    return static_cast<unsigned char>(value);
}

HashName getHashName(const unsigned char& hashAlgorithm)
{
    KOVRA_LOG_ENTRY();
    return convert::hashNameOf(hashAlgorithm, "getHashName");
}

HashName getHashName(const v2xasn::ASN1T_IssuerIdentifier& issuer)
{
    KOVRA_LOG_ENTRY();
    // A digest alternative implies its hash by the choice; a self-signed issuer carries the
    // algorithm number as its value.
    return convert::issuerHashName(issuer, "getHashName");
}

OctStr getIssuerDigest(const v2xasn::ASN1T_IssuerIdentifier& issuer)
{
    KOVRA_LOG_ENTRY();
    // A self-signed issuer raises a refusal rather than giving an empty string, so check the
    // alternative before calling.
    return convert::issuerDigest(issuer, "getIssuerDigest");
}

std::uint32_t addTime(const unsigned int& start, const v2xasn::ASN1T_Duration& duration)
{
    KOVRA_LOG_ENTRY();
    // Durations count in whole seconds: 999 milliseconds add 0 and 1000 add 1. An unset choice
    // adds nothing.
    return convert::addTime(start, duration);
}

}  // namespace kovra::v2x_base::region_na
