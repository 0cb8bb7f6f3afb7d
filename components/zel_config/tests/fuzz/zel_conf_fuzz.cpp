// "zel.conf" as an operator may have written it, read by the library's loader. Whatever the
// loader takes is a configuration it can write and read back unchanged: the written file holds
// every setting that was read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "quern/logging.h"
#include "test_support.hpp"
#include "zel_config/config_holder.h"
#include "zel_config/config_json.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

nlohmann::json jsonOf(const kovra::config::SecurityServicesConfig& cfg)
{
    nlohmann::json j;
    kovra::config::to_json(j, cfg);
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kovra::logger::logDeinit();  // refusals warn: no output per input
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static v2x_test::TempDir dir("zel_conf_fuzz");
    const std::string given = dir / "zel.conf";
    const std::string written = dir / "written.conf";
    v2x_test::write_file(given, std::string(reinterpret_cast<const char*>(data), size));
    const auto cfg = kovra::config::loadConfigFromFile(given);
    if (!cfg)
        return 0;
    require(kovra::config::saveConfigInFile(*cfg, written));
    const auto again = kovra::config::loadConfigFromFile(written);
    require(again.has_value() && jsonOf(*again) == jsonOf(*cfg));
    return 0;
}
