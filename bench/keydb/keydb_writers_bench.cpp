// Synced writers of the key database at once, each run against a baseline in the same run:
//  - writers/N: N threads, each writing batches shaped as an insertion of an end entity with its
//    two keys (the certificate's record and its index, two key values, two handle records and the
//    highest handle number: about 1 KiB in 7 records) through KeyDB::write synced, against the
//    same batches written by N threads to LevelDB alone (default options, synced) in a database of
//    its own on the same device; wall clock (most of the cost is waiting for the device).
// Paired (bench/paired.h): "ratio" = batches per second of the key database / of LevelDB alone;
// the storage engine groups concurrent synced writers into one write and one sync of its log, so
// with 8 writers both rates are well above one writer's.
// Run: bash scripts/bench.sh keydb_writers_bench
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../paired.h"
#include "quern/keydb.h"
#include "quern/logging.h"
#include "test_support.hpp"

namespace {

constexpr int kEach = 8;  // batches of each thread in one round

struct Stores {
    v2x_test::TempDir dir{"keydb_writers_bench"};
    std::shared_ptr<kovra::KeyDB> keyDb = kovra::KeyDB::inst(dir / "keydb");
    std::unique_ptr<leveldb::DB> plain;

    Stores()
    {
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* raw = nullptr;
        if (leveldb::DB::Open(options, dir / "plain", &raw).ok())
            plain.reset(raw);
    }
    ~Stores() { kovra::KeyDB::reset(); }
};

// The records of the n-th insertion of a writer.
std::vector<std::pair<std::string, std::string>> insertion(int writer, long n)
{
    const std::string id = std::to_string(writer) + "." + std::to_string(n);
    return {{"cert_info_hashed_id:" + id, std::string(480, 'c')},
            {"cert_oer:" + id, std::string(16, 'h')},
            {"cf:" + std::to_string(writer * 100000000L + 2 * n + 1), std::string(32, 's')},
            {"cf:" + std::to_string(writer * 100000000L + 2 * n + 2), std::string(32, 'e')},
            {"cmh:" + id + ".s", std::string(200, 'm')},
            {"cmh:" + id + ".e", std::string(200, 'm')},
            {"last_cmh", id}};
}

// `writers` threads at once, each running write(writer, n) for kEach values of n.
template <typename Write>
void round(int writers, long first, const Write& write)
{
    std::latch start(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            for (long n = first; n < first + kEach; ++n)
                write(w, n);
        });
    for (auto& t : threads)
        t.join();
}

void writers(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Stores stores;
    if (!stores.plain) {
        state.SkipWithError("LevelDB does not open");
        return;
    }
    const auto ours = [&](std::size_t i) {
        round(n, static_cast<long>(i) * kEach, [&](int w, long k) {
            kovra::KeyDB::Batch batch;
            for (const auto& [key, value] : insertion(w, k))
                batch.put(key, value);
            stores.keyDb->write(batch, true);
        });
    };
    const auto base = [&](std::size_t i) {
        round(n, static_cast<long>(i) * kEach, [&](int w, long k) {
            leveldb::WriteBatch batch;
            for (const auto& [key, value] : insertion(w, k))
                batch.Put(key, value);
            leveldb::WriteOptions synced;
            synced.sync = true;
            if (!stores.plain->Write(synced, &batch).ok())
                std::abort();
        });
    };
    v2x_bench::runPaired(state, ours, base, "keydb", "leveldb", 4, v2x_bench::wallSeconds);
    // Rounds per second as batches per second.
    for (const char* counter : {"keydb/s", "leveldb/s"})
        state.counters[counter] = state.counters[counter] * n * kEach;
}

class Table : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nSynced writers of the key database, paired against LevelDB alone (median and range)\n");
        std::printf("%-12s %12s %12s %8s %13s\n", "run", "keydb/s", "leveldb/s", "ratio", "range");
        for (const char* run : {"writers/1", "writers/8"}) {
            if (!has(run, "ratio"))
                continue;
            std::printf("%-12s %12.1f %12.1f %8.3f %13s\n", run, value(run, "keydb/s"), value(run, "leveldb/s"),
                        value(run, "ratio"), range(run, "ratio", "%.3f").c_str());
        }
    }
};

}  // namespace

BENCHMARK(writers)->Arg(1)->Arg(8)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    kovra::logger::logDeinit();  // the database's own lines would interleave with the table
    Table table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
