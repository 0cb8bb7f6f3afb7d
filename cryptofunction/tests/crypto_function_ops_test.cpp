// Every engine operation through the facade, over the software engine.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>

#include "engine_test_support.h"
#include "quern/exception.h"
#include "swcrypto/ossl_ptr.h"

namespace kovra::test {
namespace {

// Software engine that counts the calls the facade's own rules depend on.
struct SpyEngine : CryptoEngineSW {
    // Each override counts its call and then runs the software engine, so tests get real results
    // along with the counts.
    std::atomic<int> exportPublicCalls{0};
    std::atomic<int> verifyCalls{0};
    std::atomic<int> verifyHWCalls{0};
    std::atomic<int> eciesCalls{0};
    // P1 as the engine received it in the latest ECIES call, encrypting or decrypting. It shows
    // what the facade passed on, which can differ from what the caller gave.
    OctStr lastP1;

    EccCurvePoint exportPublicKey(const std::uint32_t& keyId, const EccCurve& curve, const bool& compressed) override
    {
        ++exportPublicCalls;
        return CryptoEngineSW::exportPublicKey(keyId, curve, compressed);
    }
    VerifyResult verify(const EccSignature& s, const OctStr& m, const EccCurvePoint& k, const OctStr& id) override
    {
        ++verifyCalls;
        return CryptoEngineSW::verify(s, m, k, id);
    }
    VerifyResult verifyHWAccel(const EccSignature& s, const OctStr& m, const EccCurvePoint& k,
                               const OctStr& id) override
    {
        ++verifyHWCalls;
        return CryptoEngineSW::verifyHWAccel(s, m, k, id);
    }
    EciesRtn eciesEncrypt(const HashName& h, const EccCurvePoint& R, const OctStr& k, const bool& c,
                          const std::uint32_t& t, const OctStr& P1, const OctStr& v) override
    {
        ++eciesCalls;
        lastP1 = P1;
        return CryptoEngineSW::eciesEncrypt(h, R, k, c, t, P1, v);
    }
    OctStr eciesDecrypt(const HashName& h, const std::uint32_t& id, const EccCurvePoint& V, const OctStr& C,
                        const OctStr& T, const std::uint32_t& t, const OctStr& P1) override
    {
        ++eciesCalls;
        lastP1 = P1;
        return CryptoEngineSW::eciesDecrypt(h, id, V, C, T, t, P1);
    }
};

// Builds a facade over a SpyEngine. The facade owns the engine through EnginePtr, and spy is a
// borrowed pointer that tests use to read the counters or to call the engine without going through
// the facade.
class FacadeTest : public ::testing::Test {
protected:
    // The configuration is a constructor argument because it is applied right here; derived
    // fixtures pass their own to the base.
    explicit FacadeTest(CryptoFunctionConfig config = swConfig())
    {
        spy = new SpyEngine();
        facade = std::make_unique<CryptoFunction>(CryptoFunction::EnginePtr(spy));
        facade->setConfig(config);
    }
    SpyEngine* spy;
    std::unique_ptr<CryptoFunction> facade;
};

// Field sizes differ: the two 384-bit curves use 48 octets per coordinate and the others 32, so
// tests take lengths from curveWidth instead of fixed numbers.
constexpr EccCurve kCurves[] = {EccCurve::NISTP256, EccCurve::NISTP384, EccCurve::BRAINPOOLP256R1,
                                EccCurve::BRAINPOOLP384R1, EccCurve::SM2};

// Reads the record straight from the key database, past the facade and engine, so a test can tell
// what was stored from what an export returns.
OctStr stored(std::uint32_t id)
{
    OctStr out;
    KeyDB::inst("")->getValue(id, out);
    return out;
}

// Serves for symmetric ids as well, since the tests use it after deleting either kind of key. An
// export that succeeds is reported as a failure, not just an unexpected message.
void expectKeyAbsent(CryptoFunction& facade, std::uint32_t id)
{
    try {
        facade.exportPrivateKey(id);
        ADD_FAILURE() << "key " << id << " still present";
    } catch (const SysException& e) {
        // rfind with position 0 matches only at the start of the text, so the message must begin
        // with this prefix and may go on after the id.
        EXPECT_EQ(std::string(e.what()).rfind("get key failed id : " + std::to_string(id), 0), 0u) << e.what();
    }
}

// ---- keys ------------------------------------------------------------------------------------------

TEST_F(FacadeTest, NewPrivateKeyIsStoredUnderItsSoftwareId)
{
    for (const EccCurve curve : kCurves) {
        const auto id = facade->newPrivateKey(curve, PrivateKeyType::SIGNING);
        // Software ids have the top bit set: 0x80000001 is one, 5 is not.
        EXPECT_NE(id & 0x80000000u, 0u);
        const OctStr key = stored(id);
        EXPECT_EQ(key.size(), curveWidth(curve));
        EXPECT_EQ(facade->exportPrivateKey(id).compare(key), 0);
        const auto compressed = facade->exportPublicKey(id, curve, true);
        EXPECT_EQ(compressed.point.size(), curveWidth(curve));
        EXPECT_TRUE(compressed.form == EccCurvePointForm::COMPRESSED_Y_0 ||
                    compressed.form == EccCurvePointForm::COMPRESSED_Y_1);
        const auto full = facade->exportPublicKey(id, curve, false);
        EXPECT_EQ(full.form, EccCurvePointForm::UNCOMPRESSED);
        EXPECT_EQ(full.point.size(), 2 * curveWidth(curve));
        // An uncompressed point is x followed by y with no leading format octet, as the form is
        // kept in its own field. On a 32-octet curve that is 64 octets, the first 32 of which
        // equal the compressed point.
        EXPECT_EQ(full.point.substr(0, curveWidth(curve)).compare(compressed.point), 0);
        facade->deletePrivateKey(id);
    }
}

TEST_F(FacadeTest, ImportedKeysAreStoredAsGivenUnderCfRecords)
{
    const OctStr key = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    const auto id = facade->importPrivateKey(key, EccCurve::NISTP256, PrivateKeyType::SIGNING);
    // The record holds the raw key octets, without any header or encoding, under "cf:" and the
    // decimal id.
    EXPECT_EQ(KeyDB::inst("")->get("cf:" + std::to_string(id)), std::string(key.begin(), key.end()));
    // RFC 6979 A.2.5 public key of that scalar.
    EXPECT_EQ(facade->exportPublicKey(id, EccCurve::NISTP256, false).point.hexlify(),
              "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
              "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    facade->deletePrivateKey(id);
}

// A key lent for one call serves under its id as an imported one (public key, signature) and is in
// no record of the key database until it is kept; deleted before, it leaves nothing behind.
TEST_F(FacadeTest, HeldKeysReachTheKeyDatabaseOnlyWhenKept)
{
    const OctStr key = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
    // Takes all key records at once. Comparing whole snapshots shows a stray record under another
    // id too, not just one under the id being tested.
    const auto records = [] { return KeyDB::inst("")->getPrefix(KeyDB::kKeyPrefix); };
    const auto before = records();
    const OctStr data = digestFor(EccCurve::NISTP256, ascii("lent for one message"));

    const auto kept = facade->holdPrivateKey(key, EccCurve::NISTP256, PrivateKeyType::SIGNING);
    // Holding a key reserves an id but writes no record, and hasPrivateKey still answers true for
    // it.
    EXPECT_EQ(records(), before);
    EXPECT_TRUE(facade->hasPrivateKey(kept));
    // RFC 6979 A.2.5 public key of that scalar.
    const auto publicKey = facade->exportPublicKey(kept, EccCurve::NISTP256, false);
    EXPECT_EQ(publicKey.point.hexlify(), "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
                                         "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    const auto signature = facade->sign(kept, EccCurve::NISTP256, data, SignType::X_ONLY, OctStr());
    EXPECT_EQ(facade->verify(signature, data, publicKey, OctStr()), VerifyResult::SUCCESS);
    // From here on the key has a record, so the deletion below has to remove that as well as the
    // held copy.
    facade->keepPrivateKey(kept);
    EXPECT_EQ(stored(kept).compare(key), 0);
    facade->deletePrivateKey(kept);
    expectKeyAbsent(*facade, kept);

    const auto dropped = facade->holdPrivateKey(key, EccCurve::NISTP256, PrivateKeyType::SIGNING);
    // The signature is not needed; the call shows that using a held key does not store it as a
    // side effect, which the last snapshot confirms.
    facade->sign(dropped, EccCurve::NISTP256, data, SignType::X_ONLY, OctStr());
    facade->deletePrivateKey(dropped);
    EXPECT_FALSE(facade->hasPrivateKey(dropped));
    expectKeyAbsent(*facade, dropped);
    // Its id is given back: another key may take it.
    EXPECT_EQ(KeyDB::inst("")->getNewKeyIdSequential(1, dropped), dropped);
    // Asking for the id above claimed it again, so it is released to leave the database as it was
    // found.
    KeyDB::inst("")->releaseKeyId(dropped);
    facade->keepPrivateKey(dropped);  // no longer held: nothing to write
    EXPECT_EQ(records(), before);
}

TEST_F(FacadeTest, DeletingOneKeyLeavesTheOthersAndKeysSurviveReopening)
{
    const auto a = facade->newPrivateKey(EccCurve::NISTP256, PrivateKeyType::SIGNING);
    const auto b = facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::ENCRYPTION);
    const auto s = facade->newSymmKey(SymmName::SM4_CCM_KEY);
    const OctStr keyB = stored(b);
    const OctStr keyS = stored(s);
    facade->deletePrivateKey(a);
    expectKeyAbsent(*facade, a);
    // Closes the database and opens it again at the same directory, so the keys found afterwards
    // come from stored records. The same facade goes on working across the change.
    KeyDB::reset();
    KeyDB::inst(keyDbDir());
    EXPECT_EQ(facade->exportPrivateKey(b).compare(keyB), 0);
    EXPECT_EQ(facade->exportSymmKey(s, SymmName::SM4_CCM_KEY).compare(keyS), 0);
    expectKeyAbsent(*facade, a);
    facade->deleteSymmKey(s, SymmName::SM4_CCM_KEY);
    expectKeyAbsent(*facade, s);
    facade->deletePrivateKey(b);
    // Deleting a key that is already gone is not an error, so clean-up code may delete twice.
    EXPECT_NO_THROW(facade->deletePrivateKey(b));
}

TEST_F(FacadeTest, SymmetricKeys)
{
    const auto fresh = facade->newSymmKey(SymmName::AES128_CCM_KEY);
    // Symmetric keys get ids marked by the same top bit as private keys.
    EXPECT_NE(fresh & 0x80000000u, 0u);
    EXPECT_EQ(facade->exportSymmKey(fresh, SymmName::AES128_CCM_KEY).size(), 16u);
    const OctStr key = hex("000102030405060708090A0B0C0D0E0F");
    const auto imported = facade->importSymmKey(key, SymmName::SM4_CCM_KEY);
    EXPECT_EQ(facade->exportSymmKey(imported, SymmName::SM4_CCM_KEY).compare(key), 0);
    facade->deleteSymmKey(fresh, SymmName::AES128_CCM_KEY);
    facade->deleteSymmKey(imported, SymmName::SM4_CCM_KEY);
}

// ---- signatures --------------------------------------------------------------------------------------

TEST_F(FacadeTest, SignAndVerifyOnEveryCurveAndForm)
{
    const OctStr message = ascii("a message to sign");
    for (const EccCurve curve : kCurves) {
        const auto id = facade->newPrivateKey(curve, PrivateKeyType::SIGNING);
        const OctStr data = digestFor(curve, message);
        const auto publicKey = facade->exportPublicKey(id, curve, true);
        // The type decides in which form the signature's R point is returned. SM2 accepts X_ONLY
        // alone, so the other two are added for the ECDSA curves only.
        std::vector<SignType> types{SignType::X_ONLY};
        if (curve != EccCurve::SM2)
            types = {SignType::X_ONLY, SignType::COMPRESSED, SignType::UNCOMPRESSED};
        for (const SignType type : types) {
            const EccSignature sig = facade->sign(id, curve, data, type, OctStr());
            // s is padded to the full width of the curve, so its length does not depend on its
            // value: always 32 or 48 octets here.
            EXPECT_EQ(sig.s.size(), curveWidth(curve));
            if (type == SignType::X_ONLY) {
                EXPECT_EQ(sig.r.form, EccCurvePointForm::X_ONLY);
                EXPECT_EQ(sig.r.point.size(), curveWidth(curve));
            }
            EXPECT_EQ(facade->verify(sig, data, publicKey, OctStr()), VerifyResult::SUCCESS)
                << static_cast<int>(curve) << "/" << static_cast<int>(type);
            OctStr tampered = data;
            // One changed bit in the signed data is enough. The outcome is a result code, not an
            // exception, because the input is well formed and only the signature does not match.
            tampered[0] ^= 1;
            EXPECT_EQ(facade->verify(sig, tampered, publicKey, OctStr()),
                      VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE);
        }
        facade->deletePrivateKey(id);
    }
}

TEST_F(FacadeTest, Sm2SignerIdTakesPartAndOnlyXOnlyIsAccepted)
{
    const auto id = facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING);
    const OctStr message = ascii("message digest");
    const OctStr alice = ascii("ALICE123@YAHOO.COM");
    const auto sig = facade->sign(id, EccCurve::SM2, message, SignType::X_ONLY, alice);
    const auto pub = facade->exportPublicKey(id, EccCurve::SM2, false);
    EXPECT_EQ(facade->verify(sig, message, pub, alice), VerifyResult::SUCCESS);
    // SM2 hashes the signer's id together with the message, so the same signature fails when
    // verified without the id it was made with.
    EXPECT_EQ(facade->verify(sig, message, pub, OctStr()), VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE);
    EXPECT_THROW(facade->sign(id, EccCurve::SM2, message, SignType::COMPRESSED, OctStr()), CryptoException);
    facade->deletePrivateKey(id);
}

TEST_F(FacadeTest, SignWithUnknownKeyFailsWithKeyDatabaseError)
{
    // The id looks like a software id but has no record, so the error is the key database's
    // SysException and not a CryptoException.
    EXPECT_THROW(facade->sign(0x80000001u, EccCurve::NISTP256, filled(32, 1), SignType::X_ONLY, OctStr()),
                 SysException);
}

class AcceleratedFacadeTest : public FacadeTest {
protected:
    // Static because it runs as an argument of the base constructor, before any member of the
    // fixture exists.
    static CryptoFunctionConfig accelerated()
    {
        auto c = swConfig();
        c.verifyHWAccelerator.activate = true;
        return c;
    }
    AcceleratedFacadeTest() : FacadeTest(accelerated()) {}
};

TEST_F(AcceleratedFacadeTest, VerifyGoesToTheAcceleratedEntry)
{
    const auto id = facade->newPrivateKey(EccCurve::NISTP256, PrivateKeyType::SIGNING);
    const Signed s = signWith(*spy, id, EccCurve::NISTP256, ascii("hello"));
    EXPECT_EQ(facade->verify(s.signature, s.message, s.publicKey, OctStr()), VerifyResult::SUCCESS);
    // With verifyHWAccelerator active, the facade sends the call to verifyHWAccel. The result
    // alone would not show this, since the software engine answers SUCCESS on that path as well.
    EXPECT_EQ(spy->verifyHWCalls.load(), 1);
    facade->deletePrivateKey(id);
}

// ---- HMAC, hash, random, points, X.509 ----------------------------------------------------------------

TEST_F(FacadeTest, HmacWithStoredAndRawKeys)
{
    // RFC 4231 test case 1.
    const OctStr key = filled(20, 0x0b);
    const OctStr message = ascii("Hi There");
    const std::string expected = "B0344C61D8DB38535CA8AFCEAF0BF12B881DC200C9833DA726E9376C2E32CFF7";
    // The RFC key has 20 octets although it is imported under an AES-128 name: import does not
    // check the length against the name, and the HMAC uses all 20.
    const auto id = facade->importSymmKey(key, SymmName::AES128_CCM_KEY);
    const OctStr tag = facade->hmacSign(HashName::SHA256, message, id, 32);
    EXPECT_EQ(tag.hexlify(), expected);
    // A shorter tag is the front part of the full one: 16 octets are the first 32 hex digits of
    // the expected value.
    EXPECT_EQ(facade->hmacSignRawKey(HashName::SHA256, message, key, 16).hexlify(), expected.substr(0, 32));
    EXPECT_TRUE(facade->hmacVerify(HashName::SHA256, message, tag, id, 32));
    EXPECT_TRUE(facade->hmacVerifyRawKey(HashName::SHA256, message, tag, key, 32));
    const auto other = facade->newSymmKey(SymmName::AES128_CCM_KEY);
    // A tag that does not match is answered with false; no exception is thrown for a wrong key or
    // a changed message.
    EXPECT_FALSE(facade->hmacVerify(HashName::SHA256, message, tag, other, 32));
    EXPECT_FALSE(facade->hmacVerifyRawKey(HashName::SHA256, ascii("Hi there"), tag, key, 32));
    facade->deleteSymmKey(id, SymmName::AES128_CCM_KEY);
    facade->deleteSymmKey(other, SymmName::AES128_CCM_KEY);
}

TEST_F(FacadeTest, HashRandomAndHsmIdentification)
{
    EXPECT_EQ(facade->hash(HashName::SM3, ascii("abc")).hexlify(),
              "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");
    EXPECT_EQ(facade->hash(HashName::SHA256, OctStr()).hexlify(),
              "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
    EXPECT_EQ(facade->random(12).size(), 12u);
    // Two honest 16-octet values agree with a chance of 1 in 2^128, so equality would mean that
    // the generator repeats itself.
    EXPECT_NE(facade->random(16).compare(facade->random(16)), 0);
    try {
        facade->getHedHsmIvd(IvdType{});
        ADD_FAILURE() << "no exception";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.code(), CryptoEValue::NOT_SUPPORTED);
        EXPECT_STREQ(e.what(), "getHedHsmIvd is only supported in HED.");
    }
}

TEST_F(FacadeTest, PointFormConversion)
{
    const auto id = facade->newPrivateKey(EccCurve::NISTP384, PrivateKeyType::SIGNING);
    const auto full = facade->exportPublicKey(id, EccCurve::NISTP384, false);
    const auto compressed = facade->exportPublicKey(id, EccCurve::NISTP384, true);
    const OctStr x = full.point.substr(0, 48);
    // The parity of y picks the compressed form, and y ends the point, so its lowest bit is in the
    // last octet: 0x3D is odd and gives COMPRESSED_Y_1.
    const auto yForm = (full.point.back() & 1) ? EccCurvePointForm::COMPRESSED_Y_1 : EccCurvePointForm::COMPRESSED_Y_0;
    const EccCurvePoint xOnly{EccCurve::NISTP384, EccCurvePointForm::X_ONLY, x};

    // An input point and the requested type, followed by the form and octets expected back.
    struct Case {
        EccCurvePoint in;
        SignType type;
        EccCurvePointForm form;
        OctStr point;
    };
    // Lists the conversions that can succeed. From a compressed point, UNCOMPRESSED has to recover
    // y from x and the parity, and must arrive at exactly the exported point. An x-only point can
    // only stay x-only.
    const Case cases[] = {
        {full, SignType::X_ONLY, EccCurvePointForm::X_ONLY, x},
        {full, SignType::COMPRESSED, yForm, x},
        {full, SignType::UNCOMPRESSED, EccCurvePointForm::UNCOMPRESSED, full.point},
        {compressed, SignType::X_ONLY, EccCurvePointForm::X_ONLY, x},
        {compressed, SignType::COMPRESSED, yForm, x},
        {compressed, SignType::UNCOMPRESSED, EccCurvePointForm::UNCOMPRESSED, full.point},
        {xOnly, SignType::X_ONLY, EccCurvePointForm::X_ONLY, x},
    };
    for (const Case& c : cases) {
        const auto out = facade->convEccCurvePointForm(c.in, c.type);
        EXPECT_EQ(out.curve, EccCurve::NISTP384);
        EXPECT_EQ(out.form, c.form) << static_cast<int>(c.in.form) << "->" << static_cast<int>(c.type);
        EXPECT_EQ(out.point.compare(c.point), 0);
    }
    // An x-only point does not say which of the two possible y values is meant, so neither form
    // that carries y can be built from it.
    expectCryptoError([&] { facade->convEccCurvePointForm(xOnly, SignType::COMPRESSED); },
                      CryptoEValue::INVALID_INPUT, "X_Only recover is not supported");
    expectCryptoError([&] { facade->convEccCurvePointForm(xOnly, SignType::UNCOMPRESSED); },
                      CryptoEValue::INVALID_INPUT, "X_Only recover is not supported");
    // The form of the input is checked even when only x is asked for, which could otherwise be
    // copied straight through.
    const EccCurvePoint badForm{EccCurve::NISTP384, static_cast<EccCurvePointForm>(1), x};
    expectCryptoError([&] { facade->convEccCurvePointForm(badForm, SignType::X_ONLY); }, CryptoEValue::INVALID_INPUT,
                      "Invalid form");
    expectCryptoError([&] { facade->convEccCurvePointForm(compressed, static_cast<SignType>(7)); },
                      CryptoEValue::INVALID_INPUT, "SignType not supported");
    // An unknown type is refused for a compressed input, but an uncompressed input comes back
    // unchanged. The outcome for a bad type thus depends on the form of the input.
    EXPECT_EQ(facade->convEccCurvePointForm(full, static_cast<SignType>(7)).point.compare(full.point), 0);
    // A truncated uncompressed point is refused rather than cut in the wrong place.
    const EccCurvePoint shortPoint{EccCurve::NISTP384, EccCurvePointForm::UNCOMPRESSED, full.point.substr(0, 95)};
    // A P-384 point needs 2 * 48 = 96 octets and this one has 95. Halving the length would give a
    // wrong x, so the length is checked against the curve.
    EXPECT_THROW(facade->convEccCurvePointForm(shortPoint, SignType::COMPRESSED), CryptoException);
    const EccCurvePoint empty{EccCurve::NISTP256, EccCurvePointForm::UNCOMPRESSED, OctStr()};
    EXPECT_THROW(facade->convEccCurvePointForm(empty, SignType::X_ONLY), CryptoException);
    facade->deletePrivateKey(id);
}

// Self-signed certificate of a stored P-256 key.
std::string selfSignedPem(CryptoFunction& facade, std::uint32_t keyId)
{
    const auto group = get_group(EccCurve::NISTP256);
    const BnPtr d = OctStr2BN(facade.exportPrivateKey(keyId));
    // The public point is rebuilt from the facade's own export, so the certificate also depends on
    // that export matching the private key.
    const EcPointPtr pub =
        EccCurvePoint2EC_POINT(facade.exportPublicKey(keyId, EccCurve::NISTP256, false), group.get(), nullptr);
    EcKeyPtr ec(EC_KEY_new());
    EC_KEY_set_group(ec.get(), group.get());
    EC_KEY_set_private_key(ec.get(), d.get());
    EC_KEY_set_public_key(ec.get(), pub.get());
    EvpPkeyPtr pkey(EVP_PKEY_new());
    // set1 takes a reference of its own, so ec keeps its ownership and both smart pointers can
    // release the key. The group, d and pub setters above copy their arguments.
    EVP_PKEY_set1_EC_KEY(pkey.get(), ec.get());
    X509Ptr cert(X509_new());
    // Keeps the low 16 bits of the id, which always fit a positive long: 0x80000005 gives serial
    // 5.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(keyId & 0xFFFF));
    // Valid from now for 60 seconds, long enough for the test that uses it.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60);
    // No subject is ever set, so subject and issuer are both the same empty name, as a self-signed
    // certificate requires.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_set_pubkey(cert.get(), pkey.get());
    // X509_sign returns the length of the signature and 0 on failure, so success is any value
    // above 0, not exactly 1.
    EXPECT_GT(X509_sign(cert.get(), pkey.get(), EVP_sha256()), 0);
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert.get());
    char* text = nullptr;
    // The pointer refers to the buffer inside the BIO, which has no terminating zero and is freed
    // on return. The string is therefore copied by length before that happens.
    const long len = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<std::size_t>(len));
}

TEST_F(FacadeTest, X509AndJwtSignatureChecks)
{
    const auto key = facade->newPrivateKey(EccCurve::NISTP256, PrivateKeyType::SIGNING);
    const auto otherKey = facade->newPrivateKey(EccCurve::NISTP256, PrivateKeyType::SIGNING);
    const std::string cert = selfSignedPem(*facade, key);
    const std::string other = selfSignedPem(*facade, otherKey);
    EXPECT_TRUE(facade->verifyX509(cert, cert));
    // Both certificates carry the same empty name, so comparing names cannot tell the signers
    // apart; the signature has to be checked against the key.
    EXPECT_FALSE(facade->verifyX509(cert, other));
    // A JWT signature is raw r || s over the caller's digest: the facade's x-only ECDSA signature.
    const OctStr digest = facade->hash(HashName::SHA256, ascii("eyJhbGciOiJFUzI1NiJ9.e30"));
    const EccSignature sig = facade->sign(key, EccCurve::NISTP256, digest, SignType::X_ONLY, OctStr());
    // The x-only form makes r exactly 32 octets, so joining it with the 32 of s gives the 64
    // octets of a raw signature.
    EXPECT_TRUE(facade->verifyJwtSignature(digest, cert, sig.r.point + sig.s));
    EXPECT_FALSE(facade->verifyJwtSignature(digest, other, sig.r.point + sig.s));
    facade->deletePrivateKey(key);
    facade->deletePrivateKey(otherKey);
}

TEST_F(FacadeTest, X509AndJwtChecksAnswerFalseForGarbage)
{
    // Input that cannot be parsed counts as a failed check: the answer is false, and no parse
    // error reaches the caller.
    EXPECT_FALSE(facade->verifyX509("not a certificate", "nor this"));
    EXPECT_FALSE(facade->verifyJwtSignature(filled(32, 1), "no signer", filled(64, 2)));
}

// ---- butterfly keys and implicit certificates ------------------------------------------------------------

TEST_F(FacadeTest, ButterflyPrivateAndPublicDerivationsAgree)
{
    for (const EccCurve curve : {EccCurve::NISTP256, EccCurve::SM2}) {
        const std::uint32_t w = curveWidth(curve);
        const auto cater = facade->newPrivateKey(curve, PrivateKeyType::SIGNING);
        const auto caterPub = facade->exportPublicKey(cater, curve, false);
        const OctStr ek = hex("F9FCE2371B4523C0A75FC352BA7EBD8D");
        const std::uint32_t i = 0x217D79E1;
        const std::uint32_t j = 0x11;
        // The holder derives from the private key and another party from the public point alone,
        // with the same ek, i, j and flag. Both add the same expansion value f, so the results
        // belong together: (d + f) * G = d * G + f * G.
        const auto cocoon = facade->genCocoonPrivateKey(cater, curve, ek, i, j, true);
        const auto cocoonPub = facade->genCocoonPublicKey(caterPub, ek, i, j, true);
        EXPECT_EQ(facade->exportPublicKey(cocoon, curve, false).point.compare(cocoonPub.point), 0);
        // Spells out the private side: the stored cocoon key is the cater key plus the expansion
        // value, added modulo the order of the curve.
        EXPECT_EQ(spy->scalarAddition(facade->exportPrivateKey(cater), spy->expansionFunction(ek, i, j, true, curve),
                                      curve)
                      .compare(facade->exportPrivateKey(cocoon)),
                  0);

        // r = 0 leaves the cocoon key; another r moves private and public key alike.
        const auto same = facade->genExplicitButterflyPrivateKey(cater, ek, i, j, true, filled(w, 0), curve);
        EXPECT_EQ(facade->exportPrivateKey(same).compare(facade->exportPrivateKey(cocoon)), 0);
        // One octet shorter than the width, so 31 octets here. The value is below 2^248 and thus
        // below the order of both curves, and it needs no reduction.
        const OctStr r = facade->random(w - 1);
        const auto explicitKey = facade->genExplicitButterflyPrivateKey(cater, ek, i, j, true, r, curve);
        // Adding r to the private key must equal adding r * G to the cocoon public key, which is
        // all the public derivation starts from.
        EXPECT_EQ(facade->exportPublicKey(explicitKey, curve, false).point.compare(
                      facade->genExplicitButterflyPublicKey(cocoonPub, r).point),
                  0);

        // Implicit certificate: the issuer's reconstruction values and the holder's key agree.
        const auto pca = facade->newPrivateKey(curve, PrivateKeyType::SIGNING);
        const auto pcaPub = facade->exportPublicKey(pca, curve, false);
        // The hash goes with the curve, SM3 for SM2 and SHA-256 for P-256, and every step that
        // follows must use the same one or the keys will not agree.
        const HashName h = curve == EccCurve::SM2 ? HashName::SM3 : HashName::SHA256;
        const OctStr certU = facade->genImplicitCertUReconVal(ascii("tbs"), ascii("issuer"), h);
        // certU is two digests joined, first that of the certificate data and then that of the
        // issuer: 32 + 32 = 64 octets.
        EXPECT_EQ(certU.compare(facade->hash(h, ascii("tbs")) + facade->hash(h, ascii("issuer"))), 0);
        // The scheme is ECQV. With e taken from certU, c the cocoon key and p the pca key, reconSk
        // is e * r + p and the holder computes e * c + reconSk = e * (c + r) + p. The public side
        // starts from reconPk = (c + r) * G and computes e * reconPk + p * G, the same key.
        const OctStr reconSk = facade->genImplicitPrivateKeyReconVal(r, pca, certU, curve, h);
        const auto reconPk = facade->genImplicitPublicKeyReconVal(cocoonPub, r);
        const auto implicitKey = facade->genImplicitPrivateKey(reconSk, cocoon, certU, curve, h);
        const auto expectedPub = facade->genImplicitButterflyPublicKey(reconPk, pcaPub, certU, h);
        EXPECT_EQ(facade->exportPublicKey(implicitKey, curve, false).point.compare(expectedPub.point), 0);
        // Does the cocoon step and the reconstruction in one call, starting from the cater key. It
        // must give the very key that the two separate calls gave.
        const auto implicitBf =
            facade->genImplicitButterflyPrivateKey(cater, ek, i, j, true, reconSk, certU, curve, h);
        EXPECT_EQ(facade->exportPrivateKey(implicitBf).compare(facade->exportPrivateKey(implicitKey)), 0);

        // Explicit reconstruction: k + reconSk, public K + reconSk * G.
        const auto explicitPriv = facade->genExplicitPrivateKey(r, cocoon, curve);
        EXPECT_EQ(facade->exportPublicKey(explicitPriv, curve, false).point.compare(
                      facade->genExplicitButterflyPublicKey(cocoonPub, r).point),
                  0);
        // Each private derivation stored its result as a new key with its own id, so the
        // intermediate keys have to be deleted as well.
        for (const auto id : {cater, cocoon, same, explicitKey, pca, implicitKey, implicitBf, explicitPriv})
            facade->deletePrivateKey(id);
    }
}

// ---- KDF, ciphers, ECIES -----------------------------------------------------------------------------------

TEST_F(FacadeTest, KdfKnownAnswer)
{
    // The last two arguments are the lengths of the two outputs: 16 gives a symmKey of 16 octets,
    // and 0 leaves macKey empty.
    const auto out = facade->kdf(HashName::SHA256, hex("96c05619d56c328ab95fe84b18264b08725b85e33fd34f08"), OctStr(),
                                 16, 0);
    EXPECT_EQ(out.symmKey.hexlify(), "443024C3DAE66B95E6F5670601558F71");
    EXPECT_TRUE(out.macKey.empty());
}

TEST_F(FacadeTest, SymmetricCiphersWithStoredAndRawKeys)
{
    const OctStr key = hex("E58D5C8F8C9ED9785679E08ABC7C8116");
    const OctStr iv = hex("A9F593C09EAEEA8BF0C1CF6A");
    const OctStr message = ascii("sixteen byte msg and some more");
    const auto id = facade->importSymmKey(key, SymmName::AES128_CCM_KEY);
    // One stored key serves both ciphers although it was imported under an AES name: the mode
    // passed to the call selects the cipher, and both take 16-octet keys.
    for (const SymmMode mode : {SymmMode::AES_128_CCM, SymmMode::SM4_CCM}) {
        const OctStr ct = facade->symmEncrypt(mode, message, id, iv, OctStr());
        // CCM does not pad, so the 30 octets of message stay 30 and the appended tag of 16 makes
        // 46.
        EXPECT_EQ(ct.size(), message.size() + 16);
        // With the same key and nonce CCM gives the same output, so the stored and raw key paths
        // can be compared octet by octet.
        EXPECT_EQ(ct.compare(facade->symmEncryptRawKey(mode, message, key, iv, OctStr())), 0);
        EXPECT_EQ(facade->symmDecrypt(mode, ct, id, iv, OctStr()).compare(message), 0);
        EXPECT_EQ(facade->symmDecryptRawKey(mode, ct, key, iv, OctStr()).compare(message), 0);
        OctStr forged = ct;
        forged[0] ^= 1;
        // A changed ciphertext fails the tag check and throws, so the caller never receives
        // altered plaintext.
        EXPECT_THROW(facade->symmDecrypt(mode, forged, id, iv, OctStr()), CryptoException);
    }
    facade->deleteSymmKey(id, SymmName::AES128_CCM_KEY);
}

TEST_F(FacadeTest, EciesRoundTripsAndEmptyP1BecomesDigestOfNothing)
{
    struct Case {
        EccCurve curve;
        HashName h;
        std::uint32_t tagLen;
    };
    // Pairs each curve with the hash and tag length it is used with: SM2 goes with SM3 and 32
    // octets, the others with SHA-256 and 16.
    for (const Case c : {Case{EccCurve::NISTP256, HashName::SHA256, 16u},
                         Case{EccCurve::BRAINPOOLP256R1, HashName::SHA256, 16u}, Case{EccCurve::SM2, HashName::SM3, 32u}}) {
        const EccCurve curve = c.curve;
        const HashName h = c.h;
        const std::uint32_t tagLen = c.tagLen;
        const auto rId = facade->newPrivateKey(curve, PrivateKeyType::ENCRYPTION);
        const auto R = facade->exportPublicKey(rId, curve, false);
        const OctStr k = hex("9169155B08B07674CBADF75FB46A7B0D");
        const auto enc = facade->eciesEncrypt(h, R, k, true, tagLen, OctStr(), OctStr());
        // The facade replaces an empty P1 by the hash of nothing before it calls the engine,
        // except with SM3, where it stays empty. The check has to come before the decryption,
        // which overwrites lastP1.
        EXPECT_EQ(spy->lastP1.compare(h == HashName::SM3 ? OctStr() : facade->hash(h, OctStr())), 0);
        EXPECT_EQ(facade->eciesDecrypt(h, rId, enc.V, enc.C, enc.T, tagLen, OctStr()).compare(k), 0);
        // A fresh ephemeral key each time, unless one is given.
        const auto again = facade->eciesEncrypt(h, R, k, true, tagLen, OctStr(), OctStr());
        EXPECT_NE(again.V.point.compare(enc.V.point), 0);
        const OctStr v = hex("1384C31D6982D52BCA3BED8A7E60F52FECDAB44E5C0EA166815A8159E09FFB42");
        // Giving v fixes the ephemeral key, so two encryptions of the same k agree in both C and
        // V.
        const auto fixed1 = facade->eciesEncrypt(h, R, k, true, tagLen, OctStr(), v);
        const auto fixed2 = facade->eciesEncrypt(h, R, k, true, tagLen, OctStr(), v);
        EXPECT_EQ(fixed1.C.compare(fixed2.C), 0);
        EXPECT_EQ(fixed1.V.point.compare(fixed2.V.point), 0);

        // Wrong tag, wrong key, unknown key: one answer.
        OctStr badTag = enc.T;
        badTag[0] ^= 1;
        const auto otherKey = facade->newPrivateKey(curve, PrivateKeyType::ENCRYPTION);
        // 0x80000003 has no record. Other operations report that as a SysException, but here it
        // becomes the same CryptoException as a wrong tag, so the caller cannot tell the cases
        // apart.
        for (const auto& idAndTag : {std::pair{rId, badTag}, std::pair{otherKey, enc.T}, std::pair{0x80000003u, enc.T}})
            expectCryptoError(
                [&] { facade->eciesDecrypt(h, idAndTag.first, enc.V, enc.C, idAndTag.second, tagLen, OctStr()); },
                CryptoEValue::FAILURE, "ECIES failed");
        facade->deletePrivateKey(rId);
        facade->deletePrivateKey(otherKey);
    }
}

TEST_F(FacadeTest, Sm2EncryptionRefusesP1AndOtherTagLengthsBeforeTheEngine)
{
    // This point need not lie on the curve, and key id 1 below need not exist: the parameters are
    // refused before either is looked at.
    const EccCurvePoint R{EccCurve::SM2, EccCurvePointForm::UNCOMPRESSED, filled(64, 1)};
    // The tag length is the accepted 32 here, so P1 is the only fault. The message shows the
    // rejected P1 in upper-case hex.
    expectCryptoError([&] { facade->eciesEncrypt(HashName::SM3, R, filled(16, 1), false, 32, OctStr{0xAB}, OctStr()); },
                      CryptoEValue::INVALID_INPUT, "SM2 Encryption does not use P1 parameter. P1: AB");
    expectCryptoError([&] { facade->eciesEncrypt(HashName::SM3, R, filled(16, 1), false, 16, OctStr(), OctStr()); },
                      CryptoEValue::INVALID_INPUT, "SM2 Encryption supports tagLen 32 only, not 16");
    expectCryptoError([&] { facade->eciesDecrypt(HashName::SM3, 1, R, filled(16, 1), filled(32, 1), 16, OctStr()); },
                      CryptoEValue::INVALID_INPUT, "SM2 Encryption supports tagLen 32 only, not 16");
    expectCryptoError(
        [&] { facade->eciesDecrypt(HashName::SM3, 1, R, filled(16, 1), filled(32, 1), 32, OctStr{0x01}); },
        CryptoEValue::INVALID_INPUT, "SM2 Encryption does not use P1 parameter. P1: 01");
    // Encryption and decryption were both refused in the facade, without a single ECIES call to
    // the engine.
    EXPECT_EQ(spy->eciesCalls.load(), 0);
}

// ---- linkage values ----------------------------------------------------------------------------------------

TEST_F(FacadeTest, LinkageValuesKnownAnswer)
{
    const OctStr la1 = hex("8E09");
    const OctStr la2 = hex("59CE");
    const OctStr ls1 = hex("4840ED221502D9AB6786BF68FBA9F210");
    const OctStr ls2 = hex("6B71A7EB5755F16E89981D2189A6DAEA");
    const OctStr plv1 = facade->genPreLinkageValue(la1, ls1, 8, SymmMode::AES_128_ECB);
    const OctStr plv2 = facade->genPreLinkageValue(la2, ls2, 8, SymmMode::AES_128_ECB);
    // The answer depends on both pre-linkage values, so it also checks the two calls above. Its 18
    // hex digits are 9 octets, the size of a pre-linkage value as well.
    EXPECT_EQ(facade->genLinkageValue(plv1, plv2).hexlify(), "688ACF70E25EC01F32");
    EXPECT_EQ(facade->genLinkageSeed(la1, ls1, HashName::SHA256).hexlify(), "BD8F57949B4B60800CC97DBC6CD73EDF");
    EXPECT_EQ(facade->genPreLinkageValue(la1, ls1, 8, SymmMode::SM4_ECB).size(), 9u);
    // AES_256_ECB is refused although it is an ECB mode: the seeds have 16 octets, which suits
    // AES-128 and SM4 but not the 32-octet key of AES-256.
    for (const SymmMode mode : {SymmMode::AES_256_ECB, SymmMode::AES_128_CCM, SymmMode::SM4_CCM})
        expectCryptoError([&] { facade->genPreLinkageValue(la1, ls1, 8, mode); }, CryptoEValue::INVALID_INPUT,
                          "Only ECB related modes are permitted");
}

// ---- trace lines -------------------------------------------------------------------------------------------

class TraceTest : public FacadeTest {
protected:
    // Static for the same reason as accelerated(): it is called before the fixture's base is
    // constructed.
    static CryptoFunctionConfig traced()
    {
        auto c = swConfig();
        c.enableTraceLog = true;
        return c;
    }
    TraceTest() : FacadeTest(traced()) {}

    // A few operations, among them some with secrets.
    void exercise()
    {
        // The same 16 octets twice, so a search for one half finds a leak of either half. The
        // leading 00 keeps the value below the order of P-256, which makes it a valid private key.
        const OctStr secretKey = hex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
        const auto id = facade->importPrivateKey(secretKey, EccCurve::NISTP256, PrivateKeyType::SIGNING);
        facade->sign(id, EccCurve::NISTP256, filled(32, 7), SignType::X_ONLY, OctStr());
        facade->exportPrivateKey(id);
        const auto s = facade->importSymmKey(hex("0FC6D1207101BA3E6C3D096E4657EA9A"), SymmName::SM4_CCM_KEY);
        facade->symmEncrypt(SymmMode::SM4_CCM, ascii("PLAINTEXT-SECRET"), s, filled(12, 0), OctStr());
        facade->deleteSymmKey(s, SymmName::SM4_CCM_KEY);
        facade->deletePrivateKey(id);
    }
};

TEST_F(TraceTest, NothingWhenTracingIsOffOrTheLoggerIsAboveTrace)
{
    {
        // Tracing is on in the configuration, but the logger drops everything below debug.
        quern_test::CapturedLog log(spdlog::level::debug);
        exercise();
        EXPECT_EQ(log.text().find("[Sign]"), std::string::npos);
        // Not only the lines are left out but also the work behind them: with trace lines written,
        // the same operations export a public key twice.
        EXPECT_EQ(spy->exportPublicCalls.load(), 0);
    }
    CryptoFunction quiet;  // tracing off in the configuration
    quiet.setConfig(swConfig());
    quern_test::CapturedLog log(spdlog::level::trace);
    quiet.hash(HashName::SHA256, ascii("x"));
    EXPECT_EQ(log.text().find("[Hash]"), std::string::npos);
}

TEST_F(TraceTest, LinesCarryNoSecrets)
{
    quern_test::CapturedLog log(spdlog::level::trace);
    exercise();
    const std::string text = log.text();
    for (const char* line : {"[Import private key]", "[Sign]", "[Sign RESULT]", "[Export private key]",
                             "[Import symmetric key]", "[Symmetric encrypt]", "[Delete private key]"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(spy->exportPublicCalls.load(), 2);  // import and sign results
    // find is case sensitive, so the secrets are spelled the way hexlify prints octets, in
    // upper-case hex. The plaintext is converted for the same reason.
    const std::vector<std::string> secrets{"00112233445566778899AABBCCDDEEFF", "0FC6D1207101BA3E6C3D096E4657EA9A",
                                           ascii("PLAINTEXT-SECRET").hexlify()};
    for (const std::string& secretText : secrets)
        EXPECT_EQ(text.find(secretText), std::string::npos) << secretText;
}

TEST_F(TraceTest, VerifyResultIsNamedAndFailuresLeaveNoResultLine)
{
    quern_test::CapturedLog log(spdlog::level::trace);
    const auto id = facade->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING);
    // Signs on the engine directly and not through the facade, so no "[Sign RESULT]" line enters
    // the log here. The last check relies on that.
    const Signed s = signWith(*spy, id, EccCurve::SM2, ascii("m"));
    facade->verify(s.signature, s.message, s.publicKey, OctStr());
    EXPECT_NE(log.text().find("[Verify RESULT] SUCCESS"), std::string::npos);
    // SM2 does not accept this type, so the call throws after its start and the result line must
    // not be written.
    EXPECT_THROW(facade->sign(id, EccCurve::SM2, filled(4, 1), SignType::UNCOMPRESSED, OctStr()), CryptoException);
    const std::string text = log.text();
    EXPECT_EQ(text.find("[Sign RESULT]"), std::string::npos);
    facade->deletePrivateKey(id);
}

}  // namespace
}  // namespace kovra::test
