// The software engine's signing keys: built once per key and reused, read again once the key
// database changed a key, never used after their key went. Signatures are checked by OpenSSL.
#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "quern/exception.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ossl_ptr.h"

namespace kovra::test {
namespace {

// OpenSSL's verdict on a signature of the engine (R as x only, or as a point for ECDSA).
bool opensslVerifies(const Signed& s)
{
    const EccCurve curve = s.publicKey.curve;
    const auto group = get_group(curve);
    const EcPointPtr q = EccCurvePoint2EC_POINT(s.publicKey, group.get(), nullptr);
    EcKeyPtr key(EC_KEY_new());
    if (EC_KEY_set_group(key.get(), group.get()) != 1 || EC_KEY_set_public_key(key.get(), q.get()) != 1)
        return false;
    const int bits = EC_GROUP_get_degree(group.get());
    BnPtr r = OctStr2BN(s.signature.r.point.substr(0, static_cast<OctStr::size_type>(bits / 8)));
    BnCtxPtr ctx(BN_CTX_new());
    BN_nnmod(r.get(), r.get(), EC_GROUP_get0_order(group.get()), ctx.get());
    EcdsaSigPtr sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), r.release(), OctStr2BN(s.signature.s).release());
    if (curve != EccCurve::SM2)
        return ECDSA_do_verify(s.message.data(), static_cast<int>(s.message.size()), sig.get(), key.get()) == 1;
    unsigned char der[80];
    unsigned char* p = der;
    const int len = i2d_ECDSA_SIG(sig.get(), &p);
    EvpPkeyPtr pkey(EVP_PKEY_new());
    EVP_PKEY_set1_EC_KEY(pkey.get(), key.get());
    EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), kSm2DefaultId, sizeof(kSm2DefaultId) - 1);
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey.get()) == 1 &&
           EVP_DigestVerify(md.get(), der, static_cast<size_t>(len), s.message.data(), s.message.size()) == 1;
}

Signed signAs(CryptoEngineSW& engine, std::uint32_t keyId, EccCurve curve, SignType type, const OctStr& message)
{
    Signed out;
    out.message = digestFor(curve, message);
    out.signature = engine.sign(keyId, curve, out.message, type, OctStr());
    out.publicKey = engine.exportPublicKey(keyId, curve, false);
    return out;
}

struct KeyCase {
    const char* name;
    EccCurve curve;
    SignType type;
};
const KeyCase kKeyCases[] = {{"P-256, R as x", EccCurve::NISTP256, SignType::X_ONLY},
                             {"P-256, R as a point", EccCurve::NISTP256, SignType::COMPRESSED},
                             {"P-384, R as a point", EccCurve::NISTP384, SignType::UNCOMPRESSED},
                             {"SM2", EccCurve::SM2, SignType::X_ONLY}};

TEST(SigningKeys, AKeyIsBuiltOnceForItsSignatures)
{
    auto engine = makeEngine();
    for (const auto& c : kKeyCases) {
        SCOPED_TRACE(c.name);
        const auto id = storedKey(*engine, c.curve);
        const auto before = engine->signingKeyBuildCount();
        for (int i = 0; i < 4; ++i)
            EXPECT_TRUE(opensslVerifies(signAs(*engine, id, c.curve, c.type, ascii("message"))));
        EXPECT_EQ(engine->signingKeyBuildCount(), before + 1);
        engine->deletePrivateKey(id);
    }
}

// What happens to a held key, by case: every change of its record is seen at the next signature.
TEST(SigningKeys, AChangedOrRemovedKeyIsNeverUsed)
{
    auto engine = makeEngine();
    auto other = makeEngine();
    for (const auto& c : kKeyCases) {
        SCOPED_TRACE(c.name);
        // Removed by this engine or by another one on the same key database.
        for (CryptoEngineSW* remover : {engine.get(), other.get()}) {
            const auto id = storedKey(*engine, c.curve);
            signAs(*engine, id, c.curve, c.type, ascii("held"));
            remover->deletePrivateKey(id);
            const OctStr digest = digestFor(c.curve, ascii("gone"));
            EXPECT_THROW(engine->sign(id, c.curve, digest, c.type, OctStr()), SysException);
        }
        // Replaced under the same id: the new key signs.
        const auto id = storedKey(*engine, c.curve);
        const Signed first = signAs(*engine, id, c.curve, c.type, ascii("first"));
        other->saveKey({id, newPrivKey(c.curve)});
        const Signed second = signAs(*engine, id, c.curve, c.type, ascii("second"));
        EXPECT_NE(first.publicKey.point.compare(second.publicKey.point), 0);
        EXPECT_TRUE(opensslVerifies(second));
        // Another key stored meanwhile: this one is read again, not rebuilt.
        const auto builds = engine->signingKeyBuildCount();
        const auto unrelated = storedKey(*other, c.curve);
        EXPECT_TRUE(opensslVerifies(signAs(*engine, id, c.curve, c.type, ascii("third"))));
        EXPECT_EQ(engine->signingKeyBuildCount(), builds);
        // The same 256-bit scalar asked for on the other 256-bit curve signs on that curve.
        if (curveWidth(c.curve) == 32) {
            const EccCurve otherCurve = c.curve == EccCurve::SM2 ? EccCurve::NISTP256 : EccCurve::SM2;
            const SignType otherType = otherCurve == EccCurve::SM2 ? SignType::X_ONLY : c.type;
            EXPECT_TRUE(opensslVerifies(signAs(*engine, id, otherCurve, otherType, ascii("fourth"))));
        }
        engine->deletePrivateKey(id);
        engine->deletePrivateKey(unrelated);
    }
}

// Signers on several threads share held keys while other keys come and go.
TEST(SigningKeys, ConcurrentSignersWhileKeysChange)
{
    auto engine = makeEngine();
    const std::uint32_t p256 = storedKey(*engine, EccCurve::NISTP256);
    const std::uint32_t sm2 = storedKey(*engine, EccCurve::SM2);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread churn([&] {
        for (int i = 0; i < 40 && !stop; ++i)
            engine->deletePrivateKey(storedKey(*engine, EccCurve::NISTP256));
    });
    std::vector<std::thread> signers;
    for (int t = 0; t < 3; ++t)
        signers.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const bool useSm2 = (t + i) % 3 == 0;
                const Signed s = useSm2 ? signAs(*engine, sm2, EccCurve::SM2, SignType::X_ONLY, ascii("m"))
                                        : signAs(*engine, p256, EccCurve::NISTP256, SignType::COMPRESSED, ascii("m"));
                if (!opensslVerifies(s))
                    ++failures;
            }
        });
    for (auto& s : signers)
        s.join();
    stop = true;
    churn.join();
    EXPECT_EQ(failures.load(), 0);
    engine->deletePrivateKey(p256);
    engine->deletePrivateKey(sm2);
}

}  // namespace
}  // namespace kovra::test
