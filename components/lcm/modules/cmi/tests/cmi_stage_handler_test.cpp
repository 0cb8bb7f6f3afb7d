#include "cmi/cmi_stage_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quern/keydb.h"
#include "repository/lcm_repository.h"
#include "test_support.hpp"

using namespace kovra;
using namespace kovra::lcm;

namespace {

// The real repository, counting the stage records it reads and writes.
class CountingRepository : public LcmRepository {
public:
    using LcmRepository::LcmRepository;
    CmiInstallStatus getCmiStageStatus(CmiStage stage) override
    {
        ++reads;
        return LcmRepository::getCmiStageStatus(stage);
    }
    bool setCmiStageStatus(CmiStage stage, CmiInstallStatus status) override
    {
        ++writes;
        return LcmRepository::setCmiStageStatus(stage, status);
    }
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
};

class CmiStageHandlerTest : public ::testing::Test {
protected:
    // Each test opens its own key database (before the repository) and closes it (after).
    struct FreshKeyDb {
        FreshKeyDb() { KeyDB::reset(); }
        ~FreshKeyDb() { KeyDB::reset(); }
    } freshKeyDb;
    v2x_test::TempDir dir{"cmi_stage"};
    CountingRepository repo{dir.path() + "/data"};
    CmiStageHandler stages{repo};
};

constexpr auto NOT_DOWNLOADED = CmiInstallStatus::NOT_DOWNLOADED;
constexpr auto DOWNLOADED = CmiInstallStatus::DOWNLOADED;
constexpr auto INSTALLED = CmiInstallStatus::INSTALLED;

}  // namespace

TEST_F(CmiStageHandlerTest, OperationStatusIsItsLeastAdvancedStage)
{
    EXPECT_EQ(CmiStageHandler::insertCmiStage(NetworkOperation::CONFIGURATION),
              (std::vector<CmiStage>{CmiStage::UPDATE_TRCL, CmiStage::UPDATE_TDCL, CmiStage::UPDATE_CTL,
                                     CmiStage::UPDATE_ECA, CmiStage::UPDATE_RA, CmiStage::ENROLL}));
    EXPECT_EQ(CmiStageHandler::insertCmiStage(NetworkOperation::CRL_DOWNLOAD),
              std::vector<CmiStage>{CmiStage::UPDATE_CRL});
    EXPECT_TRUE(CmiStageHandler::insertCmiStage(static_cast<NetworkOperation>(4)).empty());

    EXPECT_EQ(stages.getInstallStatusBy(NetworkOperation::CONFIGURATION), NOT_DOWNLOADED);
    for (CmiStage s : CmiStageHandler::insertCmiStage(NetworkOperation::CONFIGURATION))
        stages.setStatus(s, INSTALLED);
    // UPDATE_RCA belongs to no operation
    stages.setStatus(CmiStage::UPDATE_RCA, NOT_DOWNLOADED);
    EXPECT_EQ(stages.getInstallStatusBy(NetworkOperation::CONFIGURATION), INSTALLED);
    stages.setStatus(CmiStage::UPDATE_CTL, DOWNLOADED);
    EXPECT_EQ(stages.getInstallStatusBy(NetworkOperation::CONFIGURATION), DOWNLOADED);
    EXPECT_EQ(stages.getInstallStatusBy(NetworkOperation::CERTIFICATE_REQUEST), NOT_DOWNLOADED);

    // an operation without stages reads nothing and counts as installed
    const int before = repo.reads;
    EXPECT_EQ(stages.getInstallStatusBy(static_cast<NetworkOperation>(7)), INSTALLED);
    EXPECT_EQ(repo.reads, before);
}

TEST_F(CmiStageHandlerTest, CachedUntilClearedAndWrittenThrough)
{
    EXPECT_EQ(stages.getStatus(CmiStage::ENROLL), NOT_DOWNLOADED);
    EXPECT_EQ(repo.reads, 1);
    EXPECT_EQ(stages.getStatus(CmiStage::ENROLL), NOT_DOWNLOADED);
    EXPECT_EQ(repo.reads, 1);  // from the cache

    // a record written behind the handler's back is seen only after the cache is cleared
    repo.LcmRepository::setCmiStageStatus(CmiStage::ENROLL, INSTALLED);
    EXPECT_EQ(stages.getStatus(CmiStage::ENROLL), NOT_DOWNLOADED);
    EXPECT_TRUE(stages.clearStatus());
    EXPECT_EQ(stages.getStatus(CmiStage::ENROLL), INSTALLED);
    EXPECT_EQ(repo.reads, 2);

    // every set writes the record, also when unchanged; the stored record is what a new handler reads
    stages.setStatus(CmiStage::UPDATE_CRL, DOWNLOADED);
    stages.setStatus(CmiStage::UPDATE_CRL, DOWNLOADED);
    EXPECT_EQ(repo.writes, 2);
    CmiStageHandler other(repo);
    EXPECT_EQ(other.getStatus(CmiStage::UPDATE_CRL), DOWNLOADED);
}

TEST_F(CmiStageHandlerTest, ConcurrentUseKeepsCacheAndRecordsTogether)
{
    const std::vector<CmiStage> all = {CmiStage::UPDATE_TRCL, CmiStage::UPDATE_CTL, CmiStage::ENROLL,
                                       CmiStage::REQUEST_CERTIFICATE, CmiStage::DOWNLOAD_CERTIFICATE};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int k = 0; k < 200; ++k) {
                const CmiStage s = all[static_cast<std::size_t>(k + t) % all.size()];
                if (k % 3 == 0)
                    stages.setStatus(s, static_cast<CmiInstallStatus>(k % 4));
                else if (k % 7 == 0)
                    stages.clearStatus();
                else
                    stages.getInstallStatusBy(NetworkOperation::CONFIGURATION);
            }
        });
    for (auto& th : threads)
        th.join();
    // the cache never disagrees with the records it wrote
    for (CmiStage s : all)
        EXPECT_EQ(stages.getStatus(s), repo.LcmRepository::getCmiStageStatus(s));
}

// A status the key database refuses is not taken: the stage reads as the database holds it, as the
// next start would find it.
TEST_F(CmiStageHandlerTest, ARefusedStatusLeavesTheStoredOne)
{
    stages.setStatus(CmiStage::ENROLL, DOWNLOADED);
    KeyDB::setSeam([](KeyDB::Access access, const std::string&) {
        return access == KeyDB::Access::Read ? KeyDB::Fate::Go : KeyDB::Fate::Fail;
    });
    stages.setStatus(CmiStage::ENROLL, INSTALLED);
    stages.setStatus(CmiStage::UPDATE_CTL, INSTALLED);
    KeyDB::setSeam({});
    EXPECT_EQ(stages.getStatus(CmiStage::ENROLL), DOWNLOADED);
    EXPECT_EQ(stages.getStatus(CmiStage::UPDATE_CTL), NOT_DOWNLOADED);
    stages.setStatus(CmiStage::ENROLL, INSTALLED);
    EXPECT_EQ(stages.getStatus(CmiStage::ENROLL), INSTALLED);
    EXPECT_EQ(repo.getCmiStageStatus(CmiStage::ENROLL), INSTALLED);
}
