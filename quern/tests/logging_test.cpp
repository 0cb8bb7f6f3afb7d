/*
 * Drives the logger's setup from configuration to output and checks what reaches standard output,
 * a registered handler or files on disk. Most tests build LogConfig values, pass them to logInit
 * with a factory for custom types, log a few lines and read back the result. They share one
 * process-wide logger and one threshold, so the fixture resets both around each test. The file
 * tests work in temporary folders and also plant leftovers, locks, links and foreign files, or
 * make single system calls fail, to see what a rotation or a refused output leaves behind.
 */
#include "quern/logging.h"

#include "proxy/security_update_proxy_log.h"
#include "quern/file_util.h"
#include "quern/log_files.h"
#include "quern/logger.h"
#include "io_faults_cut.hpp"
#include "other_user.hpp"
#include "test_support.h"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ctime>
#include <thread>
#include <vector>

using namespace kovra;
using namespace kovra::logger;
using quern_test::TempDir;
namespace fs = std::filesystem;
namespace sp = Brelin::V2X::SecurityProvisioning;

namespace {
class LoggingTest : public ::testing::Test {
protected:
    // logInit lowers the threshold but doesn't raise it again, so a debug level left by an earlier
    // test would let extra lines through here.
    void SetUp() override { _global::spdlog_level = spdlog::level::info; }
    // The handler goes first: the tests install lambdas that hold references to their own locals,
    // which are gone by now, and a line logged during the teardown must not reach them.
    void TearDown() override
    {
        sp::getSecurityUpdateProxyLogServiceInstance().setHandler({});
        logDeinit();
        _global::spdlog_level = spdlog::level::info;
    }
    static LogConfig config(const std::string& type, const std::string& level = "info")
    {
        LogConfig c;
        c.type = type;
        c.level = level;
        return c;
    }
    // Gives the refusal's text for comparison. A list that is accepted returns "no exception", so
    // a missing throw shows as a plain mismatch instead of passing unseen.
    static std::string failure(const std::vector<LogConfig>& configs)
    {
        try {
            logInit(configs, createCustomLogger);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no exception";
    }
};
}  // namespace

// Level words are taken whole and in any case. The short form "warn", "OFF" and the empty word are
// refused, and the message repeats the word as it was written.
TEST_F(LoggingTest, StringToLevel)
{
    EXPECT_EQ(stringToLevel("warning"), spdlog::level::warn);
    EXPECT_EQ(stringToLevel("WaRnInG"), spdlog::level::warn);
    EXPECT_EQ(stringToLevel("trace"), spdlog::level::trace);
    EXPECT_EQ(stringToLevel("CRITICAL"), spdlog::level::critical);
    for (const char* bad : {"warn", "OFF", ""}) {
        try {
            stringToLevel(bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown log level: ") + bad);
        }
    }
}

TEST_F(LoggingTest, SinkKindsAndUnknownTypes)
{
    // A later logInit replaces the logger as a whole, so one test can go through several types,
    // looking at the sinks of the current logger each time.
    logInit({config("stdout")}, createCustomLogger);
    auto l = _global::logger.get();
    EXPECT_EQ(l->name(), "quernlog");
    ASSERT_EQ(l->sinks().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(l->sinks()[0]), nullptr);

    logInit({config("CUSTOM_BRELIN")}, createCustomLogger);
    EXPECT_NE(std::dynamic_pointer_cast<BrelinLogger>(_global::logger.get()->sinks()[0]), nullptr);
    EXPECT_EQ(failure({config("CUSTOM_OTHER")}), "Custom logger not implemented.");
    EXPECT_EQ(failure({config("xCUSTOM_BRELIN")}), "Custom logger not implemented.");  // reaches the factory
    EXPECT_EQ(failure({config("console")}), "Unknown log type: console");
    EXPECT_EQ(failure({config("stdout", "verbose")}), "Unknown log level: verbose");
    // Without a factory a custom type is refused as an unknown one, with the type's name in the
    // message. With a factory the refusal above is the factory's own.
    try {
        logInit({config("CUSTOM_X")}, nullptr);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown log type: CUSTOM_X");
    }
}

// A level the logger refuses is named with its place in the list and the words it takes, and a
// refused list makes no output at all: its file outputs create no file.
TEST_F(LoggingTest, RefusedLevelIsNamedAndMakesNoOutput)
{
    EXPECT_EQ(refusedLevel({}), "");
    EXPECT_EQ(refusedLevel({config("stdout", "Warning"), config("stdout", "TRACE")}), "");
    // Places count from zero, so the second entry is logs[1]. The good first entry shows that the
    // search goes on past accepted levels.
    EXPECT_EQ(refusedLevel({config("stdout", "info"), config("file", "warn")}),
              "logs[1].level \"warn\" is no log level (accepted, in any case: TRACE, DEBUG, INFO, WARNING, ERROR, "
              "CRITICAL)");

    TempDir d;
    LogConfig file = config("file");
    file.filename = d / "zel_security";
    // The valid file output stands first on purpose: a setup that opened outputs one by one would
    // already have made its file before it met the bad level in the second entry.
    EXPECT_EQ(failure({file, config("stdout", "warn")}), "Unknown log level: warn");
    EXPECT_TRUE(std::filesystem::is_empty(d.path()));
}

// A refusal or a warning at start is never silent: without library outputs (before the first
// logInit or after logDeinit, everything off) it reaches standard output; with outputs installed it
// goes there, at its level.
TEST_F(LoggingTest, ReportedErrorsReachSomeoneWhateverTheThreshold)
{
    const struct {
        void (*report)(const std::string&);
        spdlog::level::level_enum level;
        const char* name;
    } cases[] = {{reportError, spdlog::level::err, "error"}, {reportWarning, spdlog::level::warn, "warning"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logDeinit();
        testing::internal::CaptureStdout();
        c.report("told while off");
        // Even the highest ordinary level stays silent while logging is off. Only the two report
        // functions fall back to standard output.
        KOVRA_LOG_CRITICAL("an ordinary line while off");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string("[") + c.name + "] told while off"), std::string::npos) << out;
        EXPECT_EQ(out.find("an ordinary line"), std::string::npos) << out;

        quern_test::CapturedLog log(c.level);
        testing::internal::CaptureStdout();
        c.report("told with outputs");
        // Empty output here shows that a report isn't told twice: once outputs are installed, the
        // fallback to standard output is no longer used.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_NE(log.text().find(std::string(c.name) + " told with outputs"), std::string::npos) << log.text();
    }
}

// Of three lines two arrive, since trace lies below the configured debug. The numbers 1 and 4 are
// spdlog's own values for debug and err, and the text comes with the pattern applied and its line
// end included.
TEST_F(LoggingTest, BrelinForwardsFormattedLinesWithLevel)
{
    std::vector<std::pair<int, std::string>> got;
    sp::getSecurityUpdateProxyLogServiceInstance().setHandler(
        [&](sp::SecurityUpdateProxyLogLevel level, const std::string& text) { got.emplace_back(level, text); });
    LogConfig c = config("custom_brelin", "debug");
    c.pattern = "%l|%v";
    logInit({c}, createCustomLogger);
    KOVRA_LOG_DEBUG("value {}", 42);
    KOVRA_LOG_TRACE("hidden");
    KOVRA_LOG_ERROR("bad");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 1);
    EXPECT_EQ(got[0].second, "debug|value 42\n");
    EXPECT_EQ(got[1].first, 4);

    // The handler is still registered at this point, so the unchanged count shows that the logger
    // has let go of its sink.
    logDeinit();
    KOVRA_LOG_CRITICAL("after deinit");
    EXPECT_EQ(got.size(), 2u);
}

// Each type adds its own ending to the configured name, which lets three outputs share the stem
// "zel_security" without writing into one another's files.
TEST_F(LoggingTest, FileOutputsUseTheirSuffixes)
{
    TempDir d;
    std::vector<LogConfig> configs;
    for (const char* type : {"FILE", "ROTATING_FILE", "DAILY_FILE"}) {
        LogConfig c = config(type);
        c.filename = d / "zel_security";
        configs.push_back(c);
    }
    logInit(configs, createCustomLogger);
    KOVRA_LOG_WARN("to every file");  // warning and above are flushed at once
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char daily[64];
    std::snprintf(daily, sizeof daily, "zel_security.daily_%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    for (const std::string& name : {std::string("zel_security.log"), std::string("zel_security.rot.log"), std::string(daily)}) {
        ASSERT_TRUE(isFileExist(d / name)) << name;
        EXPECT_NE(loadFile(d / name).find("to every file"), std::string::npos) << name;
    }
    // Sinks keep the order of the configurations, so index 1 is the rotating one.
    auto rot = std::dynamic_pointer_cast<RotatingFileSink>(_global::logger.get()->sinks()[1]);
    ASSERT_NE(rot, nullptr);
    EXPECT_EQ(rot->filename(), d / "zel_security.rot.log");
}

TEST_F(LoggingTest, RotatingFileRotatesAtMaxSizeKiB)
{
    TempDir d;
    LogConfig c = config("rotating_file");
    c.filename = d / "zel_security";
    c.max_size = 1;  // 1024 bytes
    c.max_files = 2;
    c.pattern = "%v";
    logInit({c}, createCustomLogger);
    const std::string line(100, 'x');
    for (int i = 0; i < 40; ++i)
        KOVRA_LOG_WARN("{}", line);
    EXPECT_TRUE(isFileExist(d / "zel_security.rot.log"));
    EXPECT_TRUE(isFileExist(d / "zel_security.rot.1.log"));
    EXPECT_TRUE(isFileExist(d / "zel_security.rot.2.log"));
    EXPECT_FALSE(isFileExist(d / "zel_security.rot.3.log"));
    std::uint32_t size = 0;
    ASSERT_TRUE(isFileExist(d / "zel_security.rot.1.log", size));
    EXPECT_LE(size, 1024u);
    // Each file made by a rotation is owner-only, and no fresh name is left behind: beside the
    // files, only the writers' lock file of the one written.
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(d.path())) {
        ++files;
        EXPECT_EQ(fs::status(entry.path()).permissions(), fs::perms(0600)) << entry.path();
    }
    // Four entries: the current log, two rotated ones and the lock file. A folder listing includes
    // names that begin with a dot.
    EXPECT_EQ(files, 4u);
    EXPECT_TRUE(isFileExist(d / ".zel_security.rot.log.lock"));
}

namespace {

// Everything the log folder's files hold.
std::string allLogText(const std::string& folder)
{
    // The folder is listed in no fixed order, so the result is good for searching a text but says
    // nothing about which line came first.
    std::string text;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file())
            text += loadFile(entry.path());
    return text;
}

// Callers log lines of 100 characters, so their eleventh line makes the first rotation, and a
// fault or a cut can be aimed at exactly that line.
LogConfig smallRotation(const std::string& folder)
{
    LogConfig c;
    c.type = "rotating_file";
    c.level = "info";
    c.filename = folder + "/zel";
    c.max_size = 1;  // 1024 bytes: ten lines of 101, the eleventh rotates
    c.max_files = 2;
    c.pattern = "%v";
    return c;
}

}  // namespace

// A rotation that fails at any of its calls (its new file not made: no inode left, the device
// refusing) loses at most its own line: the lines after it reach the log again.
TEST_F(LoggingTest, RotatingFileGoesOnAfterAFailedRotation)
{
    const std::string line(100, 'x');
    std::vector<std::string> failed;
    // Each round fails one call later than the round before, in a fresh folder. The loop ends at
    // the first round in which no call was hit, here the third; the bound of 16 only keeps it
    // finite.
    for (unsigned long call = 1; call < 16; ++call) {
        SCOPED_TRACE("fail call " + std::to_string(call));
        TempDir d;
        logInit({smallRotation(d.path())}, createCustomLogger);
        for (int i = 0; i < 10; ++i)
            KOVRA_LOG_WARN("{}", line);
        // Armed after the ten lines that fill the file, so opening the log doesn't count and call
        // 1 is the first one made by the rotation.
        ASSERT_EQ(v2x_io_faults_arm(d.path().c_str(), V2X_IO_FAIL, call), 0);
        KOVRA_LOG_WARN("{}", line);
        // Read before disarming, while the injector still holds this round's result.
        const char* hit = v2x_io_faults_hit();
        v2x_io_faults_disarm();
        if (hit == nullptr)
            break;
        failed.push_back(hit);
        for (int i = 0; i < 3; ++i)
            KOVRA_LOG_WARN("after the failure {}", i);
        const std::string text = allLogText(d.path());
        // All three lines are looked for over the whole folder, because it doesn't matter which
        // file they landed in after the failed rotation, only that none was lost.
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(text.find(fmt::format("after the failure {}", i)), std::string::npos) << hit;
        logDeinit();
    }
    // The file written before goes aside, the new one is put in place (the C library's buffered
    // writes are out of the injector's reach).
    EXPECT_EQ(failed, (std::vector<std::string>{"renameat", "renameat"}));
}

// A rotation cut off at any of its calls leaves no fresh name once the log is opened again.
TEST_F(LoggingTest, RotatingFileRemovesWhatACutRotationLeft)
{
    const std::string line(100, 'x');
    unsigned long cuts = 0;
    for (unsigned long call = 1; call < 16; ++call) {
        SCOPED_TRACE("cut before call " + std::to_string(call));
        TempDir d;
        // The eleven lines hold one rotation. Rounds 1 and 2 are cut before its first and second
        // rename; round 3 runs to its end, is checked in the same way and ends the loop.
        const bool cut = v2x_test::cutBeforeCall(d.path(), call, [&] {
            logInit({smallRotation(d.path())}, createCustomLogger);
            for (int i = 0; i < 11; ++i)
                KOVRA_LOG_WARN("{}", line);
        });
        // Opening the log again with the same name is what removes the leftovers, so it has to
        // come before the folder is listed.
        logInit({smallRotation(d.path())}, createCustomLogger);
        // The fresh names of a rotation begin with a dot, as the log files don't. The lock file is
        // the one dotted name that may stay.
        for (const std::string& name : v2x_test::names_in(d.path()))
            EXPECT_TRUE(name.front() != '.' || name == ".zel.rot.log.lock") << name;
        logDeinit();
        if (!cut)
            break;
        ++cuts;
    }
    EXPECT_EQ(cuts, 2u) << "the rotation's two renames";
}

// Another user who may read the log folder and locks it, shared or exclusive, neither holds up a
// rotation (nor every thread logging meanwhile) nor keeps it from removing what a cut rotation
// left: the writers' lock is a file of this user's own, which that user cannot open.
TEST_F(LoggingTest, AnotherUsersLockOnTheLogFolderNeitherHoldsUpNorStopsARotation)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process of another user";
    const std::string line(100, 'x');
    for (const int op : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(op == LOCK_EX ? "exclusive" : "shared");
        TempDir d;
        ::chmod(d.path().c_str(), 0755);  // root's, as /var/log is: others may read it
        // Has the form of a rotation's fresh name: a dot, the log's name and a random-looking
        // ending. It must be gone at the end although the other user's lock is held all the while.
        const std::string leftover = d / ".zel.rot.log.0123456789ab";
        std::ofstream(leftover) << "a cut rotation's copy";
        v2x_test::OtherUsersLock theirs(d.path(), op);
        // Without the lock really held, everything below would pass and prove nothing.
        ASSERT_TRUE(theirs.held());
        EXPECT_TRUE(v2x_test::ends_while_held(theirs, [&] {
            logInit({smallRotation(d.path())}, createCustomLogger);
            for (int i = 0; i < 11; ++i)
                KOVRA_LOG_WARN("{}", line);
        })) << "waited for the other user's lock";
        // The exact list covers three things at once: the rotation took place, the planted
        // leftover is gone, and the lock file was made in spite of the other user's lock on the
        // folder.
        EXPECT_EQ(v2x_test::names_in(d.path()),
                  (std::vector<std::string>{".zel.rot.log.lock", "zel.rot.1.log", "zel.rot.log"}));
        // A rotation that had to do without its lock would say so in the log, as the next test
        // shows. No such line means the lock was taken.
        EXPECT_EQ(allLogText(d.path()).find("writers' lock"), std::string::npos);
        logDeinit();
    }
}

// Where what is at the writers' lock file's name cannot be the user's own lock (here a file open
// to others), a rotation goes on without it and the log says why in a line of its own.
TEST_F(LoggingTest, ARotationWithoutItsLockSaysWhyInTheLog)
{
    TempDir d;
    const std::string lock = d / ".zel.rot.log.lock";
    std::ofstream(lock) << "";
    // Mode 0644 lets others open the file and so lock it, which is why it isn't accepted as the
    // writers' lock even though it belongs to this user.
    fs::permissions(lock, fs::perms(0644));
    const std::string line(100, 'x');
    logInit({smallRotation(d.path())}, createCustomLogger);
    for (int i = 0; i < 11; ++i)
        KOVRA_LOG_WARN("{}", line);
    // The eleventh line rotates, so the first ten are now in zel.rot.1.log and the new file begins
    // with the notice. Looking in the new file shows that the notice isn't moved away with the old
    // lines.
    const std::string rotated = loadFile(d / "zel.rot.log");
    EXPECT_NE(rotated.find("writers' lock file .zel.rot.log.lock is open to group or others"), std::string::npos)
        << rotated;
    EXPECT_NE(rotated.find(line), std::string::npos) << "the line that rotated follows it";
    EXPECT_TRUE(isFileExist(d / "zel.rot.1.log"));
    logDeinit();
}

namespace {

// The expected refusals below spell this number out as "belongs to uid 65534", so the two must
// change together.
constexpr uid_t kOtherUser = 65534;

std::string failureOf(const LogConfig& c)
{
    try {
        logInit({c}, createCustomLogger);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// The name an output of the type writes today.
std::string fileOf(const std::string& type, const std::string& stem)
{
    if (type == "FILE")
        return stem + ".log";
    if (type == "ROTATING_FILE")
        return stem + ".rot.log";
    // The daily output names its file by the local day, so the date is worked out in local time
    // here too. In UTC the name would differ for some hours in most time zones.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return fmt::format("{}.daily_{:04d}-{:02d}-{:02d}.log", stem, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Uses lstat, so a link is reported with its own mode and not its target's. The mask drops the
// file type and keeps the permission bits: 0100600 becomes "0600". A missing path gives "none".
std::string modeOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return "none";
    return fmt::format("{:04o}", st.st_mode & 07777);
}

}  // namespace

// What another user could have put at a log file's name or on its way is never written: each file
// output is refused with a line that names the file and what was found, the previous logger stays,
// and what was there is left as it was.
TEST_F(LoggingTest, AFileOutputIsMadeOnlyWhereItWasChecked)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to hand files to another user";
    TempDir d;
    const std::string root = d / "root-only";
    v2x_test::write_file(root, "root's own");
    ::chmod(root.c_str(), 0600);
    // Each case plants one obstacle in a prepared folder, then names the words the refusal must
    // hold. `atFolder` tells whether the message has to name the folder or the file.
    const struct {
        const char* name;
        std::function<void(const std::string& folder, const std::string& file)> plant;
        const char* refusal;
        bool atFolder = false;
    } cases[] = {
        {"a link to root's file", [&](const std::string&, const std::string& f) { fs::create_symlink(root, f); },
         "is a link"},
        {"a file of another user",
         [](const std::string&, const std::string& f) {
             v2x_test::write_file(f, "theirs");
             ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
         },
         "belongs to uid 65534"},
        {"a file others may write",
         [](const std::string&, const std::string& f) {
             v2x_test::write_file(f, "theirs");
             ::chmod(f.c_str(), 0666);
         },
         "may be written by group or others (mode 0666)"},
        {"a pipe", [](const std::string&, const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
         "is no regular file"},
        {"a folder of another user",
         [](const std::string& folder, const std::string& f) {
             // Folder and file both belong to the other user here, yet the refusal must name the
             // folder: it is judged before the file in it.
             ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
             v2x_test::write_file(f, "theirs");
             ASSERT_EQ(::chown(f.c_str(), kOtherUser, kOtherUser), 0);
         },
         "belongs to uid 65534", true},
        {"a folder others may write",
         [](const std::string& folder, const std::string&) { ::chmod(folder.c_str(), 0777); },
         "may be written by group or others (mode 0777)", true},
    };
    for (const char* type : {"FILE", "ROTATING_FILE", "DAILY_FILE"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(type) + ": " + c.name);
            // The address of the case differs for each entry of the table, so with the type in
            // front every round gets a folder of its own and nothing planted earlier is met again.
            const std::string folder = d / fmt::format("{}-{}", type, static_cast<const void*>(&c));
            v2x_test::make_dirs(folder);
            ::chmod(folder.c_str(), 0755);
            LogConfig config = LoggingTest::config(type);
            config.filename = folder + "/zel";
            // A known logger is installed first, so the comparison further down can tell that the
            // refused setup left it in place.
            logInit({LoggingTest::config("stdout")}, createCustomLogger);
            const auto before = _global::logger.get();
            // The obstacle must lie at the very name the output will open, which for the daily
            // type holds today's date.
            const std::string file = folder + "/" + fileOf(type, "zel");
            c.plant(folder, file);
            const std::string failed = failureOf(config);
            // The space at the end closes the path. Without it, a message about the log file in
            // this folder could be taken for a longer form of the folder's own name.
            const std::string named = c.atFolder ? "log folder " + folder + " " : "log file " + file + " ";
            EXPECT_NE(failed.find(named), std::string::npos) << failed;
            EXPECT_NE(failed.find(c.refusal), std::string::npos) << failed;
            EXPECT_EQ(_global::logger.get(), before);
            KOVRA_LOG_CRITICAL("a line that goes nowhere near the file");
            // symlink_status doesn't follow links, so only a planted regular file is read. The
            // link's target is checked on its own below, and a pipe must not be opened here, as
            // reading would wait for a writer. Where no file was planted there is nothing to
            // compare.
            if (fs::is_regular_file(fs::symlink_status(file)))
                EXPECT_EQ(loadFile(file), "theirs");
            EXPECT_EQ(loadFile(root), "root's own");
            EXPECT_EQ(modeOf(root), "0600");
            ::chmod(folder.c_str(), 0755);
        }
    }
}

// A missing folder is made owner-only and the files owner-only, through a link of this user too;
// an existing file of this user that others may only read is written.
TEST_F(LoggingTest, FileOutputsAreMadeOwnerOnly)
{
    TempDir d;
    v2x_test::make_dirs(d / "real");
    // The configured path goes through this link and two folders that don't exist yet. The checks
    // then use the real path, to show that the folders were made behind the link.
    fs::create_directory_symlink(d / "real", d / "link");
    std::vector<LogConfig> configs;
    for (const char* type : {"FILE", "ROTATING_FILE", "DAILY_FILE"}) {
        LogConfig c = config(type);
        c.filename = d / "link/logs/deeper/zel";
        configs.push_back(c);
    }
    logInit(configs, createCustomLogger);
    KOVRA_LOG_WARN("a line");
    EXPECT_EQ(modeOf(d / "real/logs"), "0700");
    EXPECT_EQ(modeOf(d / "real/logs/deeper"), "0700");
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(d / "real/logs/deeper")) {
        ++files;
        EXPECT_EQ(modeOf(entry.path()), "0600") << entry.path();
        EXPECT_NE(loadFile(entry.path()).find("a line"), std::string::npos) << entry.path();
    }
    // Just the three logs: without a rotation there is no lock file beside them yet.
    EXPECT_EQ(files, 3u);

    // The outputs are closed before the mode changes, so the next logInit has to open an existing
    // file and judge it anew.
    logDeinit();
    ::chmod((d / "real/logs/deeper/zel.log").c_str(), 0644);
    // Only the plain file output is opened again. A mode of 0644 lets others read but not write,
    // so the file is accepted and its mode is left alone, not tightened to 0600.
    logInit({configs[0]}, createCustomLogger);
    KOVRA_LOG_WARN("another line");
    EXPECT_EQ(modeOf(d / "real/logs/deeper/zel.log"), "0644");
    const std::string both = loadFile(d / "real/logs/deeper/zel.log");
    // The old line stands before the new one: the file was appended to, not emptied. "another
    // line" doesn't contain "a line", so the first search can't hit the second text.
    EXPECT_LT(both.find("a line"), both.find("another line")) << both;
}

TEST_F(LoggingTest, FailedInitKeepsPreviousLogger)
{
    logInit({config("stdout")}, createCustomLogger);
    const auto before = _global::logger.get();
    LogConfig bad = config("DAILY_FILE");
    TempDir d;
    bad.filename = d / "zel";
    // Hours run from 0 to 23, so the daily sink's constructor throws. The message is spdlog's own
    // and reaches the caller unchanged, and the logger from before stays installed.
    bad.hour = 24;
    EXPECT_EQ(failure({bad}), "daily_file_sink: Invalid rotation time in ctor");
    EXPECT_EQ(_global::logger.get(), before);
}

// The process-wide threshold goes down to debug and stays there when a later setup asks only for
// error. An empty list is valid as well and installs a logger without sinks, not a null one.
TEST_F(LoggingTest, ThresholdIsOnlyLowered)
{
    logInit({config("stdout", "debug")}, createCustomLogger);
    EXPECT_EQ(_global::spdlog_level.load(), spdlog::level::debug);
    logInit({config("stdout", "error")}, createCustomLogger);
    EXPECT_EQ(_global::spdlog_level.load(), spdlog::level::debug);
    logInit({}, createCustomLogger);
    EXPECT_TRUE(_global::logger.get()->sinks().empty());
}

TEST_F(LoggingTest, InitFromMainTakesTheLastLevelWord)
{
    // Writable arrays, because argv's type is char* and string literals can't be passed as that.
    char prog[] = "prog", v[] = "-v", debug[] = "debug", error[] = "Error";
    char* args1[] = {prog, v, debug};
    // "-v" is no level word and is passed over. With no level word at all the level is warn, and
    // of "debug" and "Error" the later one counts, in any case of letters.
    logInitFromMain(3, args1, createCustomLogger);
    EXPECT_EQ(_global::logger.get()->sinks()[0]->level(), spdlog::level::debug);
    char* args2[] = {prog};
    logInitFromMain(1, args2, createCustomLogger);
    EXPECT_EQ(_global::logger.get()->sinks()[0]->level(), spdlog::level::warn);
    char* args3[] = {prog, debug, error};
    logInitFromMain(3, args3, createCustomLogger);
    EXPECT_EQ(_global::logger.get()->sinks()[0]->level(), spdlog::level::err);
}

TEST_F(LoggingTest, ReplacingTheLoggerWhileOthersLog)
{
    // Three threads call the handler at once, so the counter is atomic.
    std::atomic<int> lines{0};
    sp::getSecurityUpdateProxyLogServiceInstance().setHandler(
        [&](sp::SecurityUpdateProxyLogLevel, const std::string&) { ++lines; });
    // Installed before the threads start, so that their first lines already have an output to go
    // to.
    logInit({config("CUSTOM_BRELIN")}, createCustomLogger);
    std::atomic<bool> done{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t)
        loggers.emplace_back([&] {
            while (!done)
                KOVRA_LOG_INFO("line {}", 1);
        });
    // Keep replacing until the loggers have written through several generations of the logger.
    for (int i = 0; i < 50 || (lines < 200 && i < 100000); ++i)
        logInit({config("CUSTOM_BRELIN")}, createCustomLogger);
    // Each thread looks at this flag between two lines. All of them must be joined before the test
    // returns, since they and the handler refer to its locals.
    done = true;
    for (auto& th : loggers)
        th.join();
    // The loop above replaces the logger at least 50 times and goes on until 200 lines have come
    // through. Its limit of 100000 rounds makes lines that get lost fail here instead of looping
    // for ever.
    EXPECT_GE(lines.load(), 200);
}

TEST(LogConfig, ReadsDefaultsAndRefusesWrongTypes)
{
    using nlohmann::json;
    // An empty object is a full configuration: each missing key takes its default.
    const auto c = json::parse(R"([{}])")[0].get<LogConfig>();
    EXPECT_EQ(c.type, "stdout");
    EXPECT_EQ(c.filename, "logs/zel_security");
    EXPECT_EQ(c.max_size, 1000);
    EXPECT_EQ(c.max_files, 10);
    EXPECT_EQ(c.hour, 10);
    EXPECT_EQ(c.minute, 10);
    EXPECT_EQ(c.pattern, "%^[%H:%M:%S.%e %! %l] %v%$");
    EXPECT_EQ(c.level, "info");
    const auto r = json::parse(R"({"type": "ROTATING_FILE", "max_size": 2048, "max_files": -1, "level": "debug"})")
                       .get<LogConfig>();
    EXPECT_EQ(r.max_size, 2048);
    // Reading doesn't judge ranges, so -1 is kept as it stands. Keys left out beside given ones
    // still take their defaults, as the file name shows.
    EXPECT_EQ(r.max_files, -1);
    EXPECT_EQ(r.level, "debug");
    EXPECT_EQ(r.filename, "logs/zel_security");
    // The ids are those of nlohmann's type errors: 302 for a value of the wrong type, 306 for
    // asking a value that is no object for a key. A number in quotes, a boolean and null are all
    // refused for a number, not converted.
    struct Bad {
        const char* text;
        int id;
    } bad[] = {{R"({"hour": "1"})", 302}, {R"({"hour": true})", 302}, {R"({"minute": null})", 302},
               {R"({"type": 5})", 302},   {"5", 306}};
    for (const auto& b : bad) {
        try {
            json::parse(b.text).get<LogConfig>();
            ADD_FAILURE() << b.text;
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, b.id) << b.text;
        }
    }
    // All eight fields are written, defaults included, so the text can be read back to the same
    // configuration. The keys come in alphabetical order because the library's default object is a
    // sorted map.
    const std::string written = json(r).dump();
    EXPECT_EQ(written, R"({"filename":"logs/zel_security","hour":10,"level":"debug","max_files":-1,"max_size":2048,)"
                       R"("minute":10,"pattern":"%^[%H:%M:%S.%e %! %l] %v%$","type":"ROTATING_FILE"})");
}
