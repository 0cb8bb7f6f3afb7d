/*
 * Encrypts and decrypts whole messages with AES or SM4 in ECB, CCM or GCM through OpenSSL's EVP
 * interface, and supplies SM4-CCM itself as a custom EVP_CIPHER. symmEncrypt and symmDecrypt look
 * the mode up in modeInfo, then drive an EVP context in a fixed order: cipher, nonce length, tag
 * length, key and nonce, message length, associated data, payload; GCM skips the message length.
 * For SM4-CCM, EVP passes these calls on to sm4_ccm_ctrl, sm4_ccm_init_key and sm4_ccm_cipher,
 * which share one Sm4CcmContext and track progress in its ready flags. AEAD output is the
 * ciphertext with the tag appended.
 */
#include "swcrypto/symm_cipher.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "swcrypto/ccm_mode.h"
#include "swcrypto/crypto_error.h"
#include "swcrypto/ossl_ptr.h"
#include "swcrypto/sm4.h"

namespace kovra {
namespace {

// Per-operation state OpenSSL allocates for the SM4-CCM cipher. The expected tag
// and a TLS record header live in the EVP context's buffer, the nonce in its IV.
struct Sm4CcmContext {
    // ccm holds a pointer to this member, so a copied context must be pointed at its own schedule
    // (see EVP_CTRL_COPY).
    SM4_KEY_st keySchedule;
    bool keyReady;
    bool nonceReady;
    bool tagReady;  // decrypting: expected tag stored; encrypting: tag available
    bool lengthReady;
    int lengthFieldSize;  // L
    int tagLength;        // M
    int tlsAadLength;     // -1 without a TLS record header
    CcmMode ccm;
};

// Sequence number (8), type (1), version (2) and length (2) of a TLS record, authenticated as
// associated data.
constexpr int kTlsAadLength = 13;
constexpr int kTlsExplicitNonce = 8;

void sm4Block(const uint8_t* in, uint8_t* out, const void* key) {
    SM4_encrypt(in, out, static_cast<const SM4_KEY_st*>(key));
}

Sm4CcmContext* stateOf(EVP_CIPHER_CTX* ctx) { return static_cast<Sm4CcmContext*>(EVP_CIPHER_CTX_get_cipher_data(ctx)); }

int setL(Sm4CcmContext* c, int l) {
    // CCM splits 15 bytes between the nonce and the length field, so L = 2..8 means nonces of 13
    // down to 7 bytes. A 12-byte nonce gives L = 3, which limits a message to 2^24 - 1 bytes.
    if (l < 2 || l > 8) return 0;
    c->lengthFieldSize = l;
    return 1;
}

int sm4_ccm_ctrl(EVP_CIPHER_CTX* ctx, int type, int arg, void* ptr) {
    Sm4CcmContext* c = stateOf(ctx);
    switch (type) {
        case EVP_CTRL_INIT:
            c->keyReady = c->nonceReady = c->tagReady = c->lengthReady = false;
            c->lengthFieldSize = 8;
            c->tagLength = 12;
            c->tlsAadLength = -1;
            return 1;
        case EVP_CTRL_COPY: {
            auto* dst = stateOf(static_cast<EVP_CIPHER_CTX*>(ptr));
            // EVP has already copied the state bytes, so dst->ccm still points at the source's key
            // schedule and would dangle once the source is freed. Without a key there is nothing
            // to rebind.
            if (c->ccm.key() == nullptr) return 1;
            if (c->ccm.key() != &c->keySchedule) return 0;
            dst->ccm.rebindKey(&dst->keySchedule);
            return 1;
        }
        case EVP_CTRL_AEAD_SET_IVLEN:
            return setL(c, 15 - arg);
        case EVP_CTRL_CCM_SET_L:
            return setL(c, arg);
        case EVP_CTRL_AEAD_GET_TAG: {
            if (!EVP_CIPHER_CTX_is_encrypting(ctx) || !c->tagReady || arg != c->tagLength || ptr == nullptr) return 0;
            if (c->ccm.tag(static_cast<uint8_t*>(ptr), static_cast<size_t>(arg)) == 0) return 0;
            // The message is finished. Clearing the flags makes sm4_ccm_cipher refuse more data
            // until a nonce is set again, as CCM must not use one nonce twice under the same key.
            c->nonceReady = c->tagReady = c->lengthReady = false;
            return 1;
        }
        case EVP_CTRL_AEAD_SET_TAG:
            // CCM tags have an even length of 4 to 16 bytes. A null ptr sets the length alone, the
            // one form accepted when encrypting; when decrypting, ptr can also bring the expected
            // tag.
            if ((arg & 1) != 0 || arg < 4 || arg > 16) return 0;
            if (EVP_CIPHER_CTX_is_encrypting(ctx) && ptr != nullptr) return 0;
            if (ptr != nullptr) {
                std::memcpy(EVP_CIPHER_CTX_buf_noconst(ctx), ptr, static_cast<size_t>(arg));
                c->tagReady = true;
            }
            c->tagLength = arg;
            return 1;
        case EVP_CTRL_CCM_SET_IV_FIXED:
            // These 4 bytes start the TLS nonce; tlsCipher writes the record's 8 explicit bytes
            // after them.
            if (arg != 4 || ptr == nullptr) return 0;
            std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), ptr, 4);
            return 1;
        case EVP_CTRL_AEAD_TLS1_AAD: {
            if (arg != kTlsAadLength || ptr == nullptr) return 0;
            unsigned char* header = EVP_CIPHER_CTX_buf_noconst(ctx);
            std::memcpy(header, ptr, kTlsAadLength);
            c->tlsAadLength = kTlsAadLength;
            // The header's length counts the explicit nonce and, when decrypting, the tag, but CCM
            // must authenticate the payload length. With M = 16, a length of 64 becomes 56 when
            // encrypting and 40 when decrypting.
            int len = (header[11] << 8) | header[12];
            if (len < kTlsExplicitNonce) return 0;
            len -= kTlsExplicitNonce;
            if (!EVP_CIPHER_CTX_is_encrypting(ctx)) {
                if (len < c->tagLength) return 0;
                len -= c->tagLength;
            }
            header[11] = static_cast<unsigned char>(len >> 8);
            header[12] = static_cast<unsigned char>(len);
            return c->tagLength;
        }
        case EVP_CTRL_GET_IVLEN:
            *static_cast<int*>(ptr) = 15 - c->lengthFieldSize;
            return 1;
        default:
            return -1;
    }
}

int sm4_ccm_init_key(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* iv, int /*enc*/) {
    Sm4CcmContext* c = stateOf(ctx);
    // EVP_CIPH_ALWAYS_CALL_INIT brings calls here without key or nonce, for instance when
    // symmEncrypt first sets only the cipher.
    if (key == nullptr && iv == nullptr) return 1;
    if (key != nullptr) {
        SM4_set_key(key, &c->keySchedule);
        // M and L go into the CCM state here; later ctrl calls change only the context fields, so
        // both must be set before the key.
        c->ccm.init(static_cast<unsigned>(c->tagLength), static_cast<unsigned>(c->lengthFieldSize), &c->keySchedule,
                    sm4Block);
        c->keyReady = true;
    }
    if (iv != nullptr) {
        std::memcpy(EVP_CIPHER_CTX_iv_noconst(ctx), iv, static_cast<size_t>(15 - c->lengthFieldSize));
        c->nonceReady = true;
    }
    return 1;
}

// Processes one TLS record in place, laid out as explicit nonce (8), payload, tag (M). With M =
// 16, a 64-byte record holds 40 bytes of payload. Encrypting returns the whole record length,
// decrypting only the payload length, with the plaintext starting 8 bytes into the buffer.
int tlsCipher(EVP_CIPHER_CTX* ctx, Sm4CcmContext* c, unsigned char* out, const unsigned char* in, size_t len) {
    const auto m = static_cast<size_t>(c->tagLength);
    if (out != in || len < kTlsExplicitNonce + m) return -1;
    unsigned char* nonce = EVP_CIPHER_CTX_iv_noconst(ctx);
    const unsigned char* header = EVP_CIPHER_CTX_buf_noconst(ctx);
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    // The explicit nonce is the sequence number at the start of the header. It must be written
    // first, because the next copy reads the nonce from in, which is the same buffer.
    if (encrypting) std::memcpy(out, header, kTlsExplicitNonce);
    std::memcpy(nonce + 4, in, kTlsExplicitNonce);
    const size_t payloadLen = len - kTlsExplicitNonce - m;
    unsigned char* payload = out + kTlsExplicitNonce;
    if (!c->ccm.setIv(nonce, static_cast<size_t>(15 - c->lengthFieldSize), payloadLen)) return -1;
    c->ccm.aad(header, static_cast<size_t>(c->tlsAadLength));
    if (encrypting) {
        if (!c->ccm.encrypt(payload, payload, payloadLen) || c->ccm.tag(payload + payloadLen, m) != m) return -1;
        return static_cast<int>(len);
    }
    unsigned char tag[16];
    if (!c->ccm.decrypt(payload, payload, payloadLen) || c->ccm.tag(tag, m) != m ||
        CRYPTO_memcmp(tag, payload + payloadLen, m) != 0) {
        OPENSSL_cleanse(payload, payloadLen);
        return -1;
    }
    return static_cast<int>(payloadLen);
}

// EVP routes each step here and the null pointers tell them apart: both null declares the message
// length, null out feeds associated data, null in is the final step, and neither null is the
// payload. Returns a byte count or -1, as EVP_CIPH_FLAG_CUSTOM_CIPHER requires, so 0 is a success.
int sm4_ccm_cipher(EVP_CIPHER_CTX* ctx, unsigned char* out, const unsigned char* in, size_t len) {
    Sm4CcmContext* c = stateOf(ctx);
    if (!c->keyReady) return -1;
    if (c->tlsAadLength >= 0) return tlsCipher(ctx, c, out, in, len);
    if (in == nullptr && out != nullptr) return 0;  // final step: nothing left
    if (!c->nonceReady) return -1;
    const unsigned char* nonce = EVP_CIPHER_CTX_iv_noconst(ctx);
    const auto nonceLen = static_cast<size_t>(15 - c->lengthFieldSize);
    if (in == nullptr && out == nullptr) {
        if (!c->ccm.setIv(nonce, nonceLen, len)) return -1;
        c->lengthReady = true;
        return static_cast<int>(len);
    }
    if (out == nullptr) {
        // CCM's first block encodes the message length and comes ahead of the associated data, so
        // the length must be declared before it.
        if (!c->lengthReady && len != 0) return -1;
        c->ccm.aad(in, len);
        return static_cast<int>(len);
    }
    const bool encrypting = EVP_CIPHER_CTX_is_encrypting(ctx) != 0;
    if (!encrypting && !c->tagReady) return -1;
    // Without associated data the length may be undeclared; the size of this call is then taken as
    // the length of the whole message.
    if (!c->lengthReady) {
        if (!c->ccm.setIv(nonce, nonceLen, len)) return -1;
        c->lengthReady = true;
    }
    if (encrypting) {
        if (!c->ccm.encrypt(in, out, len)) return -1;
        c->tagReady = true;
        return static_cast<int>(len);
    }
    int result = -1;
    unsigned char tag[16];
    const auto m = static_cast<size_t>(c->tagLength);
    if (c->ccm.decrypt(in, out, len) && c->ccm.tag(tag, m) == m &&
        CRYPTO_memcmp(tag, EVP_CIPHER_CTX_buf_noconst(ctx), m) == 0) {
        result = static_cast<int>(len);
    } else {
        // Decryption wrote the plaintext before the tag could be compared, so a mismatch must wipe
        // it.
        OPENSSL_cleanse(out, len);
    }
    // Match or not, this message is over: the next one needs its nonce and expected tag set again.
    c->nonceReady = c->tagReady = c->lengthReady = false;
    return result;
}

EVP_CIPHER* makeSm4Ccm() {
    EVP_CIPHER* cipher = EVP_CIPHER_meth_new(NID_undef, 1, 16);
    if (cipher == nullptr) return nullptr;
    // CUSTOM_IV leaves storing the nonce to sm4_ccm_init_key, CTRL_INIT makes EVP send
    // EVP_CTRL_INIT when the cipher is set, and CUSTOM_COPY makes it send EVP_CTRL_COPY after
    // copying the state.
    const unsigned long flags = EVP_CIPH_CCM_MODE | EVP_CIPH_CUSTOM_IV | EVP_CIPH_ALWAYS_CALL_INIT |
                                EVP_CIPH_CTRL_INIT | EVP_CIPH_CUSTOM_COPY | EVP_CIPH_CUSTOM_IV_LENGTH |
                                EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_FLAG_AEAD_CIPHER;
    if (EVP_CIPHER_meth_set_iv_length(cipher, 12) != 1 || EVP_CIPHER_meth_set_flags(cipher, flags) != 1 ||
        EVP_CIPHER_meth_set_init(cipher, sm4_ccm_init_key) != 1 ||
        EVP_CIPHER_meth_set_do_cipher(cipher, sm4_ccm_cipher) != 1 ||
        EVP_CIPHER_meth_set_ctrl(cipher, sm4_ccm_ctrl) != 1 ||
        EVP_CIPHER_meth_set_impl_ctx_size(cipher, sizeof(Sm4CcmContext)) != 1) {
        EVP_CIPHER_meth_free(cipher);
        return nullptr;
    }
    return cipher;
}

// Cipher, key length, AEAD?
struct ModeInfo {
    const EVP_CIPHER* cipher;
    uint32_t keyLength;
    bool aead;
    bool gcm;
};

ModeInfo modeInfo(SymmMode mode) {
    switch (mode) {
        case SymmMode::AES_128_ECB:
            return {EVP_aes_128_ecb(), 16, false, false};
        case SymmMode::AES_256_ECB:
            return {EVP_aes_256_ecb(), 32, false, false};
        case SymmMode::AES_128_CCM:
            return {EVP_aes_128_ccm(), 16, true, false};
        case SymmMode::AES_256_CCM:
            return {EVP_aes_256_ccm(), 32, true, false};
        case SymmMode::AES_128_GCM:
            return {EVP_aes_128_gcm(), 16, true, true};
        case SymmMode::AES_256_GCM:
            return {EVP_aes_256_gcm(), 32, true, true};
        case SymmMode::SM4_ECB:
            return {EVP_sm4_ecb(), 16, false, false};
        case SymmMode::SM4_CCM:
            return {EVP_sm4_ccm(), 16, true, false};
    }
    // A value outside the enum gets a null cipher, which symmEncrypt and symmDecrypt report as an
    // error. SM4_CCM ends the same way if EVP_sm4_ccm returns null.
    return {nullptr, 0, false, false};
}

// Never hand OpenSSL a null pointer for a zero-length buffer.
const unsigned char* ptrOf(const OctStr& s) {
    // sm4_ccm_cipher takes a null input with a non-null output for the final step and returns
    // before any tag check, so an empty CCM message needs a real address to reach the payload
    // branch.
    static const unsigned char empty = 0;
    return s.empty() ? &empty : s.data();
}

}  // namespace

const EVP_CIPHER* EVP_sm4_ccm() {
    // Process lifetime: a method table.
    static EVP_CIPHER* const cipher = makeSm4Ccm();
    return cipher;
}

// Returns the ciphertext, for CCM and GCM followed by the tag. The IV length is checked even for
// ECB, which ignores the IV; of a longer IV the AEAD modes use the first kAeadNonceLength bytes.
OctStr symmEncrypt(SymmMode mode, const OctStr& message, const OctStr& key, const OctStr& iv, const OctStr& aad) {
    const char* fn = "symmEncrypt";
    if (iv.size() < kAeadNonceLength) KOVRA_CRYPTO_FAIL(fn, INVALID_INPUT, "Symm: IV too short");
    const ModeInfo info = modeInfo(mode);
    if (info.cipher == nullptr) KOVRA_CRYPTO_FAIL(fn, INVALID_INPUT, "Symm: no such mode");
    if (key.size() != info.keyLength) KOVRA_CRYPTO_FAIL(fn, INVALID_INPUT, "Symm: wrong key length");
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: EncryptInit_ex failed");
    int len = 0;
    if (!info.aead) {
        // A trailing partial block would be dropped silently.
        if (message.size() % 16 != 0) KOVRA_CRYPTO_FAIL(fn, INVALID_INPUT, "Symm: ECB input is not whole blocks");
        std::vector<unsigned char> out(message.size() + 16);
        if (EVP_EncryptInit_ex(ctx.get(), info.cipher, nullptr, key.data(), nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
            KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: no IV");
        }
        if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, ptrOf(message), static_cast<int>(message.size())) != 1) {
            KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: EncryptUpdate failed");
        }
        return OctStr(out.data(), static_cast<uint32_t>(len));
    }
    if (EVP_EncryptInit_ex(ctx.get(), info.cipher, nullptr, nullptr, nullptr) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: EncryptInit_ex failed");
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceLength, nullptr) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: setting IV failed");
    }
    if (!info.gcm) {
        // CCM needs the tag length before the key; GCM takes it at the end.
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, nullptr);
    }
    if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: key, IV init failed");
    }
    // CCM authenticates the length first; GCM has no such step.
    if (!info.gcm && EVP_EncryptUpdate(ctx.get(), nullptr, &len, nullptr, static_cast<int>(message.size())) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: EncryptUpdate failed");
    }
    if (!aad.empty() &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: EncryptUpdate failed");
    }
    std::vector<unsigned char> out(message.size() + kAeadTagLength + 16);
    if (EVP_EncryptUpdate(ctx.get(), out.data(), &len, ptrOf(message), static_cast<int>(message.size())) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: EncryptUpdate failed");
    }
    int finalLen = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &finalLen) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: EncryptUpdateFinal failed");
    }
    len += finalLen;
    // len now marks the end of the ciphertext, so the tag lands right behind it: for a 20-byte
    // message, at offset 20.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagLength, out.data() + len) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: cannot export tag");
    }
    return OctStr(out.data(), static_cast<uint32_t>(len) + kAeadTagLength);
}

// Reverses symmEncrypt, taking the tag from the end of the ciphertext. Unlike there, the IV length
// is checked for CCM and GCM alone.
OctStr symmDecrypt(SymmMode mode, const OctStr& ciphertext, const OctStr& key, const OctStr& iv, const OctStr& aad) {
    const char* fn = "symmDecrypt";
    const ModeInfo info = modeInfo(mode);
    if (info.cipher == nullptr) KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: something went wrong");
    if (key.size() != info.keyLength) KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: wrong key length");
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: DecryptInit_ex failed");
    int len = 0;
    if (!info.aead) {
        if (ciphertext.size() % 16 != 0) KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: ECB input is not whole blocks");
        std::vector<unsigned char> out(ciphertext.size() + 16);
        if (EVP_DecryptInit_ex(ctx.get(), info.cipher, nullptr, key.data(), nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
            KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: DecryptInit_ex failed");
        }
        if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ptrOf(ciphertext), static_cast<int>(ciphertext.size())) !=
            1) {
            KOVRA_CRYPTO_FAIL(fn, FAILURE, "AES: DecryptUpdate failed");
        }
        OctStr result(out.data(), static_cast<uint32_t>(len));
        OPENSSL_cleanse(out.data(), out.size());
        return result;
    }
    // The nonce and the tag are read from the input: refuse what is too short to hold them.
    if (iv.size() < kAeadNonceLength) KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: IV too short");
    if (ciphertext.size() < kAeadTagLength) KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: input shorter than the tag");
    // The size check above keeps this unsigned subtraction from wrapping. Input of exactly the
    // tag's length gives 0, an empty message whose tag is still verified.
    const uint32_t bodyLen = ciphertext.size() - kAeadTagLength;
    if (EVP_DecryptInit_ex(ctx.get(), info.cipher, nullptr, nullptr, nullptr) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: DecryptInit_ex failed");
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceLength, nullptr) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: set nonce length failed");
    }
    unsigned char tag[kAeadTagLength];
    std::memcpy(tag, ciphertext.data() + bodyLen, kAeadTagLength);
    // Sets the length and the expected tag together, ahead of the key, because SM4-CCM takes over
    // the tag length when the key is set.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLength, tag) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: set tag length failed");
    }
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data()) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: key and IV initialise failed");
    }
    if (!info.gcm && EVP_DecryptUpdate(ctx.get(), nullptr, &len, nullptr, static_cast<int>(bodyLen)) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: DecryptUpdate failed");
    }
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: DecryptUpdate failed");
    }
    std::vector<unsigned char> out(bodyLen + 16);
    // CCM checks the tag in this update and fails on a mismatch.
    if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, ptrOf(ciphertext), static_cast<int>(bodyLen)) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: DecryptUpdate failed");
    }
    if (info.gcm) {
        // GCM checks the tag only in the final step.
        int finalLen = 0;
        if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &finalLen) != 1) {
            // GCM has already written plaintext by the time the tag fails, so the buffer is wiped
            // before the error is raised.
            OPENSSL_cleanse(out.data(), out.size());
            KOVRA_CRYPTO_FAIL(fn, FAILURE, "Symm: DecryptUpdate failed");
        }
        len += finalLen;
    }
    OctStr result(out.data(), static_cast<uint32_t>(len));
    OPENSSL_cleanse(out.data(), out.size());
    return result;
}

}  // namespace kovra
