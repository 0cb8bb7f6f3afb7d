// The security-daemon interface against the fake security daemon.
#include "fake_secd.h"
#include "test_support.hpp"
#include "tsm_v2x_secif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace {

// One response as read from the socket, in the order of its fields. rest is the number of bytes
// that follow the first 8, so a whole message takes 8 + rest bytes.
struct Resp {
    uint32_t type, rest;
    int32_t status;
    uint32_t psid, node_id;
    uint16_t idx;
    std::vector<uint8_t> data;
};

// Reads until count responses are in (or a second passes).
std::vector<Resp> read_responses(int sock, size_t count)
{
    std::vector<uint8_t> buf;
    std::vector<Resp> out;
    // 500 rounds with a poll of at most 2 ms each make up the second. A shorter result tells the
    // caller that answers were missing.
    for (int i = 0; i < 500 && out.size() < count; i++) {
        pollfd p{sock, POLLIN, 0};
        if (poll(&p, 1, 2) <= 0)
            continue;
        uint8_t chunk[4096];
        ssize_t n = recv(sock, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        buf.insert(buf.end(), chunk, chunk + n);
        // The socket delivers a byte stream: one recv may hold several responses or part of one.
        // Whole messages are cut off the front, and a remainder stays in buf for the next round.
        while (buf.size() >= TSM_SECIF_RESP_HDR_LEN) {
            Resp r{};
            memcpy(&r.type, &buf[0], 4);
            memcpy(&r.rest, &buf[4], 4);
            // Leaves just the inner loop, so the outer one goes on to read the missing bytes.
            if (buf.size() < 8 + r.rest)
                break;
            memcpy(&r.status, &buf[8], 4);
            memcpy(&r.psid, &buf[12], 4);
            memcpy(&r.node_id, &buf[16], 4);
            memcpy(&r.idx, &buf[20], 2);
            uint32_t dlen;
            // The index takes 2 bytes at offset 20 and the data length starts at 24, so bytes 22
            // and 23 are passed over. The data itself begins at 28.
            memcpy(&dlen, &buf[24], 4);
            r.data.assign(buf.begin() + 28, buf.begin() + 28 + dlen);
            // Removes the message by its declared size and not by the data length, which keeps the
            // next header aligned.
            buf.erase(buf.begin(), buf.begin() + 8 + r.rest);
            out.push_back(r);
        }
    }
    return out;
}

// The library takes plain function pointers for user data, so the counts have to live outside the
// fixture. TearDown compares them to find blocks that were not freed.
int allocs, frees;
void *counting_alloc()
{
    allocs++;
    return calloc(1, 64);
}
void counting_free(void *p)
{
    frees++;
    free(p);
}

// Time returned by fake_clock. A case moves it by hand to reach the reclaim threshold exactly,
// without sleeping.
uint64_t fake_now;
uint64_t fake_clock()
{
    return fake_now;
}

// Runs a fake daemon in a temporary folder and connects the library to it through that folder.
// Cases call open first, with the queue size they need.
class Secif : public ::testing::Test {
protected:
    void SetUp() override
    {
        allocs = frees = 0;
        // The daemon must be listening before open connects to it.
        secd_ = fake_secd_start(dir_.path().c_str());
        ASSERT_NE(secd_, nullptr);
    }
    void TearDown() override
    {
        // Closing the handle comes first, because it releases the user data that the comparison
        // below counts.
        tsm_v2x_secif_deinit(&h_);
        // The clock is not tied to a handle: it can be set before one exists. Without this, the
        // next case would inherit the fake one.
        tsm_v2x_secif_set_clock(nullptr);
        fake_secd_stop(secd_);
        EXPECT_EQ(allocs, frees) << "every user-data block is freed";
    }
    void open(int queue, int threshold = 100)
    {
        ASSERT_EQ(tsm_v2x_secif_init(queue, threshold, counting_alloc, counting_free, dir_.path().c_str(), &h_), 0);
        // Connecting produces a response of its own. It is taken off the socket here, so that
        // cases read just the answers to their requests.
        auto init = read_responses(tsm_v2x_secif_getsock(h_), 1);
        ASSERT_EQ(init.size(), 1u);
        EXPECT_EQ(init[0].type, TSM_SECIF_INIT_RESP);
        EXPECT_EQ(init[0].status, 0);
    }
    v2x_test::TempDir dir_;
    fake_secd *secd_ = nullptr;
    void *h_ = nullptr;
};

TEST_F(Secif, SignResponseCarriesSignedDataForTheNode)
{
    open(4);
    uint16_t idx = 99;
    void *node = tsm_v2x_secif_allocnode(h_, &idx);
    ASSERT_NE(node, nullptr);
    EXPECT_LT(idx, 4);
    EXPECT_NE(tsm_v2x_secif_node_userdata(node), nullptr);
    const uint8_t frame[] = {1, 2, 3, 4, 5};
    // The same node serves both requests: an answer does not release it, and it stays in use until
    // freenode is called.
    for (int signer : {1, 0}) {
        ASSERT_EQ(tsm_v2x_secif_sign_msg(h_, 0x20, 0, 0, &signer, frame, sizeof frame, node, idx), 0);
        auto r = read_responses(tsm_v2x_secif_getsock(h_), 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, TSM_SECIF_SIGN_RESP);
        EXPECT_EQ(r[0].status, 0);
        EXPECT_EQ(r[0].psid, 0x20u);
        EXPECT_EQ(r[0].node_id, tsm_v2x_secif_node_id(node));
        EXPECT_EQ(r[0].idx, idx);
        ASSERT_GT(r[0].data.size(), 12u);
        // 03 81 00 40 03 80 05 <frame>: signedData around the unsecured frame
        const uint8_t head[] = {0x03, 0x81, 0x00, 0x40, 0x03, 0x80, 0x05, 1, 2, 3, 4, 5};
        EXPECT_EQ(memcmp(r[0].data.data(), head, sizeof head), 0);
        void *ud = nullptr;
        // The id and index echoed in the response are enough to find the user data again, which is
        // how an answer is matched to its request.
        EXPECT_EQ(tsm_v2x_secif_getuserdata(h_, r[0].node_id, r[0].idx, &ud), 0);
        EXPECT_EQ(ud, tsm_v2x_secif_node_userdata(node));
    }
    struct fake_secd_sign_req reqs[4];
    // The daemon keeps its requests in order of arrival, so the records show that the signer value
    // went through unchanged each time.
    ASSERT_EQ(fake_secd_sign_reqs(secd_, reqs, 4), 2);
    EXPECT_EQ(reqs[0].signer, 1);
    EXPECT_EQ(reqs[1].signer, 0);
    tsm_v2x_secif_freenode(h_, tsm_v2x_secif_node_id(node));
    // With the node returned, all 4 slots are free again.
    EXPECT_EQ(tsm_v2x_secif_free_nodes(h_), 4);
}

TEST_F(Secif, PoolHoldsQueueSizeNodesAndFreedIdsDie)
{
    open(3);
    uint16_t idx;
    std::vector<void *> nodes;
    for (int i = 0; i < 3; i++)
        nodes.push_back(tsm_v2x_secif_allocnode(h_, &idx));
    for (void *n : nodes)
        ASSERT_NE(n, nullptr);
    // All three slots are taken and none has expired, so allocation fails instead of growing the
    // pool.
    EXPECT_EQ(tsm_v2x_secif_allocnode(h_, &idx), nullptr);
    EXPECT_EQ(tsm_v2x_secif_free_nodes(h_), 0);

    uint32_t old_id = tsm_v2x_secif_node_id(nodes[1]);
    // The low 16 bits of a node id are its slot index; the rest changes with each use of the slot.
    uint16_t old_idx = static_cast<uint16_t>(old_id & 0xFFFF);
    tsm_v2x_secif_freenode(h_, old_id);
    tsm_v2x_secif_freenode(h_, old_id); // twice: ignored
    // One slot is free and not two: the second release carried an id that was no longer valid.
    EXPECT_EQ(tsm_v2x_secif_free_nodes(h_), 1);
    void *again = tsm_v2x_secif_allocnode(h_, &idx);
    // The freed slot is the one available, so the same node comes back. Its new id keeps it apart
    // from the earlier use.
    ASSERT_EQ(again, nodes[1]);
    EXPECT_NE(tsm_v2x_secif_node_id(again), old_id);
    // Starts as a non-null value, so the null seen afterwards proves that a failed lookup clears
    // it.
    void *ud = reinterpret_cast<void *>(1);
    EXPECT_EQ(tsm_v2x_secif_getuserdata(h_, old_id, old_idx, &ud), -1) << "a late answer finds nothing";
    EXPECT_EQ(ud, nullptr);
    EXPECT_EQ(tsm_v2x_secif_getuserdata(h_, tsm_v2x_secif_node_id(again), 7, &ud), -1) << "index out of range";
}

TEST_F(Secif, UnansweredRequestsAreReclaimedAfterTheThreshold)
{
    // Set before the handle is opened, so that its whole life runs on the fake time.
    tsm_v2x_secif_set_clock(fake_clock);
    fake_now = 1000;
    open(2, 100);
    // The daemon keeps its answer back, which leaves the request below open.
    fake_secd_hold(secd_, 1);
    uint16_t idx;
    const uint8_t frame[] = {9};
    int digest = 1;
    void *a = tsm_v2x_secif_allocnode(h_, &idx);
    ASSERT_EQ(tsm_v2x_secif_sign_msg(h_, 0x20, 0, 0, &digest, frame, 1, a, idx), 0);
    uint32_t a_id = tsm_v2x_secif_node_id(a);
    void *b = tsm_v2x_secif_allocnode(h_, &idx);
    ASSERT_NE(b, nullptr);
    // Time is now 1100, so the request sent at 1000 is exactly 100 old. The age must exceed the
    // threshold, and reclaiming starts at 1101.
    fake_now += 100;
    EXPECT_EQ(tsm_v2x_secif_allocnode(h_, &idx), nullptr) << "not yet past the threshold";
    fake_now += 1;
    void *c = tsm_v2x_secif_allocnode(h_, &idx);
    ASSERT_NE(c, nullptr);
    void *ud;
    // The slot was given away, so the old id is dead and a late answer to the first request cannot
    // reach the new owner.
    EXPECT_EQ(tsm_v2x_secif_getuserdata(h_, a_id, static_cast<uint16_t>(a_id & 0xFFFF), &ud), -1);
}

TEST_F(Secif, RequestsAreChecked)
{
    open(2);
    uint16_t idx;
    void *node = tsm_v2x_secif_allocnode(h_, &idx);
    // One byte over the limit, the smallest size that must be refused.
    std::vector<uint8_t> big(TSM_SECIF_MAX_DATA + 1, 0);
    int digest = 1;
    EXPECT_NE(tsm_v2x_secif_sign_msg(h_, 1, 0, 0, &digest, big.data(), static_cast<uint32_t>(big.size()), node, idx), 0);
    EXPECT_NE(tsm_v2x_secif_sign_msg(h_, 1, 0, 0, &digest, big.data(), 0, node, idx), 0);
    // With a queue of 2, flipping the lowest bit names the other slot: the index is in range but
    // does not belong to this node.
    EXPECT_NE(tsm_v2x_secif_sign_msg(h_, 1, 0, 0, &digest, big.data(), 4, node, static_cast<uint16_t>(idx ^ 1)), 0)
        << "node and index disagree";
    EXPECT_NE(tsm_v2x_secif_verify_msg(h_, 1, nullptr, 0, nullptr, big.data(), 4, nullptr, 1), 0) << "free slot";
    // Refused requests must stop in the library; the daemon has recorded none.
    EXPECT_EQ(fake_secd_sign_reqs(secd_, nullptr, 0), 0);
    void *other = nullptr;
    EXPECT_NE(tsm_v2x_secif_init(0, 100, counting_alloc, counting_free, dir_.path().c_str(), &other), 0);
    EXPECT_NE(tsm_v2x_secif_init(4, 100, counting_alloc, counting_free, "/nonexistent-dir", &other), 0);
    // A failed init leaves the caller's handle null, for a bad queue size as well as for a missing
    // folder.
    EXPECT_EQ(other, nullptr);
}

TEST_F(Secif, VerifyReturnsThePayloadOrUnsecured)
{
    open(4);
    uint8_t signed_frame[600];
    const uint8_t payload[] = {0x10, 0x20, 0x30};
    size_t n = fake_secd_build_signed(signed_frame, sizeof signed_frame, 0x20, 1234, 1, 0, payload, sizeof payload);
    ASSERT_GT(n, 0u);
    const uint8_t unsecured[] = {0x03, 0x80, 0x03, 0x10, 0x20, 0x30};
    const uint8_t garbage[] = {0xFF, 0xFF};
    struct {
        const uint8_t *bytes;
        size_t len;
        int32_t status;
    } cases[] = {{signed_frame, n, 0}, {unsecured, sizeof unsecured, TSM_SECIF_E_UNSECURED}, {garbage, 2, -1}};
    const uint8_t temp_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint32_t zero = 0;
    for (auto &c : cases) {
        uint16_t idx;
        void *node = tsm_v2x_secif_allocnode(h_, &idx);
        // Returning 0 means that the request was sent. The verdict on the frame comes later in the
        // response, so bad input is accepted here too.
        ASSERT_EQ(tsm_v2x_secif_verify_msg(h_, 0x20, temp_id, 0, &zero, c.bytes, static_cast<uint32_t>(c.len), node,
                                           idx),
                  0);
        auto r = read_responses(tsm_v2x_secif_getsock(h_), 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].type, TSM_SECIF_VERIFY_RESP);
        EXPECT_EQ(r[0].status, c.status);
        // The payload comes back just on success; for the other two the data must be empty.
        if (c.status == 0)
            EXPECT_EQ(r[0].data, std::vector<uint8_t>(payload, payload + sizeof payload));
        else
            EXPECT_TRUE(r[0].data.empty());
        // Released by the id from the response, as a real caller would do after handling an
        // answer.
        tsm_v2x_secif_freenode(h_, r[0].node_id);
    }
    EXPECT_EQ(fake_secd_verify_reqs(secd_), 3);
}

TEST_F(Secif, FakeAnswersFailuresCoalescesAndRecordsIdChanges)
{
    open(8);
    // Just the next signature fails, with the id-change status; the two after it succeed.
    fake_secd_fail_signs(secd_, TSM_SECIF_E_IDCHANGE, 1);
    // Three answers are sent together, so this case exercises the splitting in read_responses.
    fake_secd_coalesce(secd_, 3);
    const uint8_t frame[] = {7, 7};
    int cert = 0;
    for (int i = 0; i < 3; i++) {
        uint16_t idx;
        void *node = tsm_v2x_secif_allocnode(h_, &idx);
        ASSERT_EQ(tsm_v2x_secif_sign_msg(h_, 0x21, 0, 0, &cert, frame, 2, node, idx), 0);
    }
    uint8_t peek[3 * (TSM_SECIF_RESP_HDR_LEN + 400)];
    pollfd p{tsm_v2x_secif_getsock(h_), POLLIN, 0};
    ASSERT_TRUE(v2x_test::wait_for([&] {
        // Peeking leaves the bytes in the socket for the real read below. The wait ends above 2 *
        // 28 + 200 = 256 bytes, more than the headers of two answers and 200 bytes of data.
        return poll(&p, 1, 0) == 1 && recv(p.fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT) > 2 * 28 + 200;
    }));
    auto r = read_responses(p.fd, 3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, TSM_SECIF_E_IDCHANGE);
    EXPECT_TRUE(r[0].data.empty());
    EXPECT_EQ(r[1].status, 0);
    EXPECT_EQ(r[2].status, 0);
    for (auto &x : r)
        tsm_v2x_secif_freenode(h_, x.node_id);

    // The two calls differ in the last argument, 1 and 0, and the daemon has to record both
    // values.
    ASSERT_EQ(tsm_v2x_secif_idchange_init(h_, 0x70, 1), 0);
    ASSERT_EQ(tsm_v2x_secif_idchange_init(h_, 0x70, 0), 0);
    fake_secd_idchange ids[4];
    // No response is read for these calls, so the daemon's record is polled until both have
    // arrived.
    ASSERT_TRUE(v2x_test::wait_for([&] { return fake_secd_idchanges(secd_, ids, 4) == 2; }));
    EXPECT_EQ(ids[0].aid, 0x70u);
    EXPECT_EQ(ids[0].change, 1u);
    EXPECT_EQ(ids[1].change, 0u);
}

} // namespace
