#include "swcrypto/ec_keys.h"

#include <openssl/rand.h>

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

}  // namespace

int curveNid(EccCurve curve) { return kNids[slotOf(curve)]; }

std::shared_ptr<const EC_GROUP> get_group(EccCurve curve) {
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

std::string pointCacheKey(const EccCurvePoint& point) {
    std::string key;
    key.reserve(point.point.size() + 2);
    key.push_back(static_cast<char>(static_cast<int32_t>(point.curve)));
    key.push_back(static_cast<char>(static_cast<int32_t>(point.form)));
    key.append(reinterpret_cast<const char*>(point.point.data()), point.point.size());
    return key;
}

}  // namespace kovra
