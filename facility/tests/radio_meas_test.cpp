#include "bsm_tx.h"
#include "eloop.h"
#include "facility_fixture.hpp"
#include "facility_mgmt.h"
#include "fake_mgmtsrv.h"
#include "fake_radio_meas.h"
#include "qos_report.h"
#include "radio_meas.h"

#include <cmath>
#include <functional>
#include <string>

namespace {

class RadioMeas : public fac_test::Facility {
protected:
    void SetUp() override
    {
        Facility::SetUp();
        snprintf(ctx_.run_dir, sizeof ctx_.run_dir, "%s", dir_.path().c_str());
        ctx_.mgmt.lib.sock = -1;
        eloop_init();
    }
    void TearDown() override
    {
        facility_rm_deinit(&ctx_);
        fake_rm_stop(pub_);
        eloop_destroy();
        Facility::TearDown();
    }
    // Runs the loop, publishing with send every 5 ms until done() or 5 s passed.
    bool publish_until(const std::function<void()> &send, const std::function<bool()> &done)
    {
        struct Tick {
            std::function<void()> send;
            std::function<bool()> done;
            int left;
            static void fire(void *, void *user)
            {
                auto *t = static_cast<Tick *>(user);
                if (t->done() || --t->left <= 0) {
                    eloop_terminate();
                    return;
                }
                t->send();
                eloop_register_timeout(0, 5000, fire, nullptr, t);
            }
        } tick{send, done, 1000};
        eloop_register_timeout(0, 1000, Tick::fire, nullptr, &tick);
        eloop_run();
        return done();
    }
    fake_rm *pub_ = nullptr;
};

TEST_F(RadioMeas, CbrInPercentReachesTheDaemonAsAFraction)
{
    pub_ = fake_rm_start(ctx_.run_dir);
    ASSERT_NE(pub_, nullptr);
    ASSERT_EQ(facility_rm_init(&ctx_), 0);
    ASSERT_TRUE(publish_until([&] { fake_rm_send_cbr(pub_, 35.5f); }, [&] { return ctx_.cbr != 0.0f; }));
    EXPECT_FLOAT_EQ(ctx_.cbr, 0.355f);
    EXPECT_TRUE(fac_test::logged("CBR 0.355000\n"));
}

TEST_F(RadioMeas, GrantsMoveTheTransmitTickOnlyWithJitterMitigation)
{
    pub_ = fake_rm_start(ctx_.run_dir);
    cfg_.EnableJitterMitigation = 1;
    cfg_.JitterMitigationGrantThreshold = 5;
    ASSERT_EQ(facility_rm_init(&ctx_), 0);
    // a grant 2 s ahead, so that it is still ahead when it arrives on a busy machine
    const uint64_t grant_ms = get_time_ms() + 2000;
    auto moved = [&] { return ctx_.next_sched != 0; };
    ASSERT_TRUE(publish_until([&] { fake_rm_send_grant(pub_, grant_ms * 1000000u + 999999u); }, moved));
    auto r = fac_test::grant_reading(fac_test::log_lines());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->grant, grant_ms);
    ASSERT_GT(r->lead(), 5);
    // the tick goes just before the grant (the threshold, 5 ms), on the monotonic clock read with
    // the wall clock when the grant arrived
    EXPECT_EQ(static_cast<int64_t>(ctx_.next_sched), static_cast<int64_t>(r->mono) + r->lead() - 5);

    // without jitter mitigation no grant is subscribed, and one that arrives anyway is ignored
    facility_rm_deinit(&ctx_);
    eloop_destroy(); // a fresh loop: the first run ended with a terminate
    eloop_init();
    cfg_.EnableJitterMitigation = 0;
    ctx_.next_sched = 0;
    fac_test::log_lines().clear();
    ASSERT_EQ(facility_rm_init(&ctx_), 0);
    publish_until(
        [&] {
            fake_rm_send_grant(pub_, (get_time_ms() + 50) * 1000000u);
            fake_rm_send_cbr(pub_, 12.0f);
        },
        [&] { return ctx_.cbr == 0.12f; });
    EXPECT_FLOAT_EQ(ctx_.cbr, 0.12f);
    EXPECT_EQ(ctx_.next_sched, 0u);
    EXPECT_FALSE(fac_test::logged("OTA grant"));
}

// QoS check times: each test its own range, since the once-a-second check time is process-wide
uint64_t base_ms = 1000000;

class Qos : public fac_test::Facility {
protected:
    void SetUp() override
    {
        Facility::SetUp();
        dcc_init(&ctx_.dcc, &cfg_);
        ctx_.mgmt.lib.sock = -1;
        base_ms += 1000000;
        t_ = base_ms;
    }
    int check(uint64_t dt_ms) { return qos_report_check(&ctx_, t_ += dt_ms); }
    uint64_t t_;
};

TEST_F(Qos, IndicationLayout)
{
    ctx_.cbr = 0.25f;
    ctx_.dcc.per = 0.125;
    ctx_.mgmt.stats.rv_count = 7;
    ctx_.rv_in_range = 5;
    uint8_t m[QOS_INDICATION_LEN];
    qos_build_indication(&ctx_, m);
    EXPECT_EQ(m[0], 0x04);
    EXPECT_EQ(m[1], 0x08);
    uint16_t len, list, range;
    double cbr, per;
    memcpy(&len, m + 2, 2);
    memcpy(&cbr, m + 4, 8);
    memcpy(&per, m + 12, 8);
    memcpy(&list, m + 20, 2);
    memcpy(&range, m + 22, 2);
    EXPECT_EQ(len, 24);
    EXPECT_EQ(cbr, 0.25);
    EXPECT_EQ(per, 0.125);
    EXPECT_EQ(list, 7);
    EXPECT_EQ(range, 5);
    EXPECT_EQ(ctx_.qos_cbr, 0.25); // now the last reported values
    EXPECT_EQ(ctx_.qos_rv_in_list, 7);
}

TEST_F(Qos, ThresholdsAndOnceASecond)
{
    cfg_.DeltaCBR = 0.01;
    cfg_.DeltaPER = 2;
    cfg_.DeltaInRangeCount = 3;
    cfg_.DeltaTotalCount = 5;
    EXPECT_EQ(check(0), 0); // nothing moved
    ctx_.cbr = 0.005f;
    EXPECT_EQ(check(100), 0);
    ctx_.cbr = 0.0101f;
    EXPECT_EQ(check(100), 1); // CBR is checked on every tick
    EXPECT_EQ(check(100), 0);

    ctx_.dcc.per = 0.019;
    EXPECT_EQ(check(1000), 0);
    ctx_.dcc.per = 0.021; // 2.1 points
    EXPECT_EQ(check(100), 0) << "PER is checked at most once a second";
    EXPECT_EQ(check(900), 1);
    ctx_.dcc.per = 0.0; // a fall counts the same
    EXPECT_EQ(check(1000), 1);

    ctx_.rv_in_range = 2;
    EXPECT_EQ(check(1000), 0);
    ctx_.rv_in_range = 3;
    EXPECT_EQ(check(1000), 1);
    ctx_.mgmt.stats.rv_count = 4;
    EXPECT_EQ(check(1000), 0);
    ctx_.mgmt.stats.rv_count = 5;
    EXPECT_EQ(check(1000), 1);
    ctx_.mgmt.stats.rv_count = 0;
    EXPECT_EQ(check(1000), 1);
}

// The QoS timer, started once, re-arms itself at the data source's interval (a CBR change is
// reported by a later firing, twice over), and stops for good when the interval becomes 0 or
// simulation timing is in force: its pending firing is the last (timers run in order of their due
// times, so it comes before the end of the run) and a later CBR change is never reported.
TEST_F(Qos, TimerLivesAtTheIntervalUntilItStopsForGood)
{
    for (const char *stop : {"interval 0", "simulation timing"}) {
        SCOPED_TRACE(stop);
        eloop_init();
        cfg_.BSMTxInterval_ms = 20;
        cfg_.DeltaCBR = 0.01;
        ctx_.sim_t = 0;
        ctx_.cbr = 0.0f;
        ctx_.qos_cbr = 0.0;
        qos_report_timer(nullptr, &ctx_);
        struct Script {
            bsmd_ctx *ctx;
            facility_config *cfg;
            const char *stop;
            int phase = 0;
            int left = 2500; // 5 s at most
            static void tick(void *, void *user)
            {
                auto *s = static_cast<Script *>(user);
                bsmd_ctx &c = *s->ctx;
                if (--s->left <= 0) {
                    eloop_terminate();
                    return;
                }
                if (s->phase == 0) {
                    c.cbr = 0.5f;
                    s->phase = 1;
                } else if (s->phase == 1 && c.qos_cbr == 0.5) {
                    c.cbr = 0.25f;
                    s->phase = 2;
                } else if (s->phase == 2 && c.qos_cbr == 0.25) {
                    if (std::string(s->stop) == "interval 0")
                        s->cfg->BSMTxInterval_ms = 0;
                    else
                        c.sim_t = 1;
                    c.cbr = 0.75f; // after the stop: never reported
                    s->phase = 3;
                    eloop_register_timeout(0, 100000, [](void *, void *) { eloop_terminate(); }, nullptr, nullptr);
                    return;
                }
                eloop_register_timeout(0, 2000, tick, nullptr, s);
            }
        } script{&ctx_, &cfg_, stop};
        eloop_register_timeout(0, 2000, Script::tick, nullptr, &script);
        eloop_run();
        EXPECT_EQ(script.phase, 3) << "both changes reported by the running timer";
        EXPECT_EQ(eloop_cancel_timeout(qos_report_timer, nullptr, &ctx_), 0) << "not armed any more";
        EXPECT_EQ(ctx_.qos_cbr, 0.25);
        eloop_destroy();
    }
}

TEST_F(Qos, IndicationReachesTheManagementServer)
{
    snprintf(ctx_.run_dir, sizeof ctx_.run_dir, "%s", dir_.path().c_str());
    eloop_init();
    fake_mgmtsrv *srv = fake_mgmtsrv_start(ctx_.run_dir, "qv2x_mgmt_srv.sock", "nex_fac_srv.sock", 0);
    ASSERT_NE(srv, nullptr);
    ASSERT_EQ(facility_init_mgmt(&ctx_.mgmt, &ctx_), 0);
    cfg_.DeltaCBR = 0.01;
    ctx_.cbr = 0.355f;
    ctx_.mgmt.stats.rv_count = 200;
    EXPECT_EQ(check(0), 1);
    fake_mgmt_ind ind[16];
    auto qos_seen = [&] {
        int n = fake_mgmtsrv_indications(srv, ind, 16);
        for (int i = 0; i < n; i++)
            if (ind[i].len == QOS_INDICATION_LEN && ind[i].bytes[0] == 0x04 && ind[i].bytes[1] == 0x08)
                return i + 1;
        return 0;
    };
    ASSERT_TRUE(v2x_test::wait_for([&] { return qos_seen() > 0; }));
    const fake_mgmt_ind &q = ind[qos_seen() - 1];
    double cbr;
    uint16_t list;
    memcpy(&cbr, q.bytes + 4, 8);
    memcpy(&list, q.bytes + 20, 2);
    EXPECT_FLOAT_EQ((float)cbr, 0.355f);
    EXPECT_EQ(list, 200);
    facility_deinit_mgmt(&ctx_.mgmt);
    fake_mgmtsrv_stop(srv);
    eloop_destroy();
}

} // namespace
