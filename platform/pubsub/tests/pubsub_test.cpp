#include "pubsub.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(PubSub, SubscriberGetsOnlyItsTopics)
{
    char tmpl[] = "/tmp/pubsub_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    void *pub = nullptr, *sub = nullptr;
    ASSERT_EQ(create_publisher(&pub, tmpl, "ipc:qv2x_radio_measurements"), 0);
    ASSERT_EQ(create_subscriber(&sub, tmpl, "ipc:qv2x_radio_measurements"), 0);
    int fd = -1, len = 4;
    ASSERT_EQ(pubsub_getopt(sub, 0, PUBSUB_OPT_SOCKET, &fd, &len), 0);
    ASSERT_GE(fd, 0);
    pubsub_topic_opt t{4, {}, 1};
    ASSERT_EQ(pubsub_setopt(sub, 0, &t, sizeof t), 0);
    t.len = 9;
    EXPECT_EQ(pubsub_setopt(sub, 0, &t, sizeof t), -1);

    unsigned char m1[8] = {1, 0, 0, 0}, m2[8] = {2, 0, 0, 0};
    float cbr = 42.5f;
    memcpy(m1 + 4, &cbr, 4);
    unsigned char got[PUBSUB_MAX_MSG];
    int n = 0;
    // the subscriber connects in the background: publish until a message gets through (up to
    // about 10 s, as below: a loaded machine may schedule its reader late)
    for (int i = 0; i < 2000 && n <= 0; i++) {
        pubsub_send(pub, m2, sizeof m2);
        pubsub_send(pub, m1, sizeof m1);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5) == 1) {
            len = sizeof got;
            n = pubsub_recv(sub, got, &len, 0);
        }
    }
    ASSERT_EQ(n, 8);
    EXPECT_EQ(got[0], 1); // topic 2 is never delivered
    float back;
    memcpy(&back, got + 4, 4);
    EXPECT_EQ(back, cbr);

    void *bad = nullptr;
    EXPECT_EQ(create_subscriber(&bad, tmpl, "tcp:x"), -1);
    EXPECT_EQ(create_subscriber(&bad, tmpl, "ipc:../x"), -1);
    pubsub_close(sub);
    pubsub_close(pub);
    unlink((std::string(tmpl) + "/qv2x_radio_measurements").c_str());
    rmdir(tmpl);
}

using Bytes = std::vector<unsigned char>;

// A subscriber to one topic (1 byte) and its descriptor.
struct Sub {
    Sub(const std::string &dir, const char *addr, uint8_t topic)
    {
        EXPECT_EQ(create_subscriber(&h, dir.c_str(), addr), 0);
        pubsub_topic_opt t{1, {}, topic};
        int len = sizeof fd;
        EXPECT_EQ(pubsub_setopt(h, 0, &t, sizeof t), 0);
        EXPECT_EQ(pubsub_getopt(h, 0, PUBSUB_OPT_SOCKET, &fd, &len), 0);
    }
    ~Sub() { pubsub_close(h); }
    Sub(const Sub &) = delete;
    Sub &operator=(const Sub &) = delete;
    // The next message, or nothing when none came within ms.
    Bytes next(int ms) const
    {
        pollfd p{fd, POLLIN, 0};
        unsigned char buf[PUBSUB_MAX_MSG];
        int len = sizeof buf;
        if (poll(&p, 1, ms) != 1 || pubsub_recv(h, buf, &len, 0) <= 0)
            return {};
        return Bytes(buf, buf + len);
    }
    void *h = nullptr;
    int fd = -1;
};

// Publishes m every 5 ms until the subscriber has received it (up to about 10 s).
bool published_and_received(void *pub, const Sub &sub, const Bytes &m)
{
    for (int i = 0; i < 2000; i++) {
        pubsub_send(pub, m.data(), static_cast<int>(m.size()));
        if (sub.next(5) == m)
            return true;
    }
    return false;
}

TEST(PubSub, TheDescriptorIsReadableOnlyWhileSubscribedMessagesWait)
{
    v2x_test::TempDir dir("pubsub_test");
    void *pub = nullptr;
    ASSERT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:m"), 0);
    Sub sub(dir.path(), "ipc:m", 1);
    const Bytes hello{1, 0}, last{1, 9};
    ASSERT_TRUE(published_and_received(pub, sub, hello));
    for (unsigned char i = 0; i < 5; i++)
        ASSERT_EQ(pubsub_send(pub, Bytes{2, i}.data(), 2), 0);
    ASSERT_EQ(pubsub_send(pub, last.data(), 2), 0);
    // greetings still under way come first; the other topic never comes
    Bytes got;
    do
        got = sub.next(10000);
    while (got == hello);
    EXPECT_EQ(got, last);
    pollfd p{sub.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    pubsub_close(pub);
}

TEST(PubSub, ASubscriberWaitsForAPublisherAndFollowsTheNextOne)
{
    v2x_test::TempDir dir("pubsub_test");
    Sub sub(dir.path(), "ipc:m", 1);
    void *pub = nullptr;
    ASSERT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:m"), 0);
    EXPECT_TRUE(published_and_received(pub, sub, {1, 'a'}));
    // no empty messages (a subscriber reads those as the end) and none above the size
    unsigned char big[PUBSUB_MAX_MSG + 1] = {1};
    EXPECT_EQ(pubsub_send(pub, big, 0), -1);
    EXPECT_EQ(pubsub_send(pub, big, sizeof big), -1);
    EXPECT_EQ(pubsub_send(pub, big, PUBSUB_MAX_MSG), 0);
    pubsub_close(pub);
    struct stat st;
    EXPECT_NE(lstat((dir / "m").c_str(), &st), 0); // the publisher took its socket file along

    ASSERT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:m"), 0);
    EXPECT_TRUE(published_and_received(pub, sub, {1, 'b'}));
    pubsub_close(pub);
}

TEST(PubSub, APublisherReplacesAStaleSocketFileButNotALivePublisher)
{
    v2x_test::TempDir dir("pubsub_test");
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (dir / "m").c_str());
    int old = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_EQ(bind(old, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    close(old); // an earlier run that ended without removing its socket file

    void *pub = nullptr, *second = nullptr;
    ASSERT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:m"), 0);
    EXPECT_EQ(create_publisher(&second, dir.path().c_str(), "ipc:m"), -1);
    EXPECT_EQ(second, nullptr);
    Sub sub(dir.path(), "ipc:m", 1);
    EXPECT_TRUE(published_and_received(pub, sub, {1, 'x'}));
    pubsub_close(pub);
}

// Needs root to run the other end under another uid.
TEST(PubSub, PeersOfAnotherUserAreDropped)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another uid";
    v2x_test::TempDir dir("pubsub_test");
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    // our publisher closes a foreign subscriber's connection before sending it anything
    void *pub = nullptr;
    ASSERT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:ours"), 0);
    ASSERT_EQ(chmod((dir / "ours").c_str(), 0777), 0); // else the file's rights stop it first
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (dir / "ours").c_str());
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            _exit(11);
        unsigned char b[PUBSUB_MAX_MSG];
        _exit(recv(s, b, sizeof b, 0) == 0 ? 0 : 12);
    }
    int status = -1;
    unsigned char m[2] = {1, 0};
    EXPECT_TRUE(v2x_test::wait_for([&] {
        pubsub_send(pub, m, sizeof m);
        return waitpid(child, &status, WNOHANG) == child;
    }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    pubsub_close(pub);

    // our subscriber takes nothing from a publisher of another uid, even one that sends to anybody
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", (dir / "theirs").c_str());
    child = fork();
    if (child == 0) {
        int l = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        char c = 'r';
        if (setgid(65534) != 0 || setuid(65534) != 0 || bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            listen(l, 8) != 0 || write(ready[1], &c, 1) != 1)
            _exit(10);
        for (;;) {
            int s = accept(l, nullptr, nullptr);
            while (s >= 0 && send(s, m, sizeof m, MSG_NOSIGNAL) == sizeof m)
                poll(nullptr, 0, 2);
            close(s);
        }
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    {
        Sub sub(dir.path(), "ipc:theirs", 1);
        EXPECT_EQ(sub.next(1000), Bytes{}); // ten refused connections or so
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // the same subscriber takes our own publisher's messages (the killed one's file is stale)
        ASSERT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:theirs"), 0);
        EXPECT_TRUE(published_and_received(pub, sub, {1, 'o'}));
        pubsub_close(pub);
    }
}

// Ends the process with a message when not called off within the limit: a call that never
// returns cannot be reported otherwise.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, const char *what)
        : thread_([this, limit, what] {
              std::unique_lock<std::mutex> l(m_);
              if (!cv_.wait_for(l, limit, [this] { return off_; })) {
                  fprintf(stderr, "watchdog: %s within %lld s\n", what, static_cast<long long>(limit.count()));
                  _exit(1);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> l(m_);
            off_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool off_ = false;
    std::thread thread_;
};

// A subscriber closed while its publisher streams: its connection is in the middle of reading
// a message, which must not keep the close waiting.
TEST(PubSub, CloseReturnsWhileThePublisherStreams)
{
    v2x_test::TempDir dir("pubsub_test");
    void *pub = nullptr;
    ASSERT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:stream"), 0);
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        unsigned char m[PUBSUB_MAX_MSG] = {1};
        while (!stop)
            pubsub_send(pub, m, sizeof m);
    });
    int got = 0;
    {
        Watchdog dog(std::chrono::seconds(60), "200 subscribers were not closed");
        for (int i = 0; i < 200; i++) {
            void *sub = nullptr;
            ASSERT_EQ(create_subscriber(&sub, dir.path().c_str(), "ipc:stream"), 0);
            pubsub_topic_opt t{1, {}, 1};
            int fd = -1, len = sizeof fd;
            ASSERT_EQ(pubsub_setopt(sub, 0, &t, sizeof t), 0);
            ASSERT_EQ(pubsub_getopt(sub, 0, PUBSUB_OPT_SOCKET, &fd, &len), 0);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10000) == 1) {
                unsigned char buf[PUBSUB_MAX_MSG];
                len = sizeof buf;
                got += pubsub_recv(sub, buf, &len, 0) == PUBSUB_MAX_MSG;
            }
            pubsub_close(sub);
        }
    }
    stop = true;
    sender.join();
    pubsub_close(pub);
    EXPECT_EQ(got, 200);
}

} // namespace
