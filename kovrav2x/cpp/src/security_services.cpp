#include "kovrav2x/security_services.h"

#include "kovrav2x/security_services_pimpl.h"
#include "quern/logger.h"
#include "quern/time_util.h"

namespace kovra {

namespace {
void destroyPimpl(SecurityServicesPimpl* pimpl) { delete pimpl; }
}  // namespace

SecurityServices::SecurityServices(const std::string& confPath, bool disableAutoUpdate)
    : m_pimpl(new SecurityServicesPimpl(confPath, disableAutoUpdate), destroyPimpl)
{
}

SecurityServices::~SecurityServices() = default;

std::uint64_t SecurityServices::subscribeIdChange(std::function<bool(IdChangeEvent)> callback,
                                                  const std::basic_string<std::uint8_t>& subscriberId, void* userData)
{
    return m_pimpl->subscribeIdChange(std::move(callback), subscriberId, userData);
}

void SecurityServices::unsubscribeIdChange(std::uint64_t id) { m_pimpl->unsubscribeIdChange(id); }
bool SecurityServices::triggerIdChange() { return m_pimpl->triggerIdChange(); }
void SecurityServices::lockId(std::uint8_t seconds) { m_pimpl->lockId(seconds); }
void SecurityServices::unlockId() { m_pimpl->unlockId(); }
std::string SecurityServices::getCurrentCertificateId(std::uint32_t psid) const
{
    return m_pimpl->getCurrentCertificateId(psid);
}

std::uint32_t SecurityServices::getTime32() const
{
    KOVRA_LOG_ENTRY();
    return kovra::getTime32();
}

std::uint64_t SecurityServices::getTime64() const
{
    KOVRA_LOG_ENTRY();
    return kovra::getTime64();
}

bool SecurityServices::shiftTime(std::int64_t amount, Duration unit) { return kovra::shiftTime(amount, unit); }
bool SecurityServices::changeTime(const std::string& text) { return kovra::changeTime(text); }

std::uint64_t SecurityServices::subscribeNetworkConnectionStatus(
    const std::function<void(const NetworkConnectionEvent&)>& callback)
{
    return m_pimpl->subscribeNetworkConnectionStatus(callback);
}

void SecurityServices::unsubscribeNetworkConnectionStatus(std::uint64_t id)
{
    m_pimpl->unsubscribeNetworkConnectionStatus(id);
}

std::uint64_t SecurityServices::subscribeExtraLcmEvent(const std::function<void(const LcmResultCode&)>& callback)
{
    return m_pimpl->subscribeExtraLcmEvent(callback);
}

void SecurityServices::unsubscribeExtraLcmEvent(std::uint64_t id) { m_pimpl->unsubscribeExtraLcmEvent(id); }
std::string SecurityServices::getVersion(VersionType kind) const { return kovra::getVersion(kind); }
void SecurityServices::setLogLevel(const std::string& level) { m_pimpl->setLogLevel(level); }

}  // namespace kovra
