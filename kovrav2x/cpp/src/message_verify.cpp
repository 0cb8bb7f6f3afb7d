// Verification of a parsed message, synchronously or with the outcome delivered to the one
// process-wide subscriber.
#include <any>
#include <exception>
#include <mutex>

#include "kovrav2x/result_codes.h"
#include "kovrav2x/secure_message.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/logger.h"
#include "sds/secure_data_service.h"

namespace kovra {

namespace {

// Outcomes known before the secure data service is asked go to the subscriber from here. One per
// process, like the service's own subscriber; guarded so a subscription may race a verification.
struct ImmediateSlot {
    std::mutex mutex;
    VerifyAsyncSubscriber subscriber;
};

ImmediateSlot& immediateSlot()
{
    // Process lifetime: the host's callback, one per process; no station data.
    static ImmediateSlot slot;
    return slot;
}

VerifyResult reportAtOnce(VerifyResult outcome, void* userData)
{
    VerifyAsyncSubscriber subscriber;
    {
        std::lock_guard<std::mutex> lock(immediateSlot().mutex);
        subscriber = immediateSlot().subscriber;
    }
    if (subscriber)
        subscriber(outcome, userData);
    return outcome;
}

constexpr VerifyResult kNoDecodedData = 2;
constexpr VerifyResult kUnauthorizedPsid = 25;

}  // namespace

VerifyResult SecurityServicesPimpl::verify(const PreprocessedMessage& message, std::uint32_t psid)
{
    KOVRA_LOG_ENTRY();
    const SecMsgSummary& summary = message.getSummary();
    v2xasn::ASN1T_Ieee1609Dot2Data* data = message.getDataAddr();
    if (data == nullptr)
        return kNoDecodedData;
    if (!inService()) {
        KOVRA_LOG_CRITICAL("No certificate to verify. Make sure you have downloaded certificates to this device.");
        return kVerifyResultFailure;
    }
    KOVRA_LOG_TRACE("dataAddr({}), psid({})", static_cast<const void*>(data), psid);
    const std::uint32_t inUse = psid != 0 ? psid : summary.psid;
    try {
        const Profile& profile = m_profileCache.getProfileByPsid(inUse);
        return convertVerifyResult(m_sds->verifySignedData(0, inUse, std::any(data), OctStr(), 0,
                                                           profile.receiving.validityPeriod, 0, 0, 0, OctStr(), 0,
                                                           EccCurvePoint{}, profile, &m_config->verificationOptions));
    } catch (...) {
        if (inUse == summary.psid)
            return kVerifyResultFailure;
        KOVRA_LOG_ERROR("Invalid PSID: {}, Please provide a valid PSID.", inUse);
        return kUnauthorizedPsid;
    }
}

VerifyResult SecurityServicesPimpl::verifyAsync(const PreprocessedMessage& message, void* userData, std::uint32_t psid)
{
    KOVRA_LOG_ENTRY();
    if (!inService()) {
        KOVRA_LOG_CRITICAL("No certificate to verify. Make sure you have downloaded certificates to this device.");
        return reportAtOnce(kVerifyResultFailure, userData);
    }
    const SecMsgSummary& summary = message.getSummary();
    v2xasn::ASN1T_Ieee1609Dot2Data* data = message.getDataAddr();
    KOVRA_LOG_TRACE("dataAddr({}), psid({})", static_cast<const void*>(data), psid);
    if (data == nullptr)
        return reportAtOnce(kNoDecodedData, userData);
    const std::uint32_t inUse = psid != 0 ? psid : summary.psid;
    const Profile* profile = nullptr;
    try {
        profile = &m_profileCache.getProfileByPsid(inUse);
    } catch (...) {
        if (inUse == summary.psid)
            return reportAtOnce(kVerifyResultFailure, userData);
        KOVRA_LOG_ERROR("Invalid PSID: {}, Please provide a valid PSID.", inUse);
        return reportAtOnce(kUnauthorizedPsid, userData);
    }
    try {
        // The same replay window as the synchronous form.
        return convertVerifyResult(m_sds->verifySignedDataAsync(0, inUse, std::any(data), OctStr(), 0,
                                                                profile->receiving.validityPeriod, 0, 0, 0, OctStr(),
                                                                0, EccCurvePoint{}, *profile, userData,
                                                                &m_config->verificationOptions));
    } catch (...) {
        // The verifier has answered the request itself (never with success) before it let the
        // exception pass: answering here as well would answer twice.
        if (inUse == summary.psid)
            return kVerifyResultFailure;
        KOVRA_LOG_ERROR("Invalid PSID: {}, Please provide a valid PSID.", inUse);
        return kUnauthorizedPsid;
    }
}

int SecurityServicesPimpl::subscribeVerifyAsync(const VerifyAsyncSubscriber& subscriber)
{
    KOVRA_LOG_ENTRY();
    VerifyAsyncSubscriber copy = subscriber;
    // The service subscribes first: one that throws or refuses leaves the earlier subscriber (or
    // none) to hear the outcomes known here, as it hears the service's.
    if (!m_sds->subscribeVerifyAsync([copy](SecureDataService::VerifyResult code, void* userData) {
            copy(convertVerifyResult(code), userData);
        }))
        return 0;
    std::lock_guard<std::mutex> lock(immediateSlot().mutex);
    immediateSlot().subscriber = subscriber;
    return 1;
}

}  // namespace kovra
