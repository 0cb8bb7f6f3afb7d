#pragma once
// The proxy library's logger: one process-wide logger that takes a level (0..5) and a line of text.
// Lines go to standard error unless a handler is installed.

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

namespace Brelin::V2X::SecurityProvisioning {

enum SecurityUpdateProxyLogLevel : int {
    PROXY_LOG_TRACE = 0,
    PROXY_LOG_DEBUG = 1,
    PROXY_LOG_INFO = 2,
    PROXY_LOG_WARNING = 3,
    PROXY_LOG_ERROR = 4,
    PROXY_LOG_CRITICAL = 5,
};

class SecurityUpdateProxyLogger {
public:
    using Handler = std::function<void(SecurityUpdateProxyLogLevel, const std::string&)>;

    bool SecurityUpdateProxyLogMessage(SecurityUpdateProxyLogLevel level, const std::string& text);
    // Replaces where lines go (an empty handler restores standard error).
    void setHandler(Handler handler);

private:
    std::mutex m_mutex;
    Handler m_handler;
};

SecurityUpdateProxyLogger& getSecurityUpdateProxyLogServiceInstance();

template <typename... Args>
bool SecurityUpdateProxyLog(SecurityUpdateProxyLogLevel level, Args&&... args)
{
    std::ostringstream out;
    (out << ... << std::forward<Args>(args));
    return getSecurityUpdateProxyLogServiceInstance().SecurityUpdateProxyLogMessage(level, out.str());
}

}  // namespace Brelin::V2X::SecurityProvisioning
