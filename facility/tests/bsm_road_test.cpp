// nexfac's main road with security off: the fake position publisher at 10 Hz, nexfac, and the
// fake network-layer daemon. Checks the transmit rhythm, every frame's fields in our codec and in
// Erlang's, the unsecured header, the hard-braking event BSM and the heading across a restart.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "MessageFrame.h"
#include "bsm_dump.h"
#include "fake_dsmpd.h"
#include "facility_sec.h"
#include "fake_mgmtsrv.h"
#include "fake_secd.h"
#include "nexfac_peers.hpp"
#include "nexfac_run.hpp"
#include "oss_api.h"
#include "sec_signer.h"
#include "test_support.hpp"
#include "xcheck.h"

namespace {

using v2x_test::spawn;
using v2x_test::stop;
using v2x_test::wait_for;

constexpr const char *kBaseConfig =
    "VehicleWidth = 1.8\nVehicleLength = 4.5\nVehicleHeight = 1.5\n"
    "AntAdjX_m = 0\nAntAdjY_m = 0\nAntAdjZ_m = 0\n"
    "Security_Enabled = 0\nBSMTxInterval_ms = 100\nBasicVehicleClass = 10\nFuelType = 1\n";

// Position and vehicle records of a car at 10 m/s heading 123.4 deg with a 3-D fix.
constexpr const char *kDriving =
    "0 pos fix_mode=3 latitude=39.9042 longitude=116.4074 altitude=44.5 speed=10 heading=123.4\n"
    "0 pos semi_major=0.5 semi_minor=0.25 orientation=45 vertical_accuracy=0.9\n"
    "0 pos speed_accuracy=0.05 heading_accuracy=0.01\n"
    "0 veh transmission=2 steering_angle=4.4 brake_bits=32768 exterior_lights=256 width=1.85\n";

struct Frame {
    uint64_t t_us;
    bool event;
    uint32_t aid, priority, l2_id;
    std::vector<uint8_t> bytes;
};

class BsmRoad : public v2x_test::NexfacPeersTest {
protected:
    BsmRoad() : NexfacPeersTest("bsm_road") {}

    void start(const std::string &config, const std::string &script)
    {
        std::string base = kBaseConfig;
        const std::string unsigned_line = "Security_Enabled = 0\n";
        if (config.find("Security_Enabled") != std::string::npos)  // a key may be given once
            base.erase(base.find(unsigned_line), unsigned_line.size());
        v2x_test::write_file(cfg_ + "/v2vi_obe.cn.conf",
                             base + "Heading_file_path = " + (tmp_ / "heading.bin") + "\n" + config);
        v2x_test::write_file(tmp_ / "records.txt", script);
        pvdpd_ = spawn({FAKE_PVDPD, "-t", run_, "-r", "10", "-s", tmp_ / "records.txt"},
                       tmp_ / "pvdpd.err");
        ASSERT_TRUE(wait_for([&] { return access((run_ + "/qv2x_pvdp.sock").c_str(), F_OK) == 0; }, 20000));
        nexfac_ = spawn({NEXFAC_BIN, "-i", cfg_ + "/", "-o", tmp_ / "logs", "-t", run_}, tmp_ / "nexfac.err");
    }

    std::vector<Frame> frames()
    {
        static fake_dsmpd_frame buf[256];
        int n = fake_dsmpd_frames(dsmpd_, buf, 256);
        std::vector<Frame> out;
        for (int i = 0; i < n && i < 256; i++)
            out.push_back({buf[i].t_us, buf[i].event != 0, buf[i].aid, buf[i].priority, buf[i].l2_id,
                           std::vector<uint8_t>(buf[i].bytes, buf[i].bytes + buf[i].len)});
        return out;
    }
    std::vector<Frame> wait_frames(size_t n, int ms = 20000)
    {
        std::vector<Frame> f;
        wait_for([&] { return (f = frames()).size() >= n; }, ms);
        return f;
    }

    static std::vector<uint64_t> arrivals(const std::vector<Frame> &f)
    {
        std::vector<uint64_t> t;
        for (const auto &fr : f)
            t.push_back(fr.t_us);
        return t;
    }

    std::string dump(const std::vector<uint8_t> &uper) { return v2x_test::frame_text(&world_, uper.data(), uper.size()); }
};

TEST_F(BsmRoad, OneBsmEvery100msWithTheExpectedFields)
{
    start("", kDriving);
    auto f = wait_frames(21);
    ASSERT_GE(f.size(), 21u) << err_text();

    // the phase is kept: each tick is due 100 ms after the one before, whatever the lateness of
    // earlier ticks, so in every few BSMs one arrives on the grid (a 2 % longer or shorter
    // interval would move the grid by 40 ms over these 21 BSMs)
    auto g = v2x_test::fit_grid(arrivals(f), 100000);
    EXPECT_LE(g.skipped, 2) << g.text();
    EXPECT_LT(g.envelope_us(7), 25000) << g.text();

    // the vehicle record follows the first fix a moment later: the BSMs sent before it came
    // lack the vehicle fields, every BSM after it has them
    size_t with_vehicle = 0;
    while (with_vehicle < f.size() && dump(f[with_vehicle].bytes).find(" tr=forwardGears ") == std::string::npos)
        with_vehicle++;
    EXPECT_LE(with_vehicle, 3u);

    std::vector<std::string> req, ours;
    for (const auto &fr : f) {
        EXPECT_FALSE(fr.event);
        EXPECT_EQ(fr.aid, 111u);
        EXPECT_EQ(fr.priority, 5u);
        EXPECT_EQ(fr.l2_id, 1u);
        std::string d = dump(fr.bytes);
        ASSERT_FALSE(d.empty()) << xcheck::hex(fr.bytes.data(), fr.bytes.size());
        req.push_back("dump " + xcheck::hex(fr.bytes.data(), fr.bytes.size()));
        ours.push_back("ok " + d);
        if (req.size() <= with_vehicle)
            continue;
        // 1e-7 deg, elevation with the 3-D fix, tables, brakes, lights, sizes
        EXPECT_NE(d.find(" pos=399042000,1164074000,445 acc=10,5,8191 pcf=unavailable,elev-001-00"
                         " tr=forwardGears spd=500 hdg=9872 ang=2 mcfd=prec0-05ms,prec0-01deg,unavailable"
                         " accel=0,0,0,0 brk=off,b,unavailable,unavailable,unavailable,unavailable,unavailable"
                         " size=185,450,30 cls=10,1 ext=ev:b/ph:-;b;1;LL1(0,0)-/"),
                  std::string::npos)
            << d;
        // standing still: one history point, a straight path with the stationary confidence
        EXPECT_NE(d.find("/-/-/82/pp:32767,200/lt:b0 em=-"), std::string::npos) << d;
    }
    // msgCnt counts up by one per BSM
    for (size_t k = 1; k < f.size(); k++) {
        auto cnt = [&](size_t i) { return std::stoi(ours[i].substr(ours[i].find("cnt=") + 4)); };
        EXPECT_EQ(cnt(k), (cnt(k - 1) + 1) % 128);
    }
    auto erl = xcheck::run(req);
    ASSERT_EQ(erl.size(), ours.size());
    for (size_t i = 0; i < erl.size(); i++)
        EXPECT_EQ(erl[i], ours[i]);

    EXPECT_EQ(stop(nexfac_), 0);
}

TEST_F(BsmRoad, UnsecuredHeaderWrapsTheEncoding)
{
    start("EnUnsecuredPktHdr = 1\n", kDriving);
    auto f = wait_frames(3);
    ASSERT_GE(f.size(), 3u) << err_text();
    for (const auto &fr : f) {
        ASSERT_GE(fr.bytes.size(), 4u);
        EXPECT_EQ(fr.bytes[0], 0x03);
        EXPECT_EQ(fr.bytes[1], 0x80);
        ASSERT_LT(fr.bytes[2], 0x80);  // a BSM of this size takes the one-octet length
        EXPECT_EQ(fr.bytes[2], fr.bytes.size() - 3);
        std::string d = dump(std::vector<uint8_t>(fr.bytes.begin() + 3, fr.bytes.end()));
        EXPECT_NE(d.find("spd=500"), std::string::npos);
    }
}

TEST_F(BsmRoad, HardBrakingSendsAnEventBsmAtOnce)
{
    start("Debug_Loglevel = 7\n", std::string(kDriving) + "1500 pos accel_long=-4.0\n2500 pos accel_long=-1.0\n");
    std::vector<Frame> f;
    ASSERT_TRUE(wait_for([&] {
        f = frames();
        for (const auto &fr : f)
            if (fr.event)
                return true;
        return false;
    }, 20000)) << err_text();
    size_t first = 0;
    while (!f[first].event)
        first++;
    ASSERT_GT(first, 0u);
    const Frame ev = f[first];
    EXPECT_EQ(ev.aid, 112u);
    EXPECT_EQ(ev.priority, 2u);
    EXPECT_EQ(ev.l2_id, 2u);
    std::string d = dump(ev.bytes);
    EXPECT_NE(d.find("accel=-400,"), std::string::npos) << d;
    EXPECT_NE(d.find("ext=ev:b7/"), std::string::npos) << d;  // eventHardBraking
    // the periodic rhythm restarts from the event BSM: its tick arms the next one a whole interval
    // later (the daemon's own record: the old rhythm would have armed the rest of its interval,
    // the next BSM following the event by a few milliseconds), and it starts the grid of the
    // BSMs after it
    std::string log = err_text();
    size_t trig = log.find("Triggering event(Evt HrdBrk)");
    ASSERT_NE(trig, std::string::npos) << log;
    size_t armed = log.find("next BSM Interval ", trig);
    ASSERT_NE(armed, std::string::npos) << log;
    EXPECT_EQ(log.substr(armed, log.find('\n', armed) - armed), "next BSM Interval 100ms");
    f = wait_frames(first + 16);
    ASSERT_GT(f.size(), first + 15);
    auto g = v2x_test::fit_grid(arrivals(std::vector<Frame>(f.begin() + static_cast<long>(first), f.end())), 100000);
    EXPECT_LT(g.envelope_us(5), 25000) << g.text();

    // when the braking ends, BSMs go back to the regular AID
    ASSERT_GT(f.size(), first + 15);
    EXPECT_FALSE(f.back().event);
    EXPECT_EQ(f.back().aid, 111u);
}

TEST_F(BsmRoad, HeadingSurvivesARestart)
{
    start("HeadingPersistency = 1\n", kDriving);
    ASSERT_GE(wait_frames(3).size(), 3u) << err_text();
    EXPECT_EQ(stop(nexfac_), 0);
    stop(pvdpd_);
    double stored = 0;
    std::ifstream(tmp_ / "heading.bin", std::ios::binary).read(reinterpret_cast<char *>(&stored), 8);
    EXPECT_EQ(stored, 123.4);

    // standing still with a wandering GNSS heading: the heading from before the restart is sent
    int before = static_cast<int>(frames().size());
    start("HeadingPersistency = 1\n",
          "0 pos fix_mode=3 latitude=39.9 longitude=116.4 altitude=40 speed=0 heading=10\n");
    std::vector<Frame> f = wait_frames(static_cast<size_t>(before) + 3);
    ASSERT_GE(f.size(), static_cast<size_t>(before) + 3) << err_text();
    std::string d = dump(f.back().bytes);
    EXPECT_NE(d.find(" hdg=9872 "), std::string::npos) << d;
}

TEST_F(BsmRoad, ShortFixedTempIdIsRefusedAtStart)
{
    start("FixedTempId = 1\nTempId = ABC\n", kDriving);
    int status = 0;
    ASSERT_TRUE(wait_for([&] { return waitpid(nexfac_, &status, WNOHANG) == nexfac_; }, 30000));
    nexfac_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
    EXPECT_NE(err_text().find("TempId \"ABC\" has fewer than 8 characters"), std::string::npos) << err_text();
    EXPECT_TRUE(frames().empty());
}

TEST_F(BsmRoad, SignedByTheSecurityDaemonCertificateByTheAttachInterval)
{
    fake_secd *secd = fake_secd_start(run_.c_str());
    ASSERT_NE(secd, nullptr);
    start("Security_Enabled = 1\nSign_cert_attach_interval_ms = 450\n", kDriving);
    auto f = wait_frames(22);
    ASSERT_GE(f.size(), 22u) << err_text();
    std::string signers;
    for (const auto &fr : f) {
        sec_signer_info s;
        ASSERT_EQ(sec_parse_signer_info(fr.bytes.data(), fr.bytes.size(), &s), 0);
        signers += s.type == SEC_SIGNER_CERTIFICATE ? 'C' : 'D';
        ASSERT_LT(fr.bytes[6], 0x80);  // a BSM of this size takes the one-octet length
        std::string d = dump(std::vector<uint8_t>(fr.bytes.begin() + 7, fr.bytes.begin() + 7 + fr.bytes[6]));
        EXPECT_NE(d.find("spd=500"), std::string::npos);
    }
    // the first BSM carries the certificate, and so does each one signed before the first came
    // back (none sent yet, which takes a while on a busy machine); from then on the certificate
    // comes once 450 ms passed since the last: every fifth BSM on the 100 ms ticks. A late tick
    // may move one by a place, so the typical distance between certificates is judged.
    EXPECT_EQ(signers[0], 'C') << signers;
    size_t first_digest = signers.find('D');
    ASSERT_NE(first_digest, std::string::npos) << signers;
    std::vector<size_t> gaps;
    for (size_t i = first_digest, last = first_digest - 1; i < signers.size(); i++)
        if (signers[i] == 'C') {
            gaps.push_back(i - last);
            last = i;
        }
    ASSERT_GE(gaps.size(), 3u) << signers;
    std::sort(gaps.begin(), gaps.end());
    EXPECT_EQ(gaps[gaps.size() / 2], 5u) << signers;
    EXPECT_EQ(stop(nexfac_), 0);
    EXPECT_GE(fake_secd_sign_reqs(secd, nullptr, 0), 22);
    fake_secd_stop(secd);
}

}  // namespace

// ---- congestion control and radio measurements -----------------------------------------------

#include "fake_radio_meas.h"

#include <poll.h>

#include <ctime>

namespace {

TEST_F(BsmRoad, CongestionControlWithRadioMeasurementsAndQosReports)
{
    fake_rm *radio = fake_rm_start(run_.c_str());
    ASSERT_NE(radio, nullptr);
    start("CongestionAlg = 1\nEnableQOSReporting = 1\nDeltaCBR = 0.01\n", kDriving);
    auto f = wait_frames(6);
    ASSERT_GE(f.size(), 6u) << err_text();
    std::vector<std::string> req, ours;
    for (const auto &fr : f) {
        EXPECT_EQ(fr.priority, 5u);
        std::string d = dump(fr.bytes);
        // path history (1 to 23 points) and path prediction in every live BSM
        EXPECT_NE(d.find("/ph:-;"), std::string::npos) << d;
        EXPECT_NE(d.find("/pp:"), std::string::npos) << d;
        req.push_back("dump " + xcheck::hex(fr.bytes.data(), fr.bytes.size()));
        ours.push_back("ok " + d);
    }
    auto erl = xcheck::run(req);
    ASSERT_EQ(erl.size(), ours.size());
    for (size_t i = 0; i < erl.size(); i++)
        EXPECT_EQ(erl[i], ours[i]);

    // a CBR of 35.5 % moves the reported CBR past DeltaCBR: a QoS indication with 0.355
    double cbr = 0;
    auto qos_sent = [&] {
        fake_rm_send_cbr(radio, 35.5f);
        fake_mgmt_ind ind[64];
        int n = fake_mgmtsrv_indications(mgmt_, ind, 64);
        for (int i = 0; i < n && i < 64; i++)
            if (ind[i].len == 28 && ind[i].bytes[0] == 0x04 && ind[i].bytes[1] == 0x08) {
                memcpy(&cbr, ind[i].bytes + 4, sizeof cbr);
                if (cbr != 0)
                    return true;
            }
        return false;
    };
    EXPECT_TRUE(wait_for(qos_sent, 20000)) << err_text();
    EXPECT_FLOAT_EQ(static_cast<float>(cbr), 0.355f);
    fake_rm_stop(radio);
    EXPECT_EQ(stop(nexfac_), 0);
}

TEST_F(BsmRoad, TwoHundredRemoteVehiclesStretchTheIntervalAndATrackingErrorSendsEarly)
{
    // standing still, then 2.2 m jumps of the fix from 9 s on: tracking errors the others cannot
    // know of. A jump that a regular BSM happens to carry first gives no error, hence three.
    // Remote vehicles stay listed for 3 s and an old fix still counts, so that a slow round of
    // the test on a busy machine changes nothing.
    start("CongestionAlg = 1\nBSMTrackingErrorUserPriority = 3\nRVListStaleVehMinDuration_ms = 3000\n"
          "vHVLocalPosEstIntMax = 2000\n",
          std::string(kDriving) + "0 pos speed=0\n9000 pos latitude=39.90422\n11000 pos latitude=39.9042\n"
                                  "13000 pos latitude=39.90422\n");
    // the first BSM nexfac sent (a slow look may find the next one beside it)
    auto first = wait_frames(1);
    ASSERT_FALSE(first.empty()) << err_text();
    // 200 stations: copies of our own BSM under other ids, each heard every 200 ms
    int pdu = MessageFrame_PDU;
    OssBuf in{static_cast<long>(first[0].bytes.size()), first[0].bytes.data()};
    void *v = nullptr;
    ASSERT_EQ(ossDecode(&world_, &pdu, &in, &v), 0);
    auto *mf = static_cast<MessageFrame_t *>(v);
    BasicSafetyMessage_t &bsm = mf->choice.bsmFrame;
    int round = 0;
    auto hear_all = [&] {
        round++;
        for (uint32_t i = 0; i < 200; i++) {
            uint32_t id[2] = {0x5A5A0000u + i, i};
            memcpy(bsm.id.buf, id, 8);
            bsm.msgCnt = round % 128;
            struct timespec ts;
            clock_gettime(CLOCK_REALTIME, &ts);
            bsm.secMark = (long)(((uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u) % 60000u);
            uint8_t buf[2048];
            OssBuf out{sizeof buf, buf};
            ASSERT_EQ(ossEncode(&world_, MessageFrame_PDU, mf, &out), 0);
            ASSERT_EQ(fake_dsmpd_inject(dsmpd_, 111, 5, 0, buf, (uint32_t)out.length), 1);
        }
        poll(nullptr, 0, 200);
    };
    auto since_first_ms = [&] {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ((uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u - first[0].t_us) / 1000u;
    };
    // the script's clock started a moment before the first BSM: until 8 s after it, no jump
    while (since_first_ms() < 8000)
        hear_all();
    auto f = frames();
    std::vector<Frame> before;
    for (const auto &fr : f)
        if (fr.t_us - first[0].t_us < 8000000u)
            before.push_back(fr);
    ASSERT_GE(before.size(), 4u);
    // the gaps between BSMs have grown to max-ITT (600 ms from 150 vehicles on); the middle of
    // the last three, so that one late BSM does not decide
    std::vector<uint64_t> gaps;
    for (size_t k = before.size() - 3; k < before.size(); k++)
        gaps.push_back(before[k].t_us - before[k - 1].t_us);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GT(gaps[1], 450000u) << "gaps " << gaps[0] << " " << gaps[1] << " " << gaps[2];
    for (const auto &fr : before)
        EXPECT_EQ(fr.priority, 5u);

    // a jump is sent at once, with the tracking-error priority, in the first BSM that carries
    // it, and only that BSM has it
    auto early = [&] {
        f = frames();
        for (size_t k = 0; k + 1 < f.size(); k++)
            if (f[k].priority == 3u)
                return true;
        return false;
    };
    while (since_first_ms() < 20000 && !early())
        hear_all();
    ASSERT_TRUE(early());
    auto lat = [&](const Frame &fr) {
        std::string d = dump(fr.bytes);
        size_t p = d.find(" pos=");
        return p == std::string::npos ? std::string() : d.substr(p, d.find(',', p) - p);
    };
    int jumps = 0;
    for (size_t k = before.size(); k < f.size(); k++) {
        if (f[k].priority != 3u)
            continue;
        jumps++;
        EXPECT_NE(lat(f[k]), lat(f[k - 1])) << "BSM " << k;
        if (k + 1 < f.size()) {
            EXPECT_EQ(f[k + 1].priority, 5u) << "BSM " << k + 1;
        }
    }
    EXPECT_LE(jumps, 3);
    ossFreePDU(&world_, MessageFrame_PDU, mf);
    EXPECT_EQ(stop(nexfac_), 0);
}

}  // namespace
