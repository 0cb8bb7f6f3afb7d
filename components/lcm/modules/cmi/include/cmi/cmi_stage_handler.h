#pragma once
// kovra::lcm::CmiStageHandler: the install status of every management stage, cached in memory over the
// lifecycle repository's stage records. The status of a network operation is that of its least
// advanced stage. Shared by the lifecycle core and its policies on the scheduler's workers.

#include <map>
#include <mutex>
#include <vector>

#include "cmi/cmi_types.h"

namespace kovra::lcm {

class LcmRepository;

class CmiStageHandler {
public:
    explicit CmiStageHandler(LcmRepository& repository);
    CmiStageHandler(const CmiStageHandler&) = delete;
    CmiStageHandler& operator=(const CmiStageHandler&) = delete;

    // The stages of an operation in their fixed order; empty for a value above 3.
    static std::vector<CmiStage> insertCmiStage(NetworkOperation operation);

    // The cached status, else the stored one (NOT_DOWNLOADED when none), which is cached then.
    CmiInstallStatus getStatus(CmiStage stage);
    // Caches the status and writes it through to the repository, also when it is unchanged.
    void setStatus(CmiStage stage, CmiInstallStatus status);
    // Empties the cache; the stored statuses stay. Always true.
    bool clearStatus();
    // The lowest status over the operation's stages; INSTALLED for an operation without stages.
    CmiInstallStatus getInstallStatusBy(NetworkOperation operation);

private:
    std::mutex mutex;
    LcmRepository& repository;
    std::map<CmiStage, CmiInstallStatus> cache;
};

}  // namespace kovra::lcm
