// The hard reset through the C interface in this process, on a station enrolled with the fake SCMS
// (20 pseudonym certificates from a batch) and on a bundle station: the reset stopped at its
// writes, as a power cut stops it (nothing from that write on reaches the disk) and as a failing
// device stops it (that one write fails), then the station restarted over what the reset left.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "c_station_support.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "facade_config_support.h"
#include "fake_scms_pki.hpp"
#include "io_faults.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"
#include "lcm_service/service_controller.h"
#include "quern/keydb.h"
#include "repository/lcm_repository.h"
#include "sds/cmh_db_cache.h"
#include "scms_back_end.h"
#include "system_service/scheduler.h"
#include "test_support.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"
#include "zel_config/config_holder.h"

namespace {

using kovra::KeyDB;

constexpr int kFailure = 9999;
constexpr std::uint32_t kBeforeInitialization = 0;
constexpr std::uint32_t kAuthorised = 4;
constexpr std::uint32_t kBundleCertificate = 7;
constexpr std::uint32_t kPsid = 111;
constexpr int kBootstrapLimitMs = 15000;

using Certificates = std::multiset<std::string>;

// One write or deletion of a record as the key database saw it.
struct Write {
    KeyDB::Access access;
    std::string key;
};

// Faults of the key database's writes, made through its seam: the reset's writes (those of the
// thread that resets) are counted, and the k-th one fails, or each one from the k-th on fails (a
// device that refuses writes from then on), or from the k-th one on nothing more reaches the disk,
// from any thread.
std::string groupOf(const std::string& key);

class WriteFaults {
public:
    enum class Mode { Observe, FailOne, FailFromOn, LoseFromOn };

    WriteFaults(Mode mode, std::size_t k) : m_mode(mode), m_k(k), m_thread(std::this_thread::get_id())
    {
        KeyDB::setSeam([this](KeyDB::Access access, const std::string& key) { return fate(access, key); });
    }
    // From the first write of the n-th run of a group's writes on (a step of the reset, found again
    // however many records the steps before it wrote this time).
    struct Step {
        std::string group;
        std::size_t run;
    };
    WriteFaults(Mode mode, Step step) : WriteFaults(mode, std::size_t(-1)) { m_step = std::move(step); }
    ~WriteFaults() { KeyDB::setSeam({}); }
    WriteFaults(const WriteFaults&) = delete;
    WriteFaults& operator=(const WriteFaults&) = delete;

    // The counted writes (the thread that resets is the only one to add any).
    std::vector<Write> seen() const { return m_seen; }
    bool hit() const { return m_hit.load(); }

private:
    KeyDB::Fate fate(KeyDB::Access access, const std::string& key)
    {
        if (access == KeyDB::Access::Read)
            return KeyDB::Fate::Go;
        if (m_mode == Mode::LoseFromOn && m_hit)
            return KeyDB::Fate::Lose;
        if (std::this_thread::get_id() != m_thread)
            return KeyDB::Fate::Go;
        const std::size_t index = m_seen.size();
        m_seen.push_back({access, key});
        const std::string group = groupOf(key);
        if (index == 0 || group != groupOf(m_seen[index - 1].key))
            ++m_runs[group];
        if (m_step && !m_hit && group == m_step->group && m_runs[group] == m_step->run)
            m_k = index;
        if (m_mode == Mode::Observe || index < m_k || (m_mode == Mode::FailOne && index != m_k))
            return KeyDB::Fate::Go;
        m_hit = true;
        return m_mode == Mode::LoseFromOn ? KeyDB::Fate::Lose : KeyDB::Fate::Fail;
    }

    Mode m_mode;
    std::size_t m_k;
    std::thread::id m_thread;
    std::vector<Write> m_seen;
    std::optional<Step> m_step;
    std::map<std::string, std::size_t> m_runs;
    std::atomic<bool> m_hit{false};
};

// The group a record belongs to: runs of writes of one group are the steps of the reset.
std::string groupOf(const std::string& key)
{
    // a handle's key, then its record
    if (key.rfind(KeyDB::kKeyPrefix, 0) == 0 || key.rfind("cmh:", 0) == 0 || key.rfind("scmh:", 0) == 0)
        return "handle";
    if (key.rfind("cert_info", 0) == 0)
        return "certificate store";
    if (key == kovra::EeCmhManager::kEnrollCmhKey)
        return "enrolment";
    if (key == kovra::EeCmhManager::kExcludedCmhsKey)
        return "excluded set";
    if (key.find("caterpillar") != std::string::npos || key.find("expansion") != std::string::npos)
        return "caterpillar";
    if (key.rfind("canonical", 0) == 0)
        return "canonical";
    if (kovra::lcm::LcmRepository::isLifecycleKey(key))
        return "lifecycle";
    return key;
}

// The first, the middle and the last write of each run of one group (a step cut off half-way
// leaves some of a kind and not the others).
std::vector<std::size_t> sweepPoints(const std::vector<Write>& writes)
{
    std::vector<std::size_t> points;
    std::size_t first = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (i + 1 < writes.size() && groupOf(writes[i + 1].key) == groupOf(writes[i].key))
            continue;
        for (std::size_t k : {first, first + (i - first) / 2, i})
            if (points.empty() || points.back() < k)
                points.push_back(k);
        first = i + 1;
    }
    return points;
}

// The step write k begins: its group and which run of that group's writes it is.
WriteFaults::Step stepAt(const std::vector<Write>& writes, std::size_t k)
{
    WriteFaults::Step step{groupOf(writes[k].key), 0};
    for (std::size_t i = 0; i <= k; ++i)
        if (groupOf(writes[i].key) == step.group && (i == 0 || groupOf(writes[i - 1].key) != step.group))
            ++step.run;
    return step;
}

// Where the reset writes its mark and where it removes it.
std::vector<std::size_t> markWrites(const std::vector<Write>& writes)
{
    std::vector<std::size_t> marks;
    for (std::size_t i = 0; i < writes.size(); ++i)
        if (writes[i].key == "hard_reset_under_way")
            marks.push_back(i);
    return marks;
}

// Whether write k is one of the reset's own steps, from its mark to the mark's removal: a failure
// there stops the run of the steps. The lifecycle services note their progress as they stop, after
// the mark and before the reset's first deletion; the reset deletes such a note with the rest, and
// its failure stops nothing.
bool failsTheReset(const std::vector<Write>& writes, std::size_t k)
{
    const std::vector<std::size_t> marks = markWrites(writes);
    if (marks.size() != 2 || k < marks.front() || k > marks.back())
        return false;
    std::size_t firstDeletion = marks.front() + 1;
    while (firstDeletion < marks.back() && writes[firstDeletion].access != KeyDB::Access::Delete)
        ++firstDeletion;
    return k == marks.front() || k >= firstDeletion;
}

class HardReset : public ::testing::Test {
protected:
    void TearDown() override
    {
        KeyDB::setSeam({});
        KeyDB::setSyncObserver({});
        v2x_io_faults_disarm();
        KeyDB::setRetryInterval(std::chrono::seconds(1));
        if (handle != nullptr)
            EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        KOV2X_SEC_BRELIN_Shutdown();
    }

    // A station whose certificates come from the fake SCMS in batches.
    void batchStation()
    {
        const auto& pki = v2x_fake::ScmsPki::get();
        const std::string lcmDir = dir / "lcm";
        v2x_test::make_dirs(lcmDir);
        v2x_test::write_file(lcmDir + "/root.tls", pki.file("root.pem"));
        v2x_test::write_file(lcmDir + "/brelin.json", "{\"connectionWaitTimeout\": 5}");
        scms = std::make_unique<v2x_fake::FakeScms>();
        scms->setRootCertificate(pki.file("root.der"));
        scms->setHandle(7);
        backEnd = std::make_unique<v2x_fake::ScmsBackEnd>(*scms);
        backEnd->setDownloadDelay(0);
        cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "batch", "psids": [111]}})");
        c_station::scmsLifecycle(cfg, lcmDir);
        signingState = kAuthorised;
    }

    // A station that loads its certificates from a bundle on disk.
    void bundleStation()
    {
        const auto bundle = testpki::BundleWriter().pseudonyms(2).appPermissions({{kPsid, std::nullopt}})
                                .write(dir / "pki");
        cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "bundle", "psids": [111]}})");
        c_station::bundleLifecycle(cfg, bundle);
        signingState = kBundleCertificate;
    }

    void start()
    {
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
        ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
    }
    void stop()
    {
        ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        handle = nullptr;
    }
    void restart()
    {
        stop();
        ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &handle), 0);
    }

    static std::uint32_t stateOf(void* object)
    {
        std::uint32_t s = 99;
        EXPECT_EQ(KOV2X_LCM_GetSecurityState(object, &s), 0);
        return s;
    }
    std::uint32_t state() { return stateOf(handle); }

    // The station bootstraps until it can sign, within the limit.
    void bootstrap()
    {
        ASSERT_EQ(KOV2X_LCM_StartBootstrap(handle), 0);
        ASSERT_TRUE(v2x_test::wait_for([&] { return state() == signingState; }, kBootstrapLimitMs)) << state();
    }

    void signsAndVerifies() { c_station::signsAndVerifies(handle, kPsid); }

    Certificates activeCertificates()
    {
        Certificates out;
        KOV2X_SEC_BufferList list{};
        if (KOV2X_LCM_GetActiveEECertificates(handle, &list) != 0)
            return out;
        for (std::uint32_t i = 0; i < list.count; ++i)
            out.emplace(reinterpret_cast<const char*>(list.items[i].data), list.items[i].length);
        KOV2X_SEC_DeleteBufferList(&list);
        return out;
    }

    // The scheduler's jobs of the running station that wait for a later time, by id, with their
    // intervals: its hand-off job and the jobs of its lifecycle services suspended until their
    // next regular run. A service due at once (interval 0) runs now and may end its run, and its
    // job, at any moment.
    std::map<std::uint32_t, std::uint32_t> waitingJobs()
    {
        auto& scheduler = kovra::Scheduler::getInstance();
        std::map<std::uint32_t, std::uint32_t> jobs;
        const auto take = [&](std::uint32_t id) {
            if (id != kovra::Scheduler::kInvalidId && scheduler.isJobRegistered(id) && scheduler.getJobInterval(id) != 0)
                jobs[id] = scheduler.getJobInterval(id);
        };
        take(kovra::convertFromHandle(handle)->impl().handOffJobId());
        kovra::lcm::ServiceController::getInstance().forEachService([&](kovra::lcm::LcmService& service) {
            if (service.getStatus() == kovra::lcm::LcmServiceStatus::SUSPENDED)
                take(service.getJobId());
        });
        return jobs;
    }

    // The station enrolled (or its bundle loaded) and stopped, its database kept aside.
    void prepare()
    {
        start();
        bootstrap();
        signsAndVerifies();
        enrolled = activeCertificates();
        ASSERT_FALSE(enrolled.empty());
        stop();
        std::filesystem::copy(cfg.dbPath, snapshot, std::filesystem::copy_options::recursive);
    }
    void restoreSnapshot()
    {
        std::filesystem::remove_all(cfg.dbPath);
        std::filesystem::copy(snapshot, cfg.dbPath, std::filesystem::copy_options::recursive);
    }

    // The reset's writes on the prepared station.
    std::vector<Write> resetWrites()
    {
        restoreSnapshot();
        start();
        std::vector<Write> writes;
        {
            WriteFaults observe(WriteFaults::Mode::Observe, 0);
            EXPECT_EQ(KOV2X_LCM_HardReset(handle), 0);
            writes = observe.seen();
        }
        afterReset = records();
        stop();
        return writes;
    }

    // The keys of the records of the kinds a reset clears (a CRL the station fetched is not one).
    std::set<std::string> records()
    {
        std::set<std::string> keys;
        for (const auto& [key, value] : KeyDB::inst(cfg.dbPath)->getPrefix("")) {
            const std::string group = groupOf(key);
            if (group == "handle" || group == "certificate store" || group == "enrolment" || group == "excluded set" ||
                group == "caterpillar" || group == "canonical" || group == "lifecycle")
                keys.insert(key);
        }
        return keys;
    }

    // The reset of the prepared station stopped at write k; then the station restarts: it works as
    // it did, or it has no lifecycle history and a bootstrap makes it sign again. A reset whose
    // write k failed answered what the restart finds: refused at its mark, the station as it was;
    // past its mark, finished (the steps ran once more).
    void stopAt(std::size_t k, WriteFaults::Mode mode, bool atMark)
    {
        restoreSnapshot();
        start();
        int code = -1;
        {
            WriteFaults faults(mode, k);
            code = KOV2X_LCM_HardReset(handle);
            ASSERT_TRUE(faults.hit());
            if (mode == WriteFaults::Mode::FailOne)
                EXPECT_EQ(code, atMark ? kFailure : 0);
            // a failed write that a step let pass would leave its records behind a reset that answered 0
            if (mode == WriteFaults::Mode::FailOne && code == 0)
                EXPECT_EQ(records(), afterReset);
            if (mode == WriteFaults::Mode::LoseFromOn)
                stop();  // everything until the power goes is lost as well
        }
        if (handle != nullptr)
            restart();
        else
            start();
        const std::uint32_t after = state();
        if (mode == WriteFaults::Mode::FailOne)
            EXPECT_EQ(after, code == 0 ? kBeforeInitialization : signingState) << "the reset answered " << code;
        if (after == signingState) {
            const Certificates active = activeCertificates();
            EXPECT_TRUE(active == enrolled) << active.size() << " certificates of " << enrolled.size() << " as before";
        } else {
            EXPECT_EQ(after, kBeforeInitialization);
            EXPECT_TRUE(activeCertificates().empty());
            bootstrap();
        }
        signsAndVerifies();
        stop();
    }

    void sweep()
    {
        prepare();
        const std::vector<Write> writes = resetWrites();
        const std::vector<std::size_t> marks = markWrites(writes);
        // the mark comes before anything is destroyed and goes after
        ASSERT_EQ(marks.size(), 2u);
        for (std::size_t i = 0; i < writes.size(); ++i) {
            const std::string group = groupOf(writes[i].key);
            if (group == "handle" || group == "certificate store" || group == "caterpillar" || group == "enrolment" ||
                group == "lifecycle" || group == "canonical") {
                if (writes[i].access == KeyDB::Access::Delete)
                    EXPECT_TRUE(i > marks.front() && i < marks.back()) << i << " " << writes[i].key;
            }
        }
        for (std::size_t k : sweepPoints(writes)) {
            for (auto mode : {WriteFaults::Mode::LoseFromOn, WriteFaults::Mode::FailOne}) {
                SCOPED_TRACE(testing::Message() << (mode == WriteFaults::Mode::FailOne ? "failed" : "lost from")
                                                << " write " << k << " of " << writes.size() << ": "
                                                << groupOf(writes[k].key) << " " << writes[k].key);
                stopAt(k, mode, k == marks.front());
                if (HasFatalFailure())
                    return;
            }
        }
    }

    v2x_test::TempDir dir{"hard_reset"};
    std::string conf = dir / "zel.conf";
    std::string snapshot = dir / "enrolled";
    kovra::config::SecurityServicesConfig cfg;
    std::unique_ptr<v2x_fake::FakeScms> scms;
    std::unique_ptr<v2x_fake::ScmsBackEnd> backEnd;
    std::uint32_t signingState = kAuthorised;
    Certificates enrolled;
    std::set<std::string> afterReset;  // the records a reset without a fault leaves
    void* handle = nullptr;
};

// A delete that fails stops the reset with an error before it goes further (the canonical key's
// record before any key is deleted); the reset made again completes.
TEST_F(HardReset, AFailedDeleteStopsTheResetAndASecondResetCompletes)
{
    bundleStation();
    prepare();
    const auto keys = [&] { return KeyDB::inst(cfg.dbPath)->getPrefix(KeyDB::kKeyPrefix).size(); };
    for (const std::string failing : {"canonical_cmh", "enrollment_cmh", "lcm_state"}) {
        SCOPED_TRACE(failing);
        restoreSnapshot();
        start();
        const std::size_t before = keys();
        KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
            return access == KeyDB::Access::Delete && key == failing ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
        });
        EXPECT_EQ(KOV2X_LCM_HardReset(handle), kFailure);
        KeyDB::setSeam({});
        if (failing == "canonical_cmh")
            EXPECT_EQ(keys(), before);
        else
            EXPECT_LT(keys(), before);
        EXPECT_EQ(KOV2X_LCM_HardReset(handle), 0);
        EXPECT_EQ(state(), kBeforeInitialization);
        EXPECT_EQ(keys(), 0u);
        bootstrap();
        signsAndVerifies();
        stop();
    }
}

// What a unit that loses power at any moment must keep is on the device before it counts: each
// lifecycle step's state (an enrolment, a downloaded batch) before it is told, the reset's mark
// before the reset destroys anything, and the mark's removal before the reset answers.
TEST_F(HardReset, EnrolmentsBatchesAndTheResetsMarkAreSyncedBeforeTheyCount)
{
    batchStation();
    std::mutex mutex;
    std::vector<std::string> events;  // "write <key>", "delete <key>", "sync"
    std::vector<std::thread::id> by;  // the thread of each event
    KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
        if (access != KeyDB::Access::Read) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back((access == KeyDB::Access::Write ? "write " : "delete ") + key);
            by.push_back(std::this_thread::get_id());
        }
        return KeyDB::Fate::Go;
    });
    KeyDB::setSyncObserver([&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("sync");
        by.push_back(std::this_thread::get_id());
    });
    // Whether each `event` is followed by a sync before the next one of its kind.
    const auto syncedAfterEach = [&](const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        bool pending = false;
        std::size_t seen = 0;
        for (const std::string& e : events) {
            if (e == event) {
                if (pending)
                    return false;
                pending = true;
                ++seen;
            } else if (e == "sync") {
                pending = false;
            }
        }
        return seen > 0 && !pending;
    };
    start();
    ASSERT_EQ(KOV2X_LCM_StartBootstrap(handle), 0);
    ASSERT_TRUE(v2x_test::wait_for([&] { return state() == signingState; }, kBootstrapLimitMs)) << state();
    EXPECT_TRUE(v2x_test::wait_for([&] { return syncedAfterEach("write lcm_state"); }, kBootstrapLimitMs));

    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        by.clear();
    }
    ASSERT_EQ(KOV2X_LCM_HardReset(handle), 0);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto at = [&](const std::string& event) { return std::find(events.begin(), events.end(), event); };
        const auto mark = at("write hard_reset_under_way");
        ASSERT_NE(mark, events.end());
        // Lifecycle jobs may still write until the reset stops them: the reset's own next step (on
        // this thread) is what must come after the mark's sync.
        auto step = mark + 1;
        while (step != events.end() && (*step == "sync" || by[step - events.begin()] != std::this_thread::get_id()))
            ++step;
        EXPECT_NE(std::find(mark + 1, step, "sync"), step);
        const auto removal = at("delete hard_reset_under_way");
        ASSERT_NE(removal, events.end());
        EXPECT_NE(std::find(removal, events.end(), "sync"), events.end());
    }
    KeyDB::setSeam({});
    KeyDB::setSyncObserver({});
}

// A reset whose mark cannot be written is refused before it stops or destroys anything: the
// running station goes on signing with what it had, and its hand-off and lifecycle service jobs
// stay in the scheduler as they were.
TEST_F(HardReset, AResetRefusedAtItsMarkLeavesTheRunningStationAsItWas)
{
    batchStation();
    cfg.autoHandOff = true;
    prepare();
    const std::vector<std::size_t> marks = markWrites(resetWrites());
    ASSERT_EQ(marks.size(), 2u);
    restoreSnapshot();
    start();
    const std::map<std::uint32_t, std::uint32_t> jobs = waitingJobs();
    ASSERT_TRUE(jobs.count(kovra::convertFromHandle(handle)->impl().handOffJobId()));
    ASSERT_GE(jobs.size(), 2u);  // the hand-off job and a lifecycle service's renewal
    {
        WriteFaults faults(WriteFaults::Mode::FailOne, marks.front());
        EXPECT_EQ(KOV2X_LCM_HardReset(handle), kFailure);
        ASSERT_TRUE(faults.hit());
    }
    auto& scheduler = kovra::Scheduler::getInstance();
    for (const auto& [id, interval] : jobs) {
        EXPECT_TRUE(scheduler.isJobRegistered(id)) << id;
        EXPECT_EQ(scheduler.getJobInterval(id), interval) << id;
    }
    EXPECT_EQ(state(), kAuthorised);
    EXPECT_TRUE(activeCertificates() == enrolled);
    signsAndVerifies();
}

// A reset that failed after its mark (the device refusing every write from then on, the steps'
// second run included) says in its log that it is pending, and is finished before the station
// enrols again: by the next bootstrap, or by a facade object started meanwhile. The new enrolment
// signs, and a second facade object and a restart keep it.
TEST_F(HardReset, AFailedResetIsFinishedBeforeTheStationEnrolsAgain)
{
    batchStation();
    prepare();
    const std::vector<Write> writes = resetWrites();
    const std::vector<std::size_t> marks = markWrites(writes);
    ASSERT_EQ(marks.size(), 2u);
    // the first write of each step after the mark, the mark's removal last
    std::vector<std::size_t> points;
    for (std::size_t k = marks.front() + 1; k <= marks.back(); ++k)
        if (failsTheReset(writes, k) && groupOf(writes[k].key) != groupOf(writes[k - 1].key))
            points.push_back(k);
    for (std::size_t k : points) {
        for (const bool byAnotherObject : {false, true}) {
            SCOPED_TRACE(testing::Message() << "failed write " << k << " of " << writes.size() << ": "
                                            << writes[k].key << ", finished by "
                                            << (byAnotherObject ? "another object" : "the bootstrap"));
            // The lifecycle's own jobs may change what a reset has to clear (a download finished
            // before it or not), so a step seen once may not come in another run: such a run is
            // made again.
            bool hit = false;
            for (int run = 0; run < 3 && !hit; ++run) {
                if (run > 0)
                    stop();
                restoreSnapshot();
                start();
                WriteFaults faults(WriteFaults::Mode::FailFromOn, stepAt(writes, k));
                quern_test::CapturedLog log(spdlog::level::err);
                const int code = KOV2X_LCM_HardReset(handle);
                hit = faults.hit();
                if (!hit) {
                    EXPECT_EQ(code, 0);
                    continue;
                }
                ASSERT_EQ(code, kFailure);
                EXPECT_NE(log.text().find("Hard reset pending"), std::string::npos) << log.text();
            }
            ASSERT_TRUE(hit) << "the step did not come in 3 resets";
            void* other = nullptr;
            if (byAnotherObject) {
                ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &other), 0);
                EXPECT_EQ(stateOf(other), kBeforeInitialization);
                EXPECT_EQ(KOV2X_SEC_Deinitialize(other), 0);
            }
            bootstrap();
            signsAndVerifies();
            const Certificates renewed = activeCertificates();
            EXPECT_EQ(renewed.size(), enrolled.size());
            ASSERT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &other), 0);
            EXPECT_EQ(stateOf(other), signingState);
            c_station::signsAndVerifies(other, kPsid);
            EXPECT_EQ(KOV2X_SEC_Deinitialize(other), 0);
            restart();
            EXPECT_EQ(state(), signingState);
            EXPECT_TRUE(activeCertificates() == renewed);
            signsAndVerifies();
            stop();
        }
    }
}

// While the pending reset cannot be finished, the bootstrap is refused with a line that names it
// and the lifecycle does not start, and a new facade object is refused; once the reset can be
// finished, the bootstrap finishes it first.
TEST_F(HardReset, ABootstrapIsRefusedWhileThePendingResetCannotBeFinished)
{
    bundleStation();
    prepare();
    restoreSnapshot();
    start();
    KeyDB::setSeam([](KeyDB::Access access, const std::string& key) {
        return access == KeyDB::Access::Delete && key == "hard_reset_under_way" ? KeyDB::Fate::Fail : KeyDB::Fate::Go;
    });
    EXPECT_EQ(KOV2X_LCM_HardReset(handle), kFailure);
    {
        quern_test::CapturedLog log(spdlog::level::warn);
        EXPECT_EQ(KOV2X_LCM_StartBootstrap(handle), kFailure);
        EXPECT_NE(log.text().find("hard reset that stopped part-way is pending"), std::string::npos) << log.text();
    }
    void* other = nullptr;
    EXPECT_EQ(KOV2X_SEC_Initialize(conf.c_str(), &other), kFailure);
    EXPECT_EQ(other, nullptr);
    KeyDB::setSeam({});
    EXPECT_EQ(state(), kBeforeInitialization);
    EXPECT_TRUE(activeCertificates().empty());
    bootstrap();
    signsAndVerifies();
}

// A reset whose mark's sync the device refuses, as it refuses everything after it until given
// back, answers 9999 "Hard reset pending" with the station out of service, and a bootstrap is
// refused meanwhile with a line naming the pending reset. The mark is never taken back: once the
// device is back the opening writes it (the station staying out of service), and the next start,
// bootstrap or reset finishes the reset, also when the station ended before the device came back.
TEST_F(HardReset, AResetWhoseMarkTheDeviceRefusedIsFinishedOnceTheDeviceIsBack)
{
    bundleStation();
    prepare();
    KeyDB::setRetryInterval(std::chrono::milliseconds(100));
    const auto outOfService = [&] {
        std::vector<std::uint8_t> room(4096);
        KOV2X_SEC_Buffer out{};
        return c_station::sign(handle, kPsid, room, out) == 3004;
    };
    enum class Finisher { Start, Bootstrap, Reset, StartAfterAnEnd };
    for (const Finisher finisher : {Finisher::Start, Finisher::Bootstrap, Finisher::Reset, Finisher::StartAfterAnEnd}) {
        SCOPED_TRACE(static_cast<int>(finisher));
        restoreSnapshot();
        start();
        std::atomic<bool> armed{false};
        KeyDB::setSeam([&](KeyDB::Access access, const std::string& key) {
            // the mark's write, then its sync
            if (access == KeyDB::Access::Write && key == "hard_reset_under_way" && !armed.exchange(true))
                v2x_io_faults_arm(cfg.dbPath.c_str(), V2X_IO_REFUSE, 2);
            return KeyDB::Fate::Go;
        });
        {
            quern_test::CapturedLog log(spdlog::level::err);
            EXPECT_EQ(KOV2X_LCM_HardReset(handle), kFailure);
            EXPECT_NE(log.text().find("Hard reset pending"), std::string::npos) << log.text();
        }
        KeyDB::setSeam({});
        EXPECT_STREQ(v2x_io_faults_hit(), "fdatasync");
        EXPECT_TRUE(outOfService());
        {
            quern_test::CapturedLog log(spdlog::level::warn);
            EXPECT_EQ(KOV2X_LCM_StartBootstrap(handle), kFailure);
            EXPECT_NE(log.text().find("hard reset that stopped part-way is pending"), std::string::npos) << log.text();
        }
        EXPECT_TRUE(outOfService());
        if (finisher == Finisher::StartAfterAnEnd)
            stop();
        v2x_io_faults_release();
        v2x_io_faults_disarm();
        if (finisher != Finisher::StartAfterAnEnd) {
            EXPECT_TRUE(v2x_test::wait_for([&] { return !KeyDB::inst(cfg.dbPath)->reopenPending(); }, 30000));
            EXPECT_NO_THROW(KeyDB::inst(cfg.dbPath)->get("hard_reset_under_way"));  // a new process finds it
            EXPECT_TRUE(outOfService());
        }
        {
            quern_test::CapturedLog log(spdlog::level::info);
            switch (finisher) {
            case Finisher::Start:
                restart();
                break;
            case Finisher::StartAfterAnEnd:
                start();
                break;
            case Finisher::Bootstrap:
                ASSERT_EQ(KOV2X_LCM_StartBootstrap(handle), 0);
                break;
            case Finisher::Reset:
                ASSERT_EQ(KOV2X_LCM_HardReset(handle), 0);
                break;
            }
            // (a start logs through the outputs its record names)
            if (finisher == Finisher::Bootstrap || finisher == Finisher::Reset)
                EXPECT_NE(log.text().find("HardReset finished"), std::string::npos);
        }
        if (finisher != Finisher::Bootstrap) {
            EXPECT_EQ(state(), kBeforeInitialization);
            EXPECT_TRUE(activeCertificates().empty());
            bootstrap();
        } else {
            ASSERT_TRUE(v2x_test::wait_for([&] { return state() == signingState; }, kBootstrapLimitMs)) << state();
        }
        signsAndVerifies();
        stop();
    }
    KeyDB::setRetryInterval(std::chrono::seconds(1));
}

// Every reset removes the handle records of the keys it deletes: over resets and enrolments the
// handle records name exactly the stored keys.
TEST_F(HardReset, HandleRecordsNameExactlyTheStoredKeysOverResets)
{
    batchStation();
    start();
    const auto handlesMatchKeys = [&] {
        auto db = KeyDB::inst(cfg.dbPath);
        std::set<std::string> named;
        std::size_t handles = 0;
        const auto name = [&](std::uint32_t keyId) {
            ++handles;
            named.insert(KeyDB::kKeyPrefix + std::to_string(keyId));
        };
        for (const auto& [rest, value] : db->getPrefix(kovra::HandleRecord<kovra::Cmh>::kPrefix))
            name(kovra::HandleRecord<kovra::Cmh>::fromText(value).keyId);
        for (const auto& [rest, value] : db->getPrefix(kovra::HandleRecord<kovra::SymmetricCmh>::kPrefix))
            name(kovra::HandleRecord<kovra::SymmetricCmh>::fromText(value).keyId);
        std::set<std::string> stored;
        for (const auto& [rest, value] : db->getPrefix(KeyDB::kKeyPrefix))
            stored.insert(KeyDB::kKeyPrefix + rest);
        EXPECT_EQ(named, stored);
        EXPECT_EQ(handles, stored.size());
    };
    bootstrap();
    handlesMatchKeys();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(KOV2X_LCM_HardReset(handle), 0);
        handlesMatchKeys();
        bootstrap();
        signsAndVerifies();
        handlesMatchKeys();
    }
}

// An enrolled station whose keys were lost behind its records (as a reset cut off by an earlier
// version left it) claims no readiness after a restart: it starts over, and a bootstrap enrols it.
TEST_F(HardReset, AnEnrolledStationWhoseKeysAreGoneEnrolsAgain)
{
    batchStation();
    prepare();
    {
        const auto db = KeyDB::inst(cfg.dbPath);
        for (const auto& [rest, value] : db->getPrefix(KeyDB::kKeyPrefix))
            db->del(KeyDB::kKeyPrefix + rest);
        KeyDB::reset();
    }
    start();
    EXPECT_EQ(state(), kBeforeInitialization);
    EXPECT_TRUE(activeCertificates().empty());
    bootstrap();
    signsAndVerifies();
    EXPECT_EQ(activeCertificates().size(), enrolled.size());
}

TEST_F(HardReset, ABatchStationStoppedAtAnyWriteWorksOrEnrolsAgain)
{
    batchStation();
    sweep();
}

TEST_F(HardReset, ABundleStationStoppedAtAnyWriteWorksOrLoadsItsBundleAgain)
{
    bundleStation();
    sweep();
}

}  // namespace
