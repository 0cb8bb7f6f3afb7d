#include "swcrypto/ecdsa.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "quern/logger.h"
#include "swcrypto/crypto_error.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecies.h"
#include "swcrypto/mod_inverse.h"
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

const std::shared_ptr<const EC_GROUP>& groupOf(const EccSignature& sig) { return get_group(sig.r.curve); }

// One of this thread's key objects of the curve, holding `pub`. Setting the group copies it with its
// tables, so each object gets it once; a few objects are held, so that an issuer and the signers
// whose certificates it signed keep theirs as their messages interleave. A point is taken again
// only when no object holds an equal one (compared by value, never by address).
EC_KEY* verificationKey(EccCurve curve, const EC_GROUP* group, const EC_POINT* pub) {
    struct Held {
        EcKeyPtr key;
        std::uint64_t used = 0;  // 0: never
    };
    // Per thread: a key object is taken only for an equal public key, so the answer is the input's.
    thread_local std::map<EccCurve, std::array<Held, 4>> keys;
    thread_local std::uint64_t clock = 0;
    auto& held = keys[curve];
    ++clock;
    Held* oldest = &held[0];
    for (Held& h : held) {
        const EC_POINT* point = h.key ? EC_KEY_get0_public_key(h.key.get()) : nullptr;
        if (point != nullptr && EC_POINT_cmp(group, point, pub, nullptr) == 0) {
            h.used = clock;
            return h.key.get();
        }
        if (h.used < oldest->used) oldest = &h;
    }
    oldest->used = clock;
    if (!oldest->key) {
        EcKeyPtr fresh(EC_KEY_new());
        if (!fresh || EC_KEY_set_group(fresh.get(), group) != 1 || EC_KEY_set_public_key(fresh.get(), pub) != 1)
            return nullptr;
        oldest->key = std::move(fresh);
        return oldest->key.get();
    }
    // `pub` was checked on the curve when it was decoded: copied into the key's own point, so a new
    // signer costs neither a second check nor an allocation (EC_KEY_set_public_key makes a new point
    // each time). Nothing of the key object caches its point.
    auto* own = const_cast<EC_POINT*>(EC_KEY_get0_public_key(oldest->key.get()));
    if (own == nullptr || EC_POINT_copy(own, pub) != 1) {
        oldest->key.reset();
        return nullptr;
    }
    return oldest->key.get();
}

}  // namespace

bool nonceAndBlind(BIGNUM* k, BIGNUM* b, const BIGNUM* n, const BIGNUM* priv, const unsigned char* digest,
                   size_t digestLen, const unsigned char (&random)[kNonceRandomBytes], BN_CTX* ctx) {
    // Process lifetime: an implementation fetched from OpenSSL.
    static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    constexpr size_t kBlock = 64;
    const int width = BN_num_bytes(n);
    const size_t each = static_cast<size_t>(width) + 8;
    unsigned char secret[66];
    unsigned char stream[2 * kBlock];
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    bool ok = sha512 != nullptr && md && width <= static_cast<int>(sizeof(secret)) && 2 * each <= sizeof(stream) &&
              BN_bn2binpad(priv, secret, width) == width;
    for (std::uint32_t block = 0; ok && block * kBlock < 2 * each; ++block) {
        ok = EVP_DigestInit_ex(md.get(), sha512, nullptr) == 1 &&
             EVP_DigestUpdate(md.get(), &block, sizeof(block)) == 1 &&
             EVP_DigestUpdate(md.get(), secret, static_cast<size_t>(width)) == 1 &&
             EVP_DigestUpdate(md.get(), digest, digestLen) == 1 &&
             EVP_DigestUpdate(md.get(), random, sizeof(random)) == 1 &&
             EVP_DigestFinal_ex(md.get(), stream + block * kBlock, nullptr) == 1;
    }
    if (ok) {
        BN_set_flags(k, BN_FLG_CONSTTIME);
        BN_set_flags(b, BN_FLG_CONSTTIME);
        ok = BN_bin2bn(stream, static_cast<int>(each), k) != nullptr && BN_nnmod(k, k, n, ctx) == 1 &&
             BN_bin2bn(stream + each, static_cast<int>(each), b) != nullptr && BN_nnmod(b, b, n, ctx) == 1;
    }
    OPENSSL_cleanse(secret, sizeof(secret));
    OPENSSL_cleanse(stream, sizeof(stream));
    return ok;
}

EccSignature ecdsaSign(const BIGNUM* priv, EccCurve curve, const OctStr& digest, SignType type) {
    if (type != SignType::X_ONLY && type != SignType::COMPRESSED && type != SignType::UNCOMPRESSED) {
        KOVRA_CRYPTO_FAIL("ecdsaSign", INVALID_INPUT, "SignType not supported");
    }
    const auto& groupHolder = get_group(curve);
    const EC_GROUP* group = groupHolder.get();
    const BIGNUM* n = EC_GROUP_get0_order(group);
    auto* mont = const_cast<BN_MONT_CTX*>(EC_GROUP_get_mont_data(group));
    auto fail = [] { KOVRA_CRYPTO_FAIL("ecdsaSign", FAILURE, "ECDSA sign failed"); };
    BnCtxPtr ctx(BN_CTX_new());
    if (!ctx || mont == nullptr) fail();
    BN_CTX_start(ctx.get());
    struct End {
        BN_CTX* c;
        ~End() { BN_CTX_end(c); }
    } end{ctx.get()};
    BIGNUM* m = BN_CTX_get(ctx.get());
    BIGNUM* r = BN_CTX_get(ctx.get());
    BIGNUM* s = BN_CTX_get(ctx.get());
    BIGNUM* x = BN_CTX_get(ctx.get());
    BIGNUM* y = BN_CTX_get(ctx.get());
    // Secret values live in secure-heap numbers, cleared when freed.
    BnPtr k(BN_secure_new()), kinv(BN_secure_new()), tmp(BN_secure_new()), blind(BN_secure_new());
    EcPointPtr R(EC_POINT_new(group));
    if (y == nullptr || !k || !kinv || !tmp || !blind || !R) fail();

    const size_t mlen = digestToInt(digest, n, m);
    // m may exceed n when the digest is as wide as the order; reduce once so the
    // quick modular addition below gets operands below n.
    if (BN_nnmod(m, m, n, ctx.get()) != 1) fail();
    unsigned char dbuf[64] = {};
    std::copy_n(digest.data(), std::min<size_t>(mlen, sizeof(dbuf)), dbuf);

    for (;;) {
        do {
            unsigned char random[kNonceRandomBytes];
            const bool drawn = RAND_priv_bytes(random, sizeof(random)) == 1 &&
                               nonceAndBlind(k.get(), blind.get(), n, priv, dbuf, mlen, random, ctx.get());
            OPENSSL_cleanse(random, sizeof(random));
            if (!drawn) fail();
        } while (BN_is_zero(k.get()) || BN_is_zero(blind.get()));
        if (EC_POINT_mul(group, R.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) fail();
        if (EC_POINT_get_affine_coordinates(group, R.get(), x, y, ctx.get()) != 1) fail();
        if (BN_nnmod(r, x, n, ctx.get()) != 1) fail();
        if (BN_is_zero(r)) continue;
        // k^-1 through the blinded inversion: the fast inversion only ever sees k b.
        if (!blindedInverse(kinv.get(), k.get(), blind.get(), mont, n, ctx.get())) fail();
        // s = k^-1 (m + r d) mod n, in Montgomery form.
        if (BN_to_montgomery(tmp.get(), r, mont, ctx.get()) != 1 ||
            BN_mod_mul_montgomery(tmp.get(), tmp.get(), priv, mont, ctx.get()) != 1 ||
            BN_mod_add_quick(tmp.get(), tmp.get(), m, n) != 1 ||
            BN_to_montgomery(tmp.get(), tmp.get(), mont, ctx.get()) != 1 ||
            BN_mod_mul_montgomery(s, tmp.get(), kinv.get(), mont, ctx.get()) != 1) {
            fail();
        }
        if (!BN_is_zero(s)) break;
    }
    // R from the affine coordinates already at hand: no second conversion of the point.
    const int bits = EC_GROUP_get_degree(group);
    EccSignature sig;
    sig.r.curve = curve;
    if (type == SignType::X_ONLY) {
        sig.r.form = EccCurvePointForm::X_ONLY;
        sig.r.point = BN2OctStr(r, bits);
    } else if (type == SignType::COMPRESSED) {
        sig.r.form = BN_is_odd(y) ? EccCurvePointForm::COMPRESSED_Y_1 : EccCurvePointForm::COMPRESSED_Y_0;
        sig.r.point = BN2OctStr(x, bits);
    } else {
        sig.r.form = EccCurvePointForm::UNCOMPRESSED;
        sig.r.point = BN2OctStr(x, bits) + BN2OctStr(y, bits);
    }
    sig.s = BN2OctStr(s, bits);
    return sig;
}

namespace {

// R given by its x-coordinate alone (x only or compressed): the check is plain ECDSA, and
// OpenSSL's verification computes the same v = x(u1 G + u2 Q) mod n with the curve's fast
// inversion modulo n.
VerifyResult ecdsaVerifyX(const EccSignature& sig, const OctStr& digest, const EC_GROUP* group, EC_KEY* key) {
    const BIGNUM* n = EC_GROUP_get0_order(group);
    BnPtr r(BN_bin2bn(sig.r.point.data(), static_cast<int>(sig.r.point.size()), nullptr));
    BnPtr s(BN_bin2bn(sig.s.data(), static_cast<int>(sig.s.size()), nullptr));
    if (!r || !s) return kFailure;
    if (BN_is_zero(r.get()) || BN_is_negative(r.get()) || BN_cmp(r.get(), n) >= 0) return kFailure;
    if (BN_is_zero(s.get()) || BN_is_negative(s.get()) || BN_cmp(s.get(), n) >= 0) return kFailure;
    EcdsaSigPtr rs(ECDSA_SIG_new());
    if (key == nullptr || !rs || ECDSA_SIG_set0(rs.get(), r.get(), s.get()) != 1) return kFailure;
    r.release();
    s.release();
    return ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), rs.get(), key) == 1 ? kSuccess : kFailure;
}

bool rIsXOnly(const EccSignature& sig) {
    const auto form = sig.r.form;
    return form == EccCurvePointForm::X_ONLY || form == EccCurvePointForm::COMPRESSED_Y_0 ||
           form == EccCurvePointForm::COMPRESSED_Y_1;
}

// R in full: P = u1 G + u2 Q must equal R as a point, so y is checked too.
VerifyResult ecdsaVerifyPoint(const EccSignature& sig, const OctStr& digest, const EC_GROUP* group,
                              const EC_POINT* pub) {
    if (sig.r.form != EccCurvePointForm::UNCOMPRESSED) return kFailure;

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

}  // namespace

VerifyResult ecdsaVerify(const EccSignature& sig, const OctStr& digest, const EC_POINT* pub) {
    const auto& groupHolder = groupOf(sig);
    const EC_GROUP* group = groupHolder.get();
    if (pub == nullptr) return kFailure;
    if (!rIsXOnly(sig)) return ecdsaVerifyPoint(sig, digest, group, pub);
    EC_KEY* key = verificationKey(sig.r.curve, group, pub);
    return key == nullptr ? kFailure : ecdsaVerifyX(sig, digest, group, key);
}

VerifyResult ecdsaVerify(const EccSignature& sig, const OctStr& digest, const EC_KEY* key) {
    const auto& groupHolder = groupOf(sig);
    const EC_GROUP* group = groupHolder.get();
    const EC_GROUP* keyGroup = key == nullptr ? nullptr : EC_KEY_get0_group(key);
    const EC_POINT* pub = key == nullptr ? nullptr : EC_KEY_get0_public_key(key);
    if (keyGroup == nullptr || pub == nullptr || EC_GROUP_get_curve_name(keyGroup) != curveNid(sig.r.curve))
        return kFailure;
    // ECDSA_do_verify reads the key only.
    return rIsXOnly(sig) ? ecdsaVerifyX(sig, digest, group, const_cast<EC_KEY*>(key))
                         : ecdsaVerifyPoint(sig, digest, group, pub);
}

EvpPkeyPtr signingPkey(const EC_KEY* key) {
    auto fail = [] { KOVRA_CRYPTO_FAIL("signingPkey", FAILURE, "Cannot create the key object"); };
    const EC_GROUP* group = key == nullptr ? nullptr : EC_KEY_get0_group(key);
    const BIGNUM* d = key == nullptr ? nullptr : EC_KEY_get0_private_key(key);
    const EC_POINT* pub = key == nullptr ? nullptr : EC_KEY_get0_public_key(key);
    if (group == nullptr || d == nullptr || pub == nullptr) fail();
    const int nid = EC_GROUP_get_curve_name(group);
    const char* groupName = OSSL_EC_curve_nid2name(nid);
    unsigned char point[1 + 2 * 66];
    const size_t pointLen = EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED, point, sizeof(point), nullptr);
    if (groupName == nullptr || pointLen == 0) fail();
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, pointLen) != 1) {
        fail();
    }
    // The parameters hold the private key: cleared before they are freed.
    const auto clearFree = [](OSSL_PARAM* list) {
        for (OSSL_PARAM* p = list; p != nullptr && p->key != nullptr; ++p)
            OPENSSL_cleanse(p->data, p->data_size);
        OSSL_PARAM_free(list);
    };
    std::unique_ptr<OSSL_PARAM, decltype(clearFree)> params(OSSL_PARAM_BLD_to_param(build.get()), clearFree);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, nid == NID_sm2 ? "SM2" : "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        fail();
    }
    return EvpPkeyPtr(made);
}

EccSignature sm2Sign(EVP_PKEY* key, const EC_POINT* pub, EccCurve curve, const OctStr& message,
                     const OctStr& signerId, SignType type) {
    if (type != SignType::X_ONLY) {
        KOVRA_CRYPTO_FAIL("sm2Sign", INVALID_INPUT, "Chineses V2X can only generate X_Only signature");
    }
    auto fail = [] { KOVRA_CRYPTO_FAIL("sm2Sign", FAILURE, "Cannot sign - SM2 (check your input (msg, id_a) length)"); };
    if (key == nullptr || pub == nullptr) fail();
    // e = SM3(Z || M); the provider signs e (k, kG and the inversion stay inside it).
    OctStr e;
    try {
        e = generalHash(HashName::SM3, sm2ZValue(signerId, pub, curve) + message);
    } catch (const CryptoException&) {
        fail();
    }
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    unsigned char der[80] = {};
    size_t len = sizeof(der);
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), der, &len, e.data(), e.size()) != 1) {
        fail();
    }
    const unsigned char* p = der;
    EcdsaSigPtr ecsig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
    if (!ecsig) fail();
    const int bits = EC_GROUP_get_degree(get_group(curve).get());
    EccSignature sig;
    sig.r.curve = curve;
    sig.r.form = EccCurvePointForm::X_ONLY;
    sig.r.point = BN2OctStr(ECDSA_SIG_get0_r(ecsig.get()), bits);
    sig.s = BN2OctStr(ECDSA_SIG_get0_s(ecsig.get()), bits);
    return sig;
}

EccSignature sm2Sign(const EC_KEY* key, EccCurve curve, const OctStr& message, const OctStr& signerId,
                     SignType type) {
    if (type != SignType::X_ONLY) {
        KOVRA_CRYPTO_FAIL("sm2Sign", INVALID_INPUT, "Chineses V2X can only generate X_Only signature");
    }
    const EvpPkeyPtr pkey = signingPkey(key);
    return sm2Sign(pkey.get(), EC_KEY_get0_public_key(key), curve, message, signerId, type);
}

OctStr sm2ZValue(const OctStr& signerId, const EC_POINT* pub, EccCurve curve) {
    const auto& group = get_group(curve);
    const int bits = EC_GROUP_get_degree(group.get());
    // The curve part of Z (a, b, G) is the same for every key: build it once per curve (process
    // lifetime: from the fixed curves).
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
    const auto& groupHolder = get_group(sig.r.curve);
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
