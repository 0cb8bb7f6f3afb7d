// IEEE 1609.2 conversions: both directions of every table, every refusal with its exact message,
// and encodings compared with vectors made by an independent ASN.1 toolkit.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "../../../asn/tests/asn_test_util.h"
#include "../../../tests/asn_convert_test_util.h"
#include "../../../../../quern/tests/test_support.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/region_na/asn_convert_na.h"

namespace {

using namespace kovra;
namespace na = kovra::v2x_base::region_na;
using asn_test::messageOf;
using v2xasn::ASN1T_EccP256CurvePoint;
using v2xasn::ASN1T_EccP384CurvePoint;

// Uniform content is enough where a test is about length: filled(33, 1) is a 32-octet field with
// one octet too many.
OctStr filled(std::uint32_t n, unsigned char b)
{
    return OctStr(OctStr::bytes_type(n, b));
}

// Returns the readable twin of a binary vector. Tests build their input from it and compare the
// result with the encoding of the same name, so both files must describe the same value. A missing
// file makes parse throw, which fails the test.
nlohmann::json vectorValue(const std::string& name)
{
    std::ifstream in(v2x_test::testdata_dir() + "/vectors/ieee1609dot2/" + name + ".json");
    return nlohmann::json::parse(in).at("value");
}

using asn_test::kSizeError;
using asn_test::refusal;

using asn_test::kForms;

// Writes and reads back each form listed in kForms for one point type; width is the size of one
// coordinate in octets.
template <class Point>
void roundTripPoints(std::uint32_t width)
{
    asn::AsnAllocator a;
    for (const auto& row : kForms) {
        // An uncompressed point carries x and y, so it takes 64 or 96 octets where the other forms
        // take 32 or 48.
        const std::uint32_t n = row.form == EccCurvePointForm::UNCOMPRESSED ? 2 * width : width;
        OctStr bytes;
        // The pattern runs 1, 8, 15 and so on. As 7 is odd, no value repeats within 256 octets, so
        // swapped halves or a shifted octet would show in the comparison below.
        for (std::uint32_t i = 0; i < n; ++i)
            bytes.push_back(static_cast<unsigned char>(i * 7 + 1));
        Point p{};
        // SM2 is named for the 48-octet type too: the setter goes by the target type and does not
        // compare it with the curve.
        na::setEccCurvePoint(a, p, {EccCurve::SM2, row.form, bytes});
        // Checked against the table, since a writer and reader that agreed on a wrong choice would
        // still pass the round trip.
        EXPECT_EQ(p.t, row.alternative);
        // The curve given on reading is the result's, whatever the point type.
        const EccCurvePoint back = na::getEccCurvePoint(p, EccCurve::NISTP384);
        EXPECT_EQ(back.curve, EccCurve::NISTP384);
        EXPECT_EQ(back.form, row.form);
        EXPECT_EQ(back.point, bytes);
    }
}

TEST(RegionNaPoints, EveryFormBothWays)
{
    // 32 and 48 octets are the coordinate widths of 256-bit and 384-bit curves.
    roundTripPoints<ASN1T_EccP256CurvePoint>(32);
    roundTripPoints<ASN1T_EccP384CurvePoint>(48);
}

// Compares with outside encodings because a round trip cannot show a mistake made alike in both
// directions.
TEST(RegionNaPoints, EncodingsMatchIndependentVectors)
{
    asn::AsnAllocator a;
    const auto p256 = vectorValue("p256point_compressed_y_1");
    // Any of the 256-bit curves would give these octets; the curve selects the point type and is
    // not part of the encoding.
    EXPECT_EQ(na::convertEccCurvePointToOer(a, {EccCurve::SM2, EccCurvePointForm::COMPRESSED_Y_1,
                                                unhexlify(p256.at("compressed-y-1").get<std::string>())}),
              asn_test::vector("ieee1609dot2/p256point_compressed_y_1"));
    const auto p384 = vectorValue("p384point_compressed_y_0");
    EXPECT_EQ(na::convertEccCurvePointToOer(a, {EccCurve::BRAINPOOLP384R1, EccCurvePointForm::COMPRESSED_Y_0,
                                                unhexlify(p384.at("compressed-y-0").get<std::string>())}),
              asn_test::vector("ieee1609dot2/p384point_compressed_y_0"));
    const auto sig = vectorValue("sig_bp256").at("ecdsaBrainpoolP256r1Signature");
    // An EccSignature is r as a curve point, here only its x coordinate, followed by the s octets.
    const EccSignature signature{{EccCurve::BRAINPOOLP256R1, EccCurvePointForm::X_ONLY,
                                  unhexlify(sig.at("rSig").at("x-only").get<std::string>())},
                                 unhexlify(sig.at("sSig").get<std::string>())};
    EXPECT_EQ(na::convertEccSignatureToSignatureOer(a, signature), asn_test::vector("ieee1609dot2/sig_bp256"));
    // Temporary values of the conversions are gone.
    EXPECT_EQ(asn_test::liveBlocks(a), 0u);

    // A fill point from the independent encoder is refused on reading.
    auto& fill = asn::decodeOer<v2xasn::ASN1C_EccP384CurvePoint, ASN1T_EccP384CurvePoint>(
        a, asn_test::vector("ieee1609dot2/p384point_fill"));
    // The fill choice decodes without trouble, so this refusal comes from the conversion and not
    // from the decoder. The 2 in the text is the choice number found in the value.
    EXPECT_EQ(refusal([&] { na::getEccCurvePoint(fill, EccCurve::NISTP384); }),
              std::make_pair(std::string("getEccCurvePoint"), std::string("NOT Supported EccP384CurvePoint format(2)")));
}

// The point p is reused from step to step, so several checks depend on the state the one before
// left behind; keep their order.
TEST(RegionNaPoints, RefusalsAndWhatTheyLeave)
{
    asn::AsnAllocator a;
    ASN1T_EccP256CurvePoint p{};
    // Form 1 is no form the setter can write. The octet count is right, so nothing but the form
    // can cause the refusal.
    EXPECT_EQ(refusal([&] { na::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm(1), filled(32, 1)}); }),
              std::make_pair(std::string("setEccCurvePoint"), std::string("NOT Supported EccP256CurvePoint format(1)")));
    EXPECT_EQ(p.t, 0u);  // refused before anything changed
    ASN1T_EccP384CurvePoint q{};
    EXPECT_EQ(refusal([&] { na::setEccCurvePoint(a, q, {EccCurve::NISTP384, EccCurvePointForm(7), filled(48, 1)}); }).second,
              "NOT Supported EccP384CurvePoint format(7)");

    // A wrong size is found after the alternative and its zero-filled content are in place.
    EXPECT_EQ(messageOf<std::runtime_error>(
                  [&] { na::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm::X_ONLY, filled(33, 1)}); }),
              kSizeError);
    EXPECT_EQ(p.t, 1u);
    EXPECT_EQ(p.u.x_only->numocts, 0u);

    // Uncompressed: octets after the 64th are not used; 63 octets fill x and then fail.
    OctStr xy65 = filled(32, 0xAA) + filled(32, 0xBB) + OctStr{0xCC};
    na::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm::UNCOMPRESSED, xy65});
    // The input has 32 + 32 + 1 octets; the first 64 come back and the trailing 0xCC is dropped
    // without an error.
    EXPECT_EQ(na::getEccCurvePoint(p, EccCurve::NISTP256).point, xy65.substr(0, 64));
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  na::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm::UNCOMPRESSED, xy65.substr(0, 63)});
              }),
              kSizeError);
    // Of 63 octets, 32 go to x and 31 remain for y. The short rest is refused, so y still counts 0
    // octets while x is complete.
    EXPECT_EQ(p.u.uncompressedP256->x.numocts, 32u);
    EXPECT_EQ(p.u.uncompressedP256->y.numocts, 0u);
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  // 20 octets are too few even for x.
                  na::setEccCurvePoint(a, p, {EccCurve::NISTP256, EccCurvePointForm::UNCOMPRESSED, filled(20, 1)});
              }),
              kSizeError);

    // Only the choice is changed; the union still holds the pointer of the uncompressed form. The
    // reader has to refuse on the choice before it looks at any content.
    p.t = 2;
    EXPECT_EQ(refusal([&] { na::getEccCurvePoint(p, EccCurve::NISTP256); }).second,
              "NOT Supported EccP256CurvePoint format(2)");
    // A curve value outside the 256-bit ones selects the 48-octet point type.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  na::convertEccCurvePointToOer(a, {EccCurve(9), EccCurvePointForm::X_ONLY, filled(32, 1)});
              }),
              kSizeError);
    // 49 is one choice octet plus 48 of content, and 33 below is one plus 32: OER writes no length
    // for a string of fixed size.
    EXPECT_EQ(na::convertEccCurvePointToOer(a, {EccCurve(9), EccCurvePointForm::X_ONLY, filled(48, 1)}).size(), 49u);
    EXPECT_EQ(na::convertEccCurvePointToOer(a, {EccCurve::SM2, EccCurvePointForm::X_ONLY, filled(32, 1)}).size(), 33u);
}

// What one curve must map to. The choices are written as plain numbers and not as the generated
// constants, so a changed mapping fails here.
struct KeyRow {
    EccCurve curve;
    OSUINT32 verificationAlternative;
    OSUINT32 encryptionAlternative;  // 0: no encryption key of this curve
    // 0 stands for AES-128 CCM and 1 for SM4 CCM. Rows without an encryption key never get as far
    // as reading it.
    OSUINT32 symmAlg;
};
// The two key types number their choices separately: SM2 is 5 as a verification key and 3 as an
// encryption key. NIST P-384 comes after brainpoolP384r1, as 4 after 3.
const KeyRow kKeys[] = {{EccCurve::NISTP256, 1, 1, 0},
                        {EccCurve::NISTP384, 4, 0, 0},
                        {EccCurve::BRAINPOOLP256R1, 2, 2, 0},
                        {EccCurve::BRAINPOOLP384R1, 3, 0, 0},
                        {EccCurve::SM2, 5, 3, 1}};

TEST(RegionNaKeys, EveryCurveBothWays)
{
    asn::AsnAllocator a;
    for (const auto& row : kKeys) {
        const std::uint32_t w = curveWidth(row.curve);
        // A compressed point is one coordinate, so w octets, 32 or 48, fit the point type of every
        // curve in the table.
        const EccCurvePoint point{row.curve, EccCurvePointForm::COMPRESSED_Y_1, filled(w, 0x11)};
        v2xasn::ASN1T_PublicVerificationKey key{};
        na::setEccCurvePointToPublicVerificationKey(a, key, point);
        EXPECT_EQ(key.t, row.verificationAlternative);
        EXPECT_EQ(na::getEccCurve(key), row.curve);
        EXPECT_EQ(na::getEccCurvePoint(key).point, point.point);
        EXPECT_EQ(na::getEccCurvePoint(key).curve, row.curve);
        v2xasn::ASN1T_VerificationKeyIndicator indicator{};
        indicator.t = v2xasn::T_VerificationKeyIndicator_verificationKey;
        // The indicator only points at key, which has to outlive its use; both last for one round
        // of the loop.
        indicator.u.verificationKey = &key;
        EXPECT_EQ(na::getEccCurvePoint(indicator).curve, row.curve);

        v2xasn::ASN1T_PublicEncryptionKey enc{};
        if (row.encryptionAlternative == 0) {
            EXPECT_EQ(refusal([&] { na::setPublicEncryptionKey(a, enc, point); }),
                      std::make_pair(std::string("setPublicEncryptionKey"),
                                     fmt::format("NOT Supported EccCurve format({})", static_cast<int>(row.curve))));
            // The refusal comes before any write, so the choice still has the 0 it was initialized
            // with.
            EXPECT_EQ(enc.publicKey.t, 0u);
            continue;
        }
        na::setPublicEncryptionKey(a, enc, point);
        EXPECT_EQ(enc.supportedSymmAlg, row.symmAlg);
        EXPECT_EQ(enc.publicKey.t, row.encryptionAlternative);
        // The curve is read through the whole key and through its inner publicKey, and both ways
        // must agree.
        EXPECT_EQ(na::getEccCurve(enc), row.curve);
        EXPECT_EQ(na::getEccCurve(enc.publicKey), row.curve);
        EXPECT_EQ(na::getEccCurvePoint(enc).point, point.point);
        EXPECT_EQ(na::getEccCurvePoint(enc.publicKey).curve, row.curve);
        EXPECT_EQ(na::getSymmName(enc), row.symmAlg == 0 ? SymmName::AES128_CCM_KEY : SymmName::SM4_CCM_KEY);
    }
}

TEST(RegionNaKeys, Refusals)
{
    asn::AsnAllocator a;
    v2xasn::ASN1T_PublicVerificationKey key{};
    EXPECT_EQ(refusal([&] {
                  // The empty point is never measured, because the curve is refused first. The
                  // expected text pins the name eccCurveToStr gives for the value 9, so the number
                  // itself does not appear in this message.
                  na::setEccCurvePointToPublicVerificationKey(a, key, {EccCurve(9), EccCurvePointForm::X_ONLY, {}});
              }),
              std::make_pair(std::string("setEccCurvePointToPublicVerificationKey"),
                             std::string("NOT Supported EccCurve(NISTP256).")));
    // The alternatives run from 1 to 5, so 6 is the first number past them. The point reader and
    // the curve reader word their refusals differently, and both texts are fixed here.
    key.t = 6;
    EXPECT_EQ(refusal([&] { na::getEccCurvePoint(key); }).second, "NOT Support PublicVerificationKey choice(6)");
    EXPECT_EQ(refusal([&] { na::getEccCurve(key); }),
              std::make_pair(std::string("getEccCurve"), std::string("Unknown verificationKey choice detected(6)")));

    // An alternative without its content: the null check, with its error record.
    key.t = v2xasn::T_PublicVerificationKey_ecdsaNistP384;
    // The choice is a valid one and only the content is missing, which raises
    // std::invalid_argument from the null check instead of a conversion refusal.
    key.u.ecdsaNistP384 = nullptr;
    {
        quern_test::CapturedLog log;
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { na::getEccCurvePoint(key); }), "ASN Type is null pointer.");
        EXPECT_NE(log.text().find("checkMemoryAllocation error Memory allocation check fail"), std::string::npos)
            << log.text();
    }

    v2xasn::ASN1T_VerificationKeyIndicator indicator{};
    // The choice is tested before the union is read, so no content is needed for this refusal.
    indicator.t = 3;
    EXPECT_EQ(refusal([&] { na::getEccCurvePoint(indicator); }).second,
              "NOT Support VerificationKeyIndicator choice(3)");
    // A reconstruction value is a NIST P-256 point.
    ASN1T_EccP256CurvePoint recon{};
    // Written as an SM2 point and read back below as NIST P-256: the stored point keeps no curve,
    // so the reader supplies a fixed one.
    na::setEccCurvePoint(a, recon, {EccCurve::SM2, EccCurvePointForm::COMPRESSED_Y_0, filled(32, 3)});
    indicator.t = v2xasn::T_VerificationKeyIndicator_reconstructionValue;
    indicator.u.reconstructionValue = &recon;
    EXPECT_EQ(na::getEccCurvePoint(indicator).curve, EccCurve::NISTP256);

    v2xasn::ASN1T_PublicEncryptionKey enc{};
    // SM2 has the highest encryption choice, 3, so 4 is just outside the range.
    enc.publicKey.t = 4;
    EXPECT_EQ(refusal([&] { na::getEccCurvePoint(enc); }).second, "NOT Support BasePublicEncryptionKey choice(4)");
    EXPECT_EQ(refusal([&] { na::getEccCurve(enc); }).second, "Unknown encryptionKey choice detected(4)");
    // The key choice is still the unknown 4, yet the refusal is about the algorithm: getSymmName
    // does not check the key first.
    enc.supportedSymmAlg = 2;
    EXPECT_EQ(refusal([&] { na::getSymmName(enc); }),
              std::make_pair(std::string("getSymmName"), std::string("NOT Support Symmetric Algorithm")));
}

// The choice number and hash expected for a signature of one curve. The hash is derived from the
// choice and not carried in the signature.
struct SignatureRow {
    EccCurve curve;
    OSUINT32 alternative;
    HashName hash;
};
// The choice numbers match those of the verification keys in kKeys, curve by curve, including NIST
// P-384 as 4.
const SignatureRow kSignatures[] = {{EccCurve::NISTP256, 1, HashName::SHA256},
                                    {EccCurve::BRAINPOOLP256R1, 2, HashName::SHA256},
                                    {EccCurve::BRAINPOOLP384R1, 3, HashName::SHA384},
                                    {EccCurve::NISTP384, 4, HashName::SHA384},
                                    {EccCurve::SM2, 5, HashName::SM3}};

TEST(RegionNaSignatures, EveryCurveBothWays)
{
    asn::AsnAllocator a;
    for (const auto& row : kSignatures) {
        const std::uint32_t w = curveWidth(row.curve);
        for (const auto form : {EccCurvePointForm::X_ONLY, EccCurvePointForm::COMPRESSED_Y_0,
                                EccCurvePointForm::UNCOMPRESSED}) {
            const bool sm2 = row.curve == EccCurve::SM2;
            // An SM2 r is a plain 32-octet string with no place for y, so this pair is left out;
            // the loops cover 5 * 3 - 1 = 14 combinations.
            if (sm2 && form == EccCurvePointForm::UNCOMPRESSED)
                continue;
            // The uncompressed r holds both coordinates, while s is one width in every form.
            // Different fill octets for r and s would expose a mix-up of the two.
            const OctStr r = form == EccCurvePointForm::UNCOMPRESSED ? filled(2 * w, 0x21) : filled(w, 0x21);
            const EccSignature signature{{row.curve, form, r}, filled(w, 0x55)};
            v2xasn::ASN1T_Signature asn{};
            na::setSignature(a, asn, signature);
            EXPECT_EQ(asn.t, row.alternative);
            EXPECT_EQ(na::getHashName(asn), row.hash);
            // NIST P-384 too: its curve is known wherever it is asked.
            EXPECT_EQ(na::getEccCurve(asn), row.curve);
            // The curve is not passed in, so the one in the result has to come from the choice
            // alone.
            const EccSignature back = na::getSignature(asn);
            EXPECT_EQ(back.r.curve, row.curve);
            // An SM2 R is its 32 octets: read back x-only whatever form it was given in.
            EXPECT_EQ(back.r.form, sm2 ? EccCurvePointForm::X_ONLY : form);
            EXPECT_EQ(back.r.point, r);
            EXPECT_EQ(back.s, signature.s);
            // The same through the content overloads.
            if (row.alternative == 1)
                EXPECT_EQ(na::getSignature(*asn.u.ecdsaNistP256Signature, EccCurve::NISTP256).s, signature.s);
            // Choices 1 and 3 stand in for the 256-bit and 384-bit content overloads. These get
            // the curve from the caller, as their structure does not name it.
            if (row.alternative == 3)
                EXPECT_EQ(na::getSignature(*asn.u.ecdsaBrainpoolP384r1Signature, EccCurve::BRAINPOOLP384R1).r.point, r);
            if (sm2)
                EXPECT_EQ(na::getSignature(*asn.u.sm2Signature).r.curve, EccCurve::SM2);
        }
    }
}

TEST(RegionNaSignatures, Refusals)
{
    asn::AsnAllocator a;
    v2xasn::ASN1T_Signature asn{};
    // The curve is looked up before any octets are measured, so the empty s plays no part and the
    // choice stays 0.
    EXPECT_EQ(refusal([&] { na::setSignature(a, asn, {{EccCurve(5), EccCurvePointForm::X_ONLY, filled(32, 1)}, {}}); }),
              std::make_pair(std::string("setSignature"), std::string("Unknown eccCurve(5)")));
    EXPECT_EQ(asn.t, 0u);

    // A short s is found before R is looked at.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  // s is one octet short of 32 while r is correct, so the size error can only come
                  // from s.
                  na::setSignature(a, asn, {{EccCurve::NISTP256, EccCurvePointForm::X_ONLY, filled(32, 1)}, filled(31, 2)});
              }),
              kSizeError);
    // The choice is already written when s fails: a target that caused an exception is not in its
    // former state.
    EXPECT_EQ(asn.t, 1u);
    EXPECT_EQ(asn.u.ecdsaNistP256Signature->rSig.t, 0u);
    // An SM2 R other than 32 octets.
    EXPECT_EQ(messageOf<std::runtime_error>([&] {
                  // Here s has its proper 32 octets, which leaves the 64 octets of r as the cause.
                  na::setSignature(a, asn, {{EccCurve::SM2, EccCurvePointForm::UNCOMPRESSED, filled(64, 1)}, filled(32, 2)});
              }),
              kSizeError);
    // R's form is refused by the point conversion.
    EXPECT_EQ(refusal([&] {
                  // Both lengths are right and only the form is bad. The refusal carries the label
                  // setEccCurvePoint, so callers matching on the label cannot expect setSignature
                  // for each failure.
                  na::setSignature(a, asn, {{EccCurve::NISTP384, EccCurvePointForm(1), filled(48, 1)}, filled(48, 2)});
              }),
              std::make_pair(std::string("setEccCurvePoint"), std::string("NOT Supported EccP384CurvePoint format(1)")));

    // One unknown choice goes through three readers, each with its own wording.
    asn.t = 6;
    EXPECT_EQ(refusal([&] { na::getSignature(asn); }),
              std::make_pair(std::string("getSignature"), std::string("Unknown Signature choice(6)")));
    EXPECT_EQ(refusal([&] { na::getHashName(asn); }).second, "Unknown sigChoice(6)");
    EXPECT_EQ(refusal([&] { na::getEccCurve(asn); }).second, "Unknown Signature Choice Detected(6)");
    asn.t = 1;
    // With a valid choice and no content, the null check answers instead of the choice refusal.
    asn.u.ecdsaNistP256Signature = nullptr;
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { na::getSignature(asn); }), "ASN Type is null pointer.");
}

TEST(RegionNaHashes, AlgorithmsAndIssuers)
{
    // The cast works in both directions because the enumerators carry the same numbers as the
    // ASN.1 values.
    for (unsigned char b : {0, 1, 2}) {
        EXPECT_EQ(na::getHashName(b), static_cast<HashName>(b));
        EXPECT_EQ(na::getHashAlgorithm(static_cast<HashName>(b)), b);
    }
    EXPECT_EQ(refusal([] { na::getHashName(static_cast<unsigned char>(3)); }),
              std::make_pair(std::string("getHashName"), std::string("Unknown HashAlgorithm(3)")));
    EXPECT_EQ(refusal([] { na::getHashAlgorithm(HashName(3)); }),
              std::make_pair(std::string("getHashAlgorithm"), std::string("Unknown hashName(3)")));

    // The leading 8 is the octet count; the octets follow it.
    v2xasn::ASN1T_HashedId8 digest{8, {1, 2, 3, 4, 5, 6, 7, 8}};
    v2xasn::ASN1T_IssuerIdentifier issuer{};
    // Choice 2 is absent because it is the self-signed alternative, which has no digest and is
    // tested further down.
    const std::pair<OSUINT32, HashName> digests[] = {{1, HashName::SHA256}, {3, HashName::SHA384}, {4, HashName::SM3}};
    for (const auto& [alternative, hash] : digests) {
        issuer.t = alternative;
        issuer.u.sha256AndDigest = &digest;  // the digest alternatives share one pointer slot
        EXPECT_EQ(na::getHashName(issuer), hash);
        EXPECT_EQ(na::getIssuerDigest(issuer), (OctStr{1, 2, 3, 4, 5, 6, 7, 8}));
    }
    issuer.u.sha256AndDigest = nullptr;
    // The loop left issuer.t at 4, so this is a digest alternative whose content is missing.
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { na::getIssuerDigest(issuer); }), "ASN Type is null pointer.");

    // A self-signed certificate has a hash algorithm but no issuer digest.
    issuer.t = v2xasn::T_IssuerIdentifier_self;
    // For a self-signed issuer the value is itself the algorithm number, and 1 means SHA-384.
    issuer.u.self = 1;
    EXPECT_EQ(na::getHashName(issuer), HashName::SHA384);
    EXPECT_EQ(refusal([&] { na::getIssuerDigest(issuer); }),
              std::make_pair(std::string("getIssuerDigest"), std::string("Unknown issuerId Choice(2)")));
    // The choice is still valid, so the refusal concerns the algorithm number, in the same words
    // as for a bare 3 above.
    issuer.u.self = 3;
    EXPECT_EQ(refusal([&] { na::getHashName(issuer); }).second, "Unknown HashAlgorithm(3)");
    // 4 is the highest issuer choice in use, so 5 is refused by its choice and its value is not
    // considered.
    issuer.t = 5;
    EXPECT_EQ(refusal([&] { na::getHashName(issuer); }).second, "Unknown issuerId Choice(5)");
}

TEST(RegionNaDurations, AddTime)
{
    struct Row {
        OSUINT32 alternative;
        // Sixteen bits, as in the ASN.1 type, so 65535 is the largest count a duration can carry
        // in any unit.
        OSUINT16 value;
        unsigned int start;
        std::uint32_t end;
    };
    constexpr std::uint32_t kLast = std::numeric_limits<std::uint32_t>::max();
    // Choice 4 counts minutes (2 * 60 = 120), 5 hours (3 * 3600 = 10800), 6 units of sixty hours
    // (216000 seconds) and 7 years. In the next to last limit row, 200 added to kLast - 100 would
    // wrap to 99 without the cap. In the final row 65535 * 216000 is 14155560000; a 32-bit product
    // would wrap to 1270658112, and adding 700000000 would then stay below the limit and go
    // unnoticed.
    const Row rows[] = {
        {1, 65535, 1000, 1000},                 // microseconds: less than a second
        {2, 999, 1000, 1000},                   // milliseconds, whole seconds only
        {2, 1000, 1000, 1001},
        {3, 200, 1000, 1200},
        {4, 2, 1000, 1120},
        {5, 3, 1000, 1000 + 10800},
        {6, 1, 1000, 1000 + 216000},
        {7, 1, 1000, 1000 + 31556952},          // 365.2425 days
        {0, 5, 1000, 1000},                     // no alternative
        {8, 5, 1000, 1000},
        {3, 200, kLast - 100, kLast},           // past the last Time32: stays there, no wrap
        {7, 65535, 0, kLast},
        {6, 65535, 700000000, kLast},
    };
    for (const auto& row : rows) {
        v2xasn::ASN1T_Duration d{};
        d.t = row.alternative;
        d.u.seconds = row.value;  // every alternative is a Uint16 in the same place
        // The rows share one assertion, so the choice and value are printed to tell which one
        // failed.
        EXPECT_EQ(na::addTime(row.start, d), row.end) << row.alternative << " " << row.value;
    }
}

}  // namespace
