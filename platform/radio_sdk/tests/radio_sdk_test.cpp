// Simulated radio SDK: preconfiguration codec against the shared vectors, the frame envelope as a
// peer writes it, the channel-busy-ratio model and the device-management notifications.
#include "radio_sdk_sim.h"
#include "radio_sdk_testing.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string shared_dir()
{
    return v2x_test::testdata_dir();
}

// Reads pairs of hex digits and stops at the first pair that does not begin with one, such as a
// final line break. A single character left at the end is ignored. A file that cannot be opened
// gives an empty vector.
std::vector<uint8_t> read_hex(const fs::path &p)
{
    std::ifstream in(p);
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (!isxdigit(static_cast<unsigned char>(hex[i])))
            break;
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

const fs::path vectors() { return fs::path(shared_dir()) / "vectors" / "sl-v2x-preconf"; }

// Enumeration names carry one letter before the number, so "n50" becomes 50. A name without a
// number after its first character makes stoul throw, so spare values must be kept away from here.
unsigned enum_n(const nlohmann::json &v) { return static_cast<unsigned>(std::stoul(v.get<std::string>().substr(1))); }

}  // namespace

// Each vector is a .hex encoding with a .json file of the same stem that holds the expected value.
// The directory is walked in no fixed order, so each round stands by itself.
TEST(Preconf, ValidVectorsDecodeIntoTheConfigurationRecord)
{
    int seen = 0;
    for (const auto &e : fs::directory_iterator(vectors())) {
        const auto name = e.path().filename().string();
        // Skips the .json partners and the vectors that are meant to be refused.
        if (e.path().extension() != ".hex" || name.find(".bad.") != std::string::npos)
            continue;
        SCOPED_TRACE(name);
        auto bytes = read_hex(e.path());
        auto jpath = e.path();
        jpath.replace_extension(".json");
        auto j = nlohmann::json::parse(std::ifstream(jpath))["value"];
        // Left uninitialised, so each field compared below has to be written by the decoder.
        cv2x_configuration_t cfg;
        ASSERT_EQ(simradio_preconf_decode(bytes.data(), bytes.size(), &cfg), SDK_RC_OK);
        // The comparison looks at the first carrier and its first Tx pool, in step with the
        // decoder, which maps the first carrier; the list sizes check the counts.
        const auto &freqs = j["v2x-PreconfigFreqList-r14"];
        const auto &f0 = freqs[0];
        const auto &gen = f0["v2x-CommPreconfigGeneral-r14"];
        EXPECT_EQ(cfg.v.num_freqs, freqs.size());
        EXPECT_EQ(cfg.v.carrier_earfcn, gen["carrierFreq-r12"].get<uint32_t>());
        EXPECT_EQ(cfg.v.max_tx_power_dbm, gen["maxTxPower-r12"].get<int32_t>());
        EXPECT_EQ(cfg.v.bandwidth_rb, enum_n(gen["sl-bandwidth-r12"]));
        EXPECT_EQ(cfg.v.sync_priority, f0["syncPriority-r14"] == "gnss" ? 0u : 1u);
        EXPECT_EQ(cfg.v.num_tx_pools, f0["v2x-CommTxPoolList-r14"].size());
        EXPECT_EQ(cfg.v.num_rx_pools, f0["v2x-CommRxPoolList-r14"].size());
        EXPECT_EQ(cfg.v.num_p2x_pools, f0["p2x-CommTxPoolList-r14"].size());
        const auto &pool = f0["v2x-CommTxPoolList-r14"][0];
        // A spare value has no number to compare, and enum_n would throw on it.
        if (pool["numSubchannel-r14"].get<std::string>().rfind("spare", 0) != 0) {
            EXPECT_EQ(cfg.v.tx_pools[0].num_subchannel, enum_n(pool["numSubchannel-r14"]));
        }
        EXPECT_EQ(cfg.v.tx_pools[0].start_rb, pool["startRB-Subchannel-r14"].get<unsigned>());
        // The list is optional in the value; when absent, the decoder has to report 0.
        size_t profiles = j.contains("v2x-TxProfileList-r15") ? j["v2x-TxProfileList-r15"].size() : 0;
        EXPECT_EQ(cfg.v.num_tx_profiles, profiles);
        size_t anchors = j.contains("anchorCarrierFreqList-r14") ? j["anchorCarrierFreqList-r14"].size() : 0;
        EXPECT_EQ(cfg.v.num_anchor_carriers, anchors);
        seen++;
    }
    // Without a lower bound, a folder with no matching vectors would let the loop pass without
    // checking anything.
    EXPECT_GE(seen, 10);
}

TEST(Preconf, InvalidVectorsAreRefused)
{
    int seen = 0;
    for (const auto &e : fs::directory_iterator(vectors())) {
        const auto name = e.path().filename().string();
        if (name.find(".bad.hex") == std::string::npos)
            continue;
        SCOPED_TRACE(name);
        auto bytes = read_hex(e.path());
        cv2x_configuration_t cfg;
        // Vectors fail for different reasons, so the exact code is left open here; the
        // trailing-octet case below pins it.
        EXPECT_NE(simradio_preconf_decode(bytes.data(), bytes.size(), &cfg), SDK_RC_OK);
        seen++;
    }
    EXPECT_GE(seen, 6);
    // Trailing octets after a complete value.
    auto ok = read_hex(vectors() / "preconf_sensing_minimal.hex");
    // The value itself stays valid. One extra zero octet makes the consumed count one less than
    // the length, which alone must cause the refusal.
    ok.push_back(0);
    cv2x_configuration_t cfg;
    EXPECT_EQ(simradio_preconf_decode(ok.data(), ok.size(), &cfg), SDK_RC_DECODE);
}

// Walks start-up through its three sources in turn: a good file, a missing file and the built-in
// value. The variable is read at each start, so changing it between two starts is enough.
TEST(Preconf, SystemStartUpReadsTheConfiguredFile)
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/simradio_sdk_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string file = std::string(tmpl) + "/preconf.uper";
    auto bytes = read_hex(vectors() / "preconf_anchor_carriers.hex");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before start-up reads it.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    setenv("SIMRADIO_PRECONF", file.c_str(), 1);
    cv2x_configuration_t cfg;
    cv2x_config_companion_t comp;
    ASSERT_EQ(ref_cv2x_sys_init("eth0", "server", &cfg, &comp), SDK_RC_OK);
    EXPECT_GT(cfg.v.num_anchor_carriers, 0u);
    EXPECT_STREQ(comp.v.ifname, "eth0");
    // A second start without a stop in between is refused, and the first one stays up: the stop
    // that follows still succeeds.
    EXPECT_EQ(ref_cv2x_sys_init("eth0", "server", &cfg, &comp), SDK_RC_EXISTS);
    EXPECT_EQ(ref_cv2x_sys_deinit(), SDK_RC_OK);

    setenv("SIMRADIO_PRECONF", (std::string(tmpl) + "/missing").c_str(), 1);
    // A failed start must leave nothing started, because the next one has to succeed without a
    // stop in between.
    EXPECT_EQ(ref_cv2x_sys_init("eth0", "server", &cfg, &comp), SDK_RC_IO);
    unsetenv("SIMRADIO_PRECONF");
    ASSERT_EQ(ref_cv2x_sys_init("eth0", "server", &cfg, &comp), SDK_RC_OK);  // built-in preconfiguration
    EXPECT_EQ(cfg.v.carrier_earfcn, 55140u);
    EXPECT_EQ(cfg.v.bandwidth_rb, 100u);
    EXPECT_EQ(ref_cv2x_sys_deinit(), SDK_RC_OK);
    fs::remove_all(tmpl);
}

// The arguments after the name are the result, the calls to let through first and the calls to
// fail. With 8, 1, 2 the first call works, the second and third answer 8, and the fourth works
// again.
TEST(Faults, InjectedResultsFollowSkipAndCount)
{
    simradio_reset();
    ddm_service_t *ddm = nullptr;
    ASSERT_EQ(simradio_fault_set("ddm_service_get", 8, 1, 2), 0);
    EXPECT_EQ(ddm_service_get(nullptr, &ddm), SDK_RC_OK);
    EXPECT_EQ(ddm_service_get(nullptr, &ddm), 8);
    EXPECT_EQ(ddm_service_get(nullptr, &ddm), 8);
    EXPECT_EQ(ddm_service_get(nullptr, &ddm), SDK_RC_OK);
    // Calls answered by an injected result are counted too, which gives 4 and not 2.
    EXPECT_EQ(simradio_calls("ddm_service_get"), 4u);
    // A name the simulation does not know is refused, so a misspelt one cannot pass as a fault
    // that was set.
    EXPECT_EQ(simradio_fault_set("no_such_call", 1, 0, 0), -1);
    simradio_reset();
}

TEST(Ddm, TsfSetTakesEffectAtTheNextSecondAndIsNotified)
{
    // Faults, counters and device-management state outlive a single case, so the case resets them
    // on entry and again on exit.
    simradio_reset();
    ddm_service_t *ddm = nullptr;
    ASSERT_EQ(ddm_service_get(nullptr, &ddm), SDK_RC_OK);
    // The handler is passed as a plain function pointer and so cannot capture; its results go to
    // statics. They are atomic for a handler that runs on another thread, and are set again below
    // because statics survive a repeated run.
    static std::atomic<int> last{-1}, count{0};
    last = -1;
    count = 0;
    auto handler = [](void *, ddm_tsf_lock_status_t s) {
        last = static_cast<int>(s);
        count++;
    };
    ASSERT_EQ(ddm_time_sync_status_change_notify_register(ddm, handler), SDK_RC_OK);
    // The same lambda converts to the same function pointer, which is how the second registration
    // is recognised as a duplicate.
    EXPECT_EQ(ddm_time_sync_status_change_notify_register(ddm, handler), SDK_RC_EXISTS);
    ASSERT_EQ(ddm_pps_validity_set(ddm, 1), SDK_RC_OK);
    // The notification may arrive after the setter has returned, so the count is polled. Status 1
    // follows the valid pulse, and status 2 follows once the set time has taken effect.
    EXPECT_TRUE(simradio_testing::wait_for([] { return count >= 1; }));
    EXPECT_EQ(last.load(), 1);
    uint64_t target = 5'000'000'000ull;
    // Taken before the set, so that the measured time can be longer than the TSF's own run but not
    // shorter.
    auto set_at = std::chrono::steady_clock::now();
    ASSERT_EQ(ddm_tsf_set(ddm, target), SDK_RC_OK);
    EXPECT_TRUE(simradio_testing::wait_for([] { return count >= 2; }));
    EXPECT_EQ(last.load(), 2);
    uint64_t tsf = 0;
    ddm_tsf_lock_status_t lock = 0;
    ASSERT_EQ(ddm_tsf_get(ddm, &tsf, nullptr, &lock), SDK_RC_OK);
    auto since_set = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - set_at);
    EXPECT_EQ(lock, DDM_TSF_LOCK_TSF_SET);
    // Before the edge the TSF is up to one second short of the target; after it, beyond by no
    // more than the time since the set.
    EXPECT_GT(tsf + 1'000'001u, target);
    // If 1,200,000 us have passed since the set, up to 5,001,200,002 is accepted. The 2 us absorb
    // rounding to whole microseconds.
    EXPECT_LE(tsf, target + static_cast<uint64_t>(since_set.count()) + 2u);
    ASSERT_EQ(ddm_time_sync_status_change_notify_unregister(ddm, handler), SDK_RC_OK);
    // The first call removed the handler, so a second one finds nothing to remove.
    EXPECT_EQ(ddm_time_sync_status_change_notify_unregister(ddm, handler), SDK_RC_NOT_FOUND);
    simradio_reset();
}

// A held TSF stands still whatever the host clock does, moves only by a shift, and runs on from
// there once released.
TEST(Ddm, HeldTsfStandsStillUntilReleased)
{
    simradio_reset();
    ddm_service_t *ddm = nullptr;
    ASSERT_EQ(ddm_service_get(nullptr, &ddm), SDK_RC_OK);
    // The two optional outputs are passed as null, since this case needs just the time.
    auto tsf = [&] {
        uint64_t t = 0;
        EXPECT_EQ(ddm_tsf_get(ddm, &t, nullptr, nullptr), SDK_RC_OK);
        return t;
    };
    simradio_tsf_hold(1);
    const uint64_t held = tsf();
    // Long enough for a running TSF to advance by about 20000 us, so equality afterwards shows
    // that it is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(tsf(), held);
    simradio_tsf_shift(1500);
    // The shift adds to the held value exactly; no elapsed time may leak into it.
    EXPECT_EQ(tsf(), held + 1500);
    // Read before the release, while the end time is read after the TSF, so this interval encloses
    // the whole run and is a true upper bound.
    const auto released = std::chrono::steady_clock::now();
    simradio_tsf_hold(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t ran = tsf() - (held + 1500);
    const auto since =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - released);
    // sleep_for waits at least the time asked for, which gives the lower bound of 20 ms.
    EXPECT_GE(ran, 20000u);
    EXPECT_LE(ran, static_cast<uint64_t>(since.count()) + 2u);
    simradio_reset();
}

// Capacity is 2, so the third entry is refused at once instead of waiting. Entries come out in the
// order they went in, and an empty queue ends the timed wait with a timeout.
TEST(Queue, BoundedWithTimedWait)
{
    sdk_queue_t *q = nullptr;
    ASSERT_EQ(queue_init(&q, 2), SDK_RC_OK);
    EXPECT_EQ(queue_enqueue(q, 1, SDK_QUEUE_NO_WAIT), SDK_RC_OK);
    EXPECT_EQ(queue_enqueue(q, 2, SDK_QUEUE_NO_WAIT), SDK_RC_OK);
    EXPECT_EQ(queue_enqueue(q, 3, SDK_QUEUE_NO_WAIT), SDK_RC_FULL);
    int32_t v = 0;
    EXPECT_EQ(queue_dequeue(q, &v, SDK_QUEUE_TIMED_WAIT, 1000), SDK_RC_OK);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(queue_dequeue(q, &v, SDK_QUEUE_TIMED_WAIT, 1000), SDK_RC_OK);
    EXPECT_EQ(v, 2);
    EXPECT_EQ(queue_dequeue(q, &v, SDK_QUEUE_TIMED_WAIT, 1000), SDK_RC_TIMEOUT);
    EXPECT_EQ(queue_destroy(q), SDK_RC_OK);
}

// The medium folder is made 0700 in a checked parent; one found must be this user's and closed
// to others, and nothing is made where another user may change the names.
TEST(MediumFolder, MadeOnlyWhereCheckedAndFoundOnlyWhenPrivate)
{
    v2x_test::TempDir tmp("simradio_dir");
    // Any id other than root's will do, since the rows that use it are added just when the case
    // runs as root.
    const uid_t other = 65534;
    // One folder to try: a label for failure messages, the path given to the SDK, and whether
    // enabling the service should succeed with it.
    struct row {
        const char *what;
        std::string dir;
        bool taken;
    };
    std::vector<row> rows;
    rows.push_back({"made", tmp / "fresh", true});
    ASSERT_EQ(mkdir((tmp / "open").c_str(), 0700), 0);
    // The mode given to mkdir is reduced by the umask; chmod sets exactly the bits the row needs.
    ASSERT_EQ(chmod((tmp / "open").c_str(), 0755), 0);
    rows.push_back({"found open to others", tmp / "open", false});
    ASSERT_EQ(mkdir((tmp / "shared").c_str(), 0700), 0);
    ASSERT_EQ(chmod((tmp / "shared").c_str(), 0777), 0);
    // The folder itself does not exist yet. It is the parent, writable by everyone, that must
    // cause the refusal.
    rows.push_back({"in a folder others may write", tmp / "shared/medium", false});
    // Giving a folder to another user needs root, so these two rows are left out otherwise.
    if (geteuid() == 0) {
        ASSERT_EQ(mkdir((tmp / "theirs").c_str(), 0700), 0);
        ASSERT_EQ(chown((tmp / "theirs").c_str(), other, other), 0);
        rows.push_back({"found of another user", tmp / "theirs", false});
        ASSERT_EQ(mkdir((tmp / "their_parent").c_str(), 0755), 0);
        ASSERT_EQ(chown((tmp / "their_parent").c_str(), other, other), 0);
        rows.push_back({"in a folder of another user", tmp / "their_parent/medium", false});
    }
    for (const auto &r : rows) {
        // Each row runs a complete start and stop, so a refused folder leaves no state for the
        // next one.
        simradio_reset();
        setenv("SIMRADIO_DIR", r.dir.c_str(), 1);
        cv2x_configuration_t cfg;
        cv2x_config_companion_t comp;
        cv2x_service_t *svc = nullptr;
        ASSERT_EQ(ref_cv2x_sys_init("eth0", "server", &cfg, &comp), SDK_RC_OK);
        ASSERT_EQ(cv2x_service_get(nullptr, &svc), SDK_RC_OK);
        ASSERT_EQ(cv2x_configuration_set(&cfg, &comp), SDK_RC_OK);
        // The folder's fate shows here: start-up and configuration must succeed for every row, and
        // enabling alone decides.
        sdk_rc_t rc = cv2x_service_enable(svc);
        EXPECT_EQ(rc == SDK_RC_OK, r.taken) << r.what;
        if (rc == SDK_RC_OK) {
            struct stat st {};
            // lstat does not follow a symbolic link, so the mode is that of the path itself. The
            // mask 07777 includes the set-id and sticky bits, which must be clear too.
            ASSERT_EQ(lstat(r.dir.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u) << r.what;
            EXPECT_EQ(cv2x_service_disable(svc), SDK_RC_OK);
        } else {
            // Rows ending in /medium name a folder that did not exist before; after a refusal it
            // must still be missing. The other refused rows were created above and may exist.
            EXPECT_FALSE(r.dir.find("/medium") != std::string::npos && fs::exists(r.dir)) << r.what;
        }
        EXPECT_EQ(ref_cv2x_sys_deinit(), SDK_RC_OK);
        unsetenv("SIMRADIO_DIR");
    }
}

// A peer written by hand: raw envelopes sent to this station's node socket.
class Medium : public ::testing::Test {
protected:
    // Brings the station up in the order the cases rely on: start, service, configuration, enable,
    // then one receive socket. Each case has a folder of its own, so frames of one case cannot
    // reach another.
    void SetUp() override
    {
        simradio_reset();
        char tmpl[] = "/tmp/simradio_medium_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("SIMRADIO_DIR", dir_.c_str(), 1);
        cv2x_configuration_t cfg;
        cv2x_config_companion_t comp;
        ASSERT_EQ(ref_cv2x_sys_init("eth0", "server", &cfg, &comp), SDK_RC_OK);
        ASSERT_EQ(cv2x_service_get(nullptr, &svc_), SDK_RC_OK);
        ASSERT_EQ(cv2x_configuration_set(&cfg, &comp), SDK_RC_OK);
        ASSERT_EQ(cv2x_service_enable(svc_), SDK_RC_OK);
        cv2x_socket_config_t rc{2, 1};
        ASSERT_EQ(cv2x_socket_create(svc_, CV2X_SOCKET_TYPE_RX, &rc, &rx_), SDK_RC_OK);
        // Looked up after the service is enabled, since this is the socket of the running station.
        // An empty path means none was found, and sending would be pointless.
        node_ = simradio_testing::node_socket(dir_);
        ASSERT_FALSE(node_.empty());
    }
    void TearDown() override
    {
        // Null when the case has deleted the socket itself, or when SetUp stopped before creating
        // it; TearDown runs in both situations.
        if (rx_) {
            EXPECT_EQ(cv2x_socket_delete(rx_), SDK_RC_OK);
        }
        EXPECT_EQ(ref_cv2x_sys_deinit(), SDK_RC_OK);
        fs::remove_all(dir_);
        unsetenv("SIMRADIO_DIR");
    }
    // type 1 SPS / 2 ad hoc
    void send_frame(uint8_t type, uint32_t src, size_t len, uint32_t interval = 0, uint32_t size = 0,
                    uint32_t resv = 7, int16_t power_q8 = 160)
    {
        // Fields not set here keep the defaults of Frame. Interval and size describe the
        // reservation and are separate from len, so a frame of 100 bytes can reserve 480.
        simradio_testing::Frame f;
        f.type = type;
        f.src = src;
        f.length = len;
        f.resv_interval = interval;
        f.resv_size = size;
        f.resv_id = resv;
        f.power_q8 = power_q8;
        send_raw(f.bytes());
    }
    // Sends the bytes unchanged as one datagram, which lets a case deliver envelopes that Frame
    // would not produce.
    void send_raw(const std::vector<uint8_t> &b)
    {
        ASSERT_TRUE(simradio_testing::send_datagram(node_, b.data(), b.size()));
    }
    uint8_t cbr()
    {
        // Starts outside the range of a percentage, so a call that leaves the value unwritten
        // cannot look like an idle channel.
        uint8_t v = 0xff;
        EXPECT_EQ(cv2x_cbr_get(svc_, 0, &v, nullptr), SDK_RC_OK);
        return v;
    }
    std::string dir_, node_;
    cv2x_service_t *svc_ = nullptr;
    cv2x_socket_t *rx_ = nullptr;
};

TEST_F(Medium, FrameReachesTheReceiveSocketWithItsMetadata)
{
    send_frame(2, 0x123456, 100, 0, 0, 0, 160);
    uint8_t buf[2048];
    // Carries the buffer's capacity in and the frame's length out, so it must be set again before
    // every receive.
    size_t len = sizeof buf;
    cv2x_rx_metadata_t meta;
    ASSERT_EQ(cv2x_receive(rx_, buf, &len, &meta, 2000), SDK_RC_OK);
    EXPECT_EQ(len, 100u);
    // The payload byte, the destination and the counter are not set by send_frame; they come from
    // Frame itself.
    EXPECT_EQ(buf[0], 0xab);
    EXPECT_EQ(meta.src_l2id, 0x123456u);
    EXPECT_EQ(meta.dst_l2id, 0xffffffu);
    EXPECT_EQ(meta.counter, 42u);
    // Just the low byte is compared with the envelope's type; the higher bits are left open.
    EXPECT_EQ(meta.frame_type & 0xff, 2u);
    // Both levels derive from the power sent in the frame: 160 gives -600 here and -608 for the
    // second.
    EXPECT_EQ(meta.level_a, 160 - 760);
    EXPECT_EQ(meta.level_b, 160 - 768);
}

TEST_F(Medium, MalformedDatagramsAreDropped)
{
    std::vector<std::vector<uint8_t>> bad = {
        {},                                   // empty
        std::vector<uint8_t>(47, 0),          // shorter than the header
        std::vector<uint8_t>(48 + 10, 0),     // wrong magic
    };
    simradio_testing::Frame f;
    auto lie = f.bytes();                     // length field larger than the data
    // Bytes 44 and 45 belong to the length field. Read little-endian, a0 0f is 0x0fa0 = 4000,
    // while the data stays as short as before.
    lie[44] = 0xa0;
    lie[45] = 0x0f;
    bad.push_back(lie);
    f.type = 9;                               // unknown frame type
    bad.push_back(f.bytes());
    // The type returns to a known one, so the period is the reason left for dropping this frame.
    f.type = 1;                               // reservation period beyond any SPS period
    f.resv_interval = 100000;
    f.resv_size = 100;
    bad.push_back(f.bytes());
    for (const auto &b : bad)
        send_raw(b);
    // Sent last as a marker. Datagrams keep their order on the socket, so if this one is received
    // first, the earlier ones were dropped and are not merely late.
    send_frame(2, 0x10001, 5);
    uint8_t buf[2048];
    size_t len = sizeof buf;
    cv2x_rx_metadata_t meta;
    ASSERT_EQ(cv2x_receive(rx_, buf, &len, &meta, 2000), SDK_RC_OK);
    EXPECT_EQ(meta.src_l2id, 0x10001u);  // the first frame that arrives is the valid one
    // The receive above has reduced len to the frame's 5 bytes; the full capacity is restored
    // first.
    len = sizeof buf;
    EXPECT_EQ(cv2x_receive(rx_, buf, &len, &meta, 50), SDK_RC_TIMEOUT);
}

TEST_F(Medium, FrameLargerThanTheBufferIsRefused)
{
    // 300 bytes for a buffer of 100: the call must report the size problem and not hand over a
    // shortened frame.
    send_frame(2, 0x10001, 300);
    uint8_t buf[100];
    size_t len = sizeof buf;
    cv2x_rx_metadata_t meta;
    EXPECT_EQ(cv2x_receive(rx_, buf, &len, &meta, 2000), SDK_RC_TOO_BIG);
}

TEST_F(Medium, AdHocFrameOccupiesItsSubChannelsOfOneSubframe)
{
    // The channel starts idle, so the 1 % below comes from this one frame.
    EXPECT_EQ(cbr(), 0);
    send_frame(2, 0x444444, 480);  // 10 sub-channels of one subframe: 10 of 1000 units = 1 %
    uint8_t buf[2048];
    size_t len = sizeof buf;
    cv2x_rx_metadata_t meta;
    // Receiving the frame first makes sure the station has processed it before the ratio is read.
    ASSERT_EQ(cv2x_receive(rx_, buf, &len, &meta, 2000), SDK_RC_OK);
    EXPECT_EQ(cbr(), 1);
}

TEST_F(Medium, ReservationsOccupyTheirSizeEveryInterval)
{
    // One reservation of 480 bytes every 20 ms: 10 sub-channels in 5 of 100 subframes = 5 %.
    send_frame(1, 0x222222, 100, 20, 480, 1);
    uint8_t buf[2048];
    size_t len = sizeof buf;
    cv2x_rx_metadata_t meta;
    ASSERT_EQ(cv2x_receive(rx_, buf, &len, &meta, 2000), SDK_RC_OK);
    // The reserved size counts here and not the 100 bytes sent: 5 subframes of 10 sub-channels are
    // 50 of 1000 units.
    EXPECT_EQ(cbr(), 5);
    // The next frame on the same reservation does not add to it.
    send_frame(1, 0x222222, 100, 20, 480, 1);
    len = sizeof buf;
    ASSERT_EQ(cv2x_receive(rx_, buf, &len, &meta, 2000), SDK_RC_OK);
    EXPECT_EQ(cbr(), 5);
    // A second reservation of 96 bytes (2 sub-channels) every 10 ms adds 20 busy units: 7 %,
    // or 6 % when both fall on one subframe every 20 ms (12 sub-channels count as 10).
    send_frame(1, 0x333333, 96, 10, 96, 2);
    len = sizeof buf;
    ASSERT_EQ(cv2x_receive(rx_, buf, &len, &meta, 2000), SDK_RC_OK);
    uint8_t v = cbr();
    // Apart, the two add up to 50 + 20 = 70 units. If they meet, five of the ten new subframes are
    // already full and add nothing, leaving 50 + 10 = 60. Arrival times decide which applies, so
    // both are accepted.
    EXPECT_TRUE(v == 7 || v == 6) << int(v);
}

TEST_F(Medium, DeletingTheSocketWakesABlockedReceiver)
{
    std::atomic<int> rc{-1};
    std::thread t([&] {
        uint8_t buf[64];
        size_t len = sizeof buf;
        cv2x_rx_metadata_t meta;
        // The wait is expected to end through the deletion, so a timeout result would fail the
        // check below.
        rc = cv2x_receive(rx_, buf, &len, &meta, 0);
    });
    // The call counter shows that the receiver has entered the SDK, though not yet that it is
    // blocked; the sleep gives it time for that.
    while (simradio_calls("cv2x_receive") == 0)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block; either way it must return
    EXPECT_EQ(cv2x_socket_delete(rx_), SDK_RC_OK);
    t.join();
    // SDK_RC_CLOSED is the answer for a receiver woken while waiting. If the deletion came first,
    // the call finds no such socket and reports an invalid argument.
    EXPECT_TRUE(rc == SDK_RC_CLOSED || rc == SDK_RC_INVALID_ARG) << rc;
    // Keeps TearDown from deleting the same socket again.
    rx_ = nullptr;
    uint8_t buf[8];
    size_t len = sizeof buf;
    cv2x_rx_metadata_t meta;
    // A valid address that is not a socket: the SDK has to recognise its handles by itself and
    // refuse this one in both calls.
    cv2x_socket_t *gone = reinterpret_cast<cv2x_socket_t *>(&meta);  // never a socket of the SDK
    EXPECT_EQ(cv2x_receive(gone, buf, &len, &meta, 0), SDK_RC_INVALID_ARG);
    EXPECT_EQ(cv2x_socket_delete(gone), SDK_RC_NOT_FOUND);
}
