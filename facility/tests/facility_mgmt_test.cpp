/*
 * Feeds hand-built management requests to mgmt_request_recv() and judges it by four things: the
 * length it returns, the bytes it leaves in out_, the state of m_ and the log. A test sets up m_,
 * calls req() and then looks at these. The log hook appends to the file-wide list logged, which
 * SetUp() empties so that said() finds only lines of the current test. One further test calls the
 * error recorder directly on a context of its own.
 */
#include "bsmd.h"
#include "eloop.h"
#include "facility_mgmt.h"
#include "qv2x_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> logged;

void capture(int, int, const char *text, void *)
{
    logged.push_back(text);
}

class MgmtReq : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&m_, 0, sizeof m_);
        // 0 is a valid descriptor, so after the memset the socket has to be set to -1 to mean
        // none.
        m_.lib.sock = -1;
        m_.facility_state = FACILITY_STATE_OPERATIONAL;
        m_.mgmt_state = MGMT_STATE_OPERATIONAL;
        logged.clear();
        qv2x_init_log(nullptr, 0, "test");
        qv2x_setloglevel(7);
        qv2x_log_set_hook(capture, nullptr);
    }
    void TearDown() override { qv2x_log_set_hook(nullptr, nullptr); }

    // Lays out the header and then the payload in a buffer aligned for the header type, because
    // the handler gets it through a cast pointer. out_ is filled with 0x77 beforehand, so a byte
    // the handler did not write can be told from one it set to 0. room is only the size the
    // handler is told; it must not exceed the 1100 bytes of out_.
    int req(uint16_t type, std::vector<uint8_t> payload = {}, uint32_t room = 1024)
    {
        alignas(qv2x_mgmt_req) uint8_t buf[2048] = {};
        qv2x_mgmt_req r{type, static_cast<uint16_t>(payload.size())};
        memcpy(buf, &r, sizeof r);
        std::copy(payload.begin(), payload.end(), buf + sizeof r);
        memset(out_, 0x77, sizeof out_);
        return mgmt_request_recv(&m_, reinterpret_cast<qv2x_mgmt_req *>(buf), out_, room);
    }
    bool said(const std::string &text) const
    {
        for (const auto &l : logged)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    facility_mgmt m_;
    uint8_t out_[1100];
};

TEST_F(MgmtReq, StatisticsAndErrorRecords)
{
    m_.stats.bsm_tx_count = 42;
    m_.stats.rx_frames = 7;
    m_.errors.no_fix = 1;
    ASSERT_EQ(req(0), 272);
    uint32_t tx;
    // The counter sits at byte 128 of the answer; memcpy avoids reading a uint32_t through a byte
    // pointer.
    memcpy(&tx, out_ + 128, 4);
    EXPECT_EQ(tx, 42u);
    EXPECT_EQ(out_[0], 7);
    // One byte less than the 272 of the record gives no answer at all rather than a truncated one.
    EXPECT_EQ(req(0, {}, 271), 0);
    EXPECT_TRUE(said("buff_len is less than stats size\n"));
    EXPECT_EQ(out_[0], 0x77); // nothing written past the room
    ASSERT_EQ(req(1), 24);
    EXPECT_EQ(out_[16], 1);
    EXPECT_EQ(req(1, {}, 23), 0);
}

// The error record's time is that of the last failure that carries one: the allocation failures
// of a BSM or a received frame do, those of the position subscription at start only set the flag.
TEST(ErrorRecord, AllocationFailuresSetTheTimeOnlyWhenTimed)
{
    for (int timed : {0, 1}) {
        SCOPED_TRACE(timed);
        bsmd_ctx ctx;
        memset(&ctx, 0, sizeof ctx);
        // A preset of 7 lets the untimed case prove that the field was left alone.
        ctx.mgmt.errors.err_time = 7;
        const uint64_t before = facility_wall_seconds();
        facility_error_alloc(&ctx, timed);
        EXPECT_EQ(ctx.mgmt.errors.alloc_fail, 1);
        if (timed) {
            EXPECT_GE(ctx.mgmt.errors.err_time, before);
            EXPECT_LE(ctx.mgmt.errors.err_time, facility_wall_seconds());
        } else {
            EXPECT_EQ(ctx.mgmt.errors.err_time, 7u);
        }
    }
}

TEST_F(MgmtReq, ResetKeepsVehicleCountAndStartTime)
{
    m_.start_time = 1700000000;
    // The start time is planted in both places, so the check holds whichever of the two the reset
    // takes it from.
    m_.stats.start_time = 1700000000;
    m_.stats.rv_count = 9;
    m_.stats.bsm_tx_count = 5;
    m_.stats.bsm_rx_count = 6;
    m_.stats.rsi_wrong_aid = 3;
    EXPECT_EQ(req(2), 8);
    EXPECT_EQ(m_.stats.rv_count, 9u);
    EXPECT_EQ(m_.stats.start_time, 1700000000u);
    EXPECT_GT(m_.stats.reset_time, 1700000000u);
    EXPECT_EQ(m_.stats.bsm_tx_count, 0u);
    EXPECT_EQ(m_.stats.bsm_rx_count, 0u);
    EXPECT_EQ(m_.stats.rsi_wrong_aid, 0u);
}

TEST_F(MgmtReq, StateChangesAndRefusals)
{
    struct Case {
        uint8_t facility, mgmt;
        uint16_t type;
        std::vector<uint8_t> payload;
        int answer;
        uint8_t byte0;     // blocking state when refused
        uint8_t mgmt_after;
    };
    // Types 3, 4 and 5 lead to management states 2, 3 and 4. Types 8 and 10 carry the target in
    // the second payload byte, where 2 gives state 3 and 3 gives state 4. A refusal answers with
    // 12 bytes, the first being the state that blocked, and leaves the management state as it was:
    // facility state 3 with type 5 gives byte 3 and stays at 4.
    const Case cases[] = {
        {4, 4, 3, {}, 0, 0, 2},
        {4, 1, 3, {}, 12, 1, 1},
        {4, 2, 4, {}, 0, 0, 3},
        {3, 4, 4, {}, 0, 0, 3},
        {4, 1, 4, {}, 12, 1, 1},   // management state 1 blocks
        {0, 4, 4, {}, 12, 0, 4},   // facility state blocks
        {4, 3, 5, {}, 0, 0, 4},
        {3, 4, 5, {}, 12, 3, 4},   // operational needs facility state 4
        {4, 2, 8, {0, 2}, 0, 0, 3},
        {4, 2, 10, {0, 3}, 0, 0, 4},
        {3, 2, 8, {0, 3}, 12, 3, 2},
        {4, 4, 8, {0, 7}, 0, 0, 4},  // invalid: logged only
        {4, 4, 12, {2}, 0, 0, 4},    // payload too short
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " fs " << int(c.facility) << " ms " << int(c.mgmt));
        m_.facility_state = c.facility;
        m_.mgmt_state = c.mgmt;
        int n = req(c.type, c.payload);
        EXPECT_EQ(n, c.answer);
        if (n == 12) {
            EXPECT_EQ(out_[0], c.byte0);
            // req() had set these bytes to 0x77, so a zero here was written by the handler.
            EXPECT_EQ(out_[2], 0);
            EXPECT_EQ(out_[9], 0);
        }
        EXPECT_EQ(m_.mgmt_state, c.mgmt_after);
    }
    // An invalid request returns 0 just as a successful change does, so only the log tells them
    // apart.
    EXPECT_TRUE(said("Invalid mgmt request : 8\n"));
    EXPECT_TRUE(said("Invalid mgmt request : 12\n"));

    m_.mgmt_state = 1;
    // State 1 blocks type 4, but 11 bytes cannot hold the 12-byte refusal, so the answer is empty.
    EXPECT_EQ(req(4, {}, 11), 0); // refusal without room
    EXPECT_TRUE(said("Size of send_data is not sufficient"));
}

TEST_F(MgmtReq, StateQueryTerminateAndBadArguments)
{
    m_.mgmt_state = 3;
    EXPECT_EQ(req(7, {}, 1), 1);
    EXPECT_EQ(out_[0], 3);
    EXPECT_EQ(req(7, {}, 0), 0);
    // The terminate request acts on the event loop, so the loop has to exist before it and be
    // destroyed only after the flag has been read.
    ASSERT_EQ(eloop_init(), 0);
    EXPECT_EQ(req(6), 0);
    EXPECT_TRUE(eloop_terminated());
    eloop_destroy();
    EXPECT_EQ(req(9), 0); // no configuration: no QoS report
    EXPECT_EQ(mgmt_request_recv(nullptr, nullptr, out_, 10), 0);
    EXPECT_TRUE(said("Received invalid argument\n"));
}

} // namespace
