#pragma once
// The library's one logger ("quernlog"), its threshold and the log-call macros every component uses.
//
//   KOVRA_LOG_TRACE("text {}", arg);   ... KOVRA_LOG_CRITICAL(...)
//   KOVRA_LOG_ENTRY();                 // entry trace: empty text, the pattern's %! names the function
//
// A call first tests its level against the threshold and formats nothing below it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace kovra::logger {

inline constexpr const char* kLoggerName = "quernlog";

// The installed logger. Replacing it while other threads log is safe: a log call holds the logger it
// took through a shared owner until the call has finished.
class GlobalLogger {
public:
    GlobalLogger();
    std::shared_ptr<spdlog::logger> get() const;
    void set(std::shared_ptr<spdlog::logger> l);
    // `_global::logger->log(...)`: the returned owner keeps the logger alive for the whole expression.
    std::shared_ptr<spdlog::logger> operator->() const { return get(); }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<spdlog::logger> m_logger;
};

namespace _global {
extern GlobalLogger logger;
// spdlog level number every log call tests first: 0 trace ... 6 off.
extern std::atomic<int> spdlog_level;
}  // namespace _global

inline bool shouldLog(spdlog::level::level_enum lvl)
{
    return static_cast<int>(lvl) >= _global::spdlog_level.load(std::memory_order_relaxed);
}

}  // namespace kovra::logger

#define KOVRA_LOG_AT(lvl, ...)                                                                           \
    do {                                                                                                 \
        if (::kovra::logger::shouldLog(lvl))                                                             \
            ::kovra::logger::_global::logger->log(                                                       \
                ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__FUNCTION__)}, (lvl), \
                __VA_ARGS__);                                                                            \
    } while (0)

#define KOVRA_LOG_TRACE(...) KOVRA_LOG_AT(::spdlog::level::trace, __VA_ARGS__)
#define KOVRA_LOG_DEBUG(...) KOVRA_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define KOVRA_LOG_INFO(...) KOVRA_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define KOVRA_LOG_WARN(...) KOVRA_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define KOVRA_LOG_ERROR(...) KOVRA_LOG_AT(::spdlog::level::err, __VA_ARGS__)
#define KOVRA_LOG_CRITICAL(...) KOVRA_LOG_AT(::spdlog::level::critical, __VA_ARGS__)
#define KOVRA_LOG_ENTRY() KOVRA_LOG_AT(::spdlog::level::trace, ::spdlog::string_view_t{})
