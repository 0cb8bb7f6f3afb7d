// Parsing a received message into its message context: version check, one decode with a pooled
// codec, preprocessing by the secure data service, and the summary the caller reads.
#include <any>
#include <exception>

#include "kovrav2x/result_codes.h"
#include "kovrav2x/secure_message.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "sds/secure_data_service.h"
#include "v2xbase/asn/dot2_codec.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

namespace {

// Turns received octets into a PreprocessedMessage, a decoded structure plus a flat summary,
// together with a result code where 0 means success. The first octet is checked, the input is
// decoded once, and that same decoded structure goes to the secure data service for preprocessing.
// The content type it reports then decides how the summary is filled, with signed content going
// through parseSignedData. What a failed parse hands back depends on the stage: an empty message,
// one carrying the raw input, or the decoded message with its partly filled summary.
constexpr std::uint8_t kProtocolVersion = 3;

std::vector<std::uint8_t> bytesOf(const OctStr& o) { return {o.data(), o.data() + o.size()}; }

// A null pointer gives an empty vector whatever n says, so the length is never used without data
// behind it.
std::vector<std::uint8_t> octetsOf(const OSOCTET* data, OSUINT32 n)
{
    return data == nullptr ? std::vector<std::uint8_t>{} : std::vector<std::uint8_t>(data, data + n);
}

// An empty message; its payload carries the input when "parseValidity" is off.
std::unique_ptr<PreprocessedMessage> emptyMessage(const OctStr& input, bool keepInput)
{
    auto message = std::make_unique<PreprocessedMessage>();
    if (keepInput)
        message->getSummary().payload = bytesOf(input);
    return message;
}

// Fills the summary from the preprocessing result and the decoded structure, then returns the code
// for the whole message. It dereferences signedData, so call it for signed content only. Fields
// are written as it goes: on an error return, those set earlier stay in the summary.
int parseSignedData(PreprocessedMessage& message, const Preprocessing::Result& result, ProfileCache& profiles)
{
    SecMsgSummary& summary = message.getSummary();
    summary.expiryTime = result.expiryTime;
    summary.generationTime = result.generationTime;
    summary.latitude = result.generationLocation.latitude;
    summary.longitude = result.generationLocation.longitude;
    summary.elevation = static_cast<std::int16_t>(result.generationLocation.elevation);
    summary.psid = result.psid;
    summary.ssp = result.ssp;

    const auto& signedData = *message.getDataAddr()->content.u.signedData;
    const auto& signer = signedData.signer;
    if (signer.t == v2xasn::T_SignerIdentifier_digest) {
        // A digest is already the signer's id and is copied from the message; for a certificate
        // the id comes from the preprocessing result instead.
        if (signer.u.digest != nullptr)
            summary.signerId = octetsOf(signer.u.digest->data, sizeof(signer.u.digest->data));
    } else if (signer.t == v2xasn::T_SignerIdentifier_certificate) {
        const OctStr id = v2x_base::convertIntToHashedId8(result.signerId);
        summary.signerId = bytesOf(id);
    } else {
        KOVRA_LOG_ERROR("Unsupported signer type({}).", signer.t);
        return 6003;
    }
    // Set only for the two supported signer kinds; the 6003 return above leaves it untouched.
    summary.signerType = signer.t;

    const auto& payload = signedData.tbsData.payload;
    if (!payload.m.dataPresent || payload.data == nullptr) {
        KOVRA_LOG_ERROR("Failed to parse payload. The data was not provided.");
        return 6003;
    }
    if (payload.data->content.t != v2xasn::T_Ieee1609Dot2Content_unsecuredData) {
        KOVRA_LOG_ERROR("Failed to parse payload. The type of data is {}.", payload.data->content.t);
        return 6003;
    }
    const auto* octets = payload.data->content.u.unsecuredData;
    summary.payload = octets == nullptr ? std::vector<std::uint8_t>{} : octetsOf(octets->data, octets->numocts);

    // Comes before the preprocessing code is converted, so an unknown PSID gives 5002 even when
    // preprocessing failed for another reason. The payload is already in the summary by then.
    if (!profiles.hasPsid(summary.psid)) {
        KOVRA_LOG_ERROR("Matched profile with given PSID was not found. PSID: {}", summary.psid);
        return 5002;
    }
    return convertParseToResultCode(result.resultCode);
}

}  // namespace

// Takes the address of an OctStr, as parse passes it. Null input or a failed decode leaves
// m_decoded empty instead of throwing a std::exception; getDataAddr then returns null, which is
// how parse recognises undecodable input.
PreprocessedMessage::PreprocessedMessage(void* octets)
{
    if (octets == nullptr)
        return;
    try {
        auto decoded = std::make_unique<Dot2Codec>(octets);
        if (decoded->data() != nullptr)
            m_decoded = std::move(decoded);
    } catch (const std::exception&) {
        m_decoded.reset();
    }
}

PreprocessedMessage::~PreprocessedMessage() = default;

// The structure is reached through the codec this message holds, so use the pointer only while the
// message lives.
v2xasn::ASN1T_Ieee1609Dot2Data* PreprocessedMessage::getDataAddr() const
{
    return m_decoded ? m_decoded->data() : nullptr;
}

ParseResult SecurityServicesPimpl::parse(const OctStr& input)
{
    KOVRA_LOG_ENTRY();
    // Affects the version and decode failures below: when on, they are logged and the message is
    // empty; when off, they are silent and the payload carries the input.
    const bool validity = m_config->verificationOptions.parseValidity;
    // Empty input has no first octet to compare and goes on to the decoder. An input starting with
    // 2 ends here with 6002.
    if (!input.empty() && input[0] != kProtocolVersion) {
        if (validity)
            KOVRA_LOG_ERROR("INVALID_PROTOCOL_VERSION - protocol version({}) ", input[0]);
        return {emptyMessage(input, !validity), 6002};
    }
    try {
        // The constructor takes a non-const pointer, so it gets a local copy and the caller's
        // input stays untouched.
        OctStr octets = input;
        auto message = std::make_unique<PreprocessedMessage>(&octets);
        v2xasn::ASN1T_Ieee1609Dot2Data* data = message->getDataAddr();
        if (data == nullptr) {
            if (validity)
                KOVRA_LOG_ERROR("Failed to parse. Invalid input.");
            return {emptyMessage(input, !validity), 5000};
        }
        KOVRA_LOG_DEBUG("secMsg({}), recvTime({})", input, getTime32());

        const std::uint32_t headerPsid = data->content.t == v2xasn::T_Ieee1609Dot2Content_signedData &&
                                                 data->content.u.signedData != nullptr
                                             ? static_cast<std::uint32_t>(data->content.u.signedData->tbsData.headerInfo.psid)
                                             : 0;
        // The any holds the pointer, not a copy of the structure, so message must stay alive
        // through the call. Content that is not signed passes 0 as its PSID.
        const Preprocessing::Result result = m_sds->secureDataPreprocessing(std::any(data), 0, headerPsid, false);
        if (result.resultCode != Preprocessing::ResultCode::SUCCESS) {
            KOVRA_LOG_ERROR("Failed to preprocessing. ResultCode: {}", static_cast<std::uint32_t>(result.resultCode));
            // Only signed content has a signer and header to read.
            if (data->content.t != v2xasn::T_Ieee1609Dot2Content_signedData || data->content.u.signedData == nullptr)
                return {std::move(message), convertParseToResultCode(result.resultCode)};
            // The code is computed before message is moved: inside the braces the move would come
            // first and leave *message null. Here the message keeps its decoded data and summary
            // although preprocessing failed.
            const int code = parseSignedData(*message, result, m_profileCache);
            return {std::move(message), code};
        }
        SecMsgSummary& summary = message->getSummary();
        switch (result.contentType) {
        case 2: {
            summary.contentType = 2;
            const int code = parseSignedData(*message, result, m_profileCache);
            if (code == 0)
                return {std::move(message), 0};
            // Unlike the branch for failed preprocessing, this replaces the message with an empty
            // one, so the summary fields already read are discarded.
            return {std::make_unique<PreprocessedMessage>(), code};
        }
        case 3:
            summary.contentType = 3;
            // The whole input is kept, not just the ciphertext: decrypt later passes this payload
            // to the data service and reads the recipients from the decoded structure.
            summary.payload = bytesOf(input);
            return {std::move(message), 0};
        case 1:
            summary.contentType = 1;
            // The reported type and the decoded content must agree; otherwise the break leads to
            // 6003. Null octets still count as success, with the payload left empty.
            if (data->content.t == v2xasn::T_Ieee1609Dot2Content_unsecuredData) {
                const auto* octets = data->content.u.unsecuredData;
                if (octets != nullptr)
                    summary.payload = octetsOf(octets->data, octets->numocts);
                return {std::move(message), 0};
            }
            break;
        default:
            break;
        }
        KOVRA_LOG_ERROR("UNSUPPORTED_CRITICAL_INFORMATION_FIELD - Unsupported content type.");
        return {std::make_unique<PreprocessedMessage>(), 6003};
    } catch (...) {
        return {std::make_unique<PreprocessedMessage>(), convertParseToResultCode()};
    }
}

}  // namespace kovra
