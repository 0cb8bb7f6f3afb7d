// Hostile bytes into every primitive that reads outside data: AEAD/ECB decryption,
// ECIES and SM2 decryption, signature verification, canonical-key conversion and
// PEM parsing. Refusals are CryptoException or false; anything else is a bug.
#include <cstddef>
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

void fuzzOne(Reader& in) {
    switch (in.byte() % 5) {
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
