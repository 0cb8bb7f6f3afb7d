// Symmetric ciphers of the software engine over OpenSSL EVP, with an SM4-CCM
// cipher of our own (OpenSSL 3.0 has none).
#pragma once

#include <openssl/evp.h>

#include "cryptofunction/crypto_types.h"

namespace kovra {

inline constexpr uint32_t kAeadNonceLength = 12;
inline constexpr uint32_t kAeadTagLength = 16;

// ECB: whole blocks only. AEAD: nonce = first 12 bytes of iv, output ciphertext || 16-byte tag.
OctStr symmEncrypt(SymmMode mode, const OctStr& message, const OctStr& key, const OctStr& iv, const OctStr& aad);
OctStr symmDecrypt(SymmMode mode, const OctStr& ciphertext, const OctStr& key, const OctStr& iv, const OctStr& aad);

// Process-wide application-defined EVP cipher: SM4 in CCM mode (L and M set by
// the usual AEAD controls before the key).
const EVP_CIPHER* EVP_sm4_ccm();

}  // namespace kovra
