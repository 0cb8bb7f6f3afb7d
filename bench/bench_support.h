#pragma once
// Shared by the benchmark programs (no test framework needed).

#include <string>

#include "../cryptofunction/tests/sw_crypto_support.h"
#include "../platform/fakes/test_support.hpp"

namespace v2x_bench {

using kovra::test::startSoftwareCrypto;

// For a benchmark program's main: the software crypto facade on a key database in a fresh
// temporary folder; the facade is stopped and the folder removed when this goes.
class BenchCrypto {
public:
    explicit BenchCrypto(const std::string& prefix) : m_dir(prefix) { startSoftwareCrypto(keyDbPath()); }
    ~BenchCrypto() { kovra::cryptoDeinit(); }
    BenchCrypto(const BenchCrypto&) = delete;
    BenchCrypto& operator=(const BenchCrypto&) = delete;

    std::string keyDbPath() const { return m_dir / "keys"; }

private:
    v2x_test::TempDir m_dir;
};

}  // namespace v2x_bench
