// Identity change, the current certificate, version, location and the integrator's two functions
// across the C interface.
#include <cstring>
#include <functional>
#include <string>

#include "ee_util.h"
#include "kov2x_sec.h"
#include "kovrav2x/identity_change.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/version.h"
#include "network_proxy/service_proxy_client.h"
#include "quern/logger.h"

using namespace kovra::ee_util;

namespace kovra {

// The caller's function as the facade's identity-change subscriber. The two identifiers are the
// event's own (moved out of it) and live during the call only.
std::function<bool(IdChangeEvent)> convertIdChangeCallback(KOV2X_SEC_IdChangeCallback callback)
{
    // The function pointer is captured by value, so the adapter stays usable after the subscribe
    // call that made it has returned.
    return [callback](IdChangeEvent event) {
        const std::string certificateId = std::move(event.certificateId);
        std::basic_string<std::uint8_t> subscriberId = std::move(event.subscriberId);
        KOV2X_SEC_Buffer view;
        // An empty subscriber id reaches the callback as null data with length 0. The view is
        // borrowed and ends with this call, so a callback that wants to keep the id has to copy
        // it.
        KOV2X_SEC_SetBuffer(&view, subscriberId.empty() ? nullptr : subscriberId.data(),
                            static_cast<uint32_t>(subscriberId.size()));
        // c_str(): the 8 bytes followed by a zero byte.
        const auto* id = certificateId.empty() ? nullptr : reinterpret_cast<const uint8_t*>(certificateId.c_str());
        return callback(static_cast<KOV2X_SEC_IdChangeEvent>(event.event), id, &view, event.userData);
    };
}

}  // namespace kovra

extern "C" {

int KOV2X_SEC_SubscribeIdChange(void* handle, KOV2X_SEC_IdChangeCallback callback, const KOV2X_SEC_Buffer* subscriberId,
                                void* user, uint64_t* subscription)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || subscription == nullptr)
        return kFailure;
    *subscription = 0;  // what a refusal leaves
    if (callback == nullptr)
        return kFailure;
    try {
        // Built inside the try, so a subscriber id that cannot be converted ends as a result code
        // while the subscription stays 0.
        const kovra::OctStr id = toBytes(subscriberId);
        const std::uint64_t subscribed = services(handle)->subscribeIdChange(
            kovra::convertIdChangeCallback(callback), std::basic_string<std::uint8_t>(id.data(), id.size()), user);
        *subscription = subscribed;
        // The facade reports a refusal as a value rather than an exception, so it has to be
        // compared here.
        return subscribed == kovra::IdentityChange::kRefused ? kFailure : kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_UnsubscribeIdChange(void* handle, uint64_t* subscription)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || subscription == nullptr)
        return kFailure;
    try {
        // Nothing comes back to tell a live subscription from an ended one, so both answer
        // kSuccess.
        services(handle)->unsubscribeIdChange(*subscription);
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_TriggerIdChange(void* handle)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        return services(handle)->triggerIdChange() ? kSuccess : kFailure;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_LockId(void* handle, uint8_t seconds)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        // The lock time arrives as 8 bits, so 255 seconds is the longest a caller can ask for.
        services(handle)->lockId(seconds);
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_UnLockId(void* handle)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        services(handle)->unlockId();
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_GetCurrentCertificateId(void* handle, uint32_t psid, KOV2X_SEC_Buffer* out)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || out == nullptr)
        return kFailure;
    try {
        const std::string id = services(handle)->getCurrentCertificateId(psid);
        // No certificate for this psid shows up as an empty id. It is refused before toBuffer, so
        // the caller's length keeps its value.
        if (id.empty()) {
            KOVRA_LOG_ERROR("Current certificate id is empty. Check whether certificates are downloaded.");
            return kFailure;
        }
        // A nonzero length on entry counts as the capacity: 7 for an 8-octet id is refused. With
        // length 0 the last argument is false, and the caller must have made enough room.
        const int rc = toBuffer(out, kovra::OctStr(id.data(), static_cast<kovra::OctStr::size_type>(id.size())),
                                out->length != 0);
        if (rc == kSuccess)
            KOVRA_LOG_TRACE("Successfully getting current certificate ID");
        return rc;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_GetVersion(void* handle, uint32_t kind, KOV2X_SEC_Buffer* out)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        // Unlike the certificate id above, this call insists on a stated capacity, so length 0 is
        // refused even when data points somewhere.
        if (out == nullptr || out->data == nullptr || out->length == 0) {
            KOVRA_LOG_WARN("Given version buffer is invalid to use.");
            return kFailure;
        }
        // Kinds 1 to 5 pass through and all others become 0, so kind 9 gives the same text as kind
        // 0.
        const auto type = kind >= 1 && kind <= 5 ? static_cast<kovra::VersionType>(kind) : kovra::VersionType{0};
        std::string text = services(handle)->getVersion(type);
        if (out->length < text.size()) {
            KOVRA_LOG_WARN("Given buffer size is less than version length. Given buffer size: {} / Version length: {}",
                           out->length, text.size());
            // A short buffer gets a cut text and still kSuccess: with room for 4, "5.3.39" becomes
            // "5.3.".
            text.resize(out->length);
        }
        std::memcpy(out->data, text.data(), text.size());
        // The capacity is replaced by the number of characters written, so a caller who reuses the
        // buffer must set its length again. No terminating zero is added.
        out->length = static_cast<uint32_t>(text.size());
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_SetLocation(void* handle, KOV2X_SEC_Location location)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        services(handle)->setCurrentLocation(kovra::Location{location.latitude, location.longitude, location.elevation});
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_BRELIN_Shutdown(void)
{
    try {
        // Works without a handle, so it concerns the whole process rather than one station.
        kovra::brelin::brelinSecurityUpdateShutdown();
        return kSuccess;
    } catch (...) {
        return kFailure;
    }
}

int KOV2X_SEC_BRELIN_GetHedHsmIVD(void* handle, int ivdType, KOV2X_SEC_Buffer* out)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || out == nullptr)
        return kFailure;
    try {
        const kovra::OctStr value = kovra::brelin::getHedHsmIvd(static_cast<kovra::IvdType>(ivdType));
        // Only a value of exactly 8 octets is passed on. Any other size fails with out unchanged.
        if (value.size() != 8)
            return kFailure;
        return toBuffer(out, value, out->length != 0);
    } catch (...) {
        KOVRA_LOG_ERROR("KOV2X_GetHedHsmIVD is supported only in HED!");
        return handleV2XException();
    }
}

}  // extern "C"
