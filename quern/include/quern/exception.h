#pragma once
// The library's exception family: std::exception <- ExceptionBase <- SysException,
// SecurityServiceException (and the crypto layer's CryptoException).

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "quern/security_service_result_code.h"

namespace kovra {

class ExceptionBase : public std::exception {
public:
    ExceptionBase(const char* function, int line, const std::string& message)
        : m_function(function), m_line(line), m_message(message)
    {
    }
    ~ExceptionBase() override = default;
    const char* what() const noexcept override { return m_message.what(); }

    const char* function() const noexcept { return m_function; }
    int line() const noexcept { return m_line; }

protected:
    // Writes the message as one error record with the throw site as source location.
    void logError() const;

    const char* m_function;  // string literal of the throw site, not owned
    int m_line;
    std::runtime_error m_message;
    std::int32_t m_code = 0;  // set by the coded subclasses
};

class SysException : public ExceptionBase {
public:
    SysException(const char* function, int line, bool log, const std::string& message)
        : ExceptionBase(function, line, message)
    {
        if (log)
            logError();
    }
};

class SecurityServiceException : public ExceptionBase {
public:
    SecurityServiceException(const char* function, int line, const std::string& message,
                             SecurityServiceResultCode code)
        : ExceptionBase(function, line, message)
    {
        m_code = static_cast<std::int32_t>(code);
    }
    SecurityServiceResultCode code() const noexcept { return static_cast<SecurityServiceResultCode>(m_code); }
};

}  // namespace kovra
