// Curve groups and point conversions, ECDSA and SM2 signatures, checked against
// published vectors (RFC 6979, GB/T 32918.2) and against OpenSSL's own sign/verify.
#include <dlfcn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <atomic>
#include <set>

#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ecies.h"
#include "swcrypto/mod_inverse.h"
#include "swcrypto/ossl_ptr.h"
#include "test_util.h"

namespace {
// Counts calls that reach the definition of EC_POINT_is_on_curve below. Tests compare two
// readings, because key making and point decoding in other tests add to the same counter. It is
// atomic, so calls from several threads are not lost.
std::atomic<int> g_curveChecks{0};
}  // namespace

// OpenSSL's check of the curve equation, counted: this program's definition comes first for every
// caller, libcrypto's own calls included, which go through its symbol table.
extern "C" int EC_POINT_is_on_curve(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx) {
    using Check = int (*)(const EC_GROUP*, const EC_POINT*, BN_CTX*);
    // RTLD_NEXT finds the next definition in the search order after this one. Calling the function
    // by name here would recurse into this definition. The static local makes the lookup happen
    // once, on the first call.
    static const auto check = reinterpret_cast<Check>(dlsym(RTLD_NEXT, "EC_POINT_is_on_curve"));
    g_curveChecks.fetch_add(1);
    // OpenSSL answers 1 for on the curve, 0 for off it and -1 for an error, so a failed lookup is
    // reported as an error and not as a verdict on the point.
    return check == nullptr ? -1 : check(group, point, ctx);
}

namespace kovra {
namespace {

using test::hex;
constexpr auto kOk = VerifyResult::SUCCESS;
// The one refusal these tests expect from verification, whether the digest, a number's range, the
// form of R or the key is at fault. They do not tell the reasons apart.
constexpr auto kBad = VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE;

// SM2 is left out because loops over this list sign with ecdsaSign or use ECDSA's nonce, while SM2
// has its own sign and verify calls.
const EccCurve kEcdsaCurves[] = {EccCurve::NISTP256, EccCurve::NISTP384, EccCurve::BRAINPOOLP256R1,
                                 EccCurve::BRAINPOOLP384R1};

// The same key held for both sides, so that a signature made by one library can be checked by the
// other without converting keys in each test.
struct KeyPair {
    OctStr priv;
    EccCurvePoint pub;  // uncompressed
    EcKeyPtr key;       // OpenSSL's view of the same key
};

// An empty priv means a newly drawn key. The public point is always derived from priv, so the
// halves belong together. Failures are reported with EXPECT because gtest's ASSERT macros need a
// function that returns void.
KeyPair makeKey(EccCurve curve, OctStr priv = OctStr()) {
    KeyPair kp;
    kp.priv = priv.empty() ? newPrivKey(curve) : priv;
    kp.pub = getPublicFromOctStr(kp.priv, curve, SignType::UNCOMPRESSED);
    auto group = get_group(curve);
    kp.key.reset(EC_KEY_new());
    BnPtr d = OctStr2BN(kp.priv);
    EcPointPtr q = EccCurvePoint2EC_POINT(kp.pub, group.get(), nullptr);
    // The group must be set before the two halves, which are interpreted on it. Each setter stores
    // its own copy, so group, d and q can be freed when this function returns.
    EXPECT_EQ(EC_KEY_set_group(kp.key.get(), group.get()), 1);
    EXPECT_EQ(EC_KEY_set_private_key(kp.key.get(), d.get()), 1);
    EXPECT_EQ(EC_KEY_set_public_key(kp.key.get(), q.get()), 1);
    return kp;
}

// Decodes a point on the curve that it names. A point that cannot be decoded ends in a
// CryptoException, which the refusal tests rely on. The temporary group handle lives until the end
// of the full expression, so it covers the call.
EcPointPtr pointOf(const EccCurvePoint& p) { return EccCurvePoint2EC_POINT(p, get_group(p.curve).get(), nullptr); }

// A key pair with its decoded public point and private scalar, ready to sign and verify.
struct Signer {
    // Members are initialised in declaration order, so kp is complete before q and d read it.
    // Moving q or d above kp in the struct would read a key pair that does not exist yet.
    explicit Signer(EccCurve curve) : kp(makeKey(curve)), q(pointOf(kp.pub)), d(OctStr2BN(kp.priv)) {}
    KeyPair kp;
    EcPointPtr q;
    BnPtr d;
};

// Matches the digest to the curve: 48 octets of SHA-384 for a 48-octet curve, otherwise 32 octets
// of SHA-256, so nothing has to be cut off. LongDigestIsCutToTheOrder covers the other case.
OctStr digestFor(EccCurve curve, const OctStr& message) {
    return generalHash(curveWidth(curve) == 48 ? HashName::SHA384 : HashName::SHA256, message);
}

// OpenSSL's verdict on (r, s) where r is x(R) mod n.
bool opensslVerifies(const KeyPair& kp, const OctStr& digest, const OctStr& r, const OctStr& s) {
    EcdsaSigPtr sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes ownership of both numbers, hence release(): keeping them in their smart
    // pointers would free them twice.
    ECDSA_SIG_set0(sig.get(), OctStr2BN(r).release(), OctStr2BN(s).release());
    // ECDSA_do_verify returns 0 for a bad signature and -1 for an error. Comparing with 1 makes
    // both false, where a plain conversion to bool would turn -1 into true.
    return ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.get(), kp.key.get()) == 1;
}

// Gets ECDSA's r from any form of R, since x fills the first curveWidth octets in all of them. The
// reduction is needed because x is taken modulo the field prime p, which can exceed the order n:
// with n = 13, an x of 15 gives r = 2.
OctStr xModN(const EccSignature& sig) {
    auto group = get_group(sig.r.curve);
    BnPtr x = OctStr2BN(sig.r.point.substr(0, curveWidth(sig.r.curve)));
    BnCtxPtr ctx(BN_CTX_new());
    BN_nnmod(x.get(), x.get(), EC_GROUP_get0_order(group.get()), ctx.get());
    // BN2OctStr takes its width in bits, so a degree of 256 gives 32 octets with leading zeros
    // kept.
    return BN2OctStr(x.get(), EC_GROUP_get_degree(group.get()));
}

TEST(EcKeys, GroupsWidthsAndForms) {
    // A curve value cast from 7 gets the P-256 group. Comparing raw pointers also shows that
    // get_group hands out one shared group and does not build a new one for each call.
    EXPECT_EQ(get_group(static_cast<EccCurve>(7)).get(), get_group(EccCurve::NISTP256).get());
    for (EccCurve curve : {EccCurve::NISTP256, EccCurve::NISTP384, EccCurve::BRAINPOOLP256R1,
                           EccCurve::BRAINPOOLP384R1, EccCurve::SM2}) {
        const uint32_t w = curveWidth(curve);
        const OctStr d = newPrivKey(curve);
        // The private key keeps its leading zeros. Without padding, about one key in 256 on a
        // curve with an order close to a power of 256 would come out an octet short.
        ASSERT_EQ(d.size(), w);
        const auto full = getPublicFromOctStr(d, curve, SignType::UNCOMPRESSED);
        const auto comp = getPublicFromOctStr(d, curve, SignType::COMPRESSED);
        const auto xonly = getPublicFromOctStr(d, curve, SignType::X_ONLY);
        // The octets are x followed by y with no leading form octet, 64 of them for P-256. The
        // form travels in its own field.
        EXPECT_EQ(full.point.size(), 2 * w);
        EXPECT_EQ(full.form, EccCurvePointForm::UNCOMPRESSED);
        EXPECT_EQ(comp.point, full.point.substr(0, w));
        EXPECT_EQ(xonly.point, comp.point);
        EXPECT_EQ(xonly.form, EccCurvePointForm::X_ONLY);
        // The compressed form follows the parity of y.
        const bool odd = (full.point[2 * w - 1] & 1) != 0;
        // The last octet of the uncompressed point is the lowest one of y, so its low bit is y's
        // parity: an ending of 3B means odd and COMPRESSED_Y_1, an ending of 3A means even and
        // COMPRESSED_Y_0.
        EXPECT_EQ(comp.form, odd ? EccCurvePointForm::COMPRESSED_Y_1 : EccCurvePointForm::COMPRESSED_Y_0);
        // Compressed decodes back to the same point.
        auto group = get_group(curve);
        // The compressed point has lost y, so decoding has to recover it from x and the parity.
        // EC_POINT_cmp returns 0 for equal, 1 for different and -1 for an error, so comparing with
        // 0 also catches a failed comparison.
        EcPointPtr a = pointOf(comp), b = pointOf(full);
        EXPECT_EQ(EC_POINT_cmp(group.get(), a.get(), b.get(), nullptr), 0);
    }
}

TEST(EcKeys, ConversionRefusals) {
    auto group = get_group(EccCurve::NISTP256);
    const OctStr x = getPublicFromOctStr(newPrivKey(EccCurve::NISTP256), EccCurve::NISTP256, SignType::X_ONLY).point;
    using test::expectCryptoError;
    // An x alone fits two points, y and p - y, so there is no single point to return. This is
    // reported as INVALID_INPUT, while an x with no point on the curve, further down, is a
    // FAILURE.
    expectCryptoError([&] { pointOf({EccCurve::NISTP256, EccCurvePointForm::X_ONLY, x}); },
                      CryptoEValue::INVALID_INPUT, "X_Only recover is not supported");
    // Neither 1 nor 5 is a form that the decoder takes, and x itself is valid here, so the form
    // alone causes the refusal.
    for (int form : {1, 5}) {
        expectCryptoError([&] { pointOf({EccCurve::NISTP256, static_cast<EccCurvePointForm>(form), x}); },
                          CryptoEValue::INVALID_INPUT, "Invalid form");
    }
    // About half of all x values have no point on the curve: find a small one.
    bool sawOffCurve = false;
    // The candidates are fixed, so the search ends the same way in every run. It stops at the
    // first refused x, and an accepted one just moves it on.
    for (unsigned char v = 1; v < 40 && !sawOffCurve; ++v) {
        OctStr candidate;
        candidate.resize(32);
        // Octets are big-endian, so a small number goes into the last of the 32.
        candidate[31] = v;
        try {
            pointOf({EccCurve::NISTP256, EccCurvePointForm::COMPRESSED_Y_0, candidate});
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.code(), CryptoEValue::FAILURE);
            sawOffCurve = true;
        }
    }
    EXPECT_TRUE(sawOffCurve);
    // Uncompressed point with a wrong y.
    auto full = getPublicFromOctStr(newPrivKey(EccCurve::NISTP256), EccCurve::NISTP256, SignType::UNCOMPRESSED);
    // Octets 0 to 31 are x and 32 to 63 are y, so this changes y by one and leaves x alone. The
    // curve equation then fails, apart from a negligible chance of hitting the other root.
    full.point[63] ^= 1;
    EXPECT_THROW(pointOf(full), CryptoException);
    // The scalar 1 is valid although it is given as a single octet. The expected message shows
    // that it is the sign type that is refused.
    expectCryptoError([&] { getPublicFromOctStr(hex("01"), EccCurve::NISTP256, static_cast<SignType>(3)); },
                      CryptoEValue::INVALID_INPUT, "SignType not supported");
}

// Compressed points decode exactly as OpenSSL decodes them, on every curve: the same point for
// keys of both parities, and the same refusals for x values without a point (about half of all),
// x at or above p, and the edges 0 and p - 1, with either parity asked for.
TEST(EcKeys, DecompressionAgreesWithOpenSsl) {
    for (EccCurve curve : {EccCurve::NISTP256, EccCurve::SM2, EccCurve::BRAINPOOLP256R1, EccCurve::NISTP384}) {
        SCOPED_TRACE(static_cast<int>(curve));
        auto group = get_group(curve);
        const uint32_t w = curveWidth(curve);
        BnPtr p(BN_new());
        // Fetches just the field prime p, which the edge values below are built from. OpenSSL
        // accepts null for the coefficients that are not wanted.
        ASSERT_EQ(EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr), 1);
        // Ours against OpenSSL's own decoding of the same octets.
        int decoded = 0, refused = 0;
        // Decodes one x with both libraries and requires the same verdict, and the same point when
        // both accept. A failed ASSERT leaves just this lambda, so the surrounding loops carry on
        // with the next value.
        const auto check = [&](const OctStr& x, int yBit) {
            const auto form = yBit != 0 ? EccCurvePointForm::COMPRESSED_Y_1 : EccCurvePointForm::COMPRESSED_Y_0;
            OctStr octets = x;
            // OpenSSL expects the form as a leading octet, 02 for even y and 03 for odd. The cast
            // relies on the enum values being those octets.
            octets.insert(octets.begin(), static_cast<unsigned char>(form));
            EcPointPtr expected(EC_POINT_new(group.get()));
            const bool opensslOk =
                EC_POINT_oct2point(group.get(), expected.get(), octets.data(), octets.size(), nullptr) == 1;
            EcPointPtr ours;
            try {
                // When pointOf throws, ours stays null, and that is how a refusal is recognised
                // below.
                ours = pointOf({curve, form, x});
            } catch (const CryptoException& e) {
                EXPECT_EQ(e.code(), CryptoEValue::FAILURE);
            }
            ASSERT_EQ(ours != nullptr, opensslOk) << x.hexlify() << " parity " << yBit;
            if (ours) {
                EXPECT_EQ(EC_POINT_cmp(group.get(), ours.get(), expected.get(), nullptr), 0) << x.hexlify();
                ++decoded;
            } else {
                ++refused;
            }
        };
        for (int i = 0; i < 300; ++i) {
            // Each round checks an x known to have a point, which must decode, and a random x,
            // which may not.
            const auto full = getPublicFromOctStr(newPrivKey(curve), curve, SignType::UNCOMPRESSED);
            const int parity = full.point[2 * w - 1] & 1;
            check(full.point.substr(0, w), parity);
            // The other parity is the point's negation.
            EcPointPtr negated = pointOf(full);
            // Negation maps (x, y) to (x, p - y), and since p is odd the two roots have opposite
            // parity: with p = 23, y = 7 becomes 16. So the same x with the other parity must
            // decode to this point.
            ASSERT_EQ(EC_POINT_invert(group.get(), negated.get(), nullptr), 1);
            EcPointPtr other = pointOf({curve, parity != 0 ? EccCurvePointForm::COMPRESSED_Y_0
                                                           : EccCurvePointForm::COMPRESSED_Y_1,
                                        full.point.substr(0, w)});
            EXPECT_EQ(EC_POINT_cmp(group.get(), other.get(), negated.get(), nullptr), 0);
            // Random octets may have no point or lie at or above p. In either case the two
            // libraries have to agree.
            check(randomOctStr(w), i % 2);
        }
        BnPtr edge(BN_new());
        for (int delta : {0, 1, 2, 255}) {  // p, p + 1, p + 2, p + 255
            // Each delta counts from p, so edge is copied afresh every time. The sums still fit in
            // w octets, without which BN2OctStr would throw.
            ASSERT_EQ(BN_copy(edge.get(), p.get()) != nullptr && BN_add_word(edge.get(), delta) == 1, true);
            for (int yBit : {0, 1}) check(BN2OctStr(edge.get(), static_cast<int>(8 * w)), yBit);
        }
        // Depends on edge still holding p + 255 from the last pass above: p + 255 - 256 = p - 1.
        // Changing the last delta means changing this number too.
        ASSERT_EQ(BN_sub_word(edge.get(), 256), 1);  // p - 1
        for (int yBit : {0, 1}) {
            check(BN2OctStr(edge.get(), static_cast<int>(8 * w)), yBit);
            // Zero is a valid field element and may or may not have a point. The all-ones value on
            // the next line is above p, so it has to be refused.
            check(OctStr(OctStr::bytes_type(w, 0)), yBit);
            check(OctStr(OctStr::bytes_type(w, 0xff)), yBit);
        }
        // The 300 key points alone bring the count to 300, so going above it needs other accepted
        // values too.
        EXPECT_GT(decoded, 300);
        // About 150 of the 300 random values should be refused, with a standard deviation of about
        // 8.7, so a limit of 100 leaves ample room for chance. The edges at and above p add to the
        // count.
        EXPECT_GT(refused, 100);
    }
}

TEST(EcKeys, ScalarsAndRandomBytes) {
    // 65536 needs 17 bits, one more than the 16 asked for on the next line.
    BnPtr wide = OctStr2BN(hex("010000"));
    test::expectCryptoError([&] { BN2OctStr(wide.get(), 16); }, CryptoEValue::FAILURE, "Number wider than its field");
    // A wider field pads on the left: 32 bits give four octets, the first of them zero.
    EXPECT_EQ(BN2OctStr(wide.get(), 32), hex("00010000"));
    // A width of 7 bits, less than one octet, yields an empty string and not the error above,
    // although 65536 does not fit it either. This case is therefore decided before the fit is
    // checked.
    EXPECT_TRUE(BN2OctStr(wide.get(), 7).empty());
    EXPECT_TRUE(randomOctStr(0).empty());

    // Uniform bytes: over 256 draws of 16 bytes, first bytes fall in both halves.
    std::set<bool> highBit;
    // A uniform generator would leave one half empty with probability 2^-255, so a failure here is
    // not bad luck.
    for (int i = 0; i < 256; ++i) {
        const OctStr r = randomOctStr(16);
        ASSERT_EQ(r.size(), 16u);
        highBit.insert((r[0] & 0x80) != 0);
    }
    EXPECT_EQ(highBit.size(), 2u);
}

TEST(EcKeys, SignatureToOpenSsl) {
    auto group = get_group(EccCurve::NISTP256);
    const auto R = getPublicFromOctStr(newPrivKey(EccCurve::NISTP256), EccCurve::NISTP256, SignType::COMPRESSED);
    // s is a single octet on purpose: the conversion reads it as a number and does not need the
    // full 32.
    const EccSignature sig{R, hex("05")};
    BnPtr s(BN_new()), r(BN_new());
    EcPointPtr point(EC_POINT_new(group.get()));
    EccSignature2OSSL(sig, s.get(), group.get(), point.get(), r.get(), nullptr);
    EXPECT_EQ(BN2OctStr(r.get(), 256), R.point);
    EXPECT_TRUE(BN_is_word(s.get(), 5));
    // A new EC_POINT starts at infinity, so finding it there still shows that the conversion
    // delivered x and s without decoding the compressed R.
    EXPECT_TRUE(EC_POINT_is_at_infinity(group.get(), point.get()));  // untouched
}

TEST(EcKeys, PointCacheKeySeparatesCurveAndForm) {
    // Four octets are too short for a real x on these curves, which does not matter because a
    // cache key is built without decoding the point. All three points share the x, so just the
    // curve or the form can tell their keys apart.
    const OctStr x = hex("11223344");
    const EccCurvePoint a{EccCurve::NISTP256, EccCurvePointForm::COMPRESSED_Y_0, x};
    const EccCurvePoint b{EccCurve::NISTP256, EccCurvePointForm::COMPRESSED_Y_1, x};
    const EccCurvePoint c{EccCurve::BRAINPOOLP256R1, EccCurvePointForm::COMPRESSED_Y_0, x};
    // Points differing in parity are each other's negation. With equal keys, a cache would return
    // the wrong one of the two.
    EXPECT_NE(pointCacheKey(a), pointCacheKey(b));
    EXPECT_NE(pointCacheKey(a), pointCacheKey(c));
    // The key of a copy is the same, so it depends on the content of the point and not on its
    // address.
    EXPECT_EQ(pointCacheKey(a), pointCacheKey(EccCurvePoint{a}));
}

// RFC 6979 A.2.5 and A.2.6, message "sample": deterministic signatures made
// elsewhere verify with ours (R as x only).
TEST(Ecdsa, Rfc6979Vectors) {
    struct Case {
        EccCurve curve;
        HashName hash;
        const char *d, *r, *s;
    };
    const Case cases[] = {
        {EccCurve::NISTP256, HashName::SHA256, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
         "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
         "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
        {EccCurve::NISTP384, HashName::SHA384,
         "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
         "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
         "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    };
    for (const auto& c : cases) {
        const OctStr digest = generalHash(c.hash, test::ascii("sample"));
        const auto pub = getPublicFromOctStr(hex(c.d), c.curve, SignType::UNCOMPRESSED);
        EcPointPtr q = pointOf(pub);
        // The published signature gives r but not the parity of R, so x only is the form that can
        // be built from it.
        EccSignature sig{{c.curve, EccCurvePointForm::X_ONLY, hex(c.r)}, hex(c.s)};
        EXPECT_EQ(ecdsaVerify(sig, digest, q.get()), kOk);
        // The digest is altered in a copy, so that the later check of a changed s runs against the
        // good digest and isolates s.
        OctStr other = digest;
        other[0] ^= 1;
        EXPECT_EQ(ecdsaVerify(sig, other, q.get()), kBad);
        sig.s[5] ^= 1;
        EXPECT_EQ(ecdsaVerify(sig, digest, q.get()), kBad);
    }
}

// Our signatures in every R form verify with OpenSSL, and OpenSSL's verify with ours.
TEST(Ecdsa, InteroperatesWithOpenSslOnEveryCurveAndForm) {
    for (EccCurve curve : kEcdsaCurves) {
        SCOPED_TRACE(static_cast<int>(curve));
        const KeyPair kp = makeKey(curve);
        EcPointPtr q = pointOf(kp.pub);
        BnPtr d = OctStr2BN(kp.priv);
        const uint32_t w = curveWidth(curve);
        for (int round = 0; round < 3; ++round) {
            const OctStr digest = digestFor(curve, randomOctStr(40));
            for (SignType type : {SignType::X_ONLY, SignType::COMPRESSED, SignType::UNCOMPRESSED}) {
                const EccSignature sig = ecdsaSign(d.get(), curve, digest, type);
                // s is padded to the full width even when its value has leading zeros, so
                // signatures have a fixed size.
                ASSERT_EQ(sig.s.size(), w);
                ASSERT_EQ(sig.r.curve, curve);
                switch (type) {
                    case SignType::X_ONLY:
                        ASSERT_EQ(sig.r.form, EccCurvePointForm::X_ONLY);
                        ASSERT_EQ(sig.r.point.size(), w);
                        break;
                    case SignType::COMPRESSED:
                        ASSERT_TRUE(sig.r.form == EccCurvePointForm::COMPRESSED_Y_0 ||
                                    sig.r.form == EccCurvePointForm::COMPRESSED_Y_1);
                        ASSERT_EQ(sig.r.point.size(), w);
                        break;
                    case SignType::UNCOMPRESSED:
                        ASSERT_EQ(sig.r.form, EccCurvePointForm::UNCOMPRESSED);
                        ASSERT_EQ(sig.r.point.size(), 2 * w);
                        break;
                }
                // OpenSSL wants the number r and not a point, so R is first reduced to x mod n.
                // This works for the three forms alike.
                EXPECT_TRUE(opensslVerifies(kp, digest, xModN(sig), sig.s));
                EXPECT_EQ(ecdsaVerify(sig, digest, q.get()), kOk);
            }

            // OpenSSL's (r, s): x only, both compressed parities (only x is compared),
            // and R rebuilt in full, where exactly one root of y is the true R.
            EcdsaSigPtr theirs(ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), kp.key.get()));
            ASSERT_TRUE(theirs);
            // OpenSSL returns plain numbers without leading zeros, and the width of 8 * w bits
            // restores the fixed size that the point and s need.
            const OctStr r = BN2OctStr(ECDSA_SIG_get0_r(theirs.get()), static_cast<int>(8 * w));
            const OctStr s = BN2OctStr(ECDSA_SIG_get0_s(theirs.get()), static_cast<int>(8 * w));
            EXPECT_EQ(ecdsaVerify({{curve, EccCurvePointForm::X_ONLY, r}, s}, digest, q.get()), kOk);
            int fullMatches = 0;
            for (auto form : {EccCurvePointForm::COMPRESSED_Y_0, EccCurvePointForm::COMPRESSED_Y_1}) {
                const EccCurvePoint compressedR{curve, form, r};
                EXPECT_EQ(ecdsaVerify({compressedR, s}, digest, q.get()), kOk);
                auto group = get_group(curve);
                EcPointPtr R = pointOf(compressedR);  // x(R) = r: x below n in practice
                const auto fullR = EC_POINT2EccCurvePoint(R.get(), nullptr, group.get(), curve, nullptr,
                                                          SignType::UNCOMPRESSED);
                if (ecdsaVerify({fullR, s}, digest, q.get()) == kOk) ++fullMatches;
            }
            // The two candidates are R and its negation. A count of 0 would mean that the true R
            // is refused, and 2 that y is not compared at all.
            EXPECT_EQ(fullMatches, 1);
        }
    }
}

// A key object made once per key (the engine's cache) answers as the decoded point does, in every
// R form, and refuses a signature of another curve.
TEST(Ecdsa, KeyObjectAnswersAsThePoint) {
    for (EccCurve curve : kEcdsaCurves) {
        SCOPED_TRACE(static_cast<int>(curve));
        const Signer signer(curve);
        const OctStr digest = digestFor(curve, test::ascii("key object"));
        OctStr other = digest;
        other[3] ^= 1;
        for (SignType type : {SignType::X_ONLY, SignType::COMPRESSED, SignType::UNCOMPRESSED}) {
            const EccSignature sig = ecdsaSign(signer.d.get(), curve, digest, type);
            EXPECT_EQ(ecdsaVerify(sig, digest, signer.kp.key.get()), kOk);
            EXPECT_EQ(ecdsaVerify(sig, other, signer.kp.key.get()), kBad);
            // The point overload must refuse the same altered digest, so that both ways of passing
            // the key give one answer.
            EXPECT_EQ(ecdsaVerify(sig, other, signer.q.get()), kBad);
        }
    }
    const KeyPair p256 = makeKey(EccCurve::NISTP256);
    const KeyPair bp256 = makeKey(EccCurve::BRAINPOOLP256R1);
    const OctStr digest = digestFor(EccCurve::NISTP256, test::ascii("curves"));
    BnPtr d = OctStr2BN(p256.priv);
    const EccSignature sig = ecdsaSign(d.get(), EccCurve::NISTP256, digest, SignType::X_ONLY);
    // Both curves are 256 bits wide, so no length gives the mismatch away.
    EXPECT_EQ(ecdsaVerify(sig, digest, bp256.key.get()), kBad);
    // The cast selects the EC_KEY overload, since a bare nullptr would fit the EC_POINT one
    // equally well. A null key gives a refusal and no crash.
    EXPECT_EQ(ecdsaVerify(sig, digest, static_cast<const EC_KEY*>(nullptr)), kBad);
}

// More signers than a thread keeps key objects for, taking turns, with OpenSSL's signatures: each
// message verifies under its signer's point and under no other, and a point checked on the curve
// when it was decoded is not checked again as its signer's turn comes back.
TEST(Ecdsa, SignersTakingTurnsVerifyUnderTheirOwnPointsCheckedOnce) {
    // This block probes whether the counter sees libcrypto's own calls. Decoding an uncompressed
    // point makes OpenSSL check the curve equation. If libcrypto binds that call internally, the
    // reading does not move.
    const int before = g_curveChecks.load();
    {
        const auto group = get_group(EccCurve::NISTP256);
        const EcPointPtr g(EC_POINT_new(group.get()));
        // One form octet plus two coordinates of 32 octets each.
        unsigned char octets[65];
        ASSERT_EQ(EC_POINT_point2oct(group.get(), EC_GROUP_get0_generator(group.get()), POINT_CONVERSION_UNCOMPRESSED,
                                     octets, sizeof octets, nullptr), sizeof octets);
        ASSERT_EQ(EC_POINT_oct2point(group.get(), g.get(), octets, sizeof octets, nullptr), 1);
    }
    // Without this flag, a counter that is never reached would stay equal below and pass for proof
    // that no checks were repeated.
    const bool counted = g_curveChecks.load() > before;
    for (EccCurve curve : kEcdsaCurves) {
        SCOPED_TRACE(static_cast<int>(curve));
        const uint32_t w = curveWidth(curve);
        std::vector<Signer> signers;
        std::vector<OctStr> digests;
        std::vector<EccSignature> sigs;
        for (int i = 0; i < 6; ++i) {
            signers.emplace_back(curve);
            digests.push_back(digestFor(curve, randomOctStr(20)));
            EcdsaSigPtr theirs(ECDSA_do_sign(digests.back().data(), static_cast<int>(digests.back().size()),
                                             signers.back().kp.key.get()));
            ASSERT_TRUE(theirs);
            const int bits = static_cast<int>(8 * w);
            sigs.push_back({{curve, EccCurvePointForm::X_ONLY, BN2OctStr(ECDSA_SIG_get0_r(theirs.get()), bits)},
                            BN2OctStr(ECDSA_SIG_get0_s(theirs.get()), bits)});
        }
        // Read after all keys, points and signatures are made, because making them runs curve
        // checks of its own. From here on just the verifications can move the counter.
        const int checks = g_curveChecks.load();
        // Several rounds are needed because a signer has to come back after the others have had
        // their turn. Points are used in the order 0, 1, 1, 2, 2, 3 and so on up to 5, 0.
        for (int round = 0; round < 3; ++round)
            for (std::size_t i = 0; i < signers.size(); ++i) {
                EXPECT_EQ(ecdsaVerify(sigs[i], digests[i], signers[i].q.get()), kOk) << round << " " << i;
                // Takes the next signer's point, wrapping from 5 to 0. That point is the right one
                // in the next pass, so a key object mixed up between neighbours would show as a
                // wrong answer.
                EXPECT_EQ(ecdsaVerify(sigs[i], digests[i], signers[(i + 1) % signers.size()].q.get()), kBad)
                    << round << " " << i;
            }
        if (counted) {
            EXPECT_EQ(g_curveChecks.load(), checks);
        }
    }
    // The skip comes last, so the answers have already been checked and any failure among them is
    // still reported.
    if (!counted) GTEST_SKIP() << "OpenSSL's curve checks are not counted in this build: only the answers were checked";
}

TEST(Ecdsa, UncompressedRChecksY) {
    const Signer signer(EccCurve::NISTP256);
    const EC_POINT* q = signer.q.get();
    const BIGNUM* d = signer.d.get();
    const OctStr digest = digestFor(EccCurve::NISTP256, test::ascii("message"));
    EccSignature sig = ecdsaSign(d, EccCurve::NISTP256, digest, SignType::UNCOMPRESSED);
    ASSERT_EQ(ecdsaVerify(sig, digest, q), kOk);
    // Replace y by p - y: the other point with the same x (and so the same r).
    auto group = get_group(EccCurve::NISTP256);
    EcPointPtr R = pointOf(sig.r);
    ASSERT_EQ(EC_POINT_invert(group.get(), R.get(), nullptr), 1);
    sig.r = EC_POINT2EccCurvePoint(R.get(), nullptr, group.get(), EccCurve::NISTP256, nullptr, SignType::UNCOMPRESSED);
    // x, r and s are unchanged, so just a comparison of y can refuse this signature. The x-only
    // and compressed forms would accept it.
    EXPECT_EQ(ecdsaVerify(sig, digest, q), kBad);
    // An R off the curve is an invalid signature, not an error.
    sig.r.point[10] ^= 1;
    // Octet 10 belongs to x, which occupies 0 to 31, so y no longer fits. Decoding such a point
    // directly throws, as ConversionRefusals shows, but verification has to answer with a refusal.
    EXPECT_EQ(ecdsaVerify(sig, digest, q), kBad);
}

TEST(Ecdsa, OutOfRangeValuesFail) {
    const Signer signer(EccCurve::NISTP256);
    const EC_POINT* q = signer.q.get();
    const BIGNUM* d = signer.d.get();
    const OctStr digest = digestFor(EccCurve::NISTP256, test::ascii("m"));
    const EccSignature good = ecdsaSign(d, EccCurve::NISTP256, digest, SignType::X_ONLY);
    // Valid r and s lie in 1 to n - 1, so n is the first value above the range, and it is
    // congruent to 0.
    const OctStr n = BN2OctStr(get_order(EccCurve::NISTP256), 256);
    OctStr zeros;
    zeros.resize(32);
    // Zero and n both have no inverse modulo n, which verification needs from s.
    for (const OctStr& s : {zeros, n}) EXPECT_EQ(ecdsaVerify({good.r, s}, digest, q), kBad);
    EXPECT_EQ(ecdsaVerify({{EccCurve::NISTP256, EccCurvePointForm::X_ONLY, zeros}, good.s}, digest, q), kBad);
    EXPECT_EQ(ecdsaVerify({{EccCurve::NISTP256, EccCurvePointForm::X_ONLY, n}, good.s}, digest, q), kBad);
    // An unknown form is refused like any bad signature, although r and s are good. pointOf throws
    // for the same form.
    EXPECT_EQ(ecdsaVerify({{EccCurve::NISTP256, static_cast<EccCurvePointForm>(1), good.r.point}, good.s}, digest,
                          q),
              kBad);
    // When signing, the form is the caller's choice, so an unknown one is a usage error and
    // throws.
    test::expectCryptoError([&] { ecdsaSign(d, EccCurve::NISTP256, digest, static_cast<SignType>(5)); },
                            CryptoEValue::INVALID_INPUT, "SignType not supported");
}

TEST(Ecdsa, LongDigestIsCutToTheOrder) {
    // A SHA-384 digest on a P-256 key: only its first 32 bytes count.
    const Signer signer(EccCurve::NISTP256);
    const KeyPair& kp = signer.kp;
    const EC_POINT* q = signer.q.get();
    const BIGNUM* d = signer.d.get();
    const OctStr digest = generalHash(HashName::SHA384, test::ascii("long"));
    const EccSignature sig = ecdsaSign(d, EccCurve::NISTP256, digest, SignType::X_ONLY);
    // OpenSSL gets the first 32 octets and accepts, so signing must have cut the 48-octet digest
    // in the same way.
    EXPECT_TRUE(opensslVerifies(kp, digest.substr(0, 32), sig.r.point, sig.s));
    OctStr tail = digest;
    // Octet 40 lies beyond the 32 that count, so flipping all its bits must leave the signature
    // valid.
    tail[40] ^= 0xff;
    EXPECT_EQ(ecdsaVerify(sig, tail, q), kOk);
    EXPECT_EQ(ecdsaVerify(sig, digest.substr(0, 32), q), kOk);
}

// The inversion behind every signature with R as a point, against OpenSSL's on the orders of all
// curves: random values and the edges (1, 2, n - 1, powers of two, values with long runs of zero
// bits), and the refusals.
TEST(ModInverse, AgreesWithOpenSslOnEveryOrder) {
    BnCtxPtr ctx(BN_CTX_new());
    for (EccCurve curve : {EccCurve::NISTP256, EccCurve::NISTP384, EccCurve::BRAINPOOLP256R1,
                           EccCurve::BRAINPOOLP384R1, EccCurve::SM2}) {
        SCOPED_TRACE(static_cast<int>(curve));
        const BIGNUM* n = get_order(curve);
        std::vector<BnPtr> values;
        auto add = [&](BnPtr v) { values.push_back(std::move(v)); };
        for (BN_ULONG w : {1, 2, 3, 0x80}) {
            BnPtr v(BN_new());
            BN_set_word(v.get(), w);
            add(std::move(v));
        }
        // 63, 64 and 65 sit on both sides of a 64-bit word boundary. 2^255 is still below each of
        // these orders, because an odd number of 256 or more bits exceeds it.
        for (int bit : {63, 64, 65, 128, 255}) {
            BnPtr v(BN_new());
            BN_set_bit(v.get(), bit);
            add(std::move(v));
        }
        // n - 1 is its own inverse, as in 6 * 6 = 36 = 1 modulo 7.
        for (BN_ULONG minus : {1, 2}) {
            BnPtr v(BN_dup(n));
            BN_sub_word(v.get(), minus);
            add(std::move(v));
        }
        for (int i = 0; i < 2000; ++i) {
            BnPtr v(BN_new());
            BN_rand_range(v.get(), n);
            // Zero has no inverse and would fail the assertion below, so the unlikely zero draw is
            // dropped.
            if (!BN_is_zero(v.get())) add(std::move(v));
        }
        BnPtr ours(BN_new()), theirs(BN_new());
        for (const auto& v : values) {
            ASSERT_TRUE(modInverseVartime(ours.get(), v.get(), n)) << BN_bn2hex(v.get());
            // The orders are prime, so each nonzero value below n has exactly one inverse there,
            // and the two results can be compared directly.
            ASSERT_NE(BN_mod_inverse(theirs.get(), v.get(), n, ctx.get()), nullptr);
            ASSERT_EQ(BN_cmp(ours.get(), theirs.get()), 0) << BN_bn2hex(v.get());
        }
        BnPtr zero(BN_new());
        BN_zero(zero.get());
        EXPECT_FALSE(modInverseVartime(ours.get(), zero.get(), n));
        // n is congruent to 0, so it has to be refused as zero is.
        EXPECT_FALSE(modInverseVartime(ours.get(), n, n));
    }
    // Not invertible, even or too wide a modulus.
    BnPtr a(BN_new()), n(BN_new()), out(BN_new());
    // 6 and 9 share the factor 3, so no inverse exists.
    BN_set_word(a.get(), 6);
    BN_set_word(n.get(), 9);
    EXPECT_FALSE(modInverseVartime(out.get(), a.get(), n.get()));
    BN_set_word(n.get(), 10);
    // 3 does have an inverse modulo 10, namely 7 since 3 * 7 = 21, so this refusal is due to the
    // even modulus alone.
    BN_set_word(a.get(), 3);
    EXPECT_FALSE(modInverseVartime(out.get(), a.get(), n.get()));
    BN_set_bit(n.get(), 400);
    BN_set_bit(n.get(), 0);
    EXPECT_FALSE(modInverseVartime(out.get(), a.get(), n.get()));
}

// The variable-time inversion of a nonce k sees k b only, and the result is k^-1: here the inverter
// is one that records its input and answers with OpenSSL's inversion.
thread_local std::vector<BnPtr> seenByInverter;
// Has the parameters of modInverseVartime, so blindedInverse can take it as its inverter. It
// stores a copy of a, which is just lent for the call and may be overwritten afterwards. The list
// grows with each call until a test clears it.
bool recordingInverse(BIGNUM* out, const BIGNUM* a, const BIGNUM* n) {
    seenByInverter.emplace_back(BN_dup(a));
    BnCtxPtr ctx(BN_CTX_new());
    return BN_mod_inverse(out, a, n, ctx.get()) != nullptr;
}

TEST(ModInverse, TheNonceIsInvertedBlinded) {
    BnCtxPtr ctx(BN_CTX_new());
    for (EccCurve curve : kEcdsaCurves) {
        SCOPED_TRACE(static_cast<int>(curve));
        const auto group = get_group(curve);
        const BIGNUM* n = get_order(curve);
        // The Montgomery data for n belongs to the group: it must not be freed here, and group has
        // to outlive its use. The cast is there because blindedInverse takes a non-const pointer.
        auto* mont = const_cast<BN_MONT_CTX*>(EC_GROUP_get_mont_data(group.get()));
        BnPtr k(BN_new()), b(BN_new()), kinv(BN_new()), expected(BN_new()), blinded(BN_new());
        ASSERT_EQ(BN_rand_range(k.get(), n), 1);
        // k stays the same while b changes, so the result must not depend on b. The inverse of k
        // b, times b, is k^-1: modulo 7 with k = 3 and b = 2, k b is 6, its inverse is 6, and 6 *
        // 2 = 12 = 5, which is right since 3 * 5 = 15 = 1.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(BN_rand_range(b.get(), n), 1);
            // Cleared before each call, so the size check below counts the inversions of this call
            // alone.
            seenByInverter.clear();
            ASSERT_TRUE(blindedInverse(kinv.get(), k.get(), b.get(), mont, n, ctx.get(), recordingInverse));
            ASSERT_NE(BN_mod_inverse(expected.get(), k.get(), n, ctx.get()), nullptr);
            EXPECT_EQ(BN_cmp(kinv.get(), expected.get()), 0);
            ASSERT_EQ(seenByInverter.size(), 1u);
            ASSERT_EQ(BN_mod_mul(blinded.get(), k.get(), b.get(), n, ctx.get()), 1);
            // The inverter gets k b mod n as an ordinary residue, not in Montgomery form.
            EXPECT_EQ(BN_cmp(seenByInverter[0].get(), blinded.get()), 0);
        }
        // With the library's own inversion too.
        ASSERT_TRUE(blindedInverse(kinv.get(), k.get(), b.get(), mont, n, ctx.get()));
        // expected still holds k^-1 from the last pass, and k has not changed since.
        EXPECT_EQ(BN_cmp(kinv.get(), expected.get()), 0);
    }
}

// The nonce and the blinding factor depend on every input (the private key and the digest hedge k
// against a weak generator), differ from each other, and lie in [1, n).
TEST(Ecdsa, NonceAndBlindDependOnEveryInput) {
    BnCtxPtr ctx(BN_CTX_new());
    for (EccCurve curve : kEcdsaCurves) {
        SCOPED_TRACE(static_cast<int>(curve));
        const BIGNUM* n = get_order(curve);
        BnPtr d(BN_new()), otherD(BN_new());
        ASSERT_EQ(BN_rand_range(d.get(), n), 1);
        ASSERT_EQ(BN_rand_range(otherD.get(), n), 1);
        const OctStr digest = digestFor(curve, test::ascii("nonce"));
        const OctStr otherDigest = digestFor(curve, test::ascii("another"));
        // The remaining octets are zero in both arrays, so they differ in the third octet alone.
        // Even so small a change must give another k and b.
        unsigned char random[kNonceRandomBytes] = {1, 2, 3};
        unsigned char otherRandom[kNonceRandomBytes] = {1, 2, 4};
        struct Draw {
            const char* name;
            const BIGNUM* d;
            const OctStr* digest;
            // A pointer to the whole array keeps the length in its type, so *draw.random passes on
            // an array of exactly kNonceRandomBytes.
            const unsigned char (*random)[kNonceRandomBytes];
        };
        // Row order matters to the comparisons below: row 1 repeats row 0, and each later row
        // changes one input of row 0. A new row belongs at the end and should also change a single
        // input.
        const Draw draws[] = {{"base", d.get(), &digest, &random},
                              {"base again", d.get(), &digest, &random},
                              {"another key", otherD.get(), &digest, &random},
                              {"another digest", d.get(), &otherDigest, &random},
                              {"other random octets", d.get(), &digest, &otherRandom}};
        std::vector<BnPtr> ks, bs;
        for (const Draw& draw : draws) {
            SCOPED_TRACE(draw.name);
            BnPtr k(BN_new()), b(BN_new());
            ASSERT_TRUE(nonceAndBlind(k.get(), b.get(), n, draw.d, draw.digest->data(), draw.digest->size(),
                                      *draw.random, ctx.get()));
            for (const BIGNUM* v : {k.get(), b.get()}) {
                EXPECT_FALSE(BN_is_zero(v));
                EXPECT_LT(BN_cmp(v, n), 0);
            }
            // If b equalled k, the inverter would see k squared, which determines k up to its
            // sign.
            EXPECT_NE(BN_cmp(k.get(), b.get()), 0);
            ks.push_back(std::move(k));
            bs.push_back(std::move(b));
        }
        // Equal inputs give equal results, so the randomness comes solely from the octets passed
        // in and no hidden draw is made.
        EXPECT_EQ(BN_cmp(ks[0].get(), ks[1].get()), 0);
        EXPECT_EQ(BN_cmp(bs[0].get(), bs[1].get()), 0);
        // Starts at 2 to pass over the base row and its repeat.
        for (std::size_t i = 2; i < ks.size(); ++i) {
            EXPECT_NE(BN_cmp(ks[i].get(), ks[0].get()), 0) << draws[i].name;
            EXPECT_NE(BN_cmp(bs[i].get(), bs[0].get()), 0) << draws[i].name;
        }
    }
}

// Every signature draws its own nonce: the same digest signed again gives another R each time, and
// every signature verifies with OpenSSL.
TEST(Ecdsa, EachSignatureDrawsAFreshNonce) {
    for (EccCurve curve : kEcdsaCurves) {
        SCOPED_TRACE(static_cast<int>(curve));
        const KeyPair kp = makeKey(curve);
        BnPtr d = OctStr2BN(kp.priv);
        const OctStr digest = digestFor(curve, test::ascii("the same message"));
        // Holds x of R as hex. Nonces k and n - k share an x, so such a pair would count as a
        // repeat as well.
        std::set<std::string> rs;
        for (int i = 0; i < 40; ++i) {
            const EccSignature sig = ecdsaSign(d.get(), curve, digest, SignType::COMPRESSED);
            EXPECT_TRUE(opensslVerifies(kp, digest, xModN(sig), sig.s));
            rs.insert(sig.r.point.hexlify());
        }
        // Two different digests signed with one nonce are enough to compute the private key, so
        // even one repeat in 40 is a failure.
        EXPECT_EQ(rs.size(), 40u);
    }
}

// GB/T 32918.2 annex A example on the recommended curve: d, default identifier,
// message "message digest", published (r, s).
TEST(Sm2, StandardExampleVerifies) {
    const auto pub = getPublicFromOctStr(hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8"),
                                         EccCurve::SM2, SignType::UNCOMPRESSED);
    // The public key, Z and the message hash are compared with the published values before the
    // signature is tried, so a failure shows which step went wrong.
    EXPECT_EQ(pub.point.substr(0, 32), hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"));
    EcPointPtr q = pointOf(pub);
    const OctStr z = sm2ZValue(OctStr(), q.get(), EccCurve::SM2);
    EXPECT_EQ(z, hex("B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3"));
    EXPECT_EQ(generalHash(HashName::SM3, z + test::ascii("message digest")),
              hex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640"));
    const EccSignature sig{
        {EccCurve::SM2, EccCurvePointForm::X_ONLY, hex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3")},
        hex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA")};
    const OctStr message = test::ascii("message digest");
    EXPECT_EQ(sm2Verify(sig, message, q.get(), OctStr()), kOk);
    EXPECT_EQ(sm2Verify(sig, message, q.get(), test::ascii("1234567812345678")), kOk);
    // The identifier is hashed into Z and so into the signed digest, which is why another one
    // invalidates the signature.
    EXPECT_EQ(sm2Verify(sig, message, q.get(), test::ascii("ALICE123@YAHOO.COM")), kBad);
    EXPECT_EQ(sm2Verify(sig, test::ascii("message digesT"), q.get(), OctStr()), kBad);
    OctStr longId;
    // Z starts with the identifier's length in bits as a 16-bit number. 8192 octets are 65536
    // bits, one more than 65535, the largest value that fits. Verification answers with a refusal.
    longId.resize(8192);
    EXPECT_EQ(sm2Verify(sig, message, q.get(), longId), kBad);
    EccSignature shortR = sig;
    // Drops the first octet and leaves 31, which must end in a refusal and not in an exception.
    shortR.r.point = sig.r.point.substr(1);
    EXPECT_EQ(sm2Verify(shortR, message, q.get(), OctStr()), kBad);
}

// EVP_PKEY_set1_EC_KEY takes its own reference to the key, so kp keeps its own and the two can be
// freed in either order.
EvpPkeyPtr sm2Pkey(const KeyPair& kp) {
    EvpPkeyPtr pkey(EVP_PKEY_new());
    EXPECT_EQ(EVP_PKEY_set1_EC_KEY(pkey.get(), kp.key.get()), 1);
    return pkey;
}

TEST(Sm2, InteroperatesWithOpenSslEvp) {
    const KeyPair kp = makeKey(EccCurve::SM2);
    EcPointPtr q = pointOf(kp.pub);
    EvpPkeyPtr pkey = sm2Pkey(kp);
    const OctStr id = test::ascii("vehicle-7");
    const OctStr message = test::ascii("basic safety message");

    // Ours, checked by OpenSSL's EVP verification with the same identifier.
    const EccSignature sig = sm2Sign(kp.key.get(), EccCurve::SM2, message, id, SignType::X_ONLY);
    // An SM2 r is (e + x) mod n, with e the message hash, so it is a number and not the x of a
    // point. The X_ONLY form just carries it.
    EXPECT_EQ(sig.r.form, EccCurvePointForm::X_ONLY);
    EXPECT_EQ(sig.r.point.size(), 32u);
    {
        EcdsaSigPtr der(ECDSA_SIG_new());
        ECDSA_SIG_set0(der.get(), OctStr2BN(sig.r.point).release(), OctStr2BN(sig.s).release());
        // The DER form of two 32-octet numbers takes at most 72 octets: 35 for each with its
        // header and a possible leading zero, plus 2 for the sequence.
        unsigned char buf[80];
        // i2d_ECDSA_SIG moves this pointer past what it writes, so buf is kept for the start.
        unsigned char* p = buf;
        const int len = i2d_ECDSA_SIG(der.get(), &p);
        EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()), 1);
        // The identifier has to be set before the verification starts, because it is hashed ahead
        // of the message. md borrows pctx without owning it, and being declared later, md is
        // destroyed first.
        EvpMdCtxPtr md(EVP_MD_CTX_new());
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey.get()), 1);
        EXPECT_EQ(EVP_DigestVerify(md.get(), buf, static_cast<size_t>(len), message.data(), message.size()), 1);
    }
    // OpenSSL's, checked by ours.
    {
        EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()), 1);
        EvpMdCtxPtr md(EVP_MD_CTX_new());
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        ASSERT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey.get()), 1);
        unsigned char buf[80];
        // Goes in as the capacity of buf and comes back as the length of the signature, which
        // varies with the leading bits of r and s.
        size_t len = sizeof(buf);
        ASSERT_EQ(EVP_DigestSign(md.get(), buf, &len, message.data(), message.size()), 1);
        // d2i_ECDSA_SIG advances the pointer it is given, so it gets a copy of buf's address.
        const unsigned char* p = buf;
        EcdsaSigPtr der(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
        const EccSignature theirs{
            {EccCurve::SM2, EccCurvePointForm::X_ONLY, BN2OctStr(ECDSA_SIG_get0_r(der.get()), 256)},
            BN2OctStr(ECDSA_SIG_get0_s(der.get()), 256)};
        EXPECT_EQ(sm2Verify(theirs, message, q.get(), id), kOk);
        // The same signature fails under the default identifier, so the custom one really was part
        // of what was signed.
        EXPECT_EQ(sm2Verify(theirs, message, q.get(), OctStr()), kBad);
    }
}

TEST(Sm2, DefaultIdentifierAndFormRules) {
    const KeyPair kp = makeKey(EccCurve::SM2);
    EcPointPtr q = pointOf(kp.pub);
    const OctStr message = test::ascii("m");
    const OctStr defaultId = test::ascii(kSm2DefaultId);
    // The two checks run crosswise: signed without an identifier and verified with the default
    // spelled out, then the reverse. Each side therefore has to replace an empty identifier by
    // itself.
    const auto implicitDefault = sm2Sign(kp.key.get(), EccCurve::SM2, message, OctStr(), SignType::X_ONLY);
    EXPECT_EQ(sm2Verify(implicitDefault, message, q.get(), defaultId), kOk);
    const auto explicitDefault = sm2Sign(kp.key.get(), EccCurve::SM2, message, defaultId, SignType::X_ONLY);
    EXPECT_EQ(sm2Verify(explicitDefault, message, q.get(), OctStr()), kOk);
    EXPECT_EQ(sm2Verify(explicitDefault, message, q.get(), test::ascii("other")), kBad);
    // The SM2 signature contains the number r and no point R, so there is no y or parity to
    // encode, and both point forms are refused as invalid input.
    for (SignType type : {SignType::COMPRESSED, SignType::UNCOMPRESSED}) {
        test::expectCryptoError([&] { sm2Sign(kp.key.get(), EccCurve::SM2, message, OctStr(), type); },
                                CryptoEValue::INVALID_INPUT, "Chineses V2X can only generate X_Only signature");
    }
}

}  // namespace
}  // namespace kovra
