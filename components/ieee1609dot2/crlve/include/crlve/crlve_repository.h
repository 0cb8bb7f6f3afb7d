#pragma once
// kovra::CrlveRepository: the CRL entity's one record, "crlve_repository_ccrl", holding a
// composite CRL in OER, in the keyed record store of the key-database directory.

#include <string>

#include "quern/octstr.h"
#include "system_service/repository.h"

namespace kovra {

class CrlveRepository {
public:
    static inline const std::string kRecordKey = "crlve_repository_ccrl";

    explicit CrlveRepository(const std::string& path);

    // Empty when there is no record.
    OctStr getCompositeCrl() const;
    // The record written over or made, in one synced write; false when the write fails.
    bool storeCompositeCrl(const OctStr& compositeCrlOer);

private:
    LevelDbRepository m_store;
};

}  // namespace kovra
