/*
 * Carries a CryptoEValue through the general exception type: the constructor stores it in m_code
 * as a plain 32-bit number, and code() casts it back.
 */
#pragma once
// The crypto layer's exception and its result code.

#include <cstdint>
#include <string>

#include "quern/exception.h"

namespace kovra {

enum class CryptoEValue : std::int32_t {
    HSM_ERROR_ATR = 1000,
    HSM_ERROR_INIT = 1001,
    HSM_ERROR_GENERAL = 2000,
    INVALID_ADDRESS = 2001,
    INVALID_INPUT = 2002,
    MISCELLANEOUS_ERROR = 2003,
    MEMORY_ERROR = 2004,
    NOT_SUPPORTED = 2005,
    FAILURE = 9999,
};

class CryptoException : public ExceptionBase {
public:
    CryptoException(const char* function, int line, bool log, CryptoEValue code, std::string message)
        : ExceptionBase(function, line, message)
    {
        // Set before logError runs, so the code is already in place when the exception is logged.
        m_code = static_cast<std::int32_t>(code);
        if (log)
            logError();
    }
    CryptoEValue code() const noexcept { return static_cast<CryptoEValue>(m_code); }
};

}  // namespace kovra
