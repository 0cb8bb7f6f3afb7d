/*
 * Checks how a settings file becomes a filled record: which files are accepted, what the key table
 * must satisfy, which defaults absent keys get, and which absent keys the mandatory check reports.
 * The fixture's read() writes a text to one path in a temporary folder and parses it into cfg_,
 * which the test then inspects. A successful read leaves allocated strings in the record, so it
 * has to be freed before the next one: read() and TearDown() do that for cfg_, and a test that
 * calls the reader directly does it itself.
 */
#include "fifo_release.hpp"
#include "bsmd.h"
#include "facility_config.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>

namespace {

class Config : public ::testing::Test {
protected:
    // read() and TearDown() free the record even if nothing has filled it yet, so its string
    // pointers must start out null.
    void SetUp() override { memset(&cfg_, 0, sizeof cfg_); }
    void TearDown() override { facility_config_free(&cfg_); }
    // Returns the reader's result, 0 on success. Freeing first lets one test call it repeatedly
    // without leaking the strings of the previous text.
    int read(const std::string &text)
    {
        facility_config_free(&cfg_);
        v2x_test::write_file(path_, text);
        return facility_config_read(path_.c_str(), &cfg_);
    }
    v2x_test::TempDir dir_{"facility_config_test"};
    std::string path_ = dir_ / "v2vi_obe.cn.conf";
    facility_config cfg_;
};

// The settings are read only from a file others cannot change, and a FIFO at its name is
// refused rather than waited on.
TEST_F(Config, ReadOnlyWhereOthersCannotChangeItAndWithoutWaiting)
{
    const std::string real = dir_ / "real.conf";
    v2x_test::write_file(real, "BSMTxInterval_ms = 100\n");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink(real.c_str(), path_.c_str()), 0); // a link of this user is followed
    EXPECT_EQ(facility_config_read(path_.c_str(), &cfg_), 0) << conffile_last_error();
    facility_config_free(&cfg_);
    // This removes the link and not its target, which frees the name for the files planted below.
    std::remove(path_.c_str());

    // Each row plants one unacceptable file at path_ and gives the text its error must contain.
    // The open mode is set by chmod after writing, because the umask could strip the group and
    // other bits from a mode given at creation.
    const struct {
        const char *what;
        std::function<void()> plant;
        const char *said;
    } rows[] = {
        {"open to others", [&] { v2x_test::write_file(path_, "BSMTxInterval_ms = 100\n"); chmod(path_.c_str(), 0666); },
         "written by group or others"},
        {"fifo", [&] { mkfifo(path_.c_str(), 0600); }, "no regular file"},
    };
    for (const auto &r : rows) {
        // mkfifo fails on a name that exists, so the previous row's file has to go first.
        std::remove(path_.c_str());
        r.plant();
        int rc = 0;
        // Opening a FIFO for reading normally blocks until a writer appears, so the call runs
        // inside a helper that tells whether it had to be released. rc starts at 0, the success
        // value, so a call that never set it fails the check below.
        const bool released = read_had_to_be_released(path_, [&] { rc = facility_config_read(path_.c_str(), &cfg_); });
        EXPECT_FALSE(released) << r.what << ": waited on it";
        EXPECT_NE(rc, 0) << r.what;
        EXPECT_NE(std::string(conffile_last_error()).find(r.said), std::string::npos)
            << r.what << ": " << conffile_last_error();
    }
}

TEST_F(Config, TableHasOneRowPerFieldInRecordOrder)
{
    std::set<std::string> names;
    uint32_t prev = 0;
    int dcc = 0;
    for (int i = 0; i < FACILITY_CONFIG_KEYS; i++) {
        const conf_key &k = facility_config_keys[i];
        ASSERT_NE(k.name, nullptr) << i;
        EXPECT_TRUE(names.insert(k.name).second) << k.name;
        // The first row is exempt because its offset may be 0, which is not greater than the
        // initial prev.
        if (i > 0) {
            EXPECT_GT(k.offset, prev) << k.name;
        }
        prev = k.offset;
        EXPECT_EQ(k.unset[0], -1);
        dcc += k.aux == 1.0;
        // a default outside its range must only mark "not configured" keys
        bool text = k.type == CONF_TYPE_TEXT || k.type == CONF_TYPE_IPV4;
        // Text and address rows have no numeric range to compare. Logfilesize shows what the
        // exception means: an absent key gives 0, yet writing "Logfilesize = 0" is refused, so 0
        // can only mean that the key was not set.
        if (!text && (k.def < k.min || k.def > k.max)) {
            EXPECT_TRUE(std::set<std::string>({"AntAdjX_m", "AntAdjY_m", "AntAdjZ_m", "VehicleWidth",
                                               "VehicleLength", "VehicleHeight", "Logfilesize"})
                            .count(k.name))
                << k.name;
        }
    }
    // The table holds one row more than FACILITY_CONFIG_KEYS, and its null name marks the end.
    EXPECT_EQ(facility_config_keys[FACILITY_CONFIG_KEYS].name, nullptr);
    EXPECT_EQ(dcc, 11);
    EXPECT_EQ(std::string(facility_config_keys[0].name), "PreRecFileName");
    EXPECT_EQ(std::string(facility_config_keys[FACILITY_CONFIG_KEYS - 1].name), "OssBufferLogEnableFlag");
}

TEST_F(Config, EmptyFileGivesDefaultsAndWidthIsMissing)
{
    // The text is only a comment line, so the values checked below are the defaults of absent
    // keys. The address has none and stays null.
    ASSERT_EQ(read("# nothing\n"), 0) << conffile_last_error();
    EXPECT_STREQ(cfg_.PreRecFileName, "PreRefFile");
    EXPECT_STREQ(cfg_.TempId, "23SKSY16");
    EXPECT_STREQ(cfg_.Heading_file_path, "/data/tesmar/persistent/heading.bin");
    EXPECT_EQ(cfg_.FacilityFwdServerIPAddress, nullptr);
    EXPECT_EQ(cfg_.EnableTxRx, 3);
    EXPECT_EQ(cfg_.V2VIAID, FACILITY_AID_NONE);
    EXPECT_EQ(cfg_.BSM_AID, 111u);
    EXPECT_EQ(cfg_.PPPP, 5u);
    EXPECT_DOUBLE_EQ(cfg_.LongAccelThreshold, -3.92);
    EXPECT_EQ(cfg_.Logfilesize, 0);
    EXPECT_EQ(cfg_.vPERRange, 1000000000);
    EXPECT_DOUBLE_EQ(cfg_.PHSmallDeltaPhi_deg, 1.145916);
    EXPECT_DOUBLE_EQ(cfg_.PPConfLookup_0_5_YawRt, 2.5);
    EXPECT_DOUBLE_EQ(cfg_.PPConfLookup_1_10_Conf, 100);
    EXPECT_DOUBLE_EQ(cfg_.DeltaCBR, 0.0004);
    EXPECT_EQ(cfg_.OssBufferLogEnableFlag, 0);
    EXPECT_EQ(mgmt_check_mandatory_config(&cfg_), 87);
}

TEST_F(Config, MandatoryChecksInOrder)
{
    const std::string dims = "VehicleWidth = 1.8\nVehicleLength = 4.5\n";
    // The rows add one setting at a time, so the code returned names the first one still missing:
    // width 87, length 88, height 92, then the X, Y and Z offsets 89, 90 and 91. The last row
    // shows that a height of 0 counts as configured.
    const struct {
        std::string text;
        int code;
    } cases[] = {
        {"VehicleLength = 4\n", 87},
        {"VehicleWidth = 1.8\n", 88},
        {dims, 92}, // height is tested before the antenna offsets
        {dims + "VehicleHeight = 1.5\n", 89},
        {dims + "VehicleHeight = 1.5\nAntAdjX_m = 0\n", 90},
        {dims + "VehicleHeight = 1.5\nAntAdjX_m = 0\nAntAdjY_m = 0\n", 91},
        {dims + "VehicleHeight = 1.5\nAntAdjX_m = 0\nAntAdjY_m = 0\nAntAdjZ_m = -32.8\n", 0},
        {dims + "VehicleHeight = 0\nAntAdjX_m = -32.8\nAntAdjY_m = 32.8\nAntAdjZ_m = 0\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Nothing carries over between rows: the second still gets 88 for the missing length
        // although the first had set it.
        ASSERT_EQ(read(c.text), 0) << conffile_last_error();
        EXPECT_EQ(mgmt_check_mandatory_config(&cfg_), c.code);
    }
}

TEST_F(Config, RangesAndTableFixes)
{
    // lookup rows accept what their defaults span, the rest stays strict
    EXPECT_EQ(read("PPConfLookup_1_3_Conf = 55\nPPConfLookup_0_9_YawRt = 0.25\n"), 0) << conffile_last_error();
    EXPECT_DOUBLE_EQ(cfg_.PPConfLookup_1_3_Conf, 55);
    // One bad line fails the whole read, whether its value lies just past a limit (101 where 100
    // is a valid default), is no IPv4 address, or belongs to an unknown key.
    const char *bad[] = {"PPConfLookup_1_3_Conf = 101\n", "PPConfLookup_0_0_YawRt = 26\n", "AntAdjZ_m = 0.1\n",
                         "TxPower = 34\n",                "BSM_AID = 0xF0000000\n",       "Logfilesize = 0\n",
                         "FacilityFwdServerIPAddress = example\n", "PPPathIsStraight_m = 3000\n",
                         "Unknown_Key = 1\n"};
    for (const char *b : bad) {
        EXPECT_NE(read(b), 0) << b;
        // the failed read left nothing to free
        EXPECT_EQ(cfg_.TempId, nullptr) << b;
    }
    // The record is usable again right after the failed reads, and a number may be given in
    // hexadecimal.
    EXPECT_EQ(read("FacilityFwdServerIPAddress = 127.0.0.1\nBSM_AID = 0x20\nDebug_Loglevel = 7\n"), 0);
    EXPECT_STREQ(cfg_.FacilityFwdServerIPAddress, "127.0.0.1");
    EXPECT_EQ(cfg_.BSM_AID, 0x20u);
}

TEST_F(Config, ShippedDefaultFileIsComplete)
{
    // TearDown() frees only cfg_, so this local record is freed at the end of the test.
    facility_config cfg{};
    // a private copy: the clone's own folders may be open to its group
    v2x_test::copy_file(NEXFAC_DEFAULT_CONF, path_);
    ASSERT_EQ(facility_config_read(path_.c_str(), &cfg), 0) << conffile_last_error();
    EXPECT_EQ(mgmt_check_mandatory_config(&cfg), 0);
    EXPECT_EQ(cfg.Security_Enabled, 0);
    facility_config_free(&cfg);
}

} // namespace
