/*
 * Exercises the loophttp helpers at three levels: parsing of heads, status lines and request lines
 * from plain strings, framing of messages read from a socket pair, and a full post over loopback.
 * readFrom feeds the framing test, while the last test plays the server by hand on a thread of its
 * own. No outside server is needed.
 */
#include "proxy/loopback_http.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace loophttp;

namespace {

// length is compared only in rows where ok is true, so the 0 in the failing rows is a filler.
struct HeadCase {
    const char* head;
    bool ok;
    std::size_t length;
};

TEST(LoopbackHttp, HeadsAreParsedStrictly)
{
    // Heads are given without the blank line that ends them on the wire. An absent Content-Length
    // counts as 0 and its name matches in any case, while a repeated one is refused even when both
    // values agree.
    const HeadCase cases[] = {
        {"POST /call HTTP/1.1\r\nContent-Length: 12\r\nX-A:  b ", true, 12},
        {"HTTP/1.1 200 OK", true, 0},
        {"HTTP/1.1 200 OK\r\ncontent-LENGTH:0", true, 0},
        {"", false, 0},
        {"\r\nHost: a", false, 0},                                       // no start line
        {"HTTP/1.1 200 OK\r\nno colon here", false, 0},
        {"HTTP/1.1 200 OK\r\n: empty name", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0x10", false, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999", false, 0},   // more digits than allowed
        {"HTTP/1.1 200 OK\r\nX: a\x01b", false, 0},
        {"HTTP/1.1 200 OK\r\n\r\nX: a", false, 0},                       // a blank line inside the head
    };
    for (const HeadCase& c : cases) {
        Message m;
        // Starts at a value that no row expects, so a successful parse that failed to set the
        // length would show.
        std::size_t length = 99;
        EXPECT_EQ(parseHead(c.head, m, length), c.ok) << c.head;
        if (c.ok) {
            EXPECT_EQ(length, c.length) << c.head;
        }
    }
    Message m;
    std::size_t length = 0;
    ASSERT_TRUE(parseHead("POST /call HTTP/1.1\r\nX-A:  b \r\nContent-Length: 3", m, length));
    // Names are stored in lowercase and values without the surrounding spaces, so lookups have to
    // use "x-a".
    EXPECT_EQ(m.headers["x-a"], "b");
    EXPECT_EQ(m.startLine, "POST /call HTTP/1.1");

    EXPECT_EQ(parseStatusLine("HTTP/1.1 404 Not Found"), 404);
    EXPECT_EQ(parseStatusLine("HTTP/1.0 200"), 200);
    EXPECT_FALSE(parseStatusLine("HTTP/2 200 OK"));
    EXPECT_FALSE(parseStatusLine("HTTP/1.1 20x OK"));
    EXPECT_FALSE(parseStatusLine("HTTP/1.1 2000 OK"));
    std::string method, target;
    EXPECT_TRUE(parseRequestLine("POST /call HTTP/1.1", method, target));
    EXPECT_EQ(target, "/call");
    // The two spaces leave the target empty, which is refused.
    EXPECT_FALSE(parseRequestLine("POST  HTTP/1.1", method, target));
    EXPECT_FALSE(parseRequestLine("POST /call SPDY/3", method, target));
}

// Writes text into one end of a socket pair and reads a message from the other.
ReadStatus readFrom(const std::string& text, Message& out, std::size_t maxBody = kMaxBody, bool closeAfter = true)
{
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Nothing reads yet, so the text must fit in the socket's buffer or this write would block.
    EXPECT_EQ(::write(fds[0], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Closing first lets the reader meet the end of the stream after the text. Leaving the end
    // open makes it wait for more until its 300 ms deadline.
    if (closeAfter)
        ::close(fds[0]);
    const ReadStatus s = readMessage(fds[1], out, Clock::now() + std::chrono::milliseconds(300), maxBody);
    if (!closeAfter)
        ::close(fds[0]);
    ::close(fds[1]);
    return s;
}

TEST(LoopbackHttp, MessagesAreFramedByTheirLength)
{
    Message m;
    // The explicit length of 8 keeps the zero byte, where a plain literal would stop after "a".
    // The blank line inside shows that the body is cut by its length and not by its content.
    const std::string body("a\0b\r\n\r\nc", 8);
    ASSERT_EQ(readFrom(formatReply(200, "application/octet-stream", body), m), ReadStatus::OK);
    EXPECT_EQ(m.body, body);
    EXPECT_EQ(parseStatusLine(m.startLine), 200);

    // Two bytes are announced: a third is malformed. Where five are announced and two arrive, the
    // result depends on whether the peer closed or merely went quiet.
    EXPECT_EQ(readFrom("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", m), ReadStatus::MALFORMED);
    EXPECT_EQ(readFrom("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", m), ReadStatus::CLOSED);
    EXPECT_EQ(readFrom("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", m, kMaxBody, false), ReadStatus::TIMED_OUT);
    // No body is sent at all, so the announced 11 against a limit of 10 is enough for the refusal.
    EXPECT_EQ(readFrom("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", m, 10), ReadStatus::TOO_LARGE);
    EXPECT_EQ(readFrom(std::string(kMaxHead + 10, 'a'), m), ReadStatus::TOO_LARGE);
    EXPECT_EQ(readFrom("HTTP/1.1 200 OK\r\nbroken\r\n\r\n", m), ReadStatus::MALFORMED);
}

TEST(LoopbackHttp, PostReachesOnlyLoopback)
{
    std::string error;
    EXPECT_FALSE(post("192.0.2.1", 80, "/call", "application/json", "{}", std::chrono::milliseconds(200), &error));
    EXPECT_NE(error.find("loopback"), std::string::npos);

    std::uint16_t port = 0;
    // The socket listens before the thread starts, so the post can connect even if accept has not
    // been reached yet.
    const int listenFd = listenLoopback(port);
    ASSERT_GE(listenFd, 0);
    std::thread server([&] {
        const int fd = ::accept(listenFd, nullptr, nullptr);
        Message request;
        EXPECT_EQ(readMessage(fd, request, Clock::now() + std::chrono::seconds(5)), ReadStatus::OK);
        std::string method, target;
        EXPECT_TRUE(parseRequestLine(request.startLine, method, target));
        EXPECT_EQ(method + " " + target, "POST /call");
        EXPECT_EQ(request.headers["content-type"], "application/json");
        // The echo with "!" added proves that the body arrived whole, and the 404 that a status
        // other than 200 still comes back as a reply.
        writeAll(fd, formatReply(404, "text/plain", request.body + "!"), Clock::now() + std::chrono::seconds(5));
        ::close(fd);
    });
    const auto reply = post("127.0.0.1", port, "/call", "application/json", "{\"a\":1}", std::chrono::seconds(5));
    // Joining before the checks ensures that the expectations on the server thread have finished.
    server.join();
    ::close(listenFd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "{\"a\":1}!");

    // nobody listens there any more
    EXPECT_FALSE(post("127.0.0.1", port, "/call", "application/json", "{}", std::chrono::seconds(2), &error));
    EXPECT_NE(error.find("connect"), std::string::npos);
}

}  // namespace
