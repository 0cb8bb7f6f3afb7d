/*
 * Checks the configuration reader end to end: each test writes text to a temporary file, parses it
 * into a record through one key table, then inspects the result code, the record and the thread's
 * error text. The fixture owns the folder, the record and the final release of its texts. A test
 * that parses a second time calls conffile_free in between, because the reader overwrites text
 * pointers without freeing them.
 */
#include "conffile.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Has one field for each value type, plus a second real that stays "not configured" by default.
struct rec {
    int32_t count;
    uint32_t prio;
    double offset_m;
    char *name;
    char *addr;
    uint32_t aid;
    double unset_m;
};

// The ranges are small so that the tests can sit on their limits: Count 1 to 1000, Prio 0 to 7.
// The Aid limit 4026531839 is 0xEFFFFFFF.
const conf_key kTable[] = {
    CONF_KEY("Count", CONF_TYPE_INT, offsetof(rec, count), 100, 1, 1000, 0, nullptr),
    CONF_KEY("Prio", CONF_TYPE_UINT, offsetof(rec, prio), 5, 0, 7, 0, nullptr),
    CONF_KEY("Offset_m", CONF_TYPE_REAL, offsetof(rec, offset_m), -3.92, -4, -1, 0, nullptr),
    CONF_KEY("Name", CONF_TYPE_TEXT, offsetof(rec, name), 0, 0, 0, 0, "23SKSY16"),
    CONF_KEY("Addr", CONF_TYPE_IPV4, offsetof(rec, addr), 0, 0, 0, 0, nullptr),
    CONF_KEY("Aid", CONF_TYPE_AID, offsetof(rec, aid), 4026531839.0, 0, 4026531839.0, 0, nullptr),
    // a default outside its range marks "not configured" and must still be stored
    CONF_KEY("Unset_m", CONF_TYPE_REAL, offsetof(rec, unset_m), -100, -32.8, 32.8, 1, nullptr),
    CONF_KEY_END,
};

// The record starts as garbage and TearDown frees it, so every test has to parse at least once;
// the defaults set by that parse are what make the text pointers valid to free.
class Conffile : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&r_, 0x5a, sizeof r_); // garbage, as in a caller's uninitialised record
    }
    void TearDown() override { conffile_free(kTable, &r_); }
    int parse(const std::string &text, int flags = CONFFILE_STRICT)
    {
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before the parse opens it. Binary mode keeps CR LF and NUL bytes as
        // given.
        std::ofstream(path_, std::ios::binary) << text;
        return conffile_parse(path_.c_str(), kTable, &r_, flags);
    }
    // Must stay above path_, whose initialiser uses it; members are initialised in order of
    // declaration.
    v2x_test::TempDir dir_{"conffile_test"};
    std::string path_ = dir_ / "test.conf";
    rec r_;
};

TEST_F(Conffile, EmptyFileGivesDefaults)
{
    ASSERT_EQ(parse("# nothing set\n\n   \n"), CONFFILE_OK) << conffile_last_error();
    EXPECT_EQ(r_.count, 100);
    EXPECT_EQ(r_.prio, 5u);
    EXPECT_DOUBLE_EQ(r_.offset_m, -3.92);
    ASSERT_NE(r_.name, nullptr);
    EXPECT_STREQ(r_.name, "23SKSY16");
    // A text key without a default must read as NULL, which also replaces the 0x5a garbage that
    // TearDown would otherwise free.
    EXPECT_EQ(r_.addr, nullptr);
    EXPECT_EQ(r_.aid, 0xEFFFFFFFu);
    EXPECT_DOUBLE_EQ(r_.unset_m, -100);
    EXPECT_STREQ(conffile_last_error(), "");
}

TEST_F(Conffile, ValuesOfEveryType)
{
    // Starts with a UTF-8 byte order mark and ends its first line in CR LF, neither of which may
    // become part of a key or value. 0x3e8 is 1000, so Count, Prio, Aid and Unset_m all sit
    // exactly on their maximum and prove the ranges inclusive.
    ASSERT_EQ(parse("\xEF\xBB\xBF"
                    "Count = 0x3e8\r\n"
                    "  Prio=7   # highest\n"
                    "Offset_m = -1.5e0\n"
                    "Name = \"with # and  blanks\"  # comment\n"
                    "Addr = 192.168.1.20\n"
                    "Aid = 0xEFFFFFFF\n"
                    "Unset_m = 32.8\n"),
              CONFFILE_OK)
        << conffile_last_error();
    EXPECT_EQ(r_.count, 1000);
    EXPECT_EQ(r_.prio, 7u);
    EXPECT_DOUBLE_EQ(r_.offset_m, -1.5);
    EXPECT_STREQ(r_.name, "with # and  blanks");
    EXPECT_STREQ(r_.addr, "192.168.1.20");
    EXPECT_EQ(r_.aid, 4026531839u);
    EXPECT_DOUBLE_EQ(r_.unset_m, 32.8);
}

TEST_F(Conffile, HashInsideAWordIsKept)
{
    ASSERT_EQ(parse("Name = a#b\nCount = 1\n"), CONFFILE_OK) << conffile_last_error();
    EXPECT_STREQ(r_.name, "a#b");
    conffile_free(kTable, &r_);
    // A text key may be given empty and then yields "", not its default; the same input for a
    // number is a malformed value.
    ASSERT_EQ(parse("Name =\n"), CONFFILE_OK) << conffile_last_error();
    EXPECT_STREQ(r_.name, "");
}

struct BadCase {
    const char *text;
    int code;
    const char *in_error; // the key (or what is wrong) must be named
};

// Separates malformed from out of range. 99999999999 and 4294967296 (2 to the power 32) do not fit
// the field's type, yet count as range errors, while -1 for an unsigned key and 1e999 for a real
// count as malformed.
TEST_F(Conffile, BadValuesFailNamingTheKey)
{
    const BadCase cases[] = {
        {"Count = 0\n", CONFFILE_E_RANGE, "Count"},
        {"Count = 1001\n", CONFFILE_E_RANGE, "Count"},
        {"Count = 99999999999\n", CONFFILE_E_RANGE, "Count"},
        {"Count = 12abc\n", CONFFILE_E_VALUE, "Count"},
        {"Count = 1.5\n", CONFFILE_E_VALUE, "Count"},
        {"Count =\n", CONFFILE_E_VALUE, "Count"},
        {"Count = 0x\n", CONFFILE_E_VALUE, "Count"},
        {"Prio = 8\n", CONFFILE_E_RANGE, "Prio"},
        {"Prio = -1\n", CONFFILE_E_VALUE, "Prio"},
        {"Prio = 4294967296\n", CONFFILE_E_RANGE, "Prio"},
        {"Offset_m = -0.5\n", CONFFILE_E_RANGE, "Offset_m"},
        {"Offset_m = nan\n", CONFFILE_E_VALUE, "Offset_m"},
        {"Offset_m = 1e999\n", CONFFILE_E_VALUE, "Offset_m"},
        {"Offset_m = -2 m\n", CONFFILE_E_VALUE, "Offset_m"},
        {"Addr = 300.1.1.1\n", CONFFILE_E_VALUE, "Addr"},
        {"Addr = localhost\n", CONFFILE_E_VALUE, "Addr"},
        {"Aid = 0xF0000000\n", CONFFILE_E_RANGE, "Aid"},
        {"Name = \"open\n", CONFFILE_E_SYNTAX, "Name"},
        {"Name = \"a\" b\n", CONFFILE_E_SYNTAX, "Name"},
        {"Count 5\n", CONFFILE_E_SYNTAX, ":1:"},
        {" = 5\n", CONFFILE_E_SYNTAX, "empty key"},
        {"Colour = red\n", CONFFILE_E_UNKNOWN, "Colour"},
        {"Prio = 1\nPrio = 2\n", CONFFILE_E_DUP, "Prio"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.text), c.code);
        EXPECT_NE(std::string(conffile_last_error()).find(c.in_error), std::string::npos) << conffile_last_error();
        // Releases the texts this case left behind, the default Name included, before the next
        // parse overwrites the pointers.
        conffile_free(kTable, &r_);
    }
}

TEST_F(Conffile, ErrorNamesLineAfterGoodLines)
{
    EXPECT_EQ(parse("# header\nCount = 5\nTxPower = 1\n"), CONFFILE_E_UNKNOWN);
    EXPECT_NE(std::string(conffile_last_error()).find("test.conf:3: unknown key 'TxPower'"), std::string::npos)
        << conffile_last_error();
}

TEST_F(Conffile, FailureLeavesTextsFreeable)
{
    // the text set before the failing line must be released by conffile_free (ASan checks the leak)
    EXPECT_EQ(parse("Name = abc\nAddr = 10.0.0.1\nCount = x\n"), CONFFILE_E_VALUE);
    conffile_free(kTable, &r_);
    EXPECT_EQ(r_.name, nullptr);
    EXPECT_EQ(r_.addr, nullptr);
    conffile_free(kTable, &r_); // second free is harmless
}

TEST_F(Conffile, LenientModeSkipsUnknownAndTakesLastDuplicate)
{
    // The record holds a single pointer for Name, so conffile_free can only reach "b"; "a" has to
    // be released during the parse.
    ASSERT_EQ(parse("Colour = red\nName = a\nName = b\n", 0), CONFFILE_OK) << conffile_last_error();
    EXPECT_STREQ(r_.name, "b");
}

// Defaults are stored before the file is opened, so the record is complete and freeable even when
// the open fails.
TEST_F(Conffile, MissingFileFailsWithDefaultsSet)
{
    EXPECT_EQ(conffile_parse((dir_ / "absent.conf").c_str(), kTable, &r_, CONFFILE_STRICT), CONFFILE_E_OPEN);
    EXPECT_NE(std::string(conffile_last_error()).find("absent.conf"), std::string::npos);
    EXPECT_STREQ(r_.name, "23SKSY16");
}

TEST_F(Conffile, OverlongAndNulLinesAreRefused)
{
    EXPECT_EQ(parse("Name = " + std::string(5000, 'x') + "\n"), CONFFILE_E_SYNTAX);
    conffile_free(kTable, &r_);
    // The explicit length 11 keeps the embedded NUL and what follows it; a plain literal would end
    // at "Name = a".
    EXPECT_EQ(parse(std::string("Name = a\0b\n", 11)), CONFFILE_E_SYNTAX);
}

TEST(ConffileArgs, NullArgumentsAndBadTable)
{
    rec r{};
    EXPECT_EQ(conffile_parse(nullptr, kTable, &r, 1), CONFFILE_E_ARG);
    EXPECT_EQ(conffile_parse("/nonexistent", nullptr, &r, 1), CONFFILE_E_ARG);
    // Type 9 is no conf_type. The path does not exist either, so the expected code shows that a
    // bad row is reported ahead of the failed open.
    const conf_key bad[] = {CONF_KEY("X", 9, 0, 0, 0, 0, 0, nullptr), CONF_KEY_END};
    EXPECT_EQ(conffile_parse("/nonexistent", bad, &r, 1), CONFFILE_E_ARG);
    conffile_free(nullptr, &r);
    conffile_free(kTable, nullptr);
}

} // namespace
