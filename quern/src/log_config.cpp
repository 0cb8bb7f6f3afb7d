/*
 * Converts LogConfig to and from JSON: reading changes just the fields whose keys are present, and
 * writing puts out all eight.
 */
#include "quern/log_config.h"

#include <nlohmann/json.hpp>

namespace kovra {

namespace {
using json = nlohmann::json;

void readString(const json& j, const char* key, std::string& out)
{
    auto it = j.find(key);
    if (it != j.end())
        out = it->get<std::string>();  // type error 302 for anything but a string
}

void readInt(const json& j, const char* key, std::int32_t& out)
{
    auto it = j.find(key);
    if (it == j.end())
        return;
    // The JSON library would turn a boolean into a number: refuse it like any other non-number.
    if (!it->is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + it->type_name(), &*it);
    // A fraction passes the check above and is truncated, so 2.9 is stored as 2; null is refused,
    // being no number.
    out = it->get<std::int32_t>();
}
}  // namespace

void from_json(const json& j, LogConfig& c)
{
    if (!j.is_object())
        throw json::type_error::create(306, std::string("cannot use value() with ") + j.type_name(), &j);
    // An absent key leaves its field as the caller's object had it, so defaults survive a partial
    // object. If a later key is refused, the fields read before it have already changed.
    readString(j, "type", c.type);
    readString(j, "filename", c.filename);
    readInt(j, "max_size", c.max_size);
    readInt(j, "max_files", c.max_files);
    readInt(j, "hour", c.hour);
    readInt(j, "minute", c.minute);
    readString(j, "pattern", c.pattern);
    readString(j, "level", c.level);
}

void to_json(json& j, const LogConfig& c)
{
    j = json{{"type", c.type},   {"filename", c.filename}, {"max_size", c.max_size}, {"max_files", c.max_files},
             {"hour", c.hour},   {"minute", c.minute},     {"pattern", c.pattern},   {"level", c.level}};
}

}  // namespace kovra
