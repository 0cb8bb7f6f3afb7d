// The auto-update service: which weeks it loads, what it starts, and how each run completes.

#include "policy/autoupdate_policy.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>
#include <vector>

#include "cert_util/ivalue_handler.h"
#include "lcm_service/policy_ids.h"
#include "lcm_testing/lcm_test_bed.h"
#include "quern/keydb.h"
#include "quern/time_util.h"
#include "repository/lcm_repository.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kAuto = policy::kAutoUpdatePolicyId;
constexpr std::uint32_t kDownload = policy::kRetrieveCertsPolicyId;

// Records the loads (1 pseudonym, 2 application) with their i-value and SPDU lifetime.
class RecordingLoader : public CertificateLoader {
public:
    using Load = std::tuple<int, std::uint32_t, std::uint32_t>;
    bool loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t lifetime) override
    {
        return record(1, iValue, lifetime);
    }
    bool loadApplicationCertificate(std::uint32_t iValue, std::uint32_t lifetime) override
    {
        return record(2, iValue, lifetime);
    }
    std::vector<Load> loads()
    {
        std::lock_guard<std::mutex> guard(lock);
        return list;
    }

private:
    bool record(int type, std::uint32_t iValue, std::uint32_t lifetime)
    {
        std::lock_guard<std::mutex> guard(lock);
        list.emplace_back(type, iValue, lifetime);
        return true;
    }
    std::mutex lock;
    std::vector<Load> list;
};

struct AutoUpdateBed {
    AutoUpdateBed()
    {
        setBaseTime(1797242400);  // Monday 14 December 2026, 10:00 UTC
        bed.config.autoUpdateInterval = {config::IntervalType::hours, 1};
    }

    IValueHandler& lists() { return IValueHandler::instance(*KeyDB::inst(bed.repository.getRepositoryPath())); }

    LcmService& addAutoUpdate()
    {
        return bed.addService(kAuto, [&](PolicyGenParams& params) {
            auto made = std::make_unique<RecordingLoader>();
            loader = made.get();
            return std::make_unique<AutoUpdatePolicy>(params, std::move(made));
        });
    }
    bool settled(LcmService& service)
    {
        return v2x_test::wait_for([&] { return service.getStatus() != LcmServiceStatus::RUNNING &&
                                               service.getStatus() != LcmServiceStatus::NOT_REGISTERED; });
    }

    LcmTestBed bed;
    RecordingLoader* loader = nullptr;
};

}  // namespace

// Each run loads the weeks from the first not yet loaded to the current one plus weeksToLoad (not
// included), by the configured certificate type with SPDU lifetime 0; it starts the download service
// once the download stage is installed, and completes on its own.
TEST(AutoUpdatePolicy, LoadsTheComingWeeks)
{
    struct Row {
        const char* name;
        std::uint32_t certType;
        std::uint32_t weeksToLoad;
        std::vector<int> loaded;  // weeks already loaded, relative to the current one
        bool downloadInstalled;
        int loadType;                // 0: nothing loaded
        std::vector<int> weeks;      // loaded by the run, relative to the current one
    };
    const Row rows[] = {
        {"pseudonym, nothing loaded yet", 1, 3, {}, true, 1, {0, 1, 2}},
        {"pseudonym, this week loaded", 1, 3, {0}, true, 1, {1, 2}},
        {"application", 2, 2, {}, false, 2, {0, 1}},
        {"everything loaded", 1, 2, {0, 1}, true, 0, {}},
        {"weeksToLoad 0", 1, 0, {}, true, 0, {}},
        {"enrolment type loads nothing", 4, 3, {}, true, 0, {}},
        {"no type loads nothing", 0, 3, {}, false, 0, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        AutoUpdateBed t;
        t.bed.config.certType = row.certType;
        t.bed.config.weeksToLoad = row.weeksToLoad;
        RecordingPolicy& download = t.bed.addRecordingService(kDownload);
        if (row.downloadInstalled)
            t.bed.stageHandler.setStatus(CmiStage::DOWNLOAD_CERTIFICATE, CmiInstallStatus::INSTALLED);
        IValueHandler& lists = t.lists();
        const std::uint16_t current = lists.getCurrentIValue();
        for (int week : row.loaded)
            lists.appendIValue(IValueType::LOADED, static_cast<std::uint16_t>(current + week));

        LcmService& service = t.addAutoUpdate();
        EXPECT_EQ(service.getInfo().requestInterval.intervalType, config::IntervalType::hours);
        service.resetUpdatedTime();
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(v2x_test::wait_for([&] { return service.getStatus() == LcmServiceStatus::SUSPENDED &&
                                                    service.getInfo().lastUpdatedTime != 0; }));

        std::vector<RecordingLoader::Load> expected;
        for (int week : row.weeks)
            expected.emplace_back(row.loadType, current + week, 0u);
        EXPECT_EQ(t.loader->loads(), expected);
        // The download service is started once its stage is installed, and only then; the start is a
        // scheduler job of its own, so wait for it rather than for a number of monitor passes.
        if (row.downloadInstalled) {
            EXPECT_TRUE(v2x_test::wait_for([&] { return download.count("started") >= 1; }));
        }
        t.bed.settle();
        EXPECT_EQ(download.count("started"), row.downloadInstalled ? 1u : 0u);
        // The next run one interval on.
        EXPECT_EQ(service.getInfo().nextRequestTime, service.getInfo().lastUpdatedTime + 3600);
    }
}

// Runs repeat every interval, each from the first week not loaded; a revoked station stops them, and a
// run that finds the station revoked at its completion stops too.
TEST(AutoUpdatePolicy, RepeatsUntilRevoked)
{
    AutoUpdateBed t;
    t.bed.config.weeksToLoad = 2;
    LcmService& service = t.addAutoUpdate();
    IValueHandler& lists = t.lists();
    const std::uint16_t current = lists.getCurrentIValue();
    service.resetUpdatedTime();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(v2x_test::wait_for([&] { return t.loader->loads().size() == 2; }));
    ASSERT_TRUE(t.settled(service));
    EXPECT_EQ(service.getStatus(), LcmServiceStatus::SUSPENDED);

    // The manager loaded this week meanwhile: the next run starts after it.
    lists.appendIValue(IValueType::LOADED, current);
    t.bed.advance(3590s);
    EXPECT_EQ(t.loader->loads().size(), 2u);
    t.bed.advance(15s);
    ASSERT_TRUE(v2x_test::wait_for([&] { return t.loader->loads().size() == 3; }));
    EXPECT_EQ(std::get<1>(t.loader->loads().back()), current + 1u);
    ASSERT_TRUE(t.settled(service));

    t.bed.repository.setLcmState(LcmState::REVOKED);
    t.bed.advance(3605s);
    ASSERT_TRUE(v2x_test::wait_for([&] { return service.getStatus() == LcmServiceStatus::STOPPED; }));
    EXPECT_EQ(t.loader->loads().size(), 3u);
    t.bed.advance(2h);
    EXPECT_EQ(t.loader->loads().size(), 3u);
}
