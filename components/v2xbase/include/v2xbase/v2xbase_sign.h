#pragma once
// The signature of a secured message's to-be-signed data. ECDSA signs
// H(H(tbs) || signer hash), the digest of the empty string standing in for an empty signer hash;
// SM2 signs the to-be-signed data itself with the signer hash as the signer's identity.

#include <cstdint>

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"

namespace kovra::v2x_base {

// With a key the crypto facade holds. SM2 signatures always carry an x-only R.
EccSignature signToBeSignedData(const unsigned int& keyId, const EccCurve& curve, const OctStr& toBeSignedData,
                                const OctStr& signerHash, SignType signType);
// With a raw private key of `curve`: imported for this one signature and deleted afterwards.
EccSignature signToBeSignedData(const OctStr& privateKey, const EccCurve& curve, const OctStr& toBeSignedData,
                                const OctStr& signerHash, SignType signType);

}  // namespace kovra::v2x_base
