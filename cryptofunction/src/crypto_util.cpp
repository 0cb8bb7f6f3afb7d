/*
 * Turns an elliptic curve point, given as raw octets, into the DER SubjectPublicKeyInfo of its
 * public key. The algorithm picks an OpenSSL curve, the octets become a point on it, and the point
 * is wrapped in an EC_KEY and then an EVP_PKEY, which i2d_PUBKEY encodes. A step that fails on
 * this path is logged and gives back a default-constructed OctStr, so callers must test the
 * result.
 */
#include "cryptofunction/crypto_util.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

#include "quern/logger.h"
#include "swcrypto/ossl_ptr.h"

namespace kovra::crypto_util {
namespace {

int nidOf(PubkeyAlgorithmType algorithm) {
    switch (algorithm) {
        case PubkeyAlgorithmType::ECDSA_NISTP256_WITH_SHA256:
            return NID_X9_62_prime256v1;
        case PubkeyAlgorithmType::ECDSA_BRAINPOOLP256R1_WITH_SHA256:
            return NID_brainpoolP256r1;
        case PubkeyAlgorithmType::ECDSA_BRAINPOOLP384R1_WITH_SHA384:
            return NID_brainpoolP384r1;
        default:
            return NID_undef;
    }
}

// BN_hex2bn allocates the number when bn is null and returns the count of hex digits read, leading
// zeros included. Empty text skips the call, leaving digits at 0 and the pointer null, which
// callers must test.
BnPtr bnFromHex(const std::string& hex, int& digits) {
    BIGNUM* bn = nullptr;
    digits = hex.empty() ? 0 : BN_hex2bn(&bn, hex.c_str());
    return BnPtr(bn);
}

}  // namespace

OctStr convertPubKeytoCanonicalPubKey(PubkeyAlgorithmType algorithm, EccCurvePoint point, bool compressed) {
    const int nid = nidOf(algorithm);
    EcKeyPtr key(nid == NID_undef ? nullptr : EC_KEY_new_by_curve_name(nid));
    if (!key) {
        KOVRA_LOG_ERROR("Failed to create new EC Key");
        return OctStr();
    }
    const EC_GROUP* group = EC_KEY_get0_group(key.get());
    EcPointPtr pub(EC_POINT_new(group));
    BnCtxPtr ctx(BN_CTX_new());
    if (!pub || !ctx) {
        KOVRA_LOG_ERROR("Failed to create new EC Key");
        return OctStr();
    }
    bool pointSet = false;
    if (compressed) {
        const bool formOk =
            point.form == EccCurvePointForm::COMPRESSED_Y_0 || point.form == EccCurvePointForm::COMPRESSED_Y_1;
        int digits = 0;
        BnPtr x = bnFromHex(point.point.hexlify(), digits);
        const int yBit = point.form == EccCurvePointForm::COMPRESSED_Y_1 ? 1 : 0;
        // OpenSSL solves the curve equation for y and takes the root whose lowest bit is yBit; an
        // x without a root fails here.
        pointSet = formOk && x &&
                   EC_POINT_set_compressed_coordinates(group, pub.get(), x.get(), yBit, ctx.get()) == 1;
    } else {
        // The octets are x then y, each as wide as the field: degree 256 gives width 32 and needs
        // 64 octets, degree 384 gives 48 and needs 96.
        const uint32_t width = static_cast<uint32_t>(EC_GROUP_get_degree(group) / 8);
        if (point.point.size() != 2 * width) {
            KOVRA_LOG_ERROR("Failed to convert absolute value to big-endian");
            return OctStr();
        }
        int xDigits = 0;
        int yDigits = 0;
        BnPtr x = bnFromHex(point.point.substr(0, width).hexlify(), xDigits);
        BnPtr y = bnFromHex(point.point.substr(width, width).hexlify(), yDigits);
        if (xDigits != yDigits) {
            KOVRA_LOG_ERROR("Failed to convert absolute value to big-endian");
            return OctStr();
        }
        pointSet = x && y && EC_POINT_set_affine_coordinates(group, pub.get(), x.get(), y.get(), ctx.get()) == 1;
    }
    // A point off the curve (or not set at all) would give the DER of an invalid key.
    if (!pointSet || EC_POINT_is_on_curve(group, pub.get(), ctx.get()) != 1 ||
        EC_KEY_set_public_key(key.get(), pub.get()) != 1) {
        KOVRA_LOG_ERROR("Point is not on the curve of the algorithm");
        return OctStr();
    }
    EvpPkeyPtr pkey(EVP_PKEY_new());
    if (!pkey || EVP_PKEY_assign_EC_KEY(pkey.get(), key.get()) != 1) {
        KOVRA_LOG_ERROR("Failed to assign EC KEY to EVP PKEY");
        return OctStr();
    }
    // Released only after the assign succeeded: earlier would leak the key on failure, and keeping
    // it would free it twice.
    key.release();  // owned by pkey now

    // Readable form of the key for the log; a library writes nothing to stdout.
    if (logger::shouldLog(spdlog::level::debug)) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (bio && EVP_PKEY_print_public(bio.get(), pkey.get(), 4, nullptr) == 1) {
            BUF_MEM* mem = nullptr;
            BIO_get_mem_ptr(bio.get(), &mem);
            // The buffer still belongs to bio and has no terminating zero, so the text is copied
            // by length.
            KOVRA_LOG_DEBUG("{}", std::string(mem->data, mem->length));
        }
    }

    const int len = i2d_PUBKEY(pkey.get(), nullptr);
    if (len <= 0) {
        KOVRA_LOG_ERROR("Failed to create new EVP PKEY");
        return OctStr();
    }
    OctStr der;
    der.resize(static_cast<uint32_t>(len));
    // i2d_PUBKEY moves the pointer it is given past the bytes written, so it gets a separate one.
    unsigned char* p = der.data();
    if (i2d_PUBKEY(pkey.get(), &p) != len) {
        KOVRA_LOG_ERROR("Failed to create new EVP PKEY");
        return OctStr();
    }
    return der;
}

}  // namespace kovra::crypto_util
