/*
 * Queues a one-time job that looks the service up by id when it runs, so a service deregistered in
 * the meantime is reported as a failure.
 */
#include "policy/start_later.h"

#include "lcm_service/service_controller.h"
#include "quern/logger.h"

namespace kovra::lcm {

void startLater(Scheduler& scheduler, std::uint16_t id, StartMode mode, StartFailure failed)
{
    scheduler.registerJobOnce(
        [id, mode, failed = std::move(failed)](std::uint32_t) {
            auto service = ServiceController::getInstance().getService(id);
            if (service && mode == StartMode::Restart && service->getStatus() != LcmServiceStatus::STOPPED)
                service->stop();
            if (service && service->start())
                return;
            // Reached with a null service or a start that returned false.
            if (failed)
                failed(id, service.get());
        },
        0);
}

}  // namespace kovra::lcm
