#pragma once
// Text and base64 helpers.

#include <string>
#include <vector>

namespace kovra {

std::string to_upper(std::string s);
std::string to_lower(std::string s);
bool ci_equals(const std::string& a, const std::string& b);
// -1/1 at the first case-insensitive difference, else length(a) - length(b).
int stricmp(const std::string& a, const std::string& b);
bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

// An empty set means the whitespace set " \n\r\t\f\v".
std::string ltrim(const std::string& text, const std::string& set = "");
std::string rtrim(const std::string& text, const std::string& set = "");
std::string trim(const std::string& text, const std::string& set = "");

// Empty parts are kept; an empty text gives one empty part, an empty delimiter the whole text.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

// RFC 4648 base64 (standard alphabet, padded, no line breaks).
std::string base64EncStr(const std::string& bytes);
// Decoding stops at the first character outside the alphabet ('=' included); leftover bits are dropped.
std::string base64DecStr(const std::string& text);

namespace v2x_util::string {
extern const std::string whitespace;
std::string ltrim(const std::string& text);
std::string rtrim(const std::string& text);
std::string trim(const std::string& text);
// The delimiter must not be empty.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);
}  // namespace v2x_util::string

}  // namespace kovra
