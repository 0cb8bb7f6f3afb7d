// A context with the default configuration and a captured log, for the unit tests of
// the congestion-control, remote-vehicle and radio-measurement code.
#pragma once

#include "bsmd.h"
#include "dcc.h"
#include "rv_list.h"
#include "qv2x_log.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fac_test {

inline std::vector<std::string> &log_lines()
{
    static std::vector<std::string> lines;
    return lines;
}

inline void capture(int, int, const char *text, void *)
{
    log_lines().push_back(text);
}

// The clocks as the scheduler read them when it took an SPS grant (from its log line), in ms: a
// test judges the tick from these, not from its own reads, which a busy machine may delay.
struct GrantReading {
    uint64_t grant = 0, wall = 0, mono = 0;
    int64_t lead() const { return static_cast<int64_t>(grant) - static_cast<int64_t>(wall); }
};

inline std::optional<GrantReading> grant_reading(const std::vector<std::string> &lines)
{
    std::optional<GrantReading> last;
    for (const auto &l : lines) {
        GrantReading r;
        if (sscanf(l.c_str(), "OTA grant %" SCNu64 " cur_time %" SCNu64 " cur_time_m %" SCNu64, &r.grant, &r.wall,
                   &r.mono) == 3)
            last = r;
    }
    return last;
}

inline bool logged(const std::string &text)
{
    for (const auto &l : log_lines())
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

class Facility : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&cfg_, 0, sizeof cfg_);
        v2x_test::write_file(dir_ / "v2vi_obe.cn.conf", "");
        ASSERT_EQ(facility_config_read((dir_ / "v2vi_obe.cn.conf").c_str(), &cfg_), 0);
        cfg_.CongestionAlg = 1;
        cfg_.BSMTxDataSource = 1;
        memset(&ctx_, 0, sizeof ctx_);
        ctx_.config = &cfg_;
        log_lines().clear();
        qv2x_init_log(nullptr, 0, "test");
        qv2x_setloglevel(7);
        qv2x_log_set_hook(capture, nullptr);
    }
    void TearDown() override
    {
        rv_list_free(&ctx_);
        qv2x_log_set_hook(nullptr, nullptr);
        facility_config_free(&cfg_);
    }
    v2x_test::TempDir dir_{"facility_fixture"};
    facility_config cfg_;
    bsmd_ctx ctx_;
};

} // namespace fac_test
