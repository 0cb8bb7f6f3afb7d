/*
 * Puts baseDir in front of relative certificate and key paths in a copy of the options; empty and
 * absolute paths stay as they are.
 */
#include "network/tls_files.h"

#include <filesystem>

namespace kovra::network {

namespace {
void resolve(std::string& file, const std::string& baseDir)
{
    if (file.empty() || std::filesystem::path(file).is_absolute())
        return;
    // With baseDir "/etc/app", "../ca.pem" becomes "/etc/ca.pem".
    file = (std::filesystem::path(baseDir) / file).lexically_normal().string();
}
}  // namespace

HttpOptions resolveTlsFiles(HttpOptions options, const std::string& baseDir)
{
    resolve(options.tls.caCertPath, baseDir);
    resolve(options.tls.clientCertPath, baseDir);
    resolve(options.tls.clientPrivateKeyPath, baseDir);
    return options;
}

}  // namespace kovra::network
