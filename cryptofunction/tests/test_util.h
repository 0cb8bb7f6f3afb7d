// Helpers shared by the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cryptofunction/crypto_types.h"

namespace kovra::test {

inline OctStr hex(const std::string& text) { return unhexlify(text); }

inline OctStr ascii(const std::string& text) {
    return OctStr(reinterpret_cast<const unsigned char*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Runs `fn` and checks that it raises a CryptoException with this code and message.
inline void expectCryptoError(const std::function<void()>& fn, CryptoEValue code, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

inline EccCurvePoint uncompressed(EccCurve curve, const std::string& x, const std::string& y) {
    return EccCurvePoint{curve, EccCurvePointForm::UNCOMPRESSED, hex(x + y)};
}

}  // namespace kovra::test
