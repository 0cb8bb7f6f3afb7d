// The C interface in this process over a ready station: every call it refuses leaves the key
// database as it was (each record, by key and value), and so do the calls whose crypto material
// serves one message only: signing with the caller's certificate and key, encryption (its data
// key) and decryption (the data key it recovers). A private key that served one call is in no
// file of the database folder, also after a restart; what an insertion reports stored is there
// after the restart, also for a certificate that a received message brought into the store first.
// Messages are signed and verified while an insertion or deletion is in its device write, and
// insertions and deletions of one certificate from several threads leave what a restart finds.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "c_buffer_view.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "facade_config_support.h"
#include "keydb_seams.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/secure_message.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/keydb.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"
#include "test_support.hpp"
#include "testpki/testpki.hpp"
#include "v2xbase/v2xbase.h"
#include "zel_config/config_holder.h"

extern "C" int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state);

namespace {

using namespace testpki;

constexpr int kFailure = 9999;
constexpr int kNoCertificate = 4000;  // encryption to a recipient the station does not hold
constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kPsid = 32;  // the configuration's profile

using Records = std::map<std::string, std::string>;

kovra::OctStr octets(const Bytes& b) { return kovra::OctStr(b.data(), static_cast<kovra::OctStr::size_type>(b.size())); }

// The files under folder whose octets hold `needle`.
std::vector<std::string> filesHolding(const std::string& folder, const Bytes& needle)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes octets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (std::search(octets.begin(), octets.end(), needle.begin(), needle.end()) != octets.end())
            out.push_back(entry.path().filename().string());
    }
    return out;
}

class RefusedCalls : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
        ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
        ASSERT_EQ(KOV2X_TEST_SetLifecycleState(handle, kBundleCertificate), 0);
        ASSERT_EQ(insert(root, {}, {}), 0);
        ASSERT_EQ(insert(station, station->key.privateKey(), stationEncryption.privateKey()), 0);
    }
    void TearDown() override
    {
        kovra::KeyDB::setSeam({});
        kovra::KeyDB::setSyncObserver({});
        if (handle != nullptr) {
            EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        }
    }
    // Power off and on again over the same station.
    void restart()
    {
        ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        handle = nullptr;
        ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
        ASSERT_EQ(KOV2X_TEST_SetLifecycleState(handle, kBundleCertificate), 0);
    }

    // Every record of the key database, once the certificate store has written what it holds.
    Records records()
    {
        kovra::convertFromHandle(handle)->impl().ssme().certificateManager().cache().flush();
        return kovra::KeyDB::inst(cfg.dbPath)->getPrefix("");
    }
    int insert(const CertPtr& cert, const Bytes& signKey, const Bytes& encKey)
    {
        const KOV2X_SEC_Buffer c = view(cert->oer);
        const KOV2X_SEC_Buffer s = view(signKey);
        const KOV2X_SEC_Buffer e = view(encKey);
        return KOV2X_SEC_InsertCertificate(handle, &c, &s, &e);
    }
    int signWith(const CertPtr& cert, const Bytes& key, std::uint32_t psid, std::uint32_t sender, std::uint32_t room)
    {
        const KOV2X_SEC_Buffer in = view(payload);
        const KOV2X_SEC_Buffer c = view(cert->oer);
        const KOV2X_SEC_Buffer k = view(key);
        KOV2X_SEC_SetBuffer(&out, output, room);
        return KOV2X_SEC_Sign_CertAndKey(handle, &in, psid, sender, &c, &k, &out);
    }
    int encrypt(const Bytes& recipient, std::uint8_t* data, std::uint32_t room)
    {
        KOV2X_SEC_Buffer id = view(recipient);
        KOV2X_SEC_BufferList recipients{};
        KOV2X_SEC_SetBufferList(&recipients, &id, 1);
        const KOV2X_SEC_Buffer in = view(payload);
        KOV2X_SEC_SetBuffer(&out, data, room);
        return KOV2X_SEC_Encrypt(handle, &recipients, &in, &out);
    }
    int decrypt(const Bytes& message, std::uint8_t* data, std::uint32_t room)
    {
        const KOV2X_SEC_Buffer in = view(message);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        EXPECT_EQ(KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr), 0);
        KOV2X_SEC_SetBuffer(&out, data, room);
        const int code = KOV2X_SEC_Decrypt(handle, ctx, &out);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code;
    }
    // The plaintext of a message decrypted into output, empty when it does not decrypt.
    Bytes opened(const Bytes& message)
    {
        return decrypt(message, output, sizeof output) == 0 ? Bytes(output, output + out.length) : Bytes{};
    }
    // A received message: parsed and verified; the verification's result.
    int receive(const Bytes& message)
    {
        const KOV2X_SEC_Buffer in = view(message);
        KOV2X_SEC_SecMsgCtx ctx = 0;
        KOV2X_SEC_SecMsgSummary summary;
        EXPECT_EQ(KOV2X_SEC_Parse(handle, &in, &ctx, &summary, nullptr), 0);
        const int code = KOV2X_SEC_Verify(handle, ctx);
        KOV2X_SEC_DeleteSecMsgCtx(&ctx);
        return code;
    }
    // The certificates stored under the HashedId8 of cert.
    std::vector<Bytes> storedUnder(const CertPtr& cert)
    {
        const Bytes id = cert->hashedId8();
        const KOV2X_SEC_Buffer in = view(id);
        KOV2X_SEC_BufferList list{};
        std::vector<Bytes> found;
        if (KOV2X_SEC_GetCertificateFromId(handle, &in, &list) != 0)
            return found;
        for (std::uint32_t i = 0; i < list.count; ++i)
            found.emplace_back(list.items[i].data, list.items[i].data + list.items[i].length);
        KOV2X_SEC_DeleteBufferList(&list);
        return found;
    }
    CertPtr endEntity(const Key& encryption) const
    {
        return CertBuilder::endEntity(root)
            .validity(start, Duration::years(1))
            .encryptionKey(encryption, SymmAlg::Aes128Ccm)
            .build();
    }

    v2x_test::TempDir dir{"refused_calls"};
    std::string conf = dir / "zel.conf";
    kovra::config::SecurityServicesConfig cfg = facade_test::softwareConfig(dir.path());
    void* handle = nullptr;

    const Time32 start = time32Now() - 86400;
    const CertPtr root = CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build();
    const Key stationEncryption = Key::generate(Curve::NistP256);
    const CertPtr station = endEntity(stationEncryption);
    const Bytes payload = bytes("for one message");
    std::uint8_t output[2048] = {};
    KOV2X_SEC_Buffer out{};
};

TEST_F(RefusedCalls, LeaveTheKeyDatabaseAsItWas)
{
    // Certificates the station has never seen, each with a key of its own.
    const Key otherEncryption = Key::generate(Curve::NistP256);
    const CertPtr other = CertBuilder::endEntity(root)
                              .validity(start, Duration::years(1))
                              .encryptionKey(otherEncryption, SymmAlg::Aes128Ccm)
                              .build();
    const CertPtr forgedRoot = CertBuilder::root(Curve::NistP256).corruptSignature().build();
    const Bytes zeros(32, 0);
    const Bytes wrongKey = Key::generate(Curve::NistP256).privateKey();
    const Bytes noKey;

    // The sizes of what is made, and the messages to open.
    ASSERT_EQ(signWith(station, station->key.privateKey(), kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output), 0);
    const std::uint32_t signedSize = out.length;
    ASSERT_EQ(encrypt(station->hashedId8(), output, sizeof output), 0);
    const std::uint32_t encryptedSize = out.length;
    const Bytes secret = bytes("secret");
    const Bytes toStation =
        EncryptedDataBuilder().plaintext(unsecuredData(Standard::Ieee, secret)).to(Recipient::certificate(station)).build().oer;
    const Bytes signedInside =
        EncryptedDataBuilder().plaintext(SignedDataBuilder(station).build().oer).to(Recipient::certificate(station)).build().oer;
    const Bytes toOther = EncryptedDataBuilder().to(Recipient::certificate(other)).build().oer;

    struct Row {
        const char* what;
        std::function<int()> call;
        int code;
    };
    const Row rows[] = {
        {"anchor whose self-signature does not verify", [&] { return insert(forgedRoot, noKey, noKey); }, kFailure},
        {"signing key of 32 zero bytes", [&] { return insert(other, zeros, noKey); }, kFailure},
        {"encryption key of 32 zero bytes after a good signing key",
         [&] { return insert(other, other->key.privateKey(), zeros); }, kFailure},
        {"signing key that is not the certificate's", [&] { return insert(other, wrongKey, noKey); }, kFailure},
        {"encryption key that is not the certificate's",
         [&] { return insert(other, other->key.privateKey(), wrongKey); }, kFailure},

        {"signing with a key that is not the certificate's",
         [&] { return signWith(other, wrongKey, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output); }, 3004},
        {"signing with a key of 32 zero bytes",
         [&] { return signWith(other, zeros, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output); }, 3000},
        {"signing for a PSID without profile",
         [&] { return signWith(other, other->key.privateKey(), 77, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output); },
         3021},
        {"signing unsecured with a certificate",
         [&] { return signWith(other, other->key.privateKey(), kPsid, KOV2X_SEC_SENDER_UNSECURED, sizeof output); },
         3010},
        {"signing into one byte too little room",
         [&] { return signWith(other, other->key.privateKey(), kPsid, KOV2X_SEC_SENDER_CERTIFICATE, signedSize - 1); },
         kFailure},
        {"signing with the caller's certificate and key",
         [&] { return signWith(other, other->key.privateKey(), kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output); },
         0},

        {"encryption without an output buffer", [&] { return encrypt(station->hashedId8(), nullptr, sizeof output); },
         kFailure},
        {"encryption into one byte too little room",
         [&] { return encrypt(station->hashedId8(), output, encryptedSize - 1); }, kFailure},
        {"encryption to a certificate the store does not hold",
         [&] { return encrypt(other->hashedId8(), output, sizeof output); }, 4000},
        {"encryption to a certificate without an encryption key",
         [&] { return encrypt(root->hashedId8(), output, sizeof output); }, 4002},
        {"encryption", [&] { return encrypt(station->hashedId8(), output, sizeof output); }, 0},

        {"decryption into one byte too little room",
         [&] { return decrypt(toStation, output, static_cast<std::uint32_t>(secret.size() - 1)); }, kFailure},
        {"decryption without an output buffer", [&] { return decrypt(toStation, nullptr, sizeof output); }, kFailure},
        {"decryption of signed data inside", [&] { return decrypt(signedInside, output, sizeof output); }, 7004},
        {"decryption of a message to another station", [&] { return decrypt(toOther, output, sizeof output); }, 7000},
        {"decryption", [&] { return decrypt(toStation, output, sizeof output); }, 0},
    };
    // What reaches the key database, from any thread: nothing, not even a deletion of a record
    // that was never written.
    std::mutex mutex;
    std::vector<std::string> written;
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        if (access != kovra::KeyDB::Access::Read) {
            std::lock_guard<std::mutex> lock(mutex);
            written.push_back(key);
        }
        return kovra::KeyDB::Fate::Go;
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Records before = records();
        written.clear();
        EXPECT_EQ(row.call(), row.code);
        const Records after = records();
        EXPECT_EQ(after.size(), before.size());
        EXPECT_EQ(after, before);
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(written, std::vector<std::string>{});
    }
    kovra::KeyDB::setSeam({});
    // The station's own material still serves.
    EXPECT_EQ(decrypt(toStation, output, sizeof output), 0);
    EXPECT_EQ(Bytes(output, output + out.length), secret);
    const KOV2X_SEC_Buffer in = view(payload);
    KOV2X_SEC_SetBuffer(&out, output, sizeof output);
    EXPECT_EQ(KOV2X_SEC_Sign(handle, &in, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &out), 0);
}

// Nothing of a message's encryption outlives it: a thousand of them leave every record as it was.
TEST_F(RefusedCalls, AThousandEncryptionsKeepNothing)
{
    const Records before = records();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(encrypt(station->hashedId8(), output, sizeof output), 0) << i;
    const Records after = records();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(after, before);
}

// A key that served one call stays in memory: signing with the caller's certificate and key, and
// insertions refused for a key or for their certificate, write it to no file of the database folder. The key of an
// insertion that is kept is written, and the same search finds it.
TEST_F(RefusedCalls, AKeyLentForOneCallIsInNoFile)
{
    const Key otherEncryption = Key::generate(Curve::NistP256);
    const CertPtr other = endEntity(otherEncryption);
    const Bytes otherKey = other->key.privateKey();
    const Bytes wrongKey = Key::generate(Curve::NistP256).privateKey();
    ASSERT_EQ(signWith(other, otherKey, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output), 0);
    ASSERT_EQ(signWith(other, wrongKey, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output), 3004);
    ASSERT_EQ(insert(other, wrongKey, {}), kFailure);
    ASSERT_EQ(insert(other, otherKey, wrongKey), kFailure);
    {
        // An insertion whose certificate the key database refuses to store is refused before its
        // key is written.
        kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
            return access == kovra::KeyDB::Access::Write && key.rfind("cert_info_hashed_id:", 0) == 0
                       ? kovra::KeyDB::Fate::Fail
                       : kovra::KeyDB::Fate::Go;
        });
        const int inserted = insert(other, otherKey, {});
        kovra::KeyDB::setSeam({});
        ASSERT_EQ(inserted, kFailure);
    }

    const auto checkFiles = [&] {
        for (const Bytes& key : {otherKey, wrongKey})
            EXPECT_EQ(filesHolding(cfg.dbPath, key), std::vector<std::string>{});
        EXPECT_NE(filesHolding(cfg.dbPath, station->key.privateKey()), std::vector<std::string>{});
    };
    checkFiles();
    restart();
    checkFiles();
    EXPECT_EQ(storedUnder(other), std::vector<Bytes>{});
    EXPECT_EQ(signWith(other, otherKey, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output), 0);
}

// A certificate the store held in memory only because a received message carried it (verified or
// not) is kept by its insertion like one never seen: after a restart it is found by its HashedId8,
// messages are encrypted to it, and one encrypted to it before the restart decrypts.
TEST_F(RefusedCalls, AnInsertedCertificateSurvivesARestartWhateverBroughtItFirst)
{
    struct Row {
        const char* name;
        bool received;
        bool corrupt;
        int verified;
    };
    const Row rows[] = {
        {"never seen", false, false, 0},
        {"in a message that verified", true, false, 0},
        {"in a message whose signature fails", true, true, KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Key encryption = Key::generate(Curve::NistP256);
        const CertPtr cert = endEntity(encryption);
        if (row.received)
            ASSERT_EQ(receive(SignedDataBuilder(cert).corruptSignature(row.corrupt).build().oer), row.verified);
        ASSERT_EQ(insert(cert, cert->key.privateKey(), encryption.privateKey()), 0);
        const Bytes secret = bytes(std::string("sent before the restart, ") + row.name);
        const Bytes sealed = EncryptedDataBuilder()
                                 .plaintext(unsecuredData(Standard::Ieee, secret))
                                 .to(Recipient::certificate(cert))
                                 .build()
                                 .oer;
        ASSERT_EQ(opened(sealed), secret);

        restart();
        EXPECT_EQ(storedUnder(cert), std::vector<Bytes>{cert->oer});
        EXPECT_EQ(encrypt(cert->hashedId8(), output, sizeof output), 0);
        EXPECT_EQ(opened(sealed), secret);
    }
}

// A call that brings a certificate into the store for itself (signing with the caller's
// certificate and key, an insertion refused for its key) never takes away what another call kept
// meanwhile: an insertion of that certificate that answered 0 beside it is there, also after a
// restart. The insertion runs at a point of the other call forced by a seam: its first read of the
// handle numbers (for an insertion refused, while it holds the certificate already), or the
// hand-over of its signed message (while it holds it). Insertions of one certificate run one after
// the other: the second starts there on a thread of its own and ends after the first.
TEST_F(RefusedCalls, AnInsertionBesideACallWithTheSameCertificateStays)
{
    enum class At { HandleNumberRead, HandOver };
    struct Row {
        const char* name;
        bool anchor;  // the certificate is a new root, inserted as a trust anchor
        At at;
        std::function<void(const CertPtr&, const std::function<void()>& insertion)> beside;
        bool insertion = false;  // the call beside is an insertion of the same certificate
    };
    const Bytes wrongKey = Key::generate(Curve::NistP256).privateKey();
    const Row rows[] = {
        {"signing with the certificate and its key", false, At::HandleNumberRead,
         [&](const CertPtr& cert, const std::function<void()>&) {
             EXPECT_EQ(signWith(cert, cert->key.privateKey(), kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output), 0);
         }},
        {"signing with the certificate and its key, the insertion at the hand-over", false, At::HandOver,
         [&](const CertPtr& cert, const std::function<void()>& insertion) {
             const kovra::SignResult signedOnce = kovra::convertFromHandle(handle)->sign(
                 kPsid, octets(payload), octets(cert->oer), octets(cert->key.privateKey()),
                 kovra::SenderType::CERTIFICATE, [&](const kovra::OctStr&) {
                     insertion();
                     return true;
                 });
             EXPECT_EQ(signedOnce.resultCode, 0u);
         }},
        {"an insertion refused for its signing key", false, At::HandleNumberRead,
         [&](const CertPtr& cert, const std::function<void()>&) { EXPECT_EQ(insert(cert, wrongKey, {}), kFailure); },
         true},
        {"signing with the root and its key", true, At::HandleNumberRead,
         [&](const CertPtr& cert, const std::function<void()>&) {
             signWith(cert, cert->key.privateKey(), kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Key encryption = Key::generate(Curve::NistP256);
        const CertPtr cert = row.anchor ? CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build()
                                        : endEntity(encryption);
        int inserted = -1;
        const auto insertion = [&] {
            inserted = row.anchor ? insert(cert, {}, {}) : insert(cert, cert->key.privateKey(), encryption.privateKey());
        };
        const std::thread::id caller = std::this_thread::get_id();
        bool ran = false;
        std::thread later;
        if (row.at == At::HandleNumberRead) {
            kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
                if (!ran && access == kovra::KeyDB::Access::Read && key == "cmh_last_handle" &&
                    std::this_thread::get_id() == caller) {
                    ran = true;
                    if (row.insertion)
                        later = std::thread(insertion);
                    else
                        insertion();
                }
                return kovra::KeyDB::Fate::Go;
            });
        }
        row.beside(cert, insertion);
        if (later.joinable())
            later.join();
        kovra::KeyDB::setSeam({});
        ASSERT_EQ(inserted, 0);

        // An end entity under the new root, for the anchor.
        const CertPtr issued = CertBuilder::endEntity(cert).validity(start, Duration::years(1)).build();
        const auto kept = [&] {
            EXPECT_EQ(storedUnder(cert), std::vector<Bytes>{cert->oer});
            if (row.anchor)
                EXPECT_EQ(receive(SignedDataBuilder(issued).build().oer), 0);
            else
                EXPECT_EQ(encrypt(cert->hashedId8(), output, sizeof output), 0);
        };
        kept();
        restart();
        kept();
    }
}

// An insertion cut off at any of its writes, by a failing device or by a power cut, leaves nothing
// of itself: the records as they were and no key octets in any file of the database folder, also
// after a restart.
TEST_F(RefusedCalls, AnInsertionCutOffAtAnyWriteLeavesNothing)
{
    // The writes of one insertion, from any thread.
    std::vector<std::string> writes;
    {
        const Key encryption = Key::generate(Curve::NistP256);
        const CertPtr cert = endEntity(encryption);
        std::mutex mutex;
        kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
            std::lock_guard<std::mutex> lock(mutex);
            if (access != kovra::KeyDB::Access::Read)
                writes.push_back(key);
            return kovra::KeyDB::Fate::Go;
        });
        ASSERT_EQ(insert(cert, cert->key.privateKey(), encryption.privateKey()), 0);
        records();
        kovra::KeyDB::setSeam({});
    }
    ASSERT_FALSE(writes.empty());
    for (std::size_t k = 0; k < writes.size(); ++k) {
        for (const kovra::KeyDB::Fate fate : {kovra::KeyDB::Fate::Fail, kovra::KeyDB::Fate::Lose}) {
            SCOPED_TRACE(testing::Message() << (fate == kovra::KeyDB::Fate::Fail ? "failing" : "cut before")
                                            << " write " << k << " (" << writes[k] << ")");
            const Key encryption = Key::generate(Curve::NistP256);
            const CertPtr cert = endEntity(encryption);
            const Bytes keys[] = {cert->key.privateKey(), encryption.privateKey()};
            const Records before = records();
            kovra::KeyDB::setSeam(quern_test::cutOffAt(k, fate));
            const int answer = insert(cert, keys[0], keys[1]);
            if (fate == kovra::KeyDB::Fate::Fail) {
                kovra::KeyDB::setSeam({});
                EXPECT_EQ(answer, kFailure);
            } else {
                // Nothing from the cut on reaches the disk, the process's stop included.
                KOV2X_SEC_Deinitialize(handle);
                handle = nullptr;
                kovra::KeyDB::setSeam({});
                ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
                ASSERT_EQ(KOV2X_TEST_SetLifecycleState(handle, kBundleCertificate), 0);
            }
            const auto asBefore = [&] {
                const Records now = records();
                EXPECT_EQ(now.size(), before.size());
                EXPECT_EQ(now, before);
                for (const Bytes& key : keys)
                    EXPECT_EQ(filesHolding(cfg.dbPath, key), std::vector<std::string>{});
            };
            asBefore();
            restart();
            asBefore();
        }
    }
}

// A certificate with both keys, as the station holds it: found by its HashedId8, a signing and a
// decryption handle with their keys, messages encrypted to it and decrypted.
struct Whole {
    bool found;
    std::size_t signing;
    std::size_t decryption;
    bool keys;
    int encrypted;
    Bytes opened;
    bool operator==(const Whole&) const = default;
};

void PrintTo(const Whole& w, std::ostream* os)
{
    *os << "{found " << w.found << ", signing " << w.signing << ", decryption " << w.decryption << ", keys "
        << w.keys << ", encrypt " << w.encrypted << ", opened " << w.opened.size() << " octets}";
}

// A deletion (by the certificate's id or by the certificate itself) that fails at any of its
// writes (a failing device) or is cut off by a power cut there leaves the certificate whole: its
// records, keys and handles in the database, and in memory, also after a restart; a later deletion
// of it is done and is gone after a restart.
TEST_F(RefusedCalls, ADeletionCutOffAtAnyWriteLeavesTheCertificateWhole)
{
    const auto deleteById = [&](const CertPtr& cert) {
        const Bytes id = cert->hashedId8();
        const KOV2X_SEC_Buffer in = view(id);
        return KOV2X_SEC_DeleteCertificate(handle, &in);
    };
    // The writes of one deletion.
    std::vector<std::string> writes;
    {
        const Key encryption = Key::generate(Curve::NistP256);
        const CertPtr cert = endEntity(encryption);
        ASSERT_EQ(insert(cert, cert->key.privateKey(), encryption.privateKey()), 0);
        records();
        quern_test::WriteLog log;
        ASSERT_EQ(deleteById(cert), 0);
        records();
        for (const std::string& event : log.events())
            if (event != "sync")
                writes.push_back(event);
    }
    ASSERT_GE(writes.size(), 6u);  // two keys, two handles, the certificate's two records
    for (std::size_t k = 0; k < writes.size(); ++k) {
        for (const kovra::KeyDB::Fate fate : {kovra::KeyDB::Fate::Fail, kovra::KeyDB::Fate::Lose}) {
            SCOPED_TRACE(testing::Message() << (fate == kovra::KeyDB::Fate::Fail ? "failing" : "cut before")
                                            << " write " << k << " (" << writes[k] << ")");
            const Key encryption = Key::generate(Curve::NistP256);
            const CertPtr cert = endEntity(encryption);
            ASSERT_EQ(insert(cert, cert->key.privateKey(), encryption.privateKey()), 0);
            ASSERT_EQ(encrypt(cert->hashedId8(), output, sizeof output), 0);
            const Bytes sealed(output, output + out.length);
            const auto whole = [&] {
                auto& impl = kovra::convertFromHandle(handle)->impl();
                const kovra::OctStr id = octets(cert->hashedId8());
                const auto signing = impl.eeCmhManager().getSignCmhFromHashedId8(id);
                const auto decryption = impl.eeCmhManager().getDecryptCmhFromHashedId8(id);
                bool keys = !signing.empty() && !decryption.empty();
                for (const auto& set : {signing, decryption})
                    for (const std::uint32_t cmh : set)
                        keys = keys && impl.sds().cmhManager().cmhHasPrivateKey(cmh);
                const bool found = storedUnder(cert) == std::vector<Bytes>{cert->oer};
                const int encrypted = encrypt(cert->hashedId8(), output, sizeof output);
                return Whole{found, signing.size(), decryption.size(), keys, encrypted, opened(sealed)};
            };
            const Whole expected{true, 1, 1, true, 0, payload};
            ASSERT_EQ(whole(), expected);
            const Records before = records();
            kovra::KeyDB::setSeam(quern_test::cutOffAt(k, fate));
            const int answer = deleteById(cert);
            if (fate == kovra::KeyDB::Fate::Fail) {
                kovra::KeyDB::setSeam({});
                EXPECT_EQ(answer, kFailure);
                EXPECT_EQ(whole(), expected);
                // by the certificate itself alike
                kovra::KeyDB::setSeam(quern_test::cutOffAt(k, fate));
                const KOV2X_SEC_Buffer itself = view(cert->oer);
                EXPECT_EQ(KOV2X_SEC_DeleteCertificate(handle, &itself), kFailure);
                kovra::KeyDB::setSeam({});
                EXPECT_EQ(whole(), expected);
            } else {
                // Nothing from the cut on reaches the disk, the process's stop included.
                KOV2X_SEC_Deinitialize(handle);
                handle = nullptr;
                kovra::KeyDB::setSeam({});
                ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
                ASSERT_EQ(KOV2X_TEST_SetLifecycleState(handle, kBundleCertificate), 0);
            }
            EXPECT_EQ(records(), before);
            restart();
            EXPECT_EQ(records(), before);
            EXPECT_EQ(whole(), expected);

            ASSERT_EQ(deleteById(cert), 0);
            const Whole gone{false, 0, 0, false, kNoCertificate, Bytes{}};
            EXPECT_EQ(whole(), gone);
            restart();
            EXPECT_EQ(whole(), gone);
        }
    }
}

// A deletion leaves nothing of the certificate in the database: after a restart every record is as
// before its insertion (but the highest handle number, which never goes back).
TEST_F(RefusedCalls, ADeletedCertificateIsGoneAfterARestart)
{
    const Key encryption = Key::generate(Curve::NistP256);
    const CertPtr cert = endEntity(encryption);
    const auto withoutHighest = [&] {
        Records now = records();
        now.erase("cmh_last_handle");
        return now;
    };
    const Records before = withoutHighest();
    ASSERT_EQ(insert(cert, cert->key.privateKey(), encryption.privateKey()), 0);
    ASSERT_NE(withoutHighest(), before);
    const Bytes id = cert->hashedId8();
    const KOV2X_SEC_Buffer in = view(id);
    ASSERT_EQ(KOV2X_SEC_DeleteCertificate(handle, &in), 0);
    EXPECT_EQ(withoutHighest(), before);
    restart();
    EXPECT_EQ(withoutHighest(), before);
    EXPECT_EQ(storedUnder(cert), std::vector<Bytes>{});
    EXPECT_EQ(encrypt(cert->hashedId8(), output, sizeof output), kNoCertificate);
    EXPECT_EQ(KOV2X_SEC_DeleteCertificate(handle, &in), kFailure);
}

// A deletion of a certificate runs under the certificate's claim: started while an insertion of it
// is stopped at its first read of the handle numbers, it does not end before the insertion, and then
// finds the handles the insertion made: the certificate is gone whole (no handle or key record of
// it), here and after a restart.
TEST_F(RefusedCalls, ADeletionBesideAnInsertionOfItsCertificateWaitsForIt)
{
    const Key encryption = Key::generate(Curve::NistP256);
    const CertPtr cert = endEntity(encryption);
    const auto withoutHighest = [&] {
        Records now = records();
        now.erase("cmh_last_handle");
        return now;
    };
    const Records before = withoutHighest();
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> started{false};
    std::atomic<bool> ended{false};
    bool waited = false;
    int deleted = -1;
    std::thread deletion;
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        if (std::this_thread::get_id() != caller || access != kovra::KeyDB::Access::Read || key != "cmh_last_handle" ||
            started.exchange(true))
            return kovra::KeyDB::Fate::Go;
        deletion = std::thread([&] {
            const Bytes id = cert->hashedId8();
            const KOV2X_SEC_Buffer in = view(id);
            deleted = KOV2X_SEC_DeleteCertificate(handle, &in);
            ended = true;
        });
        // A deletion that does not wait ends in far less on the busiest machine.
        for (int i = 0; i < 200 && !ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waited = !ended;
        return kovra::KeyDB::Fate::Go;
    });
    EXPECT_EQ(insert(cert, cert->key.privateKey(), encryption.privateKey()), 0);
    ASSERT_TRUE(started.load());
    deletion.join();
    kovra::KeyDB::setSeam({});
    EXPECT_TRUE(waited) << "the deletion ended while an insertion of its certificate was under way";
    EXPECT_EQ(deleted, 0);
    const auto gone = [&] {
        EXPECT_EQ(withoutHighest(), before);
        EXPECT_EQ(storedUnder(cert), std::vector<Bytes>{});
        EXPECT_EQ(encrypt(cert->hashedId8(), output, sizeof output), kNoCertificate);
    };
    gone();
    restart();
    gone();
}

// Signing with the caller's certificate and key is decided by them, not by what the store holds of
// that certificate at the moment: another thread deleting and inserting it meanwhile changes no
// answer.
TEST_F(RefusedCalls, SigningWithTheCallersCertificateBesideItsDeletionAndInsertion)
{
    const Key encryption = Key::generate(Curve::NistP256);
    const CertPtr cert = endEntity(encryption);
    const Bytes key = cert->key.privateKey();
    ASSERT_EQ(insert(cert, key, encryption.privateKey()), 0);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread churn([&] {
        const Bytes id = cert->hashedId8();
        const KOV2X_SEC_Buffer in = view(id);
        while (!done) {
            EXPECT_EQ(KOV2X_SEC_DeleteCertificate(handle, &in), 0);
            EXPECT_EQ(insert(cert, key, encryption.privateKey()), 0);
            ++rounds;
        }
    });
    // The churn is under way before the first signature (bounded: a stalled thread fails above).
    for (int wait = 0; rounds == 0 && wait < 60000; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    constexpr int kSignatures = 150;
    std::map<int, int> answers;
    for (int i = 0; i < kSignatures; ++i)
        ++answers[signWith(cert, key, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output)];
    done = true;
    churn.join();
    EXPECT_EQ(answers, (std::map<int, int>{{0, kSignatures}})) << rounds << " deletions and insertions beside";
}

// What a call answers as stored is on the device before the answer, as a unit that loses power at
// any moment needs it: the call's last write to the key database is followed by a sync of the
// database's log before the call returns.
TEST_F(RefusedCalls, WhatACallReportsStoredIsSyncedBeforeItAnswers)
{
    const Key encryption = Key::generate(Curve::NistP256);
    const CertPtr cert = endEntity(encryption);
    const CertPtr anchor = CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build();
    const Bytes id = cert->hashedId8();
    struct Row {
        const char* name;
        std::function<int()> call;
    };
    const Row rows[] = {
        {"an insertion with keys", [&] { return insert(cert, cert->key.privateKey(), encryption.privateKey()); }},
        {"a trust anchor's insertion", [&] { return insert(anchor, {}, {}); }},
        {"a deletion",
         [&] {
             const KOV2X_SEC_Buffer in = view(id);
             return KOV2X_SEC_DeleteCertificate(handle, &in);
         }},
    };
    std::mutex mutex;
    std::vector<std::string> events;
    kovra::KeyDB::setSeam([&](kovra::KeyDB::Access access, const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex);
        if (access != kovra::KeyDB::Access::Read)
            events.push_back(key);
        return kovra::KeyDB::Fate::Go;
    });
    kovra::KeyDB::setSyncObserver([&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("sync");
    });
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.clear();
        }
        ASSERT_EQ(row.call(), 0);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_FALSE(events.empty());
        const auto lastWrite = std::find_if(events.rbegin(), events.rend(), [](const std::string& e) { return e != "sync"; });
        ASSERT_NE(lastWrite, events.rend());
        EXPECT_NE(lastWrite, events.rbegin()) << "nothing synced after " << *lastWrite;
    }
    kovra::KeyDB::setSeam({});
    kovra::KeyDB::setSyncObserver({});
}

// A received message is parsed and verified, and a message signed with the caller's certificate
// and key, while a storing call is stopped in its device write: neither waits for the device.
TEST_F(RefusedCalls, MessagesAreSignedAndVerifiedWhileAStoringCallWrites)
{
    const CertPtr known = endEntity(Key::generate(Curve::NistP256));
    const CertPtr callers = endEntity(Key::generate(Curve::NistP256));
    const Bytes callersKey = callers->key.privateKey();
    ASSERT_EQ(receive(SignedDataBuilder(known).build().oer), 0);
    ASSERT_EQ(signWith(callers, callers->key.privateKey(), kPsid, KOV2X_SEC_SENDER_CERTIFICATE, sizeof output), 0);
    const Key deletedEncryption = Key::generate(Curve::NistP256);
    const CertPtr deleted = endEntity(deletedEncryption);
    ASSERT_EQ(insert(deleted, deleted->key.privateKey(), deletedEncryption.privateKey()), 0);
    const Key insertedEncryption = Key::generate(Curve::NistP256);
    const CertPtr inserted = endEntity(insertedEncryption);
    const CertPtr anchor = CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build();
    const Bytes deletedId = deleted->hashedId8();
    struct Row {
        const char* name;
        std::function<int()> call;
    };
    const Row rows[] = {
        {"an insertion with keys",
         [&] { return insert(inserted, inserted->key.privateKey(), insertedEncryption.privateKey()); }},
        {"a trust anchor's insertion", [&] { return insert(anchor, {}, {}); }},
        {"a deletion",
         [&] {
             const KOV2X_SEC_Buffer in = view(deletedId);
             return KOV2X_SEC_DeleteCertificate(handle, &in);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int answer = -1;
        // A signer met before, one met now, and the caller's certificate and key.
        const CertPtr fresh = endEntity(Key::generate(Curve::NistP256));
        std::uint8_t signedOut[2048];
        const bool inTime = quern_test::returnsBesideHeldWrite(
            [&] { answer = row.call(); },
            [&] {
                EXPECT_EQ(receive(SignedDataBuilder(known).build().oer), 0);
                EXPECT_EQ(receive(SignedDataBuilder(fresh).build().oer), 0);
                const KOV2X_SEC_Buffer in = view(payload);
                const KOV2X_SEC_Buffer c = view(callers->oer);
                const KOV2X_SEC_Buffer k = view(callersKey);
                KOV2X_SEC_Buffer result;
                KOV2X_SEC_SetBuffer(&result, signedOut, sizeof signedOut);
                EXPECT_EQ(KOV2X_SEC_Sign_CertAndKey(handle, &in, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &c, &k, &result),
                          0);
            },
            "cert_info_hashed_id:");
        EXPECT_TRUE(inTime) << "a message waited for the device write";
        EXPECT_EQ(answer, 0);
    }
    EXPECT_EQ(storedUnder(inserted), std::vector<Bytes>{inserted->oer});
    EXPECT_EQ(storedUnder(deleted), std::vector<Bytes>{});
    restart();
    EXPECT_EQ(storedUnder(inserted), std::vector<Bytes>{inserted->oer});
    EXPECT_EQ(storedUnder(anchor), std::vector<Bytes>{anchor->oer});
    EXPECT_EQ(storedUnder(deleted), std::vector<Bytes>{});
}

// One certificate inserted with its keys and deleted by several threads at once, while messages
// carrying it are received: each answer is one a sequence of the same calls could give, and what
// the station holds at the end (certificate and handles together, or neither) is what a restart
// finds.
TEST_F(RefusedCalls, OneCertificateInsertedAndDeletedFromSeveralThreads)
{
    const Key encryption = Key::generate(Curve::NistP256);
    const CertPtr cert = endEntity(encryption);
    const Bytes key = cert->key.privateKey();
    const Bytes id = cert->hashedId8();
    constexpr int kRounds = 12;
    std::mutex mutex;
    std::map<std::string, int> unexpected;  // answers by call
    const auto note = [&](const char* call, int code) {
        std::lock_guard<std::mutex> lock(mutex);
        ++unexpected[std::string(call) + " " + std::to_string(code)];
    };
    const Bytes encKey = encryption.privateKey();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0) {
                    if (const int code = insert(cert, key, encKey); code != 0)
                        note("insertion", code);
                } else {
                    const KOV2X_SEC_Buffer in = view(id);
                    if (const int code = KOV2X_SEC_DeleteCertificate(handle, &in); code != 0 && code != kFailure)
                        note("deletion", code);
                }
            }
        });
    // A message parsed just before a deletion finds no certificate at its verification (6001).
    std::thread receiving([&] {
        for (int i = 0; i < 2 * kRounds; ++i)
            if (const int code = receive(SignedDataBuilder(cert).build().oer); code != 0 && code != 6001)
                note("verification", code);
    });
    for (auto& thread : threads)
        thread.join();
    receiving.join();
    EXPECT_EQ(unexpected, (std::map<std::string, int>{}));
    // Stored, with its keys, or gone but for what the received messages brought.
    const bool stored = kovra::convertFromHandle(handle)->impl().ssme().certificateManager().cache().isPersistent(
        kovra::v2x_base::convertHashedId8ToInt(octets(id)));
    const Bytes secret = bytes("to the certificate");
    const Bytes toCert =
        EncryptedDataBuilder().plaintext(unsecuredData(Standard::Ieee, secret)).to(Recipient::certificate(cert)).build().oer;
    EXPECT_EQ(opened(toCert), stored ? secret : Bytes{});
    restart();
    EXPECT_EQ(storedUnder(cert), stored ? std::vector<Bytes>{cert->oer} : std::vector<Bytes>{});
    EXPECT_EQ(opened(toCert), stored ? secret : Bytes{});
    // Whatever was left, the station stores and removes it again.
    ASSERT_EQ(insert(cert, key, encryption.privateKey()), 0);
    const KOV2X_SEC_Buffer in = view(id);
    EXPECT_EQ(KOV2X_SEC_DeleteCertificate(handle, &in), 0);
    restart();
    EXPECT_EQ(storedUnder(cert), std::vector<Bytes>{});
}

}  // namespace
