#pragma once
// kovra::v2x_base::region_na: conversions between the crypto value types and the IEEE 1609.2 ASN.1
// values (curve points, keys, signatures, hash algorithms, issuer identifiers, durations).
// Writing operations allocate the new content in the caller's allocator and attach it to the
// target; reading operations allocate nothing and return values owning copies of the octets.

#include <cstdint>

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn_convert_common.h"

namespace kovra::v2x_base::region_na {

using v2x_base::checkMemoryAllocation;

// Curve points and keys.
void setEccCurvePoint(asn::AsnAllocator& allocator, v2xasn::ASN1T_EccP256CurvePoint& target,
                      const EccCurvePoint& point);
void setEccCurvePoint(asn::AsnAllocator& allocator, v2xasn::ASN1T_EccP384CurvePoint& target,
                      const EccCurvePoint& point);
void setEccCurvePointToPublicVerificationKey(asn::AsnAllocator& allocator, v2xasn::ASN1T_PublicVerificationKey& target,
                                             const EccCurvePoint& point);
void setPublicEncryptionKey(asn::AsnAllocator& allocator, v2xasn::ASN1T_PublicEncryptionKey& target,
                            const EccCurvePoint& point);
// OER of the point as an EccP256CurvePoint (curves NIST P-256, brainpoolP256r1, SM2) or an
// EccP384CurvePoint (every other curve value).
OctStr convertEccCurvePointToOer(asn::AsnAllocator& allocator, const EccCurvePoint& point);

EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_EccP256CurvePoint& point, EccCurve curve);
EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_EccP384CurvePoint& point, EccCurve curve);
EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_PublicVerificationKey& key);
// A reconstruction value reads as a NIST P-256 point.
EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_VerificationKeyIndicator& indicator);
EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_BasePublicEncryptionKey& key);
EccCurvePoint getEccCurvePoint(const v2xasn::ASN1T_PublicEncryptionKey& key);

EccCurve getEccCurve(const v2xasn::ASN1T_PublicVerificationKey& key);
EccCurve getEccCurve(const v2xasn::ASN1T_BasePublicEncryptionKey& key);
EccCurve getEccCurve(const v2xasn::ASN1T_PublicEncryptionKey& key);
SymmName getSymmName(const v2xasn::ASN1T_PublicEncryptionKey& key);

// Signatures.
void setSignature(asn::AsnAllocator& allocator, v2xasn::ASN1T_Signature& target, const EccSignature& signature);
OctStr convertEccSignatureToSignatureOer(asn::AsnAllocator& allocator, const EccSignature& signature);
EccSignature getSignature(const v2xasn::ASN1T_Signature& signature);
EccSignature getSignature(const v2xasn::ASN1T_EcdsaP256Signature& signature, EccCurve curve);
EccSignature getSignature(const v2xasn::ASN1T_EcdsaP384Signature& signature, EccCurve curve);
EccSignature getSignature(const v2xasn::ASN1T_EcsigP256Signature& signature);
EccCurve getEccCurve(const v2xasn::ASN1T_Signature& signature);
HashName getHashName(const v2xasn::ASN1T_Signature& signature);

// Hash algorithms, issuer identifiers, durations.
unsigned char getHashAlgorithm(const HashName& hashName);
HashName getHashName(const unsigned char& hashAlgorithm);
HashName getHashName(const v2xasn::ASN1T_IssuerIdentifier& issuer);
// The issuer's HashedId8; a self-signed certificate has none.
OctStr getIssuerDigest(const v2xasn::ASN1T_IssuerIdentifier& issuer);
// The Time32 `start` plus the duration; stays at the last Time32 instead of wrapping.
std::uint32_t addTime(const unsigned int& start, const v2xasn::ASN1T_Duration& duration);

}  // namespace kovra::v2x_base::region_na
