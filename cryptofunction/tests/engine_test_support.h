#pragma once
// Shared by the engine and facade tests: one key database for the whole test program (the key
// database is process-wide), software-engine configurations and small signing helpers.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../../quern/tests/test_support.h"
#include "cryptofunction/crypto_engine_sw.h"
#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"
#include "sw_crypto_support.h"
#include "swcrypto/ec_keys.h"
#include "test_util.h"

namespace kovra::test {

// The program's key database, opened once in a private temporary directory.
inline const std::string& keyDbDir()
{
    static quern_test::TempDir dir;
    static const bool opened = [] {
        KeyDB::inst(dir.path() + "/keys");
        return true;
    }();
    (void)opened;
    static const std::string path = dir.path() + "/keys";
    return path;
}

// Software engine, no tracing, on the program's key database.
inline CryptoFunctionConfig swConfig()
{
    return softwareCryptoConfig(keyDbDir());
}

template <typename Engine = CryptoEngineSW>
std::unique_ptr<Engine> makeEngine(const CryptoFunctionConfig& config = swConfig())
{
    auto engine = std::make_unique<Engine>();
    engine->configure(config);
    return engine;
}

inline OctStr filled(std::uint32_t n, unsigned char b)
{
    OctStr out;
    out.assign(n, b);
    return out;
}

inline OctStr sha256(const OctStr& data)
{
    CryptoEngineSW engine;
    return engine.hash(HashName::SHA256, data);
}

// A signed message: its digest (ECDSA curves) or the message itself (SM2), signature and key.
struct Signed {
    OctStr message;
    EccSignature signature;
    EccCurvePoint publicKey;
};

inline OctStr digestFor(EccCurve curve, const OctStr& message)
{
    CryptoEngineSW engine;
    switch (curve) {
    case EccCurve::SM2:
        return message;
    case EccCurve::NISTP384:
    case EccCurve::BRAINPOOLP384R1:
        return engine.hash(HashName::SHA384, message);
    default:
        return engine.hash(HashName::SHA256, message);
    }
}

inline Signed signWith(CryptoEngine& engine, std::uint32_t keyId, EccCurve curve, const OctStr& message,
                       bool compressedKey = true)
{
    const SignType type = curve == EccCurve::SM2 ? SignType::X_ONLY : SignType::COMPRESSED;
    Signed out;
    out.message = digestFor(curve, message);
    out.signature = engine.sign(keyId, curve, out.message, type, OctStr());
    out.publicKey = engine.exportPublicKey(keyId, curve, compressedKey);
    return out;
}

inline std::uint32_t storedKey(CryptoEngine& engine, EccCurve curve)
{
    const auto idAndKey = engine.newPrivateKey(curve, PrivateKeyType::SIGNING);
    engine.saveKey(idAndKey);
    return idAndKey.first;
}

}  // namespace kovra::test
