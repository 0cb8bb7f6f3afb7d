#pragma once
// kovra::proxy::ProxyRepository: the back end's root certificate of the download proxy across
// restarts: "rca_pem" (the PEM text), "rca_pem_verified" (present: verified), "rca_pem_hashedid8"
// (the hashed id, 8 bytes big-endian) and "rca_pem_unchecked" (present: taken while the chain
// check was switched off). No lock of its own: its user holds one.

#include <cstdint>
#include <string>

#include "system_service/repository.h"

namespace kovra::proxy {

class ProxyRepository {
public:
    explicit ProxyRepository(const std::string& path);
    virtual ~ProxyRepository() = default;
    ProxyRepository(const ProxyRepository&) = delete;
    ProxyRepository& operator=(const ProxyRepository&) = delete;

    virtual void setRcaPem(const std::string& pem);
    // Empty when none is stored.
    virtual std::string getRcaPem();
    // Removes the PEM text only; the verified flag and the hashed id stay.
    virtual void deleteRcaPem();
    virtual bool isRcaPemExist();
    virtual void setRcaPemVerified(const bool& verified);
    virtual bool isRcaPemVerified();
    void setRcaPemUnchecked(bool unchecked);
    bool isRcaPemUnchecked();
    void setRcaPemHashedId8(std::uint64_t id);
    // 0 when none is stored.
    std::uint64_t getRcaPemHashedId8();
    // A verified root in one synced write: its PEM text, the verified flag, its hashed id and the
    // unchecked mark set or cleared. False when the write fails, with nothing of it written.
    bool recordVerifiedRoot(const std::string& pem, std::uint64_t id, bool unchecked);

private:
    LevelDbRepository store;
};

}  // namespace kovra::proxy
