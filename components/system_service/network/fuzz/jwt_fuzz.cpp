// Tokens as they arrive from the back end: decoded, then verified against a fixed root (with and
// without the chain links). What must hold for every input:
//  - a decoded token encoded again (base64url, no padding) decodes to the same three parts;
//  - a token the full check accepts carries the header and payload of a token signed under the
//    root (the seeds ctl_good and ctl_root_signed): nothing else can be made to pass;
//  - skipping the chain links only ever accepts more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "network/network_util_jwt.h"
#include "quern/logging.h"
#include "quern/string_util.h"

namespace {

using Content = std::pair<std::string, std::vector<std::uint8_t>>;  // header, payload

std::string g_root;
std::set<Content> g_signedUnderRoot;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::string base64url(const std::string& bytes)
{
    std::string text = kovra::base64EncStr(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    return text;
}

std::string textOf(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::logDeinit();  // no log output
    kovra::test::startFuzzCrypto("jwt_fuzz");
    g_root = readFile(JWT_FUZZ_ROOT);
    for (const char* name : {"ctl_good", "ctl_root_signed"}) {
        const std::string token = readFile(std::string(JWT_FUZZ_CORPUS) + "/" + name);
        const auto decoded = kovra::network::decodeJwt(token);
        // the premise: the back end's tokens pass
        require(decoded && kovra::network::verifyJwt(token, g_root, false));
        g_signedUnderRoot.insert({decoded->header, decoded->payload});
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string token(reinterpret_cast<const char*>(data), size);
    const auto decoded = kovra::network::decodeJwt(token);
    if (decoded) {
        const auto again = kovra::network::decodeJwt(base64url(decoded->header) + "." +
                                                     base64url(textOf(decoded->payload)) + "." +
                                                     base64url(textOf(decoded->signature)));
        require(again && again->header == decoded->header && again->payload == decoded->payload &&
                again->signature == decoded->signature);
    }
    const bool accepted = kovra::network::verifyJwt(token, g_root, false);
    const bool acceptedSkipping = kovra::network::verifyJwt(token, g_root, true);
    if (accepted) {
        require(decoded.has_value());
        require(g_signedUnderRoot.count({decoded->header, decoded->payload}) == 1);
        require(acceptedSkipping);
    }
    return 0;
}
