#pragma once
// Shared by the tests of the C interface over whole stations: the lifecycle of a station enrolled
// by the fake SCMS or of one that loads a bundle of the test PKI, and a signing that must verify.
#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kov2x_sec.h"
#include "testpki/bundle.hpp"
#include "zel_config/config.h"

namespace c_station {

// The lifecycle results a handle published (KOV2X_LCM_SubscribeLcmEvent with take and the object).
class Results {
public:
    static void take(std::uint32_t code, void* user)
    {
        auto* self = static_cast<Results*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_codes.push_back(code);
    }
    bool seen(std::uint32_t code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (std::uint32_t c : m_codes)
            if (c == code)
                return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::uint32_t> m_codes;
};

// Pseudonym certificates in batches of the fake SCMS, whose trust file and proxy settings are in
// lcmDir; a failed exchange is tried again a second later, twice; one CRL per hour is enough (an
// interval of 0 asks again at once).
inline void scmsLifecycle(kovra::config::SecurityServicesConfig& cfg, const std::string& lcmDir)
{
    cfg.lcm.lcmBasePath = lcmDir;
    cfg.lcm.certType = 1;
    for (auto& policy : cfg.lcm.updatePolicies) {
        policy.retryInfo = {kovra::config::IntervalType::seconds, 1, 2};
        if (policy.policyType == kovra::config::PolicyType::retrieveCrl)
            policy.requestInterval = {kovra::config::IntervalType::hours, 1};
    }
}

// Bundle mode over the bundle's files.
inline void bundleLifecycle(kovra::config::SecurityServicesConfig& cfg, const testpki::BundleFiles& bundle)
{
    cfg.lcm.certBundle.enableBundle = true;
    cfg.lcm.certBundle.bundleType = kovra::config::BundleType::new4Layer;
    cfg.lcm.certBundle.bundlePath = bundle.bundlePath;
    cfg.lcm.certBundle.extraTrcls = {{bundle.trclaFile, bundle.trclFile, bundle.tdclDir}};
}

// A short payload signed for the PSID with the station's certificate into room; the result code.
inline int sign(void* handle, std::uint32_t psid, std::vector<std::uint8_t>& room, KOV2X_SEC_Buffer& out)
{
    static std::uint8_t payload[] = {'b', 's', 'm'};
    KOV2X_SEC_Buffer in{};
    KOV2X_SEC_SetBuffer(&in, payload, sizeof payload);
    KOV2X_SEC_SetBuffer(&out, room.data(), static_cast<std::uint32_t>(room.size()));
    return KOV2X_SEC_Sign(handle, &in, psid, KOV2X_SEC_SENDER_CERTIFICATE, &out);
}

// KOV2X_SEC_InsertCertificate of a certificate with its keys (none: a trust anchor); the result code.
inline int insert(void* handle, const std::vector<std::uint8_t>& certificate, const std::vector<std::uint8_t>& signKey,
                  const std::vector<std::uint8_t>& encKey)
{
    const auto buffer = [](const std::vector<std::uint8_t>& bytes) {
        KOV2X_SEC_Buffer b{};
        KOV2X_SEC_SetBuffer(&b, const_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
        return b;
    };
    const KOV2X_SEC_Buffer c = buffer(certificate);
    const KOV2X_SEC_Buffer s = buffer(signKey);
    const KOV2X_SEC_Buffer e = buffer(encKey);
    return KOV2X_SEC_InsertCertificate(handle, &c, &s, &e);
}

// The station signs, and its message parses and verifies.
inline void signsAndVerifies(void* handle, std::uint32_t psid)
{
    std::vector<std::uint8_t> room(4096);
    KOV2X_SEC_Buffer out{};
    ASSERT_EQ(sign(handle, psid, room, out), 0);
    KOV2X_SEC_SecMsgCtx ctx = 0;
    KOV2X_SEC_SecMsgSummary summary;
    EXPECT_EQ(KOV2X_SEC_Parse(handle, &out, &ctx, &summary, nullptr), 0);
    EXPECT_EQ(KOV2X_SEC_Verify(handle, ctx), 0);
    KOV2X_SEC_DeleteSecMsgCtx(&ctx);
}

}  // namespace c_station
