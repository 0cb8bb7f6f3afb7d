#pragma once
// kovra::SecurityServices: one running instance of the security library's services. Constructing
// it starts them from the configuration file; destroying it stops them. Failures are reported by
// exceptions (a failed start-up by std::runtime_error "Security service initialization failed...").
//
// Several objects may live in one process: they share the configuration holder, the crypto
// facade, the scheduler, the key database and the logger, which stay up until the last object
// is destroyed. Each object runs on the record its own start loaded, the station's services on
// the record of the start that built them: a later start on another file changes neither.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kovrav2x/facade_types.h"
#include "kovrav2x/library_clock.h"
#include "kovrav2x/secure_message.h"
#include "kovrav2x/version.h"

namespace kovra {

class SecurityServicesPimpl;

class SecurityServices {
public:
    SecurityServices(const std::string& confPath, bool disableAutoUpdate);
    ~SecurityServices();
    SecurityServices(const SecurityServices&) = delete;
    SecurityServices& operator=(const SecurityServices&) = delete;

    std::uint64_t subscribeIdChange(std::function<bool(IdChangeEvent)> callback,
                                    const std::basic_string<std::uint8_t>& subscriberId, void* userData);
    void unsubscribeIdChange(std::uint64_t id);
    bool triggerIdChange();
    void lockId(std::uint8_t seconds);
    void unlockId();
    std::string getCurrentCertificateId(std::uint32_t psid) const;
    void setCurrentLocation(const Location& location);

    ParseResult parse(const OctStr& message);
    SignResult sign(std::uint32_t psid, const OctStr& payload, SenderType sender, const TakeSigned& take = {});
    SignResult sign(std::uint32_t psid, const OctStr& payload, const OctStr& certificate, const OctStr& privateKey,
                    SenderType sender, const TakeSigned& take = {});
    std::uint32_t verify(const PreprocessedMessage& message, std::uint32_t psid);
    std::uint32_t verifyAsync(const PreprocessedMessage& message, void* userData, std::uint32_t psid);
    int subscribeVerifyAsync(const VerifyAsyncSubscriber& subscriber);
    CryptResult encrypt(const std::vector<OctStr>& recipients, const OctStr& payload);
    CryptResult decrypt(const PreprocessedMessage& message);

    bool insertCertificate(const OctStr& certificate, const OctStr& signKey, const OctStr& encKey);
    bool deleteCertificate(const OctStr& id);
    std::vector<OctStr> getCertificateFromId(const OctStr& hashedId8);
    OctStr getCertificateId(CertificateIdType type, const OctStr& certificate) const;

    std::uint32_t getTime32() const;
    std::uint64_t getTime64() const;
    bool shiftTime(std::int64_t amount, Duration unit);
    bool changeTime(const std::string& text);

    std::uint64_t subscribeNetworkConnectionStatus(const std::function<void(const NetworkConnectionEvent&)>& callback);
    void unsubscribeNetworkConnectionStatus(std::uint64_t id);
    std::uint64_t subscribeExtraLcmEvent(const std::function<void(const LcmResultCode&)>& callback);
    void unsubscribeExtraLcmEvent(std::uint64_t id);

    bool setBootstrapData(BootstrapType type, const std::vector<OctStr>& data);
    bool startBootstrap();
    bool stopBootstrap();
    std::uint32_t getSecurityState() const;
    AuthorizationInfo getAuthorizationInfo() const;
    std::uint32_t getNextDlTime();
    LcmInfo getLcmInfo();
    std::vector<std::vector<std::uint8_t>> getActiveEECertificates() const;
    // Back to a station without lifecycle history. True: the reset is finished. False when its
    // first write (its mark) failed: nothing changed. False after that only when the key database
    // still refuses the reset's writes once its steps ran a second time: the station is then out of
    // service, the reset is pending, and the next start, bootstrap or hard reset finishes it first.
    bool hardReset();

    // The station's canonical key in its canonical public form (made or imported at the first call
    // when the configuration activates it), and the configured canonical id with that form (empty
    // when there is no key). Failures of the key store pass as exceptions.
    OctStr genCanonicalKey() const;
    std::pair<std::string, OctStr> getCanonicalInfo() const;

    std::string getVersion(VersionType kind) const;
    void setLogLevel(const std::string& level);

    // The implementation object, for the C interface and the tests of this library.
    SecurityServicesPimpl& impl() { return *m_pimpl; }

private:
    std::unique_ptr<SecurityServicesPimpl, void (*)(SecurityServicesPimpl*)> m_pimpl;
};

// The C handle is the object's address.
inline SecurityServices* convertFromHandle(void* handle) { return static_cast<SecurityServices*>(handle); }

}  // namespace kovra
