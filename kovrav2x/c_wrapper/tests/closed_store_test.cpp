// The C interface over a key database closed after a failed write whose opening failed too: the
// device refuses every write and sync of the key database folder from an insertion's sync on (the
// fault injector of io_faults.h, linked ahead of the C library), then it is given back. Meanwhile
// every call that would change what is stored answers a failure, a deletion of a certificate held
// in memory only included; once the device is back the next storing call, or the background retry
// without any call, opens the database again, the station signs again without a restart, and a
// restart finds what every call answered, also a restart made before the device came back.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "c_buffer_view.h"
#include "c_station_support.h"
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
// insertion. Once it is back, the background retry opens the database without any call, and
// the station signs again.
TEST_F(ClosedStore, WhileClosedChangesFailAndTheStationSignsAgainOnceTheDeviceIsBack)
{
    insertOnAFailingDevice();
    receiveFrom(c);
    EXPECT_EQ(remove(c), kFailure);
    const Key otherEncryption = Key::generate(Curve::NistP256);
    const CertPtr other = endEntity(otherEncryption);
    EXPECT_EQ(insert(other, other->key.privateKey(), {}), kFailure);

    kovra::KeyDB::setRetryInterval(std::chrono::milliseconds(100));
    v2x_io_faults_release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (sign() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sign(), 0);
    EXPECT_FALSE(kovra::KeyDB::inst("")->reopenPending());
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
