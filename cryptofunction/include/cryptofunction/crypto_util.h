// Conversion of the device's canonical public key into a DER SubjectPublicKeyInfo.
#pragma once

#include <cstdint>

#include "cryptofunction/crypto_types.h"

namespace kovra::crypto_util {

// Same values as the profile's public-key algorithm enumeration.
enum class PubkeyAlgorithmType : int32_t {
    ECDSA_NISTP256_WITH_SHA256 = 0,
    ECDSA_NISTP384R1_WITH_SHA384 = 1,
    ECDSA_BRAINPOOLP256R1_WITH_SHA256 = 2,
    ECDSA_BRAINPOOLP384R1_WITH_SHA384 = 3,
    ECSIG_SM2256_WITH_SM3 = 4,
    ECIES_NISTP256 = 5,
    ECIES_BRAINPOOLP256R1 = 6,
    ECENC_SM2256 = 7,
};

// RFC 5480 SubjectPublicKeyInfo (named curve, uncompressed point) of a P-256,
// brainpoolP256r1 or brainpoolP384r1 key given compressed or uncompressed. Every
// failure (other algorithms, a point off the curve) is logged and gives an empty result.
OctStr convertPubKeytoCanonicalPubKey(PubkeyAlgorithmType algorithm, EccCurvePoint point, bool compressed);

}  // namespace kovra::crypto_util
