// Congestion control in the transmit path: density raises the interval, a tracking error
// sends early with its priority, and the live BSM carries the path history and prediction
// (read back by our codec and by Erlang's).
#include "MessageFrame.h"
#include "bsm_dcc_sched.h"
#include "bsm_phpp_fill.h"
#include "bsm_dump.h"
#include "bsm_tx.h"
#include "dcc.h"
#include "eloop.h"
#include "fake_dsmpd.h"
#include "live_source.h"
#include "oss_api.h"
#include "pvdp_sub.h"
#include "rv_list.h"
#include "sec_test_support.hpp"
#include "xcheck.h"

#include <cmath>

namespace {

class DccSched : public sec_test::Facility {
protected:
    void SetUp() override
    {
        Facility::SetUp();
        cfg_.CongestionAlg = 1;
        cfg_.BSMTxDataSource = 1;
        cfg_.Security_Enabled = 0;
        cfg_.AntAdjX_m = 81.91; // unavailable markers: no antenna offset
        cfg_.AntAdjY_m = 2.55;
        cfg_.AntAdjZ_m = 5.11;
        cfg_.VehicleWidth = 1.8;
        cfg_.VehicleLength = 4.5;
        cfg_.VehicleHeight = 1.5;
        cfg_.HeadingPersistency = 0;
        cfg_.PHMaxHistPoints = 23;
        cfg_.BSMTrackingErrorUserPriority = 3;
        world_ = reinterpret_cast<OssGlobal *>(ctx_.oss_world);
        ctx_.mgmt.facility_state = FACILITY_STATE_OPERATIONAL;
        ctx_.mgmt.lib.sock = -1;
        ctx_.pos_fd = ctx_.veh_fd = -1;
        pos_.rec = &p_;
        ctx_.pos_sub = &pos_;
        ctx_.veh_sub = &veh_;
        qv2x_pvdp_init_veh_nav(&veh_.rec);
        p_.fix_mode = 3;
        p_.latitude = 39.9;
        p_.longitude = 116.4;
        p_.altitude = 50;
        p_.heading = 0;
        p_.gnss_status = 0x03;
        path_history_prediction_init(&ctx_.ph_pp, &cfg_);
        ctx_.ph_pp.pp.interval_s = 0.1;
        dcc_init(&ctx_.dcc, &cfg_);
    }
    void TearDown() override
    {
        rv_list_free(&ctx_);
        path_history_prediction_deinit(&ctx_.ph_pp);
        Facility::TearDown();
    }
    void now_fix() { p_.utc_time = get_time_ms() / 1000.0; }
    // n remote vehicles within 100 m of the host, each heard once
    void hear(int n)
    {
        for (int i = 0; i < n; i++) {
            rv_record r{};
            r.msgCnt = 1;
            uint32_t id[2] = {0xC0DE0000u + (uint32_t)i, (uint32_t)i * 7u};
            memcpy(r.id, id, 8);
            r.secMark = (uint16_t)(get_time_ms() % 60000u);
            r.lat = p_.latitude + 0.0005 * std::sin(i);
            r.lon = p_.longitude + 0.0005 * std::cos(i);
            ASSERT_NE(rv_list_update(&ctx_, &r, 0), nullptr);
        }
    }
    int frames(fake_dsmpd_frame *out, int max) { return fake_dsmpd_frames(dsmpd_, out, max); }
    OssGlobal *world_ = nullptr;
    pos_sub pos_{};
    veh_sub veh_{};
    pvdp_pos_data p_{};
};

TEST_F(DccSched, TwoHundredVehiclesRaiseTheIntervalToTheMaximum)
{
    cfg_.vPERRange = 100; // the others count only when the host's own position is taken right
    now_fix();
    bsmd_dcc_tick(&ctx_, 100); // first tick sends at once
    EXPECT_EQ(ctx_.dcc.max_ITT, 100u);
    EXPECT_EQ(ctx_.tx_next_time - ctx_.tx_prev_time, 100u);
    hear(200);
    ctx_.per_calc_time = 0; // a PER round is due
    uint32_t prev = 0;
    for (int i = 0; i < 80; i++) {
        now_fix();
        bsmd_dcc_tick(&ctx_, 100);
        EXPECT_GE(ctx_.dcc.max_ITT, prev);
        prev = ctx_.dcc.max_ITT;
    }
    EXPECT_EQ(ctx_.rv_in_range, 200u);
    EXPECT_EQ(ctx_.dcc.max_ITT, 600u);
    EXPECT_GT(ctx_.dcc.vehDen, 150.0);
    bsmd_dcc_transmit(&ctx_, BSM_TX_SEND_ONLY);
    EXPECT_EQ(ctx_.tx_next_time - ctx_.tx_prev_time, 600u);
    fake_dsmpd_frame f[4];
    EXPECT_TRUE(v2x_test::wait_for([&] { return frames(f, 4) >= 2; }));
}

// Under congestion with max-ITT rounding, a tick sends at once when the next transmit time is
// less than one interval away (rounding 1) or at most half of one (rounding 2), and otherwise
// only forwards. The tick reads the clock itself: a try counts only when the delta it logged is
// the one meant (a millisecond may pass between the test's read and its own).
TEST_F(DccSched, MaxIttRoundingSendsOnlyWithinItsBound)
{
    hear(200);
    ctx_.dcc.uniform = +[] { return 0.5; }; // no early BSM for a tracking error
    const int64_t iv = cfg_.BSMTxInterval_ms;
    const struct {
        int rounding;
        int64_t delta;
        bool send;
    } cases[] = {{1, iv - 1, true}, {1, iv, false}, {2, iv / 2, true}, {2, iv / 2 + 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rounding " << c.rounding << ", due in " << c.delta << " ms");
        cfg_.cv2xMaxITTRounding = c.rounding;
        bool tried = false;
        for (int attempt = 0; attempt < 100 && !tried; attempt++) {
            now_fix();
            ctx_.tx_next_time = get_time_ms() + static_cast<uint64_t>(c.delta);
            // the last BSM one max-ITT (600 ms at this density) before: the next time stands
            const uint64_t prev = ctx_.tx_prev_time = ctx_.tx_next_time - 600;
            logged_.clear();
            bsmd_dcc_tick(&ctx_, 100);
            ASSERT_EQ(ctx_.dcc.max_ITT, 600u);
            long long delta = -1;
            for (const auto &l : logged_)
                sscanf(l.c_str(), "Vehicle density > vDensityCoefficient, delta_for_tx %lld", &delta);
            if (delta != c.delta)
                continue;
            tried = true;
            EXPECT_EQ(ctx_.tx_prev_time != prev, c.send);
        }
        EXPECT_TRUE(tried);
    }
}

TEST_F(DccSched, InjectedTrackingErrorSendsEarlyWithItsPriority)
{
    hear(200);
    now_fix();
    bsmd_dcc_tick(&ctx_, 100); // sends; the remote picture is the host at rest here
    for (int i = 0; i < 5; i++) {
        now_fix();
        bsmd_dcc_tick(&ctx_, 100); // no drift: no early BSM
    }
    EXPECT_NE(ctx_.dcc.decision, (uint32_t)DCC_TX_DECISION_DYNAMICS);
    static fake_dsmpd_frame f[16];
    ASSERT_TRUE(v2x_test::wait_for([&] { return frames(f, 16) == 1; }));
    EXPECT_EQ(f[0].priority, 5u);

    p_.latitude += 1.0 / 111000.0; // the host is now a metre from where the others think it is
    now_fix();
    bsmd_dcc_tick(&ctx_, 100);
    EXPECT_EQ(ctx_.dcc.decision, (uint32_t)DCC_TX_DECISION_DYNAMICS);
    EXPECT_GT(ctx_.dcc.trackingErr, 0.9);
    EXPECT_TRUE(said("DCC: DCC_TX_DECISION_DYNAMICS"));
    ASSERT_TRUE(v2x_test::wait_for([&] { return frames(f, 16) == 2; }));
    EXPECT_EQ(f[1].priority, 3u);
}

TEST_F(DccSched, LiveBsmsCarryPathHistoryAndPrediction)
{
    std::vector<std::string> req, expect;
    double x = 0, y = 0, h = 0;
    int max_crumbs = 0;
    for (int i = 0; i < 400; i++) {
        // 10 m/s on a circle of 20 m radius, turning right
        double yaw = 10.0 / 20.0 * 180 / M_PI;
        h = std::fmod(h + yaw * 0.1, 360.0);
        x += std::sin(h * M_PI / 180);
        y += std::cos(h * M_PI / 180);
        p_.latitude = 39.9 + y / 111000.0;
        p_.longitude = 116.4 + x / (111000.0 * std::cos(39.9 * M_PI / 180));
        p_.heading = h;
        p_.speed = 10;
        p_.yaw_rate = yaw;
        p_.utc_time = 1700000000.0 + i * 0.1;
        auto *f = static_cast<MessageFrame_t *>(ossGetInitializedMemory(world_, sizeof(MessageFrame_t)));
        f->present = MessageFrame_PR_bsmFrame;
        ASSERT_EQ(datasource_fill_bsm(&ctx_, &f->choice.bsmFrame), 0);
        const VehicleSafetyExtensions_t *ext = f->choice.bsmFrame.safetyExt;
        ASSERT_NE(ext, nullptr);
        ASSERT_NE(ext->pathHistory, nullptr);
        ASSERT_NE(ext->pathPrediction, nullptr);
        int n = ext->pathHistory->crumbData.list.count;
        EXPECT_GE(n, 1);
        EXPECT_LE(n, 23);
        max_crumbs = std::max(max_crumbs, n);
        EXPECT_NEAR(ext->pathPrediction->radiusOfCurve, 200, 1); // 20 m in units of 10 cm
        ASSERT_NE(ext->pathHistory->currGNSSstatus, nullptr);
        EXPECT_EQ(ext->pathHistory->currGNSSstatus->buf[0], 0xC0); // bits 0 and 1
        if (i % 20 == 19) {
            uint8_t buf[2048];
            OssBuf out{sizeof buf, buf};
            ASSERT_EQ(ossEncode(world_, MessageFrame_PDU, f, &out), 0) << ossGetErrMsg(world_);
            char text[8192];
            bsm_dump(f, text, sizeof text);
            req.push_back("dump " + xcheck::hex(buf, (size_t)out.length));
            expect.push_back(std::string("ok ") + text);
        }
        ossFreePDU(world_, MessageFrame_PDU, f);
    }
    EXPECT_EQ(max_crumbs, 23);
    auto ans = xcheck::run(req);
    ASSERT_EQ(ans.size(), req.size());
    for (size_t i = 0; i < ans.size(); i++)
        EXPECT_EQ(ans[i], expect[i]);
}

TEST_F(DccSched, HistoryPointOutOfOffsetRangeIsDropped)
{
    auto *f = static_cast<MessageFrame_t *>(ossGetInitializedMemory(world_, sizeof(MessageFrame_t)));
    f->present = MessageFrame_PR_bsmFrame;
    p_.utc_time = 1700000000.0;
    ASSERT_EQ(fill_bsm_ph_live(&ctx_, &f->choice.bsmFrame), 0);
    ASSERT_NE(f->choice.bsmFrame.safetyExt, nullptr);
    EXPECT_EQ(f->choice.bsmFrame.safetyExt->pathHistory->crumbData.list.count, 1);
    ossFreePDU(world_, MessageFrame_PDU, f);

    f = static_cast<MessageFrame_t *>(ossGetInitializedMemory(world_, sizeof(MessageFrame_t)));
    f->present = MessageFrame_PR_bsmFrame;
    p_.latitude += 1.0; // 1 degree away: no offset form holds the old point
    p_.utc_time += 30;
    ASSERT_EQ(fill_bsm_ph_live(&ctx_, &f->choice.bsmFrame), 0);
    EXPECT_EQ(f->choice.bsmFrame.safetyExt, nullptr);
    EXPECT_TRUE(said("Invalid LAT/LONG offset"));
    ossFreePDU(world_, MessageFrame_PDU, f);
}

} // namespace
