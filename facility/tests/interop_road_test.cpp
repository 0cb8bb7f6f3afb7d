// The CSV interop log of a real run, read by Python's csv module, then replayed
// as the pre-recorded source: the same BSM values at the recorded intervals.
#include "MessageFrame.h"
#include "bsm_dump.h"
#include "fake_dsmpd.h"
#include "fake_mgmtsrv.h"
#include "fake_tci.h"
#include "nexfac_peers.hpp"
#include "nexfac_run.hpp"
#include "oss_api.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using v2x_test::spawn;
using v2x_test::stop;
using v2x_test::wait_for;

constexpr const char *kConfig =
    "VehicleWidth = 1.8\nVehicleLength = 4.5\nVehicleHeight = 1.5\n"
    "AntAdjX_m = 0\nAntAdjY_m = 0\nAntAdjZ_m = 0\n"
    "Security_Enabled = 0\nBSMTxInterval_ms = 100\nBasicVehicleClass = 10\nFuelType = 1\n";

constexpr const char *kDriving =
    "0 pos fix_mode=3 latitude=39.9042 longitude=116.4074 altitude=44.5 speed=10 heading=123.4\n"
    "0 pos semi_major=0.5 semi_minor=0.25 orientation=45 vertical_accuracy=0.9 accel_long=0.75\n"
    "0 pos accel_lat=-0.5 yaw_rate=1.25\n"
    "0 veh transmission=2 steering_angle=4.4 brake_bits=32768 exterior_lights=256 width=1.85\n"
    "300 pos latitude=39.9043 speed=11.5 heading=124.0\n";

// The fields a recorded row carries, as our codec's field text shows them.
std::string carried(const std::string &dump)
{
    std::stringstream in(dump), out;
    std::string tok;
    while (in >> tok) {
        std::string key = tok.substr(0, tok.find('='));
        if (key == "tc" || key == "pcf" || key == "mcfd" || key == "cls")
            continue; // not in the file
        if (key == "brk") {
            size_t p = 0;
            for (int i = 0; i < 5; i++)
                p = tok.find(',', p + 1);
            tok = tok.substr(0, p); // boost and auxiliary brakes are not replayed
        }
        if (key == "ext") {
            size_t a = tok.find("/ph:"), b = tok.find("/pp:");
            tok = tok.substr(0, a) + tok.substr(b); // nor is the path history
        }
        out << tok << ' ';
    }
    return out.str();
}

class InteropRoad : public v2x_test::NexfacPeersTest {
protected:
    InteropRoad() : NexfacPeersTest("interop_road") {}

    void start_nexfac(const std::string &config, const std::string &logs)
    {
        v2x_test::write_file(cfg_ + "/v2vi_obe.cn.conf", kConfig + config);
        nexfac_ = spawn({NEXFAC_BIN, "-i", cfg_ + "/", "-o", logs, "-t", run_}, tmp_ / "nexfac.err");
    }
    std::vector<fake_dsmpd_frame> frames()
    {
        static fake_dsmpd_frame buf[256];
        int n = fake_dsmpd_frames(dsmpd_, buf, 256);
        return std::vector<fake_dsmpd_frame>(buf, buf + (n < 256 ? n : 256));
    }
    std::string dump(const fake_dsmpd_frame &f) { return v2x_test::frame_text(&world_, f.bytes, f.len); }};

TEST_F(InteropRoad, ALoggedDriveReplaysWithTheSameValuesAtTheRecordedIntervals)
{
    // a live drive with the CSV interop log
    v2x_test::write_file(tmp_ / "records.txt", kDriving);
    pvdpd_ = spawn({FAKE_PVDPD, "-t", run_, "-r", "10", "-s", tmp_ / "records.txt"}, tmp_ / "pvdpd.err");
    ASSERT_TRUE(wait_for([&] { return access((run_ + "/qv2x_pvdp.sock").c_str(), F_OK) == 0; }, 20000));
    start_nexfac("TxLogEnableFlag = 1\nInteropLogLevel = 2\n", tmp_ / "logs");
    ASSERT_TRUE(wait_for([&] { return frames().size() >= 16; }, 20000)) << err_text();
    EXPECT_EQ(stop(nexfac_), 0);
    stop(pvdpd_);

    std::string log;
    for (const auto &e : std::filesystem::directory_iterator(tmp_ / "logs"))
        if (e.path().filename().string().rfind("interop_", 0) == 0)
            log = e.path().string();
    ASSERT_FALSE(log.empty());

    // the recorded time stamps of the TX rows
    std::vector<int64_t> stamps;
    {
        std::ifstream in(log);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            size_t a = line.find(','), b = line.find(',', a + 1);
            if (line.compare(b + 1, 2, "TX") == 0)
                stamps.push_back(std::stoll(line.substr(a + 1, b - a - 1)));
        }
    }
    // every BSM sent is in the log (the last ones may still be on their way to the fake daemon)
    EXPECT_TRUE(wait_for([&] { return frames().size() >= stamps.size(); }));
    auto live = frames();
    ASSERT_EQ(stamps.size(), live.size());
    std::string cmd = std::string("python3 ") + CHECK_INTEROP_CSV + " " + log + " " + std::to_string(live.size());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the log does not read as the columns";

    // the same file replayed by name
    std::filesystem::copy_file(log, cfg_ + "/recorded.csv");
    start_nexfac("BSMTxDataSource = 2\nPreRecFileName = recorded.csv\n", tmp_ / "logs2");
    const size_t n = live.size();
    ASSERT_TRUE(wait_for([&] { return frames().size() >= 2 * n; }, 20000)) << err_text();
    auto all = frames();
    ASSERT_EQ(all.size(), 2 * n); // nothing after the end of the file
    std::vector<double> arrival, due;
    for (size_t i = 0; i < n; i++) {
        std::string want = dump(live[i]), got = dump(all[n + i]);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(carried(got), carried(want)) << "BSM " << i;
        // the interval read with a row arms the tick after it: BSM i follows BSM i-1 by the
        // recorded interval between rows i-2 and i-1, so from the second BSM on it is due at row
        // i-1's stamp plus a constant (this matters when the recorded drive had a late BSM)
        if (i > 0) {
            arrival.push_back(static_cast<double>(all[n + i].t_us));
            due.push_back(1000.0 * static_cast<double>(stamps[i - 1]));
        }
    }
    // however late the others on a busy machine, every few BSMs one arrives on time (stamps are
    // whole milliseconds)
    auto late = v2x_test::lateness(arrival, due);
    EXPECT_LT(late.envelope_us(5), 25000) << late.text();
    EXPECT_EQ(stop(nexfac_), 0);
}

// The text interop log of a live drive: one 25-field line per sent BSM with the fix's time.
TEST_F(InteropRoad, TextLogOfALiveDrive)
{
    v2x_test::write_file(tmp_ / "records.txt", kDriving);
    pvdpd_ = spawn({FAKE_PVDPD, "-t", run_, "-r", "10", "-s", tmp_ / "records.txt"}, tmp_ / "pvdpd.err");
    ASSERT_TRUE(wait_for([&] { return access((run_ + "/qv2x_pvdp.sock").c_str(), F_OK) == 0; }, 20000));
    start_nexfac("TxLogEnableFlag = 1\nInteropLogLevel = 1\n", tmp_ / "logs");
    ASSERT_TRUE(wait_for([&] { return frames().size() >= 5; }, 20000)) << err_text();
    EXPECT_EQ(stop(nexfac_), 0);

    std::vector<std::string> lines;
    for (const auto &e : std::filesystem::directory_iterator(tmp_ / "logs")) {
        std::ifstream in(e.path());
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
    }
    ASSERT_FALSE(lines.empty());
    // the last BSMs may still be on their way to the fake daemon
    EXPECT_TRUE(wait_for([&] { return frames().size() >= lines.size() - 1; }));
    ASSERT_EQ(lines.size(), frames().size() + 1) << "a header and one line per BSM";
    for (size_t i = 1; i < lines.size(); i++) {
        std::vector<std::string> f;
        std::stringstream ss(lines[i]);
        for (std::string x; std::getline(ss, x, ',');)
            f.push_back(x);
        ASSERT_EQ(f.size(), 25u) << lines[i];
        EXPECT_EQ(f[3], "TX");
        EXPECT_EQ(f[9], "3"); // the fix mode
        EXPECT_GT(std::stod(f[23]), 1.6e9) << "the fix's GPS time";
    }
}

// The fake test controller drives a running daemon: the BSMs it sets go out at its
// interval, a BSM received is reported back, and a stop ends the transmission.
TEST_F(InteropRoad, TestControllerDrivesTheDaemon)
{
    v2x_test::write_file(tmp_ / "records.txt", kDriving);
    pvdpd_ = spawn({FAKE_PVDPD, "-t", run_, "-r", "10", "-s", tmp_ / "records.txt"}, tmp_ / "pvdpd.err");
    ASSERT_TRUE(wait_for([&] { return access((run_ + "/qv2x_pvdp.sock").c_str(), F_OK) == 0; }, 20000));
    fake_tci tci;
    ASSERT_EQ(fake_tci_open(&tci, run_.c_str()), 0);
    start_nexfac("BSMTxDataSource = 3\n", tmp_ / "logs");
    ASSERT_TRUE(wait_for([&] { return access((run_ + "/coc_tcil4_srv.sock").c_str(), F_OK) == 0; }, 20000)) << err_text();

    uint8_t d[FAKE_TCI_DGRAM];
    fake_tci_req_initial_state(d);
    ASSERT_EQ(fake_tci_send(&tci, d, sizeof d), 0);
    fake_tci_bsm_fields f{};
    f.mask = 0x8000 | 0x2000 | 0x1000 | 0x0400;
    f.pos_flags = 0x80;
    f.lat = 399000000;
    f.lon = 1163000000;
    f.elev = 100;
    f.speed = 500;
    f.heading = 7200;
    f.width = 185;
    f.length = 480;
    fake_tci_req_set_bsm_fields(d, &f);
    ASSERT_EQ(fake_tci_send(&tci, d, sizeof d), 0);
    fake_tci_req_bsm_rx(d, 0, 0x00FF, 0);
    ASSERT_EQ(fake_tci_send(&tci, d, sizeof d), 0);
    fake_tci_req_bsm_tx(d, 0, 100000, 111);
    ASSERT_EQ(fake_tci_send(&tci, d, sizeof d), 0);

    ASSERT_TRUE(wait_for([&] { return frames().size() >= 10; }, 20000)) << err_text();
    auto sent = frames();
    std::vector<uint64_t> arrival;
    for (size_t i = 0; i < sent.size(); i++) {
        std::string t = dump(sent[i]);
        EXPECT_NE(t.find(" pos=399000000,1163000000,100 "), std::string::npos) << t;
        EXPECT_NE(t.find(" spd=500 hdg=7200 "), std::string::npos) << t;
        EXPECT_NE(t.find(" size=185,480,- "), std::string::npos) << t;
        arrival.push_back(sent[i].t_us);
    }
    // at the controller's interval: on a 100 ms grid, every few BSMs one on time
    auto g = v2x_test::fit_grid(arrival, 100000);
    EXPECT_LE(g.skipped, 2) << g.text();
    EXPECT_LT(g.envelope_us(4), 25000) << g.text();
    int cnt = std::stoi(dump(sent[0]).substr(4));
    EXPECT_GE(cnt, 120); // the test BSMs' count starts high

    // one of them comes back over the air: the controller hears of it
    ASSERT_EQ(fake_dsmpd_inject(dsmpd_, 111, 5, 0, sent[0].bytes, sent[0].len), 1);
    int n;
    while ((n = fake_tci_recv(&tci, d, 3000)) > 0 && fake_tci_u32(d, 0) != 11) {
    }
    ASSERT_EQ(n, FAKE_TCI_DGRAM);
    EXPECT_EQ(fake_tci_u16(d, 4), 0xFC00); // brakes are always reported when asked for
    EXPECT_EQ(fake_tci_u32(d, 10), 399000000u);
    EXPECT_EQ(fake_tci_u32(d, 14), 1163000000u);
    EXPECT_EQ(fake_tci_u16(d, 26), 500);
    EXPECT_EQ(fake_tci_u16(d, 39), 185);

    // stop: no more test BSMs. The stop takes effect when the daemon reads it, however late:
    // wait for half a second without a BSM (five intervals), then none may follow
    fake_tci_req_bsm_tx(d, 1, 0, 0);
    ASSERT_EQ(fake_tci_send(&tci, d, sizeof d), 0);
    size_t after_stop = frames().size();
    bool quiet = false;
    for (int i = 0; i < 40 && !quiet; i++) {
        poll(nullptr, 0, 500);
        size_t now = frames().size();
        quiet = now == after_stop;
        after_stop = now;
    }
    ASSERT_TRUE(quiet) << "BSMs go on after the stop";
    poll(nullptr, 0, 400);
    EXPECT_EQ(frames().size(), after_stop);
    EXPECT_EQ(stop(nexfac_), 0);
    fake_tci_close(&tci);
}

} // namespace
