/*
 * Small conversions and choices that the certificate code builds on: hashed ids to integers and
 * back, the digest that belongs to a curve, the curve of a profile, and the public key of a
 * certificate. The digest of the empty string is looked up from constants, by hash name or by way
 * of the curve. Finding a public key either reads it from an explicit certificate or reconstructs
 * it from an implicit one with the issuer's key.
 */
#include "v2xbase/v2xbase.h"

#include <stdexcept>

#include "cryptofunction/crypto_function.h"
#include "v2xbase/region_na/asn_convert_na.h"

namespace kovra::v2x_base {

namespace {

// Hashes of the empty string (constants).
const OctStr kSha256Null = unhexlify("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
const OctStr kSha384Null = unhexlify(
    "38B060A751AC96384CD9327EB1B1E36A21FDB71114BE07434C0CC7BF63F6E1DA274EDEBFE76F65FBD51AD2F14898B95B");
const OctStr kSm3Null = unhexlify("1AB21D8355CFA17F8E61194831E81A8F22BEC8C728FEFB747ED035EB5082AA2B");

}  // namespace

unsigned long long convertHashedId8ToInt(const OctStr& hashedId8)
{
    if (hashedId8.size() != 8)
        throw std::invalid_argument("The length of given hashed_id8 OER is not 8.");
    unsigned long long value = 0;
    // The first octet is the most significant. Six zero octets followed by 01 02 give 258.
    for (unsigned char octet : hashedId8)
        value = (value << 8) | octet;
    return value;
}

unsigned int convertHashedId3ToInt(const OctStr& hashedId3)
{
    if (hashedId3.size() != 3)
        throw std::invalid_argument("The length of given hashed_id3 OER is not 3.");
    return (static_cast<unsigned int>(hashedId3[0]) << 16) | (static_cast<unsigned int>(hashedId3[1]) << 8) |
           hashedId3[2];
}

// Writes the top octet first and always eight of them, leading zeros included, so
// convertHashedId8ToInt gives the same value back.
OctStr convertIntToHashedId8(const unsigned long long& value)
{
    OctStr out;
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
    return out;
}

// Keeps only the low 24 bits: 0x12345678 becomes 34 56 78. Only values below 2^24 survive the way
// there and back.
OctStr convertIntToHashedId3(const unsigned int& value)
{
    return OctStr{static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
                  static_cast<unsigned char>(value)};
}

OctStr getNullHash(const HashName& hashName)
{
    switch (hashName) {
    case HashName::SHA256:
        return kSha256Null;
    case HashName::SHA384:
        return kSha384Null;
    case HashName::SM3:
        return kSm3Null;
    }
    // Reached only by a value outside the enumerators above, for instance one cast from an
    // integer.
    throw std::invalid_argument("Unknown HashName");
}

OctStr getNullHash(const EccCurve& curve)
{
    return getNullHash(getHashNameFromEccCurve(curve));
}

HashName getHashNameFromEccCurve(const EccCurve& curve)
{
    switch (curve) {
    case EccCurve::NISTP256:
    case EccCurve::BRAINPOOLP256R1:
        return HashName::SHA256;
    case EccCurve::NISTP384:
    case EccCurve::BRAINPOOLP384R1:
        return HashName::SHA384;
    case EccCurve::SM2:
        return HashName::SM3;
    }
    convert::refuse("getHashNameFromEccCurve", fmt::format("Unknown eccCurve({})", static_cast<int>(curve)));
}

EccCurve getEccCurve(const Profile& profile)
{
    switch (profile.securityManagement.signingKeyAlgorithm) {
    case PubkeyAlgorithmType::ecdsaNistP384r1withSha384:
        return EccCurve::NISTP384;
    case PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256:
        return EccCurve::BRAINPOOLP256R1;
    case PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384:
        return EccCurve::BRAINPOOLP384R1;
    case PubkeyAlgorithmType::ecsigSm2256withSm3:
        return EccCurve::SM2;
    // NISTP256 is also the answer for any algorithm not listed above, so a new algorithm needs a
    // case of its own or it is silently treated as P256.
    default:
        return EccCurve::NISTP256;
    }
}

// For an explicit certificate neither the issuer nor certU is used. For any other type the key is
// computed from the reconstruction value, the issuer's key and certU.
EccCurvePoint getPublicKey(const v2xasn::ASN1T_CertificateBase& certificate,
                           const v2xasn::ASN1T_CertificateBase& issuer, const OctStr& certU)
{
    const auto& indicator = certificate.toBeSigned.verifyKeyIndicator;
    if (certificate.type == v2xasn::CertificateType::explicit_) {
        // An explicit certificate must carry its key itself.
        if (indicator.t != v2xasn::T_VerificationKeyIndicator_verificationKey) {
            KOVRA_LOG_ERROR("This Certificate might be explicit certificate that has to have verification key.");
            throw std::invalid_argument("Invalid verifyKeyIndicator type.");
        }
        checkMemoryAllocation(indicator.u.verificationKey);
        return region_na::getEccCurvePoint(*indicator.u.verificationKey);
    }
    if (indicator.t != v2xasn::T_VerificationKeyIndicator_reconstructionValue) {
        KOVRA_LOG_ERROR("This Certificate might be implicit certificate that has to have reconstruction value.");
        throw std::invalid_argument("Invalid verifyKeyIndicator type.");
    }
    // The issuer's key is read straight from its certificate. An issuer that itself has only a
    // reconstruction value is refused, since there is no step here that would work out its key
    // first.
    const auto& issuerIndicator = issuer.toBeSigned.verifyKeyIndicator;
    if (issuerIndicator.t != v2xasn::T_VerificationKeyIndicator_verificationKey) {
        KOVRA_LOG_ERROR("Issuer Certificate has to be explicit certificate.");
        throw std::invalid_argument("Invalid verifyKeyIndicator type.");
    }
    checkMemoryAllocation(issuerIndicator.u.verificationKey);
    const EccCurvePoint issuerKey = region_na::getEccCurvePoint(*issuerIndicator.u.verificationKey);
    checkMemoryAllocation(indicator.u.reconstructionValue);
    // The reconstruction value does not say which curve it lies on, so it takes that of the
    // issuer's key; the two points are combined and must share a curve.
    const EccCurvePoint recon = region_na::getEccCurvePoint(*indicator.u.reconstructionValue, issuerKey.curve);
    // The digest is the one named in the certificate's issuer field; it is not derived from the
    // curve of the issuer's key.
    const HashName hashName = region_na::getHashName(certificate.issuer);
    return getCrypto()->genImplicitButterflyPublicKey(recon, issuerKey, certU, hashName);
}

}  // namespace kovra::v2x_base
