/*
 * Keeps the install status of each stage in a cache in front of the repository and derives the
 * status of a whole operation from its stages. Reads fill the cache on demand, and writes go to
 * the repository first. One mutex covers both, so the cache and the stored record change together.
 */
#include "cmi/cmi_stage_handler.h"

#include <algorithm>

#include "quern/logger.h"
#include "repository/lcm_repository.h"

namespace kovra::lcm {

namespace {

unsigned number(CmiStage stage) { return static_cast<unsigned>(stage); }
unsigned number(CmiInstallStatus status) { return static_cast<unsigned>(status); }

}  // namespace

CmiStageHandler::CmiStageHandler(LcmRepository& repository) : repository(repository) {}

std::vector<CmiStage> CmiStageHandler::insertCmiStage(NetworkOperation operation)
{
    switch (operation) {
    case NetworkOperation::CONFIGURATION:
        return {CmiStage::UPDATE_TRCL, CmiStage::UPDATE_TDCL, CmiStage::UPDATE_CTL,
                CmiStage::UPDATE_ECA,  CmiStage::UPDATE_RA,   CmiStage::ENROLL};
    case NetworkOperation::CERTIFICATE_REQUEST: return {CmiStage::REQUEST_CERTIFICATE};
    case NetworkOperation::CERTIFICATE_DOWNLOAD: return {CmiStage::DOWNLOAD_CERTIFICATE};
    case NetworkOperation::CRL_DOWNLOAD: return {CmiStage::UPDATE_CRL};
    }
    return {};
}

// The lock is held across the database read, so a setStatus from another thread cannot fall
// between the read and the cache entry and be overwritten by the older value.
CmiInstallStatus CmiStageHandler::getStatus(CmiStage stage)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = cache.find(stage); it != cache.end()) {
        KOVRA_LOG_DEBUG("From Cache - Stage:{} | status: {}", number(stage), number(it->second));
        return it->second;
    }
    KOVRA_LOG_DEBUG("Get status for stage {} from Db.", number(stage));
    const CmiInstallStatus status = repository.getCmiStageStatus(stage);
    cache[stage] = status;
    KOVRA_LOG_DEBUG("From DB - Stage:{} | status: {}", number(stage), number(status));
    return status;
}

void CmiStageHandler::setStatus(CmiStage stage, CmiInstallStatus status)
{
    KOVRA_LOG_DEBUG("Stage:{} | status: {}", number(stage), number(status));
    std::lock_guard<std::mutex> lock(mutex);
    if (repository.setCmiStageStatus(stage, status)) {
        cache[stage] = status;
        return;
    }
    // Memory keeps to what the next start finds: the stage's record is read again, and the
    // lifecycle sees the stage where the database has it.
    KOVRA_LOG_ERROR("The status {} of stage {} could not be written; the stored one stands.", number(status),
                    number(stage));
    cache.erase(stage);
}

// Empties the cache only. The stored records have to be deleted beforehand, as resetState does, or
// the next getStatus loads them again.
bool CmiStageHandler::clearStatus()
{
    std::lock_guard<std::mutex> lock(mutex);
    cache.clear();
    return true;
}

CmiInstallStatus CmiStageHandler::getInstallStatusBy(NetworkOperation operation)
{
    // std::min compares enum values, so the statuses must be declared in order of progress with
    // INSTALLED highest. If five configuration stages are INSTALLED and UPDATE_RA is DOWNLOADED,
    // the result is DOWNLOADED.
    CmiInstallStatus lowest = CmiInstallStatus::INSTALLED;
    // getStatus locks for each stage, so the mutex must not be held here, and another thread may
    // change a stage between two reads.
    for (CmiStage stage : insertCmiStage(operation))
        lowest = std::min(lowest, getStatus(stage));
    KOVRA_LOG_TRACE("Operation: {} | Status: {}", static_cast<unsigned>(operation), number(lowest));
    return lowest;
}

}  // namespace kovra::lcm
