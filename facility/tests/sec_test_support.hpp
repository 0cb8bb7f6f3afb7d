// A facility context wired to the fake network-layer and security daemons in a private run
// directory, for in-process tests of signing and reception.
#ifndef FACILITY_SEC_TEST_SUPPORT_HPP
#define FACILITY_SEC_TEST_SUPPORT_HPP

#include "bsmd.h"
#include "bsm_tx.h"
#include "eloop.h"
#include "facility_rx.h"
#include "facility_dsmp.h"
#include "facility_sec.h"
#include "fake_dsmpd.h"
#include "fake_secd.h"
#include "msg_ctx.h"
#include "oss_api.h"
#include "qv2x_log.h"
#include "sec_sign.h"
#include "sec_signer.h"
#include "test_support.hpp"
#include "tsm_v2x_secif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <string>
#include <vector>

namespace sec_test {

// Builds the in-process surroundings for signing and reception tests: a facility context, a log
// capture and two fake daemons that share one temporary run directory. Hex text becomes bytes two
// digits at a time, an odd last digit being dropped. A test that needs signing calls secure()
// first, which waits for both security connections. The fixture does not run the event loop, so
// sockets are polled and served from inside the waiting helpers, and captured log lines show when
// an answer has been handled.
inline std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A vector of the test data: vectors/<set>/<name>.hex
inline std::vector<uint8_t> vector_bytes(const std::string &set, const std::string &name)
{
    // A file that cannot be opened leaves hex empty, so the caller gets an empty vector and no
    // error.
    std::ifstream in(v2x_test::testdata_dir() + "/vectors/" + set + "/" + name + ".hex");
    std::string hex;
    in >> hex;
    return from_hex(hex);
}

class Facility : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(eloop_init(), 0);
        qv2x_init_log(nullptr, 0, "test");
        qv2x_setloglevel(7);
        // Hooked in before the configuration is read, so messages from the rest of the setup are
        // kept too.
        qv2x_log_set_hook(capture, this);
        memset(&cfg_, 0, sizeof cfg_);
        // a private copy of the shipped file: the clone's own folders may be open to its group
        v2x_test::copy_file(NEXFAC_DEFAULT_CONF, dir_ / "v2vi_obe.cn.conf");
        ASSERT_EQ(facility_config_read((dir_ / "v2vi_obe.cn.conf").c_str(), &cfg_), 0);
        memset(&ctx_, 0, sizeof ctx_);
        ctx_.config = &cfg_;
        // Descriptor 0 is a valid one, so the zeroed field has to be set to -1 to mean no lock.
        ctx_.lock_fd = -1;
        // In any other state bsm_tx drops the BSM after filling it.
        ctx_.mgmt.mgmt_state = MGMT_STATE_OPERATIONAL;
        // The daemons and the network-layer client meet in this directory, so it must be set
        // before they start.
        snprintf(ctx_.run_dir, sizeof ctx_.run_dir, "%s", dir_.path().c_str());
        dsmpd_ = fake_dsmpd_start(ctx_.run_dir, 0);
        secd_ = fake_secd_start(ctx_.run_dir);
        ASSERT_NE(dsmpd_, nullptr);
        ASSERT_NE(secd_, nullptr);
        ASSERT_EQ(qv2x_cn_nw_open(&ctx_.dsmp_handle, ctx_.run_dir), 0);
        ASSERT_NE(facility_oss_init(&ctx_), nullptr);
        ctx_.bsm_aid = cfg_.BSM_AID;
        ctx_.bsm_event_aid = cfg_.BSM_EVENT_AID;
        memset(ctx_.temp_id, 0xAB, sizeof ctx_.temp_id);
    }
    void TearDown() override
    {
        facility_sec_deinit(&ctx_);
        qv2x_cn_nw_close(ctx_.dsmp_handle);
        facility_oss_term(&ctx_);
        facility_config_free(&cfg_);
        fake_secd_stop(secd_);
        fake_dsmpd_stop(dsmpd_);
        eloop_destroy();
        // The hook holds a pointer to this fixture, so it must be gone before the object is.
        qv2x_log_set_hook(nullptr, nullptr);
    }
    static void capture(int, int, const char *text, void *self)
    {
        static_cast<Facility *>(self)->logged_.push_back(text);
    }
    bool said(const std::string &text) const
    {
        for (const auto &l : logged_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    void secure()
    {
        cfg_.Security_Enabled = 1;
        ASSERT_EQ(facility_sec_init(&ctx_), 0);
        // One connection signs and the other verifies; both must be up before the init answer is
        // pumped in.
        ASSERT_TRUE(v2x_test::wait_for([&] { return fake_secd_connections(secd_) == 2; }));
        pump_until([&] { return said(" init response code of 0"); });
    }
    static bool readable(int fd)
    {
        // The zero timeout makes this a check without waiting. A hang-up or error also counts as
        // readable, so the receive handler gets to see it.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // Serves both security connections until cond holds (or five seconds pass).
    template <class Cond> bool pump_until(Cond cond)
    {
        return v2x_test::wait_for([&] {
            // The handles are read afresh on each pass and null ones skipped. The condition is
            // tested after serving, so an answer handled in this pass already counts.
            for (void *h : {ctx_.sec_sign_handle, ctx_.sec_verify_handle})
                if (h && readable(tsm_v2x_secif_getsock(h)))
                    sec_daemon_recv(tsm_v2x_secif_getsock(h), nullptr, &ctx_);
            return cond();
        });
    }
    // Injects a frame at the fake network-layer daemon and reads it in.
    void receive(uint32_t aid, const std::vector<uint8_t> &payload)
    {
        // Taken before the injection, so the wait ends on a frame counted after this point.
        uint64_t before = ctx_.mgmt.stats.rx_frames;
        ASSERT_EQ(fake_dsmpd_inject(dsmpd_, aid, 5, 0, payload.data(), static_cast<uint32_t>(payload.size())), 1);
        ASSERT_TRUE(v2x_test::wait_for([&] {
            if (readable(ctx_.dsmp_handle))
                dsmp_sock_recv(ctx_.dsmp_handle, nullptr, &ctx_);
            return ctx_.mgmt.stats.rx_frames > before;
        }));
    }
    int free_nodes(void *h) const { return tsm_v2x_secif_free_nodes(h); }

    v2x_test::TempDir dir_;
    facility_config cfg_;
    bsmd_ctx ctx_;
    fake_dsmpd *dsmpd_ = nullptr;
    fake_secd *secd_ = nullptr;
    std::vector<std::string> logged_;
};

} // namespace sec_test

#endif
