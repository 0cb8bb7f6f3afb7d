// Tokens as they arrive from the back end: decoded, then verified against a fixed root (with and
// without the chain links).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "network/network_util_jwt.h"
#include "quern/keydb.h"
#include "quern/logging.h"

namespace {
std::string g_root;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::logDeinit();  // no log output
    kovra::test::startFuzzCrypto("jwt_fuzz");
    std::ifstream in(JWT_FUZZ_ROOT);
    g_root.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string token(reinterpret_cast<const char*>(data), size);
    (void)kovra::network::decodeJwt(token);
    (void)kovra::network::verifyJwt(token, g_root, false);
    (void)kovra::network::verifyJwt(token, g_root, true);
    return 0;
}
