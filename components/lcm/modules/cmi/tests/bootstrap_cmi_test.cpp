// The bootstrap test mode: every job of the lifecycle answered from the bootstrap folder and the
// built-in answers of the test authority, parsed and applied on the normal road (signatures checked by
// the real preprocessor and verifier against the test PKI's chain).
#include "cmi/bootstrap_cmi.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "../../../../ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "cert_util/ivalue_handler.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "cmi_pki_support.h"
#include "profile/profile_cache.h"
#include "quern/keydb.h"
#include "quern/time_util.h"
#include "quern/zip_manager.h"
#include "repository/lcm_repository.h"
#include "station_services_fixture.h"
#include "test_support.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"

using namespace kovra;
using namespace kovra::lcm;
using ssme_test::oct;
using ssme_test::oerOf;

namespace {

const testpki::BootstrapAuthority& authority() { return testpki::bootstrapAuthority(); }

// A built-in answer as the source text of bootstrap_test_authority.cpp holds it (96 hexadecimal
// digits a line): what to paste there when the test authority changes.
std::string sourceTextOf(const testpki::Bytes& answer)
{
    const std::string hex = testpki::hex(answer);
    std::string text;
    for (std::size_t at = 0; at < hex.size(); at += 96)
        text += "    \"" + hex.substr(at, 96) + "\"\n";
    return text;
}

// Runs jobs on an interface and waits for their responses (replayed on a scheduler worker).
class Jobs : public cmi_test::Responses {
public:
    CmiResponse run(Cmi& cmi, std::uint32_t service, CmiStage stage)
    {
        const std::size_t before = count();
        EXPECT_TRUE(cmi.requestCmiJob(service, stage).empty());
        return waitFor(before, std::chrono::seconds(30));
    }
};

class BootstrapCmiTest : public ssme_test::TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        Scheduler::getInstance().setThreadPoolSize(2);
        Scheduler::getInstance().start();
        const std::string db = ssme_test::dbPath();
        repository = std::make_unique<LcmRepository>(db);
        repository->deleteAll();
        iValues().clearIList(IValueType::LOADED);
        iValues().clearIList(IValueType::DOWNLOADED);
        // the station trusts the test authority's root (a bootstrap CTL comes unauthenticated)
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(authority().root)), AddTrustAnchorResult::Stored);
        road = std::make_unique<cmi_test::RoadSecureData>(*ssme);
        keyModule = std::make_unique<cmi_test::ButterflyKeyModule>(*ssme, db, keys, endEntity);

        config.lcmBasePath = dir.path();
        config.bootstrapTest.loadBundle = true;
        config.bootstrapTest.loadBundleKey = true;
        config.bootstrapTest.path = {"boot", "ctl.oer", "certs"};
        v2x_test::make_dirs(certDir());
        cmi = std::make_unique<BootstrapCmi>(*repository, config, profiles, *road, *ssme, endEntity, crls);
        jobs.attach(*cmi);
    }
    void TearDown() override
    {
        cmi.reset();
        keyModule.reset();
        Scheduler::getInstance().stop(100);
        road.reset();
        repository.reset();
        TrustTest::TearDown();
    }

    IValueHandler& iValues() { return IValueHandler::instance(*KeyDB::inst(ssme_test::dbPath())); }
    std::string certDir() const { return dir / "boot/certs"; }

    CmiResponse run(std::uint32_t service, CmiStage stage) { return jobs.run(*cmi, service, stage); }

    // The test authority's batch of i-value i for the station's butterfly keys, as a zip archive.
    testpki::Bytes batchOf(std::uint16_t i, const std::string& extraMember = "")
    {
        const testpki::Time32 now = testpki::time32Now();
        auto batch = testpki::pseudonymBatch(
            testpki::CertBuilder::pseudonym(authority().pca).validity(now - 3600, testpki::Duration::hours(169)),
            authority().aca, keys, i, 20, now + 7 * 86400, testpki::Bytes(8, 0xB0), now);
        ZipManager zip;
        for (const auto& e : batch)
            zip.addFile(e.name, oct(e.data));
        if (!extraMember.empty())
            zip.addFile(extraMember, OctStr{1});
        return cmi_test::bytesOf(zip.saveToMem());
    }

    v2x_test::TempDir dir{"bootstrap"};
    config::LcmConfig config;
    ProfileCache profiles;
    cmi_test::RecordingEndEntity endEntity;
    cmi_test::RecordingCrls crls;
    std::unique_ptr<cmi_test::RoadSecureData> road;
    std::unique_ptr<LcmRepository> repository;
    std::unique_ptr<BootstrapCmi> cmi;
    testpki::ButterflyKeys keys{testpki::Key::generate(testpki::Curve::Sm2),
                                testpki::unhex("0f0e0d0c0b0a09080706050403020100"),
                                testpki::Key::generate(testpki::Curve::Sm2),
                                testpki::unhex("00010203040506070809101112131415")};
    std::unique_ptr<cmi_test::ButterflyKeyModule> keyModule;
    Jobs jobs;
};

TEST_F(BootstrapCmiTest, EveryJobRunsFromTheBootstrapFiles)
{
    // the built-in answers are the test authority's (made with OpenSSL by the test PKI); a failure
    // prints the authority's answer as the new source text
    EXPECT_EQ(cmi_test::bytesOf(cmi->loadBundleData(0xB000)), authority().raAck)
        << "kRaAck =\n" << sourceTextOf(authority().raAck);
    EXPECT_EQ(cmi_test::bytesOf(cmi->loadBundleData(0xD000)), authority().crlResponse)
        << "kCrlResponse =\n" << sourceTextOf(authority().crlResponse);
    EXPECT_EQ(cmi_test::bytesOf(cmi->loadBundleData(0xD000)), authority().crlResponse);
    const int keyLoads = endEntity.bundleKeysLoaded;

    testpki::writeFile(dir / "boot/ctl.oer", authority().ctl);
    CmiResponse r = run(0xA000, CmiStage::ENROLL);
    EXPECT_EQ(r.serviceId, 0xA000u);
    EXPECT_EQ(r.resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(statusOf(authority().ca), ssme_test::Status::Verified);
    EXPECT_EQ(statusOf(authority().pca), ssme_test::Status::Verified);

    r = run(0xB000, CmiStage::REQUEST_CERTIFICATE);
    EXPECT_EQ(r.resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(endEntity.bundleKeysLoaded, keyLoads + 1);
    EXPECT_TRUE(repository->isCertRequested());
    EXPECT_EQ(cmi_test::bytesOf(repository->getRequestHash()), testpki::Bytes(testpki::unhex("b0b1b2b3b4b5b6b7")));

    // the batch of the i-value to download, beside a file whose name merely contains its name
    const std::uint16_t i = iValues().getToBeDownloadedIValue();
    testpki::writeFile(certDir() + "/" + fmt::format("1{:x}.zip", i), testpki::bytes("not a batch"));
    testpki::writeFile(certDir() + "/" + fmt::format("Batch_{:X}.ZIP", i), batchOf(i));
    r = run(0xC000, CmiStage::DOWNLOAD_CERTIFICATE);
    EXPECT_EQ(r.resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(endEntity.loaded, (std::vector<std::uint32_t>{i}));
    EXPECT_EQ(iValues().readIList(IValueType::DOWNLOADED).count(i), 1u);

    r = run(0xD000, CmiStage::UPDATE_CRL);
    EXPECT_EQ(r.resultCode, LcmResultCode::SUCCESS);
    ASSERT_EQ(crls.stored.size(), 1u);
    testpki::Decoded<v2xasn_ydt3957::ASN1T_CompositeCrl> composite(cmi_test::bytesOf(crls.stored[0]));
    EXPECT_EQ(composite->crl.n, 1u);
}

TEST_F(BootstrapCmiTest, BatchNamesCtlAndTheTestModeSwitch)
{
    // exact names, with a boundary before a longer name's i-value; hidden names skipped
    struct Case {
        std::vector<std::string> files;
        std::uint16_t i;
        std::string found;
    };
    const std::vector<Case> cases = {
        {{"1a.zip", "a.zip"}, 0xA, "a.zip"},
        {{"1a.zip"}, 0xA, ""},
        {{"Batch_1A.ZIP"}, 0x1A, "Batch_1A.ZIP"},
        {{"batch1a.zip", "x-1a.zip"}, 0x1A, "x-1a.zip"},
        {{".1a.zip", "01a.zip"}, 0x1A, ""},
        {{"1a.zip.bak", "1a.zip"}, 0x1A, "1a.zip"},
    };
    for (const auto& c : cases) {
        v2x_test::TempDir folder;
        for (const auto& name : c.files)
            testpki::writeFile(folder / name, {1});
        EXPECT_EQ(BootstrapCmi::findBatchFile(folder.path(), c.i), c.found) << c.files.front();
    }

    quern_test::CapturedLog log;
    // no batch: the warning with the hexadecimal i-value, empty body
    const std::uint16_t i = iValues().getToBeDownloadedIValue();
    EXPECT_TRUE(cmi->loadBundleData(0xC000).empty());
    EXPECT_TRUE(log.text().find(fmt::format("Cannnot load bundle certificate for i value {:x}.", i)) != std::string::npos);
    // no CTL file: the error naming it, empty body (the job fails, nothing installed)
    EXPECT_TRUE(cmi->loadBundleData(0xA000).empty());
    EXPECT_TRUE(log.text().find("Cannot load bundle ctl file named " + dir / "boot/ctl.oer") != std::string::npos);
    EXPECT_EQ(run(0xA000, CmiStage::ENROLL).resultCode, LcmResultCode::INVALID_RESPONSE);
    EXPECT_TRUE(cmi->loadBundleData(0x1234).empty());

    // a batch with a member named outside its folder is refused whole
    for (const std::string member : {"../evil", "/abs/evil", "a/../../evil"}) {
        testpki::writeFile(certDir() + "/" + fmt::format("{:x}.zip", i), batchOf(i, member));
        EXPECT_NE(run(0xC000, CmiStage::DOWNLOAD_CERTIFICATE).resultCode, LcmResultCode::SUCCESS) << member;
        EXPECT_TRUE(endEntity.loaded.empty());
        EXPECT_EQ(iValues().readIList(IValueType::DOWNLOADED).count(i), 0u);
    }

    // outside the test mode nothing is served and no bootstrap key is imported
    config.bootstrapTest.loadBundle = false;
    const int keyLoads = endEntity.bundleKeysLoaded;
    for (std::uint32_t service : {0xA000u, 0xB000u, 0xC000u, 0xD000u})
        EXPECT_TRUE(cmi->loadBundleData(service).empty());
    EXPECT_EQ(endEntity.bundleKeysLoaded, keyLoads);
}

// A relative lifecycle folder is the configuration file's: a bootstrap folder planted in the working
// directory is never read.
TEST_F(BootstrapCmiTest, ARelativeLifecycleFolderIsTheConfigurationFilesNeverTheWorkingDirectory)
{
    v2x_test::TempDir cwd{"bootstrap_cwd"};
    const std::string batch = fmt::format("lcm/boot/certs/{:x}.zip", iValues().getToBeDownloadedIValue());
    testpki::writeFile(cwd / "lcm/boot/ctl.oer", testpki::bytes("planted trust list"));
    testpki::writeFile(cwd / batch, testpki::bytes("planted batch"));
    testpki::writeFile(dir / "lcm/boot/ctl.oer", testpki::bytes("configured trust list"));
    testpki::writeFile(dir / batch, testpki::bytes("configured batch"));
    v2x_test::WorkingDirectory here(cwd.path());
    config.lcmBasePath = "lcm";
    config.configDir = dir.path();
    EXPECT_EQ(cmi_test::bytesOf(cmi->loadBundleData(0xA000)), testpki::bytes("configured trust list"));
    EXPECT_EQ(cmi_test::bytesOf(cmi->loadBundleData(0xC000)), testpki::bytes("configured batch"));
}

// The same run on the station's own services: the bootstrap keys of the configuration become the
// butterfly keys, the batch made for them loads as signing handles, the built-in CRL is installed.
class BootstrapOnServicesTest : public cmi_test::StationServicesTest {
protected:
    void SetUp() override
    {
        StationServicesTest::SetUp();
        startFreshStation();
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(authority().root)), AddTrustAnchorResult::Stored);

        config.lcmBasePath = dir.path();
        config.bootstrapTest.loadBundle = true;
        config.bootstrapTest.loadBundleKey = true;
        config.bootstrapTest.path = {"boot", "ctl.oer", "certs"};
        config.bootstrapTest.keys.caterpillar.forSign = testpki::hex(keys.signCaterpillar.privateKey());
        config.bootstrapTest.keys.caterpillar.forEcies = testpki::hex(keys.encCaterpillar.privateKey());
        config.bootstrapTest.keys.expansion.forSign = testpki::hex(keys.signExpansionKey);
        config.bootstrapTest.keys.expansion.forEcies = testpki::hex(keys.encExpansionKey);
        testpki::writeFile(dir / "boot/ctl.oer", authority().ctl);
        cmi = std::make_unique<BootstrapCmi>(*repository, config, profiles, *secureData, *ssme, *endEntity, *crls);
        jobs.attach(*cmi);
    }
    void TearDown() override
    {
        cmi.reset();
        stopServices(Handles::Clear);
        TrustTest::TearDown();
    }

    CmiResponse run(std::uint32_t service, CmiStage stage) { return jobs.run(*cmi, service, stage); }

    v2x_test::TempDir dir{"bootstrap_services"};
    std::unique_ptr<BootstrapCmi> cmi;
    testpki::ButterflyKeys keys{testpki::Key::generate(testpki::Curve::Sm2),
                                testpki::unhex("1f1e1d1c1b1a19181716151413121110"),
                                testpki::Key::generate(testpki::Curve::Sm2),
                                testpki::unhex("20212223242526272829303132333435")};
    Jobs jobs;
};

TEST_F(BootstrapOnServicesTest, TheConfiguredKeysSignWithTheBootstrapBatch)
{
    EXPECT_EQ(run(0xA000, CmiStage::ENROLL).resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(run(0xB000, CmiStage::REQUEST_CERTIFICATE).resultCode, LcmResultCode::SUCCESS);
    // the configured keys are the station's butterfly keys now
    const auto sign = eeCmh->getCaterpillarCmhFromDb(KeyType::SIGN, false).second;
    EXPECT_TRUE(testpki::Key::fromPublic(testpki::Curve::Sm2, testpki::concat({4}, cmi_test::bytesOf(sign.point)))
                    .samePublic(keys.signCaterpillar));

    const std::uint16_t i = IValueHandler::instance(*KeyDB::inst(ssme_test::dbPath())).getToBeDownloadedIValue();
    const testpki::Time32 start = kovra::iValueToTime32(i);
    auto batch = testpki::pseudonymBatch(
        testpki::CertBuilder::pseudonym(authority().pca).validity(start, testpki::Duration::hours(169)),
        authority().aca, keys, i, 20, start + 7 * 86400, testpki::Bytes(8, 0xB0), testpki::time32Now());
    ZipManager zip;
    for (const auto& e : batch)
        zip.addFile(e.name, oct(e.data));
    testpki::writeFile(dir / fmt::format("boot/certs/{:x}.zip", i), cmi_test::bytesOf(zip.saveToMem()));
    EXPECT_EQ(run(0xC000, CmiStage::DOWNLOAD_CERTIFICATE).resultCode, LcmResultCode::SUCCESS);
    EXPECT_EQ(eeCmh->getEeCmhs(111).size(), 20u);

    EXPECT_EQ(run(0xD000, CmiStage::UPDATE_CRL).resultCode, LcmResultCode::SUCCESS);
}

}  // namespace
