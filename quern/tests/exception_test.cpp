#include "quern/exception.h"

#include "cryptofunction/crypto_exception.h"
#include "quern/logger.h"
#include "quern/octstr.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace {

// Installs a logger that writes "<function>:<line> <level> <text>" lines into a string.
class CapturedLog {
public:
    explicit CapturedLog(int threshold = spdlog::level::info)
        : m_previous(kovra::logger::_global::logger.get()),
          m_previousLevel(kovra::logger::_global::spdlog_level.load())
    {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(m_out);
        sink->set_pattern("%!:%# %l %v");
        auto l = std::make_shared<spdlog::logger>("captured", sink);
        l->set_level(spdlog::level::trace);
        kovra::logger::_global::logger.set(l);
        kovra::logger::_global::spdlog_level = threshold;
    }
    ~CapturedLog()
    {
        kovra::logger::_global::logger.set(m_previous);
        kovra::logger::_global::spdlog_level = m_previousLevel;
    }
    std::string text() const { return m_out.str(); }

private:
    std::ostringstream m_out;
    std::shared_ptr<spdlog::logger> m_previous;
    int m_previousLevel;
};

}  // namespace

TEST(Exception, SysExceptionLogsAtConstructionWhenAsked)
{
    CapturedLog log(spdlog::level::off);  // the threshold shortcut is not consulted
    kovra::SysException e("open", 57, true, "x {} y");
    EXPECT_EQ(log.text(), "open:57 error x {} y\n");
    EXPECT_STREQ(e.what(), "x {} y");
    EXPECT_STREQ(e.function(), "open");
    EXPECT_EQ(e.line(), 57);
}

TEST(Exception, SysExceptionWithoutLogFlagWritesNothing)
{
    CapturedLog log;
    kovra::SysException e("get", 3, false, "absent");
    EXPECT_EQ(log.text(), "");
}

TEST(Exception, FamilyIsCaughtByBaseAndKeepsMessageAndCode)
{
    CapturedLog log;
    try {
        throw kovra::SecurityServiceException("f", 1, "NoCertificateProvided",
                                              kovra::SecurityServiceResultCode::NoCertificateProvided);
    } catch (const kovra::SecurityServiceException& e) {
        EXPECT_STREQ(e.what(), "NoCertificateProvided");
        EXPECT_EQ(static_cast<int>(e.code()), 9);
    }
    try {
        throw kovra::CryptoException("f", 2, false, kovra::CryptoEValue::INVALID_INPUT,
                                     "Only ECB related modes are permitted");
    } catch (const kovra::ExceptionBase& e) {
        EXPECT_STREQ(e.what(), "Only ECB related modes are permitted");
        auto* ce = dynamic_cast<const kovra::CryptoException*>(&e);
        ASSERT_NE(ce, nullptr);
        EXPECT_EQ(static_cast<int>(ce->code()), 2002);
        const kovra::CryptoException copy(*ce);
        EXPECT_EQ(copy.code(), ce->code());
        EXPECT_EQ(copy.line(), 2);
    }
    try {
        throw kovra::SysException("f", 3, false, "sys");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "sys");
    }
    EXPECT_EQ(log.text(), "");
}

TEST(Logger, CallsBelowThresholdAreNotFormatted)
{
    CapturedLog log(spdlog::level::warn);
    KOVRA_LOG_INFO("hidden {}", 1);
    KOVRA_LOG_WARN("shown {}", 2);
    KOVRA_LOG_ERROR("{}", kovra::OctStr{0xAB});
    const std::string text = log.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("warning shown 2"), std::string::npos);
    EXPECT_NE(text.find("error AB"), std::string::npos);
}

TEST(Logger, EntryTraceNamesTheFunction)
{
    CapturedLog log(spdlog::level::trace);
    [] { KOVRA_LOG_ENTRY(); }();
    EXPECT_EQ(log.text().substr(0, 11), "operator():");
    EXPECT_NE(log.text().find(" trace \n"), std::string::npos) << log.text();
}
