// Value types exchanged with the crypto layer. Keys never cross this boundary:
// callers hold 32-bit key ids. The numeric values of the enumerations are part of
// the interface (other layers compare and convert them by number).
#pragma once

#include <cstdint>
#include <functional>

#include "quern/octstr.h"
#include "cryptofunction/crypto_exception.h"

namespace kovra {

enum class EccCurve : int32_t {
    NISTP256 = 0,
    NISTP384 = 1,
    BRAINPOOLP256R1 = 2,
    BRAINPOOLP384R1 = 3,
    SM2 = 4,
};

// SEC 1 prefix values; 1 is not used.
enum class EccCurvePointForm : int32_t {
    X_ONLY = 0,
    COMPRESSED_Y_0 = 2,
    COMPRESSED_Y_1 = 3,
    UNCOMPRESSED = 4,
};

// Form asked for the R point of a new signature or for a converted point.
enum class SignType : int32_t {
    COMPRESSED = 0,
    UNCOMPRESSED = 1,
    X_ONLY = 2,
};

enum class HashName : int32_t {
    SHA256 = 0,
    SHA384 = 1,
    SM3 = 2,
};

enum class SymmMode : int32_t {
    AES_128_ECB = 0,
    AES_256_ECB = 1,
    AES_128_CCM = 2,
    AES_256_CCM = 3,
    AES_128_GCM = 4,
    AES_256_GCM = 5,
    SM4_ECB = 6,
    SM4_CCM = 7,
};

// Label of a stored symmetric key; the engines never look at it.
enum class SymmName : int32_t {
    AES128_CCM_KEY = 4,
    SM4_CCM_KEY = 7,
};

enum class PrivateKeyType : int32_t {
    SIGNING = 0,
    ENCRYPTION = 1,
};

// Identification-value selector handed through to the HSM unchanged.
enum class IvdType : int32_t {};

struct EccCurvePoint {
    EccCurve curve = EccCurve::NISTP256;
    EccCurvePointForm form = EccCurvePointForm::X_ONLY;
    OctStr point;  // x (forms 0, 2, 3) or x || y (form 4), big-endian
};

struct EccSignature {
    EccCurvePoint r;  // R point; for SM2 always X_ONLY holding r
    OctStr s;
};

enum class CryptoVerificationResult : int32_t {
    VERIFIED = 0,
    NOT_VERIFIED = 1,
    ACCELERATOR_ERROR = 2,
    ACCELERATOR_TIMED_OUT = 3,
};

using VerifyCallback = std::function<void(CryptoVerificationResult, void*)>;

struct VerifyRequest {
    OctStr message;
    EccSignature signature;
    EccCurvePoint publicKey;
    OctStr signerId;
    void* userData = nullptr;
};

// Coordinate and scalar width in bytes of a curve value (48 for the 384-bit curves).
inline uint32_t curveWidth(EccCurve curve) {
    return (curve == EccCurve::NISTP384 || curve == EccCurve::BRAINPOOLP384R1) ? 48u : 32u;
}

}  // namespace kovra
