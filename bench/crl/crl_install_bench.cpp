// Installing the linkage revocations of a YD/T 3957 CRL with n individual revocations (two
// linkage authorities, one period, j = 0..jmax-1) into the station security management entity, as
// the CRL entity hands them over (addIndividualLinkageBasedRevocations: the linkage values of every
// seed computed, then installed), for n = 10, 1 000, 10 000 and 100 000:
//  - install/<n>: the installation on a fresh entity;
//  - compute/<n>: the baseline, the linkage values of the same seeds computed one after another
//    through the crypto facade (calculateLinkageValue), work that grows as n: "install / compute"
//    stays flat when the installation adds no more than n log n;
//  - check/<n>: a certificate's revocation check against the installed table, next to the same
//    check against the table of 10 seeds (paired, bench/paired.h): a binary search, log n.
// The closing table gives CPU times (wall time beside, for orientation on a busy machine) and the
// ratios, medians and ranges over the repetitions.
// Run: bash scripts/bench.sh crl_install_bench   (V2X_CRL_SEEDS=10,1000 for other sizes)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../bench_support.h"
#include "../paired.h"
#include "quern/logger.h"
#include "ssme/revocation_checker.h"
#include "ssme/station_security_management_entity.h"
#include "testpki/testpki.hpp"

namespace {

using kovra::OctStr;
using testpki::Bytes;
using testpki::CertBuilder;
using testpki::CertPtr;

constexpr std::uint16_t kSeries = 20;
constexpr std::uint8_t kJmax = 1;
const Bytes kLa1{0x8e, 0x09};
const Bytes kLa2{0x59, 0xce};

OctStr oct(const Bytes& b) { return OctStr(b.data(), static_cast<OctStr::size_type>(b.size())); }

std::string g_dir;  // the key database

// A 16-octet seed from its number.
Bytes seed(std::uint32_t n, std::uint8_t authority)
{
    Bytes s(16, authority);
    for (int i = 0; i < 4; ++i)
        s[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return s;
}

// The CRACA of the revocations and a pseudonym under it linked by seed 0 (period 0, j = 0), which
// every table here revokes.
struct Pki {
    CertPtr root, pseudonym;
    OctStr craca;
    Pki()
    {
        root = CertBuilder::root(testpki::Curve::Sm2, testpki::Standard::Ydt).build();
        craca = oct(root->hashedId3());
        const Bytes lv = testpki::linkageValue(testpki::Hash::Sm3, testpki::SymmAlg::Sm4Ccm, kLa1, seed(0, 1), kLa2,
                                               seed(0, 2), 0, 0, 0);
        pseudonym = CertBuilder::pseudonym(CertBuilder::ca(root).build())
                        .id(testpki::CertId::linkage(0, lv))
                        .craca(root->hashedId3())
                        .crlSeries(kSeries)
                        .build();
    }
};

Pki& pki()
{
    static Pki p;
    return p;
}

// The seeds of a CRL with n revocations, as the CRL entity hands them over.
const std::vector<kovra::LinkageSeeds>& seedsOf(std::uint32_t n)
{
    static std::map<std::uint32_t, std::vector<kovra::LinkageSeeds>> all;
    auto& seeds = all[n];
    for (std::uint32_t k = static_cast<std::uint32_t>(seeds.size()); k < n; ++k) {
        kovra::LinkageRevocationInfo info;
        info.seedEvolutionFunctionId = kovra::SeedEvolutionFunctionId::SM3;
        info.lvGenerationFunctionId = kovra::LinkageValueGenerationFunctionId::SM4_ECB;
        info.iRev = 0;
        info.iMax = 0;
        info.jMax = kJmax;
        info.laId1 = oct(kLa1);
        info.laId2 = oct(kLa2);
        info.linkageSeed1 = oct(seed(k, 1));
        info.linkageSeed2 = oct(seed(k, 2));
        seeds.push_back({info, false});
    }
    return seeds;
}

std::unique_ptr<kovra::StationSecurityManagementEntity> installed(std::uint32_t n)
{
    auto ssme = std::make_unique<kovra::StationSecurityManagementEntity>(g_dir);
    ssme->addIndividualLinkageBasedRevocations(pki().craca, kSeries, seedsOf(n));
    return ssme;
}

std::vector<std::uint32_t> sizes()
{
    std::vector<std::uint32_t> out;
    const char* env = std::getenv("V2X_CRL_SEEDS");
    std::stringstream list(env != nullptr && *env != '\0' ? env : "10,1000,10000,100000");
    for (std::string item; std::getline(list, item, ',');)
        out.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    return out;
}

void install(benchmark::State& state, std::uint32_t n)
{
    const auto& seeds = seedsOf(n);
    for (auto _ : state) {
        state.PauseTiming();
        auto ssme = std::make_unique<kovra::StationSecurityManagementEntity>(g_dir);
        state.ResumeTiming();
        const auto answers = ssme->addIndividualLinkageBasedRevocations(pki().craca, kSeries, seeds);
        state.PauseTiming();
        if (ssme->revocationChecker().linkageValueCount() != std::uint64_t{n} * kJmax)
            state.SkipWithError("values missing");
        ssme.reset();
        state.ResumeTiming();
        benchmark::DoNotOptimize(answers);
    }
    state.counters["seeds"] = n;
}

void compute(benchmark::State& state, std::uint32_t n)
{
    const auto& seeds = seedsOf(n);
    for (auto _ : state) {
        for (const auto& s : seeds) {
            kovra::LinkageValueTable one;
            if (!kovra::calculateLinkageValue(one, s.info, false))
                state.SkipWithError("computation failed");
            benchmark::DoNotOptimize(one);
        }
    }
    state.counters["seeds"] = n;
}

// The revocation check of the revoked pseudonym (a look-up in period 0's values) with n seeds
// installed, paired with the same check against a table of 10 seeds.
void check(benchmark::State& state, std::uint32_t n)
{
    const auto large = installed(n);
    const auto small = installed(10);
    const auto& checker = large->revocationChecker();
    const auto& smallChecker = small->revocationChecker();
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> cert(pki().pseudonym->oer);
    const OctStr id10 = oct(pki().pseudonym->hashedId10());
    const OctStr oer = oct(pki().pseudonym->oer);
    using Code = kovra::GetCertificateInfo::ResultCode;
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            if (checker.checkRevocation(*cert, id10, oer) != Code::Revoked)
                state.SkipWithError("not revoked");
        },
        [&](std::size_t) {
            if (smallChecker.checkRevocation(*cert, id10, oer) != Code::Revoked)
                state.SkipWithError("not revoked");
        },
        "n seeds", "10 seeds", 256);
}

class TableReporter : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nlinkage CRL install into the entity vs computing the same seeds' values alone, CPU "
                    "time (bar: 100 000 seeds <= 0.5 s, install/compute flat); a check with n seeds vs with 10\n");
        std::printf("%8s %11s %17s %11s %11s %13s %10s %10s %13s\n", "seeds", "install ms", "range", "(wall ms)",
                    "compute ms", "install/comp", "check ns", "10 seeds", "ratio");
        for (const std::uint32_t n : sizes()) {
            const std::string s = std::to_string(n);
            const double inst = value("install/" + s, "cpu_time_ms");
            const double comp = value("compute/" + s, "cpu_time_ms");
            const double check = value("check/" + s, "n seeds/s");
            const double small = value("check/" + s, "10 seeds/s");
            std::printf("%8u %11.2f %17s %11.2f %11.2f %13.2f %10.1f %10.1f %13.2f\n", n, inst,
                        range("install/" + s, "cpu_time_ms").c_str(), value("install/" + s, "real_time_ms"), comp,
                        comp > 0 ? inst / comp : 0.0, check > 0 ? 1e9 / check : 0.0, small > 0 ? 1e9 / small : 0.0,
                        value("check/" + s, "ratio"));
        }
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // The run's times in ms as counters, so that medians and ranges come with the others.
        std::vector<Run> copy = runs;
        for (auto& run : copy)
            if (run.iterations > 0 && run.time_unit == benchmark::kMillisecond) {
                run.counters["real_time_ms"] = benchmark::Counter(run.GetAdjustedRealTime());
                run.counters["cpu_time_ms"] = benchmark::Counter(run.GetAdjustedCPUTime());
            }
        CollectingReporter::ReportRuns(copy);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const v2x_bench::BenchCrypto crypto("crl-install-bench");
    g_dir = crypto.keyDbPath();
    kovra::logger::_global::spdlog_level = spdlog::level::off;
    for (const std::uint32_t n : sizes()) {
        const std::string s = std::to_string(n);
        benchmark::RegisterBenchmark(("install/" + s).c_str(), install, n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("compute/" + s).c_str(), compute, n)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("check/" + s).c_str(), check, n);
    }
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
