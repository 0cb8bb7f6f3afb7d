#pragma once
// Just enough HTTP/1.1 for a client and a server on the loopback interface: one request and one
// reply per connection, bodies framed by Content-Length, every read and write bounded in size and
// time. Used by the proxy stand-in and by the fake SCMS it talks to.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace loophttp {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMaxHead = 16 * 1024;
inline constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

struct Message {
    std::string startLine;                       // request line or status line
    std::map<std::string, std::string> headers;  // names in lower case, values trimmed
    std::string body;
};

enum class ReadStatus { OK, CLOSED, TIMED_OUT, MALFORMED, TOO_LARGE };

// The head of a message (start line and header lines, without the blank line): false when it is not
// well formed (no start line, a header line without ':', control characters, a repeated or bad
// Content-Length). The body length is taken from Content-Length (0 when absent).
bool parseHead(const std::string& head, Message& out, std::size_t& bodyLength);
// "HTTP/1.x NNN reason" -> NNN; nothing when not a status line.
std::optional<int> parseStatusLine(const std::string& line);
// "METHOD target HTTP/1.x" -> method and target; false when not a request line.
bool parseRequestLine(const std::string& line, std::string& method, std::string& target);

// Reads one message from a connected socket before the deadline; a body over maxBody is TOO_LARGE.
ReadStatus readMessage(int fd, Message& out, Clock::time_point deadline, std::size_t maxBody = kMaxBody);
bool writeAll(int fd, const std::string& data, Clock::time_point deadline);

std::string formatRequest(const std::string& method, const std::string& target, const std::string& contentType,
                          const std::string& body);
std::string formatReply(int status, const std::string& contentType, const std::string& body);

// Loopback hosts only: "127.0.0.1", "localhost" and "::1".
bool isLoopbackHost(const std::string& host);

struct Reply {
    int status = 0;
    std::string body;
};

// POSTs body to host:port target and reads the reply before the time limit; nothing (and why in
// *error) on any failure.
std::optional<Reply> post(const std::string& host, std::uint16_t port, const std::string& target,
                          const std::string& contentType, const std::string& body, std::chrono::milliseconds limit,
                          std::string* error = nullptr);

// A listening TCP socket on 127.0.0.1 (port 0: any free port, written back); -1 on failure.
int listenLoopback(std::uint16_t& port);

}  // namespace loophttp
