/*
 * Binds the shared convert:: routines to the YD/T 3957 types. Nearly every function logs its entry
 * and makes one convert:: call, usually passing its own public name so that a refusal reports the
 * function the caller used. Key and signature conversions that could meet NIST P-384 also pass
 * kNistP384, so that one constant decides their refusals. Two functions differ: the key indicator
 * reader handles reconstruction values itself, and getHashAlgorithm borrows the region_na mapping.
 * Nothing is kept between calls, so what a setter writes lives only in the caller's allocator.
 */
#include "v2xbase/region_cn/asn_convert_cn.h"

#include "v2xbase/region_na/asn_convert_na.h"

namespace kovra::v2x_base::region_cn {

namespace {

// YD/T 3957 refuses the NIST P-384 alternatives.
constexpr bool kNistP384 = false;

}  // namespace

void setEccCurvePoint(asn::AsnAllocator& allocator, v2xasn_ydt3957::ASN1T_EccP256CurvePoint& target,
                      const EccCurvePoint& point)
{
    KOVRA_LOG_ENTRY();
    convert::setPoint(allocator, target, point, "setEccCurvePoint");
}

// Coordinates are 48 octets here. A NIST P-384 point is still written by this function: the
// refusal sits in the key and signature conversions, not at the level of a bare point.
void setEccCurvePoint(asn::AsnAllocator& allocator, v2xasn_ydt3957::ASN1T_EccP384CurvePoint& target,
                      const EccCurvePoint& point)
{
    KOVRA_LOG_ENTRY();
    convert::setPoint(allocator, target, point, "setEccCurvePoint");
}

// The curve decides both the key choice and the symmetric algorithm: SM2 gives choice 3 with
// algorithm 1, NIST P-256 gives choice 1 with algorithm 0. A 384-bit curve is refused.
void setPublicEncryptionKey(asn::AsnAllocator& allocator, v2xasn_ydt3957::ASN1T_PublicEncryptionKey& target,
                            const EccCurvePoint& point)
{
    KOVRA_LOG_ENTRY();
    convert::setEncryptionKey(allocator, target, point, "setPublicEncryptionKey");
}

// The encoded point does not say which curve it is on, so the caller's curve is copied into the
// result without a check.
EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_EccP256CurvePoint& point, EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    return convert::getPoint(point, curve, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_EccP384CurvePoint& point, EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    return convert::getPoint(point, curve, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_PublicVerificationKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::verificationKeyPoint(key, kNistP384, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_VerificationKeyIndicator& indicator,
                               EccCurve issuerCurve)
{
    KOVRA_LOG_ENTRY();
    // Only a reconstruction value needs issuerCurve. Every other choice goes to the shared
    // routine, which takes the curve from the key or refuses an unknown choice.
    if (indicator.t != v2xasn_ydt3957::T_VerificationKeyIndicator_reconstructionValue)
        return convert::keyIndicatorPoint(indicator, kNistP384, "getEccCurvePoint");
    // Must come before the dereference below. An absent value is therefore reported as a null
    // pointer even when the issuer's curve is unsupported too.
    checkMemoryAllocation(indicator.u.reconstructionValue);
    // The value is a 256-bit point: it cannot lie on a 384-bit issuer curve.
    switch (issuerCurve) {
    case EccCurve::NISTP256:
    case EccCurve::BRAINPOOLP256R1:
    case EccCurve::SM2:
        return convert::getPoint(*indicator.u.reconstructionValue, issuerCurve, "getEccCurvePoint");
    default:
        convert::refuse("getEccCurvePoint", fmt::format("NOT Support reconstructionValue on eccCurve({})",
                                                        static_cast<int>(issuerCurve)));
    }
}

EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_BasePublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::encryptionKeyPoint(key, "getEccCurvePoint");
}

EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_PublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::encryptionKeyPoint(key.publicKey, "getEccCurvePoint");
}

// Answers from the choice alone, so it works even for a key whose point cannot be read, such as a
// fill point.
EccCurve getEccCurve(const v2xasn_ydt3957::ASN1T_PublicVerificationKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::verificationKeyCurve(key, kNistP384, "getEccCurve");
}

EccCurve getEccCurve(const v2xasn_ydt3957::ASN1T_BasePublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::encryptionKeyCurve(key, "getEccCurve");
}

EccCurve getEccCurve(const v2xasn_ydt3957::ASN1T_PublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::encryptionKeyCurve(key.publicKey, "getEccCurve");
}

SymmName getSymmName(const v2xasn_ydt3957::ASN1T_PublicEncryptionKey& key)
{
    KOVRA_LOG_ENTRY();
    return convert::symmName(key, "getSymmName");
}

void setSignature(asn::AsnAllocator& allocator, v2xasn_ydt3957::ASN1T_Signature& target,
                  const EccSignature& signature)
{
    KOVRA_LOG_ENTRY();
    convert::setSignature(allocator, target, signature, kNistP384, "setSignature");
}

EccSignature getSignature(const v2xasn_ydt3957::ASN1T_Signature& signature)
{
    KOVRA_LOG_ENTRY();
    return convert::getSignature(signature, kNistP384, "getSignature");
}

EccSignature getSignature(const v2xasn_ydt3957::ASN1T_EcdsaP256Signature& signature, EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    return convert::getEcdsaSignature(signature, curve);
}

EccSignature getSignature(const v2xasn_ydt3957::ASN1T_EcdsaP384Signature& signature, EccCurve curve)
{
    KOVRA_LOG_ENTRY();
    return convert::getEcdsaSignature(signature, curve);
}

// This structure stores R without a form or a curve, so the result is x-only on SM2 and no curve
// parameter is needed.
EccSignature getSignature(const v2xasn_ydt3957::ASN1T_EcsigP256Signature& signature)
{
    KOVRA_LOG_ENTRY();
    return convert::getSm2Signature(signature);
}

EccCurve getEccCurve(const v2xasn_ydt3957::ASN1T_Signature& signature)
{
    KOVRA_LOG_ENTRY();
    return convert::signatureCurve(signature, kNistP384, "getEccCurve");
}

HashName getHashName(const v2xasn_ydt3957::ASN1T_Signature& signature)
{
    KOVRA_LOG_ENTRY();
    // Choice 4 names SHA-384 here although its conversion is refused.
    return convert::signatureHashName(signature, "getHashName");
}

unsigned char getHashAlgorithm(const HashName& hashName)
{
    // HashAlgorithm numbers are the same in both standards.
    return region_na::getHashAlgorithm(hashName);
}

HashName getHashName(const v2xasn_ydt3957::ASN1T_HashAlgorithm& hashAlgorithm)
{
    KOVRA_LOG_ENTRY();
    return convert::hashNameOf(hashAlgorithm, "getHashName");
}

HashName getHashName(const v2xasn_ydt3957::ASN1T_IssuerIdentifier& issuer)
{
    KOVRA_LOG_ENTRY();
    return convert::issuerHashName(issuer, "getHashName");
}

OctStr getIssuerDigest(const v2xasn_ydt3957::ASN1T_IssuerIdentifier& issuer)
{
    KOVRA_LOG_ENTRY();
    return convert::issuerDigest(issuer, "getIssuerDigest");
}

std::uint32_t addTime(const unsigned int& start, const v2xasn_ydt3957::ASN1T_Duration& duration)
{
    KOVRA_LOG_ENTRY();
    return convert::addTime(start, duration);
}

}  // namespace kovra::v2x_base::region_cn
