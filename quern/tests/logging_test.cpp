#include "quern/logging.h"

#include "proxy/security_update_proxy_log.h"
#include "quern/file_util.h"
#include "quern/logger.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <atomic>
#include <filesystem>
#include <ctime>
#include <thread>

using namespace kovra;
using namespace kovra::logger;
using quern_test::TempDir;
namespace sp = Brelin::V2X::SecurityProvisioning;

namespace {
class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override { _global::spdlog_level = spdlog::level::info; }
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
    EXPECT_EQ(refusedLevel({config("stdout", "info"), config("file", "warn")}),
              "logs[1].level \"warn\" is no log level (accepted, in any case: TRACE, DEBUG, INFO, WARNING, ERROR, "
              "CRITICAL)");

    TempDir d;
    LogConfig file = config("file");
    file.filename = d / "zel_security";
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
        KOVRA_LOG_CRITICAL("an ordinary line while off");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(std::string("[") + c.name + "] told while off"), std::string::npos) << out;
        EXPECT_EQ(out.find("an ordinary line"), std::string::npos) << out;

        quern_test::CapturedLog log(c.level);
        testing::internal::CaptureStdout();
        c.report("told with outputs");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_NE(log.text().find(std::string(c.name) + " told with outputs"), std::string::npos) << log.text();
    }
}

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

    logDeinit();
    KOVRA_LOG_CRITICAL("after deinit");
    EXPECT_EQ(got.size(), 2u);
}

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
    auto rot = std::dynamic_pointer_cast<spdlog::sinks::rotating_file_sink_mt>(_global::logger.get()->sinks()[1]);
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
}

TEST_F(LoggingTest, FailedInitKeepsPreviousLogger)
{
    logInit({config("stdout")}, createCustomLogger);
    const auto before = _global::logger.get();
    LogConfig bad = config("DAILY_FILE");
    TempDir d;
    bad.filename = d / "zel";
    bad.hour = 24;
    EXPECT_EQ(failure({bad}), "daily_file_sink: Invalid rotation time in ctor");
    EXPECT_EQ(_global::logger.get(), before);
}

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
    char prog[] = "prog", v[] = "-v", debug[] = "debug", error[] = "Error";
    char* args1[] = {prog, v, debug};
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
    std::atomic<int> lines{0};
    sp::getSecurityUpdateProxyLogServiceInstance().setHandler(
        [&](sp::SecurityUpdateProxyLogLevel, const std::string&) { ++lines; });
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
    done = true;
    for (auto& th : loggers)
        th.join();
    EXPECT_GE(lines.load(), 200);
}

TEST(LogConfig, ReadsDefaultsAndRefusesWrongTypes)
{
    using nlohmann::json;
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
    EXPECT_EQ(r.max_files, -1);
    EXPECT_EQ(r.level, "debug");
    EXPECT_EQ(r.filename, "logs/zel_security");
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
    const std::string written = json(r).dump();
    EXPECT_EQ(written, R"({"filename":"logs/zel_security","hour":10,"level":"debug","max_files":-1,"max_size":2048,)"
                       R"("minute":10,"pattern":"%^[%H:%M:%S.%e %! %l] %v%$","type":"ROTATING_FILE"})");
}
