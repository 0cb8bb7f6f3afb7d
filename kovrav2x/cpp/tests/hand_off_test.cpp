// The hand-off job: the window test, and the period it sets after each run, on the library clock
// set or shifted by the test. Certificates and their expiry come from the test PKI.
#include <map>
#include <vector>

#include "facade_test_support.h"
#include "kovrav2x/hand_off.h"
#include "kovrav2x/library_clock.h"
#include "system_service/scheduler.h"

namespace {

using namespace facade_test;
using kovra::HandOffJob;

class FakeLifecycle : public kovra::FacadeLifecycle {
public:
    kovra::lcm::LcmState getCurrentState() override { return state; }
    std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint16_t i) override
    {
        asked.push_back(i);
        const auto it = certs.find(i);
        return it == certs.end() ? std::vector<OctStr>{} : it->second;
    }
    kovra::lcm::LcmState state = kovra::lcm::LcmState::AUTHORISED_FOR_SERVICE;
    std::map<std::uint16_t, std::vector<OctStr>> certs;
    std::vector<std::uint16_t> asked;
};

class HandOffTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        config.handOffOverlap = 60;
        job.attach(ssme.get(), &lifecycle);
        ASSERT_TRUE(job.start());
    }

    // Runs fn with the library clock reading t32 throughout (again when a second boundary fell
    // inside).
    template <typename Fn>
    auto at(std::uint32_t t32, Fn fn)
    {
        for (;;) {
            kovra::setBaseTime(kovra::time32Totime(t32));
            auto result = fn();
            if (kovra::getTime32() == t32)
                return result;
        }
    }
    std::uint64_t runAt(std::uint32_t t32)
    {
        return at(t32, [&] {
            job.onHandOff(job.jobId());
            return std::uint64_t{scheduler.getJobInterval(job.jobId())};
        });
    }
    // Pseudonyms of the i-value of t and of the next one, expiring at the given times.
    void certificatesAround(std::uint32_t t, CertPtr current, CertPtr next)
    {
        const std::uint16_t i = kovra::time32ToIvalue(t);
        lifecycle.certs[i] = {oerOf(current)};
        if (next)
            lifecycle.certs[static_cast<std::uint16_t>(i + 1)] = {oerOf(next)};
    }

    kovra::Scheduler scheduler;
    kovra::config::SecurityServicesConfig config;
    std::mutex mutex;
    int triggers = 0;
    bool triggerWorks = true;
    HandOffJob job{scheduler, mutex, config, [this] {
                       ++triggers;
                       return triggerWorks;
                   }};
    FakeLifecycle lifecycle;
};

TEST_F(HandOffTest, WindowBoundsAreExcluded)
{
    const auto cert = storedPseudonym(kovra::getTime32() - 86400);
    const std::uint32_t T = cert->end;
    const std::vector<std::pair<std::uint32_t, bool>> rows = {
        {T - 3601, false}, {T - 3600, false}, {T - 3599, true}, {T - 1, true}, {T, false}, {T + 5, false}};
    for (const auto& [now, inside] : rows)
        EXPECT_EQ(at(now, [&] { return job.isNextHandOffTime(oerOf(cert)); }), inside) << T - now;

    config.handOffOverlap = 1;
    EXPECT_FALSE(at(T - 60, [&] { return job.isNextHandOffTime(oerOf(cert)); }));
    EXPECT_TRUE(at(T - 59, [&] { return job.isNextHandOffTime(oerOf(cert)); }));

    quern_test::CapturedLog log;
    const auto unknown = CertBuilder::pseudonym(ca).build();
    EXPECT_FALSE(job.isNextHandOffTime(oerOf(unknown)));
    EXPECT_NE(log.text().find("error Failed to get certificate from Station Security Management Entity."),
              std::string::npos);
}

TEST_F(HandOffTest, PeriodAfterEachRun)
{
    const std::uint32_t start = kovra::getTime32() - 86400;
    const auto current = storedPseudonym(start);
    const auto next = storedPseudonym(start + 7 * 86400);
    const std::uint32_t T = current->end;
    const std::uint32_t nextWindow = next->end - 3600;

    // No certificates of the next i-value: retry after a minute, nothing else.
    certificatesAround(T - 5000, current, nullptr);
    EXPECT_EQ(runAt(T - 5000), HandOffJob::kRetryMs);
    EXPECT_EQ(triggers, 0);

    // Before the window: sleep until it opens.
    certificatesAround(T - 5000, current, next);
    EXPECT_EQ(runAt(T - 5000), std::uint64_t{1400} * 1000);
    EXPECT_EQ(triggers, 0);

    // Inside it: the change, then sleep until the next certificate's window.
    certificatesAround(T - 100, current, next);
    EXPECT_EQ(runAt(T - 100), std::uint64_t{nextWindow - (T - 100)} * 1000);
    EXPECT_EQ(triggers, 1);

    // A failed change: retry after a minute.
    triggerWorks = false;
    EXPECT_EQ(runAt(T - 100), HandOffJob::kRetryMs);
    EXPECT_EQ(triggers, 2);

    // The current certificate has expired: retry after a minute, never a wrapped period of weeks.
    certificatesAround(T + 30, current, next);
    EXPECT_EQ(runAt(T + 30), HandOffJob::kRetryMs);
    EXPECT_EQ(triggers, 2);

    // Next i-value known, current one not: retry.
    lifecycle.certs.clear();
    lifecycle.certs[static_cast<std::uint16_t>(kovra::time32ToIvalue(T - 100) + 1)] = {oerOf(next)};
    EXPECT_EQ(runAt(T - 100), HandOffJob::kRetryMs);
}

TEST_F(HandOffTest, ShiftedClockReachesTheWindow)
{
    const std::uint32_t now = kovra::getTime32();
    // Valid since 169 h - 1 day - 30 min, expiring a day and half an hour from now.
    const auto current = storedPseudonym(now + 86400 + 1800 - 169 * 3600);
    const auto next = storedPseudonym(now + 86400);
    lifecycle.certs.clear();
    certificatesAround(now + 86400, current, next);
    kovra::shiftTime(1, kovra::Duration::DAYS);
    job.onHandOff(job.jobId());
    EXPECT_EQ(triggers, 1);
    const std::uint64_t period = scheduler.getJobInterval(job.jobId());
    // The next window opens about 169 h - 1 h - a day after the shifted now.
    EXPECT_NEAR(static_cast<double>(period), (169.0 * 3600 - 3600) * 1000, 5000.0);
}

TEST_F(HandOffTest, BundleCertificatesEndTheJob)
{
    lifecycle.state = kovra::lcm::LcmState::BUNDLE_CERTIFICATE;
    config.lcm.certBundle.bundleType = kovra::config::BundleType::defaultLayout;
    job.onHandOff(job.jobId());
    EXPECT_TRUE(scheduler.isJobRegistered(job.jobId()));
    config.lcm.certBundle.bundleType = kovra::config::BundleType::new4Layer;
    job.onHandOff(job.jobId());
    EXPECT_FALSE(scheduler.isJobRegistered(job.jobId()));
    EXPECT_TRUE(lifecycle.asked.size() == 1u);  // only the first run looked for certificates
}

TEST_F(HandOffTest, StoppedJobLeavesTheScheduler)
{
    const std::uint32_t id = job.jobId();
    EXPECT_TRUE(scheduler.isJobRegistered(id));
    EXPECT_EQ(scheduler.getJobInterval(id), HandOffJob::kRetryMs);
    std::uint32_t again = kovra::Scheduler::kInvalidId;
    {
        std::mutex m;
        HandOffJob other(scheduler, m, config, [] { return true; });
        ASSERT_TRUE(other.start());
        EXPECT_TRUE(scheduler.isJobRegistered(other.jobId()));
        const std::uint32_t otherId = other.jobId();
        other.stop();
        EXPECT_FALSE(scheduler.isJobRegistered(otherId));
        ASSERT_TRUE(other.start());
        again = other.jobId();
        EXPECT_TRUE(scheduler.isJobRegistered(again));
    }
    EXPECT_FALSE(scheduler.isJobRegistered(again));  // gone with its object
    EXPECT_TRUE(scheduler.isJobRegistered(id));
}

}  // namespace
