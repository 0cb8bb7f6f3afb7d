// Hashing, HMAC, KDF2, ECDH and key wrapping (ECIES of IEEE 1609.2 on NIST and
// Brainpool curves, SM2 public-key encryption on the SM2 curve).
#pragma once

#include "cryptofunction/crypto_types.h"

namespace kovra {

struct KDFResult {
    OctStr symmKey;
    OctStr macKey;
};

struct EciesRtn {
    EccCurvePoint V;
    OctStr C;
    OctStr T;
};

OctStr generalHash(HashName hash, const OctStr& data);

// Tag of tagLen bytes: the HMAC cut to tagLen, or left-padded with zeros when longer.
OctStr hmacSign(HashName hash, const OctStr& message, const OctStr& key, uint32_t tagLen);
// True when the first tagLen (>= 1) bytes of the tag match; a tag shorter than
// tagLen fails. Never raises.
bool hmacVerify(HashName hash, const OctStr& message, const OctStr& tag, const OctStr& key, uint32_t tagLen);

// KDF2 of IEEE 1363a / ANSI X9.63: Hash(ss || counter32 || kdp) for counter = 1, 2, ...
KDFResult kdf2(HashName hash, const OctStr& ss, const OctStr& kdp, int encKeyLen, int macKeyLen);

// x of d * P (compressed) or x || y (uncompressed).
OctStr ecdh(const OctStr& priv, const EccCurvePoint& peer, bool compressed);

EciesRtn eciesEnc(HashName hash, const EccCurvePoint& R, const OctStr& k, const OctStr& v, bool doCompress,
                  const OctStr& P1, uint32_t tagLen);
OctStr eciesDec(HashName hash, const EccCurvePoint& V, const OctStr& C, const OctStr& T, const OctStr& priv,
                const OctStr& P1, uint32_t tagLen);

}  // namespace kovra
