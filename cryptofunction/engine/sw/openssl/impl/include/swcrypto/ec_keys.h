// Curve groups, scalars and points: conversions between OpenSSL objects and the
// crypto value types, and creation of private keys, public keys and random bytes.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cryptofunction/crypto_types.h"
#include "swcrypto/ossl_ptr.h"

namespace kovra {

// One process-wide group per curve, created on first use; values outside 1..4 give P-256.
const std::shared_ptr<const EC_GROUP>& get_group(EccCurve curve);
const BIGNUM* get_order(EccCurve curve);
// OpenSSL NID of the curve (P-256 for values outside 1..4).
int curveNid(EccCurve curve);

// A BN_CTX of the calling thread, kept for the thread's life, for temporaries (BN_CTX_start and
// BN_CTX_end around them): once warm, a computation takes none from the heap.
BN_CTX* threadBnCtx();

// Big-endian, left-padded to bits/8 bytes. A number wider than that raises 9999:
// silently returning zeros would turn a key into zero.
OctStr BN2OctStr(const BIGNUM* bn, int bits);
BnPtr OctStr2BN(const OctStr& octets);

// SEC 1 encoding without the form byte: x (compressed) or x || y.
OctStr EC_POINT2OctStr(const EC_POINT* point, const EC_GROUP* group, BN_CTX* ctx, bool compressed);

EccCurvePoint EC_POINT2EccCurvePoint(const EC_POINT* point, const BIGNUM* x, const EC_GROUP* group,
                                     EccCurve curve, BN_CTX* ctx, SignType type);
EccCurvePoint EC_POINT2EccCurvePoint(const EC_POINT* point, const BIGNUM* x, const EC_GROUP* group,
                                     EccCurve curve, BN_CTX* ctx, EccCurvePointForm form);

// Decodes (and checks on the curve); an x-only value cannot be turned back into a point.
void EccCurvePoint2EC_POINT(const EccCurvePoint& value, EC_POINT* out, const EC_GROUP* group, BN_CTX* ctx);
EcPointPtr EccCurvePoint2EC_POINT(const EccCurvePoint& value, const EC_GROUP* group, BN_CTX* ctx);

// Fills s always; R when the signature's R is uncompressed, r otherwise.
void EccSignature2OSSL(const EccSignature& sig, BIGNUM* s, const EC_GROUP* group, EC_POINT* R, BIGNUM* r,
                       BN_CTX* ctx);

// Uniformly random bytes.
OctStr randomOctStr(uint32_t n);
// Uniform in [1, n) at the curve's width.
OctStr newPrivKey(EccCurve curve);
EccCurvePoint getPublicFromOctStr(const OctStr& priv, EccCurve curve, SignType type);

// Sets the point from x || y (big-endian, `width` octets each) of a point already checked on the
// curve (decoded before): the check is not made again. False when OpenSSL refuses.
bool setCheckedCoordinates(const EC_GROUP* group, EC_POINT* out, const unsigned char* xy, size_t width, BN_CTX* ctx);

// Key of a cache of decoded public points: curve, form and bytes, so that two keys with the same x
// but a different y or curve never share an entry. Held in place: a look-up takes nothing from
// the heap.
struct PointKey {
    std::array<unsigned char, 2 + 2 * 48> bytes{};
    std::uint8_t size = 0;
    friend bool operator==(const PointKey& a, const PointKey& b) {
        return a.size == b.size && std::memcmp(a.bytes.data(), b.bytes.data(), a.size) == 0;
    }
};
struct PointKeyHash {
    std::size_t operator()(const PointKey& key) const noexcept {
        return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.size));
    }
};
// None for octets longer than any curve's x || y (such a point never decodes).
std::optional<PointKey> pointCacheKey(const EccCurvePoint& point);

}  // namespace kovra
