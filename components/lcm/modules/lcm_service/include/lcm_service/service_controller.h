#pragma once
// kovra::lcm::ServiceController: the process-wide registry of the lifecycle services by id, through
// which the lifecycle core registers, starts and stops them and the policies find and start each other.
//
// Safe from any thread: the map is guarded by a lock that is never held while a service or its policy
// runs, and a service looked up by one thread stays alive until that thread is done with it, even when
// the core removes it meanwhile. A removed service whose last holder lets go of it inside a service
// (a policy call, a response delivery, a job run) is destroyed later from a scheduler job, or by the
// next clear(), never there.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "lcm_service/lcm_service.h"

namespace kovra::lcm {

class ServiceController {
public:
    static ServiceController& getInstance();

    ServiceController(const ServiceController&) = delete;
    ServiceController& operator=(const ServiceController&) = delete;

    // The service becomes STOPPED (its policy's onRegistered runs) and is stored under its id; a
    // service already registered under that id is replaced and deregistered afterwards.
    void registerService(std::unique_ptr<LcmService> service);
    void deregisterService(std::uint32_t id);
    // The registered service, or null. The pointer is valid until the core removes the service; a
    // caller on another thread should use getService.
    LcmService* getServiceById(std::uint32_t id) const;
    std::shared_ptr<LcmService> getService(std::uint32_t id) const;
    // Clears the service's response drop flag, then starts it.
    bool startService(std::uint32_t id);
    bool stopService(std::uint32_t id);
    // In ascending id order; the number of services that were started (those that were STOPPED).
    std::uint32_t startAllServices();
    // In ascending id order: each service takes the drop flag and is stopped; the number of services.
    std::uint32_t stopAllServices(bool dropResponse);
    // Deregisters and releases every service; also destroys the removed ones released meanwhile.
    void clear();
    // Visits the registered services in ascending id order (outside the registry's lock).
    void forEachService(const std::function<void(LcmService&)>& visit) const;

private:
    ServiceController();
    ~ServiceController();

    std::vector<std::shared_ptr<LcmService>> snapshot() const;
    // The deleter of the services the registry holds.
    void release(LcmService* service);
    void destroyRetired();

    mutable std::mutex mutex;
    std::map<std::uint32_t, std::shared_ptr<LcmService>> services;
    // Released inside a service, waiting to be destroyed.
    std::vector<std::unique_ptr<LcmService>> retired;
};

}  // namespace kovra::lcm
