/*
 * Compares and hashes curve points, signatures and verification key indicators by the octets they
 * hold. Each public function first looks at the choice tag, follows the matching pointer, and
 * hands the octets to shared templates. Values that compare equal hash equally, while the hash
 * covers only eight octets, so equal hashes still need a comparison to settle them. Absent
 * contents and unknown choices hash to 0 and do not match another object. Nothing is stored
 * between calls.
 */
#include "ssme/cache_utils.h"

#include <algorithm>
#include <string_view>

#include "v2xbase/asn_convert_common.h"

namespace kovra::cache_utils {

namespace {

namespace convert = v2x_base::convert;

// The octets a fixed-size value holds, as many as its count says (never past the field): read in
// place, nothing copied.
template <class Fixed>
std::basic_string_view<unsigned char> octetsIn(const Fixed& value)
{
    // The cap keeps a count larger than the array from reading beyond the field.
    return {value.data, std::min<std::size_t>(value.numocts, sizeof(value.data))};
}

// Two null pointers count as different, so absent contents do not match each other.
template <class Fixed>
bool sameOctets(const Fixed* a, const Fixed* b)
{
    // The null tests come first because octetsIn dereferences; the views then compare length as
    // well as content.
    return a != nullptr && b != nullptr && octetsIn(*a) == octetsIn(*b);
}

// The last eight octets as a number, the first of them least significant; 0 for another length.
template <class Fixed>
std::uint64_t lastEight(const Fixed* value, std::uint32_t width)
{
    if (value == nullptr)
        return 0;
    const auto octets = octetsIn(*value);
    // This check also keeps the index below in range: with exactly `width` octets, and width at
    // least 8, width - 8 + i stays inside the view.
    if (octets.size() != width)
        return 0;
    std::uint64_t out = 0;
    // For width 32 this reads octets 24 to 31: octet 24 fills bits 0 to 7 and octet 31 fills bits
    // 56 to 63.
    for (std::uint32_t i = 0; i < 8; ++i)
        out |= std::uint64_t{octets[width - 8 + i]} << (8 * i);
    return out;
}

// Compares the encoding, not the mathematical point: the same point held once compressed and once
// uncompressed is unequal here.
template <class Point>
bool comparePoint(const Point& a, const Point& b)
{
    // The tags must agree before the union is read, since both sides are then read through the
    // same member.
    if (a.t != b.t)
        return false;
    switch (a.t) {
    case convert::kXOnly:
        return sameOctets(a.u.x_only, b.u.x_only);
    case convert::kCompressedY0:
        return sameOctets(a.u.compressed_y_0, b.u.compressed_y_0);
    case convert::kCompressedY1:
        return sameOctets(a.u.compressed_y_1, b.u.compressed_y_1);
    case convert::kUncompressed: {
        const auto* x = convert::uncompressedOf(a);
        const auto* y = convert::uncompressedOf(b);
        return x != nullptr && y != nullptr && sameOctets(&x->x, &y->x) && sameOctets(&x->y, &y->y);
    }
    default:
        return false;  // fill and unknown alternatives
    }
}

// Hashes the x coordinate alone and leaves out the form. Points that share x but differ in y
// collide, and comparePoint tells them apart.
template <class Point>
std::uint64_t hashPoint(const Point& point)
{
    // The width comes from the point type, so a field of another length hashes to 0 instead of
    // being read at the wrong offset.
    constexpr std::uint32_t width = convert::kPointWidth<Point>;
    switch (point.t) {
    case convert::kXOnly:
        return lastEight(point.u.x_only, width);
    case convert::kCompressedY0:
        return lastEight(point.u.compressed_y_0, width);
    case convert::kCompressedY1:
        return lastEight(point.u.compressed_y_1, width);
    case convert::kUncompressed: {
        const auto* xy = convert::uncompressedOf(point);
        return xy == nullptr ? 0 : lastEight(&xy->x, width);
    }
    default:
        return 0;
    }
}

// r is held as a curve point and s as plain octets, hence the two kinds of comparison.
template <class Ecdsa>
bool compareEcdsa(const Ecdsa* a, const Ecdsa* b)
{
    return a != nullptr && b != nullptr && comparePoint(a->rSig, b->rSig) && sameOctets(&a->sSig, &b->sSig);
}

bool is384(std::uint32_t choice)
{
    return choice == convert::kBrainpoolP384r1 || choice == convert::kNistP384;
}

}  // namespace

bool compareEccP256(const v2xasn::ASN1T_EccP256CurvePoint& a, const v2xasn::ASN1T_EccP256CurvePoint& b)
{
    return comparePoint(a, b);
}

bool compareEccP384(const v2xasn::ASN1T_EccP384CurvePoint& a, const v2xasn::ASN1T_EccP384CurvePoint& b)
{
    return comparePoint(a, b);
}

// Equality is octet for octet within one curve choice: for the same r, the values s and n - s make
// two different signatures here.
bool compareSignature(const v2xasn::ASN1T_Signature& a, const v2xasn::ASN1T_Signature& b)
{
    // One object equals itself without its contents being read, even when its choice is unknown;
    // two separate objects with that choice are unequal.
    if (&a == &b)
        return true;
    if (a.t != b.t)
        return false;
    switch (a.t) {
    case convert::kNistP256:
        return compareEcdsa(a.u.ecdsaNistP256Signature, b.u.ecdsaNistP256Signature);
    case convert::kBrainpoolP256r1:
        return compareEcdsa(a.u.ecdsaBrainpoolP256r1Signature, b.u.ecdsaBrainpoolP256r1Signature);
    case convert::kBrainpoolP384r1:
        return compareEcdsa(a.u.ecdsaBrainpoolP384r1Signature, b.u.ecdsaBrainpoolP384r1Signature);
    case convert::kNistP384:
        return compareEcdsa(a.u.ecdsaNistP384Signature, b.u.ecdsaNistP384Signature);
    // For this choice r is a plain octet field, not a point, so both halves go straight to
    // sameOctets.
    case convert::kSm2: {
        const auto* x = a.u.sm2Signature;
        const auto* y = b.u.sm2Signature;
        return x != nullptr && y != nullptr && sameOctets(&x->rSig, &y->rSig) && sameOctets(&x->sSig, &y->sSig);
    }
    default:
        return false;
    }
}

// A reconstruction value and a verification key are never equal, even if they hold the same point,
// because the outer tags are compared first.
bool compareVerificationKeyIndicator(const v2xasn::ASN1T_VerificationKeyIndicator& a,
                                     const v2xasn::ASN1T_VerificationKeyIndicator& b)
{
    if (&a == &b)
        return true;
    if (a.t != b.t)
        return false;
    if (a.t == v2xasn::T_VerificationKeyIndicator_reconstructionValue)
        return a.u.reconstructionValue != nullptr && b.u.reconstructionValue != nullptr &&
               comparePoint(*a.u.reconstructionValue, *b.u.reconstructionValue);
    if (a.t != v2xasn::T_VerificationKeyIndicator_verificationKey)
        return false;
    const auto* x = a.u.verificationKey;
    const auto* y = b.u.verificationKey;
    // Keys of two curves are two keys, whatever their octets.
    if (x == nullptr || y == nullptr || x->t != y->t)
        return false;
    // x and y have the same choice from here on, so one switch selects the member for both.
    switch (x->t) {
    case convert::kNistP256:
        return x->u.ecdsaNistP256 && y->u.ecdsaNistP256 && comparePoint(*x->u.ecdsaNistP256, *y->u.ecdsaNistP256);
    case convert::kBrainpoolP256r1:
        return x->u.ecdsaBrainpoolP256r1 && y->u.ecdsaBrainpoolP256r1 &&
               comparePoint(*x->u.ecdsaBrainpoolP256r1, *y->u.ecdsaBrainpoolP256r1);
    case convert::kBrainpoolP384r1:
        return x->u.ecdsaBrainpoolP384r1 && y->u.ecdsaBrainpoolP384r1 &&
               comparePoint(*x->u.ecdsaBrainpoolP384r1, *y->u.ecdsaBrainpoolP384r1);
    case convert::kNistP384:
        return x->u.ecdsaNistP384 && y->u.ecdsaNistP384 && comparePoint(*x->u.ecdsaNistP384, *y->u.ecdsaNistP384);
    case convert::kSm2:
        return x->u.ecsigSm2 && y->u.ecsigSm2 && comparePoint(*x->u.ecsigSm2, *y->u.ecsigSm2);
    default:
        return false;
    }
}

std::uint64_t hashEccP256(const v2xasn::ASN1T_EccP256CurvePoint& point)
{
    return hashPoint(point);
}

std::uint64_t hashEccP384(const v2xasn::ASN1T_EccP384CurvePoint& point)
{
    return hashPoint(point);
}

// Only s is hashed; r is left to compareSignature. The widths 32 and 48 must match the length of s
// for the curve, as lastEight returns 0 for any other length.
std::uint64_t hashSignature(const v2xasn::ASN1T_Signature& signature)
{
    switch (signature.t) {
    case convert::kNistP256:
        return signature.u.ecdsaNistP256Signature ? lastEight(&signature.u.ecdsaNistP256Signature->sSig, 32) : 0;
    case convert::kBrainpoolP256r1:
        return signature.u.ecdsaBrainpoolP256r1Signature
                   ? lastEight(&signature.u.ecdsaBrainpoolP256r1Signature->sSig, 32)
                   : 0;
    case convert::kBrainpoolP384r1:
        return signature.u.ecdsaBrainpoolP384r1Signature
                   ? lastEight(&signature.u.ecdsaBrainpoolP384r1Signature->sSig, 48)
                   : 0;
    case convert::kNistP384:
        return signature.u.ecdsaNistP384Signature ? lastEight(&signature.u.ecdsaNistP384Signature->sSig, 48) : 0;
    case convert::kSm2:
        return signature.u.sm2Signature ? lastEight(&signature.u.sm2Signature->sSig, 32) : 0;
    default:
        return 0;
    }
}

// Neither the curve nor the kind of indicator enters the hash, so equal x coordinates on two
// curves of the same width collide. compareVerificationKeyIndicator separates them by their tags.
std::uint64_t hashVerificationKeyIndicator(const v2xasn::ASN1T_VerificationKeyIndicator& indicator)
{
    if (indicator.t == v2xasn::T_VerificationKeyIndicator_reconstructionValue)
        return indicator.u.reconstructionValue ? hashPoint(*indicator.u.reconstructionValue) : 0;
    if (indicator.t != v2xasn::T_VerificationKeyIndicator_verificationKey || indicator.u.verificationKey == nullptr)
        return 0;
    const auto& key = *indicator.u.verificationKey;
    // The 384-bit members point to a different type from the 256-bit ones, so the two groups
    // cannot share one pointer variable.
    if (is384(key.t)) {
        // is384 lets only two choices through, so whatever is not kNistP384 here is
        // kBrainpoolP384r1.
        const auto* point = key.t == convert::kNistP384 ? key.u.ecdsaNistP384 : key.u.ecdsaBrainpoolP384r1;
        return point ? hashPoint(*point) : 0;
    }
    // Stays null for a choice not matched below, which then hashes to 0 just like a matched choice
    // with an absent point.
    const v2xasn::ASN1T_EccP256CurvePoint* point = nullptr;
    if (key.t == convert::kNistP256)
        point = key.u.ecdsaNistP256;
    else if (key.t == convert::kBrainpoolP256r1)
        point = key.u.ecdsaBrainpoolP256r1;
    else if (key.t == convert::kSm2)
        point = key.u.ecsigSm2;
    return point ? hashPoint(*point) : 0;
}

}  // namespace kovra::cache_utils
