// Reception: frames injected at the fake network-layer daemon, verified by the fake security
// daemon when security is on, decoded, checked and counted.
#include "bsm_tx.h"
#include "rv_list.h"
#include "sec_test_support.hpp"

#include "MessageFrame.h"

using sec_test::Facility;
using sec_test::vector_bytes;

namespace {

// The four AIDs differ from one another, so a frame delivered under another kind's AID is a real
// mismatch. The BSM has no constant here because the tests take its AID from cfg_.BSM_AID.
constexpr uint32_t kMap = 0x10, kSpat = 0x11, kRsm = 0x12, kRsi = 0x13;

// Fixture for whole-frame reception tests: it gives each message kind its AID, and bsm() builds
// BSMs with a chosen time stamp and sender. The results are read from the counters through st().
class Rx : public Facility {
protected:
    void SetUp() override
    {
        // The base set-up comes first, so that the values assigned below stand over whatever it
        // put into the configuration.
        Facility::SetUp();
        cfg_.MAP_AID = kMap;
        cfg_.SPAT_AID = kSpat;
        cfg_.RSM_AID = kRsm;
        cfg_.RSI_AID = kRsi;
        cfg_.BSMTxDataSource = DATASOURCE_PREREC; // no age check unless a test asks for it
    }
    // A BSM vector re-encoded with this secMark (and id when given).
    std::vector<uint8_t> bsm(long sec_mark, const uint8_t *id = nullptr)
    {
        // The vector is decoded, patched in the structure and encoded again, because a PER-encoded
        // field cannot simply be overwritten at a byte offset. An id that is given must point to 8
        // readable bytes.
        auto enc = vector_bytes("csae53", "bsm_edges_min");
        OssGlobal *w = reinterpret_cast<OssGlobal *>(ctx_.oss_world);
        int pdu = MessageFrame_PDU;
        OssBuf in{static_cast<long>(enc.size()), enc.data()};
        // With a null pointer on entry the OSS decoder allocates the structure itself, and
        // ossFreePDU below gives it back.
        void *v = nullptr;
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a vector.
        EXPECT_EQ(ossDecode(w, &pdu, &in, &v), 0);
        auto *mf = static_cast<MessageFrame_t *>(v);
        mf->choice.bsmFrame.secMark = sec_mark;
        if (id)
            memcpy(mf->choice.bsmFrame.id.buf, id, 8);
        std::vector<uint8_t> out(1024);
        // On entry the length is the room in the buffer, and after encoding it is the number of
        // bytes written. That is why the vector is cut to o.length before it is returned.
        OssBuf o{static_cast<long>(out.size()), out.data()};
        EXPECT_EQ(ossEncode(w, MessageFrame_PDU, mf, &o), 0);
        out.resize(static_cast<size_t>(o.length));
        ossFreePDU(w, MessageFrame_PDU, mf);
        return out;
    }
    const facility_stats &st() const { return ctx_.mgmt.stats; }
};

TEST_F(Rx, FiveKindsAreDecodedAndCounted)
{
    receive(cfg_.BSM_AID, vector_bytes("csae53", "bsm_path_history_23_points_all_optionals"));
    receive(kMap, vector_bytes("csae53", "map_intersection_full"));
    receive(kSpat, vector_bytes("csae53", "spat_full"));
    receive(kRsm, vector_bytes("csae53", "rsm_participants"));
    receive(kRsi, vector_bytes("csae53", "rsi_events_and_signs"));
    EXPECT_EQ(st().rx_frames, 5u);
    EXPECT_EQ(st().bsm_rx_count, 1u);
    EXPECT_EQ(st().map_ok, 1u);
    EXPECT_EQ(st().spat_ok, 1u);
    EXPECT_EQ(st().rsm_ok, 1u);
    EXPECT_EQ(st().rsi_ok, 1u);
    // The total runs across all kinds: one matching frame each of BSM, MAP, SPAT, RSM and RSI
    // gives 5.
    EXPECT_EQ(st().rx_aid_match, 5u);
    EXPECT_EQ(st().rx_wrong_aid + st().decode_fail, 0u);
    EXPECT_NE(st().last_event_time, 0u);
}

TEST_F(Rx, WrongAidOfEachKindAndUndecodableFrames)
{
    // Each frame decodes well but comes in under an AID that belongs to another kind, or to none.
    receive(kMap, vector_bytes("csae53", "bsm_edges_min"));
    receive(cfg_.BSM_AID, vector_bytes("csae53", "map_three_nodes"));
    receive(kRsm, vector_bytes("csae53", "spat_counting"));
    receive(kSpat, vector_bytes("csae53", "rsm_participants"));
    receive(kMap, vector_bytes("csae53", "rsi_short_descriptions"));
    receive(FACILITY_AID_NONE, vector_bytes("csae53", "map_three_nodes")); // "none" matches nothing
    EXPECT_EQ(st().bsm_wrong_aid, 1u);
    // A mismatch is booked under the kind that was decoded, not under the AID it came with. The
    // two MAP frames came in on the BSM AID and on FACILITY_AID_NONE, so the sum is 1 + 2 + 1 + 1
    // + 1 = 6.
    EXPECT_EQ(st().map_wrong_aid, 2u);
    EXPECT_EQ(st().spat_wrong_aid, 1u);
    EXPECT_EQ(st().rsm_wrong_aid, 1u);
    EXPECT_EQ(st().rsi_wrong_aid, 1u);
    EXPECT_EQ(st().rx_wrong_aid, 6u);
    EXPECT_EQ(st().rx_aid_match, 0u);
    EXPECT_TRUE(said("Wrong AID:0x10 for message type 0x01"));

    // Three ways to fail in the decoder: a bad choice index, an encoding cut short and a single
    // byte. Their AID is the right one for BSMs, so only the decoding can be what refuses them.
    receive(cfg_.BSM_AID, vector_bytes("csae53", "messageframe_choice_index_5.bad"));
    receive(cfg_.BSM_AID, vector_bytes("csae53", "bsm_all_optionals_trunc_62.bad"));
    receive(cfg_.BSM_AID, {0xFF});
    EXPECT_EQ(st().decode_fail, 3u);
    EXPECT_TRUE(said("Failed to decode the received message"));
}

TEST_F(Rx, NotTakenOutsideStandbyOrWithReceptionOff)
{
    auto frame = vector_bytes("csae53", "bsm_edges_min");
    // In this state the frame still counts in rx_frames but goes no further, and it is not booked
    // as refused either.
    ctx_.mgmt.mgmt_state = MGMT_STATE_STANDBY;
    receive(cfg_.BSM_AID, frame);
    EXPECT_EQ(st().rx_frames, 1u);
    EXPECT_EQ(st().bsm_rx_count + st().rx_not_allowed, 0u);
    ctx_.mgmt.mgmt_state = MGMT_STATE_STANDBY_NO_OP;
    // Now the state would allow reception but the receive bit is missing, and this refusal is
    // counted, in both rx_not_allowed and its twin.
    cfg_.EnableTxRx = FACILITY_TX_BIT;
    receive(cfg_.BSM_AID, frame);
    EXPECT_EQ(st().rx_not_allowed, 1u);
    EXPECT_EQ(st().rx_not_allowed_twin, 1u);
    cfg_.EnableTxRx = FACILITY_TX_BIT | FACILITY_RX_BIT;
    receive(cfg_.BSM_AID, frame);
    EXPECT_EQ(st().bsm_rx_count, 1u) << "standby without operation still receives";
}

TEST(RxUnsecuredHeader, ExactlyTheOerLengthForms)
{
    // Appends body filler bytes to a header. The header is taken by value, so each table row gets
    // a vector of its own.
    auto with = [](std::vector<uint8_t> hdr, size_t body) {
        hdr.resize(hdr.size() + body, 0x42);
        return hdr;
    };
    // Each row holds a frame, the expected result, and the offset and length of the body. After 03
    // 80, a length below 0x80 is one byte, so 0x64 gives 100 bytes at offset 3. 0x81 announces one
    // length byte, so 0xC8 gives 200 at offset 4. 0x82 announces two, so 05 78 gives 5 * 256 + 120
    // = 1400 at offset 5.
    struct {
        std::vector<uint8_t> payload;
        int rc;
        uint32_t at, len;
    } cases[] = {
        {with({0x03, 0x80, 0x64}, 100), 0, 3, 100},
        {with({0x03, 0x80, 0x81, 0xC8}, 200), 0, 4, 200},
        {with({0x03, 0x80, 0x82, 0x05, 0x78}, 1400), 0, 5, 1400},
        {with({0x03, 0x80, 0x64}, 120), 0, 3, 100},   // bytes after the message are not part of it
        {with({0x03, 0x80, 0x64}, 99), -1, 0, 0},     // shorter than it says
        {with({0x03, 0x80, 0x82, 0x05, 0x78}, 1399), -1, 0, 0},
        {with({0x03, 0x80, 0x83, 0x00, 0x00, 0x05}, 5), -1, 0, 0}, // no such form here
        {with({0x03, 0x80, 0xFF, 0x05}, 5), -1, 0, 0},
        {with({0x03, 0x80, 0x80}, 200), -1, 0, 0},    // no length, however many bytes follow
        {with({0x03, 0x81, 0x05}, 5), -1, 0, 0},      // signedData is no unsecured header
        {{0x03, 0x80, 0x81}, -1, 0, 0},
        {{0x03, 0x80}, -1, 0, 0},
    };
    for (auto &c : cases) {
        uint32_t at = 0, len = 0;
        EXPECT_EQ(rx_unsecured_body(c.payload.data(), static_cast<uint32_t>(c.payload.size()), &at, &len), c.rc)
            << c.payload.size();
        // Offset and length are compared for accepted frames only; the zeros in the rows with -1
        // are not checked.
        if (c.rc == 0) {
            EXPECT_EQ(at, c.at);
            EXPECT_EQ(len, c.len);
        }
    }
}

TEST_F(Rx, UnsecuredHeaderIsTakenOffWhenConfigured)
{
    cfg_.EnUnsecuredPktHdr = 1;
    auto enc = vector_bytes("csae53", "bsm_edges_min");
    // The size goes into a single length byte, which is the short form and holds only for
    // encodings below 128 bytes.
    std::vector<uint8_t> framed = {0x03, 0x80, static_cast<uint8_t>(enc.size())};
    framed.insert(framed.end(), enc.begin(), enc.end());
    receive(cfg_.BSM_AID, framed);
    EXPECT_EQ(st().bsm_rx_count, 1u);
    // The header now promises one byte more than follows, so the frame is dropped before the
    // decoder sees it. The sum below therefore stays at the 1 from the first frame, with no
    // decoding failure added.
    framed[2] = static_cast<uint8_t>(enc.size() + 1);
    receive(cfg_.BSM_AID, framed);
    EXPECT_TRUE(said("Unsecured Message without hdr"));
    EXPECT_EQ(st().bsm_rx_count + st().decode_fail, 1u);
}

TEST(RxAge, WithinTheMinute)
{
    // The age is the time within the current minute minus the secMark, modulo 60000: 120500 is 500
    // ms into its minute, so it is 0. For 120100 and 59900 it is 100 + 60000 - 59900 = 200.
    EXPECT_EQ(rx_bsm_age_ms(120500, 500), 0u);
    EXPECT_EQ(rx_bsm_age_ms(120700, 500), 200u);
    EXPECT_EQ(rx_bsm_age_ms(120100, 59900), 200u) << "secMark of the previous minute";
    EXPECT_EQ(rx_bsm_age_ms(59999, 0), 59999u);
}

// Late means older than PosAgeJitter + 150 ms: with 150, 300 ms is on time and 301 ms late; the
// age runs across the minute's end.
TEST(RxAge, LateBeyondJitterAndMargin)
{
    // Only the position of now within its minute matters. 60000 * 5 + 10 is 10 ms into a minute,
    // so secMark 59710 gives 10 + 60000 - 59710 = 300, which just meets the limit of 150 + 150,
    // and 59709 gives 301.
    const struct {
        uint64_t now;
        uint32_t sec_mark;
        int32_t jitter;
        int late;
    } cases[] = {
        {120300, 0, 150, 0},          {120301, 0, 150, 1},          // 300 and 301 ms
        {60000 * 7 + 17150, 17000, 0, 0}, {60000 * 7 + 17151, 17000, 0, 1}, // no jitter: 150 and 151 ms
        {60010, 59990, 0, 0},                                              // 20 ms across the minute
        {60000 * 5 + 10, 59710, 150, 0}, {60000 * 5 + 10, 59709, 150, 1},  // 300 and 301 ms across it
    };
    for (const auto &c : cases)
        EXPECT_EQ(rx_bsm_is_late(c.now, c.sec_mark, c.jitter), c.late) << c.now << " " << c.sec_mark;
}

TEST_F(Rx, LateBsmIsCountedAndDroppedWhenAsked)
{
    // The live source switches on the age check that SetUp had left out.
    cfg_.BSMTxDataSource = DATASOURCE_LIVE;
    cfg_.CongestionAlg = 1; // received BSMs enter the remote-vehicle list
    cfg_.PosAgeJitter = 150;
    // 301 ms old when stamped; it only grows older on its way in
    auto late = [] { return static_cast<long>((get_time_ms() + 60000 - 301) % 60000); };
    // late() is called afresh for every frame, because a stamp kept from earlier would age by the
    // time the test has run. The 301 ms are the jitter of 150, the margin of 150 and 1 more.
    receive(cfg_.BSM_AID, bsm(late()));
    EXPECT_EQ(st().bsm_late, 1u);
    EXPECT_EQ(st().bsm_late_dropped, 0u);
    EXPECT_EQ(st().rv_count, 1u) << "still processed: in the remote-vehicle list";
    EXPECT_TRUE(said("is out of order"));
    cfg_.DropMaxPosAgeBSM = 1;
    // A second sender id makes the drop visible: had this BSM been processed, the list would hold
    // two vehicles instead of one.
    uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    receive(cfg_.BSM_AID, bsm(late(), other));
    EXPECT_EQ(st().bsm_late, 2u);
    EXPECT_EQ(st().bsm_late_dropped, 1u);
    // bsm_too_old moves only with the dropped BSM, while bsm_late counts both late ones.
    EXPECT_EQ(st().bsm_too_old, 1u);
    EXPECT_EQ(st().rv_count, 1u) << "a dropped BSM goes no further";
    // 65535 lies outside the 0 to 59999 ms of a minute. Neither this BSM nor the fresh one after
    // it may raise bsm_late, even though dropping is still on.
    receive(cfg_.BSM_AID, bsm(65535)); // no secMark: no age
    receive(cfg_.BSM_AID, bsm(static_cast<long>(get_time_ms() % 60000)));
    EXPECT_EQ(st().bsm_late, 2u);
    rv_list_free(&ctx_);
}

TEST_F(Rx, OwnTemporaryIdHeardChangesOurs)
{
    // The id is copied first, because reception replaces ctx_.temp_id in place and the comparison
    // needs the old value.
    uint8_t ours[8];
    memcpy(ours, ctx_.temp_id, 8);
    receive(cfg_.BSM_AID, bsm(65535, ours));
    EXPECT_NE(memcmp(ours, ctx_.temp_id, 8), 0);
}

TEST_F(Rx, SecuredFramesAreVerifiedFirst)
{
    secure();
    auto enc = vector_bytes("csae53", "spat_full");
    // The 512 spare bytes leave room for what the signed form adds around the encoding. The
    // builder returns the true length, to which the vector is then cut.
    std::vector<uint8_t> signed_frame(enc.size() + 512);
    signed_frame.resize(fake_secd_build_signed(signed_frame.data(), signed_frame.size(), kSpat, 99, 0, 1, enc.data(),
                                               enc.size()));
    receive(kSpat, signed_frame);
    // Verification is answered by the daemon over a socket, so the event loop has to run until the
    // counter moves. Each step waits for its own counter before the next frame goes in.
    ASSERT_TRUE(pump_until([&] { return st().spat_ok == 1; }));

    std::vector<uint8_t> unsecured = {0x03, 0x80, static_cast<uint8_t>(enc.size())};
    unsecured.insert(unsecured.end(), enc.begin(), enc.end());
    receive(kSpat, unsecured);
    ASSERT_TRUE(pump_until([&] { return st().rx_unsecured == 1; }));
    EXPECT_TRUE(said("Unsecured Message received in security mode"));

    receive(kSpat, {0x01, 0x02});
    ASSERT_TRUE(pump_until([&] { return st().verify_fail == 1; }));

    // The AID is refused before a verification request is made, so the daemon has seen three
    // requests for four frames.
    receive(0xFF, signed_frame); // no p-encoding
    EXPECT_TRUE(said("Invalid AID ff, dropping the message"));
    EXPECT_EQ(fake_secd_verify_reqs(secd_), 3);
    EXPECT_EQ(st().spat_ok, 1u);
    EXPECT_EQ(free_nodes(ctx_.sec_verify_handle), cfg_.Verification_Queue) << "every node came back";
}

TEST_F(Rx, FullVerificationPoolCountsAllocationFailures)
{
    // The queue size has to be set before secure(), so that the pool is built with two nodes.
    cfg_.Verification_Queue = 2;
    secure();
    // While the daemon holds its answers no node comes back, so two frames use up the pool and the
    // third one fails: 3 - 2 = 1.
    fake_secd_hold(secd_, 1);
    auto frame = vector_bytes("csae53", "bsm_edges_min");
    const uint64_t before = facility_wall_seconds();
    for (int i = 0; i < 3; i++)
        receive(cfg_.BSM_AID, frame);
    EXPECT_EQ(st().rx_ctx_alloc_fail, 1u);
    EXPECT_EQ(st().rx_ctx_alloc_fail_twin, 1u);
    EXPECT_EQ(ctx_.mgmt.errors.alloc_fail, 1);
    EXPECT_GE(ctx_.mgmt.errors.err_time, before) << "recorded with its time";
    EXPECT_LE(ctx_.mgmt.errors.err_time, facility_wall_seconds());
    EXPECT_TRUE(said("Unable to Allocate Rx CallBack Context"));
}

} // namespace
