// The storing calls of the C interface with the storage engine's own writes cut under them, one at
// a time: the k-th write, pwrite, writev, sync, rename or unlink on a file of the key database
// folder (the fault injector of io_faults.h, linked into this program ahead of the C library)
// fails with EIO, writes half and refuses the rest with ENOSPC, or kills the process before or
// after it, for k = 1, 2, ... until the call makes fewer than k such calls. Then a second call of
// the same kind in the same process, and a restart:
//  - a call that answered 0 is there whole;
//  - a call that answered an error is not there at all, and no file of the folder holds its key
//    octets;
//  - a killed call is there whole or not at all, and when not, no file holds its key octets;
//  - the station starts and signs (once a bootstrap loaded its bundle again after a hard reset, or
//    enrolled it where it had not finished enrolling).
// Each try runs in a child forked from this process, which itself never starts a station (so each
// child begins with one thread); a killed child's station is restarted in a second child.
#include "kov2x_sec.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "c_buffer_view.h"
#include "c_station_support.h"
#include "facade_config_support.h"
#include "forked_child.h"
#include "fake_scms_pki.hpp"
#include "io_faults.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/keydb.h"
#include "scms_back_end.h"
#include "ssme/station_security_management_entity.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

extern "C" int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state);

namespace {

using forked::Ended;
using forked::inChild;
using forked::Report;
using namespace testpki;

constexpr std::uint32_t kBeforeInitialization = 0;
constexpr std::uint32_t kAuthorised = 4;
constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kPsid = 32;        // the plain station's profile
constexpr std::uint32_t kBundlePsid = 111;  // the bundle and batch stations'
constexpr int kBootstrapLimitMs = 30000;
// Calls that make more storage calls than this are swept at a sample of k (sampleOf).
constexpr unsigned long kWholeSweep = 12;
constexpr unsigned long kSpread = 3;  // the points of a sample between its first and last few

enum class Fault { Fail, Short, KillBefore, KillAfter };

const char* nameOf(Fault f)
{
    switch (f) {
    case Fault::Fail:
        return "fail";
    case Fault::Short:
        return "short";
    case Fault::KillBefore:
        return "kill-before";
    case Fault::KillAfter:
        return "kill-after";
    }
    return "?";
}

v2x_io_fault injected(Fault f)
{
    switch (f) {
    case Fault::Fail:
        return V2X_IO_FAIL;
    case Fault::Short:
        return V2X_IO_SHORT;
    case Fault::KillBefore:
        return V2X_IO_KILL_BEFORE;
    case Fault::KillAfter:
        return V2X_IO_KILL_AFTER;
    }
    return V2X_IO_COUNT;
}

bool kills(Fault f) { return f == Fault::KillBefore || f == Fault::KillAfter; }

// The storing calls swept.
enum class Call { InsertWithKeys, InsertWithoutKeys, InsertTrustAnchor, Delete, HardReset, Enrolment };

// A hard reset and an enrolment are not made twice in a row: no second call, no record count.
bool once(Call c) { return c == Call::HardReset || c == Call::Enrolment; }

const char* nameOf(Call c)
{
    switch (c) {
    case Call::InsertWithKeys:
        return "InsertWithKeys";
    case Call::InsertWithoutKeys:
        return "InsertWithoutKeys";
    case Call::InsertTrustAnchor:
        return "InsertTrustAnchor";
    case Call::Delete:
        return "Delete";
    case Call::HardReset:
        return "HardReset";
    case Call::Enrolment:
        return "Enrolment";
    }
    return "?";
}

// The k to try for a call that makes `calls` storage calls: all of them for a short call; for a
// long one the first few, the last few and an even spread between. STORAGE_FAULTS_K in the
// environment chooses instead: "all", or k values separated by commas.
std::vector<unsigned long> sampleOf(unsigned long calls)
{
    std::set<unsigned long> ks;
    if (const char* chosen = std::getenv("STORAGE_FAULTS_K"); chosen != nullptr && *chosen != '\0') {
        const std::string text = chosen;
        if (text == "all") {
            for (unsigned long k = 1; k <= calls + 1; ++k)
                ks.insert(k);
        } else {
            std::istringstream list(text);
            for (std::string k; std::getline(list, k, ',');)
                ks.insert(std::stoul(k));
        }
        return {ks.begin(), ks.end()};
    }
    for (unsigned long k = 1; k <= calls + 1; ++k)
        if (calls <= kWholeSweep || k <= 2 || k + 2 > calls + 1 || k % (calls / (kSpread + 1) + 1) == 0)
            ks.insert(k);
    return {ks.begin(), ks.end()};
}

// The files under folder whose octets hold `needle`.
std::vector<std::string> filesHolding(const std::string& folder, const Bytes& needle)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes octets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (std::search(octets.begin(), octets.end(), needle.begin(), needle.end()) != octets.end())
            out.push_back(entry.path().filename().string());
    }
    return out;
}

std::string hex(const Bytes& b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t o : b) {
        out += digits[o >> 4];
        out += digits[o & 15];
    }
    return out;
}

// One station's folder, its configuration and a snapshot of its prepared key database.
class StorageFaults : public ::testing::TestWithParam<std::tuple<Call, Fault>> {
protected:
    void SetUp() override
    {
        // the sweep forks: this process must not run threads of a station
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}), 1);
    }

    // ---- the station, in a child

    void start()
    {
        ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
        if (kind == Kind::Plain)
            ASSERT_EQ(KOV2X_TEST_SetLifecycleState(handle, kBundleCertificate), 0);
    }
    void stop()
    {
        if (handle != nullptr)
            EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        handle = nullptr;
    }
    void restart()
    {
        stop();
        start();
    }
    std::uint32_t state()
    {
        std::uint32_t s = 99;
        EXPECT_EQ(KOV2X_LCM_GetSecurityState(handle, &s), 0);
        return s;
    }
    std::uint32_t signingState() const { return kind == Kind::Batch ? kAuthorised : kBundleCertificate; }
    // The bootstrap of a bundle or batch station until it signs; whether it did within the limit.
    bool bootstrapped()
    {
        return KOV2X_LCM_StartBootstrap(handle) == 0 &&
               v2x_test::wait_for([&] { return state() == signingState(); }, kBootstrapLimitMs);
    }
    void bootstrap() { ASSERT_TRUE(bootstrapped()) << state(); }
    void signsAndVerifies() { c_station::signsAndVerifies(handle, kind == Kind::Plain ? kPsid : kBundlePsid); }
    // The fake SCMS of a batch station, in the child that runs the station.
    void serveScms()
    {
        if (kind != Kind::Batch)
            return;
        scms = std::make_unique<v2x_fake::FakeScms>();
        scms->setRootCertificate(v2x_fake::ScmsPki::get().file("root.der"));
        scms->setHandle(7);
        backEnd = std::make_unique<v2x_fake::ScmsBackEnd>(*scms, scmsPki);
        backEnd->setDownloadDelay(0);
    }

    std::string activeCertificates()
    {
        std::vector<std::string> out;
        KOV2X_SEC_BufferList list{};
        if (KOV2X_LCM_GetActiveEECertificates(handle, &list) != 0)
            return "";
        for (std::uint32_t i = 0; i < list.count; ++i)
            out.push_back(hex(Bytes(list.items[i].data, list.items[i].data + list.items[i].length)));
        KOV2X_SEC_DeleteBufferList(&list);
        std::sort(out.begin(), out.end());
        std::string joined;
        for (const std::string& c : out)
            joined += c + ",";
        return joined;
    }
    // Every record of the key database, once the certificate store wrote what it holds.
    std::size_t records()
    {
        kovra::convertFromHandle(handle)->impl().ssme().certificateManager().cache().flush();
        return kovra::KeyDB::inst(cfg.dbPath)->getPrefix("").size();
    }
    std::size_t keys() { return kovra::KeyDB::inst(cfg.dbPath)->getPrefix(kovra::KeyDB::kKeyPrefix).size(); }

    int insert(const CertPtr& cert, const Bytes& signKey, const Bytes& encKey)
    {
        const KOV2X_SEC_Buffer c = view(cert->oer);
        const KOV2X_SEC_Buffer s = view(signKey);
        const KOV2X_SEC_Buffer e = view(encKey);
        return KOV2X_SEC_InsertCertificate(handle, &c, &s, &e);
    }
    int remove(const CertPtr& cert)
    {
        const Bytes id = cert->hashedId8();
        const KOV2X_SEC_Buffer in = view(id);
        return KOV2X_SEC_DeleteCertificate(handle, &in);
    }
    bool stored(const CertPtr& cert)
    {
        const Bytes id = cert->hashedId8();
        const KOV2X_SEC_Buffer in = view(id);
        KOV2X_SEC_BufferList list{};
        if (KOV2X_SEC_GetCertificateFromId(handle, &in, &list) != 0)
            return false;
        bool found = false;
        for (std::uint32_t i = 0; i < list.count; ++i)
            found = found || Bytes(list.items[i].data, list.items[i].data + list.items[i].length) == cert->oer;
        KOV2X_SEC_DeleteBufferList(&list);
        return found;
    }
    int encryptTo(const CertPtr& cert)
    {
        const Bytes id = cert->hashedId8();
        KOV2X_SEC_Buffer recipient = view(id);
        KOV2X_SEC_BufferList recipients{};
        KOV2X_SEC_SetBufferList(&recipients, &recipient, 1);
        const Bytes payload = bytes("to one");
        const KOV2X_SEC_Buffer in = view(payload);
        std::vector<std::uint8_t> room(2048);
        KOV2X_SEC_Buffer out{};
        KOV2X_SEC_SetBuffer(&out, room.data(), static_cast<std::uint32_t>(room.size()));
        return KOV2X_SEC_Encrypt(handle, &recipients, &in, &out);
    }
    // Whether a message sealed to cert opens here (its encryption key is stored).
    bool opens(const CertPtr& cert)
    {
        const Bytes secret = bytes("sealed");
        const Bytes sealed =
            EncryptedDataBuilder().plaintext(unsecuredData(Standard::Ieee, secret)).to(Recipient::certificate(cert)).build().oer;
        const KOV2X_SEC_Buffer in = view(sealed);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        if (KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr) != 0)
            return false;
        std::vector<std::uint8_t> room(2048);
        KOV2X_SEC_Buffer out{};
        KOV2X_SEC_SetBuffer(&out, room.data(), static_cast<std::uint32_t>(room.size()));
        const int code = KOV2X_SEC_Decrypt(handle, ctx, &out);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code == 0 && Bytes(out.data, out.data + out.length) == secret;
    }
    // Whether a message signed under cert (a root) verifies here.
    bool verifiesUnder(const CertPtr& anchor)
    {
        const CertPtr issued = CertBuilder::endEntity(anchor).validity(begin, Duration::years(1)).build();
        const Bytes message = SignedDataBuilder(issued).build().oer;
        const KOV2X_SEC_Buffer in = view(message);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        if (KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr) != 0)
            return false;
        const int code = KOV2X_SEC_Verify(handle, ctx);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code == 0;
    }

    // ---- one storing call of the row's kind: the call, and checks that it is there whole or not at all

    struct Subject {
        CertPtr cert;
        Key encryption = Key::generate(Curve::NistP256);
        Bytes signKey() const { return cert->key.privateKey(); }
        Bytes encKey() const { return encryption.privateKey(); }
    };
    Subject endEntity() const
    {
        Subject s;
        s.cert = CertBuilder::endEntity(root)
                     .validity(begin, Duration::years(1))
                     .encryptionKey(s.encryption, SymmAlg::Aes128Ccm)
                     .build();
        return s;
    }
    Subject anchor() const
    {
        Subject s;
        s.cert = CertBuilder::root(Curve::NistP256).validity(begin, Duration::years(10)).build();
        return s;
    }

    int call(const Subject& s)
    {
        switch (std::get<0>(GetParam())) {
        case Call::InsertWithKeys:
            return insert(s.cert, s.signKey(), s.encKey());
        case Call::InsertWithoutKeys:
        case Call::InsertTrustAnchor:
            return insert(s.cert, {}, {});
        case Call::Delete:
            return remove(s.cert);
        case Call::HardReset:
            return KOV2X_LCM_HardReset(handle);
        case Call::Enrolment:
            return bootstrapped() ? 0 : 9999;
        }
        return -1;
    }
    // Whether what the call stores (or deletes) is there whole: true, not at all: false; a call
    // there in part fails the test.
    bool there(const Subject& s)
    {
        switch (std::get<0>(GetParam())) {
        case Call::InsertWithKeys: {
            const bool cert = stored(s.cert);
            EXPECT_EQ(opens(s.cert), cert) << "the encryption key goes with the certificate";
            EXPECT_EQ(encryptTo(s.cert), cert ? 0 : 4000);
            return cert;
        }
        case Call::InsertWithoutKeys: {
            const bool cert = stored(s.cert);
            EXPECT_EQ(encryptTo(s.cert), cert ? 0 : 4000);
            return cert;
        }
        case Call::InsertTrustAnchor: {
            const bool cert = stored(s.cert);
            EXPECT_EQ(verifiesUnder(s.cert), cert);
            return cert;
        }
        case Call::Delete: {
            const bool gone = !stored(s.cert);
            EXPECT_EQ(opens(s.cert), !gone) << "the encryption key goes with the certificate";
            return gone;
        }
        case Call::HardReset: {
            const bool reset = state() == kBeforeInitialization;
            if (reset) {
                EXPECT_EQ(keys(), 0u);
                EXPECT_EQ(activeCertificates(), "");
            } else {
                EXPECT_EQ(state(), kBundleCertificate);
                EXPECT_EQ(activeCertificates(), active);
            }
            return reset;
        }
        case Call::Enrolment: {
            const bool enrolled = state() == kAuthorised;
            if (enrolled)
                EXPECT_NE(activeCertificates(), "");
            return enrolled;
        }
        }
        return false;
    }
    // Nothing of the call: no file of the folder holds its key octets.
    void noKeyOctets(const Subject& s)
    {
        if (std::get<0>(GetParam()) != Call::InsertWithKeys)
            return;
        for (const Bytes& key : {s.signKey(), s.encKey()})
            EXPECT_EQ(filesHolding(cfg.dbPath, key), std::vector<std::string>{});
    }
    // After a restart: the station signs (after a reset, once its bundle is loaded again).
    void works()
    {
        if (kind != Kind::Plain && state() != signingState())
            bootstrap();
        signsAndVerifies();
    }

    // ---- the sweep

    // The prepared station: a plain one with a root and its own certificate, and for deletions two
    // end entities with their keys; a bundle station that loaded its bundle; or a batch station of
    // the fake SCMS that never enrolled.
    void prepare()
    {
        const Call c = std::get<0>(GetParam());
        kind = c == Call::HardReset ? Kind::Bundle : c == Call::Enrolment ? Kind::Batch : Kind::Plain;
        if (kind == Kind::Batch) {
            scmsPki = v2x_fake::ScmsBackEnd::Pki::make();
            const auto& pki = v2x_fake::ScmsPki::get();
            const std::string lcmDir = dir / "lcm";
            std::filesystem::create_directory(lcmDir);
            std::ofstream(lcmDir + "/root.tls") << pki.file("root.pem");
            std::ofstream(lcmDir + "/brelin.json") << "{\"connectionWaitTimeout\": 5}";
            cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "batch", "psids": [111]}})");
            c_station::scmsLifecycle(cfg, lcmDir);
        }
        if (kind == Kind::Bundle) {
            const auto files = testpki::BundleWriter().pseudonyms(2).appPermissions({{kBundlePsid, std::nullopt}})
                                   .write(dir / "pki");
            cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "bundle", "psids": [111]}})");
            c_station::bundleLifecycle(cfg, files);
        }
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
        if (c == Call::Delete) {
            first = endEntity();
            second = endEntity();
        } else if (c == Call::InsertTrustAnchor) {
            first = anchor();
            second = anchor();
        } else if (kind == Kind::Plain) {
            first = endEntity();
            second = endEntity();
        }
        const Ended prepared = inChild([&](Report& report) {
            serveScms();
            start();
            if (kind == Kind::Batch) {
                report.put("active", ".");
                stop();
                return;
            }
            if (kind == Kind::Bundle) {
                bootstrap();
            } else {
                ASSERT_EQ(insert(root, {}, {}), 0);
                ASSERT_EQ(insert(station.cert, station.signKey(), station.encKey()), 0);
                if (c == Call::Delete) {
                    ASSERT_EQ(insert(first.cert, first.signKey(), first.encKey()), 0);
                    ASSERT_EQ(insert(second.cert, second.signKey(), second.encKey()), 0);
                }
            }
            signsAndVerifies();
            report.put("active", activeCertificates() + ".");
            stop();
        });
        ASSERT_TRUE(prepared.passed);
        active = prepared.report.at("active");
        active.pop_back();
        std::filesystem::copy(cfg.dbPath, snapshot, std::filesystem::copy_options::recursive);
    }
    void restoreSnapshot()
    {
        std::filesystem::remove_all(cfg.dbPath);
        std::filesystem::copy(snapshot, cfg.dbPath, std::filesystem::copy_options::recursive);
    }

    // The storage calls the first call makes without a fault, and the record counts it leaves.
    void measure()
    {
        restoreSnapshot();
        const Ended measured = inChild([&](Report& report) {
            serveScms();
            start();
            report.put("records", static_cast<long>(records()));
            ASSERT_EQ(v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_COUNT, 0), 0);
            const int answer = call(first);
            report.put("calls", static_cast<long>(v2x_io_faults_disarm()));
            ASSERT_EQ(answer, 0);
            report.put("after", static_cast<long>(records()));
            stop();
        });
        ASSERT_TRUE(measured.passed);
        calls = static_cast<unsigned long>(measured.number("calls"));
        recordsBefore = measured.number("records");
        recordsPerCall = measured.number("after") - recordsBefore;
    }

    // After the restart: the first call (answered `answer`, -1 when killed) and the second
    // (answered `secondAnswer`, -1 when it was not made) are there as they answered.
    void checkAfterRestart(int answer, int secondAnswer)
    {
        const Call c = std::get<0>(GetParam());
        const long now = once(c) ? 0 : static_cast<long>(records());
        const bool firstThere = there(first);
        if (answer == 0)
            EXPECT_TRUE(firstThere) << "the first call answered 0 and is not there after a restart";
        else if (answer > 0)
            EXPECT_FALSE(firstThere) << "the first call answered " << answer << " and is there after a restart";
        if (!firstThere)
            noKeyOctets(first);
        long expected = recordsBefore + (firstThere ? recordsPerCall : 0);
        if (!once(c)) {
            const bool secondThere = there(second);
            if (secondAnswer == 0)
                EXPECT_TRUE(secondThere) << "the second call answered 0 and is not there after a restart";
            else if (secondAnswer > 0)
                EXPECT_FALSE(secondThere) << "the second call answered " << secondAnswer << " and is there after a restart";
            if (!secondThere)
                noKeyOctets(second);
            expected += secondThere ? recordsPerCall : 0;
            EXPECT_EQ(now, expected) << "records of a call there in part";
        }
        works();
    }

    // One try: the first call with the k-th storage call faulted; false once the call makes
    // fewer than k.
    bool tryAt(Fault fault, unsigned long k)
    {
        restoreSnapshot();
        const Call c = std::get<0>(GetParam());
        const Ended tried = inChild([&](Report& report) {
            serveScms();
            start();
            ASSERT_EQ(v2x_io_faults_arm(cfg.dbPath.c_str(), injected(fault), k), 0);
            const int answer = call(first);
            const unsigned long made = v2x_io_faults_disarm();
            report.put("calls", static_cast<long>(made));
            report.put("answer", answer);
            if (made < k)
                return;
            const char* hit = v2x_io_faults_hit();
            report.put("hit", hit != nullptr ? hit : "none");
            // the second call, in this process after the fault
            const int secondAnswer = once(c) ? -1 : call(second);
            report.put("second", secondAnswer);
            SCOPED_TRACE(testing::Message() << "the faulted call " << (hit != nullptr ? hit : "none") << ", the first call answered "
                                            << answer << ", the second " << secondAnswer);
            restart();
            checkAfterRestart(answer, secondAnswer);
            stop();
        });
        if (!tried.killed && tried.number("calls") >= 0 && static_cast<unsigned long>(tried.number("calls")) < k)
            return false;
        SCOPED_TRACE(testing::Message() << "call " << k << " (" << (tried.report.count("hit") ? tried.report.at("hit") : "?")
                                        << ") answered " << tried.number("answer") << ", the second call "
                                        << tried.number("second"));
        if (kills(fault)) {
            EXPECT_TRUE(tried.killed) << "the station was not killed at call " << k << " of " << calls;
            // the station starts over what the killed one left, then the second call
            const Ended after = inChild([&](Report&) {
                serveScms();
                start();
                const int secondAnswer = once(c) ? -1 : call(second);
                restart();
                checkAfterRestart(-1, secondAnswer);
                stop();
            });
            EXPECT_TRUE(after.passed) << "after the kill";
        } else {
            EXPECT_TRUE(tried.passed);
        }
        return true;
    }

    void sweep()
    {
        const Fault fault = std::get<1>(GetParam());
        prepare();
        if (HasFatalFailure())
            return;
        measure();
        if (HasFatalFailure())
            return;
        ASSERT_GT(calls, 0u);
        for (const unsigned long k : sampleOf(calls)) {
            SCOPED_TRACE(testing::Message() << nameOf(fault) << " at storage call " << k << " of " << calls);
            if (!tryAt(fault, k))
                break;
        }
    }

    v2x_test::TempDir dir{"storage_faults"};
    std::string conf = dir / "zel.conf";
    std::string snapshot = dir / "prepared";
    kovra::config::SecurityServicesConfig cfg = facade_test::softwareConfig(dir.path());
    enum class Kind { Plain, Bundle, Batch };
    Kind kind = Kind::Plain;
    void* handle = nullptr;
    std::unique_ptr<v2x_fake::FakeScms> scms;
    std::unique_ptr<v2x_fake::ScmsBackEnd> backEnd;
    // The authority of a batch station, made here once: the same across the station's restarts.
    v2x_fake::ScmsBackEnd::Pki scmsPki;

    const Time32 begin = time32Now() - 86400;
    const CertPtr root = CertBuilder::root(Curve::NistP256).validity(begin, Duration::years(10)).build();
    const Subject station = endEntity();
    Subject first;
    Subject second;
    std::string active;  // the prepared station's active certificates

    unsigned long calls = 0;  // the storage calls of the first call without a fault
    long recordsBefore = 0;
    long recordsPerCall = 0;
};

TEST_P(StorageFaults, AStoringCallIsThereAsItAnswered) { sweep(); }

INSTANTIATE_TEST_SUITE_P(
    EveryCallAndFault, StorageFaults,
    ::testing::Combine(::testing::Values(Call::InsertWithKeys, Call::InsertWithoutKeys, Call::InsertTrustAnchor,
                                         Call::Delete, Call::HardReset, Call::Enrolment),
                       ::testing::Values(Fault::Fail, Fault::Short, Fault::KillBefore, Fault::KillAfter)),
    [](const ::testing::TestParamInfo<std::tuple<Call, Fault>>& info) {
        std::string name = std::string(nameOf(std::get<0>(info.param))) + "_" + nameOf(std::get<1>(info.param));
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
