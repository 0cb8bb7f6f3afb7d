// The certificate lifecycle across the C interface: bootstrap control, state and information, hard
// reset, event subscriptions and the names of the lifecycle result codes.
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ee_util.h"
#include "kov2x_sec.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/security_services.h"
#include "quern/logger.h"

using namespace kovra::ee_util;

namespace {

constexpr std::uint32_t kEndOfLife = 5;
constexpr std::uint32_t kLastState = 7;

}  // namespace

extern "C" {

// A false result and a null handle both give 9999, so the caller can't tell them apart. The
// catch-all keeps C++ exceptions from crossing into the C caller, a pattern the other functions
// here repeat.
int KOV2X_LCM_StartBootstrap(void* handle)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        return services(handle)->startBootstrap() ? kSuccess : kFailure;
    } catch (...) {
        return handleLcmException();
    }
}

int KOV2X_LCM_StopBootstrap(void* handle)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        // No result is examined here: the stop counts as successful unless it throws.
        services(handle)->stopBootstrap();
        return kSuccess;
    } catch (...) {
        // Logged first, because the handler reduces the exception to a code and the context of the
        // failed stop would be lost.
        KOVRA_LOG_ERROR("Failed to stop boostrap requests.");
        return handleLcmException();
    }
}

int KOV2X_LCM_SetBootstrapData(void* handle, int kind, const KOV2X_SEC_BufferList* data)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        // Only the policy selection constant is recognised; every other value of kind, including
        // unknown ones, is taken as all policies.
        const auto type = kind == KOV2X_LCM_BOOTSTRAP_POLICY_SELECTION ? kovra::BootstrapType::POLICY_SELECTION
                                                                      : kovra::BootstrapType::ALL_POLICIES;
        std::vector<kovra::OctStr> elements;
        // A null list or null items pointer is not an error: the count is then ignored and an
        // empty vector is passed on.
        if (data != nullptr && data->items != nullptr) {
            // Checked before reserve, so an oversized count never leads to a huge allocation. The
            // exception is caught below and, not being a SecurityServiceException, becomes 9999.
            if (data->count > kMaxListItems)
                throw std::length_error("bootstrap data list");
            elements.reserve(data->count);
            // toBytes throws on an item with a length but no data, so one bad item rejects the
            // whole list before setBootstrapData is called.
            for (uint32_t i = 0; i < data->count; ++i)
                elements.push_back(toBytes(&data->items[i]));
        }
        return services(handle)->setBootstrapData(type, elements) ? kSuccess : kFailure;
    } catch (...) {
        return handleLcmException();
    }
}

// All four outputs are required. A null argument returns before anything is written, whereas an
// exception sets all four to 0, so old values can't be mistaken for fresh ones.
int KOV2X_LCM_GetAuthorizationInfo(void* handle, uint32_t* status, uint32_t* configUpdatedTime,
                                   uint32_t* crlUpdatedTime, uint32_t* certsUpdatedTime)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || status == nullptr || configUpdatedTime == nullptr || crlUpdatedTime == nullptr ||
        certsUpdatedTime == nullptr)
        return kFailure;
    try {
        // Only status is normalised: 1 and 2 pass through and anything else, say 3, is reported as
        // 0. The three times are copied as they are.
        const kovra::AuthorizationInfo info = services(handle)->getAuthorizationInfo();
        *status = info.status == 1 || info.status == 2 ? info.status : 0;
        *configUpdatedTime = info.configUpdatedTime;
        *crlUpdatedTime = info.crlUpdatedTime;
        *certsUpdatedTime = info.certsUpdatedTime;
        return kSuccess;
    } catch (...) {
        *status = *configUpdatedTime = *crlUpdatedTime = *certsUpdatedTime = 0;
        return handleLcmException();
    }
}

int KOV2X_LCM_GetSecurityState(void* handle, uint32_t* state)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || state == nullptr)
        return kFailure;
    try {
        // States 0 to 7 pass unchanged; a larger value such as 8 is reported as 5, so callers
        // never see a number above 7. If the call throws, the output keeps its earlier value.
        const std::uint32_t value = services(handle)->getSecurityState();
        *state = value <= kLastState ? value : kEndOfLife;
        return kSuccess;
    } catch (...) {
        return handleLcmException();
    }
}

int KOV2X_LCM_GetActiveEECertificates(void* handle, KOV2X_SEC_BufferList* out)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || out == nullptr)
        return kFailure;
    try {
        std::vector<kovra::OctStr> certificates;
        for (const auto& certificate : services(handle)->getActiveEECertificates())
            certificates.emplace_back(certificate.data(), static_cast<kovra::OctStr::size_type>(certificate.size()));
        // Having no certificates is reported as a failure, not as an empty list, and out is left
        // unwritten.
        if (certificates.empty()) {
            KOVRA_LOG_ERROR("No certificate has found. Please check if the certificate has been downloaded and if the "
                            "device time is synchronized.");
            return kFailure;
        }
        // On success the caller owns the list and releases it with KOV2X_SEC_DeleteBufferList.
        toBufferList(certificates, out);
        return kSuccess;
    } catch (...) {
        return handleLcmException();
    }
}

int KOV2X_LCM_HardReset(void* handle)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    try {
        return services(handle)->hardReset() ? kSuccess : kFailure;
    } catch (...) {
        return handleLcmException();
    }
}

// The lambda copies the callback and user pointers, not what user points to, so that object must
// stay valid for as long as callbacks can arrive. The subscription id is written only if
// subscribing does not throw.
int KOV2X_LCM_SubscribeNetworkConnectionStatus(void* handle, KOV2X_LCM_NetworkStatusCallback callback, void* user,
                                               uint64_t* subscription)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || callback == nullptr || subscription == nullptr)
        return kFailure;
    try {
        *subscription = services(handle)->subscribeNetworkConnectionStatus(
            [callback, user](const kovra::NetworkConnectionEvent& event) {
                // Empty events are dropped, so the callback always gets at least one item.
                if (event.empty())
                    return;
                try {
                    std::vector<KOV2X_LCM_NetworkConnectionStatus> items;
                    items.reserve(event.size());
                    for (const kovra::NetworkConnectionRecord& record : event)
                        items.push_back({record.operation, record.responseCode, record.retrying});
                    // The list points into the local vector, so it is valid only during the
                    // callback; a callback that needs the records later must copy them.
                    const KOV2X_LCM_NetworkConnectionStatusList list{items.data(),
                                                                     static_cast<uint32_t>(items.size())};
                    callback(&list, user);
                } catch (...) {
                    // the caller's failure stays with the caller
                }
            });
        return kSuccess;
    } catch (...) {
        return handleLcmException();
    }
}

int KOV2X_LCM_UnsubscribeNetworkConnectionStatus(void* handle, uint64_t* subscription)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || subscription == nullptr)
        return kFailure;
    try {
        // The id is passed by value and the caller's variable is not reset, so it still holds the
        // old id afterwards.
        services(handle)->unsubscribeNetworkConnectionStatus(*subscription);
        return kSuccess;
    } catch (...) {
        return handleLcmException();
    }
}

// Follows the network status subscription, but the callback gets a single code directly, with no
// list to build. The same rule on the lifetime of user applies.
int KOV2X_LCM_SubscribeLcmEvent(void* handle, KOV2X_LCM_EventCallback callback, void* user, uint64_t* subscription)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || callback == nullptr || subscription == nullptr)
        return kFailure;
    try {
        *subscription = services(handle)->subscribeExtraLcmEvent([callback, user](const kovra::LcmResultCode& code) {
            // Stops an exception from the callback from unwinding into the service code that
            // raised the event.
            try {
                callback(code, user);
            } catch (...) {
                // the caller's failure stays with the caller
            }
        });
        return kSuccess;
    } catch (...) {
        return handleLcmException();
    }
}

int KOV2X_LCM_UnsubscribeLcmEvent(void* handle, uint64_t* subscription)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || subscription == nullptr)
        return kFailure;
    try {
        services(handle)->unsubscribeExtraLcmEvent(*subscription);
        return kSuccess;
    } catch (...) {
        return handleLcmException();
    }
}

// Needs no handle, and returns the code from the name lookup itself. An exception gives 9999
// directly, without going through handleLcmException.
int KOV2X_LCM_ConvertRcToString(int code, KOV2X_SEC_Buffer* name)
{
    try {
        std::string_view text;
        const int rc = kovra::convertLcmRcToString(code, text);
        // The cast only drops const to match the parameter type. The length is that of the view,
        // so no terminating zero is counted.
        KOV2X_SEC_SetBuffer(name, reinterpret_cast<uint8_t*>(const_cast<char*>(text.data())),
                            static_cast<uint32_t>(text.size()));
        return rc;
    } catch (...) {
        return kFailure;
    }
}

}  // extern "C"
