#pragma once
// The SCMS policy set over the scripted management interface, with a small stand-in of the lifecycle
// core: it turns every finish event into the stored lifecycle state and the network record as the
// core's rules do, and keeps them for the test. Services are built from the registered policy set, as
// the core builds them; "restart" builds them again over the same stored records.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "cert_util/cert_util.h"
#include "cert_util/ivalue_handler.h"
#include "lcm/lcm_state_rules.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "lcm_testing/lcm_test_bed.h"
#include "policy/morvel_cn/proxy_connector_policy.h"
#include "policy/morvel_cn/req_cert_gen_policy.h"
#include "policy/morvel_cn/ret_certs_policy.h"
#include "policy/morvel_cn/ret_config_policy.h"
#include "policy/morvel_cn/ret_crl_policy.h"
#include "policy/policy_provider.h"
#include "policy/policy_set.h"
#include "quern/keydb.h"
#include "quern/time_util.h"
#include "test_support.hpp"

namespace kovra::lcm::testing {

constexpr std::uint32_t kConnector = policy::kProxyConnectorPolicyId;
constexpr std::uint32_t kConfig = policy::kRetrieveConfigPolicyId;
constexpr std::uint32_t kRequest = policy::kRequestCertGenPolicyId;
constexpr std::uint32_t kDownload = policy::kRetrieveCertsPolicyId;
constexpr std::uint32_t kCrl = policy::kRetrieveCrlPolicyId;

constexpr auto NOT_DOWNLOADED = CmiInstallStatus::NOT_DOWNLOADED;
constexpr auto DOWNLOAD_REQUESTED = CmiInstallStatus::DOWNLOAD_REQUESTED;
constexpr auto INSTALLED = CmiInstallStatus::INSTALLED;
constexpr auto R200 = NetworkOperationResponseCode::SUCCESS;
constexpr auto OK = LcmResultCode::SUCCESS;

// Monday 14 December 2026, 10:00:00 UTC.
constexpr long kMonday10h = 1797242400;

// What the stand-in core made of one finish event.
struct CoreRecord {
    PolicyEventArg finish;
    LcmState state;
    std::optional<NetworkConnectionStatus> network;
};

inline bool sameNetwork(const std::optional<NetworkConnectionStatus>& n, unsigned op, unsigned state, unsigned code)
{
    return n && static_cast<unsigned>(n->operation) == op && n->connectionState == state && n->responseCode == code;
}

class ScmsChain {
public:
    explicit ScmsChain(long startUnix = kMonday10h)
    {
        setBaseTime(startUnix);
        // Every job is held until the test answers it.
        bed.cmi->setDefaultAnswer(ScriptedAnswer::held());
        PolicyProvider::getInstance().deregisterGenerators(PolicyType::SCMS);
        PolicyProvider::getInstance().registerDefaultGenerators();
    }
    ~ScmsChain() { PolicyProvider::getInstance().deregisterGenerators(PolicyType::SCMS); }
    ScmsChain(const ScmsChain&) = delete;
    ScmsChain& operator=(const ScmsChain&) = delete;

    config::UpdatePolicy& policyOf(config::PolicyType type)
    {
        for (auto& entry : bed.config.updatePolicies)
            if (entry.policyType == type)
                return entry;
        throw std::logic_error("no such update policy");
    }

    // The CRL policy on a calendar-day interval, taken at most twice a UTC day (tries 10 s apart).
    config::UpdatePolicy& dailyCrlPolicy()
    {
        config::UpdatePolicy& crl = policyOf(config::PolicyType::retrieveCrl);
        crl.requestInterval = {config::IntervalType::calendarDays, 1};
        crl.retryInfo = {config::IntervalType::seconds, 10, 2};
        return crl;
    }

    // Builds and registers the five services (as the core does at construction), then starts them all.
    void build()
    {
        for (const GeneratorInfo& info : PolicyProvider::getInstance().getGeneratorsBy(PolicyType::SCMS)) {
            bed.addService(info.policyId, [&](PolicyGenParams& params) {
                auto policy = info.generator(params);
                policy->event.subscribe([this](PolicyEventArg& arg) { core(arg); });
                return policy;
            });
        }
    }
    void start() { ServiceController::getInstance().startAllServices(); }
    // A fresh station: request, download and CRL find nothing to do at their first runs and stop. Waiting
    // for that keeps a late first run from meeting a stage that the test installs meanwhile.
    void startFresh()
    {
        start();
        ASSERT_TRUE(v2x_test::wait_for([&] {
            return status(kRequest) == LcmServiceStatus::STOPPED && status(kDownload) == LcmServiceStatus::STOPPED &&
                   status(kCrl) == LcmServiceStatus::STOPPED;
        }));
    }
    // A restart of the library: the services go, the stage cache is read again, the services come back.
    void restart()
    {
        ServiceController::getInstance().clear();
        bed.settle();
        bed.stageHandler.clearStatus();
        build();
        start();
    }

    LcmService& service(std::uint32_t id) { return *ServiceController::getInstance().getServiceById(id); }
    LcmServiceStatus status(std::uint32_t id) { return service(id).getStatus(); }
    CmiInstallStatus stage(CmiStage s) { return bed.stageHandler.getStatus(s); }
    IValueHandler& ivalues() { return IValueHandler::instance(*KeyDB::inst(bed.repository.getRepositoryPath())); }
    std::uint32_t now() { return getTime32(); }

    // Waits until the service asked for `n` jobs in all.
    void expectJobs(std::uint32_t id, std::size_t n)
    {
        ASSERT_TRUE(bed.cmi->waitForJobs(n, id)) << std::hex << id << " asked " << bed.cmi->jobCount(id);
        bed.settle();
        EXPECT_EQ(bed.cmi->jobCount(id), n) << std::hex << id;
    }
    // The service, having asked `asked` jobs, asks its next one only when its time comes: not yet after
    // `early`, but after `late` more.
    void expectNextJobAfter(std::uint32_t id, std::size_t asked, std::chrono::seconds early, std::chrono::seconds late)
    {
        bed.advance(early);
        EXPECT_EQ(bed.cmi->jobCount(id), asked) << std::hex << id;
        bed.advance(late);
        expectJobs(id, asked + 1);
    }
    // Answers the service's held job and waits until the service has applied its policy's answer (it
    // is no longer running, or has already asked again).
    void answer(std::uint32_t id, LcmResultCode result, NetworkOperationResponseCode response)
    {
        const std::size_t before = records().size();
        const std::size_t asked = bed.cmi->jobCount(id);
        ASSERT_TRUE(bed.cmi->release(id, result, response)) << std::hex << id << " holds no job";
        ASSERT_TRUE(waitForRecords(before + 1));
        ASSERT_TRUE(v2x_test::wait_for(
            [&] { return status(id) != LcmServiceStatus::RUNNING || bed.cmi->jobCount(id) > asked; }));
        bed.settle();
    }
    // Waits until the service has applied its policy's answer (it is no longer running). The service
    // reschedules under the lock that its status is read with, so the clocks may move on after this.
    void waitApplied(std::uint32_t id)
    {
        ASSERT_TRUE(v2x_test::wait_for([&] { return status(id) != LcmServiceStatus::RUNNING; }));
    }
    void answerOk(std::uint32_t id) { answer(id, OK, R200); }
    // Waits until the service, started by another's answer from a scheduler job, has placed its job.
    // The start reads the library clock and then places the job on the scheduler's clock: clocks moved
    // in between would put the job a whole step late.
    void waitScheduled(std::uint32_t id)
    {
        ASSERT_TRUE(v2x_test::wait_for([&] {
            return status(id) == LcmServiceStatus::SUSPENDED && service(id).getJobId() != Scheduler::kInvalidId;
        })) << std::hex << id;
    }

    // What the download answer brings, as the interface stores it: the batch of the next week to
    // download, loaded, and the time the next one is ready.
    std::function<void()> storeBatch(std::uint32_t nextReadyIn)
    {
        return [this, nextReadyIn] {
            IValueHandler& lists = ivalues();
            const std::uint16_t week = lists.getToBeDownloadedIValue();
            lists.appendIValue(IValueType::DOWNLOADED, week);
            lists.appendIValue(IValueType::LOADED, week);
            bed.repository.setNextDlTime(getTime32() + nextReadyIn);
        };
    }

    // Builds and starts a fresh station; the configuration service has then asked, held.
    void reachConfiguration()
    {
        build();
        startFresh();
        expectJobs(kConfig, 1);
    }
    // A fresh station whose configuration was answered; the request service has then asked for its
    // first certificates, held.
    void reachRequest()
    {
        reachConfiguration();
        answerOk(kConfig);
        expectJobs(kRequest, 1);
    }

    // A fresh station whose request the RA acknowledged (the batch ready 5 s on); the download
    // service has then asked for the batch, held.
    void reachDownload()
    {
        reachRequest();
        bed.repository.setNextDlTime(now() + 5);
        bed.repository.setCertRequested(true);
        answerOk(kRequest);
        waitScheduled(kDownload);
        bed.advance(std::chrono::seconds(6));
        expectJobs(kDownload, 1);
    }

    // Brings a fresh station through configuration, request and its first batch (the current week);
    // the CRL service has then asked for its first CRL, held.
    void reachAuthorised()
    {
        policyOf(config::PolicyType::retrieveCrl).requestInterval = {config::IntervalType::minutes, 60};
        reachRequest();
        bed.cmi->script(kDownload, ScriptedAnswer::held().then(storeBatch(3600)));
        bed.repository.setNextDlTime(now() + 60);  // the RA's acknowledgement: ready in a minute
        answerOk(kRequest);
        waitScheduled(kDownload);
        bed.advance(std::chrono::seconds(61));
        expectJobs(kDownload, 1);
        answerOk(kDownload);
        expectJobs(kCrl, 1);
    }

    std::vector<CoreRecord> records()
    {
        std::lock_guard<std::mutex> guard(lock);
        return list;
    }
    bool waitForRecords(std::size_t n)
    {
        std::unique_lock<std::mutex> guard(lock);
        return arrived.wait_for(guard, std::chrono::seconds(20), [&] { return list.size() >= n; });
    }

private:
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<CoreRecord> list;

public:
    // Last, so that it goes first: no finish event arrives once the records are gone.
    LcmTestBed bed;

private:
    void core(const PolicyEventArg& finish)
    {
        std::lock_guard<std::mutex> guard(lock);
        const LcmState state = lcmStateAfterFinish(finish, bed.repository.getLcmState(), bed.stageHandler);
        bed.repository.setLcmState(state);
        const PolicyFinishReport report = reportPolicyFinish(finish, state);
        if (report.storeUpdatedTime)
            bed.repository.setLastUpdatedTime(static_cast<std::uint16_t>(finish.serviceId), getTime32());
        list.push_back({finish, state, report.network});
        arrived.notify_all();
    }
};

}  // namespace kovra::lcm::testing
