#pragma once
// The process-wide crypto facade on the software engine, for tests of code that calls getCrypto():
// set up once per test program, its key database in a private temporary directory.

#include <string>

#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"
#include "test_support.hpp"

namespace kovra::test {

inline const CryptoFunctionConfig& softwareCryptoConfig()
{
    static v2x_test::TempDir dir("crypto_keys");
    static const CryptoFunctionConfig config = [] {
        CryptoFunctionConfig c;
        c.signHSM.activate = false;
        c.verifyHWAccelerator.activate = false;
        c.enableTraceLog = false;
        c.dbPath = dir.path() + "/keys";
        KeyDB::inst(c.dbPath);
        return c;
    }();
    return config;
}

// Does nothing while the facade exists; sets it up again after a test took it down (cryptoDeinit).
inline void initSoftwareCrypto()
{
    cryptoInit(softwareCryptoConfig());
}

}  // namespace kovra::test
