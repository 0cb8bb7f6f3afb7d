// Security tests driven by the test controller: its payload signed and sent in
// place of a BSM with the AID its selector names, the sign result reported once,
// and verified frames reported unprocessed.
#include "bsm_tx.h"
#include "coc_tci.h"
#include "fake_tci.h"
#include "sec_test_support.hpp"

#include <cstring>
#include <iterator>
#include <string>
#include <vector>

using sec_test::Facility;

namespace {

class CocSecurity : public Facility {
protected:
    void SetUp() override
    {
        Facility::SetUp();
        cfg_.BSMTxDataSource = 3;
        secure();
        ASSERT_EQ(coc_tci_sock_init(&ctx_), 0);
        ASSERT_EQ(fake_tci_open(&tci_, ctx_.run_dir), 0);
    }
    void TearDown() override
    {
        fake_tci_close(&tci_);
        coc_tci_sock_deinit(&ctx_);
        Facility::TearDown();
    }
    void request(const uint8_t *d)
    {
        ASSERT_EQ(fake_tci_send(&tci_, d, FAKE_TCI_DGRAM), 0);
        bsmd_coc_recv_msg(ctx_.coc->sock, nullptr, &ctx_);
    }
    // The next indication of the given type (other ones are skipped).
    bool indication(uint32_t type, uint8_t *d)
    {
        return pump_until([&] { return fake_tci_recv(&tci_, d, 0) == FAKE_TCI_DGRAM && fake_tci_u32(d, 0) == type; });
    }
    int sent() { return fake_dsmpd_frames(dsmpd_, nullptr, 0); }

    fake_tci tci_{};
};

TEST_F(CocSecurity, PayloadSignedSentAndReported)
{
    uint8_t d[FAKE_TCI_DGRAM];
    fake_tci_req_sec_initial_state(d);
    request(d);
    const uint8_t payload[] = "spdu-under-test";
    fake_tci_req_sec_tx(d, 2, 100000, 0, 2, payload, sizeof payload, sizeof payload);
    request(d);
    ASSERT_EQ(ctx_.coc->spdu_len, sizeof payload);
    ASSERT_EQ(ctx_.coc_session_state, 1u);

    ASSERT_EQ(bsm_tx(&ctx_, BSM_TX_SEND_ONLY), 0);
    ASSERT_TRUE(pump_until([&] { return sent() == 1; }));
    fake_dsmpd_frame f;
    ASSERT_EQ(fake_dsmpd_frames(dsmpd_, &f, 1), 1);
    EXPECT_EQ(f.aid, cfg_.BSM_EVENT_AID); // selector 2
    std::string bytes(reinterpret_cast<const char *>(f.bytes), f.len);
    EXPECT_NE(bytes.find(reinterpret_cast<const char *>(payload)), std::string::npos);
    sec_signer_info s;
    ASSERT_EQ(sec_parse_signer_info(f.bytes, f.len, &s), 0);
    EXPECT_EQ(s.type, SEC_SIGNER_DIGEST); // signer option 0

    ASSERT_TRUE(indication(17, d));
    EXPECT_EQ(fake_tci_u32(d, 4), 0u);
    EXPECT_EQ(ctx_.coc->sec_tx_ind_pending, 0u);
    // later signatures are not reported again
    ASSERT_EQ(bsm_tx(&ctx_, BSM_TX_SEND_ONLY), 0);
    ASSERT_TRUE(pump_until([&] { return sent() == 2; }));
    EXPECT_EQ(fake_tci_recv(&tci_, d, 100), -1);

    // a security initial state ends the session
    fake_tci_req_sec_initial_state(d);
    request(d);
    EXPECT_EQ(ctx_.coc_session_state, 0u);
}

// The selector names the AID the payload is signed under and sent with; any selector but
// 2, 3 and 4 means the periodic one. The configured AIDs are the defaults 111 to 114, one
// p-encoded byte each, so the PSID asked of the signer is the same number.
// A payload signed for a session that ended before its signature is back is not sent: not
// after a new session, not after the controller's stop. The next session's goes out alone.
TEST_F(CocSecurity, PayloadOfASessionEndedBeforeItsSignatureIsNotSent)
{
    uint8_t d[FAKE_TCI_DGRAM];
    const uint8_t payload[] = "spdu-under-test";
    const struct {
        const char *what;
        void (*end)(uint8_t *);
    } ends[] = {
        {"a new session", [](uint8_t *r) { fake_tci_req_sec_initial_state(r); }},
        {"the controller's stop", [](uint8_t *r) { fake_tci_req_sec_tx(r, 3, 0, 0, 0, nullptr, 0, 0); }},
    };
    fake_tci_req_sec_initial_state(d);
    request(d);
    for (const auto &e : ends) {
        SCOPED_TRACE(e.what);
        logged_.clear();
        fake_tci_req_sec_tx(d, 2, 100000, 0, 2, payload, sizeof payload, sizeof payload);
        request(d);
        ASSERT_EQ(bsm_tx(&ctx_, BSM_TX_SEND_ONLY), 0);
        e.end(d);
        request(d);
        ASSERT_TRUE(pump_until([&] { return said("Session Id mismatch, drop the message"); }));
        EXPECT_EQ(sent(), 0);
    }

    fake_tci_req_sec_tx(d, 2, 100000, 0, 2, payload, sizeof payload, sizeof payload);
    request(d);
    ASSERT_EQ(bsm_tx(&ctx_, BSM_TX_SEND_ONLY), 0);
    ASSERT_TRUE(pump_until([&] { return sent() >= 1; }));
    EXPECT_EQ(sent(), 1);
}

TEST_F(CocSecurity, SelectorNamesTheAidSignedUnder)
{
    ASSERT_EQ(cfg_.BSM_AID, 111u);
    ASSERT_EQ(cfg_.BSM_EVENT_AID, 112u);
    ASSERT_EQ(cfg_.BSM_EMERGENCY_AID, 113u);
    ASSERT_EQ(cfg_.BSM_EMERGENCY_EVENT_AID, 114u);
    const struct {
        uint32_t selector, aid;
    } cases[] = {{1, 111}, {2, 112}, {3, 113}, {4, 114}, {0, 111}, {5, 111}};

    uint8_t d[FAKE_TCI_DGRAM];
    fake_tci_req_sec_initial_state(d);
    request(d);
    const uint8_t payload[] = "aid-under-test";
    const int signs_before = fake_secd_sign_reqs(secd_, nullptr, 0);
    std::vector<fake_secd_sign_req> signs(static_cast<size_t>(signs_before) + std::size(cases));
    std::vector<fake_dsmpd_frame> frames(std::size(cases));
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "selector " << c.selector);
        fake_tci_req_sec_tx(d, 2, 100000, 1, c.selector, payload, sizeof payload, sizeof payload);
        request(d);
        ASSERT_EQ(ctx_.coc->aid_sel, c.selector);
        ASSERT_EQ(bsm_tx(&ctx_, BSM_TX_SEND_ONLY), 0);
        n++;
        ASSERT_TRUE(pump_until([&] { return sent() == n; }));
        ASSERT_EQ(fake_secd_sign_reqs(secd_, signs.data(), static_cast<int>(signs.size())), signs_before + n);
        EXPECT_EQ(signs[static_cast<size_t>(signs_before + n - 1)].psid, c.aid);
        ASSERT_EQ(fake_dsmpd_frames(dsmpd_, frames.data(), static_cast<int>(frames.size())), n);
        EXPECT_EQ(frames[static_cast<size_t>(n - 1)].aid, c.aid);
    }
}

TEST_F(CocSecurity, VerifiedFramesGoToTheControllerUnprocessed)
{
    uint8_t d[FAKE_TCI_DGRAM];
    fake_tci_req_sec_initial_state(d);
    request(d);
    fake_tci_req_sec_rx(d, 2);
    request(d);
    const uint8_t data[] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::vector<uint8_t> frame(1024);
    frame.resize(fake_secd_build_signed(frame.data(), frame.size(), 111, 1, 0, 1, data, sizeof data));
    uint64_t bsms = ctx_.mgmt.stats.bsm_rx_count;
    receive(111, frame);
    ASSERT_TRUE(indication(16, d));
    EXPECT_EQ(fake_tci_u32(d, 4), 0u);
    EXPECT_EQ(fake_tci_u32(d, 8), 111u);
    EXPECT_EQ(fake_tci_u32(d, 12), sizeof data);
    EXPECT_EQ(std::memcmp(d + 16, data, sizeof data), 0);
    EXPECT_EQ(ctx_.mgmt.stats.bsm_rx_count, bsms + 1);
    EXPECT_EQ(ctx_.mgmt.stats.decode_fail, 0u); // not decoded
}

// The controller's BSMs carry the certificate every time, where the attach interval would
// give a digest.
TEST_F(CocSecurity, EveryBsmCarriesTheCertificate)
{
    cfg_.Sign_cert_attach_interval_ms = 450;
    ctx_.bsm_sent = 1;
    sec_set_cert_attach_state(&ctx_, 2);
    ctx_.last_attach_time = 1000;
    ctx_.tick_time = 1100;
    int signer = -1;
    bsm_cert_attach_n_change(&ctx_, &signer);
    EXPECT_EQ(signer, SEC_ATTACH_CERTIFICATE);
}

} // namespace
