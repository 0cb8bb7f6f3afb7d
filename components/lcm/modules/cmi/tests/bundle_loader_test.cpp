// The four-layer bundle loader on the real certificate store, handle store, end-entity material and
// lifecycle repository, with bundles the test PKI writes (trust lists signed with OpenSSL, SM2 keys).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "../../../../ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "cmi/bundle_loader.h"
#include "cmi/new4layer_bundle_loader.h"
#include "cmi_test_support.h"
#include "keydb_seams.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "profile/profile_cache.h"
#include "quern/keydb.h"
#include "repository/lcm_repository.h"
#include "sds/secure_data_service.h"
#include "test_support.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"

using namespace kovra;
using namespace kovra::lcm;
using ssme_test::oct;
using ssme_test::oerOf;
using ssme_test::Status;

namespace {

constexpr std::uint32_t kPsid = 111;

testpki::Bytes bytesOf(const OctStr& o) { return testpki::Bytes(o.data(), o.data() + o.size()); }

class BundleLoaderTest : public ssme_test::TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        const std::string db = ssme_test::dbPath();
        for (const auto& [rest, value] : ssme_test::keyDb()->getPrefix("cmh:"))
            ssme_test::keyDb()->del("cmh:" + rest);
        sds = std::make_unique<SecureDataService>(*ssme, db);
        sds->cmhClear();
        repository = std::make_unique<LcmRepository>(db);
        repository->deleteAll();
        ee = std::make_unique<EeCmhManager>(db, sds->cmhManager(), *ssme, 1, 3, true);
        Profile profile;
        profile.securityProfileIdentification.name = "bundle";
        profile.securityProfileIdentification.psids = {kPsid};
        profiles.add(profile);
        makeLoader();
    }
    void TearDown() override
    {
        loader.reset();
        ee.reset();
        sds->cmhClear();
        sds.reset();
        repository.reset();
        TrustTest::TearDown();
    }

    // A restart of the station: everything that holds the store goes, the store last (its pending
    // writes written), before a new store opens on the database with the objects that use it.
    void restart()
    {
        loader.reset();
        ee.reset();
        sds.reset();
        ssme.reset();
        ssme = std::make_unique<StationSecurityManagementEntity>(ssme_test::dbPath());
        sds = std::make_unique<SecureDataService>(*ssme, ssme_test::dbPath());
        ee = std::make_unique<EeCmhManager>(ssme_test::dbPath(), sds->cmhManager(), *ssme, 1, 3, true);
        makeLoader();
    }
    void makeLoader()
    {
        auto impl = std::make_unique<New4LayerBundleLoader>(*repository, *sds, *ssme, *ee, profiles, config,
                                                            StationContext{ssme_test::dbPath(), {}, {}});
        loaderImpl = impl.get();
        loader = std::make_unique<BundleLoader>(endEntity, std::move(impl));
    }
    void useTrustLists(const testpki::BundleFiles& f)
    {
        config.certBundle.extraTrcls = {{f.trclaFile, f.trclFile, f.tdclDir}};
    }
    bool load(const testpki::BundleFiles& f)
    {
        return loader->loadCertificate(f.bundlePath, config::BundleType::new4Layer, EeCertType::PSEUDONYM);
    }
    std::size_t storedKeys() const { return ssme_test::keyDb()->getPrefix(KeyDB::kKeyPrefix).size(); }
    // Handles holding a certificate and its key.
    std::set<std::uint32_t> certifiedHandles() const
    {
        std::set<std::uint32_t> out;
        for (const auto& [rest, value] : ssme_test::keyDb()->getPrefix("cmh:")) {
            const auto cmh = static_cast<std::uint32_t>(std::stoul(rest));
            if (sds->cmhGetStatus(cmh) == CmhStatus::KEY_AND_CERTIFICATE)
                out.insert(cmh);
        }
        return out;
    }
    // The handle whose certificate is c, or 0.
    std::uint32_t handleOf(const testpki::CertPtr& c) const
    {
        for (std::uint32_t cmh : certifiedHandles())
            if (bytesOf(sds->cmhGetCertificate(cmh)) == c->oer)
                return cmh;
        return 0;
    }

    config::LcmConfig config;
    ProfileCache profiles;
    cmi_test::RecordingEndEntity endEntity;
    std::unique_ptr<SecureDataService> sds;
    std::unique_ptr<LcmRepository> repository;
    std::unique_ptr<EeCmhManager> ee;
    std::unique_ptr<BundleLoader> loader;
    New4LayerBundleLoader* loaderImpl = nullptr;
};

TEST_F(BundleLoaderTest, AFourLayerBundleBecomesTheStationsSigningMaterial)
{
    for (auto standard : {testpki::Standard::Ydt, testpki::Standard::Ieee}) {
        SCOPED_TRACE(standard == testpki::Standard::Ydt ? "YD/T 3957" : "IEEE 1609.2");
        v2x_test::TempDir dir;
        const auto f = testpki::BundleWriter(standard).pseudonyms(3).appPermissions({{kPsid, std::nullopt}})
                           .write(dir.path());
        useTrustLists(f);
        const std::size_t keysBefore = storedKeys();
        const int reloads = endEntity.reloaded;

        {
            quern_test::CapturedLog log;
            ASSERT_TRUE(load(f));
            // the private keys never reach the log
            for (const auto& p : f.pseudonyms) {
                std::string hex = testpki::hex(p->key.privateKey());
                EXPECT_EQ(log.text().find(hex), std::string::npos);
                std::transform(hex.begin(), hex.end(), hex.begin(),
                               [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
                EXPECT_EQ(log.text().find(hex), std::string::npos);
            }
        }
        EXPECT_EQ(endEntity.reloaded, reloads + 1);
        EXPECT_EQ(statusOf(f.trcla), Status::Verified);
        for (const auto& c : {f.root, f.ica, f.pca})
            EXPECT_EQ(statusOf(c), Status::Verified);
        // every folder's certificate in the list, in folder order
        std::vector<std::uint64_t> ids;
        for (const auto& p : f.pseudonyms)
            ids.push_back(ssme_test::idOf(p));
        EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::EE), ids);
        // one key per certificate (the imported key is the handle's own), each handle's key the
        // certificate's
        EXPECT_EQ(storedKeys(), keysBefore + 3);
        for (const auto& p : f.pseudonyms) {
            const std::uint32_t cmh = handleOf(p);
            ASSERT_NE(cmh, 0u);
            EXPECT_EQ(statusOf(p), Status::Verified);
            const auto exported = getCrypto()->exportPrivateKey(sds->cmhGetKeyId(cmh));
            EXPECT_EQ(bytesOf(exported), p->key.privateKey());
        }
        // the end-entity material signs with them once it reloads
        ee->loadCmhFromDb(0);
        const std::uint32_t signing = ee->getCmh(kPsid, 0);
        EXPECT_TRUE(std::any_of(f.pseudonyms.begin(), f.pseudonyms.end(),
                                [&](const auto& p) { return handleOf(p) == signing; }));
        sds->cmhClear();
        ee = std::make_unique<EeCmhManager>(ssme_test::dbPath(), sds->cmhManager(), *ssme, 1, 3, true);
        makeLoader();
    }
}

// Certificates of the bundle that received messages brought into the store first (memory only)
// are kept by the load as the others are: a store started again on the database holds them all.
// The ids of the bundle's pseudonym certificates are synced when the load answers, and a load
// whose ids cannot be written answers a failure.
TEST_F(BundleLoaderTest, ALoadWhoseIdsCannotBeWrittenFails)
{
    v2x_test::TempDir dir;
    const auto f = testpki::BundleWriter(testpki::Standard::Ydt).pseudonyms(2).appPermissions({{kPsid, std::nullopt}})
                       .write(dir.path());
    useTrustLists(f);
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Write && key.find("cert_ids") != std::string::npos
                   ? kovra::KeyDB::Fate::Fail
                   : kovra::KeyDB::Fate::Go;
    });
    const bool loaded = load(f);
    kovra::KeyDB::setSeam({});
    EXPECT_FALSE(loaded);
    EXPECT_TRUE(repository->getDownloadedCertIds(DownloadedCertType::EE).empty());

    std::vector<std::string> events;
    {
        quern_test::WriteLog log;
        ASSERT_TRUE(load(f));
        events = log.events();
    }
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::EE).size(), 2u);
    const auto ids = std::find_if(events.rbegin(), events.rend(),
                                  [](const std::string& e) { return e.find("cert_ids") != std::string::npos; });
    ASSERT_NE(ids, events.rend());
    EXPECT_NE(std::find(events.rbegin(), ids, std::string("sync")), ids);
}

TEST_F(BundleLoaderTest, CertificatesReceivedBeforeTheLoadAreKept)
{
    v2x_test::TempDir dir;
    const auto f = testpki::BundleWriter().pseudonyms(2).appPermissions({{kPsid, std::nullopt}}).write(dir.path());
    useTrustLists(f);
    add({f.ica, f.pca, f.pseudonyms[0], f.pseudonyms[1]});
    ASSERT_TRUE(load(f));
    restart();
    for (const auto& c : {f.root, f.ica, f.pca, f.pseudonyms[0], f.pseudonyms[1]})
        EXPECT_EQ(ssme->getCertificateInfo(ssme_test::idOf(c)).resultCode, Status::Verified) << testpki::hex(c->oer);
}

TEST_F(BundleLoaderTest, TrustListsThatDoNotVerifyInstallNothing)
{
    v2x_test::TempDir good, bad, other;
    const auto ok = testpki::BundleWriter().write(good.path());
    const auto broken = testpki::BundleWriter().corruptTrcl().corruptTdcl().write(bad.path());
    const auto stranger = testpki::BundleWriter().write(other.path());

    // a TRCL whose signer is not a trusted certificate (another TRCLA is)
    loaderImpl->loadTrcl(stranger.trclaFile, ok.trclFile, config::BundleType::new4Layer);
    EXPECT_EQ(statusOf(stranger.trcla), Status::Verified);
    EXPECT_EQ(statusOf(ok.root), Status::CertificateNotFound);

    // a TRCL whose signature fails: the TRCLA named by the configuration is trusted, no root is
    loaderImpl->loadTrcl(broken.trclaFile, broken.trclFile, config::BundleType::new4Layer);
    EXPECT_EQ(statusOf(broken.trcla), Status::Verified);
    EXPECT_EQ(statusOf(broken.root), Status::CertificateNotFound);

    // the good TRCL: its root trusted
    loaderImpl->loadTrcl(ok.trclaFile, ok.trclFile, config::BundleType::new4Layer);
    EXPECT_EQ(statusOf(ok.root), Status::Verified);
    // a TDCL of the good chain whose signature fails stays skipped (its CAs would verify)
    const std::string badTdcl = bad / "tdcl-of-good-chain";
    testpki::writeFile(badTdcl + "/TDCL.oer",
                       testpki::TrustListBuilder::pkiCtl(ok.trcla).certificates({ok.ica, ok.pca}).corruptSignature()
                           .build().oer);
    loaderImpl->loadTdcl(badTdcl, config::BundleType::new4Layer);
    EXPECT_EQ(statusOf(ok.ica), Status::CertificateNotFound);
    EXPECT_EQ(statusOf(ok.pca), Status::CertificateNotFound);

    // the good TDCL: its CAs verified in list order
    loaderImpl->loadTdcl(ok.tdclDir, config::BundleType::new4Layer);
    EXPECT_EQ(statusOf(ok.ica), Status::Verified);
    EXPECT_EQ(statusOf(ok.pca), Status::Verified);

    // a load goes on past lists that fail: the bundle's own folders carry the chain
    useTrustLists(broken);
    EXPECT_TRUE(load(broken));
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::EE).size(), 2u);
}

// A TDCL that verifies may still list certificates whose own chain fails: those are stored for
// the check and taken out again; the others of the list stay verified.
TEST_F(BundleLoaderTest, TdclCertificatesWhoseChainFailsAreDeleted)
{
    v2x_test::TempDir dir;
    const auto ok = testpki::BundleWriter().seed("tdcl-chain").write(dir.path());
    loaderImpl->loadTrcl(ok.trclaFile, ok.trclFile, config::BundleType::new4Layer);
    ASSERT_EQ(statusOf(ok.root), Status::Verified);
    const auto strangerRoot = testpki::CertBuilder::root(testpki::Curve::Sm2, testpki::Standard::Ydt).build();
    const auto underStranger = testpki::CertBuilder::ca(strangerRoot).name("stranger-ca").build();
    const auto badSignature = testpki::CertBuilder::ca(ok.ica).name("forged-ca").corruptSignature().build();
    const std::string tdcl = dir / "tdcl-with-bad-members";
    testpki::writeFile(tdcl + "/TDCL.oer", testpki::TrustListBuilder::pkiCtl(ok.trcla)
                                               .certificates({ok.ica, underStranger, badSignature, ok.pca})
                                               .build()
                                               .oer);
    loaderImpl->loadTdcl(tdcl, config::BundleType::new4Layer);
    EXPECT_EQ(statusOf(ok.ica), Status::Verified);
    EXPECT_EQ(statusOf(ok.pca), Status::Verified);
    EXPECT_EQ(statusOf(underStranger), Status::CertificateNotFound);
    EXPECT_EQ(statusOf(badSignature), Status::CertificateNotFound);
}

// A TDCL certificate whose chain fails is let go, and goes only when the list brought it in: one
// that another call stored, before the list or while it is checked, stays, also after a restart.
TEST_F(BundleLoaderTest, TdclCertificatesStoredByAnotherCallStay)
{
    v2x_test::TempDir dir;
    const auto ok = testpki::BundleWriter().seed("tdcl-kept").write(dir.path());
    loaderImpl->loadTrcl(ok.trclaFile, ok.trclFile, config::BundleType::new4Layer);
    ASSERT_EQ(statusOf(ok.root), Status::Verified);
    const auto strangerRoot = testpki::CertBuilder::root(testpki::Curve::Sm2, testpki::Standard::Ydt).build();
    for (const bool meanwhile : {false, true}) {
        SCOPED_TRACE(meanwhile ? "stored while the list is checked" : "stored before the list");
        const auto stored = testpki::CertBuilder::ca(strangerRoot).name(meanwhile ? "meanwhile" : "before").build();
        const auto onlyListed = testpki::CertBuilder::ca(strangerRoot).name("listed").build();
        const std::string tdcl = dir / (meanwhile ? "tdcl-meanwhile" : "tdcl-before");
        testpki::writeFile(tdcl + "/TDCL.oer",
                           testpki::TrustListBuilder::pkiCtl(ok.trcla).certificates({stored, onlyListed}).build().oer);
        std::uint64_t storedId = 0;
        if (!meanwhile)
            storedId = ssme->addCertificate(oerOf(stored), false, true);
        {
            // the other call runs on a thread of its own when the list finds the chain failing
            quern_test::OnLogLine midway("Verification failed for certificate ID", [&] {
                if (meanwhile) {
                    std::thread other([&] { storedId = ssme->addCertificate(oerOf(stored), false, true); });
                    other.join();
                }
            });
            loaderImpl->loadTdcl(tdcl, config::BundleType::new4Layer);
            ASSERT_TRUE(midway.fired());
        }
        ASSERT_EQ(storedId, ssme_test::idOf(stored));
        EXPECT_EQ(statusOf(onlyListed), Status::CertificateNotFound);
        EXPECT_NE(statusOf(stored), Status::CertificateNotFound);
        restart();
        EXPECT_NE(statusOf(stored), Status::CertificateNotFound);
    }
}

// A pseudonym folder that fails after its certificate was attached (no PSID is configured to sign
// its test message with) lets go of it, unless another call stored it meanwhile: a handle with that
// certificate and its key, made on another thread while the folder is checked, keeps both, also
// after a restart. The folder's own key is never written.
TEST_F(BundleLoaderTest, ACertificateStoredBesideAFailingFolderStays)
{
    v2x_test::TempDir dir;
    const auto f = testpki::BundleWriter().seed("beside").pseudonyms(1).appPermissions({{kPsid, std::nullopt}})
                       .write(dir.path());
    const testpki::CertPtr& cert = f.pseudonyms[0];
    useTrustLists(f);
    const std::size_t keys = storedKeys();
    std::uint32_t storedBeside = 0;
    {
        ProfileCache noPsid;
        New4LayerBundleLoader failing(*repository, *sds, *ssme, *ee, noPsid, config,
                                      StationContext{ssme_test::dbPath(), {}, {}});
        quern_test::OnLogLine midway(
            "Not found psid in ProfileCache",
            [&] {
                std::thread beside([&] {
                    const std::uint32_t cmh = sds->cmhNew();
                    if (sds->cmhStoreKeyPair(cmh, PubkeyAlgorithmType::ecsigSm2256withSm3, oct(cert->key.privateKey()),
                                             {}) &&
                        sds->cmhStoreCertificate(cmh, oerOf(cert), PrivateKeyTransformation::NONE))
                        storedBeside = cmh;
                });
                beside.join();
            },
            spdlog::level::debug);
        EXPECT_FALSE(failing.loadPseudonymCert(f.bundlePath, config::BundleType::new4Layer));
        ASSERT_TRUE(midway.fired());
    }
    ASSERT_NE(storedBeside, 0u);
    const auto kept = [&] {
        EXPECT_EQ(certifiedHandles(), std::set<std::uint32_t>{storedBeside});
        EXPECT_NE(statusOf(cert), Status::CertificateNotFound);
        EXPECT_TRUE(sds->cmhManager().cmhHasPrivateKey(storedBeside));
        EXPECT_EQ(storedKeys(), keys + 1);  // the other call's key
    };
    kept();
    restart();
    kept();
}

// The front: the folder and the bundle type are checked first (nothing read, nothing reloaded),
// then the certificate type picks the loader, and the station's handles are reloaded after every
// dispatched load, failed ones included.
TEST_F(BundleLoaderTest, TheFrontChecksThePathAndTypeAndDispatchesByCertificateType)
{
    class RecordingLoader : public BundleLoaderImpl {
    public:
        explicit RecordingLoader(std::vector<std::string>& calls) : calls(calls) {}
        bool loadPseudonymCert(const std::string& path, config::BundleType) override
        {
            calls.push_back("pseudonym " + path);
            return true;
        }
        bool loadApplicationCert(const std::string& path, config::BundleType) override
        {
            calls.push_back("application " + path);
            return true;
        }
        std::vector<std::string>& calls;
    };
    v2x_test::TempDir dir;
    const std::string folder = dir.path();
    const std::string file = dir / "a-file";
    testpki::writeFile(file, {1});
    using config::BundleType;
    struct Case {
        const char* what;
        std::string path;
        BundleType type;
        EeCertType certType;
        bool result;
        std::vector<std::string> calls;
        bool reloads;
    };
    const std::vector<Case> cases = {
        {"missing folder", dir / "missing", BundleType::new4Layer, EeCertType::PSEUDONYM, false, {}, false},
        {"a file", file, BundleType::new4Layer, EeCertType::PSEUDONYM, false, {}, false},
        {"ghs", folder, BundleType::ghs, EeCertType::PSEUDONYM, false, {}, false},
        {"tta", folder, BundleType::tta, EeCertType::PSEUDONYM, false, {}, false},
        {"pseudonym", folder, BundleType::new4Layer, EeCertType::PSEUDONYM, true, {"pseudonym " + folder}, true},
        {"pseudonym, default type", folder, BundleType::defaultLayout, EeCertType::PSEUDONYM, true,
         {"pseudonym " + folder}, true},
        {"application", folder, BundleType::new4Layer, EeCertType::APPLICATION, true, {"application " + folder}, true},
        {"identification", folder, BundleType::new4Layer, EeCertType::IDENTIFICATION, false, {}, true},
        {"none", folder, BundleType::new4Layer, EeCertType::NONE, false, {}, true},
        {"enrolment", folder, BundleType::new4Layer, EeCertType::ENROLLMENT, false, {}, true},
        {"beyond the types", folder, BundleType::new4Layer, static_cast<EeCertType>(9), false, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> calls;
        BundleLoader front(endEntity, std::make_unique<RecordingLoader>(calls));
        const int reloads = endEntity.reloaded;
        EXPECT_EQ(front.loadCertificate(c.path, c.type, c.certType), c.result);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(endEntity.reloaded, reloads + (c.reloads ? 1 : 0));
    }
    // this profile's own loaders: the default layout and application certificates load nothing
    const auto f = testpki::BundleWriter().seed("front").write(dir / "bundle");
    useTrustLists(f);
    const int reloads = endEntity.reloaded;
    EXPECT_FALSE(loader->loadCertificate(f.bundlePath, BundleType::defaultLayout, EeCertType::PSEUDONYM));
    EXPECT_FALSE(loader->loadCertificate(f.bundlePath, BundleType::new4Layer, EeCertType::APPLICATION));
    EXPECT_EQ(endEntity.reloaded, reloads + 2);
    EXPECT_EQ(statusOf(f.root), Status::CertificateNotFound);
    EXPECT_TRUE(repository->getDownloadedCertIds(DownloadedCertType::EE).empty());
    EXPECT_TRUE(loader->findBundleCertWithIvalue(f.bundlePath, BundleType::new4Layer, 7).empty());
}

TEST_F(BundleLoaderTest, PseudonymFolderRules)
{
    v2x_test::TempDir dir;
    const auto f = testpki::BundleWriter().seed("folders").pseudonyms(0).appPermissions({{kPsid, std::nullopt}})
                       .write(dir.path());
    const auto extra = testpki::CertBuilder::pseudonym(f.pca).appPermissions({{{kPsid, std::nullopt}}}).build();
    const std::string folder = f.dutDir() + "/x";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, testpki::Bytes>> files;
        bool loads;
    };
    const testpki::Bytes cert = extra->oer, key = extra->key.privateKey();
    const std::vector<Case> cases = {
        {"empty folder", {}, false},
        {"certificate alone", {{"cert.oer", cert}}, false},
        {"three files", {{"cert.oer", cert}, {"key.privatekey", key}, {".hidden", {1}}}, false},
        {"no key file", {{"cert.oer", cert}, {"key.bin", key}}, false},
        {"two key files", {{"a.txt", key}, {"b.privatekey", key}}, false},
        {"empty key file", {{"cert.oer", cert}, {"key.txt", {}}}, false},
        {"key file sorting first", {{"a.txt", key}, {"z_cert.oer", cert}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        v2x_test::make_dirs(folder);
        for (const auto& [name, data] : c.files)
            testpki::writeFile(folder + "/" + name, data);
        const std::size_t keys = storedKeys();
        const auto handles = certifiedHandles();
        EXPECT_EQ(load(f), c.loads);
        if (!c.loads) {
            EXPECT_EQ(storedKeys(), keys);
            EXPECT_EQ(certifiedHandles(), handles);
            EXPECT_TRUE(repository->getDownloadedCertIds(DownloadedCertType::EE).empty());
        } else {
            EXPECT_NE(handleOf(extra), 0u);
            EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::EE),
                      std::vector<std::uint64_t>{ssme_test::idOf(extra)});
        }
    }
}

// A folder that fails takes back only what it added: a later folder holding the first one's
// certificate with a key that is not its own fails, and the first handle keeps its certificate.
TEST_F(BundleLoaderTest, AFailingFolderLeavesTheCertificatesItFound)
{
    v2x_test::TempDir dir;
    const auto f = testpki::BundleWriter().seed("twice").pseudonyms(1).appPermissions({{kPsid, std::nullopt}})
                       .write(dir.path());
    testpki::Cert again = *f.pseudonyms[0];
    again.key = testpki::Key::generate(testpki::Curve::Sm2);
    testpki::writePseudonymFolder(f.dutDir() + "/zz", again);
    useTrustLists(f);
    const std::size_t keys = storedKeys();

    EXPECT_FALSE(load(f));
    EXPECT_NE(handleOf(f.pseudonyms[0]), 0u);
    EXPECT_EQ(statusOf(f.pseudonyms[0]), Status::Verified);
    EXPECT_EQ(storedKeys(), keys + 1);
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::EE),
              std::vector<std::uint64_t>{ssme_test::idOf(f.pseudonyms[0])});
}

TEST_F(BundleLoaderTest, ACertificateThatDoesNotVerifyIsTakenBack)
{
    v2x_test::TempDir dir;
    const auto f = testpki::BundleWriter().seed("foreign").pseudonyms(1).appPermissions({{kPsid, std::nullopt}})
                       .write(dir.path());
    // a second folder whose certificate chains to a root the station does not trust
    const auto foreignRoot = testpki::CertBuilder::root(testpki::Curve::Sm2, testpki::Standard::Ydt).build();
    const auto foreignPca = testpki::CertBuilder::ca(foreignRoot).build();
    const auto foreign = testpki::CertBuilder::pseudonym(foreignPca).appPermissions({{{kPsid, std::nullopt}}}).build();
    testpki::writePseudonymFolder(f.dutDir() + "/zz", *foreign);
    ASSERT_TRUE(ssme->addCertificate(oerOf(foreignPca), false, false));
    const std::size_t keys = storedKeys();

    EXPECT_FALSE(load(f));
    EXPECT_EQ(ssme_test::TrustTest::statusOf(foreign), Status::CertificateNotFound);
    EXPECT_EQ(handleOf(foreign), 0u);
    // the first folder stays loaded and listed
    EXPECT_NE(handleOf(f.pseudonyms[0]), 0u);
    EXPECT_EQ(storedKeys(), keys + 1);
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::EE),
              std::vector<std::uint64_t>{ssme_test::idOf(f.pseudonyms[0])});
}

// A certificate under the bundle's own, trusted CA whose CA signature is broken: it is refused and
// taken back, and the folders before it stay.
TEST_F(BundleLoaderTest, ACertificateWithABrokenIssuerSignatureIsTakenBack)
{
    v2x_test::TempDir dir;
    const auto f = testpki::BundleWriter().seed("broken").pseudonyms(1).appPermissions({{kPsid, std::nullopt}})
                       .write(dir.path());
    const auto broken =
        testpki::CertBuilder::pseudonym(f.pca).appPermissions({{{kPsid, std::nullopt}}}).corruptSignature().build();
    testpki::writePseudonymFolder(f.dutDir() + "/zz", *broken);
    useTrustLists(f);
    const std::size_t keys = storedKeys();

    EXPECT_FALSE(load(f));
    EXPECT_EQ(statusOf(broken), Status::CertificateNotFound);
    EXPECT_EQ(handleOf(broken), 0u);
    EXPECT_NE(handleOf(f.pseudonyms[0]), 0u);
    EXPECT_EQ(storedKeys(), keys + 1);
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::EE),
              std::vector<std::uint64_t>{ssme_test::idOf(f.pseudonyms[0])});
}

}  // namespace

// A second load over the handles of the first (a reload after lost records finds them) replaces them:
// one handle and one key per certificate, never two.
TEST_F(BundleLoaderTest, ALoadOverAnEarlierOneNeverHoldsACertificateTwice)
{
    v2x_test::TempDir dir;
    const auto f = testpki::BundleWriter().seed("again").pseudonyms(2).appPermissions({{kPsid, std::nullopt}})
                       .write(dir.path());
    useTrustLists(f);
    const std::size_t keysBefore = storedKeys();
    ASSERT_TRUE(load(f));
    const auto first = certifiedHandles();
    ASSERT_EQ(first.size(), 2u);

    ASSERT_TRUE(load(f));
    EXPECT_EQ(certifiedHandles().size(), 2u);
    EXPECT_EQ(storedKeys(), keysBefore + 2);
    for (const auto& p : f.pseudonyms) {
        const std::uint32_t cmh = handleOf(p);
        ASSERT_NE(cmh, 0u);
        EXPECT_EQ(first.count(cmh), 0u);  // the new load's own handle
    }
    ee->loadCmhFromDb(0);
    EXPECT_EQ(ee->getEeCmhs(kPsid).size(), 2u);
    EXPECT_EQ(repository->getDownloadedCertIds(DownloadedCertType::EE),
              (std::vector<std::uint64_t>{ssme_test::idOf(f.pseudonyms[0]), ssme_test::idOf(f.pseudonyms[1])}));
}

// Files that are no bundle: no pseudonym folder at all, and files far beyond any certificate or trust
// list, which are refused before they are read whole.
TEST_F(BundleLoaderTest, AnEmptyOrHugeBundleDoesNotLoad)
{
    constexpr std::uintmax_t kHuge = 100u << 20;
    struct Case {
        const char* what;
        std::function<void(const testpki::BundleFiles&)> spoil;
        const char* logged;
    } cases[] = {
        {"no pseudonym folder", [](const testpki::BundleFiles& f) { std::filesystem::remove_all(f.pseudonymFolders.at(0)); },
         "No pseudonym certificate folder"},
        {"a huge root certificate file",
         [&](const testpki::BundleFiles& f) {
             v2x_test::write_file(f.bundlePath + "/rootca/zz.oer", "");
             std::filesystem::resize_file(f.bundlePath + "/rootca/zz.oer", kHuge);
         },
         "longer than"},
        {"a huge pseudonym certificate file",
         [&](const testpki::BundleFiles& f) {
             std::filesystem::resize_file(f.pseudonymFolders.at(0) + "/cert.oer", kHuge);
         },
         "longer than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        v2x_test::TempDir dir;
        const auto f = testpki::BundleWriter().seed("spoilt").pseudonyms(1).appPermissions({{kPsid, std::nullopt}})
                           .write(dir.path());
        c.spoil(f);
        const auto handles = certifiedHandles();
        quern_test::CapturedLog log(spdlog::level::warn);
        EXPECT_FALSE(load(f));
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        EXPECT_EQ(certifiedHandles(), handles);
    }
}
