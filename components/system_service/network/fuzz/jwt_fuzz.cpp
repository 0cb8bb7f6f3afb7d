// Tokens as they arrive from the back end: decoded, then verified against a fixed root (with and
// without the chain links).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cryptofunction/crypto_function.h"
#include "network/network_util_jwt.h"
#include "quern/keydb.h"
#include "quern/logging.h"

namespace {
std::string g_root;
std::string g_keyDir;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::logDeinit();  // no log output
    char dir[] = "/tmp/jwt_fuzz.XXXXXX";
    if (!mkdtemp(dir))
        std::abort();
    kovra::CryptoFunctionConfig config;
    config.signHSM.activate = false;
    config.verifyHWAccelerator.activate = false;
    config.enableTraceLog = false;
    config.dbPath = std::string(dir) + "/keys";
    kovra::KeyDB::inst(config.dbPath);
    kovra::cryptoInit(config);
    g_keyDir = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_keyDir, ec);
    });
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
