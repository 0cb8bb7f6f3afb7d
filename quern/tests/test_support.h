#pragma once
// Helpers shared by the quern tests: a private temporary directory, a captured library log and a
// log line that runs an action.

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "quern/logger.h"
#include "test_support.hpp"

namespace quern_test {

using TempDir = v2x_test::TempDir;

// Installs a logger over one sink and a threshold for the library's log calls; restores both on exit.
class InstalledLogger {
public:
    InstalledLogger(spdlog::sink_ptr sink, int threshold)
        : m_previous(kovra::logger::_global::logger.get()),
          m_previousLevel(kovra::logger::_global::spdlog_level.load())
    {
        auto l = std::make_shared<spdlog::logger>("installed", std::move(sink));
        l->set_level(spdlog::level::trace);
        kovra::logger::_global::logger.set(l);
        kovra::logger::_global::spdlog_level = threshold;
    }
    ~InstalledLogger()
    {
        kovra::logger::_global::logger.set(m_previous);
        kovra::logger::_global::spdlog_level = m_previousLevel;
    }
    InstalledLogger(const InstalledLogger&) = delete;
    InstalledLogger& operator=(const InstalledLogger&) = delete;

private:
    std::shared_ptr<spdlog::logger> m_previous;
    int m_previousLevel;
};

// Installs a logger that writes "<function> <level> <text>" lines into a string; restores on exit.
class CapturedLog {
public:
    explicit CapturedLog(int threshold = spdlog::level::trace, const char* pattern = "%! %l %v")
        : m_installed(makeSink(m_text, pattern), threshold)
    {
    }
    // Read under the text's lock: other threads may be logging meanwhile.
    std::string text() const
    {
        std::lock_guard<std::mutex> lock(m_text->mutex);
        return m_text->out.str();
    }

private:
    struct Text {
        std::mutex mutex;
        std::ostringstream out;
    };
    // A thread that took the logger just before it was swapped back may still be writing: the sink
    // keeps the text alive for as long as the logger lives. Only the logger owns the sink, so its
    // last release never pairs with a count change made here.
    class OwningSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    public:
        explicit OwningSink(std::shared_ptr<Text> text) : m_text(std::move(text)) {}

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            std::lock_guard<std::mutex> lock(m_text->mutex);
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            m_text->out.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
        }
        void flush_() override
        {
            std::lock_guard<std::mutex> lock(m_text->mutex);
            m_text->out.flush();
        }

    private:
        std::shared_ptr<Text> m_text;
    };

    static spdlog::sink_ptr makeSink(const std::shared_ptr<Text>& text, const char* pattern)
    {
        auto sink = std::make_shared<OwningSink>(text);
        sink->set_pattern(pattern);
        return sink;
    }

    std::shared_ptr<Text> m_text = std::make_shared<Text>();
    InstalledLogger m_installed;
};

// Runs `action` once, on the logging thread and in the middle of its log call, when a line holding
// `text` is logged at `threshold` or above: a test stops the code under test at a chosen point with
// it. The action may log and may wait for other threads that log (the sink takes no lock).
class OnLogLine {
public:
    OnLogLine(std::string text, std::function<void()> action, int threshold = spdlog::level::warn)
        : m_sink(std::make_shared<Sink>(std::move(text), std::move(action))), m_installed(m_sink, threshold)
    {
    }
    bool fired() const { return m_sink->fired.load(); }

private:
    class Sink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    public:
        Sink(std::string text, std::function<void()> action) : m_text(std::move(text)), m_action(std::move(action)) {}
        std::atomic<bool> fired{false};

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            const std::string_view payload(msg.payload.data(), msg.payload.size());
            if (fired.load() || payload.find(m_text) == std::string_view::npos || fired.exchange(true))
                return;
            m_action();
        }
        void flush_() override {}

    private:
        const std::string m_text;
        const std::function<void()> m_action;
    };

    std::shared_ptr<Sink> m_sink;
    InstalledLogger m_installed;
};

}  // namespace quern_test
