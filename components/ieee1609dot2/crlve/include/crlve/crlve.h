#pragma once
// kovra::Crlve: installs the revocations of YD/T 3957 composite CRLs. Each secured CRL is checked
// whole before anything of it is applied: it must be signed data of the CRL AID, verify through
// the secure data service to a trust anchor, come from a signer entitled to sign CRLs of its
// CRACA and series (CrlSsp), carry times that make sense for its signer and the clock, be no
// older than the CRL in force for its CRACA and series, and hold only contents this entity
// applies. Accepted CRLs are applied to the revocation checker and kept as the CRLs in force;
// the repository holds them as one composite CRL, applied again at every construction with the
// same checks, except that a CRL series gone overdue meanwhile is not held against their signers.
//
// storeCompositeCrl is true only when every secured CRL was accepted (or was already in force)
// and the CRLs in force are stored; a refused CRL leaves the one in force as it was. Each accepted
// CRL is stored with the CRLs in force (one synced write) before it is applied; one that could not
// be stored is not applied, and the CRLs after it are not taken. Calls are
// serialised by the entity's own lock. Log lines name a CRL by its size and digest, never its
// whole octets.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crlve/crlve_repository.h"
#include "profile/profile_cache.h"
#include "quern/octstr.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"

namespace kovra {

class Crlve {
public:
    // YD/T 3957 CrlAid: the AID of every secured CRL.
    static constexpr std::uint32_t kCrlAid = 3628;
    // How far a CRL's issue date may lie ahead of the station's clock (seconds).
    static constexpr std::uint32_t kIssueDateTolerance = 600;

    // Opens the repository and applies the CRLs stored there; exceptions of the repository leave
    // no entity. `disableDeltaCrl`: the station's setting (lcm.disableDeltaCrl), delta CRLs not
    // applied; no default stands in for it.
    Crlve(SecureDataService& sds, StationSecurityManagementEntity& ssme, ProfileCache& profileCache,
          const std::string& repositoryPath, bool disableDeltaCrl);
    ~Crlve();
    Crlve(const Crlve&) = delete;
    Crlve& operator=(const Crlve&) = delete;

    bool storeCompositeCrl(const OctStr& compositeCrlOer);
    // Applies the stored CRLs again (run at construction).
    void loadCrl();
    // The checks and the installation of every secured CRL, without the repository write: true
    // when the composite CRL decoded and every secured CRL was accepted.
    bool storeRegionalCompositeCrl(const OctStr& compositeCrlOer);

    // One accepted secured CRL.
    struct CrlInForce {
        std::uint32_t issueDate = 0;
        std::uint32_t nextCrl = 0;
        OctStr securedCrl;  // its OER
    };
    // Per CRACA (HashedId8) and series: the latest full CRL and the delta CRLs issued after it.
    struct SeriesInForce {
        std::optional<CrlInForce> full;
        std::vector<CrlInForce> deltas;  // by issue date
        std::uint32_t latestIssueDate() const;
    };
    using SeriesKey = std::pair<OctStr, std::uint32_t>;

    // The CRLs in force, for tests and tools.
    std::map<SeriesKey, SeriesInForce> crlsInForce() const;

    // The verification profile of secured CRLs: the default profile's chain settings, no message
    // relevance tests (a CRL's relevance follows its own times).
    static Profile crlProfile(const Profile& base);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace kovra
