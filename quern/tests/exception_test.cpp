/*
 * Checks what the exception types keep (message, function, line, code) and when they write to the
 * log, then how the logging macros treat the threshold and the function name. The tests build a
 * CapturedLog before the code under test runs and compare its text afterwards, so the pattern set
 * in its constructor is part of the expected strings.
 */
#include "quern/exception.h"

#include "cryptofunction/crypto_exception.h"
#include "quern/logger.h"
#include "quern/octstr.h"

#include <gtest/gtest.h>
#include "test_support.h"

namespace {
// Records as "<function>:<line> <level> <text>".
class CapturedLog : public quern_test::CapturedLog {
public:
    explicit CapturedLog(int threshold = spdlog::level::info) : quern_test::CapturedLog(threshold, "%!:%# %l %v") {}
};
}  // namespace

TEST(Exception, SysExceptionLogsAtConstructionWhenAsked)
{
    CapturedLog log(spdlog::level::off);  // the threshold shortcut is not consulted
    // The braces in the message must come out as they are: the text is data, not a format string
    // with a missing argument.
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
        // The copy is made from the caught object, so code and line must survive copying as well
        // as the throw.
        const kovra::CryptoException copy(*ce);
        EXPECT_EQ(copy.code(), ce->code());
        EXPECT_EQ(copy.line(), 2);
    }
    try {
        throw kovra::SysException("f", 3, false, "sys");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "sys");
    }
    // Covers the three throws above together: none of them may leave a record.
    EXPECT_EQ(log.text(), "");
}

TEST(Logger, CallsBelowThresholdAreNotFormatted)
{
    CapturedLog log(spdlog::level::warn);
    KOVRA_LOG_INFO("hidden {}", 1);
    KOVRA_LOG_WARN("shown {}", 2);
    // An OctStr is logged as upper-case hex digits, here AB.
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
    // Inside a lambda the function name is operator(), and the eleven characters compared include
    // the colon before the line number, which is left unchecked.
    EXPECT_EQ(log.text().substr(0, 11), "operator():");
    // The entry record has an empty message, so the pattern leaves a space right before the line
    // end.
    EXPECT_NE(log.text().find(" trace \n"), std::string::npos) << log.text();
}
