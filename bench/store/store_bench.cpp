// A station storing 10,000 certificates, under the C interface, each run against a baseline in
// the same run:
//  - insert: KOV2X_SEC_InsertCertificate of a new end entity with its signing and encryption keys
//    (made beforehand by the test PKI) against one LevelDB put of 1 KiB synced to the device, in a
//    database of its own; wall clock (much of the cost is waiting for the device);
//  - deletion: KOV2X_SEC_DeleteCertificate of an end entity inserted with both keys beforehand (not
//    timed) against one LevelDB deletion synced to the device, in that database of its own; wall
//    clock;
//  - sign: KOV2X_SEC_Sign_CertAndKey with an end entity's certificate and key, the certificate as
//    signer, against OpenSSL EVP P-256 signing with SHA-256; CPU time;
//  - verify: KOV2X_SEC_Parse and KOV2X_SEC_Verify of a message an end entity signed, its
//    certificate as signer, against EVP P-256 verification; CPU time;
//  - startUp: KOV2X_SEC_Initialize and KOV2X_SEC_Deinitialize against LevelDB alone opening the
//    station's database and reading every record; wall clock;
//  - signHandles: sign again, with 10,000 crypto material handle records stored as well (each
//    signing call makes a handle in memory for the caller's key); CPU time;
//  - insertHandles: insert again, run last, over those handle records and every end entity
//    inserted before; wall clock.
// Paired (bench/paired.h): "ratio" = calls per second of the library / of the baseline.
// Run: bash scripts/bench.sh store_bench
#include <benchmark/benchmark.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../paired.h"
#include "facade_config_support.h"
#include "kov2x_sec.h"
#include "ssme/certificate_database.h"
#include "ssme/certificate_info.h"
#include "quern/keydb.h"
#include "sds/cmh_db_cache.h"
#include "sds/standard_cmh_manager.h"
#include "test_support.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

// The test build's hook that makes a station ready, as its lifecycle manager does once it runs.
extern "C" int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state);

namespace {

using namespace testpki;

constexpr std::uint32_t kPsid = 32;  // the configuration's profile
constexpr std::uint32_t kBundleCertificate = 7;  // a lifecycle state in which the station verifies
constexpr int kStored = 10000;
constexpr std::size_t kMostRepetitions = 10;  // insertions and messages are made for this many
constexpr std::size_t kInsertChunk = 8;
constexpr std::size_t kInsertIterations = 8;
constexpr std::size_t kMessageChunk = 16;
constexpr std::size_t kMessageIterations = 64;

KOV2X_SEC_Buffer view(const Bytes& b)
{
    KOV2X_SEC_Buffer out;
    KOV2X_SEC_SetBuffer(&out, const_cast<std::uint8_t*>(b.data()), static_cast<std::uint32_t>(b.size()));
    return out;
}

// A station on a folder of its own, its root inserted as a trust anchor.
struct Station {
    v2x_test::TempDir dir;
    std::string conf = dir / "zel.conf";
    kovra::config::SecurityServicesConfig cfg = facade_test::softwareConfig(dir.path());
    const Time32 start = time32Now() - 86400;
    CertPtr root = CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build();
    void* handle = nullptr;

    explicit Station(const char* prefix) : dir(prefix)
    {
        kovra::config::saveConfigInFile(cfg, conf);
        if (!up())
            return;
        const KOV2X_SEC_Buffer c = view(root->oer);
        const KOV2X_SEC_Buffer none{};
        if (KOV2X_SEC_InsertCertificate(handle, &c, &none, &none) != 0)
            down();
    }
    ~Station() { down(); }
    bool up()
    {
        if (handle != nullptr)
            return true;
        if (KOV2X_SEC_Initialize(conf.c_str(), &handle) != 0)
            return false;
        return KOV2X_TEST_SetLifecycleState(handle, kBundleCertificate) == 0;
    }
    void down()
    {
        if (handle != nullptr)
            KOV2X_SEC_Deinitialize(handle);
        handle = nullptr;
    }
    CertPtr endEntity(const Key& encryption) const
    {
        return CertBuilder::endEntity(root)
            .validity(start, Duration::years(1))
            .encryptionKey(encryption, SymmAlg::Aes128Ccm)
            .build();
    }
};

// ---- a station storing kStored certificates

struct Stored {
    Station station{"store-bench"};
    CertPtr signer;
    std::vector<Bytes> messages;  // each verified once
    bool ready = false;

    Stored()
    {
        if (station.handle == nullptr)
            return;
        std::vector<CertPtr> certs;
        for (int i = 0; i < kStored; ++i)
            certs.push_back(CertBuilder::endEntity(station.root).validity(station.start, Duration::years(1)).build());
        signer = certs.front();
        // Written as the certificate store writes its records, with the station stopped (the
        // records are made while its crypto runs).
        std::vector<kovra::GetCertificateInfo::CertificateInfo> infos;
        for (const CertPtr& cert : certs)
            infos.push_back(kovra::GetCertificateInfo::buildCertificateInfo(
                kovra::OctStr(cert->oer.data(), static_cast<kovra::OctStr::size_type>(cert->oer.size())), false));
        station.down();
        {
            kovra::CertificateDatabse records(station.cfg.dbPath);
            for (const auto& info : infos)
                if (!records.put(info))
                    return;
        }
        kovra::KeyDB::reset();
        if (!station.up())
            return;
        for (std::size_t i = 0; i < kMostRepetitions * kMessageChunk * (kMessageIterations + 1); ++i)
            messages.push_back(SignedDataBuilder(certs[1 + i % 16]).payload(bytes("message " + std::to_string(i))).build().oer);
        ready = true;
    }
};

Stored& stored()
{
    static Stored s;
    return s;
}

// ---- insertion

struct Insertion {
    CertPtr cert;
    Key encryption;
};

// Insertions paired against synced LevelDB puts; each call inserts end entities not inserted before
// (made for both insertion runs at their most repetitions).
void insertPaired(benchmark::State& state, Station& station)
{
    static std::vector<Insertion> made;
    static std::size_t next = 0;
    if (made.empty())
        for (std::size_t i = 0; i < 2 * (kMostRepetitions * kInsertChunk * kInsertIterations + kInsertChunk); ++i) {
            Key encryption = Key::generate(Curve::NistP256);
            made.push_back({station.endEntity(encryption), encryption});
        }
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, station.dir / "plain", &raw).ok()) {
        state.SkipWithError("no plain LevelDB database");
        return;
    }
    const std::unique_ptr<leveldb::DB> plain(raw);
    leveldb::WriteOptions synced;
    synced.sync = true;
    const std::string record(1024, 'r');
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            const Insertion& i = made.at(next++ % made.size());
            const KOV2X_SEC_Buffer c = view(i.cert->oer);
            const Bytes signKey = i.cert->key.privateKey();
            const Bytes encKey = i.encryption.privateKey();
            const KOV2X_SEC_Buffer s = view(signKey);
            const KOV2X_SEC_Buffer e = view(encKey);
            if (KOV2X_SEC_InsertCertificate(station.handle, &c, &s, &e) != 0)
                state.SkipWithError("KOV2X_SEC_InsertCertificate failed");
        },
        [&](std::size_t k) {
            if (!plain->Put(synced, "record " + std::to_string(k), record).ok())
                state.SkipWithError("LevelDB put failed");
        },
        "insert", "synced put", kInsertChunk, v2x_bench::wallSeconds);
}

void insert(benchmark::State& state)
{
    Stored& s = stored();
    if (!s.ready) {
        state.SkipWithError("the station with stored certificates did not start");
        return;
    }
    insertPaired(state, s.station);
}

// Deletions of end entities inserted with both keys just before the run, paired against synced
// LevelDB deletions of records put before the run.
void deletion(benchmark::State& state)
{
    Stored& s = stored();
    if (!s.ready) {
        state.SkipWithError("the station with stored certificates did not start");
        return;
    }
    const std::size_t count = kInsertChunk * (kInsertIterations + 1);
    std::vector<Bytes> ids;
    for (std::size_t i = 0; i < count; ++i) {
        const Key encryption = Key::generate(Curve::NistP256);
        const CertPtr cert = s.station.endEntity(encryption);
        const KOV2X_SEC_Buffer c = view(cert->oer);
        const Bytes signKey = cert->key.privateKey();
        const Bytes encKey = encryption.privateKey();
        const KOV2X_SEC_Buffer sk = view(signKey);
        const KOV2X_SEC_Buffer ek = view(encKey);
        if (KOV2X_SEC_InsertCertificate(s.station.handle, &c, &sk, &ek) != 0) {
            state.SkipWithError("KOV2X_SEC_InsertCertificate failed");
            return;
        }
        ids.push_back(cert->hashedId8());
    }
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, s.station.dir / "plain-deletions", &raw).ok()) {
        state.SkipWithError("no plain LevelDB database");
        return;
    }
    const std::unique_ptr<leveldb::DB> plain(raw);
    const std::string record(1024, 'r');
    for (std::size_t i = 0; i < count; ++i)
        plain->Put(leveldb::WriteOptions(), "record " + std::to_string(i), record);
    leveldb::WriteOptions synced;
    synced.sync = true;
    v2x_bench::runPaired(
        state,
        [&](std::size_t i) {
            const KOV2X_SEC_Buffer id = view(ids.at(i % ids.size()));
            if (KOV2X_SEC_DeleteCertificate(s.station.handle, &id) != 0)
                state.SkipWithError("KOV2X_SEC_DeleteCertificate failed");
        },
        [&](std::size_t i) {
            if (!plain->Delete(synced, "record " + std::to_string(i % count)).ok())
                state.SkipWithError("LevelDB deletion failed");
        },
        "delete", "synced delete", kInsertChunk, v2x_bench::wallSeconds);
}

// EVP P-256 with SHA-256 on a key made once: the signature of what OpenSSL alone does.
struct Evp {
    Key key = Key::generate(Curve::NistP256);
    Bytes message = bytes(std::string(130, 'm'));
    std::vector<unsigned char> der = std::vector<unsigned char>(80);
    std::size_t derLength = 0;

    bool sign()
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        derLength = der.size();
        const bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key.evp()) == 1 &&
                        EVP_DigestSign(md, der.data(), &derLength, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
        return ok;
    }
    bool verify()
    {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.evp()) == 1 &&
                        EVP_DigestVerify(md, der.data(), derLength, message.data(), message.size()) == 1;
        EVP_MD_CTX_free(md);
        return ok;
    }
};

// Signing with the caller's certificate and key paired against EVP.
void signPaired(benchmark::State& state, Stored& s)
{
    Evp evp;
    const Bytes payload(100, 0x42);
    const Bytes key = s.signer->key.privateKey();
    std::vector<std::uint8_t> out(2048);
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            const KOV2X_SEC_Buffer in = view(payload);
            const KOV2X_SEC_Buffer c = view(s.signer->oer);
            const KOV2X_SEC_Buffer k = view(key);
            KOV2X_SEC_Buffer result;
            KOV2X_SEC_SetBuffer(&result, out.data(), static_cast<std::uint32_t>(out.size()));
            if (KOV2X_SEC_Sign_CertAndKey(s.station.handle, &in, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &c, &k, &result) != 0)
                state.SkipWithError("KOV2X_SEC_Sign_CertAndKey failed");
        },
        [&](std::size_t) {
            if (!evp.sign())
                state.SkipWithError("EVP signing failed");
        },
        "sign", "EVP sign", kMessageChunk);
}

void sign(benchmark::State& state)
{
    Stored& s = stored();
    if (!s.ready) {
        state.SkipWithError("the station with stored certificates did not start");
        return;
    }
    signPaired(state, s);
}

// The station with kStored handle records more (new handles, as a handle is first written),
// numbered above every handle it has.
bool storeHandles(Stored& s)
{
    s.station.down();
    {
        const auto db = kovra::KeyDB::inst(s.station.cfg.dbPath);
        std::uint32_t last = 0;
        for (const auto& [rest, value] : db->getPrefix(kovra::CmhDbCache::Record::kPrefix))
            last = std::max(last, static_cast<std::uint32_t>(std::stoul(rest)));
        kovra::KeyDB::Batch batch;
        for (int n = 0; n < kStored; ++n) {
            kovra::Cmh cmh;
            cmh.handle = ++last;
            batch.put(kovra::CmhDbCache::recordKey(cmh.handle), kovra::CmhDbCache::Record::toText(cmh));
        }
        batch.put(kovra::StandardCmhManager::kLastCmhKey, std::to_string(last));
        db->write(batch, true);
    }
    kovra::KeyDB::reset();
    return s.station.up();
}

// The station with the handle records of storeHandles, made once for the runs that use them.
Stored* storedWithHandles()
{
    Stored& s = stored();
    static const bool handles = s.ready && storeHandles(s);
    return handles ? &s : nullptr;
}

void signHandles(benchmark::State& state)
{
    Stored* s = storedWithHandles();
    if (s == nullptr) {
        state.SkipWithError("the station with stored handles did not start");
        return;
    }
    signPaired(state, *s);
}

void insertHandles(benchmark::State& state)
{
    Stored* s = storedWithHandles();
    if (s == nullptr) {
        state.SkipWithError("the station with stored handles did not start");
        return;
    }
    insertPaired(state, s->station);
}

void verify(benchmark::State& state)
{
    Stored& s = stored();
    if (!s.ready) {
        state.SkipWithError("the station with stored certificates did not start");
        return;
    }
    static std::size_t next = 0;
    Evp evp;
    evp.sign();
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            const KOV2X_SEC_Buffer in = view(s.messages.at(next++ % s.messages.size()));
            KOV2X_SEC_SecMsgCtx ctx = 0;
            KOV2X_SEC_SecMsgSummary summary;
            const int parsed = KOV2X_SEC_Parse(s.station.handle, &in, &ctx, &summary, nullptr);
            const int verified = parsed == 0 ? KOV2X_SEC_Verify(s.station.handle, ctx) : -1;
            if (parsed != 0 || verified != 0)
                state.SkipWithError(("a message did not verify: " + std::to_string(parsed) + " " + std::to_string(verified)).c_str());
            KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        },
        [&](std::size_t) {
            if (!evp.verify())
                state.SkipWithError("EVP verification failed");
        },
        "verify", "EVP verify", kMessageChunk);
}

void startUp(benchmark::State& state)
{
    Stored& s = stored();
    if (!s.ready) {
        state.SkipWithError("the station with stored certificates did not start");
        return;
    }
    s.station.down();
    std::size_t records = 0;
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            if (!s.station.up())
                state.SkipWithError("the station did not start");
            s.station.down();
        },
        [&](std::size_t) {
            leveldb::Options options;
            leveldb::DB* raw = nullptr;
            if (!leveldb::DB::Open(options, s.station.cfg.dbPath, &raw).ok()) {
                state.SkipWithError("LevelDB could not open the station's database");
                return;
            }
            const std::unique_ptr<leveldb::DB> db(raw);
            const std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
            records = 0;
            for (it->SeekToFirst(); it->Valid(); it->Next())
                ++records;
        },
        "start", "LevelDB read", 1, v2x_bench::wallSeconds);
    state.counters["records"] = static_cast<double>(records);
    s.station.up();
}

class Table : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nThe key database of a station, paired against a baseline (median and range of the repetitions)\n");
        std::printf("%-13s %-14s %12s %14s %8s %13s\n", "run", "baseline", "library/s", "baseline/s", "ratio", "range");
        struct Run {
            const char* name;
            const char* ours;
            const char* base;
        };
        for (const Run& r : {Run{"insert", "insert/s", "synced put/s"}, Run{"deletion", "delete/s", "synced delete/s"},
                             Run{"sign", "sign/s", "EVP sign/s"},
                             Run{"verify", "verify/s", "EVP verify/s"}, Run{"startUp", "start/s", "LevelDB read/s"},
                             Run{"signHandles", "sign/s", "EVP sign/s"},
                             Run{"insertHandles", "insert/s", "synced put/s"}}) {
            if (!has(r.name, "ratio"))
                continue;
            std::printf("%-13s %-14s %12.1f %14.1f %8.3f %13s\n", r.name, r.base, value(r.name, r.ours),
                        value(r.name, r.base), value(r.name, "ratio"), range(r.name, "ratio", "%.3f").c_str());
        }
    }
};

}  // namespace

BENCHMARK(insert)->Iterations(kInsertIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(deletion)->Iterations(kInsertIterations)->Unit(benchmark::kMillisecond);
BENCHMARK(sign)->Iterations(kMessageIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(verify)->Iterations(kMessageIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(startUp)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(signHandles)->Iterations(kMessageIterations)->Unit(benchmark::kMicrosecond);
BENCHMARK(insertHandles)->Iterations(kInsertIterations)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Table table;
    benchmark::RunSpecifiedBenchmarks(&table);
    benchmark::Shutdown();
    return 0;
}
