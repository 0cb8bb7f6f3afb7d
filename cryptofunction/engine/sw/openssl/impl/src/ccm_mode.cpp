/*
 * Runs CCM authenticated encryption over a caller-supplied block function, combining a CBC-MAC of
 * the plaintext with a counter-mode key stream. The calls go init, setIv, at most one effective
 * aad, one encrypt or decrypt, then tag; the flags ivSet_, macStarted_ and done_ enforce this
 * order. The message length is fixed in setIv because the first MAC block contains it. Decryption
 * writes plaintext before a tag is compared, so the caller must compare tags before using the
 * output.
 */
#include "swcrypto/ccm_mode.h"

#include <openssl/crypto.h>

#include <cstring>

namespace kovra {

// Only the key pointer is stored, so the key schedule must outlive its use here.
void CcmMode::init(unsigned tagLen, unsigned lengthFieldSize, const void* key, BlockFunction block) {
    *this = CcmMode{};
    m_ = tagLen;
    l_ = lengthFieldSize;
    key_ = key;
    block_ = block;
}

bool CcmMode::setIv(const uint8_t* nonce, size_t nonceLen, uint64_t msgLen) {
    // Nonce and length field share 15 bytes: a 12-byte nonce needs l_ = 3, which limits messages
    // to 2^24 - 1 bytes.
    if (l_ < 2 || l_ > 8 || nonceLen != 15 - l_) return false;
    // The l_ < 8 test also avoids a shift by 64, which is undefined for a 64-bit value.
    if (l_ < 8 && (msgLen >> (8 * l_)) != 0) return false;
    std::memcpy(nonce_, nonce, nonceLen);
    msgLen_ = msgLen;
    OPENSSL_cleanse(mac_, sizeof(mac_));
    ivSet_ = true;
    macStarted_ = false;
    hasAad_ = false;
    done_ = false;
    return true;
}

// B0 = flags | nonce | message length; its flags carry whether AAD follows.
void CcmMode::startMac() {
    uint8_t b0[16];
    // With a 16-byte tag, l_ = 3 and AAD present, this is 0x40 | 0x38 | 0x02 = 0x7a.
    b0[0] = static_cast<uint8_t>((hasAad_ ? 0x40 : 0) | (((m_ - 2) / 2) << 3) | (l_ - 1));
    std::memcpy(b0 + 1, nonce_, 15 - l_);
    uint64_t n = msgLen_;
    for (unsigned i = 0; i < l_; ++i, n >>= 8) b0[15 - i] = static_cast<uint8_t>(n);
    encryptBlock(b0, mac_);
    macStarted_ = true;
}

void CcmMode::macPadded(const uint8_t* data, size_t len) {
    while (len > 0) {
        const size_t n = len < 16 ? len : 16;
        // Leaving the other bytes of mac_ untouched in a short last block equals padding it with
        // zeros.
        for (size_t i = 0; i < n; ++i) mac_[i] ^= data[i];
        encryptBlock(mac_, mac_);
        data += n;
        len -= n;
    }
}

void CcmMode::aad(const uint8_t* data, size_t len) {
    // Empty AAD must leave hasAad_ false, as the flag in B0 would otherwise announce a length
    // prefix that never follows.
    if (!ivSet_ || macStarted_ || len == 0) return;
    hasAad_ = true;
    startMac();
    // Length prefix of the AAD: 2 bytes below 2^16 - 2^8, else FF FE + 4 bytes,
    // else FF FF + 8 bytes.
    uint8_t block[16] = {};
    size_t used;
    const uint64_t alen = len;
    if (alen < 0xff00) {
        block[0] = static_cast<uint8_t>(alen >> 8);
        block[1] = static_cast<uint8_t>(alen);
        used = 2;
    } else if (alen <= 0xffffffffULL) {
        block[0] = 0xff;
        block[1] = 0xfe;
        for (int i = 0; i < 4; ++i) block[2 + i] = static_cast<uint8_t>(alen >> (24 - 8 * i));
        used = 6;
    } else {
        block[0] = 0xff;
        block[1] = 0xff;
        for (int i = 0; i < 8; ++i) block[2 + i] = static_cast<uint8_t>(alen >> (56 - 8 * i));
        used = 10;
    }
    // The prefix shares its block with the first data: 20 bytes of AAD put 14 here and leave 6 for
    // macPadded.
    const size_t first = len < 16 - used ? len : 16 - used;
    std::memcpy(block + used, data, first);
    for (int i = 0; i < 16; ++i) mac_[i] ^= block[i];
    encryptBlock(mac_, mac_);
    macPadded(data + first, len - first);
}

void CcmMode::counterBlock(uint64_t index, uint8_t out[16]) const {
    out[0] = static_cast<uint8_t>(l_ - 1);
    std::memcpy(out + 1, nonce_, 15 - l_);
    for (unsigned i = 0; i < l_; ++i, index >>= 8) out[15 - i] = static_cast<uint8_t>(index);
}

bool CcmMode::crypt(const uint8_t* in, uint8_t* out, size_t len, bool encrypting) {
    if (!ivSet_ || done_ || len != msgLen_) return false;
    // Without AAD the MAC starts here, even for an empty message, so the tag still covers the
    // nonce and length.
    if (!macStarted_) startMac();
    uint8_t ctr[16];
    uint8_t stream[16];
    // Counter 0 is reserved for masking the tag.
    uint64_t index = 1;
    for (size_t off = 0; off < len; off += 16, ++index) {
        const size_t n = len - off < 16 ? len - off : 16;
        counterBlock(index, ctr);
        encryptBlock(ctr, stream);
        // MAC runs over the plaintext: before encrypting, after decrypting.
        for (size_t i = 0; i < n; ++i) {
            // The input byte is read before out is written, so both may be the same buffer.
            const uint8_t p = encrypting ? in[off + i] : static_cast<uint8_t>(in[off + i] ^ stream[i]);
            mac_[i] ^= p;
            out[off + i] = encrypting ? static_cast<uint8_t>(p ^ stream[i]) : p;
        }
        encryptBlock(mac_, mac_);
    }
    OPENSSL_cleanse(stream, sizeof(stream));
    // A second pass needs a new setIv, which prevents reuse of the key stream by accident.
    done_ = true;
    return true;
}

bool CcmMode::encrypt(const uint8_t* in, uint8_t* out, size_t len) { return crypt(in, out, len, true); }

bool CcmMode::decrypt(const uint8_t* in, uint8_t* out, size_t len) { return crypt(in, out, len, false); }

size_t CcmMode::tag(uint8_t* out, size_t len) {
    if (!done_ || len < m_) return 0;
    uint8_t a0[16];
    uint8_t s0[16];
    counterBlock(0, a0);
    encryptBlock(a0, s0);
    // The raw MAC is masked with the key stream of counter 0 before it leaves; a shorter tag takes
    // its leading m_ bytes.
    for (unsigned i = 0; i < m_; ++i) out[i] = mac_[i] ^ s0[i];
    OPENSSL_cleanse(s0, sizeof(s0));
    return m_;
}

}  // namespace kovra
