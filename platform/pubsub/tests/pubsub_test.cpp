#include "pubsub.h"
#include "qv2x_log.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0); // root's, shared as /tmp is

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
        EXPECT_EQ(sub.next(1000), Bytes{}); // their socket file is not even tried
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        // the killed one's stale file is not ours to take over; once it is gone, the same
        // subscriber takes our own publisher's messages
        EXPECT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:theirs"), -1);
        ASSERT_EQ(unlink((dir / "theirs").c_str()), 0);
        ASSERT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:theirs"), 0);
        EXPECT_TRUE(published_and_received(pub, sub, {1, 'o'}));
        pubsub_close(pub);
    }
}

// A listening seqpacket socket made by hand at path, standing in for a publisher.
int raw_listener(const std::string &path)
{
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    int l = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    if (l < 0 || bind(l, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(l, 64) != 0) {
        close(l);
        return -1;
    }
    return l;
}

// A publisher takes its name over only from a stale socket file of its own user, and only in a run
// folder no other user may change; root's shared folder with the sticky bit (as /tmp) is one.
TEST(PubSub, APublisherTakesOverOnlyItsOwnStaleFileInAFolderOthersCannotChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    const struct {
        const char *what;
        std::function<void(const std::string &dir)> prepare;
        bool created;
    } cases[] = {
        {"a stale socket file of another user",
         [](const std::string &dir) {
             close(raw_listener(dir + "/m"));
             ASSERT_EQ(chown((dir + "/m").c_str(), 65534, 65534), 0);
         },
         false},
        {"a run folder others may write", [](const std::string &dir) { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
         false},
        {"a run folder of another user", [](const std::string &dir) { ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0); },
         false},
        {"root's shared folder with the sticky bit",
         [](const std::string &dir) { ASSERT_EQ(chmod(dir.c_str(), 01777), 0); }, true},
        {"a stale socket file of its own", [](const std::string &dir) { close(raw_listener(dir + "/m")); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        v2x_test::TempDir dir("pubsub_test");
        c.prepare(dir.path());
        struct stat before {};
        const bool there = lstat((dir / "m").c_str(), &before) == 0;
        void *pub = nullptr;
        EXPECT_EQ(create_publisher(&pub, dir.path().c_str(), "ipc:m"), c.created ? 0 : -1);
        struct stat after {};
        if (!c.created) {
            EXPECT_EQ(pub, nullptr);
            EXPECT_EQ(lstat((dir / "m").c_str(), &after) == 0, there);
            if (there)
                EXPECT_EQ(after.st_ino, before.st_ino);
        }
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, (c.created || there ? std::vector<std::string>{"m"} : std::vector<std::string>{}));
        if (pub) {
            Sub sub(dir.path(), "ipc:m", 1);
            EXPECT_TRUE(published_and_received(pub, sub, {1, 'p'}));
            pubsub_close(pub);
        }
    }
}

// The run folder is walked from /: a folder of ours inside another user's folder, or reached
// through another user's link, is refused as one of another user is; through a link of our own
// it is taken.
TEST(PubSub, APublisherRefusesARunFolderAnotherUserCanReach)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    const struct {
        const char *what;
        std::function<std::string(const std::string &dir)> prepare;  // the run folder given
        bool created;
    } cases[] = {
        {"inside another user's folder",
         [](const std::string &dir) {
             EXPECT_EQ(mkdir((dir + "/outer").c_str(), 0755), 0);
             EXPECT_EQ(mkdir((dir + "/outer/run").c_str(), 0700), 0);
             EXPECT_EQ(chown((dir + "/outer").c_str(), 65534, 65534), 0);
             return dir + "/outer/run";
         },
         false},
        {"through another user's link",
         [](const std::string &dir) {
             EXPECT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
             EXPECT_EQ(symlink("run", (dir + "/link").c_str()), 0);
             EXPECT_EQ(lchown((dir + "/link").c_str(), 65534, 65534), 0);
             return dir + "/link";
         },
         false},
        {"through a link of its own",
         [](const std::string &dir) {
             EXPECT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
             EXPECT_EQ(symlink("run", (dir + "/link").c_str()), 0);
             return dir + "/link";
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        v2x_test::TempDir dir("pubsub_test");
        const std::string run = c.prepare(dir.path());
        void *pub = nullptr;
        EXPECT_EQ(create_publisher(&pub, run.c_str(), "ipc:m"), c.created ? 0 : -1);
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(run))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, (c.created ? std::vector<std::string>{"m"} : std::vector<std::string>{}));
        if (pub) {
            Sub sub(run, "ipc:m", 1);
            EXPECT_TRUE(published_and_received(pub, sub, {1, 'p'}));
            pubsub_close(pub);
        }
    }
}

// A subscriber connects only to a socket file of its own user: not through a link planted at
// its address (to another socket of ours), not to a file another user owns, even one that a
// process of ours listens on.
TEST(PubSub, ASubscriberConnectsOnlyToASocketFileOfItsOwnUser)
{
    const struct {
        const char *what;
        bool link, foreign, connects;
    } cases[] = {
        {"our own socket file", false, false, true},
        {"a link to another socket of ours", true, false, false},
        {"a socket file of another user", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && geteuid() != 0) {
            printf("skipped: %s needs root to give the file away\n", c.what);
            continue;
        }
        v2x_test::TempDir dir("pubsub_test");
        int l = raw_listener(dir / (c.link ? "elsewhere" : "m"));
        ASSERT_GE(l, 0);
        if (c.link) {
            ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "m").c_str()), 0);
        }
        if (c.foreign) {
            ASSERT_EQ(chown((dir / "m").c_str(), 65534, 65534), 0);
        }
        {
            Sub sub(dir.path(), "ipc:m", 1);
            // the reader dials at once and again every 100 ms
            pollfd p{l, POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, c.connects ? 10000 : 1000), c.connects ? 1 : 0);
        }
        close(l);
    }
}

// A publisher removes its name at close only while the name is still its own socket file.
TEST(PubSub, AClosingPublisherLeavesTheNameToTheOneThatTookItSince)
{
    v2x_test::TempDir dir("pubsub_test");
    void *first = nullptr, *second = nullptr;
    ASSERT_EQ(create_publisher(&first, dir.path().c_str(), "ipc:m"), 0);
    ASSERT_EQ(unlink((dir / "m").c_str()), 0); // gone from the folder, as a clean-up may do
    ASSERT_EQ(create_publisher(&second, dir.path().c_str(), "ipc:m"), 0);
    pubsub_close(first);
    struct stat st;
    EXPECT_EQ(lstat((dir / "m").c_str(), &st), 0);
    Sub sub(dir.path(), "ipc:m", 1);
    EXPECT_TRUE(published_and_received(second, sub, {1, 's'}));
    pubsub_close(second);
    EXPECT_NE(lstat((dir / "m").c_str(), &st), 0);
}

// Both ends take a run folder as long as the address, or a publisher's private name
// (".<8 hex digits>"), leaves room for in a socket address, and refuse a longer one alike, with
// ENAMETOOLONG and a log line naming it.
TEST(PubSub, BothEndsRefuseATooLongRunFolderAlike)
{
    const std::string longest_name(23, 'n'); // as long as nexfac's own address
    const struct {
        const char *what;
        std::string name;
        size_t dir_len;
        bool fits;
    } cases[] = {
        {"the longest folder for a long name", longest_name, 83, true},
        {"one more", longest_name, 84, false},
        {"the longest folder for a short name", "m", 97, true},
        {"one more: the private name does not fit", "m", 98, false},
    };
    std::vector<std::string> logged;
    qv2x_log_set_hook(
        [](int, int, const char *text, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(text); },
        &logged);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        v2x_test::TempDir base("pubsub_test");
        ASSERT_LT(base.path().size() + 1, c.dir_len);
        const std::string dir = base / std::string(c.dir_len - base.path().size() - 1, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        const std::string addr = "ipc:" + c.name;
        logged.clear();
        void *pub = nullptr, *sub = nullptr;
        errno = 0;
        const int published = create_publisher(&pub, dir.c_str(), addr.c_str());
        const int pub_errno = errno;
        errno = 0;
        const int subscribed = create_subscriber(&sub, dir.c_str(), addr.c_str());
        const int sub_errno = errno;
        if (c.fits) {
            ASSERT_EQ(published, 0);
            ASSERT_EQ(subscribed, 0);
            pubsub_close(sub);
            {
                Sub one(dir, addr.c_str(), 1);
                EXPECT_TRUE(published_and_received(pub, one, {1, 'f'}));
            }
            pubsub_close(pub);
            EXPECT_TRUE(logged.empty());
        } else {
            EXPECT_EQ(published, -1);
            EXPECT_EQ(pub_errno, ENAMETOOLONG);
            EXPECT_EQ(subscribed, -1);
            EXPECT_EQ(sub_errno, ENAMETOOLONG);
            EXPECT_EQ(pub, nullptr);
            EXPECT_EQ(sub, nullptr);
            ASSERT_EQ(logged.size(), 2u);
            for (const std::string &line : logged)
                EXPECT_NE(line.find("run folder " + dir + " is too long for " + addr + ": at most " +
                                    std::to_string(c.dir_len - 1) + " characters"),
                          std::string::npos)
                    << line;
        }
    }
    qv2x_log_set_hook(nullptr, nullptr);
}

#if defined(__x86_64__)
#define HELD_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define HELD_ARCH AUDIT_ARCH_AARCH64
#endif

// Runs start() on a thread of its own whose calls of the given system calls stop, the first
// until go(), any later one not at all: a deterministic moment inside a call under test.
class HeldAt {
public:
    HeldAt(std::vector<long> calls, std::function<void()> start)
        : thread_([this, calls, start] {
              int fd = filter(calls);
              notify_.set_value(fd);
              if (fd >= 0)
                  start();
              done_ = true;
          })
    {
        fd_ = notify_.get_future().get();
    }
    ~HeldAt()
    {
        go();
        while (fd_ >= 0 && !done_)
            answer(10);
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    HeldAt(const HeldAt &) = delete;
    HeldAt &operator=(const HeldAt &) = delete;
    bool available() const { return fd_ >= 0; }
    // Waits until the thread stops in one of the calls: false when it ended without.
    bool stopped()
    {
        for (int i = 0; i < 20000 / 10 && !done_; i++) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10) == 1) {
                memset(&held_, 0, sizeof held_);
                return holding_ = ioctl(fd_, SECCOMP_IOCTL_NOTIF_RECV, &held_) == 0;
            }
        }
        return false;
    }
    void go()
    {
        if (holding_)
            resume(held_.id);
        holding_ = false;
    }

private:
    static int filter(const std::vector<long> &calls)
    {
#ifndef HELD_ARCH
        (void)calls;
        return -1;
#else
        const uint32_t n = static_cast<uint32_t>(calls.size());
        std::vector<sock_filter> f = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HELD_ARCH, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        };
        for (uint32_t i = 0; i < n; i++)
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(calls[i]),
                                 static_cast<uint8_t>(n - i), 0));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            return -1;
        return static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
#endif
    }
    void resume(uint64_t id)
    {
        seccomp_notif_resp r;
        memset(&r, 0, sizeof r);
        r.id = id;
        r.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ioctl(fd_, SECCOMP_IOCTL_NOTIF_SEND, &r);
    }
    void answer(int ms)
    {
        pollfd p{fd_, POLLIN, 0};
        seccomp_notif req;
        memset(&req, 0, sizeof req);
        if (poll(&p, 1, ms) == 1 && ioctl(fd_, SECCOMP_IOCTL_NOTIF_RECV, &req) == 0)
            resume(req.id);
    }

    std::promise<int> notify_;
    std::atomic<bool> done_{false};
    int fd_ = -1;
    seccomp_notif held_{};
    bool holding_ = false;
    std::thread thread_;
};

// A first publisher on name m is held in one of the calls while a second one starts on the
// same name: the second is created, the first gives up, and subscribers reach the second.
void first_held_second_wins(const std::string &dir, const std::vector<long> &calls, const char *where)
{
    void *first = nullptr, *second = nullptr;
    int first_rc = 0;
    {
        HeldAt held(calls, [&] { first_rc = create_publisher(&first, dir.c_str(), "ipc:m"); });
        if (!held.available())
            GTEST_SKIP() << "no seccomp user notification here";
        ASSERT_TRUE(held.stopped()) << "the first publisher never came to " << where;
        EXPECT_EQ(create_publisher(&second, dir.c_str(), "ipc:m"), 0);
    }
    EXPECT_EQ(first_rc, -1);
    EXPECT_EQ(first, nullptr);
    pubsub_close(first);
    Sub sub(dir, "ipc:m", 1);
    EXPECT_TRUE(published_and_received(second, sub, {1, 'w'}));
    pubsub_close(second);
}

// Two publishers start on one name at once: the first has bound but not yet listened when the
// second starts.
TEST(PubSub, OfTwoPublishersStartingAtOnceOnlyTheOneSubscribersReachIsCreated)
{
    v2x_test::TempDir dir("pubsub_test");
    first_held_second_wins(dir.path(), {__NR_listen}, "listen()");
}

// Two publishers find the same stale socket file under their name: the second replaces it while
// the first has probed it but not yet set it aside. The first then finds the second's file
// there and puts it back.
TEST(PubSub, APublisherSetsAsideOnlyTheStaleFileItProbed)
{
    v2x_test::TempDir dir("pubsub_test");
    close(raw_listener(dir / "m")); // an earlier run that ended without removing its socket file
    first_held_second_wins(dir.path(),
                           {
#ifdef __NR_rename
                               __NR_rename,
#endif
                               __NR_renameat, __NR_renameat2},
                           "set the stale file aside");
}

// Messages the caller does not take wait in a queue of bounded length; a full queue gives up
// its oldest message, never the newest. A publisher made by hand tells when the reader has
// taken every message off the connection.
TEST(PubSub, AFullQueueGivesUpItsOldestMessages)
{
    v2x_test::TempDir dir("pubsub_test");
    int l = raw_listener(dir / "m");
    ASSERT_GE(l, 0);
    Sub sub(dir.path(), "ipc:m", 1);
    pollfd p{l, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    int c = accept(l, nullptr, nullptr);
    ASSERT_GE(c, 0);
    const int n = 200;
    for (int i = 0; i < n; i++) {
        const uint8_t m[3] = {1, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
        ASSERT_EQ(send(c, m, sizeof m, MSG_NOSIGNAL), 3) << i; // blocks while the reader lags
    }
    int unread = -1;
    EXPECT_TRUE(v2x_test::wait_for([&] { return ioctl(c, SIOCOUTQ, &unread) == 0 && unread == 0; }));
    std::vector<int> got;
    for (Bytes m; got.empty() || got.back() != n - 1;) {
        if ((m = sub.next(10000)).size() != 3)
            break;
        got.push_back(m[1] | m[2] << 8);
    }
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), n - 1) << "the newest message is kept";
    EXPECT_GT(got.front(), 0) << "the oldest ones went";
    for (size_t k = 1; k < got.size(); k++)
        EXPECT_EQ(got[k], got[k - 1] + 1) << k;
    close(c);
    close(l);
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
