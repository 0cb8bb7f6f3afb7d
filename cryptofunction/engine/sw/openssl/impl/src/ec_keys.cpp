#include "swcrypto/ec_keys.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "swcrypto/crypto_error.h"

namespace kovra {
namespace {

constexpr int kNids[5] = {NID_X9_62_prime256v1, NID_secp384r1, NID_brainpoolP256r1, NID_brainpoolP384r1, NID_sm2};

int slotOf(EccCurve curve) {
    const auto v = static_cast<int32_t>(curve);
    return (v >= 1 && v <= 4) ? v : 0;
}

OctStr fromBytes(const unsigned char* p, size_t n) { return OctStr(p, static_cast<uint32_t>(n)); }

// ---- Square roots in 256-bit prime fields with p = 3 (mod 4) -------------------------------------
// Decompressing a public key is a square root: y = (x^3 + ax + b)^((p+1)/4). OpenSSL's generic
// BN_mod_sqrt builds a Montgomery context on every call and runs the bignum exponentiation; the
// numbers here are public, so a plain Montgomery exponentiation on four 64-bit words with the
// constants made once per curve does the same for a fraction of the work.
using U256 = std::array<std::uint64_t, 4>;  // little-endian words
using U128 = unsigned __int128;

struct Field256 {
    U256 p{}, rr{}, one{}, a{}, b{}, e{};  // rr = R^2 mod p; one, a, b in Montgomery form; e = (p+1)/4
    std::uint64_t n0 = 0;                  // -p^-1 mod 2^64
    bool nistP256 = false;                 // p = 2^256 - 2^224 + 2^192 + 2^96 - 1
};

constexpr U256 kNistP256Prime{0xFFFFFFFFFFFFFFFFULL, 0x00000000FFFFFFFFULL, 0, 0xFFFFFFFF00000001ULL};

bool lessThan(const U256& x, const U256& y) {
    for (int i = 3; i >= 0; --i)
        if (x[i] != y[i]) return x[i] < y[i];
    return false;
}

// x - y, and whether it borrowed.
bool subtract(U256& r, const U256& x, const U256& y) {
    std::uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
        const U128 d = static_cast<U128>(x[i]) - y[i] - borrow;
        r[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1U;
    }
    return borrow != 0;
}

// x + y mod p, for x, y < p.
U256 addMod(const U256& x, const U256& y, const Field256& f) {
    U256 r;
    std::uint64_t carry = 0;
    for (int i = 0; i < 4; ++i) {
        const U128 s = static_cast<U128>(x[i]) + y[i] + carry;
        r[i] = static_cast<std::uint64_t>(s);
        carry = static_cast<std::uint64_t>(s >> 64);
    }
    U256 t;
    const bool borrow = subtract(t, r, f.p);
    return (carry != 0 || !borrow) ? t : r;
}

// x * y / R mod p for x, y < p (word-by-word Montgomery reduction).
U256 montMul(const U256& x, const U256& y, const Field256& f) {
    std::uint64_t t[6] = {0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t c = 0;
        for (int j = 0; j < 4; ++j) {
            const U128 v = static_cast<U128>(x[j]) * y[i] + t[j] + c;
            t[j] = static_cast<std::uint64_t>(v);
            c = static_cast<std::uint64_t>(v >> 64);
        }
        U128 v = static_cast<U128>(t[4]) + c;
        t[4] = static_cast<std::uint64_t>(v);
        t[5] = static_cast<std::uint64_t>(v >> 64);
        const std::uint64_t m = t[0] * f.n0;
        v = static_cast<U128>(m) * f.p[0] + t[0];
        c = static_cast<std::uint64_t>(v >> 64);
        for (int j = 1; j < 4; ++j) {
            v = static_cast<U128>(m) * f.p[j] + t[j] + c;
            t[j - 1] = static_cast<std::uint64_t>(v);
            c = static_cast<std::uint64_t>(v >> 64);
        }
        v = static_cast<U128>(t[4]) + c;
        t[3] = static_cast<std::uint64_t>(v);
        t[4] = t[5] + static_cast<std::uint64_t>(v >> 64);
    }
    const U256 r{t[0], t[1], t[2], t[3]};
    U256 d;
    const bool borrow = subtract(d, r, f.p);
    return (t[4] != 0 || !borrow) ? d : r;
}

// x * x / R mod p for P-256's p, x < p. The square takes each cross product once; the reduction
// needs no multiplication by -p^-1 (it is 1 mod 2^64) and one by a word of p per round: m * p is
// m * 2^96 + m * 0xFFFFFFFF00000001 * 2^192 - m, whose low word cancels the current one. Written
// on named words: the squaring chain of a square root is most of a point decompression.
U256 montSqrNistP256(const U256& x, const Field256& f) {
    const auto lo = [](U128 v) { return static_cast<std::uint64_t>(v); };
    const auto hi = [](U128 v) { return static_cast<std::uint64_t>(v >> 64); };
    // the cross products x_i x_j (i < j), doubled
    U128 v;
    std::uint64_t t0, t1, t2, t3, t4, t5, t6, t7;
    v = static_cast<U128>(x[0]) * x[1];
    t1 = lo(v);
    v = static_cast<U128>(x[0]) * x[2] + hi(v);
    t2 = lo(v);
    v = static_cast<U128>(x[0]) * x[3] + hi(v);
    t3 = lo(v);
    t4 = hi(v);
    v = static_cast<U128>(x[1]) * x[2] + t3;
    t3 = lo(v);
    v = static_cast<U128>(x[1]) * x[3] + t4 + hi(v);
    t4 = lo(v);
    t5 = hi(v);
    v = static_cast<U128>(x[2]) * x[3] + t5;
    t5 = lo(v);
    t6 = hi(v);
    t7 = t6 >> 63;
    t6 = (t6 << 1) | (t5 >> 63);
    t5 = (t5 << 1) | (t4 >> 63);
    t4 = (t4 << 1) | (t3 >> 63);
    t3 = (t3 << 1) | (t2 >> 63);
    t2 = (t2 << 1) | (t1 >> 63);
    t1 <<= 1;
    // plus the squares on the diagonal; the whole square fits the eight words, so no carry is left
    t0 = 0;
    std::uint64_t c = 0;
    const auto addSquare = [&](std::uint64_t xi, std::uint64_t& a, std::uint64_t& b) {
        const U128 sq = static_cast<U128>(xi) * xi;
        U128 w = static_cast<U128>(a) + lo(sq) + c;
        a = lo(w);
        w = static_cast<U128>(b) + hi(sq) + hi(w);
        b = lo(w);
        c = hi(w);
    };
    addSquare(x[0], t0, t1);
    addSquare(x[1], t2, t3);
    addSquare(x[2], t4, t5);
    addSquare(x[3], t6, t7);

    std::uint64_t top = 0;  // carry out of the window's top word
    const auto round = [&](std::uint64_t m, std::uint64_t& a1, std::uint64_t& a2, std::uint64_t& a3,
                           std::uint64_t& a4) {
        U128 w = static_cast<U128>(a1) + (m << 32);
        a1 = lo(w);
        w = static_cast<U128>(a2) + (m >> 32) + hi(w);
        a2 = lo(w);
        const U128 mp = static_cast<U128>(m) * 0xFFFFFFFF00000001ULL;
        w = static_cast<U128>(a3) + lo(mp) + hi(w);
        a3 = lo(w);
        w = static_cast<U128>(a4) + hi(mp) + hi(w) + top;
        a4 = lo(w);
        top = hi(w);
    };
    round(t0, t1, t2, t3, t4);
    round(t1, t2, t3, t4, t5);
    round(t2, t3, t4, t5, t6);
    round(t3, t4, t5, t6, t7);
    const U256 r{t4, t5, t6, t7};
    U256 d;
    const bool borrow = subtract(d, r, f.p);
    return (top != 0 || !borrow) ? d : r;
}

U256 montSqr(const U256& x, const Field256& f) { return f.nistP256 ? montSqrNistP256(x, f) : montMul(x, x, f); }

// x^e (Montgomery form in and out), four bits of the exponent at a time.
U256 montPow(const U256& x, const U256& e, const Field256& f) {
    U256 table[16];
    table[0] = f.one;
    for (int i = 1; i < 16; ++i) table[i] = montMul(table[i - 1], x, f);
    U256 r = f.one;
    for (int bit = 252; bit >= 0; bit -= 4) {
        for (int k = 0; k < 4; ++k) r = montSqr(r, f);
        const unsigned nibble = static_cast<unsigned>(e[static_cast<size_t>(bit / 64)] >> (bit % 64)) & 0xFU;
        if (nibble != 0) r = montMul(r, table[nibble], f);
    }
    return r;
}

// x^((p+1)/4) for P-256's p, where (p+1)/4 = (2^32 - 1) 2^222 + 2^190 + 2^94: 253 squarings and
// 7 multiplications instead of the generic window's 256 and about 26.
U256 montSqrtNistP256(const U256& x, const Field256& f) {
    const auto squares = [&f](U256 v, int n) {
        for (int i = 0; i < n; ++i) v = montSqrNistP256(v, f);
        return v;
    };
    const U256 x2 = montMul(squares(x, 1), x, f);        // x^(2^2 - 1)
    const U256 x4 = montMul(squares(x2, 2), x2, f);      // x^(2^4 - 1)
    const U256 x8 = montMul(squares(x4, 4), x4, f);      // x^(2^8 - 1)
    const U256 x16 = montMul(squares(x8, 8), x8, f);     // x^(2^16 - 1)
    const U256 x32 = montMul(squares(x16, 16), x16, f);  // x^(2^32 - 1)
    U256 r = montMul(squares(x32, 32), x, f);
    r = montMul(squares(r, 96), x, f);
    return squares(r, 94);
}

U256 fromBigEndian(const unsigned char* in) {
    U256 r{};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 8; ++k) r[static_cast<size_t>(3 - i)] = (r[static_cast<size_t>(3 - i)] << 8) | in[8 * i + k];
    return r;
}

void toBigEndian(const U256& x, unsigned char* out) {
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 8; ++k)
            out[8 * i + k] = static_cast<unsigned char>(x[static_cast<size_t>(3 - i)] >> (8 * (7 - k)));
}

bool fromBn(const BIGNUM* bn, U256& out) {
    unsigned char buf[32];
    if (BN_bn2binpad(bn, buf, sizeof(buf)) != static_cast<int>(sizeof(buf))) return false;
    out = fromBigEndian(buf);
    return true;
}

// The curve's constants, or null when its field is not a 256-bit prime with p = 3 (mod 4).
std::unique_ptr<Field256> makeField(const EC_GROUP* group) {
    BnCtxPtr ctx(BN_CTX_new());
    BnPtr p(BN_new()), a(BN_new()), b(BN_new()), t(BN_new());
    if (!ctx || !p || !a || !b || !t || EC_GROUP_get_field_type(group) != NID_X9_62_prime_field ||
        EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), ctx.get()) != 1 || BN_num_bits(p.get()) != 256 ||
        BN_mod_word(p.get(), 4) != 3) {
        return nullptr;
    }
    auto f = std::make_unique<Field256>();
    if (!fromBn(p.get(), f->p)) return nullptr;
    f->nistP256 = f->p == kNistP256Prime;
    std::uint64_t inv = 1;  // p^-1 mod 2^64 by Newton's iteration (p is odd)
    for (int i = 0; i < 6; ++i) inv *= 2 - f->p[0] * inv;
    f->n0 = 0 - inv;
    U256 plain;
    BN_zero(t.get());
    if (BN_set_bit(t.get(), 512) != 1 || BN_mod(t.get(), t.get(), p.get(), ctx.get()) != 1 || !fromBn(t.get(), f->rr))
        return nullptr;
    f->one = montMul(U256{1, 0, 0, 0}, f->rr, *f);
    if (!fromBn(a.get(), plain)) return nullptr;
    f->a = montMul(plain, f->rr, *f);
    if (!fromBn(b.get(), plain)) return nullptr;
    f->b = montMul(plain, f->rr, *f);
    if (BN_copy(t.get(), p.get()) == nullptr || BN_add_word(t.get(), 1) != 1 || BN_rshift(t.get(), t.get(), 2) != 1 ||
        !fromBn(t.get(), f->e))
        return nullptr;
    return f;
}

const Field256* fieldOf(const EC_GROUP* group) {
    const int nid = EC_GROUP_get_curve_name(group);
    for (int slot = 0; slot < 5; ++slot) {
        if (kNids[slot] != nid) continue;
        // Process lifetime: built from the fixed curves.
        static std::unique_ptr<Field256> fields[5];
        static std::once_flag once[5];
        // Made from the process-wide group of the name, whatever object the caller holds.
        std::call_once(once[slot], [slot] { fields[slot] = makeField(get_group(static_cast<EccCurve>(slot)).get()); });
        return fields[slot].get();
    }
    return nullptr;
}

// The point (x, y) with y of parity yBit, x big-endian of the field's width; false when x is not
// below p or x^3 + ax + b has no square root (no point of the curve has this x).
bool decompress(const Field256& f, const unsigned char* xBytes, int yBit, const EC_GROUP* group, EC_POINT* out,
                BN_CTX* ctx) {
    const U256 x = fromBigEndian(xBytes);
    if (!lessThan(x, f.p)) return false;
    const U256 xm = montMul(x, f.rr, f);
    const U256 rhs = addMod(montMul(montMul(xm, xm, f), xm, f), addMod(montMul(f.a, xm, f), f.b, f), f);
    const U256 ym = f.nistP256 ? montSqrtNistP256(rhs, f) : montPow(rhs, f.e, f);
    if (montSqr(ym, f) != rhs) return false;
    U256 y = montMul(ym, U256{1, 0, 0, 0}, f);
    if (static_cast<int>(y[0] & 1U) != yBit) {
        if (y == U256{}) return false;  // zero has no odd root
        subtract(y, f.p, y);
    }
    unsigned char xy[64];
    std::memcpy(xy, xBytes, 32);
    toBigEndian(y, xy + 32);
    // y^2 = x^3 + ax + b was checked above with x, y below p: the point is on the curve.
    return setCheckedCoordinates(group, out, xy, 32, ctx != nullptr ? ctx : threadBnCtx());
}

}  // namespace

int curveNid(EccCurve curve) { return kNids[slotOf(curve)]; }

BN_CTX* threadBnCtx() {
    // Per thread: scratch numbers, none kept past the computation that took them.
    thread_local const BnCtxPtr ctx(BN_CTX_new());
    if (!ctx) KOVRA_CRYPTO_FAIL("threadBnCtx", FAILURE, "BN_CTX_new failed");
    return ctx.get();
}

const std::shared_ptr<const EC_GROUP>& get_group(EccCurve curve) {
    // Process lifetime: built from the fixed curves.
    static std::shared_ptr<const EC_GROUP> groups[5];
    static std::once_flag once[5];
    const int slot = slotOf(curve);
    std::call_once(once[slot], [slot] {
        groups[slot] = std::shared_ptr<const EC_GROUP>(EC_GROUP_new_by_curve_name(kNids[slot]),
                                                       [](const EC_GROUP* g) { EC_GROUP_free(const_cast<EC_GROUP*>(g)); });
    });
    return groups[slot];
}

const BIGNUM* get_order(EccCurve curve) { return EC_GROUP_get0_order(get_group(curve).get()); }

OctStr BN2OctStr(const BIGNUM* bn, int bits) {
    if (bits < 8) return OctStr();
    const int len = bits / 8;
    std::vector<unsigned char> buf(static_cast<size_t>(len));
    if (BN_bn2binpad(bn, buf.data(), len) != len) {
        KOVRA_CRYPTO_FAIL("BN2OctStr", FAILURE, "Number wider than its field");
    }
    OctStr out = fromBytes(buf.data(), buf.size());
    OPENSSL_cleanse(buf.data(), buf.size());
    return out;
}

BnPtr OctStr2BN(const OctStr& octets) {
    BnPtr bn(BN_bin2bn(octets.data(), static_cast<int>(octets.size()), nullptr));
    if (!bn) KOVRA_CRYPTO_FAIL("OctStr2BN", FAILURE, "BN_bin2bn failed");
    return bn;
}

OctStr EC_POINT2OctStr(const EC_POINT* point, const EC_GROUP* group, BN_CTX* ctx, bool compressed) {
    unsigned char buf[100];
    const size_t n = EC_POINT_point2oct(group, point,
                                        compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED,
                                        buf, sizeof(buf), ctx);
    if (n == 0) KOVRA_CRYPTO_FAIL("EC_POINT2OctStr", FAILURE, "EC_POINT_point2oct Failed");
    // The point at infinity encodes as a single zero byte: nothing after the prefix.
    return fromBytes(buf + 1, n - 1);
}

EccCurvePoint EC_POINT2EccCurvePoint(const EC_POINT* point, const BIGNUM* x, const EC_GROUP* group, EccCurve curve,
                                     BN_CTX* ctx, SignType type) {
    const size_t width = curveWidth(curve);
    EccCurvePoint result;
    result.curve = curve;
    unsigned char buf[100];
    switch (type) {
        case SignType::X_ONLY:
        case SignType::COMPRESSED: {
            if (type == SignType::X_ONLY && x != nullptr) {
                result.form = EccCurvePointForm::X_ONLY;
                result.point = BN2OctStr(x, EC_GROUP_get_degree(group));
                return result;
            }
            const size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_COMPRESSED, buf, sizeof(buf), ctx);
            if (n != width + 1) KOVRA_CRYPTO_FAIL("EC_POINT2EccCurvePoint", FAILURE, "EC_POINT_point2oct Failed");
            result.form = type == SignType::X_ONLY ? EccCurvePointForm::X_ONLY
                                                   : static_cast<EccCurvePointForm>(buf[0]);
            result.point = fromBytes(buf + 1, width);
            return result;
        }
        case SignType::UNCOMPRESSED: {
            const size_t n = EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, buf, sizeof(buf), ctx);
            if (n != 2 * width + 1) KOVRA_CRYPTO_FAIL("EC_POINT2EccCurvePoint", FAILURE, "EC_POINT_point2oct Failed");
            result.form = EccCurvePointForm::UNCOMPRESSED;
            result.point = fromBytes(buf + 1, 2 * width);
            return result;
        }
    }
    KOVRA_CRYPTO_FAIL("EC_POINT2EccCurvePoint", INVALID_INPUT, "SignType not supported");
}

EccCurvePoint EC_POINT2EccCurvePoint(const EC_POINT* point, const BIGNUM* x, const EC_GROUP* group, EccCurve curve,
                                     BN_CTX* ctx, EccCurvePointForm form) {
    SignType type = SignType::X_ONLY;
    if (form == EccCurvePointForm::UNCOMPRESSED) {
        type = SignType::UNCOMPRESSED;
    } else if (form == EccCurvePointForm::COMPRESSED_Y_0 || form == EccCurvePointForm::COMPRESSED_Y_1) {
        type = SignType::COMPRESSED;
    }
    return EC_POINT2EccCurvePoint(point, x, group, curve, ctx, type);
}

void EccCurvePoint2EC_POINT(const EccCurvePoint& value, EC_POINT* out, const EC_GROUP* group, BN_CTX* ctx) {
    const auto form = value.form;
    if (form == EccCurvePointForm::X_ONLY) {
        KOVRA_CRYPTO_FAIL("EccCurvePoint2EC_POINT", INVALID_INPUT, "X_Only recover is not supported");
    }
    if (form != EccCurvePointForm::COMPRESSED_Y_0 && form != EccCurvePointForm::COMPRESSED_Y_1 &&
        form != EccCurvePointForm::UNCOMPRESSED) {
        KOVRA_CRYPTO_FAIL("EccCurvePoint2EC_POINT", INVALID_INPUT, "Invalid form");
    }
    if (form != EccCurvePointForm::UNCOMPRESSED && value.point.size() == 32) {
        if (const Field256* field = fieldOf(group)) {
            if (!decompress(*field, value.point.data(), form == EccCurvePointForm::COMPRESSED_Y_1 ? 1 : 0, group, out,
                            ctx)) {
                KOVRA_CRYPTO_FAIL("EccCurvePoint2EC_POINT", FAILURE, "Point does not decode on the curve");
            }
            return;
        }
    }
    std::vector<unsigned char> buf;
    buf.reserve(value.point.size() + 1);
    buf.push_back(static_cast<unsigned char>(form));
    buf.insert(buf.end(), value.point.data(), value.point.data() + value.point.size());
    // oct2point checks the length against the form and that the point is on the curve.
    if (EC_POINT_oct2point(group, out, buf.data(), buf.size(), ctx) != 1) {
        KOVRA_CRYPTO_FAIL("EccCurvePoint2EC_POINT", FAILURE, "Point does not decode on the curve");
    }
}

EcPointPtr EccCurvePoint2EC_POINT(const EccCurvePoint& value, const EC_GROUP* group, BN_CTX* ctx) {
    EcPointPtr point(EC_POINT_new(group));
    if (!point) KOVRA_CRYPTO_FAIL("EccCurvePoint2EC_POINT", FAILURE, "EC_POINT_new failed");
    EccCurvePoint2EC_POINT(value, point.get(), group, ctx);
    return point;
}

void EccSignature2OSSL(const EccSignature& sig, BIGNUM* s, const EC_GROUP* group, EC_POINT* R, BIGNUM* r,
                       BN_CTX* ctx) {
    BN_bin2bn(sig.s.data(), static_cast<int>(sig.s.size()), s);
    if (sig.r.form == EccCurvePointForm::UNCOMPRESSED) {
        EccCurvePoint2EC_POINT(sig.r, R, group, ctx);
    } else {
        BN_bin2bn(sig.r.point.data(), static_cast<int>(sig.r.point.size()), r);
    }
}

OctStr randomOctStr(uint32_t n) {
    if (n == 0) return OctStr();
    std::vector<unsigned char> buf(n);
    if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
        KOVRA_CRYPTO_FAIL("randomOctStr", FAILURE, "Random generation failed");
    }
    OctStr out = fromBytes(buf.data(), buf.size());
    OPENSSL_cleanse(buf.data(), buf.size());
    return out;
}

OctStr newPrivKey(EccCurve curve) {
    auto group = get_group(curve);
    BnPtr d(BN_secure_new());
    if (!d) KOVRA_CRYPTO_FAIL("newPrivKey", FAILURE, "Error generating private key");
    do {
        if (BN_priv_rand_range(d.get(), EC_GROUP_get0_order(group.get())) != 1) {
            KOVRA_CRYPTO_FAIL("newPrivKey", FAILURE, "Error generating private key");
        }
    } while (BN_is_zero(d.get()));
    return BN2OctStr(d.get(), EC_GROUP_get_degree(group.get()));
}

EccCurvePoint getPublicFromOctStr(const OctStr& priv, EccCurve curve, SignType type) {
    auto group = get_group(curve);
    BnPtr d = OctStr2BN(priv);
    BnCtxPtr ctx(BN_CTX_new());
    EcPointPtr pub(EC_POINT_new(group.get()));
    if (!pub || !ctx) KOVRA_CRYPTO_FAIL("getPublicFromBN", FAILURE, "Cannot generate public key");
    if (EC_POINT_mul(group.get(), pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
        KOVRA_CRYPTO_FAIL("getPublicFromBN", FAILURE, "EC_POINT_mul failed");
    }
    return EC_POINT2EccCurvePoint(pub.get(), nullptr, group.get(), curve, ctx.get(), type);
}

bool setCheckedCoordinates(const EC_GROUP* group, EC_POINT* out, const unsigned char* xy, size_t width, BN_CTX* ctx) {
    BN_CTX_start(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    // (x, y, 1) without EC_POINT_set_affine_coordinates' check of the curve equation, made before.
    const bool set = y != nullptr && BN_bin2bn(xy, static_cast<int>(width), x) != nullptr &&
                     BN_bin2bn(xy + width, static_cast<int>(width), y) != nullptr &&
                     EC_POINT_set_Jprojective_coordinates_GFp(group, out, x, y, BN_value_one(), ctx) == 1;
    BN_CTX_end(ctx);
    return set;
}

std::optional<PointKey> pointCacheKey(const EccCurvePoint& point) {
    PointKey key;
    if (point.point.size() > key.bytes.size() - 2) return std::nullopt;
    key.bytes[0] = static_cast<unsigned char>(static_cast<int32_t>(point.curve));
    key.bytes[1] = static_cast<unsigned char>(static_cast<int32_t>(point.form));
    std::memcpy(key.bytes.data() + 2, point.point.data(), point.point.size());
    key.size = static_cast<std::uint8_t>(point.point.size() + 2);
    return key;
}

}  // namespace kovra
