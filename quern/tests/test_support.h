#pragma once
// Helpers shared by the quern tests: a private temporary directory and a captured library log.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "quern/logger.h"
#include "test_support.hpp"

namespace quern_test {

using TempDir = v2x_test::TempDir;

// Installs a logger that writes "<function> <level> <text>" lines into a string; restores on exit.
class CapturedLog {
public:
    explicit CapturedLog(int threshold = spdlog::level::trace, const char* pattern = "%! %l %v")
        : m_previous(kovra::logger::_global::logger.get()),
          m_previousLevel(kovra::logger::_global::spdlog_level.load())
    {
        m_sink->set_pattern(pattern);
        auto l = std::make_shared<spdlog::logger>("captured", m_sink);
        l->set_level(spdlog::level::trace);
        kovra::logger::_global::logger.set(l);
        kovra::logger::_global::spdlog_level = threshold;
    }
    ~CapturedLog()
    {
        kovra::logger::_global::logger.set(m_previous);
        kovra::logger::_global::spdlog_level = m_previousLevel;
    }
    // Read under the sink's lock: other threads may be logging meanwhile.
    std::string text() const { return m_sink->text(); }

private:
    // A thread that took the logger just before it was swapped back may still be writing: the sink
    // keeps the stream alive for as long as the logger lives.
    class OwningSink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        explicit OwningSink(std::shared_ptr<std::ostringstream> out) : m_stream(std::move(out)) {}
        std::string text()
        {
            std::lock_guard<std::mutex> lock(mutex_);
            return m_stream->str();
        }

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override
        {
            spdlog::memory_buf_t formatted;
            formatter_->format(msg, formatted);
            m_stream->write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
        }
        void flush_() override { m_stream->flush(); }

    private:
        std::shared_ptr<std::ostringstream> m_stream;
    };

    std::shared_ptr<OwningSink> m_sink = std::make_shared<OwningSink>(std::make_shared<std::ostringstream>());
    std::shared_ptr<spdlog::logger> m_previous;
    int m_previousLevel;
};

}  // namespace quern_test
