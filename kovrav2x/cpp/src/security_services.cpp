/*
 * Forwards calls to an implementation object behind a pointer; the clock and version calls go to
 * free functions instead. Construction starts the station or joins the one already running in the
 * process, so every later call finds a finished start. Objects in one process share the station's
 * identity, certificate manager and log outputs, while network and lifecycle event subscribers
 * belong to the object they were registered on.
 */
#include "kovrav2x/security_services.h"

#include "kovrav2x/library_clock.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/logger.h"
#include "quern/time_util.h"

namespace kovra {

namespace {
// Deleting needs the complete type, which the pimpl header supplies in this file.
void destroyPimpl(SecurityServicesPimpl* pimpl) { delete pimpl; }
}  // namespace

SecurityServices::SecurityServices(const std::string& confPath, bool disableAutoUpdate)
    : m_pimpl(new SecurityServicesPimpl(confPath, disableAutoUpdate), destroyPimpl)
{
}

// Destroying the implementation ends this object's subscriptions and identity lock. The scheduler
// and crypto layer stop only with the last object in the process.
SecurityServices::~SecurityServices() = default;

// The implementation registers itself as the owner, which is how its teardown finds and removes
// these subscriptions.
std::uint64_t SecurityServices::subscribeIdChange(std::function<bool(IdChangeEvent)> callback,
                                                  const std::basic_string<std::uint8_t>& subscriberId, void* userData)
{
    return m_pimpl->subscribeIdChange(std::move(callback), subscriberId, userData);
}

void SecurityServices::unsubscribeIdChange(std::uint64_t id) { m_pimpl->unsubscribeIdChange(id); }
// Reopens a key database left closed by a failed write, if it can, before changing the identity
// shared by the process's objects.
bool SecurityServices::triggerIdChange() { return m_pimpl->triggerIdChange(); }
// The lock is taken in this object's name, and unlockId gives up that same one. The argument's
// type caps it at 255 seconds.
void SecurityServices::lockId(std::uint8_t seconds) { m_pimpl->lockId(seconds); }
void SecurityServices::unlockId() { m_pimpl->unlockId(); }
std::string SecurityServices::getCurrentCertificateId(std::uint32_t psid) const
{
    return m_pimpl->getCurrentCertificateId(psid);
}

void SecurityServices::setCurrentLocation(const Location& location) { m_pimpl->setCurrentLocation(location); }

ParseResult SecurityServices::parse(const OctStr& message) { return m_pimpl->parse(message); }

SignResult SecurityServices::sign(std::uint32_t psid, const OctStr& payload, SenderType sender, const TakeSigned& take)
{
    return m_pimpl->sign(psid, payload, sender, take);
}

// Payload, certificate and private key have the same type, so swapped arguments still compile.
SignResult SecurityServices::sign(std::uint32_t psid, const OctStr& payload, const OctStr& certificate,
                                  const OctStr& privateKey, SenderType sender, const TakeSigned& take)
{
    return m_pimpl->sign(psid, payload, certificate, privateKey, sender, take);
}

std::uint32_t SecurityServices::verify(const PreprocessedMessage& message, std::uint32_t psid)
{
    return m_pimpl->verify(message, psid);
}

std::uint32_t SecurityServices::verifyAsync(const PreprocessedMessage& message, void* userData, std::uint32_t psid)
{
    return m_pimpl->verifyAsync(message, userData, psid);
}

int SecurityServices::subscribeVerifyAsync(const VerifyAsyncSubscriber& subscriber)
{
    return m_pimpl->subscribeVerifyAsync(subscriber);
}

CryptResult SecurityServices::encrypt(const std::vector<OctStr>& recipients, const OctStr& payload)
{
    return m_pimpl->encrypt(recipients, payload);
}

CryptResult SecurityServices::decrypt(const PreprocessedMessage& message) { return m_pimpl->decrypt(message); }

bool SecurityServices::insertCertificate(const OctStr& certificate, const OctStr& signKey, const OctStr& encKey)
{
    return m_pimpl->insertCertificate(certificate, signKey, encKey);
}

bool SecurityServices::deleteCertificate(const OctStr& id) { return m_pimpl->deleteCertificate(id); }

std::vector<OctStr> SecurityServices::getCertificateFromId(const OctStr& hashedId8)
{
    return m_pimpl->getCertificateFromId(hashedId8);
}

OctStr SecurityServices::getCertificateId(CertificateIdType type, const OctStr& certificate) const
{
    return m_pimpl->getCertificateId(type, certificate);
}

std::uint32_t SecurityServices::getTime32() const
{
    KOVRA_LOG_ENTRY();
    return kovra::libraryTime32();
}

std::uint64_t SecurityServices::getTime64() const
{
    KOVRA_LOG_ENTRY();
    // The namespace qualifier is required: an unqualified call would find this member and recurse
    // without end.
    return kovra::getTime64();
}

bool SecurityServices::shiftTime(std::int64_t amount, Duration unit) { return kovra::shiftTime(amount, unit); }
bool SecurityServices::changeTime(const std::string& text) { return kovra::changeTime(text); }

// A callback that throws is logged and the others still run. Statuses replayed while the
// constructor attaches its listeners come too early for any subscriber here.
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
// Sets one level on all of the station's log outputs, so it also changes logging for other objects
// in the process.
void SecurityServices::setLogLevel(const std::string& level) { m_pimpl->setLogLevel(level); }

bool SecurityServices::setBootstrapData(BootstrapType type, const std::vector<OctStr>& data)
{
    return m_pimpl->setBootstrapData(type, data);
}

bool SecurityServices::startBootstrap() { return m_pimpl->startBootstrap(); }
bool SecurityServices::stopBootstrap() { return m_pimpl->stopBootstrap(); }
std::uint32_t SecurityServices::getSecurityState() const
{
    // Callers see the bare enumerator number, so renumbering the enum changes this interface.
    return static_cast<std::uint32_t>(m_pimpl->getSecurityState());
}
AuthorizationInfo SecurityServices::getAuthorizationInfo() const { return m_pimpl->getAuthorizationInfo(); }
std::uint32_t SecurityServices::getNextDlTime() { return m_pimpl->getNextDlTime(); }
LcmInfo SecurityServices::getLcmInfo() { return m_pimpl->getLcmInfo(); }

std::vector<std::vector<std::uint8_t>> SecurityServices::getActiveEECertificates() const
{
    std::vector<std::vector<std::uint8_t>> out;
    // Copies byte for byte in the same order: certificates of 3 and 0 bytes give a 3-byte vector
    // and an empty one.
    for (const OctStr& certificate : m_pimpl->getActiveEECertificates())
        out.emplace_back(certificate.begin(), certificate.end());
    return out;
}

// A reset cut off by a process stop is finished during the next construction, which fails if it
// cannot be.
bool SecurityServices::hardReset() { return m_pimpl->hardReset(); }

OctStr SecurityServices::genCanonicalKey() const { return m_pimpl->genCanonicalKey(); }
std::pair<std::string, OctStr> SecurityServices::getCanonicalInfo() const { return m_pimpl->getCanonicalInfo(); }

}  // namespace kovra
