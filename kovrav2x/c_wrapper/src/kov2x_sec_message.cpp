// Messages across the C interface: parse into a message context, verify (synchronously or through
// the one verification callback), decrypt, delete; sign and encrypt into the caller's buffer.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "ee_util.h"
#include "kov2x_sec.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/secure_message.h"
#include "kovrav2x/security_services.h"
#include "quern/logger.h"

using namespace kovra::ee_util;

namespace {

// One pending asynchronous verification; the callback adapter releases it after the callback.
struct VerifyRequest {
    KOV2X_SEC_SecMsgCtx ctx;
    void* user;
};

// Process lifetime: the host's callback, one per process by the C interface; no station data.
std::atomic<KOV2X_SEC_VerifyAsyncCallback> g_verifyCallback{nullptr};

kovra::PreprocessedMessage* messageOf(KOV2X_SEC_SecMsgCtx ctx)
{
    return reinterpret_cast<kovra::PreprocessedMessage*>(static_cast<std::intptr_t>(ctx));
}

void onVerified(std::uint32_t result, void* userData)
{
    KOVRA_LOG_TRACE("kov2x_sec, called subscribed verify async");
    std::unique_ptr<VerifyRequest> request(static_cast<VerifyRequest*>(userData));
    if (!request)
        return;
    const KOV2X_SEC_VerifyAsyncCallback callback = g_verifyCallback.load();
    if (callback != nullptr)
        callback(request->user, request->ctx, kovra::publicVerifyCode(result));
}

void fillSummary(const kovra::SecMsgSummary& s, KOV2X_SEC_SecMsgSummary& out)
{
    if (s.signerId.size() == sizeof(out.signerId))
        std::memcpy(out.signerId, s.signerId.data(), sizeof(out.signerId));
    out.contentType = s.contentType;
    out.signerType = s.signerType;
    out.psid = s.psid;
    for (int word = 0; word < 4; ++word) {
        std::uint64_t value = 0;
        const int top = 255 - 64 * word;
        for (int bit = top; bit > top - 64; --bit)
            value = (value << 1) | (s.ssp.test(static_cast<std::size_t>(bit)) ? 1u : 0u);
        out.ssp[word] = value;
    }
    out.generationTime = s.generationTime;
    out.expiryTime = s.expiryTime;
    out.latitude = s.latitude;
    out.longitude = s.longitude;
    out.elevation = static_cast<std::int16_t>(s.elevation);
}

kovra::SenderType senderOf(uint32_t value)
{
    switch (value) {
    case 1:
        return kovra::SenderType::DIGEST;
    case 2:
        return kovra::SenderType::CERTIFICATE;
    case 3:
        return kovra::SenderType::UNSECURED;
    default:
        return kovra::SenderType::AUTO;
    }
}

// Copies a signed message into the caller's buffer: 0, or 9999 (logged) when it does not fit.
int signedOutput(const kovra::OctStr& message, KOV2X_SEC_Buffer* out)
{
    // A length given on entry is the capacity; without one the caller has made room for the
    // whole message.
    if (out->length != 0 && out->length < message.size()) {
        KOVRA_LOG_ERROR("The output buffer holds {} octets; the signed message needs at least {}.", out->length,
                        message.size());
        return kFailure;
    }
    return toBuffer(out, message, false);
}

// A payload given as a length without data is refused as a missing payload, whatever the sender.
// The message is copied while the signing runs, so that one the caller could not take does not
// count as sent.
template <class Sign>
int signWith(void* handle, const KOV2X_SEC_Buffer* payload, KOV2X_SEC_Buffer* out, const Sign& sign)
{
    if (handle == nullptr || out == nullptr)
        return kFailure;
    if (lacksData(payload, "payload"))
        return KOV2X_SEC_RC_MISSING_INPUT;
    try {
        int copied = kFailure;
        const kovra::TakeSigned take = [&](const kovra::OctStr& message) {
            copied = signedOutput(message, out);
            return copied == kSuccess;
        };
        const kovra::SignResult result = sign(*services(handle), toBytes(payload), take);
        const int code = kovra::publicSignCode(result.resultCode, result.hwSdkResult.code);
        return code != kSuccess ? code : copied;
    } catch (...) {
        return handleV2XException();
    }
}

int verifyWith(void* handle, KOV2X_SEC_SecMsgCtx ctx, uint32_t psid)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || ctx == 0)
        return kFailure;
    try {
        return kovra::publicVerifyCode(services(handle)->verify(*messageOf(ctx), psid));
    } catch (...) {
        return handleV2XException();
    }
}

int verifyAsyncWith(void* handle, KOV2X_SEC_SecMsgCtx ctx, uint32_t psid, void* user)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || ctx == 0)
        return kFailure;
    KOVRA_LOG_TRACE("stats_verify_async_request");
    try {
        // Without a subscriber nobody would hear the outcome, nor release a request.
        std::unique_ptr<VerifyRequest> request;
        if (g_verifyCallback.load() != nullptr)
            request.reset(new VerifyRequest{ctx, user});
        // From here on the request is answered exactly once, and the answer releases it.
        VerifyRequest* pending = request.release();
        return kovra::publicVerifyCode(services(handle)->verifyAsync(*messageOf(ctx), pending, psid));
    } catch (...) {
        return handleV2XException();
    }
}

}  // namespace

extern "C" {

int KOV2X_SEC_Parse(void* handle, const KOV2X_SEC_Buffer* message, KOV2X_SEC_SecMsgCtx* ctx,
                    KOV2X_SEC_SecMsgSummary* summary, KOV2X_SEC_Buffer* payload)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr)
        return kFailure;
    if (ctx == nullptr || summary == nullptr) {
        KOVRA_LOG_ERROR("KOV2X_SEC_Parse needs a place for the message context and one for the summary.");
        return kFailure;
    }
    KOVRA_LOG_TRACE("stats_recv_payload");
    try {
        // A length without data is no message at all: refused as a null message buffer is.
        const KOV2X_SEC_Buffer* input = lacksData(message, "message") ? nullptr : message;
        kovra::ParseResult parsed = services(handle)->parse(toBytes(input));
        const kovra::SecMsgSummary& s = parsed.message->getSummary();
        // Every field is defined, whatever the content.
        std::memset(summary, 0, sizeof(*summary));
        auto* bytes = const_cast<uint8_t*>(s.payload.data());
        KOV2X_SEC_SetBuffer(payload, bytes, static_cast<uint32_t>(s.payload.size()));
        if (s.contentType == 3) {
            summary->contentType = 3;
            summary->signerType = s.signerType;
        } else {
            KOVRA_LOG_TRACE("convertSecMsgSummary");
            fillSummary(s, *summary);
        }
        *ctx = static_cast<KOV2X_SEC_SecMsgCtx>(reinterpret_cast<std::intptr_t>(parsed.message.release()));
        KOVRA_LOG_TRACE("stats_parse_payload");
        return kovra::publicParseCode(parsed.resultCode);
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_DeleteSecMsgCtx(KOV2X_SEC_SecMsgCtx* ctx)
{
    KOVRA_LOG_ENTRY();
    if (ctx == nullptr || *ctx == 0)
        return kFailure;
    delete messageOf(*ctx);
    *ctx = 0;
    return kSuccess;
}

int KOV2X_SEC_Verify(void* handle, KOV2X_SEC_SecMsgCtx ctx) { return verifyWith(handle, ctx, 0); }

int KOV2X_SEC_VerifyWithPsid(void* handle, KOV2X_SEC_SecMsgCtx ctx, uint32_t psid)
{
    return verifyWith(handle, ctx, psid);
}

int KOV2X_SEC_SubscribeVerifyAsync(void* handle, KOV2X_SEC_VerifyAsyncCallback callback)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || callback == nullptr)
        return kFailure;
    try {
        // Requests are made (and must be answered) only once the library below has subscribed:
        // a subscription that fails leaves no callback that would make requests nobody answers.
        const int subscribed = services(handle)->subscribeVerifyAsync(&onVerified);
        KOVRA_LOG_TRACE("stats_verify_async_request");
        if (subscribed == 0)
            return kFailure;
        g_verifyCallback.store(callback);
        return kSuccess;
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_VerifyAsync(void* handle, KOV2X_SEC_SecMsgCtx ctx, void* user)
{
    return verifyAsyncWith(handle, ctx, 0, user);
}

int KOV2X_SEC_VerifyAsyncWithPsid(void* handle, KOV2X_SEC_SecMsgCtx ctx, uint32_t psid, void* user)
{
    return verifyAsyncWith(handle, ctx, psid, user);
}

int KOV2X_SEC_Decrypt(void* handle, KOV2X_SEC_SecMsgCtx ctx, KOV2X_SEC_Buffer* out)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || ctx == 0 || out == nullptr)
        return kFailure;
    try {
        const kovra::CryptResult result = services(handle)->decrypt(*messageOf(ctx));
        if (!result.data.empty() && out->length < result.data.size())
            return toBuffer(out, result.data, true);
        switch (result.resultCode) {
        case 0:
            return toBuffer(out, result.data, true);
        case 3000:  // the key database is closed
        case 5000:
        case 7000:
        case 7001:
        case 7002:
        case 7003:
        case 7004:
            return result.resultCode;
        default:
            return kFailure;
        }
    } catch (...) {
        return handleV2XException();
    }
}

int KOV2X_SEC_Sign(void* handle, const KOV2X_SEC_Buffer* payload, uint32_t psid, uint32_t senderType,
                   KOV2X_SEC_Buffer* out)
{
    KOVRA_LOG_ENTRY();
    return signWith(handle, payload, out,
                    [&](kovra::SecurityServices& services, const kovra::OctStr& bytes, const kovra::TakeSigned& take) {
                        return services.sign(psid, bytes, senderOf(senderType), take);
                    });
}

int KOV2X_SEC_Sign_CertAndKey(void* handle, const KOV2X_SEC_Buffer* payload, uint32_t psid, uint32_t senderType,
                              const KOV2X_SEC_Buffer* certificate, const KOV2X_SEC_Buffer* privateKey,
                              KOV2X_SEC_Buffer* out)
{
    KOVRA_LOG_ENTRY();
    return signWith(handle, payload, out,
                    [&](kovra::SecurityServices& services, const kovra::OctStr& bytes, const kovra::TakeSigned& take) {
                        return services.sign(psid, bytes, toBytes(certificate), toBytes(privateKey),
                                             senderOf(senderType), take);
                    });
}

int KOV2X_SEC_Encrypt(void* handle, const KOV2X_SEC_BufferList* recipients, const KOV2X_SEC_Buffer* payload,
                      KOV2X_SEC_Buffer* out)
{
    KOVRA_LOG_ENTRY();
    if (handle == nullptr || out == nullptr)
        return kFailure;
    try {
        std::vector<kovra::OctStr> ids;
        if (recipients != nullptr && recipients->count != 0) {
            if (recipients->count > kMaxListItems || recipients->items == nullptr)
                throw std::length_error("recipient list");
            ids.reserve(recipients->count);
            for (uint32_t i = 0; i < recipients->count; ++i)
                ids.push_back(toBytes(&recipients->items[i]));
        }
        const kovra::CryptResult result = services(handle)->encrypt(ids, toBytes(payload));
        if (result.resultCode != kSuccess)
            return result.resultCode == 4000 || result.resultCode == 4001 || result.resultCode == 4002
                       ? result.resultCode
                       : kFailure;
        if (result.data.empty())
            return kFailure;
        return toBuffer(out, result.data, true);
    } catch (...) {
        return handleV2XException();
    }
}

}  // extern "C"
