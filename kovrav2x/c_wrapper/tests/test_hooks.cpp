// Test builds of the library only: puts a handle into a lifecycle state, as the local certificate
// manager does once it runs, so the message road can be driven through the C interface alone.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "kovrav2x/facade_lifecycle.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"

namespace {

class FixedState : public kovra::FacadeLifecycle {
public:
    kovra::lcm::LcmState getCurrentState() override { return state; }
    std::vector<kovra::OctStr> findDownloadedCertsWithIvalue(std::uint16_t) override { return {}; }
    kovra::lcm::LcmState state = kovra::lcm::LcmState::BEFORE_INITIALIZATION;
};

std::mutex g_mutex;
std::map<void*, std::unique_ptr<FixedState>> g_states;

}  // namespace

extern "C" __attribute__((visibility("default"))) int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state)
{
    if (handle == nullptr)
        return 9999;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& entry = g_states[handle];
    if (!entry)
        entry = std::make_unique<FixedState>();
    entry->state = static_cast<kovra::lcm::LcmState>(state);
    auto& impl = kovra::convertFromHandle(handle)->impl();
    impl.attachLifecycle(entry.get());
    impl.onLcmResult(kovra::lcm::LcmResultCode::SUCCESS);
    return 0;
}
