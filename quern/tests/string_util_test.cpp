/*
 * Checks the string helpers mostly at their edges: base64 both ways, splitting, trimming, case
 * changes and comparisons, prefixes and suffixes. The tests share no state and compare whole
 * values, so a lost or extra empty field fails as surely as a wrong character.
 */
#include "quern/string_util.h"

#include <gtest/gtest.h>

using namespace kovra;

TEST(StringUtil, Base64Rfc4648Vectors)
{
    const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},  {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, enc] : vectors) {
        EXPECT_EQ(base64EncStr(plain), enc);
        EXPECT_EQ(base64DecStr(enc), plain);
    }
    // The explicit length keeps the leading zero byte; from the literal alone the string would be
    // empty.
    const std::string binary("\x00\xff\xfe\x80\x7f", 5);
    EXPECT_EQ(base64DecStr(base64EncStr(binary)), binary);
}

TEST(StringUtil, Base64DecodeStopsAtForeignCharacter)
{
    // Decoding ends at the first character outside the alphabet and keeps the whole bytes gathered
    // so far: Zm carries 12 bits, enough for one byte.
    EXPECT_EQ(base64DecStr("Zm 9v"), "f");
    EXPECT_EQ(base64DecStr("Zm9v\nYmFy"), "foo");
    EXPECT_EQ(base64DecStr("-_"), "");
}

TEST(StringUtil, Split)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a,b,", ","), (V{"a", "b", ""}));
    EXPECT_EQ(split("a,,b", ","), (V{"a", "", "b"}));
    // Empty input still gives one field, and an empty delimiter gives the input back unsplit.
    EXPECT_EQ(split("", ","), (V{""}));
    EXPECT_EQ(split("abc", ""), (V{"abc"}));
    EXPECT_EQ(split("abc", ","), (V{"abc"}));
    EXPECT_EQ(v2x_util::string::split("SUCCESS, INCONSISTENT, LAST", ", "), (V{"SUCCESS", "INCONSISTENT", "LAST"}));
}

TEST(StringUtil, TrimAndCase)
{
    EXPECT_EQ(trim(" \n\r\t\f\v"), "");
    EXPECT_EQ(ltrim("xxabc", "x"), "abc");
    EXPECT_EQ(rtrim("abcxx", "x"), "abc");
    EXPECT_EQ(trim("  a b \t"), "a b");
    EXPECT_EQ(v2x_util::string::trim("\tz\n"), "z");
    EXPECT_EQ(to_upper("aBc1"), "ABC1");
    EXPECT_EQ(to_lower("AbC1"), "abc1");
    EXPECT_EQ(stricmp("abc", "ABD"), -1);
    EXPECT_EQ(stricmp("abc", "ABC"), 0);
    EXPECT_EQ(stricmp("abcd", "ABC"), 1);
    EXPECT_TRUE(ci_equals("abc", "ABC"));
    EXPECT_FALSE(ci_equals("abc", "abcd"));
    EXPECT_FALSE(startsWith("ab", "abc"));
    EXPECT_FALSE(endsWith("bc", "abc"));
    EXPECT_TRUE(startsWith("abc", ""));
    EXPECT_TRUE(endsWith("abc", ""));
    EXPECT_TRUE(endsWith("abc", "bc"));
}
