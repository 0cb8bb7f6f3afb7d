/*
 * Sends log text to one process-wide logger, which passes it to the installed handler or, without
 * one, to stderr with the numeric level. The mutex stays held while the handler runs, so a handler
 * must not log or call setHandler itself.
 */
#include "proxy/security_update_proxy_log.h"

#include <cstdio>

namespace Brelin::V2X::SecurityProvisioning {

bool SecurityUpdateProxyLogger::SecurityUpdateProxyLogMessage(SecurityUpdateProxyLogLevel level,
                                                              const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_handler) {
        m_handler(level, text);
        return true;
    }
    std::fprintf(stderr, "[proxy %d] %s", static_cast<int>(level), text.c_str());
    return true;
}

void SecurityUpdateProxyLogger::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

SecurityUpdateProxyLogger& getSecurityUpdateProxyLogServiceInstance()
{
    static SecurityUpdateProxyLogger instance;
    return instance;
}

}  // namespace Brelin::V2X::SecurityProvisioning
