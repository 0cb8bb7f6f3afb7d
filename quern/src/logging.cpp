/*
 * Turns a list of LogConfig entries into one spdlog logger with a sink per entry, and installs it
 * as the process-wide logger. logInit checks the levels, builds the sinks, lowers the shared
 * threshold and then swaps the logger in; logDeinit puts spdlog's default logger back. The report
 * functions use whichever of the two is installed. Custom types go through a factory that the
 * caller passes in, and createCustomLogger can serve as one.
 */
#include "quern/logging.h"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/syslog_sink.h>

#include "proxy/security_update_proxy_log.h"
#include "quern/log_files.h"
#include "quern/logger.h"
#include "quern/string_util.h"

namespace kovra::logger {

// Ignores case but takes no short forms: "warning" gives warn, while "warn" throws.
spdlog::level::level_enum stringToLevel(const std::string& level)
{
    const std::string u = to_upper(level);
    if (u == "TRACE")
        return spdlog::level::trace;
    if (u == "DEBUG")
        return spdlog::level::debug;
    if (u == "INFO")
        return spdlog::level::info;
    if (u == "WARNING")
        return spdlog::level::warn;
    if (u == "ERROR")
        return spdlog::level::err;
    if (u == "CRITICAL")
        return spdlog::level::critical;
    throw std::runtime_error("Unknown log level: " + level);
}

namespace {
// The type is compared in upper case, and the file types add their own suffix, so filename "a"
// becomes a.log, a.rot.log or a.daily.log. For the rotating file max_size counts units of 1024
// bytes: 5 means a limit of 5120.
std::shared_ptr<spdlog::sinks::sink> makeSink(const LogConfig& c, const CustomSinkFactory& factory)
{
    const std::string type = to_upper(c.type);
    if (type == "STDOUT")
        return std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    if (type == "SYSLOG")
        return std::make_shared<spdlog::sinks::syslog_sink_mt>("kovrav2x", 0, 0, false);
    // The files are made where they were checked, never through a link (quern/log_files.h).
    if (type == "FILE")
        return std::make_shared<FileSink>(c.filename + ".log");
    if (type == "ROTATING_FILE")
        return std::make_shared<RotatingFileSink>(c.filename + ".rot.log", static_cast<std::size_t>(c.max_size) * 1024,
                                                  static_cast<std::size_t>(c.max_files));
    if (type == "DAILY_FILE")
        return std::make_shared<DailyFileSink>(c.filename + ".daily.log", c.hour, c.minute,
                                               static_cast<std::uint16_t>(c.max_files));
    // CUSTOM_ may stand anywhere in the type, and the factory receives the upper-case form.
    if (!factory || type.find("CUSTOM_") == std::string::npos)
        throw std::runtime_error("Unknown log type: " + c.type);
    auto sink = factory(type);
    if (!sink)
        throw std::runtime_error("Custom logger not implemented.");
    return sink;
}
}  // namespace

// Reports the first bad entry by its index and returns an empty string when all are accepted. With
// levels "info" and "loud" the message names logs[1].level.
std::string refusedLevel(const std::vector<LogConfig>& configs)
{
    for (std::size_t i = 0; i < configs.size(); ++i) {
        try {
            stringToLevel(configs[i].level);
        } catch (const std::runtime_error&) {
            return fmt::format("logs[{}].level \"{}\" is no log level (accepted, in any case: TRACE, DEBUG, INFO, "
                               "WARNING, ERROR, CRITICAL)",
                               i, configs[i].level);
        }
    }
    return {};
}

// The new logger is installed last, so if making a sink throws, the logger in use stays in place.
void logInit(const std::vector<LogConfig>& configs, const CustomSinkFactory& factory)
{
    // Every level first: a refused list makes no output at all (a file output would create its file).
    for (const auto& c : configs)
        stringToLevel(c.level);
    std::vector<spdlog::sink_ptr> sinks;
    sinks.reserve(configs.size());
    for (const auto& c : configs) {
        auto sink = makeSink(c, factory);
        sink->set_pattern(c.pattern);
        const auto level = stringToLevel(c.level);
        sink->set_level(level);
        // The threshold is only ever lowered here.
        int current = _global::spdlog_level.load();
        // A failed exchange reloads current, so the loop also ends when another thread has set an
        // equal or lower level. From info (2), a DEBUG output lowers the threshold to 1 and a
        // WARNING output leaves it at 2.
        while (current > static_cast<int>(level) &&
               !_global::spdlog_level.compare_exchange_weak(current, static_cast<int>(level))) {
        }
        sinks.push_back(std::move(sink));
    }
    auto logger = std::make_shared<spdlog::logger>(kLoggerName, sinks.begin(), sinks.end());
    // The logger lets everything through so that each sink's own level decides.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::warn);
    // Registering a name already in the registry throws, so the logger of an earlier start has to
    // go first.
    spdlog::drop(kLoggerName);
    spdlog::register_logger(logger);
    _global::logger.set(logger);
}

void logInitFromMain(int argc, char** argv, const CustomSinkFactory& factory)
{
    LogConfig c;
    c.level = "WARNING";
    // Arguments that are no level name are passed over, and the last level given wins: "debug
    // error" yields error.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::string u = to_upper(arg);
        if (u == "TRACE" || u == "DEBUG" || u == "INFO" || u == "WARNING" || u == "ERROR" || u == "CRITICAL")
            c.level = arg;
    }
    logInit({c}, factory);
}

namespace {
void report(spdlog::level::level_enum level, const std::string& text)
{
    // The global logger starts as spdlog's default and logDeinit restores it, so equality here
    // means that no logger from logInit is installed.
    const auto installed = _global::logger.get();
    if (installed != spdlog::default_logger()) {
        KOVRA_LOG_AT(level, "{}", text);
        return;
    }
    // No library outputs (not yet, or no more) and perhaps everything off: spdlog's own logger
    // still reaches the caller's standard output.
    spdlog::default_logger()->log(level, "{}", text);
}
}  // namespace

void reportError(const std::string& text) { report(spdlog::level::err, text); }

void reportWarning(const std::string& text) { report(spdlog::level::warn, text); }

// Both the global pointer and the registry hold the logger, so both must let go before its sinks
// can be destroyed. The threshold of off (6) lets the next logInit lower it to the levels of its
// own outputs.
void logDeinit()
{
    _global::logger.set(spdlog::default_logger());
    _global::spdlog_level = spdlog::level::off;
    spdlog::drop(kLoggerName);
}

// Null for an unknown type is what makeSink turns into an exception when this is its factory.
std::shared_ptr<spdlog::sinks::sink> createCustomLogger(const std::string& type)
{
    std::string u = type;
    for (char& ch : u)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (u == "CUSTOM_BRELIN")
        return std::make_shared<BrelinLogger>();
    return nullptr;
}

void BrelinLogger::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string text(formatted.data(), formatted.size());
    const int lvl = static_cast<int>(msg.level);
    namespace sp = Brelin::V2X::SecurityProvisioning;
    // Levels 0 (trace) to 5 (critical) are passed on by number, so this relies on the proxy's
    // enumeration using the same order; a value outside that range, such as off (6), is sent as
    // info.
    const auto level = (lvl >= 0 && lvl <= 5) ? static_cast<sp::SecurityUpdateProxyLogLevel>(lvl) : sp::PROXY_LOG_INFO;
    (void)sp::SecurityUpdateProxyLog(level, text);
}

}  // namespace kovra::logger
