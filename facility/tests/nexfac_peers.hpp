// Fixture of the tests that run nexfac as a process: a private run and configuration directory,
// the fake network-layer daemon and management server, and a codec context for the frames.
#ifndef FACILITY_NEXFAC_PEERS_HPP
#define FACILITY_NEXFAC_PEERS_HPP

#include "fake_dsmpd.h"
#include "fake_mgmtsrv.h"
#include "frame_text.hpp"
#include "nexfac_run.hpp"
#include "oss_api.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace v2x_test {

class NexfacPeersTest : public ::testing::Test {
protected:
    explicit NexfacPeersTest(const char *name) : tmp_(name) {}

    void SetUp() override
    {
        run_ = tmp_ / "run";
        cfg_ = tmp_ / "cfg";
        ASSERT_EQ(mkdir(run_.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(cfg_.c_str(), 0700), 0);
        dsmpd_ = fake_dsmpd_start(run_.c_str(), 0);
        mgmt_ = fake_mgmtsrv_start(run_.c_str(), "qv2x_mgmt_srv.sock", "nex_fac_srv.sock", 0);
        ASSERT_NE(dsmpd_, nullptr);
        ASSERT_NE(mgmt_, nullptr);
        ASSERT_EQ(ossinit(&world_, &varna), 0);
    }
    void TearDown() override
    {
        stop(nexfac_);
        stop(pvdpd_);
        fake_mgmtsrv_stop(mgmt_);
        fake_dsmpd_stop(dsmpd_);
        ossterm(&world_);
    }

    std::string err_text() const
    {
        std::ifstream f(tmp_ / "nexfac.err");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    TempDir tmp_;
    std::string run_, cfg_;
    fake_dsmpd *dsmpd_ = nullptr;
    fake_mgmtsrv *mgmt_ = nullptr;
    pid_t pvdpd_ = -1, nexfac_ = -1;
    OssGlobal world_{};
};

} // namespace v2x_test

#endif
