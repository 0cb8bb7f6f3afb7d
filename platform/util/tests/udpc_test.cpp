/*
 * Runs the udpc calls over real datagram sockets in a temporary folder, with bound_dgram and
 * send_to playing the senders. The chmod defined here replaces the library's for the test program
 * and swaps a socket's name for a link, but only while g_swapped_name is set. One test arms it
 * around a single init call and clears it again, so the others get a plain chmod.
 */
#include "test_support.hpp"
#include "udpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

// Stands for another process that puts a link at the socket's name in the moment after bind: a
// chmod by that name then reaches the link's target.
static std::string g_swapped_name, g_link_target;

extern "C" int chmod(const char *path, mode_t mode) noexcept
{
    if (!g_swapped_name.empty() && g_swapped_name == path) {
        // The rename keeps the bound socket alive under another name and frees the old one for the
        // link.
        std::string moved = g_swapped_name + ".moved";
        if (rename(path, moved.c_str()) != 0 || symlink(g_link_target.c_str(), path) != 0)
            return -1;
    }
    // Goes straight to the kernel, since calling chmod would come back here. This call follows
    // links, so after a swap the mode lands on the target.
    return static_cast<int>(syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

namespace {

int bound_dgram(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // An empty path leaves the socket unbound, so its datagrams carry no sender path.
    if (!path.empty()) {
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    return fd;
}

void send_to(int fd, const std::string &path, const char *text)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(sendto(fd, text, std::strlen(text), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
              (ssize_t)std::strlen(text));
}

TEST(Udpc, AcceptsOnlyTheConfiguredClient)
{
    v2x_test::TempDir dir;
    std::string srv = dir / "srv.sock", cli = dir / "cli.sock";
    int stale = bound_dgram(srv); // left behind by an earlier run
    close(stale);
    unsigned char peer[384];
    int s = udpc_unix_init_v2(srv.c_str(), cli.c_str(), peer, sizeof peer, nullptr, nullptr);
    ASSERT_GE(s, 0);
    struct stat st;
    ASSERT_EQ(stat(srv.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    sockaddr_un want{};
    // Copied out because a plain byte buffer need not be aligned for a sockaddr_un.
    std::memcpy(&want, peer, sizeof want);
    EXPECT_STREQ(want.sun_path, cli.c_str());

    // All three senders run under this uid, so only the path they are bound to tells them apart.
    int good = bound_dgram(cli), other = bound_dgram(dir / "other.sock"), anon = bound_dgram("");
    char buf[16];
    send_to(other, srv, "x");
    // A foreign datagram is still taken off the queue, so the next receive sees the next sender's.
    EXPECT_EQ(udpc_unix_recv_from_peer(s, buf, sizeof buf, peer), UDPC_FOREIGN);
    send_to(anon, srv, "y");
    EXPECT_EQ(udpc_unix_recv_from_peer(s, buf, sizeof buf, peer), UDPC_FOREIGN);
    send_to(good, srv, "hello");
    EXPECT_EQ(udpc_unix_recv_from_peer(s, buf, sizeof buf, peer), 5);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(udpc_unix_recv_from_peer(s, buf, sizeof buf, peer), -1); // nothing queued
    close(good);
    close(other);
    close(anon);
    close(s);
}

TEST(Udpc, SocketIsOwnerOnlyFromItsBindWithoutTouchingItsNameAfterwards)
{
    v2x_test::TempDir dir;
    std::string srv = dir / "srv.sock", cli = dir / "cli.sock", victim = dir / "victim";
    {
        int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, 0644), 0);
        close(fd);
    }
    g_swapped_name = srv;
    g_link_target = victim;
    mode_t before = umask(0); // the mode must not depend on the caller's umask
    unsigned char peer[384];
    int s = udpc_unix_init_v2(srv.c_str(), cli.c_str(), peer, sizeof peer, nullptr, nullptr);
    // Umask and swap are undone before the assertions, which may leave the test early.
    umask(before);
    g_swapped_name.clear();
    ASSERT_GE(s, 0);
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the file a link at the socket's name named was changed";
    // If the mode had been set by name, srv would now be a link and the victim 0600. lstat shows
    // the entry itself.
    ASSERT_EQ(lstat(srv.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(s);
}

TEST(Udpc, RefusesBadArguments)
{
    v2x_test::TempDir dir;
    unsigned char peer[384];
    // Longer than sun_path can hold. As client path it is refused before any socket is made; as
    // server path it fails only in the placement.
    std::string longpath = dir.path() + "/" + std::string(200, 'a');
    EXPECT_EQ(udpc_unix_init_v2(longpath.c_str(), (dir / "c").c_str(), peer, sizeof peer, nullptr, nullptr), -1);
    EXPECT_EQ(udpc_unix_init_v2((dir / "s").c_str(), longpath.c_str(), peer, sizeof peer, nullptr, nullptr), -1);
    // Eight bytes cannot hold a sockaddr_un.
    EXPECT_EQ(udpc_unix_init_v2((dir / "s").c_str(), (dir / "c").c_str(), peer, 8, nullptr, nullptr), -1);
    EXPECT_EQ(udpc_unix_init_v2((dir / "no/dir/s").c_str(), (dir / "c").c_str(), peer, sizeof peer, nullptr, nullptr),
              -1);
}

} // namespace
