// Software engine specifics: key records, the public-point cache, worker counts.
#include "engine_test_support.h"
#include "swcrypto/ossl_ptr.h"

namespace kovra::test {
namespace {

// Tests what belongs to the software engine alone: the records it writes to the key database, the
// future handed out when a verification cannot be queued, the number of workers, and the cache of
// decoded public keys. The cache tests watch two counters, pointDecodeCount and pointCacheEntries,
// around calls to verify. A rising decode count means that the cache did not serve the key.
// PointCacheTest owns the engine and remembers the ids of its keys; a test may replace the engine
// to get another cache size.
TEST(CryptoEngine, SaveKeyWritesTheCfRecord)
{
    auto engine = makeEngine();
    const OctStr octets = hex("0102030405");
    engine->saveKey({5u, octets});
    EXPECT_EQ(KeyDB::inst("")->get("cf:5"), std::string("\x01\x02\x03\x04\x05", 5));
    EXPECT_EQ(engine->exportSymmKey(5u, SymmName::AES128_CCM_KEY).compare(octets), 0);
    engine->deleteSymmKey(5u, SymmName::AES128_CCM_KEY);
    EXPECT_THROW(engine->exportPrivateKey(5u), SysException);
}

TEST(CryptoEngine, FailedFutureHoldsTheEnqueueFailure)
{
    auto future = CryptoEngine::genFailedFuture();
    // The exception is stored in the future and comes out only at get(), so callers learn of the
    // refusal as they would of a failed verification.
    expectCryptoError([&] { future.get(); }, CryptoEValue::FAILURE,
                      "Cannot enqueue message for verification. Too many verification request at the same time. "
                      "Ignoring current message");
}

TEST(CryptoEngine, WorkerCountFollowsTheCores)
{
    struct Case {
        std::uint32_t configured, hardware;
        bool accelerator;
        std::uint32_t expected;
    };
    // Without an accelerator the result is the smaller of configured and hardware, but at least 1;
    // with one it is the smaller of configured and hardware - 1, and 0 is allowed. So 8 on 4 cores
    // gives 4 or 3. Hardware 0 must not wrap in the subtraction: 3 on 0 gives 1 or 0. UINT32_MAX
    // catches arithmetic that overflows on the configured value.
    for (const Case c : {Case{0, 4, false, 1}, Case{8, 4, false, 4}, Case{3, 4, false, 3}, Case{8, 4, true, 3},
                         Case{0, 4, true, 0}, Case{3, 4, true, 3}, Case{3, 0, false, 1}, Case{3, 0, true, 0},
                         Case{UINT32_MAX, 4, true, 3}, Case{UINT32_MAX, 4, false, 4}})
        EXPECT_EQ(CryptoEngine::workerCount(c.configured, c.hardware, c.accelerator), c.expected)
            << c.configured << "/" << c.hardware << "/" << c.accelerator;
}

class PointCacheTest : public ::testing::Test {
protected:
    std::unique_ptr<CryptoEngineSW> engine = makeEngine();
    std::vector<std::uint32_t> keys;

    // Records each id it hands out, so TearDown deletes the key even when an ASSERT ends the test
    // early.
    std::uint32_t key(EccCurve curve)
    {
        keys.push_back(storedKey(*engine, curve));
        return keys.back();
    }
    void TearDown() override
    {
        // Runs on the engine current at the end of the test, which may not be the one that made
        // the keys. Ids must therefore mean the same to a later engine.
        for (const auto id : keys)
            engine->deletePrivateKey(id);
    }
};

TEST_F(PointCacheTest, KeyIsDecodedOnceUntilAFailedVerification)
{
    const auto id = key(EccCurve::NISTP256);
    const Signed s = signWith(*engine, id, EccCurve::NISTP256, ascii("one"));
    // Read after signing, so decodes made while preparing the signature are not counted.
    const auto before = engine->pointDecodeCount();
    EXPECT_EQ(engine->verify(s.signature, s.message, s.publicKey, OctStr()), VerifyResult::SUCCESS);
    EXPECT_EQ(engine->verify(s.signature, s.message, s.publicKey, OctStr()), VerifyResult::SUCCESS);
    EXPECT_EQ(engine->pointDecodeCount(), before + 1);
    // A failed verification drops the entry of the key it used. The count falls to 0, and the next
    // good verification has to decode again, which makes before + 2.
    EXPECT_EQ(engine->verify(s.signature, ascii("other"), s.publicKey, OctStr()),
              VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE);
    EXPECT_EQ(engine->pointCacheEntries(), 0u);
    EXPECT_EQ(engine->verify(s.signature, s.message, s.publicKey, OctStr()), VerifyResult::SUCCESS);
    EXPECT_EQ(engine->pointDecodeCount(), before + 2);
}

// d and n - d have the same x and opposite y: as compressed keys they differ only in the form.
TEST_F(PointCacheTest, KeysWithTheSameXNeverShareAnEntry)
{
    for (const EccCurve curve : {EccCurve::NISTP256, EccCurve::SM2}) {
        const auto id = key(curve);
        const BnPtr d = OctStr2BN(engine->exportPrivateKey(id));
        BnPtr negated(BN_new());
        // A private key d lies in 1..n-1, so n - d does too and is itself a valid key.
        ASSERT_EQ(BN_sub(negated.get(), get_order(curve), d.get()), 1);
        const auto negId = engine->importPrivateKey(BN2OctStr(negated.get(), 8 * static_cast<int>(curveWidth(curve))),
                                                    curve, PrivateKeyType::SIGNING);
        // Importing on the engine returns the id together with the key; the record that later
        // calls look up by id is written by this separate step.
        engine->saveKey(negId);
        keys.push_back(negId.first);
        const Signed a = signWith(*engine, id, curve, ascii("a"));
        const Signed b = signWith(*engine, negId.first, curve, ascii("b"));
        // The test says something only if the two keys really agree in x and differ in form, so
        // both are asserted first.
        ASSERT_EQ(a.publicKey.point.compare(b.publicKey.point), 0);
        ASSERT_NE(a.publicKey.form, b.publicKey.form);
        // The first round fills the cache and the second reads from it. If entries were looked up
        // by x alone, b would be checked under a's point and fail.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(engine->verify(a.signature, a.message, a.publicKey, OctStr()), VerifyResult::SUCCESS);
            EXPECT_EQ(engine->verify(b.signature, b.message, b.publicKey, OctStr()), VerifyResult::SUCCESS);
        }
    }
}

TEST_F(PointCacheTest, XOnlyKeyIsRefusedAndLeavesTheCacheAlone)
{
    const auto id = key(EccCurve::NISTP256);
    Signed s = signWith(*engine, id, EccCurve::NISTP256, ascii("x"));
    // Puts a good key in the cache first, so the later counts show that refused keys neither add
    // an entry nor push this one out.
    engine->verify(s.signature, s.message, s.publicKey, OctStr());
    const auto entries = engine->pointCacheEntries();
    s.publicKey.form = EccCurvePointForm::X_ONLY;
    expectCryptoError([&] { engine->verify(s.signature, s.message, s.publicKey, OctStr()); },
                      CryptoEValue::INVALID_INPUT, "X_Only recover is not supported");
    EXPECT_EQ(engine->pointCacheEntries(), entries);
    s.publicKey.form = EccCurvePointForm::UNCOMPRESSED;
    s.publicKey.point = filled(64, 0xFF);  // not on the curve
    EXPECT_THROW(engine->verify(s.signature, s.message, s.publicKey, OctStr()), CryptoException);
    EXPECT_EQ(engine->pointCacheEntries(), entries);
    // x = 1 has no point on P-256: its square root check is all that refuses it.
    s.publicKey.point = filled(32, 0x00);
    s.publicKey.point[31] = 1;
    for (const auto form : {EccCurvePointForm::COMPRESSED_Y_0, EccCurvePointForm::COMPRESSED_Y_1}) {
        s.publicKey.form = form;
        expectCryptoError([&] { engine->verify(s.signature, s.message, s.publicKey, OctStr()); },
                          CryptoEValue::FAILURE, "Point does not decode on the curve");
        EXPECT_EQ(engine->pointCacheEntries(), entries);
    }
}

// One thread checks signers in turn: each message is checked under the key given with it, on every
// curve and with the key compressed or not, also when decoded keys are dropped at once and a new
// one may take the old one's memory, and when they come back from the cache.
TEST_F(PointCacheTest, SignersTakingTurnsAreEachCheckedUnderTheKeyGiven)
{
    const auto curves = {EccCurve::NISTP256, EccCurve::NISTP384, EccCurve::BRAINPOOLP256R1, EccCurve::BRAINPOOLP384R1,
                         EccCurve::SM2};
    // With 0 each decoded key goes away after its call; with 1000 it stays for the next one.
    for (const std::uint32_t cacheSize : {0u, 1000u}) {
        auto config = swConfig();
        config.pkCacheSize = cacheSize;
        engine = makeEngine(config);
        for (const EccCurve curve : curves) {
            for (const bool compressed : {true, false}) {
                const Signed a = signWith(*engine, key(curve), curve, ascii("a"), compressed);
                const Signed b = signWith(*engine, key(curve), curve, ascii("b"), compressed);
                const auto where = [&] {
                    return ::testing::Message() << cacheSize << " " << static_cast<int>(curve) << " " << compressed;
                };
                for (int round = 0; round < 3; ++round) {
                    // Twice each: the second time the key comes from the cache when there is one.
                    for (const Signed* s : {&a, &a, &b, &b})
                        EXPECT_EQ(engine->verify(s->signature, s->message, s->publicKey, OctStr()),
                                  VerifyResult::SUCCESS)
                            << where();
                    // Both signers are in use by now, so this fails only if the key given is the
                    // one applied, not the one used last. The failure also evicts that key, so
                    // each round starts with a fresh decode.
                    EXPECT_EQ(engine->verify(a.signature, a.message, b.publicKey, OctStr()),
                              VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE)
                        << where();
                    EXPECT_EQ(engine->verify(b.signature, b.message, a.publicKey, OctStr()),
                              VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE)
                        << where();
                }
            }
        }
    }
}

TEST_F(PointCacheTest, CapacityComesFromTheConfiguration)
{
    auto config = swConfig();
    config.pkCacheSize = 1;
    engine = makeEngine(config);
    const Signed a = signWith(*engine, key(EccCurve::NISTP256), EccCurve::NISTP256, ascii("a"));
    const Signed b = signWith(*engine, key(EccCurve::NISTP256), EccCurve::NISTP256, ascii("b"));
    const auto before = engine->pointDecodeCount();
    // With room for one entry, b displaces a and a must be decoded again: three calls, three
    // decodes.
    for (const Signed* s : {&a, &b, &a})
        EXPECT_EQ(engine->verify(s->signature, s->message, s->publicKey, OctStr()), VerifyResult::SUCCESS);
    EXPECT_EQ(engine->pointCacheEntries(), 1u);
    EXPECT_EQ(engine->pointDecodeCount(), before + 3);

    config.pkCacheSize = 0;  // no cache at all
    engine = makeEngine(config);
    // The signature came from a key made through the previous engine; verification needs only the
    // public key, so it still holds.
    EXPECT_EQ(engine->verify(a.signature, a.message, a.publicKey, OctStr()), VerifyResult::SUCCESS);
    EXPECT_EQ(engine->verify(a.signature, a.message, a.publicKey, OctStr()), VerifyResult::SUCCESS);
    EXPECT_EQ(engine->pointCacheEntries(), 0u);
    // An absolute count works here because the counter belongs to the engine and this one is new.
    EXPECT_EQ(engine->pointDecodeCount(), 2u);
}

}  // namespace
}  // namespace kovra::test
