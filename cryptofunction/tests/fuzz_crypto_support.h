#pragma once
// Fuzz targets: the software crypto facade over a key database in a private temporary folder.
// The folder goes at exit, after whatever the target builds on it later (static destructors and
// exit handlers run in reverse order of registration).

#include <string>

#include "../../platform/fakes/test_support.hpp"
#include "sw_crypto_support.h"

namespace kovra::test {

// Starts the facade once; returns the key database path.
inline const std::string& startFuzzCrypto(const std::string& name)
{
    static v2x_test::TempDir dir(name);
    static const std::string keys = [] {
        const std::string path = dir.path() + "/keys";
        startSoftwareCrypto(path);
        return path;
    }();
    return keys;
}

}  // namespace kovra::test
