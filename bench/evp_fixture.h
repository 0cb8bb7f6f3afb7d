#pragma once
// The baseline of the crypto benchmarks: a key of the crypto facade and the same key as an OpenSSL
// EVP key object made once, with the EVP calls a program using OpenSSL directly makes on it. ECDSA
// keeps one initialised key context for every call (the cheapest EVP road); SM2 needs a digest
// context per message carrying the identifier, as any SM2 caller of EVP does. Needs the facade
// started (BenchCrypto).

#include <openssl/ecdsa.h>
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cryptofunction/crypto_function.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ecies.h"
#include "swcrypto/ossl_ptr.h"

namespace v2x_bench {

struct EvpFixture {
    kovra::EccCurve curve{};
    std::string name;
    std::uint32_t keyId = 0;    // the key in the facade
    kovra::EccCurvePoint pub;   // compressed
    kovra::OctStr data;         // digest (ECDSA) or message (SM2)
    kovra::EccSignature sig;    // the facade's, R as x only
    kovra::EvpPkeyPtr pkey;     // the same key for EVP
    std::vector<unsigned char> der;  // sig in DER
};

inline kovra::OctStr ascii(const std::string& s)
{
    return kovra::OctStr(reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::uint32_t>(s.size()));
}

inline const kovra::OctStr& sm2DefaultId()
{
    static const kovra::OctStr id = ascii(kovra::kSm2DefaultId);
    return id;
}

// On the facade's key keyId, or on a new key when keyId is 0.
inline EvpFixture makeEvpFixture(kovra::EccCurve curve, const std::string& name, std::uint32_t keyId = 0)
{
    using namespace kovra;
    auto crypto = getCrypto();
    EvpFixture f;
    f.curve = curve;
    f.name = name;
    f.keyId = keyId != 0 ? keyId : crypto->newPrivateKey(curve, PrivateKeyType::SIGNING);
    f.pub = crypto->exportPublicKey(f.keyId, curve, true);
    const OctStr message = ascii("a basic safety message of typical length, signed and verified");
    f.data = curve == EccCurve::SM2
                 ? message
                 : crypto->hash(curveWidth(curve) == 48 ? HashName::SHA384 : HashName::SHA256, message);
    f.sig = crypto->sign(f.keyId, curve, f.data, SignType::X_ONLY, OctStr());

    const auto group = get_group(curve);
    const BnPtr d = OctStr2BN(crypto->exportPrivateKey(f.keyId));
    const EcPointPtr point = EccCurvePoint2EC_POINT(f.pub, group.get(), nullptr);
    EcKeyPtr ecKey(EC_KEY_new());
    EC_KEY_set_group(ecKey.get(), group.get());
    EC_KEY_set_private_key(ecKey.get(), d.get());
    EC_KEY_set_public_key(ecKey.get(), point.get());
    f.pkey.reset(EVP_PKEY_new());
    EVP_PKEY_set1_EC_KEY(f.pkey.get(), ecKey.get());
    EcdsaSigPtr sig(ECDSA_SIG_new());
    ECDSA_SIG_set0(sig.get(), OctStr2BN(f.sig.r.point).release(), OctStr2BN(f.sig.s).release());
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(sig.get(), &out);
    f.der.assign(out, out + len);
    OPENSSL_free(out);
    return f;
}

// P-256, P-384, brainpoolP256r1, brainpoolP384r1 and SM2, made on first use.
inline std::vector<EvpFixture>& evpFixtures()
{
    static std::vector<EvpFixture> all = [] {
        std::vector<EvpFixture> v;
        v.push_back(makeEvpFixture(kovra::EccCurve::NISTP256, "P-256"));
        v.push_back(makeEvpFixture(kovra::EccCurve::NISTP384, "P-384"));
        v.push_back(makeEvpFixture(kovra::EccCurve::BRAINPOOLP256R1, "brainpoolP256r1"));
        v.push_back(makeEvpFixture(kovra::EccCurve::BRAINPOOLP384R1, "brainpoolP384r1"));
        v.push_back(makeEvpFixture(kovra::EccCurve::SM2, "SM2"));
        return v;
    }();
    return all;
}

// The EVP calls on one fixture's key object; false when OpenSSL refuses.
class EvpCalls {
public:
    explicit EvpCalls(const EvpFixture& f) : m_f(f)
    {
        if (f.curve == kovra::EccCurve::SM2)
            return;
        m_sign.reset(EVP_PKEY_CTX_new(f.pkey.get(), nullptr));
        m_verify.reset(EVP_PKEY_CTX_new(f.pkey.get(), nullptr));
        EVP_PKEY_sign_init(m_sign.get());
        EVP_PKEY_verify_init(m_verify.get());
    }

    // A signature of the fixture's data into der (DER, its size in len).
    bool sign(unsigned char* der, size_t& len) { return sign(m_f.data, sm2DefaultId(), der, len); }

    // A signature of data (a digest for ECDSA, the message for SM2 with the identifier id).
    bool sign(const kovra::OctStr& data, const kovra::OctStr& id, unsigned char* der, size_t& len)
    {
        if (m_f.curve != kovra::EccCurve::SM2)
            return EVP_PKEY_sign(m_sign.get(), der, &len, data.data(), data.size()) == 1;
        kovra::EvpPkeyCtxPtr pctx;
        kovra::EvpMdCtxPtr md = sm2Context(pctx, id);
        return md && EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, m_f.pkey.get()) == 1 &&
               EVP_DigestSign(md.get(), der, &len, data.data(), data.size()) == 1;
    }

    bool verify(const std::vector<unsigned char>& der)
    {
        if (m_f.curve != kovra::EccCurve::SM2)
            return EVP_PKEY_verify(m_verify.get(), der.data(), der.size(), m_f.data.data(), m_f.data.size()) == 1;
        kovra::EvpPkeyCtxPtr pctx;
        kovra::EvpMdCtxPtr md = sm2Context(pctx, sm2DefaultId());
        return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, m_f.pkey.get()) == 1 &&
               EVP_DigestVerify(md.get(), der.data(), der.size(), m_f.data.data(), m_f.data.size()) == 1;
    }

private:
    kovra::EvpMdCtxPtr sm2Context(kovra::EvpPkeyCtxPtr& pctx, const kovra::OctStr& id)
    {
        pctx.reset(EVP_PKEY_CTX_new(m_f.pkey.get(), nullptr));
        kovra::EvpMdCtxPtr md(EVP_MD_CTX_new());
        if (!pctx || !md || EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()) <= 0)
            return nullptr;
        EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
        return md;
    }

    const EvpFixture& m_f;
    kovra::EvpPkeyCtxPtr m_sign;
    kovra::EvpPkeyCtxPtr m_verify;
};

}  // namespace v2x_bench
