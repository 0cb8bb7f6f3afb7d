// Butterfly key expansion, implicit-certificate keys and linkage values against the
// public SCMS crypto test vectors (bfkeyexp.txt, implicit.txt, lv.txt).
#include "swcrypto/butterfly.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecies.h"
#include "swcrypto/linkage.h"
#include "test_util.h"
#include "test_support.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

namespace kovra {
namespace {

using test::hex;

EccCurvePoint p256(const char* x, const char* y) { return test::uncompressed(EccCurve::NISTP256, x, y); }

// Takes a key pair through butterfly expansion: the private side adds f to the seed key modulo the
// curve order, the public side moves the seed point by f times the generator. The computed f is
// passed on, not the vector's, so a wrong expansion also fails the checks after it.
TEST(Butterfly, ScmsCertificateAndEncryptionExpansion) {
    const uint32_t i = 0x217D79E1, j = 0x11;
    struct Case {
        bool forCert;
        const char *key, *f, *seedPriv, *seedX, *seedY, *expPriv, *expX, *expY;
    };
    // The first row wraps around the curve order n, the second does not. Top words of row one:
    // D418760F + 79081DDD = 14D2093EC, and taking away n, which starts with FFFFFFFF, leaves
    // 4D2093ED as in expPriv. In row two 4624A6F9 + A1559B33 plus a carry gives E77A422D, still
    // below n.
    const Case cases[] = {
        {true, "121D14216715E11D2D3787434A673B1B", "79081DDD31EF9E5EA601250E584CD90FBA13EE7B518E72A2DB3AAAA158E12D5E",
         "D418760F0CB2DCB856BC3C7217AD3AA36DB6742AE1DB655A3D28DF88CBBF84E1",
         "EE9CC7FBD9EDECEA41F7C8BD258E8D2E988E75BD069ADDCA1E5A38E534AC6818",
         "5AE3C8D9FE0B1FC7438F29417C240F8BF81C358EC1A4D0C6E98D8EDBCC714017",
         "4D2093ED3EA27B15FCBD61806FFA13B36AE367F88C52397824A9BF67283D8CEE",
         "2B18F3D93C4DF3D9D1490E3A9BA5A0DE9CFA73EDDB95408BC1F2BF60CB3CF313",
         "1A2CE511E0DA86356329A5C22A36A8A53088DCB11A5A94FA903EF0087421666A"},
        {false, "F9FCE2371B4523C0A75FC352BA7EBD8D", "A1559B337D59834B32E364376C9915028E92D9392D89D4315BDA481ADD3BA317",
         "4624A6F9F6BC6BD088A71ED97B3AEE983B5CC2F574F64E96A531D2464137049F",
         "121AA495C6B2C07A2B2DAEC36BD207D6620D7E6081050DF5DE3E9696868FCDCA",
         "46C31A1ABEA0BDDAAAAEFBBA3AFDBFF1AC8D196BC313FC130926810C05503950",
         "E77A422D7415EF1BBB8A8310E7D4039AC9EF9C2EA28022C8010C1A611E72A7B6",
         "B568FD55A7114254118E7463E85459BDD3C091342625B4A929541151BB8286BE",
         "ED8DBE22200353D316CC5C3D8F1F281D8BFB34A9E6E1DBFE2043D928C64B430B"},
    };
    for (const auto& c : cases) {
        const OctStr f = expansionFunction(hex(c.key), i, j, c.forCert, EccCurve::NISTP256);
        EXPECT_EQ(f, hex(c.f));
        EXPECT_EQ(getPrivateCocoon(hex(c.seedPriv), f, EccCurve::NISTP256), hex(c.expPriv));
        const EccCurvePoint cocoon = getPublicCocoon(p256(c.seedX, c.seedY), f);
        EXPECT_EQ(cocoon.form, EccCurvePointForm::UNCOMPRESSED);
        EXPECT_EQ(cocoon.point, hex(std::string(c.expX) + c.expY));
        // A compressed caterpillar key gives a compressed cocoon key.
        const auto compressedSeed = getPublicFromOctStr(hex(c.seedPriv), EccCurve::NISTP256, SignType::COMPRESSED);
        const EccCurvePoint compressedCocoon = getPublicCocoon(compressedSeed, f);
        // A compressed point holds x alone and keeps the parity of y in its form, so only expX is
        // expected. Deriving the seed point from seedPriv also ties the private column to the
        // public result.
        EXPECT_EQ(compressedCocoon.point, hex(c.expX));
        EXPECT_NE(compressedCocoon.form, EccCurvePointForm::UNCOMPRESSED);
    }
    // An x-only caterpillar point cannot be moved and comes back unchanged.
    const EccCurvePoint xOnly{EccCurve::NISTP256, EccCurvePointForm::X_ONLY, hex("0102")};
    // Two octets are not a full P-256 coordinate; the form alone has to send the point back as it
    // came.
    EXPECT_EQ(getPublicCocoon(xOnly, hex("05")).point, xOnly.point);
}

TEST(Butterfly, WidthsCipherChoiceAndSm2Consistency) {
    const OctStr ek = hex("00112233445566778899AABBCCDDEEFF");
    const OctStr fP256 = expansionFunction(ek, 0x01020304, 5, true, EccCurve::NISTP256);
    EXPECT_EQ(fP256.size(), 32u);
    // The same key and indices must give different values for signing and encryption, or the two
    // derived keys would be linked by one f.
    EXPECT_NE(fP256, expansionFunction(ek, 0x01020304, 5, false, EccCurve::NISTP256));
    // SM4 on the SM2 curve: a different value from the AES one for the same inputs.
    const OctStr fSm2 = expansionFunction(ek, 0x01020304, 5, true, EccCurve::SM2);
    EXPECT_EQ(fSm2.size(), 32u);
    EXPECT_NE(fSm2, fP256);
    // The result is as wide as a scalar of the curve: 48 octets for a 384-bit order, against 32
    // for the 256-bit ones above.
    EXPECT_EQ(expansionFunction(ek, 7, 1, true, EccCurve::NISTP384).size(), 48u);

    // No public SM2 vector exists: check (a + f)G = A + fG and the explicit key pair.
    for (EccCurve curve : {EccCurve::SM2, EccCurve::BRAINPOOLP384R1}) {
        // Keys are drawn anew on each run, so there is no fixed answer to compare; the private and
        // public routes have to meet at one point instead. A is compressed, so the public route
        // must also recover y from x and parity before adding.
        const OctStr a = newPrivKey(curve);
        const auto A = getPublicFromOctStr(a, curve, SignType::COMPRESSED);
        const OctStr f = expansionFunction(ek, 9, 3, true, curve);
        const OctStr b = getPrivateCocoon(a, f, curve);
        const auto B = getPublicCocoon(A, f);
        EXPECT_EQ(getPublicFromOctStr(b, curve, SignType::COMPRESSED).point, B.point);
        const OctStr r = newPrivKey(curve);
        // The private call takes r first, the public call takes it last. Both sides must shift the
        // cocoon pair by the same r, or the points no longer match.
        EXPECT_EQ(getPublicFromOctStr(getExplicitPrivateBfKey(r, b, curve), curve, SignType::COMPRESSED).point,
                  getExplicitPublicBfKey(B, r).point);
    }
}

// SM2 with SM4: known answers computed apart from the library (SM4 and SM3 by the openssl command
// line, curve arithmetic with plain integers: testdata/crypto/sm2_butterfly.py). Expansion with
// AES in place of SM4, or any other curve's arithmetic, gives other values.
TEST(Butterfly, Sm2KnownAnswersComputedApart) {
    std::ifstream in(v2x_test::testdata_dir() + "/crypto/sm2_butterfly.json");
    // Parsing a stream that did not open would throw, so the test ends here and names the file.
    ASSERT_TRUE(in) << "sm2_butterfly.json";
    const auto d = nlohmann::json::parse(in);
    const auto H = [](const nlohmann::json& v) { return hex(v.get<std::string>()); };
    const auto uncompressedOf = [&](const nlohmann::json& p) {
        return EccCurvePoint{EccCurve::SM2, EccCurvePointForm::UNCOMPRESSED,
                             hex(p["x"].get<std::string>() + p["y"].get<std::string>())};
    };
    const auto compressedOf = [&](const nlohmann::json& p) {
        // The first two hex digits are the parity prefix: 03 means an odd y and anything else is
        // read as even. The prefix goes into the form and is cut from the octets, which then hold
        // x alone.
        const std::string c = p["compressed"].get<std::string>();
        return EccCurvePoint{EccCurve::SM2,
                             c.substr(0, 2) == "03" ? EccCurvePointForm::COMPRESSED_Y_1
                                                    : EccCurvePointForm::COMPRESSED_Y_0,
                             hex(c.substr(2))};
    };
    // curve, form and octets in one text: a readable comparison
    const auto text = [](const EccCurvePoint& p) {
        return std::to_string(static_cast<int>(p.curve)) + "/" + std::to_string(static_cast<int>(p.form)) + "/" +
               p.point.hexlify();
    };
    const OctStr ek = H(d["ek"]);
    const auto i = d["i"].get<uint32_t>(), j = d["j"].get<uint32_t>();
    const OctStr a = H(d["caterpillarPrivate"]), r = H(d["r"]), certU = H(d["certU"]), reconSk = H(d["reconSk"]);
    // Without this count, an empty or shortened list would let the loop pass with little or
    // nothing checked.
    ASSERT_EQ(d["cases"].size(), 2u);
    for (const auto& c : d["cases"]) {
        const bool forCert = c["forCert"].get<bool>();
        SCOPED_TRACE(forCert ? "signing key" : "encryption key");
        const OctStr f = expansionFunction(ek, i, j, forCert, EccCurve::SM2);
        EXPECT_EQ(f, H(c["f"]));
        // The computed b feeds the explicit and implicit private steps below, so an error here
        // shows up there too. The public steps start from the file's cocoonPublic instead and fail
        // independently.
        const OctStr b = getPrivateCocoon(a, f, EccCurve::SM2);
        EXPECT_EQ(b, H(c["cocoonPrivate"]));
        EXPECT_EQ(text(getPublicCocoon(uncompressedOf(d["caterpillarPublic"]), f)), text(uncompressedOf(c["cocoonPublic"])));
        // The form of the input decides the form of the output, so the same cocoon point is
        // checked in both encodings.
        EXPECT_EQ(text(getPublicCocoon(compressedOf(d["caterpillarPublic"]), f)), text(compressedOf(c["cocoonPublic"])));
        EXPECT_EQ(getExplicitPrivateBfKey(r, b, EccCurve::SM2), H(c["explicitPrivate"]));
        EXPECT_EQ(text(getExplicitPublicBfKey(uncompressedOf(c["cocoonPublic"]), r)),
                  text(uncompressedOf(c["explicitPublic"])));
        // The implicit private key needs the same certU and hash as the public one below; a
        // difference in either changes the hash value that scales the cocoon key, and the pair
        // stops matching.
        EXPECT_EQ(getImplicitPrivateBfKey(reconSk, b, certU, EccCurve::SM2, HashName::SM3), H(c["implicitPrivate"]));
        EXPECT_EQ(text(getImplicitPublicBfKey(uncompressedOf(d["reconPk"]), uncompressedOf(d["pcaPublic"]), certU,
                                              HashName::SM3)),
                  text(uncompressedOf(c["implicitPublic"])));
    }
}

// SCMS implicit-certificate vectors #1 and #2 (P-256, SHA-256, CertU hashed as given).
TEST(Implicit, ScmsVectors) {
    const char* kU = "1384C31D6982D52BCA3BED8A7E60F52FECDAB44E5C0EA166815A8159E09FFB42";
    const char* dCa = "97D1368E8C07A54F66C9DCE284BA76CAF4178206614F809A4EB43CB3106AA60E";
    const auto RU = p256("F45A99137B1BB2C150D6D8CF7292CA07DA68C003DAA766A9AF7F67F5EE916828",
                         "F6A82134B50D2DD78E7AA9C8CA4B4EBE7453FC1DA4B6245CFC541F6D4C296150");
    const auto QCA = p256("3BB8FFD19B25EE1BB939CD4935FBFA8FBAADBA64843338A95595A70ED7479B70",
                          "EB6072C333F04D42B90BAC6D2FCD5954D72153FA623F9E84F5F42788A27E5D41");
    struct Case {
        const char *k, *PUx, *PUy, *certU, *r, *dU, *QUx, *QUy;
    };
    // Each certU ends with the compressed PU of its row, so PU has to exist before certU can be
    // hashed. Row one has PUy ending in A2, which is even, and so carries 02 before PUx; row two
    // ends in 87, which is odd, and carries 03.
    const Case cases[] = {
        {"E2F9CBCEC3F28F7DFBEF044732C41119816C62909FB720B091FB8F380F1B70DC",
         "4A1890E30A584208DAD3838D0C5CECB1ED6B01D48893C684C59908F5B38E3D82",
         "BAE8FB2EF2DC080F248F44FCEC458B1B35ECDC80F00C959292CBE21BE2FF2EA2",
         "54686973206973206120746573742100024a1890e30a584208dad3838d0c5cecb1ed6b01d48893c684c59908f5b38e3d82",
         "1FA86893A1AABE8A79F63360F4B6D5617380B4D84B8C260DD8D3D64163C874FD",
         "C8599ECA52B58D691B2BB609CDB53DDD9F49C0D635AB652EC79C546914590274",
         "6E89D7C0F910AAA4AD3137EBE01EF781C0BAB6748318D66FE714471F7F860EB2",
         "1EFE06E2ACC3A2343D2E4445F2083BFA4379672DFBFE0B2575002082407FFDDC"},
        {"3396DA2ECBFC6E5F231E2C80EB27AB84F09DD5E724F8652ADE86E60BC800EAD7",
         "6694D1F99A18CBE8035E053B2E56C12EECB94E9D5DBA88E07E5B50CBE309103E",
         "74A698788B8F35B3A86E553228D592FCB7C85611637690A85EEACA02EB178887",
         "54686973206973206120746573742100036694d1f99a18cbe8035e053b2e56c12eecb94e9d5dba88e07e5b50cbe309103e",
         "001CF7456A157A90FCEA0634699E7A3644FEBFB86C119E6A9686928B8E3F7EF0",
         "C9CCC8E83AB985C436A8BC09C0CAA8A5AC627DD7BC9336A5E8AB81B77D3A031D",
         "8ED40E9601BEEB146A4A0AB96D20EE0FE4CA1E389397F2B1CC67AD9F5B0F579E",
         "73E589E8A9A135306F4AA324F17B66906153BD333961F9BE530F20EB8D3339C7"},
    };
    for (const auto& c : cases) {
        const OctStr certU = hex(c.certU);
        const auto PU = genImplicitReconPk(RU, hex(c.k));
        EXPECT_EQ(PU.point, hex(std::string(c.PUx) + c.PUy));
        const OctStr r = genImplicitReconSk(hex(c.k), hex(dCa), certU, EccCurve::NISTP256, HashName::SHA256);
        EXPECT_EQ(r, hex(c.r));  // 32 bytes, leading zero kept (vector #2)
        // The computed r goes in here, so this covers both halves: the CA's contribution and the
        // requester's own kU.
        EXPECT_EQ(getImplicitPrivateBfKey(r, hex(kU), certU, EccCurve::NISTP256, HashName::SHA256), hex(c.dU));
        EXPECT_EQ(getImplicitPublicBfKey(PU, QCA, certU, HashName::SHA256).point, hex(std::string(c.QUx) + c.QUy));
    }
}

// Plays both roles with random keys, requester (b, B) and CA (dCa, pcaPub), and checks that the
// final private key belongs to the final public key. Here r is the CA's per-certificate secret,
// the part k plays in the vectors above.
TEST(Implicit, KeyPairsAgreeOnEveryCurve) {
    const OctStr tbs = test::ascii("to be signed"), issuer = test::ascii("issuer certificate");
    // Each curve is paired with a hash of its own size, 256 or 384 bits.
    for (auto [curve, hash] : {std::pair{EccCurve::NISTP256, HashName::SHA256},
                               std::pair{EccCurve::NISTP384, HashName::SHA384},
                               std::pair{EccCurve::SM2, HashName::SM3}}) {
        const OctStr certU = genImplicitReconCertU(tbs, issuer, hash);
        // The two digests are joined in a fixed order, to-be-signed data first; swapping them
        // would change certU and each key derived from it.
        EXPECT_EQ(certU, generalHash(hash, tbs) + generalHash(hash, issuer));
        const OctStr b = newPrivKey(curve), dCa = newPrivKey(curve), r = newPrivKey(curve);
        const auto B = getPublicFromOctStr(b, curve, SignType::COMPRESSED);
        const auto pcaPub = getPublicFromOctStr(dCa, curve, SignType::COMPRESSED);
        const auto reconPk = genImplicitReconPk(B, r);
        const OctStr reconSk = genImplicitReconSk(r, dCa, certU, curve, hash);
        const OctStr dU = getImplicitPrivateBfKey(reconSk, b, certU, curve, hash);
        EXPECT_EQ(getPublicFromOctStr(dU, curve, SignType::COMPRESSED).point,
                  getImplicitPublicBfKey(reconPk, pcaPub, certU, hash).point);
    }
    // Two SHA-384 digests of 48 octets each.
    EXPECT_EQ(genImplicitReconCertU(tbs, issuer, HashName::SHA384).size(), 96u);
    // e keeps the leftmost floor(log2 n) bits: the 256-bit digest shifted right by one.
    const OctStr h = generalHash(HashName::SHA256, test::ascii("x"));
    // The order of P-256 lies just below 2^256, so floor(log2 n) is 255 and one bit of the digest
    // has to go. The function hashes its input itself, so it gets the text and not h.
    const OctStr e = implicitCertHashValue(test::ascii("x"), EccCurve::NISTP256, HashName::SHA256);
    EXPECT_EQ(e[0], h[0] >> 1);
    // The lowest bit of h[30] moves into the top of the last octet, and the cast drops the rest of
    // the shifted value. With h[30] = 0x01 and h[31] = 0x80 the result is 0x80 | 0x40 = 0xC0.
    EXPECT_EQ(e[31], static_cast<unsigned char>((h[30] << 7) | (h[31] >> 1)));
}

// SCMS linkage-value vectors (lv.txt): LA ids 8E09 and 59CE, periods 0 and 1.
TEST(Linkage, ScmsVectors) {
    const OctStr la1 = hex("8E09"), la2 = hex("59CE");
    const OctStr ls1 = hex("4840ED221502D9AB6786BF68FBA9F210"), ls2 = hex("6B71A7EB5755F16E89981D2189A6DAEA");
    const OctStr plv1 = genplv(la1, ls1, 8, SymmMode::AES_128_ECB);
    const OctStr plv2 = genplv(la2, ls2, 8, SymmMode::AES_128_ECB);
    EXPECT_EQ(plv1, hex("61F391B5D930E103ED"));
    EXPECT_EQ(plv2, hex("09795EC53B6E211CDF"));
    // The combination is an octet-wise XOR: 61 ^ 09 = 68 and F3 ^ 79 = 8A, the first two octets of
    // the result.
    EXPECT_EQ(genlv(plv1, plv2), hex("688ACF70E25EC01F32"));

    // The LA id is hashed along with the seed, so each authority's chain must keep using its own
    // id.
    const OctStr ls1Next = genls(la1, ls1, HashName::SHA256);
    const OctStr ls2Next = genls(la2, ls2, HashName::SHA256);
    EXPECT_EQ(ls1Next, hex("BD8F57949B4B60800CC97DBC6CD73EDF"));
    EXPECT_EQ(ls2Next, hex("228C371780F1E0EC424659BBAEBC54A1"));
    EXPECT_EQ(genlv(genplv(la1, ls1Next, 6, SymmMode::AES_128_ECB), genplv(la2, ls2Next, 6, SymmMode::AES_128_ECB)),
              hex("38479FDA0B161A5357"));
}

TEST(Linkage, FieldsAndRefusals) {
    // The hash input expected below fills 32 octets: two for the padded LA id, sixteen for the
    // seed and fourteen zeros. The new seed is the first sixteen octets of the digest.
    const OctStr seed = hex("000102030405060708090A0B0C0D0E0F");
    // A one-byte LA id is padded to two.
    EXPECT_EQ(genls(hex("05"), seed, HashName::SHA256),
              generalHash(HashName::SHA256, hex("0005") + seed + hex("0000000000000000000000000000")).substr(0, 16));
    // Padding must be the same here as in genls, whichever cipher is used.
    EXPECT_EQ(genplv(hex("05"), seed, 7, SymmMode::SM4_ECB), genplv(hex("0005"), seed, 7, SymmMode::SM4_ECB));
    EXPECT_NE(genplv(hex("05"), seed, 7, SymmMode::SM4_ECB), genplv(hex("05"), seed, 7, SymmMode::AES_128_ECB));
    // A fresh seed is random and ignores the LA id.
    const OctStr fresh = genls(hex("010203"), OctStr(), HashName::SHA256);
    EXPECT_EQ(fresh.size(), 16u);
    // Two draws of sixteen random octets are equal with a chance of one in 2^128, so a match means
    // the output is not random.
    EXPECT_NE(fresh, genls(hex("010203"), OctStr(), HashName::SHA256));

    using test::expectCryptoError;
    // The call sits in a lambda so that the helper, not the test body, runs it and receives the
    // exception.
    expectCryptoError([&] { genls(hex("010203"), seed, HashName::SHA256); }, CryptoEValue::FAILURE, "Wrong LA ID");
    expectCryptoError([&] { genplv(hex("010203"), seed, 1, SymmMode::AES_128_ECB); }, CryptoEValue::FAILURE,
                      "Wrong LA ID");
    // The id is valid here, so the seed, one octet short of sixteen, is what gets refused.
    expectCryptoError([&] { genls(hex("01"), seed.substr(0, 15), HashName::SHA256); }, CryptoEValue::FAILURE,
                      "Failed to generate linking seed");
    const OctStr nine = hex("010203040506070809");
    // Equal inputs cancel under XOR; an all-zero result is returned as a normal value, not as an
    // error.
    EXPECT_EQ(genlv(nine, nine), hex("000000000000000000"));
    // One octet less and one octet more are both refused, so a longer input is not silently cut to
    // nine.
    expectCryptoError([&] { genlv(nine, nine.substr(0, 8)); }, CryptoEValue::FAILURE, "Failed to generate linking value");
    expectCryptoError([&] { genlv(nine, nine + hex("00")); }, CryptoEValue::FAILURE, "Failed to generate linking value");
}

}  // namespace
}  // namespace kovra
