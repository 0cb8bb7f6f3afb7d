#include "quern/exception.h"

#include "quern/logger.h"

namespace kovra {

void ExceptionBase::logError() const
{
    // Goes to the logger directly, without the threshold shortcut; the text is not a format string.
    auto l = logger::_global::logger.get();
    l->log(spdlog::source_loc{"", m_line, m_function}, spdlog::level::err, spdlog::string_view_t(m_message.what()));
}

}  // namespace kovra
