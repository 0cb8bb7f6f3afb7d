/*
 * Translates between generated ASN.1 CHOICE structures and the crypto value types, using templates
 * that switch on the alternative number `t` or on the curve. Readers check the selected pointer,
 * copy the octets out and label them with the curve the alternative implies. Writers set the
 * alternative, allocate its content from the caller's allocator, link it and then fill it. Keys
 * and ECDSA signatures share getPoint and setPoint for their points. Unsupported choices end in
 * refuse, while null content and wrong sizes raise standard exceptions. No state is kept between
 * calls, but a failed write can leave a partly filled target.
 */
#pragma once
// Conversions between the crypto value types and the curve points, keys, signatures, hash
// algorithms, issuer identifiers and durations of the two standard families. The IEEE 1609.2
// (v2xasn) and YD/T 3957 (v2xasn_ydt3957) codecs generate these types in the same shape under the
// same alternative numbers; each family's functions (region_na, region_cn) are thin wrappers over
// these templates. Refusals carry the name of the family function that raised them.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "cryptofunction/crypto_types.h"
#include "quern/exception.h"
#include "quern/logger.h"
#include "v2xbase/asn/asn_allocator.h"

namespace kovra {

// Name of a curve for messages; values outside the enumeration read as "NISTP256".
inline const char* eccCurveToStr(EccCurve curve)
{
    // NISTP256 has no case of its own and reaches the default, so a curve added to the enumeration
    // also reads as NISTP256 until it gets a case here.
    switch (curve) {
    case EccCurve::NISTP384:
        return "NISTP384";
    case EccCurve::BRAINPOOLP256R1:
        return "BrainpoolP256r1";
    case EccCurve::BRAINPOOLP384R1:
        return "BrainpoolP384r1";
    case EccCurve::SM2:
        return "SM2";
    default:
        return "NISTP256";
    }
}

}  // namespace kovra

namespace kovra::v2x_base {

// Null test of a CHOICE content before it is read.
template <class T>
void checkMemoryAllocation(const T* content)
{
    // Raised as std::invalid_argument and not through refuse, so this message does not name the
    // family function that was reading.
    if (content == nullptr) {
        KOVRA_LOG_ERROR("Memory allocation check fail");
        throw std::invalid_argument("ASN Type is null pointer.");
    }
}

namespace convert {

// Alternative numbers shared by EccP256CurvePoint and EccP384CurvePoint of both families.
inline constexpr std::uint32_t kXOnly = 1;
// No point form maps to this alternative: setPoint does not write it and getPoint refuses it as
// unsupported.
inline constexpr std::uint32_t kFill = 2;
inline constexpr std::uint32_t kCompressedY0 = 3;
inline constexpr std::uint32_t kCompressedY1 = 4;
inline constexpr std::uint32_t kUncompressed = 5;

// Alternatives of PublicVerificationKey and Signature (the same order in both types).
inline constexpr std::uint32_t kNistP256 = 1;
inline constexpr std::uint32_t kBrainpoolP256r1 = 2;
inline constexpr std::uint32_t kBrainpoolP384r1 = 3;
// NIST P-384 comes after Brainpool P-384, so the numbers follow neither key size nor family.
// Functions taking `nistP384` accept this alternative only when the flag is set.
inline constexpr std::uint32_t kNistP384 = 4;
inline constexpr std::uint32_t kSm2 = 5;

// Alternatives of BasePublicEncryptionKey.
inline constexpr std::uint32_t kEciesNistP256 = 1;
inline constexpr std::uint32_t kEciesBrainpoolP256r1 = 2;
// SM2 is 3 here but 5 among the verification keys, where 3 means Brainpool P-384. The two sets of
// numbers must not be mixed.
inline constexpr std::uint32_t kEcencSm2 = 3;

// Alternatives of IssuerIdentifier.
inline constexpr std::uint32_t kSha256AndDigest = 1;
// Unlike the digest alternatives, this one holds a hash algorithm number directly in the union, so
// there is no pointer to check.
inline constexpr std::uint32_t kSelf = 2;
inline constexpr std::uint32_t kSha384AndDigest = 3;
inline constexpr std::uint32_t kSm3AndDigest = 4;

// Being noreturn lets value-returning functions end in a refusal without a dummy return. __LINE__
// is the same for all refusals, so the function name and message are what tell them apart.
[[noreturn]] inline void refuse(const char* function, const std::string& message)
{
    throw SysException(function, __LINE__, true, message);
}

// The type behind the x_only pointer, found without evaluating anything. setPoint stores the same
// object type in both compressed alternatives, so all three must share it.
template <class Point>
using FixedOf = std::remove_pointer_t<decltype(std::declval<Point&>().u.x_only)>;

// Coordinate width of a point type: 32 or 48 octets.
template <class Point>
inline constexpr std::uint32_t kPointWidth = sizeof(FixedOf<Point>::data);

// Only a width of 48 reads as P-384. The name serves refusal messages and does not tell NIST from
// Brainpool, which share these point types.
template <class Point>
constexpr const char* pointTypeName()
{
    return kPointWidth<Point> == 48 ? "EccP384CurvePoint" : "EccP256CurvePoint";
}

// The uncompressed alternative's pointer: uncompressedP256/uncompressedP384 in IEEE 1609.2,
// uncompressed in YD/T 3957.
template <class Point>
decltype(auto) uncompressedOf(Point& point)
{
    // The parentheses around the returned members matter: with decltype(auto) they yield a
    // reference to the pointer itself, which setPoint assigns through. Without them a copy of the
    // pointer would come back.
    if constexpr (requires { point.u.uncompressed; })
        return (point.u.uncompressed);
    else if constexpr (requires { point.u.uncompressedP256; })
        return (point.u.uncompressedP256);
    else
        return (point.u.uncompressedP384);
}

// Octets of a fixed-size value, as many as its count says (never past the field).
template <class Fixed>
OctStr octetsOf(const Fixed& value)
{
    // The count comes from the decoded value, so it is capped: a count of 40 in a 32-octet field
    // yields 32 octets, and a count of 20 yields 20.
    const auto n = std::min<std::uint32_t>(value.numocts, sizeof(value.data));
    return OctStr(value.data, n);
}

// Copies exactly the field's size into a fixed-size value.
template <class Fixed>
void setOctets(Fixed& target, const OctStr& octets)
{
    // There is no padding or cutting: for a 32-octet field both 31 and 33 octets throw. The check
    // comes before the copy, so a refused value leaves the field and its count unchanged.
    if (octets.size() != sizeof(target.data))
        throw std::runtime_error("Oer size does not matched with ASN1T numoct");
    std::memcpy(target.data, octets.data(), sizeof(target.data));
    target.numocts = static_cast<OSUINT32>(sizeof(target.data));
}

// Fills a point from the form of `point`; the curve is not looked at. A refused form leaves the
// target untouched; a size failure leaves the new alternative with its zero-filled content.
template <class Point>
void setPoint(asn::AsnAllocator& allocator, Point& target, const EccCurvePoint& point, const char* function)
{
    constexpr std::uint32_t width = kPointWidth<Point>;
    std::uint32_t alternative = 0;
    switch (point.form) {
    case EccCurvePointForm::X_ONLY:
        alternative = kXOnly;
        break;
    case EccCurvePointForm::COMPRESSED_Y_0:
        alternative = kCompressedY0;
        break;
    case EccCurvePointForm::COMPRESSED_Y_1:
        alternative = kCompressedY1;
        break;
    case EccCurvePointForm::UNCOMPRESSED:
        alternative = kUncompressed;
        break;
    default:
        refuse(function,
               fmt::format("NOT Supported {} format({})", pointTypeName<Point>(), static_cast<int>(point.form)));
    }
    // From here on the target changes. The form has been accepted, but the octet count has not
    // been checked yet.
    target.t = alternative;
    if (alternative == kUncompressed) {
        using Uncompressed = std::remove_pointer_t<std::remove_reference_t<decltype(uncompressedOf(target))>>;
        Uncompressed& xy = allocator.allocate<Uncompressed>();
        uncompressedOf(target) = &xy;
        // The octets are x followed by y with no prefix octet: for P-256, octets 0 to 31 are x and
        // 32 to 63 are y. If only 32 octets are given, y receives an empty string and setOctets
        // throws.
        setOctets(xy.x, point.point.substr(0, width));
        // Octets after the second coordinate are not used.
        setOctets(xy.y, point.point.size() > width ? point.point.substr(width, width) : OctStr());
        return;
    }
    auto& x = allocator.allocate<FixedOf<Point>>();
    // The count stays 0 until setOctets succeeds, so after a size failure the linked coordinate
    // reads as empty.
    x.numocts = 0;
    if (alternative == kXOnly)
        target.u.x_only = &x;
    else if (alternative == kCompressedY0)
        target.u.compressed_y_0 = &x;
    else
        target.u.compressed_y_1 = &x;
    // The octets must be the bare coordinate, since the sign of y lives in the alternative. A
    // 33-octet encoding with a leading prefix is refused for a 32-octet field.
    setOctets(x, point.point);
}

// The point labelled with `curve` (not compared with the point type).
template <class Point>
EccCurvePoint getPoint(const Point& point, EccCurve curve, const char* function)
{
    // The form follows from the alternative alone and no check is made that the point lies on the
    // curve. A coordinate shorter than its field is returned at its stored length.
    switch (point.t) {
    case kXOnly:
        checkMemoryAllocation(point.u.x_only);
        return {curve, EccCurvePointForm::X_ONLY, octetsOf(*point.u.x_only)};
    case kCompressedY0:
        checkMemoryAllocation(point.u.compressed_y_0);
        return {curve, EccCurvePointForm::COMPRESSED_Y_0, octetsOf(*point.u.compressed_y_0)};
    case kCompressedY1:
        checkMemoryAllocation(point.u.compressed_y_1);
        return {curve, EccCurvePointForm::COMPRESSED_Y_1, octetsOf(*point.u.compressed_y_1)};
    case kUncompressed: {
        const auto* xy = uncompressedOf(point);
        checkMemoryAllocation(xy);
        // Joins the coordinates in the layout setPoint splits again: two full 32-octet values give
        // 64 octets, two 48-octet values give 96.
        return {curve, EccCurvePointForm::UNCOMPRESSED, octetsOf(xy->x) + octetsOf(xy->y)};
    }
    default:
        refuse(function, fmt::format("NOT Supported {} format({})", pointTypeName<Point>(), point.t));
    }
}

// ---- verification and encryption keys -------------------------------------------------------------

template <class Key>
EccCurve verificationKeyCurve(const Key& key, bool nistP384, const char* function)
{
    // Only the alternative number is read, so the curve can be asked for even when the content
    // pointer is null.
    switch (key.t) {
    case kNistP256:
        return EccCurve::NISTP256;
    case kBrainpoolP256r1:
        return EccCurve::BRAINPOOLP256R1;
    case kBrainpoolP384r1:
        return EccCurve::BRAINPOOLP384R1;
    case kNistP384:
        if (nistP384)
            return EccCurve::NISTP384;
        // Leaves the switch for the shared refusal below, so a disabled NIST P-384 key is reported
        // in the same way as an unknown number.
        break;
    case kSm2:
        return EccCurve::SM2;
    default:
        break;
    }
    refuse(function, fmt::format("Unknown verificationKey choice detected({})", key.t));
}

template <class Key>
EccCurvePoint verificationKeyPoint(const Key& key, bool nistP384, const char* function)
{
    // NIST and Brainpool keys of one size use the same point type, so the curve label has to come
    // from the key's alternative here.
    switch (key.t) {
    case kNistP256:
        checkMemoryAllocation(key.u.ecdsaNistP256);
        return getPoint(*key.u.ecdsaNistP256, EccCurve::NISTP256, function);
    case kBrainpoolP256r1:
        checkMemoryAllocation(key.u.ecdsaBrainpoolP256r1);
        return getPoint(*key.u.ecdsaBrainpoolP256r1, EccCurve::BRAINPOOLP256R1, function);
    case kBrainpoolP384r1:
        checkMemoryAllocation(key.u.ecdsaBrainpoolP384r1);
        return getPoint(*key.u.ecdsaBrainpoolP384r1, EccCurve::BRAINPOOLP384R1, function);
    case kNistP384:
        // The flag is tested before the pointer, so a disabled alternative is refused as
        // unsupported even if its content is null.
        if (!nistP384)
            break;
        checkMemoryAllocation(key.u.ecdsaNistP384);
        return getPoint(*key.u.ecdsaNistP384, EccCurve::NISTP384, function);
    case kSm2:
        checkMemoryAllocation(key.u.ecsigSm2);
        return getPoint(*key.u.ecsigSm2, EccCurve::SM2, function);
    default:
        break;
    }
    refuse(function, fmt::format("NOT Support PublicVerificationKey choice({})", key.t));
}

// A reconstruction value is always a NIST P-256 point, whatever the issuer's curve.
template <class Indicator>
EccCurvePoint keyIndicatorPoint(const Indicator& indicator, bool nistP384, const char* function)
{
    // `nistP384` matters only for alternative 1. A reconstruction value skips verificationKeyPoint
    // and goes straight to getPoint.
    switch (indicator.t) {
    case 1:
        checkMemoryAllocation(indicator.u.verificationKey);
        return verificationKeyPoint(*indicator.u.verificationKey, nistP384, function);
    case 2:
        checkMemoryAllocation(indicator.u.reconstructionValue);
        return getPoint(*indicator.u.reconstructionValue, EccCurve::NISTP256, function);
    default:
        refuse(function, fmt::format("NOT Support VerificationKeyIndicator choice({})", indicator.t));
    }
}

template <class BaseKey>
EccCurve encryptionKeyCurve(const BaseKey& key, const char* function)
{
    switch (key.t) {
    case kEciesNistP256:
        return EccCurve::NISTP256;
    case kEciesBrainpoolP256r1:
        return EccCurve::BRAINPOOLP256R1;
    case kEcencSm2:
        return EccCurve::SM2;
    default:
        refuse(function, fmt::format("Unknown encryptionKey choice detected({})", key.t));
    }
}

template <class BaseKey>
EccCurvePoint encryptionKeyPoint(const BaseKey& key, const char* function)
{
    switch (key.t) {
    case kEciesNistP256:
        checkMemoryAllocation(key.u.eciesNistP256);
        return getPoint(*key.u.eciesNistP256, EccCurve::NISTP256, function);
    case kEciesBrainpoolP256r1:
        checkMemoryAllocation(key.u.eciesBrainpoolP256r1);
        return getPoint(*key.u.eciesBrainpoolP256r1, EccCurve::BRAINPOOLP256R1, function);
    case kEcencSm2:
        checkMemoryAllocation(key.u.ecencSm2);
        return getPoint(*key.u.ecencSm2, EccCurve::SM2, function);
    default:
        refuse(function, fmt::format("NOT Support BasePublicEncryptionKey choice({})", key.t));
    }
}

// supportedSymmAlg and the publicKey alternative from the curve, then the 32-octet point.
template <class EncryptionKey>
void setEncryptionKey(asn::AsnAllocator& allocator, EncryptionKey& target, const EccCurvePoint& point,
                      const char* function)
{
    // 0 goes with both ECIES curves and 1 with SM2. symmName reads these back as AES-128 CCM and
    // SM4 CCM.
    OSUINT32 symm = 0;
    std::uint32_t alternative = 0;
    switch (point.curve) {
    case EccCurve::NISTP256:
        alternative = kEciesNistP256;
        break;
    case EccCurve::BRAINPOOLP256R1:
        alternative = kEciesBrainpoolP256r1;
        break;
    case EccCurve::SM2:
        symm = 1;
        alternative = kEcencSm2;
        break;
    default:
        // Both 384-bit curves end here, because BasePublicEncryptionKey has no alternative for
        // them. Nothing has been written to the target yet.
        refuse(function, fmt::format("NOT Supported EccCurve format({})", static_cast<int>(point.curve)));
    }
    target.supportedSymmAlg = symm;
    target.publicKey.t = alternative;
    using Point = std::remove_pointer_t<decltype(target.publicKey.u.eciesNistP256)>;
    // The type is taken from the eciesNistP256 member but stored in any of the three, so they must
    // all point to the same type.
    Point& p = allocator.allocate<Point>();
    if (alternative == kEciesNistP256)
        target.publicKey.u.eciesNistP256 = &p;
    else if (alternative == kEciesBrainpoolP256r1)
        target.publicKey.u.eciesBrainpoolP256r1 = &p;
    else
        target.publicKey.u.ecencSm2 = &p;
    // Refusals of the point form carry the name "setEccCurvePoint" instead of this function's
    // caller, which is worth knowing when reading logs.
    setPoint(allocator, p, point, "setEccCurvePoint");
}

template <class EncryptionKey>
SymmName symmName(const EncryptionKey& key, const char* function)
{
    if (key.supportedSymmAlg == 0)
        return SymmName::AES128_CCM_KEY;
    if (key.supportedSymmAlg == 1)
        return SymmName::SM4_CCM_KEY;
    refuse(function, "NOT Support Symmetric Algorithm");
}

// ---- signatures -----------------------------------------------------------------------------------

// ECDSA content: s first (its size checked), then rSig from R's form.
template <class Ecdsa>
void setEcdsaSignature(asn::AsnAllocator& allocator, Ecdsa& target, const EccSignature& signature)
{
    // A wrong length of s throws here, before rSig is given an alternative or any memory.
    setOctets(target.sSig, signature.s);
    setPoint(allocator, target.rSig, signature.r, "setEccCurvePoint");
}

template <class Ecdsa>
EccSignature getEcdsaSignature(const Ecdsa& content, EccCurve curve)
{
    // The content does not record its curve, so the caller passes the one its alternative stands
    // for. R keeps the form in which it is stored.
    return {getPoint(content.rSig, curve, "getEccCurvePoint"), octetsOf(content.sSig)};
}

// SM2: R's 32 point octets as they are (the form is not written), then s.
template <class Sm2>
void setSm2Signature(Sm2& target, const EccSignature& signature)
{
    // The form is ignored but the length is not: R given as an uncompressed point of 64 octets
    // fails the size check of a 32-octet field.
    setOctets(target.rSig, signature.r.point);
    setOctets(target.sSig, signature.s);
}

template <class Sm2>
EccSignature getSm2Signature(const Sm2& content)
{
    // Since the form was never stored, R always reads back as x-only. A signature written with
    // COMPRESSED_Y_0 therefore returns with the same octets but another form.
    return {{EccCurve::SM2, EccCurvePointForm::X_ONLY, octetsOf(content.rSig)}, octetsOf(content.sSig)};
}

template <class Signature>
void setSignature(asn::AsnAllocator& allocator, Signature& target, const EccSignature& signature, bool nistP384,
                  const char* function)
{
    using P256 = std::remove_pointer_t<decltype(target.u.ecdsaNistP256Signature)>;
    using P384 = std::remove_pointer_t<decltype(target.u.ecdsaNistP384Signature)>;
    using Sm2 = std::remove_pointer_t<decltype(target.u.sm2Signature)>;
    // The curve label of R decides the alternative. The label is not compared with the octet
    // lengths here; a mismatch shows up as a size failure in setOctets.
    switch (signature.r.curve) {
    case EccCurve::NISTP256: {
        target.t = kNistP256;
        auto& content = allocator.allocate<P256>();
        // Linked before it is filled, so if filling throws, the target already names the new
        // alternative and points to incomplete content. Callers should drop the target after an
        // exception.
        target.u.ecdsaNistP256Signature = &content;
        setEcdsaSignature(allocator, content, signature);
        return;
    }
    case EccCurve::BRAINPOOLP256R1: {
        target.t = kBrainpoolP256r1;
        auto& content = allocator.allocate<P256>();
        target.u.ecdsaBrainpoolP256r1Signature = &content;
        setEcdsaSignature(allocator, content, signature);
        return;
    }
    case EccCurve::BRAINPOOLP384R1: {
        target.t = kBrainpoolP384r1;
        auto& content = allocator.allocate<P384>();
        target.u.ecdsaBrainpoolP384r1Signature = &content;
        setEcdsaSignature(allocator, content, signature);
        return;
    }
    case EccCurve::NISTP384: {
        // Tested before target.t is set, so a refused NIST P-384 signature leaves the target as it
        // was.
        if (!nistP384)
            break;
        target.t = kNistP384;
        auto& content = allocator.allocate<P384>();
        target.u.ecdsaNistP384Signature = &content;
        setEcdsaSignature(allocator, content, signature);
        return;
    }
    case EccCurve::SM2: {
        target.t = kSm2;
        auto& content = allocator.allocate<Sm2>();
        target.u.sm2Signature = &content;
        setSm2Signature(content, signature);
        return;
    }
    default:
        break;
    }
    refuse(function, fmt::format("Unknown eccCurve({})", static_cast<int>(signature.r.curve)));
}

template <class Signature>
EccSignature getSignature(const Signature& signature, bool nistP384, const char* function)
{
    switch (signature.t) {
    case kNistP256:
        checkMemoryAllocation(signature.u.ecdsaNistP256Signature);
        return getEcdsaSignature(*signature.u.ecdsaNistP256Signature, EccCurve::NISTP256);
    case kBrainpoolP256r1:
        checkMemoryAllocation(signature.u.ecdsaBrainpoolP256r1Signature);
        return getEcdsaSignature(*signature.u.ecdsaBrainpoolP256r1Signature, EccCurve::BRAINPOOLP256R1);
    case kBrainpoolP384r1:
        checkMemoryAllocation(signature.u.ecdsaBrainpoolP384r1Signature);
        return getEcdsaSignature(*signature.u.ecdsaBrainpoolP384r1Signature, EccCurve::BRAINPOOLP384R1);
    case kNistP384:
        // Refused with its own wording, "NOT Support", so that a known but disabled choice differs
        // in the logs from an "Unknown" number.
        if (!nistP384)
            refuse(function, fmt::format("NOT Support Signature choice({})", signature.t));
        checkMemoryAllocation(signature.u.ecdsaNistP384Signature);
        return getEcdsaSignature(*signature.u.ecdsaNistP384Signature, EccCurve::NISTP384);
    case kSm2:
        checkMemoryAllocation(signature.u.sm2Signature);
        return getSm2Signature(*signature.u.sm2Signature);
    default:
        refuse(function, fmt::format("Unknown Signature choice({})", signature.t));
    }
}

template <class Signature>
EccCurve signatureCurve(const Signature& signature, bool nistP384, const char* function)
{
    // Like verificationKeyCurve, this looks only at the number and never follows the content
    // pointer.
    switch (signature.t) {
    case kNistP256:
        return EccCurve::NISTP256;
    case kBrainpoolP256r1:
        return EccCurve::BRAINPOOLP256R1;
    case kBrainpoolP384r1:
        return EccCurve::BRAINPOOLP384R1;
    case kNistP384:
        if (nistP384)
            return EccCurve::NISTP384;
        refuse(function, fmt::format("NOT Support Signature Choice({})", signature.t));
    case kSm2:
        return EccCurve::SM2;
    default:
        refuse(function, fmt::format("Unknown Signature Choice Detected({})", signature.t));
    }
}

template <class Signature>
HashName signatureHashName(const Signature& signature, const char* function)
{
    // The hash follows the curve's size, except for SM2, which takes SM3. There is no `nistP384`
    // flag, so alternative 4 gives SHA-384 even for a caller whose other functions refuse it.
    switch (signature.t) {
    case kNistP256:
    case kBrainpoolP256r1:
        return HashName::SHA256;
    case kBrainpoolP384r1:
    case kNistP384:
        return HashName::SHA384;
    case kSm2:
        return HashName::SM3;
    default:
        refuse(function, fmt::format("Unknown sigChoice({})", signature.t));
    }
}

// ---- hash algorithms, issuers, durations -----------------------------------------------------------

// HashAlgorithm and HashName share their numbers 0 (SHA-256), 1 (SHA-384), 2 (SM3).
inline HashName hashNameOf(unsigned int algorithm, const char* function)
{
    // This bound keeps the cast below within the shared numbers: 2 becomes SM3, while 3 is
    // refused. It must change together with both enumerations.
    if (algorithm > 2)
        refuse(function, fmt::format("Unknown HashAlgorithm({})", algorithm));
    return static_cast<HashName>(algorithm);
}

template <class Issuer>
HashName issuerHashName(const Issuer& issuer, const char* function)
{
    switch (issuer.t) {
    case kSha256AndDigest:
        return HashName::SHA256;
    case kSelf:
        // The algorithm is the union's own value: alternative 2 holding 1 gives SHA-384. An
        // unknown number is refused by hashNameOf.
        return hashNameOf(issuer.u.self, function);
    case kSha384AndDigest:
        return HashName::SHA384;
    case kSm3AndDigest:
        return HashName::SM3;
    default:
        refuse(function, fmt::format("Unknown issuerId Choice({})", issuer.t));
    }
}

// A self-signed certificate has no issuer digest.
template <class Issuer>
OctStr issuerDigest(const Issuer& issuer, const char* function)
{
    // kSelf has no case and is refused like an unknown number, so a caller has to recognise a
    // self-signed certificate before asking for a digest.
    switch (issuer.t) {
    case kSha256AndDigest:
        checkMemoryAllocation(issuer.u.sha256AndDigest);
        return octetsOf(*issuer.u.sha256AndDigest);
    case kSha384AndDigest:
        checkMemoryAllocation(issuer.u.sha384AndDigest);
        return octetsOf(*issuer.u.sha384AndDigest);
    case kSm3AndDigest:
        checkMemoryAllocation(issuer.u.sm3AndDigest);
        return octetsOf(*issuer.u.sm3AndDigest);
    default:
        refuse(function, fmt::format("Unknown issuerId Choice({})", issuer.t));
    }
}

// Seconds of a Duration (1 microseconds ... 7 years); unknown alternatives count nothing.
template <class Duration>
std::uint64_t durationSeconds(const Duration& duration)
{
    switch (duration.t) {
    case 1:
        return 0;  // microseconds: less than one second
    case 2:
        // Whole seconds only: 1999 milliseconds count as 1 and 999 as 0.
        return duration.u.milliseconds / 1000u;
    case 3:
        return duration.u.seconds;
    case 4:
        return std::uint64_t{duration.u.minutes} * 60u;
    case 5:
        return std::uint64_t{duration.u.hours} * 3600u;
    case 6:
        // Sixty hours are 60 * 3600 = 216000 seconds. Widening comes before multiplying, because
        // 20000 such units make 4320000000 seconds, more than 32 bits hold.
        return std::uint64_t{duration.u.sixtyHours} * 216000u;
    case 7:
        // From 137 years on the product exceeds 32 bits, so here too the operand is widened first.
        return std::uint64_t{duration.u.years} * 31556952u;  // 365.2425 days
    default:
        // With zero seconds, addTime returns the start itself, so an unknown alternative gives a
        // period that ends where it begins.
        return 0;
    }
}

// Start plus the duration; an end beyond the last Time32 stays at the last Time32 rather than
// wrapping to before the start.
template <class Duration>
std::uint32_t addTime(std::uint32_t start, const Duration& duration)
{
    // The sum needs 64 bits for the comparison to work: a start of 4294967000 plus one hour is
    // 4294970600, which is capped at 4294967295. In 32 bits it would wrap to 3304.
    const std::uint64_t end = std::uint64_t{start} + durationSeconds(duration);
    return end > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(end);
}

}  // namespace convert
}  // namespace kovra::v2x_base
