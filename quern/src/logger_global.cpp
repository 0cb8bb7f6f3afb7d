#include "quern/logger.h"

namespace kovra::logger {

GlobalLogger::GlobalLogger() : m_logger(spdlog::default_logger()) {}

std::shared_ptr<spdlog::logger> GlobalLogger::get() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logger;
}

void GlobalLogger::set(std::shared_ptr<spdlog::logger> l)
{
    std::shared_ptr<spdlog::logger> old;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        old = std::exchange(m_logger, std::move(l));
    }
    // `old` is released here, outside the lock; log calls still holding it keep it alive.
}

namespace _global {
// Process lifetime: set up by each start from its outputs, shut at the station's end.
GlobalLogger logger;
std::atomic<int> spdlog_level{spdlog::level::info};
}  // namespace _global

}  // namespace kovra::logger
