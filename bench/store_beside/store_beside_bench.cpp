// The message roads while other threads store, through the delivered library's C interface on a
// bundle station (platform/fakes/station_setup.hpp) that trusts a P-256 root of its own, inserted
// as a trust anchor, whose end entities (P-256, AID 111, with encryption keys) the roads use:
//  - the receive road: KOV2X_SEC_Parse + KOV2X_SEC_Verify of certificate-signed messages of 8
//    signers the station has met, on 4 threads;
//  - KOV2X_SEC_Sign_CertAndKey with the caller's certificate and key (AID 111, the certificate as
//    signer, a 100-octet payload), on 1 thread;
// each alone and beside 4 threads storing: inserting end entities with their signing and
// encryption keys (KOV2X_SEC_InsertCertificate), or deleting end entities inserted before
// (KOV2X_SEC_DeleteCertificate). Paired: short chunks alone and beside alternate, the side that
// goes first swapping every chunk, each timed on the wall clock (a call that waits for a storing
// call's lock or its device write counts as it should), so that load coming and going on a shared
// machine hits both alike. "ratio" = calls per second beside / alone (the bar is 0.8); "stores/s"
// = storing calls per second beside; "pairs" = pairs of chunks counted (a pair whose storing
// threads ran out of end entities is left out). Certificates are made, and end entities inserted
// for the deletions, between chunks, untimed.
// Run: bash scripts/bench.sh store_beside_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../bundle_station.h"
#include "../paired.h"
#include "kov2x_sec.h"
#include "station_setup.hpp"
#include "test_support.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kAid = 111;
constexpr std::size_t kReaders = 4;
constexpr std::size_t kSigners = 1;
constexpr std::size_t kStorers = 4;
constexpr auto kChunk = std::chrono::milliseconds(250);

KOV2X_SEC_Buffer view(const testpki::Bytes& b)
{
    KOV2X_SEC_Buffer out;
    KOV2X_SEC_SetBuffer(&out, const_cast<std::uint8_t*>(b.data()), static_cast<std::uint32_t>(b.size()));
    return out;
}

// An end entity of the station's PKI with its signing and encryption keys.
struct Entity {
    testpki::CertPtr cert;
    testpki::Bytes signKey;
    testpki::Bytes encKey;
    testpki::Bytes hashedId8;
};

struct Station {
    v2x_test::TempDir dir{"store-beside-bench"};
    testpki::BundleFiles pki;
    testpki::CertPtr root = testpki::CertBuilder::root(testpki::Curve::NistP256)
                                .validity(testpki::time32Now() - 86400, testpki::Duration::years(10))
                                .build();
    void* lib = nullptr;
    bool ready = false;

    Station()
    {
        if (!v2x_bench::startBundleStation(dir.path(), pki, lib))
            return;
        const testpki::Bytes none;
        const KOV2X_SEC_Buffer anchor = view(root->oer);
        const KOV2X_SEC_Buffer noKey = view(none);
        ready = KOV2X_SEC_InsertCertificate(lib, &anchor, &noKey, &noKey) == 0;
    }
    ~Station()
    {
        if (lib != nullptr)
            KOV2X_SEC_Deinitialize(lib);
    }

    Entity entity() const
    {
        const auto encryption = testpki::Key::generate(testpki::Curve::NistP256);
        Entity e;
        e.cert = testpki::CertBuilder::endEntity(root)
                     .validity(testpki::time32Now() - 86400, testpki::Duration::years(1))
                     .appPermissions(std::vector<testpki::PsidSsp>{{kAid, std::nullopt}})
                     .encryptionKey(encryption, testpki::SymmAlg::Aes128Ccm)
                     .build();
        e.signKey = e.cert->key.privateKey();
        e.encKey = encryption.privateKey();
        e.hashedId8 = e.cert->hashedId8();
        return e;
    }
};

Station& station()
{
    static Station s;
    return s;
}

// Runs `call(thread, i)` on each of n threads in a loop while started; counts the calls that
// answered true, and the others.
class Crew {
public:
    Crew(std::size_t n, std::function<bool(std::size_t, std::size_t)> call) : m_call(std::move(call))
    {
        for (std::size_t t = 0; t < n; ++t)
            m_threads.emplace_back([this, t] { run(t); });
    }
    ~Crew()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }
    Crew(const Crew&) = delete;
    Crew& operator=(const Crew&) = delete;

    void start()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = true;
            ++m_round;
        }
        m_cv.notify_all();
    }
    // Once every call under way has returned: the calls that answered true since start.
    std::size_t stop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_running = false;
        m_cv.wait(lock, [&] { return m_busy == 0; });
        return m_done.exchange(0);
    }
    std::size_t failed() const { return m_failed.load(); }

private:
    void run(std::size_t t)
    {
        std::size_t i = 0;
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_quit || (m_running && m_round != seen); });
            if (m_quit)
                return;
            seen = m_round;
            ++m_busy;
            lock.unlock();
            while (m_running.load(std::memory_order_relaxed)) {
                if (m_call(t, i++))
                    ++m_done;
                else
                    ++m_failed;
            }
            lock.lock();
            if (--m_busy == 0)
                m_cv.notify_all();
        }
    }

    std::function<bool(std::size_t, std::size_t)> m_call;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_running{false};
    bool m_quit = false;
    std::uint64_t m_round = 0;
    std::size_t m_busy = 0;
    std::atomic<std::size_t> m_done{0};
    std::atomic<std::size_t> m_failed{0};
    std::vector<std::thread> m_threads;
};

// End entities made and not yet inserted, and those inserted, for the storing threads.
struct Pools {
    std::mutex mutex;
    std::deque<Entity> fresh;
    std::deque<Entity> inserted;
    std::atomic<bool> starved{false};  // a storing thread found nothing to take

    bool take(std::deque<Entity>& from, Entity& out)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (from.empty()) {
            starved = true;
            return false;
        }
        out = std::move(from.front());
        from.pop_front();
        return true;
    }
    void put(std::deque<Entity>& to, Entity e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        to.push_back(std::move(e));
    }
    std::size_t size(const std::deque<Entity>& of)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return of.size();
    }
};
Pools g_pools;

bool insertOne()
{
    Entity e;
    if (!g_pools.take(g_pools.fresh, e)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    const KOV2X_SEC_Buffer c = view(e.cert->oer);
    const KOV2X_SEC_Buffer s = view(e.signKey);
    const KOV2X_SEC_Buffer k = view(e.encKey);
    const bool stored = KOV2X_SEC_InsertCertificate(station().lib, &c, &s, &k) == 0;
    if (stored)
        g_pools.put(g_pools.inserted, std::move(e));
    return stored;
}

bool deleteOne()
{
    Entity e;
    if (!g_pools.take(g_pools.inserted, e)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    const KOV2X_SEC_Buffer id = view(e.hashedId8);
    return KOV2X_SEC_DeleteCertificate(station().lib, &id) == 0;
}

// Runs fn on `threads` threads until it answered false or `until` holds; untimed preparation.
void onThreads(std::size_t threads, const std::function<bool()>& fn)
{
    std::vector<std::thread> crew;
    for (std::size_t t = 0; t < threads; ++t)
        crew.emplace_back([&] {
            while (fn()) {
            }
        });
    for (auto& thread : crew)
        thread.join();
}

// At least n end entities ready to be inserted.
void makeFresh(std::size_t n)
{
    onThreads(kStorers, [&] {
        {
            std::lock_guard<std::mutex> lock(g_pools.mutex);
            if (g_pools.fresh.size() >= n)
                return false;
        }
        g_pools.put(g_pools.fresh, station().entity());
        return true;
    });
}

// At least n end entities inserted, ready to be deleted.
void makeInserted(std::size_t n)
{
    const std::size_t have = g_pools.size(g_pools.inserted);
    if (have >= n)
        return;
    makeFresh(n - have);
    onThreads(kStorers, [&] { return g_pools.size(g_pools.inserted) < n && insertOne(); });
}

enum class Store { Insert, Delete };

// The messages of the receive road: 8 signers the station meets in the first round, 32 messages each.
struct Messages {
    std::vector<testpki::Bytes> oer;
    Messages()
    {
        for (int s = 0; s < 8; ++s) {
            const Entity signer = station().entity();
            for (int m = 0; m < 32; ++m)
                oer.push_back(testpki::SignedDataBuilder(signer.cert)
                                  .psid(kAid)
                                  .payload(testpki::bytes("message " + std::to_string(m)))
                                  .build()
                                  .oer);
        }
    }
};

const Messages& messages()
{
    static Messages m;
    return m;
}

bool receive(std::size_t t, std::size_t i)
{
    const auto& all = messages().oer;
    const KOV2X_SEC_Buffer in = view(all[(t * 61 + i) % all.size()]);
    KOV2X_SEC_SecMsgCtx ctx = 0;
    KOV2X_SEC_SecMsgSummary summary;
    if (KOV2X_SEC_Parse(station().lib, &in, &ctx, &summary, nullptr) != 0)
        return false;
    const int code = KOV2X_SEC_Verify(station().lib, ctx);
    KOV2X_SEC_DeleteSecMsgCtx(&ctx);
    return code == 0;
}

// The caller's certificate and key for signing.
const Entity& ownEntity()
{
    static const Entity e = station().entity();
    return e;
}

bool signCertAndKey(std::size_t, std::size_t)
{
    static const testpki::Bytes payload(100, 0x42);
    std::uint8_t out[2048];
    const Entity& e = ownEntity();
    const KOV2X_SEC_Buffer in = view(payload);
    const KOV2X_SEC_Buffer c = view(e.cert->oer);
    const KOV2X_SEC_Buffer k = view(e.signKey);
    KOV2X_SEC_Buffer result;
    KOV2X_SEC_SetBuffer(&result, out, sizeof out);
    return KOV2X_SEC_Sign_CertAndKey(station().lib, &in, kAid, KOV2X_SEC_SENDER_CERTIFICATE, &c, &k, &result) == 0;
}

// One pair of chunks a iteration: the road alone, and beside the storing threads, in alternating order.
void beside(benchmark::State& state, std::size_t threads, bool (*road)(std::size_t, std::size_t), Store store)
{
    if (!station().ready) {
        state.SkipWithError("the station did not start");
        return;
    }
    // The signers met, the signing certificate verified: what every later call finds.
    for (std::size_t i = 0; i < messages().oer.size(); ++i)
        if (!receive(0, i)) {
            state.SkipWithError("a message of the road does not verify");
            return;
        }
    if (!signCertAndKey(0, 0)) {
        state.SkipWithError("Sign_CertAndKey refused");
        return;
    }
    Crew measured(threads, road);
    Crew storers(kStorers, [store](std::size_t, std::size_t) {
        return store == Store::Insert ? insertOne() : deleteOne();
    });
    double seconds[2] = {0, 0};
    std::size_t calls[2] = {0, 0};
    std::size_t stored = 0;
    std::size_t most = 512;  // the most storing calls a chunk has made yet
    std::size_t pairs = 0;   // pairs of chunks counted
    bool besideFirst = false;
    for (auto _ : state) {
        // What the storing threads may need for the next chunk: well above what any chunk took yet,
        // as their rate varies from chunk to chunk.
        const std::size_t need = 3 * most + 64;
        if (store == Store::Insert)
            makeFresh(need);
        else
            makeInserted(need);
        g_pools.starved = false;
        double pairSeconds[2] = {0, 0};
        std::size_t pairCalls[2] = {0, 0};
        std::size_t pairStored = 0;
        for (const bool withStorers : besideFirst ? std::vector{true, false} : std::vector{false, true}) {
            if (withStorers)
                storers.start();
            const auto t0 = Clock::now();
            measured.start();
            std::this_thread::sleep_for(kChunk);
            const std::size_t n = measured.stop();
            pairSeconds[withStorers] = std::chrono::duration<double>(Clock::now() - t0).count();
            pairCalls[withStorers] = n;
            if (withStorers)
                pairStored = storers.stop();
        }
        besideFirst = !besideFirst;
        most = std::max(most, pairStored);
        // A chunk whose storing threads ran out of work was partly a chunk alone: its pair is left out.
        if (g_pools.starved)
            continue;
        ++pairs;
        for (int side = 0; side < 2; ++side) {
            seconds[side] += pairSeconds[side];
            calls[side] += pairCalls[side];
        }
        stored += pairStored;
    }
    if (measured.failed() != 0)
        state.SkipWithError("a call of the road failed");
    if (pairs == 0)
        state.SkipWithError("the storing threads ran out of end entities in every chunk");
    state.counters["pairs"] = static_cast<double>(pairs);
    const double alone = seconds[0] > 0 ? static_cast<double>(calls[0]) / seconds[0] : 0.0;
    const double besides = seconds[1] > 0 ? static_cast<double>(calls[1]) / seconds[1] : 0.0;
    state.counters["alone/s"] = alone;
    state.counters["beside/s"] = besides;
    state.counters["ratio"] = alone > 0 ? besides / alone : 0.0;
    state.counters["stores/s"] = seconds[1] > 0 ? static_cast<double>(stored) / seconds[1] : 0.0;
}

class RatioReporter : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nmessage roads beside 4 storing threads vs alone, paired on the wall clock (bar: ratio >= 0.80)\n");
        std::printf("%-24s %12s %12s %7s %11s %10s %6s\n", "road / storing", "alone/s", "beside/s", "ratio", "range",
                    "stores/s", "pairs");
        for (const char* run : {"receive/insert", "receive/delete", "sign/insert", "sign/delete"}) {
            if (!has(run, "ratio"))
                continue;
            std::printf("%-24s %12.0f %12.0f %7.2f %11s %10.0f %6.0f\n", run, value(run, "alone/s"),
                        value(run, "beside/s"), value(run, "ratio"), range(run, "ratio").c_str(),
                        value(run, "stores/s"), value(run, "pairs"));
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("receive/insert", beside, kReaders, &receive, Store::Insert)->Iterations(8);
    benchmark::RegisterBenchmark("receive/delete", beside, kReaders, &receive, Store::Delete)->Iterations(8);
    benchmark::RegisterBenchmark("sign/insert", beside, kSigners, &signCertAndKey, Store::Insert)->Iterations(8);
    benchmark::RegisterBenchmark("sign/delete", beside, kSigners, &signCertAndKey, Store::Delete)->Iterations(8);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
