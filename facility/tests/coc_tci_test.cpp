// Test-control interface: request and indication byte layouts against the fake
// controller, and what each request does to the test-control record.
#include "bsm_tx.h"
#include "coc_tci.h"
#include "eloop.h"
#include "facility_dsmp.h"
#include "facility_main.h"
#include "fake_tci.h"
#include "tci_bytes.hpp"
#include "log_capture.hpp"
#include "qv2x_log.h"
#include "taken_names.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Compares just as many leading bytes as the golden string decodes to, so anything after them goes
// unchecked unless the test also calls zero_from with that length.
void expect_prefix(const uint8_t *d, const char *golden)
{
    auto want = hex(golden);
    EXPECT_EQ(std::vector<uint8_t>(d, d + want.size()), want);
}

// Scans up to FAKE_TCI_DGRAM whatever was sent or received, so d must be a full datagram buffer.
bool zero_from(const uint8_t *d, size_t from)
{
    for (size_t i = from; i < FAKE_TCI_DGRAM; i++)
        if (d[i])
            return false;
    return true;
}

int g_ticks;
// Stands in for the transmit timer. Its address is also the key the tests pass to
// eloop_cancel_timeout, whose result tells whether a tick was armed: 1 if one was pending, 0 if
// none.
void tick(void *, void *)
{
    g_ticks++;
}

// Joins the daemon's test-control socket and the fake controller through one temporary run folder.
// No event loop is run: each request is handled synchronously, so its effects can be checked as
// soon as request() returns, and armed ticks are found by cancelling them.
class CocTci : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(eloop_init(), 0);
        std::memset(&cfg, 0, sizeof cfg);
        cfg.Security_Enabled = 1;
        ctx = std::make_unique<bsmd_ctx>();
        // The context keeps a pointer to the fixture's cfg, so a test can change a setting after
        // SetUp and the next request sees it.
        ctx->config = &cfg;
        // The run folder has to be set before the socket is opened, because the socket's name is
        // made inside it.
        std::snprintf(ctx->run_dir, sizeof ctx->run_dir, "%s", dir.path().c_str());
        ASSERT_EQ(coc_tci_sock_init(ctx.get()), 0);
        // This has to follow coc_tci_sock_init, which provides the coc record, and come before any
        // start request, which arms whatever tx_timeout holds.
        ctx->coc->tx_timeout = tick;
        ASSERT_EQ(fake_tci_open(&tci, dir.path().c_str()), 0);
    }
    void TearDown() override
    {
        fake_tci_close(&tci);
        coc_tci_sock_deinit(ctx.get());
        eloop_destroy();
    }
    // Sends one request through the socket and lets the daemon's handler take it.
    void request(const uint8_t *d, size_t len = FAKE_TCI_DGRAM)
    {
        // A failed assertion here leaves only this helper: the handler is then not called, but the
        // calling test goes on.
        ASSERT_EQ(fake_tci_send(&tci, d, len), 0);
        bsmd_coc_recv_msg(ctx->coc->sock, nullptr, ctx.get());
    }
    coc_record &rec() { return *ctx->coc; }

    LogCapture log;
    v2x_test::TempDir dir{"coc_tci"};
    facility_config cfg;
    std::unique_ptr<bsmd_ctx> ctx;
    fake_tci tci;
    uint8_t d[FAKE_TCI_DGRAM];
};

// Checks the fake controller's builders on their own, without the socket, so that a layout error
// in them is not mistaken for a fault in the daemon's parsing.
TEST_F(CocTci, RequestBuildersGivenLayouts)
{
    fake_tci_req_initial_state(d);
    EXPECT_TRUE(zero_from(d, 0));

    fake_tci_bsm_fields f{};
    f.mask = 0xFF80;
    f.pos_flags = 0x80;
    f.lat = 399000000;
    f.lon = -1163000000;
    f.elev = 505;
    f.transmission = 2;
    f.speed = 500;
    f.heading = 7200;
    const uint8_t brakes[7] = {0x20, 0x78, 0x40, 0x10, 0x80, 0x20, 0x10};
    std::memcpy(f.brakes, brakes, 7);
    f.size_flags = 0x80;
    f.width = 185;
    f.length = 480;
    f.height = 32;
    f.classification = 10;
    f.fuel_type = 1;
    f.events[0] = 0x81;
    f.events[1] = 0x48;
    f.emergency[0] = 0x20;
    f.emergency[1] = 0x40;
    f.emergency[2] = 0x01;
    fake_tci_req_set_bsm_fields(d, &f);
    // Multi-byte values are little-endian: latitude 399000000 is 0x17C841C0 and appears as c0 41
    // c8 17, and heading 7200 is 0x1C20 and appears as 20 1c. The golden string is 56 bytes long,
    // which is why the zero check starts at 56.
    expect_prefix(d, "01000000 80ff 80 000000 c041 c817 4007 aeba f901 0000 02000000 f401 201c"
                     " 20 78 40 10 80 20 10 80 00 b900 e001 2000 0000 0a00 0100 81 48 20 40 01");
    EXPECT_TRUE(zero_from(d, 56));

    fake_tci_req_bsm_tx(d, 0, 100000, 0x20);
    expect_prefix(d, "02000000 00000000 a0860100 20000000");
    fake_tci_req_bsm_rx(d, 0, 0x00ff, 0x80);
    expect_prefix(d, "03000000 00000000 ff00 80");
    const uint32_t map[5] = {0x80, 1, 2, 3, 0x00AB0000};
    fake_tci_req_words(d, 4, 4, map, 5);
    expect_prefix(d, "04000000 04000000 80000000 01000000 02000000 03000000 0000ab00");
    fake_tci_req_filter(d, 6, 8, 0x00050080, 0x00c0);
    expect_prefix(d, "06000000 08000000 80000500 c000");
    const uint8_t payload[3] = {0xde, 0xad, 0x01};
    fake_tci_req_sec_tx(d, 2, 100000, 1, 3, payload, 3, 3);
    // Six 32-bit words come before the payload: type, command, interval, signer option, AID
    // selector and length. That is 24 bytes, so the three payload bytes end at offset 27.
    expect_prefix(d, "09000000 02000000 a0860100 01000000 03000000 03000000 dead01");
    EXPECT_TRUE(zero_from(d, 27));
    fake_tci_req_sec_rx(d, 3);
    expect_prefix(d, "0a000000 03000000");
}

// Sends two requests to the same record: first the position group alone, then all groups, so that
// both the mask and the flag bytes inside the groups are seen to decide what is stored.
TEST_F(CocTci, SetBsmFieldsStoresEachGroup)
{
    fake_tci_bsm_fields f{};
    f.mask = COC_F_POSITION;
    f.lat = -5;
    f.lon = 7;
    f.elev = 99;
    fake_tci_req_set_bsm_fields(d, &f);
    request(d);
    EXPECT_EQ(rec().pos_set, 1u);
    EXPECT_EQ(rec().elev_set, 0u); // flags byte 0: no elevation
    // Values are stored unscaled: the raw integer -5 becomes -5.0, with no conversion to degrees.
    EXPECT_EQ(rec().lat, -5.0);
    EXPECT_EQ(rec().lon, 7.0);
    EXPECT_EQ(rec().bsm_fields_received, 1u);
    EXPECT_TRUE(log.has("Set BSM fields\n"));

    f.mask = 0xFF80;
    f.pos_flags = 0x80;
    f.speed = 500;
    f.heading = 28799;
    // In the one-bit codes 0x80 stands for 0, 0x40 for 1, 0x20 for 2 and 0x10 for 3, and the
    // highest value wins: 0x60 gives 2 and 0xF0 gives 3. The second byte, 0x78, is different: it
    // is kept whole as the wheel mask.
    const uint8_t brakes[7] = {0x60, 0x78, 0x60, 0x08, 0xF0, 0x80, 0x10};
    std::memcpy(f.brakes, brakes, 7);
    f.size_flags = 0;
    f.width = 185;
    f.height = 40;
    f.classification = 60;
    f.fuel_type = 3;
    f.events[0] = 0x83;
    f.emergency[0] = 0x21;
    fake_tci_req_set_bsm_fields(d, &f);
    rec().abs = 2; // 0x08 is no anti-lock code: the stored value stays
    request(d);
    EXPECT_EQ(rec().elev_set, 1u);
    EXPECT_EQ(rec().elev, 99.0);
    EXPECT_EQ(rec().speed, 500.0);
    EXPECT_EQ(rec().heading, 28799.0);
    EXPECT_EQ(rec().brake_pedal, 2u); // 0x60: the highest value among its bits
    EXPECT_EQ(rec().wheel_brakes, 0x78u);
    EXPECT_EQ(rec().traction, 2u);
    EXPECT_EQ(rec().abs, 2u);
    EXPECT_EQ(rec().scs, 3u);
    EXPECT_EQ(rec().brake_boost, 0u);
    EXPECT_EQ(rec().aux_brakes, 3u);
    EXPECT_EQ(rec().size_set, 1u);
    // The request does carry a height of 40, but size_flags is 0, so the height is not marked as
    // set, while the size group itself is.
    EXPECT_EQ(rec().height_set, 0u);
    EXPECT_EQ(rec().width, 185.0);
    EXPECT_EQ(rec().classification, 60);
    EXPECT_EQ(rec().fuel_type, 3);
    EXPECT_EQ(rec().events[0], 0x83);
    EXPECT_EQ(rec().response_type, 0x21);
    EXPECT_EQ(rec().emergency_set, 1u);
}

TEST_F(CocTci, DecodesOneBitCodes)
{
    // The second argument is the largest value the code may take. A byte with none of its upper
    // four bits set, such as 0x0F, carries no value and gives -1.
    EXPECT_EQ(coc_decode_code(0x80, 3), 0);
    EXPECT_EQ(coc_decode_code(0x60, 2), 2);
    EXPECT_EQ(coc_decode_code(0x10, 2), -1); // value 3 is beyond a 0..2 code
    EXPECT_EQ(coc_decode_code(0x10, 3), 3);
    EXPECT_EQ(coc_decode_code(0x0F, 3), -1);
}

// Command numbers run on across the request types: the start commands here are 4 for MAP, 6 for
// RSM, 8 for SPAT and 10 for RSI. A command is therefore valid only together with its own type.
TEST_F(CocTci, ReceptionRequestsSwitchIndications)
{
    fake_tci_req_bsm_rx(d, 0, 0x00ff, 0x80);
    request(d);
    const uint32_t map[5] = {0x80, 1, 2, 3, 0x00AB0000};
    fake_tci_req_words(d, 4, 4, map, 5);
    request(d);
    fake_tci_req_filter(d, 5, 6, 0x12340080, 0x00c0);
    request(d);
    fake_tci_req_filter(d, 6, 8, 0x00050080, 0x0080);
    request(d);
    const uint32_t rsi[4] = {0xC0, 7, 9, 0xE0};
    fake_tci_req_words(d, 7, 10, rsi, 4);
    request(d);
    EXPECT_TRUE(coc_bsm_rx_ind_enabled(ctx.get()) && coc_map_rx_ind_enabled(ctx.get()) &&
                coc_rsm_rx_ind_enabled(ctx.get()) && coc_spat_rx_ind_enabled(ctx.get()) &&
                coc_rsi_rx_ind_enabled(ctx.get()));
    EXPECT_EQ(rec().bsm_rx_mask, 0x00ff);
    EXPECT_EQ(rec().bsm_rx_ext, 0x80);
    EXPECT_EQ(rec().map_req[4], 0x00AB0000u);
    EXPECT_EQ(rec().rsm_filter, 0x12340080u);
    EXPECT_EQ(rec().spat_mask, 0x0080);
    EXPECT_EQ(rec().rsi_req[2], 9u);
    EXPECT_TRUE(log.has("Start RSI RX \n"));

    // Command 9 stops SPAT reception alone; the other four switches stay as they were.
    fake_tci_req_filter(d, 6, 9, 0, 0);
    request(d);
    EXPECT_FALSE(coc_spat_rx_ind_enabled(ctx.get()));
    EXPECT_TRUE(log.has("Stop SPAT RX \n"));

    // stopping BSM reception turns every switch off
    fake_tci_req_bsm_rx(d, 1, 0, 0);
    request(d);
    EXPECT_FALSE(coc_bsm_rx_ind_enabled(ctx.get()) || coc_map_rx_ind_enabled(ctx.get()) ||
                 coc_rsm_rx_ind_enabled(ctx.get()) || coc_rsi_rx_ind_enabled(ctx.get()));

    log.clear();
    fake_tci_req_words(d, 4, 6, map, 5); // an RSM command on a MAP request
    request(d);
    EXPECT_TRUE(log.has("Invalid req type\n"));
    // MAP was already off after the BSM stop, so this shows that the mismatched command did not
    // turn it on.
    EXPECT_FALSE(coc_map_rx_ind_enabled(ctx.get()));
}

// Follows tx_running through starts and stops. A start arms a tick only while the flag is down,
// and a stop cancels the tick but leaves the flag up; the flag goes down through
// coc_get_tx_interval or an initial state.
TEST_F(CocTci, TransmissionStartStopAndInitialState)
{
    fake_tci_req_bsm_tx(d, 0, 100000, 0x20);
    request(d);
    EXPECT_EQ(ctx->coc_session_state, 1u);
    EXPECT_EQ(ctx->tx_aid, 0x20u);
    EXPECT_EQ(rec().tx_running, 1u);
    EXPECT_TRUE(log.has("Start BSM TX \n"));
    EXPECT_TRUE(log.has("tx intvl 100000 \n"));
    // The request gives the interval in microseconds and the getter returns milliseconds, so
    // 100000 becomes 100.
    EXPECT_EQ(coc_get_tx_interval(ctx.get()), 100);

    fake_tci_req_bsm_tx(d, 1, 0, 0);
    request(d);
    EXPECT_EQ(ctx->coc_session_state, 0u);
    EXPECT_EQ(eloop_cancel_timeout(tick, nullptr, ctx.get()), 0); // the stop cancelled the armed tick
    // running with no interval: one last 1000 ms, then the flag is down
    EXPECT_EQ(coc_get_tx_interval(ctx.get()), 1000);
    EXPECT_EQ(rec().tx_running, 0u);

    // the flag stays up after a stop, so a new start arms nothing until an initial state
    fake_tci_req_bsm_tx(d, 0, 100000, 0x20);
    // The getter call above has lowered the flag, so this start does arm a tick. The stop after it
    // cancels that tick and leaves the flag up, which is why the third start arms nothing and the
    // cancel below finds 0.
    request(d);
    fake_tci_req_bsm_tx(d, 1, 0, 0);
    request(d);
    fake_tci_req_bsm_tx(d, 0, 100000, 0x20);
    request(d);
    EXPECT_EQ(eloop_cancel_timeout(tick, nullptr, ctx.get()), 0);

    // The flags are raised by hand so that the initial state has something to clear; the sum
    // checked below is 0 only if all five are down.
    rec().bsm_rx = rec().pos_set = rec().sec_test = rec().bsm_fields_received = 1;
    uint32_t session = ctx->coc_session_id;
    fake_tci_req_initial_state(d);
    request(d);
    EXPECT_EQ(ctx->coc_session_id, session + 1);
    EXPECT_EQ(rec().tx_running + rec().bsm_rx + rec().pos_set + rec().sec_test + rec().bsm_fields_received, 0u);
    fake_tci_req_bsm_tx(d, 0, 2000000, 0x20);
    request(d);
    // The initial state lowered tx_running, so this start armed a tick again and the cancel finds
    // exactly one.
    EXPECT_EQ(eloop_cancel_timeout(tick, nullptr, ctx.get()), 1);

    fake_tci_req_bsm_tx(d, 7, 0, 0);
    request(d);
    EXPECT_TRUE(log.has("Invalid req type\n"));
}

// With the transmit side's tick and phase restart wired in at start, a stop and an initial state
// make the next start begin a new phase of ticks.
TEST_F(CocTci, StopAndInitialStateRestartThePhaseOfTheWiredTicks)
{
    // Replaces the fixture's own tick with the real transmit callback, so from here on timers must
    // be cancelled under bsmd_tx_timeout.
    facility_register_entry_points(ctx.get());
    EXPECT_EQ(rec().tx_timeout, bsmd_tx_timeout);
    fake_tci_req_bsm_tx(d, 0, 100000, 0x20);
    request(d);
    // Any non-zero value would do: it makes the reset to 0 visible. It is set again before the
    // initial state because the stop has already cleared it.
    ctx->next_sched = 1234;
    fake_tci_req_bsm_tx(d, 1, 0, 0);
    request(d);
    EXPECT_EQ(ctx->next_sched, 0u);
    EXPECT_EQ(eloop_cancel_timeout(bsmd_tx_timeout, nullptr, ctx.get()), 0) << "the stop cancelled the tick";

    ctx->next_sched = 1234;
    fake_tci_req_initial_state(d);
    request(d);
    EXPECT_EQ(ctx->next_sched, 0u);
}

// The controller's requests start the transmission: an accepted TX registration starts nothing.
TEST_F(CocTci, AcceptedTxRegistrationStartsNothing)
{
    cfg.BSMTxDataSource = 3;
    cfg.EnableTxRx = FACILITY_TX_BIT | FACILITY_RX_BIT;
    ctx->tx_reg_expected = 1;
    // The callback is called directly with result 0, the accepted case. Both cancels returning 0
    // show that neither the start of transmission nor a tick was scheduled.
    dsmp_tx_register_cb(ctx.get(), 0);
    EXPECT_FALSE(log.has("Received acceptance for TX registration"));
    EXPECT_EQ(eloop_cancel_timeout(bsmd_start_transmit, nullptr, ctx.get()), 0);
    EXPECT_EQ(eloop_cancel_timeout(bsmd_tx_timeout, nullptr, ctx.get()), 0);
}

TEST_F(CocTci, SecurityTransmissionPayloadIsBoundedByTheDatagram)
{
    fake_tci_req_sec_initial_state(d);
    request(d);
    EXPECT_EQ(rec().sec_test, 1u);
    // The security initial state arms the one-shot sign report; sending the indication clears this
    // flag again.
    EXPECT_EQ(rec().sec_tx_ind_pending, 1u);

    std::vector<uint8_t> payload(FAKE_TCI_DGRAM, 0xAB);
    // The declared length is refused when it is zero, when it is far too large, when it is one
    // byte over the 1992 that fit, and when the datagram is shorter than it claims: 100 bytes sent
    // leave 76 after the 24-byte header, not the 100 declared.
    struct Case {
        uint32_t declared;
        size_t sent; // datagram bytes
    } bad[] = {{0, FAKE_TCI_DGRAM}, {10241, FAKE_TCI_DGRAM}, {1993, FAKE_TCI_DGRAM}, {100, 100}};
    for (const auto &c : bad) {
        fake_tci_req_sec_tx(d, 2, 100000, 0, 2, payload.data(), payload.size(), c.declared);
        request(d, c.sent);
        EXPECT_EQ(rec().tx_running, 0u) << c.declared;
        EXPECT_EQ(rec().spdu_len, 0u) << c.declared;
        EXPECT_EQ(ctx->coc_session_state, 0u);
    }

    fake_tci_req_sec_tx(d, 2, 100000, 1, 3, payload.data(), 1992, 1992);
    request(d);
    EXPECT_EQ(rec().spdu_len, 1992u);
    // Index 1991 is the last payload byte, and the zero after it shows that nothing was copied
    // beyond the declared length.
    EXPECT_EQ(rec().spdu[1991], 0xAB);
    EXPECT_EQ(rec().spdu[1992], 0);
    EXPECT_EQ(rec().signer_opt, 1u);
    EXPECT_EQ(rec().aid_sel, 3u);
    EXPECT_EQ(rec().tx_running, 1u);
    EXPECT_EQ(ctx->coc_session_state, 1u);

    // A stop carries no payload: the zero length that is refused for a start is accepted here.
    fake_tci_req_sec_tx(d, 3, 0, 0, 0, nullptr, 0, 0);
    request(d);
    EXPECT_EQ(ctx->coc_session_state, 0u);
    EXPECT_TRUE(log.has("Stop SPDU BSM TX \n"));

    log.clear();
    cfg.Security_Enabled = 0;
    fake_tci_req_sec_tx(d, 2, 100000, 1, 3, payload.data(), 8, 8);
    request(d);
    EXPECT_TRUE(log.has("Security is not enables as nexfac \n"));
    EXPECT_EQ(ctx->coc_session_state, 0u);
}

// Security reception uses the same switch as BSM reception: command 2 turns it on, 3 turns it off,
// and other values such as 4 are logged as wrong.
TEST_F(CocTci, SecurityReceptionAndUnknownTypes)
{
    fake_tci_req_sec_rx(d, 2);
    request(d);
    EXPECT_TRUE(coc_bsm_rx_ind_enabled(ctx.get()));
    fake_tci_req_sec_rx(d, 3);
    request(d);
    EXPECT_FALSE(coc_bsm_rx_ind_enabled(ctx.get()));
    fake_tci_req_sec_rx(d, 4);
    request(d);
    EXPECT_TRUE(log.has("Wrong COC SEC Types\n"));

    fake_tci_req_bsm_tx(d, 0, 0, 0);
    // The type is a little-endian word, so changing its first byte is enough to turn type 2 into
    // 11.
    d[0] = 11; // an indication type as a request
    request(d);
    EXPECT_TRUE(log.has("invalid command given for bsmd_coc_recv_msg\n"));

    log.clear();
    fake_tci_bsm_fields f{};
    f.mask = COC_F_POSITION;
    fake_tci_req_set_bsm_fields(d, &f);
    // The 20 bytes still include the mask that asks for the position, so a handler that trusted
    // the mask without checking the length would store bytes that were not sent.
    request(d, 20); // too short for the fields
    EXPECT_EQ(rec().pos_set, 0u);
}

uint64_t g_now_ms;
// Takes the place of the record's clock, so the log interval can be crossed by setting g_now_ms
// instead of waiting.
uint64_t test_clock()
{
    return g_now_ms;
}

// Datagrams from any sender but the controller are dropped; a flood of them is counted and logged
// at most once per interval with the count so far, and the total at the end, while the
// controller's requests are still served.
TEST_F(CocTci, DatagramsFromOtherSendersAreDropped)
{
    int other = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir / "intruder.sock").c_str());
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // The address is reused: it first named the second sender's own socket for the bind, and from
    // here on it is the daemon's socket, the destination.
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (dir / COC_SRV_SOCK).c_str());
    rec().clock_ms = test_clock;
    g_now_ms = 5000;
    // Each datagram is handled before the next is sent, so the socket's queue cannot fill up and
    // block the sender. The content is a valid security initial state, so the sender is the only
    // ground for dropping it.
    auto intrude = [&](int n) {
        for (int i = 0; i < n; i++) {
            fake_tci_req_sec_initial_state(d);
            ASSERT_EQ(sendto(other, d, sizeof d, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), (ssize_t)sizeof d);
            bsmd_coc_recv_msg(ctx->coc->sock, nullptr, ctx.get());
        }
    };
    const std::string dropped = "Dropped a datagram from a sender other than the COC TCIA";
    intrude(1);
    EXPECT_EQ(rec().sec_test, 0u);
    EXPECT_EQ(ctx->coc_session_id, 0u);
    EXPECT_TRUE(log.has(dropped + " (1 so far)\n"));

    // The first drop is already counted and logged at 5000. The count then goes 1 + 199 + 50 + 1 =
    // 251 when the interval is reached, and 251 + 20 + 1 = 272 at three intervals. One millisecond
    // short of the interval logs nothing, and a logged count includes the datagram that triggered
    // it.
    const struct {
        uint64_t at_ms;
        int datagrams;
        int lines; // logged drop lines so far
        const char *last;
    } steps[] = {
        {5000, 199, 1, nullptr},
        {5000 + COC_FOREIGN_LOG_INTERVAL_MS - 1, 50, 1, nullptr},
        {5000 + COC_FOREIGN_LOG_INTERVAL_MS, 1, 2, " (251 so far)\n"},
        {5000 + COC_FOREIGN_LOG_INTERVAL_MS + 1, 20, 2, nullptr},
        {5000 + 3 * COC_FOREIGN_LOG_INTERVAL_MS, 1, 3, " (272 so far)\n"},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.at_ms);
        g_now_ms = s.at_ms;
        intrude(s.datagrams);
        EXPECT_EQ(log.count(dropped), s.lines);
        if (s.last) {
            EXPECT_EQ(log.last(), dropped + s.last);
        }
    }
    fake_tci_req_sec_initial_state(d);
    request(d);
    EXPECT_EQ(rec().sec_test, 1u) << "the controller is still served";
    EXPECT_EQ(ctx->coc_session_id, 1u);

    // The total is logged at deinit, so the test calls it here. TearDown calls it again, so deinit
    // must bear a second call on the same context.
    coc_tci_sock_deinit(ctx.get());
    EXPECT_TRUE(log.has("Datagrams dropped from senders other than the COC TCIA: 272\n"));
    close(other);
}

TEST_F(CocTci, SecurityIndicationsHaveGivenLayoutsAndNoStaleBytes)
{
    // a large request first fills the shared buffer
    std::vector<uint8_t> payload(1992, 0xEE);
    fake_tci_req_sec_tx(d, 2, 1000, 0, 1, payload.data(), payload.size(), 1992);
    request(d);

    const uint8_t data[3] = {0x01, 0x02, 0x03};
    ASSERT_EQ(coc_send_sec_rx_ind(ctx->coc, -26, 0x20, data, 3), 0);
    ASSERT_EQ(fake_tci_recv(&tci, d, 1000), FAKE_TCI_DGRAM);
    // The signed result -26 is sent in two's complement as e6 ff ff ff. Four words make a 16-byte
    // header, so with three data bytes everything from offset 19 on must be zero and not left over
    // from the 0xEE payload.
    expect_prefix(d, "10000000 e6ffffff 20000000 03000000 010203");
    EXPECT_TRUE(zero_from(d, 19));

    std::vector<uint8_t> big(2500, 0x5A);
    // Data that is too long is cut, not refused: the call still returns 0, and the length field
    // gives the 2000 bytes kept instead of the 2500 passed in.
    ASSERT_EQ(coc_send_sec_rx_ind(ctx->coc, 0, 0x8003, big.data(), big.size()), 0);
    ASSERT_EQ(fake_tci_recv(&tci, d, 1000), FAKE_TCI_DGRAM);
    EXPECT_EQ(fake_tci_u32(d, 12), 2000u); // cut to the indication's room
    EXPECT_EQ(d[16 + 1999], 0x5A);

    // Raised by hand, as no security initial state was requested in this test; the check below
    // needs it up to show that sending the indication lowers it.
    rec().sec_tx_ind_pending = 1;
    ASSERT_EQ(coc_send_sec_tx_ind(ctx->coc, 0, 0x01020304), 0);
    ASSERT_EQ(fake_tci_recv(&tci, d, 1000), FAKE_TCI_DGRAM);
    expect_prefix(d, "11000000 00000000 04030201");
    EXPECT_TRUE(zero_from(d, 12));
    EXPECT_EQ(rec().sec_tx_ind_pending, 0u);

    // no controller listening: the security indications report the failure
    fake_tci_close(&tci);
    EXPECT_EQ(coc_send_sec_tx_ind(ctx->coc, 0, 0), -1);
    EXPECT_TRUE(log.has("failed to send secured tx indication to the COC TCIA\n"));
}

// The test-control socket's name is taken over only from a stale socket of nexfac's own user;
// anything else there (nexfac's run folder defaults to the shared /tmp) is refused with a line that
// names it and left as it is. The controller reaches a socket taken over, and at the end the name
// goes only while it still holds nexfac's socket.
TEST(CocTciSocket, TakesOverOnlyAStaleSocketOfItsOwn)
{
    ASSERT_EQ(eloop_init(), 0);
    LogCapture log;
    facility_config cfg{};
    for (const auto &r : v2x_test::taken_names()) {
        SCOPED_TRACE(r.what);
        // Some cases can be set up only by root and are skipped for other users.
        if (r.root && geteuid() != 0)
            continue;
        v2x_test::TempDir dir("coc_tci");
        ASSERT_TRUE(v2x_test::open_to_others_as_root(dir.path()));
        const std::string srv = dir / COC_SRV_SOCK;
        v2x_test::TakenNamePlant plant(r.kind, srv, SOCK_DGRAM);
        ASSERT_TRUE(plant.made());
        // The two lstat results are compared to tell whether the entry at the name is still the
        // same file after the attempt.
        struct stat before {}, after {};
        ASSERT_EQ(lstat(srv.c_str(), &before), 0);
        auto ctx = std::make_unique<bsmd_ctx>();
        ctx->config = &cfg;
        std::snprintf(ctx->run_dir, sizeof ctx->run_dir, "%s", dir.path().c_str());
        log.clear();
        const int rc = coc_tci_sock_init(ctx.get());
        ASSERT_EQ(lstat(srv.c_str(), &after), 0);
        // A case without an expected refusal text is the one where the name may be taken over; in
        // the others that text must end the logged line.
        if (!r.said) {
            ASSERT_EQ(rc, 0);
            EXPECT_TRUE(S_ISSOCK(after.st_mode));
            EXPECT_EQ(after.st_uid, geteuid());
            EXPECT_EQ(after.st_mode & 0777, 0600u);
            fake_tci tci;
            ASSERT_EQ(fake_tci_open(&tci, dir.path().c_str()), 0);
            uint8_t d[FAKE_TCI_DGRAM];
            fake_tci_req_sec_initial_state(d);
            // A request sent by name and then handled shows that the name now leads to the new
            // socket and not to the stale one.
            ASSERT_EQ(fake_tci_send(&tci, d, sizeof d), 0);
            bsmd_coc_recv_msg(ctx->coc->sock, nullptr, ctx.get());
            EXPECT_EQ(ctx->coc->sec_test, 1u);
            fake_tci_close(&tci);
            coc_tci_sock_deinit(ctx.get());
            EXPECT_NE(lstat(srv.c_str(), &after), 0) << "its own name goes at the end";
        } else {
            EXPECT_EQ(rc, -1);
            // A refused init leaves no record behind, so this branch has nothing to deinit.
            EXPECT_EQ(ctx->coc, nullptr);
            const std::string want = "Failed to open the test-control socket " + srv + ": " + srv + " " + r.said;
            EXPECT_EQ(log.count(want), 1) << want;
            EXPECT_TRUE(v2x_test::same_file(before, after));
        }
    }
    eloop_destroy();
}

TEST_F(CocTci, TheEndLeavesANameThatIsNoLongerItsOwn)
{
    const std::string srv = dir / COC_SRV_SOCK;
    // Renaming leaves the daemon's socket open but frees its name, and a different socket is then
    // bound there. Deinit must compare what the name holds with its own socket before removing it,
    // or it would delete the other one.
    ASSERT_EQ(rename(srv.c_str(), (dir / "moved.sock").c_str()), 0);
    const int other = v2x_test::socket_at(srv, SOCK_DGRAM);
    ASSERT_GE(other, 0);
    struct stat before {}, after {};
    ASSERT_EQ(lstat(srv.c_str(), &before), 0);
    coc_tci_sock_deinit(ctx.get());
    ASSERT_EQ(lstat(srv.c_str(), &after), 0);
    EXPECT_TRUE(v2x_test::same_file(before, after));
    close(other);
}

} // namespace
