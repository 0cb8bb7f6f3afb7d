// Pre-recorded BSMs: the fills' conversions and edge cases, and the "Done when"
// round trip: BSMs logged by the CSV interop log and replayed from that file
// encode to the same bytes, at the recorded intervals.
#include "BasicSafetyMessage.h"
#include "MessageFrame.h"
#include "PathPrediction.h"
#include "PositionalAccuracy.h"
#include "VehicleSafetyExtensions.h"
#include "datasource.h"
#include "interop_convert.h"
#include "interop_csv.h"
#include "log_capture.hpp"
#include "oss_api.h"
#include "prerec.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each test starts with a blank pre-recorded row in ctx, builds or fills frames in memory of the
// OSS world, and compares either single fields or whole encodings. The configuration, the world
// and the temporary directory are shared by logging and replay, so a test can write a log and read
// it back within one context.
class PrerecFill : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ossinit(&world, &varna), 0);
        // cfg has no initialiser of its own, so the settings not listed below are zero only
        // because of this.
        std::memset(&cfg, 0, sizeof cfg);
        cfg.BSMTxInterval_ms = 100;
        cfg.BSMTxDataSource = 2;
        cfg.TxLogEnableFlag = 1;
        cfg.RxLogEnableFlag = 1;
        cfg.InteropLogLevel = 2;
        // The offset is in force both while logging and while replaying, and the round trip must
        // still give equal bytes.
        cfg.AntAdjX_m = 0.5;
        cfg.PreRecFileName = const_cast<char *>("replay.csv");
        ctx = std::make_unique<bsmd_ctx>();
        ctx->config = &cfg;
        ctx->oss_world = reinterpret_cast<struct ossGlobal *>(&world);
        // Log and configuration directory are the same one, so a file made from the log can be
        // replayed from beside it. The trailing slash is part of both strings.
        std::snprintf(ctx->log_dir, sizeof ctx->log_dir, "%s/", dir.path().c_str());
        std::snprintf(ctx->config_dir, sizeof ctx->config_dir, "%s/", dir.path().c_str());
        // Gives the row its initial values. A column a test leaves alone keeps them, which is how
        // the "not available" results below arise.
        csv_record_init(prerec_columns, &ctx->prerec_rec);
    }
    void TearDown() override
    {
        // Runs after every test, including those that opened no replay file or have already closed
        // it through datasource_deinit. The frames go next, since they must be freed while the
        // world still exists.
        deinitialize_prerec(ctx.get());
        for (auto *f : frames)
            ossFreePDU(&world, MessageFrame_PDU, f);
        ossterm(&world);
    }
    MessageFrame_t *frame()
    {
        // The memory comes zeroed, so optional fields start as null pointers. ossFreePDU follows
        // those pointers, so whatever is attached to a frame must be allocated from the same
        // world.
        auto *f = static_cast<MessageFrame_t *>(ossGetInitializedMemory(&world, sizeof(MessageFrame_t)));
        f->present = MessageFrame_PR_bsmFrame;
        frames.push_back(f);
        return f;
    }
    int fill_all(BasicSafetyMessage_t *b)
    {
        if (fill_bsm_part1_prerec(ctx.get(), b) < 0)
            return -1;
        // The bitwise or runs all four fills even when one fails, and the result is 0 only if each
        // returned 0. A failed part 1 stops before them.
        return fill_bsm_pp_prerec(ctx.get(), b) | fill_bsm_ph_prerec(ctx.get(), b) |
               fill_bsm_vehstatus_prerec(ctx.get(), b) | fill_bsm_vehsafetyext_events_prerec(ctx.get(), b);
    }
    std::vector<uint8_t> encode(MessageFrame_t *f)
    {
        std::vector<uint8_t> out(2048);
        // Passing a buffer with its length makes ossEncode write there rather than allocate.
        // Afterwards length holds the encoded size, to which the vector is cut.
        OssBuf b{(long)out.size(), out.data()};
        EXPECT_EQ(ossEncode(&world, MessageFrame_PDU, f, &b), 0) << ossGetErrMsg(&world);
        out.resize((size_t)b.length);
        return out;
    }
    void set_text(char *field, const char *text) { std::snprintf(field, CSV_TEXT_SIZE, "%s", text); }

    LogCapture log;
    v2x_test::TempDir dir{"prerec"};
    OssGlobal world{};
    facility_config cfg;
    std::unique_ptr<bsmd_ctx> ctx;
    std::vector<MessageFrame_t *> frames;
};

TEST_F(PrerecFill, ConversionsOfTheRow)
{
    prerec_record &r = ctx->prerec_rec;
    r.TempId = 0x0807060504030201ull;
    // The count wraps at 128, so 130 comes out as 2.
    r.msgCnt = 130;
    // This text stands for a missing latitude and gives 900000001. The same text as elevation
    // leaves the optional field out, and heading has its own marker, ending in 823, which gives
    // 28800.
    set_text(r.lat, "2125315840");
    set_text(r.lon, "116.3912345");
    set_text(r.elev, "2125315840");
    set_text(r.heading, "2125315823");
    // Speed is sent in steps of 0.02 m/s, so 10.0 becomes 500. Likewise 1.5 m/s² becomes 150 in
    // steps of 0.01, and a height of 1.6 m becomes 32 in steps of 5 cm.
    r.speed = 10.0;
    r.vertAccel = -10.0;
    r.longAccel = 1.5;
    r.VehicleWidth = 1.85;
    r.VehHght = 1.6;
    r.eventWipersChanged = 1;
    r.eventAirBagDeployment = 1;
    r.ParkingLights = 1;
    r.WheelBrakes = 0x48;
    r.BrakePedal = 2;
    BasicSafetyMessage_t *b = &frame()->choice.bsmFrame;
    ASSERT_EQ(fill_all(b), 0);
    EXPECT_EQ(std::memcmp(b->id.buf, "\x01\x02\x03\x04\x05\x06\x07\x08", 8), 0);
    EXPECT_EQ(b->msgCnt, 2);
    EXPECT_EQ(b->secMark, 65535);
    EXPECT_EQ(b->posAccuracy, nullptr);
    EXPECT_EQ(b->pos.lat, 900000001);
    EXPECT_EQ(b->pos.Long, 1163912345);
    EXPECT_EQ(b->pos.elevation, nullptr);
    EXPECT_EQ(b->heading, 28800);
    EXPECT_EQ(b->speed, 500);
    EXPECT_EQ(b->transmission, 7);
    EXPECT_EQ(b->accelSet.vert, -2);
    EXPECT_EQ(b->accelSet.Long, 150);
    // Lateral acceleration was never set, so the row's initial value appears here, as it does for
    // secMark and transmission.
    EXPECT_EQ(b->accelSet.lat, 2001);
    EXPECT_EQ(b->size.width, 185);
    ASSERT_NE(b->size.height, nullptr);
    EXPECT_EQ(*b->size.height, 32);
    ASSERT_NE(b->brakes.wheelBrakes, nullptr);
    EXPECT_EQ(b->brakes.wheelBrakes->buf[0], 0x48);
    EXPECT_EQ(b->brakes.wheelBrakes->bits_unused, 3);
    EXPECT_EQ(*b->brakes.brakePadel, 2);
    EXPECT_EQ(b->brakes.abs, nullptr);
    ASSERT_NE(b->safetyExt, nullptr);
    ASSERT_NE(b->safetyExt->events, nullptr);
    // Thirteen event bits need two bytes with 3 bits unused. Bit 0 is the top bit of the first
    // byte, so bit 9 is 0x40 and bit 12 is 0x08 of the second.
    EXPECT_EQ(b->safetyExt->events->size, 2);
    EXPECT_EQ(b->safetyExt->events->bits_unused, 3);
    EXPECT_EQ(b->safetyExt->events->buf[0], 0x00);
    EXPECT_EQ(b->safetyExt->events->buf[1], 0x48); // bits 9 and 12
    EXPECT_EQ(b->safetyExt->lights->buf[1], 0x80);  // bit 8
    EXPECT_EQ(b->safetyExt->pathPrediction, nullptr);
}

TEST_F(PrerecFill, InvalidValuesFailTheCore)
{
    struct Case {
        // Each case spoils one field and keeps the others valid, so the message shows which check
        // fired. The values -180, 6144 and 360 are themselves outside their ranges, and "12x"
        // fails for its trailing text although the number read is 12.
        const char *lat, *lon, *elev, *heading, *message;
    } cases[] = {
        {"91", "0", "0", "0", "Invalid latitude: 91.0000000\n"},
        {"nan", "0", "0", "0", "Invalid latitude: nan\n"},
        {"0", "-180", "0", "0", "Invalid longitude: -180.0000000\n"},
        {"0", "0", "6144", "0", "Invalid elevation: 6144.000000\n"},
        {"0", "0", "0", "360", "Invalid heading: 360.000000\n"},
        {"0", "0", "0", "12x", "Invalid heading: 12.000000\n"},
    };
    for (const auto &c : cases) {
        prerec_record &r = ctx->prerec_rec;
        set_text(r.lat, c.lat);
        set_text(r.lon, c.lon);
        set_text(r.elev, c.elev);
        set_text(r.heading, c.heading);
        // Without this, a message from an earlier case could satisfy the check.
        log.clear();
        EXPECT_EQ(fill_bsm_part1_prerec(ctx.get(), &frame()->choice.bsmFrame), -1) << c.message;
        EXPECT_TRUE(log.has(c.message)) << c.message;
    }
}

// A BSM with every field the log and the replay carry.
void build(OssGlobal *w, BasicSafetyMessage_t *b, int i)
{
    auto mem = [w](size_t n) { return ossGetInitializedMemory(w, (long)n); };
    auto opt = [&](long v) {
        long *p = static_cast<long *>(mem(sizeof(long)));
        *p = v;
        return p;
    };
    // unused counts the low bits of the last byte that carry nothing: one byte with 3 unused is a
    // five-bit string.
    auto bits = [&](std::initializer_list<uint8_t> bytes, int unused) {
        auto *s = static_cast<BIT_STRING_t *>(mem(sizeof(BIT_STRING_t)));
        s->buf = static_cast<uint8_t *>(mem(bytes.size()));
        std::memcpy(s->buf, bytes.begin(), bytes.size());
        s->size = (int)bytes.size();
        s->bits_unused = unused;
        return s;
    };
    b->msgCnt = 100 + i;
    b->id.buf = static_cast<uint8_t *>(mem(8));
    std::memcpy(b->id.buf, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    b->id.size = 8;
    b->secMark = 12345 + 100 * i;
    // Latitude and longitude use the last decimal place, and longitude is negative, so a rounding
    // or sign slip on the way through the text file would change the encoded bytes.
    b->pos.lat = 399123457 + i;
    b->pos.Long = -1163912345 - i;
    b->pos.elevation = opt(505);
    b->posAccuracy = static_cast<PositionalAccuracy_t *>(mem(sizeof(PositionalAccuracy_t)));
    b->posAccuracy->semiMajor = 21;
    b->posAccuracy->semiMinor = 13;
    b->posAccuracy->orientation = 40001;
    b->transmission = 2;
    b->speed = 1011 + i;
    b->heading = 7201 + i;
    b->angle = opt(-17);
    b->accelSet.Long = -123;
    b->accelSet.lat = 77;
    b->accelSet.vert = -9;
    b->accelSet.yaw = -3277;
    b->brakes.wheelBrakes = bits({0x50}, 3);
    b->brakes.brakePadel = opt(1);
    b->brakes.traction = opt(2);
    b->brakes.abs = opt(3);
    b->brakes.scs = opt(1);
    b->size.width = 185;
    b->size.length = 480;
    b->size.height = opt(31);
    b->safetyExt = static_cast<VehicleSafetyExtensions_t *>(mem(sizeof(VehicleSafetyExtensions_t)));
    b->safetyExt->events = bits({0xB9, 0x48}, 3); // bits 0, 2, 3, 4, 7, 9, 12
    b->safetyExt->lights = bits({0xA5, 0x80}, 7);
    b->safetyExt->pathPrediction = static_cast<PathPrediction_t *>(mem(sizeof(PathPrediction_t)));
    b->safetyExt->pathPrediction->radiusOfCurve = -12345;
    b->safetyExt->pathPrediction->confidence = 181;
}

TEST_F(PrerecFill, LoggedBsmsReplayWithTheSameValuesAtTheRecordedIntervals)
{
    // log three sent BSMs, an RX row between them, as the transmit path does
    ASSERT_EQ(interop_csv_logger_start(ctx.get()), 0);
    std::vector<std::vector<uint8_t>> sent;
    const int64_t stamps[3] = {1767225600000, 1767225600137, 1767225600237};
    for (int i = 0; i < 3; i++) {
        MessageFrame_t *f = frame();
        build(&world, &f->choice.bsmFrame, i);
        // The expected bytes are taken before the BSM is converted for the log.
        sent.push_back(encode(f));
        logger_bsm rec;
        convert_oss_bsm_to_logger_bsm(ctx.get(), &rec, &f->choice.bsmFrame);
        ctx->mgmt.stats.bsm_tx_count = (uint32_t)i + 1;
        ASSERT_EQ(interop_log_tx_record(ctx.get(), &rec), 0);
        if (i == 1) {
            ASSERT_EQ(interop_log_rx_record(ctx.get(), &rec, 1767225600150), 0);
        }
    }
    interop_csv_logger_stop(ctx.get());

    // the run's time stamps are the wall clock's; give the rows recorded ones
    std::string log_name;
    // Takes whatever entry comes last, so the log must be the directory's only file. That is why
    // replay.csv is written only afterwards.
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        log_name = e.path().string();
    std::ifstream in(log_name);
    std::ostringstream out;
    std::string line;
    std::getline(in, line);
    out << line << "\n";
    for (int tx = 0; std::getline(in, line);) {
        // The time stamp lies between the first and second comma, and the row type follows the
        // second. Everything outside the stamp is copied unchanged.
        size_t a = line.find(','), b = line.find(',', a + 1);
        bool is_tx = line.compare(b + 1, 2, "TX") == 0;
        int64_t ms = is_tx ? stamps[tx++] : 1767225600150;
        out << line.substr(0, a + 1) << ms << line.substr(b) << "\n";
    }
    v2x_test::write_file(dir / "replay.csv", out.str());

    ASSERT_EQ(initialize_prerec(ctx.get()), 0);
    // The first row has no predecessor and yields 100, the configured interval. Then come 137 - 0
    // and 237 - 137. The RX row at 150 must not count, or the last would be 87.
    const int intervals[3] = {100, 137, 100};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(prerec_read_next_record(ctx.get()), intervals[i]);
        MessageFrame_t *f = frame();
        ASSERT_EQ(fill_all(&f->choice.bsmFrame), 0);
        EXPECT_EQ(encode(f), sent[i]) << "BSM " << i;
    }
    // The end of the file is reported as interval 0.
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 0);
}

// The data source is chosen once, at start: a later change of the configuration does not switch
// the source the transmit path asks, and the end releases what the chosen source opened. A value
// that names no source starts nothing.
TEST_F(PrerecFill, DataSourceIsChosenOnceAtStart)
{
    // A header without rows is enough to start the source, and the row keeps its initial values,
    // which the latitude check relies on.
    v2x_test::write_file(dir / "replay.csv", std::string(prerec_columns[0].name) + "\n");
    ASSERT_EQ(datasource_init(ctx.get()), 0);
    ASSERT_NE(ctx->prerec_csv, nullptr);
    cfg.BSMTxDataSource = DATASOURCE_LIVE; // would give fix mode 0 without position data
    EXPECT_EQ(datasource_get_fix_mode(ctx.get()), 3);
    double lat = 0, lon = 0;
    datasource_get_position(ctx.get(), &lat, &lon);
    EXPECT_DOUBLE_EQ(lat, 90.0000001) << "the pre-recorded row's unavailable latitude";
    EXPECT_EQ(datasource_deinit(ctx.get()), 0);
    EXPECT_EQ(ctx->prerec_csv, nullptr);

    // A fresh context is needed because the first has already made its choice. With no source
    // chosen, the queries answer -1.
    bsmd_ctx other{};
    other.config = &cfg;
    cfg.BSMTxDataSource = 5;
    EXPECT_EQ(datasource_init(&other), -1);
    EXPECT_EQ(datasource_get_fix_mode(&other), -1);
    EXPECT_EQ(datasource_get_tx_interval(&other), -1);
}

} // namespace
