/*
 * Exercises the PSID codec, lock file, run folder, clock, random and unix socket helpers against
 * the real kernel and file system rather than mocks. Tests that need files make a TempDir of their
 * own, so no test depends on another's leftovers. Within a test the order of steps matters: an
 * unlink, a close or a change of uid sets up the state that the next expectation reads. Cases that
 * need a second user run only as root and are skipped or left out otherwise.
 */
#include "qv2x_util.h"
#include "taken_names.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(PEncoding, BoundaryVectors)
{
    // The pairs sit at the ends of each encoded length, where a wrong offset shows first. A
    // two-byte code is the PSID plus 0x7F80, so 0x80 gives 0x8000 and 0x407F gives 0xBFFF; 0x4080
    // is the first to need three bytes, 0xC00000.
    const struct {
        uint32_t psid, pencoded;
    } v[] = {{0, 0},           {0x7F, 0x7F},         {0x80, 0x8000},         {0x407F, 0xBFFF},
             {0x4080, 0xC00000}, {0x20407F, 0xDFFFFF}, {0x204080, 0xE0000000}, {0x1020407F, 0xEFFFFFFF},
             {111, 111},       {0x20, 0x20}};
    for (const auto &c : v) {
        SCOPED_TRACE(c.psid);
        EXPECT_EQ(psid_to_pencoded(c.psid), c.pencoded);
        uint32_t back = 0;
        ASSERT_EQ(pencoded_to_psid(c.pencoded, &back), 0);
        EXPECT_EQ(back, c.psid);
    }
    // One above 0x1020407F, the largest PSID that fits. The all-ones answer cannot be mistaken for
    // a code, since the decoder refuses it below.
    EXPECT_EQ(psid_to_pencoded(0x10204080), 0xFFFFFFFFu);
    uint32_t out;
    // All but the last lie just outside a valid range: 0x80 follows 0x7F, 0x7FFF precedes 0x8000,
    // 0xC000 follows 0xBFFF, and so on up to 0xF0000000 after 0xEFFFFFFF.
    for (uint32_t bad : {0x80u, 0x7FFFu, 0xC000u, 0xBFFFFFu, 0xE00000u, 0xDFFFFFFFu, 0xF0000000u, 0xFFFFFFFFu})
        EXPECT_EQ(pencoded_to_psid(bad, &out), -1) << std::hex << bad;
}

TEST(LockFile, SecondHolderIsRefusedAndRemoveUnlinks)
{
    v2x_test::TempDir tmp("qv2x_util_test");
    std::string path = tmp / "NEXFAC.lock";
    int a = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A second open gives a separate open file description. The lock has to belong to that and not
    // to the process: process-owned fcntl record locks would let both descriptors of this test
    // succeed.
    int b = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(tesmar_create_lockfile(a), 0);
    EXPECT_LT(tesmar_create_lockfile(b), 0);
    EXPECT_LT(tesmar_create_lockfile(-1), 0);
    // This call also closes the descriptor, so the test must not close a again.
    tsm_unlock_and_remove(a, path.c_str());
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // b still refers to the unlinked file, so locking it succeeds although no other process can
    // find that file by name any more. That is why a lock alone does not prove ownership of the
    // path.
    EXPECT_EQ(tesmar_create_lockfile(b), 0); // lock released with the first descriptor
    close(b);
}

// A stopping daemon removes the name while it still holds the lock (the unlink is seen before the
// close that releases it), so a daemon starting meanwhile never locks a file about to vanish.
TEST(LockFile, NameGoesWhileTheLockIsHeld)
{
    v2x_test::TempDir tmp("qv2x_util_test");
    std::string path = tmp / "NEXFAC.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tesmar_create_lockfile(fd), 0);
    // Non-blocking, so that a missing event makes the read fail instead of hanging the test.
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    // The watch follows the file, not its name. Unlinking changes the link count and reports
    // IN_ATTRIB; closing a writable descriptor reports IN_CLOSE_WRITE. Closing first would give
    // the two in the opposite order.
    ASSERT_GE(inotify_add_watch(in, path.c_str(), IN_ATTRIB | IN_CLOSE_WRITE), 0);
    tsm_unlock_and_remove(fd, path.c_str());
    // The buffer is read as inotify_event records, so it needs their alignment.
    alignas(inotify_event) char buf[4096];
    ssize_t n = read(in, buf, sizeof buf);
    ASSERT_GT(n, 0);
    std::vector<uint32_t> seen;
    for (char *p = buf; p < buf + n;) {
        auto *e = reinterpret_cast<inotify_event *>(p);
        // Other events are passed over, such as the IN_IGNORED that the kernel sends unasked once
        // the watched file is gone.
        if (e->mask & (IN_ATTRIB | IN_CLOSE_WRITE))
            seen.push_back(e->mask & (IN_ATTRIB | IN_CLOSE_WRITE));
        // Records vary in length: len counts the name bytes that follow the fixed part, padding
        // included.
        p += sizeof(inotify_event) + e->len;
    }
    close(in);
    EXPECT_EQ(seen, (std::vector<uint32_t>{IN_ATTRIB, IN_CLOSE_WRITE})) << "unlinked, then closed";
}

// A descriptor opened just before a stopping daemon removed the file is not the current lock file.
TEST(LockFile, LockOnARemovedFileIsNotCurrent)
{
    v2x_test::TempDir tmp("qv2x_util_test");
    std::string path = tmp / "NEXFAC.lock";
    int old = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    ASSERT_GE(old, 0);
    EXPECT_EQ(qv2x_lockfile_is_current(old, path.c_str()), 1);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(qv2x_lockfile_is_current(old, path.c_str()), 0);
    // The old file is still held open, so its inode cannot be reused and the new file at the same
    // path is sure to have a different one.
    int now = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    ASSERT_GE(now, 0);
    EXPECT_EQ(qv2x_lockfile_is_current(old, path.c_str()), 0);
    EXPECT_EQ(qv2x_lockfile_is_current(now, path.c_str()), 1);
    EXPECT_EQ(qv2x_lockfile_is_current(-1, path.c_str()), 0);
    close(old);
    close(now);
}

TEST(Dirs, MakeDirPathAndStackCheck)
{
    v2x_test::TempDir tmp("qv2x_util_test");
    const std::string &dir = tmp.path();
    std::string deep = dir + "/a/b/c";
    EXPECT_EQ(qv2x_make_dir_path(deep.c_str(), nullptr), 0);
    EXPECT_EQ(qv2x_make_dir_path((deep + "/").c_str(), nullptr), 0); // trailing slash, already there
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    std::string file = dir + "/a/f";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // A plain file stands where a folder is needed, so the path cannot be completed.
    EXPECT_EQ(qv2x_make_dir_path((file + "/x").c_str(), nullptr), -1);

    std::string cfgdir = dir + "/a/";
    EXPECT_EQ(check_stack_in_use(cfgdir.data()), 0);
    std::string cfg = cfgdir + QV2X_CONFIG_FILE_NAME;
    close(open(cfg.c_str(), O_CREAT | O_WRONLY, 0600));
    // The file is empty, so its presence alone gives 3; the same folder gave 0 before it was
    // created.
    EXPECT_EQ(check_stack_in_use(cfgdir.data()), 3);
    std::string noslash = dir + "/a";
    EXPECT_EQ(check_stack_in_use(noslash.data()), 3);
    EXPECT_EQ(check_stack_in_use(nullptr), 0);
}

// A run folder is made 0700 in a checked parent; one found must be this user's and closed to
// others.
TEST(Dirs, MakeDirPathRefusesFoldersOthersMayChange)
{
    v2x_test::TempDir tmp("qv2x_util_test");
    struct row {
        const char *what;
        std::string dir;
    };
    std::vector<row> rows;
    ASSERT_EQ(mkdir((tmp / "open").c_str(), 0755), 0);
    // mkdir's mode is cut by the umask. With a umask of 077 the folder would come out 0700 and
    // this row would no longer be open to others, so chmod sets the bits outright.
    ASSERT_EQ(chmod((tmp / "open").c_str(), 0755), 0);
    rows.push_back({"found open to others", tmp / "open"});
    ASSERT_EQ(mkdir((tmp / "shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod((tmp / "shared").c_str(), 0777), 0);
    rows.push_back({"below a folder others may write", tmp / "shared/logs"});
    // Only root can give a folder to another user, so without root these two rows are left out.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((tmp / "theirs").c_str(), 0700), 0);
        ASSERT_EQ(chown((tmp / "theirs").c_str(), 65534, 65534), 0);
        rows.push_back({"found of another user", tmp / "theirs"});
        rows.push_back({"below a folder of another user", tmp / "theirs/logs"});
    }
    for (const auto &r : rows) {
        // Zeroed for each row, so a non-empty line proves that this very call wrote a reason.
        qv2x_refusal why{};
        EXPECT_EQ(qv2x_make_dir_path(r.dir.c_str(), &why), -1) << r.what;
        EXPECT_NE(why.line[0], '\0') << r.what;
    }
    // A refusal must come before anything is created below the unsuitable folder.
    EXPECT_FALSE(std::filesystem::exists(tmp / "shared/logs"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "theirs/logs"));
}

TEST(Misc, RandomClocksAndPeers)
{
    // Both start zeroed, so a generator that reports success without writing leaves them equal and
    // fails the comparison.
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(qv2x_gen_rand_buff(a, sizeof a), 0);
    ASSERT_EQ(qv2x_gen_rand_buff(b, sizeof b), 0);
    EXPECT_NE(memcmp(a, b, sizeof a), 0);
    // The bound catches a clock that answers in seconds, which would be near 1.6e9.
    EXPECT_GT(qv2x_get_utc_time(), 1.6e12);
    uint64_t t0 = qv2x_monotonic_us();
    // Equality is allowed because both reads may fall in the same microsecond.
    EXPECT_GE(qv2x_monotonic_us(), t0);

    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(qv2x_sock_peer_is_self(sv[0]), 0);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(qv2x_sock_peer_is_self(-1), -1);

    // Sixteen bytes hold "/tmp/x.sock", 11 characters and its NUL. "/tmp/long/x.sock" has 16
    // characters and needs a 17th byte, so it is refused rather than cut short.
    char p[16];
    EXPECT_EQ(qv2x_unix_path(p, sizeof p, "/tmp", "x.sock"), 0);
    EXPECT_STREQ(p, "/tmp/x.sock");
    EXPECT_EQ(qv2x_unix_path(p, sizeof p, "/tmp/long", "x.sock"), -1);
}

// A peer's credentials are its effective ones, so ours to compare with are too. A child that
// changes its real and effective uid apart answers with the number of the first check that
// failed.
TEST(Sockets, APeerIsOursByEffectiveUid)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to set the real and effective uid apart";
    // The uid changes must not reach the test process, so a child makes them. It leaves by _exit,
    // which skips the exit handlers and buffered output inherited from the parent.
    pid_t child = fork();
    if (child == 0) {
        int ours[2], later[2];
        // real uid nobody, effective root: a pair made now has an effective-root peer
        if (setresuid(65534, 0, 0) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, ours) != 0)
            _exit(10);
        // Comparing with the real uid would fail here: the peer was recorded as 0 while the real
        // uid is 65534.
        if (qv2x_sock_peer_is_self(ours[0]) != 0)
            _exit(1);
        // real root, effective nobody: that peer is no longer of our user, a new one is
        if (setresuid(0, 65534, 0) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, later) != 0)
            _exit(11);
        // The kernel keeps the credentials from when the pair was made, so ours still shows uid 0
        // while this process now acts as 65534.
        if (qv2x_sock_peer_is_self(ours[0]) != -1)
            _exit(2);
        if (qv2x_sock_peer_is_self(later[0]) != 0)
            _exit(3);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Only a socket of the given kind that nobody is bound to any more may be removed.
TEST(Sockets, StaleOnlyWhenNobodyIsBound)
{
    v2x_test::TempDir tmp("qv2x_util_test");
    // Returns the open descriptor, which the caller must close.
    auto bound = [&](const char *name, int type, bool listening) {
        int fd = socket(AF_UNIX, type, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        EXPECT_EQ(qv2x_unix_path(sa.sun_path, sizeof sa.sun_path, tmp.path().c_str(), name), 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 4), 0);
        }
        return fd;
    };
    const int live_dgram = bound("live_dgram", SOCK_DGRAM, false);
    const int live_seq = bound("live_seq", SOCK_SEQPACKET, true);
    // Closing a bound unix socket leaves its file behind, which makes these two names stale.
    close(bound("old_dgram", SOCK_DGRAM, false));
    close(bound("old_seq", SOCK_SEQPACKET, true));
    close(open((tmp.path() + "/plain").c_str(), O_CREAT | O_WRONLY, 0600));

    const struct {
        const char *name;
        int type;
        int stale;
    } cases[] = {
        {"live_dgram", SOCK_DGRAM, 0}, {"live_seq", SOCK_SEQPACKET, 0}, {"old_dgram", SOCK_DGRAM, 1},
        {"old_seq", SOCK_SEQPACKET, 1}, {"plain", SOCK_DGRAM, 0},         {"missing", SOCK_DGRAM, 0},
    };
    // A plain file and a missing name count as not stale, because 1 means that the name may be
    // removed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qv2x_unix_socket_is_stale((tmp.path() + "/" + c.name).c_str(), c.type), c.stale);
    }
    EXPECT_EQ(qv2x_unix_socket_is_stale(nullptr, SOCK_DGRAM), 0);
    close(live_dgram);
    close(live_seq);
}

// A stale node of another station of the same user is cleared away; nothing else at a name is.
TEST(Sockets, OnlyAStaleSocketOfItsOwnIsCleared)
{
    for (const auto &r : v2x_test::taken_names()) {
        SCOPED_TRACE(r.what);
        if (r.root && geteuid() != 0)
            continue;
        v2x_test::TempDir tmp("qv2x_util_test");
        ASSERT_TRUE(v2x_test::open_to_others_as_root(tmp.path()));
        v2x_test::TakenNamePlant plant(r.kind, tmp / "node.sock", SOCK_DGRAM);
        ASSERT_TRUE(plant.made());
        struct stat before {}, after {};
        // lstat looks at the entry itself, where stat would follow a link.
        ASSERT_EQ(lstat((tmp / "node.sock").c_str(), &before), 0);
        const int dir_fd = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        // Rows with said set expect a refusal: 0, with the same file still there. The others
        // expect 1 and a free name.
        EXPECT_EQ(qv2x_unix_socket_clear_stale(dir_fd, tmp.path().c_str(), "node.sock", SOCK_DGRAM), r.said ? 0 : 1);
        close(dir_fd);
        if (r.said) {
            ASSERT_EQ(lstat((tmp / "node.sock").c_str(), &after), 0);
            EXPECT_TRUE(v2x_test::same_file(before, after));
        } else {
            EXPECT_NE(lstat((tmp / "node.sock").c_str(), &after), 0);
        }
    }
}

// A placed datagram socket asks for its senders' credentials from its bind on (its readers judge
// every datagram by them); a listener does not need to.
TEST(Sockets, APlacedDatagramSocketHasItsSendersCredentialsFromItsBind)
{
    v2x_test::TempDir tmp("qv2x_util_test");
    for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
        const std::string path = tmp / "placed.sock";
        struct stat st {};
        struct qv2x_refusal why {};
        const int fd = qv2x_unix_socket_place_path(path.c_str(), type, 0600, &st, &why);
        ASSERT_GE(fd, 0) << why.line;
        int on = 0;
        socklen_t size = sizeof on;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, &size), 0);
        EXPECT_EQ(on != 0, type == SOCK_DGRAM);
        // The wider mask also covers the set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Device and inode from the placement identify the file to remove, not the path alone.
        EXPECT_EQ(qv2x_unix_socket_unplace_path(path.c_str(), st.st_dev, st.st_ino), 1);
        close(fd);
    }
}

} // namespace
