/*
 * Converts between JSON text, files and values. The file functions report a missing or malformed
 * file and return null or an empty string, while the two text functions let the JSON library's
 * exceptions through.
 */
#include "quern/json_util.h"

#include <iostream>

namespace kovra {

std::string jsonToStr(const nlohmann::json& value)
{
    // Indents by four spaces and keeps non-ASCII characters; strict makes invalid UTF-8 throw.
    return value.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The last two flags turn on exceptions and let comments in the text be skipped.
nlohmann::json stringToJson(const std::string& text) { return nlohmann::json::parse(text, nullptr, true, true); }

namespace {
// Parses a file; the caller has checked that it exists.
nlohmann::json parseFile(const std::string& path)
{
    std::ifstream in(path);
    if (!in.is_open())
        throw std::runtime_error("cannot open " + path);
    return nlohmann::json::parse(in, nullptr, true, true);
}
}  // namespace

nlohmann::json fileToJson(const std::string& path)
{
    if (!isFileExist(path)) {
        KOVRA_LOG_ERROR("File not found: {}", path);
        // A file containing just null gives the same result.
        return nullptr;
    }
    try {
        return parseFile(path);
    } catch (const std::exception& e) {
        std::cerr << "Parse data from file failed: " << e.what() << "\nMissing conversion functions?\n";
        return nullptr;
    }
}

std::string jsonFileToStr(const std::string& path)
{
    if (!isFileExist(path)) {
        KOVRA_LOG_ERROR("File not found: {}", path);
        return {};
    }
    try {
        return jsonToStr(parseFile(path));
    } catch (const std::exception& e) {
        std::cerr << "Print data from file failed: " << e.what() << "\nMissing conversion functions?\n";
        return {};
    }
}

}  // namespace kovra
