#include "eloop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Loop : ::testing::Test {
    void SetUp() override { ASSERT_EQ(eloop_init(), 0); }
    void TearDown() override { eloop_destroy(); }
};

std::string order;

void mark(void *, void *user)
{
    order += static_cast<const char *>(user);
}

void stop(void *, void *)
{
    eloop_terminate();
}

TEST_F(Loop, TimersRunInDueOrderAndCancelCounts)
{
    order.clear();
    static char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    ASSERT_EQ(eloop_register_timeout(0, 3000, mark, nullptr, c), 0);
    ASSERT_EQ(eloop_register_timeout(0, 1000, mark, nullptr, a), 0);
    ASSERT_EQ(eloop_register_timeout(0, 1000, mark, nullptr, b), 0); // same due time: registration order
    ASSERT_EQ(eloop_register_timeout(0, 2000, mark, nullptr, d), 0);
    ASSERT_EQ(eloop_register_timeout(0, 2000, mark, nullptr, d), 0);
    // delays above one second given in microseconds stay pending
    ASSERT_EQ(eloop_register_timeout(0, 1500000, mark, nullptr, a), 0);
    ASSERT_EQ(eloop_register_timeout(0, 5000, stop, nullptr, nullptr), 0);
    EXPECT_EQ(eloop_cancel_timeout(mark, nullptr, d), 2);
    EXPECT_EQ(eloop_cancel_timeout(mark, nullptr, d), 0);
    EXPECT_EQ(eloop_cancel_timeout(mark, &order, c), 0); // every one of the three must match
    eloop_run();
    EXPECT_EQ(order, "abc");
    EXPECT_EQ(eloop_cancel_timeout(mark, nullptr, a), 1); // the 1.5 s one
    EXPECT_EQ(eloop_register_timeout(0, 1, nullptr, nullptr, nullptr), -1);
}

int rearms;

void rearm_self(void *, void *)
{
    // re-arming with no delay must not starve the loop: one run per round
    if (++rearms < 3)
        eloop_register_timeout(0, 0, rearm_self, nullptr, nullptr);
    else
        eloop_register_timeout(0, 100, stop, nullptr, nullptr);
}

void cancel_other(void *, void *user)
{
    // cancels a timer that is due in the same round
    EXPECT_EQ(eloop_cancel_timeout(mark, nullptr, user), 1);
}

TEST_F(Loop, CallbacksRearmAndCancelWithinARound)
{
    order.clear();
    rearms = 0;
    static char x[] = "x";
    eloop_register_timeout(0, 0, rearm_self, nullptr, nullptr);
    eloop_register_timeout(0, 0, cancel_other, nullptr, x);
    eloop_register_timeout(0, 0, mark, nullptr, x);
    eloop_run();
    EXPECT_EQ(rearms, 3);
    EXPECT_EQ(order, "");
}

struct SockState {
    int fds[2];
    int calls = 0;
};

void on_read(int sock, void *, void *user)
{
    auto *s = static_cast<SockState *>(user);
    s->calls++;
    char c;
    EXPECT_EQ(read(sock, &c, 1), 1);
    if (s->calls == 2) {
        // unregister ourselves; the byte still waiting must not reach us again
        eloop_unregister_read_sock(sock);
        eloop_register_timeout(0, 2000, stop, nullptr, nullptr);
    }
}

TEST_F(Loop, SocketsAreLevelTriggeredUntilUnregistered)
{
    SockState s;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s.fds), 0);
    ASSERT_EQ(write(s.fds[1], "abc", 3), 3);
    ASSERT_EQ(eloop_register_read_sock(s.fds[0], on_read, nullptr, &s), 0);
    EXPECT_EQ(eloop_register_read_sock(s.fds[0], on_read, nullptr, &s), -1);
    EXPECT_EQ(eloop_register_read_sock(-1, on_read, nullptr, &s), -1);
    eloop_run();
    EXPECT_EQ(s.calls, 2);
    close(s.fds[0]);
    close(s.fds[1]);
}

struct Pair {
    int a[2], b[2];
    int calls = 0;
};

void close_other(int sock, void *, void *user)
{
    auto *p = static_cast<Pair *>(user);
    p->calls++;
    // both sockets are readable in one batch; whichever runs first drops the other
    int other = sock == p->a[0] ? p->b[0] : p->a[0];
    eloop_unregister_read_sock(sock);
    eloop_unregister_read_sock(other);
    eloop_terminate();
}

TEST_F(Loop, UnregisteredSocketOfTheSameBatchIsNotCalled)
{
    Pair p;
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p.b), 0);
    ASSERT_EQ(write(p.a[1], "x", 1), 1);
    ASSERT_EQ(write(p.b[1], "y", 1), 1);
    eloop_register_read_sock(p.a[0], close_other, nullptr, &p);
    eloop_register_read_sock(p.b[0], close_other, nullptr, &p);
    eloop_run();
    EXPECT_EQ(p.calls, 1);
    for (int fd : {p.a[0], p.a[1], p.b[0], p.b[1]})
        close(fd);
}

int got_sig;

void on_signal(int sig, void *user)
{
    got_sig = sig;
    EXPECT_EQ(user, &got_sig);
    eloop_terminate();
}

TEST_F(Loop, TerminateSignalRunsInLoopContext)
{
    got_sig = 0;
    ASSERT_EQ(eloop_register_signal_terminate(on_signal, &got_sig), 0);
    ASSERT_EQ(raise(SIGTERM), 0); // blocked: stays pending for the signalfd
    eloop_register_timeout(5, 0, stop, nullptr, nullptr); // guard only
    eloop_run();
    EXPECT_EQ(got_sig, SIGTERM);
    EXPECT_TRUE(eloop_terminated());
}

TEST(LoopState, NothingToWaitForReturnsAndUninitialisedRefuses)
{
    eloop_destroy();
    EXPECT_EQ(eloop_register_timeout(0, 1, stop, nullptr, nullptr), -1);
    ASSERT_EQ(eloop_init(), 0);
    eloop_run(); // no registrations: returns at once
    eloop_destroy();
}

} // namespace

namespace {

// A terminate signal that arrives between eloop_init and the registration is kept.
TEST_F(Loop, SignalBeforeRegistrationIsDelivered)
{
    got_sig = 0;
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(eloop_register_signal_terminate(on_signal, &got_sig), 0);
    eloop_register_timeout(5, 0, stop, nullptr, nullptr); // guard only
    eloop_run();
    EXPECT_EQ(got_sig, SIGINT);
}

} // namespace
