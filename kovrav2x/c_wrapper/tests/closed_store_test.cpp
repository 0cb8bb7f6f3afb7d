// The C interface over a key database closed after a failed write whose opening failed too: the
// device refuses every write and sync of the key database folder from an insertion's sync on (the
// fault injector of io_faults.h, linked ahead of the C library), then it is given back. Meanwhile
// every call that would change what is stored answers a failure, a deletion of a certificate held
// in memory only included; once the device is back the next storing call, or the background retry
// without any call, opens the database again, the station signs again without a restart, and a
// restart finds what every call answered, also a restart made before the device came back. What
// memory holds follows the database throughout: keys held sign while it is closed, the signing and
// decryption tables stay whole or are filled again, and after a run of faults the live process
// answers as a restart does.
#include "kov2x_sec.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "c_buffer_view.h"
#include "c_station_support.h"
#include "cryptofunction/crypto_function.h"
#include "facade_config_support.h"
#include "io_faults.h"
#include "quern/keydb.h"
#include "test_support.h"
#include "test_support.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

extern "C" int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state);

namespace {

using namespace testpki;

constexpr int kFailure = 9999;
constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kPsid = 32;  // the configuration's profile

// As the handle records hold a certificate.
std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t o : b) {
        out += digits[o >> 4];
        out += digits[o & 15];
    }
    return out;
}

class ClosedStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovra::KeyDB::setRetryInterval(std::chrono::milliseconds(0));
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
        start();
        ASSERT_EQ(insert(root, {}, {}), 0);
        ASSERT_EQ(insert(station, station->key.privateKey(), stationEncryption.privateKey()), 0);
        ASSERT_EQ(sign(), 0);
    }
    void TearDown() override
    {
        kovra::KeyDB::setSeam({});
        v2x_io_faults_disarm();
        if (handle != nullptr)
            EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        kovra::KeyDB::setRetryInterval(std::chrono::seconds(1));
    }
    void start()
    {
        ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
        ASSERT_EQ(KOV2X_TEST_SetLifecycleState(handle, kBundleCertificate), 0);
    }
    void restart()
    {
        EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        handle = nullptr;
        start();
    }

    int insert(const CertPtr& cert, const Bytes& signKey, const Bytes& encKey)
    {
        return c_station::insert(handle, cert->oer, signKey, encKey);
    }
    int remove(const CertPtr& cert)
    {
        const KOV2X_SEC_Buffer c = view(cert->oer);
        return KOV2X_SEC_DeleteCertificate(handle, &c);
    }
    int lookUp(const CertPtr& cert)
    {
        const Bytes id = cert->hashedId8();
        const KOV2X_SEC_Buffer in = view(id);
        KOV2X_SEC_BufferList list{};
        const int code = KOV2X_SEC_GetCertificateFromId(handle, &in, &list);
        if (code == 0)
            KOV2X_SEC_DeleteBufferList(&list);
        return code;
    }
    // Signing with the station's own crypto material.
    int sign()
    {
        const KOV2X_SEC_Buffer in = view(payload);
        KOV2X_SEC_SetBuffer(&out, output, sizeof output);
        return KOV2X_SEC_Sign(handle, &in, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &out);
    }
    int encryptTo(const CertPtr& cert)
    {
        Bytes id = cert->hashedId8();
        KOV2X_SEC_Buffer recipient = view(id);
        KOV2X_SEC_BufferList recipients{};
        KOV2X_SEC_SetBufferList(&recipients, &recipient, 1);
        const KOV2X_SEC_Buffer in = view(payload);
        KOV2X_SEC_SetBuffer(&out, output, sizeof output);
        return KOV2X_SEC_Encrypt(handle, &recipients, &in, &out);
    }
    // Whether a message sealed to cert opens here (its decryption handle is found).
    int openSealedTo(const CertPtr& cert)
    {
        const Bytes secret = bytes("sealed");
        const Bytes sealed = EncryptedDataBuilder()
                                 .plaintext(unsecuredData(Standard::Ieee, secret))
                                 .to(Recipient::certificate(cert))
                                 .build()
                                 .oer;
        const KOV2X_SEC_Buffer in = view(sealed);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        if (KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr) != 0)
            return -1;
        KOV2X_SEC_SetBuffer(&out, output, sizeof output);
        int code = KOV2X_SEC_Decrypt(handle, ctx, &out);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        if (code == 0 && Bytes(out.data, out.data + out.length) != secret)
            code = -2;
        return code;
    }
    std::size_t records(const std::string& prefix) { return kovra::KeyDB::inst("")->getPrefix(prefix).size(); }
    // Until the background retry opened the database again (at most 30 s).
    void waitForTheRetry()
    {
        kovra::KeyDB::setRetryInterval(std::chrono::milliseconds(100));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (kovra::KeyDB::inst("")->reopenPending() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(kovra::KeyDB::inst("")->reopenPending());
    }
    // A message the certificate signed, carrying it, parsed: the store then holds it in memory.
    void receiveFrom(const CertPtr& cert)
    {
        const Bytes message = SignedDataBuilder(cert).build().oer;
        const KOV2X_SEC_Buffer in = view(message);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
    }
    CertPtr endEntity(const Key& encryption) const
    {
        return CertBuilder::endEntity(root)
            .validity(begin, Duration::years(1))
            .encryptionKey(encryption, SymmAlg::Aes128Ccm)
            .build();
    }
    // The insertion of C with both keys: its log write reaches the file, its sync fails, and the
    // device refuses everything after it (the opening after the failure included) until released.
    // Not `exact`: the device refuses from the insertion's first call on, or from a call of the
    // storage engine's own background work just before it (what an opening leaves it to do).
    void insertOnAFailingDevice(bool exact = true)
    {
        std::atomic<bool> armed{false};
        kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
            // Armed by the insertion's batch, which holds the new keys: its write, then its sync.
            if (access == kovra::KeyDB::Access::Write && key.rfind(kovra::KeyDB::kKeyPrefix, 0) == 0 &&
                !armed.exchange(true))
                v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_REFUSE, exact ? 2 : 1);
            return kovra::KeyDB::Fate::Go;
        });
        EXPECT_EQ(insert(c, c->key.privateKey(), cEncryption.privateKey()), kFailure);
        kovra::KeyDB::setSeam({});
        ASSERT_TRUE(armed.load());
        if (exact)
            ASSERT_STREQ(v2x_io_faults_hit(), "fdatasync");
        ASSERT_TRUE(kovra::KeyDB::inst("")->reopenPending());
    }
    // What a restart finds of C: nothing, as its insertion answered a failure.
    void cIsGoneAfterARestart()
    {
        restart();
        EXPECT_EQ(lookUp(c), kFailure);
        EXPECT_EQ(encryptTo(c), 4000);  // no such recipient
        EXPECT_EQ(sign(), 0);
    }

    v2x_test::TempDir dir{"closed_store"};
    std::string conf = dir / "zel.conf";
    kovra::config::SecurityServicesConfig cfg = facade_test::softwareConfig(dir.path());
    void* handle = nullptr;

    const Time32 begin = time32Now() - 86400;
    const CertPtr root = CertBuilder::root(Curve::NistP256).validity(begin, Duration::years(10)).build();
    const Key stationEncryption = Key::generate(Curve::NistP256);
    const CertPtr station = endEntity(stationEncryption);
    const Key cEncryption = Key::generate(Curve::NistP256);
    const CertPtr c = endEntity(cEncryption);
    const Bytes payload = bytes("for one message");
    std::uint8_t output[2048] = {};
    KOV2X_SEC_Buffer out{};
};

// The device is given back; a message brings C into the store's memory; the deletion of C, the
// next storing call, opens the database again and settles the insertion first: C is gone now and
// after a restart, and the station signs without one.
TEST_F(ClosedStore, TheNextStoringCallOpensTheDatabaseAndARestartFindsWhatItAnswered)
{
    insertOnAFailingDevice();
    v2x_io_faults_disarm();
    receiveFrom(c);
    EXPECT_EQ(remove(c), 0);
    EXPECT_FALSE(kovra::KeyDB::inst("")->reopenPending());
    EXPECT_EQ(lookUp(c), kFailure);
    EXPECT_EQ(sign(), 0);
    cIsGoneAfterARestart();
}

// While the device refuses, every change fails: the deletion of C held in memory only, another
// insertion; the station signs meanwhile with the key it holds. Once the device is back, the
// background retry opens the database without any call.
TEST_F(ClosedStore, WhileClosedChangesFailAndTheRetryOpensTheDatabaseOnceTheDeviceIsBack)
{
    insertOnAFailingDevice();
    receiveFrom(c);
    EXPECT_EQ(remove(c), kFailure);
    const Key otherEncryption = Key::generate(Curve::NistP256);
    const CertPtr other = endEntity(otherEncryption);
    EXPECT_EQ(insert(other, other->key.privateKey(), {}), kFailure);
    EXPECT_EQ(sign(), 0);  // with the key the station holds
    EXPECT_TRUE(kovra::KeyDB::inst("")->reopenPending());

    v2x_io_faults_release();
    waitForTheRetry();
    EXPECT_EQ(sign(), 0);
    v2x_io_faults_disarm();
    EXPECT_EQ(remove(c), 0);
    EXPECT_EQ(lookUp(other), kFailure);
    cIsGoneAfterARestart();
    EXPECT_EQ(lookUp(other), kFailure);
}

// The station ends while the device still refuses: the next start in this process, on the device
// given back, settles the insertion before it loads anything.
TEST_F(ClosedStore, AnInsertionLeftInDoubtAtTheEndIsSettledByTheNextStart)
{
    insertOnAFailingDevice();
    EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
    handle = nullptr;
    v2x_io_faults_disarm();
    start();
    EXPECT_EQ(lookUp(c), kFailure);
    EXPECT_EQ(encryptTo(c), 4000);
    EXPECT_EQ(sign(), 0);
    cIsGoneAfterARestart();
}

// A refused insertion changes no key held in memory: while the database stays closed the
// station's own key signs, as does any key read before, also when other keys were stored since;
// a key whose deletion was stored (written beside the engine) does not sign again.
TEST_F(ClosedStore, KeysHeldInMemorySignWhileTheDatabaseIsClosed)
{
    const Key otherEncryption = Key::generate(Curve::NistP256);
    const CertPtr other = endEntity(otherEncryption);
    ASSERT_EQ(insert(other, other->key.privateKey(), otherEncryption.privateKey()), 0);
    auto crypto = kovra::getCrypto();
    const auto imported = [&] {
        const Bytes scalar = Key::generate(Curve::NistP256).privateKey();
        const kovra::OctStr octets(scalar.data(), static_cast<kovra::OctStr::size_type>(scalar.size()));
        return crypto->importPrivateKey(octets, kovra::EccCurve::NISTP256, kovra::PrivateKeyType::SIGNING);
    };
    const std::uint32_t kept = imported();
    const std::uint32_t deleted = imported();
    const auto signs = [&](std::uint32_t keyId) {
        try {
            crypto->sign(keyId, kovra::EccCurve::NISTP256, kovra::OctStr(kovra::OctStr::bytes_type(32, 0x5a)),
                         kovra::SignType::COMPRESSED, {});
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    ASSERT_TRUE(signs(kept));
    ASSERT_TRUE(signs(deleted));
    kovra::KeyDB::Batch deletion;
    deletion.delValue(deleted);
    kovra::KeyDB::inst("")->write(deletion, true);

    insertOnAFailingDevice();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sign(), 0);
        EXPECT_TRUE(signs(kept));
        EXPECT_FALSE(signs(deleted));
    }
    v2x_io_faults_disarm();
    EXPECT_EQ(remove(other), 0);
    cIsGoneAfterARestart();
}

// A fill of the signing and decryption tables cut by another thread's refused write (between its
// listing of the handles and its first read of one) keeps the tables it had, still stale: the
// station signs meanwhile. Once the device is back the tables are filled again without a restart:
// the certificate whose insertion answered 0 is decrypted to, and its deletion leaves none of its
// handle or key records.
TEST_F(ClosedStore, AFillCutByAClosingDatabaseKeepsItsTablesUntilItIsMadeAgain)
{
    const Key aEncryption = Key::generate(Curve::NistP256);
    const CertPtr a = endEntity(aEncryption);
    ASSERT_EQ(insert(a, a->key.privateKey(), aEncryption.privateKey()), 0);
    ASSERT_EQ(remove(a), 0);
    const std::size_t handles = records("cmh:");
    const std::size_t keys = records(kovra::KeyDB::kKeyPrefix);

    // C's insertion: its sync fails once and the opening after it finds it stored; the opening
    // makes the tables stale, and the insertion's fill is cut at its first read of a handle.
    std::atomic<bool> armed{false};
    std::atomic<bool> cut{false};
    std::thread refused;
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        const bool handleRead = access == kovra::KeyDB::Access::Read && key.rfind(kovra::KeyDB::kKeyPrefix, 0) == 0;
        const bool keyWrite = access == kovra::KeyDB::Access::Write && key.rfind(kovra::KeyDB::kKeyPrefix, 0) == 0;
        if (keyWrite && !armed.exchange(true))
            v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_FAIL, 2);
        if (!handleRead || v2x_io_faults_hit() == nullptr || cut.exchange(true))
            return kovra::KeyDB::Fate::Go;
        refused = std::thread([&] {
            v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_REFUSE, 1);
            EXPECT_THROW(kovra::KeyDB::inst("")->put("refused", "x"), kovra::SysException);
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!kovra::KeyDB::inst("")->reopenPending() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return kovra::KeyDB::Fate::Fail;  // the read the closing failed
    });
    EXPECT_EQ(insert(c, c->key.privateKey(), cEncryption.privateKey()), 0);
    kovra::KeyDB::setSeam({});
    ASSERT_TRUE(cut.load());
    refused.join();
    ASSERT_TRUE(kovra::KeyDB::inst("")->reopenPending());
    EXPECT_EQ(sign(), 0) << "the tables the fill found are kept";

    v2x_io_faults_release();
    waitForTheRetry();
    v2x_io_faults_disarm();
    EXPECT_EQ(openSealedTo(c), 0);
    EXPECT_EQ(openSealedTo(station), 0);
    EXPECT_EQ(sign(), 0);
    EXPECT_EQ(remove(c), 0);
    EXPECT_EQ(records("cmh:"), handles) << "handle records of a deleted certificate";
    EXPECT_EQ(records(kovra::KeyDB::kKeyPrefix), keys) << "key records of a deleted certificate";
    cIsGoneAfterARestart();
    EXPECT_EQ(openSealedTo(station), 0);
}

// Storing calls from several threads on a device that fails every 29th call of the key database
// folder (writes, syncs, renames and removals alike: the database closes, and is opened again by
// the next storing call or the background retry), beside signing and look-ups; then the device is
// good. Insertions and deletions run side by side (two insertions written in one group of the log
// share the highest handle number's record, which an opening after a failed sync must not judge
// the first by). Every certificate of the run then answers in the live process as after
// a restart (its look-up, signing with its certificate and key, encryption to it and the
// decryption of a message sealed to it), and no handle or key record stands without its
// certificate.
TEST_F(ClosedStore, AfterARunOfFaultsTheLiveProcessAnswersAsARestart)
{
    kovra::KeyDB::setRetryInterval(std::chrono::milliseconds(50));
    constexpr int kWriters = 3;
    constexpr std::size_t kShared = 6;
    constexpr std::size_t kOwn = 3;
    struct Entity {
        Key encryption = Key::generate(Curve::NistP256);
        CertPtr cert;
    };
    std::vector<Entity> entities(kShared + kWriters * kOwn);
    for (Entity& e : entities)
        e.cert = endEntity(e.encryption);
    const auto signWith = [&](const Entity& e, std::uint8_t* room, std::uint32_t size) {
        const KOV2X_SEC_Buffer in = view(payload);
        const KOV2X_SEC_Buffer certificate = view(e.cert->oer);
        const Bytes key = e.cert->key.privateKey();
        const KOV2X_SEC_Buffer k = view(key);
        KOV2X_SEC_Buffer signedOut{};
        KOV2X_SEC_SetBuffer(&signedOut, room, size);
        return KOV2X_SEC_Sign_CertAndKey(handle, &in, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &certificate, &k,
                                         &signedOut);
    };

    ASSERT_EQ(v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_EVERY, 29), 0);
    // At least 3 s of it, and at least kLeastCalls storing calls however slow the machine is.
    constexpr int kLeastCalls = 300;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<int> calls{0};
    const auto running = [&] { return calls.load() < kLeastCalls || std::chrono::steady_clock::now() < until; };
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t + 1));
            while (running()) {
                // its own certificates, or the shared ones
                const std::size_t i = random() % 2 == 0 ? random() % kShared : kShared + t * kOwn + random() % kOwn;
                const Entity& e = entities[i];
                const Bytes id = e.cert->hashedId8();
                const KOV2X_SEC_Buffer in = view(id);
                if (random() % 2 == 0) {
                    c_station::insert(handle, e.cert->oer, e.cert->key.privateKey(), e.encryption.privateKey());
                } else {
                    KOV2X_SEC_DeleteCertificate(handle, &in);
                }
                ++calls;
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(99);
        std::vector<std::uint8_t> room(2048);
        while (running()) {
            const KOV2X_SEC_Buffer in = view(payload);
            KOV2X_SEC_Buffer signedOut{};
            KOV2X_SEC_SetBuffer(&signedOut, room.data(), static_cast<std::uint32_t>(room.size()));
            KOV2X_SEC_Sign(handle, &in, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &signedOut);
            signWith(entities[random() % entities.size()], room.data(), static_cast<std::uint32_t>(room.size()));
        }
    });
    for (auto& thread : threads)
        thread.join();
    const unsigned long refused = v2x_io_faults_release();
    waitForTheRetry();
    v2x_io_faults_disarm();
    ASSERT_GT(refused, 0u);
    ASSERT_GT(calls.load(), 0);

    std::uint8_t room[2048];
    const auto answers = [&] {
        std::map<std::size_t, std::vector<int>> out;
        for (std::size_t i = 0; i < entities.size(); ++i) {
            const CertPtr& cert = entities[i].cert;
            out[i] = {lookUp(cert), signWith(entities[i], room, sizeof room), encryptTo(cert), openSealedTo(cert)};
        }
        return out;
    };
    const auto live = answers();
    for (const auto& [i, codes] : live)
        EXPECT_EQ(codes[3] == 0, codes[0] == 0) << "certificate " << i << ": stored with both keys, or gone whole";
    restart();
    EXPECT_EQ(answers(), live) << "the live process and a restart differ";

    // Every handle record names a certificate that is stored (the station's or one of the run's),
    // and every key record is named by a handle record.
    std::map<std::string, bool> stored{{hex(station->oer), true}};
    for (std::size_t i = 0; i < entities.size(); ++i)
        stored[hex(entities[i].cert->oer)] = live.at(i)[0] == 0;
    std::set<std::string> named;
    for (const std::string prefix : {"cmh:", "scmh:"}) {
        for (const auto& [rest, text] : kovra::KeyDB::inst("")->getPrefix(prefix)) {
            const auto record = nlohmann::json::parse(text);
            named.insert(std::to_string(record.at("key_id").get<std::uint32_t>()));
            const std::string certificate = record.value("certificate", std::string());
            if (certificate.empty())
                continue;
            const auto known = stored.find(certificate);
            EXPECT_TRUE(known != stored.end() && known->second) << prefix << rest << " holds a certificate not stored";
        }
    }
    for (const auto& [id, value] : kovra::KeyDB::inst("")->getPrefix(kovra::KeyDB::kKeyPrefix)) {
        (void)value;
        EXPECT_EQ(named.count(id), 1u) << "key " << id << " is named by no handle record";
    }
}

// A deletion that the device refuses changes nothing in memory: the station's handle records stay
// cached, and the station signs with its certificate's handle while the database is closed; once
// the device is back the deletion is made and stands.
TEST_F(ClosedStore, ARefusedDeletionLeavesTheHandlesSigningUses)
{
    std::atomic<bool> armed{false};
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        if (access == kovra::KeyDB::Access::Delete && key.rfind("cmh:", 0) == 0 && !armed.exchange(true))
            v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_REFUSE, 1);
        return kovra::KeyDB::Fate::Go;
    });
    EXPECT_EQ(remove(station), kFailure);
    kovra::KeyDB::setSeam({});
    ASSERT_TRUE(armed.load());
    ASSERT_TRUE(kovra::KeyDB::inst("")->reopenPending());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(sign(), 0);
    EXPECT_EQ(lookUp(station), 0);
    v2x_io_faults_release();
    waitForTheRetry();
    v2x_io_faults_disarm();
    EXPECT_EQ(sign(), 0);
    EXPECT_EQ(remove(station), 0);
    EXPECT_NE(sign(), 0);
    restart();
    EXPECT_EQ(lookUp(station), kFailure);
    EXPECT_NE(sign(), 0);
}

// While the database is closed, signing with a certificate and key the caller hands in (here the
// first handle number of the started station is read from the database) and decrypting with a key
// only the database holds answer 3000 with a line saying that the key database is closed, not
// that the input is bad; both answer 0 once the device is back.
TEST_F(ClosedStore, SigningWithTheCallersKeyAndDecryptingWhileClosedNameTheDatabase)
{
    const Key otherEncryption = Key::generate(Curve::NistP256);
    const CertPtr other = endEntity(otherEncryption);
    const Bytes key = other->key.privateKey();
    const Bytes secret = bytes("sealed");
    const Bytes toStation =
        EncryptedDataBuilder().plaintext(unsecuredData(Standard::Ieee, secret)).to(Recipient::certificate(station)).build().oer;
    const auto signWithTheCallersKey = [&] {
        const KOV2X_SEC_Buffer in = view(payload);
        const KOV2X_SEC_Buffer certificate = view(other->oer);
        const KOV2X_SEC_Buffer k = view(key);
        KOV2X_SEC_SetBuffer(&out, output, sizeof output);
        return KOV2X_SEC_Sign_CertAndKey(handle, &in, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &certificate, &k, &out);
    };
    const auto decrypt = [&] {
        const KOV2X_SEC_Buffer in = view(toStation);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        EXPECT_EQ(KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr), 0);
        KOV2X_SEC_SetBuffer(&out, output, sizeof output);
        const int code = KOV2X_SEC_Decrypt(handle, ctx, &out);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code;
    };
    restart();
    // An insertion without keys whose sync the device refuses, as everything after it.
    std::atomic<bool> armed{false};
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string&) {
        if (access == kovra::KeyDB::Access::Write && !armed.exchange(true))
            v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_REFUSE, 2);
        return kovra::KeyDB::Fate::Go;
    });
    EXPECT_EQ(insert(c, {}, {}), kFailure);
    kovra::KeyDB::setSeam({});
    ASSERT_TRUE(kovra::KeyDB::inst("")->reopenPending());
    for (const auto& [name, call] : {std::pair<const char*, std::function<int()>>{"Sign_CertAndKey", signWithTheCallersKey},
                                     std::pair<const char*, std::function<int()>>{"Decrypt", decrypt}}) {
        SCOPED_TRACE(name);
        quern_test::CapturedLog log(spdlog::level::err);
        EXPECT_EQ(call(), 3000);
        EXPECT_NE(log.text().find(std::string(name) + ": the key database is closed"), std::string::npos) << log.text();
    }
    kovra::KeyDB::setRetryInterval(std::chrono::milliseconds(100));
    v2x_io_faults_release();
    EXPECT_TRUE(v2x_test::wait_for([] { return !kovra::KeyDB::inst("")->reopenPending(); }, 30000));
    EXPECT_EQ(signWithTheCallersKey(), 0);
    EXPECT_EQ(decrypt(), 0);
    EXPECT_EQ(Bytes(out.data, out.data + out.length), secret);
}

// The functions the header declares.
std::set<std::string> declaredFunctions()
{
    std::ifstream header(KOV2X_HEADER);
    const std::regex declaration(R"(^KOV2X_API [^(]*[ *](KOV2X_[A-Za-z0-9_]+)\()");
    std::set<std::string> out;
    std::smatch m;
    for (std::string line; std::getline(header, line);)
        if (std::regex_search(line, m, declaration))
            out.insert(m[1]);
    return out;
}

void onVerified(void*, KOV2X_SEC_SecMsgCtx, int) {}
void onNetwork(const KOV2X_LCM_NetworkConnectionStatusList*, void*) {}
void onLcmEvent(std::uint32_t, void*) {}
bool onIdChange(KOV2X_SEC_IdChangeEvent, const std::uint8_t*, KOV2X_SEC_Buffer*, void*) { return true; }

// Every function of the interface, storing or not. A storing call (one that may change what is
// stored) opens the database again before it reads; any other call writes nothing to the key
// database on the caller's thread and never opens it (signing and verification among them). A
// function the header gains without a row here fails the test.
TEST_F(ClosedStore, EveryFunctionOfTheInterfaceIsListed)
{
    const Bytes message = SignedDataBuilder(station).build().oer;
    const Bytes toStation = EncryptedDataBuilder().to(Recipient::certificate(station)).build().oer;
    const Key otherEncryption = Key::generate(Curve::NistP256);
    const CertPtr other = endEntity(otherEncryption);
    std::uint8_t room[2048] = {};
    KOV2X_SEC_Buffer buffer{};
    const auto parsed = [&](const Bytes& bytes, const std::function<int(KOV2X_SEC_SecMsgCtx)>& use) {
        const KOV2X_SEC_Buffer in = view(bytes);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr);
        const int code = use(ctx);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code;
    };
    const auto intoRoom = [&] {
        KOV2X_SEC_SetBuffer(&buffer, room, sizeof room);
        return &buffer;
    };
    std::uint64_t subscription = 0;
    std::uint32_t number = 0;
    std::uint64_t wide = 0;
    std::uint16_t year = 0, month = 0, day = 0;
    struct Row {
        const char* name;
        bool storing;
        std::function<int()> call;  // none: starts and ends stations (the tests above)
    };
    const Row rows[] = {
        {"KOV2X_SEC_Initialize", true, nullptr},
        {"KOV2X_SEC_Deinitialize", true, nullptr},
        {"KOV2X_SEC_SetBuffer", false, [&] { return KOV2X_SEC_SetBuffer(&buffer, room, 1), 0; }},
        {"KOV2X_SEC_SetBufferList", false,
         [&] {
             KOV2X_SEC_BufferList list{};
             return KOV2X_SEC_SetBufferList(&list, &buffer, 1), 0;
         }},
        {"KOV2X_SEC_NewBuffer", false,
         [&] {
             KOV2X_SEC_Buffer owned{};
             KOV2X_SEC_NewBuffer(&owned, 8);
             return KOV2X_SEC_DeleteBuffer(&owned), 0;
         }},
        {"KOV2X_SEC_DeleteBuffer", false,
         [&] {
             KOV2X_SEC_Buffer owned{};
             return KOV2X_SEC_DeleteBuffer(&owned), 0;
         }},
        {"KOV2X_SEC_DeleteBufferList", false,
         [&] {
             KOV2X_SEC_BufferList list{};
             return KOV2X_SEC_DeleteBufferList(&list), 0;
         }},
        {"KOV2X_SEC_ConvertRcToString", false, [&] { return KOV2X_SEC_ConvertRcToString(0, &buffer); }},
        {"KOV2X_LCM_ConvertRcToString", false, [&] { return KOV2X_LCM_ConvertRcToString(0, &buffer); }},
        {"KOV2X_SEC_Time32ToHumanReadable", false,
         [&] { return KOV2X_SEC_Time32ToHumanReadable(600000000u, &year, &month, &day); }},
        {"KOV2X_SEC_Time64ToHumanReadable", false,
         [&] { return KOV2X_SEC_Time64ToHumanReadable(600000000000000ull, &year, &month, &day); }},
        {"KOV2X_SEC_BRELIN_Shutdown", false, [&] { return KOV2X_SEC_BRELIN_Shutdown(); }},
        {"KOV2X_LCM_SetBootstrapData", true,
         [&] {
             KOV2X_SEC_BufferList list{};
             return KOV2X_LCM_SetBootstrapData(handle, KOV2X_LCM_BOOTSTRAP_ALL, &list);
         }},
        {"KOV2X_LCM_GetAuthorizationInfo", false,
         [&] { return KOV2X_LCM_GetAuthorizationInfo(handle, &number, &number, &number, &number); }},
        {"KOV2X_LCM_GetSecurityState", false, [&] { return KOV2X_LCM_GetSecurityState(handle, &number); }},
        {"KOV2X_LCM_GetActiveEECertificates", false,
         [&] {
             KOV2X_SEC_BufferList list{};
             const int code = KOV2X_LCM_GetActiveEECertificates(handle, &list);
             if (code == 0)
                 KOV2X_SEC_DeleteBufferList(&list);
             return code;
         }},
        {"KOV2X_LCM_SubscribeNetworkConnectionStatus", false,
         [&] { return KOV2X_LCM_SubscribeNetworkConnectionStatus(handle, onNetwork, nullptr, &subscription); }},
        {"KOV2X_LCM_UnsubscribeNetworkConnectionStatus", false,
         [&] { return KOV2X_LCM_UnsubscribeNetworkConnectionStatus(handle, &subscription); }},
        {"KOV2X_LCM_SubscribeLcmEvent", false,
         [&] { return KOV2X_LCM_SubscribeLcmEvent(handle, onLcmEvent, nullptr, &subscription); }},
        {"KOV2X_LCM_UnsubscribeLcmEvent", false, [&] { return KOV2X_LCM_UnsubscribeLcmEvent(handle, &subscription); }},
        {"KOV2X_SEC_Parse", false, [&] { return parsed(message, [](KOV2X_SEC_SecMsgCtx) { return 0; }); }},
        {"KOV2X_SEC_DeleteSecMsgCtx", false, [&] {
             KOV2X_SEC_SecMsgCtx none = 0;
             return KOV2X_SEC_DeleteSecMsgCtx(&none);
         }},
        {"KOV2X_SEC_Verify", false,
         [&] { return parsed(message, [&](KOV2X_SEC_SecMsgCtx ctx) { return KOV2X_SEC_Verify(handle, ctx); }); }},
        {"KOV2X_SEC_VerifyWithPsid", false,
         [&] {
             return parsed(message,
                           [&](KOV2X_SEC_SecMsgCtx ctx) { return KOV2X_SEC_VerifyWithPsid(handle, ctx, kPsid); });
         }},
        {"KOV2X_SEC_SubscribeVerifyAsync", false, [&] { return KOV2X_SEC_SubscribeVerifyAsync(handle, onVerified); }},
        // The asynchronous forms: refused at once here (a context deleted before its answer would
        // be read), which is all the caller's thread does.
        {"KOV2X_SEC_VerifyAsync", false, [&] { return KOV2X_SEC_VerifyAsync(handle, 0, nullptr); }},
        {"KOV2X_SEC_VerifyAsyncWithPsid", false,
         [&] { return KOV2X_SEC_VerifyAsyncWithPsid(handle, 0, kPsid, nullptr); }},
        {"KOV2X_SEC_Decrypt", false,
         [&] {
             return parsed(toStation,
                           [&](KOV2X_SEC_SecMsgCtx ctx) { return KOV2X_SEC_Decrypt(handle, ctx, intoRoom()); });
         }},
        {"KOV2X_SEC_Sign", false, [&] { return sign(); }},
        {"KOV2X_SEC_Sign_CertAndKey", false,
         [&] {
             const KOV2X_SEC_Buffer in = view(payload);
             const KOV2X_SEC_Buffer certificate = view(other->oer);
             const Bytes key = other->key.privateKey();
             const KOV2X_SEC_Buffer k = view(key);
             return KOV2X_SEC_Sign_CertAndKey(handle, &in, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &certificate, &k,
                                              intoRoom());
         }},
        {"KOV2X_SEC_Encrypt", false, [&] { return encryptTo(station); }},
        {"KOV2X_SEC_InsertCertificate", true, [&] { return insert(other, other->key.privateKey(), {}); }},
        {"KOV2X_SEC_DeleteCertificate", true, [&] { return remove(other); }},
        {"KOV2X_SEC_GetCertificateFromId", false, [&] { return lookUp(station); }},
        {"KOV2X_SEC_SubscribeIdChange", false,
         [&] { return KOV2X_SEC_SubscribeIdChange(handle, onIdChange, nullptr, nullptr, &subscription); }},
        {"KOV2X_SEC_UnsubscribeIdChange", false, [&] { return KOV2X_SEC_UnsubscribeIdChange(handle, &subscription); }},
        {"KOV2X_SEC_TriggerIdChange", true, [&] { return KOV2X_SEC_TriggerIdChange(handle); }},
        {"KOV2X_SEC_LockId", false, [&] { return KOV2X_SEC_LockId(handle, 1); }},
        {"KOV2X_SEC_UnLockId", false, [&] { return KOV2X_SEC_UnLockId(handle); }},
        {"KOV2X_SEC_GetCurrentCertificateId", false,
         [&] { return KOV2X_SEC_GetCurrentCertificateId(handle, kPsid, intoRoom()); }},
        {"KOV2X_SEC_GetVersion", false, [&] { return KOV2X_SEC_GetVersion(handle, 0, intoRoom()); }},
        {"KOV2X_SEC_SetLocation", false, [&] { return KOV2X_SEC_SetLocation(handle, KOV2X_SEC_Location{0, 0, 0}); }},
        {"KOV2X_SEC_BRELIN_GetHedHsmIVD", false, [&] { return KOV2X_SEC_BRELIN_GetHedHsmIVD(handle, 0, intoRoom()); }},
        {"KOV2X_SEC_GetTime32", false, [&] { return KOV2X_SEC_GetTime32(handle, &number); }},
        {"KOV2X_SEC_GetTime64", false, [&] { return KOV2X_SEC_GetTime64(handle, &wide); }},
        {"KOV2X_SEC_ShiftTime", false, [&] { return KOV2X_SEC_ShiftTime(handle, 0, KOV2X_SEC_TIME_SECONDS); }},
        {"KOV2X_SEC_ChangeTime", false, [&] { return KOV2X_SEC_ChangeTime(handle, nullptr); }},
        // Last: they end the station's lifecycle services or its lifecycle history.
        {"KOV2X_LCM_StartBootstrap", true, [&] { return KOV2X_LCM_StartBootstrap(handle); }},
        {"KOV2X_LCM_StopBootstrap", true, [&] { return KOV2X_LCM_StopBootstrap(handle); }},
        {"KOV2X_LCM_HardReset", true, [&] { return KOV2X_LCM_HardReset(handle); }},
    };
    std::set<std::string> listed;
    for (const Row& row : rows)
        EXPECT_TRUE(listed.insert(row.name).second) << row.name;
    EXPECT_EQ(listed, declaredFunctions());

    // On the open database: what reaches it from the caller's thread.
    const std::thread::id caller = std::this_thread::get_id();
    std::mutex mutex;
    std::vector<std::string> written;
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        if (access != kovra::KeyDB::Access::Read && std::this_thread::get_id() == caller) {
            std::lock_guard<std::mutex> lock(mutex);
            written.push_back(key);
        }
        return kovra::KeyDB::Fate::Go;
    });
    for (const Row& row : rows) {
        if (!row.call || row.storing)
            continue;
        SCOPED_TRACE(row.name);
        row.call();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(written, std::vector<std::string>{});
        written.clear();
    }
    kovra::KeyDB::setSeam({});

    // On a database closed after a failed write, the device given back: a storing call opens it,
    // any other call leaves it closed.
    for (const Row& row : rows) {
        if (!row.call)
            continue;
        SCOPED_TRACE(row.name);
        insertOnAFailingDevice(false);
        v2x_io_faults_disarm();
        row.call();
        EXPECT_EQ(kovra::KeyDB::inst("")->reopenPending(), !row.storing);
    }
}

}  // namespace
