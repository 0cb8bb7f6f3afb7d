#pragma once
// The process-wide crypto facade on the software engine, for tests of code that calls getCrypto():
// set up once per test program, its key database in a private temporary directory.

#include <string>

#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"
#include "test_support.hpp"

namespace kovra::test {

inline void initSoftwareCrypto()
{
    static v2x_test::TempDir dir("crypto_keys");
    static const bool done = [] {
        CryptoFunctionConfig config;
        config.signHSM.activate = false;
        config.verifyHWAccelerator.activate = false;
        config.enableTraceLog = false;
        config.dbPath = dir.path() + "/keys";
        KeyDB::inst(config.dbPath);
        cryptoInit(config);
        return true;
    }();
    (void)done;
}

}  // namespace kovra::test
