#pragma once
// The software crypto facade for programs without a test framework (fuzz targets, benchmark
// programs): software engines only, no trace lines.

#include <string>

#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"

namespace kovra::test {

// Software engines, no trace lines, keys in the key database at `keyDbPath`.
inline CryptoFunctionConfig softwareCryptoConfig(const std::string& keyDbPath)
{
    CryptoFunctionConfig config;
    config.signHSM.activate = false;
    config.verifyHWAccelerator.activate = false;
    config.enableTraceLog = false;
    config.dbPath = keyDbPath;
    return config;
}

// Opens the key database at `keyDbPath` and starts the facade on it (a facade already started
// stays as it is).
inline void startSoftwareCrypto(const std::string& keyDbPath)
{
    KeyDB::inst(keyDbPath);
    cryptoInit(softwareCryptoConfig(keyDbPath));
}

}  // namespace kovra::test
