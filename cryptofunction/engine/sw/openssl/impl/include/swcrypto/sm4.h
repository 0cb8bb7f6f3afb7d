// SM4 block cipher (GB/T 32907): 128-bit blocks and keys, 32 rounds.
// Our own implementation so that the CCM mode can be driven over it with a plain
// block function; SM4-ECB of the cipher layer uses OpenSSL's SM4.
#pragma once

#include <cstdint>

namespace kovra {

struct SM4_KEY_st {
    uint32_t roundKeys[32];
};

// Builds the key schedule from a 16-byte key. Always returns 1.
int SM4_set_key(const uint8_t* key, SM4_KEY_st* ks);

// One 16-byte block. Input and output may be the same buffer. The shape matches
// OpenSSL's block128_f so it can drive a generic block-cipher mode.
void SM4_encrypt(const uint8_t* in, uint8_t* out, const SM4_KEY_st* ks);
void SM4_decrypt(const uint8_t* in, uint8_t* out, const SM4_KEY_st* ks);

}  // namespace kovra
