/*
 * Registers three module rows, collects through the hook what passes the filter at levels 3 and 7,
 * and checks the texts afterwards. The hook writes into a local vector, so it is taken out before
 * that vector goes away.
 */
#include "qv2x_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Captured {
    int module, level;
    std::string text;
};

void capture(int module, int level, const char *text, void *user)
{
    static_cast<std::vector<Captured> *>(user)->push_back({module, level, text});
}

TEST(QvLog, LevelAndModuleFilterReachTheHook)
{
    static_assert(sizeof(qv2x_log_module) == 56, "module rows are 56 bytes");
    const qv2x_log_module table[] = {{0, "NEXFACILITY:BSM_TX", {0, 0, 1, 0}}, {7, "NEXFACILITY:INIT", {0, 0, 1, 0}},
                                     {8, "OFF", {0, 0, 0, 0}}};
    ASSERT_EQ(qv2x_init_log(table, 3, "nexfac"), 0);
    std::vector<Captured> got;
    qv2x_log_set_hook(capture, &got);
    qv2x_setloglevel(3);
    qv2x_logmsg(7, 2, "version %s\n", "x");
    qv2x_logmsg(7, 6, "hidden at level 3\n");
    qv2x_logmsg(8, 1, "module switched off\n");
    qv2x_setloglevel(7);
    qv2x_logmsg(0, 7, "count %u\n", 5u);
    // A level beyond the range is clamped, so 99 reads back as 7.
    qv2x_setloglevel(99);
    EXPECT_EQ(qv2x_getloglevel(), 7);
    qv2x_log_set_hook(nullptr, nullptr);
    qv2x_deinit_log();

    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].module, 7);
    EXPECT_EQ(got[0].level, 2);
    EXPECT_EQ(got[0].text, "version x\n");
    EXPECT_EQ(got[1].text, "count 5\n");
    // One row is announced but none is given, which must fail.
    EXPECT_EQ(qv2x_init_log(nullptr, 1, "x"), -1);
}

} // namespace
