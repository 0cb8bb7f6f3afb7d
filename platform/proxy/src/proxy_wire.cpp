// The stand-in's messages as JSON text.

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "proxy/proxy_stand_in.h"

namespace Brelin::V2X::SecurityProvisioning::stand_in::wire {

namespace {

using nlohmann::json;

// Writes two lowercase digits per byte, high nibble first: {0x0a, 0xff} becomes "0aff", and an
// empty vector gives empty text. Reader::bytes turns it back.
std::string hex(const std::vector<std::uint8_t>& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Missing members read as their defaults; a member of the wrong type or range fails the message.
struct Reader {
    // Held by reference, so the parsed JSON must outlive the Reader. Both decoders keep it in a
    // local that lives until they return.
    const json& object;
    // Goes from true to false and never back. A decoder can therefore read a run of members
    // without testing each one and check this once at the end; a failed read hands out a harmless
    // default in the meantime.
    bool ok = true;

    // The target type sets the accepted range: 300 read as std::uint8_t exceeds 255, so ok is
    // cleared and the fallback returned. Narrowing happens only after the range check, so a value
    // is never silently truncated.
    template <typename T>
    T number(const char* name, T fallback = 0)
    {
        const auto it = object.find(name);
        if (it == object.end())
            return fallback;
        // True for signed and unsigned integers alike, but not for 1.0 or 1e3. Integers too large
        // for 64 bits are parsed as floating point and so fail here too.
        if (!it->is_number_integer()) {
            ok = false;
            return fallback;
        }
        // The parser stores non-negative integers as unsigned. They are compared as unsigned
        // first, because reading one above the std::int64_t maximum as signed would change its
        // value.
        if (it->is_number_unsigned()) {
            const auto v = it->get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
                ok = false;
                return fallback;
            }
            return static_cast<T>(v);
        }
        const auto v = it->get<std::int64_t>();
        // The v > 0 test guards the cast to unsigned, which would turn a negative number into a
        // huge one. With T = std::int32_t, -5 passes; with T = std::uint8_t it is below the
        // minimum of 0 and fails.
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            (v > 0 && static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
            ok = false;
            return fallback;
        }
        return static_cast<T>(v);
    }

    // An absent member is false and no error, but 0, 1 or "true" in its place fails the message,
    // as nothing is converted.
    bool boolean(const char* name)
    {
        const auto it = object.find(name);
        if (it == object.end())
            return false;
        if (!it->is_boolean()) {
            ok = false;
            return false;
        }
        return it->get<bool>();
    }

    // The result is empty for an absent member, for empty text and for a failure; only ok tells
    // the failure apart.
    std::vector<std::uint8_t> bytes(const char* name)
    {
        std::vector<std::uint8_t> out;
        const auto it = object.find(name);
        if (it == object.end())
            return out;
        if (!it->is_string()) {
            ok = false;
            return out;
        }
        // get_ref throws on a type mismatch, so the string check above has to come first. The
        // reference avoids copying what may be a long text.
        const std::string& text = it->get_ref<const std::string&>();
        if (text.size() % 2 != 0) {
            ok = false;
            return out;
        }
        out.reserve(text.size() / 2);
        for (std::size_t k = 0; k < text.size(); k += 2) {
            // from_chars takes no sign or prefix: both characters must be hex digits
            std::uint8_t byte = 0;
            const char* end = text.data() + k + 2;
            // "0aff" gives 10 at k = 0 and 255 at k = 2. For "1g" parsing stops after one
            // character, so ptr differs from end and the whole value is refused. Uppercase digits
            // are accepted although hex() writes lowercase.
            if (std::from_chars(text.data() + k, end, byte, 16).ptr != end) {
                ok = false;
                return {};
            }
            out.push_back(byte);
        }
        return out;
    }

    // Unlike the other readers, this one treats an absent member as an error. It reads the kind
    // and type names, without which a message cannot be interpreted.
    std::string text(const char* name)
    {
        const auto it = object.find(name);
        if (it == object.end() || !it->is_string()) {
            ok = false;
            return {};
        }
        return it->get<std::string>();
    }
};

std::optional<json> parseObject(const std::string& text)
{
    // The false argument turns parse exceptions off: a syntax error comes back as a discarded
    // value, so malformed input ends in nullopt here instead of a throw.
    json value = json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

// decodeCall compares against these same strings, so a new or renamed kind has to be changed in
// both places.
const char* kindName(CallKind kind)
{
    switch (kind) {
    case CallKind::CREATE:
        return "create";
    case CallKind::DELETE:
        return "delete";
    case CallKind::PROXY:
        return "proxy";
    case CallKind::INTERNAL_CERTIFICATE:
        return "internalCertificate";
    }
    return "";
}

// The counterpart of the type comparisons in decodeReply; the two sets of names must stay equal.
const char* eventName(EventType type)
{
    switch (type) {
    case EventType::CONNECTION_STATUS:
        return "connectionStatus";
    case EventType::PROXY_RESPONSE:
        return "proxyResponse";
    case EventType::ERROR:
        return "error";
    case EventType::INTERNAL_CERTIFICATE:
        return "internalCertificate";
    }
    return "";
}

}  // namespace

std::string encodeCall(const Call& call)
{
    // A brace list of pairs that each start with a string becomes a JSON object. Byte vectors go
    // in as hex text because JSON has no byte type. The payload is written for every kind,
    // including those that leave it at its defaults.
    json payload = {{"apiVersion", call.payload.apiVersion},
                    {"payloadVersion", call.payload.payloadVersion},
                    {"requestType", static_cast<std::uint32_t>(call.payload.requestType)},
                    {"requestHash", hex(call.payload.requestHash)},
                    {"iPeriod", call.payload.iPeriod},
                    {"payloadRequest", hex(call.payload.payloadRequest)},
                    {"transactionID", call.payload.transactionID}};
    json out = {{"kind", kindName(call.kind)},
                {"requestId", call.requestId},
                {"handle", call.handle},
                {"certIndex", call.certIndex},
                {"payload", payload}};
    return out.dump();
}

// Accepts a call completely or not at all: a single bad member yields nullopt. A certIndex of 256,
// for example, reads as 0 and clears ok, which the last check turns into a refusal.
std::optional<Call> decodeCall(const std::string& text)
{
    const auto value = parseObject(text);
    if (!value)
        return std::nullopt;
    Reader r{*value};
    Call call;
    // An absent or non-string kind reads as empty text, matches no branch below and is refused
    // together with the unknown names.
    const std::string kind = r.text("kind");
    if (kind == "create")
        call.kind = CallKind::CREATE;
    else if (kind == "delete")
        call.kind = CallKind::DELETE;
    else if (kind == "proxy")
        call.kind = CallKind::PROXY;
    else if (kind == "internalCertificate")
        call.kind = CallKind::INTERNAL_CERTIFICATE;
    else
        return std::nullopt;
    call.requestId = r.number<std::uint32_t>("requestId");
    call.handle = r.number<std::uint32_t>("handle");
    call.certIndex = r.number<std::uint8_t>("certIndex");
    // A call without a payload is valid and keeps the defaults of Call; a payload that is present
    // must be an object.
    const auto payload = value->find("payload");
    if (payload != value->end()) {
        if (!payload->is_object())
            return std::nullopt;
        // The nested object has its own Reader and so its own ok flag, which must be checked
        // separately from r.ok.
        Reader p{*payload};
        call.payload.apiVersion = p.number<std::uint8_t>("apiVersion");
        call.payload.payloadVersion = p.number<std::uint8_t>("payloadVersion");
        call.payload.requestType = static_cast<RequestType>(p.number<std::uint32_t>("requestType"));
        call.payload.requestHash = p.bytes("requestHash");
        call.payload.iPeriod = p.number<std::uint16_t>("iPeriod");
        call.payload.payloadRequest = p.bytes("payloadRequest");
        call.payload.transactionID = p.number<std::uint16_t>("transactionID");
        if (!p.ok)
            return std::nullopt;
    }
    if (!r.ok)
        return std::nullopt;
    return call;
}

// Each event carries its type and delay plus only the members that its type uses. decodeReply
// reads the same sets, so a member added to one side needs adding to the other.
std::string encodeReply(const Reply& reply)
{
    json events = json::array();
    for (const Event& e : reply.events) {
        json item = {{"type", eventName(e.type)}, {"delayMs", e.delayMs}};
        switch (e.type) {
        case EventType::CONNECTION_STATUS:
            item["handle"] = e.handle;
            break;
        case EventType::PROXY_RESPONSE:
            item["responseCode"] = e.response.responseCode;
            item["transactionID"] = e.response.transactionID;
            item["responseBytes"] = hex(e.response.responseBytes);
            break;
        case EventType::ERROR:
            item["methodId"] = e.methodId;
            item["errorCode"] = e.errorCode;
            item["requestId"] = e.requestId;
            break;
        case EventType::INTERNAL_CERTIFICATE:
            item["requestId"] = e.requestId;
            item["handle"] = e.handle;
            item["certificate"] = hex(e.certificate);
            item["available"] = e.available;
            break;
        }
        events.push_back(std::move(item));
    }
    return json{{"status", reply.status}, {"events", events}}.dump();
}

// One bad event refuses the whole reply, so a caller never acts on part of it. An absent event
// list is valid and means no events.
std::optional<Reply> decodeReply(const std::string& text)
{
    const auto value = parseObject(text);
    if (!value)
        return std::nullopt;
    Reader r{*value};
    Reply reply;
    reply.status = r.number<std::int32_t>("status");
    const auto events = value->find("events");
    if (events != value->end()) {
        // The count is checked before any event is decoded, which bounds the work and memory spent
        // on one reply.
        if (!events->is_array() || events->size() > kMaxEvents)
            return std::nullopt;
        for (const json& item : *events) {
            if (!item.is_object())
                return std::nullopt;
            Reader e{item};
            Event event;
            const std::string type = e.text("type");
            event.delayMs = e.number<std::uint32_t>("delayMs");
            // A delay of the wrong type reads as 0 and passes here, but it has cleared e.ok and is
            // caught after the type's own members are read.
            if (event.delayMs > kMaxDelayMs)
                return std::nullopt;
            if (type == "connectionStatus") {
                event.type = EventType::CONNECTION_STATUS;
                event.handle = e.number<std::uint32_t>("handle");
            } else if (type == "proxyResponse") {
                event.type = EventType::PROXY_RESPONSE;
                event.response.responseCode = e.number<std::uint16_t>("responseCode");
                event.response.transactionID = e.number<std::uint16_t>("transactionID");
                event.response.responseBytes = e.bytes("responseBytes");
            } else if (type == "error") {
                event.type = EventType::ERROR;
                event.methodId = e.number<std::uint32_t>("methodId");
                event.errorCode = e.number<std::uint32_t>("errorCode");
                event.requestId = e.number<std::uint32_t>("requestId");
            } else if (type == "internalCertificate") {
                event.type = EventType::INTERNAL_CERTIFICATE;
                event.requestId = e.number<std::uint32_t>("requestId");
                event.handle = e.number<std::uint32_t>("handle");
                event.certificate = e.bytes("certificate");
                event.available = e.boolean("available");
            } else {
                return std::nullopt;
            }
            if (!e.ok)
                return std::nullopt;
            reply.events.push_back(std::move(event));
        }
    }
    if (!r.ok)
        return std::nullopt;
    return reply;
}

}  // namespace Brelin::V2X::SecurityProvisioning::stand_in::wire
