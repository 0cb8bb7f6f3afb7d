/*
 * Splits a URL into its parts and joins such parts into a URL or a form body. parseUrl finds the
 * boundaries by searching for "://", the next '/', a '?' and the last '#', and derives a missing
 * port from the scheme. convertToUrlString writes the port in each case and leaves the query text
 * unencoded, while convertToFormUrlEncoded percent-encodes names and values; both share
 * joinFields.
 */
#include "network/url_util.h"

#include <cstdlib>

#include "quern/string_util.h"

namespace kovra::network {

namespace {

// Splits the query text at '&'; in each item the name runs to the first '=', the value to a line end.
void parseQuery(const std::string& text, std::map<std::string, std::string>& out)
{
    // Items without '=' or with an empty value are left out, and a repeated name keeps its last
    // value: "a=1&b&c=&a=2" gives only a=2.
    for (const std::string& item : split(text, "&")) {
        const std::size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        std::string value = item.substr(eq + 1);
        if (const std::size_t nl = value.find('\n'); nl != std::string::npos)
            value.erase(nl);
        if (value.empty())
            continue;
        out[item.substr(0, eq)] = value;
    }
}

std::uint16_t readPort(const std::string& text)
{
    // strtol's reading (blanks, sign, digits up to the first other character), low 16 bits kept
    const long value = std::strtol(text.c_str(), nullptr, 10);
    // Text without digits gives 0, which parseUrl then replaces with the default port.
    return static_cast<std::uint16_t>(static_cast<unsigned long>(value) & 0xFFFFu);
}

bool unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percentEncode(const std::string& text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // char may be signed; without the cast a byte such as 0xE9 would be negative and the table
        // index c >> 4 with it.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first: a blank (0x20) becomes "%20".
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

template <typename Encode>
std::string joinFields(const std::map<std::string, std::string>& fields, Encode encode)
{
    std::string out;
    for (const auto& [name, value] : fields) {
        out.push_back('&');
        // An entry without a name adds its value alone, without '='.
        if (!name.empty())
            out += encode(name) + "=";
        out += encode(value);
    }
    // Every field put an '&' in front of itself, so the first one is cut off: {a:1, b:2} gives
    // "a=1&b=2".
    return out.empty() ? out : out.substr(1);
}

}  // namespace

UrlInfo parseUrl(const std::string& url)
{
    UrlInfo info;
    // Without "://" the host begins at the first character and the scheme is not set here.
    std::size_t authorityStart = 0;
    if (const std::size_t sep = url.find("://"); sep != std::string::npos) {
        info.scheme = url.substr(0, sep);
        authorityStart = sep + 3;
    }
    std::size_t pathStart = url.find('/', authorityStart);
    if (pathStart == std::string::npos)
        pathStart = url.size();

    const std::string authority = url.substr(authorityStart, pathStart - authorityStart);
    if (const std::size_t colon = authority.find(':'); colon != std::string::npos) {
        info.host = authority.substr(0, colon);
        info.port = readPort(authority.substr(colon + 1));
    } else {
        info.host = authority;
    }

    // The last '#' starts the fragment. It also ends the query or the path, but only if it lies
    // behind their start.
    const std::size_t lastHash = url.rfind('#');
    if (lastHash != std::string::npos)
        info.fragment = url.substr(lastHash + 1);

    const std::size_t question = pathStart < url.size() ? url.find('?', pathStart) : std::string::npos;
    if (question != std::string::npos) {
        info.path = url.substr(pathStart, question - pathStart);
        const std::size_t queryEnd = (lastHash != std::string::npos && lastHash > question) ? lastHash : url.size();
        parseQuery(url.substr(question + 1, queryEnd - question - 1), info.query);
    } else {
        const std::size_t pathEnd = (lastHash != std::string::npos && lastHash > pathStart) ? lastHash : url.size();
        info.path = url.substr(pathStart, pathEnd - pathStart);
    }

    // The scheme is compared in lower case, so "HTTPS" gets 443 too; any other scheme, or none,
    // gets 80.
    if (info.port == 0)
        info.port = to_lower(info.scheme) == "https" ? 443 : 80;
    return info;
}

std::string convertToUrlQueryString(const std::map<std::string, std::string>& query)
{
    return joinFields(query, [](const std::string& s) { return s; });
}

std::string convertToUrlString(const UrlInfo& info)
{
    std::string query = convertToUrlQueryString(info.query);
    if (!query.empty()) {
        query = "?" + query;
    }
    const std::string fragment = info.fragment.empty() ? std::string() : "#" + info.fragment;
    std::string path;
    // The path gets a leading '/' if it lacks one, since it follows the port directly: host "h",
    // port 80 and path "p" give "h:80/p".
    if (info.path.empty())
        path = "/";
    else if (info.path.front() != '/')
        path = "/" + info.path;
    else
        path = info.path;
    return info.scheme + "://" + info.host + ":" + std::to_string(info.port) + path + query + fragment;
}

std::string convertToFormUrlEncoded(const std::map<std::string, std::string>& fields)
{
    return joinFields(fields, percentEncode);
}

}  // namespace kovra::network
