// The SCMS policies run as a chain over the scripted management interface and the real lifecycle
// repository, on a scheduler clock the tests move (days and weeks pass in milliseconds).

#include <gtest/gtest.h>

#include <atomic>

#include "lcm_testing/pause.h"
#include "scms_chain.h"
#include "test_support.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;
using namespace std::chrono_literals;

namespace {

std::vector<CmiStage> stagesAsked(ScmsChain& chain, std::uint32_t id)
{
    std::vector<CmiStage> out;
    for (const auto& job : chain.bed.cmi->jobs())
        if (job.serviceId == id)
            out.push_back(job.stage);
    return out;
}

// Seconds from now to 00:00 UTC of the next day.
std::chrono::seconds untilMidnight(ScmsChain& chain)
{
    return std::chrono::seconds(cert_util::getNextCalendarDay(chain.now(), 1) - chain.now());
}

}  // namespace

// The whole chain from a fresh station: each link starts the next, every answer reaches the core with
// its network record, and the state climbs as the stages are installed.
TEST(ScmsPolicies, GoodChainFromAFreshStation)
{
    ScmsChain chain;
    chain.reachAuthorised();
    chain.answerOk(kCrl);

    // The connector connected once, then the exchanges went out in chain order.
    std::vector<std::pair<std::uint32_t, CmiStage>> asked;
    for (const auto& job : chain.bed.cmi->jobs())
        asked.emplace_back(job.serviceId, job.stage);
    const std::vector<std::pair<std::uint32_t, CmiStage>> expected = {
        {kConnector, CmiStage::CONNECT_PROXY}, {kConfig, CmiStage::ENROLL},
        {kRequest, CmiStage::REQUEST_CERTIFICATE}, {kDownload, CmiStage::DOWNLOAD_CERTIFICATE},
        {kCrl, CmiStage::UPDATE_CRL}};
    EXPECT_EQ(asked, expected);

    const auto records = chain.records();
    ASSERT_EQ(records.size(), 4u);
    const unsigned operations[] = {0, 1, 2, 3};
    const LcmState states[] = {LcmState::ENROLLED_AND_UNAUTHORISED, LcmState::WAITING_FOR_AUTHORISATION,
                               LcmState::AUTHORISED_FOR_SERVICE, LcmState::AUTHORISED_FOR_SERVICE};
    const NextServiceStatus next[] = {NextServiceStatus::STOPPED, NextServiceStatus::STOPPED,
                                      NextServiceStatus::SUSPENDED, NextServiceStatus::SUSPENDED};
    const std::uint32_t ids[] = {kConfig, kRequest, kDownload, kCrl};
    for (std::size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].finish.serviceId, ids[i]);
        EXPECT_TRUE(sameNetwork(records[i].network, operations[i], kConnectionSucceeded, 200));
        EXPECT_EQ(records[i].state, states[i]);
        EXPECT_EQ(records[i].finish.nextStatus, next[i]);
    }
    for (CmiStage s : {CmiStage::CONNECT_PROXY, CmiStage::UPDATE_CTL, CmiStage::ENROLL, CmiStage::REQUEST_CERTIFICATE,
                       CmiStage::DOWNLOAD_CERTIFICATE, CmiStage::UPDATE_CRL})
        EXPECT_EQ(chain.stage(s), INSTALLED) << static_cast<unsigned>(s);

    // Configuration, request and connector rest; download waits for the next batch, CRL for its interval.
    EXPECT_EQ(chain.status(kConnector), LcmServiceStatus::STOPPED);
    EXPECT_EQ(chain.status(kConfig), LcmServiceStatus::STOPPED);
    EXPECT_EQ(chain.status(kRequest), LcmServiceStatus::STOPPED);
    EXPECT_EQ(chain.status(kDownload), LcmServiceStatus::SUSPENDED);
    EXPECT_EQ(chain.status(kCrl), LcmServiceStatus::SUSPENDED);
    EXPECT_EQ(chain.service(kDownload).getInfo().nextRequestTime, chain.bed.repository.getNextDlTime());

    // An hour on: the next week's batch and the next CRL.
    chain.bed.advance(3601s);
    chain.expectJobs(kDownload, 2);
    chain.expectJobs(kCrl, 2);
    chain.expectJobs(kRequest, 1);
}

// A station whose proxy does not connect does not count as connected: the configuration waits, the
// core hears of the failure, and the connector tries again after its retry interval.
TEST(ScmsPolicies, AFailedProxyConnectionIsRetriedNotInstalled)
{
    ScmsChain chain;
    chain.bed.cmi->setProxyConnects(false);
    chain.build();
    chain.start();
    ASSERT_TRUE(chain.waitForRecords(1));
    chain.bed.settle();
    EXPECT_EQ(chain.stage(CmiStage::CONNECT_PROXY), NOT_DOWNLOADED);
    EXPECT_EQ(chain.bed.cmi->jobCount(kConfig), 0u);
    EXPECT_TRUE(v2x_test::wait_for([&] { return chain.status(kConnector) == LcmServiceStatus::RETRYING; }));
    const CoreRecord failure = chain.records()[0];
    EXPECT_EQ(failure.finish.serviceId, kConnector);
    EXPECT_EQ(failure.finish.resultCode, LcmResultCode::NETWORK_ERROR_CONNECTION);
    EXPECT_EQ(failure.finish.nextStatus, NextServiceStatus::RETRYING);

    chain.bed.cmi->setProxyConnects(true);
    chain.bed.advance(9s);
    EXPECT_EQ(chain.bed.cmi->jobCount(kConnector), 1u);
    chain.bed.advance(2s);
    chain.expectJobs(kConfig, 1);
    EXPECT_EQ(chain.stage(CmiStage::CONNECT_PROXY), INSTALLED);
    EXPECT_EQ(chain.bed.cmi->jobCount(kConnector), 2u);
    EXPECT_EQ(chain.status(kConnector), LcmServiceStatus::STOPPED);
}

// 403 on the request defers it to the start of the next UTC day; the deferral is stored and a restart
// keeps it. The answer that follows clears the LOCKED mark.
TEST(ScmsPolicies, LockedRequestWaitsForTheNextUtcDayAcrossARestart)
{
    ScmsChain chain;
    chain.reachRequest();
    const std::uint32_t lockedAt = chain.now();
    chain.answer(kRequest, OK, NetworkOperationResponseCode::LOCKED);

    const CoreRecord locked = chain.records().back();
    EXPECT_EQ(locked.finish.nextStatus, NextServiceStatus::SUSPENDED);
    EXPECT_TRUE(sameNetwork(locked.network, 1, kConnectionFailed, 403));
    EXPECT_TRUE(chain.bed.repository.isReceivedLocked());
    EXPECT_NEAR(chain.bed.repository.getLastUpdatedTime(kRequest), lockedAt, 2);  // (the library clock ticks)
    EXPECT_EQ(chain.stage(CmiStage::REQUEST_CERTIFICATE), NOT_DOWNLOADED);
    EXPECT_EQ(chain.status(kRequest), LcmServiceStatus::SUSPENDED);
    EXPECT_EQ(chain.service(kRequest).getInfo().nextRequestTime,
              cert_util::getNextCalendarDay(chain.bed.repository.getLastUpdatedTime(kRequest), 1));

    chain.bed.advance(2h);
    chain.restart();
    chain.expectNextJobAfter(kRequest, 1, untilMidnight(chain) - 3s, 5s);
    chain.answerOk(kRequest);
    EXPECT_FALSE(chain.bed.repository.isReceivedLocked());
    EXPECT_EQ(chain.stage(CmiStage::REQUEST_CERTIFICATE), INSTALLED);
}

// 403 while the station is revoked stops the request for good; the mark is still stored, and with a
// revoked state it does not defer a restarted service.
TEST(ScmsPolicies, LockedWhileRevokedStops)
{
    ScmsChain chain;
    chain.reachRequest();
    chain.bed.repository.setLcmState(LcmState::REVOKED);
    chain.answer(kRequest, OK, NetworkOperationResponseCode::LOCKED);
    EXPECT_EQ(chain.records().back().finish.nextStatus, NextServiceStatus::STOPPED);
    EXPECT_EQ(chain.status(kRequest), LcmServiceStatus::STOPPED);
    EXPECT_TRUE(chain.bed.repository.isReceivedLocked());
    EXPECT_EQ(chain.bed.repository.getLastUpdatedTime(kRequest), 0u);
}

// 414 and 415 on the request or the download undo enrolment and request (and the download) and send
// the chain back to the configuration, which asks for it again.
TEST(ScmsPolicies, InvalidRequestAnswersGoBackToTheConfiguration)
{
    struct Row {
        std::uint32_t service;
        NetworkOperationResponseCode code;
    };
    const Row rows[] = {{kRequest, NetworkOperationResponseCode::INCORRECT_REQUEST_HASH},
                        {kRequest, NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS},
                        {kDownload, NetworkOperationResponseCode::INCORRECT_REQUEST_HASH},
                        {kDownload, NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS}};
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.service << std::dec << " "
                                        << static_cast<unsigned>(row.code));
        ScmsChain chain;
        chain.policyOf(config::PolicyType::requestCertGen).requestInterval = {config::IntervalType::minutes, 7};
        chain.reachRequest();
        if (row.service == kDownload) {
            chain.bed.repository.setNextDlTime(chain.now() + 10);
            chain.answerOk(kRequest);
            chain.waitScheduled(kDownload);
            chain.bed.advance(11s);
            chain.expectJobs(kDownload, 1);
        }
        chain.answer(row.service, OK, row.code);

        EXPECT_EQ(chain.records().back().finish.nextStatus, NextServiceStatus::STOPPED);
        EXPECT_EQ(chain.status(row.service), LcmServiceStatus::STOPPED);
        // The configuration asks again; enrolment was undone even though it was installed.
        chain.expectJobs(kConfig, 2);
        EXPECT_EQ(stagesAsked(chain, kConfig).back(), CmiStage::ENROLL);
        EXPECT_EQ(chain.stage(CmiStage::ENROLL), DOWNLOAD_REQUESTED);
        EXPECT_EQ(chain.stage(CmiStage::REQUEST_CERTIFICATE), NOT_DOWNLOADED);
        EXPECT_EQ(chain.stage(CmiStage::DOWNLOAD_CERTIFICATE), NOT_DOWNLOADED);
        if (row.service == kDownload) {
            EXPECT_EQ(chain.service(kRequest).getInfo().requestInterval.interval, 7u);
        }
        // ... and the chain goes on from there (after the download's failure, at the request's own
        // interval).
        chain.answerOk(kConfig);
        if (row.service == kDownload) {
            chain.waitScheduled(kRequest);
            chain.bed.advance(400s);
            EXPECT_EQ(chain.bed.cmi->jobCount(kRequest), 1u);
            chain.bed.advance(20s);
        }
        chain.expectJobs(kRequest, 2);
    }
}

// A timed-out configuration request is retried at once the first time; the next retry waits only for
// what is left of the retry interval since that run began. The last allowed try stops.
TEST(ScmsPolicies, TimeoutRetriesAtOnceThenForTheRestOfTheInterval)
{
    ScmsChain chain;
    chain.policyOf(config::PolicyType::retrieveConfig).retryInfo = {config::IntervalType::seconds, 30, 3};
    chain.reachConfiguration();
    chain.answer(kConfig, OK, NetworkOperationResponseCode::REQUEST_TIMEOUT);
    EXPECT_TRUE(sameNetwork(chain.records().back().network, 0, kConnectionRetrying, 408));
    chain.expectJobs(kConfig, 2);  // no time passed
    EXPECT_EQ(chain.stage(CmiStage::ENROLL), DOWNLOAD_REQUESTED);

    chain.bed.advance(10s);
    chain.answer(kConfig, OK, NetworkOperationResponseCode::REQUEST_TIMEOUT);
    EXPECT_EQ(chain.stage(CmiStage::ENROLL), NOT_DOWNLOADED);
    chain.expectNextJobAfter(kConfig, 2, 18s, 3s);

    // The third try is the last: it stops, and the core hears the failure for good.
    chain.answer(kConfig, OK, NetworkOperationResponseCode::REQUEST_TIMEOUT);
    EXPECT_EQ(chain.records().back().finish.nextStatus, NextServiceStatus::STOPPED);
    EXPECT_TRUE(sameNetwork(chain.records().back().network, 0, kConnectionFailed, 408));
    EXPECT_EQ(chain.status(kConfig), LcmServiceStatus::STOPPED);
    EXPECT_EQ(chain.stage(CmiStage::ENROLL), NOT_DOWNLOADED);
    chain.bed.advance(1h);
    EXPECT_EQ(chain.bed.cmi->jobCount(kConfig), 3u);
}

// Request answers: 429 and a failed result wait for the request interval, other failures for the retry
// interval; 403 on the configuration means revoked and stops without touching the stage.
TEST(ScmsPolicies, RequestRetryWaits)
{
    struct Row {
        const char* name;
        LcmResultCode result;
        NetworkOperationResponseCode response;
        std::chrono::seconds wait;  // until the retry
    };
    const Row rows[] = {
        {"429", OK, NetworkOperationResponseCode::TOO_MANY_REQUESTS, 300s},
        {"200 with a failed result", LcmResultCode::INVALID_RESPONSE, R200, 300s},
        {"503", OK, NetworkOperationResponseCode::SERVICE_UNAVAILABLE, 20s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScmsChain chain;
        chain.policyOf(config::PolicyType::requestCertGen).requestInterval = {config::IntervalType::minutes, 5};
        chain.policyOf(config::PolicyType::requestCertGen).retryInfo = {config::IntervalType::seconds, 20, 4};
        chain.reachRequest();
        chain.answer(kRequest, row.result, row.response);
        EXPECT_EQ(chain.records().back().finish.nextStatus, NextServiceStatus::RETRYING);
        EXPECT_EQ(chain.stage(CmiStage::REQUEST_CERTIFICATE), NOT_DOWNLOADED);
        chain.expectNextJobAfter(kRequest, 1, row.wait - 2s, 3s);
    }

    ScmsChain chain;
    chain.reachConfiguration();
    chain.answer(kConfig, OK, NetworkOperationResponseCode::LOCKED);
    EXPECT_EQ(chain.records().back().finish.nextStatus, NextServiceStatus::STOPPED);
    EXPECT_EQ(chain.stage(CmiStage::ENROLL), DOWNLOAD_REQUESTED);
    EXPECT_EQ(chain.status(kConfig), LcmServiceStatus::STOPPED);
}

// A batch of the current week that cannot be loaded: retried while tries are left; on the last one the
// request starts again with a fresh download time, and the core hears of it.
TEST(ScmsPolicies, BatchThatCannotBeLoadedGoesBackToTheRequest)
{
    ScmsChain chain;
    chain.policyOf(config::PolicyType::retrieveCerts).retryInfo = {config::IntervalType::seconds, 10, 2};
    chain.reachDownload();

    chain.answer(kDownload, LcmResultCode::FAILED_TO_LOAD_CERTIFICATE, R200);
    EXPECT_EQ(chain.records().back().finish.nextStatus, NextServiceStatus::RETRYING);
    EXPECT_EQ(chain.stage(CmiStage::REQUEST_CERTIFICATE), INSTALLED);
    chain.bed.advance(11s);
    chain.expectJobs(kDownload, 2);
    EXPECT_EQ(chain.bed.cmi->jobCount(kRequest), 1u);

    const std::size_t before = chain.records().size();
    chain.answer(kDownload, LcmResultCode::FAILED_TO_LOAD_CERTIFICATE, R200);
    ASSERT_EQ(chain.records().size(), before + 1);
    const CoreRecord last = chain.records().back();
    EXPECT_EQ(last.finish.serviceId, kDownload);
    EXPECT_EQ(last.finish.nextStatus, NextServiceStatus::STOPPED);
    EXPECT_EQ(last.finish.resultCode, LcmResultCode::FAILED_TO_LOAD_CERTIFICATE);
    EXPECT_EQ(chain.bed.repository.getNextDlTime(), 0u);
    EXPECT_FALSE(chain.bed.repository.isCertRequested());
    EXPECT_EQ(chain.stage(CmiStage::DOWNLOAD_CERTIFICATE), NOT_DOWNLOADED);
    EXPECT_EQ(chain.status(kDownload), LcmServiceStatus::STOPPED);
    chain.expectJobs(kRequest, 2);
    EXPECT_EQ(chain.stage(CmiStage::REQUEST_CERTIFICATE), DOWNLOAD_REQUESTED);
}

// The process ends after the RA's acknowledgement was stored but before the request's stage was
// marked: the restarted station does not ask again (the request stands, and a repeat is refused)
// but goes on to the download at the time the RA gave.
TEST(ScmsPolicies, AnAcknowledgedRequestCutBeforeItsStageGoesOnToTheDownload)
{
    ScmsChain chain;
    chain.reachRequest();
    ASSERT_TRUE(chain.bed.repository.recordCertRequest(chain.now() + 60, OctStr(OctStr::bytes_type(8, 0x5a))));
    ASSERT_EQ(chain.stage(CmiStage::REQUEST_CERTIFICATE), DOWNLOAD_REQUESTED);

    chain.restart();
    ASSERT_TRUE(v2x_test::wait_for([&] {
        return chain.stage(CmiStage::REQUEST_CERTIFICATE) == INSTALLED &&
               chain.status(kRequest) == LcmServiceStatus::STOPPED;
    })) << static_cast<unsigned>(chain.stage(CmiStage::REQUEST_CERTIFICATE));
    chain.bed.settle();
    chain.waitScheduled(kDownload);
    chain.expectNextJobAfter(kDownload, 0, 55s, 10s);
    EXPECT_EQ(chain.bed.cmi->jobCount(kRequest), 1u);
    EXPECT_TRUE(chain.bed.repository.isCertRequested());
}

// The process ends after a download stored its batch (and the time of the batch after, a week on)
// but before the week was marked downloaded: the restarted station downloads again at once
// instead of waiting a week without certificates.
TEST(ScmsPolicies, ADownloadCutAfterItsBatchIsMadeAgainAtOnce)
{
    ScmsChain chain;
    chain.reachDownload();

    const std::uint16_t week = chain.ivalues().getToBeDownloadedIValue();
    const std::uint32_t nextWeek = chain.now() + 7 * 86400;
    ASSERT_TRUE(chain.bed.repository.recordPseudonymBatch(week, OctStr(OctStr::bytes_type(16, 0x11)), nextWeek));
    chain.restart();
    chain.expectJobs(kDownload, 2);  // the test bed's clock stands still: asked at once
    EXPECT_EQ(stagesAsked(chain, kDownload).back(), CmiStage::DOWNLOAD_CERTIFICATE);
}

// Once the week is in, the stored time of the next batch stands across a restart.
TEST(ScmsPolicies, ADownloadedWeekKeepsTheNextBatchTimeAcrossARestart)
{
    ScmsChain chain;
    chain.reachAuthorised();
    chain.answerOk(kCrl);
    const std::uint32_t stored = chain.bed.repository.getNextDlTime();
    chain.restart();
    chain.waitScheduled(kDownload);
    EXPECT_EQ(chain.stage(CmiStage::DOWNLOAD_CERTIFICATE), INSTALLED);
    EXPECT_EQ(chain.service(kDownload).getInfo().requestInterval.intervalType, config::IntervalType::fromScms);
    EXPECT_EQ(chain.service(kDownload).getInfo().nextRequestTime, stored);
}

// Batches are fetched ahead only within the window of weeks; with the window full the service waits
// for the start of the next week, when the window moves on.
TEST(ScmsPolicies, DownloadWindowByWeeks)
{
    ScmsChain chain;
    chain.bed.config.maxWeeksToDownload = 3;
    chain.reachAuthorised();  // week 0 (the current one) in; the next batch is ready in an hour
    const std::uint16_t current = chain.ivalues().getCurrentIValue();
    chain.bed.cmi->setDefaultAnswer(ScriptedAnswer::success().then(chain.storeBatch(3600)));
    chain.bed.advance(3601s);  // week +1
    ASSERT_TRUE(chain.waitForRecords(4));
    chain.waitApplied(kDownload);
    chain.bed.advance(3601s);  // week +2: the window is full
    ASSERT_TRUE(chain.waitForRecords(5));
    chain.waitApplied(kDownload);
    const IValueHandler::IList expected = {current, static_cast<std::uint16_t>(current + 1),
                                           static_cast<std::uint16_t>(current + 2)};
    EXPECT_EQ(chain.ivalues().readIList(IValueType::DOWNLOADED), expected);
    const std::uint32_t nextWeek = iValueToTime32(static_cast<std::uint16_t>(current + 1));
    EXPECT_EQ(chain.service(kDownload).getInfo().nextRequestTime, nextWeek);
    EXPECT_EQ(chain.bed.cmi->jobCount(kDownload), 3u);

    // Nothing more this week, though the SCMS said the next batch is ready in an hour.
    chain.expectNextJobAfter(kDownload, 3, std::chrono::seconds(nextWeek - chain.now() - 2), 4s);
    EXPECT_EQ(chain.ivalues().getCurrentIValue(), current + 1);
    EXPECT_TRUE(chain.ivalues().readIList(IValueType::DOWNLOADED).count(static_cast<std::uint16_t>(current + 3)));
}

// What is left of the window, by the current week and the weeks downloaded.
TEST(ScmsPolicies, RemainingWeeksOfTheWindow)
{
    struct Row {
        const char* name;
        std::uint32_t maximum;
        std::vector<int> downloaded;  // weeks relative to the current one
        std::uint16_t remaining;
    };
    const Row rows[] = {
        {"nothing downloaded", 12, {}, 12},
        {"only later weeks", 12, {1, 2}, 12},
        {"current week", 12, {0}, 11},
        {"current and two more", 12, {0, 1, 2}, 9},
        {"window full", 12, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
        {"beyond the window", 3, {0, 5}, 0},
        {"earlier weeks only count through the highest", 4, {-2, 0}, 3},
        {"a window of one week", 1, {0}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScmsChain chain;
        chain.bed.config.maxWeeksToDownload = row.maximum;
        chain.build();
        IValueHandler& lists = chain.ivalues();
        lists.clearIList(IValueType::DOWNLOADED);
        const int current = lists.getCurrentIValue();
        for (int week : row.downloaded)
            lists.appendIValue(IValueType::DOWNLOADED, static_cast<std::uint16_t>(current + week));
        auto* policy = dynamic_cast<RetrieveCertsPolicy*>(chain.service(kDownload).getPolicy());
        ASSERT_NE(policy, nullptr);
        EXPECT_EQ(policy->getRemainDownloadableCount(), row.remaining);
    }
}

// With a calendar-day interval the CRL is taken at most the configured number of times per UTC day;
// the count survives restarts and starts again on a new day.
TEST(ScmsPolicies, DailyCrlLimit)
{
    ScmsChain chain;
    config::UpdatePolicy& crl = chain.dailyCrlPolicy();
    chain.reachAuthorised();
    // (reachAuthorised set minutes; calendar days from here on)
    crl.requestInterval = {config::IntervalType::calendarDays, 1};
    chain.answerOk(kCrl);
    EXPECT_EQ(chain.bed.repository.getCrlRetryCount(), 1u);
    // (the interval counts UTC days without leap seconds: a second apart from the calendar helper)
    EXPECT_NEAR(chain.service(kCrl).getInfo().nextRequestTime, cert_util::getNextCalendarDay(chain.now(), 1), 5);

    // A restart may take the second one today...
    chain.bed.cmi->setDefaultAnswer(ScriptedAnswer::success());
    chain.restart();
    ASSERT_TRUE(chain.bed.cmi->waitForJobs(2, kCrl));
    ASSERT_TRUE(chain.waitForRecords(5));
    chain.waitApplied(kCrl);
    EXPECT_EQ(chain.bed.repository.getCrlRetryCount(), 2u);
    // ...but not a third: registered with the count used up, it waits for tomorrow.
    chain.restart();
    chain.bed.advance(untilMidnight(chain) - 3s);
    EXPECT_EQ(chain.bed.cmi->jobCount(kCrl), 2u);
    // A run today, started by hand, skips.
    chain.service(kCrl).stop();
    chain.service(kCrl).resetUpdatedTime();
    chain.service(kCrl).start();
    EXPECT_TRUE(v2x_test::wait_for([&] { return chain.status(kCrl) == LcmServiceStatus::STOPPED; }));
    EXPECT_EQ(chain.bed.cmi->jobCount(kCrl), 2u);
    // Tomorrow a run takes it again, counting from 0.
    chain.bed.advance(5s);
    EXPECT_EQ(chain.bed.cmi->jobCount(kCrl), 2u);
    chain.service(kCrl).start();
    chain.expectJobs(kCrl, 3);
    ASSERT_TRUE(chain.waitForRecords(6));
    chain.waitApplied(kCrl);
    EXPECT_EQ(chain.bed.repository.getCrlRetryCount(), 1u);
}

// One answer counted yesterday does not eat into today's count; a count at the limit with no stored
// time is reset by the first check.
TEST(ScmsPolicies, CrlCountIsPerDay)
{
    ScmsChain chain;
    config::UpdatePolicy& crl = chain.dailyCrlPolicy();
    chain.build();
    auto* policy = dynamic_cast<RetrieveCrlPolicy*>(chain.service(kCrl).getPolicy());
    ASSERT_NE(policy, nullptr);
    auto& repo = chain.bed.repository;

    repo.setCrlRetryCount(1);
    repo.setLastCrlRequestTime(chain.now() - 86400);
    policy->increaseRequestCount(crl);
    EXPECT_EQ(repo.getCrlRetryCount(), 1u);
    EXPECT_FALSE(policy->isRequestCountExceeded(crl));
    policy->increaseRequestCount(crl);
    EXPECT_EQ(repo.getCrlRetryCount(), 2u);
    EXPECT_TRUE(policy->isRequestCountExceeded(crl));

    repo.setLastCrlRequestTime(0);
    EXPECT_FALSE(policy->isRequestCountExceeded(crl));
    EXPECT_EQ(repo.getCrlRetryCount(), 0u);

    // Counted in minutes, nothing is counted or skipped.
    config::UpdatePolicy minutes = crl;
    minutes.requestInterval = {config::IntervalType::minutes, 0};
    repo.setCrlRetryCount(7);
    policy->increaseRequestCount(minutes);
    EXPECT_EQ(repo.getCrlRetryCount(), 7u);
    EXPECT_FALSE(policy->isRequestCountExceeded(minutes));
}

// A CRL that revokes the station's chain stops the CRL service and makes the state REVOKED; every
// policy then declines to run.
TEST(ScmsPolicies, RevokedChainStopsEverything)
{
    ScmsChain chain;
    chain.reachAuthorised();
    chain.answer(kCrl, LcmResultCode::CERTIFICATE_CHAIN_REVOKED, R200);
    EXPECT_EQ(chain.records().back().state, LcmState::REVOKED);
    EXPECT_EQ(chain.records().back().finish.nextStatus, NextServiceStatus::STOPPED);
    EXPECT_EQ(chain.stage(CmiStage::UPDATE_CRL), NOT_DOWNLOADED);
    EXPECT_EQ(chain.status(kCrl), LcmServiceStatus::STOPPED);

    const std::size_t asked = chain.bed.cmi->jobs().size();
    chain.restart();
    chain.bed.advance(2h);
    const auto allStopped = [&] {
        for (std::uint32_t id : {kConfig, kRequest, kDownload, kCrl})
            if (chain.status(id) != LcmServiceStatus::STOPPED)
                return false;
        return true;
    };
    EXPECT_TRUE(v2x_test::wait_for(allStopped));
    // Only the connector's jobs: the old one's disconnection, the new one's connection (which the
    // new connector may ask for after the services stopped).
    EXPECT_TRUE(v2x_test::wait_for([&] { return chain.bed.cmi->jobs().size() >= asked + 2; }));
    EXPECT_EQ(chain.bed.cmi->jobs().size(), asked + 2);
    EXPECT_FALSE(chain.bed.repository.isDuringCtlUpdate());
}

// An enrolled station with its certificates refreshes only the CTL after a restart, at the stored
// download time; meanwhile no batch is fetched, and a good answer goes on with the download.
TEST(ScmsPolicies, CtlOnlyRefreshAfterARestart)
{
    ScmsChain chain;
    chain.reachAuthorised();
    chain.answerOk(kCrl);
    const std::size_t downloads = chain.bed.cmi->jobCount(kDownload);
    const std::uint32_t nextDl = chain.bed.repository.getNextDlTime();
    chain.restart();
    EXPECT_TRUE(chain.bed.repository.isDuringCtlUpdate());
    EXPECT_EQ(chain.service(kConfig).getInfo().requestInterval.intervalType, config::IntervalType::fromScms);
    EXPECT_EQ(chain.service(kConfig).getInfo().requestInterval.interval, nextDl);

    chain.expectNextJobAfter(kConfig, 1, std::chrono::seconds(nextDl - chain.now() - 2), 4s);
    EXPECT_EQ(stagesAsked(chain, kConfig).back(), CmiStage::UPDATE_CTL);
    EXPECT_EQ(chain.bed.cmi->jobCount(kDownload), downloads);
    EXPECT_EQ(chain.bed.cmi->jobCount(kRequest), 1u);

    // A failed refresh keeps the flag and asks for the CTL again.
    chain.answer(kConfig, OK, NetworkOperationResponseCode::SERVICE_UNAVAILABLE);
    EXPECT_TRUE(chain.bed.repository.isDuringCtlUpdate());
    EXPECT_EQ(chain.stage(CmiStage::ENROLL), INSTALLED);
    chain.bed.advance(11s);
    chain.expectJobs(kConfig, 3);
    EXPECT_EQ(stagesAsked(chain, kConfig).back(), CmiStage::UPDATE_CTL);

    chain.answerOk(kConfig);
    EXPECT_FALSE(chain.bed.repository.isDuringCtlUpdate());
    chain.expectJobs(kDownload, downloads + 1);
    EXPECT_EQ(chain.bed.cmi->jobCount(kRequest), 1u);
}

// The configuration asks for nothing while its update policy is inactive (even revoked), or while the
// station is revoked, which also ends a pending CTL refresh.
TEST(ScmsPolicies, ConfigurationDeclines)
{
    struct Row {
        const char* name;
        bool active;
        bool revoked;
        bool flagAfter;
    };
    const Row rows[] = {{"inactive", false, false, true},
                        {"inactive and revoked", false, true, true},
                        {"revoked", true, true, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScmsChain chain;
        chain.policyOf(config::PolicyType::retrieveConfig).activate = row.active;
        if (row.revoked)
            chain.bed.repository.setLcmState(LcmState::REVOKED);
        chain.build();
        chain.bed.repository.setDuringCtlUpdate(true);
        chain.start();
        chain.expectJobs(kConnector, 1);
        EXPECT_TRUE(v2x_test::wait_for([&] { return chain.bed.repository.isDuringCtlUpdate() == row.flagAfter; }));
        chain.bed.advance(std::chrono::milliseconds(50));
        EXPECT_TRUE(v2x_test::wait_for([&] { return chain.status(kConfig) == LcmServiceStatus::STOPPED; }));
        EXPECT_EQ(chain.bed.cmi->jobCount(kConfig), 0u);
        EXPECT_EQ(chain.stage(CmiStage::ENROLL), NOT_DOWNLOADED);
        EXPECT_EQ(chain.bed.repository.isDuringCtlUpdate(), row.flagAfter);
    }
}

// A station on a local bundle does not refresh its CTL.
TEST(ScmsPolicies, BundleStationKeepsNoCtlFlag)
{
    ScmsChain chain;
    chain.bed.stageHandler.setStatus(CmiStage::ENROLL, INSTALLED);
    chain.bed.stageHandler.setStatus(CmiStage::DOWNLOAD_CERTIFICATE, INSTALLED);
    chain.bed.repository.setLcmState(LcmState::BUNDLE_CERTIFICATE);
    chain.build();
    EXPECT_FALSE(chain.bed.repository.isDuringCtlUpdate());
}

// The policy set: five generators in chain order under the one SCMS set; a second registration keeps
// the first list.
TEST(ScmsPolicies, PolicySet)
{
    ScmsChain chain;
    auto& provider = PolicyProvider::getInstance();
    provider.registerDefaultGenerators();
    policy_set::registerPolicyGenerators(provider);
    const auto generators = provider.getGeneratorsBy(PolicyType::SCMS);
    std::vector<std::uint16_t> ids;
    for (const auto& g : generators)
        ids.push_back(g.policyId);
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{0xa001, 0xa000, 0xb000, 0xc000, 0xd000}));
    EXPECT_EQ(provider.getRegisteredPolicyTypes(), std::set<PolicyType>{PolicyType::SCMS});

    chain.build();
    EXPECT_NE(dynamic_cast<ProxyConnectorPolicy*>(chain.service(kConnector).getPolicy()), nullptr);
    EXPECT_NE(dynamic_cast<RetrieveConfigPolicy*>(chain.service(kConfig).getPolicy()), nullptr);
    EXPECT_NE(dynamic_cast<RequestCertGenPolicy*>(chain.service(kRequest).getPolicy()), nullptr);
    EXPECT_NE(dynamic_cast<RetrieveCertsPolicy*>(chain.service(kDownload).getPolicy()), nullptr);
    EXPECT_NE(dynamic_cast<RetrieveCrlPolicy*>(chain.service(kCrl).getPolicy()), nullptr);
}

// The connector starts the configuration from a scheduler job. A job still waiting when the
// connector goes (with the core whose stage handler it reads) finds nothing left to act for: the
// configuration that it would have started stays as it is. Also when a holder of the service (a
// job that looked it up before) keeps the connector's policy past its deregistration.
TEST(ScmsPolicies, AConfigurationStartStillWaitingWhenTheConnectorGoesDoesNothing)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "the connector's service still held" : "the connector destroyed");
        // Before the bed: its scheduler's workers are joined before the pauses go.
        Pause first;
        Pause second;
        LcmTestBed bed;
        RecordingPolicy& configuration = bed.addRecordingService(kConfig);
        ProxyConnectorPolicy* connector = nullptr;
        bed.addService(kConnector, [&](PolicyGenParams& params) {
            auto made = std::make_unique<ProxyConnectorPolicy>(params);
            connector = made.get();
            return made;
        });

        // Both workers held: the job that the connector's run schedules waits.
        bed.scheduler().registerJobOnce([&](std::uint32_t) { first.hold(); }, 0);
        bed.scheduler().registerJobOnce([&](std::uint32_t) { second.hold(); }, 0);
        ASSERT_TRUE(first.waitHeld());
        ASSERT_TRUE(second.waitHeld());
        // Its run, on this thread: the proxy connects and the configuration start is scheduled.
        EXPECT_FALSE(connector->onExecuted(bed.serviceInfo(kConnector), 1));
        EXPECT_EQ(bed.stageHandler.getStatus(CmiStage::CONNECT_PROXY), INSTALLED);
        std::shared_ptr<LcmService> holder;
        if (held)
            holder = ServiceController::getInstance().getService(kConnector);
        ServiceController::getInstance().deregisterService(kConnector);

        // One worker free: it runs the waiting job, then the marker, one after the other.
        first.release();
        std::atomic<bool> marker{false};
        bed.scheduler().registerJobOnce([&](std::uint32_t) { marker = true; }, 0);
        ASSERT_TRUE(v2x_test::wait_for([&] { return marker.load(); }));
        second.release();
        EXPECT_EQ(configuration.count("started"), 0u);
        EXPECT_EQ(ServiceController::getInstance().getService(kConfig)->getStatus(), LcmServiceStatus::STOPPED);
        holder.reset();
    }
}
