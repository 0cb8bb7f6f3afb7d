#pragma once
// Shared by the tests that run on the station's own services: the secure data service, the
// end-entity material and the CRL entity over the test database, with the scheduler running; for a
// fresh station also the lifecycle repository and the management interface's views of the services.

#include <memory>
#include <string>

#include "../../../../ieee1609dot2/ssme/tests/ssme_trust_support.h"
#include "cert_util/ivalue_handler.h"
#include "cmi/cmi_service_ports.h"
#include "crlve/crlve.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "profile/profile_cache.h"
#include "quern/keydb.h"
#include "repository/lcm_repository.h"
#include "sds/secure_data_service.h"
#include "system_service/repository.h"
#include "system_service/scheduler.h"
#include "zel_config/config_holder.h"

namespace cmi_test {

class StationServicesTest : public ssme_test::TrustTest {
protected:
    void SetUp() override
    {
        TrustTest::SetUp();
        db = ssme_test::dbPath();
    }

    // The scheduler's workers, the configuration naming the test database, and the services over it.
    void startServices()
    {
        kovra::Scheduler::getInstance().setThreadPoolSize(2);
        kovra::Scheduler::getInstance().start();
        sds = std::make_unique<kovra::SecureDataService>(*ssme, db);
        eeCmh = std::make_unique<kovra::EeCmhManager>(db, sds->cmhManager(), *ssme, 1, 3, false);
        crlve = std::make_unique<kovra::Crlve>(*sds, *ssme, profiles, db, false);
    }

    // A station that has run nothing yet (no stored root, CRL, key or handle records, an empty
    // lifecycle repository, no i-values), its services and the management interface's views of them.
    void startFreshStation()
    {
        kovra::LevelDbRepository(db).deleteKeys({"rca_pem", "rca_pem_verified", "rca_pem_hashedid8",
                                                 kovra::CrlveRepository::kRecordKey, "sign_caterpillar_cmh",
                                                 "ecies_caterpillar_cmh", "sign_expansion_key", "ecies_expansion_key",
                                                 "enrollment_cmh", "excluded_cmhs"});
        repository = std::make_unique<kovra::lcm::LcmRepository>(db);
        repository->deleteAll();
        auto& iValues = kovra::IValueHandler::instance(*kovra::KeyDB::inst(db));
        iValues.clearIList(kovra::IValueType::LOADED);
        iValues.clearIList(kovra::IValueType::DOWNLOADED);
        startServices();
        secureData = std::make_unique<kovra::lcm::SdsCmiSecureData>(*sds, profiles);
        endEntity = std::make_unique<kovra::lcm::EeCmhCmiEndEntity>(*eeCmh, config);
        crls = std::make_unique<kovra::lcm::CrlveCmiCrlStore>(*crlve);
    }

    enum class Handles { Keep, Clear };
    // Stops the scheduler, then lets the services go, newest first. With Handles::Clear the end-entity
    // handles and keys the test made are deleted before.
    void stopServices(Handles handles)
    {
        kovra::Scheduler::getInstance().stop(100);
        if (handles == Handles::Clear)
            eeCmh->cmhClear();
        crls.reset();
        endEntity.reset();
        secureData.reset();
        crlve.reset();
        eeCmh.reset();
        sds.reset();
        repository.reset();
    }

    std::string db;
    kovra::config::LcmConfig config;
    kovra::ProfileCache profiles;
    std::unique_ptr<kovra::lcm::LcmRepository> repository;
    std::unique_ptr<kovra::SecureDataService> sds;
    std::unique_ptr<kovra::EeCmhManager> eeCmh;
    std::unique_ptr<kovra::Crlve> crlve;
    std::unique_ptr<kovra::lcm::SdsCmiSecureData> secureData;
    std::unique_ptr<kovra::lcm::EeCmhCmiEndEntity> endEntity;
    std::unique_ptr<kovra::lcm::CrlveCmiCrlStore> crls;
};

}  // namespace cmi_test
