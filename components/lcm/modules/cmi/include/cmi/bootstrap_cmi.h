#pragma once
// kovra::lcm::BootstrapCmi: the management interface with the bootstrap bundle of the test mode
// ("bootstrapTest"/"loadBundle"). Each job is answered without a network: the trust list and the
// certificate batch from files under "lcmBasePath"/"bootstrapTest" "path", the RA's acknowledgement
// and the CRL from the built-in answers of a test authority. Outside the test mode nothing is served.

#include <cstdint>
#include <memory>
#include <string>

#include "cmi/cmi_impl.h"

namespace kovra::lcm {

class BootstrapCmi : public CmiImpl {
public:
    BootstrapCmi(LcmRepository& repository, config::LcmConfig& config, ProfileCache& profiles,
                 CmiSecureData& secureData, StationSecurityManagementEntity& ssme, CmiEndEntity& endEntity,
                 CmiCrlStore& crls, Scheduler& scheduler = Scheduler::getInstance());

    using CmiImpl::loadBundleData;
    // The answer body of a service; empty when none could be provided.
    OctStr loadBundleData(std::uint32_t serviceId) override;

    // The batch file of an i-value among the folder's files: the first name, in byte order and
    // without hidden names, that is "<i>.zip" (lower-case hexadecimal, no leading zeros; the name
    // compared without regard to case) or ends with it after a character that is no letter or digit.
    // Empty when there is none.
    static std::string findBatchFile(const std::string& folder, std::uint16_t iValue);

private:
    OctStr loadBatch();

    config::LcmConfig& config;
    CmiEndEntity& endEntity;
    std::shared_ptr<KeyDB> keyDb;
    IValueHandler& iValues;
};

}  // namespace kovra::lcm
