#pragma once
// What the facade asks of the local certificate manager besides its events.

#include <cstdint>
#include <vector>

#include "lcm/lcm_types.h"
#include "quern/octstr.h"

namespace kovra {

class FacadeLifecycle {
public:
    virtual ~FacadeLifecycle() = default;
    virtual lcm::LcmState getCurrentState() = 0;
    // The downloaded (or bundle) certificates of one i-value, in OER; the first stands for it.
    virtual std::vector<OctStr> findDownloadedCertsWithIvalue(std::uint16_t iValue) = 0;
    // Time32 of the last update of the certificate-retrieval policy (0xc000); 0 when never.
    virtual std::uint32_t lastCertificateRetrievalTime() { return 0; }
};

}  // namespace kovra
