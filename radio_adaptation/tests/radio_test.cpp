// Radio adaptation library in one process: open/close, failures of the bring-up, channels and
// sending, the receive thread fed by a hand-written peer, CBR and the layer-2 id change.
#include "qv2x_radio.h"
#include "radio_hooks.h"
#include "radio_sdk_sim.h"
#include "radio_sdk_testing.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ind is a plain copy whose data pointer still refers to the buffer given to the callback, so the
// bytes are copied into data, and the tests read them there.
struct Received {
    qv2x_rx_indication_t ind;
    std::vector<uint8_t> data;
};

// Receives what the library's threads report. The count methods take m themselves, and std::mutex
// is not recursive, so they must not be called while the lock is held.
struct Sink {
    std::mutex m;
    std::vector<Received> rx;
    std::vector<float> cbr;
    size_t rx_count()
    {
        std::lock_guard<std::mutex> g(m);
        return rx.size();
    }
    size_t cbr_count()
    {
        std::lock_guard<std::mutex> g(m);
        return cbr.size();
    }
};

void on_rx(void *arg, int kind, const qv2x_rx_indication_t *ind)
{
    auto *s = static_cast<Sink *>(arg);
    EXPECT_EQ(kind, 0);
    std::lock_guard<std::mutex> g(s->m);
    // Copies the payload while the callback is running; data + length is the end of the range, so
    // a length of zero gives an empty vector.
    s->rx.push_back({*ind, std::vector<uint8_t>(ind->data, ind->data + ind->length)});
}

void on_status(void *arg, int kind, const qv2x_radio_status_t *st)
{
    auto *s = static_cast<Sink *>(arg);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(st->kind, 1u);
    std::lock_guard<std::mutex> g(s->m);
    s->cbr.push_back(st->value);
}

using simradio_testing::wait_for;

// Gives each test a fresh simulated radio, its own temporary folder for configuration, medium and
// time synchronisation socket, and helpers that work on one context. A test that closes the
// context itself must set ctx_ to null, or TearDown closes it a second time.
class Radio : public ::testing::Test {
protected:
    void SetUp() override
    {
        simradio_reset();
        // Short polls keep the tests fast, and the limit of 5 is what the device wait test counts
        // on.
        hook_device_poll(1, 5);
        char tmpl[] = "/tmp/qv2x_radio_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        setenv("SIMRADIO_DIR", (dir_ + "/medium").c_str(), 1);
        setenv("QV2X_TSYNC_SOCKET", (dir_ + "/t_sync.sock").c_str(), 1);
        // An empty file is enough for the defaults, but a missing one makes the open fail, so each
        // test starts with one.
        write_config("");
        cb_.rx_cb = on_rx;
    }
    void TearDown() override
    {
        // Also reached after a failed assertion, when the context may still be open; its threads
        // use sink_, which is destroyed with the fixture.
        if (ctx_) {
            EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
        }
        simradio_reset();
        // A failure that was armed but not used up would otherwise hit an allocation of the next
        // test.
        hook_alloc_failures(0);
        fs::remove_all(dir_);
    }
    void write_config(const std::string &text)
    {
        const std::string path = dir_ + "/qv2x_radio.conf";
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // before its mode is changed.
        std::ofstream(path) << text;
        chmod(path.c_str(), 0644);  // whatever the umask: a file others may write is refused
    }
    // Opens with the fixture's callbacks and stores the context on success only; on failure it
    // checks that both outputs are unchanged. A null dir here means the test folder, so tests of
    // the library's own null case call the library directly.
    int open(const char *dir = nullptr)
    {
        int opened = 0;
        qv2x_radio_ctx_t *ctx = nullptr;
        int rc = qv2x_radio_interface_open(0, &cb_, 0, &ctx, &sink_, &opened, dir ? dir : dir_.c_str());
        if (rc == 0) {
            EXPECT_EQ(opened, 1);
            ctx_ = ctx;
        } else {
            EXPECT_EQ(ctx, nullptr);
            EXPECT_EQ(opened, 0);
        }
        return rc;
    }
    // The interval is in milliseconds and the size in bytes; if either is zero, the channel gets
    // no reservation and no SPS socket.
    int allocate(uint32_t v2xid, uint32_t interval = 100, uint32_t size = 300)
    {
        qv2x_channel_params_t p{};
        p.sps_policy_byte = 2;
        p.sps_policy_value1 = interval;
        p.sps_policy_value2 = size;
        p.v2xid = v2xid;
        return qv2x_radio_allocate_channel(ctx_, &p);
    }
    int write(uint32_t v2xid, bool adhoc, uint32_t dst_word = 0x00ffffff, uint32_t len = 10)
    {
        static const uint8_t payload[2048] = {1, 2, 3};
        qv2x_tx_packet_t p{};
        p.adhoc = adhoc ? 1 : 0;
        p.v2xid = v2xid;
        // The word's memory order is the address: on a little-endian machine 0x00ffffff is ff ff
        // ff 00, the broadcast address.
        p.dst_l2id = dst_word;
        p.length = len;
        p.data = payload;
        return qv2x_radiointerface_cv2x_write(ctx_, &p);
    }
    struct Channel {
        cv2x_sps_params_t sps;
        cv2x_adhoc_params_t adhoc;
        int has_sps = 0;
        cv2x_socket_config_t config;
    };
    // Takes a snapshot through the test hook, so a later send or id change does not show in it;
    // call it again for new values.
    Channel channel(uint32_t v2xid)
    {
        Channel c{};
        EXPECT_EQ(hook_channel(ctx_, v2xid, &c.sps, &c.adhoc, &c.has_sps, &c.config), 0);
        return c;
    }
    // Sends a frame to this station, as another station would.
    void inject(int16_t power_q8, size_t len, uint32_t counter = 9)
    {
        simradio_testing::Frame f;
        // These two ids come back as rx_meta_word16 and rx_meta_word20 in the received indication.
        f.src = 0xabcdef;
        f.dst = 0x123456;
        f.counter = counter;
        f.power_q8 = power_q8;
        f.length = len;
        f.fill = 0x5a;
        auto b = f.bytes();
        ASSERT_TRUE(simradio_testing::send_datagram(simradio_testing::node_socket(dir_ + "/medium"), b.data(), b.size()));
    }

    std::string dir_;
    qv2x_radio_callbacks_t cb_{};
    Sink sink_;
    // Null whenever no context is open; TearDown uses it to decide whether to close.
    qv2x_radio_ctx_t *ctx_ = nullptr;
};

TEST_F(Radio, ArgumentsAreCheckedBeforeAnythingIsAllocated)
{
    hook_alloc_failures(1);  // an allocation would consume it
    qv2x_radio_ctx_t *ctx = nullptr;
    int opened = 0;
    EXPECT_EQ(qv2x_radio_interface_open(1, &cb_, 0, &ctx, &sink_, &opened, dir_.c_str()), -4);
    EXPECT_EQ(qv2x_radio_interface_open(0, &cb_, 0, &ctx, nullptr, &opened, dir_.c_str()), -3);
    EXPECT_EQ(qv2x_radio_interface_open(0, nullptr, 0, &ctx, &sink_, &opened, dir_.c_str()), -3);
    EXPECT_EQ(qv2x_radio_interface_open(0, &cb_, 0, nullptr, &sink_, &opened, dir_.c_str()), -3);
    EXPECT_EQ(qv2x_radio_interface_open(0, &cb_, 0, &ctx, &sink_, nullptr, dir_.c_str()), -3);
    qv2x_radio_callbacks_t no_rx{};
    no_rx.status_cb = on_status;
    EXPECT_EQ(qv2x_radio_interface_open(0, &no_rx, 0, &ctx, &sink_, &opened, dir_.c_str()), -3);
    // The armed failure is still there, so none of the refused calls tried to allocate; the open()
    // below then uses it up.
    EXPECT_EQ(hook_alloc_failures_left(), 1);
    EXPECT_EQ(simradio_calls("v2x_sockets_passthrough_set"), 0u);
    // The context itself cannot be allocated.
    EXPECT_EQ(open(), -5);
    EXPECT_EQ(qv2x_radio_interface_close(nullptr), -3);
}

TEST_F(Radio, OpenCloseAndOpenAgain)
{
    ASSERT_EQ(open(), 0);
    // A second open in the same process is refused at the time synchronisation.
    qv2x_radio_ctx_t *second = nullptr;
    int opened = 0;
    EXPECT_EQ(qv2x_radio_interface_open(0, &cb_, 0, &second, &sink_, &opened, dir_.c_str()), -4);
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;
    // The other two open functions are used in turn, which also shows that each close frees the
    // time synchronisation for the next open.
    ASSERT_EQ(qv2x_radio_interface_open_v2(0, &cb_, 0, &ctx_, &sink_, &opened, dir_.c_str()), 0);
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;
    ASSERT_EQ(qv2x_radio_init(0, &cb_, 0, &ctx_, &sink_, &opened, dir_.c_str()), 0);
}

TEST_F(Radio, ConfigurationFileDefaultsValuesAndRefusals)
{
    ASSERT_EQ(open(), 0);  // a file without keys
    int32_t power, family, gpio;
    hook_ctx_config(ctx_, &power, &family, &gpio);
    EXPECT_EQ(power, 20);
    EXPECT_EQ(family, 3);
    EXPECT_EQ(gpio, 1);
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;

    write_config("TXPowerDBM = 23\nV2XFamilyID = 4\nTXGPIOSet = 0\n");
    ASSERT_EQ(open(), 0);
    hook_ctx_config(ctx_, &power, &family, &gpio);
    EXPECT_EQ(power, 23);
    EXPECT_EQ(family, 4);
    EXPECT_EQ(gpio, 0);
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;

    // 34 is just past the highest power, as 33 is accepted in the configuration file test below.
    // An unknown key is refused as well, not ignored.
    for (const char *bad : {"TXPowerDBM = 34\n", "V2XFamilyID = -1\n", "TXGPIOSet = 2\n", "Unknown = 1\n"}) {
        SCOPED_TRACE(bad);
        write_config(bad);
        EXPECT_EQ(open(), -4);
    }
    EXPECT_EQ(open((dir_ + "/missing").c_str()), -4);
    std::string long_dir(290, 'x');
    EXPECT_EQ(open(long_dir.c_str()), -4);  // would be cut to another file name

    // Without a directory the file is read from the working directory.
    write_config("");
    // The working directory belongs to the whole process, so it is put back right after the open;
    // dir_ is also about to be removed.
    auto cwd = fs::current_path();
    fs::current_path(dir_);
    int opened = 0;
    EXPECT_EQ(qv2x_radio_interface_open(0, &cb_, 0, &ctx_, &sink_, &opened, nullptr), 0);
    fs::current_path(cwd);
}

// The file is opened where checked, the working directory's as any other: a FIFO is refused at
// once (a writer that comes later finds no reader), and so are a file or link of another user and
// files others may change; its own link is followed.
TEST_F(Radio, OnlyTheUsersOwnConfigurationFileIsRead)
{
    const std::string conf = dir_ + "/qv2x_radio.conf";
    const std::string elsewhere = dir_ + "/elsewhere.conf";
    // Giving a file to another user needs root, so those cases are skipped for an ordinary user.
    const bool root = geteuid() == 0;
    // Each case begins with a valid file owned by this user; prepare then changes one thing, and
    // opens tells whether the library must still accept it.
    const struct {
        const char *what;
        bool needs_root;
        std::function<void()> prepare;
        bool opens;
    } cases[] = {
        {"a FIFO", false,
         [&] {
             ASSERT_EQ(unlink(conf.c_str()), 0);
             ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0);
         },
         false},
        {"a file group may write", false, [&] { ASSERT_EQ(chmod(conf.c_str(), 0664), 0); }, false},
        {"a link of its own", false,
         [&] {
             ASSERT_EQ(rename(conf.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), conf.c_str()), 0);
         },
         true},
        {"a file of another user", true, [&] { ASSERT_EQ(chown(conf.c_str(), 65534, 65534), 0); }, false},
        {"a link of another user", true,
         [&] {
             ASSERT_EQ(rename(conf.c_str(), elsewhere.c_str()), 0);
             ASSERT_EQ(symlink(elsewhere.c_str(), conf.c_str()), 0);
             // lchown changes the owner of the link itself. The file behind it still belongs to
             // this user, so the link alone has to cause the refusal.
             ASSERT_EQ(lchown(conf.c_str(), 65534, 65534), 0);
         },
         false},
        {"a folder of another user", true, [&] { ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !root)
            continue;
        // The case before may have given the folder away or left a FIFO or link. Without the
        // clean-up, write_config would block on a FIFO that has no reader, or write through the
        // link.
        ASSERT_EQ(chown(dir_.c_str(), geteuid(), getegid()), 0);
        unlink(conf.c_str());
        unlink(elsewhere.c_str());
        write_config("TXPowerDBM = 33\n");
        c.prepare();
        // A reader that waits on the FIFO gets the writer's text.
        std::atomic<bool> done{false};
        // Keeps a library that wrongly waits on the FIFO from hanging the test: it would be fed a
        // valid text, succeed, and fail the check of rc. It tries 60 times, 50 ms apart, so for
        // about 3 s.
        std::thread writer([&] {
            for (int i = 0; i < 60 && !done; i++) {
                // With O_NONBLOCK, opening a FIFO that has no reader fails at once, and the loop
                // tries again. On a regular file the open works, but the 16 bytes written equal
                // the ones already there, so the content does not change.
                int fd = ::open(conf.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
                if (fd >= 0) {
                    EXPECT_GT(::write(fd, "TXPowerDBM = 33\n", 16), 0);
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(50ms);
            }
        });
        // Without a folder the working directory's file is read.
        auto cwd = fs::current_path();
        fs::current_path(dir_);
        int opened = 0;
        const int rc = qv2x_radio_interface_open(0, &cb_, 0, &ctx_, &sink_, &opened, nullptr);
        fs::current_path(cwd);
        // Ends the writer's loop early; it must be joined before the next case replaces the file
        // at the same path.
        done = true;
        writer.join();
        EXPECT_EQ(rc, c.opens ? 0 : -4);
        if (ctx_) {
            int32_t power, family, gpio;
            hook_ctx_config(ctx_, &power, &family, &gpio);
            // 33 is not the default of 20, so the value shows that the file was really read.
            EXPECT_EQ(power, 33);
            EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
            ctx_ = nullptr;
        }
    }
    // The last case may have left the folder with another user.
    ASSERT_EQ(chown(dir_.c_str(), geteuid(), getegid()), 0);
}

TEST_F(Radio, EveryBringUpFailureGivesMinus4AndLeavesNothingBehind)
{
    // The first skip calls of the function succeed and the next count calls fail. A skip of 1 for
    // ddm_gpio_mode_get therefore hits the second query, after the mode was set.
    struct Case {
        const char *function;
        unsigned skip, count;
    } cases[] = {
        {"v2x_sockets_passthrough_set", 0, 1},
        {"ref_cv2x_sys_init", 0, 1},
        {"ddm_service_get", 0, 1},
        {"ddm_state_get", 0, 4},  // the first query and three retries
        {"ddm_gpio_mode_get", 0, 1},
        {"ddm_gpio_mode_set", 0, 1},
        {"ddm_gpio_mode_get", 1, 1},
        {"ddm_time_sync_status_change_notify_register", 0, 1},
        {"queue_init", 0, 1},
        {"cv2x_service_get", 0, 1},
        {"cv2x_configuration_set", 0, 1},
        {"cv2x_service_enable", 0, 1},
        {"cv2x_socket_create", 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " skip " + std::to_string(c.skip));
        // Clears the calls and state left by the previous round, so that skip counts from this
        // open's first call.
        simradio_reset();
        ASSERT_EQ(simradio_fault_set(c.function, SDK_RC_ERROR, c.skip, c.count), 0);
        EXPECT_EQ(open(), -4);
        // Nothing of the failed open may block the next one.
        simradio_fault_clear_all();
        ASSERT_EQ(open(), 0);
        EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
        ctx_ = nullptr;
        // The socket file must go with the close, not just the descriptor.
        EXPECT_FALSE(fs::exists(dir_ + "/t_sync.sock"));
    }
}

// The open fails when its time synchronisation cannot have its status socket: what is at the
// path (here a file) is no stale socket of this user. It is left as it was, and nothing of the
// open blocks the next one.
TEST_F(Radio, OpenFailsWhenTheTimeSyncSocketIsRefused)
{
    const std::string sock = dir_ + "/t_sync.sock";
    // A regular file, so the library cannot take it for a leftover socket that it may replace.
    std::ofstream(sock) << "a file";
    EXPECT_EQ(open(), -4);
    std::ifstream in(sock);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a file");
    ASSERT_EQ(unlink(sock.c_str()), 0);
    ASSERT_EQ(open(), 0);
}

TEST_F(Radio, DeviceWaitIsBoundedAndRetriesFailingQueries)
{
    simradio_device_state_set(1);
    EXPECT_EQ(open(), -4);  // never ready: gives up after the poll limit
    // The first query plus the 5 polls allowed in SetUp.
    EXPECT_EQ(simradio_calls("ddm_state_get"), 6u);
    simradio_reset();
    // Two failing retries are tolerated.
    ASSERT_EQ(simradio_fault_set("ddm_state_get", SDK_RC_ERROR, 0, 3), 0);
    EXPECT_EQ(open(), 0);
}

TEST_F(Radio, GpioIsPutIntoTransmitModeOnlyWhenNeeded)
{
    ASSERT_EQ(open(), 0);
    // One query finds that the mode has to change, and a second one follows the single set call.
    EXPECT_EQ(simradio_calls("ddm_gpio_mode_get"), 2u);
    EXPECT_EQ(simradio_calls("ddm_gpio_mode_set"), 1u);
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;

    simradio_reset();
    // The pin is already in the wanted mode, so a single query is enough and nothing is set.
    simradio_gpio_mode_preset(5, 12, 3);
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(simradio_calls("ddm_gpio_mode_get"), 1u);
    EXPECT_EQ(simradio_calls("ddm_gpio_mode_set"), 0u);
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;

    // The reset also sets the call counts back to zero, so the expectation below covers this open
    // alone.
    simradio_reset();
    write_config("TXGPIOSet = 0\n");
    ASSERT_EQ(open(), 0);
    EXPECT_EQ(simradio_calls("ddm_gpio_mode_get"), 0u);
}

TEST_F(Radio, FailingSourceIdDoesNotFailOpen)
{
    ASSERT_EQ(simradio_fault_set("cv2x_src_l2id_set", SDK_RC_ERROR, 0, 0), 0);
    EXPECT_EQ(open(), 0);
}

TEST_F(Radio, ChannelsAllocateUpdateAndClose)
{
    write_config("TXPowerDBM = 23\nV2XFamilyID = 2\n");
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(allocate(0x10), 0);
    // An id in use is refused with -7, and the existing channel stays as it was: channel(0x10)
    // below still finds it.
    EXPECT_EQ(allocate(0x10, 50, 100), -7);
    Channel c = channel(0x10);
    EXPECT_TRUE(c.has_sps);
    // Power is held in eighths of a dB: 23 dBm * 8 = 184.
    EXPECT_EQ(c.sps.tx_power[0], 184);
    EXPECT_EQ(c.sps.tx_power[1], 184);
    EXPECT_EQ(c.adhoc.tx_power[0], 184);
    // Until the first id change the source is all ones, fourth byte included. The broadcast
    // destination differs from it in having a zero there.
    const uint8_t all[4] = {0xff, 0xff, 0xff, 0xff}, bcast[4] = {0xff, 0xff, 0xff, 0x00};
    EXPECT_EQ(std::memcmp(c.sps.src_l2id, all, 4), 0);
    EXPECT_EQ(std::memcmp(c.sps.dst_l2id, bcast, 4), 0);
    EXPECT_EQ(std::memcmp(c.adhoc.dst_l2id, bcast, 4), 0);
    EXPECT_EQ(c.sps.counter, 0u);
    EXPECT_EQ(c.config.mode, 2u);
    EXPECT_EQ(c.config.family_id, 2u);

    // Without both policy values there is no reservation and no SPS socket.
    ASSERT_EQ(allocate(0x11, 0, 300), 0);
    EXPECT_FALSE(channel(0x11).has_sps);
    EXPECT_EQ(write(0x11, false), -2);  // the SDK refuses the missing socket
    qv2x_channel_params_t up{};
    up.v2xid = 0x11;
    up.sps_policy_value1 = 100;
    up.sps_policy_value2 = 100;
    // Valid policy values do not help here: an update does not create the SPS socket that the
    // allocation left out.
    EXPECT_EQ(qv2x_radio_update_channel(ctx_, &up), -2);

    // v3 allocate and v2 update read one word later.
    qv2x_channel_params_ext_t ext{};
    // If this word were taken for part of the parameters, the fields after it would shift and
    // channel 0x12 would not be found.
    ext.leading = 0x99;
    ext.params.v2xid = 0x12;
    ext.params.sps_policy_value1 = 20;
    ext.params.sps_policy_value2 = 96;
    ASSERT_EQ(qv2x_radio_allocate_channel_v3(ctx_, &ext), 0);
    EXPECT_TRUE(channel(0x12).has_sps);
    EXPECT_EQ(qv2x_radio_update_channel_v2(ctx_, &ext), 0);
    ext.params.v2xid = 0x77;
    // An id without a channel gives -8; the next line allocates that same id through v2, which
    // takes the parameters without the leading word.
    EXPECT_EQ(qv2x_radio_update_channel_v2(ctx_, &ext), -8);
    EXPECT_EQ(qv2x_radio_allocate_channel_v2(ctx_, &ext.params), 0);

    up.v2xid = 0x10;
    EXPECT_EQ(qv2x_radio_update_channel(ctx_, &up), 0);
    // The fault lasts for one call. The failed update reports -2 but does not remove the channel,
    // as the count below shows.
    ASSERT_EQ(simradio_fault_set("cv2x_socket_policy_set", SDK_RC_ERROR, 0, 1), 0);
    EXPECT_EQ(qv2x_radio_update_channel(ctx_, &up), -2);

    // The four are 0x10, 0x11, 0x12 and 0x77; the refused second allocation of 0x10 added none.
    EXPECT_EQ(hook_channel_count(ctx_), 4);
    EXPECT_EQ(qv2x_radio_close_channel(ctx_, 0x11), 0);
    EXPECT_EQ(qv2x_radio_close_channel(ctx_, 0x11), -8);
    EXPECT_EQ(hook_channel_count(ctx_), 3);
    EXPECT_EQ(qv2x_radio_close_channel(nullptr, 0x10), -3);
    EXPECT_EQ(qv2x_radio_allocate_channel(nullptr, &up), -3);
    EXPECT_EQ(qv2x_radio_allocate_channel(ctx_, nullptr), -3);
    EXPECT_EQ(qv2x_radio_update_channel(ctx_, nullptr), -3);
    // Close deletes the remaining channels' sockets.
    unsigned deleted = simradio_calls("cv2x_socket_delete");
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;
    // The channels 0x10, 0x12 and 0x77 each have an SPS and an ad-hoc socket, which makes 6; the
    // seventh is the socket created by the open itself.
    EXPECT_EQ(simradio_calls("cv2x_socket_delete") - deleted, 3u * 2 + 1);
}

TEST_F(Radio, AllocationFailuresLeaveNothingBehind)
{
    ASSERT_EQ(open(), 0);
    unsigned created = simradio_calls("cv2x_socket_create");
    hook_alloc_failures(1);
    EXPECT_EQ(allocate(0x20), -5);
    // The failed allocation comes before any SDK call, so there is no socket to undo.
    EXPECT_EQ(simradio_calls("cv2x_socket_create"), created);
    // SDK failures on either socket: the SPS socket made first is deleted again.
    ASSERT_EQ(simradio_fault_set("cv2x_socket_create", SDK_RC_NO_MEMORY, 0, 1), 0);
    EXPECT_EQ(allocate(0x20), -2);
    unsigned deletes = simradio_calls("cv2x_socket_delete");
    // Lets the first socket succeed and the second fail, so exactly one delete is expected to undo
    // the first.
    ASSERT_EQ(simradio_fault_set("cv2x_socket_create", SDK_RC_NO_MEMORY, 1, 1), 0);
    EXPECT_EQ(allocate(0x20), -2);
    EXPECT_EQ(simradio_calls("cv2x_socket_delete"), deletes + 1);
    ASSERT_EQ(simradio_fault_set("cv2x_socket_policy_set", SDK_RC_ERROR, 0, 1), 0);
    EXPECT_EQ(allocate(0x20), -2);
    EXPECT_EQ(hook_channel_count(ctx_), 0);
    // The same id works after four failures; had one of them left its channel in the list, this
    // would give -7.
    EXPECT_EQ(allocate(0x20), 0);
}

TEST_F(Radio, SendCountersDestinationsAndErrors)
{
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(allocate(0x30), 0);
    const uint32_t dst = 0x00030201;  // bytes 01 02 03 00
    ASSERT_EQ(write(0x30, false, dst), 0);
    ASSERT_EQ(write(0x30, false, dst), 0);
    ASSERT_EQ(write(0x30, true, 0x00ffffff), 0);
    Channel c = channel(0x30);
    // SPS and ad-hoc frames are counted separately within a channel.
    EXPECT_EQ(c.sps.counter, 2u);
    EXPECT_EQ(c.adhoc.counter, 1u);
    const uint8_t want[4] = {1, 2, 3, 0};
    // The destination of the last SPS send stays in the channel's parameters, with the bytes in
    // address order.
    EXPECT_EQ(std::memcmp(c.sps.dst_l2id, want, 4), 0);

    EXPECT_EQ(write(0x31, false), -8);
    // Channel 0x31 does not exist, so -9 in place of the -8 above shows which check comes first.
    ASSERT_EQ(simradio_fault_set("cv2x_tx_is_ready", SDK_RC_ERROR, 0, 1), 0);
    EXPECT_EQ(write(0x31, false), -9);  // before the channel lookup
    ASSERT_EQ(simradio_fault_set("cv2x_sps_send", SDK_RC_ERROR, 0, 1), 0);
    EXPECT_EQ(write(0x30, false), -2);
    // Two sends succeeded and the third failed, but its number is used up and will not be given to
    // another frame.
    EXPECT_EQ(channel(0x30).sps.counter, 3u);  // stays counted
    ASSERT_EQ(simradio_fault_set("cv2x_adhoc_send", SDK_RC_ERROR, 0, 1), 0);
    EXPECT_EQ(write(0x30, true), -2);
    EXPECT_EQ(write(0x30, false, dst, 2049), -2);  // larger than a frame
    EXPECT_EQ(qv2x_radiointerface_cv2x_write(ctx_, nullptr), -3);
    EXPECT_EQ(qv2x_radiointerface_cv2x_write(nullptr, nullptr), -3);
}

TEST_F(Radio, ReceivedPacketsReachTheCallbackWithConvertedLevels)
{
    ASSERT_EQ(open(), 0);
    // Path loss 760/8 dB: power 119 gives -641 (1/8 dB), power 840 gives 80.
    inject(119, 2048, 0x1ff);
    inject(840, 1);
    ASSERT_TRUE(wait_for([&] { return sink_.rx_count() == 2; }));
    {
        std::lock_guard<std::mutex> g(sink_.m);
        const auto &a = sink_.rx[0];
        EXPECT_EQ(a.ind.length, 2048u);
        EXPECT_EQ(a.data.front(), 0x5a);
        // -641 / 8 = -80.125 dB, in hundredths cut towards zero: -8012. Level b is 1 dB lower:
        // -649 / 8 gives -8112.
        EXPECT_EQ(a.ind.rx_level_a_cdb, -8012);
        EXPECT_EQ(a.ind.rx_level_b_cdb, -8112);
        EXPECT_EQ(a.ind.rx_meta_word16, 0xabcdefu);
        EXPECT_EQ(a.ind.rx_meta_word20, 0x123456u);
        EXPECT_EQ(a.ind.rx_meta_byte12, 0xff);
        EXPECT_EQ(a.ind.unfilled2, 0u);
        const auto &b = sink_.rx[1];
        EXPECT_EQ(b.ind.rx_level_a_cdb, 1000);
        EXPECT_EQ(b.ind.rx_level_b_cdb, 900);
    }
    // Levels beyond +-327.67 dB stop at the ends of the 16-bit range.
    inject(3381, 1);    // 2621/8 dB: 327.62 dB
    inject(3382, 1);    // 2622/8 dB: 327.75 dB
    inject(32767, 1);   // the strongest the radio can report
    inject(-32768, 1);  // and the weakest
    ASSERT_TRUE(wait_for([&] { return sink_.rx_count() == 6; }));
    {
        std::lock_guard<std::mutex> g(sink_.m);
        // Each eighth is 12.5 hundredths: 2621 gives 32762.5, cut to 32762. 2622 gives 32775,
        // which is held at 32767, while its level b, from 2614, is 32675 and still fits. The limit
        // thus applies to each level by itself.
        const int16_t want[4][2] = {{32762, 32662}, {32767, 32675}, {32767, 32767}, {-32768, -32768}};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(sink_.rx[2 + i].ind.rx_level_a_cdb, want[i][0]) << i;
            EXPECT_EQ(sink_.rx[2 + i].ind.rx_level_b_cdb, want[i][1]) << i;
        }
    }
    // After unregistering, packets are still taken off the radio but dropped.
    qv2x_radio_unregister_rx_cb(ctx_);
    qv2x_radio_unregister_rx_cb(nullptr);
    // A dropped packet leaves no trace in the sink, so the SDK's count of receive calls is what
    // the test waits for.
    unsigned before = simradio_calls("cv2x_receive");
    inject(100, 10);
    ASSERT_TRUE(wait_for([&] { return simradio_calls("cv2x_receive") > before; }));
    EXPECT_EQ(sink_.rx_count(), 6u);
}

TEST_F(Radio, StatusCallbackAndParameterQueryReportTheChannelBusyRatio)
{
    ASSERT_EQ(open(), 0);
    EXPECT_FALSE(hook_cbr_thread_started(ctx_));  // no status callback, no thread
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;

    // Has to be set before the open, which decides then whether to start the thread.
    cb_.status_cb = on_status;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(open(), 0);
    EXPECT_TRUE(hook_cbr_thread_started(ctx_));
    ASSERT_TRUE(wait_for([&] { return sink_.cbr_count() >= 5; }));
    auto took = std::chrono::steady_clock::now() - start;
    // Five reports with a full period before each, the first included, take at least 5 * 100 ms.
    EXPECT_GE(took, 500ms);  // every 100 ms at most, the first after one period
    {
        std::lock_guard<std::mutex> g(sink_.m);
        EXPECT_EQ(sink_.cbr.back(), 0.0f);
    }
    inject(100, 480);  // 10 sub-channels of one subframe: 1 %
    double value = -1;
    qv2x_cv2x_params_t q{};
    q.kind = QV2X_PARAM_CBR;
    q.value = &value;
    // Waits for the frame to arrive, so that the query below does not run before it has been
    // counted.
    ASSERT_TRUE(wait_for([&] { return sink_.rx_count() == 1; }));
    EXPECT_EQ(qv2x_cv2x_get_params(ctx_, &q), 0);
    EXPECT_EQ(value, 1.0);
    // One more report than now shows that the thread is still running after the query from this
    // thread.
    size_t n = sink_.cbr_count();
    ASSERT_TRUE(wait_for([&] { return sink_.cbr_count() > n; }));

    // An SDK failure is reported and the thread carries on.
    ASSERT_EQ(simradio_fault_set("cv2x_cbr_get", SDK_RC_ERROR, 0, 3), 0);
    n = sink_.cbr_count();
    ASSERT_TRUE(wait_for([&] { return sink_.cbr_count() > n; }));

    q.kind = 2;
    q.value = nullptr;
    // The value pointer is null as well, so -4 here shows that the kind is checked first; with a
    // valid kind the null pointer gives -3.
    EXPECT_EQ(qv2x_cv2x_get_params(ctx_, &q), -4);
    q.kind = QV2X_PARAM_CBR;
    EXPECT_EQ(qv2x_cv2x_get_params(ctx_, &q), -3);
    EXPECT_EQ(qv2x_cv2x_get_params(nullptr, &q), -3);
    q.value = &value;
    ASSERT_EQ(simradio_fault_set("cv2x_cbr_get", SDK_RC_ERROR, 0, 1), 0);
    EXPECT_EQ(qv2x_cv2x_get_params(ctx_, &q), -2);
}

TEST_F(Radio, LayerTwoIdChange)
{
    // The bytes are read as a little-endian word and the low 24 bits are kept: 78 56 34 12 is
    // 0x12345678 and gives 0x345678. Values up to 0x10000 are raised above it, and 0xffffff, the
    // broadcast address, becomes 0xfffffe.
    struct {
        uint8_t bytes[4];
        uint32_t id;
    } cases[] = {
        {{1, 0, 0, 0}, 0x10001},
        {{0x78, 0x56, 0x34, 0x12}, 0x345678},
        {{0, 0, 1, 0}, 0x20001},       // 0x10000 is raised too
        {{0xff, 0xff, 0xff, 0xff}, 0xfffffe},
        {{0x02, 0x00, 0x01, 0x00}, 0x10002},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hook_l2id_from_random(c.bytes), c.id);

    ASSERT_EQ(open(), 0);
    EXPECT_EQ(qv2x_radio_interface_change_mac(ctx_), 0);  // no channel: nothing changes
    ASSERT_EQ(allocate(1), 0);
    // This channel has no reservation and so no SPS socket, yet it must get the new id too.
    ASSERT_EQ(allocate(2, 0, 0), 0);
    EXPECT_EQ(qv2x_radio_interface_change_mac(ctx_), 0);
    Channel a = channel(1), b = channel(2);
    // One id is drawn for the station, not one per channel or per kind of frame.
    EXPECT_EQ(std::memcmp(a.sps.src_l2id, b.adhoc.src_l2id, 4), 0);
    EXPECT_EQ(std::memcmp(a.sps.src_l2id, a.adhoc.src_l2id, 4), 0);
    EXPECT_EQ(a.sps.src_l2id[3], 0);
    // The id is stored with its most significant byte first, in three bytes; the fourth is zero,
    // unlike the 0xff of a new channel.
    uint32_t id = uint32_t(a.sps.src_l2id[0]) << 16 | uint32_t(a.sps.src_l2id[1]) << 8 | a.sps.src_l2id[2];
    EXPECT_GE(id, 0x10001u);
    EXPECT_LE(id, 0xfffffeu);
    ASSERT_EQ(allocate(3), 0);  // a later channel starts with all bits set
    EXPECT_EQ(channel(3).sps.src_l2id[3], 0xff);
    EXPECT_EQ(qv2x_radio_interface_change_mac(nullptr), -3);
}

TEST_F(Radio, FixedAnswers)
{
    // Starts with a value other than 0, so the check shows that the call really wrote to it.
    uint8_t status = 9;
    EXPECT_EQ(qv2x_get_radio_status(&status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(qv2x_radio_interface_read(nullptr), -4);
    EXPECT_EQ(qv2x_radio_interface_read_v2(nullptr), -4);
    EXPECT_EQ(qv2x_radio_get_descriptor(nullptr), -4);
    EXPECT_EQ(qv2x_radio_get_descriptor_v2(nullptr), -4);
    EXPECT_EQ(qv2x_radio_register_rx_v2(nullptr), 1);
    EXPECT_EQ(qv2x_set_params(nullptr), 0);
    EXPECT_EQ(qv2x_mlmex_set_params(nullptr), 0);
    EXPECT_EQ(qv2x_dsrc_radio_mlmex_chstart(nullptr), 0);
    EXPECT_EQ(qv2x_register_radio_status_listener(nullptr), 0);
}

TEST_F(Radio, CloseSucceedsWhenEveryReleaseFails)
{
    cb_.status_cb = on_status;
    // The faults are set after the open and the allocation, so that there is something to release
    // and only the close meets them.
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(allocate(5), 0);
    for (const char *f : {"cv2x_socket_delete", "cv2x_service_disable", "cv2x_service_deinit",
                          "ddm_time_sync_status_change_notify_unregister", "v2x_sockets_passthrough_set",
                          "ref_cv2x_sys_deinit"})
        ASSERT_EQ(simradio_fault_set(f, SDK_RC_ERROR, 0, 0), 0);
    EXPECT_EQ(qv2x_radio_interface_close(ctx_), 0);
    ctx_ = nullptr;
    // The simulated radio is still up (its releases failed): clean it for the next test.
    simradio_fault_clear_all();
    // The close could not shut the simulated system down because of the fault, so it is done here
    // once the faults are cleared.
    ref_cv2x_sys_deinit();
}

}  // namespace
