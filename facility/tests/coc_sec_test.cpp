// Security tests driven by the test controller: its payload signed and sent in
// place of a BSM with the AID its selector names, the sign result reported once,
// and verified frames reported unprocessed.
#include "bsm_tx.h"
#include "coc_tci.h"
#include "fake_tci.h"
#include "sec_test_support.hpp"

#include <cstring>
#include <string>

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

} // namespace
