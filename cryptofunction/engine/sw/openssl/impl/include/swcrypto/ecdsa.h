// ECDSA (P-256, P-384, brainpoolP256r1, brainpoolP384r1) and SM2 signatures.
// ECDSA takes a digest; SM2 takes the message and hashes it with Z(signer id).
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "cryptofunction/crypto_types.h"
#include "cryptofunction/verification_result_code.h"
#include "swcrypto/ossl_ptr.h"

namespace kovra {

using VerifyResult = sec_params::SignedDataVerification::Confirm::ResultCode;

// Default user identifier of GM/T 0009, used when the signer id is empty.
inline constexpr char kSm2DefaultId[] = "1234567812345678";

// The nonce k of one signature and the factor b that blinds its inversion, both uniform in [1, n)
// (or zero, for the caller to draw again): SHA-512 blocks over (block number, d, digest, random),
// which hedges k against a weak generator; bytes(n) + 8 octets for each, reduced modulo n (a bias
// below 2^-64). `random` is fresh from the generator for every call; neither value may outlive
// the signature.
inline constexpr size_t kNonceRandomBytes = 32;
bool nonceAndBlind(BIGNUM* k, BIGNUM* b, const BIGNUM* n, const BIGNUM* priv, const unsigned char* digest,
                   size_t digestLen, const unsigned char (&random)[kNonceRandomBytes], BN_CTX* ctx);

EccSignature ecdsaSign(const BIGNUM* priv, EccCurve curve, const OctStr& digest, SignType type);
VerifyResult ecdsaVerify(const EccSignature& sig, const OctStr& digest, const EC_POINT* pub);
// The same with a key object holding the signature curve's group and the public point, made once
// per key: nothing of the key is copied per verification.
VerifyResult ecdsaVerify(const EccSignature& sig, const OctStr& digest, const EC_KEY* key);

// `key` holds the SM2 group, the private key and its public key.
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GB/T 32918.2, for the
// default identifier when `signerId` is empty. Raises INVALID_INPUT for an
// identifier longer than its 16-bit bit-length field allows.
OctStr sm2ZValue(const OctStr& signerId, const EC_POINT* pub, EccCurve curve);

// The key object of the default provider for `key` (group, private and public key), for a caller
// that signs with the same key again and again. Raises FAILURE when `key` lacks a part.
EvpPkeyPtr signingPkey(const EC_KEY* key);

// SM2 with `key` made by signingPkey and `pub` its public point.
EccSignature sm2Sign(EVP_PKEY* key, const EC_POINT* pub, EccCurve curve, const OctStr& message,
                     const OctStr& signerId, SignType type);
EccSignature sm2Sign(const EC_KEY* key, EccCurve curve, const OctStr& message, const OctStr& signerId, SignType type);
VerifyResult sm2Verify(const EccSignature& sig, const OctStr& message, const EC_POINT* pub, const OctStr& signerId);

}  // namespace kovra
