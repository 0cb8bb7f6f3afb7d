// YD/T 3957 conversions: every read and write by table, every refusal with its function and exact
// message (NIST P-384 refused in every direction), values read from and written into encodings
// made by an independent ASN.1 toolkit, and a reconstruction value read at its issuer's curve.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../../asn/tests/asn_test_util.h"
#include "../../../tests/asn_convert_test_util.h"
#include "../../../tests/v2xbase_test_support.h"
#include "../../../../../quern/tests/test_support.h"
#include "testpki/testpki.hpp"
#include "v2xbase/asn/asn_instances.h"
#include "cryptofunction/crypto_function.h"
#include "v2xbase/region_cn/asn_convert_cn.h"

namespace {

using namespace kovra;
namespace cn = kovra::v2x_base::region_cn;
namespace ydt = v2xasn_ydt3957;
using asn_test::messageOf;

// Repeats one octet n times. It serves where only the length matters, or where blocks of different
// octets must be told apart.
OctStr filled(std::uint32_t n, unsigned char b)
{
    return OctStr(OctStr::bytes_type(n, b));
}

// Octets step by 7 modulo 256: 1, 8, 15, and after 253 comes 4. As 7 and 256 share no factor, no
// value repeats within 256 octets, so a shifted, swapped or cut coordinate shows up in a
// comparison.
OctStr counting(std::uint32_t n, unsigned char from = 1)
{
    OctStr out;
    for (std::uint32_t i = 0; i < n; ++i)
        out.push_back(static_cast<unsigned char>(from + i * 7));
    return out;
}

// Returns the decoded value stored beside a test encoding. A file that cannot be opened is not
// tested for separately: the parser then gets no input and throws, which fails the test.
nlohmann::json vectorValue(const std::string& name)
{
    std::ifstream in(v2x_test::testdata_dir() + "/vectors/ydt3957/" + name + ".json");
    return nlohmann::json::parse(in).at("value");
}

OctStr hexOf(const nlohmann::json& value)
{
    return unhexlify(value.get<std::string>());
}

using asn_test::kSizeError;
using asn_test::Refusal;
using asn_test::refusal;

// Text of the std::invalid_argument raised when a choice is known but its pointer is null. Wrong
// sizes raise std::runtime_error instead, and refusals are compared as a pair of function name and
// message.
const std::string kNull = "ASN Type is null pointer.";

// ---- curve points ------------------------------------------------------------------------------

using asn_test::kForms;

// Writes and reads back each form in kForms for one point type. width is the octet count of one
// coordinate, 32 or 48.
template <class Point>
void roundTripPoints(std::uint32_t width)
{
    asn::AsnAllocator a;
    for (const auto& row : kForms) {
        // An uncompressed point carries X and Y, so it needs twice the width: 64 octets for a
        // 256-bit point, 96 for a 384-bit one. The other forms carry a single coordinate.
        const OctStr bytes = counting(row.form == EccCurvePointForm::UNCOMPRESSED ? 2 * width : width);
        Point p{};
        // The point's curve is not looked at on writing; the one given on reading is the result's.
        cn::setEccCurvePoint(a, p, {EccCurve::SM2, row.form, bytes});
        EXPECT_EQ(p.t, row.alternative);
        // The same 384-bit curve is given for both point types, even the 256-bit one, to show that
        // the reader copies the curve and does not compare it with the width.
        const EccCurvePoint back = cn::getEccCurvePoint(p, EccCurve::BRAINPOOLP384R1);
        EXPECT_EQ(back.curve, EccCurve::BRAINPOOLP384R1);
        EXPECT_EQ(back.form, row.form);
        EXPECT_EQ(back.point, bytes);
    }
}

TEST(RegionCnPoints, EveryFormBothWays)
{
    roundTripPoints<ydt::ASN1T_EccP256CurvePoint>(32);
    roundTripPoints<ydt::ASN1T_EccP384CurvePoint>(48);
}

TEST(RegionCnPoints, Refusals)
{
    asn::AsnAllocator a;
    ydt::ASN1T_EccP256CurvePoint p{};
    // The octet count is right for the field, so the form is the only thing that can be refused.
    EXPECT_EQ(refusal([&] { cn::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm(1), filled(32, 1)}); }),
              Refusal("setEccCurvePoint", "NOT Supported EccP256CurvePoint format(1)"));
    // The refused write has not set a choice, so the target still reads as empty.
    EXPECT_EQ(p.t, 0u);
    ydt::ASN1T_EccP384CurvePoint q{};
    EXPECT_EQ(refusal([&] { cn::setEccCurvePoint(a, q, {EccCurve::NISTP384, EccCurvePointForm(7), filled(48, 1)}); }),
              Refusal("setEccCurvePoint", "NOT Supported EccP384CurvePoint format(7)"));

    // Sizes: exactly the field; an uncompressed point needs both coordinates, octets past them unused.
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { cn::setEccCurvePoint(a, p, {EccCurve::SM2, EccCurvePointForm::X_ONLY, filled(33, 1)}); }),
              kSizeError);
    // 32 octets would suit the SM2 curve named in the point, yet they are too few here: the width
    // comes from the target type, which is 384 bits.
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { cn::setEccCurvePoint(a, q, {EccCurve::SM2, EccCurvePointForm::X_ONLY, filled(32, 1)}); }),
              kSizeError);
    // Three different fill values make the cut visible: 32 octets of AA for X, 32 of BB for Y and
    // one CC that must not come back.
    const OctStr xy65 = filled(32, 0xAA) + filled(32, 0xBB) + OctStr{0xCC};
    cn::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm::UNCOMPRESSED, xy65});
    EXPECT_EQ(cn::getEccCurvePoint(p, EccCurve::NISTP256).point, xy65.substr(0, 64));
    // One octet short of two coordinates. Surplus octets are dropped, but missing ones are an
    // error.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  cn::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm::UNCOMPRESSED, xy65.substr(0, 63)});
              }),
              kSizeError);

    // fill (2) and unknown alternatives are refused on reading; an absent value is no point.
    p.t = 2;
    // The choice is set by hand because the point is only meant for reading. It is refused by its
    // number, so what the union still holds from the last write does not matter.
    EXPECT_EQ(refusal([&] { cn::getEccCurvePoint(p, EccCurve::NISTP256); }),
              Refusal("getEccCurvePoint", "NOT Supported EccP256CurvePoint format(2)"));
    q.t = 9;
    EXPECT_EQ(refusal([&] { cn::getEccCurvePoint(q, EccCurve::BRAINPOOLP384R1); }).second,
              "NOT Supported EccP384CurvePoint format(9)");
    // Clears the pointer left by the earlier write. Choice 3 is a known one, so the reader gets
    // past the choice test and must find the null pointer itself.
    p = {};
    p.t = 3;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { cn::getEccCurvePoint(p, EccCurve::NISTP256); }), kNull);
}

// ---- verification keys --------------------------------------------------------------------------

ydt::ASN1T_PublicVerificationKey& verificationKey(asn::AsnAllocator& a, OSUINT32 alternative, const OctStr& x)
{
    // Builds a key with the given choice. Key and points all come from the allocator, so the
    // returned reference stays usable after this helper returns, for as long as the allocator
    // lives.
    auto& key = a.allocate<ydt::ASN1T_PublicVerificationKey>();
    key.t = alternative;
    auto p256 = [&] {
        auto& p = a.allocate<ydt::ASN1T_EccP256CurvePoint>();
        // The input is 48 octets long so that one value serves both widths; a 256-bit point takes
        // the first 32 because the setter refuses any other length for this form.
        cn::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm::COMPRESSED_Y_1, x.substr(0, 32)});
        return &p;
    };
    auto p384 = [&] {
        auto& p = a.allocate<ydt::ASN1T_EccP384CurvePoint>();
        // Works for NIST P-384 as well, since the point setter does not refuse that curve. This is
        // how a complete key with the refused choice 4 can be built.
        cn::setEccCurvePoint(a, p, {EccCurve::NISTP384, EccCurvePointForm::COMPRESSED_Y_1, x});
        return &p;
    };
    switch (alternative) {
    case 1:
        key.u.ecdsaNistP256 = p256();
        break;
    case 2:
        key.u.ecdsaBrainpoolP256r1 = p256();
        break;
    case 3:
        key.u.ecdsaBrainpoolP384r1 = p384();
        break;
    case 4:
        key.u.ecdsaNistP384 = p384();
        break;
    case 5:
        key.u.ecsigSm2 = p256();
        break;
    // Choices 0 and 6 get no point: the readers are expected to refuse them by number before
    // looking at the union.
    default:
        break;
    }
    return key;
}

TEST(RegionCnKeys, VerificationKeysByChoice)
{
    asn::AsnAllocator a;
    const OctStr x = counting(48);
    // One line per choice. width is used only for rows that name a curve; for refused rows it has
    // no effect.
    struct Row {
        OSUINT32 alternative;
        std::optional<EccCurve> curve;  // nullopt: refused
        std::uint32_t width;
    };
    // Choices 1 to 5 are the known ones and 0 and 6 lie just outside them. Choice 4 is known but
    // refused, and unlike 0 and 6 it comes with a real point, so its refusal cannot be caused by
    // missing content.
    const Row rows[] = {{1, EccCurve::NISTP256, 32},        {2, EccCurve::BRAINPOOLP256R1, 32},
                        {3, EccCurve::BRAINPOOLP384R1, 48}, {4, std::nullopt, 48},
                        {5, EccCurve::SM2, 32},             {0, std::nullopt, 0},
                        {6, std::nullopt, 0}};
    for (const auto& row : rows) {
        const auto& key = verificationKey(a, row.alternative, x);
        const std::string n = std::to_string(row.alternative);
        if (row.curve) {
            const EccCurvePoint point = cn::getEccCurvePoint(key);
            EXPECT_EQ(point.curve, *row.curve) << n;
            EXPECT_EQ(point.form, EccCurvePointForm::COMPRESSED_Y_1) << n;
            EXPECT_EQ(point.point, x.substr(0, row.width)) << n;
            EXPECT_EQ(cn::getEccCurve(key), *row.curve) << n;
            // Through the key indicator: the key's own curve, whatever the issuer's.
            ydt::ASN1T_VerificationKeyIndicator indicator{};
            indicator.t = 1;
            // The union member is a pointer to non-const, while the key is held by const
            // reference. The cast only bridges that; the indicator is read and not written.
            indicator.u.verificationKey = const_cast<ydt::ASN1T_PublicVerificationKey*>(&key);
            EXPECT_EQ(cn::getEccCurvePoint(indicator, EccCurve::SM2).curve, *row.curve) << n;
        } else {
            EXPECT_EQ(refusal([&] { cn::getEccCurvePoint(key); }),
                      Refusal("getEccCurvePoint", "NOT Support PublicVerificationKey choice(" + n + ")"));
            // The same key gives a different message here than from the point reader, so both
            // texts are compared in full.
            EXPECT_EQ(refusal([&] { cn::getEccCurve(key); }),
                      Refusal("getEccCurve", "Unknown verificationKey choice detected(" + n + ")"));
        }
    }
    // An absent point of a known choice.
    ydt::ASN1T_PublicVerificationKey empty{};
    // SM2 is a supported choice, so this gets past the choice test and fails on the missing point.
    empty.t = 5;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { cn::getEccCurvePoint(empty); }), kNull);

    // A brainpoolP384r1 fill point from the independent encoder is refused on reading.
    auto& fill = asn::decodeOer<ydt::ASN1C_PublicVerificationKey, ydt::ASN1T_PublicVerificationKey>(
        a, asn_test::vector("ydt3957/pubverifkey_brainpool_p384_fill"));
    EXPECT_EQ(refusal([&] { cn::getEccCurvePoint(fill); }),
              Refusal("getEccCurvePoint", "NOT Supported EccP384CurvePoint format(2)"));
    // The curve follows from the choice of the outer key, so it can still be named although the
    // point inside is refused.
    EXPECT_EQ(cn::getEccCurve(fill), EccCurve::BRAINPOOLP384R1);
}

TEST(RegionCnKeys, ReconstructionValueIsReadAtTheIssuersCurve)
{
    asn::AsnAllocator a;
    auto& value = a.allocate<ydt::ASN1T_EccP256CurvePoint>();
    // The NIST P-256 label is not stored in the value. The loop below reads the same octets three
    // times, and each time the curve comes from the argument.
    cn::setEccCurvePoint(a, value, {EccCurve::NISTP256, EccCurvePointForm::COMPRESSED_Y_0, counting(32)});
    ydt::ASN1T_VerificationKeyIndicator indicator{};
    indicator.t = 2;
    indicator.u.reconstructionValue = &value;
    for (const EccCurve curve : {EccCurve::NISTP256, EccCurve::BRAINPOOLP256R1, EccCurve::SM2}) {
        const EccCurvePoint point = cn::getEccCurvePoint(indicator, curve);
        EXPECT_EQ(point.curve, curve);
        EXPECT_EQ(point.form, EccCurvePointForm::COMPRESSED_Y_0);
        EXPECT_EQ(point.point, counting(32));
    }
    // A 256-bit value lies on no 384-bit curve; NIST P-384 is not carried at all.
    EXPECT_EQ(refusal([&] { cn::getEccCurvePoint(indicator, EccCurve::NISTP384); }),
              Refusal("getEccCurvePoint", "NOT Support reconstructionValue on eccCurve(1)"));
    // The messages print the number of the curve: 1 for NIST P-384 and 3 for brainpoolP384r1.
    EXPECT_EQ(refusal([&] { cn::getEccCurvePoint(indicator, EccCurve::BRAINPOOLP384R1); }).second,
              "NOT Support reconstructionValue on eccCurve(3)");

    // SM2 is an accepted issuer curve, so only the missing value can cause this error.
    indicator.u.reconstructionValue = nullptr;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { cn::getEccCurvePoint(indicator, EccCurve::SM2); }), kNull);
    // The pointer is still null, yet the result is a refusal and not the null pointer error: an
    // unknown choice is rejected without looking at the union.
    indicator.t = 3;
    EXPECT_EQ(refusal([&] { cn::getEccCurvePoint(indicator, EccCurve::SM2); }),
              Refusal("getEccCurvePoint", "NOT Support VerificationKeyIndicator choice(3)"));
}

// An SM2 implicit certificate made by the test PKI (the IEEE 1609.2 module set, the one that issues
// implicit certificates): its reconstruction value, read at the issuer's curve, reconstructs the
// certificate's key; read as a NIST P-256 point it would reconstruct nothing.
TEST(RegionCnKeys, Sm2ReconstructionValueReconstructsTheKey)
{
    // Comes first because the test later calls getCrypto() to reconstruct and convert the key.
    v2xbase_test::startCrypto();
    const auto root = testpki::CertBuilder::root(testpki::Curve::Sm2).seed("cn-root").build();
    const auto ca = testpki::CertBuilder::ca(root).seed("cn-ca").build();
    const auto ee = testpki::CertBuilder::pseudonym(ca).implicit().seed("cn-ee").build();
    // An assertion that ends the test, because implicitData is dereferenced on the next line.
    ASSERT_TRUE(ee->implicitData);
    const auto& sec1 = ee->implicitData->reconstructionValue;  // compressed

    asn::AsnAllocator a;
    auto& value = a.allocate<ydt::ASN1T_EccP256CurvePoint>();
    // The first octet of a compressed SEC 1 point is 2 or 3 and is used directly as the form
    // number. The 32 octets after it are X, so the prefix must not be passed on as part of the
    // point.
    cn::setEccCurvePoint(a, value, {EccCurve::SM2, EccCurvePointForm(sec1[0]), OctStr(sec1.data() + 1, 32)});
    ydt::ASN1T_VerificationKeyIndicator indicator{};
    indicator.t = 2;
    indicator.u.reconstructionValue = &value;

    const EccCurvePoint reconstruction = cn::getEccCurvePoint(indicator, EccCurve::SM2);
    const auto caKey = ca->key.publicKey(testpki::PointForm::Compressed);
    const EccCurvePoint issuerKey{EccCurve::SM2, EccCurvePointForm(caKey[0]), OctStr(caKey.data() + 1, 32)};
    // The digest of the certificate's to-be-signed encoding comes first and the issuer's hash
    // second. The order matters: the joined octets go into the reconstruction, and swapping them
    // would give another key.
    const OctStr certU = v2xbase_test::sm3(OctStr(ee->canonicalTbsOer.data(), ee->canonicalTbsOer.size())) +
                         OctStr(ca->hash.data(), ca->hash.size());
    const EccCurvePoint key =
        getCrypto()->genImplicitButterflyPublicKey(reconstruction, issuerKey, certU, HashName::SM3);
    // The expected key is derived by the test PKI itself, so the comparison does not rest on the
    // code under test.
    const auto expected = ee->key.publicKey(testpki::PointForm::Uncompressed);
    // Both sides are brought to uncompressed form before comparing. EccCurvePoint holds bare
    // coordinates, so the leading format octet of the expected key is skipped and 64 of its 65
    // octets remain.
    EXPECT_EQ(getCrypto()->convEccCurvePointForm(key, SignType::UNCOMPRESSED).point,
              OctStr(expected.data() + 1, static_cast<OctStr::size_type>(expected.size() - 1)));
}

TEST(RegionCnKeys, EncryptionKeys)
{
    asn::AsnAllocator a;
    // symm and alternative are the raw numbers expected in the ASN.1 value; symmName is what
    // getSymmName must make of symm.
    struct Row {
        EccCurve curve;
        OSUINT32 symm;
        OSUINT32 alternative;
        SymmName symmName;
    };
    // All three curves of an encryption key are 256 bits wide, so one 32-octet coordinate serves
    // every row. Only SM2 goes with SM4.
    const Row rows[] = {{EccCurve::NISTP256, 0, 1, SymmName::AES128_CCM_KEY},
                        {EccCurve::BRAINPOOLP256R1, 0, 2, SymmName::AES128_CCM_KEY},
                        {EccCurve::SM2, 1, 3, SymmName::SM4_CCM_KEY}};
    for (const auto& row : rows) {
        ydt::ASN1T_PublicEncryptionKey key{};
        const EccCurvePoint point{row.curve, EccCurvePointForm::COMPRESSED_Y_0, counting(32)};
        cn::setPublicEncryptionKey(a, key, point);
        EXPECT_EQ(key.supportedSymmAlg, row.symm);
        EXPECT_EQ(key.publicKey.t, row.alternative);
        const EccCurvePoint back = cn::getEccCurvePoint(key);
        EXPECT_EQ(back.curve, row.curve);
        EXPECT_EQ(back.point, point.point);
        // The outer key and the base key inside it must give the same curve, as the outer overload
        // only passes its publicKey on.
        EXPECT_EQ(cn::getEccCurvePoint(key.publicKey).curve, row.curve);
        EXPECT_EQ(cn::getEccCurve(key), row.curve);
        EXPECT_EQ(cn::getEccCurve(key.publicKey), row.curve);
        EXPECT_EQ(cn::getSymmName(key), row.symmName);
    }
    // 1 and 3 are the two 384-bit curves and 9 is no known curve. The point has a valid form and
    // 32 octets, so the curve is the only reason for the refusal.
    for (const int curve : {1, 3, 9}) {
        ydt::ASN1T_PublicEncryptionKey key{};
        EXPECT_EQ(refusal([&] {
                      cn::setPublicEncryptionKey(a, key, {EccCurve(curve), EccCurvePointForm::X_ONLY, counting(32)});
                  }),
                  Refusal("setPublicEncryptionKey", "NOT Supported EccCurve format(" + std::to_string(curve) + ")"));
    }

    // The choice is tested before the absent value; the symmetric algorithm only by getSymmName.
    ydt::ASN1T_PublicEncryptionKey key{};
    // Both parts are wrong at once: algorithm 2 and choice 4. Each getter must complain only about
    // the part it reads.
    key.supportedSymmAlg = 2;
    key.publicKey.t = 4;
    EXPECT_EQ(refusal([&] { cn::getEccCurvePoint(key); }),
              Refusal("getEccCurvePoint", "NOT Support BasePublicEncryptionKey choice(4)"));
    EXPECT_EQ(refusal([&] { cn::getEccCurve(key); }),
              Refusal("getEccCurve", "Unknown encryptionKey choice detected(4)"));
    EXPECT_EQ(refusal([&] { cn::getSymmName(key); }), Refusal("getSymmName", "NOT Support Symmetric Algorithm"));
    key.publicKey.t = 3;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { cn::getEccCurvePoint(key); }), kNull);
    // Neither the null point nor the unknown symmetric algorithm is in the way, because only the
    // choice is read.
    EXPECT_EQ(cn::getEccCurve(key), EccCurve::SM2);
}

// ---- signatures ---------------------------------------------------------------------------------

TEST(RegionCnSignatures, EveryCurveBothWays)
{
    asn::AsnAllocator a;
    struct Row {
        EccCurve curve;
        EccCurvePointForm form;
        OSUINT32 alternative;
        HashName hash;
    };
    // The rows also vary the form of R, so that forms and curves are covered together. SM2 uses
    // x-only because the form of its R is not stored. Choice 4 is missing, as its curve is refused
    // on writing.
    const Row rows[] = {{EccCurve::NISTP256, EccCurvePointForm::X_ONLY, 1, HashName::SHA256},
                        {EccCurve::BRAINPOOLP256R1, EccCurvePointForm::COMPRESSED_Y_1, 2, HashName::SHA256},
                        {EccCurve::BRAINPOOLP384R1, EccCurvePointForm::UNCOMPRESSED, 3, HashName::SHA384},
                        {EccCurve::SM2, EccCurvePointForm::X_ONLY, 5, HashName::SM3}};
    for (const auto& row : rows) {
        // The width depends on the curve: 32 octets, or 48 for brainpoolP384r1. R takes two widths
        // when uncompressed, while s is one width for every form. s starts at 0x40 and R at 1, so
        // a mix-up of the two would be noticed.
        const std::uint32_t w = curveWidth(row.curve);
        const EccSignature sig{{row.curve, row.form, counting(row.form == EccCurvePointForm::UNCOMPRESSED ? 2 * w : w)},
                               counting(w, 0x40)};
        ydt::ASN1T_Signature target{};
        cn::setSignature(a, target, sig);
        EXPECT_EQ(target.t, row.alternative);
        const EccSignature back = cn::getSignature(target);
        EXPECT_EQ(back.r.curve, row.curve);
        EXPECT_EQ(back.r.form, row.form);
        EXPECT_EQ(back.r.point, sig.r.point);
        EXPECT_EQ(back.s, sig.s);
        EXPECT_EQ(cn::getEccCurve(target), row.curve);
        EXPECT_EQ(cn::getHashName(target), row.hash);
    }

    // SM2: R's 32 octets are written whatever its form; they read back as x-only.
    ydt::ASN1T_Signature sm2{};
    cn::setSignature(a, sm2, {{EccCurve::SM2, EccCurvePointForm::COMPRESSED_Y_0, counting(32)}, counting(32, 9)});
    EXPECT_EQ(sm2.t, 5u);
    EXPECT_EQ(cn::getSignature(*sm2.u.sm2Signature).r.form, EccCurvePointForm::X_ONLY);
    EXPECT_EQ(cn::getSignature(*sm2.u.sm2Signature).r.point, counting(32));

    // The content forms read with the curve given.
    ydt::ASN1T_Signature bp{};
    cn::setSignature(a, bp, {{EccCurve::BRAINPOOLP256R1, EccCurvePointForm::X_ONLY, counting(32)}, counting(32)});
    // The choice said brainpoolP256r1, but the inner structure no longer knows that. The result
    // carries whatever curve the caller names.
    EXPECT_EQ(cn::getSignature(*bp.u.ecdsaBrainpoolP256r1Signature, EccCurve::NISTP256).r.curve, EccCurve::NISTP256);

    // Sizes of s and R are the field's.
    ydt::ASN1T_Signature bad{};
    // R has the right 32 octets and only s is too long, so this error must come from the check of
    // s.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  cn::setSignature(a, bad,
                                   {{EccCurve::NISTP256, EccCurvePointForm::X_ONLY, counting(32)}, counting(48)});
              }),
              kSizeError);
    // The reverse case: s is right and R is one octet short. SM2 has its own structure, so this
    // tests another writing path than the NIST P-256 case above.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  cn::setSignature(a, bad, {{EccCurve::SM2, EccCurvePointForm::X_ONLY, counting(31)}, counting(32)});
              }),
              kSizeError);
}

TEST(RegionCnSignatures, NistP384AndUnknownChoicesAreRefused)
{
    asn::AsnAllocator a;
    ydt::ASN1T_Signature target{};
    // Writing is refused by curve, so the message holds curve number 1. Reading the same kind of
    // signature further down is refused by choice and reports number 4.
    EXPECT_EQ(refusal([&] {
                  cn::setSignature(a, target,
                                   {{EccCurve::NISTP384, EccCurvePointForm::X_ONLY, counting(48)}, counting(48)});
              }),
              Refusal("setSignature", "Unknown eccCurve(1)"));
    EXPECT_EQ(refusal([&] {
                  cn::setSignature(a, target, {{EccCurve(9), EccCurvePointForm::X_ONLY, counting(32)}, counting(32)});
              }).second,
              "Unknown eccCurve(9)");

    // A NIST P-384 signature (with its body) is refused on reading, yet names SHA-384.
    ydt::ASN1T_Signature p384{};
    p384.t = 4;
    auto& body = a.allocate<ydt::ASN1T_EcdsaP384Signature>();
    // Only R is filled in. The refusal comes from the choice, before s would be needed.
    cn::setEccCurvePoint(a, body.rSig, {EccCurve::NISTP384, EccCurvePointForm::X_ONLY, counting(48)});
    p384.u.ecdsaNistP384Signature = &body;
    EXPECT_EQ(refusal([&] { cn::getSignature(p384); }), Refusal("getSignature", "NOT Support Signature choice(4)"));
    // This message spells Choice with a capital, unlike the one from getSignature. The texts are
    // compared exactly, so the two must not be unified by accident.
    EXPECT_EQ(refusal([&] { cn::getEccCurve(p384); }), Refusal("getEccCurve", "NOT Support Signature Choice(4)"));
    EXPECT_EQ(cn::getHashName(p384), HashName::SHA384);

    // The values just below and just above the known choices 1 to 5. All three getters must refuse
    // them, each with its own text.
    for (const OSUINT32 choice : {0u, 6u}) {
        ydt::ASN1T_Signature other{};
        other.t = choice;
        const std::string n = std::to_string(choice);
        EXPECT_EQ(refusal([&] { cn::getSignature(other); }),
                  Refusal("getSignature", "Unknown Signature choice(" + n + ")"));
        EXPECT_EQ(refusal([&] { cn::getEccCurve(other); }),
                  Refusal("getEccCurve", "Unknown Signature Choice Detected(" + n + ")"));
        EXPECT_EQ(refusal([&] { cn::getHashName(other); }), Refusal("getHashName", "Unknown sigChoice(" + n + ")"));
    }
    ydt::ASN1T_Signature empty{};
    // Choice 5 is supported, so the missing body is what fails here.
    empty.t = 5;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { cn::getSignature(empty); }), kNull);
}

// A certificate encoded by the independent toolkit: read through region_cn, and written back by the
// setters, it gives the same octets.
TEST(RegionCnSignatures, IndependentCertificateReadAndWrittenBack)
{
    const OctStr oer = asn_test::vector("ydt3957/cert_root_selfsigned_sm2");
    const auto json = vectorValue("cert_root_selfsigned_sm2");
    asn::AsnAllocator a;
    auto& cert = asn::decodeOer<ydt::ASN1C_Certificate, ydt::ASN1T_CertificateBase>(a, oer);

    const EccSignature sig = cn::getSignature(cert.signature);
    EXPECT_EQ(sig.r.curve, EccCurve::SM2);
    EXPECT_EQ(sig.r.point, hexOf(json["signature"]["sm2Signature"]["rSig"]));
    EXPECT_EQ(sig.s, hexOf(json["signature"]["sm2Signature"]["sSig"]));
    // NIST P-256 is passed on purpose as a wrong issuer curve. If it were used for a verification
    // key, the next check would fail.
    const EccCurvePoint key = cn::getEccCurvePoint(cert.toBeSigned.verifyKeyIndicator, EccCurve::NISTP256);
    EXPECT_EQ(key.curve, EccCurve::SM2);  // a verification key names its own curve
    EXPECT_EQ(key.form, EccCurvePointForm::COMPRESSED_Y_0);
    const auto& sm2Key = json["toBeSigned"]["verifyKeyIndicator"]["verificationKey"]["ecsigSm2"];
    EXPECT_EQ(key.point, hexOf(sm2Key["compressed-y-0"]));
    EXPECT_EQ(cn::getHashName(cert.issuer), HashName::SM3);  // self: sm3
    // Twenty years of 31556952 seconds are 631139040, which added to the start gives 1262291045.
    // This fits in 32 bits, so the limit at the last Time32 plays no part.
    EXPECT_EQ(cn::addTime(cert.toBeSigned.validityPeriod.start, cert.toBeSigned.validityPeriod.duration),
              631152005u + 20u * 31556952u);

    // Drops the decoded signature so that the encoding below can only come from what the setter
    // writes. sig owns copies of its octets and stays valid.
    cert.signature = {};
    cn::setSignature(a, cert.signature, sig);
    // A fresh point replaces the decoded one for the same reason, so the old content cannot make
    // the comparison succeed.
    cert.toBeSigned.verifyKeyIndicator.u.verificationKey->u.ecsigSm2 = &a.allocate<ydt::ASN1T_EccP256CurvePoint>();
    cn::setEccCurvePoint(a, *cert.toBeSigned.verifyKeyIndicator.u.verificationKey->u.ecsigSm2, key);
    asn::AsnCodec codec(a, asn::Codec::OER);
    // The extra parentheses are needed: without them the comma between the template arguments
    // would be read as separating macro arguments.
    EXPECT_EQ((codec.encode<ydt::ASN1C_Certificate, ydt::ASN1T_CertificateBase>(cert)), oer);

    // The issuer digest of a certificate issued by another.
    const auto pseudonym = vectorValue("cert_pseudonym_explicit");
    auto& issued = asn::decodeOer<ydt::ASN1C_Certificate, ydt::ASN1T_CertificateBase>(
        a, asn_test::vector("ydt3957/cert_pseudonym_explicit"));
    // Here the issuer is a digest and not self, so both the HashedId8 and the hash can be read,
    // each from the same choice.
    EXPECT_EQ(cn::getIssuerDigest(issued.issuer), hexOf(pseudonym["issuer"]["sm3AndDigest"]));
    EXPECT_EQ(cn::getHashName(issued.issuer), HashName::SM3);
}

// ---- hash algorithms, issuers, durations --------------------------------------------------------

TEST(RegionCnHash, AlgorithmsAndIssuers)
{
    // The three known numbers. The opposite direction is checked below with the same pairs, so the
    // two mappings must stay inverse to each other.
    EXPECT_EQ(cn::getHashName(ydt::ASN1T_HashAlgorithm{0}), HashName::SHA256);
    EXPECT_EQ(cn::getHashName(ydt::ASN1T_HashAlgorithm{1}), HashName::SHA384);
    EXPECT_EQ(cn::getHashName(ydt::ASN1T_HashAlgorithm{2}), HashName::SM3);
    EXPECT_EQ(refusal([] { cn::getHashName(ydt::ASN1T_HashAlgorithm{3}); }),
              Refusal("getHashName", "Unknown HashAlgorithm(3)"));
    // An unknown extension value is refused, not cut to an octet (256 would read as sha256).
    EXPECT_EQ(refusal([] { cn::getHashName(ydt::ASN1T_HashAlgorithm{256}); }).second, "Unknown HashAlgorithm(256)");
    EXPECT_EQ(cn::getHashAlgorithm(HashName::SHA256), 0);
    EXPECT_EQ(cn::getHashAlgorithm(HashName::SHA384), 1);
    EXPECT_EQ(cn::getHashAlgorithm(HashName::SM3), 2);
    // 3 is the first number past the known hash names, and the refusal prints it.
    EXPECT_EQ(refusal([] { cn::getHashAlgorithm(HashName(3)); }), Refusal("getHashAlgorithm", "Unknown hashName(3)"));

    // Eight octets A0 to A7, all different, so a digest returned in part or in another order would
    // not match.
    ydt::ASN1T_HashedId8 digest{};
    digest.numocts = 8;
    for (int i = 0; i < 8; ++i)
        digest.data[i] = static_cast<OSOCTET>(0xA0 + i);
    const OctStr digestOctets(digest.data, 8);
    struct Row {
        OSUINT32 choice;
        HashName hash;
    };
    // Choice 2 is left out because it means self and holds a hash number, not a digest. It is
    // tested separately below.
    for (const Row row : {Row{1, HashName::SHA256}, Row{3, HashName::SHA384}, Row{4, HashName::SM3}}) {
        ydt::ASN1T_IssuerIdentifier issuer{};
        issuer.t = row.choice;
        // A reference to the union member that belongs to the choice, so the same line of code can
        // first set the pointer and later clear it.
        auto& member = row.choice == 1 ? issuer.u.sha256AndDigest
                       : row.choice == 3 ? issuer.u.sha384AndDigest
                                         : issuer.u.sm3AndDigest;
        member = &digest;
        EXPECT_EQ(cn::getHashName(issuer), row.hash);
        EXPECT_EQ(cn::getIssuerDigest(issuer), digestOctets);
        // The choice still names a digest but nothing is attached, so the digest reader must raise
        // the null pointer error and not return an empty result.
        member = nullptr;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { cn::getIssuerDigest(issuer); }), kNull);
    }
    ydt::ASN1T_IssuerIdentifier self{};
    self.t = 2;
    // For self the hash comes from the stored algorithm number, where 1 is SHA-384. The other
    // issuer choices name their hash through the choice itself.
    self.u.self = 1;
    EXPECT_EQ(cn::getHashName(self), HashName::SHA384);
    EXPECT_EQ(refusal([&] { cn::getIssuerDigest(self); }), Refusal("getIssuerDigest", "Unknown issuerId Choice(2)"));
    // Self is a known choice, but the number inside it is not, so the message speaks of the
    // HashAlgorithm and not of the issuer.
    self.u.self = 5;
    EXPECT_EQ(refusal([&] { cn::getHashName(self); }).second, "Unknown HashAlgorithm(5)");
    ydt::ASN1T_IssuerIdentifier other{};
    // The first number past the known issuer choices. Both readers refuse it with the same text
    // under their own function names.
    other.t = 5;
    EXPECT_EQ(refusal([&] { cn::getHashName(other); }), Refusal("getHashName", "Unknown issuerId Choice(5)"));
    EXPECT_EQ(refusal([&] { cn::getIssuerDigest(other); }).second, "Unknown issuerId Choice(5)");
}

TEST(RegionCnTime, AddTime)
{
    constexpr std::uint32_t kStart = 600000000;
    constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
    // count has 16 bits, so 65535 is the largest duration that any unit can hold.
    struct Row {
        OSUINT32 choice;
        std::uint16_t count;
        std::uint32_t start;
        std::uint32_t end;
    };
    // Small units are cut to whole seconds: 65535 milliseconds are 65.535 seconds and add 65. At
    // the upper end, 65535 times 216000 is 14155560000, far past 32 bits, so the sum must be
    // limited before it is narrowed. The last row lands exactly on the final Time32 and must be
    // reached without a loss.
    const Row rows[] = {
        {1, 65535, kStart, kStart},                       // microseconds add nothing
        {2, 999, kStart, kStart},                         // milliseconds: the remainder is dropped
        {2, 65535, kStart, kStart + 65},
        {3, 65535, kStart, kStart + 65535},
        {4, 65535, kStart, kStart + 65535u * 60u},
        {5, 2, kStart, kStart + 7200},
        {6, 1, kStart, kStart + 216000},
        {7, 1, kStart, kStart + 31556952},                // 365.2425 days
        {0, 5, kStart, kStart},                           // unknown units add nothing
        {8, 5, kStart, kStart},
        // Ends beyond the last Time32 stay there instead of wrapping to before the start.
        {6, 65535, 0, kLast},                             // 65535 * 216000 > 2^32
        {7, 200, kStart, kLast},
        {3, 65535, kLast - 100, kLast},
        {3, 100, kLast - 100, kLast},
    };
    for (const auto& row : rows) {
        ydt::ASN1T_Duration d{};
        d.t = row.choice;
        // The count goes into the member that matches the choice, since the units share one union.
        switch (row.choice) {
        case 1: d.u.microseconds = row.count; break;
        case 2: d.u.milliseconds = row.count; break;
        case 3: d.u.seconds = row.count; break;
        case 4: d.u.minutes = row.count; break;
        case 5: d.u.hours = row.count; break;
        case 6: d.u.sixtyHours = row.count; break;
        // Also takes the unknown choices 0 and 8. They store a count of 5 and must still add
        // nothing, which shows that the choice decides and not the content.
        default: d.u.years = row.count; break;
        }
        EXPECT_EQ(cn::addTime(row.start, d), row.end) << row.choice << " " << row.count;
    }
}

}  // namespace
