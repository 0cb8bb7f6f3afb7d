/*
 * Keeps the proxy's root certificate in a key store as four separate records: its PEM text, its
 * hashed id and two flags. A flag counts as set when its record is present, whatever the record
 * holds. The single setters write one record per call, while recordVerifiedRoot() hands all four
 * to the store together.
 */
#include "network_proxy/proxy_repository.h"

#include "quern/logger.h"

namespace kovra::proxy {

namespace {
// Record key names (constants).
const std::string kRcaPem = "rca_pem";
const std::string kRcaPemVerified = "rca_pem_verified";
const std::string kRcaPemHashedId8 = "rca_pem_hashedid8";
const std::string kRcaPemUnchecked = "rca_pem_unchecked";
}  // namespace

ProxyRepository::ProxyRepository(const std::string& path) : store(path) {}

void ProxyRepository::setRcaPem(const std::string& pem)
{
    KOVRA_LOG_ENTRY();
    Serializer s;
    s.serialize(pem);
    writeRecord(store, kRcaPem, s);
}

std::string ProxyRepository::getRcaPem()
{
    KOVRA_LOG_ENTRY();
    std::string pem;
    if (auto rec = store.read(kRcaPem))
        rec->deserialize(pem);
    // Stays empty when no record is stored, so callers can't tell that apart from a stored empty
    // text; isRcaPemExist() can.
    return pem;
}

void ProxyRepository::deleteRcaPem()
{
    KOVRA_LOG_ENTRY();
    if (isRcaPemExist())
        store.remove(kRcaPem);
    else
        KOVRA_LOG_WARN("RCA PEM does not exists");
}

bool ProxyRepository::isRcaPemExist()
{
    KOVRA_LOG_ENTRY();
    return store.read(kRcaPem).has_value();
}

void ProxyRepository::setRcaPemVerified(const bool& verified)
{
    KOVRA_LOG_ENTRY();
    writeFlagRecord(store, kRcaPemVerified, verified);
}

bool ProxyRepository::isRcaPemVerified()
{
    KOVRA_LOG_ENTRY();
    return store.read(kRcaPemVerified).has_value();
}

void ProxyRepository::setRcaPemUnchecked(bool unchecked)
{
    KOVRA_LOG_ENTRY();
    writeFlagRecord(store, kRcaPemUnchecked, unchecked);
}

bool ProxyRepository::isRcaPemUnchecked()
{
    KOVRA_LOG_ENTRY();
    return store.read(kRcaPemUnchecked).has_value();
}

void ProxyRepository::setRcaPemHashedId8(std::uint64_t id)
{
    KOVRA_LOG_ENTRY();
    Serializer s;
    s.serialize(static_cast<unsigned long long>(id));
    writeRecord(store, kRcaPemHashedId8, s);
}

// Passes the four records in one apply() call, so that a refused write doesn't leave a root stored
// in part. An empty Serializer makes a flag present; nullopt stands for no unchecked record.
// Returns the store's result, which the caller has to check before using the root.
bool ProxyRepository::recordVerifiedRoot(const std::string& pem, std::uint64_t id, bool unchecked)
{
    KOVRA_LOG_ENTRY();
    Serializer text;
    text.serialize(pem);
    Serializer hashedId;
    hashedId.serialize(static_cast<unsigned long long>(id));
    return store.apply({{kRcaPem, text},
                        {kRcaPemVerified, Serializer()},
                        {kRcaPemHashedId8, hashedId},
                        {kRcaPemUnchecked, unchecked ? std::optional<Serializer>(Serializer()) : std::nullopt}},
                       true);
}

std::uint64_t ProxyRepository::getRcaPemHashedId8()
{
    unsigned long long id = 0;
    if (auto rec = store.read(kRcaPemHashedId8))
        rec->deserialize(id);
    // 0 means that no hashed id is stored.
    return id;
}

}  // namespace kovra::proxy
