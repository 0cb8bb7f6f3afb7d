#include "swcrypto/mod_inverse.h"

#include <openssl/crypto.h>

#include "swcrypto/ossl_ptr.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kovra {
namespace {

using u128 = unsigned __int128;

// Little-endian 64-bit words; one word more than the modulus needs, for the doubled values.
template <std::size_t N>
using Words = std::array<std::uint64_t, N>;

template <std::size_t N>
bool isZero(const Words<N>& a)
{
    std::uint64_t any = 0;
    for (const std::uint64_t w : a)
        any |= w;
    return any == 0;
}

template <std::size_t N>
int compare(const Words<N>& a, const Words<N>& b)
{
    for (std::size_t i = N; i-- > 0;)
        if (a[i] != b[i])
            return a[i] > b[i] ? 1 : -1;
    return 0;
}

// a -= b, with a >= b.
template <std::size_t N>
void subtract(Words<N>& a, const Words<N>& b)
{
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < N; ++i) {
        const u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
        a[i] = static_cast<std::uint64_t>(d);
        borrow = static_cast<std::uint64_t>(d >> 64) & 1U;
    }
}

// a += b, with the sum in range.
template <std::size_t N>
void add(Words<N>& a, const Words<N>& b)
{
    u128 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        carry += static_cast<u128>(a[i]) + b[i];
        a[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
}

// a is not zero.
template <std::size_t N>
unsigned trailingZeros(const Words<N>& a)
{
    unsigned t = 0;
    std::size_t i = 0;
    for (; a[i] == 0; ++i)
        t += 64;
    return t + static_cast<unsigned>(__builtin_ctzll(a[i]));
}

template <std::size_t N>
void shiftRight(Words<N>& a, unsigned t)
{
    const std::size_t w = t / 64;
    const unsigned b = t % 64;
    for (std::size_t i = 0; i < N; ++i) {
        const std::uint64_t lo = i + w < N ? a[i + w] : 0;
        const std::uint64_t hi = i + w + 1 < N ? a[i + w + 1] : 0;
        a[i] = b == 0 ? lo : (lo >> b) | (hi << (64 - b));
    }
}

template <std::size_t N>
void shiftLeft(Words<N>& a, unsigned t)
{
    const std::size_t w = t / 64;
    const unsigned b = t % 64;
    for (std::size_t i = N; i-- > 0;) {
        const std::uint64_t hi = i >= w ? a[i - w] : 0;
        const std::uint64_t lo = i >= w + 1 ? a[i - w - 1] : 0;
        a[i] = b == 0 ? hi : (hi << b) | (lo >> (64 - b));
    }
}

// -n^-1 mod 2^64 for an odd n (Newton's iteration doubles the correct low bits: 3, 6, ... 96).
std::uint64_t negatedInverse64(std::uint64_t n)
{
    std::uint64_t x = n;
    for (int i = 0; i < 5; ++i)
        x *= 2 - n * x;
    return ~x + 1;
}

// x = x / 2^t mod n for x < n and 1 <= t <= 64: x + q n with q = -x n^-1 mod 2^t is a multiple
// of 2^t below 2^t n, so the quotient is below n.
template <std::size_t N>
void halveTimes(Words<N>& x, unsigned t, const Words<N>& n, std::uint64_t nInv)
{
    const std::uint64_t mask = t == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << t) - 1;
    const std::uint64_t q = (x[0] * nInv) & mask;
    u128 carry = 0;
    for (std::size_t i = 0; i < N; ++i) {
        carry += static_cast<u128>(q) * n[i] + x[i];
        x[i] = static_cast<std::uint64_t>(carry);
        carry >>= 64;
    }
    shiftRight(x, t);
}

// Kaliski's almost inverse: with u = n, v = a, r = 0, s = 1, each step keeps n = u s + v r and
// a r = -u 2^k, a s = v 2^k (mod n); at the end u = gcd = 1 and r = -a^-1 2^k. Runs of halvings
// are taken at once.
template <std::size_t L>
bool inverse(Words<L + 1>& x, const Words<L + 1>& a, const Words<L + 1>& n)
{
    using W = Words<L + 1>;
    W u = n, v = a, r{}, s{};
    s[0] = 1;
    unsigned k = trailingZeros(v);
    shiftRight(v, k);
    while (!isZero(v)) {
        if (compare(u, v) > 0) {
            subtract(u, v);
            add(r, s);
            const unsigned t = trailingZeros(u);
            shiftRight(u, t);
            shiftLeft(s, t);
            k += t;
        } else {
            subtract(v, u);
            add(s, r);
            if (isZero(v)) {  // u = v: the last step
                shiftLeft(r, 1);
                k += 1;
                break;
            }
            const unsigned t = trailingZeros(v);
            shiftRight(v, t);
            shiftLeft(r, t);
            k += t;
        }
    }
    W one{};
    one[0] = 1;
    const bool invertible = compare(u, one) == 0;
    if (invertible) {
        if (compare(r, n) >= 0)
            subtract(r, n);
        x = n;
        subtract(x, r);  // a^-1 2^k
        const std::uint64_t nInv = negatedInverse64(n[0]);
        for (; k > 0; k -= std::min(k, 64U))
            halveTimes(x, std::min(k, 64U), n, nInv);
    }
    OPENSSL_cleanse(u.data(), sizeof(u));
    OPENSSL_cleanse(v.data(), sizeof(v));
    OPENSSL_cleanse(r.data(), sizeof(r));
    OPENSSL_cleanse(s.data(), sizeof(s));
    return invertible;
}

template <std::size_t N>
bool toWords(const BIGNUM* bn, Words<N>& out)
{
    unsigned char bytes[8 * N];
    if (BN_bn2lebinpad(bn, bytes, static_cast<int>(sizeof(bytes))) != static_cast<int>(sizeof(bytes)))
        return false;
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = 0;
        for (std::size_t j = 0; j < 8; ++j)
            out[i] |= static_cast<std::uint64_t>(bytes[8 * i + j]) << (8 * j);
    }
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return true;
}

template <std::size_t N>
bool fromWords(const Words<N>& in, BIGNUM* out)
{
    unsigned char bytes[8 * N];
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < 8; ++j)
            bytes[8 * i + j] = static_cast<unsigned char>(in[i] >> (8 * j));
    const bool ok = BN_lebin2bn(bytes, static_cast<int>(sizeof(bytes)), out) != nullptr;
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return ok;
}

template <std::size_t L>
bool inverseOf(BIGNUM* out, const BIGNUM* a, const BIGNUM* n)
{
    Words<L + 1> wa{}, wn{}, wx{};
    bool ok = toWords(a, wa) && toWords(n, wn) && inverse<L>(wx, wa, wn) && fromWords(wx, out);
    OPENSSL_cleanse(wa.data(), sizeof(wa));
    OPENSSL_cleanse(wx.data(), sizeof(wx));
    return ok;
}

}  // namespace

bool modInverseVartime(BIGNUM* out, const BIGNUM* a, const BIGNUM* n)
{
    if (out == nullptr || a == nullptr || n == nullptr || BN_is_negative(a) || BN_is_negative(n) || !BN_is_odd(n) ||
        BN_is_zero(a) || BN_cmp(a, n) >= 0)
        return false;
    const int bits = BN_num_bits(n);
    if (bits <= 256)
        return inverseOf<4>(out, a, n);
    if (bits <= 384)
        return inverseOf<6>(out, a, n);
    return false;
}

bool blindedInverse(BIGNUM* kinv, const BIGNUM* k, const BIGNUM* b, BN_MONT_CTX* mont, const BIGNUM* n, BN_CTX* ctx,
                    VartimeInverse invert)
{
    // Secret intermediate values in secure-heap numbers, cleared when freed.
    BnPtr t(BN_secure_new()), inv(BN_secure_new());
    if (!t || !inv) return false;
    BN_set_flags(t.get(), BN_FLG_CONSTTIME);
    // to_montgomery(k) * b / R = k b, and to_montgomery((k b)^-1) * b / R = k^-1.
    return BN_to_montgomery(t.get(), k, mont, ctx) == 1 &&
           BN_mod_mul_montgomery(t.get(), t.get(), b, mont, ctx) == 1 && invert(inv.get(), t.get(), n) &&
           BN_to_montgomery(t.get(), inv.get(), mont, ctx) == 1 &&
           BN_mod_mul_montgomery(kinv, t.get(), b, mont, ctx) == 1;
}

}  // namespace kovra
