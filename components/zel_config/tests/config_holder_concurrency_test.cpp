// The process-wide record read by running threads while starts load other files and services
// change it: every reader sees one whole record, as it was published.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zel_config/config_holder.h"

namespace {

using kovra::config::GlobalConfigHolder;
using kovra::config::SecurityServicesConfig;

// A record of one of the two files: its folder names its leap seconds and its policy list has
// that many entries.
std::string fileText(unsigned n)
{
    std::string policies;
    for (unsigned i = 0; i < n; ++i)
        policies += std::string(i ? ", " : "") + R"({"policyType": "retrieveCrl", "requestInterval": {"interval": )" +
                    std::to_string(n) + "}}";
    return R"({"leapSec": )" + std::to_string(n) + R"(, "lcm": {"lcmBasePath": "lcm-)" + std::to_string(n) +
           R"(", "updatePolicies": [)" + policies + "]}}";
}

bool whole(const SecurityServicesConfig& record)
{
    const unsigned n = record.leapSec;
    if (record.lcm.lcmBasePath != "lcm-" + std::to_string(n) || record.lcm.updatePolicies.size() != n)
        return false;
    for (const auto& policy : record.lcm.updatePolicies)
        if (policy.requestInterval.interval != n)
            return false;
    return true;
}

TEST(ConfigHolderConcurrency, ReadersSeeWholeRecordsWhileLoadsAndChangesPublish)
{
    quern_test::TempDir dir;
    const std::string one = dir.path() + "/one.conf", three = dir.path() + "/three.conf";
    v2x_test::write_file(one, fileText(1));
    v2x_test::write_file(three, fileText(3));
    auto& holder = GlobalConfigHolder::getInstance();
    ASSERT_TRUE(holder.loadConfigFromFile(one));

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> seen{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const GlobalConfigHolder::Record record = holder.snapshot();
                if (!whole(*record))
                    ++torn;
                ++seen;
            }
        });
    // loads and changes go on until the readers have read a while
    for (int i = 0; i < 200 || seen.load() < 300; ++i) {
        EXPECT_TRUE(holder.loadConfigFromFile(i % 2 ? one : three));
        // a service's change: the record stays whole
        holder.update([](SecurityServicesConfig& held) { held.verificationOptions.asnBufferMaxSize = 4096; });
    }
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(torn.load(), 0);
    holder.update([](SecurityServicesConfig& held) { held = {}; });
}

}  // namespace
