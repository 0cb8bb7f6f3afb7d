// The whole verification road for a certificate-signed message, in one run:
//  - synchronous: decode the message, preprocess (carried certificate found in the store), verify
//    (chain status from the cache, consistency, relevance with replay detection, signature), next
//    to OpenSSL verifying the same signature over the same data outside the library
//    (ratio road / OpenSSL; the bar is 0.9), on P-256 and SM2, with heap allocations per message;
//  - the first message of a signer not met before (its certificate verified on the way) against a
//    later message of a known signer (the bar is 2.5);
//  - signers in rotation: 1, 5, 64 and 1000 end entities, message k by signer k mod N, on 1 and on
//    4 threads, the key and certificate caches holding every signer and issuer, next to OpenSSL
//    verifying the same messages (the bar is 0.9); and 2000 signers at the caches' default sizes,
//    where every message meets its signer anew, next to OpenSSL decoding each signer's key from
//    its octets before verifying (no bar: compared between builds);
//  - asynchronous road throughput on P-256 against the engine's worker count, as a ratio to the
//    synchronous road on one thread (the bar is 0.8 x workers);
//  - latency of asynchronous SM2 verifications offered at 2000/s with 2 workers (p50, p99; the bar
//    for p99 is 50 ms), next to a plain pool of 2 threads running the synchronous road.
// Messages are made by the test PKI (OpenSSL); each request has its own replay context so the
// replay table is consulted and filled without reporting replays.
// The ratios that decide come from paired runs (pair/..., first/..., and each road/async
// iteration), which alternate the two sides in short chunks, so that load coming and going on a
// shared machine hits both alike; the separate rates above them are for orientation.
// Run: bash scripts/bench.sh verify_road_bench
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../paired.h"
#include "../plain_pool.h"
#include "cryptofunction/crypto_function.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_verifier.h"
#include "testpki/testpki.hpp"
#include "v2xbase/asn/asn_codec.h"
#include "v2xbase/region_na/v2xbase_verify_na.h"

namespace {

using namespace kovra;
using ResultCode = refactoring::StandardVerifier::ResultCode;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 256;

std::string g_dir;

OctStr oct(const testpki::Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

// The public key cache's default size (CryptoFunctionConfig), which is also the certificate cache's
// default number of memory-only certificates.
constexpr std::uint32_t kDefaultCaches = 1000;

void startCrypto(std::uint32_t workers, std::uint32_t pkCacheSize = kDefaultCaches)
{
    cryptoDeinit();
    CryptoFunctionConfig config;
    config.pkCacheSize = pkCacheSize;
    config.signHSM.activate = false;
    config.verifyHWAccelerator.activate = false;
    config.enableTraceLog = false;
    config.dbPath = g_dir + "/keys";
    config.swThreads = workers;
    cryptoInit(config);
}

Profile roadProfile()
{
    Profile p;
    p.receiving.relevance.replayDetect = true;
    p.receiving.relevance.generationTimeInPast = true;
    p.receiving.validityPeriod = 3600;
    return p;
}

// What one thread needs to run the road: its own codec, preprocessor and verifier on the shared
// certificate store. Every request has its own replay context, so the replay table is consulted
// and filled without reporting replays.
struct Lane {
    explicit Lane(StationSecurityManagementEntity& ssme)
        : codec(allocator, asn::Codec::OER), preprocessor(ssme), verifier(ssme)
    {
    }

    // Decode, preprocess and verify one message (sync or async).
    ResultCode run(const OctStr& message, const Profile& profile, std::uint64_t context, bool async,
                   void* userData = nullptr)
    {
        auto& value = codec.decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(message);
        const std::any data(&value);
        preprocessor.secureDataPreprocessing(data, 0, false, 0x20);
        const sec_params::SignedDataVerification::Request request{
            context, 0x20, data, none, 0, profile.receiving.validityPeriod, 0, 0, 0, none, 0, noKey, profile,
            userData};
        const ResultCode code = async ? verifier.verifySignedDataAsync(request) : verifier.verifySignedData(request);
        allocator.freeAll();
        return code;
    }

    asn::AsnAllocator allocator;
    asn::AsnCodec codec;
    StandardPreprocessor preprocessor;
    refactoring::StandardVerifier verifier;
    OctStr none;
    EccCurvePoint noKey;
};

struct Road {
    std::string name;
    testpki::CertPtr root, ca, ee;
    std::vector<testpki::SignedMessage> messages;
    std::vector<OctStr> received;  // the messages' octets as the road receives them
    std::unique_ptr<StationSecurityManagementEntity> ssme;
    std::unique_ptr<Lane> lane;  // the benchmark thread's
    Profile profile = roadProfile();
    std::atomic<std::uint64_t> context{0};

    // Message i on the benchmark thread's lane.
    ResultCode run(std::size_t i, bool async, void* userData = nullptr)
    {
        return runOn(received[i % received.size()], async, userData);
    }
    ResultCode runOn(const OctStr& message, bool async, void* userData = nullptr)
    {
        return lane->run(message, profile, ++context, async, userData);
    }
};

Road& road(testpki::Curve curve)
{
    static std::map<testpki::Curve, std::unique_ptr<Road>> roads;
    auto& slot = roads[curve];
    if (!slot) {
        slot = std::make_unique<Road>();
        Road& r = *slot;
        r.name = curve == testpki::Curve::Sm2 ? "SM2" : "P-256";
        r.root = testpki::CertBuilder::root(curve).build();
        r.ca = testpki::CertBuilder::ca(r.root).build();
        r.ee = testpki::CertBuilder::endEntity(r.ca).build();
        for (std::size_t i = 0; i < kMessages; ++i) {
            r.messages.push_back(
                testpki::SignedDataBuilder(r.ee).payload(testpki::bytes("message " + std::to_string(i))).build());
            r.received.push_back(oct(r.messages.back().oer));
        }
        r.ssme = std::make_unique<StationSecurityManagementEntity>(g_dir + "/keys");
        r.ssme->addTrustAnchor(oct(r.root->oer));
        r.ssme->addCertificate(oct(r.ca->oer), false, false);
        r.lane = std::make_unique<Lane>(*r.ssme);
        // The first message verifies the chain; every later one finds it in the cache.
        if (r.run(0, false) != ResultCode::SUCCESS)
            std::fprintf(stderr, "%s road does not verify\n", r.name.c_str());
    }
    return *slot;
}

double wallSeconds()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void setRate(benchmark::State& state, double perIteration = 1.0)
{
    state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * perIteration,
                                                 benchmark::Counter::kIsRate);
}

void roadSync(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    std::size_t i = 0;
    for (auto _ : state)
        if (r.run(i++, false) != ResultCode::SUCCESS)
            state.SkipWithError("road refused a genuine message");
    setRate(state);
}

void rawOpenSsl(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& m = r.messages[i++ % r.messages.size()];
        if (!testpki::verifyData(r.ee->key, m.tbsOer, m.signerHash, m.signature))
            state.SkipWithError("OpenSSL refused the signature");
    }
    setRate(state);
}

// Message i of the road's signer through the synchronous road, as one side of a pair.
auto knownSigner(Road& r, benchmark::State& state)
{
    return [&r, &state](std::size_t i) {
        if (r.run(i, false) != ResultCode::SUCCESS)
            state.SkipWithError("road refused a genuine message");
    };
}

// The road and OpenSSL on the same messages, paired (bench/paired.h): "ratio" = road rate /
// OpenSSL rate, with heap allocations per message of both.
void paired(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    v2x_bench::runPaired(
        state, knownSigner(r, state),
        [&](std::size_t i) {
            const auto& m = r.messages[i % r.messages.size()];
            if (!testpki::verifyData(r.ee->key, m.tbsOer, m.signerHash, m.signature))
                state.SkipWithError("OpenSSL refused the signature");
        },
        "road", "OpenSSL");
}

// The road's own signature check alone (the library's verification of the same signature over
// the same data, message decoded beforehand): what the road adds lies between this and the road.
void signatureOnly(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    std::vector<std::unique_ptr<testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>>> decoded;
    for (const auto& m : r.messages)
        decoded.push_back(std::make_unique<testpki::Decoded<v2xasn::ASN1T_Ieee1609Dot2Data>>(m.oer));
    const auto info = r.ssme->getCertificateInfo(CertIdType::CERTIFICATE, oct(r.ee->oer)).certificateInfos.back();
    const HashName hash = curve == testpki::Curve::Sm2 ? HashName::SM3 : HashName::SHA256;
    std::size_t i = 0;
    for (auto _ : state) {
        const auto k = i++ % r.messages.size();
        const OctStr tbs = oct(r.messages[k].tbsOer);
        if (v2x_base::region_na::verifySignature((*decoded[k])->content.u.signedData->signature, tbs,
                                                 getCrypto()->hash(hash, tbs), info.hashedCertificate,
                                                 info.verificationPublicKey) != ResultCode::SUCCESS)
            state.SkipWithError("signature refused");
    }
    setRate(state);
}

// The first message of a signer the station has not met (its certificate, issued by the known CA,
// carried in the message) against a later message of a known signer, paired: "ratio" = the first
// message's time / a later one's. Each run makes its own signers beforehand (not timed).
constexpr std::size_t kFirstChunk = 8;

void firstMessage(benchmark::State& state, testpki::Curve curve)
{
    Road& r = road(curve);
    std::vector<OctStr> fresh;
    for (std::size_t k = 0; k < static_cast<std::size_t>(state.max_iterations) * kFirstChunk; ++k) {
        const auto ee = testpki::CertBuilder::endEntity(r.ca).build();
        fresh.push_back(oct(testpki::SignedDataBuilder(ee).payload(testpki::bytes("hello")).build().oer));
    }
    v2x_bench::runPaired(
        state, knownSigner(r, state),
        [&](std::size_t i) {
            if (r.runOn(fresh[i], false) != ResultCode::SUCCESS)
                state.SkipWithError("road refused a new signer's message");
        },
        "later", "first", kFirstChunk);
}

// Signers in rotation: N end entities of the road's CA on a station of their own, message k signed
// by signer k mod N and carrying its certificate; every thread runs the whole rotation from its own
// starting point on a lane of its own.
constexpr std::size_t kRotationChunk = 16;
constexpr std::size_t kRotationRounds = 256;
constexpr std::size_t kMostRotationThreads = 4;
constexpr std::uint32_t kRoomyCaches = 4096;  // above every rotation's signers and issuers

struct Rotation {
    std::size_t signers = 0;
    std::vector<testpki::CertPtr> signer;  // of message k: signer[k % signers]
    std::vector<testpki::Bytes> keyOctets;  // each signer's key as its certificate carries it
    std::vector<testpki::SignedMessage> messages;
    std::vector<OctStr> received;
    std::unique_ptr<StationSecurityManagementEntity> ssme;
    std::vector<std::unique_ptr<Lane>> lanes;
    Profile profile = roadProfile();

    const testpki::Key& keyOf(std::size_t k) const { return signer[k % signers]->key; }
};

Rotation& rotation(testpki::Curve curve, std::size_t signers)
{
    static std::map<std::pair<testpki::Curve, std::size_t>, std::unique_ptr<Rotation>> made;
    auto& slot = made[{curve, signers}];
    if (!slot) {
        const Road& base = road(curve);
        slot = std::make_unique<Rotation>();
        Rotation& r = *slot;
        r.signers = signers;
        for (std::size_t s = 0; s < signers; ++s) {
            r.signer.push_back(testpki::CertBuilder::endEntity(base.ca).build());
            r.keyOctets.push_back(r.signer.back()->key.publicKey(testpki::PointForm::Compressed));
        }
        // A whole number of rotations, at least kMessages.
        const std::size_t count = signers * ((kMessages + signers - 1) / signers);
        for (std::size_t k = 0; k < count; ++k) {
            r.messages.push_back(testpki::SignedDataBuilder(r.signer[k % signers])
                                     .payload(testpki::bytes("message " + std::to_string(k)))
                                     .build());
            r.received.push_back(oct(r.messages.back().oer));
        }
        r.ssme = std::make_unique<StationSecurityManagementEntity>(g_dir + "/keys");
        r.ssme->addTrustAnchor(oct(base.root->oer));
        r.ssme->addCertificate(oct(base.ca->oer), false, false);
        for (std::size_t t = 0; t < kMostRotationThreads; ++t)
            r.lanes.push_back(std::make_unique<Lane>(*r.ssme));
    }
    return *slot;
}

// OpenSSL verifying message m after decoding its signer's point from the octets the signer's
// certificate carries (compressed), as the library must for a signer beyond its caches: into a key
// object of this thread, as the library does.
bool opensslDecoding(testpki::Curve curve, const testpki::Bytes& point, const testpki::SignedMessage& m)
{
    if (curve == testpki::Curve::Sm2) {
        struct Held {
            EVP_PKEY* key = nullptr;
            EVP_MD_CTX* md = EVP_MD_CTX_new();
            ~Held()
            {
                EVP_PKEY_free(key);
                EVP_MD_CTX_free(md);
            }
        };
        thread_local Held held;
        if (held.key == nullptr) {
            char group[] = "SM2";
            OSSL_PARAM params[] = {
                OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                                  point.size()),
                OSSL_PARAM_construct_end()};
            EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
            const bool made = from != nullptr && EVP_PKEY_fromdata_init(from) == 1 &&
                              EVP_PKEY_fromdata(from, &held.key, EVP_PKEY_PUBLIC_KEY, params) == 1;
            EVP_PKEY_CTX_free(from);
            if (!made || held.md == nullptr)
                return false;
        }
        const testpki::Bytes der = m.signature.der();
        EVP_PKEY_CTX* pctx = nullptr;
        return EVP_PKEY_set1_encoded_public_key(held.key, point.data(), point.size()) == 1 &&
               EVP_DigestVerifyInit(held.md, &pctx, EVP_sm3(), nullptr, held.key) == 1 &&
               EVP_PKEY_CTX_set1_id(pctx, m.signerHash.data(), m.signerHash.size()) > 0 &&
               EVP_DigestVerify(held.md, der.data(), der.size(), m.tbsOer.data(), m.tbsOer.size()) == 1;
    }
    struct Held {
        EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
        ~Held() { EC_KEY_free(key); }
    };
    thread_local Held held;
    const testpki::Bytes digest = testpki::ecdsaSigningDigest(testpki::Hash::Sha256, m.tbsOer, m.signerHash);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(m.signature.r.data(), static_cast<int>(m.signature.r.size()), nullptr);
    BIGNUM* s = BN_bin2bn(m.signature.s.data(), static_cast<int>(m.signature.s.size()), nullptr);
    bool ok = sig != nullptr && r != nullptr && s != nullptr && ECDSA_SIG_set0(sig, r, s) == 1;
    if (!ok) {
        BN_free(r);
        BN_free(s);
    }
    ok = ok && held.key != nullptr && EC_KEY_oct2key(held.key, point.data(), point.size(), nullptr) == 1 &&
         ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig, held.key) == 1;
    ECDSA_SIG_free(sig);
    return ok;
}

// One message of the rotation through the road, and through OpenSSL (decoding the signer's key
// first or not); out of line, so that a profile (valgrind --tool=callgrind) counts each side per call.
[[gnu::noinline]] bool roadMessage(Lane& lane, const Rotation& r, std::size_t m, std::uint64_t context)
{
    return lane.run(r.received[m], r.profile, context, false) == ResultCode::SUCCESS;
}

[[gnu::noinline]] bool opensslMessage(const Rotation& r, std::size_t m, bool decoding)
{
    const testpki::SignedMessage& message = r.messages[m];
    return decoding ? opensslDecoding(r.keyOf(m).curve(), r.keyOctets[m % r.signers], message)
                    : testpki::verifyData(r.keyOf(m), message.tbsOer, message.signerHash, message.signature);
}

// Runs work(t) once on each of n threads of its own for every call of round(), which returns when
// all n are done.
class Rounds {
public:
    Rounds(std::size_t n, std::function<void(std::size_t)> work) : m_work(std::move(work))
    {
        for (std::size_t t = 0; t < n; ++t)
            m_threads.emplace_back([this, t] { run(t); });
    }
    ~Rounds()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
        }
        m_cv.notify_all();
        for (auto& thread : m_threads)
            thread.join();
    }
    Rounds(const Rounds&) = delete;
    Rounds& operator=(const Rounds&) = delete;

    void round()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_round;
        m_busy = m_threads.size();
        m_cv.notify_all();
        m_done.wait(lock, [&] { return m_busy == 0; });
    }

private:
    void run(std::size_t t)
    {
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return m_quit || m_round != seen; });
            if (m_quit)
                return;
            seen = m_round;
            lock.unlock();
            m_work(t);
            lock.lock();
            if (--m_busy == 0)
                m_done.notify_one();
        }
    }

    std::function<void(std::size_t)> m_work;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::condition_variable m_done;
    std::uint64_t m_round = 0;
    std::size_t m_busy = 0;
    bool m_quit = false;
    std::vector<std::thread> m_threads;
};

// The road on `threads` threads over the rotation of `signers`, paired on each thread against
// OpenSSL verifying the same messages (bench/paired.h's way: chunks alternate, the side that goes
// first swapping every round, each timed on its thread's CPU clock). Within the caches the public
// key cache and the certificate cache are set above the signers and their issuers, and every
// signer is met once beforehand; beyond them they keep their default sizes. Counters: "road/s" and
// "OpenSSL/s" (summed over the threads), "ratio" (OpenSSL's time / the road's time for the same
// messages), heap allocations per message on one thread.
void rotationRoad(benchmark::State& state, testpki::Curve curve, std::size_t signers, std::size_t threads,
                  bool withinCaches)
{
    Rotation& r = rotation(curve, signers);
    const std::uint32_t caches = withinCaches ? kRoomyCaches : kDefaultCaches;
    startCrypto(2, caches);
    r.ssme->certificateManager().cache().setLruCacheSize(caches);
    // Replay contexts of this run's own: no message is seen twice in one.
    static std::uint64_t runs = 0;
    const std::uint64_t epoch = ++runs << 48;
    for (std::size_t k = 0; k < r.received.size(); ++k)
        if (r.lanes[0]->run(r.received[k], r.profile, epoch | (k + 1), false) != ResultCode::SUCCESS) {
            state.SkipWithError("the road refused a genuine message");
            return;
        }
    struct alignas(64) Side {
        double seconds[2] = {0, 0};  // road, OpenSSL
        long allocs[2] = {0, 0};
        std::size_t next = 0;
        std::uint64_t context = 0;
        std::size_t failed[2] = {0, 0};
    };
    std::vector<Side> sides(threads);
    const std::size_t count = r.received.size();
    for (std::size_t t = 0; t < threads; ++t) {
        sides[t].next = t * count / threads;
        sides[t].context = epoch | ((std::uint64_t{t} + 1) << 40);
    }
    bool roadFirst = true;
    Rounds rounds(threads, [&](std::size_t t) {
        Side& side = sides[t];
        Lane& lane = *r.lanes[t];
        const auto run = [&](int which) {
            const long a0 = v2x_bench::heapAllocations.load(std::memory_order_relaxed);
            const double t0 = v2x_bench::threadCpuSeconds();
            for (std::size_t k = side.next; k < side.next + kRotationChunk; ++k) {
                const std::size_t m = k % count;
                const bool ok = which == 0 ? roadMessage(lane, r, m, ++side.context)
                                           : opensslMessage(r, m, !withinCaches);
                side.failed[which] += ok ? 0 : 1;
            }
            side.seconds[which] += v2x_bench::threadCpuSeconds() - t0;
            side.allocs[which] += v2x_bench::heapAllocations.load(std::memory_order_relaxed) - a0;
        };
        run(roadFirst ? 0 : 1);
        run(roadFirst ? 1 : 0);
        side.next += kRotationChunk;
    });
    for (auto _ : state) {
        rounds.round();
        roadFirst = !roadFirst;
    }
    double rate[2] = {0, 0};
    double seconds[2] = {0, 0};
    long allocs[2] = {0, 0};
    std::size_t failed[2] = {0, 0};
    const double calls = static_cast<double>(state.iterations() * kRotationChunk);
    for (const Side& side : sides)
        for (int which = 0; which < 2; ++which) {
            rate[which] += side.seconds[which] > 0 ? calls / side.seconds[which] : 0.0;
            seconds[which] += side.seconds[which];
            allocs[which] += side.allocs[which];
            failed[which] += side.failed[which];
        }
    if (failed[0] != 0)
        state.SkipWithError("the road refused a genuine message");
    if (failed[1] != 0)
        state.SkipWithError("OpenSSL refused a signature");
    state.counters["road/s"] = rate[0];
    state.counters["OpenSSL/s"] = rate[1];
    state.counters["ratio"] = seconds[0] > 0 ? seconds[1] / seconds[0] : 0.0;
    if (threads == 1 && v2x_bench::heapCounting.load()) {
        state.counters["road allocs"] = static_cast<double>(allocs[0]) / calls;
        state.counters["OpenSSL allocs"] = static_cast<double>(allocs[1]) / calls;
    }
    startCrypto(2);
}

struct RotationRow {
    testpki::Curve curve;
    std::size_t signers;
    bool withinCaches;
};
const RotationRow kRotationRows[] = {
    {testpki::Curve::NistP256, 1, true},   {testpki::Curve::NistP256, 5, true},
    {testpki::Curve::NistP256, 64, true},  {testpki::Curve::NistP256, 1000, true},
    {testpki::Curve::NistP256, 2000, false}, {testpki::Curve::Sm2, 1, true},
    {testpki::Curve::Sm2, 5, true},        {testpki::Curve::Sm2, 64, true},
    {testpki::Curve::Sm2, 1000, true},     {testpki::Curve::Sm2, 2000, false}};
constexpr std::size_t kRotationThreads[] = {1, kMostRotationThreads};

std::string rotationName(const RotationRow& row, std::size_t threads)
{
    return std::string("rotation/") + (row.curve == testpki::Curve::Sm2 ? "SM2" : "P-256") + "/" +
           std::to_string(row.signers) + "/threads:" + std::to_string(threads);
}

// Answers of asynchronous runs: counted, and the latency of each request recorded.
struct Answers {
    std::mutex m;
    std::condition_variable cv;
    std::size_t answered = 0;
    std::size_t awaited = 0;  // the waiter is woken when this many answers are in
    std::size_t failed = 0;
    Clock::time_point last;  // when the latest answer came in
    std::vector<Clock::time_point> submitted;
    std::vector<double> latencyMs;
};
Answers g_answers;

void onAnswer(ResultCode code, void* userData)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_answers.m);
    const auto index = reinterpret_cast<std::uintptr_t>(userData);
    if (index < g_answers.submitted.size())
        g_answers.latencyMs[index] = std::chrono::duration<double, std::milli>(now - g_answers.submitted[index]).count();
    ++g_answers.answered;
    g_answers.last = now;
    g_answers.failed += code == ResultCode::SUCCESS ? 0 : 1;
    if (g_answers.answered == g_answers.awaited)
        g_answers.cv.notify_one();
}

void resetAnswers(std::size_t n)
{
    std::lock_guard<std::mutex> lock(g_answers.m);
    g_answers.answered = 0;
    g_answers.awaited = 0;
    g_answers.submitted.assign(n, Clock::time_point{});
    g_answers.latencyMs.assign(n, 0.0);
}

Clock::time_point lastAnswer()
{
    std::lock_guard<std::mutex> lock(g_answers.m);
    return g_answers.last;
}

bool waitAnswers(std::size_t n)
{
    std::unique_lock<std::mutex> lock(g_answers.m);
    g_answers.awaited = n;
    return g_answers.cv.wait_for(lock, std::chrono::seconds(60), [&] { return g_answers.answered >= n; });
}

constexpr std::size_t kBatch = 1024;

// Each iteration runs a batch through the synchronous road on this thread, then a batch through
// the asynchronous road (wall clock for both, the second until the last answer came in, not until
// this thread woke up to see it): "ratio" =
// asynchronous rate / synchronous rate of the same iterations; "handed/s" = the rate at which
// this one thread got through the asynchronous runs (decode, preprocess, the steps before the
// signature, hand-over), the bound of the asynchronous rate.
void roadAsync(benchmark::State& state)
{
    const auto workers = static_cast<std::uint32_t>(state.range(0));
    startCrypto(workers);
    Road& r = road(testpki::Curve::NistP256);
    r.lane->verifier.subscribeVerifyAsync(&onAnswer);
    std::size_t i = 0;
    double syncSeconds = 0;
    double asyncSeconds = 0;
    double handSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double t0 = wallSeconds();
        for (std::size_t k = 0; k < kBatch; ++k)
            if (r.run(i++, false) != ResultCode::SUCCESS)
                state.SkipWithError("road refused a genuine message");
        syncSeconds += wallSeconds() - t0;
        state.ResumeTiming();
        const auto t1 = Clock::now();
        resetAnswers(0);
        for (std::size_t k = 0; k < kBatch; ++k)
            r.run(i++, true);
        handSeconds += std::chrono::duration<double>(Clock::now() - t1).count();
        if (!waitAnswers(kBatch))
            state.SkipWithError("answers missing");
        asyncSeconds += std::chrono::duration<double>(lastAnswer() - t1).count();
    }
    if (g_answers.failed != 0)
        state.SkipWithError("verification failed");
    setRate(state, kBatch);
    state.counters["ratio"] = asyncSeconds > 0 ? syncSeconds / asyncSeconds : 0.0;
    state.counters["handed/s"] =
        handSeconds > 0 ? static_cast<double>(state.iterations() * kBatch) / handSeconds : 0.0;
}

// SM2 requests offered at evenly spaced times, 2000/s, on 2 threads; the latency runs from
// submission to the answer. The road: the asynchronous road with 2 engine workers (this thread
// decodes, preprocesses, checks and hands over). The reference: a plain pool of 2 threads each
// running the synchronous road on its own lane (bench/plain_pool.h). Rounds alternate the two.
constexpr std::uint32_t kLatencyWorkers = 2;
std::map<std::string, std::vector<double>> g_latencies;  // "async" / "pool"

void roadLatency(benchmark::State& state, bool pool)
{
    startCrypto(kLatencyWorkers);
    Road& r = road(testpki::Curve::Sm2);
    r.lane->verifier.subscribeVerifyAsync(&onAnswer);
    std::vector<std::unique_ptr<Lane>> lanes;
    for (std::uint32_t k = 0; k < kLatencyWorkers; ++k)
        lanes.push_back(std::make_unique<Lane>(*r.ssme));
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const auto gap = std::chrono::microseconds(1000000 / 2000);
    std::size_t i = 0;
    for (auto _ : state) {
        resetAnswers(n);
        std::unique_ptr<v2x_bench::PlainPool<std::size_t>> workers;
        if (pool)
            workers = std::make_unique<v2x_bench::PlainPool<std::size_t>>(
                kLatencyWorkers, [&](std::size_t& k, std::size_t worker) {
                    const OctStr& message = r.received[(i + k) % r.received.size()];
                    onAnswer(lanes[worker]->run(message, r.profile, ++r.context, false),
                             reinterpret_cast<void*>(static_cast<std::uintptr_t>(k)));
                });
        const auto start = Clock::now();
        for (std::size_t k = 0; k < n; ++k) {
            std::this_thread::sleep_until(start + gap * static_cast<long>(k));
            {
                std::lock_guard<std::mutex> lock(g_answers.m);
                g_answers.submitted[k] = Clock::now();
            }
            if (pool)
                workers->submit(k);
            else
                r.run(i + k, true, reinterpret_cast<void*>(static_cast<std::uintptr_t>(k)));
        }
        if (!waitAnswers(n))
            state.SkipWithError("answers missing");
        workers.reset();
        i += n;
        std::lock_guard<std::mutex> lock(g_answers.m);
        if (g_answers.failed != 0)
            state.SkipWithError("verification failed");
        auto& all = g_latencies[pool ? "pool" : "async"];
        all.insert(all.end(), g_answers.latencyMs.begin(), g_answers.latencyMs.end());
    }
}

class RatioReporter : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nverify road vs OpenSSL verify of the same signature, paired (bar: ratio >= 0.90); heap "
                    "allocations per message\n");
        std::printf("%-8s %12s %12s %7s %11s %14s %12s %8s %8s\n", "curve", "road/s", "OpenSSL/s", "ratio", "range",
                    "signature/s", "road/sig", "allocs", "OpenSSL");
        for (const std::string curve : {"P-256", "SM2"}) {
            const std::string pair = "pair/" + curve;
            if (!has(pair, "ratio"))
                continue;
            const double ours = value(pair, "road/s");
            const double sig = value("signature/" + curve, "ops/s");
            std::printf("%-8s %12.0f %12.0f %7.2f %11s %14.0f %12.2f %8.0f %8.0f\n", curve.c_str(), ours,
                        value(pair, "OpenSSL/s"), value(pair, "ratio"), range(pair, "ratio").c_str(), sig,
                        sig > 0 ? ours / sig : 0.0, value(pair, "road allocs"), value(pair, "OpenSSL allocs"));
        }
        std::printf("\nsigners in rotation (message k by signer k mod N): the road vs OpenSSL verifying the same "
                    "messages, paired (bar within the caches: ratio >= 0.90); heap allocations per message on 1 "
                    "thread\n");
        std::printf("%-6s %8s %8s %-8s %12s %12s %7s %11s %8s %8s\n", "curve", "signers", "threads", "caches", "road/s",
                    "OpenSSL/s", "ratio", "range", "allocs", "OpenSSL");
        for (const RotationRow& row : kRotationRows)
            for (const std::size_t threads : kRotationThreads) {
                const std::string run = rotationName(row, threads);
                if (!has(run, "ratio"))
                    continue;
                std::printf("%-6s %8zu %8zu %-8s %12.0f %12.0f %7.3f %11s %8.0f %8.0f\n",
                            row.curve == testpki::Curve::Sm2 ? "SM2" : "P-256", row.signers, threads,
                            row.withinCaches ? "hold all" : "default", value(run, "road/s"), value(run, "OpenSSL/s"),
                            value(run, "ratio"), range(run, "ratio", "%.3f").c_str(), value(run, "road allocs"),
                            value(run, "OpenSSL allocs"));
            }
        std::printf("(caches \"default\": beyond them, each message meets its signer anew; OpenSSL decodes each "
                    "signer's key from its octets there)\n");
        std::printf("\nasynchronous road, P-256, vs the synchronous road on one thread, paired (bar: ratio >= 0.8 x "
                    "workers)\n");
        std::printf("%-8s %12s %7s %7s %12s\n", "workers", "road/s", "ratio", "bar", "handed/s");
        for (const int workers : {1, 2, 4}) {
            const std::string run = "road/async/workers:" + std::to_string(workers);
            if (has(run, "ratio"))
                std::printf("%-8d %12.0f %7.2f %7.2f %12.0f\n", workers, value(run, "ops/s"), value(run, "ratio"),
                            0.8 * workers, value(run, "handed/s"));
        }
        std::printf("\nfirst message of a new signer (certificate carried) / a later message, paired (bar: <= 2.5)\n");
        for (const std::string curve : {"P-256", "SM2"})
            if (has("first/" + curve, "ratio"))
                std::printf("%-8s %7.2f %11s  allocs %5.0f / %5.0f\n", curve.c_str(), value("first/" + curve, "ratio"),
                            range("first/" + curve, "ratio").c_str(), value("first/" + curve, "first allocs"),
                            value("first/" + curve, "later allocs"));
        std::printf("\nSM2 offered at 2000/s on 2 threads: the asynchronous road vs a plain pool running the "
                    "synchronous road (bar: async p99 < 50 ms and <= 1.5 x pool p99)\n");
        std::printf("%-6s %9s %9s %9s %9s\n", "", "requests", "p50 ms", "p99 ms", "p99/pool");
        const double poolP99 = v2x_bench::quantile(g_latencies["pool"], 0.99);
        for (const char* kind : {"async", "pool"}) {
            const auto& v = g_latencies[kind];
            if (v.empty())
                continue;
            const double p99 = v2x_bench::quantile(v, 0.99);
            std::printf("%-6s %9zu %9.2f %9.2f %9.2f\n", kind, v.size(), v2x_bench::quantile(v, 0.5), p99,
                        poolP99 > 0 ? p99 / poolP99 : 0.0);
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    g_dir = (std::filesystem::temp_directory_path() / "verify-road-bench-XXXXXX").string();
    if (::mkdtemp(g_dir.data()) == nullptr)
        return 1;
    startCrypto(2);
    benchmark::RegisterBenchmark("road/sync/P-256", roadSync, testpki::Curve::NistP256);
    benchmark::RegisterBenchmark("openssl/P-256", rawOpenSsl, testpki::Curve::NistP256);
    benchmark::RegisterBenchmark("signature/P-256", signatureOnly, testpki::Curve::NistP256);
    benchmark::RegisterBenchmark("pair/P-256", paired, testpki::Curve::NistP256);
    benchmark::RegisterBenchmark("road/sync/SM2", roadSync, testpki::Curve::Sm2);
    benchmark::RegisterBenchmark("openssl/SM2", rawOpenSsl, testpki::Curve::Sm2);
    benchmark::RegisterBenchmark("signature/SM2", signatureOnly, testpki::Curve::Sm2);
    benchmark::RegisterBenchmark("pair/SM2", paired, testpki::Curve::Sm2);
    benchmark::RegisterBenchmark("road/async", roadAsync)
        ->ArgName("workers")
        ->Arg(1)
        ->Arg(2)
        ->Arg(4)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    for (int round = 0; round < 3; ++round)
        for (const bool pool : round % 2 ? std::vector{true, false} : std::vector{false, true})
            benchmark::RegisterBenchmark(pool ? "road/latency/SM2/pool" : "road/latency/SM2/async", roadLatency, pool)
                ->Arg(2000)
                ->Iterations(1)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("first/P-256", firstMessage, testpki::Curve::NistP256)->Iterations(64);
    benchmark::RegisterBenchmark("first/SM2", firstMessage, testpki::Curve::Sm2)->Iterations(16);
    for (const RotationRow& row : kRotationRows)
        for (const std::size_t threads : kRotationThreads)
            benchmark::RegisterBenchmark(rotationName(row, threads).c_str(), rotationRoad, row.curve, row.signers,
                                         threads, row.withinCaches)
                ->Iterations(kRotationRounds)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    cryptoDeinit();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
