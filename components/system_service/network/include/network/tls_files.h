#pragma once
// TLS file names of the HTTP options taken relative to a configured directory, so that a relative
// name (the default trust file "root.tls" among them) never depends on the host process's working
// directory.

#include <string>

#include "network/http_options.h"

namespace kovra::network {

// The options with each relative, non-empty file name (CA file, client certificate, client key)
// placed under baseDir; absolute names and empty ones stay as they are.
HttpOptions resolveTlsFiles(HttpOptions options, const std::string& baseDir);

}  // namespace kovra::network
