// Position and vehicle records as the subscriptions receive them from the fake PVDP server: the
// fix and mandatory-field checks with their reports to the fake management server, event triggers
// on rising flags only, and the leap-second window.
#include "bsm_tx.h"
#include "eloop.h"
#include "facility_fixture.hpp"
#include "facility_main.h"
#include "facility_mgmt.h"
#include "fake_mgmtsrv.h"
#include "pvdp_fake.h"
#include "pvdp_sub.h"
#include "qv2x_util.h"

#include <poll.h>

#include <algorithm>

namespace {

using fac_test::log_lines;

int count_logged(const std::string &text)
{
    return static_cast<int>(std::count_if(log_lines().begin(), log_lines().end(),
                                          [&](const std::string &l) { return l.find(text) != std::string::npos; }));
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

class PvdpSub : public fac_test::Facility {
protected:
    void SetUp() override
    {
        Facility::SetUp();
        snprintf(ctx_.run_dir, sizeof ctx_.run_dir, "%s", dir_.path().c_str());
        ctx_.pos_fd = ctx_.veh_fd = -1;
        ASSERT_EQ(eloop_init(), 0);
        pvdp_ = pvdp_fake_open(ctx_.run_dir);
        ASSERT_NE(pvdp_, nullptr);
        mgmt_ = fake_mgmtsrv_start(ctx_.run_dir, "qv2x_mgmt_srv.sock", "nex_fac_srv.sock", 0);
        ASSERT_NE(mgmt_, nullptr);
        ASSERT_EQ(facility_init_mgmt(&ctx_.mgmt, &ctx_), 0);
        ASSERT_EQ(pos_data_init(&ctx_), 0);
        ASSERT_EQ(veh_data_init(&ctx_), 0);
        ASSERT_TRUE(v2x_test::wait_for([&] {
            pvdp_fake_service(pvdp_, 10);
            return pvdp_fake_subscribers(pvdp_, PVDP_KIND_POSITION) == 1 &&
                   pvdp_fake_subscribers(pvdp_, PVDP_KIND_VEHICLE) == 1;
        }));
        pos_.fix_mode = 3;
        pos_.latitude = 39.9;
        pos_.longitude = 116.4;
        pos_.altitude = 50.0;
        pos_.speed = 10.0;
        mark_ = indications();
    }
    void TearDown() override
    {
        veh_data_deinit(&ctx_);
        pos_data_deinit(&ctx_);
        ctx_.mgmt.mgmt_state = MGMT_STATE_STOPPED; // no final indication
        facility_deinit_mgmt(&ctx_.mgmt);
        fake_mgmtsrv_stop(mgmt_);
        pvdp_fake_close(pvdp_);
        eloop_destroy();
        Facility::TearDown();
    }

    // Publishes a record and hands it to the subscription's read callback.
    void position(const pvdp_pos_data &rec)
    {
        ASSERT_EQ(pvdp_fake_publish(pvdp_, PVDP_KIND_POSITION, &rec, sizeof rec), 1);
        ASSERT_TRUE(v2x_test::wait_for([&] { return readable(ctx_.pos_fd); }));
        pos_data_recv(ctx_.pos_fd, nullptr, &ctx_);
    }
    void vehicle(uint16_t event_flags)
    {
        pvdp_veh_data rec{};
        rec.event_flags = event_flags;
        ASSERT_EQ(pvdp_fake_publish(pvdp_, PVDP_KIND_VEHICLE, &rec, sizeof rec), 1);
        ASSERT_TRUE(v2x_test::wait_for([&] { return readable(ctx_.veh_fd); }));
        veh_data_recv(ctx_.veh_fd, nullptr, &ctx_);
    }

    // Codes of the state and error indications the management server has received.
    std::vector<int> indications()
    {
        fake_mgmt_ind ind[64];
        int n = std::min(fake_mgmtsrv_indications(mgmt_, ind, 64), 64);
        std::vector<int> codes;
        for (int i = 0; i < n; i++)
            if (fake_mgmt_ind_code(&ind[i]) >= 0)
                codes.push_back(fake_mgmt_ind_code(&ind[i]));
        return codes;
    }
    // The reports since the last call. A marker indication sent after them shows that everything
    // sent before it has arrived (one socket, in order).
    std::vector<int> reports()
    {
        const int marker = 0xBEEF;
        mgmt_send_indication(&ctx_.mgmt, marker);
        std::vector<int> all;
        EXPECT_TRUE(v2x_test::wait_for([&] {
            all = indications();
            return all.size() > mark_.size() && all.back() == marker;
        }));
        std::vector<int> since(all.begin() + static_cast<long>(std::min(mark_.size(), all.size())), all.end());
        mark_ = all;
        if (!since.empty())
            since.pop_back(); // the marker
        return since;
    }

    pvdp_fake *pvdp_ = nullptr;
    fake_mgmtsrv *mgmt_ = nullptr;
    pvdp_pos_data pos_{};
    std::vector<int> mark_;
};

TEST_F(PvdpSub, FixAndMandatoryFieldsAreCheckedAndReported)
{
    pvdp_pos_data p = pos_;
    p.fix_mode = 2;
    position(p);
    EXPECT_TRUE(fac_test::logged("3D GNSS fix not received "));
    EXPECT_EQ(ctx_.pos_sub->rec->fix_mode, 2) << "a 2-D fix stays for the fills";
    EXPECT_EQ(reports(), std::vector<int>{82});

    // the first invalid mandatory field decides, and the record is disabled
    p = pos_;
    p.latitude = PVDP_LAT_INVALID;
    p.speed = PVDP_SPEED_INVALID;
    log_lines().clear();
    position(p);
    EXPECT_TRUE(fac_test::logged("Invalid value for mandatory BSM data element LATITUDE"));
    EXPECT_FALSE(fac_test::logged("element SPEED"));
    EXPECT_TRUE(fac_test::logged("BSM Generation failed, mandatory parameter missing"));
    EXPECT_EQ(ctx_.pos_sub->rec->fix_mode, 1);
    EXPECT_EQ(reports(), std::vector<int>{83});
    struct {
        const char *name;
        double pvdp_pos_data::*field;
        double invalid;
    } fields[] = {{"LONGITUDE", &pvdp_pos_data::longitude, PVDP_LON_INVALID},
                  {"ELEVATION", &pvdp_pos_data::altitude, PVDP_ALT_INVALID},
                  {"SPEED", &pvdp_pos_data::speed, PVDP_SPEED_INVALID}};
    for (const auto &f : fields) {
        p = pos_;
        p.*f.field = f.invalid;
        position(p);
        EXPECT_TRUE(fac_test::logged(std::string("mandatory BSM data element ") + f.name));
        EXPECT_EQ(ctx_.pos_sub->rec->fix_mode, 1) << f.name;
    }
    EXPECT_EQ(reports(), (std::vector<int>{83, 83, 83}));

    // a valid record reports "no error" only outside the operational facility state
    position(pos_);
    EXPECT_EQ(ctx_.pos_sub->rec->fix_mode, 3);
    EXPECT_EQ(reports(), std::vector<int>{});
    ctx_.mgmt.facility_state = FACILITY_STATE_STANDBY_OP;
    position(pos_);
    EXPECT_EQ(reports(), std::vector<int>{0});
}

// Management state 1 suppresses every report, facility state 3 the missing fix, and only
// management state 4 reports a missing mandatory field.
TEST_F(PvdpSub, StatesKeepReportsToWhereTheServerExpectsThem)
{
    pvdp_pos_data no_fix = pos_, bad = pos_;
    no_fix.fix_mode = 2;
    bad.altitude = PVDP_ALT_INVALID;
    ctx_.mgmt.mgmt_state = MGMT_STATE_FAILED;
    ctx_.mgmt.facility_state = FACILITY_STATE_STANDBY_OP;
    position(no_fix);
    position(bad);
    position(pos_);
    EXPECT_EQ(reports(), std::vector<int>{});
    ctx_.mgmt.mgmt_state = MGMT_STATE_STANDBY_NO_OP;
    position(no_fix); // facility state 3: no 82
    position(bad);    // management state 3: no 83
    EXPECT_EQ(ctx_.pos_sub->rec->fix_mode, 1) << "still disabled";
    position(pos_); // facility state 3: 0
    EXPECT_EQ(reports(), std::vector<int>{0});
    ctx_.mgmt.facility_state = FACILITY_STATE_OPERATIONAL;
    position(no_fix);
    EXPECT_EQ(reports(), std::vector<int>{82});
}

TEST_F(PvdpSub, HardBrakingTriggersOnceWhileItLasts)
{
    const char *trigger = " Triggering event(Evt HrdBrk) based BSM transmission";
    pvdp_pos_data p = pos_;
    p.accel_long = -3.92; // the bound itself is not hard braking
    position(p);
    EXPECT_EQ(ctx_.pos_sub->event_mask, 0u);
    EXPECT_EQ(ctx_.event_active, 0);
    p.accel_long = -4.0;
    for (int i = 0; i < 3; i++) {
        position(p);
        EXPECT_EQ(ctx_.pos_sub->event_mask, POS_EVENT_HARD_BRAKE);
        EXPECT_EQ(ctx_.event_active, 1);
    }
    EXPECT_EQ(count_logged(trigger), 1);
    // the vehicle data still reports an event: braking ends, the event goes on
    vehicle(1u << 15);
    p.accel_long = -1.0;
    position(p);
    EXPECT_EQ(ctx_.pos_sub->hard_brake, 0u);
    EXPECT_EQ(ctx_.event_active, 1);
    vehicle(0);
    EXPECT_EQ(ctx_.event_active, 0);
    p.accel_long = -4.5;
    position(p);
    EXPECT_EQ(count_logged(trigger), 2) << "braking again triggers again";
}

TEST_F(PvdpSub, VehicleFlagsTriggerWhenTheyRise)
{
    const char *hazard = " Triggering event(1) based BSM transmission";
    for (int i = 0; i < 2; i++)
        vehicle(1u << 15);
    EXPECT_EQ(count_logged(hazard), 1) << "a flag that stays set triggers once";
    EXPECT_EQ(ctx_.veh_sub->event_mask, 1u);
    vehicle(0);
    EXPECT_EQ(ctx_.event_active, 0);
    vehicle(1u << 15);
    EXPECT_EQ(count_logged(hazard), 2) << "after it fell";
    EXPECT_EQ(ctx_.event_active, 1);

    // flat tire and ABS rising together: one trigger, mask 2
    vehicle(0);
    log_lines().clear();
    vehicle((1u << 5) | (1u << 13));
    EXPECT_EQ(count_logged(" Triggering event("), 1);
    EXPECT_EQ(count_logged(" Triggering event(2) based BSM transmission"), 1);

    // wipers changed, stop-line violation and the reserved flag are not watched; the event ends
    // when the position data shows none either
    log_lines().clear();
    vehicle((1u << 6) | (1u << 14) | (1u << 9));
    EXPECT_EQ(count_logged(" Triggering event("), 0);
    EXPECT_EQ(ctx_.veh_sub->event_mask, 0u);
    EXPECT_EQ(ctx_.event_active, 0);
}

// A rising vehicle event pulls the pending transmit tick forward (the scheduler starts the rhythm
// again from the event BSM) once the start-up has registered the transmit side's entry points;
// before that it only marks the event.
TEST_F(PvdpSub, VehicleEventPullsThePendingTickForward)
{
    const uint16_t hazard = 1u << 15;
    for (bool wired : {false, true}) {
        SCOPED_TRACE(wired);
        if (wired)
            facility_register_entry_points(&ctx_);
        ctx_.next_sched = 12345;
        ASSERT_EQ(eloop_register_timeout(10, 0, bsmd_tx_timeout, nullptr, &ctx_), 0);
        vehicle(hazard);
        EXPECT_EQ(ctx_.event_active, 1);
        EXPECT_EQ(ctx_.next_sched, wired ? 0u : 12345u);
        EXPECT_EQ(eloop_cancel_timeout(bsmd_tx_timeout, nullptr, &ctx_), 1) << "one tick stays pending";
        vehicle(0);
    }
}

// The announced leap second opens a window at its time, neither earlier nor later, and closes it
// one second after it opened. Probes on the same loop watch the window: timers run in the order
// they are due however late the loop runs, so a busy machine moves no probe across an edge. The
// probes around the opening are set from the announced time, those around the closing from the
// time the window opened. A new time while one is pending arms a second timer, so a time two
// hours ahead stays pending meanwhile (firing it early would open the window too soon).
// Announcing the same time again, or a time already past, arms nothing.
TEST_F(PvdpSub, LeapSecondWindowOpensAtTheAnnouncedTimeForOneSecond)
{
    pvdp_pos_data p = pos_;
    p.leap_second_time = qv2x_get_utc_time() / 1000.0 + 7200.0;
    position(p);
    const double announced_ms = qv2x_get_utc_time() + 1000.0;
    p.leap_second_time = announced_ms / 1000.0;
    position(p);
    EXPECT_EQ(ctx_.leap_second_start, 0u);

    struct Probe {
        bsmd_ctx *ctx;
        Probe *closing = nullptr; // armed from the opening time: [0] still open, [1] closed
        bool last = false;
        uint64_t seen = 0, at = 0;
        bool ran = false;
        static void arm(Probe *pr, uint64_t due_mono_ms)
        {
            const uint64_t now = get_monotonic_time_ms();
            eloop_register_timeout(0, due_mono_ms > now ? static_cast<unsigned>(due_mono_ms - now) * 1000u : 0, run,
                                   nullptr, pr);
        }
        static void run(void *, void *user)
        {
            auto *pr = static_cast<Probe *>(user);
            pr->seen = pr->ctx->leap_second_start;
            pr->at = get_monotonic_time_ms();
            pr->ran = true;
            if (pr->closing && pr->seen) {
                arm(&pr->closing[0], pr->seen + 900);
                arm(&pr->closing[1], pr->seen + 1100);
            }
            if (pr->last || (pr->closing && !pr->seen))
                eloop_terminate();
        }
    };
    Probe closing[2] = {{&ctx_}, {&ctx_, nullptr, true}};
    Probe before{&ctx_}, after{&ctx_, closing};
    const struct {
        Probe *probe;
        int offset_ms; // from the announced time
    } opening[] = {{&before, -100}, {&after, 100}};
    for (auto &o : opening) {
        const double delay_ms = announced_ms + o.offset_ms - qv2x_get_utc_time();
        ASSERT_GT(delay_ms, 0) << "the machine took a second to get here";
        ASSERT_EQ(eloop_register_timeout(0, static_cast<unsigned>(delay_ms * 1000.0), Probe::run, nullptr, o.probe),
                  0);
    }
    eloop_run();
    ASSERT_TRUE(before.ran && after.ran);
    EXPECT_EQ(before.seen, 0u) << "not before the announced time";
    ASSERT_NE(after.seen, 0u) << "open 100 ms after it";
    EXPECT_GE(after.seen, before.at) << "opened after the probe before it";
    EXPECT_LE(after.seen, after.at) << "and stamped when it opened";
    ASSERT_TRUE(closing[0].ran && closing[1].ran);
    EXPECT_EQ(closing[0].seen, after.seen) << "still open 900 ms after it opened";
    EXPECT_EQ(closing[1].seen, 0u) << "closed 1100 ms after it opened";
    EXPECT_EQ(eloop_cancel_timeout(start_leap_second, nullptr, &ctx_), 1) << "two hours ahead: still pending";

    position(p); // the same time again
    EXPECT_EQ(eloop_cancel_timeout(start_leap_second, nullptr, &ctx_), 0);
    p.leap_second_time -= 10.0; // a time already past
    position(p);
    EXPECT_EQ(eloop_cancel_timeout(start_leap_second, nullptr, &ctx_), 0);
    EXPECT_EQ(ctx_.leap_second_start, 0u);
}

} // namespace
