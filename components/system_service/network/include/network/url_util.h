#pragma once
// URL text split into parts and built from parts. parseUrl and convertToUrlString follow the client's
// own rules rather than RFC 3986: nothing is escaped or unescaped, a '?' or '#' before the path stays
// in the host, the port keeps only its low 16 bits. Form bodies are built by convertToFormUrlEncoded,
// which escapes.

#include <cstdint>
#include <map>
#include <string>

namespace kovra::network {

struct UrlInfo {
    std::string scheme;
    std::string host;
    std::uint16_t port = 0;
    std::string path;
    std::map<std::string, std::string> query;
    std::string fragment;
};

// Never fails. A port that is missing, unreadable or 0 in its low 16 bits becomes 443 for "https"
// (any case) and 80 otherwise. Query items without '=' or with an empty value are skipped.
UrlInfo parseUrl(const std::string& url);

// "a=1&b=2" in name order, unescaped; an empty name contributes its value alone.
std::string convertToUrlQueryString(const std::map<std::string, std::string>& query);

// scheme://host:port/path?query#fragment; the port is always written.
std::string convertToUrlString(const UrlInfo& info);

// application/x-www-form-urlencoded body: like convertToUrlQueryString, with every byte of names and
// values other than A-Z a-z 0-9 - . _ ~ written as %XX, so no value can add or split a field.
std::string convertToFormUrlEncoded(const std::map<std::string, std::string>& fields);

}  // namespace kovra::network
