// Cost of turning a verification into an accelerator request, with and without the caches of
// the hardware verifier, in one run:
//  - SM2: the digest e = SM3(Z || M) with Z cached against Z computed for every request
//    (ratio warm / cold; the caches are there to make it well below 1);
//  - P-256 with a compressed key: the request with the key's coordinates cached against a
//    decompression for every request.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "atlk/ecc_emulator.h"
#include "cryptofunction/crypto_engine_hw.h"
#include "quern/keydb.h"

namespace {

using namespace kovra;

const std::string& dbDir()
{
    static const std::string dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hwbench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        return tmpl;
    }();
    return dir;
}

// The verification engine over the emulated service, with caches of the given size.
std::unique_ptr<CryptoEngineHWVerify> engine(std::uint32_t cacheSize)
{
    eccemu::reset();
    CryptoFunctionConfig c;
    c.signHSM.activate = false;
    c.testInstance = true;
    c.enableTraceLog = false;
    c.dbPath = dbDir() + "/keys";
    c.pkCacheSize = cacheSize;
    auto e = std::make_unique<CryptoEngineHWVerify>();
    e->configure(c);
    return e;
}

VerifyRequest signedRequest(CryptoEngineSW& signer, EccCurve curve)
{
    const auto key = signer.newPrivateKey(curve, PrivateKeyType::SIGNING);
    signer.saveKey(key);
    VerifyRequest r;
    r.message.assign(curve == EccCurve::SM2 ? 100 : 32, 0x5A);
    r.signature = signer.sign(key.first, curve, r.message,
                              curve == EccCurve::SM2 ? SignType::X_ONLY : SignType::COMPRESSED, OctStr());
    r.publicKey = signer.exportPublicKey(key.first, curve, true);
    signer.deletePrivateKey(key.first);
    return r;
}

void requestBench(benchmark::State& state, EccCurve curve, std::uint32_t cacheSize)
{
    auto e = engine(cacheSize);
    CryptoEngineSW signer;
    const VerifyRequest r = signedRequest(signer, curve);
    ecc_request_t rec{};
    std::uint32_t id = 0;
    for (auto _ : state) {
        e->verifyRequest2AtlkRequest(rec, r, id++);
        benchmark::DoNotOptimize(rec);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Sm2RequestZCached(benchmark::State& s) { requestBench(s, EccCurve::SM2, 1000); }
void BM_Sm2RequestZComputed(benchmark::State& s) { requestBench(s, EccCurve::SM2, 0); }
void BM_P256CompressedKeyCached(benchmark::State& s) { requestBench(s, EccCurve::NISTP256, 1000); }
void BM_P256CompressedKeyDecompressed(benchmark::State& s) { requestBench(s, EccCurve::NISTP256, 0); }

BENCHMARK(BM_Sm2RequestZCached);
BENCHMARK(BM_Sm2RequestZComputed);
BENCHMARK(BM_P256CompressedKeyCached);
BENCHMARK(BM_P256CompressedKeyDecompressed);

}  // namespace

BENCHMARK_MAIN();
