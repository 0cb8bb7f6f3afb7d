// Hashes, HMAC, KDF2 and key wrapping against published vectors: GB/T 32905 (SM3),
// RFC 4231 (HMAC), ANSI X9.63 (KDF2), IEEE 1609.2 ECIES (public SCMS crypto test
// vectors) and GB/T 32918.4 (SM2 encryption).
#include <openssl/hmac.h>

#include "swcrypto/ec_keys.h"
#include "swcrypto/ecies.h"
#include "test_util.h"

namespace kovra {
namespace {

using test::ascii;
using test::hex;

// Each result is compared with a fixed digest, so a wrong algorithm behind a HashName, or wrong
// padding, shows at once. The lengths are chosen for padding: 3 bytes, exactly one SM3 block, and
// nothing at all.
TEST(Hash, KnownDigests) {
    EXPECT_EQ(generalHash(HashName::SM3, ascii("abc")),
              hex("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"));
    // Sixteen copies of the 4-byte string give 64 bytes, a full SM3 block, so the padding has to
    // go into a second block.
    std::string abcd;
    for (int i = 0; i < 16; ++i) abcd += "abcd";
    EXPECT_EQ(generalHash(HashName::SM3, ascii(abcd)),
              hex("DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"));
    // Empty input is a valid message for generalHash and yields the digest of zero bytes. hmacSign
    // differs: it refuses an empty message.
    EXPECT_EQ(generalHash(HashName::SM3, OctStr()),
              hex("1AB21D8355CFA17F8E61194831E81A8F22BEC8C728FEFB747ED035EB5082AA2B"));
    EXPECT_EQ(generalHash(HashName::SHA256, OctStr()),
              hex("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
    EXPECT_EQ(generalHash(HashName::SHA384, OctStr()),
              hex("38B060A751AC96384CD9327EB1B1E36A21FDB71114BE07434C0CC7BF63F6E1DA274EDEBFE76F65FBD51AD2F14898B95B"));
    // The cast passes a value that generalHash must reject with an exception instead of falling
    // back to some default hash.
    test::expectCryptoError([] { generalHash(static_cast<HashName>(3), OctStr()); }, CryptoEValue::INVALID_INPUT,
                            "Unsupported hash name");
}

// RFC 4231 test cases 1 and 2.
TEST(Hmac, Rfc4231Vectors) {
    const OctStr key1 = hex("0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B");
    const OctStr tc1 = hex("B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7");
    // The last argument is the tag length in bytes. 32 asks for the whole SHA-256 output, so
    // nothing is cut off or filled before the comparison.
    EXPECT_EQ(hmacSign(HashName::SHA256, ascii("Hi There"), key1, 32), tc1);
    EXPECT_TRUE(hmacVerify(HashName::SHA256, ascii("Hi There"), tc1, key1, 32));
    EXPECT_EQ(hmacSign(HashName::SHA256, ascii("what do ya want for nothing?"), ascii("Jefe"), 32),
              hex("5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843"));
    EXPECT_EQ(hmacSign(HashName::SHA384, ascii("what do ya want for nothing?"), ascii("Jefe"), 48),
              hex("AF45D2E376484031617F78D2B58A6B1B9C7EF464F5A01B47E42EC3736322445E8E2240CA5E69E2C78B3239ECFAB21649"));
    // HMAC-SM3 agrees with OpenSSL's one-shot HMAC.
    unsigned char mac[32];
    unsigned int len = 0;
    // HMAC writes the tag into mac and its size into len, and SM3 fills the 32 bytes exactly. The
    // 8 is the byte count of "Hi There". The temporary from ascii lives until the end of the full
    // expression, so its data pointer stays valid during the call.
    HMAC(EVP_sm3(), key1.data(), static_cast<int>(key1.size()), ascii("Hi There").data(), 8, mac, &len);
    EXPECT_EQ(hmacSign(HashName::SM3, ascii("Hi There"), key1, 32), OctStr(mac, len));
}

// Signing and verifying treat bad input differently: hmacSign throws a crypto error, while
// hmacVerify returns false. Callers of hmacVerify therefore have to check its result, as no
// exception will stop them.
TEST(Hmac, TagLengthsAndRefusals) {
    const OctStr key = hex("0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B");
    const OctStr msg = ascii("Hi There");
    const OctStr full = hmacSign(HashName::SHA256, msg, key, 32);
    // A short tag is made by keeping the leftmost bytes of the full one, here bytes 0 to 15 of 32.
    EXPECT_EQ(hmacSign(HashName::SHA256, msg, key, 16), full.substr(0, 16));
    // A tag longer than the digest is filled at the front: for 40 bytes, 40 - 32 = 8 filler bytes
    // come first and the full MAC follows.
    OctStr padded;
    padded.resize(8);
    padded = padded + full;
    const OctStr long40 = hmacSign(HashName::SHA256, msg, key, 40);
    EXPECT_EQ(long40, padded);
    // hmacVerify refuses a tagLen of 40 even for the exact tag hmacSign returned for it, so
    // over-long tags can be produced but not verified.
    EXPECT_FALSE(hmacVerify(HashName::SHA256, msg, long40, key, 40));

    EXPECT_TRUE(hmacVerify(HashName::SHA256, msg, full.substr(0, 16), key, 16));
    EXPECT_TRUE(hmacVerify(HashName::SHA256, msg, full, key, 16));  // only the first tagLen bytes count
    // Nothing short authenticates: a zero tag length, an empty tag, a tag shorter than tagLen.
    EXPECT_FALSE(hmacVerify(HashName::SHA256, msg, full, key, 0));
    EXPECT_FALSE(hmacVerify(HashName::SHA256, msg, OctStr(), key, 16));
    EXPECT_FALSE(hmacVerify(HashName::SHA256, msg, full.substr(0, 8), key, 16));
    OctStr wrong = full;
    // Index 15 is the last byte that counts when tagLen is 16. This catches a comparison that
    // stops one byte early; a flip at index 16 would go unnoticed, since later bytes are ignored.
    wrong[15] ^= 1;
    EXPECT_FALSE(hmacVerify(HashName::SHA256, msg, wrong, key, 16));
    // The tag belongs to another message, and an empty message is one that hmacSign would throw
    // on. Here the answer is just false.
    EXPECT_FALSE(hmacVerify(HashName::SHA256, OctStr(), full, key, 32));
    EXPECT_FALSE(hmacVerify(static_cast<HashName>(9), msg, full, key, 32));

    // Two inputs are bad at once, the hash name and the empty message. The expected text shows
    // that the hash name is checked first.
    test::expectCryptoError([&] { hmacSign(static_cast<HashName>(9), OctStr(), key, 16); },
                            CryptoEValue::INVALID_INPUT, "Unsupported hash name");
    test::expectCryptoError([&] { hmacSign(HashName::SHA256, OctStr(), key, 16); }, CryptoEValue::INVALID_INPUT,
                            "HMAC ENC invalid parameters");
}

// ANSI X9.63 KDF vectors (SHA-256), as published with the SCMS crypto test vectors.
TEST(Kdf2, X963Vectors) {
    // All fields are hex. The length of key also sets how much output is requested, so a new row
    // needs at least 16 bytes there, or the macKey length computed below turns negative.
    struct Case {
        const char *ss, *kdp, *key;
    };
    const Case cases[] = {
        {"96c05619d56c328ab95fe84b18264b08725b85e33fd34f08", "", "443024c3dae66b95e6f5670601558f71"},
        {"96f600b73ad6ac5629577eced51743dd2c24c21b1ac83ee4", "", "b6295162a7804f5667ba9070f82fa522"},
        {"22518b10e70f2a3f243810ae3254139efbee04aa57c7af7d", "75eef81aa3041e33b80971203d2c0c52",
         "c498af77161cc59f2962b9a713e2b215152d139766ce34a776df11866a69bf2e52a13d9c7c6fc878c50c5ea0bc7b00e0da2447cfd8"
         "74f6cf92f30d0097111485500c90c3af8b487872d04685d14c8d1dc8d7fa08beb0ce0ababc11f0bd496269142d43525a78e5bc79a1"
         "7f59676a5706dc54d54d4d1f0bd7e386128ec26afc21"},
        {"7e335afa4b31d772c0635c7b0e06f26fcd781df947d2990a", "d65a4812733f8cdbcdfb4b2f4c191d87",
         "c0bd9e38a8f9de14c2acd35b2f3410c6988cf02400543631e0d6a4c1d030365acbf398115e51aaddebdc9590664210f9aa9fed770d"
         "4c57edeafa0b8c14f93300865251218c262d63dadc47dfa0e0284826793985137e0a544ec80abf2fdf5ab90bdaea66204012efe349"
         "71dc431d625cd9a329b8217cc8fd0d9f02b13f2f6b0b"},
    };
    for (const auto& c : cases) {
        const OctStr expected = hex(c.key);
        // Split at 16 bytes: symmKey is the head, macKey the rest.
        const KDFResult r = kdf2(HashName::SHA256, hex(c.ss), hex(c.kdp), 16, static_cast<int>(expected.size()) - 16);
        EXPECT_EQ(r.symmKey + r.macKey, expected);
        EXPECT_EQ(r.symmKey, expected.substr(0, 16));
    }
}

TEST(Kdf2, CounterIs32BitsWide) {
    const OctStr ss = hex("0102030405"), kdp = hex("AABB");
    // With a symmKey length of 0 the whole stream lands in macKey, so block i starts at byte (i -
    // 1) * 32. Asking for 257 blocks, 8224 bytes, takes the counter past what one byte can hold.
    const KDFResult r = kdf2(HashName::SHA256, ss, kdp, 0, 257 * 32);
    ASSERT_EQ(r.macKey.size(), 257u * 32);
    EXPECT_TRUE(r.symmKey.empty());
    // Each block is the hash of ss, then the counter as four big-endian bytes, then kdp. The
    // counter starts at 1, not 0.
    EXPECT_EQ(r.macKey.substr(0, 32), generalHash(HashName::SHA256, ss + hex("00000001") + kdp));
    // Block 256 carries counter 00 00 01 00, not a wrapped 00 00 00 00.
    EXPECT_EQ(r.macKey.substr(255 * 32, 32), generalHash(HashName::SHA256, ss + hex("00000100") + kdp));
    // SHA-384 needs one block for 16 + 32 bytes.
    EXPECT_EQ(kdf2(HashName::SHA384, ss, kdp, 16, 32).macKey,
              generalHash(HashName::SHA384, ss + hex("00000001") + kdp).substr(16, 32));
    // Asking for no output in either part is an error, not an empty result.
    test::expectCryptoError([&] { kdf2(HashName::SHA256, ss, kdp, 0, 0); }, CryptoEValue::FAILURE,
                            "ECIES failed - KDF2 failed");
}

// IEEE 1609.2 ECIES vectors #1-#4 of the public SCMS crypto test vectors (P-256, SHA-256).
TEST(Ecies, ScmsVectors) {
    const char* p11 = "A6B7B52554B4203F7E3ACFDB3A3ED8674EE086CE5906A7CAC2F8A398306D3BE9";
    const char* p12 = "05BED5F867B89F30FE5552DF414B65B9DD4073FC385D14921C641A145AA12051";
    // All fields are hex. v is passed as the ephemeral private key and k as the plaintext; r is
    // the private key used to decrypt. V depends on v alone: the first and third rows share v and
    // so expect the same Vx and Vy, although their recipients differ.
    struct Case {
        const char *v, *k, *p1, *r, *Rx, *Ry, *Vx, *Vy, *C, *T;
    };
    const Case cases[] = {
        {"1384C31D6982D52BCA3BED8A7E60F52FECDAB44E5C0EA166815A8159E09FFB42", "9169155B08B07674CBADF75FB46A7B0D", p11,
         "060E41440A4E35154CA0EFCB52412145836AD032833E6BC781E533BF14851085",
         "8C5E20FE31935F6FA682A1F6D46E4468534FFEA1A698B14B0B12513EED8DEB11",
         "1270FEC2427E6A154DFCAE3368584396C8251A04E2AE7D87B016FF65D22D6F9E",
         "F45A99137B1BB2C150D6D8CF7292CA07DA68C003DAA766A9AF7F67F5EE916828",
         "F6A25216F44CB64A96C229AE00B479857B3B81C1319FB2ADF0E8DB2681769729", "A6342013D623AD6C5F6882469673AE33",
         "80E1D85D30F1BAE4ECF1A534A89A0786"},
        {"D418760F0CB2DCB856BC3C7217AD3AA36DB6742AE1DB655A3D28DF88CBBF84E1", "9169155B08B07674CBADF75FB46A7B0D", p11,
         "060E41440A4E35154CA0EFCB52412145836AD032833E6BC781E533BF14851085",
         "8C5E20FE31935F6FA682A1F6D46E4468534FFEA1A698B14B0B12513EED8DEB11",
         "1270FEC2427E6A154DFCAE3368584396C8251A04E2AE7D87B016FF65D22D6F9E",
         "EE9CC7FBD9EDECEA41F7C8BD258E8D2E988E75BD069ADDCA1E5A38E534AC6818",
         "5AE3C8D9FE0B1FC7438F29417C240F8BF81C358EC1A4D0C6E98D8EDBCC714017", "DD530BE3BCD149E881E09F06E160F5A0",
         "06C1F0F5EAED453CAF78E01A3D16A001"},
        {"1384C31D6982D52BCA3BED8A7E60F52FECDAB44E5C0EA166815A8159E09FFB42", "687E9757DEBFD87B0C267330C183C7B6", p12,
         "DA5E1D853FCC5D0C162A245B9F29D38EB6059F0DB172FB7FDA6663B925E8C744",
         "8008B06FC4C9F9856048DA186E7DC390963D6A424E80B274FB75D12188D7D73F",
         "2774FB9600F27D7B3BBB2F7FCD8D2C96D4619EF9B4692C6A7C5733B5BAC8B27D",
         "F45A99137B1BB2C150D6D8CF7292CA07DA68C003DAA766A9AF7F67F5EE916828",
         "F6A25216F44CB64A96C229AE00B479857B3B81C1319FB2ADF0E8DB2681769729", "1F6346EDAEAF57561FC9604FEBEFF44E",
         "373C0FA7C52A0798EC36EADFE387C3EF"},
        {"4624A6F9F6BC6BD088A71ED97B3AEE983B5CC2F574F64E96A531D2464137049F", "687E9757DEBFD87B0C267330C183C7B6", p12,
         "DA5E1D853FCC5D0C162A245B9F29D38EB6059F0DB172FB7FDA6663B925E8C744",
         "8008B06FC4C9F9856048DA186E7DC390963D6A424E80B274FB75D12188D7D73F",
         "2774FB9600F27D7B3BBB2F7FCD8D2C96D4619EF9B4692C6A7C5733B5BAC8B27D",
         "121AA495C6B2C07A2B2DAEC36BD207D6620D7E6081050DF5DE3E9696868FCDCA",
         "46C31A1ABEA0BDDAAAAEFBBA3AFDBFF1AC8D196BC313FC130926810C05503950", "6CFD13B76436CD0DB70244FAE380CBA1",
         "C8BF18AC796B0B1D3A1256D3A91676C8"},
    };
    for (const auto& c : cases) {
        const EccCurvePoint R = test::uncompressed(EccCurve::NISTP256, c.Rx, c.Ry);
        // Passing v in explicitly makes the encryption deterministic, which is what allows V, C
        // and T to be compared with fixed values. A random ephemeral key would change all three on
        // each run.
        const EciesRtn out = eciesEnc(HashName::SHA256, R, hex(c.k), hex(c.v), false, hex(c.p1), 16);
        EXPECT_EQ(out.V.form, EccCurvePointForm::UNCOMPRESSED);
        // The point bytes are X followed by Y with no prefix byte, because the form is kept in its
        // own field.
        EXPECT_EQ(out.V.point, hex(std::string(c.Vx) + c.Vy));
        EXPECT_EQ(out.C, hex(c.C));
        EXPECT_EQ(out.T, hex(c.T));
        // Decryption gets the V, C and T just produced, with the same P1 and tag length as the
        // encryption. It returns the plaintext only if the tag matches.
        EXPECT_EQ(eciesDec(HashName::SHA256, out.V, out.C, out.T, hex(c.r), hex(c.p1), 16), hex(c.k));
    }
}

// GB/T 32918.4 annex A example on the recommended curve (C1 = V, C2 = C, C3 = T).
TEST(Ecies, Sm2EncryptionStandardExample) {
    const OctStr d = hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    const OctStr k = hex("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21");
    const auto R = getPublicFromOctStr(d, EccCurve::SM2, SignType::UNCOMPRESSED);
    // The text is 19 bytes, not a multiple of any block size, and the expected C is 19 bytes as
    // well: the ciphertext is as long as the message, without padding.
    const OctStr message = ascii("encryption standard");
    const EciesRtn out = eciesEnc(HashName::SM3, R, message, k, false, OctStr(), 32);
    // The leading 04 is the first byte of X, not an uncompressed-point prefix: the string is
    // exactly 64 bytes, 32 for X and 32 for Y.
    EXPECT_EQ(out.V.point, hex("04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                               "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"));
    EXPECT_EQ(out.C, hex("21886CA989CA9C7D58087307CA93092D651EFA"));
    EXPECT_EQ(out.T, hex("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"));
    EXPECT_EQ(eciesDec(HashName::SM3, out.V, out.C, out.T, d, OctStr(), 32), message);
    // The SM2 tag is the whole SM3 digest, whatever tagLen and P1 say.
    const EciesRtn other = eciesEnc(HashName::SM3, R, message, k, true, hex("0102"), 16);
    // The second call repeats k, so C and T can be compared directly. It asks for 16 bytes and
    // still has to give the same 32-byte tag.
    EXPECT_EQ(other.T, out.T);
    EXPECT_EQ(other.C, out.C);
}

TEST(Ecies, RoundTripsAndTampering) {
    // p1Len equals the digest size of the paired hash, 32 for SHA-256 and 48 for SHA-384. It is 0
    // for SM2, whose tag does not depend on P1.
    struct Case {
        EccCurve curve;
        HashName hash;
        uint32_t p1Len;
    };
    const Case cases[] = {{EccCurve::NISTP256, HashName::SHA256, 32},
                          {EccCurve::BRAINPOOLP256R1, HashName::SHA256, 32},
                          {EccCurve::NISTP384, HashName::SHA384, 48},
                          {EccCurve::SM2, HashName::SM3, 0}};
    for (const auto& c : cases) {
        // The same assertions run for each curve, so the trace adds the curve's number to a
        // failure message.
        SCOPED_TRACE(static_cast<int>(c.curve));
        const OctStr priv = newPrivKey(c.curve);
        // The recipient key is handed over compressed, so eciesEnc has to recover the full point
        // first, whichever form is requested for V.
        const auto pub = getPublicFromOctStr(priv, c.curve, SignType::COMPRESSED);
        const OctStr k = randomOctStr(16);
        const OctStr p1 = randomOctStr(c.p1Len);
        for (bool compress : {true, false}) {
            // The ephemeral key is drawn anew for each pass and from the recipient's curve, since
            // a scalar outside that curve's range is refused.
            const EciesRtn out = eciesEnc(c.hash, pub, k, newPrivKey(c.curve), compress, p1, 16);
            if (compress) {
                // Which of the two forms appears depends on the parity of Y, which varies with the
                // random ephemeral key, so both have to be accepted.
                EXPECT_TRUE(out.V.form == EccCurvePointForm::COMPRESSED_Y_0 ||
                            out.V.form == EccCurvePointForm::COMPRESSED_Y_1);
            } else {
                EXPECT_EQ(out.V.form, EccCurvePointForm::UNCOMPRESSED);
            }
            EXPECT_EQ(eciesDec(c.hash, out.V, out.C, out.T, priv, p1, 16), k);
            OctStr badC = out.C;
            badC[3] ^= 0x10;
            OctStr badT = out.T;
            badT[0] ^= 0x01;
            // The three pairs are a changed C, a changed T, and a T without its last byte, for
            // example 15 bytes instead of 16. All end in the same error, so a caller can't tell
            // which part was wrong. The elements must share one pair type for the braced list to
            // compile.
            for (const auto& bad : {std::pair{badC, out.T}, std::pair{out.C, badT},
                                    std::pair{out.C, out.T.substr(0, out.T.size() - 1)}}) {
                test::expectCryptoError([&] { eciesDec(c.hash, out.V, bad.first, bad.second, priv, p1, 16); },
                                        CryptoEValue::FAILURE,
                                        "ECIES failed - Tag mismatch");
            }
        }
    }
}

// The ephemeral private key must be a scalar 1 .. n-1 of the recipient's curve.
TEST(Ecies, EphemeralKeyOutOfRangeIsInvalidInput) {
    for (EccCurve curve : {EccCurve::NISTP256, EccCurve::SM2, EccCurve::NISTP384}) {
        SCOPED_TRACE(static_cast<int>(curve));
        const HashName hash = curve == EccCurve::SM2 ? HashName::SM3
                              : curve == EccCurve::NISTP384 ? HashName::SHA384
                                                            : HashName::SHA256;
        // P1 follows the same lengths as in the round-trip test. Its content doesn't matter here
        // as long as both sides use the same bytes.
        const OctStr p1(OctStr::bytes_type(curve == EccCurve::SM2 ? 0 : curve == EccCurve::NISTP384 ? 48 : 32, 0));
        const OctStr priv = newPrivKey(curve);
        const auto pub = getPublicFromOctStr(priv, curve, SignType::COMPRESSED);
        const OctStr k = randomOctStr(16);
        // Rounds the bit length of the order up to whole bytes: (256 + 7) / 8 = 32, and 48 for the
        // 384-bit order.
        const int bytes = (BN_num_bits(get_order(curve)) + 7) / 8;
        const OctStr n = BN2OctStr(get_order(curve), BN_num_bits(get_order(curve)));
        // Two separate copies are needed because BN_add_word and BN_sub_word change their argument
        // in place; the encoded n stays as it was. Both return 1 on success.
        BnPtr nPlus = OctStr2BN(n);
        BnPtr nMinus = OctStr2BN(n);
        ASSERT_EQ(BN_add_word(nPlus.get(), 1), 1);
        ASSERT_EQ(BN_sub_word(nMinus.get(), 1), 1);
        const OctStr zero(OctStr::bytes_type(static_cast<size_t>(bytes), 0));
        const OctStr tooLong(OctStr::bytes_type(static_cast<size_t>(bytes) + 1, 0xff));
        // Covers an empty key, 0, n, n + 1 and a value one byte too long. The n + 1 case matters
        // most: reduced modulo n it would become 1, a valid scalar, so this fails if the code
        // reduces the key instead of refusing it.
        for (const OctStr& v : {OctStr(), zero, n, BN2OctStr(nPlus.get(), 8 * bytes), tooLong}) {
            test::expectCryptoError([&] { eciesEnc(hash, pub, k, v, false, p1, 16); }, CryptoEValue::INVALID_INPUT,
                                    "eciesEnc: ephemeral private key out of range");
        }
        // n - 1 is the largest scalar allowed. It must encrypt and decrypt normally, which catches
        // a range check that is off by one at the top.
        const OctStr highest = BN2OctStr(nMinus.get(), 8 * bytes);
        const EciesRtn out = eciesEnc(hash, pub, k, highest, false, p1, 16);
        EXPECT_EQ(eciesDec(hash, out.V, out.C, out.T, priv, p1, 16), k);
    }
}

}  // namespace
}  // namespace kovra
