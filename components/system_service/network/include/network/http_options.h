#pragma once
// Options of the HTTP client (the lifecycle section's "http" object).

#include <cstdint>
#include <string>

namespace kovra::network {

struct TlsOptions {
    // The server's certificate is checked unless the configuration turns it off.
    bool verifyServer = true;
    std::string caCertPath = "root.tls";
    bool verifyClient = false;
    std::string clientCertPath;
    std::string clientPrivateKeyPath;
};

struct HttpOptions {
    TlsOptions tls;
    std::uint32_t timeOut = 0;  // seconds; 0: no time-out
    bool activateCurlLog = false;
};

}  // namespace kovra::network
