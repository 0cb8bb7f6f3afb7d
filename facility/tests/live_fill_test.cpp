// The live BSM from position and vehicle records: field values, edge cases of the conversions,
// the heading latch and file, and the encoded frame read back by our codec and by Erlang's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fifo_release.hpp"
#include "other_user.hpp"
#include "test_support.hpp"
#include "MessageFrame.h"
#include "VehicleSafetyExtensions.h"
#include "bsm_dump.h"
#include "bsm_phpp_fill.h"
#include "bsm_tx.h"
#include "bsmd.h"
#include "facility_fixture.hpp"
#include "live_source.h"
#include "oss_api.h"
#include "pvdp_sub.h"
#include "qv2x_log.h"
#include "xcheck.h"

namespace {

// Sets position and vehicle records by hand, has the live source build BSMs from them, and checks
// the result as dump text, encoded bytes, log lines and the heading file. LiveFill owns the
// context, which points at the fixture's own configuration and records, so a test changes a field
// and the next build() sees it. A built frame belongs to the test, which frees it before the
// fixture ends the OSS world. The later fixtures extend LiveFill with a UDP listener for the
// sending paths and an event loop for grant timing.
struct LogCapture {
    std::vector<std::string> lines;
    static void hook(int, int, const char *text, void *user)
    {
        static_cast<LogCapture *>(user)->lines.emplace_back(text);
    }
    // Matches a part of any line kept since the last clear, so a test that checks the same text
    // twice has to empty lines in between.
    bool has(const std::string &s) const
    {
        for (const auto &l : lines)
            if (l.find(s) != std::string::npos)
                return true;
        return false;
    }
};

class LiveFill : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ossinit(&world, &varna), 0);
        std::string t = (std::filesystem::temp_directory_path() / "live-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, which is why it gets the string's
        // own writable buffer.
        dir = mkdtemp(t.data());
        heading_path = dir + "/heading.bin";

        cfg.FixedTempId = 0;
        cfg.AntAdjX_m = 81.91;  // unavailable markers: no offset
        cfg.AntAdjY_m = 2.55;
        cfg.AntAdjZ_m = 5.11;
        cfg.HeadingLatchSpeed_kph = 4;
        cfg.HeadingUnlatchSpeed_kph = 5;
        cfg.HeadingPersistency = 1;
        cfg.VehicleWidth = 1.8;
        cfg.VehicleLength = 4.5;
        cfg.VehicleHeight = 1.5;
        cfg.BasicVehicleClass = 10;
        cfg.FuelType = 1;
        cfg.LongAccelThreshold = -3.92;
        cfg.BSMTxInterval_ms = 100;
        cfg.BSMTxDataSource = 1;
        // The configuration keeps a bare pointer into heading_path, so that string must not be
        // changed while the test runs.
        cfg.Heading_file_path = heading_path.data();

        ctx.config = &cfg;
        ctx.oss_world = reinterpret_cast<struct ossGlobal *>(&world);
        // One below the top of the 0 to 127 message count, so the first BSM carries 127 and a
        // second one has to wrap.
        ctx.msg_cnt = 126;
        memcpy(ctx.temp_id, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
        ctx.pos_fd = ctx.veh_fd = -1;
        pos.rec = &p;
        ctx.pos_sub = &pos;
        ctx.veh_sub = &veh;
        qv2x_pvdp_init_veh_nav(&veh.rec);

        p.fix_mode = 3;
        // 1699999992.5 is 12.5 s past a multiple of 60, and the mark counts milliseconds within
        // the minute.
        p.utc_time = 1699999992.5;  // secMark 12500
        p.latitude = 39.9042;
        p.longitude = 116.4074;
        p.altitude = 123.45;
        p.speed = 10.0;
        p.heading = 90.0;
        p.semi_major = 0.5;
        p.semi_minor = 0.25;
        p.orientation = 45.0;
        p.vertical_accuracy = 0.9;
        p.speed_accuracy = 0.05;
        p.heading_accuracy = 0.01;
        qv2x_log_set_hook(LogCapture::hook, &log);
        qv2x_setloglevel(7);
    }
    // Removes the hook while log still exists, since a line logged later would go into a destroyed
    // object. Frames must have been freed by now because their world ends here.
    void TearDown() override
    {
        qv2x_log_set_hook(nullptr, nullptr);
        path_history_prediction_deinit(&ctx.ph_pp);
        ossterm(&world);
        std::filesystem::remove_all(dir);
    }

    // Builds one BSM through the dispatch; nullptr when the fill refused.
    MessageFrame_t *build()
    {
        // Zeroed memory leaves the optional fields null, so a field the fill does not set reads as
        // absent.
        auto *f = static_cast<MessageFrame_t *>(ossGetInitializedMemory(&world, sizeof(MessageFrame_t)));
        f->present = MessageFrame_PR_bsmFrame;
        if (datasource_fill_bsm(&ctx, &f->choice.bsmFrame) != 0) {
            // A refused frame may be partly filled, so the whole PDU is freed here and the caller
            // has nothing to release on nullptr.
            ossFreePDU(&world, MessageFrame_PDU, f);
            return nullptr;
        }
        return f;
    }

    // Encodes into a local buffer: out starts with the room available and comes back with the
    // number of bytes written. EXPECT is used because ASSERT would need a void function.
    std::string encode_hex(MessageFrame_t *f)
    {
        uint8_t buf[2048];
        OssBuf out{sizeof(buf), buf};
        EXPECT_EQ(ossEncode(&world, MessageFrame_PDU, f, &out), 0) << ossGetErrMsg(&world);
        return xcheck::hex(buf, static_cast<size_t>(out.length));
    }

    std::string dump(const MessageFrame_t *f)
    {
        char buf[4096];
        bsm_dump(f, buf, sizeof(buf));
        return buf;
    }

    OssGlobal world{};
    std::string dir, heading_path;
    facility_config cfg{};
    bsmd_ctx ctx{};
    pos_sub pos{};
    veh_sub veh{};
    pvdp_pos_data p{};
    LogCapture log;
};

TEST_F(LiveFill, CoreFieldsFromTheRecords)
{
    // The wheel bits count down from the top of the word: bit 30 appears as b1 here, and bit 31 as
    // b0 in the hard braking test.
    veh.rec.brake_bits = (1u << 15) | (1u << 30);  // pedal off, left front braking
    // In steps of 1.5 degrees 4.4 makes 2.93, and the expected 2 shows that the fraction is cut
    // off, not rounded.
    veh.rec.steering_angle = 4.4;
    veh.rec.exterior_lights = 1u << 8;  // low beam
    veh.rec.event_flags = 0x8000;       // hazard lights
    veh.rec.width = 1.85;               // the vehicle's width wins over the configured one
    veh.rec.transmission = 2;
    MessageFrame_t *f = build();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ctx.msg_cnt, 127u);
    // Worked values: speed 10 / 0.02 = 500, heading 90 / 0.0125 = 7200, altitude 123.45 m in
    // tenths cut to 1234, semi-major axis 0.5 / 0.05 = 10, height 1.5 / 0.05 = 30.
    EXPECT_EQ(dump(f),
              "cnt=127 id=0102030405060708 sec=12500 tc=- pos=399042000,1164074000,1234 acc=10,5,8191 "
              "pcf=unavailable,elev-001-00 tr=forwardGears spd=500 hdg=7200 ang=2 "
              "mcfd=prec0-05ms,prec0-01deg,unavailable accel=0,0,0,0 "
              "brk=off,b1,unavailable,unavailable,unavailable,unavailable,unavailable "
              "size=185,450,30 cls=10,1 ext=ev:b0/ph:-;b;1;LL1(0,0)-/1/-/-/60/pp:0,0/lt:b0 em=-");
    ossFreePDU(&world, MessageFrame_PDU, f);
}

TEST_F(LiveFill, FixModeDecidesElevationAndWhetherAnyBsm)
{
    p.fix_mode = 2;
    MessageFrame_t *f = build();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->choice.bsmFrame.pos.elevation, nullptr);
    ossFreePDU(&world, MessageFrame_PDU, f);

    p.fix_mode = 1;
    EXPECT_EQ(build(), nullptr);
    EXPECT_TRUE(log.has("BSM Generation failed due to no GNSS fix"));
    EXPECT_TRUE(log.has("Failed to fill live data"));
}

TEST_F(LiveFill, ExtremeInputsStillEncode)
{
    // In units of 0.01 m/s2 this is 40000, which 16 bits would turn into -25536 and the limit then
    // into -2000; limiting first gives +2000.
    p.accel_long = 400;   // would wrap to a negative value when narrowed first
    p.accel_lat = -700;
    p.accel_vert = -1000;
    p.yaw_rate = 1e6;
    p.speed = 1e4;
    p.heading = 359.99;
    p.semi_major = 12.75;
    p.semi_minor = -1;
    veh.rec.steering_angle = -190;
    veh.rec.brake_bits = 3u << 19;  // invalid brake boost: left out with a warning
    MessageFrame_t *f = build();
    ASSERT_NE(f, nullptr);
    const BasicSafetyMessage_t &b = f->choice.bsmFrame;
    EXPECT_EQ(b.accelSet.Long, 2000);
    EXPECT_EQ(b.accelSet.lat, -2000);
    // -127 is the unavailable value of this field, so a real but too low acceleration stops at
    // -126.
    EXPECT_EQ(b.accelSet.vert, -126);
    EXPECT_EQ(b.accelSet.yaw, 32767);
    // 10000 m/s is 500000 steps of 0.02, beyond the field, and is sent as its unavailable value
    // 8191.
    EXPECT_EQ(b.speed, 8191);
    EXPECT_EQ(b.heading, 28800);
    EXPECT_EQ(b.posAccuracy->semiMajor, 255);
    EXPECT_EQ(b.posAccuracy->semiMinor, 0);
    EXPECT_EQ(*b.angle, -126);
    EXPECT_EQ(b.brakes.brakeBoost, nullptr);
    EXPECT_TRUE(log.has("Brake boost value is invalid"));
    EXPECT_FALSE(encode_hex(f).empty());
    ossFreePDU(&world, MessageFrame_PDU, f);

    // a position beyond the message's ranges: coordinates unavailable, elevation at its end
    p.latitude = 95.0;
    p.longitude = -180.0;
    p.altitude = 7000.0;
    f = build();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->choice.bsmFrame.pos.lat, 900000001);
    // -180 and 180 degrees are the same meridian; the message range starts just above -1800000000,
    // so the positive form is expected.
    EXPECT_EQ(f->choice.bsmFrame.pos.Long, 1800000000);
    ASSERT_NE(f->choice.bsmFrame.pos.elevation, nullptr);
    EXPECT_EQ(*f->choice.bsmFrame.pos.elevation, 61439);
    EXPECT_FALSE(encode_hex(f).empty());
    ossFreePDU(&world, MessageFrame_PDU, f);
}

TEST_F(LiveFill, HardBrakingAndEmergencyClass)
{
    p.accel_long = -4.0;
    cfg.BasicVehicleClass = 62;
    cfg.ResponseType = 1;
    cfg.SirenInUse = 2;
    cfg.LightbarInUse = 2;
    veh.rec.brake_bits = 1u << 31;
    MessageFrame_t *f = build();
    ASSERT_NE(f, nullptr);
    std::string d = dump(f);
    // The text from ev: to the slash pins b7 as the sole event bit.
    EXPECT_NE(d.find("ev:b7/"), std::string::npos) << d;
    EXPECT_NE(d.find("em=emergency,inUse,inUse"), std::string::npos) << d;
    EXPECT_NE(d.find("brk=unavailable,b0,"), std::string::npos) << d;
    ossFreePDU(&world, MessageFrame_PDU, f);
}

TEST_F(LiveFill, AntennaOffsetMovesTheSentPositionOnly)
{
    cfg.AntAdjX_m = -2.0;  // reference point 2 m behind the antenna
    cfg.AntAdjY_m = 0;
    cfg.AntAdjZ_m = -1.5;
    p.heading = 0;  // north: the point moves south
    MessageFrame_t *f = build();
    ASSERT_NE(f, nullptr);
    EXPECT_LT(f->choice.bsmFrame.pos.lat, 399042000);
    EXPECT_NEAR(f->choice.bsmFrame.pos.lat, 399042000 - 180, 2);  // 2 m = 0.000018 deg
    EXPECT_EQ(f->choice.bsmFrame.pos.Long, 1164074000);
    EXPECT_EQ(*f->choice.bsmFrame.pos.elevation, 1219);  // 121.95 m
    // If the offset went into the record, the next build from the same record would shift the
    // position again.
    EXPECT_EQ(p.latitude, 39.9042);  // the record keeps the antenna position
    ossFreePDU(&world, MessageFrame_PDU, f);
}

TEST_F(LiveFill, HeadingLatchAndItsFile)
{
    // The rows run in order on one context, because the latch left by one row decides the next.
    // Speeds are in m/s: 1.0 is 3.6 km/h, 1.3 is 4.68 and 1.4 is 5.04, so the third row lies
    // between the two limits and shows the hysteresis.
    struct Step {
        double speed, heading;
        long sent;
    } steps[] = {
        {10.0, 90.0, 7200},  // moving: follows and remembers 90
        {1.0, 180.0, 7200},  // below 4 km/h: frozen
        {1.3, 200.0, 7200},  // below 5 km/h while latched: still frozen
        {1.4, 45.0, 3600},   // above 5 km/h: follows again
    };
    for (const auto &s : steps) {
        p.speed = s.speed;
        p.heading = s.heading;
        MessageFrame_t *f = build();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->choice.bsmFrame.heading, s.sent) << s.speed;
        ossFreePDU(&world, MessageFrame_PDU, f);
    }
    // the latched heading survives a restart
    ASSERT_EQ(heading_file_store(&ctx), 0);
    EXPECT_EQ(std::filesystem::file_size(heading_path), 8u);
    EXPECT_FALSE(std::filesystem::exists(heading_path + ".tmp"));
    ctx.latched_heading = 0;
    ASSERT_EQ(heading_file_load(&ctx), 0);
    EXPECT_EQ(ctx.latched_heading, 45.0);

    // a 4-byte file reads as empty
    v2x_test::write_file(heading_path, "abcd");
    // Too short a file counts as success with no heading: the load returns 0 and sets the latch to
    // 0.
    ASSERT_EQ(heading_file_load(&ctx), 0);
    EXPECT_EQ(ctx.latched_heading, 0.0);
    EXPECT_TRUE(log.has("File is empty"));

    // failures are reported, not silent
    std::string missing = dir + "/no/such/dir/heading.bin";
    cfg.Heading_file_path = missing.data();
    EXPECT_EQ(heading_file_load(&ctx), -1);
    EXPECT_EQ(heading_file_store(&ctx), -1);
    EXPECT_TRUE(log.has("Failed to open"));
}

// The heading's folder is checked and the value written under a fresh name: a link planted at
// the name an earlier writer used is left as it is, and so is what it names.
TEST_F(LiveFill, HeadingStoreLeavesAPlantedTemporaryNameAlone)
{
    const std::string target = dir + "/root-only";
    v2x_test::write_file(target, "keep");
    // A writer that opened this name for writing would follow the link and overwrite target.
    ASSERT_EQ(symlink(target.c_str(), (heading_path + ".tmp").c_str()), 0);
    ctx.latched_heading = 123.5;
    ASSERT_EQ(heading_file_store(&ctx), 0);
    EXPECT_EQ(v2x_test::read_text(target), "keep");
    EXPECT_TRUE(std::filesystem::is_symlink(heading_path + ".tmp"));
    struct stat st {};
    ASSERT_EQ(lstat(heading_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ctx.latched_heading = 0;
    ASSERT_EQ(heading_file_load(&ctx), 0);
    EXPECT_EQ(ctx.latched_heading, 123.5);
    EXPECT_EQ(v2x_test::names_in(dir), (std::vector<std::string>{".heading.bin.lock", "heading.bin",
                                                                 "heading.bin.tmp", "root-only"}))
        << "nothing left beside the heading but its writers' lock file";
}

// Another user who may read the heading's folder and locks it holds up no store (nexfac stores the
// heading on its way out); where the writers' lock file is another user's (in a folder all may
// write, as /tmp), the store goes on at once without it and a line says why.
TEST_F(LiveFill, NoOtherUsersLockHoldsUpTheHeadingStore)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process of another user";
    ctx.latched_heading = 12.5;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0); // root's, as /var/lib is: others may read it
    {
        v2x_test::OtherUsersLock theirs(dir, LOCK_EX);
        ASSERT_TRUE(theirs.held());
        int rc = -1;
        // Runs the store while the other process keeps its lock and tells whether the store came
        // back before that lock was released.
        EXPECT_TRUE(v2x_test::ends_while_held(theirs, [&] { rc = heading_file_store(&ctx); }))
            << "waited for the other user's lock";
        EXPECT_EQ(rc, 0);
    }
    EXPECT_FALSE(log.has("without its lock"));

    ASSERT_EQ(chmod(dir.c_str(), 01777), 0); // root's, shared with the sticky bit
    const std::string lock = dir + "/.heading.bin.lock";
    // The first store left this file behind; it is replaced by one that the other user owns.
    ASSERT_EQ(unlink(lock.c_str()), 0);
    std::ofstream(lock) << "";
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    ASSERT_EQ(chown(lock.c_str(), v2x_test::kOtherUid, v2x_test::kOtherUid), 0);
    ctx.latched_heading = 33.0;
    {
        v2x_test::OtherUsersLock theirs(lock, LOCK_EX);
        ASSERT_TRUE(theirs.held());
        int rc = -1;
        EXPECT_TRUE(v2x_test::ends_while_held(theirs, [&] { rc = heading_file_store(&ctx); }))
            << "waited for the other user's lock";
        EXPECT_EQ(rc, 0);
    }
    EXPECT_TRUE(log.has("Heading file stored without its lock: " + heading_path +
                        ": its writers' lock file .heading.bin.lock belongs to another user"));
    ctx.latched_heading = 0;
    ASSERT_EQ(heading_file_load(&ctx), 0);
    EXPECT_EQ(ctx.latched_heading, 33.0);
}

// What is not a regular file at the heading's name is refused with a line, without waiting on it.
TEST_F(LiveFill, HeadingLoadRefusesAFifoOrALinkWithoutWaiting)
{
    // A valid eight-byte heading behind the link: following it would succeed and load 77, which
    // the checks below would catch.
    const std::string target = dir + "/elsewhere";
    const double v = 77.0;
    v2x_test::write_file(target, std::string(reinterpret_cast<const char *>(&v), sizeof v));
    const struct {
        const char *what;
        std::function<int()> plant;
        const char *said;
    } rows[] = {
        {"fifo", [&] { return mkfifo(heading_path.c_str(), 0600); }, "no regular file"},
        {"link", [&] { return symlink(target.c_str(), heading_path.c_str()); }, "is a link"},
    };
    for (const auto &r : rows) {
        std::filesystem::remove(heading_path);
        ASSERT_EQ(r.plant(), 0) << r.what;
        log.lines.clear();
        ctx.latched_heading = 5.0;
        int rc = 0;
        // Opening a FIFO for reading blocks until a writer opens it; the helper reports whether
        // the load had to be let go that way.
        const bool released = read_had_to_be_released(heading_path, [&] { rc = heading_file_load(&ctx); });
        EXPECT_FALSE(released) << r.what << ": the load waited on it";
        EXPECT_EQ(rc, -1) << r.what;
        EXPECT_TRUE(log.has(r.said)) << r.what;
        // A refused name leaves the latch in memory as it was, unlike the too short file, which
        // resets it.
        EXPECT_EQ(ctx.latched_heading, 5.0) << r.what;
    }
}

TEST_F(LiveFill, IntervalFromConfigurationOrTable)
{
    EXPECT_EQ(live_get_tx_interval(&ctx), 100u);
    cfg.CongestionAlg = 2;
    p.speed = 1.0;
    EXPECT_EQ(live_get_tx_interval(&ctx), 100u);  // no radio measurement yet: busy ratio 0
    ctx.cbr = 0.7f;
    p.speed = 1.0;
    EXPECT_EQ(live_get_tx_interval(&ctx), 1000u);
    p.speed = 7.0;
    EXPECT_EQ(live_get_tx_interval(&ctx), 100u);
}

// Frames built from random records decode in Erlang to the same fields.
TEST_F(LiveFill, ErlangReadsTheLiveFrames)
{
    std::vector<std::string> req, expect;
    unsigned seed = 5;
    // Linear congruential generator with defined unsigned wrap. It uses bits 8 to 23, as the low
    // bits repeat quickly, and dividing by 65535 makes both ends reachable: 0 gives lo and 0xFFFF
    // gives hi.
    auto rnd = [&](double lo, double hi) {
        seed = seed * 1103515245u + 12345u;
        return lo + (hi - lo) * ((seed >> 8) & 0xFFFF) / 65535.0;
    };
    for (int i = 0; i < 40; i++) {
        p.fix_mode = i % 2 ? 3 : 2;
        p.latitude = rnd(-89, 89);
        p.longitude = rnd(-179, 179);
        p.altitude = rnd(-400, 6000);
        p.speed = rnd(0, 70);
        p.heading = rnd(0, 359.9);
        p.accel_long = rnd(-30, 30);
        p.accel_lat = rnd(-30, 30);
        p.accel_vert = rnd(-30, 30);
        p.yaw_rate = rnd(-400, 400);
        p.vertical_accuracy = rnd(0, 600);
        veh.rec.event_flags = static_cast<uint16_t>(rnd(0, 65535));
        veh.rec.exterior_lights = static_cast<uint16_t>(rnd(0, 511));
        // With 65536 possible draws over the full range the value is a multiple of 65537, so its
        // upper and lower halves hold the same 16 bits.
        veh.rec.brake_bits = static_cast<uint32_t>(rnd(0, 4294967295.0));
        veh.rec.steering_angle = rnd(-250, 250);
        MessageFrame_t *f = build();
        ASSERT_NE(f, nullptr);
        std::string hex = encode_hex(f);
        req.push_back("dump " + hex);
        // Dumped from the structure rather than from decoded bytes, so an encoding error on our
        // side shows as a difference too.
        expect.push_back("ok " + dump(f));
        ossFreePDU(&world, MessageFrame_PDU, f);
    }
    auto ans = xcheck::run(req);
    ASSERT_EQ(ans.size(), req.size());
    for (size_t i = 0; i < ans.size(); i++)
        EXPECT_EQ(ans[i], expect[i]);
}

}  // namespace

// ---- assembly and sending --------------------------------------------------------------------

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "eloop.h"
#include "qv2x_fwd.h"

namespace {

// The header is two fixed bytes and the payload length: one byte up to 127, 0x81 and one byte up
// to 255, and above that 0x82 and two bytes, the high one first. 1400 is 0x0578 and so ends in 05
// 78.
TEST(BsmTx, UnsecuredHeaderLengthForms)
{
    struct {
        size_t len;
        std::vector<uint8_t> hdr;
    } cases[] = {
        {100, {0x03, 0x80, 0x64}},
        {127, {0x03, 0x80, 0x7F}},
        {128, {0x03, 0x80, 0x81, 0x80}},
        {200, {0x03, 0x80, 0x81, 0xC8}},
        {255, {0x03, 0x80, 0x81, 0xFF}},
        {256, {0x03, 0x80, 0x82, 0x01, 0x00}},
        {1400, {0x03, 0x80, 0x82, 0x05, 0x78}},
    };
    for (const auto &c : cases) {
        uint8_t hdr[BSM_UNSECURED_HDR_MAX];
        int n = bsm_unsecured_header(c.len, hdr);
        // Must stop on a mismatch: a result of -1 would make the range on the next line invalid.
        ASSERT_EQ(n, static_cast<int>(c.hdr.size())) << c.len;
        EXPECT_EQ(std::vector<uint8_t>(hdr, hdr + n), c.hdr) << c.len;
    }
    uint8_t hdr[BSM_UNSECURED_HDR_MAX];
    EXPECT_EQ(bsm_unsecured_header(1401, hdr), -1);
}

// Takes the previous due time, the time now and the interval; the result stays on the previous
// time's grid, one interval on or more. For 1000, 1250 and 100 the ticks 1100 and 1200 have
// passed, so 1300 is next.
TEST(BsmSched, NextTickKeepsThePhase)
{
    EXPECT_EQ(bsmd_next_sched(1000, 1030, 100), 1100u);  // 30 ms late: next in 70
    EXPECT_EQ(bsmd_next_sched(1000, 990, 100), 1100u);   // 10 ms early: still 110 to run
    EXPECT_EQ(bsmd_next_sched(1000, 1000, 100), 1100u);
    EXPECT_EQ(bsmd_next_sched(1000, 1250, 100), 1300u);  // ticks missed: back on the grid
    EXPECT_EQ(bsmd_next_sched(5000, 5000, 1000), 6000u);
}

TEST(BsmSched, EventTriggerWithoutPendingTickDoesNothing)
{
    ASSERT_EQ(eloop_init(), 0);
    bsmd_ctx ctx{};
    ctx.next_sched = 1234;
    bsm_trigger_event_tx(&ctx);
    EXPECT_EQ(ctx.next_sched, 1234u);
    // The call returns how many timeouts it removed, so 0 shows that the trigger registered none.
    EXPECT_EQ(eloop_cancel_timeout(bsmd_tx_timeout, nullptr, &ctx), 0);

    // with a tick pending it is replaced by one at once and the phase restarts
    ASSERT_EQ(eloop_register_timeout(0, 100000, bsmd_tx_timeout, nullptr, &ctx), 0);
    bsm_trigger_event_tx(&ctx);
    EXPECT_EQ(ctx.next_sched, 0u);
    // Exactly one: the waiting tick was replaced, not joined by a second.
    EXPECT_EQ(eloop_cancel_timeout(bsmd_tx_timeout, nullptr, &ctx), 1);
    eloop_destroy();
}

class BsmTxModes : public LiveFill {
protected:
    void SetUp() override
    {
        LiveFill::SetUp();
        ctx.dsmp_handle = -1;  // no network daemon: every send fails and is counted
        ctx.mgmt.mgmt_state = 4;
        ctx.bsm_aid = 111;
        ctx.bsm_event_aid = 112;
        listen_ = socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed address asks for port 0, so the system picks a free one, which getsockname
        // reads back for the forwarder.
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        ASSERT_EQ(bind(listen_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        ASSERT_EQ(getsockname(listen_, reinterpret_cast<sockaddr *>(&sa), &len), 0);
        ASSERT_EQ(init_qv2x_fwd_api(QV2X_FWD_UDP, ntohs(sa.sin_port), "127.0.0.1"), 0);
    }
    void TearDown() override
    {
        deinit_qv2x_fwd_api();
        close(listen_);
        LiveFill::TearDown();
    }
    // Takes one datagram from the listener and checks its tag. A quiet listener costs the full 200
    // ms, and a failed recv gives -1, which settles the condition before buf is read.
    bool forwarded()
    {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 200) != 1)
            return false;
        uint8_t buf[9000];
        return recv(listen_, buf, sizeof(buf), 0) > 3 && buf[0] == QV2X_FWD_TAG_TX;
    }
    int listen_ = -1;
};

TEST_F(BsmTxModes, ForwardOnlyNeitherSendsNorCounts)
{
    EXPECT_EQ(bsm_tx(&ctx, BSM_TX_FORWARD_ONLY), 0);
    EXPECT_TRUE(forwarded());
    EXPECT_EQ(ctx.mgmt.stats.bsm_tx_count, 0u);
    // A send would have failed and been counted, so 0 shows that none was tried.
    EXPECT_EQ(ctx.mgmt.stats.send_fail, 0u);
}

TEST_F(BsmTxModes, SendOnlyDoesNotForward)
{
    EXPECT_EQ(bsm_tx(&ctx, BSM_TX_SEND_ONLY), 0);
    EXPECT_FALSE(forwarded());
    EXPECT_EQ(ctx.mgmt.stats.send_fail, 1u);  // reached the network daemon client
    EXPECT_TRUE(log.has("Failed to send"));
    EXPECT_TRUE(log.has("Bsm Tx Failed"));
}

TEST_F(BsmTxModes, NotOperationalNeitherSendsNorForwards)
{
    ctx.mgmt.mgmt_state = 3;
    EXPECT_EQ(bsm_tx(&ctx, BSM_TX_SEND_AND_FORWARD), 0);
    EXPECT_FALSE(forwarded());
    EXPECT_EQ(ctx.mgmt.stats.send_fail, 0u);
    EXPECT_TRUE(log.has("Facility management state is not in Operational."));
}

TEST_F(BsmTxModes, NoFixIsCountedAndNothingBuilt)
{
    p.fix_mode = 1;
    EXPECT_EQ(bsm_tx(&ctx, BSM_TX_SEND_AND_FORWARD), 0);
    EXPECT_EQ(ctx.mgmt.stats.no_fix, 1u);
    EXPECT_EQ(ctx.mgmt.errors.no_fix, 1);
    EXPECT_FALSE(forwarded());
}

// A frame value the runtime cannot give is an allocation failure, recorded with its time.
TEST_F(BsmTxModes, AFrameWithoutMemoryIsRecordedWithItsTime)
{
    OssGlobal spent{};  // a runtime that gives no memory
    ctx.oss_world = reinterpret_cast<struct ossGlobal *>(&spent);
    const uint64_t before = facility_wall_seconds();
    EXPECT_EQ(bsm_tx(&ctx, BSM_TX_SEND_AND_FORWARD), 0);
    ctx.oss_world = reinterpret_cast<struct ossGlobal *>(&world);
    EXPECT_TRUE(log.has("Failed to allocate memory for message frame"));
    // The statistics count a failed allocation among the encode failures, while the error record
    // keeps it apart.
    EXPECT_EQ(ctx.mgmt.stats.encode_fail, 1u);
    EXPECT_EQ(ctx.mgmt.errors.alloc_fail, 1);
    EXPECT_GE(ctx.mgmt.errors.err_time, before);
    EXPECT_LE(ctx.mgmt.errors.err_time, facility_wall_seconds());
}

TEST_F(BsmTxModes, EventActiveUsesTheEventAid)
{
    ctx.event_active = 1;
    EXPECT_EQ(bsm_tx(&ctx, BSM_TX_SEND_ONLY), 0);
    EXPECT_EQ(ctx.tx_aid, 112u);
    // The AID is chosen at each send, so clearing the flag takes effect on the next one.
    ctx.event_active = 0;
    EXPECT_EQ(bsm_tx(&ctx, BSM_TX_SEND_ONLY), 0);
    EXPECT_EQ(ctx.tx_aid, 111u);
}

}  // namespace

namespace {

class SpsGrant : public LiveFill {
protected:
    void SetUp() override
    {
        LiveFill::SetUp();
        ASSERT_EQ(eloop_init(), 0);
        cfg.JitterMitigationGrantThreshold = 5;
    }
    void TearDown() override
    {
        // Drops the loop before the context goes, because a pending timeout still holds the
        // address of ctx.
        eloop_destroy();
        LiveFill::TearDown();
    }
    // Cancels what it finds, so it answers once and leaves no timer behind.
    bool timer_pending() { return eloop_cancel_timeout(bsmd_tx_timeout, nullptr, &ctx) == 1; }
};

TEST_F(SpsGrant, TickMovesJustBeforeTheGrant)
{
    // Judged from the clock readings the scheduler logs with the grant, so a late call on a busy
    // machine changes nothing; a call so late that the grant left the case's window is tried again.
    struct Case {
        // The first is counted from the moment of the call, the second from the grant. A grant 30
        // ms ago comes again 100 ms after it, and 5 ms before that is 95.
        int64_t grant_from_now, tick_from_grant;
        const char *what;
    } cases[] = {
        {50, -5, "50 ms ahead: 5 ms before it"},
        {-30, 95, "less than one interval ago: 5 ms before the next grant"},
    };
    for (const auto &c : cases) {
        for (int attempt = 0;; attempt++) {
            ASSERT_LT(attempt, 20) << c.what;
            log.lines.clear();
            bsmd_sps_grant(&ctx, get_time_ms() + c.grant_from_now);
            auto r = fac_test::grant_reading(log.lines);
            ASSERT_TRUE(r) << c.what;
            // lead() is the grant's distance from the logged reading. A coming grant must leave
            // room for a tick 5 ms before it; for a past one, beyond 95 ms ago the tick before the
            // next grant is already gone.
            if (c.grant_from_now > 0 ? r->lead() <= 5 : r->lead() <= -95)
                continue;
            // Adding the lead to the monotonic reading puts the grant on the scheduler's own
            // clock: with mono 10000 and lead 48 the tick is due at 10043.
            EXPECT_EQ(static_cast<int64_t>(ctx.next_sched), static_cast<int64_t>(r->mono) + r->lead() + c.tick_from_grant)
                << c.what;
            EXPECT_TRUE(timer_pending()) << c.what;
            break;
        }
    }
}

TEST_F(SpsGrant, StaleGrantsAndSimulationAreIgnored)
{
    ctx.next_sched = 77;
    bsmd_sps_grant(&ctx, get_time_ms() - 150);
    EXPECT_TRUE(log.has("Invalid SPS grant time"));
    EXPECT_EQ(ctx.next_sched, 77u);
    EXPECT_FALSE(timer_pending());

    ctx.sim_t = 20;
    // A grant 50 ms ahead is one the test above accepts, so simulation alone explains the refusal.
    bsmd_sps_grant(&ctx, get_time_ms() + 50);
    EXPECT_TRUE(log.has("SPS Grant is ignored in simulation mode"));
    EXPECT_EQ(ctx.next_sched, 77u);
}

}  // namespace
