// SM4 (GB/T 32907), our CCM mode (RFC 3610) and the symmetric cipher front end.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "swcrypto/ccm_mode.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ossl_ptr.h"
#include "swcrypto/sm4.h"
#include "swcrypto/symm_cipher.h"
#include "test_util.h"

namespace kovra {
namespace {

using test::hex;

// Twelve bytes is the shortest IV the front end takes, and it checks this for ECB too, although
// ECB has no use for an IV. The ECB calls below therefore still pass this one.
const OctStr kIv12 = hex("000000000000000000000000");

// Checks the raw block functions without the cipher front end. The key doubles as the plaintext,
// so decrypting must give the key back.
TEST(Sm4, StandardExampleAndMillionIterations) {
    // GB/T 32907 appendix A: key = plaintext = 0123456789ABCDEFFEDCBA9876543210.
    const OctStr key = hex("0123456789ABCDEFFEDCBA9876543210");
    SM4_KEY_st ks;
    ASSERT_EQ(SM4_set_key(key.data(), &ks), 1);
    unsigned char block[16];
    SM4_encrypt(key.data(), block, &ks);
    EXPECT_EQ(OctStr(block, 16), hex("681EDF34D206965E86B3E94F536E4246"));
    unsigned char back[16];
    SM4_decrypt(block, back, &ks);
    EXPECT_EQ(OctStr(back, 16), key);

    // Second example: the same block encrypted 1 000 000 times, in place.
    std::copy(key.begin(), key.end(), block);
    // Input and output are the same buffer, so SM4_encrypt has to read the whole block before it
    // writes any of it. Each round feeds on the previous result, so a single wrong round changes
    // the final value.
    for (int i = 0; i < 1000000; ++i) SM4_encrypt(block, block, &ks);
    EXPECT_EQ(OctStr(block, 16), hex("595298C7C6FD271F0402F804C33D3F66"));
}

// Compares our block function with the SM4_ECB mode of the front end on 50 random key and block
// pairs. For a single 16-byte block, ECB output is the bare block encryption, so the two must be
// equal byte for byte.
TEST(Sm4, AgreesWithOpenSslSm4EcbOnRandomBlocks) {
    for (int round = 0; round < 50; ++round) {
        unsigned char key[16];
        unsigned char in[16];
        ASSERT_EQ(RAND_bytes(key, 16), 1);
        ASSERT_EQ(RAND_bytes(in, 16), 1);
        SM4_KEY_st ks;
        SM4_set_key(key, &ks);
        unsigned char ours[16];
        SM4_encrypt(in, ours, &ks);
        const OctStr theirs = symmEncrypt(SymmMode::SM4_ECB, OctStr(in, 16), OctStr(key, 16), kIv12, OctStr());
        ASSERT_EQ(OctStr(ours, 16), theirs);
        unsigned char back[16];
        SM4_decrypt(ours, back, &ks);
        ASSERT_EQ(OctStr(back, 16), OctStr(in, 16));
    }
}

// RFC 8998 appendix A.2 (SM4-CCM, 12-byte nonce, 16-byte tag).
TEST(Sm4Ccm, Rfc8998Vector) {
    const OctStr key = hex("0123456789ABCDEFFEDCBA9876543210");
    const OctStr nonce = hex("00001234567800000000ABCD");
    const OctStr aad = hex("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
    const OctStr plain = hex(
        "AAAAAAAAAAAAAAAABBBBBBBBBBBBBBBBCCCCCCCCCCCCCCCCDDDDDDDDDDDDDDDD"
        "EEEEEEEEEEEEEEEEFFFFFFFFFFFFFFFFEEEEEEEEEEEEEEEEAAAAAAAAAAAAAAAA");
    const OctStr expected = hex(
        "48AF93501FA62ADBCD414CCE6034D895DDA1BF8F132F042098661572E7483094"
        "FD12E518CE062C98ACEE28D95DF4416BED31A2F04476C18BB40C84A74B97DC5B"
        "16842D4FA186F56AB33256971FA110F4");
    EXPECT_EQ(symmEncrypt(SymmMode::SM4_CCM, plain, key, nonce, aad), expected);
    EXPECT_EQ(symmDecrypt(SymmMode::SM4_CCM, expected, key, nonce, aad), plain);
}

// Adapts an OpenSSL context to the block function type that CcmMode takes. The opaque key pointer
// is really a context already set up for ECB encryption. The const has to be cast away because
// EVP_EncryptUpdate takes a mutable context. ECB carries nothing over from block to block, so one
// context serves every call.
void aesBlock(const uint8_t* in, uint8_t* out, const void* key) {
    auto* ctx = static_cast<EVP_CIPHER_CTX*>(const_cast<void*>(key));
    int len = 0;
    ASSERT_EQ(EVP_EncryptUpdate(ctx, out, &len, in, 16), 1);
}

// Our CCM code over AES, as a plain block function.
OctStr ourAesCcm(const OctStr& key, const OctStr& nonce, const OctStr& aad, const OctStr& plain) {
    EvpCipherCtxPtr ecb(EVP_CIPHER_CTX_new());
    EXPECT_EQ(EVP_EncryptInit_ex(ecb.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    // Only EVP_EncryptFinal_ex would add padding and it is not called here. With padding off the
    // context stands for the bare block cipher.
    EVP_CIPHER_CTX_set_padding(ecb.get(), 0);
    CcmMode ccm;
    // CCM shares 15 bytes between the nonce and the message length field. A 12-byte nonce leaves
    // 15 - 12 = 3 bytes for the length, enough for messages below 2^24 bytes. The first argument
    // is the tag size.
    ccm.init(16, 15 - nonce.size(), ecb.get(), aesBlock);
    // The message length is needed here, before any data, because CCM authenticates it in its very
    // first block.
    EXPECT_TRUE(ccm.setIv(nonce.data(), nonce.size(), plain.size()));
    ccm.aad(aad.data(), aad.size());
    std::vector<unsigned char> out(plain.size() + 16);
    EXPECT_TRUE(ccm.encrypt(plain.data(), out.data(), plain.size()));
    EXPECT_EQ(ccm.tag(out.data() + plain.size(), 16), 16u);
    return OctStr(out.data(), static_cast<uint32_t>(out.size()));
}

TEST(Ccm, OurCcmOverAesEqualsOpenSslAesCcm) {
    // Lengths around block boundaries, with and without AAD (including the
    // two-byte AAD length field crossing into the second block).
    for (uint32_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u, 1000u}) {
        // The AAD is preceded by its two-byte length: 14 bytes make 14 + 2 = 16 and fill one block
        // exactly, 15 make 17 and spill one byte into the second, and 40 make 42 and need a third.
        for (uint32_t aadLen : {0u, 1u, 14u, 15u, 40u}) {
            // One random buffer holds all inputs in a row: key at 0, nonce at 16, AAD at 28,
            // plaintext at 28 + aadLen. The 28 fixed bytes keep it from being empty when both
            // lengths are 0.
            std::vector<unsigned char> buf(len + aadLen + 28);
            ASSERT_EQ(RAND_bytes(buf.data(), static_cast<int>(buf.size())), 1);
            const OctStr key(buf.data(), 16);
            const OctStr nonce(buf.data() + 16, 12);
            const OctStr aad(buf.data() + 28, aadLen);
            const OctStr plain(buf.data() + 28 + aadLen, len);
            const OctStr openssl = symmEncrypt(SymmMode::AES_128_CCM, plain, key, nonce, aad);
            // Inputs are random, so a failure reports the two lengths, which tell which block
            // boundary is involved.
            ASSERT_EQ(ourAesCcm(key, nonce, aad, plain), openssl) << "len " << len << " aad " << aadLen;
            ASSERT_EQ(symmDecrypt(SymmMode::AES_128_CCM, openssl, key, nonce, aad), plain);
        }
    }
}

// IEEE 1609.2 AES-128-CCM vectors of the public SCMS crypto test vectors (aesccm.txt #1, #4).
TEST(Ccm, ScmsAesCcmVectors) {
    // All fields are hex text. The last one holds ciphertext and tag joined, as symmEncrypt
    // returns them.
    struct Case {
        const char *key, *nonce, *plain, *cipherTag;
    };
    const Case cases[] = {
        {"E58D5C8F8C9ED9785679E08ABC7C8116", "A9F593C09EAEEA8BF0C1CF6A",
         "0653B5714D1357F4995BDDACBE10873951A1EBA663718D1AF35D2F0D52C79DE49BE622C4A6D90647BA2B004C3E8AE422FD27063AFA"
         "19AD883DCCBD97D98B8B0461B5671E75F19701C24042B8D3AF79B9FF62BC448EF9440B1EA3F7E5C0F4BFEFE3E326E62D5EE4CB4B4C"
         "FFF30AD5F49A7981ABF71617245B96E522E1ADD78A",
         "5F82B9FCE34B94835395DD89D71FB758D2A3907FBF2FD58994A2B9CF8725AF26F0B23853C27A06E35EE72CAD827713C18FA5DDA971"
         "D9BAA7B42A301FF60C6E4AD651C1BB6ED4F25F7D0FF387A11627934CD11F86984EA3AC969DDA9A020AD6424B0D393E3FB4B1119ADF"
         "5CDB012A59753E41D47E5E5A8C3A118ED407049B56D53BF56CB38C0B20A2502D1DA70B9761"},
        {"B8453A728060F8D517BACEED3829F4D9", "CFBCE69C884D5BABBBAAF9A3",
         "F7629B73DAE85A9BCA45C42EB7FC1818DC74A60E13AE65A043E24B5A4D3AE04C273E7D6F42710F2D223D09EB7C1315718A5A1293D4"
         "82E4C45C3E852E5106AAD7B695A02C4854801A5EFE937A6540BCE8734E8141558C3433B1D4C733DC5EF9C47B5279AA46EE3D8BD33B"
         "0950BE5C9EBDF18BCF069B6DAF82FF1186912F0ABA",
         "DEDE575B6EFE390F2CBB4F368A711F6CDF69ABD11AF580B2BF4029F85EB835D1ABDDB30E9E9CF3F13CBA3BCC2E918713D218AF0D07"
         "CC614AF69892AFA986AF2D5E60EDB05D09D3B29E2A65B543AD6F26E5D76B660FE9184906A6315CD6B5355FA291A1E90C510DF20E46"
         "C116E2180009C287659DB8D45CC3968049FA29F08DE5D156EDF7B0DBC84E410F292868C4BE"},
    };
    for (const auto& c : cases) {
        const OctStr key = hex(c.key), nonce = hex(c.nonce), plain = hex(c.plain), ct = hex(c.cipherTag);
        EXPECT_EQ(symmEncrypt(SymmMode::AES_128_CCM, plain, key, nonce, OctStr()), ct);
        // Both implementations are held against the fixed vector, so an error common to the two
        // would show here, though not in the random comparison above.
        EXPECT_EQ(ourAesCcm(key, nonce, OctStr(), plain), ct);
        EXPECT_EQ(symmDecrypt(SymmMode::AES_128_CCM, ct, key, nonce, OctStr()), plain);
    }
}

// The key length has to fit the mode, since the front end refuses any other with "wrong key
// length".
struct AeadCase {
    SymmMode mode;
    uint32_t keyLen;
};

class AeadTamper : public ::testing::TestWithParam<AeadCase> {};

// Every AEAD mode checks its tag on decryption: a changed bit anywhere fails.
TEST_P(AeadTamper, AnyChangedBitFailsDecryption) {
    const SymmMode mode = GetParam().mode;
    const uint32_t keyLen = GetParam().keyLen;
    const OctStr key = randomOctStr(keyLen);
    const OctStr iv = hex("0102030405060708090A0B0C0D0E0F10");  // only the first 12 bytes count
    const OctStr aad = hex("A1A2A3A4");
    const OctStr plain = hex("00112233445566778899AABBCCDDEEFF0011");
    const OctStr ct = symmEncrypt(mode, plain, key, iv, aad);
    // 18 plaintext bytes and a 16-byte tag make 34. This is an ASSERT because the positions
    // changed below rely on that layout.
    ASSERT_EQ(ct.size(), plain.size() + 16);
    // Encryption got 16 IV bytes and decryption gets the first 12. Success shows that the last
    // four have no influence.
    EXPECT_EQ(symmDecrypt(mode, ct, key, iv.substr(0, 12), aad), plain);

    // CCM and GCM modes must report a bad tag with the same code and message, so callers cannot
    // tell the modes apart by the error.
    auto fails = [&](const OctStr& c, const OctStr& k, const OctStr& n, const OctStr& a) {
        test::expectCryptoError([&] { symmDecrypt(mode, c, k, n, a); }, CryptoEValue::FAILURE,
                                "Symm: DecryptUpdate failed");
    };
    // The positions are 0, 17 and 33: the ciphertext covers 0 to 17 and the tag 18 to 33.
    for (uint32_t pos : {0u, 17u, ct.size() - 1}) {  // body, last body byte, tag
        OctStr bad = ct;
        bad[pos] ^= 0x01;
        fails(bad, key, iv, aad);
    }
    OctStr badAad = aad;
    badAad[0] ^= 0x80;
    fails(ct, key, iv, badAad);
    // Leaving the AAD out entirely must fail just like altering it.
    fails(ct, key, iv, OctStr());
    OctStr badIv = iv;
    // Index 11 is the last IV byte that counts. Changing index 12 would leave the nonce as it was
    // and decryption would succeed.
    badIv[11] ^= 0x01;
    fails(ct, key, badIv, aad);
}

INSTANTIATE_TEST_SUITE_P(Modes, AeadTamper,
                         ::testing::Values(AeadCase{SymmMode::AES_128_CCM, 16}, AeadCase{SymmMode::AES_256_CCM, 32},
                                           AeadCase{SymmMode::AES_128_GCM, 16}, AeadCase{SymmMode::AES_256_GCM, 32},
                                           AeadCase{SymmMode::SM4_CCM, 16}));

// With no plaintext the output is the tag alone. Decryption must still check it: the right AAD
// gives an empty result, a different AAD throws rather than returning empty.
TEST(Symm, EmptyMessageStillAuthenticated) {
    for (SymmMode mode : {SymmMode::AES_128_CCM, SymmMode::SM4_CCM, SymmMode::AES_128_GCM}) {
        const OctStr key = hex("000102030405060708090A0B0C0D0E0F");
        const OctStr ct = symmEncrypt(mode, OctStr(), key, kIv12, hex("AA"));
        ASSERT_EQ(ct.size(), 16u);
        EXPECT_TRUE(symmDecrypt(mode, ct, key, kIv12, hex("AA")).empty());
        EXPECT_THROW(symmDecrypt(mode, ct, key, kIv12, hex("AB")), CryptoException);
    }
}

TEST(Symm, EcbWholeBlocksAndRefusals) {
    const OctStr key = hex("000102030405060708090A0B0C0D0E0F");
    const OctStr plain = hex("00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF");
    for (SymmMode mode : {SymmMode::AES_128_ECB, SymmMode::SM4_ECB}) {
        const OctStr ct = symmEncrypt(mode, plain, key, kIv12, OctStr());
        // Two blocks in, two blocks out: ECB adds neither padding nor a tag.
        EXPECT_EQ(ct.size(), 32u);
        EXPECT_EQ(symmDecrypt(mode, ct, key, kIv12, OctStr()), plain);
        // A partial block is refused rather than dropped.
        test::expectCryptoError([&] { symmEncrypt(mode, plain.substr(0, 20), key, kIv12, OctStr()); },
                                CryptoEValue::INVALID_INPUT, "Symm: ECB input is not whole blocks");
    }
    // FIPS-197 appendix C.1.
    EXPECT_EQ(symmEncrypt(SymmMode::AES_128_ECB, hex("00112233445566778899AABBCCDDEEFF"), key, kIv12, OctStr()),
              hex("69C4E0D86A7B0430D8CDB78070B4C55A"));

    // This IV is 11 bytes, one short of the minimum, and is refused even though ECB would not use
    // it.
    test::expectCryptoError([&] { symmEncrypt(SymmMode::AES_128_ECB, plain, key, hex("0001020304050607080910"), {}); },
                            CryptoEValue::INVALID_INPUT, "Symm: IV too short");
    test::expectCryptoError([&] { symmEncrypt(static_cast<SymmMode>(8), plain, key, kIv12, OctStr()); },
                            CryptoEValue::INVALID_INPUT, "Symm: no such mode");
    // The same unknown mode is INVALID_INPUT when encrypting but FAILURE with a general message
    // when decrypting. Code that handles these errors must not expect one code for both
    // directions.
    test::expectCryptoError([&] { symmDecrypt(static_cast<SymmMode>(8), plain, key, kIv12, OctStr()); },
                            CryptoEValue::FAILURE, "Symm: something went wrong");
    // The key has 16 bytes where AES-256 needs 32.
    test::expectCryptoError([&] { symmEncrypt(SymmMode::AES_256_CCM, plain, key, kIv12, OctStr()); },
                            CryptoEValue::INVALID_INPUT, "Symm: wrong key length");
    // Inputs from outside that cannot hold a nonce or a tag.
    test::expectCryptoError([&] { symmDecrypt(SymmMode::SM4_CCM, hex("00112233"), key, kIv12, OctStr()); },
                            CryptoEValue::FAILURE, "Symm: input shorter than the tag");
    // The input is 32 bytes, long enough for a tag, so the two-byte nonce is the only thing wrong
    // here.
    test::expectCryptoError([&] { symmDecrypt(SymmMode::SM4_CCM, plain, key, hex("0001"), OctStr()); },
                            CryptoEValue::FAILURE, "Symm: IV too short");
}

// A copied cipher context works on its own key schedule, also after the original is gone.
TEST(Sm4Ccm, CopiedContextEncryptsLikeTheOriginal) {
    const OctStr key = hex("0123456789ABCDEFFEDCBA9876543210");
    const OctStr nonce = hex("00001234567800000000ABCD");
    const OctStr plain = hex("00112233445566778899");
    EvpCipherCtxPtr original(EVP_CIPHER_CTX_new());
    // Set-up takes two steps: the cipher first without key or nonce, then the nonce and tag
    // lengths, then key and nonce. The lengths have to be in place before the nonce is read.
    ASSERT_EQ(EVP_EncryptInit_ex(original.get(), EVP_sm4_ccm(), nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(original.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(original.get(), EVP_CTRL_AEAD_SET_TAG, 16, nullptr), 1);
    ASSERT_EQ(EVP_EncryptInit_ex(original.get(), nullptr, nullptr, key.data(), nonce.data()), 1);
    EvpCipherCtxPtr copy(EVP_CIPHER_CTX_new());
    ASSERT_EQ(EVP_CIPHER_CTX_copy(copy.get(), original.get()), 1);
    // The original is freed before the copy is used, so a copy still pointing at the original's
    // key schedule would read freed memory.
    original.reset();
    unsigned char out[32];
    int len = 0;
    // Null input and output with a length announces the total message size, which CCM needs before
    // the first data byte.
    ASSERT_EQ(EVP_EncryptUpdate(copy.get(), nullptr, &len, nullptr, static_cast<int>(plain.size())), 1);
    ASSERT_EQ(EVP_EncryptUpdate(copy.get(), out, &len, plain.data(), static_cast<int>(plain.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(copy.get(), out + len, &len), 1);
    // The tag goes right behind the 10 ciphertext bytes, giving the 26-byte layout that
    // symmEncrypt returns.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(copy.get(), EVP_CTRL_AEAD_GET_TAG, 16, out + plain.size()), 1);
    EXPECT_EQ(OctStr(out, plain.size() + 16), symmEncrypt(SymmMode::SM4_CCM, plain, key, nonce, OctStr()));
    // The tag is handed out once per message.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(copy.get(), EVP_CTRL_AEAD_GET_TAG, 16, out), 0);
}

// The TLS record path of the SM4-CCM cipher: in-place records with an explicit nonce.
TEST(Sm4Ccm, TlsRecordRoundTrip) {
    const OctStr key = hex("0123456789ABCDEFFEDCBA9876543210");
    const unsigned char fixedIv[4] = {1, 2, 3, 4};
    const size_t payload = 20;
    // Each call handles one record with a new context, so sealing and opening share nothing but
    // the key, the fixed IV part and the record bytes.
    auto run = [&](bool encrypt, std::vector<unsigned char>& record) -> int {
        EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
        EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_sm4_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr), 1);
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, nullptr), 1);
        EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nullptr, encrypt ? 1 : 0), 1);
        // The four fixed bytes and the eight explicit ones in front of each record form the
        // 12-byte nonce. That is why the key was set with a null nonce.
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_CCM_SET_IV_FIXED, 4, const_cast<unsigned char*>(fixedIv)),
                  1);
        unsigned char header[13] = {0, 0, 0, 0, 0, 0, 0, 7, 23, 3, 3, 0, 0};
        // The header names the record as the TLS layer sees it: explicit nonce and
        // payload when sending, explicit nonce, payload and tag when receiving.
        const size_t recordLen = encrypt ? 8 + payload : record.size();
        header[11] = static_cast<unsigned char>(recordLen >> 8);
        header[12] = static_cast<unsigned char>(recordLen);
        // On success this control returns the tag length, 16, rather than 1.
        EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_TLS1_AAD, 13, header), 16);
        return EVP_Cipher(ctx.get(), record.data(), record.data(), static_cast<unsigned int>(record.size()));
    };
    // Bytes 0 to 7 are the explicit nonce, 8 to 27 the payload and 28 to 43 room for the tag.
    std::vector<unsigned char> record(8 + payload + 16, 0);
    for (size_t i = 0; i < payload; ++i) record[8 + i] = static_cast<unsigned char>(i);
    ASSERT_EQ(run(true, record), static_cast<int>(record.size()));
    // The copy must be taken now, because the next call decrypts the record in place and the
    // ciphertext is gone afterwards.
    std::vector<unsigned char> tampered = record;
    // Opening returns the payload size alone, while sealing returned the size of the whole record.
    ASSERT_EQ(run(false, record), static_cast<int>(payload));
    for (size_t i = 0; i < payload; ++i) EXPECT_EQ(record[8 + i], i);
    // Index 10 is the third ciphertext byte, behind the nonce, so the failure comes from the tag
    // check.
    tampered[10] ^= 1;
    EXPECT_EQ(run(false, tampered), -1);
}

}  // namespace
}  // namespace kovra
