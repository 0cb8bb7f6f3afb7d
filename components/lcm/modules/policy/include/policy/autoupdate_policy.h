#pragma once
// kovra::lcm::AutoUpdatePolicy (0xe000): every "autoUpdateInterval" it loads the already downloaded
// certificate batches of the coming weeks into the end-entity crypto material and starts the
// certificate download service once the download stage is installed. It asks nothing of the
// management interface: each execution is completed by a response of its own id.

#include <cstdint>
#include <memory>

#include "cert_util/ivalue_handler.h"
#include "lcm_service/service_policy.h"
#include "policy/own_response.h"

namespace kovra::lcm {

// What the policy needs of the end-entity crypto material: batch loads by i-value.
class CertificateLoader {
public:
    virtual ~CertificateLoader() = default;
    virtual bool loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t spduLifetime) = 0;
    virtual bool loadApplicationCertificate(std::uint32_t iValue, std::uint32_t spduLifetime) = 0;
};

// The loader over a manager that has the two loads (kovra::EeCmhManager).
template <typename Manager>
class CertificateLoaderOf : public CertificateLoader {
public:
    explicit CertificateLoaderOf(Manager& manager) : manager(manager) {}
    bool loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t spduLifetime) override
    {
        return manager.loadPseudonymCertificate(iValue, spduLifetime);
    }
    bool loadApplicationCertificate(std::uint32_t iValue, std::uint32_t spduLifetime) override
    {
        return manager.loadApplicationCertificate(iValue, spduLifetime);
    }

private:
    Manager& manager;
};

class AutoUpdatePolicy : public ServicePolicy {
public:
    // The i-value lists are those of the repository's key database.
    AutoUpdatePolicy(PolicyGenParams& params, std::unique_ptr<CertificateLoader> loader);
    AutoUpdatePolicy(PolicyGenParams& params, std::unique_ptr<CertificateLoader> loader, IValueHandler& iValueHandler);

    void onRegistered(const LcmServiceInfo& info) override;
    void onDeregistered(const LcmServiceInfo& info) override;
    void onStarted(const LcmServiceInfo& info) override;
    void onStopped(const LcmServiceInfo& info) override;
    bool onExecuted(const LcmServiceInfo& info, std::uint32_t executionCount) override;
    NextServiceStatus onFinish(const LcmServiceInfo& info, const CmiResponse& response) override;

private:
    std::unique_ptr<CertificateLoader> loader;
    IValueHandler& iValueHandler;
    OwnResponse completion;
};

}  // namespace kovra::lcm
