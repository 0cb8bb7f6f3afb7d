// Interop logs (text and CSV tables) and the pre-recorded source's row reading.
#include "bsm_tx.h"
#include "interop_csv.h"
#include "interop_text.h"
#include "log_capture.hpp"
#include "prerec.h"
#include "qv2x_log.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Splits on commas with no regard for quotes, so it suits the logs' plain fields. An empty line
// gives no fields at all, not one empty field.
std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> out;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ','))
        out.push_back(f);
    // getline reports no field after a final comma, so an empty last column has to be added by
    // hand. "a,b," would otherwise come out as two fields instead of three, and the column counts
    // checked below would be one short.
    if (!line.empty() && line.back() == ',')
        out.emplace_back();
    return out;
}

// Returns the lines without their newlines. A file that cannot be opened gives an empty vector,
// which is why callers check the size before they index.
std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

using v2x_test::names_in;

// Gives each test a zeroed configuration and a context that works in a temporary folder of its
// own. The context holds a pointer to `cfg`, so a test can change a setting between two calls and
// the logger sees it. As `ctx` is declared after `cfg` and `dir`, it is destroyed before them.
class InteropLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Zeroing makes every setting a test does not name 0, so rotation, repetition, congestion
        // control and the log enable flags start switched off.
        std::memset(&cfg, 0, sizeof cfg);
        cfg.BSMTxInterval_ms = 100;
        cfg.BSMTxDataSource = 2;
        ctx = std::make_unique<bsmd_ctx>();
        ctx->config = &cfg;
        // Both folders end in a slash because file names are put straight after them. They are the
        // same folder, so a pre-recorded file written into `dir` is found by its bare name.
        std::snprintf(ctx->log_dir, sizeof ctx->log_dir, "%s/", dir.path().c_str());
        std::snprintf(ctx->config_dir, sizeof ctx->config_dir, "%s/", dir.path().c_str());
    }
    // Runs also after an ASSERT has left a test early, so a text log or replay file left open does
    // not reach the next test. The CSV logger is not closed here: the tests that open it stop it
    // themselves.
    void TearDown() override
    {
        interop_file_close();
        deinitialize_prerec(ctx.get());
    }
    // Lists the regular files that carry the text log's own name pattern. A folder with such a
    // name is left out, so the counts in the tests are of log files alone.
    std::vector<std::string> generated()
    {
        std::vector<std::string> out;
        for (const auto &n : names_in(dir.path()))
            if (interop_is_generated_name(n.c_str()) && fs::is_regular_file(dir / n))
                out.push_back(n);
        return out;
    }

    LogCapture log;
    v2x_test::TempDir dir{"interop"};
    facility_config cfg;
    std::unique_ptr<bsmd_ctx> ctx;
};

// The name check decides what rotation may delete, so near misses matter: the CSV log's name
// without the h, m and s letters, a suffix, a prefix, and a letter where a digit belongs must all
// be turned down.
TEST(InteropNames, OnlyTheTextLogsOwnNamesCount)
{
    EXPECT_TRUE(interop_is_generated_name("interop_2026_12_14_09h_05m_59s.csv"));
    for (const char *n : {"interop_2026_12_14_09_05_59.csv", "interop_2026_12_14_09h_05m_59s.csv.bak",
                          "my_interop_2026_12_14_09h_05m_59s.csv", "interop_2026_12_14_09h_05m_5xs.csv",
                          "PreRefFile", "interop"})
        EXPECT_FALSE(interop_is_generated_name(n)) << n;
}

TEST_F(InteropLog, CreationKeepsTheNewestGeneratedFilesAndNothingElseIsDeleted)
{
    for (int day = 1; day <= 7; day++) {
        char name[64];
        std::snprintf(name, sizeof name, "interop_2020_01_%02d_00h_00m_00s.csv", day);
        v2x_test::write_file(dir / name, "old\n");
    }
    // Both would be tempting to delete: the first is older than the seven generated files and
    // differs from them only in the missing letters of its time.
    const std::vector<std::string> foreign = {"interop_2019_01_01_00_00_00.csv", "prerec_interop.csv"};
    for (const auto &n : foreign)
        v2x_test::write_file(dir / n, "keep\n");
    // A folder whose name fits the pattern and is older than all the files: rotation has to pass
    // over it, neither deleting it nor counting it among the five.
    v2x_test::make_dirs(dir / "interop_2019_01_01_00h_00m_00s.csv");

    cfg.Min_log_rotation = 0;
    cfg.Max_num_of_Min_log = 5;
    ASSERT_EQ(interop_file_open(ctx.get()), 0);
    EXPECT_EQ(generated().size(), 8u); // no rotation: nothing deleted, the new file added
    interop_file_close();
    // Removes the file the first open has just made, recognised by a year other than 2020. The
    // second open then starts again from exactly the seven planted files.
    for (const auto &n : generated())
        if (n.rfind("interop_20", 0) == 0 && n.rfind("interop_2020", 0) != 0)
            fs::remove(dir / n);

    cfg.Min_log_rotation = 1;
    ASSERT_EQ(interop_file_open(ctx.get()), 0);
    auto gen = generated();
    ASSERT_EQ(gen.size(), 5u);
    // Seven old files and the new one make eight; keeping five drops days 1, 2 and 3, so day 4 is
    // the oldest left. The new file counts towards the limit.
    EXPECT_EQ(gen[0], "interop_2020_01_04_00h_00m_00s.csv"); // the three oldest are gone
    for (const auto &n : foreign)
        EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_TRUE(fs::is_directory(dir / "interop_2019_01_01_00h_00m_00s.csv"));
    // The new file is last because its date sorts after 2020. lines_of took the newline off, so it
    // is put back to match the header constant.
    EXPECT_EQ(lines_of(dir / gen.back()).at(0) + "\n", INTEROP_TEXT_HEADER);
}

TEST_F(InteropLog, LinesHaveTwentyFiveFieldsAndTheFirstTxCarriesTheConfiguredInterval)
{
    ASSERT_EQ(interop_file_open(ctx.get()), 0);
    interop_summary s{};
    s.msg_cnt = 12;
    // The ID is printed as one number with the first byte lowest: 1 followed by seven zero bytes
    // reads as 1, as field 8 expects.
    const uint8_t id[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    std::memcpy(s.temp_id, id, 8);
    s.sec_mark = 30000;
    s.lat = 39.9;
    s.speed = 10.0;
    s.heading = 90.0;
    s.events = 0x21;
    // The count is set before the call, as the logger takes count 1 to mean the first
    // transmission. There is no earlier send to measure from then, so the configured interval is
    // written.
    ctx->mgmt.stats.bsm_tx_count = 1;
    interop_file_log_tx(ctx.get(), &s);
    ctx->mgmt.stats.bsm_tx_count = 2;
    interop_summary s2 = s;
    interop_file_log_tx(ctx.get(), &s2);
    interop_summary r{};
    r.msg_cnt = 5;
    interop_file_log_rx(ctx.get(), &r, 1);
    interop_file_close();

    auto gen = generated();
    ASSERT_EQ(gen.size(), 1u);
    auto lines = lines_of(dir / gen[0]);
    ASSERT_EQ(lines.size(), 4u);
    auto head = split(lines[0]);
    EXPECT_EQ(head.size(), 25u);
    auto tx = split(lines[1]);
    ASSERT_EQ(tx.size(), 25u);
    EXPECT_EQ(tx[3], "TX");
    EXPECT_EQ(tx[6], "100"); // first TX: BSMTxInterval_ms
    EXPECT_EQ(tx[7], "12");
    EXPECT_EQ(tx[8], "1");
    EXPECT_EQ(tx[10], "30000");
    EXPECT_EQ(tx[11], "39.900000");
    EXPECT_EQ(tx[13], "0.000000"); // no accuracy
    EXPECT_EQ(tx[15], "90.0000000");
    EXPECT_EQ(tx[21], "");
    EXPECT_EQ(tx[23], "-1.000000"); // not the live source
    // The event bits are written in decimal: 0x21 is 32 + 1 = 33.
    EXPECT_EQ(tx[24], "33");
    auto rx = split(lines[3]);
    ASSERT_EQ(rx.size(), 25u);
    EXPECT_EQ(rx[3], "RX");
    EXPECT_EQ(rx[5], "");
    EXPECT_EQ(rx[6], "");
    EXPECT_EQ(rx[7], "5");
    // The 1 passed to interop_file_log_rx comes out in this field, which stays empty on TX lines.
    // On RX lines it is the interval in field 6 that stays empty.
    EXPECT_EQ(rx[21], "1");
    EXPECT_EQ(rx[22], "");
}

TEST_F(InteropLog, TxLinesCarryTheCongestionFiguresOnlyWithCongestionControl)
{
    ctx->dcc.trackingErr = 0.75;
    ctx->dcc.max_ITT = 450;
    ctx->dcc.per = 0.125;
    ctx->dcc.vehDen = 41.6;
    ctx->mgmt.stats.bsm_tx_count = 1;
    ASSERT_EQ(interop_file_open(ctx.get()), 0);
    // The settings change while the file stays open, so each line must follow the configuration at
    // the moment it is written. Algorithm 1 is tried with measured and then fixed density, and
    // algorithm 2 must give zeros although `dcc` still holds figures.
    cfg.CongestionAlg = 1;
    cfg.UseStaticVDensity = 0;
    interop_summary a{};
    interop_file_log_tx(ctx.get(), &a);
    cfg.UseStaticVDensity = 1;
    cfg.vDensity = 7;
    interop_summary b{};
    interop_file_log_tx(ctx.get(), &b);
    cfg.CongestionAlg = 2;
    interop_summary c{};
    interop_file_log_tx(ctx.get(), &c);
    interop_file_close();

    auto gen = generated();
    ASSERT_EQ(gen.size(), 1u);
    auto lines = lines_of(dir / gen[0]);
    ASSERT_EQ(lines.size(), 4u);
    // Tracking_Error, vehicleDensityInRange, ChannelQualityIndication, BSMValid, max_ITT
    const std::vector<std::vector<std::string>> want = {{"0.750000", "42.000000", "125000", "", "450"},
                                                        {"0.750000", "7.000000", "125000", "", "450"},
                                                        {"0.000000", "0.000000", "0", "", "0"}};
    for (size_t i = 0; i < want.size(); i++) {
        auto f = split(lines[i + 1]);
        ASSERT_EQ(f.size(), 25u);
        EXPECT_EQ(std::vector<std::string>(f.begin() + 18, f.begin() + 23), want[i]) << "line " << i + 1;
    }
}

TEST_F(InteropLog, SizeRotationLosesNoLines)
{
    cfg.Min_log_rotation = 1;
    cfg.Max_num_of_Min_log = 10;
    // The limit is in kilobytes, so 1 makes the file rotate several times within the 40 lines.
    cfg.Logfilesize = 1;
    ASSERT_EQ(interop_file_open(ctx.get()), 0);
    const int n = 40; // well past 1024 bytes
    for (int i = 0; i < n; i++) {
        interop_summary s{};
        s.msg_cnt = (uint32_t)i;
        ctx->mgmt.stats.bsm_tx_count = (uint32_t)i + 1;
        interop_file_log_tx(ctx.get(), &s);
    }
    interop_file_close();
    size_t rows = 0;
    // Rows are added up over all files and header lines are left out, so the result does not
    // depend on how many files the rotation made or where it cut.
    for (const auto &g : generated())
        for (const auto &l : lines_of(dir / g))
            rows += l.rfind("TimeStamp,", 0) == 0 ? 0 : 1;
    EXPECT_EQ(rows, (size_t)n);
}

TEST(InteropCpu, LoadFromStatCounters)
{
    v2x_test::TempDir dir;
    // Busy time is 100 + 100 out of a total of 1000, so 20 percent. The cpu0 line has other
    // figures and must not be mixed in.
    v2x_test::write_file(dir / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8\n");
    EXPECT_NEAR(interop_cpu_load((dir / "stat").c_str()), 20.0, 1e-9);
    // A total of zero would mean dividing by zero; the answer must be 0, as it is for a file
    // without a cpu line and for one that is missing.
    v2x_test::write_file(dir / "zero", "cpu  0 0 0 0 0 0 0 0\n");
    EXPECT_EQ(interop_cpu_load((dir / "zero").c_str()), 0.0);
    v2x_test::write_file(dir / "junk", "intr 1 2 3\n");
    EXPECT_EQ(interop_cpu_load((dir / "junk").c_str()), 0.0);
    EXPECT_EQ(interop_cpu_load((dir / "missing").c_str()), 0.0);
    EXPECT_GE(interop_cpu_load("/proc/stat"), 0.0);
}

TEST(InteropGap, MeasuredBetweenSends)
{
    interop_gap g{};
    EXPECT_EQ(interop_measure_interval(&g, 1, 100, 1000, 0), 100u);
    EXPECT_EQ(interop_measure_interval(&g, 2, 100, 1000, 250500), 250u);
    EXPECT_EQ(interop_measure_interval(&g, 3, 100, 1001, 250500), 1000u);
    EXPECT_EQ(interop_measure_interval(&g, 4, 100, 1000, 0), 0x7FFFFu); // clock went back
}

// ---- CSV interop log table ----

TEST(CsvLogTable, PythonCsvReadsTheColumnsInOrderWithTheirUnavailableValues)
{
    if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";
    v2x_test::TempDir dir;
    std::string path = dir / "interop_2026_01_01_00_00_00.csv";
    csv_handle h;
    ASSERT_NE(csv_file_open(path.c_str(), logger_bsm_columns, &h, 1), 0);
    logger_bsm rec;
    // Fills every column with its unavailable value first; the fields set afterwards stand out
    // from those, and the rest are what `want` checks.
    logger_bsm_init(&rec);
    std::snprintf(rec.TimeStamp, sizeof rec.TimeStamp, "2026/01/01-00:00:00.250");
    std::snprintf(rec.LogRecType, sizeof rec.LogRecType, "TX");
    rec.TimeStamp_ms = 1767225600250;
    rec.msgCnt = 7;
    rec.lat = 39.12345678;
    ASSERT_GT(csv_write_record_len(h, &rec), 0);
    csv_file_close(h);

    std::string cmd = std::string("python3 ") + CHECK_INTEROP_CSV + " " + path + " 1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto lines = lines_of(path);
    ASSERT_EQ(lines.size(), 2u);
    auto head = split(lines[0]), row = split(lines[1]);
    std::map<std::string, std::string> r;
    // at() throws if the row has fewer fields than the header, so a missing column fails the test
    // instead of being read past the end.
    for (size_t i = 0; i < head.size(); i++)
        r[head[i]] = row.at(i);
    // Two forms of the same unavailable number appear here. 2125315823 is exact as an integer or a
    // double, but floats of that size are 128 apart, so a value that went through a float comes
    // out as 2125315840. The expected text therefore differs from column to column and must not be
    // evened out.
    const std::map<std::string, std::string> want = {
        {"LogRecType", "TX"}, {"TimeStamp_ms", "1767225600250"}, {"msgCnt", "7"}, {"lat", "39.12345678"},
        {"TempId", std::to_string(0x7EADBEEFFFFFull)}, {"secMark", "2125315823"}, {"NumValCertsRemain", "255"},
        {"CertType", "255"}, {"MsgGenTime_us", "0"}, {"CertDigest", std::string(16, '0')},
        {"speed", "2125315823.00"}, {"long", "2125315840.00000000"}, {"latOffset_23", "2125315823.0000000"},
        {"heading_1", "2125315840.00000"}, {"AntAdjX_m", "2125315823"}};
    for (const auto &[k, v] : want)
        EXPECT_EQ(r[k], v) << k;
}

TEST_F(InteropLog, CsvLogRowsRotateBySizeWithoutLosingRows)
{
    cfg.TxLogEnableFlag = 1;
    cfg.RxLogEnableFlag = 1;
    cfg.BSMTxInterval_ms = 100;
    // With each row above the limit, every write is followed by a rotation, and the byte count is
    // back at 0 after each call.
    cfg.Logfilesize = 1; // every row is larger than 1 KB
    ASSERT_EQ(interop_csv_logger_start(ctx.get()), 0);
    logger_bsm rec;
    for (uint32_t i = 1; i <= 3; i++) {
        logger_bsm_init(&rec);
        rec.msgCnt = (int32_t)i;
        ctx->mgmt.stats.bsm_tx_count = i;
        EXPECT_EQ(interop_log_tx_record(ctx.get(), &rec), 0);
        EXPECT_EQ(ctx->interop_csv_bytes, 0); // rotated after each row
    }
    logger_bsm_init(&rec);
    EXPECT_EQ(interop_log_rx_record(ctx.get(), &rec, 1767225600250ull), 0);
    // The flag is looked at for each record, not just at the start: with it off the row is turned
    // down with -1, and the four rows counted below show that nothing was written.
    cfg.TxLogEnableFlag = 0;
    EXPECT_EQ(interop_log_tx_record(ctx.get(), &rec), -1);
    interop_csv_logger_stop(ctx.get());
    EXPECT_EQ(ctx->interop_csv, nullptr);

    std::vector<std::vector<std::string>> rows;
    // Rotations within one second lead to the same file name, so there may be fewer files than
    // rows. A header repeated in such a file would be counted as a row and break the total of
    // four.
    for (const auto &n : names_in(dir.path())) {
        ASSERT_EQ(n.rfind("interop_", 0), 0u) << n;
        auto lines = lines_of(dir / n);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0].rfind("TimeStamp,TimeStamp_ms,LogRecType,TXInterval,", 0), 0u);
        for (size_t i = 1; i < lines.size(); i++)
            rows.push_back(split(lines[i]));
    }
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][2], "TX");
    EXPECT_EQ(rows[0][3], "100"); // first TX row: the configured interval
    EXPECT_EQ(rows[3][2], "RX");
    EXPECT_EQ(rows[3][1], "1767225600250");
    // The readable time stamp must end in the same milliseconds as the receive time passed in:
    // 1767225600250 ends in 250.
    EXPECT_EQ(rows[3][0].substr(rows[3][0].size() - 4), ".250");
}

TEST_F(InteropLog, CsvLogOpenFailureWritesNothing)
{
    std::snprintf(ctx->log_dir, sizeof ctx->log_dir, "%s/missing/", dir.path().c_str());
    cfg.TxLogEnableFlag = 1;
    EXPECT_EQ(interop_csv_logger_start(ctx.get()), -1);
    // The file name holds the time of opening, so the message is compared just up to that point.
    EXPECT_EQ(log.last().rfind(" failed to open i_log file " + dir.path() + "/missing/interop_", 0), 0u);
    logger_bsm rec;
    logger_bsm_init(&rec);
    // After a failed start the logging call still answers 0 and leaves the byte count alone, so a
    // sender can go on without a log.
    EXPECT_EQ(interop_log_tx_record(ctx.get(), &rec), 0);
    EXPECT_EQ(ctx->interop_csv_bytes, 0);
}

// Both interop logs make their files 0600 in a checked folder, and append to none that another
// user owns or that group or others may write: such a file is refused with a line and left as it
// was. The files are named by the second they are opened in, so every name of the next half
// minute is planted.
TEST_F(InteropLog, LogsAreMadeOwnerOnlyAndRefuseFilesOthersMayChange)
{
    struct logger {
        const char *what;
        const char *pattern;
        std::function<int()> open;
        std::function<void()> close;
    };
    const logger loggers[] = {
        {"text", "interop_%04d_%02d_%02d_%02dh_%02dm_%02ds.csv", [&] { return interop_file_open(ctx.get()); },
         [] { interop_file_close(); }},
        {"csv", "interop_%04d_%02d_%02d_%02d_%02d_%02d.csv", [&] { return interop_csv_logger_start(ctx.get()); },
         [&] { interop_csv_logger_stop(ctx.get()); }},
    };
    // Giving a file to another user takes root, so that case is added just when the test runs as
    // root.
    const bool root = geteuid() == 0;
    struct kase {
        const char *what;
        mode_t folder_mode;
        mode_t file_mode; // 0: nothing planted
        bool theirs;
    };
    std::vector<kase> cases = {
        {"fresh", 0700, 0, false},
        {"own file others may write", 0700, 0666, false},
        {"folder others may write", 0777, 0, false},
    };
    if (root)
        cases.push_back({"another user's file", 0700, 0600, true});
    else
        std::cout << "not root: another user's file is not tried\n";
    const std::string planted = "someone else's\n";
    int n = 0;
    for (const auto &l : loggers) {
        for (const auto &c : cases) {
            const std::string where = std::string(l.what) + ": " + c.what;
            // A new folder for each case keeps the files of one case out of the counts of the
            // next.
            const std::string folder = dir / ("case" + std::to_string(n++));
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            // mkdir's mode is cut down by the umask, so 0777 has to be set with chmod to be sure
            // that others may write.
            ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
            std::snprintf(ctx->log_dir, sizeof ctx->log_dir, "%s/", folder.c_str());
            std::vector<std::string> names;
            if (c.file_mode) {
                time_t now = time(nullptr);
                // Starts two seconds back and runs to thirty ahead, 33 names in all, so that the
                // name the logger picks is taken even if the machine is slow.
                for (time_t t = now - 2; t <= now + 30; t++) {
                    struct tm tm;
                    // The loggers' names are matched in local time; UTC names would miss them on a
                    // machine in another time zone.
                    localtime_r(&t, &tm);
                    char name[64];
                    std::snprintf(name, sizeof name, l.pattern, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
                    const std::string path = folder + "/" + name;
                    v2x_test::write_file(path, planted);
                    ASSERT_EQ(chmod(path.c_str(), c.file_mode), 0);
                    // Mode 0600 alone would pass, so this case can be refused for the owner only.
                    if (c.theirs) {
                        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
                    }
                    names.push_back(name);
                }
            }
            log.clear();
            const bool refused = c.file_mode != 0 || c.folder_mode != 0700;
            int rc = l.open();
            // Called even when the open was refused, so closing a log that did not open has to be
            // harmless.
            l.close();
            EXPECT_EQ(rc, refused ? -1 : 0) << where;
            if (refused) {
                EXPECT_GT(log.count(""), 0) << where;
                if (log.count("") > 0) {
                    EXPECT_TRUE(log.last().find(c.file_mode ? "refused" : "group or others may write") !=
                                std::string::npos)
                        << where << ": " << log.last();
                }
                // For a planted case the count is still the 33 names, for the open folder it is 0:
                // a refusal may not leave a new file behind.
                EXPECT_EQ(names_in(folder).size(), names.size()) << where << ": nothing made";
                for (const auto &name : names)
                    EXPECT_EQ(v2x_test::read_text(folder + "/" + name), planted) << where << ": " << name;
            } else {
                auto made = names_in(folder);
                ASSERT_EQ(made.size(), 1u) << where;
                struct stat st {};
                // lstat looks at the entry itself and would not follow a link. The mask 07777
                // takes in the setuid, setgid and sticky bits too, so none of them may be set.
                ASSERT_EQ(lstat((folder + "/" + made[0]).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u) << where;
            }
        }
    }
}

// ---- pre-recorded rows ----

struct Row {
    const char *kind;
    int64_t ms;
    int msg_cnt;
};

// Writes rows as the CSV interop log does, to be replayed by name.
void write_log(const std::string &path, const std::vector<Row> &rows, const char *extra_line = nullptr)
{
    csv_handle h;
    ASSERT_NE(csv_file_open(path.c_str(), logger_bsm_columns, &h, 1), 0);
    for (const auto &r : rows) {
        logger_bsm rec;
        logger_bsm_init(&rec);
        std::snprintf(rec.LogRecType, sizeof rec.LogRecType, "%s", r.kind);
        // The readable stamp is deliberately no time at all: the replay intervals come from
        // TimeStamp_ms.
        std::snprintf(rec.TimeStamp, sizeof rec.TimeStamp, "x");
        rec.TimeStamp_ms = r.ms;
        rec.msgCnt = r.msg_cnt;
        ASSERT_GT(csv_write_record_len(h, &rec), 0);
    }
    csv_file_close(h);
    if (extra_line)
        std::ofstream(path, std::ios::app) << extra_line;
}

TEST_F(InteropLog, PrerecIntervalsFollowTheTxTimeStamps)
{
    cfg.BSMTxInterval_ms = 70;
    cfg.PreRecFileName = const_cast<char *>("PreRefFile");
    // Each pair of neighbouring TX stamps tries one rule: 1000 to 1100 is a plain 100 ms, 1100 to
    // 1100 is raised to 1, 1100 to 3600 is cut to 1000, and the steps back by 100 and by 1 both
    // give 1000. The RX row at 1050 must not become the start of an interval.
    write_log(dir / "PreRefFile", {{"TX", 1000, 1}, {"RX", 1050, 2}, {"TX", 1100, 3}, {"TX", 1100, 4},
                                   {"TX", 3600, 5}, {"TX", 3500, 6}, {"TX", 3499, 7}});
    ASSERT_EQ(initialize_prerec(ctx.get()), 0);
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 70); // first row: the configured interval
    EXPECT_EQ(ctx->prerec_rec.msgCnt, 1);
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 100); // the RX row is skipped
    EXPECT_EQ(ctx->prerec_rec.msgCnt, 3);
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 1);    // equal stamps
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 1000); // 2500 ms apart
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 1000); // backwards
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 1000);
    EXPECT_EQ(ctx->prerec_eof, 0);
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 0); // no repetition: done
    EXPECT_EQ(ctx->prerec_eof, 1);
    EXPECT_TRUE(log.has(" End of Pre Recorded file\n"));
}

// The tick that finds the file done says so and stops the ticks.
TEST_F(InteropLog, PrerecEndStopsTheTicks)
{
    cfg.PreRecFileName = const_cast<char *>("PreRefFile");
    // With just an RX row there is nothing to send, so the very first tick meets the end of the
    // file.
    write_log(dir / "PreRefFile", {{"RX", 1000, 1}});
    ASSERT_EQ(initialize_prerec(ctx.get()), 0);
    bsmd_tx_timeout(nullptr, ctx.get());
    EXPECT_TRUE(log.has("nexfac is done with sending BSMs from pre-recorded file\n"));
    EXPECT_EQ(ctx->mgmt.stats.tx_timer_stopped, 1u);
}

TEST_F(InteropLog, PrerecRepeatsAfterTheDelayAndSkipsUnreadableRows)
{
    cfg.PreRecFileName = const_cast<char *>("rec.csv");
    cfg.PreRecFileRepEnable = 1;
    cfg.PreRecFileRepDelay_ms = 200;
    write_log(dir / "rec.csv", {{"TX", 1000, 1}, {"TX", 1040, 2}});
    // a row whose msgCnt is out of range: no BSM for it
    std::string bad = "x,1060,TX,1,200";
    {
        std::ifstream in(dir / "rec.csv");
        std::string header;
        std::getline(in, header);
        size_t cols = split(header).size();
        // The row already has five fields, so commas from index 5 on fill it up to the header's
        // width. It is then turned down for its msgCnt of 200, above the 127 a BSM can carry, and
        // not for a wrong number of columns.
        for (size_t i = 5; i < cols; i++)
            bad += ",";
        bad += "\n";
    }
    std::ofstream(dir / "rec.csv", std::ios::app) << bad;
    ASSERT_EQ(initialize_prerec(ctx.get()), 0);
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 100);
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 40);
    // One call does three things here: it skips the bad row, meets the end, and loads the first
    // row again. That is why prerec_eof is 1 while msgCnt is already 1; the next ordinary read
    // clears the flag.
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 200); // end: back to the top after the delay
    EXPECT_EQ(ctx->prerec_eof, 1);
    EXPECT_EQ(ctx->prerec_rec.msgCnt, 1);
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 40);
    EXPECT_EQ(ctx->prerec_eof, 0);

    cfg.PreRecFileRepDelay_ms = 0;
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 100); // no delay: the configured interval
}

TEST_F(InteropLog, PrerecMissingFileFailsStart)
{
    cfg.PreRecFileName = const_cast<char *>("absent.csv");
    EXPECT_EQ(initialize_prerec(ctx.get()), -1);
    EXPECT_EQ(log.last(), " Can't open " + dir.path() + "/absent.csv\n");
    // Reading after the failed start must answer 0, as at the end of a file, and not touch a file
    // that was not opened.
    EXPECT_EQ(prerec_read_next_record(ctx.get()), 0);
}

} // namespace
