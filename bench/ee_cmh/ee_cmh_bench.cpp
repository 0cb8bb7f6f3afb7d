// The handle choice on the signing road against a bare map look-up with the same comparisons (and
// a clock read), and a fill of the tables skipped within the week against one that reads every
// handle record and certificate (20 pseudonym handles).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

#include "../../cryptofunction/tests/fuzz_crypto_support.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "sds/standard_cmh_manager.h"
#include "ssme/station_security_management_entity.h"
#include "testpki/testpki.hpp"

namespace {

using kovra::OctStr;

OctStr oct(const testpki::Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

// Members are destroyed in reverse order, so ee goes first, then the cmhs and ssme it was built
// on. Keep this order when adding members.
struct Setup {
    std::unique_ptr<kovra::StationSecurityManagementEntity> ssme;
    std::unique_ptr<kovra::StandardCmhManager> cmhs;
    std::unique_ptr<kovra::EeCmhManager> ee;

    Setup()
    {
        // Has to come first: it starts the crypto support and returns the path that all three
        // managers are opened on.
        const std::string db = kovra::test::startFuzzCrypto("ee_cmh_bench");
        kovra::logger::_global::spdlog_level = spdlog::level::off;
        ssme = std::make_unique<kovra::StationSecurityManagementEntity>(db);
        cmhs = std::make_unique<kovra::StandardCmhManager>(*ssme, db);
        const auto root = testpki::CertBuilder::root(testpki::Curve::Sm2, testpki::Standard::Ydt).build();
        const auto ca = testpki::CertBuilder::ca(root).build();
        ssme->addTrustAnchor(oct(root->oer));
        ssme->addCertificate(oct(ca->oer), false, false);
        // Going to the week number and back rounds the current time down to the start of its week.
        // From there 169 hours is 7 x 24 + 1, so each certificate is valid now and until one hour
        // past the week's end.
        const std::uint32_t week = kovra::time32ToIvalue(kovra::getTime32());
        for (int k = 0; k < 20; ++k) {
            const auto cert = testpki::CertBuilder::pseudonym(ca)
                                  .validity(kovra::iValueToTime32(static_cast<unsigned short>(week)), testpki::Duration::hours(169))
                                  .appPermissions(std::vector<testpki::PsidSsp>{{111, std::nullopt}, {112, std::nullopt}})
                                  .build();
            // Key pair and certificate are stored under the same new handle, giving 20 handles
            // that each carry PSIDs 111 and 112.
            const std::uint32_t h = cmhs->cmhNew();
            cmhs->cmhStoreKeyPair(h, kovra::PubkeyAlgorithmType::ecsigSm2256withSm3, oct(cert->key.privateKey()), {});
            cmhs->cmhStoreCertificate(h, oct(cert->oer), kovra::PrivateKeyTransformation::NONE);
        }
        ee = std::make_unique<kovra::EeCmhManager>(db, *cmhs, *ssme, 1, 3, false);
    }
};

Setup& setup()
{
    // Built on first use and shared by the benchmarks that call it, so the tables one of them
    // leaves behind are what the next one finds.
    static Setup s;
    return s;
}

void BM_GetCmh(benchmark::State& state)
{
    auto& ee = *setup().ee;
    for (auto _ : state)
        benchmark::DoNotOptimize(ee.getCmh(111, 10));
}
BENCHMARK(BM_GetCmh);

// The same work without the manager: a locked map look-up, a clock read and the comparisons.
void BM_MapLookupBaseline(benchmark::State& state)
{
    std::map<std::uint32_t, std::vector<kovra::EeCmhManager::CmhInfo>> table;
    for (std::uint32_t psid : {111u, 112u})
        for (std::uint32_t k = 0; k < 20; ++k)
            table[psid].push_back({k + 1, 0, 0, 1, 0xFFFFFFF0u});
    std::mutex mutex;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto& e = table.find(111)->second.front();
        const std::int64_t now = kovra::getTime32();
        // Widening to 64 bits before the subtraction keeps a small expiry from wrapping: 5 - 10
        // gives -5 here, but 4294967291 in 32-bit unsigned arithmetic, which would pass as still
        // valid.
        benchmark::DoNotOptimize(e.startTime <= now && std::int64_t{e.expiryTime} - 10 >= now ? e.cmh : 0u);
    }
}
BENCHMARK(BM_MapLookupBaseline);

void BM_FillSkippedWithinTheWeek(benchmark::State& state)
{
    auto& ee = *setup().ee;
    for (auto _ : state)
        ee.loadCmhFromDb(0);
}
BENCHMARK(BM_FillSkippedWithinTheWeek);

void BM_FillFromTheRecords(benchmark::State& state)
{
    auto& ee = *setup().ee;
    for (auto _ : state) {
        // Without the clear, repeated loads within the week would be skipped as in the benchmark
        // above. Its own cost is part of the measured time.
        ee.clearCmhCache();
        ee.loadCmhFromDb(0);
    }
}
BENCHMARK(BM_FillFromTheRecords);

}  // namespace

BENCHMARK_MAIN();
