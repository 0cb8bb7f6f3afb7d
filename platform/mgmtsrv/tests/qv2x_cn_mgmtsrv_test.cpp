/*
 * Runs the client library against a fake management server in a temporary folder. In the fixture a
 * pump thread stands in for the event loop: it polls the client's socket and calls the read
 * handler, while the test thread makes requests through the fake server and inspects what the
 * handler recorded. The remaining tests call init and deinit themselves to check who may own the
 * socket's name, comparing the file before and after.
 */
#include "fake_mgmtsrv.h"
#include "qv2x_cn_mgmtsrv.h"
#include "qv2x_log.h"
#include "taken_names.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kOwn = "nex_fac_srv.sock";
constexpr const char *kSrv = "qv2x_mgmt_srv.sock";

// What the handler was given on its last call. The exception is zeroed, which stays false once a
// response buffer has arrived with a nonzero byte.
struct Seen {
    uint16_t type = 0, len = 0;
    uint8_t payload[8] = {};
    uint32_t room = 0;
    bool zeroed = true;
};

int handler(void *user, const qv2x_mgmt_req *req, uint8_t *resp, uint32_t size)
{
    auto *s = static_cast<Seen *>(user);
    s->type = req->type;
    s->len = req->len;
    // Copies at most the 8 bytes that the record can hold.
    memcpy(s->payload, req->payload, req->len < 8 ? req->len : 8);
    s->room = size;
    for (uint32_t i = 0; i < size; i++)
        s->zeroed = s->zeroed && resp[i] == 0;
    // Fills the whole room, so an answer longer than the returned count would show 0xAB bytes.
    memset(resp, 0xAB, size);
    return req->type == 99 ? 5000 : (int)(size < 3 ? size : 3); // 99: claims more than the room
}

// Starts the server before the client, because init connects at once and fails without it. The
// handler is set after init, which clears the block, and before the pump thread starts to read it.
class Mgmt : public ::testing::Test {
protected:
    void SetUp() override
    {
        srv_ = fake_mgmtsrv_start(dir_.path().c_str(), kSrv, kOwn, 0);
        ASSERT_NE(srv_, nullptr);
        ASSERT_GE(qv2x_cn_mgmtsrv_lib_init(4, dir_.path().c_str(), kOwn, kSrv, &blk_), 0);
        blk_.handler = handler;
        blk_.user = &seen_;
        pump_ = std::thread([this] {
            while (!stop_) {
                pollfd p{blk_.sock, POLLIN, 0};
                // The 5 ms limit lets the loop notice stop_ even when no request arrives.
                if (poll(&p, 1, 5) == 1)
                    qv2x_cn_mgmtsrv_read_request(blk_.sock, nullptr, &blk_);
            }
        });
    }
    void TearDown() override
    {
        // The pump must have ended before deinit closes the socket it polls. joinable() is false
        // when SetUp failed before starting the thread.
        stop_ = true;
        if (pump_.joinable())
            pump_.join();
        qv2x_cn_mgmtsrv_lib_deinit(&blk_);
        fake_mgmtsrv_stop(srv_);
    }
    v2x_test::TempDir dir_{"qv2x_mgmt_test"};
    fake_mgmtsrv *srv_ = nullptr;
    qv2x_mgmt_lib blk_{};
    Seen seen_;
    std::thread pump_;
    std::atomic<bool> stop_{false};
};

TEST_F(Mgmt, RequestReachesHandlerAndAnswerComesBack)
{
    struct stat st;
    ASSERT_EQ(stat((dir_ / kOwn).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    uint8_t ans[64];
    const uint8_t payload[] = {7, 2};
    // The server offers 16 bytes; the handler fills them and returns 3, so 3 come back.
    EXPECT_EQ(fake_mgmtsrv_request(srv_, 8, payload, 2, 16, ans, sizeof ans, 2000), 3);
    EXPECT_EQ(seen_.type, 8);
    EXPECT_EQ(seen_.len, 2);
    EXPECT_EQ(seen_.payload[1], 2);
    EXPECT_EQ(seen_.room, 16u);
    EXPECT_TRUE(seen_.zeroed);
    EXPECT_EQ(ans[0], 0xAB);

    // the offered room is capped, and an answer is never longer than the room
    EXPECT_EQ(fake_mgmtsrv_request(srv_, 99, nullptr, 0, 60000, ans, sizeof ans, 2000), (int)QV2X_MGMT_ANSWER_MAX);
    EXPECT_EQ(fake_mgmtsrv_request(srv_, 99, nullptr, 0, 1, ans, sizeof ans, 2000), 1);
    // An offer of no room still gets an answer, with 0 bytes.
    EXPECT_EQ(fake_mgmtsrv_request(srv_, 0, nullptr, 0, 0, ans, sizeof ans, 2000), 0);
}

TEST_F(Mgmt, MalformedRequestsAreRefused)
{
    // A frame header and a request header laid out as on the wire, with 4 spare bytes to send as
    // payload.
    struct Raw {
        qv2x_mgmt_frame_hdr h;
        uint16_t type, len;
        uint8_t pad[4];
    };
    // size is the number of bytes sent, frame header included. In the first row 12 bytes leave 8
    // after the frame header, but the request claims 4 + 10; in the second it claims 4 + 0.
    const struct {
        Raw raw;
        uint32_t size;
    } cases[] = {
        {{{QV2X_MGMT_MSG_REQUEST, 0, 8}, 1, 10, {}}, 8 + 4}, // payload length beyond the datagram
        {{{QV2X_MGMT_MSG_REQUEST, 0, 8}, 1, 0, {}}, 8 + 4},  // datagram longer than the request
        {{{QV2X_MGMT_MSG_REQUEST, 0, 8}, 1, 0, {}}, 6},      // shorter than a request header
        {{{QV2X_MGMT_MSG_ANSWER, 0, 8}, 1, 0, {}}, 8},       // not a request
        {{{QV2X_MGMT_MSG_REQUEST, 0, 8}, 1, 0, {}}, 2},      // shorter than a frame header
    };
    for (const auto &c : cases)
        EXPECT_EQ(fake_mgmtsrv_request_raw(srv_, &c.raw, c.size, nullptr, 0, 2000), FAKE_MGMT_REFUSED);
    // The handler was not reached: type keeps its initial 0, and each of the five cases was
    // counted as dropped.
    EXPECT_EQ(seen_.type, 0);
    EXPECT_EQ(blk_.dropped, 5u);
}

TEST_F(Mgmt, IndicationsAndKeepAlives)
{
    uint8_t ind[10] = {0, 0, 6, 0, 0, 0x0A, 2, 0, 85, 0};
    // The fields are copied in from integers so that they have host byte order. Length 6 at offset
    // 2 makes 6 + 4 = 10 bytes, the whole array; the code 85 sits at offset 8.
    uint16_t six = 6, two = 2, code = 85;
    memcpy(ind + 2, &six, 2);
    memcpy(ind + 6, &two, 2);
    memcpy(ind + 8, &code, 2);
    EXPECT_EQ(qv2x_cn_mgmtsrv_send_indications(ind, &blk_), 0);
    qv2x_cn_mgmtsrv_send_ka(&blk_);
    qv2x_cn_mgmtsrv_send_ka(&blk_);
    // 65535 + 4 exceeds the limit of 1024, so the call fails before it reads past these 4 bytes.
    uint8_t too_long[4] = {0, 0, 0xFF, 0xFF};
    EXPECT_EQ(qv2x_cn_mgmtsrv_send_indications(too_long, &blk_), -1);
    v2x_test::wait_for([&] { return fake_mgmtsrv_keepalives(srv_) >= 2; });
    EXPECT_EQ(fake_mgmtsrv_keepalives(srv_), 2);
    fake_mgmt_ind got[2];
    ASSERT_EQ(fake_mgmtsrv_indications(srv_, got, 2), 1);
    EXPECT_EQ(got[0].len, 10);
    EXPECT_EQ(got[0].client_id, 4);
    EXPECT_EQ(fake_mgmt_ind_code(&got[0]), 85);
}

TEST_F(Mgmt, SecondClientCannotTakeTheSocketOver)
{
    // The first client's socket is live, so the same name is refused to a second one.
    qv2x_mgmt_lib other{};
    EXPECT_EQ(qv2x_cn_mgmtsrv_lib_init(4, dir_.path().c_str(), kOwn, kSrv, &other), -1);
    uint8_t ans[4];
    EXPECT_EQ(fake_mgmtsrv_request(srv_, 7, nullptr, 0, 4, ans, 4, 2000), 3); // first client still served
}

TEST(MgmtInit, NeedsTheServerAndReusesAStaleSocket)
{
    v2x_test::TempDir tmp("qv2x_mgmt_test");
    const std::string &dir = tmp.path();
    qv2x_mgmt_lib blk{};
    // Nothing is bound at the server's name yet, so connect fails.
    EXPECT_EQ(qv2x_cn_mgmtsrv_lib_init(4, dir.c_str(), kOwn, kSrv, &blk), -1); // no server
    fake_mgmtsrv *srv = fake_mgmtsrv_start(dir.c_str(), kSrv, kOwn, 0);
    ASSERT_NE(srv, nullptr);
    ASSERT_GE(qv2x_cn_mgmtsrv_lib_init(4, dir.c_str(), kOwn, kSrv, &blk), 0);
    // leave the socket file behind as a crashed process would
    close(blk.sock);
    // Closing a descriptor does not remove the socket file. Init finds it stale, takes the name
    // over and resets the block.
    ASSERT_GE(qv2x_cn_mgmtsrv_lib_init(4, dir.c_str(), kOwn, kSrv, &blk), 0);
    qv2x_cn_mgmtsrv_lib_deinit(&blk);
    fake_mgmtsrv_stop(srv);
}

// Log lines caught by the hook; cleared for each row below, so that a line from an earlier row
// cannot satisfy a later check.
std::vector<std::string> g_lines;
void keep_line(int, int, const char *text, void *)
{
    g_lines.emplace_back(text);
}

bool logged(const std::string &part)
{
    for (const auto &l : g_lines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

// Our name in the run folder is taken over only from a stale socket of our own user; anything else
// there is refused with a line that names it and left as it is, also by the end that follows.
TEST(MgmtInit, TakesOverOnlyAStaleSocketOfItsOwn)
{
    qv2x_log_set_hook(keep_line, nullptr);
    for (const auto &r : v2x_test::taken_names()) {
        SCOPED_TRACE(r.what);
        // Rows marked root are run only with root rights.
        if (r.root && geteuid() != 0)
            continue;
        v2x_test::TempDir tmp("qv2x_mgmt_test");
        const std::string &dir = tmp.path(), own = tmp / kOwn;
        ASSERT_TRUE(v2x_test::open_to_others_as_root(dir));
        fake_mgmtsrv *srv = fake_mgmtsrv_start(dir.c_str(), kSrv, kOwn, 0);
        ASSERT_NE(srv, nullptr);
        // Occupies the client's own name before init runs.
        v2x_test::TakenNamePlant plant(r.kind, own, SOCK_DGRAM);
        ASSERT_TRUE(plant.made());
        struct stat before {}, after {};
        // lstat looks at the name itself, so a link is compared as a link and not as its target.
        ASSERT_EQ(lstat(own.c_str(), &before), 0);
        g_lines.clear();
        qv2x_mgmt_lib blk{};
        const int fd = qv2x_cn_mgmtsrv_lib_init(4, dir.c_str(), kOwn, kSrv, &blk);
        ASSERT_EQ(lstat(own.c_str(), &after), 0);
        // A row without an expected refusal text is one that init must take over.
        if (!r.said) {
            ASSERT_GE(fd, 0);
            EXPECT_TRUE(S_ISSOCK(after.st_mode));
            EXPECT_EQ(after.st_uid, geteuid());
            EXPECT_EQ(after.st_mode & 0777, 0600u);
            // the server's requests to the name reach this socket and are answered
            Seen seen;
            blk.handler = handler;
            blk.user = &seen;
            std::atomic<bool> stop{false};
            std::thread pump([&] {
                while (!stop) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 5) == 1)
                        qv2x_cn_mgmtsrv_read_request(fd, nullptr, &blk);
                }
            });
            uint8_t ans[4];
            EXPECT_EQ(fake_mgmtsrv_request(srv, 7, nullptr, 0, 4, ans, sizeof ans, 10000), 3);
            // The thread uses fd and blk, so it ends before deinit closes the one and resets the
            // other.
            stop = true;
            pump.join();
            EXPECT_EQ(seen.type, 7);
            qv2x_cn_mgmtsrv_lib_deinit(&blk);
            EXPECT_NE(lstat(own.c_str(), &after), 0) << "its own name goes at the end";
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(blk.sock, -1);
            const std::string want = "management socket refused: " + own + " " + r.said;
            EXPECT_TRUE(logged(want)) << want << "\n" << (g_lines.empty() ? "" : g_lines.back());
            EXPECT_TRUE(v2x_test::same_file(before, after));
            // The block of a refused init has no socket, so deinit must leave the foreign file
            // alone.
            qv2x_cn_mgmtsrv_lib_deinit(&blk);
            ASSERT_EQ(lstat(own.c_str(), &after), 0);
            EXPECT_TRUE(v2x_test::same_file(before, after));
        }
        fake_mgmtsrv_stop(srv);
    }
    qv2x_log_set_hook(nullptr, nullptr);
}

// At the end the name goes only while it still holds this library's socket: one that another
// process of ours bound there meanwhile stays.
TEST(MgmtInit, DeinitLeavesANameThatIsNoLongerItsOwn)
{
    v2x_test::TempDir tmp("qv2x_mgmt_test");
    const std::string &dir = tmp.path(), own = tmp / kOwn;
    fake_mgmtsrv *srv = fake_mgmtsrv_start(dir.c_str(), kSrv, kOwn, 0);
    ASSERT_NE(srv, nullptr);
    qv2x_mgmt_lib blk{};
    ASSERT_GE(qv2x_cn_mgmtsrv_lib_init(4, dir.c_str(), kOwn, kSrv, &blk), 0);
    // Renaming moves the client's socket file away with its inode, which frees the name for
    // another socket.
    ASSERT_EQ(rename(own.c_str(), (tmp / "moved.sock").c_str()), 0);
    const int other = v2x_test::socket_at(own, SOCK_DGRAM);
    ASSERT_GE(other, 0);
    struct stat before {}, after {};
    ASSERT_EQ(lstat(own.c_str(), &before), 0);
    qv2x_cn_mgmtsrv_lib_deinit(&blk);
    ASSERT_EQ(lstat(own.c_str(), &after), 0);
    // The inode is unchanged: the other socket's file is still there and was not removed.
    EXPECT_EQ(after.st_ino, before.st_ino);
    close(other);
    fake_mgmtsrv_stop(srv);
}

} // namespace
