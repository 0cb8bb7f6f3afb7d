// Security-daemon client: signer information of signed frames, responses, certificate or
// digest, pseudonym changes.
#include "bsm_tx.h"
#include "pvdp_sub.h"
#include "sec_test_support.hpp"

using sec_test::Facility;
using sec_test::vector_bytes;

namespace {

// Independent encodings (COER) of signedData with different headers and signers.
TEST(SignerInfo, VectorsOfEveryHeaderShape)
{
    // Each row holds a vector name, the result, the signer type, the generation time and the
    // digest. A generation time of 0 belongs to a header that carries none, and a certificate
    // signer has digest 0. The last row must be refused, and its signer type must then read
    // SEC_SIGNER_NONE.
    struct {
        const char *name;
        int rc;
        uint32_t type;
        uint64_t gen_time, digest;
    } cases[] = {
        {"data_signed_digest_p256", 0, SEC_SIGNER_DIGEST, 636364805125000ull, 0x4115d663066de902ull},
        {"data_signed_cert1_explicit_p256", 0, SEC_SIGNER_CERTIFICATE, 636364805125000ull, 0},
        {"data_signed_header_psid_only", 0, SEC_SIGNER_DIGEST, 0, 0xd4e80316090df6c2ull},
        {"data_signed_exthash_sha256", 0, SEC_SIGNER_DIGEST, 636364805125000ull, 0x940c51d13e2968b5ull},
        {"data_signed_exthash_sm3", 0, SEC_SIGNER_DIGEST, 636364805125000ull, 0x740b610c5dc2b3edull},
        {"data_signed_header_p2pcd_learning", 0, SEC_SIGNER_DIGEST, 636364805125000ull, 0x86bbbf4a82c518f8ull},
        {"data_signed_header_pdu_functional_type", 0, SEC_SIGNER_CERTIFICATE, 636364805125000ull, 0},
        {"data_signed_cert3_chain_implicit_ee", 0, SEC_SIGNER_CERTIFICATE, 636364805125000ull, 0},
        {"data_signed_over_encrypted", -1, SEC_SIGNER_NONE, 0, 0},
    };
    for (auto &c : cases) {
        auto b = vector_bytes("ieee1609dot2", c.name);
        // An empty vector is also refused with -1, so without this check a vector that failed to
        // load would pass as the row that expects a refusal.
        ASSERT_FALSE(b.empty()) << c.name;
        // The structure is not initialised here, so the parser itself has to set the type, also
        // when it refuses the frame.
        sec_signer_info s;
        EXPECT_EQ(sec_parse_signer_info(b.data(), b.size(), &s), c.rc) << c.name;
        if (c.rc != 0) {
            EXPECT_EQ(s.type, SEC_SIGNER_NONE) << c.name;
            continue;
        }
        EXPECT_EQ(s.type, c.type) << c.name;
        EXPECT_EQ(s.gen_time, c.gen_time) << c.name;
        EXPECT_EQ(s.digest, c.digest) << c.name;
        // a cut frame is refused, or (cut inside what follows the signer choice) gives the same
        // answer; ASan sees that no cut is read past its end
        for (size_t n = 0; n < b.size(); n++) {
            // Each cut is copied into a vector of exactly n bytes, so that a read past the cut
            // leaves the allocation and ASan can report it. Reading within b would stay unnoticed.
            // With n = 0 the data pointer may be null.
            std::vector<uint8_t> cut(b.begin(), b.begin() + static_cast<long>(n));
            sec_signer_info t;
            if (sec_parse_signer_info(cut.data(), n, &t) == 0) {
                EXPECT_EQ(t.type, s.type) << c.name << " cut at " << n;
                EXPECT_EQ(t.gen_time, s.gen_time) << c.name << " cut at " << n;
            } else {
                EXPECT_EQ(t.type, SEC_SIGNER_NONE);
            }
        }
    }
}

TEST(SignerInfo, FakeDaemonFramesWithAndWithoutLocation)
{
    // 300 bytes do not fit a one-byte length. They need the form 82 01 2C, and the parser has to
    // step over it to reach the header fields behind the payload.
    const uint8_t payload[300] = {1};
    for (int location : {0, 1})
        for (int cert : {0, 1}) {
            uint8_t out[1024];
            // The eight bytes of the generation time all differ, so a wrong byte order or a wrong
            // offset shows in the value read back. This is checked for all four combinations of
            // location and signer.
            size_t n = fake_secd_build_signed(out, sizeof out, 0x20, 0x0102030405060708ull, cert, location, payload,
                                              sizeof payload);
            ASSERT_GT(n, 0u);
            sec_signer_info s;
            ASSERT_EQ(sec_parse_signer_info(out, n, &s), 0);
            EXPECT_EQ(s.gen_time, 0x0102030405060708ull);
            EXPECT_EQ(s.type, cert ? SEC_SIGNER_CERTIFICATE : SEC_SIGNER_DIGEST);
            // Only a digest signer yields a digest; with a certificate the field must be 0.
            EXPECT_EQ(s.digest, cert ? 0 : FAKE_SECD_DIGEST);
        }
}

TEST(SignerInfo, UnsecuredAndHostileLengths)
{
    // Lengths that lead out of the frame. 82 FF FF claims 65535 payload bytes where none follow,
    // and 85 announces a length of five bytes. In the last one the payload is empty and a later
    // length, 84 FF FF FF FF, is so large that adding it to a position would wrap around in 32
    // bits.
    const std::vector<std::vector<uint8_t>> bad = {
        {},
        {0x03, 0x80, 0x01, 0x00},                               // unsecured
        {0x03, 0x81, 0x00, 0x40, 0x03, 0x80, 0x82, 0xFF, 0xFF}, // payload length beyond the frame
        {0x03, 0x81, 0x00, 0x40, 0x03, 0x80, 0x85, 1, 2, 3, 4, 5},
        {0x03, 0x81, 0x00, 0x40, 0x03, 0x80, 0x00, 0x40, 0x84, 0xFF, 0xFF, 0xFF, 0xFF},
    };
    for (auto &b : bad) {
        sec_signer_info s;
        EXPECT_EQ(sec_parse_signer_info(b.data(), b.size(), &s), -1);
        EXPECT_EQ(s.type, SEC_SIGNER_NONE);
        // The other fields must be cleared on refusal too, so that a caller finds no leftover
        // time.
        EXPECT_EQ(s.gen_time, 0u);
    }
}

// Builds a daemon response by hand. A negative data_len or rest means the true value is filled in,
// while any other value is written as given, so a test can make the header contradict the bytes.
// The parameters are 64 bits wide so that -1 stays apart from every 32-bit length.
std::vector<uint8_t> response(uint32_t type, int32_t status, uint32_t psid, uint32_t node_id, uint16_t idx,
                              std::vector<uint8_t> data, int64_t data_len = -1, int64_t rest = -1)
{
    // The header takes 28 bytes and the data follows it. The vector starts zeroed, which leaves
    // the two bytes after the 16-bit index at 0.
    std::vector<uint8_t> m(28 + data.size());
    // This length counts what comes after the first 8 bytes: 20 header bytes plus the data. With
    // 40 data bytes it is 60, and the whole message has 68.
    uint32_t r = rest >= 0 ? static_cast<uint32_t>(rest) : static_cast<uint32_t>(20 + data.size());
    uint32_t d = data_len >= 0 ? static_cast<uint32_t>(data_len) : static_cast<uint32_t>(data.size());
    memcpy(&m[0], &type, 4);
    memcpy(&m[4], &r, 4);
    memcpy(&m[8], &status, 4);
    memcpy(&m[12], &psid, 4);
    memcpy(&m[16], &node_id, 4);
    memcpy(&m[20], &idx, 2);
    memcpy(&m[24], &d, 4);
    std::copy(data.begin(), data.end(), m.begin() + 28);
    return m;
}

// Fixture for the client side of the security daemon. It fills transmit contexts without running
// the BSM builder, and counts what reached the fake network-layer daemon.
class SecClient : public Facility {
protected:
    // Takes a node from the signing pool and fills it with a ready encoding; the result is null
    // when the pool is empty. The frame must fit the context's buffer. The caller hands the
    // context on to sec_sign_request, after which the node returns to the pool with the response.
    bsm_cb_ctx *bsm(const std::vector<uint8_t> &frame)
    {
        bsm_cb_ctx *tx = sec_tx_ctx_take(&ctx_);
        if (!tx)
            return nullptr;
        memcpy(BSM_CTX_FRAME(tx), frame.data(), frame.size());
        BSM_CTX_FRAME_LEN(tx) = static_cast<uint32_t>(frame.size());
        BSM_CTX_AID(tx) = ctx_.bsm_aid;
        return tx;
    }
    // With no array given, the call only reports how many frames there are.
    int sent() { return fake_dsmpd_frames(dsmpd_, nullptr, 0); }
    // Pseudonym changes due after 1 s and 100 m; the first BSM at 10 s marks where they count from.
    void firstBsmForChanges()
    {
        cfg_.Sign_cert_chng_interval_ms = 1000;
        cfg_.Sign_cert_chng_distance_m = 100;
        int signer;
        ctx_.tick_time = 10000;
        bsm_cert_attach_n_change(&ctx_, &signer);
        // No BSM is really sent here, so the flag is set by hand; otherwise the next call would
        // count as the first BSM again.
        ctx_.bsm_sent = 1;
    }
};

// The live source's position and vehicle records, as the subscriptions would hold them.
struct Live {
    // The context gets pointers into this object, so it must live as long as the context uses
    // them. The position is reached through ps.rec, while the vehicle record lies inside veh.
    Live(bsmd_ctx &ctx, facility_config &cfg) : ctx_(ctx)
    {
        cfg.BSMTxDataSource = DATASOURCE_LIVE;
        ps.rec = &pos;
        pos.latitude = 39.9;
        pos.longitude = 116.4;
        ctx.pos_sub = &ps;
        ctx.veh_sub = &veh;
    }
    // The object is a local of the test, so the pointers are cleared here before the fixture is
    // torn down and would find them dangling.
    ~Live()
    {
        ctx_.pos_sub = nullptr;
        ctx_.veh_sub = nullptr;
    }
    bsmd_ctx &ctx_;
    pvdp_pos_data pos{};
    pos_sub ps{};
    veh_sub veh{};
};

TEST_F(SecClient, SignedBsmGoesOutWithTheChosenSigner)
{
    secure();
    auto enc = vector_bytes("csae53", "bsm_edges_min");
    for (int signer : {SEC_ATTACH_CERTIFICATE, SEC_ATTACH_DIGEST}) {
        bsm_cb_ctx *tx = bsm(enc);
        ASSERT_NE(tx, nullptr);
        ASSERT_EQ(sec_sign_request(&ctx_, tx, ctx_.bsm_aid, signer), 0);
    }
    // Both requests are out before the loop runs, so two nodes are under way at once and the
    // frames must still come out in the order of the requests.
    ASSERT_TRUE(pump_until([&] { return sent() == 2; }));
    std::vector<fake_dsmpd_frame> frames(2);
    fake_dsmpd_frames(dsmpd_, frames.data(), 2);
    for (int i = 0; i < 2; i++) {
        sec_signer_info s;
        ASSERT_EQ(sec_parse_signer_info(frames[i].bytes, frames[i].len, &s), 0);
        EXPECT_EQ(s.type, i == 0 ? SEC_SIGNER_CERTIFICATE : SEC_SIGNER_DIGEST);
        EXPECT_EQ(frames[i].aid, cfg_.BSM_AID);
        // the BSM encoding travels inside: 03 81 00 40 03 80 <len> <enc>
        EXPECT_EQ(memcmp(frames[i].bytes + 7, enc.data(), enc.size()), 0);
    }
    fake_secd_sign_req reqs[2];
    ASSERT_EQ(fake_secd_sign_reqs(secd_, reqs, 2), 2);
    EXPECT_EQ(reqs[0].psid, 111u) << "AID 111 is PSID 111";
    EXPECT_EQ(ctx_.mgmt.stats.bsm_tx_count, 2u);
    // Equality with the queue size shows that both nodes went back to the pool after sending.
    EXPECT_EQ(free_nodes(ctx_.sec_sign_handle), cfg_.Signing_Queue);
}

TEST_F(SecClient, MalformedAndForeignResponsesFreeTheirNodesAndSendNothing)
{
    secure();
    // The daemon must not answer by itself, so that the four nodes stay taken and the responses
    // made up below are the only ones.
    fake_secd_hold(secd_, 1);
    auto enc = vector_bytes("csae53", "bsm_edges_min");
    std::vector<uint32_t> ids;
    for (int i = 0; i < 4; i++) {
        bsm_cb_ctx *tx = bsm(enc);
        ASSERT_NE(tx, nullptr);
        ASSERT_EQ(sec_sign_request(&ctx_, tx, ctx_.bsm_aid, SEC_ATTACH_DIGEST), 0);
        // A response names its node twice, by the full id and by the low 16 bits as an index, so
        // the ids are kept for building both.
        ids.push_back(tsm_v2x_secif_node_id(tx->sec.node));
    }
    EXPECT_EQ(sec_tx_ctx_take(&ctx_), nullptr) << "pool of Signing_Queue nodes";
    std::vector<uint8_t> all, data(40, 0x11);
    auto add = [&](std::vector<uint8_t> m) { all.insert(all.end(), m.begin(), m.end()); };
    add(response(4, 0, 111, ids[0], ids[0] & 0xFFFF, data, 41));                 // data beyond the message
    // The data length says 9000, but the message length comes to 20 + 9000 - 8960 = 60, which fits
    // the 40 bytes really there. Only the data length is wrong.
    add(response(4, 0, 111, ids[1], ids[1] & 0xFFFF, data, 9000, 20 + 9000 - 8960)); // beyond a frame buffer
    add(response(4, 0, 0x7E, ids[2], ids[2] & 0xFFFF, data));                    // not a BSM AID
    // Adding 0x10000 leaves the low 16 bits as they were, so the index still hits a live node and
    // only the comparison of the full id can reject the response.
    add(response(4, 0, 111, ids[3] + 0x10000, ids[3] & 0xFFFF, data));           // dead node id
    add(response(9, 0, 0, 0, 0, {}));                                            // unknown type
    // The return value is the number of bytes consumed: four messages of 68 and one of 28, 300 in
    // all. A bad response must not stop the ones behind it.
    ASSERT_EQ(sec_handle_responses(&ctx_, all.data(), all.size()), static_cast<long>(all.size()));
    EXPECT_EQ(sent(), 0);
    EXPECT_EQ(ctx_.mgmt.stats.sign_fail, 2u);
    EXPECT_EQ(ctx_.mgmt.stats.sign_no_user_data, 1u);
    EXPECT_EQ(ctx_.mgmt.stats.sign_no_user_data_twin, 1u);
    // The nodes of ids[0] to ids[2] came back, while ids[3] is still out because the response
    // meant for it carried a dead id.
    EXPECT_EQ(free_nodes(ctx_.sec_sign_handle), 3);
    EXPECT_TRUE(said("Invalid AID"));
    EXPECT_TRUE(said("Invalid Msg Type = 9"));

    // a header claiming more than the receive buffer can hold ends the connection
    auto huge = response(4, 0, 111, ids[3], ids[3] & 0xFFFF, {}, 0, 3000);
    // Only the 28 header bytes are passed, so the refusal has to come from the claimed length of
    // 3000 and not from waiting for more.
    EXPECT_EQ(sec_handle_responses(&ctx_, huge.data(), 28), -1);
    // an incomplete response waits for its rest
    auto part = response(4, 0, 111, ids[3], ids[3] & 0xFFFF, data);
    // This response is valid but for its last byte. Consuming 0 bytes tells the caller to keep
    // them, and the node must stay taken, as the count after it shows.
    EXPECT_EQ(sec_handle_responses(&ctx_, part.data(), part.size() - 1), 0);
    EXPECT_EQ(free_nodes(ctx_.sec_sign_handle), 3);
}

TEST_F(SecClient, SeveralResponsesInOneReadAndSplitReads)
{
    secure();
    // The fake daemon puts three answers into one write, so a single read can bring all of them
    // and each has to be handled.
    fake_secd_coalesce(secd_, 3);
    auto enc = vector_bytes("csae53", "bsm_edges_min");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(sec_sign_request(&ctx_, bsm(enc), ctx_.bsm_aid, SEC_ATTACH_DIGEST), 0);
    ASSERT_TRUE(pump_until([&] { return sent() == 3; }));
    EXPECT_EQ(free_nodes(ctx_.sec_sign_handle), 4);
}

TEST_F(SecClient, LostConnectionStopsTheLoop)
{
    secure();
    // The socket is fetched before the daemon stops. The daemon started again below has a new
    // listener, so this connection stays dead.
    int sock = tsm_v2x_secif_getsock(ctx_.sec_verify_handle);
    fake_secd_stop(secd_);
    secd_ = fake_secd_start(ctx_.run_dir); // for TearDown
    // A socket whose peer has closed becomes readable, and the read then reports the end. The
    // receive handler is called directly, without the event loop.
    ASSERT_TRUE(v2x_test::wait_for([&] { return readable(sock); }));
    sec_daemon_recv(sock, nullptr, &ctx_);
    EXPECT_TRUE(eloop_terminated());
    EXPECT_TRUE(said(" Fail to connect with security daemon"));
}

// Certificate or digest by the attach interval, events and pseudonym changes.
TEST_F(SecClient, CertificateByIntervalDigestInBetween)
{
    secure();
    cfg_.Sign_cert_attach_interval_ms = 450;
    // A change interval of 300 s lies far beyond the ticks used here, so no pseudonym change can
    // bring a certificate; the counter is checked for 0 further down.
    cfg_.Sign_cert_chng_interval_ms = 300000;
    int signer = -1;
    ctx_.tick_time = 1000;
    bsm_cert_attach_n_change(&ctx_, &signer);
    EXPECT_EQ(signer, SEC_ATTACH_CERTIFICATE) << "first BSM";
    ctx_.bsm_sent = 1;
    // In the steps 0 stands for certificate and 1 for digest. The first certificate is at 1000, so
    // the next is due at 1000 + 450 = 1450, not at 1449. The interval then counts from there,
    // which gives 1450 + 450 = 1900.
    struct {
        uint64_t tick;
        int signer;
    } steps[] = {{1100, 1}, {1449, 1}, {1450, 0}, {1550, 1}, {1900, 0}};
    for (auto &s : steps) {
        ctx_.tick_time = s.tick;
        bsm_cert_attach_n_change(&ctx_, &signer);
        EXPECT_EQ(signer, s.signer) << "tick " << s.tick;
    }
    // Only 50 ms have passed since the certificate at 1900, so it is the event alone that brings
    // this one.
    ctx_.event_active = 1;
    ctx_.tick_time = 1950;
    bsm_cert_attach_n_change(&ctx_, &signer);
    EXPECT_EQ(signer, SEC_ATTACH_CERTIFICATE);
    EXPECT_EQ(sec_get_cert_attach_state(&ctx_), 1u);
    ctx_.event_active = 0;
    // The event is over, but state 1 still stands because no BSM has gone out. The certificate is
    // kept until the state becomes 2, which is set by hand below in place of a real transmission.
    ctx_.tick_time = 2000;
    bsm_cert_attach_n_change(&ctx_, &signer);
    EXPECT_EQ(signer, SEC_ATTACH_CERTIFICATE) << "until the certificate BSM went out";
    sec_set_cert_attach_state(&ctx_, 2);
    ctx_.tick_time = 2100;
    bsm_cert_attach_n_change(&ctx_, &signer);
    EXPECT_EQ(signer, SEC_ATTACH_DIGEST);
    EXPECT_EQ(ctx_.mgmt.stats.pseudonym_changes, 0u);

    // With security off the answer is the digest choice, which needs no certificate to be
    // attached.
    cfg_.Security_Enabled = 0;
    bsm_cert_attach_n_change(&ctx_, &signer);
    EXPECT_EQ(signer, SEC_ATTACH_DIGEST);
    cfg_.Security_Enabled = 1;
}

TEST_F(SecClient, IdChangeResponseChangesThePseudonymAtTheNextBsm)
{
    secure();
    auto enc = vector_bytes("csae53", "bsm_edges_min");
    int signer;
    ctx_.tick_time = 5000;
    bsm_cert_attach_n_change(&ctx_, &signer);
    ctx_.bsm_sent = 1;
    // Exactly one signature is refused, with the status that asks for a new id. The later request
    // in this test is signed normally.
    fake_secd_fail_signs(secd_, SEC_STATUS_ID_CHANGE, 1);
    ASSERT_EQ(sec_sign_request(&ctx_, bsm(enc), ctx_.bsm_aid, SEC_ATTACH_DIGEST), 0);
    // The response only sets a flag. The change itself waits for the next call of
    // bsm_cert_attach_n_change, so that it falls between two BSMs.
    ASSERT_TRUE(pump_until([&] { return ctx_.id_change_requested != 0; }));
    EXPECT_EQ(ctx_.mgmt.stats.sign_fail, 1u);
    EXPECT_EQ(sent(), 0);

    uint8_t old_id[8];
    memcpy(old_id, ctx_.temp_id, 8);
    // The count is taken before the change, because only the difference of one matters.
    int macs = fake_dsmpd_mac_changes(dsmpd_);
    ctx_.tick_time = 5100;
    bsm_cert_attach_n_change(&ctx_, &signer);
    EXPECT_EQ(signer, SEC_ATTACH_CERTIFICATE);
    EXPECT_EQ(ctx_.id_change_requested, 0);
    EXPECT_EQ(ctx_.mgmt.stats.pseudonym_changes, 1u);
    EXPECT_EQ(sec_get_cert_attach_state(&ctx_), 1u);
    // The temporary id, the source address and the daemon's view all change in the same call, so
    // that an old value in one of them cannot link the two pseudonyms.
    EXPECT_NE(memcmp(old_id, ctx_.temp_id, 8), 0);
    EXPECT_EQ(fake_dsmpd_mac_changes(dsmpd_), macs + 1);
    fake_secd_idchange ids[2];
    // The notice crosses a socket to the daemon, so the test polls for it instead of reading it at
    // once.
    ASSERT_TRUE(v2x_test::wait_for([&] { return fake_secd_idchanges(secd_, ids, 2) == 1; }));
    EXPECT_EQ(ids[0].aid, cfg_.BSM_AID);
    EXPECT_EQ(ids[0].change, 1u);

    // the certificate BSM goes out, then digests again
    ASSERT_EQ(sec_sign_request(&ctx_, bsm(enc), ctx_.bsm_aid, signer), 0);
    ASSERT_TRUE(pump_until([&] { return sent() == 1; }));
    // Here the state moves from 1 to 2 by a real transmission, the step that other tests in this
    // file imitate with sec_set_cert_attach_state.
    EXPECT_EQ(sec_get_cert_attach_state(&ctx_), 2u);
    ctx_.tick_time = 5200;
    bsm_cert_attach_n_change(&ctx_, &signer);
    EXPECT_EQ(signer, SEC_ATTACH_DIGEST);
}

// The pseudonym changes once both the interval has passed (elapsed equal to it counts) and the
// vehicle has moved far enough from where it last changed; a clock that goes back does not count
// as a long time.
TEST_F(SecClient, PseudonymChangesAfterBothTimeAndDistance)
{
    secure();
    // The position has to be in place before the first BSM, since that call fixes the point from
    // which the distance is measured.
    Live live(ctx_, cfg_);
    firstBsmForChanges();
    int signer;
    sec_set_cert_attach_state(&ctx_, 2);
    // The count starts at 10000 ms and 0 m. The change at 11000 moves the start to 250 m, so 300 m
    // is only 50 m away at 12000, while 360 m is 110 m away at 12100. In the last step, 500 -
    // 12100 would be a huge number in unsigned arithmetic and must not pass for a long time.
    struct {
        uint64_t tick;
        double north_m; // from the first position
        uint32_t changes;
    } steps[] = {
        {10999, 250, 0}, // far enough, 1 ms too early
        {11000, 60, 0},  // due, not far enough
        {11000, 250, 1}, // exactly the interval and far enough
        {11999, 500, 1}, // from the new change point: far enough, 1 ms too early
        {12000, 300, 1}, // due, 50 m from the new change point
        {12100, 360, 2}, // 110 m
        {500, 1000, 2},  // the clock went back
    };
    uint32_t before = 0;
    for (auto &s : steps) {
        ctx_.tick_time = s.tick;
        // One degree of latitude is about 111195 m on a sphere of 6371 km radius. Moving due north
        // keeps the longitude out of the sum, so 250 m is about 0.00225 degrees.
        live.pos.latitude = 39.9 + s.north_m / 111195.0;
        bsm_cert_attach_n_change(&ctx_, &signer);
        EXPECT_EQ(ctx_.mgmt.stats.pseudonym_changes, s.changes) << "tick " << s.tick;
        if (s.changes > before) {
            EXPECT_EQ(signer, SEC_ATTACH_CERTIFICATE) << "the new pseudonym's certificate, tick " << s.tick;
        }
        before = s.changes;
        // No BSM goes out in this test, so the certificate is marked as sent by hand; otherwise it
        // would still be pending in the next step.
        sec_set_cert_attach_state(&ctx_, 2);
    }
}

// A distance threshold of 0 m lets a vehicle that has not moved change on time alone.
TEST_F(SecClient, ZeroDistanceThresholdChangesAStandingVehicleOnTime)
{
    secure();
    Live live(ctx_, cfg_);
    firstBsmForChanges();
    // This must follow firstBsmForChanges(), which sets the threshold to 100 m.
    cfg_.Sign_cert_chng_distance_m = 0;
    int signer;
    sec_set_cert_attach_state(&ctx_, 2);
    // The position never changes, so the distance stays 0 and must count as enough. Changes come
    // at 10000 + 1000 and then at 11000 + 1000, and 1 ms before each of them there is none.
    const struct {
        uint64_t tick;
        uint32_t changes;
    } steps[] = {{10999, 0}, {11000, 1}, {11999, 1}, {12000, 2}};
    for (auto &s : steps) {
        ctx_.tick_time = s.tick;
        bsm_cert_attach_n_change(&ctx_, &signer);
        EXPECT_EQ(ctx_.mgmt.stats.pseudonym_changes, s.changes) << "tick " << s.tick;
        sec_set_cert_attach_state(&ctx_, 2);
    }
}

// Every real vehicle event holds a due pseudonym change; bits of the event flags that name no
// event (flag n sits at bit 15 - n: bits 0-2 would be flags 13-15, bit 9 is the reserved flag)
// do not.
TEST_F(SecClient, VehicleEventsHoldAPseudonymChange)
{
    secure();
    Live live(ctx_, cfg_);
    firstBsmForChanges();
    int signer;
    // By the rule above, bit 15 is flag 0, bit 6 is flag 9 and bit 3 is flag 12. Bit 9 is flag 6,
    // the reserved one, so a plain test for nonzero flags would wrongly hold the change in the
    // reserved and the 0x0007 rows.
    const struct {
        const char *what;
        uint16_t flags;
        bool holds;
    } cases[] = {
        {"hazard lights", 1u << 15, true},
        {"stop-line violation", 1u << 14, true},
        {"ABS", 1u << 13, true},
        {"wipers changed", 1u << 6, true},
        {"airbag", 1u << 3, true},
        {"reserved flag", 1u << 9, false},
        {"no flag at bits 0-2", 0x0007, false},
        {"nothing", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The count is read anew for each case, because the cases that do not hold raise it.
        uint32_t before = ctx_.mgmt.stats.pseudonym_changes;
        // 2000 ms is twice the change interval and the step north is far over 100 m, so a change
        // is due in every case, whether or not the one before was held. Only the flags decide.
        ctx_.tick_time += 2000;
        live.pos.latitude += 0.01; // about 1.1 km
        live.veh.rec.event_flags = c.flags;
        sec_set_cert_attach_state(&ctx_, 2);
        bsm_cert_attach_n_change(&ctx_, &signer);
        EXPECT_EQ(ctx_.mgmt.stats.pseudonym_changes, before + (c.holds ? 0u : 1u));
    }
}

} // namespace
