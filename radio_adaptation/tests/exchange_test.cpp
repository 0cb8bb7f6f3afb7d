// Two stations in two processes exchange SPS and ad-hoc frames over the simulated medium through
// the shared library; the peer's SPS reservation gives this station a known channel busy ratio.
#include "qv2x_radio.h"
#include "radio_sdk_testing.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Filled from the library's callbacks and read by the test, both under m. rx[i] and payloads[i]
// belong to the same frame, because on_rx appends to both under one lock; the checks rely on that
// pairing.
struct Station {
    std::mutex m;
    std::vector<qv2x_rx_indication_t> rx;
    std::vector<std::string> payloads;
    std::vector<std::pair<std::chrono::steady_clock::time_point, float>> cbr;
};

void on_rx(void *arg, int, const qv2x_rx_indication_t *ind)
{
    auto *s = static_cast<Station *>(arg);
    std::lock_guard<std::mutex> g(s->m);
    s->rx.push_back(*ind);
    // Copies the bytes now, with the length given, so the payload needs no terminating zero. The
    // copied indication still holds just a pointer to the data, which is why the checks read
    // payloads instead.
    s->payloads.emplace_back(reinterpret_cast<const char *>(ind->data), ind->length);
}

void on_status(void *arg, int, const qv2x_radio_status_t *st)
{
    auto *s = static_cast<Station *>(arg);
    std::lock_guard<std::mutex> g(s->m);
    // The arrival time is taken here, so the spacing checked at the end of the test is the spacing
    // of the callbacks themselves.
    s->cbr.emplace_back(std::chrono::steady_clock::now(), st->value);
}

// The peer's standard output, line by line, read on its own thread.
struct Peer {
    // Both stay -1 until start_peer has spawned the process. The reader thread uses this object by
    // reference, so it must be joined before the Peer goes away.
    pid_t pid = -1;
    int out = -1;
    std::thread reader;
    std::mutex m;
    std::vector<std::string> lines;
    // Matches at the start of a line only: has("DONE") is true for any close result, while
    // has("DONE 0") also demands success.
    bool has(const std::string &prefix)
    {
        std::lock_guard<std::mutex> g(m);
        for (const auto &l : lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // Returns a copy, so that the caller can go through the lines without holding the lock.
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
};

bool wait_for(const std::function<bool()> &cond) { return simradio_testing::wait_for(cond, 10000ms); }

// Returns void because the fatal ASSERT macros need that. They leave this function alone, so the
// caller finds out about a failed start when no progress line appears.
void start_peer(Peer &p, const std::string &config_dir, const std::string &tsync, const char *ms)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string v(*e);
        // With position 0, rfind gives 0 for a matching prefix and npos otherwise, so a variable
        // is kept when it has none of the three prefixes. The test has set the same names for
        // itself; passing them on would give the peer two entries for each name.
        if (v.rfind("SIMRADIO_L2ID=", 0) && v.rfind("SIMRADIO_PATHLOSS_Q8=", 0) && v.rfind("QV2X_TSYNC_SOCKET=", 0))
            env.push_back(v);
    }
    env.push_back("SIMRADIO_L2ID=0x00a1b2");
    env.push_back("SIMRADIO_PATHLOSS_Q8=760");
    env.push_back("QV2X_TSYNC_SOCKET=" + tsync);
    std::vector<char *> envp;
    // The pointers are taken once env is complete, since a later push_back could move the strings
    // they point into.
    for (auto &v : env)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string bin = RADIO_PEER_PATH, dir = config_dir, dur = ms;
    char *argv[] = {bin.data(), dir.data(), dur.data(), nullptr};
    ASSERT_EQ(posix_spawn(&p.pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must give up its write end: while it is open, the reader sees no end of file
    // after the peer exits, and the join would never return.
    close(fds[1]);
    p.out = fds[0];
    p.reader = std::thread([&p] {
        // fdopen takes over the descriptor, so fclose below also closes p.out.
        FILE *f = fdopen(p.out, "r");
        char line[512];
        while (f && fgets(line, sizeof line, f)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n')
                s.pop_back();
            std::lock_guard<std::mutex> g(p.m);
            p.lines.push_back(s);
        }
        if (f)
            fclose(f);
    });
}

int send(qv2x_radio_ctx_t *ctx, bool adhoc, const uint8_t dst[4], const char *payload)
{
    qv2x_tx_packet_t p{};
    p.adhoc = adhoc;
    p.v2xid = 9;
    uint32_t word;
    // Copies the address in memory order, so the bytes 1, 2, 3, 0 stay in that order whatever the
    // byte order of the machine; the peer prints them as 010203.
    std::memcpy(&word, dst, 4);
    p.dst_l2id = word;
    p.length = static_cast<uint32_t>(std::strlen(payload));
    p.data = reinterpret_cast<const uint8_t *>(payload);
    return qv2x_radiointerface_cv2x_write(ctx, &p);
}

TEST(Exchange, TwoProcessesExchangeFramesAndMeasureThePeersLoad)
{
    char tmpl[] = "/tmp/qv2x_exchange_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    v2x_test::make_dirs(dir + "/self");
    v2x_test::make_dirs(dir + "/peer");
    v2x_test::write_file(dir + "/self/qv2x_radio.conf", "TXPowerDBM = 20\n");
    v2x_test::write_file(dir + "/peer/qv2x_radio.conf", "TXPowerDBM = 23\nTXGPIOSet = 0\n");
    // start_peer does not filter this variable, so the peer inherits it and both stations meet on
    // the same medium. It has to be set before the open and the spawn.
    setenv("SIMRADIO_DIR", (dir + "/medium").c_str(), 1);
    setenv("SIMRADIO_L2ID", "0x00c0de", 1);
    // Differs from the peer's 760, so the levels expected in the two directions differ by more
    // than the transmit power.
    setenv("SIMRADIO_PATHLOSS_Q8", "801", 1);
    setenv("QV2X_TSYNC_SOCKET", (dir + "/self.sock").c_str(), 1);

    Station st;
    qv2x_radio_callbacks_t cb{};
    cb.rx_cb = on_rx;
    cb.status_cb = on_status;
    qv2x_radio_ctx_t *ctx = nullptr;
    int opened = 0;
    ASSERT_EQ(qv2x_radio_interface_open(0, &cb, 0, &ctx, &st, &opened, (dir + "/self").c_str()), 0);
    qv2x_channel_params_t params{};
    params.v2xid = 9;
    params.sps_policy_value1 = 100;
    params.sps_policy_value2 = 100;
    ASSERT_EQ(qv2x_radio_allocate_channel(ctx, &params), 0);

    Peer peer;
    start_peer(peer, dir + "/peer", dir + "/peer.sock", "2000");
    // The failure lines "OPEN FAILED" and "ALLOCATE FAILED" end the wait too; the next assertion
    // then fails at once instead of after ten seconds.
    ASSERT_TRUE(wait_for([&] { return peer.has("READY") || peer.has("OPEN") || peer.has("ALLOC"); }));
    ASSERT_TRUE(peer.has("READY"));

    static const uint8_t bcast[4] = {0xff, 0xff, 0xff, 0}, uni[4] = {1, 2, 3, 0};
    EXPECT_EQ(send(ctx, false, bcast, "S-self"), 0);
    EXPECT_EQ(send(ctx, false, bcast, "S-self"), 0);
    EXPECT_EQ(send(ctx, true, uni, "A-self"), 0);
    EXPECT_EQ(send(ctx, true, uni, "A-self"), 0);

    // The peer's reservation: 480 bytes (10 sub-channels) every 20 ms = 50 of 1000 units = 5 %,
    // plus three ad-hoc frames of 6 bytes (one sub-channel each) while they are in the window.
    auto cbr_now = [&] {
        std::lock_guard<std::mutex> g(st.m);
        return st.cbr.empty() ? -1.0f : st.cbr.back().second;
    };
    // Three equal readings in a row show that the ad-hoc frames have left the window: with them it
    // would be 53 of 1000 units, or 5.3 %.
    ASSERT_TRUE(wait_for([&] {
        std::lock_guard<std::mutex> g(st.m);
        size_t n = st.cbr.size();
        return n >= 3 && st.cbr[n - 1].second == 5.0f && st.cbr[n - 2].second == 5.0f && st.cbr[n - 3].second == 5.0f;
    }));
    double value = -1;
    qv2x_cv2x_params_t q{};
    q.kind = QV2X_PARAM_CBR;
    q.value = &value;
    ASSERT_EQ(qv2x_cv2x_get_params(ctx, &q), 0);
    EXPECT_EQ(value, 5.0);
    EXPECT_EQ(cbr_now(), 5.0f);

    // Waiting for the line first keeps a hanging peer from blocking the test in waitpid without a
    // limit.
    ASSERT_TRUE(wait_for([&] { return peer.has("DONE"); }));
    int status = 0;
    ASSERT_EQ(waitpid(peer.pid, &status, 0), peer.pid);
    // The reader ends at end of file, so after the join every line the peer printed is in the
    // list.
    peer.reader.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(peer.has("DONE 0"));
    EXPECT_EQ(qv2x_radio_interface_close(ctx), 0);

    // What this station received from the peer: counters from 1 per kind, ids, levels
    // (23 dBm = 184/8 dB, path loss 801/8 dB: -617 and -625 in 1/8 dB).
    {
        std::lock_guard<std::mutex> g(st.m);
        unsigned sps = 0, adhoc = 0;
        for (size_t i = 0; i < st.rx.size(); i++) {
            const auto &ind = st.rx[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(ind.rx_meta_word16, 0xa1b2u);
            // Levels are hundredths of a dB cut towards zero: 184 - 801 = -617 eighths is -77.125
            // dB, hence -7712. Level b lies 1 dB (8 eighths) lower.
            EXPECT_EQ(ind.rx_level_a_cdb, -7712);
            EXPECT_EQ(ind.rx_level_b_cdb, -7812);
            if (st.payloads[i] == "S-peer") {
                // The counter field is one byte, so the running count is reduced to its low eight
                // bits after the increment.
                EXPECT_EQ(ind.rx_meta_byte12, ++sps & 0xff);
                EXPECT_EQ(ind.rx_meta_word20, 0xffffffu);
            } else {
                EXPECT_EQ(st.payloads[i], "A-peer");
                EXPECT_EQ(ind.rx_meta_byte12, ++adhoc);
                EXPECT_EQ(ind.rx_meta_word20, 0x0a0b0cu);
            }
        }
        EXPECT_EQ(adhoc, 3u);
        // The peer's loop makes 100 sends in its 2000 ms; the low bound leaves room for a slow
        // machine.
        EXPECT_GE(sps, 20u);
        // The status arrived every 100 ms: never sooner, and mostly on time however busy the
        // machine (the middle gap).
        ASSERT_GE(st.cbr.size(), 5u);
        std::vector<double> gaps;
        for (size_t i = 1; i < st.cbr.size(); i++)
            gaps.push_back(std::chrono::duration<double, std::milli>(st.cbr[i].first - st.cbr[i - 1].first).count());
        std::sort(gaps.begin(), gaps.end());
        EXPECT_GT(gaps.front(), 99.0);
        EXPECT_LT(gaps[gaps.size() / 2], 150.0);
    }
    // What the peer received from this station: 20 dBm = 160/8 dB, path loss 760/8 dB.
    unsigned sps = 0, adhoc = 0;
    for (const auto &l : peer.all()) {
        if (l.rfind("RX ", 0) != 0)
            continue;
        SCOPED_TRACE(l);
        // Skips "RX ". The fields must be read in the order of the peer's printf; the ids stay
        // strings so that their leading zeros are compared as well.
        std::istringstream in(l.substr(3));
        unsigned len, byte12;
        std::string src, dst, first;
        int la, lb, kind;
        in >> len >> src >> dst >> byte12 >> la >> lb >> first >> kind;
        EXPECT_EQ(len, 6u);
        EXPECT_EQ(src, "00c0de");
        // 160 - 760 = -600 eighths is exactly -75 dB, and level b is again 1 dB lower.
        EXPECT_EQ(la, -7500);
        EXPECT_EQ(lb, -7600);
        EXPECT_EQ(kind, 0);
        if (first == "S") {
            EXPECT_EQ(byte12, ++sps);
            EXPECT_EQ(dst, "ffffff");
        } else {
            EXPECT_EQ(byte12, ++adhoc);
            EXPECT_EQ(dst, "010203");
        }
    }
    EXPECT_EQ(sps, 2u);
    EXPECT_EQ(adhoc, 2u);
    fs::remove_all(dir);
}

}  // namespace
