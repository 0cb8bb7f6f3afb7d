/*
 * Converts, compares, trims and splits strings and does Base64 in both directions. The functions
 * keep no changing state between calls: they share constants, and one alphabet drives both the
 * encoder and the decoder's lookup table. The nested namespace at the end forwards to the outer
 * functions, with a fixed whitespace set for trimming.
 */
#include "quern/string_util.h"

#include <array>
#include <cctype>

namespace kovra {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string kWhitespace = " \n\r\t\f\v";

// An empty set stands for whitespace. The result may refer to the caller's string, so it must be
// used while that string lives.
const std::string& orWhitespace(const std::string& set) { return set.empty() ? kWhitespace : set; }
}  // namespace

std::string to_upper(std::string s)
{
    // toupper is undefined for negative values other than EOF, and char may be signed, hence the
    // cast to unsigned char.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string to_lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ci_equals(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

int stricmp(const std::string& a, const std::string& b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const int ca = std::toupper(static_cast<unsigned char>(a[i]));
        const int cb = std::toupper(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    // When the common part is equal the length decides, so "ab" against "ABCD" gives -2: the sign
    // matters, not the amount.
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string ltrim(const std::string& text, const std::string& set)
{
    const auto pos = text.find_first_not_of(orWhitespace(set));
    return pos == std::string::npos ? std::string() : text.substr(pos);
}

std::string rtrim(const std::string& text, const std::string& set)
{
    const auto pos = text.find_last_not_of(orWhitespace(set));
    return pos == std::string::npos ? std::string() : text.substr(0, pos + 1);
}

std::string trim(const std::string& text, const std::string& set) { return rtrim(ltrim(text, set), set); }

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    if (text.empty())
        return {std::string()};
    // An empty delimiter would be found at the same position again and again, and the loop below
    // would not end.
    if (delimiter.empty())
        return {text};
    std::vector<std::string> parts;
    parts.reserve(text.size() / delimiter.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = text.find(delimiter, pos)) != std::string::npos; pos = hit + delimiter.size())
        parts.push_back(text.substr(pos, hit - pos));
    // What follows the last delimiter is a part too, even when empty: "a,,b," gives "a", "", "b"
    // and "".
    parts.push_back(text.substr(pos));
    return parts;
}

std::string base64EncStr(const std::string& bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    unsigned acc = 0;
    // Number of pending bits minus 6, so a character is due once it reaches 0. For "M" (77) it
    // goes to 2, 'T' is written and two bits stay pending; they are filled up with zeros to 'Q',
    // and padding makes "TQ==".
    int bits = -6;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 0) {
            out.push_back(kAlphabet[(acc >> bits) & 63]);
            bits -= 6;
        }
        acc &= 0xFFFF;  // only the pending bits matter
    }
    if (bits > -6)
        out.push_back(kAlphabet[((acc << 8) >> (bits + 8)) & 63]);
    while (out.size() % 4 != 0)
        out.push_back('=');
    return out;
}

std::string base64DecStr(const std::string& text)
{
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(kAlphabet[i])] = i;
        return t;
    }();
    std::string out;
    unsigned acc = 0;
    // Number of pending bits minus 8, so a byte is due once it reaches 0.
    int bits = -8;
    for (unsigned char c : text) {
        const int v = table[c];
        // Padding is not in the table either, so '=' ends the decoding like any other foreign
        // character, a line break included. The bytes decoded so far are returned and no error is
        // reported.
        if (v == -1)
            break;
        acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

namespace v2x_util::string {
const std::string whitespace = " \n\r\t\f\v";
std::string ltrim(const std::string& text) { return kovra::ltrim(text, whitespace); }
std::string rtrim(const std::string& text) { return kovra::rtrim(text, whitespace); }
std::string trim(const std::string& text) { return kovra::trim(text, whitespace); }
std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    // The qualified name is needed: a plain split would find this function itself and recurse.
    return kovra::split(text, delimiter);
}
}  // namespace v2x_util::string

}  // namespace kovra
