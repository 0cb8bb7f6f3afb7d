// What the proxy stand-in reads from its server: an HTTP reply head and the JSON reply (and the
// server side's view of a call).

#include <cstddef>
#include <cstdint>
#include <string>

#include "proxy/loopback_http.h"
#include "proxy/proxy_stand_in.h"

namespace wire = Brelin::V2X::SecurityProvisioning::stand_in::wire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto headEnd = text.find("\r\n\r\n");
    loophttp::Message message;
    std::size_t length = 0;
    if (loophttp::parseHead(text.substr(0, headEnd), message, length))
        (void)loophttp::parseStatusLine(message.startLine);
    const std::string body = headEnd == std::string::npos ? text : text.substr(headEnd + 4);
    if (const auto reply = wire::decodeReply(body)) {
        // what decodes must encode and decode to the same events
        const auto again = wire::decodeReply(wire::encodeReply(*reply));
        if (!again || again->events.size() != reply->events.size())
            __builtin_trap();
    }
    if (const auto call = wire::decodeCall(body)) {
        const auto again = wire::decodeCall(wire::encodeCall(*call));
        if (!again || again->payload.payloadRequest != call->payload.payloadRequest)
            __builtin_trap();
    }
    return 0;
}
