/*
 * Derives pairs of private and public elliptic-curve keys that stay matched although the two
 * halves are computed by different parties. A symmetric-cipher expansion turns a shared key and
 * two indices into a scalar, which is added to a private key modulo the group order n or, as a
 * multiple of G, to the public point. The implicit variant also scales by a hash e of certificate
 * data, so both sides must pass identical certU bytes, curve and hash. The functions keep no state
 * between calls; scalars leave at the fixed byte width of the curve's field.
 */
#include "swcrypto/butterfly.h"

#include "swcrypto/crypto_error.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecies.h"
#include "swcrypto/ossl_ptr.h"
#include "swcrypto/symm_cipher.h"

namespace kovra {
namespace {

// The member initialiser runs before the constructor body, so a Scratch that exists holds a
// non-null context.
struct Scratch {
    BnCtxPtr ctx{BN_CTX_new()};
    Scratch() {
        if (!ctx) KOVRA_CRYPTO_FAIL("butterfly", FAILURE, "BN_CTX_new failed");
    }
};

[[noreturn]] void arithmeticFailed(const char* fn) { KOVRA_CRYPTO_FAIL(fn, FAILURE, "Big number arithmetic failed"); }

// The number comes from OpenSSL's secure heap when one is set up, because the results held here
// are often private scalars.
BnPtr newBn(const char* fn) {
    BnPtr bn(BN_secure_new());
    if (!bn) arithmeticFailed(fn);
    return bn;
}

// (x + y) mod n as scalar bytes of the curve.
OctStr addMod(const char* fn, const OctStr& x, const OctStr& y, EccCurve curve) {
    auto group = get_group(curve);
    Scratch s;
    BnPtr a = OctStr2BN(x), b = OctStr2BN(y), out = newBn(fn);
    // BN_mod_add reduces the full sum, so x and y need not be below n. With n = 11, 5 + 7 gives 1,
    // which matches 5G + 7G = 12G = G on the public side.
    if (BN_mod_add(out.get(), a.get(), b.get(), EC_GROUP_get0_order(group.get()), s.ctx.get()) != 1) {
        arithmeticFailed(fn);
    }
    return BN2OctStr(out.get(), EC_GROUP_get_degree(group.get()));
}

// e as an integer below 2^floor(log2 n).
BnPtr hashToInt(const OctStr& certU, const BIGNUM* order, HashName hash, const char* fn) {
    const OctStr h = generalHash(hash, certU);
    BnPtr e = OctStr2BN(h);
    // One bit less than the order keeps e below n without a modular reduction. For a 256-bit
    // order, keep is 255 and a 32-byte hash is shifted right by 1; for a 384-bit order the same
    // hash is used whole.
    const int keep = BN_num_bits(order) - 1;
    const int have = static_cast<int>(8 * h.size());
    if (have > keep && BN_rshift(e.get(), e.get(), have - keep) != 1) arithmeticFailed(fn);
    return e;
}

// P + r*G, in P's form family (uncompressed stays uncompressed, else compressed).
EccCurvePoint addScalarTimesG(const char* fn, const EccCurvePoint& P, const OctStr& r, const char* createMsg,
                              const char* mulMsg) {
    auto group = get_group(P.curve);
    Scratch s;
    // Decoding rejects an x-only P, since the sum depends on which of the two y values is meant.
    EcPointPtr p = EccCurvePoint2EC_POINT(P, group.get(), s.ctx.get());
    EcPointPtr out(EC_POINT_new(group.get()));
    if (!out) KOVRA_CRYPTO_FAIL(fn, FAILURE, createMsg);
    BnPtr k = OctStr2BN(r);
    BnPtr one(BN_new());
    if (!one || BN_one(one.get()) != 1) arithmeticFailed(fn);
    // EC_POINT_mul computes k*G + one*P in a single call; the factor of one is there only to bring
    // P into the sum.
    if (EC_POINT_mul(group.get(), out.get(), k.get(), p.get(), one.get(), s.ctx.get()) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, mulMsg);
    }
    // Passing P.form selects compressed or uncompressed output, but the parity of a compressed
    // result is taken from the new point and can differ from P's.
    return EC_POINT2EccCurvePoint(out.get(), nullptr, group.get(), P.curve, s.ctx.get(), P.form);
}

}  // namespace

OctStr expansionFunction(const OctStr& ek, uint32_t i, uint32_t j, bool forCert, EccCurve curve) {
    const SymmMode mode = curve == EccCurve::SM2 ? SymmMode::SM4_ECB : SymmMode::AES_128_ECB;
    unsigned char x[16] = {};
    // The leading word separates the two uses: the same ek, i and j give unrelated scalars for
    // forCert true and false.
    if (!forCert) x[0] = x[1] = x[2] = x[3] = 0xff;
    for (int b = 0; b < 4; ++b) {
        // Big-endian order is part of the derivation: i = 0x01020304 fills x[4] to x[7] with 01 02
        // 03 04.
        x[4 + b] = static_cast<unsigned char>(i >> (24 - 8 * b));
        x[8 + b] = static_cast<unsigned char>(j >> (24 - 8 * b));
    }
    const unsigned char zeros[kAeadNonceLength] = {};
    const OctStr iv(zeros, kAeadNonceLength);
    OctStr blocks;
    for (unsigned char c = 1; c <= 3; ++c) {
        // Only the last byte changes, so the three inputs are distinct; bytes 12 to 14 stay zero.
        x[15] = c;
        const OctStr input(x, 16);
        // XORing the input back in makes the step one-way even for a holder of ek, which a bare
        // block encryption is not.
        blocks = blocks + (symmEncrypt(mode, input, ek, iv, OctStr()) ^ input);
    }
    auto group = get_group(curve);
    Scratch s;
    BnPtr f = OctStr2BN(blocks);
    // The 48 bytes form one 384-bit number. Against a 256-bit order the 128 spare bits make the
    // bias of the reduction negligible.
    if (BN_nnmod(f.get(), f.get(), EC_GROUP_get0_order(group.get()), s.ctx.get()) != 1) {
        arithmeticFailed("expansionFunction");
    }
    return BN2OctStr(f.get(), EC_GROUP_get_degree(group.get()));
}

OctStr getPrivateCocoon(const OctStr& a, const OctStr& f, EccCurve curve) {
    return addMod("getPrivateCocoon", a, f, curve);
}

EccCurvePoint getPublicCocoon(const EccCurvePoint& A, const OctStr& f) {
    if (A.form == EccCurvePointForm::X_ONLY) return A;
    return addScalarTimesG("getPublicCocoon", A, f, "getPublicCocoon: For some reason R is not generated",
                           "getPublicCocoon: EC_POINT_mul failed");
}

OctStr getExplicitPrivateBfKey(const OctStr& r, const OctStr& b, EccCurve curve) {
    return addMod("getExplicitPrivateBfKey", b, r, curve);
}

EccCurvePoint getExplicitPublicBfKey(const EccCurvePoint& publicCocoon, const OctStr& r) {
    return addScalarTimesG("getExplicitPublicBfKey", publicCocoon, r,
                           "getExplicitPublicBfKey: For some reason R is not generated",
                           "getExplicitPublicBfKey: EC_POINT_mul failed");
}

EccCurvePoint genImplicitReconPk(const EccCurvePoint& publicCocoon, const OctStr& r) {
    return addScalarTimesG("genImplicitReconPk", publicCocoon, r, "genImplicitReconPk: For some reason R is not generated",
                           "genImplicitReconPk: EC_POINT_mul failed");
}

OctStr genImplicitReconCertU(const OctStr& tbsCert, const OctStr& issuerCert, HashName hash) {
    // The order of the two hashes matters, as hashToInt hashes this concatenation once more to get
    // e.
    return generalHash(hash, tbsCert) + generalHash(hash, issuerCert);
}

OctStr implicitCertHashValue(const OctStr& certU, EccCurve curve, HashName hash) {
    auto group = get_group(curve);
    BnPtr e = hashToInt(certU, EC_GROUP_get0_order(group.get()), hash, "implicitCertHashValue");
    // e is left-padded with zeros to the field width, so its length does not depend on its value.
    return BN2OctStr(e.get(), EC_GROUP_get_degree(group.get()));
}

namespace {

// (e * x + y) mod n
OctStr mulAddMod(const char* fn, const OctStr& x, const OctStr& y, const OctStr& certU, EccCurve curve,
                 HashName hash) {
    auto group = get_group(curve);
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    Scratch s;
    BnPtr e = hashToInt(certU, n, hash, fn);
    BnPtr a = OctStr2BN(x), b = OctStr2BN(y), out = newBn(fn);
    // Only x is scaled by e. With n = 11, e = 3, x = 4 and y = 5, the result is 17 mod 11 = 6.
    if (BN_mod_mul(out.get(), e.get(), a.get(), n, s.ctx.get()) != 1 ||
        BN_mod_add(out.get(), out.get(), b.get(), n, s.ctx.get()) != 1) {
        arithmeticFailed(fn);
    }
    return BN2OctStr(out.get(), EC_GROUP_get_degree(group.get()));
}

}  // namespace

OctStr genImplicitReconSk(const OctStr& r, const OctStr& dCa, const OctStr& certU, EccCurve curve, HashName hash) {
    return mulAddMod("genImplicitReconSk", r, dCa, certU, curve, hash);
}

OctStr getImplicitPrivateBfKey(const OctStr& reconSk, const OctStr& b, const OctStr& certU, EccCurve curve,
                               HashName hash) {
    // The roles swap against genImplicitReconSk: here b is scaled and reconSk is added, giving
    // e*(b + r) + dCa in total.
    return mulAddMod("getImplicitPrivateBfKey", b, reconSk, certU, curve, hash);
}

EccCurvePoint getImplicitPublicBfKey(const EccCurvePoint& reconPk, const EccCurvePoint& pcaPub, const OctStr& certU,
                                     HashName hash) {
    const char* fn = "getImplicitPublicBfKey";
    auto group = get_group(reconPk.curve);
    const BIGNUM* n = EC_GROUP_get0_order(group.get());
    Scratch s;
    BnPtr e = hashToInt(certU, n, hash, fn);
    BnPtr one(BN_new());
    EcPointPtr p = EccCurvePoint2EC_POINT(reconPk, group.get(), s.ctx.get());
    // Both points are decoded on reconPk's curve, so pcaPub must belong to it too.
    EcPointPtr q = EccCurvePoint2EC_POINT(pcaPub, group.get(), s.ctx.get());
    EcPointPtr out(EC_POINT_new(group.get()));
    // The null checks come first so that BN_one and the point calls never see a failed allocation.
    // The sum e*reconPk + pcaPub mirrors the private side: n = 11, e = 3, b = 2, r = 4, dCa = 5
    // give private 1 and public 18G + 5G = G.
    if (!one || !out || BN_one(one.get()) != 1 ||
        EC_POINT_mul(group.get(), out.get(), nullptr, p.get(), e.get(), s.ctx.get()) != 1 ||
        EC_POINT_add(group.get(), out.get(), out.get(), q.get(), s.ctx.get()) != 1) {
        arithmeticFailed(fn);
    }
    return EC_POINT2EccCurvePoint(out.get(), nullptr, group.get(), reconPk.curve, s.ctx.get(), reconPk.form);
}

}  // namespace kovra
