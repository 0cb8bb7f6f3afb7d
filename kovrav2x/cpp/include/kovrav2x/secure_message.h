#pragma once
// What the facade's message operations take and give: the parsed message (message context) with
// its summary, the sender types of signing and the result of a signing.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quern/octstr.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/psid_util.h"

namespace kovra {

class Dot2Codec;

// A cryptographic failure during signing: public code 9100-9107 (9999 for others) and its text.
struct HwSdkResult {
    int code = 0;
    std::string message;
};

struct SecMsgSummary {
    std::vector<std::uint8_t> signerId;  // HashedId8 of the signer; empty unless signed
    std::vector<std::uint8_t> payload;
    std::uint32_t psid = 0;
    std::uint64_t generationTime = 0;  // Time64, 0 when absent
    std::uint64_t expiryTime = 0;
    std::int64_t latitude = 0;
    std::int64_t longitude = 0;
    std::int64_t elevation = 0;  // the header's 16 bits, sign-extended
    v2x_base::SspBitmap ssp;     // the signer's bitmap SSP for the PSID, all clear when none
    std::uint32_t signerType = 0;   // 1 digest, 2 certificate, 0 not signed
    std::uint32_t contentType = 0;  // 1 unsecured, 2 signed, 3 encrypted, 0 empty or failed
};

// One received message decoded with a pooled codec; it keeps that codec until destroyed.
class PreprocessedMessage {
public:
    // `octets` points to a kovra::OctStr; bytes that do not decode leave no decoded data, and a
    // null pointer gives an empty message.
    explicit PreprocessedMessage(void* octets = nullptr);
    ~PreprocessedMessage();
    PreprocessedMessage(const PreprocessedMessage&) = delete;
    PreprocessedMessage& operator=(const PreprocessedMessage&) = delete;

    v2xasn::ASN1T_Ieee1609Dot2Data* getDataAddr() const;
    SecMsgSummary& getSummary() { return m_summary; }
    const SecMsgSummary& getSummary() const { return m_summary; }

private:
    std::unique_ptr<Dot2Codec> m_decoded;
    SecMsgSummary m_summary;
};

struct ParseResult {
    std::unique_ptr<PreprocessedMessage> message;  // never null
    int resultCode = 0;
};

enum class SenderType : std::uint32_t {
    DIGEST = 1,
    CERTIFICATE = 2,
    UNSECURED = 3,
    AUTO = 4,
};

struct SignResult {
    OctStr data;  // the encoded Ieee1609Dot2Data; empty on every failure
    int resultCode = 0;
    HwSdkResult hwSdkResult;
};

// Hands a message the signing made to its caller, before the signing returns; false when the
// caller could not take it (too little room, say). A certificate included by the AUTO rule counts
// as gone out only for a message the caller took. Without one, the message is taken on return.
using TakeSigned = std::function<bool(const OctStr& message)>;

struct CryptResult {
    OctStr data;
    int resultCode = 0;
};

// Identifier kinds of getCertificateId (the certificate store's numbers).
enum class CertificateIdType : std::uint32_t {
    CERTIFICATE = 0,
    HASHED_ID_3 = 1,
    HASHED_ID_8 = 2,
    HASHED_ID_10 = 3,
};

// The facade's verification outcome (kovra::VerifyResult of result_codes.h, a 32-bit value that
// also names an engine type, so it is spelt out here) and the user value.
using VerifyAsyncSubscriber = std::function<void(std::uint32_t, void*)>;

}  // namespace kovra
