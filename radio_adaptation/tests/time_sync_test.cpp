// Time synchronisation: state machine driven by the status socket and the DSP notifications,
// the listener's socket, the exports and the non-drifting sleep.
#include "qv2x_radio.h"
#include "radio_hooks.h"
#include "radio_sdk_sim.h"
#include "radio_sdk_testing.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

enum { SYNC_LOSS = 0, PPS_LOCK = 1, PPS_LOCKED_IN_DSP = 2, TIME_SYNCED = 3, HOLD_OVER = 4 };

using simradio_testing::send_datagram;
using simradio_testing::wait_for;

class TimeSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        simradio_reset();
        char tmpl[] = "/tmp/qv2x_tsync_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_ = dir_ + "/t_sync.sock";
        setenv("QV2X_TSYNC_SOCKET", sock_.c_str(), 1);
        ASSERT_EQ(ddm_service_get(nullptr, &ddm_), SDK_RC_OK);
    }
    void TearDown() override
    {
        EXPECT_EQ(time_sync_deinit(), 0);
        simradio_reset();
        fs::remove_all(dir_);
    }
    void status(uint8_t byte)
    {
        ASSERT_TRUE(wait_for([&] { return fs::exists(sock_); }));
        ASSERT_TRUE(send_datagram(sock_, &byte, 1));
    }
    bool reaches(int state, std::chrono::milliseconds limit = 5000ms)
    {
        return wait_for([&] { return hook_time_sync_state() == state; }, limit);
    }
    std::string dir_, sock_;
    ddm_service_t *ddm_ = nullptr;
};

TEST_F(TimeSync, ReadyByteSynchronisesAndNotReadyByteHoldsOver)
{
    uint32_t st = 0;
    EXPECT_EQ(time_sync_status_get(&st), 0);
    EXPECT_EQ(st, 1u);  // before init
    ASSERT_EQ(time_sync_init(ddm_), 0);
    EXPECT_EQ(time_sync_init(ddm_), 7);
    status(1);
    ASSERT_TRUE(reaches(TIME_SYNCED));
    EXPECT_EQ(time_sync_status_get(&st), 0);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(simradio_pps_validity(), 1);
    EXPECT_EQ(simradio_calls("ddm_tsf_set"), 1u);
    char name[32];
    EXPECT_EQ(time_sync_state_str_get(name, sizeof name), 0);
    EXPECT_STREQ(name, "TIME_SYNCED");

    status(0);
    ASSERT_TRUE(reaches(HOLD_OVER, 3000ms));
    // the state is published before the DSP is told, so wait for the action itself
    EXPECT_TRUE(wait_for([] { return simradio_pps_validity() == 0; }));
    EXPECT_EQ(time_sync_status_get(&st), 0);
    EXPECT_EQ(st, 1u);
    status(1);
    ASSERT_TRUE(reaches(TIME_SYNCED, 3000ms));
    EXPECT_TRUE(wait_for([] { return simradio_pps_validity() == 1; }));
    EXPECT_EQ(simradio_calls("ddm_tsf_set"), 1u);  // the TSF stayed locked through the hold-over

    // The DSP losing the lock starts over from SYNC_LOSS while the source stays valid.
    simradio_tsf_lock_notify(DDM_TSF_LOCK_LOSS);
    ASSERT_TRUE(wait_for([] { return simradio_calls("ddm_tsf_set") == 2; }));
    ASSERT_TRUE(reaches(TIME_SYNCED));
}

// While disabled, the machine keeps comparing against the validity in force when it was disabled:
// the source's changes are not followed until it is enabled again.
TEST_F(TimeSync, DisabledModeHoldsTheValidityInForce)
{
    ASSERT_EQ(time_sync_init(ddm_), 0);
    status(1);
    ASSERT_TRUE(reaches(TIME_SYNCED));
    // rounds of the event thread that began after the source changed (each takes the queue once)
    auto rounds_after = [](uint8_t ready) {
        EXPECT_TRUE(wait_for([&] { return time_sync_poti_is_ready() == ready; }));
        unsigned from = simradio_calls("queue_dequeue");
        return wait_for([&] { return simradio_calls("queue_dequeue") >= from + 3; });
    };
    uint8_t enabled = 9;
    for (uint8_t source : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(static_cast<int>(source));
        const int held = source ? HOLD_OVER : TIME_SYNCED;
        ASSERT_EQ(time_sync_toggle_enable_disable(&enabled), 0);
        ASSERT_EQ(enabled, 0);
        status(source);
        ASSERT_TRUE(rounds_after(source));
        EXPECT_EQ(hook_time_sync_state(), held) << "not followed while disabled";
        ASSERT_EQ(time_sync_toggle_enable_disable(&enabled), 0);
        ASSERT_EQ(enabled, 1);
        ASSERT_TRUE(reaches(source ? TIME_SYNCED : HOLD_OVER)) << "followed once enabled";
        EXPECT_TRUE(wait_for([&] { return simradio_pps_validity() == source; }));
    }
}

TEST_F(TimeSync, ListenerSocketIsPrivateAndSurvivesEmptyDatagrams)
{
    ASSERT_EQ(time_sync_init(ddm_), 0);
    ASSERT_TRUE(wait_for([&] { return fs::exists(sock_); }));
    struct stat st;
    ASSERT_EQ(stat(sock_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(send_datagram(sock_, "", 0));
    status(7);  // any non-zero byte is "ready"
    ASSERT_TRUE(wait_for([] { return time_sync_poti_is_ready() == 1; }));
    ASSERT_TRUE(send_datagram(sock_, "", 0));
    status(0);
    ASSERT_TRUE(wait_for([] { return time_sync_poti_is_ready() == 0; }));

    EXPECT_EQ(time_sync_deinit(), 0);
    EXPECT_EQ(time_sync_poti_is_ready(), 0);
    EXPECT_FALSE(fs::exists(sock_));
    EXPECT_EQ(hook_time_sync_state(), -1);
    // A later init starts afresh.
    ASSERT_EQ(time_sync_init(ddm_), 0);
    status(1);
    ASSERT_TRUE(wait_for([] { return time_sync_poti_is_ready() == 1; }));
}

// A datagram socket bound at path and closed: what a run killed before its end leaves.
void stale_socket(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(fd);
}

// The status socket is bound by init: a stale one of this user at the path (a run killed before
// its end) is taken over, and the time source's "ready" reaches the module.
TEST_F(TimeSync, AStaleSocketOfItsOwnIsTakenOver)
{
    stale_socket(sock_);
    ASSERT_EQ(time_sync_init(ddm_), 0);
    struct stat st;
    ASSERT_EQ(lstat(sock_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    status(1);
    ASSERT_TRUE(wait_for([] { return time_sync_poti_is_ready() == 1; }));
    ASSERT_TRUE(reaches(TIME_SYNCED));
    uint32_t synced = 1;
    EXPECT_EQ(time_sync_status_get(&synced), 0);
    EXPECT_EQ(synced, 0u);
    EXPECT_EQ(time_sync_deinit(), 0);
    EXPECT_FALSE(fs::exists(sock_));
}

// Anything else at the path is refused: init answers 1 with a line that names it, starts nothing
// and leaves what is there as it was.
TEST_F(TimeSync, WhatIsNotItsOwnStaleSocketIsRefused)
{
    int live = -1;
    const struct {
        const char *what;
        std::function<void()> plant;
        const char *said;
        bool root;
    } rows[] = {
        {"a socket of this user another process is bound to",
         [&] {
             sockaddr_un a{};
             a.sun_family = AF_UNIX;
             std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
             live = socket(AF_UNIX, SOCK_DGRAM, 0);
             ASSERT_EQ(bind(live, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
         },
         "is a socket in use by another process of this user", false},
        {"a stale socket of another user",
         [&] {
             stale_socket(sock_);
             ASSERT_EQ(lchown(sock_.c_str(), 65534, 65534), 0);
         },
         "is a socket of another user (uid 65534", true},
        {"a file", [&] { std::ofstream(sock_) << "a file"; }, "is no socket", false},
        {"a link to a stale socket of this user",
         [&] {
             stale_socket(dir_ + "/elsewhere.sock");
             ASSERT_EQ(symlink((dir_ + "/elsewhere.sock").c_str(), sock_.c_str()), 0);
         },
         "is a link", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.root && geteuid() != 0)
            continue;
        r.plant();
        struct stat before;
        ASSERT_EQ(lstat(sock_.c_str(), &before), 0);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(time_sync_init(ddm_), 1);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("time sync socket refused: " + sock_ + " " + r.said), std::string::npos) << said;
        EXPECT_EQ(hook_time_sync_state(), -1);
        struct stat after;
        ASSERT_EQ(lstat(sock_.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (live >= 0)
            close(live);
        live = -1;
        unlink(sock_.c_str());
    }
    // Once the name is free the module starts.
    ASSERT_EQ(time_sync_init(ddm_), 0);
}

TEST_F(TimeSync, FailedInitLeavesNothingRunning)
{
    ASSERT_EQ(simradio_fault_set("ddm_time_sync_status_change_notify_register", SDK_RC_IO, 0, 1), 0);
    EXPECT_EQ(time_sync_init(ddm_), SDK_RC_IO);
    EXPECT_EQ(hook_time_sync_state(), -1);
    EXPECT_FALSE(fs::exists(sock_));
    ASSERT_EQ(simradio_fault_set("queue_init", SDK_RC_NO_MEMORY, 0, 1), 0);
    EXPECT_EQ(time_sync_init(ddm_), 1);
    EXPECT_EQ(hook_time_sync_state(), -1);
    ASSERT_EQ(time_sync_init(ddm_), 0);
    EXPECT_EQ(hook_time_sync_state(), SYNC_LOSS);
}

TEST_F(TimeSync, ValidityTimeoutFallsBackToSyncLoss)
{
    // The DSP never answers the validity in time: the machine keeps retrying from SYNC_LOSS.
    ASSERT_EQ(simradio_fault_set("ddm_pps_validity_set", SDK_RC_TIMEOUT, 0, 2), 0);
    ASSERT_EQ(time_sync_init(ddm_), 0);
    status(1);
    ASSERT_TRUE(wait_for([] { return simradio_calls("ddm_pps_validity_set") >= 3; }));
    ASSERT_TRUE(reaches(TIME_SYNCED));
}

TEST_F(TimeSync, ClientRoleLeavesTheModuleOff)
{
    simradio_role_set(SDK_ROLE_CLIENT, true);
    EXPECT_EQ(time_sync_init(ddm_), 0);
    EXPECT_EQ(hook_time_sync_state(), -1);
    EXPECT_EQ(time_sync_deinit(), 0);
    simradio_role_set(SDK_ROLE_SERVER, false);
    EXPECT_EQ(time_sync_init(ddm_), 0);
    EXPECT_EQ(hook_time_sync_state(), -1);
    EXPECT_EQ(time_sync_init(nullptr), 2);
}

TEST(TimeSyncExports, NamesToggleAndClock)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(time_sync_state_str_get(buf, sizeof buf), 0);  // not created
    EXPECT_EQ(std::string(buf), "Unk");                        // cut, and terminated
    EXPECT_EQ(time_sync_state_str_get(buf, 0), 2);
    EXPECT_EQ(time_sync_status_get(nullptr), 2);

    uint8_t enabled = 9;
    EXPECT_EQ(time_sync_toggle_enable_disable(&enabled), 0);
    EXPECT_EQ(enabled, 0);
    EXPECT_EQ(time_sync_toggle_enable_disable(&enabled), 0);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(time_sync_toggle_enable_disable(nullptr), 2);

    uint64_t a = 0;
    EXPECT_EQ(time_sync_poti_utc_us_since_2004_get(nullptr), 2);
    const uint64_t before = (static_cast<uint64_t>(time(nullptr)) - 1072915200ull) * 1000000ull;
    ASSERT_EQ(time_sync_poti_utc_us_since_2004_get(&a), 0);
    const uint64_t after = (static_cast<uint64_t>(time(nullptr)) + 1 - 1072915200ull) * 1000000ull;
    EXPECT_GE(a, before);
    EXPECT_LE(a, after);
}

TEST(TimeSyncExports, TsfTargetIsTheNextUsablePpsEdge)
{
    uint64_t sleep_us = 1;
    const uint64_t s = 7'000'000'000ull;
    EXPECT_EQ(hook_tsf_target(s + 100000, &sleep_us), s + 1000000);
    EXPECT_EQ(sleep_us, 0u);
    EXPECT_EQ(hook_tsf_target(s + 150000, &sleep_us), s + 1000000);
    EXPECT_EQ(sleep_us, 0u);
    EXPECT_EQ(hook_tsf_target(s + 200000, &sleep_us), s + 2000000);
    EXPECT_EQ(sleep_us, 800000u);
    // 2004-01-01 00:00:01.5 UTC is 1500000 us after the epoch.
    EXPECT_EQ(hook_tsf_target(1500000, &sleep_us), 3000000u);
}

TEST(TimeSyncExports, NonDriftingSleepKeepsTheGrid)
{
    simradio_reset();
    auto start = std::chrono::steady_clock::now();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    time_sync_time_t target{now.tv_sec, static_cast<int32_t>(now.tv_nsec)};
    const int64_t period = 20'000'000;
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(time_sync_non_drifting_sleep(&target, period), 0);
    auto took = std::chrono::steady_clock::now() - start;
    int64_t advanced = (target.tv_sec - now.tv_sec) * 1'000'000'000LL + (target.tv_nsec - now.tv_nsec);
    EXPECT_EQ(advanced, 5 * period);
    EXPECT_GE(took, 80ms);
    // A caller more than a period late does not sleep; the target still moves by one period.
    // (A sleep would take the whole period: 5 s, far beyond what a busy machine adds.)
    const int64_t long_period = 5'000'000'000;
    time_sync_time_t late{target.tv_sec - 20, target.tv_nsec};
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(time_sync_non_drifting_sleep(&late, long_period), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    int64_t moved = (late.tv_sec - (target.tv_sec - 20)) * 1'000'000'000LL + (late.tv_nsec - target.tv_nsec);
    EXPECT_EQ(moved, long_period);
    EXPECT_EQ(time_sync_non_drifting_sleep(nullptr, period), 2);
}

// The sleep follows the TSF: with the TSF locked, a drift sampled against the host clock shortens
// the step when the TSF runs ahead and lengthens it when it falls behind; a drift of a whole
// period or more cannot be made up and leaves the target. Samples are taken at most every 10 s
// (aged here instead of waited for). The tolerance covers only the TSF read's own duration.
TEST(TimeSyncExports, NonDriftingSleepCompensatesTheTsfDrift)
{
    simradio_reset();
    ddm_service_t *ddm = nullptr;
    ASSERT_EQ(ddm_service_get(nullptr, &ddm), SDK_RC_OK);
    ASSERT_EQ(ddm_tsf_set(ddm, 600'000'000'000ull), SDK_RC_OK); // set and locked
    hook_sleep_sample_reset();
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    time_sync_time_t target{now.tv_sec, static_cast<int32_t>(now.tv_nsec)};
    const int64_t period = 100'000'000, drift_ns = 20'000'000, tolerance = drift_ns / 2;
    auto step = [&] {
        const time_sync_time_t before = target;
        EXPECT_EQ(time_sync_non_drifting_sleep(&target, period), 0);
        return (target.tv_sec - before.tv_sec) * 1'000'000'000LL + (target.tv_nsec - before.tv_nsec);
    };
    EXPECT_EQ(step(), period) << "the first sample has nothing to compare with";
    simradio_tsf_shift(drift_ns / 1000);
    EXPECT_EQ(step(), period) << "no new sample within 10 s";
    hook_sleep_sample_age(11);
    const int64_t ahead = step();
    EXPECT_LT(std::llabs(ahead - (period - drift_ns)), tolerance) << ahead;
    simradio_tsf_shift(-drift_ns / 1000);
    hook_sleep_sample_age(11);
    const int64_t behind = step();
    EXPECT_LT(std::llabs(behind - (period + drift_ns)), tolerance) << behind;
    simradio_tsf_shift(period / 1000 + drift_ns / 1000);
    hook_sleep_sample_age(11);
    EXPECT_EQ(step(), 0) << "too big to compensate";
}

// The sleep's monotonic clock, scripted: each reading takes the next time given; one more fails.
struct ScriptedClock {
    static inline std::vector<timespec> times;
    static inline size_t next = 0;
    static int read(clockid_t, timespec *ts)
    {
        if (next >= times.size()) {
            errno = EINVAL;
            return -1;
        }
        *ts = times[next++];
        return 0;
    }
    void script(std::vector<timespec> t)
    {
        times = std::move(t);
        next = 0;
    }
    ScriptedClock() { hook_sleep_clock(read); }
    ~ScriptedClock() { hook_sleep_clock(nullptr); }
    ScriptedClock(const ScriptedClock &) = delete;
    ScriptedClock &operator=(const ScriptedClock &) = delete;
};

// A TSF read counts as made halfway through: the sample is the TSF read plus half the time the
// clock readings around it took (nanoseconds wrapped across a second). The radio here keeps the
// host's time exactly and answers the TSF of the read's middle, so the next sample shows no drift
// whatever the read took; without the correction a read of 40 ms shows 20 ms of drift.
TEST(TimeSyncExports, SlowTsfReadCountsFromItsMiddle)
{
    simradio_reset();
    ddm_service_t *ddm = nullptr;
    ASSERT_EQ(ddm_service_get(nullptr, &ddm), SDK_RC_OK);
    ASSERT_EQ(ddm_tsf_set(ddm, 600'000'000'000ull), SDK_RC_OK); // set and locked
    hook_sleep_sample_reset();
    simradio_tsf_hold(1);
    uint64_t held = 0;
    ASSERT_EQ(ddm_tsf_get(ddm, &held, nullptr, nullptr), SDK_RC_OK);
    const uint64_t tsf_at_host_zero = 500'000'000'000ull;
    ScriptedClock clock;
    const int64_t period = 100'000'000;
    // Far behind the scripted host time: no step sleeps.
    time_sync_time_t target{1, 0};
    const struct {
        int64_t start_ns, took_ns;
    } reads[] = {
        {1'000'000'000'000, 40'000'000}, // slow
        {1'011'000'000'000, 0},          // instant
        {1'022'980'000'000, 40'000'000}, // slow, across a second
        {1'034'500'000'000, 2'000},      // fast
        {1'045'000'000'000, 0},
    };
    auto at = [](int64_t ns) {
        return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    };
    for (const auto &r : reads) {
        SCOPED_TRACE(testing::Message() << "read at " << r.start_ns << " ns taking " << r.took_ns << " ns");
        const uint64_t middle = tsf_at_host_zero + static_cast<uint64_t>(r.start_ns + r.took_ns / 2) / 1000;
        simradio_tsf_shift(static_cast<int64_t>(middle - held));
        held = middle;
        clock.script({at(r.start_ns), at(r.start_ns + r.took_ns)});
        const time_sync_time_t before = target;
        ASSERT_EQ(time_sync_non_drifting_sleep(&target, period), 0);
        ASSERT_EQ(ScriptedClock::next, 2u) << "a sample is due every read";
        EXPECT_EQ((target.tv_sec - before.tv_sec) * 1'000'000'000LL + (target.tv_nsec - before.tv_nsec), period);
    }
    simradio_reset();
}

// The last step of the sleep at its edges: a drift of exactly one period cannot be made up (the
// warning) and leaves the target; one microsecond less moves it by one microsecond; a TSF behind
// the host lengthens the step, and nanoseconds carry into the seconds.
TEST(TimeSyncExports, DriftOfAWholePeriodLeavesTheTarget)
{
    const int64_t period = 100'000'000; // ns
    const struct {
        int64_t drift_us;
        int32_t start_ns;
        int too_big;
        int64_t sec, ns; // the target afterwards, from 10 s + start_ns
    } cases[] = {
        {100'000, 0, -1, 10, 0},                       // exactly the period
        {100'001, 0, -1, 10, 0},                       // more
        {99'999, 0, 0, 10, 1'000},                     // one microsecond less
        {0, 0, 0, 10, 100'000'000},                    // no drift
        {-20'000, 0, 0, 10, 120'000'000},              // TSF behind
        {0, 950'000'000, 0, 11, 50'000'000},           // carry
        {-1'000'000, 500'000'000, 0, 11, 600'000'000}, // a whole second behind
    };
    for (const auto &c : cases) {
        time_sync_time_t t{10, c.start_ns};
        EXPECT_EQ(hook_advance_target(&t, period, c.drift_us), c.too_big) << c.drift_us;
        EXPECT_EQ(t.tv_sec, c.sec) << c.drift_us;
        EXPECT_EQ(t.tv_nsec, c.ns) << c.drift_us;
    }
}

// Run by socket_activation.sh under systemd-socket-activate --datagram: the status socket is the
// passed descriptor, and the datagram that started the process is already waiting on it.
TEST(SocketActivation, ListenerTakesThePassedDatagramSocket)
{
    if (!std::getenv("TSYNC_ACTIVATED"))
        GTEST_SKIP() << "runs under systemd-socket-activate";
    ASSERT_NE(std::getenv("LISTEN_FDS"), nullptr);
    simradio_reset();
    ddm_service_t *ddm = nullptr;
    ASSERT_EQ(ddm_service_get(nullptr, &ddm), SDK_RC_OK);
    ASSERT_EQ(time_sync_init(ddm), 0);
    EXPECT_TRUE(wait_for([] { return time_sync_poti_is_ready() == 1; }));
    EXPECT_TRUE(wait_for([] { return hook_time_sync_state() == TIME_SYNCED; }));
    EXPECT_EQ(time_sync_deinit(), 0);
}

}  // namespace
