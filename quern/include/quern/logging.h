#pragma once
// Building the library logger's outputs from the configuration, and its teardown.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

#include "quern/log_config.h"

namespace kovra::logger {

using CustomSinkFactory = std::function<std::shared_ptr<spdlog::sinks::sink>(const std::string&)>;

// TRACE..CRITICAL in any case; anything else raises std::runtime_error("Unknown log level: ...").
spdlog::level::level_enum stringToLevel(const std::string& level);

// The first record whose level stringToLevel refuses, named by its place in the list with the
// accepted words; empty when every level is accepted.
std::string refusedLevel(const std::vector<LogConfig>& configs);

// Installs a new "quernlog" logger with one output per record. On failure the previous logger stays;
// a refused level makes no output at all.
void logInit(const std::vector<LogConfig>& configs, const CustomSinkFactory& factory);
// One standard-output output at WARNING, or at the last level word among the arguments.
void logInitFromMain(int argc, char** argv, const CustomSinkFactory& factory);
// Back to spdlog's default logger with everything off.
void logDeinit();
// An error line that is never silent: through the library's logger while one is installed,
// otherwise (before logInit, after logDeinit) through spdlog's default logger on standard output,
// whatever the threshold.
void reportError(const std::string& text);
// The same for a warning.
void reportWarning(const std::string& text);

// The library's factory: "CUSTOM_BRELIN" gives a BrelinLogger, anything else nothing.
std::shared_ptr<spdlog::sinks::sink> createCustomLogger(const std::string& type);

// Forwards each formatted line to the proxy library's logger.
class BrelinLogger : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}
};

}  // namespace kovra::logger
