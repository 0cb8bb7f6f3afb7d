#pragma once
// JSON text and file helpers: comments are accepted, nothing may follow the value, output is indented
// by four spaces; plus the conversion templates between JSON and the library's value types (through
// their from_json/to_json).

#include <fstream>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "quern/file_util.h"
#include "quern/logger.h"

namespace kovra {

std::string jsonToStr(const nlohmann::json& value);
// Throws nlohmann::json::parse_error on malformed text.
nlohmann::json stringToJson(const std::string& text);
// Never throw: a missing or malformed file gives null / empty text (and a log or standard-error line).
nlohmann::json fileToJson(const std::string& path);
std::string jsonFileToStr(const std::string& path);

// Converts a parsed value; never throws: null or a failed conversion gives a default-constructed T.
template <typename T>
T jsonToStruct(const nlohmann::json& value)
{
    if (value.is_null()) {
        KOVRA_LOG_WARN("Input json is null. Using default value for {}", typeid(T).name());
        return T{};
    }
    try {
        T out{};
        from_json(value, out);
        return out;
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Loading data from json failed (missing conversion function for {}?): {}", typeid(T).name(),
                       e.what());
        return T{};
    }
}

// Reads one JSON file into T; never throws: a missing or unreadable file gives a default-constructed T.
template <typename T>
T jsonFileToStruct(const std::string& path)
{
    if (!isFileExist(path)) {
        KOVRA_LOG_ERROR("File not found: {}", path);
        return T{};
    }
    try {
        std::ifstream in(path);
        if (!in.is_open())
            throw std::runtime_error("cannot open " + path);
        const nlohmann::json value = nlohmann::json::parse(in, nullptr, true, true);
        T out{};
        from_json(value, out);
        return out;
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Loading data from file failed (missing conversion function for {}?): {}", typeid(T).name(),
                       e.what());
        return T{};
    }
}

// T as indented JSON text without a final line end; empty text (and a warning) when conversion fails.
template <typename T>
std::string structToJsonStr(const T& value)
{
    try {
        nlohmann::json j;
        to_json(j, value);
        return jsonToStr(j);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Converting data to json string failed (missing conversion function for {}?): {}",
                       typeid(T).name(), e.what());
        return {};
    }
}

}  // namespace kovra
