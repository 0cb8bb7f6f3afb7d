// CCM mode (RFC 3610 / NIST SP 800-38C) over any 128-bit block cipher given as a
// block function. OpenSSL's own CCM state is opaque, so SM4-CCM runs on this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kovra {

// Same shape as OpenSSL's block128_f: encrypt one 16-byte block with `key`.
using BlockFunction = void (*)(const uint8_t in[16], uint8_t out[16], const void* key);

class CcmMode {
public:
    // tagLen is M (4..16, even), lengthFieldSize is L (2..8); nonces are 15 - L bytes.
    void init(unsigned tagLen, unsigned lengthFieldSize, const void* key, BlockFunction block);
    // Re-points the key after the state has been copied along with the key schedule.
    void rebindKey(const void* key) { key_ = key; }
    const void* key() const { return key_; }

    // Starts a message of msgLen bytes. False when the nonce length is not 15 - L or
    // the length does not fit into L bytes.
    bool setIv(const uint8_t* nonce, size_t nonceLen, uint64_t msgLen);
    // Additional authenticated data, at most once per message, before the payload.
    void aad(const uint8_t* data, size_t len);
    // The whole payload in one call; false when len differs from the announced length.
    bool encrypt(const uint8_t* in, uint8_t* out, size_t len);
    bool decrypt(const uint8_t* in, uint8_t* out, size_t len);
    // Writes M tag bytes; returns M, or 0 when no payload has been processed yet or
    // len is smaller than M.
    size_t tag(uint8_t* out, size_t len);

    unsigned tagLength() const { return m_; }

private:
    void encryptBlock(const uint8_t* in, uint8_t* out) const { block_(in, out, key_); }
    void startMac();
    void macPadded(const uint8_t* data, size_t len);
    void counterBlock(uint64_t index, uint8_t out[16]) const;
    bool crypt(const uint8_t* in, uint8_t* out, size_t len, bool encrypting);

    const void* key_ = nullptr;
    BlockFunction block_ = nullptr;
    unsigned m_ = 16;
    unsigned l_ = 3;
    uint8_t nonce_[15] = {};
    uint64_t msgLen_ = 0;
    uint8_t mac_[16] = {};
    bool ivSet_ = false;
    bool macStarted_ = false;
    bool hasAad_ = false;
    bool done_ = false;
};

}  // namespace kovra
