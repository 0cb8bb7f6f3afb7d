// Signed BSMs through the whole transmit path: certificate or digest by the attach interval,
// pseudonym change on the daemon's request, and the signing pool across refused ticks.
#include "bsm_tx.h"
#include "bsm_phpp_fill.h"
#include "pvdp_sub.h"
#include "sec_test_support.hpp"

#include "MessageFrame.h"

using sec_test::Facility;

namespace {

// Fixture that runs bsm_tx from position data to the signed frame. The tests write the position
// and vehicle records directly, set the tick time themselves and look at the frames the fake
// network-layer daemon received.
class SignedTx : public Facility {
protected:
    void SetUp() override
    {
        Facility::SetUp();
        free(cfg_.Heading_file_path); // the configuration owns its texts
        // The text comes from strdup because whoever releases the configuration will free it like
        // the one released above. The path lies in the test's own directory.
        cfg_.Heading_file_path = strdup((dir_ / "heading.bin").c_str());
        cfg_.HeadingPersistency = 0;
        cfg_.Sign_cert_attach_interval_ms = 450;
        cfg_.Sign_cert_chng_interval_ms = 300000;
        cfg_.Signing_ThresholdinMs = 60000; // a slow round does not take back a node still under way
        pos_.rec = &p_;
        ctx_.pos_sub = &pos_;
        ctx_.veh_sub = &veh_;
        // No descriptors are open, since the records are filled here and not read from a
        // subscription.
        ctx_.pos_fd = ctx_.veh_fd = -1;
        qv2x_pvdp_init_veh_nav(&veh_.rec);
        p_.fix_mode = 3;
        p_.utc_time = 1699999992.5;
        p_.latitude = 39.9042;
        p_.longitude = 116.4074;
        p_.speed = 10;
        p_.heading = 90;
        // Security is switched on last, when the intervals and the threshold above are already
        // set.
        secure();
    }
    int sent() { return fake_dsmpd_frames(dsmpd_, nullptr, 0); }
    // One transmit tick at t ms; waits for its frame when one is expected.
    void tick(uint64_t t, bool expect_frame = true)
    {
        int before = sent();
        ctx_.tick_time = t;
        // bsm_tx returns 0 for a refused tick as well, so a refusal shows only in the counters and
        // in the missing frame. A failing ASSERT in this helper leaves tick() but not the test
        // that called it.
        ASSERT_EQ(bsm_tx(&ctx_, BSM_TX_SEND_ONLY), 0);
        // Without an expected frame the loop is not run, so a signature that does arrive stays
        // unread and its node stays taken.
        if (expect_frame) {
            ASSERT_TRUE(pump_until([&] { return sent() == before + 1; })) << "tick " << t;
        }
    }
    std::vector<fake_dsmpd_frame> frames()
    {
        std::vector<fake_dsmpd_frame> f(static_cast<size_t>(sent()));
        fake_dsmpd_frames(dsmpd_, f.data(), static_cast<int>(f.size()));
        return f;
    }
    // Signer type and BSM id of a sent frame.
    std::pair<uint32_t, std::string> signer_and_id(const fake_dsmpd_frame &f)
    {
        sec_signer_info s;
        EXPECT_EQ(sec_parse_signer_info(f.bytes, f.len, &s), 0);
        EXPECT_EQ(f.bytes[1], 0x81) << "signedData";
        // The inner length sits at byte 6, behind 03 81 00 40 03 80. Below 0x80 it is the length
        // itself and the BSM starts at byte 7. Otherwise byte 6 is a prefix, the length is in byte
        // 7 and the BSM starts at byte 8; 200 bytes, for example, read 81 C8.
        uint32_t len = f.bytes[6] < 0x80 ? f.bytes[6] : f.bytes[7];
        const uint8_t *enc = f.bytes + (f.bytes[6] < 0x80 ? 7 : 8);
        OssGlobal *w = reinterpret_cast<OssGlobal *>(ctx_.oss_world);
        int pdu = MessageFrame_PDU;
        OssBuf in{static_cast<long>(len), const_cast<uint8_t *>(enc)};
        void *v = nullptr;
        EXPECT_EQ(ossDecode(w, &pdu, &in, &v), 0);
        std::string id;
        // After a failed decoding there is no structure, and the id returned is empty.
        if (v) {
            auto *mf = static_cast<MessageFrame_t *>(v);
            // The id is binary and may contain zero bytes, so it is copied by its size.
            id.assign(reinterpret_cast<char *>(mf->choice.bsmFrame.id.buf), mf->choice.bsmFrame.id.size);
            ossFreePDU(w, MessageFrame_PDU, mf);
        }
        return {s.type, id};
    }

    void TearDown() override
    {
        path_history_prediction_deinit(&ctx_.ph_pp); // the history the fills built
        Facility::TearDown();
    }

    pos_sub pos_{};
    veh_sub veh_{};
    pvdp_pos_data p_{};
};

TEST_F(SignedTx, CertificateByIntervalAndDigestInBetween)
{
    for (uint64_t t = 0; t <= 1000; t += 100)
        tick(10000 + t);
    auto f = frames();
    ASSERT_EQ(f.size(), 11u);
    // One letter per tick of 100 ms. The certificate is due after 450 ms, so the tick at 400 is
    // too early and the one at 500 carries it. The next one follows 500 ms later, at 1000.
    const char want[] = "CDDDDCDDDDC";
    for (size_t i = 0; i < f.size(); i++) {
        uint32_t type = signer_and_id(f[i]).first;
        EXPECT_EQ(type == SEC_SIGNER_CERTIFICATE ? 'C' : type == SEC_SIGNER_DIGEST ? 'D' : '?', want[i])
            << "BSM " << i;
        EXPECT_EQ(f[i].aid, cfg_.BSM_AID);
    }
    EXPECT_EQ(ctx_.mgmt.stats.bsm_tx_count, 11u);
    EXPECT_EQ(free_nodes(ctx_.sec_sign_handle), cfg_.Signing_Queue);
}

TEST_F(SignedTx, IdChangeAnswerChangesThePseudonymAtTheNextBsm)
{
    tick(1000);
    tick(1100);
    int macs = fake_dsmpd_mac_changes(dsmpd_);
    std::string old_id(reinterpret_cast<char *>(ctx_.temp_id), 8);
    fake_secd_fail_signs(secd_, SEC_STATUS_ID_CHANGE, 1);
    // The refused signature produces no frame, so the tick does not wait for one. The loop is then
    // run separately until the answer has been read.
    tick(1200, false);
    ASSERT_TRUE(pump_until([&] { return ctx_.id_change_requested != 0; }));
    EXPECT_EQ(sent(), 2);
    tick(1300);
    tick(1400);
    auto f = frames();
    ASSERT_EQ(f.size(), 4u);
    // The refused BSM at 1200 is missing from the list, so f[1] is from 1100, f[2] from 1300 and
    // f[3] from 1400.
    auto before = signer_and_id(f[1]);
    auto changed = signer_and_id(f[2]);
    auto after = signer_and_id(f[3]);
    EXPECT_EQ(before.second, old_id);
    EXPECT_NE(changed.second, old_id) << "new temporary id";
    EXPECT_EQ(changed.second, std::string(reinterpret_cast<char *>(ctx_.temp_id), 8));
    // At 1300 only 300 ms have passed since the certificate at 1000, less than the interval of
    // 450, so the change of pseudonym is what brings it.
    EXPECT_EQ(changed.first, SEC_SIGNER_CERTIFICATE) << "certificate with the new pseudonym";
    EXPECT_EQ(after.first, SEC_SIGNER_DIGEST);
    EXPECT_EQ(after.second, changed.second);
    EXPECT_EQ(fake_dsmpd_mac_changes(dsmpd_), macs + 1) << "new source L2 id";
    EXPECT_EQ(ctx_.mgmt.stats.pseudonym_changes, 1u);
    fake_secd_idchange ids[4];
    ASSERT_TRUE(v2x_test::wait_for([&] { return fake_secd_idchanges(secd_, ids, 4) == 1; }));
    EXPECT_EQ(ids[0].change, 1u);
}

TEST_F(SignedTx, ThousandRefusedTicksLeaveTheSigningPoolFull)
{
    ctx_.mgmt.mgmt_state = MGMT_STATE_STANDBY;
    for (int i = 0; i < 1000; i++)
        tick(static_cast<uint64_t>(i) * 100, false);
    // A refused tick that kept its node would have emptied the pool after Signing_Queue rounds; a
    // thousand rounds would also show a rare loss.
    EXPECT_EQ(free_nodes(ctx_.sec_sign_handle), cfg_.Signing_Queue);
    p_.fix_mode = 1; // no fix: refused before the BSM is built
    for (int i = 0; i < 1000; i++)
        tick(100000 + static_cast<uint64_t>(i) * 100, false);
    EXPECT_EQ(free_nodes(ctx_.sec_sign_handle), cfg_.Signing_Queue);
    EXPECT_EQ(sent(), 0);
    EXPECT_EQ(fake_secd_sign_reqs(secd_, nullptr, 0), 0);
    ctx_.mgmt.mgmt_state = MGMT_STATE_OPERATIONAL;
    p_.fix_mode = 3;
    // The tick time lies beyond all the earlier ones, so the clock does not run backwards.
    tick(300000);
    EXPECT_EQ(sent(), 1) << "transmission goes on";
}

// With every signing node under way there is no transmit context: an allocation failure,
// recorded with its time, and the general error code.
TEST_F(SignedTx, AFullSigningPoolIsAnAllocationFailureWithItsTime)
{
    const uint64_t before = facility_wall_seconds();
    // The ticks ask for signatures but the loop never runs, so each one keeps its node and the
    // pool is empty after Signing_Queue of them.
    for (int i = 0; i < cfg_.Signing_Queue; i++)
        tick(static_cast<uint64_t>(i) * 100, false); // their signatures are not read back
    ASSERT_EQ(free_nodes(ctx_.sec_sign_handle), 0);
    EXPECT_EQ(ctx_.mgmt.errors.alloc_fail, 0);
    // This tick finds no node. It still returns 0, and the failure shows in the counter, in the
    // error record and in the error code.
    tick(1000, false);
    EXPECT_EQ(ctx_.mgmt.stats.tx_ctx_alloc_fail, 1u);
    EXPECT_EQ(ctx_.mgmt.errors.alloc_fail, 1);
    // The time is checked against two readings taken around the failure. Both ends are inclusive,
    // because all of it may fall within the same second.
    EXPECT_GE(ctx_.mgmt.errors.err_time, before);
    EXPECT_LE(ctx_.mgmt.errors.err_time, facility_wall_seconds());
    EXPECT_EQ(ctx_.mgmt.error_code, FACILITY_ERR_GENERAL);
}

} // namespace
