// PVDP client against the fake server: subscriptions, whole records, refusals, the script.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "pvdp_fake.h"
#include "qv2x_pvdp.h"

// POSIX leaves this declaration to the program; posix_spawn below gets it so that the daemon
// inherits the test's environment.
extern char **environ;

namespace {

// A fresh directory per object, deleted with its contents at scope end, so that tests do not meet
// each other's sockets.
class TempDir {
public:
    TempDir()
    {
        std::string t = (std::filesystem::temp_directory_path() / "pvdp-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the writable buffer of t.
        path_ = mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// poll also returns 1 for a hangup or an error, so true means that a receive will not block, not
// that a record is there.
bool readable(int fd, int ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Client and fake server share one thread, so the server accepts and reads requests only while a
// test calls pvdp_fake_service.
class Pvdp : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = pvdp_fake_open(dir.path().c_str());
        ASSERT_NE(fake, nullptr);
    }
    // Also runs when SetUp fails or a test never subscribes; the -1 sockets and a null fake make
    // these calls do nothing.
    void TearDown() override
    {
        qv2x_pvdp_sub_deinit(&pos);
        qv2x_pvdp_sub_deinit(&veh);
        pvdp_fake_close(fake);
    }
    void subscribe_both()
    {
        ASSERT_EQ(qv2x_pvdp_sub_init(&pos, dir.path().c_str(), PVDP_KIND_POSITION), 0);
        ASSERT_EQ(qv2x_pvdp_sub_init(&veh, dir.path().c_str(), PVDP_KIND_VEHICLE), 0);
        EXPECT_EQ(pos.kind, 1u);
        EXPECT_GE(pos.sock, 0);
        // Connecting and sending succeed before the server accepts, since the kernel queues both.
        // Accepting a client and reading its request are separate events, hence the repeated
        // calls, at most 50 waits of 20 ms or about one second.
        for (int i = 0; i < 50 && (pvdp_fake_subscribers(fake, PVDP_KIND_POSITION) < 1 ||
                                   pvdp_fake_subscribers(fake, PVDP_KIND_VEHICLE) < 1);
             i++)
            pvdp_fake_service(fake, 20);
        ASSERT_EQ(pvdp_fake_subscribers(fake, PVDP_KIND_POSITION), 1);
        ASSERT_EQ(pvdp_fake_subscribers(fake, PVDP_KIND_VEHICLE), 1);
    }

    TempDir dir;
    pvdp_fake *fake = nullptr;
    qv2x_pvdp_handle pos{0, -1}, veh{0, -1};
};

TEST_F(Pvdp, RecordsArriveWholeAndOnlyToTheirKind)
{
    subscribe_both();
    pvdp_pos_data p{};
    p.fix_mode = 3;
    p.latitude = 39.9042;
    p.longitude = 116.4074;
    p.ph_count = 23;
    ASSERT_EQ(pvdp_fake_publish(fake, PVDP_KIND_POSITION, &p, sizeof(p)), 1);
    ASSERT_TRUE(readable(pos.sock, 1000));
    // The vehicle client has to stay silent; 50 ms is the whole wait, as a local packet would
    // already be queued.
    EXPECT_FALSE(readable(veh.sock, 50));

    pvdp_pos_data got{};
    uint32_t len = sizeof(got);
    ASSERT_EQ(qv2x_pvdp_sub_receive(&pos, &got, &len, 0), 0);
    EXPECT_EQ(len, 1408u);
    EXPECT_EQ(memcmp(&got, &p, sizeof(p)), 0);
    // the layout is the wire form: latitude at byte 32, little-endian binary64
    double lat;
    memcpy(&lat, reinterpret_cast<const unsigned char *>(&got) + 32, sizeof(lat));
    EXPECT_EQ(lat, 39.9042);

    pvdp_veh_data v{};
    v.event_flags = 0x8000;
    v.brake_bits = 1u << 30;
    ASSERT_EQ(pvdp_fake_publish(fake, PVDP_KIND_VEHICLE, &v, sizeof(v)), 1);
    pvdp_veh_data gv{};
    // len is both the room going in and the size coming out. Left at 1408 it would claim more room
    // than the 792 bytes of gv.
    len = sizeof(gv);
    ASSERT_TRUE(readable(veh.sock, 1000));
    ASSERT_EQ(qv2x_pvdp_sub_receive(&veh, &gv, &len, 0), 0);
    EXPECT_EQ(len, 792u);
    EXPECT_EQ(memcmp(&gv, &v, sizeof(v)), 0);
}

TEST_F(Pvdp, MalformedPacketsAreRefusedAndTheRecordKept)
{
    subscribe_both();
    pvdp_pos_data keep{};
    keep.latitude = 1.5;
    // One byte short, one byte over, the size of the other record kind, and a packet larger than
    // the client's receive buffer.
    for (size_t n : {size_t{1407}, size_t{1409}, size_t{792}, size_t{4000}}) {
        SCOPED_TRACE(n);
        std::string junk(n, '\x5a');
        ASSERT_EQ(pvdp_fake_publish(fake, PVDP_KIND_POSITION, junk.data(), junk.size()), 1);
        ASSERT_TRUE(readable(pos.sock, 1000));
        uint32_t len = sizeof(keep);
        // Each round also shows that the connection survives the refusals before it, because the
        // next packet still arrives.
        EXPECT_EQ(qv2x_pvdp_sub_receive(&pos, &keep, &len, 0), -2);
        EXPECT_EQ(keep.latitude, 1.5);
    }
    // No packet is waiting here, so this returns only because the room is checked before recv;
    // otherwise it would block.
    uint32_t small = 100;
    EXPECT_EQ(qv2x_pvdp_sub_receive(&pos, &keep, &small, 0), -2);
}

TEST_F(Pvdp, ServerGoneIsAFailure)
{
    subscribe_both();
    pvdp_fake_drop_clients(fake);
    ASSERT_TRUE(readable(pos.sock, 1000));
    pvdp_pos_data rec{};
    uint32_t len = sizeof(rec);
    // Cleared so that the ECONNRESET below must come from this receive.
    errno = 0;
    EXPECT_EQ(qv2x_pvdp_sub_receive(&pos, &rec, &len, 0), -1);
    EXPECT_EQ(errno, ECONNRESET);
}

TEST(PvdpClient, RefusesWithoutServerOrWithBadArguments)
{
    TempDir d;
    qv2x_pvdp_handle h{0, -1};
    // The directory is empty, so connect finds no socket and the handle must stay closed.
    EXPECT_EQ(qv2x_pvdp_sub_init(&h, d.path().c_str(), PVDP_KIND_POSITION), -1);
    EXPECT_EQ(h.sock, -1);
    // 200 characters exceed the 108 bytes that a Linux Unix socket address has for the path.
    std::string long_dir(200, 'x');
    EXPECT_EQ(qv2x_pvdp_sub_init(&h, long_dir.c_str(), PVDP_KIND_POSITION), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // 2 is neither kind, so the call returns before touching h, whose sock is still -1.
    EXPECT_EQ(qv2x_pvdp_sub_init(&h, d.path().c_str(), 2), -1);
    qv2x_pvdp_sub_deinit(&h);  // harmless on a closed handle
}

TEST(PvdpClient, FreshVehicleRecordShowsUnavailableMarkers)
{
    pvdp_veh_data v{};
    qv2x_pvdp_init_veh_nav(&v);
    EXPECT_EQ(v.steering_angle, 190.5);
    EXPECT_EQ(v.brake_bits, 1u << 31);
    EXPECT_EQ(v.transmission, 7);
    // A field without a marker keeps the value the caller gave it, here zero.
    EXPECT_EQ(v.event_flags, 0);
}

TEST(PvdpScript, SettingsAreStickyFromTheirTime)
{
    char err[128];
    pvdp_script *s = pvdp_script_parse("# start\n"
                                       "0 pos fix_mode=3 latitude=39.9 speed=10\n"
                                       "0 veh event_flags=0x8000 width=1.85\n"
                                       "300 pos accel_long=-4.0  # hard braking\n"
                                       "500 pos accel_long=-1.0\n",
                                       err, sizeof(err));
    ASSERT_NE(s, nullptr) << err;
    pvdp_pos_data p{};
    pvdp_veh_data v{};
    // Starting at -1 takes in the settings at time 0. The result is 0 because this script never
    // sets utc_time.
    EXPECT_EQ(pvdp_script_apply(s, -1, 0, &p, &v), 0);
    EXPECT_EQ(p.fix_mode, 3);
    EXPECT_EQ(p.latitude, 39.9);
    EXPECT_EQ(v.event_flags, 0x8000);
    EXPECT_EQ(v.width, 1.85);
    EXPECT_EQ(p.accel_long, 0.0);
    pvdp_script_apply(s, 0, 300, &p, &v);
    EXPECT_EQ(p.accel_long, -4.0);
    // A marker value: latitude was set at time 0, outside the next window (300, 600], so 1.0 has
    // to survive.
    p.latitude = 1.0;  // settings already applied are not applied again
    pvdp_script_apply(s, 300, 600, &p, &v);
    EXPECT_EQ(p.accel_long, -1.0);
    EXPECT_EQ(p.latitude, 1.0);
    pvdp_script_free(s);

    s = pvdp_script_parse("100 pos utc_time=1700000000.5\n", err, sizeof(err));
    ASSERT_NE(s, nullptr);
    // The setting at 100 lies after 50, so it is neither stored nor reported yet.
    EXPECT_EQ(pvdp_script_apply(s, -1, 50, &p, &v), 0);
    EXPECT_EQ(pvdp_script_apply(s, 50, 100, &p, &v), 1);
    EXPECT_EQ(p.utc_time, 1700000000.5);
    pvdp_script_free(s);
}

TEST(PvdpScript, ErrorsNameTheLine)
{
    // The text starting with a newline shows that blank lines count towards the line number; "0
    // veh latitude=1" shows that names are looked up per kind.
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"0 pos nosuch=1\n", "line 1: unknown field"},
        {"0 pos fix_mode=2.5\n", "line 1: bad value"},
        {"\n0 pos gnss_status=300\n", "line 2: bad value"},
        {"0 veh latitude=1\n", "line 1: unknown field"},
        {"x pos speed=1\n", "line 1: bad time"},
        {"0 car speed=1\n", "line 1: expected pos or veh"},
        {"0 pos\n", "line 1: no field"},
        {"0 pos speed=\n", "line 1: bad value"},
    };
    for (const auto &c : cases) {
        char err[128] = "";
        EXPECT_EQ(pvdp_script_parse(c.text, err, sizeof(err)), nullptr) << c.text;
        EXPECT_STREQ(err, c.err) << c.text;
    }
}

// The daemon replays the script at its rate to a subscriber.
TEST(FakePvdpd, PublishesScriptedRecordsAtItsRate)
{
    TempDir d;
    std::string script = d.path() + "/records.txt";
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before the daemon starts.
    std::ofstream(script) << "0 pos fix_mode=3 latitude=39.9 longitude=116.4\n"
                             "0 veh width=1.8\n";
    std::string rate = "50", dur = "2000";
    const char *argv[] = {FAKE_PVDPD, "-t", d.path().c_str(), "-r", rate.c_str(), "-s",
                          script.c_str(), "-d", dur.c_str(), nullptr};
    pid_t pid;
    ASSERT_EQ(posix_spawn(&pid, FAKE_PVDPD, nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    qv2x_pvdp_handle h{0, -1};
    // The daemon needs time to create its socket, so failed attempts are repeated, up to 200 times
    // with 10 ms between them, about two seconds. A failed attempt closes its own socket, so
    // nothing piles up.
    for (int i = 0; i < 200 && qv2x_pvdp_sub_init(&h, d.path().c_str(), PVDP_KIND_POSITION) != 0; i++)
        usleep(10000);
    ASSERT_GE(h.sock, 0);
    int got = 0;
    pvdp_pos_data p{};
    // Ends early when no record comes for a second, so a silent daemon fails the count below
    // instead of hanging the test.
    while (got < 5 && readable(h.sock, 1000)) {
        uint32_t len = sizeof(p);
        ASSERT_EQ(qv2x_pvdp_sub_receive(&h, &p, &len, 0), 0);
        got++;
    }
    EXPECT_EQ(got, 5);
    EXPECT_EQ(p.fix_mode, 3);
    EXPECT_EQ(p.longitude, 116.4);
    EXPECT_GT(p.utc_time, 1.6e9);  // follows the wall clock
    qv2x_pvdp_sub_deinit(&h);
    kill(pid, SIGTERM);
    int status = 0;
    // Waiting for the exit first is what makes the socket check below valid: the daemon must have
    // finished its cleanup.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The name must be gone after SIGTERM, so the daemon has to stop in an orderly way and not
    // just die from the signal.
    EXPECT_FALSE(std::filesystem::exists(d.path() + "/qv2x_pvdp.sock"));
}

}  // namespace
