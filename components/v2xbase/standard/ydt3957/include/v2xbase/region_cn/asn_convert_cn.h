#pragma once
// kovra::v2x_base::region_cn: conversions between the crypto value types and the YD/T 3957 ASN.1
// values (curve points, keys, signatures, hash algorithms, issuer identifiers, durations). The
// same operations as region_na, with the YD/T 3957 types; NIST P-384 keys and signatures are
// refused wherever they occur (only the hash name of a signature still names SHA-384 for them).
// Writing operations allocate the new content in the caller's allocator and attach it to the
// target; reading operations allocate nothing and return values owning copies of the octets.

#include <cstdint>

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"
#include "v2xasn/ydt3957.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn_convert_common.h"

namespace kovra::v2x_base::region_cn {

using v2x_base::checkMemoryAllocation;

// Curve points and keys.
void setEccCurvePoint(asn::AsnAllocator& allocator, v2xasn_ydt3957::ASN1T_EccP256CurvePoint& target,
                      const EccCurvePoint& point);
void setEccCurvePoint(asn::AsnAllocator& allocator, v2xasn_ydt3957::ASN1T_EccP384CurvePoint& target,
                      const EccCurvePoint& point);
void setPublicEncryptionKey(asn::AsnAllocator& allocator, v2xasn_ydt3957::ASN1T_PublicEncryptionKey& target,
                            const EccCurvePoint& point);

EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_EccP256CurvePoint& point, EccCurve curve);
EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_EccP384CurvePoint& point, EccCurve curve);
EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_PublicVerificationKey& key);
// A reconstruction value is a point of the issuer's curve (NIST P-256, brainpoolP256r1 or SM2),
// so the caller names that curve; a verification key carries its own.
EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_VerificationKeyIndicator& indicator,
                               EccCurve issuerCurve);
EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_BasePublicEncryptionKey& key);
EccCurvePoint getEccCurvePoint(const v2xasn_ydt3957::ASN1T_PublicEncryptionKey& key);

EccCurve getEccCurve(const v2xasn_ydt3957::ASN1T_PublicVerificationKey& key);
EccCurve getEccCurve(const v2xasn_ydt3957::ASN1T_BasePublicEncryptionKey& key);
EccCurve getEccCurve(const v2xasn_ydt3957::ASN1T_PublicEncryptionKey& key);
SymmName getSymmName(const v2xasn_ydt3957::ASN1T_PublicEncryptionKey& key);

// Signatures.
void setSignature(asn::AsnAllocator& allocator, v2xasn_ydt3957::ASN1T_Signature& target,
                  const EccSignature& signature);
EccSignature getSignature(const v2xasn_ydt3957::ASN1T_Signature& signature);
EccSignature getSignature(const v2xasn_ydt3957::ASN1T_EcdsaP256Signature& signature, EccCurve curve);
EccSignature getSignature(const v2xasn_ydt3957::ASN1T_EcdsaP384Signature& signature, EccCurve curve);
EccSignature getSignature(const v2xasn_ydt3957::ASN1T_EcsigP256Signature& signature);
EccCurve getEccCurve(const v2xasn_ydt3957::ASN1T_Signature& signature);
HashName getHashName(const v2xasn_ydt3957::ASN1T_Signature& signature);

// Hash algorithms, issuer identifiers, durations. The HashAlgorithm value is taken at its full
// width, so an unknown value is refused rather than cut to an octet.
unsigned char getHashAlgorithm(const HashName& hashName);
HashName getHashName(const v2xasn_ydt3957::ASN1T_HashAlgorithm& hashAlgorithm);
HashName getHashName(const v2xasn_ydt3957::ASN1T_IssuerIdentifier& issuer);
// The issuer's HashedId8; a self-signed certificate has none.
OctStr getIssuerDigest(const v2xasn_ydt3957::ASN1T_IssuerIdentifier& issuer);
// The Time32 `start` plus the duration; stays at the last Time32 instead of wrapping.
std::uint32_t addTime(const unsigned int& start, const v2xasn_ydt3957::ASN1T_Duration& duration);

}  // namespace kovra::v2x_base::region_cn
