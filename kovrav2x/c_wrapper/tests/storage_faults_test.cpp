// The storing calls of the C interface (and the lifecycle's own storing calls, through the
// handle's object) with the storage engine's own writes cut under them: the k-th write, pwrite,
// writev, sync, rename or unlink on a file of the key database folder (the fault injector of
// io_faults.h, linked into this program ahead of the C library) fails with EIO, writes half and
// refuses the rest with ENOSPC, or kills the process before or after it, for k = 1, 2, ... until
// the call makes fewer than k such calls. Then a second call of the same kind in the same process,
// and a restart. Beyond one fault at a time:
//  - reopen: a failed sync, and a second fault at a call after it (during the key database's
//    opening again);
//  - refuse: the device refusing every call from the k-th on, then given back, then the next call
//    (a kill, not a power cut: what reached the files stays);
//  - sync-then-cut: a failed sync, then a power cut (what was not synced is lost);
//  - refuse-then-retry (the plain station's calls): the device refusing every call from a sync of
//    the call on; while it refuses, reads answer from memory (the station signs with the key it
//    holds, look-ups find what the call answered, the key database's reads fail, a deletion of a
//    certificate held in memory only is refused); then it is given back and no call is made: the
//    background retry, at the library's own interval, opens the database, and the live process
//    holds what the call answered.
// These four end the process (two with a power cut) and check in a new one.
// Every row holds that:
//  - a call that answered 0 is there whole;
//  - a call that answered an error is not there at all, and no file of the folder holds its key
//    octets (a hard reset answered as pending, with the station out of service, may be either);
//  - a killed call is there whole or not at all, and when not, no file holds its key octets;
//  - the station starts and signs (once a bootstrap loaded its bundle again after a hard reset, or
//    enrolled it where it had not finished enrolling); once the device is back it signs again
//    without a restart.
// Each try runs in a child forked from this process, which itself never starts a station (so each
// child begins with one thread); a killed child's station is restarted in a second child.
#include "kov2x_sec.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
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
#include "crlve/crlve.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"
#include "lcm/local_certificate_manager.h"
#include "quern/keydb.h"
#include "scms_back_end.h"
#include "test_support.h"
#include "ssme/station_security_management_entity.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

extern "C" int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state);

namespace {

using forked::Ended;
using forked::inChild;
using forked::failedParts;
using forked::Report;
using namespace testpki;

constexpr std::uint32_t kBeforeInitialization = 0;
constexpr std::uint32_t kAuthorised = 4;
constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kPsid = 32;        // the plain station's profile
constexpr std::uint32_t kBundlePsid = 111;  // the bundle and batch stations'
constexpr int kBootstrapLimitMs = 30000;
constexpr int kRefusedBootstrapMs = 5000;  // while the device refuses: "a while"
// The background retry opens the database within this once the device is back (at its own
// interval of a second; generous for a busy machine).
constexpr int kRetryLimitMs = 20000;
// Calls that make more storage calls than this are swept at a sample of k (sampleOf).
constexpr unsigned long kWholeSweep = 12;
constexpr unsigned long kSpread = 3;  // the points of a sample between its first and last few

enum class Fault { Fail, Short, KillBefore, KillAfter, Reopen, Refuse, SyncThenCut, RefuseThenRetry };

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
    case Fault::Reopen:
        return "reopen";
    case Fault::Refuse:
        return "refuse";
    case Fault::SyncThenCut:
        return "sync-then-cut";
    case Fault::RefuseThenRetry:
        return "refuse-then-retry";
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
    case Fault::Refuse:
    case Fault::RefuseThenRetry:
        return V2X_IO_REFUSE;
    case Fault::Reopen:
    case Fault::SyncThenCut:
        return V2X_IO_FAIL;
    }
    return V2X_IO_COUNT;
}

bool kills(Fault f) { return f == Fault::KillBefore || f == Fault::KillAfter; }
bool refuses(Fault f) { return f == Fault::Refuse || f == Fault::RefuseThenRetry; }
// The faults that end in a power cut and check in a new process.
bool cuts(Fault f) { return f == Fault::Reopen || refuses(f) || f == Fault::SyncThenCut; }

// The storing calls swept: the C interface's, and through the handle's object the canonical key
// and the installation of a composite CRL.
enum class Call {
    InsertWithKeys,
    InsertWithoutKeys,
    InsertTrustAnchor,
    Delete,
    HardReset,
    Enrolment,
    BundleLoad,
    CanonicalKey,
    CrlInstallation
};

// These are not made twice in a row: no second call, no record count. After a refusing device
// is given back, the same call is made again instead.
bool once(Call c)
{
    return c == Call::HardReset || c == Call::Enrolment || c == Call::BundleLoad || c == Call::CanonicalKey ||
           c == Call::CrlInstallation;
}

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
    case Call::BundleLoad:
        return "BundleLoad";
    case Call::CanonicalKey:
        return "CanonicalKey";
    case Call::CrlInstallation:
        return "CrlInstallation";
    }
    return "?";
}

// Every record the swept calls write or delete, by the storing path it belongs to. A record that
// no path here names fails the sweep until it is listed and its path swept: a new storing path
// cannot slip past.
const std::pair<const char*, const char*> kStoringPaths[] = {
    {"cert_info_", "the certificate store: insertion, trust anchor, deletion, kept certificates"},
    {"cf:", "keys, with their handles"},
    {"cmh:", "handles"},
    {"cmh_last_handle", "handles: the highest number"},
    {"excluded_cmhs", "the excluded-handle set"},
    {"enrollment_cmh", "the enrolment handle"},
    {"sign_caterpillar_cmh", "caterpillar keys"},
    {"ecies_caterpillar_cmh", "caterpillar keys"},
    {"sign_expansion_key", "expansion keys"},
    {"ecies_expansion_key", "expansion keys"},
    {"next_dl_time", "the request's acknowledgement and the pseudonym batch"},
    {"request_hash", "the request's acknowledgement"},
    {"cert_requested", "the request's acknowledgement and the pseudonym batch"},
    {"cmi_stage_status[", "stage status (written behind)"},
    {"updated_time", "policy times (a scheduling hint, unsynced)"},
    {"lcm_state", "the lifecycle state"},
    {"cert_type", "the lifecycle's certificate type"},
    {"pseudonym_cert_zip_oer_", "the pseudonym batch"},
    {"loaded_i_list:", "the batch expansion and the i-value lists"},
    {"downloaded_i_list:", "the i-value lists"},
    {"cert_ids", "the trust list"},
    {"ctl_hash", "the trust list"},
    {"only_ctl", "the trust list's update mark (a scheduling hint, unsynced)"},
    {"rca_pem", "the proxy root"},
    {"scms_info", "the SCMS information"},
    {"crl_request_time", "the CRL request time (a scheduling hint, unsynced)"},
    {"crl_retry_count", "the CRL retry count (a scheduling hint, unsynced)"},
    {"crlve_repository_ccrl", "CRL installation"},
    {"canonical_cmh", "the canonical key"},
    {"canonical_pub_key", "the canonical key"},
    {"hard_reset_under_way", "the hard reset's mark"},
};

const char* storingPathOf(const std::string& key)
{
    for (const auto& [prefix, path] : kStoringPaths)
        if (key.rfind(prefix, 0) == 0)
            return path;
    return nullptr;
}

// What memory holds of the key database's records (mirrored_records.txt): every storing path above
// has a row, and each row names a file of the tree that holds its name, and what it does at a
// failed write, an opening after one, and a take-back. A storing path added without its row fails.
TEST(MirroredRecords, EveryStoringPathNamesWhatMirrorsIt)
{
    std::ifstream list(MIRRORED_RECORDS);
    ASSERT_TRUE(list) << MIRRORED_RECORDS;
    std::set<std::string> prefixes;
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        for (std::size_t at = 0;;) {
            const std::size_t bar = line.find(" | ", at);
            fields.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos)
                break;
            at = bar + 3;
        }
        ASSERT_EQ(fields.size(), 6u) << line;
        for (const std::string& field : fields)
            EXPECT_FALSE(field.empty()) << line;
        prefixes.insert(fields[0]);
        std::ifstream source(std::string(V2X_SOURCE_DIR) + "/" + fields[1]);
        const std::string text((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find(fields[2]), std::string::npos) << fields[1] << " does not hold " << fields[2];
    }
    for (const auto& [prefix, path] : kStoringPaths)
        EXPECT_EQ(prefixes.count(prefix), 1u) << "no row for the records " << prefix << " (" << path << ")";
}

// The records an enrolment writes that begin each storing step of it: the trust list, the proxy
// root, the request's acknowledgement, the pseudonym batch, its expansion (with the i-value list
// of the loaded weeks), the downloaded weeks and the lifecycle state. Their write and the sync
// after it are swept in every enrolment row, whatever the sample.
const char* const kEnrolmentSteps[] = {"ctl_hash",        "rca_pem",           "request_hash", "pseudonym_cert_zip_oer_",
                                       "loaded_i_list:", "downloaded_i_list:", "lcm_state"};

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

    Call callOf() const { return std::get<0>(GetParam()); }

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
    kovra::SecurityServicesPimpl& object() { return kovra::convertFromHandle(handle)->impl(); }
    std::uint32_t signingState() const { return kind == Kind::Batch ? kAuthorised : kBundleCertificate; }
    std::uint32_t psid() const { return kind == Kind::Plain ? kPsid : kBundlePsid; }
    // The bootstrap of a bundle or batch station until it signs; whether it did within the limit.
    bool bootstrapped(int limitMs = kBootstrapLimitMs)
    {
        return KOV2X_LCM_StartBootstrap(handle) == 0 &&
               v2x_test::wait_for([&] { return state() == signingState(); }, limitMs);
    }
    void bootstrap() { ASSERT_TRUE(bootstrapped()) << state(); }
    void signsAndVerifies() { c_station::signsAndVerifies(handle, psid()); }
    bool signs()
    {
        std::vector<std::uint8_t> room(4096);
        KOV2X_SEC_Buffer out{};
        return c_station::sign(handle, psid(), room, out) == 0;
    }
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
        object().ssme().certificateManager().cache().flush();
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
    // The answer to a message signed under cert.
    int verify(const CertPtr& signer)
    {
        const Bytes message = SignedDataBuilder(signer).psid(kPsid).build().oer;
        const KOV2X_SEC_Buffer in = view(message);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        if (KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr) != 0)
            return -1;
        const int code = KOV2X_SEC_Verify(handle, ctx);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code;
    }
    // Whether a message signed under cert (a root) verifies here.
    bool verifiesUnder(const CertPtr& anchor)
    {
        return verify(CertBuilder::endEntity(anchor).validity(begin, Duration::years(1)).build()) == 0;
    }

    // ---- one storing call of the row's kind: the call, and checks that it is there whole or not at all

    struct Subject {
        CertPtr cert;
        Key encryption = Key::generate(Curve::NistP256);
        Bytes crl;  // a composite CRL that revokes cert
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
    // An end entity of the CRL root's series 1 and a CRL of it that revokes it.
    Subject revoked() const
    {
        Subject s;
        s.cert = CertBuilder::endEntity(crlRoot)
                     .craca(crlRoot->hashedId3())
                     .crlSeries(1)
                     .appPermissions(std::vector<PsidSsp>{{kPsid, std::nullopt}})
                     .build();
        const CertPtr signer =
            CertBuilder::crlSigner(crlRoot)
                .appPermissions(std::vector<PsidSsp>{{kYdtCrlAid, Ssp::opaque(crlSsp(true, {1}))}})
                .build();
        s.crl = compositeCrlContents({CrlBuilder(signer).issueDate(time32Now() - 60).revoke(s.cert).build().oer});
        return s;
    }

    // `refused`: the device refuses meanwhile, a call that waits is not waited for long.
    int call(const Subject& s, bool refused = false)
    {
        switch (callOf()) {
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
            return bootstrapped(refused ? kRefusedBootstrapMs : kBootstrapLimitMs) ? 0 : 9999;
        case Call::BundleLoad:
            return KOV2X_LCM_StartBootstrap(handle);
        case Call::CanonicalKey:
        case Call::CrlInstallation:
            // the object interface answers a failure by an exception as well
            try {
                if (callOf() == Call::CrlInstallation)
                    return object().crlve().storeCompositeCrl(
                               kovra::OctStr(s.crl.data(), static_cast<kovra::OctStr::size_type>(s.crl.size())))
                               ? 0
                               : 9999;
                canonicalKey = object().lcmManager().genCanonicalKey().hexlify();
                return canonicalKey.empty() ? 9999 : 0;
            } catch (const std::exception&) {
                canonicalKey.clear();
                return 9999;
            }
        }
        return -1;
    }
    // Whether what the call stores (or deletes) is there whole: true, not at all: false; a call
    // there in part fails the test. `answered`: the canonical key a call answered with.
    bool there(const Subject& s, const std::string& answered = "")
    {
        switch (callOf()) {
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
        case Call::Enrolment:
        case Call::BundleLoad: {
            const bool enrolled = state() == signingState();
            if (enrolled)
                EXPECT_NE(activeCertificates(), "");
            return enrolled;
        }
        case Call::CanonicalKey: {
            const std::string now = object().lcmManager().getCanonicalInfo().second.hexlify();
            if (!answered.empty() && !now.empty())
                EXPECT_EQ(now, answered) << "another canonical key than the one answered";
            return !now.empty();
        }
        case Call::CrlInstallation: {
            const bool inForce = !object().crlve().crlsInForce().empty();
            EXPECT_EQ(verify(s.cert) != 0, inForce) << "the CRL in force revokes, and only it";
            return inForce;
        }
        }
        return false;
    }
    // Nothing of the call: no file of the folder holds its key octets.
    void noKeyOctets(const Subject& s)
    {
        if (callOf() != Call::InsertWithKeys)
            return;
        for (const Bytes& key : {s.signKey(), s.encKey()})
            EXPECT_EQ(filesHolding(cfg.dbPath, key), std::vector<std::string>{});
    }
    // After a restart: the station signs (after a reset, once its bundle is loaded again; a batch
    // station cut between storing a batch and expanding it, once the start's update expanded it).
    void works()
    {
        if (kind != Kind::Plain && state() != signingState())
            bootstrap();
        if (kind == Kind::Batch)
            v2x_test::wait_for([&] { return signs(); }, kBootstrapLimitMs);
        signsAndVerifies();
    }

    // While the device refuses after the call (answered `answer`), its refused sync having closed
    // the key database: what memory holds answers, and nothing answers from the database as if a
    // record were absent.
    void readsWhileClosed(int answer)
    {
        auto db = kovra::KeyDB::inst("");
        ASSERT_TRUE(db->reopenPending()) << "the refused sync left the database open";
        SCOPED_TRACE("while the device refuses");
        EXPECT_TRUE(signs()) << "the station's key, held in memory, signs";
        EXPECT_TRUE(stored(station.cert));
        const Call c = callOf();
        if (c == Call::InsertWithKeys || c == Call::InsertWithoutKeys || c == Call::InsertTrustAnchor)
            EXPECT_EQ(stored(first.cert), answer == 0);
        if (c == Call::Delete)
            EXPECT_EQ(stored(first.cert), answer != 0);
        int status = 0;
        db->get("cmh_last_handle", status);
        EXPECT_EQ(status, -1) << "a read of a record that is there, while the database is closed";
        // A deletion of a certificate held in memory only would change memory alone: refused.
        const Subject received = endEntity();
        ASSERT_EQ(verify(received.cert), 0);
        EXPECT_EQ(remove(received.cert), 9999);
    }

    // ---- the sweep

    // The prepared station: a plain one with a root and its own certificate (and for deletions
    // two end entities with their keys, for CRLs the CRL's root as a trust anchor); a bundle
    // station that loaded its bundle, or not yet for a bundle load; or a batch station of the fake
    // SCMS that never enrolled.
    void prepare()
    {
        const Call c = callOf();
        kind = c == Call::HardReset || c == Call::BundleLoad ? Kind::Bundle : c == Call::Enrolment ? Kind::Batch : Kind::Plain;
        if (kind == Kind::Batch) {
            scmsPki = v2x_fake::ScmsBackEnd::Pki::make();
            const auto& pki = v2x_fake::ScmsPki::get();
            const std::string lcmDir = dir / "lcm";
            v2x_test::make_dirs(lcmDir);
            v2x_test::write_file(lcmDir + "/root.tls", pki.file("root.pem"));
            v2x_test::write_file(lcmDir + "/brelin.json", "{\"connectionWaitTimeout\": 5}");
            cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "batch", "psids": [111]}})");
            c_station::scmsLifecycle(cfg, lcmDir);
        }
        if (kind == Kind::Bundle) {
            const auto files = testpki::BundleWriter().pseudonyms(2).appPermissions({{kBundlePsid, std::nullopt}})
                                   .write(dir / "pki");
            cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "bundle", "psids": [111]}})");
            c_station::bundleLifecycle(cfg, files);
        }
        if (c == Call::CanonicalKey) {
            cfg.lcm.canonicalInfo.activate = true;
            cfg.lcm.canonicalInfo.importCanonicalKey = false;
        }
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
        if (c == Call::Delete) {
            first = endEntity();
            second = endEntity();
        } else if (c == Call::InsertTrustAnchor) {
            first = anchor();
            second = anchor();
        } else if (c == Call::CrlInstallation) {
            first = revoked();
        } else if (kind == Kind::Plain) {
            first = endEntity();
            second = endEntity();
        }
        const Ended prepared = inChild([&](Report& report) {
            serveScms();
            start();
            if (kind == Kind::Batch || c == Call::BundleLoad) {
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
                if (c == Call::CrlInstallation) {
                    ASSERT_EQ(insert(crlRoot, {}, {}), 0);
                    ASSERT_EQ(verify(first.cert), 0);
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

    // The storage calls the first call makes without a fault (their kinds in order), the record
    // counts it leaves, and for an enrolment the storage calls that begin each of its steps.
    void measure()
    {
        restoreSnapshot();
        const Ended measured = inChild([&](Report& report) {
            serveScms();
            start();
            report.put("records", static_cast<long>(records()));
            std::mutex mutex;
            std::set<unsigned long> steps;
            std::set<std::string> written;
            kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
                if (access == kovra::KeyDB::Access::Read)
                    return kovra::KeyDB::Fate::Go;
                std::lock_guard<std::mutex> lock(mutex);
                written.insert(key);
                if (callOf() == Call::Enrolment)
                    for (const char* step : kEnrolmentSteps)
                        if (key.rfind(step, 0) == 0)
                            steps.insert(v2x_io_faults_count() + 1);
                return kovra::KeyDB::Fate::Go;
            });
            ASSERT_EQ(v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_COUNT, 0), 0);
            const int answer = call(first);
            const std::string kinds = v2x_io_faults_calls();
            report.put("calls", static_cast<long>(v2x_io_faults_disarm()));
            kovra::KeyDB::setSeam({});
            ASSERT_EQ(answer, 0);
            for (const std::string& key : written)
                EXPECT_NE(storingPathOf(key), nullptr) << "a record that no storing path of the sweep names: " << key;
            report.put("kinds", kinds + ".");
            std::string list;
            for (const unsigned long k : steps)
                list += std::to_string(k) + ",";
            report.put("steps", list + ".");
            report.put("after", static_cast<long>(records()));
            stop();
        });
        ASSERT_TRUE(measured.passed);
        calls = static_cast<unsigned long>(measured.number("calls"));
        recordsBefore = measured.number("records");
        recordsPerCall = measured.number("after") - recordsBefore;
        kinds = measured.report.at("kinds");
        kinds.pop_back();
        std::string list = measured.report.at("steps");
        list.pop_back();
        std::istringstream in(list);
        for (std::string k; std::getline(in, k, ',');) {
            // the step's first write, and the sync after it
            const unsigned long write = std::stoul(k);
            stepCalls.insert(write);
            const std::size_t sync = kinds.find('s', write - 1);
            if (sync != std::string::npos)
                stepCalls.insert(sync + 1);
        }
    }

    // After the restart: the first call (answered `answer`, -1 when killed or answered as pending)
    // and the second (answered `secondAnswer`, -1 when it was not made) are there as they answered.
    void checkAfterRestart(int answer, int secondAnswer, const std::string& answeredKey = "")
    {
        const Call c = callOf();
        const long now = once(c) ? 0 : static_cast<long>(records());
        const bool firstThere = there(first, answer == 0 ? answeredKey : "");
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
        const Call c = callOf();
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
            report.put("key", canonicalKey + ".");
            // the second call, in this process after the fault
            const int secondAnswer = once(c) ? -1 : call(second);
            report.put("second", secondAnswer);
            SCOPED_TRACE(testing::Message() << "the faulted call " << (hit != nullptr ? hit : "none") << ", the first call answered "
                                            << answer << ", the second " << secondAnswer);
            restart();
            checkAfterRestart(answer, secondAnswer, canonicalKey);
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

    // One try of a fault that ends the process and checks in a new one: the k-th storage call
    // (none for 0) fails (and with `also` the also-th as well), then the second call, then the power goes (what
    // was not synced is lost); or the device refuses from the k-th call on and is given back after
    // the call, then the second call (or the same call again, but a reset), then the process is
    // killed. False once the call makes fewer than k.
    bool tryAndCut(Fault fault, unsigned long k, unsigned long also = 0)
    {
        restoreSnapshot();
        const Call c = callOf();
        const Ended tried = inChild([&](Report& report) {
            const int failedBefore = failedParts();
            if (!refuses(fault))
                ASSERT_EQ(v2x_io_faults_track(cfg.dbPath.c_str()), 0);
            serveScms();
            start();
            if (fault == Fault::RefuseThenRetry)
                signsAndVerifies();  // the station's key is held in memory from here on
            if (armAt.empty()) {
                ASSERT_EQ(v2x_io_faults_arm(cfg.dbPath.c_str(), injected(fault), k), 0);
                v2x_io_faults_also(also);
            } else {
                // counted from the first write of that record on
                auto armed = std::make_shared<std::atomic<bool>>(false);
                kovra::KeyDB::setSeam([&, armed](kovra::KeyDB::Access access, const std::string& key) {
                    if (access != kovra::KeyDB::Access::Read && key == armAt && !armed->exchange(true)) {
                        v2x_io_faults_arm(cfg.dbPath.c_str(), injected(fault), k);
                        v2x_io_faults_also(also);
                    }
                    return kovra::KeyDB::Fate::Go;
                });
            }
            auto log = std::make_unique<quern_test::CapturedLog>(spdlog::level::err);
            int answer = call(first, refuses(fault));
            kovra::KeyDB::setSeam({});
            const unsigned long made = v2x_io_faults_count();
            const char* hit = v2x_io_faults_hit();
            if (fault == Fault::RefuseThenRetry && made >= k)
                readsWhileClosed(answer);
            if (refuses(fault))
                v2x_io_faults_release();
            v2x_io_faults_disarm();
            report.put("calls", static_cast<long>(made));
            report.put("answer", answer);
            report.put("hit", hit != nullptr ? hit : "none");
            if (made < k) {
                stop();
                return;
            }
            // A hard reset that answered a failure with its log line "Hard reset pending" (the
            // station out of service) may be found done or not by a restart.
            const bool pending = c == Call::HardReset && answer != 0 &&
                                 log->text().find("Hard reset pending") != std::string::npos;
            log.reset();
            if (pending)
                EXPECT_FALSE(signs()) << "a pending reset leaves the station out of service";
            report.put("pending", pending ? 1 : 0);
            int secondAnswer = -1;
            if (fault == Fault::RefuseThenRetry) {
                // No call: the background retry opens the database, and the live process holds
                // what the call answered.
                EXPECT_TRUE(v2x_test::wait_for([] { return !kovra::KeyDB::inst("")->reopenPending(); }, kRetryLimitMs))
                    << "the device is back: the background retry did not open the database";
                EXPECT_TRUE(signs());
                EXPECT_EQ(there(first, answer == 0 ? canonicalKey : ""), answer == 0)
                    << "the live process after the retry: the call answered " << answer;
            } else if (!once(c)) {
                secondAnswer = call(second);
            } else if (fault == Fault::Refuse && c != Call::HardReset) {
                // the device is back: the same call again, which decides what is there (a reset is
                // not made again: what its first answer said is checked)
                answer = call(first);
                EXPECT_EQ(answer, 0) << "the call made again once the device is back";
                report.put("again", answer);
            }
            report.put("second", secondAnswer);
            report.put("key", canonicalKey + ".");
            // The device back, the station signs again without a restart (once its readiness
            // followed the lifecycle; a reset station once a bootstrap loaded its bundle again:
            // the new process checks that).
            if (fault == Fault::Refuse && c != Call::HardReset)
                EXPECT_TRUE(v2x_test::wait_for([&] { return signs(); }, kBootstrapLimitMs))
                    << "the device is back: the station signs again without a restart";
            report.put("failures", failedParts() - failedBefore);
            v2x_io_faults_power_cut();  // without tracking (a refusing device): a kill alone
        });
        if (!tried.killed && tried.number("calls") >= 0 && static_cast<unsigned long>(tried.number("calls")) < k)
            return false;
        SCOPED_TRACE(testing::Message() << "call " << k << (also != 0 ? " and " + std::to_string(also) : std::string())
                                        << " (" << (tried.report.count("hit") ? tried.report.at("hit") : "?")
                                        << ") answered " << tried.number("answer") << ", the second call "
                                        << tried.number("second")
                                        << (tried.number("pending") == 1 ? ", a reset pending" : ""));
        EXPECT_TRUE(tried.killed) << "the station did not end";
        EXPECT_EQ(tried.number("failures"), 0) << "failures before the power cut (printed above)";
        const int answer = tried.number("pending") == 1
                               ? -1
                               : static_cast<int>(tried.report.count("again") ? tried.number("again") : tried.number("answer"));
        std::string key = tried.report.count("key") ? tried.report.at("key") : ".";
        key.pop_back();
        const Ended after = inChild([&](Report&) {
            serveScms();
            start();
            checkAfterRestart(answer, static_cast<int>(tried.number("second")), key);
            stop();
        });
        EXPECT_TRUE(after.passed) << "in the new process after the power cut";
        return true;
    }

    // The k to try for the faults after a failed sync: every sync of the call (a sample of them
    // for a long call, the syncs of each step of an enrolment always).
    std::vector<unsigned long> syncs() const
    {
        std::vector<unsigned long> all;
        for (std::size_t i = 0; i < kinds.size(); ++i)
            if (kinds[i] == 's')
                all.push_back(i + 1);
        std::set<unsigned long> chosen;
        for (const unsigned long k : sampleOf(all.size()))
            if (k <= all.size())
                chosen.insert(all[k - 1]);
        for (const unsigned long k : stepCalls)
            if (k <= kinds.size() && kinds[k - 1] == 's')
                chosen.insert(k);
        return {chosen.begin(), chosen.end()};
    }

    // The storage calls a call makes when its k-th fails (the calls of the opening after it).
    unsigned long callsWithFailureAt(unsigned long k)
    {
        restoreSnapshot();
        const Ended probed = inChild([&](Report& report) {
            serveScms();
            start();
            ASSERT_EQ(v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_FAIL, k), 0);
            call(first);
            report.put("calls", static_cast<long>(v2x_io_faults_disarm()));
            stop();
        });
        return probed.number("calls") > 0 ? static_cast<unsigned long>(probed.number("calls")) : 0;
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
        // The k to try. An enrolment is long (a bootstrap for each try): beside the sample, a
        // failed write and sync of each of its steps; a refusing device from the first call and
        // from each step's first write; a second fault right after the failed sync only.
        const bool enrolment = callOf() == Call::Enrolment;
        std::set<unsigned long> ks;
        if (fault == Fault::Reopen || fault == Fault::SyncThenCut) {
            const auto s = syncs();
            ks.insert(s.begin(), s.end());
            // and the power cut alone after the call answered: what it answered is on the device
            if (fault == Fault::SyncThenCut)
                ks.insert(0);
        } else if (fault == Fault::RefuseThenRetry) {
            const auto s = syncs();
            ks.insert(s.begin(), s.end());
        } else if (fault == Fault::Refuse && enrolment) {
            ks.insert(1);
            for (const unsigned long k : stepCalls)
                if (kinds[k - 1] == 'w')
                    ks.insert(k);
        } else if (fault == Fault::Refuse) {
            // from the sample's calls, and from each sync on
            const auto sample = sampleOf(calls);
            const auto s = syncs();
            ks.insert(sample.begin(), sample.end());
            ks.insert(s.begin(), s.end());
        } else {
            const auto sample = sampleOf(calls);
            ks.insert(sample.begin(), sample.end());
            if (fault == Fault::Fail)
                ks.insert(stepCalls.begin(), stepCalls.end());
        }
        for (const unsigned long k : ks) {
            SCOPED_TRACE(testing::Message() << nameOf(fault) << " at storage call " << k << " of " << calls << " ("
                                            << kinds << ")");
            if (fault == Fault::Reopen) {
                // the second fault at each call after the failed sync (those of the opening again
                // among them), a sample of them for a long call
                const unsigned long made = enrolment ? k + 2 : callsWithFailureAt(k);
                for (const unsigned long j : sampleOf(made > k ? made - k : 0))
                    if (k + j <= made)
                        tryAndCut(fault, k, k + j);
            } else if (cuts(fault) ? !tryAndCut(fault, k) : !tryAt(fault, k)) {
                break;
            }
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
    const CertPtr crlRoot = CertBuilder::root(Curve::Sm2, Standard::Ydt).validity(begin, Duration::years(10)).build();
    const Subject station = endEntity();
    Subject first;
    Subject second;
    std::string active;        // the prepared station's active certificates
    std::string canonicalKey;  // the canonical key the last call answered with, in hexadecimal

    std::string armAt;  // tryAndCut counts from the first write of this record on, when given
    unsigned long calls = 0;  // the storage calls of the first call without a fault
    std::string kinds;        // their kinds, a letter each (v2x_io_faults_calls)
    std::set<unsigned long> stepCalls;  // an enrolment's: the write and the sync beginning each step
    long recordsBefore = 0;
    long recordsPerCall = 0;
};

TEST_P(StorageFaults, AStoringCallIsThereAsItAnswered) { sweep(); }

// The hard reset's mark, whatever else writes beside it: the device refusing from the mark's sync
// on (then given back, then a kill), and the mark's sync failing once before a power cut. The reset
// answers what a new process finds, or that it is pending with the station out of service.
using ResetMark = StorageFaults;
TEST_P(ResetMark, AFailedSyncOfTheMarkIsWhatTheResetAnswered)
{
    prepare();
    if (HasFatalFailure())
        return;
    armAt = "hard_reset_under_way";
    for (const Fault fault : {Fault::Refuse, Fault::SyncThenCut}) {
        SCOPED_TRACE(nameOf(fault));
        EXPECT_TRUE(tryAndCut(fault, 2));
    }
}

// An insertion with its keys whose sync the device refuses, in a process (P1) whose station then
// ends before the device takes writes again, so that the insertion answered 9999 is left in doubt
// with P1; P1 lives on. Another process (P2) starts on the folder once the device is back, finds
// the insertion whole (its log reached the file), and the same insertion answers 0 there, already
// inserted; encryption to the certificate and decryption with its key work. P1's next start leaves
// it as P2 found it, with a line naming the folder and the insertion's records: a third process
// (P3) still finds it, as P2 answered.
using OtherProcess = StorageFaults;
TEST_P(OtherProcess, ADoubtLeftAtTheEndIsLeftAsAnotherProcessFoundIt)
{
    prepare();
    if (HasFatalFailure())
        return;
    restoreSnapshot();
    forked::Beside p1([&](Report& report, const std::function<void()>& pause) {
        start();
        std::atomic<bool> armed{false};
        kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
            // the insertion's batch, which holds the keys: its write, then its sync
            if (access == kovra::KeyDB::Access::Write && key.rfind(kovra::KeyDB::kKeyPrefix, 0) == 0 &&
                !armed.exchange(true))
                v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_REFUSE, 2);
            return kovra::KeyDB::Fate::Go;
        });
        EXPECT_EQ(call(first), 9999);
        kovra::KeyDB::setSeam({});
        EXPECT_STREQ(v2x_io_faults_hit(), "fdatasync");
        {
            quern_test::CapturedLog log(spdlog::level::critical);
            stop();
            EXPECT_NE(log.text().find("closes with 1 writes answered as failed unsettled"), std::string::npos)
                << log.text();
        }
        v2x_io_faults_release();
        v2x_io_faults_disarm();
        pause();  // P2 runs
        {
            quern_test::CapturedLog log(spdlog::level::critical);
            start();
            const std::string said = log.text();
            EXPECT_NE(said.find("opened by another process"), std::string::npos) << said;
            EXPECT_NE(said.find(cfg.dbPath), std::string::npos) << said;
        }
        report.put("there", stored(first.cert) ? 1 : 0);
        stop();
    });
    ASSERT_TRUE(p1.paused());
    const Ended p2 = inChild([&](Report&) {
        start();
        EXPECT_TRUE(stored(first.cert));
        EXPECT_EQ(call(first), 0);
        EXPECT_EQ(encryptTo(first.cert), 0);
        EXPECT_TRUE(opens(first.cert));
        stop();
    });
    EXPECT_TRUE(p2.passed);
    p1.goOn();
    const Ended ended = p1.end();
    EXPECT_TRUE(ended.passed);
    EXPECT_EQ(ended.number("there"), 1);
    const Ended p3 = inChild([&](Report&) {
        start();
        EXPECT_TRUE(stored(first.cert));
        EXPECT_EQ(encryptTo(first.cert), 0);
        EXPECT_TRUE(opens(first.cert));
        stop();
    });
    EXPECT_TRUE(p3.passed);
}

INSTANTIATE_TEST_SUITE_P(Once, OtherProcess,
                         ::testing::Values(std::make_tuple(Call::InsertWithKeys, Fault::Refuse)),
                         [](const ::testing::TestParamInfo<std::tuple<Call, Fault>>&) { return std::string("Insertion"); });

INSTANTIATE_TEST_SUITE_P(Once, ResetMark, ::testing::Values(std::make_tuple(Call::HardReset, Fault::Refuse)),
                         [](const ::testing::TestParamInfo<std::tuple<Call, Fault>>&) { return std::string("HardReset"); });

// The plain station's calls with the device refusing from each sync, then given back without a
// call.
INSTANTIATE_TEST_SUITE_P(
    PlainCallsAndTheRetry, StorageFaults,
    ::testing::Combine(::testing::Values(Call::InsertWithKeys, Call::InsertWithoutKeys, Call::InsertTrustAnchor,
                                         Call::Delete, Call::CanonicalKey, Call::CrlInstallation),
                       ::testing::Values(Fault::RefuseThenRetry)),
    [](const ::testing::TestParamInfo<std::tuple<Call, Fault>>& info) {
        std::string name = std::string(nameOf(std::get<0>(info.param))) + "_" + nameOf(std::get<1>(info.param));
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

INSTANTIATE_TEST_SUITE_P(
    EveryCallAndFault, StorageFaults,
    ::testing::Combine(::testing::Values(Call::InsertWithKeys, Call::InsertWithoutKeys, Call::InsertTrustAnchor,
                                         Call::Delete, Call::HardReset, Call::Enrolment, Call::BundleLoad,
                                         Call::CanonicalKey, Call::CrlInstallation),
                       ::testing::Values(Fault::Fail, Fault::Short, Fault::KillBefore, Fault::KillAfter,
                                         Fault::Reopen, Fault::Refuse, Fault::SyncThenCut)),
    [](const ::testing::TestParamInfo<std::tuple<Call, Fault>>& info) {
        std::string name = std::string(nameOf(std::get<0>(info.param))) + "_" + nameOf(std::get<1>(info.param));
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

}  // namespace
