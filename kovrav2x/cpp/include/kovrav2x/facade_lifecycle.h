#pragma once
// What the facade asks of the local certificate manager besides its events.

#include <cstdint>
#include <vector>

#include "lcm/lcm_types.h"
#include "quern/octstr.h"
#include "zel_config/config.h"

namespace kovra {

class FacadeLifecycle {
public:
    virtual ~FacadeLifecycle() = default;
    virtual lcm::LcmState getCurrentState() = 0;
    // What the manager keeps for one i-value: a bundle's certificates (OER) one by one, or the
    // stored text of a downloaded batch; certificatesOfIvalue reads certificates out of either.
    virtual std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint16_t iValue) = 0;
    // Time32 of the last update of the certificate-retrieval policy (0xc000); 0 when never.
    virtual std::uint32_t lastCertificateRetrievalTime() { return 0; }
};

// The certificates (OER) among the entries findDownloadedCertsWithIvalue gave for iValue, in order:
// a bundle's as they are; a downloaded pseudonym batch read record by record through the batch
// reader. A batch that does not decode holds none and gets one warning. Application batches are
// archives of encrypted responses that only the loader opens: they are left as they are.
std::vector<OctStr> certificatesOfIvalue(const std::vector<OctStr>& entries, const config::LcmConfig& lcmConfig,
                                         std::uint32_t iValue);

}  // namespace kovra
