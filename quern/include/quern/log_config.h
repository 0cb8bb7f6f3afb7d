#pragma once
// One log output of the configuration ("logs" array of zel.conf).

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kovra {

struct LogConfig {
    std::string type = "stdout";  // STDOUT, SYSLOG, FILE, ROTATING_FILE, DAILY_FILE or CUSTOM_..., any case
    std::string filename = "logs/zel_security";
    std::int32_t max_size = 1000;  // KiB
    std::int32_t max_files = 10;
    std::int32_t hour = 10;
    std::int32_t minute = 10;
    std::string pattern = "%^[%H:%M:%S.%e %! %l] %v%$";
    std::string level = "info";
};

// Missing keys keep their defaults; a key of the wrong JSON type raises type error 302, an element
// that is not an object type error 306.
void from_json(const nlohmann::json& j, LogConfig& c);
void to_json(nlohmann::json& j, const LogConfig& c);

}  // namespace kovra
