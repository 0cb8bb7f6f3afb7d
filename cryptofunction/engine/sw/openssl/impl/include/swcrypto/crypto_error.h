// Raising crypto-layer failures. The log flag is always false here: crypto
// exceptions are logged by whoever catches them.
#pragma once

#include <string>

#include "cryptofunction/crypto_types.h"

namespace kovra {

[[noreturn]] inline void throwCrypto(const char* function, int line, CryptoEValue code, std::string message) {
    throw CryptoException(function, line, false, code, std::move(message));
}

}  // namespace kovra

#define KOVRA_CRYPTO_FAIL(function, code, message) \
    ::kovra::throwCrypto(function, __LINE__, ::kovra::CryptoEValue::code, message)
