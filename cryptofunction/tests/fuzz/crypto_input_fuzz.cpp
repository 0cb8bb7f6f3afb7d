// Hostile bytes into every primitive that reads outside data: AEAD/ECB decryption,
// ECIES and SM2 decryption, signature verification, canonical-key conversion and
// PEM parsing. Refusals are CryptoException or false; anything else is a bug.
// And what they promise: a genuine AEAD ciphertext, ECIES wrapping or signature made here with a
// key the input never sees is accepted as it is, and once any byte of it (or of what it covers)
// is changed it is never accepted.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>

#include "cryptofunction/crypto_util.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ecies.h"
#include "swcrypto/symm_cipher.h"
#include "swcrypto/x509_check.h"

namespace {

using namespace kovra;

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    uint8_t byte() {
        if (left_ == 0) return 0;
        --left_;
        return *p_++;
    }
    OctStr take(size_t n) {
        n = n < left_ ? n : left_;
        OctStr out(p_, static_cast<uint32_t>(n));
        p_ += n;
        left_ -= n;
        return out;
    }
    OctStr rest() { return take(left_); }

private:
    const uint8_t* p_;
    size_t left_;
};

EccCurve curveOf(uint8_t b) { return static_cast<EccCurve>(b % 6); }  // 5 = out of range

// A fixed key per curve, the same across runs.
const OctStr& privOf(EccCurve curve) {
    static const OctStr keys[6] = {
        OctStr{0x11}, OctStr{0x22}, OctStr{0x33}, OctStr{0x44}, OctStr{0x55}, OctStr{0x66},
    };
    return keys[static_cast<int>(curve) % 6];
}

// A non-empty change to bytes: the input's mask XORed in; false when the mask changes nothing.
bool tamper(OctStr& bytes, const OctStr& mask, size_t at) {
    bool changed = false;
    for (size_t i = 0; i < mask.size() && at + i < bytes.size(); ++i) {
        bytes[static_cast<uint32_t>(at + i)] ^= mask[static_cast<uint32_t>(i)];
        changed = changed || mask[static_cast<uint32_t>(i)] != 0;
    }
    return changed;
}

[[noreturn]] void broken() { __builtin_trap(); }

const OctStr& secretKey() {
    static const OctStr key = unhexlify("9d0a2c41e86b5f37c4a1f0d2b8e6937a15c2d4f8a9b0e1c3d5f7a8b9c0d1e2f3");
    return key;
}

// Authenticated encryption: the genuine ciphertext decrypts, a tampered one never does.
void aeadForgery(Reader& in) {
    static const SymmMode modes[] = {SymmMode::AES_128_CCM, SymmMode::AES_256_CCM, SymmMode::AES_128_GCM,
                                     SymmMode::AES_256_GCM, SymmMode::SM4_CCM};
    const SymmMode mode = modes[in.byte() % 5];
    const bool wide = mode == SymmMode::AES_256_CCM || mode == SymmMode::AES_256_GCM;
    const OctStr key = secretKey().substr(0, wide ? 32 : 16);
    OctStr nonce = in.take(kAeadNonceLength);
    if (nonce.size() < kAeadNonceLength) return;
    OctStr aad = in.take(in.byte() % 24);
    const OctStr message = in.take(in.byte() % 64);
    const OctStr mask = in.rest();
    OctStr sealed = symmEncrypt(mode, message, key, nonce, aad);
    if (symmDecrypt(mode, sealed, key, nonce, aad) != message) broken();
    // the mask runs over nonce, AAD and ciphertext with its tag, in that order
    bool changed = tamper(nonce, mask, 0);
    changed = tamper(aad, mask.substr(std::min<uint32_t>(mask.size(), nonce.size())), 0) || changed;
    const uint32_t skip = std::min<uint32_t>(mask.size(), nonce.size() + aad.size());
    changed = tamper(sealed, mask.substr(skip), 0) || changed;
    if (!changed) return;
    try {
        symmDecrypt(mode, sealed, key, nonce, aad);
    } catch (const CryptoException&) {
        return;
    }
    broken();
}

HashName hashOf(EccCurve curve) {
    return curve == EccCurve::SM2 ? HashName::SM3 : curve == EccCurve::NISTP384 ? HashName::SHA384 : HashName::SHA256;
}

// ECIES and SM2 encryption of a key: the genuine wrapping opens, a tampered one never does.
void eciesForgery(Reader& in) {
    static const EccCurve curves[] = {EccCurve::NISTP256, EccCurve::BRAINPOOLP256R1, EccCurve::NISTP384,
                                      EccCurve::SM2};
    const EccCurve curve = curves[in.byte() % 4];
    const HashName hash = hashOf(curve);
    const bool compress = in.byte() & 1;
    const OctStr k = in.take(1 + in.byte() % 32);
    OctStr p1 = curve == EccCurve::SM2 ? OctStr() : in.take(hash == HashName::SHA384 ? 48 : 32);
    const uint32_t tagLen = curve == EccCurve::SM2 ? 32 : 16;
    const OctStr mask = in.rest();
    const OctStr& recipient = privOf(curve);
    const EccCurvePoint R = getPublicFromOctStr(recipient, curve, SignType::UNCOMPRESSED);
    EciesRtn out = eciesEnc(hash, R, k, secretKey().substr(0, 24), compress, p1, tagLen);
    if (eciesDec(hash, out.V, out.C, out.T, recipient, p1, tagLen) != k) broken();
    // the mask runs over V, C, T and P1 (SM2 has no P1), in that order
    uint32_t at = 0;
    bool changed = false;
    for (OctStr* part : {&out.V.point, &out.C, &out.T, &p1}) {
        changed = tamper(*part, mask.substr(std::min<uint32_t>(at, mask.size())), 0) || changed;
        at += part->size();
    }
    if (!changed) return;
    try {
        eciesDec(hash, out.V, out.C, out.T, recipient, p1, tagLen);
    } catch (const CryptoException&) {
        return;
    }
    broken();
}

// Signatures: the genuine one verifies, a changed signature or message never does.
void signatureForgery(Reader& in) {
    static const EccCurve curves[] = {EccCurve::NISTP256, EccCurve::BRAINPOOLP256R1, EccCurve::NISTP384,
                                      EccCurve::BRAINPOOLP384R1, EccCurve::SM2};
    const EccCurve curve = curves[in.byte() % 5];
    static const SignType types[] = {SignType::X_ONLY, SignType::COMPRESSED, SignType::UNCOMPRESSED};
    const SignType type = types[in.byte() % 3];
    const OctStr id = in.take(in.byte() % 16);
    // ECDSA signs a digest of the curve's width (longer ones are cut to it); SM2 hashes any message
    const uint32_t width = curve == EccCurve::NISTP384 || curve == EccCurve::BRAINPOOLP384R1 ? 48 : 32;
    OctStr message = in.take(curve == EccCurve::SM2 ? in.byte() % 96 : width);
    if (curve != EccCurve::SM2 && message.size() != width) return;
    const OctStr mask = in.rest();
    const OctStr priv = privOf(curve);
    auto group = get_group(curve);
    const EccCurvePoint pubPoint = getPublicFromOctStr(priv, curve, SignType::UNCOMPRESSED);
    EcPointPtr pub = EccCurvePoint2EC_POINT(pubPoint, group.get(), nullptr);
    BnPtr d = OctStr2BN(priv);
    EccSignature sig;
    const auto verify = [&](const EccSignature& s, const OctStr& m) {
        return curve == EccCurve::SM2 ? sm2Verify(s, m, pub.get(), id) : ecdsaVerify(s, m, pub.get());
    };
    if (curve == EccCurve::SM2) {
        EcKeyPtr key(EC_KEY_new());
        if (!key || EC_KEY_set_group(key.get(), group.get()) != 1 || EC_KEY_set_private_key(key.get(), d.get()) != 1 ||
            EC_KEY_set_public_key(key.get(), pub.get()) != 1)
            return;
        sig = sm2Sign(key.get(), curve, message, id, type);
    } else {
        sig = ecdsaSign(d.get(), curve, message, type);
    }
    if (verify(sig, message) != VerifyResult::SUCCESS) broken();
    // the mask runs over R, s and the message, in that order
    bool changed = tamper(sig.r.point, mask, 0);
    uint32_t at = std::min<uint32_t>(mask.size(), sig.r.point.size());
    changed = tamper(sig.s, mask.substr(at), 0) || changed;
    at = std::min<uint32_t>(mask.size(), at + sig.s.size());
    changed = tamper(message, mask.substr(at), 0) || changed;
    if (!changed) return;
    try {
        if (verify(sig, message) == VerifyResult::SUCCESS) broken();
    } catch (const CryptoException&) {
    }
}

void fuzzOne(Reader& in) {
    switch (in.byte() % 8) {
        case 5:
            aeadForgery(in);
            break;
        case 6:
            eciesForgery(in);
            break;
        case 7:
            signatureForgery(in);
            break;
        case 0: {
            const auto mode = static_cast<SymmMode>(in.byte() % 9);
            const OctStr key = in.take(in.byte() % 40);
            const OctStr iv = in.take(in.byte() % 20);
            const OctStr aad = in.take(in.byte() % 20);
            symmDecrypt(mode, in.rest(), key, iv, aad);
            break;
        }
        case 1: {
            const EccCurve curve = curveOf(in.byte());
            const auto hash = static_cast<HashName>(in.byte() % 4);
            const EccCurvePoint V{curve, static_cast<EccCurvePointForm>(in.byte() % 6), in.take(in.byte() % 100)};
            const OctStr C = in.take(in.byte() % 40);
            const OctStr T = in.take(in.byte() % 40);
            eciesDec(hash, V, C, T, privOf(curve), in.take(in.byte() % 50), in.byte() % 40);
            break;
        }
        case 2: {
            const EccCurve curve = curveOf(in.byte());
            const auto pub = getPublicFromOctStr(privOf(curve), curve, SignType::UNCOMPRESSED);
            auto group = get_group(curve);
            EcPointPtr q = EccCurvePoint2EC_POINT(pub, group.get(), nullptr);
            EccSignature sig;
            sig.r = {curve, static_cast<EccCurvePointForm>(in.byte() % 6), in.take(in.byte() % 100)};
            sig.s = in.take(in.byte() % 60);
            const OctStr id = in.take(in.byte() % 20);
            const OctStr message = in.rest();
            if (curve == EccCurve::SM2) {
                sm2Verify(sig, message, q.get(), id);
            } else {
                ecdsaVerify(sig, message, q.get());
            }
            break;
        }
        case 3: {
            const OctStr first = in.take(in.byte() * 4u);
            const OctStr second = in.rest();
            const std::string a(reinterpret_cast<const char*>(first.data()), first.size());
            const std::string b(reinterpret_cast<const char*>(second.data()), second.size());
            verifyX509(a, b);
            verifyJwtSignature(first.substr(0, first.size() / 2), b, second.substr(0, 64));
            break;
        }
        default: {
            const auto algorithm = static_cast<crypto_util::PubkeyAlgorithmType>(in.byte() % 9);
            const EccCurvePoint point{EccCurve::NISTP256, static_cast<EccCurvePointForm>(in.byte() % 6),
                                      in.take(in.byte() % 120)};
            crypto_util::convertPubKeytoCanonicalPubKey(algorithm, point, (in.byte() & 1) != 0);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    try {
        fuzzOne(in);
    } catch (const kovra::CryptoException&) {
        // a refusal
    }
    return 0;
}
