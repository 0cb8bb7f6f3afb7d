// The local certificate manager over the real secure data service, end-entity material, CRL entity
// and lifecycle repository: restarts from stored states, the hard reset's repository clearing, bundle
// mode outcomes, a generated four-layer bundle and a bundle station's restart after a power cut, the
// configured activation flags, events kept until a listener attaches, and the policy set's services
// driven through a scripted management interface.
#include "lcm/local_certificate_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "../../ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "../modules/cmi/tests/station_services_fixture.h"
#include "cmi/bundle_loader.h"
#include "cmi/cmi_impl.h"
#include "cmi/new4layer_bundle_loader.h"
#include "crlve/crlve.h"
#include "cryptofunction/crypto_function.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "keydb_seams.h"
#include "lcm_service/lcm_service.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "lcm_testing/pause.h"
#include "lcm_testing/scripted_cmi.h"
#include "network_proxy/service_proxy_client.h"
#include "profile/profile.h"
#include "profile/profile_cache.h"
#include "quern/keydb.h"
#include "quern/time_util.h"
#include "sds/secure_data_service.h"
#include "test_support.h"
#include "testpki/bundle.hpp"
#include "zel_config/config_holder.h"

using namespace kovra;
using namespace kovra::lcm;

namespace {

constexpr std::uint32_t kConnector = policy::kProxyConnectorPolicyId;
constexpr std::uint32_t kConfig = policy::kRetrieveConfigPolicyId;
constexpr std::uint32_t kRequest = policy::kRequestCertGenPolicyId;
constexpr std::uint32_t kDownload = policy::kRetrieveCertsPolicyId;
constexpr std::uint32_t kCrl = policy::kRetrieveCrlPolicyId;
constexpr std::uint32_t kAutoUpdate = policy::kAutoUpdatePolicyId;
constexpr std::uint32_t kPsid = 111;

// Counts the loads of bundle folders; each gives `result`, or what a real loader gives.
class CountingBundleLoader : public BundleLoaderImpl {
public:
    explicit CountingBundleLoader(bool result, std::unique_ptr<BundleLoaderImpl> real = nullptr)
        : result(result), real(std::move(real))
    {
    }
    bool loadPseudonymCert(const std::string& path, config::BundleType type) override
    {
        ++loads;
        return real ? real->loadPseudonymCert(path, type) : result;
    }
    std::vector<std::string> findBundleCertWithIvalue(const std::string&, config::BundleType,
                                                      std::uint32_t iValue) const override
    {
        return {std::string("\x80\x03", 2) + static_cast<char>(iValue & 0xFF)};
    }
    void clearCache() override { ++cleared; }
    bool result;
    std::unique_ptr<BundleLoaderImpl> real;
    int loads = 0;
    int cleared = 0;
};

// The real repository; the first write of one policy's last updated time waits at `pause` first.
class HoldingRepository : public LcmRepository {
public:
    HoldingRepository(const std::string& path, std::uint16_t policyId, kovra::lcm::testing::Pause& pause)
        : LcmRepository(path), policyId(policyId), pause(pause)
    {
    }
    void setLastUpdatedTime(std::uint16_t id, std::uint32_t time) override
    {
        if (id == policyId && !held.exchange(true))
            pause.hold();
        LcmRepository::setLastUpdatedTime(id, time);
    }

private:
    std::uint16_t policyId;
    kovra::lcm::testing::Pause& pause;
    std::atomic<bool> held{false};
};

// The station's services as the manager gets them, over an emptied lifecycle repository.
class LcmTest : public cmi_test::StationServicesTest {
protected:
    void SetUp() override
    {
        StationServicesTest::SetUp();
        config.lcmBasePath = dir.path();
        v2x_test::write_file(dir / "brelin.json", "{\"connectionWaitTimeout\": 1}");
        LcmRepository(db).deleteAll();
        startServices();
        config.autoUpdate = false;
    }
    void TearDown() override
    {
        KeyDB::setSeam({});
        lcm.reset();
        ServiceController::getInstance().clear();
        brelin::brelinSecurityUpdateShutdown();
        stopServices(Handles::Keep);
        LcmRepository(db).deleteAll();
        TrustTest::TearDown();
    }

    LocalCertificateManager& make()
    {
        lcm.reset();
        lcm = std::make_unique<LocalCertificateManager>(profiles, config, *sds, *ssme, *eeCmh, *crlve, db,
                                                        kovra::lcm::StationContext{db, {}, {}});
        return *lcm;
    }
    // The stored records of a station that ran before.
    void storeState(LcmState state, const std::vector<NetworkOperation>& installed)
    {
        LcmRepository repository(db);
        repository.setLcmState(state);
        for (NetworkOperation operation : installed)
            for (CmiStage stage : CmiStageHandler::insertCmiStage(operation))
                repository.setCmiStageStatus(stage, CmiInstallStatus::INSTALLED);
    }
    // The caterpillar keys that open the next batch: an authorised station holds them.
    void holdCaterpillarKeys()
    {
        eeCmh->bkeModule().deleteExpansionKeysAndCaterpillarKeys();  // another test's, naming its handles
        eeCmh->getCaterpillarCmhFromDb(KeyType::SIGN, true);
        eeCmh->getCaterpillarCmhFromDb(KeyType::ECIES, true);
    }
    bool registered(std::uint32_t id) { return ServiceController::getInstance().getService(id) != nullptr; }
    CmiImpl& cmiImpl() { return dynamic_cast<CmiImpl&>(*lcm->impl().getCmi()); }

    // A generated four-layer bundle of pseudonyms for PSID 111, configured for bundle mode, with the
    // end-entity material in bundle mode.
    testpki::BundleFiles useGeneratedBundle(std::size_t pseudonyms)
    {
        Profile profile;
        profile.securityProfileIdentification.name = "bundle";
        profile.securityProfileIdentification.psids = {kPsid};
        profiles.add(profile);
        v2x_test::make_dirs(dir / "pki");
        const auto f = testpki::BundleWriter().pseudonyms(pseudonyms).appPermissions({{kPsid, std::nullopt}})
                           .write(dir / "pki");
        config.certBundle.enableBundle = true;
        config.certBundle.bundleType = config::BundleType::new4Layer;
        config.certBundle.bundlePath = f.bundlePath;
        config.certBundle.extraTrcls = {{f.trclaFile, f.trclFile, f.tdclDir}};
        eeCmh = std::make_unique<EeCmhManager>(db, sds->cmhManager(), *ssme, 1, 3, true);
        return f;
    }
    // The station's handles that hold a certificate and a key, by certificate.
    std::map<OctStr, int> handlesByCertificate()
    {
        std::map<OctStr, int> out;
        for (const auto& [rest, value] : ssme_test::keyDb()->getPrefix("cmh:")) {
            const auto cmh = static_cast<std::uint32_t>(std::stoul(rest));
            if (sds->cmhGetStatus(cmh) == CmhStatus::KEY_AND_CERTIFICATE)
                ++out[sds->cmhGetCertificate(cmh)];
        }
        return out;
    }
    // Power off: the manager and the services go, then the key database closes with its files as
    // they are.
    void powerOff()
    {
        lcm.reset();
        ServiceController::getInstance().clear();
        stopServices(Handles::Keep);
        ssme.reset();
        KeyDB::reset();
    }
    // Power on over what the key database's files hold.
    void powerOn()
    {
        KeyDB::inst(db);
        ssme = std::make_unique<StationSecurityManagementEntity>(db);
        startServices();
        eeCmh = std::make_unique<EeCmhManager>(db, sds->cmhManager(), *ssme, 1, 3, config.certBundle.enableBundle);
    }

    // Collects what the manager publishes.
    struct Listener {
        std::mutex mutex;
        std::condition_variable arrived;
        std::vector<LcmResultCode> results;
        std::vector<NetworkStatusList> networks;
        void attach(LocalCertificateManager& m)
        {
            m.attachNetworkEventListener([this](const NetworkStatusList& list) {
                std::lock_guard<std::mutex> lock(mutex);
                networks.push_back(list);
                arrived.notify_all();
            });
            m.attachLcmEventListener([this](const LcmResultCode& code) {
                std::lock_guard<std::mutex> lock(mutex);
                results.push_back(code);
                arrived.notify_all();
            });
        }
        bool waitForResults(std::size_t n)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return results.size() >= n; });
        }
        bool waitForNetwork(std::size_t n)
        {
            std::unique_lock<std::mutex> lock(mutex);
            return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return networks.size() >= n; });
        }
    };

    v2x_test::TempDir dir{"lcm_manager"};
    std::unique_ptr<LocalCertificateManager> lcm;
};

}  // namespace

TEST_F(LcmTest, RestartsFromEachStoredState)
{
    const std::string mismatch =
        "Current lcm state(ENROLLED_AND_UNAUTHORISED) is different from the lcm state stored in the data "
        "base(AUTHORISED_FOR_SERVICE). Update the data base with the current lcm state.";
    const std::string revoked =
        "LCM state is REVOKED \u2014 lcm services will not be started. Hard reset is required to recover.";
    const std::string nothingServes = "The station is AUTHORISED_FOR_SERVICE without a key to sign with";
    struct Row {
        const char* name;
        LcmState stored;
        std::vector<NetworkOperation> installed;
        LcmState expected;
        std::string warning;  // empty: none of the three
        bool caterpillarKeys = false;
    };
    const std::vector<Row> rows = {
        {"revoked, everything installed", LcmState::REVOKED,
         {NetworkOperation::CONFIGURATION, NetworkOperation::CERTIFICATE_REQUEST, NetworkOperation::CERTIFICATE_DOWNLOAD},
         LcmState::REVOKED, revoked},
        {"bundle certificates, nothing installed", LcmState::BUNDLE_CERTIFICATE, {}, LcmState::BUNDLE_CERTIFICATE, ""},
        {"authorised, only the configuration installed", LcmState::AUTHORISED_FOR_SERVICE,
         {NetworkOperation::CONFIGURATION}, LcmState::ENROLLED_AND_UNAUTHORISED, mismatch},
        {"authorised and all three installed, with the caterpillar keys", LcmState::AUTHORISED_FOR_SERVICE,
         {NetworkOperation::CONFIGURATION, NetworkOperation::CERTIFICATE_REQUEST, NetworkOperation::CERTIFICATE_DOWNLOAD},
         LcmState::AUTHORISED_FOR_SERVICE, "", true},
        {"authorised and all three installed, nothing to sign or open a batch with", LcmState::AUTHORISED_FOR_SERVICE,
         {NetworkOperation::CONFIGURATION, NetworkOperation::CERTIFICATE_REQUEST, NetworkOperation::CERTIFICATE_DOWNLOAD},
         LcmState::BEFORE_INITIALIZATION, nothingServes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LcmRepository(db).deleteAll();
        storeState(row.stored, row.installed);
        if (row.caterpillarKeys)
            holdCaterpillarKeys();
        else
            eeCmh->bkeModule().deleteExpansionKeysAndCaterpillarKeys();
        // with auto-update a revoked station still starts nothing; the others keep the services off here
        config.autoUpdate = row.stored == LcmState::REVOKED;
        quern_test::CapturedLog log(spdlog::level::warn);
        LocalCertificateManager& m = make();
        EXPECT_EQ(m.getCurrentState(), row.expected);
        EXPECT_EQ(LcmRepository(db).getLcmState(), row.expected);
        const std::string text = log.text();
        for (const std::string& warning : {mismatch, revoked, nothingServes})
            EXPECT_EQ(text.find(warning) != std::string::npos, warning == row.warning) << text;
        for (std::uint32_t id : {kConnector, kConfig, kRequest, kDownload, kCrl, kAutoUpdate})
            EXPECT_FALSE(registered(id)) << std::hex << id;
        lcm.reset();
    }
}

TEST_F(LcmTest, ClearRepositoryStartsOver)
{
    storeState(LcmState::REVOKED, {NetworkOperation::CONFIGURATION, NetworkOperation::CERTIFICATE_REQUEST});
    {
        LcmRepository repository(db);
        repository.setLastUpdatedTime(kConfig, 1234);
        repository.setNextDlTime(5678);
        repository.setDownloadedCertIds(DownloadedCertType::EE, {1, 2});
        repository.setEeCertType(EeCertType::APPLICATION);
    }
    LocalCertificateManager& m = make();
    auto loader = std::make_unique<CountingBundleLoader>(true);
    CountingBundleLoader& bundle = *loader;
    cmiImpl().bundleLoader().setImpl(std::move(loader));
    ASSERT_EQ(m.getCurrentState(), LcmState::REVOKED);
    EXPECT_EQ(m.impl().getStageHandler().getStatus(CmiStage::ENROLL), CmiInstallStatus::INSTALLED);
    EXPECT_EQ(m.getDownloadedCertIdMap().at(DownloadedCertType::EE), (std::vector<std::uint64_t>{1, 2}));

    EXPECT_TRUE(m.clearRepository());
    EXPECT_EQ(m.getCurrentState(), LcmState::BEFORE_INITIALIZATION);
    LcmRepository repository(db);
    EXPECT_EQ(repository.getLcmState(), LcmState::BEFORE_INITIALIZATION);
    EXPECT_EQ(m.getUpdatedTimeInfo().configUpdatedTime, 0u);
    EXPECT_EQ(m.getNextDlTime(), 0u);
    EXPECT_TRUE(m.getDownloadedCertIdMap().at(DownloadedCertType::EE).empty());
    EXPECT_EQ(m.impl().getStageHandler().getStatus(CmiStage::ENROLL), CmiInstallStatus::NOT_DOWNLOADED);
    EXPECT_EQ(repository.getCmiStageStatus(CmiStage::ENROLL), CmiInstallStatus::NOT_DOWNLOADED);
    EXPECT_EQ(m.impl().detectChangableLcmState(), LcmState::BEFORE_INITIALIZATION);
    EXPECT_NE(repository.getEeCertType(), EeCertType::NONE);
    EXPECT_EQ(bundle.cleared, 1);

    // a restart after the reset starts from the beginning, without a warning
    quern_test::CapturedLog log(spdlog::level::warn);
    EXPECT_EQ(make().getCurrentState(), LcmState::BEFORE_INITIALIZATION);
    EXPECT_EQ(log.text().find("lcm state"), std::string::npos) << log.text();
}

// An authorised station that holds no key to sign with and no caterpillar keys to open a batch
// with (lost behind its records) forgets its progress, the caterpillar records naming keys that
// are gone included, so that a bootstrap enrols it again. Keys that cannot be read forget nothing.
TEST_F(LcmTest, AnAuthorisedStationWithNothingToServeStartsOver)
{
    const std::vector<NetworkOperation> all = {NetworkOperation::CONFIGURATION, NetworkOperation::CERTIFICATE_REQUEST,
                                               NetworkOperation::CERTIFICATE_DOWNLOAD, NetworkOperation::CRL_DOWNLOAD};
    const auto stored = [&] {
        storeState(LcmState::AUTHORISED_FOR_SERVICE, all);
        LcmRepository repository(db);
        repository.setCtlHash(OctStr{1});
        repository.setRequestHash(OctStr{2});
        repository.setNextDlTime(3);
    };
    stored();
    holdCaterpillarKeys();
    const std::uint32_t caterpillar = eeCmh->getCaterpillarCmhFromDb(KeyType::SIGN, true).first;
    IValueHandler& iValues = IValueHandler::instance(*ssme_test::keyDb());
    iValues.appendIList(IValueType::LOADED, {7});
    iValues.appendIList(IValueType::DOWNLOADED, {7});
    const std::string key = KeyDB::kKeyPrefix + std::to_string(sds->cmhGetKeyId(caterpillar));

    // the key's look-up fails: nothing is known, nothing forgotten
    KeyDB::setSeam([&](KeyDB::Access access, const std::string& k) {
        return access == KeyDB::Access::Read && k == key ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
    });
    EXPECT_EQ(make().getCurrentState(), LcmState::AUTHORISED_FOR_SERVICE);
    KeyDB::setSeam({});
    lcm.reset();

    // one of the two caterpillar keys is gone: no batch opens
    getCrypto()->deletePrivateKey(sds->cmhGetKeyId(caterpillar));
    EXPECT_EQ(make().getCurrentState(), LcmState::BEFORE_INITIALIZATION);
    lcm.reset();
    LcmRepository repository(db);
    EXPECT_EQ(repository.getLcmState(), LcmState::BEFORE_INITIALIZATION);
    for (NetworkOperation operation : all)
        for (CmiStage stage : CmiStageHandler::insertCmiStage(operation))
            EXPECT_EQ(repository.getCmiStageStatus(stage), CmiInstallStatus::NOT_DOWNLOADED);
    EXPECT_TRUE(repository.getCtlHash().empty());
    EXPECT_TRUE(repository.getRequestHash().empty());
    EXPECT_EQ(repository.getNextDlTime(), 0u);
    EXPECT_NE(repository.getEeCertType(), EeCertType::NONE);
    for (const std::string record : {"sign_caterpillar_cmh", "ecies_caterpillar_cmh", "sign_expansion_key",
                                     "ecies_expansion_key"}) {
        int status = 0;
        ssme_test::keyDb()->get(record, status);
        EXPECT_EQ(status, 1) << record;
    }
    // the weeks' batches come again
    EXPECT_TRUE(iValues.readIList(IValueType::LOADED).empty());
    EXPECT_TRUE(iValues.readIList(IValueType::DOWNLOADED).empty());
    // a request makes new caterpillar keys
    EXPECT_NE(eeCmh->getCaterpillarCmhFromDb(KeyType::SIGN, true).first, caterpillar);
}

// A hard reset cut off before it ended left its mark: the next start derives nothing from the
// half-gone records and starts no service, whatever they claim.
TEST_F(LcmTest, AStartDuringAHardResetDerivesNothing)
{
    storeState(LcmState::AUTHORISED_FOR_SERVICE, {NetworkOperation::CONFIGURATION,
                                                  NetworkOperation::CERTIFICATE_REQUEST,
                                                  NetworkOperation::CERTIFICATE_DOWNLOAD});
    holdCaterpillarKeys();
    config.autoUpdate = true;
    ASSERT_TRUE(LcmRepository(db).setResetUnderWay(true));
    {
        quern_test::CapturedLog log(spdlog::level::warn);
        LocalCertificateManager& m = make();
        EXPECT_EQ(m.getCurrentState(), LcmState::BEFORE_INITIALIZATION);
        EXPECT_TRUE(m.hardResetUnderWay());
        // a mark that cannot be read is never taken for none
        KeyDB::setSeam([](KeyDB::Access access, const std::string& key) {
            return access == KeyDB::Access::Read && key.find("hard_reset_under_way") != std::string::npos
                       ? KeyDB::Fate::Fail
                       : KeyDB::Fate::Go;
        });
        EXPECT_THROW(m.hardResetUnderWay(), SysException);
        KeyDB::setSeam({});
        EXPECT_NE(log.text().find("A hard reset was cut off before it ended"), std::string::npos) << log.text();
        for (std::uint32_t id : {kConnector, kConfig, kRequest, kDownload, kCrl, kAutoUpdate})
            EXPECT_FALSE(registered(id)) << std::hex << id;
        EXPECT_TRUE(m.markHardReset(false));
    }
    config.autoUpdate = false;
    EXPECT_EQ(make().getCurrentState(), LcmState::AUTHORISED_FOR_SERVICE);
}

// A lifecycle record that cannot be deleted stops the clearing with false: the state and the
// install status stay as they were, and a second clearing completes.
TEST_F(LcmTest, AFailedDeleteStopsTheClearing)
{
    storeState(LcmState::REVOKED, {NetworkOperation::CONFIGURATION});
    LocalCertificateManager& m = make();
    ASSERT_EQ(m.getCurrentState(), LcmState::REVOKED);
    KeyDB::setSeam([](KeyDB::Access access, const std::string& key) {
        return access == KeyDB::Access::Delete && key == "lcm_state" ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
    });
    EXPECT_FALSE(m.clearRepository());
    KeyDB::setSeam({});
    EXPECT_EQ(m.getCurrentState(), LcmState::REVOKED);
    EXPECT_EQ(LcmRepository(db).getLcmState(), LcmState::REVOKED);
    EXPECT_TRUE(m.clearRepository());
    EXPECT_EQ(m.getCurrentState(), LcmState::BEFORE_INITIALIZATION);
    EXPECT_EQ(LcmRepository(db).getLcmState(), LcmState::BEFORE_INITIALIZATION);
}

TEST_F(LcmTest, BundleModeReportsWhetherTheBundleLoaded)
{
    const auto f = useGeneratedBundle(2);
    config.certBundle.bundlePath = dir / "no-such-bundle";
    LocalCertificateManager& m = make();
    Listener listener;
    listener.attach(m);

    // a bundle that is not there: a failure, reported as one; the state stays
    EXPECT_FALSE(m.startLcmServices());
    ASSERT_TRUE(listener.waitForResults(1));
    EXPECT_EQ(listener.results.back(), LcmResultCode::FAILED_TO_LOAD_CERTIFICATE);
    EXPECT_EQ(m.getCurrentState(), LcmState::BEFORE_INITIALIZATION);

    // a folder that loads but gives no certificate to sign with: a failure too
    v2x_test::make_dirs(dir / "bundle");
    config.certBundle.bundlePath = dir / "bundle";
    cmiImpl().bundleLoader().setImpl(std::make_unique<CountingBundleLoader>(true));
    EXPECT_FALSE(m.startLcmServices());
    ASSERT_TRUE(listener.waitForResults(2));
    EXPECT_EQ(listener.results.back(), LcmResultCode::FAILED_TO_LOAD_CERTIFICATE);
    EXPECT_EQ(m.getCurrentState(), LcmState::BEFORE_INITIALIZATION);

    // a bundle whose certificates load
    config.certBundle.bundlePath = f.bundlePath;
    auto loader = std::make_unique<CountingBundleLoader>(
        true, std::make_unique<New4LayerBundleLoader>(m.impl().getRepository(), *sds, *ssme, *eeCmh, profiles, config,
                                                kovra::lcm::StationContext{db, {}, {}}));
    CountingBundleLoader& bundle = *loader;
    cmiImpl().bundleLoader().setImpl(std::move(loader));
    EXPECT_TRUE(m.startLcmServices());
    ASSERT_TRUE(listener.waitForResults(3));
    EXPECT_EQ(listener.results.back(), LcmResultCode::SUCCESS);
    EXPECT_EQ(m.getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
    EXPECT_EQ(LcmRepository(db).getLcmState(), LcmState::BUNDLE_CERTIFICATE);
    EXPECT_EQ(bundle.loads, 1);
    // loaded already and its certificates there: not again, still a success
    EXPECT_TRUE(m.startLcmServices());
    ASSERT_TRUE(listener.waitForResults(4));
    EXPECT_EQ(listener.results.back(), LcmResultCode::SUCCESS);
    EXPECT_EQ(bundle.loads, 1);
    // the certificates of an i-value come from the bundle, whatever the i-value's high bits
    const auto certs = m.findDownloadedCertsWithIvalue(0x10005);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0], OctStr({0x80, 0x03, 0x05}));
    EXPECT_EQ(listener.networks.size(), 0u);
    lcm.reset();
    sds->cmhClear();
}

// The state is one synced write before memory takes it: a loaded bundle whose state record the
// key database refuses does not put the station in service (a failure, reported as one), here or
// after a restart; once the record is written, it does.
TEST_F(LcmTest, AStateWhoseRecordIsRefusedPutsTheStationInNoService)
{
    useGeneratedBundle(2);
    LocalCertificateManager& m = make();
    Listener listener;
    listener.attach(m);
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Write && key == "lcm_state" ? kovra::KeyDB::Fate::Fail
                                                                          : kovra::KeyDB::Fate::Go;
    });
    EXPECT_FALSE(m.startLcmServices());
    kovra::KeyDB::setSeam({});
    ASSERT_TRUE(listener.waitForResults(1));
    EXPECT_EQ(listener.results.back(), LcmResultCode::FAILED_TO_LOAD_CERTIFICATE);
    EXPECT_NE(m.getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
    EXPECT_NE(LcmRepository(db).getLcmState(), LcmState::BUNDLE_CERTIFICATE);
    EXPECT_NE(make().getCurrentState(), LcmState::BUNDLE_CERTIFICATE);

    LocalCertificateManager& again = make();
    std::vector<std::string> events;
    {
        quern_test::WriteLog log;
        EXPECT_TRUE(again.startLcmServices());
        events = log.events();
    }
    EXPECT_EQ(again.getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
    const auto state = std::find(events.begin(), events.end(), "lcm_state");
    ASSERT_NE(state, events.end());
    ASSERT_NE(state + 1, events.end());
    EXPECT_EQ(*(state + 1), "sync");
    lcm.reset();
    sds->cmhClear();
}

// The same at a policy's finish: a download that completes the stages of an authorised station,
// whose state record the key database refuses, leaves the station where it was, here and after a
// restart; once the record is written, the next finish puts it in service.
TEST_F(LcmTest, AFinishWhoseStateRecordIsRefusedLeavesTheStationWhereItWas)
{
    storeState(LcmState::WAITING_FOR_AUTHORISATION,
               {NetworkOperation::CONFIGURATION, NetworkOperation::CERTIFICATE_REQUEST});
    holdCaterpillarKeys();
    LocalCertificateManager& m = make();
    ASSERT_EQ(m.getCurrentState(), LcmState::WAITING_FOR_AUTHORISATION);
    m.impl().getStageHandler().setStatus(CmiStage::DOWNLOAD_CERTIFICATE, CmiInstallStatus::INSTALLED);
    PolicyEventArg downloaded{kDownload, CmiStage::DOWNLOAD_CERTIFICATE, LcmResultCode::SUCCESS,
                              NetworkOperationResponseCode::SUCCESS, NextServiceStatus::SUSPENDED};
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Write && key == "lcm_state" ? kovra::KeyDB::Fate::Fail
                                                                          : kovra::KeyDB::Fate::Go;
    });
    m.impl().onPolicyFinished(downloaded);
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(m.getCurrentState(), LcmState::WAITING_FOR_AUTHORISATION);
    EXPECT_EQ(LcmRepository(db).getLcmState(), LcmState::WAITING_FOR_AUTHORISATION);
    m.impl().onPolicyFinished(downloaded);
    EXPECT_EQ(m.getCurrentState(), LcmState::AUTHORISED_FOR_SERVICE);
    EXPECT_EQ(LcmRepository(db).getLcmState(), LcmState::AUTHORISED_FOR_SERVICE);
    EXPECT_EQ(make().getCurrentState(), LcmState::AUTHORISED_FOR_SERVICE);
}

TEST_F(LcmTest, AGeneratedFourLayerBundleBringsTheManagerToBundleCertificate)
{
    const auto f = useGeneratedBundle(2);

    LocalCertificateManager& m = make();
    Listener listener;
    listener.attach(m);
    EXPECT_TRUE(m.startLcmServices());
    EXPECT_EQ(m.getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
    ASSERT_TRUE(listener.waitForResults(1));
    EXPECT_EQ(listener.results[0], LcmResultCode::SUCCESS);
    // the bundle's pseudonyms are the station's signing material
    std::vector<std::uint64_t> ids;
    for (const auto& p : f.pseudonyms)
        ids.push_back(ssme_test::idOf(p));
    EXPECT_EQ(LcmRepository(db).getDownloadedCertIds(DownloadedCertType::EE), ids);
    EXPECT_EQ(eeCmh->getEeCmhs(kPsid).size(), 2u);
    EXPECT_EQ(statusOf(f.pca), ssme_test::Status::Verified);
    // and stay so after a restart
    EXPECT_EQ(make().getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
    lcm.reset();
    sds->cmhClear();
}

// Relative bundle and trust-list paths are the configuration file's, never the working directory's.
TEST_F(LcmTest, ARelativeBundleIsTheConfigurationFilesNeverTheWorkingDirectory)
{
    // The paths the manager hands to the bundle loader.
    class PathsSeen : public BundleLoaderImpl {
    public:
        explicit PathsSeen(std::unique_ptr<BundleLoaderImpl> real) : real(std::move(real)) {}
        bool loadPseudonymCert(const std::string& path, config::BundleType type) override
        {
            paths.push_back(path);
            return real->loadPseudonymCert(path, type);
        }
        std::vector<std::string> findBundleCertWithIvalue(const std::string& path, config::BundleType,
                                                          std::uint32_t) const override
        {
            paths.push_back(path);
            return {};
        }
        std::unique_ptr<BundleLoaderImpl> real;
        mutable std::vector<std::string> paths;
    };
    const auto f = useGeneratedBundle(1);
    const std::filesystem::path site = dir / "pki";
    const auto relative = [&](const std::string& path) { return std::filesystem::relative(path, site).string(); };
    config.configDir = site.string();
    config.certBundle.bundlePath = relative(f.bundlePath);
    config.certBundle.extraTrcls = {{relative(f.trclaFile), relative(f.trclFile), relative(f.tdclDir)}};
    ASSERT_EQ(config.certBundle.bundlePath, "bundle");
    v2x_test::TempDir cwd{"lcm_cwd"};
    v2x_test::WorkingDirectory here(cwd.path());

    LocalCertificateManager& m = make();
    auto loader = std::make_unique<PathsSeen>(
        std::make_unique<New4LayerBundleLoader>(m.impl().getRepository(), *sds, *ssme, *eeCmh, profiles, config,
                                                kovra::lcm::StationContext{db, {}, {}}));
    PathsSeen& seen = *loader;
    cmiImpl().bundleLoader().setImpl(std::move(loader));
    EXPECT_TRUE(m.startLcmServices());
    EXPECT_EQ(m.getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
    EXPECT_EQ(statusOf(f.trcla), ssme_test::Status::Verified);  // from the trust lists
    EXPECT_EQ(statusOf(f.pca), ssme_test::Status::Verified);
    m.findDownloadedCertsWithIvalue(1);
    EXPECT_EQ(seen.paths, (std::vector<std::string>{f.bundlePath, f.bundlePath}));
    lcm.reset();
    sds->cmhClear();
}

// Bundle starts that must not load: a revoked station (only the hard reset leaves REVOKED, whatever
// bundle lies on disk), and a bundle without a pseudonym folder, which gives nothing to sign with, also
// where the stored state says it loaded before.
TEST_F(LcmTest, ABundleStartThatMayNotLoadIsRefused)
{
    const auto f = useGeneratedBundle(1);
    const std::string folder = f.pseudonymFolders.at(0), aside = dir / "aside";
    struct Row {
        const char* name;
        LcmState stored;
        bool certificates;
        LcmResultCode code;
        LcmState after;
    };
    const std::vector<Row> rows = {
        {"revoked", LcmState::REVOKED, true, LcmResultCode::CERTIFICATE_CHAIN_REVOKED, LcmState::REVOKED},
        {"no certificates", LcmState::BEFORE_INITIALIZATION, false, LcmResultCode::FAILED_TO_LOAD_CERTIFICATE,
         LcmState::BEFORE_INITIALIZATION},
        {"no certificates any more", LcmState::BUNDLE_CERTIFICATE, false, LcmResultCode::FAILED_TO_LOAD_CERTIFICATE,
         LcmState::BEFORE_INITIALIZATION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.certificates != std::filesystem::exists(folder))
            std::filesystem::rename(row.certificates ? aside : folder, row.certificates ? folder : aside);
        storeState(row.stored, {});
        LocalCertificateManager& m = make();
        Listener listener;
        listener.attach(m);
        EXPECT_FALSE(m.startLcmServices());
        ASSERT_TRUE(listener.waitForResults(1));
        EXPECT_EQ(listener.results.back(), row.code);
        EXPECT_EQ(m.getCurrentState(), row.after);
        EXPECT_EQ(LcmRepository(db).getLcmState(), row.after);
        EXPECT_EQ(handlesByCertificate().count(ssme_test::oerOf(f.pseudonyms.at(0))), 0u);
        lcm.reset();
    }

    // after the hard reset the revoked station loads its bundle
    std::filesystem::rename(aside, folder);
    storeState(LcmState::REVOKED, {});
    LocalCertificateManager& m = make();
    EXPECT_TRUE(m.clearRepository());
    EXPECT_TRUE(m.startLcmServices());
    EXPECT_EQ(m.getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
    EXPECT_EQ(handlesByCertificate().count(ssme_test::oerOf(f.pseudonyms.at(0))), 1u);
    lcm.reset();
    sds->cmhClear();
}

// What a power cut leaves in the key database of a station that has loaded its bundle: the tail of
// the database's log cut off, or the certificate records that were still to be written. The restart
// finds its bundle certificates to sign with (loading the bundle again when none is left) and never
// holds a certificate twice.
TEST_F(LcmTest, ABundleStationSignsAgainAfterItsKeyDatabaseLostItsTail)
{
    const auto f = useGeneratedBundle(2);
    // the bundle's writes alone in the database's log
    powerOff();
    powerOn();
    ASSERT_TRUE(make().startLcmServices());
    ASSERT_EQ(eeCmh->getEeCmhs(kPsid).size(), 2u);
    powerOff();
    const std::filesystem::path live(db);
    v2x_test::TempDir saved{"lcm_keydb"};
    std::filesystem::copy(live, saved.path(), std::filesystem::copy_options::recursive);
    std::filesystem::path logFile;
    for (const auto& e : std::filesystem::directory_iterator(live))
        if (e.path().extension() == ".log" && e.path().filename() > logFile.filename())
            logFile = e.path();
    ASSERT_FALSE(logFile.empty());
    const std::uintmax_t logSize = std::filesystem::file_size(logFile);

    const auto cut = [&](double fraction) {
        return [&, fraction] {
            std::filesystem::resize_file(logFile, static_cast<std::uintmax_t>(static_cast<double>(logSize) * fraction));
        };
    };
    struct Case {
        std::string name;
        std::function<void()> damage;
    };
    std::vector<Case> cases;
    for (double fraction : {0.3, 0.4, 0.5, 0.75, 0.85, 0.95})
        cases.push_back({"log cut at " + std::to_string(fraction), cut(fraction)});
    cases.push_back({"certificate records not written", [&] {
                         KeyDB::inst(db);
                         for (const auto& p : f.pseudonyms) {
                             ssme_test::keyDb()->del(ssme_test::recordKey(ssme_test::idOf(p)));
                             ssme_test::keyDb()->del(ssme_test::oerKey(ssme_test::oerOf(p)));
                         }
                         KeyDB::reset();
                     }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(live);
        std::filesystem::copy(saved.path(), live, std::filesystem::copy_options::recursive);
        c.damage();
        powerOn();
        LocalCertificateManager& m = make();
        EXPECT_TRUE(m.startLcmServices());
        EXPECT_EQ(m.getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
        EXPECT_NO_THROW(eeCmh->getCmh(kPsid, 0));
        // every handle holds one of the bundle's certificates, each at most once
        const auto handles = handlesByCertificate();
        std::size_t bundleHandles = 0;
        for (const auto& p : f.pseudonyms) {
            const auto it = handles.find(ssme_test::oerOf(p));
            const int n = it == handles.end() ? 0 : it->second;
            EXPECT_LE(n, 1);
            bundleHandles += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(eeCmh->getEeCmhs(kPsid).size(), bundleHandles);
        EXPECT_GE(bundleHandles, 1u);
        powerOff();
    }
    std::filesystem::remove_all(live);
    std::filesystem::copy(saved.path(), live, std::filesystem::copy_options::recursive);
    powerOn();
    sds->cmhClear();
}

// What a hard reset that died after deleting keys leaves of a bundle station: handles, certificates
// and the state kept, every key record gone. The restart counts no handle without its key as
// loaded, loads the bundle again (still on disk) exactly once, and signs; from then on the bundle is
// left alone.
TEST_F(LcmTest, ABundleStationWhoseKeysAreGoneLoadsItsBundleOnceMore)
{
    const auto f = useGeneratedBundle(2);
    ASSERT_TRUE(make().startLcmServices());
    ASSERT_EQ(eeCmh->getEeCmhs(kPsid).size(), 2u);
    powerOff();
    KeyDB::inst(db);
    for (const auto& [rest, value] : ssme_test::keyDb()->getPrefix(KeyDB::kKeyPrefix))
        ssme_test::keyDb()->del(KeyDB::kKeyPrefix + rest);
    KeyDB::reset();

    const auto countedStart = [&] {
        LocalCertificateManager& m = make();
        auto loader = std::make_unique<CountingBundleLoader>(
            true, std::make_unique<New4LayerBundleLoader>(m.impl().getRepository(), *sds, *ssme, *eeCmh, profiles, config,
                                                kovra::lcm::StationContext{db, {}, {}}));
        CountingBundleLoader& bundle = *loader;
        cmiImpl().bundleLoader().setImpl(std::move(loader));
        EXPECT_TRUE(m.startLcmServices());
        EXPECT_EQ(m.getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
        return &bundle;
    };
    const auto signs = [&] {
        const std::uint32_t cmh = eeCmh->getCmh(kPsid, 0);
        Profile profile;
        profile.securityProfileIdentification.psids = {kPsid};
        const auto confirm = sds->signData(cmh, OctStr{1, 2, 3}, DataType::RAW_DATA, OctStr(), kPsid,
                                           getTime64() + 10000000, SignerIdentifierType::CERTIFICATE, false, 0, profile,
                                           "", SignData::CountryInspectionType{}, false);
        return confirm.resultCode == SignData::ResultCode::SUCCESS;
    };

    powerOn();
    CountingBundleLoader* bundle = countedStart();
    EXPECT_EQ(bundle->loads, 1);
    EXPECT_TRUE(signs());
    // each certificate on one handle, with its key
    const auto handles = handlesByCertificate();
    for (const auto& p : f.pseudonyms)
        EXPECT_EQ(handles.count(ssme_test::oerOf(p)) ? handles.at(ssme_test::oerOf(p)) : 0, 1);
    EXPECT_TRUE(lcm->startLcmServices());
    EXPECT_EQ(bundle->loads, 1);

    powerOff();
    powerOn();
    EXPECT_EQ(countedStart()->loads, 0);
    EXPECT_TRUE(signs());
    EXPECT_EQ(handlesByCertificate(), handles);
    lcm.reset();
    sds->cmhClear();
}

TEST_F(LcmTest, TheCanonicalKeyComesFromTheInterface)
{
    EXPECT_TRUE(make().genCanonicalKey().empty());  // "activate" off
    config.canonicalInfo.activate = true;
    config.canonicalInfo.importCanonicalKey = false;
    config.canonicalInfo.canonicalId = "station-1";
    const OctStr key = make().genCanonicalKey();
    EXPECT_EQ(key.size(), 91u);
    EXPECT_EQ(lcm->getCanonicalInfo(), std::make_pair(std::string("station-1"), key));
    // the same key after a restart
    EXPECT_EQ(make().genCanonicalKey(), key);
    lcm.reset();
    sds->cmhClear();
}

TEST_F(LcmTest, ConfiguredActivationFlagsStandUntilTheBootstrapSetsThem)
{
    config.updatePolicies.clear();
    for (auto type : {config::PolicyType::retrieveConfig, config::PolicyType::requestCertGen,
                      config::PolicyType::retrieveCerts, config::PolicyType::retrieveCrl}) {
        config::UpdatePolicy entry;
        entry.policyType = type;
        entry.activate = type != config::PolicyType::retrieveCrl;
        config.updatePolicies.push_back(entry);
    }
    LocalCertificateManager& m = make();
    const auto flags = [&] {
        std::vector<bool> out;
        for (const auto& entry : config.updatePolicies)
            out.push_back(entry.activate);
        return out;
    };
    EXPECT_EQ(flags(), (std::vector<bool>{true, true, true, false}));

    using B = std::basic_string<unsigned char>;
    struct Row {
        BootstrapType type;
        BootstrapData data;
        bool accepted;
        std::vector<bool> after;
    };
    const std::vector<Row> rows = {
        {BootstrapType::POLICY_SELECTION, {B{3}}, true, {false, false, true, false}},
        {BootstrapType::POLICY_SELECTION, {}, false, {false, false, true, false}},
        {BootstrapType::POLICY_SELECTION, {B{1, 2}}, false, {false, false, true, false}},
        {BootstrapType::POLICY_SELECTION, {B{4}, B{1}}, false, {false, false, true, false}},
        {static_cast<BootstrapType>(2), {}, false, {false, false, true, false}},
        {BootstrapType::POLICY_SELECTION, {B{0}}, true, {true, true, true, true}},
        {BootstrapType::POLICY_SELECTION, {B{9}}, true, {false, false, false, false}},
        {BootstrapType::ALL_POLICIES, {}, true, {true, true, true, true}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m.setBootstrapData(rows[i].type, rows[i].data), rows[i].accepted);
        EXPECT_EQ(flags(), rows[i].after);
    }
}

TEST_F(LcmTest, EventsBeforeTheFirstListenerAreKeptForIt)
{
    storeState(LcmState::AUTHORISED_FOR_SERVICE,
               {NetworkOperation::CONFIGURATION, NetworkOperation::CERTIFICATE_REQUEST,
                NetworkOperation::CERTIFICATE_DOWNLOAD});
    holdCaterpillarKeys();
    LocalCertificateManager& m = make();
    const std::uint32_t before = getTime32();
    PolicyEventArg crl{kCrl, CmiStage::UPDATE_CRL, LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS,
                       NextServiceStatus::SUSPENDED};
    m.impl().onPolicyFinished(crl);
    PolicyEventArg busy{kRequest, CmiStage::REQUEST_CERTIFICATE, LcmResultCode::SUCCESS,
                        NetworkOperationResponseCode::LOCKED, NextServiceStatus::SUSPENDED};
    m.impl().onPolicyFinished(busy);
    EXPECT_GE(m.getUpdatedTimeInfo().crlUpdatedTime, before);

    Listener first;
    first.attach(m);
    ASSERT_EQ(first.networks.size(), 2u);
    EXPECT_EQ(first.networks[0].size(), 1u);
    EXPECT_EQ(static_cast<unsigned>(first.networks[0][0].operation), 3u);
    EXPECT_EQ(first.networks[0][0].connectionState, kConnectionSucceeded);
    EXPECT_EQ(first.networks[1][0].connectionState, kConnectionFailed);
    EXPECT_EQ(first.networks[1][0].responseCode, 403u);
    // success while authorised; a failed exchange never as a success
    EXPECT_EQ(first.results, (std::vector<LcmResultCode>{LcmResultCode::SUCCESS, LcmResultCode::NETWORK_ERROR_SCMS}));

    // handed over once: a later listener hears only what comes later
    Listener second;
    second.attach(m);
    EXPECT_TRUE(second.networks.empty());
    EXPECT_TRUE(second.results.empty());
    PolicyEventArg revoked{kCrl, CmiStage::UPDATE_CRL, LcmResultCode::CERTIFICATE_CHAIN_REVOKED,
                           NetworkOperationResponseCode::SUCCESS, NextServiceStatus::STOPPED};
    m.impl().onPolicyFinished(revoked);
    EXPECT_EQ(m.getCurrentState(), LcmState::REVOKED);
    EXPECT_EQ(first.results.back(), LcmResultCode::CERTIFICATE_CHAIN_REVOKED);
    EXPECT_EQ(second.results, (std::vector<LcmResultCode>{LcmResultCode::CERTIFICATE_CHAIN_REVOKED}));
}

TEST_F(LcmTest, PolicySetServicesRunOnceEachAndReportThroughTheManager)
{
    config.autoUpdate = true;
    LocalCertificateManager& m = make();
    auto scripted = kovra::lcm::testing::ScriptedCmi::create();
    m.impl().setCmi(scripted);
    Listener listener;
    listener.attach(m);

    const std::vector<std::uint32_t> ids = {kConnector, kConfig, kRequest, kDownload, kCrl, kAutoUpdate};
    EXPECT_TRUE(m.startLcmServices());
    std::vector<LcmService*> services;
    for (std::uint32_t id : ids)
        services.push_back(ServiceController::getInstance().getService(id).get());
    // a second start keeps the services it registered
    EXPECT_TRUE(m.startLcmServices());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_NE(services[i], nullptr) << std::hex << ids[i];
        EXPECT_EQ(ServiceController::getInstance().getService(ids[i]).get(), services[i]) << std::hex << ids[i];
    }
    // the configuration answered: reported for operation 0, after its time was stored; enrolled
    const auto enrolledReported = [&] {
        std::lock_guard<std::mutex> lock(listener.mutex);
        for (const auto& list : listener.networks)
            if (list.size() == 1 && static_cast<unsigned>(list[0].operation) == 0 &&
                list[0].connectionState == kConnectionSucceeded && list[0].responseCode == 200)
                return true;
        return false;
    };
    ASSERT_TRUE(v2x_test::wait_for(enrolledReported));
    EXPECT_NE(m.getUpdatedTimeInfo().configUpdatedTime, 0u);
    EXPECT_GE(m.getCurrentState(), LcmState::ENROLLED_AND_UNAUTHORISED);
    // the services move on meanwhile, so compare until both reads see the same state
    EXPECT_TRUE(v2x_test::wait_for([&] { return LcmRepository(db).getLcmState() == m.getCurrentState(); }));
    EXPECT_EQ(scripted->jobCount(kConfig), 1u);

    m.stopLcmServices(false);
    config.autoUpdate = false;
    EXPECT_TRUE(m.startLcmServices());
    EXPECT_FALSE(registered(kAutoUpdate));
    EXPECT_TRUE(registered(kConfig));
    // the restarted services still report to the listener: the manager goes first
    lcm.reset();
}

TEST_F(LcmTest, TheUpdatedTimeIsStoredBeforeTheStateItCompletes)
{
    // held where the configuration's finish stores its time: no reader may see it enrolled yet
    kovra::lcm::testing::Pause pause;
    auto core = std::make_unique<LcmImpl>(profiles, config, *sds, *ssme, *eeCmh, *crlve,
                                          std::make_unique<HoldingRepository>(db, kConfig, pause),
                                          kovra::lcm::StationContext{db, {}, {}});
    auto scripted = kovra::lcm::testing::ScriptedCmi::create();
    // the certificate request stays unanswered: the configuration's finish is the only one
    scripted->script(kRequest, kovra::lcm::testing::ScriptedAnswer::held());
    core->setCmi(scripted);
    EXPECT_TRUE(core->startLcmServices());
    const bool held = pause.waitHeld();
    EXPECT_TRUE(held);
    if (held) {
        EXPECT_LT(core->getLcmState(), LcmState::ENROLLED_AND_UNAUTHORISED);
        EXPECT_LT(LcmRepository(db).getLcmState(), LcmState::ENROLLED_AND_UNAUTHORISED);
        EXPECT_EQ(core->getUpdatedTimeInfo().configUpdatedTime, 0u);
    }
    pause.release();
    ASSERT_TRUE(v2x_test::wait_for([&] { return core->getLcmState() >= LcmState::ENROLLED_AND_UNAUTHORISED; }));
    EXPECT_NE(core->getUpdatedTimeInfo().configUpdatedTime, 0u);
    core->stopLcmServices(true);
    core.reset();
}
