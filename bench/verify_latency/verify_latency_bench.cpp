// Latency of asynchronous verification at a fixed offered rate, in one run:
//  - the facade's verifyAsync with 2 software workers;
//  - a plain pool of 2 threads (one mutex, one condition variable, one request at a time) doing the
//    same verifications through the facade's synchronous verify.
// Requests are submitted at evenly spaced times (2000/s by default); the latency of a request runs
// from its submission to its answer. Each round runs every (curve, pool) pair once, interleaved, so
// that the machine's load hits both alike (short sessions, the order swapped every round). The
// summary gives p50 and p99 over the latencies of all rounds together, their ratio async / plain
// pool, and the median of the rounds' p99 ratios.
// Environment: V2X_LATENCY_ROUNDS (default 20), V2X_LATENCY_RATE (requests/s, 2000),
// V2X_LATENCY_REQUESTS (per session, 1000).
// Run: bash scripts/bench.sh verify_latency_bench --benchmark_repetitions=1   (the rounds are its
//      repetitions)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bench_support.h"
#include "../paired.h"
#include "../plain_pool.h"
#include "cryptofunction/crypto_function.h"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

// Both sides get this number: swThreads of the facade and the thread count of the plain pool.
// Changing it for one side only would make the ratios meaningless.
constexpr std::uint32_t kWorkers = 2;

// An unset or empty variable gives the fallback; otherwise the leading decimal digits count, so
// "500x" gives 500.
long envLong(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

struct Fixture {
    std::string name;
    std::uint32_t keyId = 0;
    EccCurvePoint pub;
    OctStr data;  // digest (P-256) or message (SM2)
    EccSignature sig;
};

Fixture makeFixture(EccCurve curve, const std::string& name)
{
    auto crypto = getCrypto();
    Fixture f;
    f.name = name;
    f.keyId = crypto->newPrivateKey(curve, PrivateKeyType::SIGNING);
    f.pub = crypto->exportPublicKey(f.keyId, curve, true);
    const std::string text = "a basic safety message of typical length, signed and verified";
    const OctStr message(reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::uint32_t>(text.size()));
    // SM2 hashes the signer's identity and public key together with the message, so it is handed
    // the message itself, while P-256 is handed a finished SHA-256 digest. The signer id given to
    // sign below has to match the one the sessions pass when verifying.
    f.data = curve == EccCurve::SM2 ? message : crypto->hash(HashName::SHA256, message);
    f.sig = crypto->sign(f.keyId, curve, f.data, SignType::X_ONLY, OctStr());
    return f;
}

// Built on the first call, which main makes only after its BenchCrypto exists, as makeFixture
// needs the crypto for its keys. The registered benchmarks hold pointers to the elements, so the
// vector must not grow or be reordered afterwards.
std::vector<Fixture>& fixtures()
{
    static std::vector<Fixture> all = [] {
        std::vector<Fixture> v;
        v.push_back(makeFixture(EccCurve::SM2, "SM2"));
        v.push_back(makeFixture(EccCurve::NISTP256, "P-256"));
        return v;
    }();
    return all;
}

// Submission and answer times of one session, by request number.
struct Session {
    // Both vectors get their full size here and never grow, so threads answering different
    // requests write to different elements without a lock.
    explicit Session(std::size_t n) : submitted(n), answeredAt(n) {}
    std::vector<Clock::time_point> submitted;
    std::vector<Clock::time_point> answeredAt;
    std::atomic<std::size_t> answered{0};
    std::atomic<std::size_t> failed{0};

    // Called from the answering threads, exactly once per request: a second answer for the same
    // number would let drive stop waiting while another request is still open.
    void answer(std::size_t i, bool ok)
    {
        answeredAt[i] = Clock::now();
        if (!ok)
            failed.fetch_add(1, std::memory_order_relaxed);
        // Last, and with release order: once drive's acquire load reads the full count, the times
        // and failures written before each increment are visible to it. That is why the failure
        // count can be relaxed.
        answered.fetch_add(1, std::memory_order_release);
    }
};

// Submits request i at start + i / rate; returns when every request is answered (bounded).
template <typename Submit>
bool drive(Session& s, Submit submit)
{
    const double rate = static_cast<double>(envLong("V2X_LATENCY_RATE", 2000));
    const auto start = Clock::now() + std::chrono::milliseconds(5);
    for (std::size_t i = 0; i < s.submitted.size(); ++i) {
        // Each time is computed from start, not from the previous request, so late wake-ups don't
        // add up. At 2000/s request 3 is due at start + 1.5 ms, and request 999 at start + 499.5
        // ms. When submitting falls behind, sleep_until returns at once and requests follow back
        // to back until the schedule is met again.
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<long long>(1e9 * i / rate)));
        // Stamped before the hand-over, so time spent inside submit counts as latency, and because
        // the answer may arrive before submit returns.
        s.submitted[i] = Clock::now();
        submit(i);
    }
    // The 60 seconds start after the last submission, however long the submitting took.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (s.answered.load(std::memory_order_acquire) < s.submitted.size()) {
        if (Clock::now() > give_up)
            return false;
        // The coarse polling doesn't touch the latencies, which the answering threads stamp
        // themselves; it can only lengthen the session's wall time a little.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Carries the request number through the void* user data. The 1 added keeps request 0 from
// becoming a null pointer: 0 travels as 1 and untag gives 0 back. The pointer is never
// dereferenced here.
void* tag(std::size_t i) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1)); }
std::size_t untag(void* p) { return reinterpret_cast<std::uintptr_t>(p) - 1; }

// CPU time of all threads of the process, the submitting one included, so cpu_per_wall can exceed
// 1: two threads busy throughout a 0.5 s session use 1.0 s, which gives 2.
double cpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Latencies (ms) of every session, by "<kind>/<curve>".
std::map<std::string, std::vector<double>>& allLatencies()
{
    static std::map<std::string, std::vector<double>> all;
    return all;
}

// Call only when drive returned true: an unanswered request still has the clock's epoch as its
// answer time and would give a nonsensical latency.
void report(benchmark::State& state, const std::string& key, Session& s, double wall, double cpu)
{
    std::vector<double> ms(s.submitted.size());
    for (std::size_t i = 0; i < ms.size(); ++i)
        ms[i] = std::chrono::duration<double, std::milli>(s.answeredAt[i] - s.submitted[i]).count();
    // The raw latencies of every round are kept, since a p99 over all rounds can't be derived from
    // the p99 of each.
    auto& pooled = allLatencies()[key];
    pooled.insert(pooled.end(), ms.begin(), ms.end());
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = v2x_bench::quantile(ms, 0.50);
    state.counters["p99_ms"] = v2x_bench::quantile(ms, 0.99);
    state.counters["max_ms"] = ms.back();
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
    // main registers the sessions with UseManualTime, so the library takes the iteration's time
    // from here; making the facade stays outside it.
    state.SetIterationTime(wall);
    if (s.failed.load() != 0)
        state.SkipWithError("verification failed");
}

CryptoFunctionConfig workerConfig()
{
    CryptoFunctionConfig c = getCrypto()->getConfig();
    c.swThreads = kWorkers;
    return c;
}

void asyncSession(benchmark::State& state, const Fixture* f)
{
    const auto n = static_cast<std::size_t>(envLong("V2X_LATENCY_REQUESTS", 1000));
    for (auto _ : state) {
        // Declared before the facade and so destroyed after it, because the facade's callback
        // writes into this session by reference.
        Session s(n);
        CryptoFunction facade;
        facade.setConfig(workerConfig());
        facade.subscribeVerifyAsync(
            [&s](CryptoVerificationResult r, void* userData) { s.answer(untag(userData), r == CryptoVerificationResult::VERIFIED); });
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        const bool done = drive(s, [&](std::size_t i) { facade.verifyAsync(f->sig, f->data, f->pub, tag(i), OctStr()); });
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!done) {
            state.SkipWithError("answers missing");
            return;
        }
        report(state, "async/" + f->name, s, wall, cpuSeconds() - cpu0);
    }
}

void poolSession(benchmark::State& state, const Fixture* f)
{
    const auto n = static_cast<std::size_t>(envLong("V2X_LATENCY_REQUESTS", 1000));
    for (auto _ : state) {
        Session s(n);
        CryptoFunction facade;
        // The same configuration as in asyncSession, though only the synchronous verify is called
        // here, so that both sides differ in nothing but how requests reach a thread.
        facade.setConfig(workerConfig());
        const double cpu0 = cpuSeconds();
        const auto t0 = Clock::now();
        // Declared outside the block so that it outlives the pool. The pool is destroyed at the
        // block's end, before the clocks are read and before the facade and the session its
        // handler refers to.
        bool done = false;
        {
            // The baseline: two threads taking one request at a time off a locked queue.
            v2x_bench::PlainPool<VerifyRequest> pool(kWorkers, [&](VerifyRequest& r, std::size_t) {
                const bool ok = facade.verify(r.signature, r.message, r.publicKey, r.signerId) == VerifyResult::SUCCESS;
                s.answer(untag(r.userData), ok);
            });
            done = drive(s, [&](std::size_t i) { pool.submit(VerifyRequest{f->data, f->sig, f->pub, OctStr(), tag(i)}); });
        }
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!done) {
            state.SkipWithError("answers missing");
            return;
        }
        report(state, "pool/" + f->name, s, wall, cpuSeconds() - cpu0);
    }
}

// Collects the counters of every session: name "<kind>/<curve>/round:<r>".
class LatencyReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // Failed runs may lack the counters read below, and aggregates such as a mean belong
            // to no single round.
            if (run.error_occurred || !run.aggregate_name.empty())
                continue;
            const std::string name = run.run_name.str();
            const std::string key = name.substr(0, name.find("/round:"));
            // Keeps whatever the library appends after the round number, as in
            // "3/iterations:1/manual_time". Both kinds are registered alike, so the strings still
            // match between async and pool.
            const std::string round = name.substr(name.find("round:") + 6);
            auto& r = m_rounds[key][round];
            r.p50 = run.counters.at("p50_ms").value;
            r.p99 = run.counters.at("p99_ms").value;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nlatency at a fixed offered rate, %u workers, all rounds together (bar: async p99 <= 1.5 x "
                    "pool p99 and < 50 ms)\n",
                    kWorkers);
        std::printf("%-6s %7s %10s %10s %10s %10s %10s %12s  %s\n", "curve", "rounds", "async p50", "pool p50",
                    "async p99", "pool p99", "p99 ratio", "median ratio", "p99 ratio by round");
        for (const auto& f : fixtures()) {
            const auto& asyncRounds = m_rounds["async/" + f.name];
            const auto& poolRounds = m_rounds["pool/" + f.name];
            std::vector<double> ratio;
            std::string each;
            // Only rounds that have both sides give a ratio. The rounds are strings and come in
            // text order, so the ratio of round 10 is printed before that of round 2.
            for (const auto& [round, ar] : asyncRounds) {
                const auto it = poolRounds.find(round);
                if (it == poolRounds.end())
                    continue;
                ratio.push_back(it->second.p99 > 0 ? ar.p99 / it->second.p99 : 0);
                char buf[32];
                std::snprintf(buf, sizeof buf, " %.2f", ratio.back());
                each += buf;
            }
            auto sorted = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v;
            };
            const auto a = sorted(allLatencies()["async/" + f.name]);
            const auto p = sorted(allLatencies()["pool/" + f.name]);
            // These come from all latencies together: with 20 rounds of 1000 requests the slowest
            // 200 of 20000 decide the p99, and one disturbed round can supply them all. The median
            // of the ratios by round hardly moves in that case, which is why both are printed.
            const double a99 = v2x_bench::quantile(a, 0.99), p99 = v2x_bench::quantile(p, 0.99);
            std::printf("%-6s %7zu %8.2fms %8.2fms %8.2fms %8.2fms %10.2f %12.2f  %s\n", f.name.c_str(), ratio.size(),
                        v2x_bench::quantile(a, 0.5), v2x_bench::quantile(p, 0.5), a99, p99, p99 > 0 ? a99 / p99 : 0.0, v2x_bench::median(ratio),
                        each.c_str());
        }
    }

private:
    struct Figures {
        double p50 = 0;
        double p99 = 0;
    };
    // Figures by "<kind>/<curve>", then by round.
    std::map<std::string, std::map<std::string, Figures>> m_rounds;
};

}  // namespace

int main(int argc, char** argv)
{
    // Comes first so that it exists before fixtures() makes keys and is still there when they are
    // deleted at the end.
    const v2x_bench::BenchCrypto crypto("latency-bench");
    const long rounds = envLong("V2X_LATENCY_ROUNDS", 20);
    // Rounds are registered as separate benchmarks, not as library repetitions, so that the kinds
    // and curves take turns instead of each running all its rounds in one block.
    for (long r = 1; r <= rounds; ++r)
        for (auto& f : fixtures()) {
            const std::string suffix = f.name + "/round:" + std::to_string(r);
            const auto async = [&] { return benchmark::RegisterBenchmark(("async/" + suffix).c_str(), asyncSession, &f); };
            const auto pool = [&] { return benchmark::RegisterBenchmark(("pool/" + suffix).c_str(), poolSession, &f); };
            // The lambdas register when called, and a braced list is evaluated left to right, so
            // the list's order is the running order: async first in round 1, pool first in round
            // 2. Only the chosen branch is evaluated, so nothing is registered twice.
            for (auto* b : r % 2 ? std::vector{async(), pool()} : std::vector{pool(), async()})
                b->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        }
    benchmark::Initialize(&argc, argv);
    LatencyReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& f : fixtures())
        getCrypto()->deletePrivateKey(f.keyId);
    return 0;
}
