// The hand-off job: the window test, and the period it sets after each run, on the library clock
// set or shifted by the test. Certificates and their expiry come from the test PKI; the lifecycle
// manager hands them over as a bundle station's does (one by one) or as a station fed by SCMS
// batches does (the stored text of the week's batch).
#include <cstring>
#include <map>
#include <string>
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
        config.lcm.certBundle.enableBundle = true;  // the fake manager gives certificates one by one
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

// How the manager hands over a week's certificates.
enum class Feed { Bundle, ScmsBatches };

std::string feedName(const ::testing::TestParamInfo<Feed>& info)
{
    return info.param == Feed::Bundle ? "Bundle" : "ScmsBatches";
}

// YD/T 3957 SM2 pseudonyms of the test PKI (the SCMS batch holds ACA responses of that standard),
// fed as a bundle or as downloaded batches.
class HandOffFeedTest : public HandOffTest {
protected:
    void SetUp() override
    {
        HandOffTest::SetUp();
        config.lcm.certBundle.enableBundle = kind == Feed::Bundle;
        config.lcm.certType = 1;  // pseudonym
        ydtRoot = CertBuilder::root(testpki::Curve::Sm2, testpki::Standard::Ydt).build();
        pca = CertBuilder::ca(ydtRoot).name("pca").build();
        ASSERT_EQ(ssme->addTrustAnchor(oerOf(ydtRoot)), kovra::AddTrustAnchorResult::Stored);
        ASSERT_NE(ssme->addCertificate(oerOf(pca), false, true), 0u);
    }
    CertPtr pseudonym(std::uint32_t start)
    {
        auto cert = CertBuilder::pseudonym(pca).validity(start, testpki::Duration::hours(169)).build();
        EXPECT_NE(ssme->addCertificate(oerOf(cert), true, false), 0u);
        return cert;
    }
    // What the manager keeps for week i: the certificate first, then a second one of the week.
    std::vector<OctStr> entriesOf(const CertPtr& cert)
    {
        const auto other = CertBuilder::pseudonym(pca).validity(cert->start, testpki::Duration::hours(100)).build();
        if (kind == Feed::Bundle)
            return {oerOf(cert), oerOf(other)};
        return {batchText({record(cert), record(other)})};
    }
    static testpki::Bytes record(const CertPtr& cert)
    {
        return testpki::acaCertResponse(cert, testpki::Bytes(32, 0x5A), 1000);
    }
    // The batch as the repository stores it: the hexadecimal text of its length-prefixed records.
    static OctStr batchText(const std::vector<testpki::Bytes>& records)
    {
        testpki::Bytes batch;
        for (const testpki::Bytes& r : records)
            testpki::appendBatchRecord(batch, r);
        const std::string text = ssme_test::oct(batch).hexlify();
        return OctStr(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<OctStr::size_type>(text.size()));
    }
    void feed(std::uint32_t t, const CertPtr& current, const CertPtr& next)
    {
        lifecycle.certs.clear();
        const std::uint16_t i = kovra::time32ToIvalue(t);
        lifecycle.certs[i] = entriesOf(current);
        if (next)
            lifecycle.certs[static_cast<std::uint16_t>(i + 1)] = entriesOf(next);
    }
    static std::size_t count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    Feed kind = Feed::ScmsBatches;
    CertPtr ydtRoot, pca;
};

class HandOffFeeds : public HandOffFeedTest, public ::testing::WithParamInterface<Feed> {
protected:
    void SetUp() override
    {
        kind = GetParam();
        HandOffFeedTest::SetUp();
    }
};

TEST_P(HandOffFeeds, PeriodAfterEachRun)
{
    const kovra::HeldSystemTime held;  // one run per instant: the changes are counted
    const std::uint32_t start = kovra::getTime32() - 86400;
    const auto current = pseudonym(start);
    const auto next = pseudonym(start + 7 * 86400);
    const std::uint32_t T = current->end;
    quern_test::CapturedLog log;

    // No certificates of the next i-value: retry after a minute, nothing else.
    feed(T - 5000, current, nullptr);
    EXPECT_EQ(runAt(T - 5000), HandOffJob::kRetryMs);
    EXPECT_EQ(triggers, 0);

    // 5000 s before expiry, before the window: sleep until it opens, 1400 s on.
    feed(T - 5000, current, next);
    EXPECT_EQ(runAt(T - 5000), std::uint64_t{1400000});
    EXPECT_EQ(triggers, 0);

    // Inside it: the change, then sleep until the next certificate's window, a week less an hour
    // after the current one's, 100 s after this one opened.
    feed(T - 100, current, next);
    EXPECT_EQ(runAt(T - 100), std::uint64_t{601300000});
    EXPECT_EQ(triggers, 1);
    EXPECT_EQ(log.text().find("Failed to get certificate"), std::string::npos) << log.text();

    // A failed change: retry after a minute.
    triggerWorks = false;
    EXPECT_EQ(runAt(T - 100), HandOffJob::kRetryMs);
    EXPECT_EQ(triggers, 2);

    // The current certificate has expired: retry after a minute, never a wrapped period of weeks.
    feed(T + 30, current, next);
    EXPECT_EQ(runAt(T + 30), HandOffJob::kRetryMs);
    EXPECT_EQ(triggers, 2);

    // Next i-value known, current one not: retry.
    lifecycle.certs.clear();
    lifecycle.certs[static_cast<std::uint16_t>(kovra::time32ToIvalue(T - 100) + 1)] = entriesOf(next);
    EXPECT_EQ(runAt(T - 100), HandOffJob::kRetryMs);
    EXPECT_EQ(triggers, 2);
}

// A week whose certificates are gone looks again after a minute, whatever period the run before
// set: a job that kept it would sleep up to a week and miss that week's hand-off.
TEST_P(HandOffFeeds, AWeekWithoutCertificatesRetriesAfterAMinute)
{
    const kovra::HeldSystemTime held;
    const std::uint32_t start = kovra::getTime32() - 86400;
    const auto current = pseudonym(start);
    const auto next = pseudonym(start + 7 * 86400);
    const std::uint32_t T = current->end;
    const std::uint16_t i = kovra::time32ToIvalue(T - 5000);
    const std::vector<std::pair<const char*, std::uint16_t>> rows = {{"the next week's", static_cast<std::uint16_t>(i + 1)},
                                                                     {"this week's", i}};
    for (const auto& [which, week] : rows) {
        SCOPED_TRACE(which);
        feed(T - 5000, current, next);
        ASSERT_EQ(runAt(T - 5000), std::uint64_t{1400000});  // until the window opens
        lifecycle.certs.erase(week);
        EXPECT_EQ(runAt(T - 5000), HandOffJob::kRetryMs);
    }
    EXPECT_EQ(triggers, 0);
}

INSTANTIATE_TEST_SUITE_P(Feeds, HandOffFeeds, ::testing::Values(Feed::Bundle, Feed::ScmsBatches), feedName);

// A station of application certificates has no identity to hand off: the job ends at its first
// run, looks nothing up and logs no error, whether the weeks come as sealed downloaded batches or
// as bundle certificates, inside the window of the current one or not.
TEST_F(HandOffFeedTest, ApplicationCertificateStationsEndTheJobWithoutAnError)
{
    const kovra::HeldSystemTime held;
    config.lcm.certType = 2;  // application
    const std::uint32_t start = kovra::getTime32() - 86400;
    const auto current = CertBuilder::application(pca).validity(start, testpki::Duration::hours(169)).build();
    const auto next = CertBuilder::application(pca).validity(start + 7 * 86400, testpki::Duration::hours(169)).build();
    ASSERT_NE(ssme->addCertificate(oerOf(current), true, false), 0u);
    ASSERT_NE(ssme->addCertificate(oerOf(next), true, false), 0u);
    const std::uint32_t T = current->end;
    const std::uint16_t i = kovra::time32ToIvalue(T - 100);
    const auto archive = [](const char* text) {
        return OctStr(reinterpret_cast<const std::uint8_t*>(text), static_cast<OctStr::size_type>(std::strlen(text)));
    };
    struct Row {
        const char* feed;
        bool bundle;
        std::vector<OctStr> currentWeek, nextWeek;
    };
    const Row rows[] = {
        // The stored hexadecimal text of a zip archive of encrypted responses.
        {"downloaded batches", false, {archive("504B0304140000000800")}, {archive("504B0304140000000800AA")}},
        {"bundle", true, {oerOf(current)}, {oerOf(next)}},
    };
    for (const Row& row : rows) {
        for (const std::uint32_t now : {T - 5000, T - 100}) {
            SCOPED_TRACE(std::string(row.feed) + ", " + std::to_string(T - now) + " s before expiry");
            config.lcm.certBundle.enableBundle = row.bundle;
            lifecycle.certs = {{i, row.currentWeek}, {static_cast<std::uint16_t>(i + 1), row.nextWeek}};
            lifecycle.asked.clear();
            if (!scheduler.isJobRegistered(job.jobId()))
                ASSERT_TRUE(job.start());
            quern_test::CapturedLog errors(spdlog::level::err);
            at(now, [&] {
                job.onHandOff(job.jobId());
                return 0;
            });
            EXPECT_EQ(errors.text(), "");
            EXPECT_FALSE(scheduler.isJobRegistered(job.jobId()));
            EXPECT_TRUE(lifecycle.asked.empty());
            EXPECT_EQ(triggers, 0);
        }
    }
}

// A stored batch that does not decode holds no certificate: the run counts it as none (a minute's
// retry, no change), says so once, and looks nothing up in the store.
TEST_F(HandOffFeedTest, BatchThatDoesNotDecodeCountsAsNone)
{
    const kovra::HeldSystemTime held;  // one run per instant: its lines are counted
    const std::uint32_t start = kovra::getTime32() - 86400;
    const auto current = pseudonym(start);
    const auto next = pseudonym(start + 7 * 86400);
    const std::uint32_t T = current->end;
    const std::uint16_t i = kovra::time32ToIvalue(T - 100);
    const std::string text = "0000FFFF01";  // a record length beyond the end
    const OctStr broken(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<OctStr::size_type>(text.size()));
    const std::vector<std::pair<const char*, bool>> rows = {{"the next week's", true}, {"this week's", false}};
    for (const auto& [which, nextBroken] : rows) {
        SCOPED_TRACE(which);
        feed(T - 100, current, next);
        const std::uint16_t week = nextBroken ? static_cast<std::uint16_t>(i + 1) : i;
        lifecycle.certs[week] = {broken};
        quern_test::CapturedLog log;
        EXPECT_EQ(runAt(T - 100), HandOffJob::kRetryMs);
        EXPECT_EQ(triggers, 0);
        const std::string logged = log.text();
        EXPECT_EQ(count(logged, "The downloaded pseudonym batch of I: " + std::to_string(week) + " does not decode"),
                  1u)
            << logged;
        EXPECT_EQ(count(logged, "does not decode"), 1u) << logged;
        EXPECT_EQ(logged.find("Failed to get certificate"), std::string::npos) << logged;
    }
    // The batches that decode again: the change.
    feed(T - 100, current, next);
    EXPECT_EQ(runAt(T - 100), std::uint64_t{601300000});
    EXPECT_EQ(triggers, 1);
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
