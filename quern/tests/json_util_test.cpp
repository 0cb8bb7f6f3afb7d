/*
 * Checks that the plain string conversions throw the JSON library's exceptions on bad input, while
 * the file and struct helpers turn failures into null, empty text or a default struct. Point,
 * found through its from_json and to_json, carries non-zero defaults so that a fallback shows in
 * the result.
 */
#include "quern/json_util.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kovra;
using quern_test::CapturedLog;
using quern_test::TempDir;

namespace demo {
struct Point {
    int x = 7;
    std::string name = "default";
};
void from_json(const nlohmann::json& j, Point& p)
{
    // The current member serves as the default, so an absent key keeps it; a present value of the
    // wrong type still throws.
    p.x = j.value("x", p.x);
    p.name = j.value("name", p.name);
}
void to_json(nlohmann::json& j, const Point& p) { j = nlohmann::json{{"x", p.x}, {"name", p.name}}; }
}  // namespace demo

TEST(JsonUtil, ParsesWithCommentsAndStrictEnd)
{
    const auto j = stringToJson("// line\n/* block */ {\"a\": 1} // tail\n");
    EXPECT_EQ(j.at("a"), 1);
    EXPECT_THROW(stringToJson("{\"a\": 1} {\"b\": 2}"), nlohmann::json::parse_error);
}

TEST(JsonUtil, FormatsWithFourSpaces)
{
    EXPECT_EQ(jsonToStr(nlohmann::json{{"a", 1}}), "{\n    \"a\": 1\n}");
    EXPECT_EQ(jsonToStr(nlohmann::json("\xe4\xb8\xad")), "\"\xe4\xb8\xad\"");  // no escaping
    // The octet 0xff occurs in no valid UTF-8 text, so serializing it throws.
    EXPECT_THROW(jsonToStr(nlohmann::json(std::string("\xff"))), nlohmann::json::type_error);
}

TEST(JsonUtil, FileHelpersNeverThrow)
{
    TempDir d;
    CapturedLog log;
    EXPECT_TRUE(fileToJson(d / "missing").is_null());
    EXPECT_NE(log.text().find("File not found: "), std::string::npos);
    EXPECT_EQ(jsonFileToStr(d / "missing"), "");
    v2x_test::write_file(d / "bad", "{ not json");
    EXPECT_TRUE(fileToJson(d / "bad").is_null());
    // Empty text marks the failure; dumping the null value itself would give "null".
    EXPECT_EQ(jsonFileToStr(d / "bad"), "");
    v2x_test::write_file(d / "good", "{\"b\":[1,2],\"a\":true}");
    // Objects keep their keys sorted, so "a" comes out first although the file has "b" first.
    EXPECT_EQ(jsonFileToStr(d / "good"), "{\n    \"a\": true,\n    \"b\": [\n        1,\n        2\n    ]\n}");
}

TEST(JsonUtil, StructConversionsFallBackToDefaults)
{
    TempDir d;
    CapturedLog log;
    EXPECT_EQ(jsonToStruct<demo::Point>(nlohmann::json{{"x", 3}}).x, 3);
    EXPECT_EQ(jsonToStruct<demo::Point>(nullptr).x, 7);
    EXPECT_NE(log.text().find("Input json is null"), std::string::npos);
    // The key is present, so the default 7 comes from the helper absorbing the conversion error.
    EXPECT_EQ(jsonToStruct<demo::Point>(nlohmann::json{{"x", "text"}}).x, 7);  // type error
    EXPECT_EQ(jsonFileToStruct<demo::Point>(d / "missing").name, "default");
    v2x_test::write_file(d / "p.json", "/* comment */ {\"name\": \"n\"}");
    EXPECT_EQ(jsonFileToStruct<demo::Point>(d / "p.json").name, "n");
    v2x_test::write_file(d / "two.json", "{} {}");
    EXPECT_EQ(jsonFileToStruct<demo::Point>(d / "two.json").name, "default");
    EXPECT_EQ(structToJsonStr(demo::Point{}), "{\n    \"name\": \"default\",\n    \"x\": 7\n}");
    EXPECT_EQ(structToJsonStr(demo::Point{1, "\xff"}), "");  // invalid UTF-8: empty text and a warning
}
