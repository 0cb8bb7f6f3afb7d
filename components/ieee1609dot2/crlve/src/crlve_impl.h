#pragma once
// Inside of the CRL entity, shared by the entity and its YD/T 3957 processing.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "crlve/crlve.h"
#include "crlve/crlve_repository.h"

namespace kovra {

struct Crlve::Impl {
    Impl(SecureDataService& sds, StationSecurityManagementEntity& ssme, ProfileCache& profileCache,
         const std::string& repositoryPath, bool disableDeltaCrl);

    // What became of one secured CRL; NotStored: accepted, but the record with it could not be
    // written, so it is not applied either.
    enum class Verdict { Applied, AlreadyInForce, NotApplied, Refused, NotStored };

    // YD/T 3957 processing (standard/ydt3957): every secured CRL of the composite CRL, in order;
    // true when it decoded and none was refused.
    bool processCompositeCrl(const OctStr& compositeCrlOer);
    Verdict processSecuredCrl(const OctStr& securedCrlOer);
    // CRLs in force as one composite CRL (full before deltas, series by series).
    static OctStr composeCrls(const std::map<SeriesKey, SeriesInForce>& inForce);

    SecureDataService& sds;
    StationSecurityManagementEntity& ssme;
    ProfileCache& profileCache;
    const bool disableDeltaCrl;
    std::unique_ptr<CrlveRepository> repository;
    std::mutex mutex;
    std::map<SeriesKey, SeriesInForce> inForce;
    bool changed = false;  // since the last record written
    bool reapplying = false;  // the stored CRLs are being applied again
    bool storing = false;  // each accepted CRL is stored before it is applied
};

// "size N, SHA-256 XXXXXXXXXXXXXXXX": names a CRL in log lines without printing it.
std::string crlTag(const OctStr& oer);

}  // namespace kovra
