/*
 * Carries one HTTP message in each direction over a TCP socket, with waits measured against one
 * deadline. post connects, sends the request through writeAll and passes the socket to
 * readMessage, which gathers bytes up to the blank line, lets parseHead find the body length and
 * then reads the rest. Both transfer functions call waitReady before touching the socket, so they
 * work on blocking and non-blocking descriptors. listenLoopback only opens the server's socket;
 * accepting connections is up to the caller. Nothing is kept between calls, and failures come back
 * as return values.
 */
#include "proxy/loopback_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loophttp {

namespace {

// Changes ASCII letters only, independent of the locale, so header names compare equal however the
// peer writes them.
std::string lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

bool hasControl(const std::string& s)
{
    // unsigned char matters here: as signed values, bytes from 0x80 up would be negative and count
    // as control characters.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return true;
    return false;
}

// Milliseconds left before the deadline, at least 0.
int remainingMs(Clock::time_point deadline)
{
    // The cast drops fractions, so less than a millisecond left counts as 0 and poll then checks
    // without waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// Waits for the socket to become ready; false when the deadline passed first.
bool waitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        // Computed anew in each round, so signals cannot stretch the wait. With 90 s left, poll
        // waits 60 s and then 30 s.
        const int ms = remainingMs(deadline);
        const int n = ::poll(&p, 1, ms);
        // An error or hang-up also makes poll return a positive count; the caller's next socket
        // call then reports it.
        if (n > 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && ms > 0 && Clock::now() < deadline)
            continue;  // a wait capped at a minute
        return false;
    }
}

// Owns the descriptor and closes it on every way out of post. Copying is disabled because two
// owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

void setError(std::string* error, const std::string& text)
{
    if (error)
        *error = text;
}

}  // namespace

// Cuts the head at each CRLF; the last line has none, since the caller stops before the blank
// line. out is cleared first and may be partly filled when the result is false.
bool parseHead(const std::string& head, Message& out, std::size_t& bodyLength)
{
    out = Message{};
    bodyLength = 0;
    bool haveLength = false;
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(pos, end - pos);
        pos = end + 2;
        if (first) {
            if (line.empty() || hasControl(line))
                return false;
            out.startLine = line;
            first = false;
            continue;
        }
        if (line.empty()) {
            // A head that ends in CRLF leaves one empty last piece, which is accepted.
            if (end == head.size())
                break;
            return false;  // the blank line ends the head: nothing may follow inside it
        }
        if (hasControl(line))
            return false;
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        const std::string name = lower(line.substr(0, colon));
        // Rejects "Content-Length : 5", which would otherwise be stored under a name with a
        // trailing space and leave the body length at 0.
        if (name.find_first_of(" \t") != std::string::npos)
            return false;
        const std::string value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            // A second Content-Length fails even if it repeats the same number. Ten digits at most
            // keep stoull from overflowing, and the digit check keeps it from throwing on other
            // text.
            if (haveLength || value.empty() || value.size() > 10 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return false;
            haveLength = true;
            bodyLength = static_cast<std::size_t>(std::stoull(value));
        }
        // When another header is repeated, the last value replaces the earlier ones.
        out.headers[name] = value;
        if (end == head.size())
            break;
    }
    return !first;
}

std::optional<int> parseStatusLine(const std::string& line)
{
    // "HTTP/1.1 200 OK"
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ')
        return std::nullopt;
    int status = 0;
    for (std::size_t k = 9; k < 12; ++k) {
        if (line[k] < '0' || line[k] > '9')
            return std::nullopt;
        status = status * 10 + (line[k] - '0');
    }
    // Refuses a fourth digit, as in "HTTP/1.1 2000"; a line ending right after the code is
    // accepted.
    if (line.size() > 12 && line[12] != ' ')
        return std::nullopt;
    return status;
}

bool parseRequestLine(const std::string& line, std::string& method, std::string& target)
{
    const auto a = line.find(' ');
    if (a == std::string::npos || a == 0)
        return false;
    const auto b = line.find(' ', a + 1);
    if (b == std::string::npos || b == a + 1)
        return false;
    // Everything after the second space must be the version, so a target containing a space fails.
    // For "POST /call HTTP/1.1" the spaces are at 4 and 10, giving "POST" and "/call". The outputs
    // are written only on success.
    if (line.compare(b + 1, std::string::npos, "HTTP/1.1") != 0 && line.compare(b + 1, std::string::npos, "HTTP/1.0") != 0)
        return false;
    method = line.substr(0, a);
    target = line.substr(a + 1, b - a - 1);
    return true;
}

ReadStatus readMessage(int fd, Message& out, Clock::time_point deadline, std::size_t maxBody)
{
    std::string data;
    std::size_t headEnd = std::string::npos;
    std::size_t bodyLength = 0;
    char buffer[8192];
    for (;;) {
        if (headEnd == std::string::npos) {
            // Searches from the start after each read, so a blank line split between two reads is
            // still found.
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                if (!parseHead(data.substr(0, headEnd), out, bodyLength))
                    return ReadStatus::MALFORMED;
                // Checked before any more of the body is read, so an oversized announcement ends
                // the exchange early.
                if (bodyLength > maxBody)
                    return ReadStatus::TOO_LARGE;
                // From here on data holds body bytes only, and headEnd serves just as the sign
                // that the head is done.
                data.erase(0, headEnd + 4);
            } else if (data.size() > kMaxHead) {
                return ReadStatus::TOO_LARGE;
            }
        }
        if (headEnd != std::string::npos) {
            // Tested before waiting, so a message without a body returns at once instead of
            // waiting for bytes that never come.
            if (data.size() >= bodyLength) {
                if (data.size() > bodyLength)
                    return ReadStatus::MALFORMED;  // one message per connection
                out.body = std::move(data);
                return ReadStatus::OK;
            }
        }
        if (!waitReady(fd, POLLIN, deadline))
            return ReadStatus::TIMED_OUT;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            // A non-blocking socket can have nothing to give even after poll reported it ready; go
            // back to waiting.
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return ReadStatus::CLOSED;
        }
        // The peer closed before the message was complete, so a partial body is never returned as
        // OK.
        if (n == 0)
            return ReadStatus::CLOSED;
        data.append(buffer, static_cast<std::size_t>(n));
        if (headEnd != std::string::npos && data.size() > bodyLength)
            return ReadStatus::MALFORMED;
    }
}

bool writeAll(int fd, const std::string& data, Clock::time_point deadline)
{
    std::size_t done = 0;
    while (done < data.size()) {
        if (!waitReady(fd, POLLOUT, deadline))
            return false;
        // send may take only part of the data, so done marks where to go on. MSG_NOSIGNAL turns a
        // write to a closed peer into an error instead of a SIGPIPE that could end the process.
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string formatRequest(const std::string& method, const std::string& target, const std::string& contentType,
                          const std::string& body)
{
    // The strings go in as given, so they must not contain line breaks. Content-Length counts
    // bytes, not characters.
    return method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string formatReply(int status, const std::string& contentType, const std::string& body)
{
    const char* reason = status == 200 ? "OK" : status == 400 ? "Bad Request" : status == 404 ? "Not Found" : "Error";
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\nContent-Type: " +
           contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool isLoopbackHost(const std::string& host)
{
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

std::optional<Reply> post(const std::string& host, std::uint16_t port, const std::string& target,
                          const std::string& contentType, const std::string& body, std::chrono::milliseconds limit,
                          std::string* error)
{
    if (!isLoopbackHost(host)) {
        setError(error, "not a loopback host: " + host);
        return std::nullopt;
    }
    // Fixed once, so connecting, sending and receiving share the limit instead of each getting its
    // own.
    const Clock::time_point deadline = Clock::now() + limit;
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    int family = AF_INET;
    if (host == "::1") {
        family = AF_INET6;
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        a6->sin6_addr = in6addr_loopback;
        addrLen = sizeof(sockaddr_in6);
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addrLen = sizeof(sockaddr_in);
    }
    // Non-blocking, so connect returns immediately with EINPROGRESS and the waiting is done under
    // the deadline.
    Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) {
        setError(error, std::string("socket: ") + std::strerror(errno));
        return std::nullopt;
    }
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
        if (errno != EINPROGRESS) {
            setError(error, std::string("connect: ") + std::strerror(errno));
            return std::nullopt;
        }
        if (!waitReady(fd.get(), POLLOUT, deadline)) {
            setError(error, "connect: timed out");
            return std::nullopt;
        }
        // A writable socket means the attempt has ended, not that it succeeded; SO_ERROR holds the
        // outcome.
        int soError = 0;
        socklen_t len = sizeof soError;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0) {
            setError(error, std::string("connect: ") + std::strerror(soError ? soError : errno));
            return std::nullopt;
        }
    }
    if (!writeAll(fd.get(), formatRequest("POST", target, contentType, body), deadline)) {
        setError(error, "send failed");
        return std::nullopt;
    }
    Message reply;
    const ReadStatus status = readMessage(fd.get(), reply, deadline);
    if (status != ReadStatus::OK) {
        setError(error, status == ReadStatus::TIMED_OUT ? "no reply in time" : "bad or missing reply");
        return std::nullopt;
    }
    const auto code = parseStatusLine(reply.startLine);
    if (!code) {
        setError(error, "bad status line");
        return std::nullopt;
    }
    // Any well-formed status counts as a reply, 404 included, so the caller has to check the code.
    return Reply{*code, std::move(reply.body)};
}

// The descriptor is returned bare: the caller owns it and must close it. port changes only on
// success.
int listenLoopback(std::uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // getsockname has to follow bind, because with port 0 the system picks the number there.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

}  // namespace loophttp
