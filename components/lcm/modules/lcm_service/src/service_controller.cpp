/*
 * Keeps services in a map by id and drives them from registration through start and stop to
 * removal. One mutex covers the map and the list of services awaiting destruction, and it is given
 * up before a service's own methods such as start() or onDeregistered() run. Callers work on
 * shared pointers copied under that lock, which keep a service alive while another thread removes
 * it. When the last pointer goes, release() deletes the service or, inside a service, leaves it to
 * a scheduler job.
 */
#include "lcm_service/service_controller.h"

#include <utility>

#include "quern/logger.h"

namespace kovra::lcm {

ServiceController& ServiceController::getInstance()
{
    // Process lifetime: holds the running station's services; its lifecycle manager clears it at
    // its end.
    static ServiceController instance;
    return instance;
}

// The process scheduler is made first so that it outlives the services this registry destroys at exit.
ServiceController::ServiceController() { Scheduler::getInstance(); }

ServiceController::~ServiceController() { clear(); }

// Destroying a service takes its response event's lock and waits for its job runs: inside a service
// that could be the very delivery or lock it waits for, so the service is put aside for a job.
void ServiceController::release(LcmService* service)
{
    if (!LcmService::isInsideService()) {
        delete service;
        return;
    }
    // Fetched before the hand-over: once the service is in the list, another thread's
    // destroyRetired() may delete it.
    Scheduler& scheduler = service->getScheduler();
    KOVRA_LOG_DEBUG("Service({}) is destroyed later: released inside a service.", service->getInfo().serviceId);
    {
        std::lock_guard<std::mutex> lock(mutex);
        retired.emplace_back(service);
    }
    // Registered only after the service is in the list, or the job could run first and find
    // nothing to destroy.
    scheduler.registerJobOnce([this](std::uint32_t) { destroyRetired(); }, 0);
}

void ServiceController::destroyRetired()
{
    if (LcmService::isInsideService())
        return;
    std::vector<std::unique_ptr<LcmService>> list;
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.swap(retired);
    }
    // Done without the lock, because destroying a service waits for its job runs, and such a run
    // may need this mutex.
    list.clear();
}

void ServiceController::registerService(std::unique_ptr<LcmService> service)
{
    if (!service)
        return;
    const std::uint32_t id = service->getInfo().serviceId;
    KOVRA_LOG_DEBUG("Service({}) was registered in ServiceController.", id);
    service->onRegistered();
    std::shared_ptr<LcmService> added(service.release(), [this](LcmService* s) { release(s); });
    std::shared_ptr<LcmService> old;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Old and new change places in one step under the lock, so a lookup during a replacement
        // finds one or the other, never a gap.
        old = std::exchange(services[id], std::move(added));
    }
    if (old) {
        KOVRA_LOG_DEBUG("Overwriting service({}).", id);
        old->onDeregistered();
    }
}

void ServiceController::deregisterService(std::uint32_t id)
{
    const std::shared_ptr<LcmService> service = getService(id);
    if (!service) {
        KOVRA_LOG_DEBUG("Service({}) was not found in ServiceController::deregisterService.", id);
        return;
    }
    service->onDeregistered();
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = services.find(id);
        // Another thread may have put a new service under this id since the lookup, and that one
        // must stay. The local pointer still holds the erased service, so its deleter, which can
        // take this mutex, does not run under the lock.
        if (it != services.end() && it->second == service)
            services.erase(it);
    }
    KOVRA_LOG_DEBUG("Service({}) was deregistered in ServiceController.", id);
}

// The shared pointer ends with this call, so the raw pointer is valid only while the registry or
// another holder keeps the service.
LcmService* ServiceController::getServiceById(std::uint32_t id) const { return getService(id).get(); }

std::shared_ptr<LcmService> ServiceController::getService(std::uint32_t id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    auto it = services.find(id);
    return it == services.end() ? nullptr : it->second;
}

bool ServiceController::startService(std::uint32_t id)
{
    const std::shared_ptr<LcmService> service = getService(id);
    if (!service) {
        KOVRA_LOG_DEBUG("Service({}) was not found in ServiceController::startService.", id);
        return false;
    }
    KOVRA_LOG_DEBUG("Service({}) is starting in ServiceController::startService.", id);
    // A drop flag left by stopAllServices(true) would otherwise still be set for the new run.
    service->setResponseDropFlag(false);
    return service->start();
}

bool ServiceController::stopService(std::uint32_t id)
{
    const std::shared_ptr<LcmService> service = getService(id);
    if (!service) {
        KOVRA_LOG_DEBUG("Service({}) was not found in ServiceController::stopService.", id);
        return false;
    }
    KOVRA_LOG_DEBUG("Service({}) is stopping in ServiceController::stopService.", id);
    return service->stop();
}

std::uint32_t ServiceController::startAllServices()
{
    std::uint32_t count = 0;
    for (const auto& service : snapshot()) {
        service->setResponseDropFlag(false);
        if (service->start())
            ++count;
    }
    KOVRA_LOG_DEBUG("{} services were started in ServiceController::startAllServices.", count);
    return count;
}

std::uint32_t ServiceController::stopAllServices(bool dropResponse)
{
    std::uint32_t count = 0;
    for (const auto& service : snapshot()) {
        service->setResponseDropFlag(dropResponse);
        if (service->stop())
            ++count;
    }
    KOVRA_LOG_DEBUG("{} services were stopped in ServiceController::stopAllServices.", count);
    return count;
}

void ServiceController::clear()
{
    std::map<std::uint32_t, std::shared_ptr<LcmService>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Taken out in one swap, so the services can no longer be looked up by the time they are
        // told of their removal.
        removed.swap(services);
    }
    for (auto& [id, service] : removed) {
        service->onDeregistered();
        service.reset();  // destroyed here unless another thread still holds it
    }
    destroyRetired();
}

void ServiceController::forEachService(const std::function<void(LcmService&)>& visit) const
{
    for (const auto& service : snapshot())
        visit(*service);
}

std::vector<std::shared_ptr<LcmService>> ServiceController::snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<LcmService>> list;
    list.reserve(services.size());
    for (const auto& entry : services)
        list.push_back(entry.second);
    return list;
}

}  // namespace kovra::lcm
