/*
 * Drives the network-layer client against a fake daemon that serves a temporary run directory from
 * the test process. The fixture opens one event handle per test; requests go out through the
 * client calls, and what arrived is read back through the fake's accessors. The other way round,
 * the fake injects messages, and pump polls the handle and lets qv2x_cn_nw_recv hand them to
 * callbacks that append to a Got. The remaining tests cover failed opens, including a daemon under
 * another uid, and two fakes working side by side, whose callbacks report through atomics.
 */
#include "fake_dsmpd.h"
#include "qv2x_cn_nw.h"
#include "qv2x_util.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using v2x_test::wait_for;

// The callbacks run inside qv2x_cn_nw_recv, on the thread that calls pump, so plain vectors need
// no lock.
struct Got {
    std::vector<int> tx_results;
    std::vector<qv2x_cn_nw_rx> frames;
};

void on_tx(void *user, int result)
{
    static_cast<Got *>(user)->tx_results.push_back(result);
}

void on_rx(void *user, const qv2x_cn_nw_rx *rec)
{
    // Copies the whole record, so the checks after pump do not depend on how long the buffer
    // behind rec lives.
    static_cast<Got *>(user)->frames.push_back(*rec);
}

const qv2x_cn_nw_cbs kCbs = {on_tx, on_rx};

class Nw : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_ = fake_dsmpd_start(dir_.path().c_str(), 0);
        ASSERT_NE(fake_, nullptr);
        ASSERT_EQ(qv2x_cn_nw_open(&h_, dir_.path().c_str()), 0);
        ASSERT_GE(h_, 0);
        // Waits until the fake counts the session, because the inject calls in the tests expect to
        // reach exactly one client.
        ASSERT_TRUE(wait_for([&] { return fake_dsmpd_sessions(fake_) == 1; }));
    }
    void TearDown() override
    {
        // TearDown also runs after a fatal failure in SetUp, when the handle may still be -1.
        if (h_ >= 0)
            qv2x_cn_nw_close(h_);
        fake_dsmpd_stop(fake_);
    }
    // reads event messages until cond holds; returns the last recv result
    int pump(const std::function<bool()> &cond)
    {
        int rc = 0;
        // At 1 ms per idle poll the 2000 rounds bound the wait to about two seconds. Running out
        // of rounds still returns 0, so a caller that needs the condition has to check it again
        // afterwards.
        for (int i = 0; i < 2000 && !cond(); i++) {
            pollfd p{h_, POLLIN, 0};
            // A hang-up also makes poll return 1, so a closed connection is read too and shows up
            // as a receive result.
            if (poll(&p, 1, 1) == 1)
                rc = qv2x_cn_nw_recv(h_, &kCbs, &got_, 0);
            // The first nonzero result ends the loop. With a condition that is never true, pump
            // therefore returns the very error a test waits for.
            if (rc != 0)
                break;
        }
        return rc;
    }
    v2x_test::TempDir dir_{"qv2x_nw_test"};
    fake_dsmpd *fake_ = nullptr;
    int h_ = -1;
    Got got_;
};

TEST_F(Nw, RegistrationsAreRecordedAndAnswered)
{
    static_assert(sizeof(qv2x_cn_nw_tx_reg) == 36);
    // Only AID 112 gets the verdict 7. Both register calls still return 0, since the verdicts
    // arrive later on the event connection, in request order: 0 for 111, then 7 for 112.
    fake_dsmpd_set_tx_result(fake_, 112, 7);
    qv2x_cn_nw_tx_reg r{};
    r.priority = 5;
    r.aid = 111;
    r.interval_ms = 100;
    r.reservation_size = 500;
    r.tx_power = 23;
    ASSERT_EQ(qv2x_cn_nw_tx_register(h_, &r), 0);
    r.aid = 112;
    r.priority = 2;
    ASSERT_EQ(qv2x_cn_nw_tx_register(h_, &r), 0);
    EXPECT_EQ(qv2x_cn_nw_rx_register(h_, QV2X_NW_AID_NONE), 0);
    // RX verdicts come back as the return value of the call, so changing the answer here affects
    // only the second registration.
    fake_dsmpd_set_rx_result(fake_, -3);
    EXPECT_EQ(qv2x_cn_nw_rx_register(h_, 113), -3);

    EXPECT_EQ(pump([&] { return got_.tx_results.size() == 2; }), 0);
    EXPECT_EQ(got_.tx_results, (std::vector<int>{0, 7}));

    qv2x_cn_nw_tx_reg regs[4];
    // The refused registration of 112 is recorded as well, hence two entries.
    ASSERT_EQ(fake_dsmpd_tx_regs(fake_, regs, 4), 2);
    EXPECT_EQ(regs[0].aid, 111u);
    EXPECT_EQ(regs[0].priority, 5);
    EXPECT_EQ(regs[0].reservation_size, 500u);
    EXPECT_EQ(regs[1].aid, 112u);
    uint32_t rx[4];
    ASSERT_EQ(fake_dsmpd_rx_regs(fake_, rx, 4), 2);
    EXPECT_EQ(rx[0], QV2X_NW_AID_NONE);
    EXPECT_EQ(rx[1], 113u);
}

TEST_F(Nw, FramesBothWaysAndMacChange)
{
    static qv2x_cn_nw_send_rec s{};
    s.event = 1;
    s.aid = 112;
    s.priority = 2;
    s.l2_id = 0xABCDEF;
    s.len = 3;
    memcpy(s.frame, "\x03\x80\x01", 3);
    ASSERT_EQ(qv2x_cn_nw_send(h_, &s), 0);
    // 8193 is one more than the frame array can hold.
    s.len = QV2X_NW_MAX_FRAME + 1;
    EXPECT_EQ(qv2x_cn_nw_send(h_, &s), -1);
    EXPECT_EQ(qv2x_cn_nw_send(h_ + 100, &s), -1);
    ASSERT_EQ(qv2x_cn_nw_trigger_mac_chng(h_), 0);
    // The MAC change is a synchronous request, so its count can be read at once; the frame sent on
    // the event connection has to be waited for below.
    EXPECT_EQ(fake_dsmpd_mac_changes(fake_), 1);

    static fake_dsmpd_frame fr[2];
    // A null buffer with size 0 only asks for the number of recorded frames.
    ASSERT_TRUE(wait_for([&] { return fake_dsmpd_frames(fake_, nullptr, 0) == 1; }));
    fake_dsmpd_frames(fake_, fr, 2);
    EXPECT_EQ(fr[0].aid, 112u);
    EXPECT_EQ(fr[0].event, 1);
    EXPECT_EQ(fr[0].l2_id, 0xABCDEFu);
    ASSERT_EQ(fr[0].len, 3u);
    EXPECT_EQ(memcmp(fr[0].bytes, "\x03\x80\x01", 3), 0);
    EXPECT_GT(fr[0].t_us, 0u);

    ASSERT_EQ(fake_dsmpd_inject(fake_, 0x20, 4, 9, "hello", 5), 1);
    EXPECT_EQ(pump([&] { return got_.frames.size() == 1; }), 0);
    ASSERT_EQ(got_.frames.size(), 1u);
    EXPECT_EQ(got_.frames[0].aid, 0x20u);
    EXPECT_EQ(got_.frames[0].per_count, 9u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got_.frames[0].payload), got_.frames[0].len), "hello");
}

TEST_F(Nw, MalformedMessagesAreRefusedAndCloseIsReported)
{
    // Each entry is 24 bytes on the wire, an 8-byte header and a 16-byte body. A len of 16 thus
    // matches the datagram, and each row breaks one rule only.
    struct {
        qv2x_nw_msg_hdr h;
        uint32_t rec[4];
    } bad[] = {
        {{QV2X_NW_RX_FRAME, 0, 16}, {1, 1, 1, 100}},   // payload length beyond the message
        {{QV2X_NW_RX_FRAME, 0, 99}, {1, 1, 1, 0}},     // header length beyond the datagram
        {{QV2X_NW_TX_REG_RESULT, 0, 16}, {0, 0, 0, 0}}, // result of the wrong size
        {{77, 0, 16}, {0, 0, 0, 0}},                    // unknown type
    };
    for (auto &b : bad) {
        ASSERT_EQ(fake_dsmpd_inject_raw(fake_, &b, sizeof b), 1);
        // A malformed message is dropped without ending the connection: all four rounds use the
        // same handle.
        EXPECT_EQ(pump([] { return false; }), QV2X_NW_E_BAD);
    }
    EXPECT_TRUE(got_.frames.empty());
    EXPECT_TRUE(got_.tx_results.empty());

    fake_dsmpd_close_clients(fake_);
    EXPECT_EQ(pump([] { return false; }), QV2X_NW_E_CLOSED);
    // Once the daemon has dropped its clients, a synchronous request fails as well.
    EXPECT_EQ(qv2x_cn_nw_rx_register(h_, 1), -1);
}

TEST(NwOpen, FailsWithoutDaemon)
{
    v2x_test::TempDir tmp("qv2x_nw_test");
    // Starts at a value that is neither 0 nor -1, so the check below proves that a failed open
    // overwrites the handle.
    int h = 5;
    EXPECT_EQ(qv2x_cn_nw_open(&h, tmp.path().c_str()), -1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(qv2x_cn_nw_open(&h, nullptr), -1);
}

} // namespace

namespace {

// A daemon socket served under another uid is refused (needs root to switch uid).
TEST(NwOpen, RefusesADaemonOfAnotherUser)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to serve under another uid";
    v2x_test::TempDir tmp("qv2x_nw_test");
    // The child runs as uid 65534 and must be able to create its socket in a directory that
    // belongs to root.
    ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0); // root's, shared as /tmp is
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: after setuid has given up root, setgid would no longer be
        // permitted.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(1);
        fake_dsmpd *f = fake_dsmpd_start(tmp.path().c_str(), 0);
        if (!f)
            _exit(2);
        char c = 'r';
        if (write(ready[1], &c, 1) != 1)
            _exit(3);
        // Keeps the process, and with it the fake daemon, alive until the parent kills it.
        pause();
        // Leaves without the exit handlers and stdio flush of the copied test process.
        _exit(0);
    }
    close(ready[1]); // a child that fails ends the read
    char c = 0;
    // Blocks until the fake is listening, so the open below fails because of the uid and not
    // because the socket is missing.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    int h = 5;
    EXPECT_EQ(qv2x_cn_nw_open(&h, tmp.path().c_str()), -1);
    EXPECT_EQ(h, -1);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(ready[0]);
}

} // namespace

// Two fakes in one process (the network between two stations): once both have recorded all the
// frames they keep, each still hands the callback the frame its own client sent, even while the
// other fake takes a frame at the same time.
struct Hold {
    // a_seen is a plain array: a_frame writes it before it sets a_done, and the test reads it only
    // after seeing a_done, so the atomic orders the two accesses.
    std::atomic<int> a_in{0}, b_done{0}, a_done{0};
    uint8_t a_seen[3] = {0, 0, 0};
};

// Holds fake a inside its callback until fake b has delivered a frame, for about five seconds at
// most, and copies the octets only then. A buffer shared by the two fakes would by that time hold
// 0xBB in place of 0xAA.
void a_frame(void *user, const fake_dsmpd_frame *frame)
{
    auto *h = static_cast<Hold *>(user);
    h->a_in = 1;
    for (int i = 0; i < 5000 && !h->b_done; i++)
        poll(nullptr, 0, 1);
    memcpy(h->a_seen, frame->bytes, sizeof h->a_seen);
    h->a_done = 1;
}

void b_frame(void *user, const fake_dsmpd_frame *)
{
    static_cast<Hold *>(user)->b_done = 1;
}

TEST(NwTwoFakes, EachHandsItsOwnFrameBeyondTheRecordedOnes)
{
    v2x_test::TempDir da("qv2x_nw_test"), db("qv2x_nw_test");
    fake_dsmpd *fa = fake_dsmpd_start(da.path().c_str(), 0);
    fake_dsmpd *fb = fake_dsmpd_start(db.path().c_str(), 0);
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    int ha = -1, hb = -1;
    ASSERT_EQ(qv2x_cn_nw_open(&ha, da.path().c_str()), 0);
    ASSERT_EQ(qv2x_cn_nw_open(&hb, db.path().c_str()), 0);
    static qv2x_cn_nw_send_rec s{};
    s.aid = 111;
    s.len = 3;
    memcpy(s.frame, "\x03\x81\x00", 3);
    const int kept = 256; // the frames a fake records
    for (int i = 0; i < kept; i++) {
        ASSERT_EQ(qv2x_cn_nw_send(ha, &s), 0);
        ASSERT_EQ(qv2x_cn_nw_send(hb, &s), 0);
    }
    ASSERT_TRUE(wait_for(
        [&] { return fake_dsmpd_frames(fa, nullptr, 0) == kept && fake_dsmpd_frames(fb, nullptr, 0) == kept; }));

    Hold hold;
    // Installed only after all 256 filler frames are recorded, so the callbacks do not fire for
    // those.
    fake_dsmpd_on_frame(fa, a_frame, &hold);
    fake_dsmpd_on_frame(fb, b_frame, &hold);
    memcpy(s.frame, "\x03\x81\xAA", 3);
    ASSERT_EQ(qv2x_cn_nw_send(ha, &s), 0);
    // Station b may send only when a is already inside its callback; otherwise the two deliveries
    // might not overlap and the test would prove nothing.
    ASSERT_TRUE(wait_for([&] { return hold.a_in.load() == 1; }));
    memcpy(s.frame, "\x03\x81\xBB", 3);
    ASSERT_EQ(qv2x_cn_nw_send(hb, &s), 0);
    ASSERT_TRUE(wait_for([&] { return hold.b_done.load() == 1; }));
    ASSERT_TRUE(wait_for([&] { return hold.a_done.load() == 1; }));
    EXPECT_EQ(hold.a_seen[2], 0xAA) << "station a's frame carried station b's octets";

    // The callbacks point at hold on this stack frame, so they are detached before it goes away.
    fake_dsmpd_on_frame(fa, nullptr, nullptr);
    fake_dsmpd_on_frame(fb, nullptr, nullptr);
    qv2x_cn_nw_close(ha);
    qv2x_cn_nw_close(hb);
    fake_dsmpd_stop(fa);
    fake_dsmpd_stop(fb);
}

// Two fakes taking frames at the same time: every frame reaches the callback as its client sent it.
struct Intact {
    uint8_t fill;
    std::atomic<int> frames{0}, spoilt{0};
};

void check_frame(void *user, const fake_dsmpd_frame *frame)
{
    auto *t = static_cast<Intact *>(user);
    t->frames++;
    for (uint32_t i = 0; i < frame->len; i++)
        if (frame->bytes[i] != t->fill) {
            // Counts spoilt frames, not octets, hence the break after the first mismatch.
            t->spoilt++;
            break;
        }
}

TEST(NwTwoFakes, FramesTakenAtTheSameTimeStayIntact)
{
    v2x_test::TempDir da("qv2x_nw_test"), db("qv2x_nw_test");
    fake_dsmpd *fakes[2] = {fake_dsmpd_start(da.path().c_str(), 0), fake_dsmpd_start(db.path().c_str(), 0)};
    ASSERT_NE(fakes[0], nullptr);
    ASSERT_NE(fakes[1], nullptr);
    int h[2] = {-1, -1};
    ASSERT_EQ(qv2x_cn_nw_open(&h[0], da.path().c_str()), 0);
    ASSERT_EQ(qv2x_cn_nw_open(&h[1], db.path().c_str()), 0);
    Intact seen[2];
    // The two fills differ in every bit, so any octet taken from the other station counts as a
    // mismatch.
    seen[0].fill = 0xA5;
    seen[1].fill = 0x5A;
    for (int k = 0; k < 2; k++)
        fake_dsmpd_on_frame(fakes[k], check_frame, &seen[k]);
    const int each = 3000;
    std::vector<std::thread> senders;
    for (int k = 0; k < 2; k++)
        senders.emplace_back([&, k] {
            // Both threads share this static array, but each touches only its own element k.
            static qv2x_cn_nw_send_rec s[2];
            s[k].aid = 111;
            // frames of different lengths, so that one overlaps another at its end
            for (int i = 0; i < each; i++) {
                // Lengths run from 150 to 349: station 0 starts with 150 and 187, station 1 with
                // 251 and 288.
                s[k].len = 150 + (i * 37 + k * 101) % 200;
                memset(s[k].frame, seen[k].fill, s[k].len);
                // A busy daemon makes the send return -1. Retrying after 1 ms gets every frame
                // through, which the exact count of 3000 below relies on.
                while (qv2x_cn_nw_send(h[k], &s[k]) != 0)
                    poll(nullptr, 0, 1);
            }
        });
    for (auto &t : senders)
        t.join();
    EXPECT_TRUE(wait_for([&] { return seen[0].frames == each && seen[1].frames == each; }));
    EXPECT_EQ(seen[0].spoilt.load(), 0);
    EXPECT_EQ(seen[1].spoilt.load(), 0);
    for (int k = 0; k < 2; k++) {
        fake_dsmpd_on_frame(fakes[k], nullptr, nullptr);
        qv2x_cn_nw_close(h[k]);
        fake_dsmpd_stop(fakes[k]);
    }
}
