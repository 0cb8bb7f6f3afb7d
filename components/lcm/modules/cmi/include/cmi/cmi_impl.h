#pragma once
// kovra::lcm::CmiImpl: the management interface of this SCMS profile. It turns a policy's stage job
// into the proxy call of that stage (or opens and closes the proxy connection), and turns each answer
// into the service's CmiResponse after parsing and applying it: trust lists, the RA's acknowledgement,
// certificate batches and CRLs; a back end that no longer knows the station's request (414) or
// identity (415) resets the station's enrolment state. In bootstrap test mode every job is answered
// from built-in bundle data instead.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmi/bundle_loader.h"
#include "cmi/cmi.h"
#include "cmi/cmi_asn_processor_base.h"
#include "cmi/cmi_ports.h"
#include "network/http_client_base.h"
#include "zel_config/config.h"

namespace kovra {
class KeyDB;
class IValueHandler;
class ProfileCache;
class StationSecurityManagementEntity;
}  // namespace kovra

namespace kovra::lcm {

class LcmRepository;
class CmiStageHandler;

class CmiImpl : public Cmi {
public:
    CmiImpl(LcmRepository& repository, config::LcmConfig& config, ProfileCache& profiles, CmiSecureData& secureData,
            StationSecurityManagementEntity& ssme, CmiEndEntity& endEntity, CmiCrlStore& crls,
            Scheduler& scheduler = Scheduler::getInstance());
    ~CmiImpl() override;

    std::set<std::uint32_t> requestCmiJob(std::uint32_t serviceId, CmiStage stage) override;
    // The outcome of the last proxy connection control: false after a failed connection or a
    // disconnection; true before any, and when the transport is no proxy client.
    bool isProxyConnected() override;
    // This profile delivers certificates in batches only: always empty.
    OctStr extractCertFromAcaResponse(const OctStr& response, std::uint32_t a, std::uint32_t b);

    // Forgets the enrolment and certificate state (lifecycle records, caches, i-value lists, the
    // station's own handles); keys, certificates and CRLs of other components stay.
    void resetState();
    // False when the station's own certificates are revoked after a CRL update.
    bool validateCertChain();
    // Parses and applies a successful answer of a service.
    LcmResultCode processProxyResponse(std::uint32_t serviceId, const network::HttpResponseData& response);

    // Bundle mode: one whole load of a bundle folder (false on any failure).
    bool loadBundleData(const std::string& bundlePath, config::BundleType type, EeCertType certType);
    std::vector<std::string> findBundleCertWithIvalue(const std::string& bundlePath, config::BundleType type,
                                                      std::uint32_t iValue) const;
    void clearBundleLoaderCache();
    BundleLoader& bundleLoader() { return *loader; }

    // Bootstrap test mode: the built-in answer of a service (empty here; the bootstrap bundle fills it).
    virtual OctStr loadBundleData(std::uint32_t serviceId);
    // Replays that answer as the response of the service's job, on a scheduler worker.
    void requestBundle(std::uint32_t serviceId);

    // The stage handler whose cache a state reset empties (the lifecycle core's).
    void setStageHandler(CmiStageHandler* handler) { stageHandler = handler; }

    // The SCMS message layer (replaceable for tests).
    CmiAsnProcessorBase& asnProcessor() { return *processor; }
    void setAsnProcessor(std::unique_ptr<CmiAsnProcessorBase> next) { processor = std::move(next); }

protected:
    CmiResponse onScmsResponseReceived(std::uint32_t serviceId, const ScmsResponseData& data) override;

private:
    void onReplay(const ScmsResponseData& data);
    bool ctlAuthenticatedByTransport();

    LcmRepository& repository;
    config::LcmConfig& config;
    ProfileCache& profiles;
    CmiSecureData& secureData;
    StationSecurityManagementEntity& ssme;
    CmiEndEntity& endEntity;
    CmiCrlStore& crls;
    std::unique_ptr<CmiAsnProcessorBase> processor;
    std::unique_ptr<BundleLoader> loader;
    std::shared_ptr<KeyDB> keyDb;
    IValueHandler& iValues;
    CmiStageHandler* stageHandler = nullptr;
    std::atomic<bool> proxyConnected{true};
    std::mutex replayMutex;  // replay pairs and the bundle loader's cache
    std::unordered_map<std::uint32_t, std::uint32_t> replayPairs;
    Event<const ScmsResponseData> replayEvent;
};

}  // namespace kovra::lcm
