#include "swcrypto/ecdsa.h"

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "quern/logger.h"
#include "swcrypto/crypto_error.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecies.h"
#include "swcrypto/ossl_ptr.h"

namespace kovra {
namespace {

constexpr auto kSuccess = VerifyResult::SUCCESS;
constexpr auto kFailure = VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE;

// Leftmost bits of the digest as an integer of at most the order's bit length
// (SEC 1 4.1.3 step 5). Returns the byte count used, which the nonce generator sees.
size_t digestToInt(const OctStr& digest, const BIGNUM* order, BIGNUM* m) {
    const int bits = BN_num_bits(order);
    size_t len = digest.size();
    if (static_cast<size_t>(bits) < 8 * len) {
        len = static_cast<size_t>((bits + 7) / 8);
        BN_bin2bn(digest.data(), static_cast<int>(len), m);
        if (bits % 8 != 0) BN_rshift(m, m, 8 - bits % 8);
    } else {
        BN_bin2bn(digest.data(), static_cast<int>(len), m);
    }
    return len;
}

std::shared_ptr<const EC_GROUP> groupOf(const EccSignature& sig) { return get_group(sig.r.curve); }

EvpPkeyPtr wrapKey(const EC_KEY* key) {
    EvpPkeyPtr pkey(EVP_PKEY_new());
    EC_KEY* copy = EC_KEY_dup(key);
    if (!pkey || !copy || EVP_PKEY_assign_EC_KEY(pkey.get(), copy) != 1) {
        EC_KEY_free(copy);
        return nullptr;
    }
    return pkey;
}

// A digest context whose key context carries the SM2 user identifier.
EvpMdCtxPtr sm2Context(EVP_PKEY* pkey, const OctStr& signerId, EvpPkeyCtxPtr& pctx) {
    pctx.reset(EVP_PKEY_CTX_new(pkey, nullptr));
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    if (!pctx || !md) return nullptr;
    const unsigned char* id = signerId.empty() ? reinterpret_cast<const unsigned char*>(kSm2DefaultId)
                                               : signerId.data();
    const size_t idLen = signerId.empty() ? sizeof(kSm2DefaultId) - 1 : signerId.size();
    if (EVP_PKEY_CTX_set1_id(pctx.get(), id, idLen) <= 0) return nullptr;
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    return md;
}

// This thread's key object of the curve, holding `pub`: the group is set once per thread (setting
// it copies the group with its tables), only the point changes between verifications.
EC_KEY* verificationKey(EccCurve curve, const EC_GROUP* group, const EC_POINT* pub) {
    thread_local std::map<EccCurve, EcKeyPtr> keys;
    EcKeyPtr& key = keys[curve];
    if (!key) {
        EcKeyPtr fresh(EC_KEY_new());
        if (!fresh || EC_KEY_set_group(fresh.get(), group) != 1) return nullptr;
        key = std::move(fresh);
    }
    return EC_KEY_set_public_key(key.get(), pub) == 1 ? key.get() : nullptr;
}

}  // namespace

EccSignature ecdsaSign(const BIGNUM* priv, EccCurve curve, const OctStr& digest, SignType type) {
    auto groupHolder = get_group(curve);
    const EC_GROUP* group = groupHolder.get();
    const BIGNUM* n = EC_GROUP_get0_order(group);
    const BN_MONT_CTX* mont = EC_GROUP_get_mont_data(group);
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr m(BN_new()), k(BN_secure_new()), kinv(BN_secure_new()), r(BN_new()), s(BN_new()), tmp(BN_secure_new()),
        x(BN_new());
    EcPointPtr R(EC_POINT_new(group));
    auto fail = [] { KOVRA_CRYPTO_FAIL("ecdsaSign", FAILURE, "ECDSA sign failed"); };
    if (!ctx || !m || !k || !kinv || !r || !s || !tmp || !x || !R || !mont) fail();

    const size_t mlen = digestToInt(digest, n, m.get());
    // m may exceed n when the digest is as wide as the order; reduce once so the
    // quick modular addition below gets operands below n.
    if (BN_nnmod(m.get(), m.get(), n, ctx.get()) != 1) fail();
    unsigned char dbuf[64] = {};
    std::copy_n(digest.data(), std::min<size_t>(mlen, sizeof(dbuf)), dbuf);
    BnPtr nMinus2(BN_dup(n));
    if (!nMinus2 || BN_sub_word(nMinus2.get(), 2) != 1) fail();

    for (;;) {
        do {
            if (BN_generate_dsa_nonce(k.get(), n, priv, dbuf, mlen, ctx.get()) != 1) fail();
        } while (BN_is_zero(k.get()));
        if (EC_POINT_mul(group, R.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) fail();
        if (EC_POINT_get_affine_coordinates(group, R.get(), x.get(), nullptr, ctx.get()) != 1) fail();
        if (BN_nnmod(r.get(), x.get(), n, ctx.get()) != 1) fail();
        if (BN_is_zero(r.get())) continue;
        // k^-1 = k^(n-2) mod n (n is prime); constant time in k.
        if (BN_mod_exp_mont_consttime(kinv.get(), k.get(), nMinus2.get(), n, ctx.get(),
                                      const_cast<BN_MONT_CTX*>(mont)) != 1) {
            fail();
        }
        // s = k^-1 (m + r d) mod n, in Montgomery form.
        if (BN_to_montgomery(tmp.get(), r.get(), const_cast<BN_MONT_CTX*>(mont), ctx.get()) != 1 ||
            BN_mod_mul_montgomery(tmp.get(), tmp.get(), priv, const_cast<BN_MONT_CTX*>(mont), ctx.get()) != 1 ||
            BN_mod_add_quick(tmp.get(), tmp.get(), m.get(), n) != 1 ||
            BN_to_montgomery(tmp.get(), tmp.get(), const_cast<BN_MONT_CTX*>(mont), ctx.get()) != 1 ||
            BN_mod_mul_montgomery(s.get(), tmp.get(), kinv.get(), const_cast<BN_MONT_CTX*>(mont), ctx.get()) != 1) {
            fail();
        }
        if (!BN_is_zero(s.get())) break;
    }
    EccSignature sig;
    sig.r = EC_POINT2EccCurvePoint(R.get(), r.get(), group, curve, ctx.get(), type);
    sig.s = BN2OctStr(s.get(), EC_GROUP_get_degree(group));
    return sig;
}

namespace {

// R given by its x-coordinate alone (x only or compressed): the check is plain ECDSA, and
// OpenSSL's verification computes the same v = x(u1 G + u2 Q) mod n with the curve's fast
// inversion modulo n.
VerifyResult ecdsaVerifyX(const EccSignature& sig, const OctStr& digest, const EC_GROUP* group, const EC_POINT* pub) {
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BnPtr r(BN_bin2bn(sig.r.point.data(), static_cast<int>(sig.r.point.size()), nullptr));
    BnPtr s(BN_bin2bn(sig.s.data(), static_cast<int>(sig.s.size()), nullptr));
    if (!r || !s) return kFailure;
    if (BN_is_zero(r.get()) || BN_is_negative(r.get()) || BN_cmp(r.get(), n) >= 0) return kFailure;
    if (BN_is_zero(s.get()) || BN_is_negative(s.get()) || BN_cmp(s.get(), n) >= 0) return kFailure;
    EC_KEY* key = verificationKey(sig.r.curve, group, pub);
    EcdsaSigPtr rs(ECDSA_SIG_new());
    if (key == nullptr || !rs || ECDSA_SIG_set0(rs.get(), r.get(), s.get()) != 1) return kFailure;
    r.release();
    s.release();
    return ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), rs.get(), key) == 1 ? kSuccess : kFailure;
}

}  // namespace

VerifyResult ecdsaVerify(const EccSignature& sig, const OctStr& digest, const EC_POINT* pub) {
    auto groupHolder = groupOf(sig);
    const EC_GROUP* group = groupHolder.get();
    const auto form = sig.r.form;
    if (pub == nullptr) return kFailure;
    if (form == EccCurvePointForm::X_ONLY || form == EccCurvePointForm::COMPRESSED_Y_0 ||
        form == EccCurvePointForm::COMPRESSED_Y_1) {
        return ecdsaVerifyX(sig, digest, group, pub);
    }
    if (form != EccCurvePointForm::UNCOMPRESSED) return kFailure;

    // R in full: P = u1 G + u2 Q must equal R as a point, so y is checked too.
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr s(BN_new()), r(BN_new()), m(BN_new()), w(BN_new()), u1(BN_new()), u2(BN_new()), v(BN_new());
    EcPointPtr R(EC_POINT_new(group)), P(EC_POINT_new(group));
    if (!ctx || !s || !r || !m || !w || !u1 || !u2 || !v || !R || !P) return kFailure;
    try {
        EccSignature2OSSL(sig, s.get(), group, R.get(), r.get(), ctx.get());
    } catch (const CryptoException& e) {
        // An R that does not decode is an invalid signature, not an error of ours.
        KOVRA_LOG_ERROR("{}", e.what());
        return kFailure;
    }
    if (EC_POINT_get_affine_coordinates(group, R.get(), v.get(), nullptr, ctx.get()) != 1 ||
        BN_nnmod(r.get(), v.get(), n, ctx.get()) != 1) {
        return kFailure;
    }
    if (BN_is_zero(r.get()) || BN_is_negative(r.get()) || BN_cmp(r.get(), n) >= 0) return kFailure;
    if (BN_is_zero(s.get()) || BN_is_negative(s.get()) || BN_cmp(s.get(), n) >= 0) return kFailure;

    digestToInt(digest, n, m.get());
    if (BN_mod_inverse(w.get(), s.get(), n, ctx.get()) == nullptr) return kFailure;
    if (BN_mod_mul(u1.get(), m.get(), w.get(), n, ctx.get()) != 1) return kFailure;
    if (BN_mod_mul(u2.get(), r.get(), w.get(), n, ctx.get()) != 1) return kFailure;
    if (EC_POINT_mul(group, P.get(), u1.get(), pub, u2.get(), ctx.get()) != 1) return kFailure;
    if (EC_POINT_is_at_infinity(group, P.get())) return kFailure;
    return EC_POINT_cmp(group, P.get(), R.get(), ctx.get()) == 0 ? kSuccess : kFailure;
}

EccSignature sm2Sign(const EC_KEY* key, EccCurve curve, const OctStr& message, const OctStr& signerId,
                     SignType type) {
    if (type != SignType::X_ONLY) {
        KOVRA_CRYPTO_FAIL("sm2Sign", INVALID_INPUT, "Chineses V2X can only generate X_Only signature");
    }
    auto fail = [] { KOVRA_CRYPTO_FAIL("sm2Sign", FAILURE, "Cannot sign - SM2 (check your input (msg, id_a) length)"); };
    EvpPkeyPtr pkey = wrapKey(key);
    if (!pkey) fail();
    EvpPkeyCtxPtr pctx;
    EvpMdCtxPtr md = sm2Context(pkey.get(), signerId, pctx);
    if (!md) fail();
    size_t len = 0;
    if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey.get()) != 1 ||
        EVP_DigestSignUpdate(md.get(), message.data(), message.size()) != 1 ||
        EVP_DigestSignFinal(md.get(), nullptr, &len) != 1 || len > 72) {
        fail();
    }
    unsigned char der[72] = {};
    if (EVP_DigestSignFinal(md.get(), der, &len) != 1) fail();
    const unsigned char* p = der;
    EcdsaSigPtr ecsig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!ecsig) fail();
    const int bits = EC_GROUP_get_degree(EC_KEY_get0_group(key));
    EccSignature sig;
    sig.r.curve = curve;
    sig.r.form = EccCurvePointForm::X_ONLY;
    sig.r.point = BN2OctStr(ECDSA_SIG_get0_r(ecsig.get()), bits);
    sig.s = BN2OctStr(ECDSA_SIG_get0_s(ecsig.get()), bits);
    return sig;
}

OctStr sm2ZValue(const OctStr& signerId, const EC_POINT* pub, EccCurve curve) {
    auto group = get_group(curve);
    const int bits = EC_GROUP_get_degree(group.get());
    // The curve part of Z (a, b, G) is the same for every key: build it once per curve.
    static std::mutex mutex;
    static std::map<int, OctStr> curveParts;
    OctStr curvePart;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = curveParts.find(static_cast<int>(curve));
        if (it == curveParts.end()) {
            BnPtr p(BN_new()), a(BN_new()), b(BN_new()), x(BN_new()), y(BN_new());
            if (!p || !a || !b || !x || !y ||
                EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), nullptr) != 1 ||
                EC_POINT_get_affine_coordinates(group.get(), EC_GROUP_get0_generator(group.get()), x.get(), y.get(),
                                                nullptr) != 1) {
                KOVRA_CRYPTO_FAIL("sm2ZValue", FAILURE, "Cannot read the curve parameters");
            }
            it = curveParts
                     .emplace(static_cast<int>(curve), BN2OctStr(a.get(), bits) + BN2OctStr(b.get(), bits) +
                                                           BN2OctStr(x.get(), bits) + BN2OctStr(y.get(), bits))
                     .first;
        }
        curvePart = it->second;
    }
    const OctStr id = signerId.empty() ? OctStr(kSm2DefaultId, sizeof(kSm2DefaultId) - 1) : signerId;
    if (id.size() > 0x1fff) KOVRA_CRYPTO_FAIL("sm2ZValue", INVALID_INPUT, "SM2 signer identifier too long");
    const auto entl = static_cast<unsigned short>(8 * id.size());
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr x(BN_new()), y(BN_new());
    if (!ctx || !x || !y || EC_POINT_get_affine_coordinates(group.get(), pub, x.get(), y.get(), ctx.get()) != 1) {
        KOVRA_CRYPTO_FAIL("sm2ZValue", FAILURE, "Cannot read the public key");
    }
    return generalHash(HashName::SM3,
                       OctStr(entl) + id + curvePart + BN2OctStr(x.get(), bits) + BN2OctStr(y.get(), bits));
}

// The verification of GB/T 32918.2 on OpenSSL's point arithmetic, with the
// same result as OpenSSL's SM2 signature check but without building a key object
// for every message.
VerifyResult sm2Verify(const EccSignature& sig, const OctStr& message, const EC_POINT* pub, const OctStr& signerId) {
    // SM2 signatures carry exactly 32-byte r and s.
    if (pub == nullptr || sig.r.point.size() != 32 || sig.s.size() != 32) return kFailure;
    auto groupHolder = get_group(sig.r.curve);
    const EC_GROUP* group = groupHolder.get();
    const BIGNUM* n = EC_GROUP_get0_order(group);
    try {
        const OctStr e = generalHash(HashName::SM3, sm2ZValue(signerId, pub, sig.r.curve) + message);
        BnCtxPtr ctx(BN_CTX_new());
        BnPtr r = OctStr2BN(sig.r.point), s = OctStr2BN(sig.s), t(BN_new()), x(BN_new()), v = OctStr2BN(e);
        EcPointPtr P(EC_POINT_new(group));
        if (!ctx || !t || !x || !P) return kFailure;
        if (BN_is_zero(r.get()) || BN_cmp(r.get(), n) >= 0 || BN_is_zero(s.get()) || BN_cmp(s.get(), n) >= 0) {
            return kFailure;
        }
        // t = (r + s) mod n, non-zero; (x1, y1) = s*G + t*PA; valid when (e + x1) mod n = r.
        if (BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get()) != 1 || BN_is_zero(t.get())) return kFailure;
        if (EC_POINT_mul(group, P.get(), s.get(), pub, t.get(), ctx.get()) != 1 ||
            EC_POINT_is_at_infinity(group, P.get()) ||
            EC_POINT_get_affine_coordinates(group, P.get(), x.get(), nullptr, ctx.get()) != 1 ||
            BN_mod_add(v.get(), v.get(), x.get(), n, ctx.get()) != 1) {
            return kFailure;
        }
        return BN_cmp(v.get(), r.get()) == 0 ? kSuccess : kFailure;
    } catch (const CryptoException&) {
        return kFailure;
    }
}

}  // namespace kovra
