/*
 * Pins down how URLs are taken apart and put back together, odd input included. A table drives
 * parseUrl, then the query, URL and form writers are checked against exact strings. Two tests also
 * go full circle: a written URL is parsed again, and a form body is split and decoded by hand, so
 * writer and reader rules must agree.
 */
#include "network/url_util.h"

#include <gtest/gtest.h>

using namespace kovra::network;

namespace {
using Query = std::map<std::string, std::string>;

// One row: the input and the parts expected from it. The query is a map, so a repeated name can
// show only one value.
struct UrlCase {
    std::string url;
    std::string scheme;
    std::string host;
    std::uint16_t port;
    std::string path;
    Query query;
    std::string fragment;
};
}  // namespace

TEST(ParseUrl, Table)
{
    // Ports are cut to 16 bits: 70000 gives 70000 - 65536 = 4464. A result of 0, as from 65536,
    // falls back to the default, 443 for https in either case and 80 for the other schemes here.
    // In a query the last duplicate wins, while names without a value are dropped.
    const UrlCase cases[] = {
        {"https://h/a?x=1&y=2#f", "https", "h", 443, "/a", {{"x", "1"}, {"y", "2"}}, "f"},
        {"HTTPS://h", "HTTPS", "h", 443, "", {}, ""},
        {"ftp://h", "ftp", "h", 80, "", {}, ""},
        {"h:8080/x", "", "h", 8080, "/x", {}, ""},
        {"ftp://h:70000/", "ftp", "h", 4464, "/", {}, ""},
        {"ftp://h:65536/", "ftp", "h", 80, "/", {}, ""},
        {"ftp://h?x=1", "ftp", "h?x=1", 80, "", {}, ""},
        {"ftp://h/p?a=1&a=2&b&c=&=v", "ftp", "h", 80, "/p", {{"a", "2"}, {"", "v"}}, ""},
        // the port as strtol reads it: blanks and a sign, digits up to the first other character
        {"http://h: +81x/", "http", "h", 81, "/", {}, ""},
        {"http://h:-1/", "http", "h", 65535, "/", {}, ""},
        {"http://h:abc/", "http", "h", 80, "/", {}, ""},
        {"https://h:0/", "https", "h", 443, "/", {}, ""},
        // the fragment starts at the last '#'; a '#' before the path stays in the host
        {"http://h/p#a#b", "http", "h", 80, "/p#a", {}, "b"},
        {"http://h#f", "http", "h#f", 80, "", {}, "f"},
        {"http://h/p?q=1#", "http", "h", 80, "/p", {{"q", "1"}}, ""},
        {"http://h/p?q=1&&r=2\nx", "http", "h", 80, "/p", {{"q", "1"}, {"r", "2"}}, ""},
        {"", "", "", 80, "", {}, ""},
    };
    for (const auto& c : cases) {
        const UrlInfo u = parseUrl(c.url);
        EXPECT_EQ(u.scheme, c.scheme) << c.url;
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.path, c.path) << c.url;
        EXPECT_EQ(u.query, c.query) << c.url;
        EXPECT_EQ(u.fragment, c.fragment) << c.url;
    }
}

TEST(ConvertToUrlQueryString, NameOrderNoEscaping)
{
    EXPECT_EQ(convertToUrlQueryString({}), "");
    // With an empty name the '=' goes too, so only the value is written.
    EXPECT_EQ(convertToUrlQueryString({{"", "v"}, {"a", "1"}}), "v&a=1");
    EXPECT_EQ(convertToUrlQueryString({{"b", "x y"}, {"a", "&="}}), "a=&=&b=x y");
}

TEST(ConvertToUrlString, PortAlwaysWritten)
{
    UrlInfo u;
    u.scheme = "https";
    u.host = "h";
    u.port = 443;
    EXPECT_EQ(convertToUrlString(u), "https://h:443/");
    u.fragment = "f";
    EXPECT_EQ(convertToUrlString(u), "https://h:443/#f");
    u.path = "p";
    u.query = {{"x", "1"}, {"y", "2"}};
    // The missing slash before "p" is added, so "p" and "/p" give the same URL.
    EXPECT_EQ(convertToUrlString(u), "https://h:443/p?x=1&y=2#f");
    u.path = "/p";
    EXPECT_EQ(convertToUrlString(u), "https://h:443/p?x=1&y=2#f");
    // and back
    const UrlInfo back = parseUrl(convertToUrlString(u));
    EXPECT_EQ(back.scheme, u.scheme);
    EXPECT_EQ(back.host, u.host);
    EXPECT_EQ(back.port, u.port);
    EXPECT_EQ(back.path, u.path);
    EXPECT_EQ(back.query, u.query);
    EXPECT_EQ(back.fragment, u.fragment);
}

TEST(ConvertToFormUrlEncoded, ValuesCannotAddOrSplitFields)
{
    EXPECT_EQ(convertToFormUrlEncoded({}), "");
    EXPECT_EQ(convertToFormUrlEncoded({{"a", "1"}, {"b", "x y"}}), "a=1&b=x%20y");
    EXPECT_EQ(convertToFormUrlEncoded({{"a", "1&admin=1"}}), "a=1%26admin%3D1");
    EXPECT_EQ(convertToFormUrlEncoded({{"k=v", "+%/?#"}}), "k%3Dv=%2B%25%2F%3F%23");
    // The length 7 is passed because the text starts with a zero byte, where a plain C string
    // would end.
    EXPECT_EQ(convertToFormUrlEncoded({{"n", std::string("\0\xff\xe4-._~", 7)}}), "n=%00%FF%E4-._~");
    EXPECT_EQ(convertToFormUrlEncoded({{"", "v"}, {"a", "1"}}), "v&a=1");

    // decoding each field gives back exactly the fields given
    const Query fields{{"a", "1&b=2"}, {"c", "=="}, {"d", ""}};
    const std::string body = convertToFormUrlEncoded(fields);
    Query decoded;
    std::size_t start = 0;
    // The bound is inclusive so that an empty item after a trailing '&' would still be looked at
    // and fail the '=' check. After the last item start is size + 1, which ends the loop.
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string item = body.substr(start, end - start);
        const std::size_t eq = item.find('=');
        ASSERT_NE(eq, std::string::npos) << item;
        auto unescape = [](const std::string& s) {
            std::string out;
            for (std::size_t k = 0; k < s.size(); ++k) {
                if (s[k] == '%') {
                    out.push_back(static_cast<char>(std::stoi(s.substr(k + 1, 2), nullptr, 16)));
                    // Together with the loop's own step this passes the '%' and both hex digits.
                    k += 2;
                } else {
                    out.push_back(s[k]);
                }
            }
            return out;
        };
        // Splitting comes before decoding; the other way round, the %26 inside "1&b=2" would look
        // like a field separator.
        decoded[unescape(item.substr(0, eq))] = unescape(item.substr(eq + 1));
        start = end + 1;
    }
    EXPECT_EQ(decoded, fields);
}
