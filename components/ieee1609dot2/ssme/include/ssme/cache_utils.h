#pragma once
// Comparison and bucket hashes of IEEE 1609.2 curve points, signatures and verification-key
// indicators. A hash here only picks a bucket (the last 8 octets of a value); equality is decided
// by the compare functions.

#include <cstdint>

#include "v2xasn/ieee1609dot2.h"

namespace kovra::cache_utils {

bool compareEccP256(const v2xasn::ASN1T_EccP256CurvePoint& a, const v2xasn::ASN1T_EccP256CurvePoint& b);
bool compareEccP384(const v2xasn::ASN1T_EccP384CurvePoint& a, const v2xasn::ASN1T_EccP384CurvePoint& b);
bool compareSignature(const v2xasn::ASN1T_Signature& a, const v2xasn::ASN1T_Signature& b);
// Equal keys: the same kind of key (curve) and equal points.
bool compareVerificationKeyIndicator(const v2xasn::ASN1T_VerificationKeyIndicator& a,
                                     const v2xasn::ASN1T_VerificationKeyIndicator& b);

// 0 for a fill point, an unknown alternative or a value of the wrong length.
std::uint64_t hashEccP256(const v2xasn::ASN1T_EccP256CurvePoint& point);
std::uint64_t hashEccP384(const v2xasn::ASN1T_EccP384CurvePoint& point);
std::uint64_t hashSignature(const v2xasn::ASN1T_Signature& signature);
std::uint64_t hashVerificationKeyIndicator(const v2xasn::ASN1T_VerificationKeyIndicator& indicator);

}  // namespace kovra::cache_utils
