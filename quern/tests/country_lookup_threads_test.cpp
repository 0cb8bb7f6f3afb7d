// Several threads look countries up in one table at once, while it is held open and while nobody
// holds it (each lookup then opens it for itself).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "country_db_writer.hpp"
#include "quern/geography.h"
#include "test_support.h"

namespace {

TEST(CountryLookupThreads, LookupsRunTogether)
{
    quern_test::TempDir tmp;
    using testdb::box;
    const testdb::Bytes bytes = testdb::buildDatabase(
        {}, {{{"CN", "CHN", "China"}, {box(18, 75, 41, 125)}}, {{"KR", "KOR", "Korea"}, {box(34, 126, 38.5, 129.5)}}});
    const std::string path = tmp / "country16.bin";
    v2x_test::write_file(path, std::string(bytes.begin(), bytes.end()));

    std::shared_ptr<const kovra::CountryTable> held;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        if (t == 3)
            held = kovra::openCountryTable(path);
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const bool korea = (i + t) % 2 == 0;
                const std::string code = korea ? kovra::getCountryCodeFromLatLon(37.5f, 127.0f, path)
                                               : kovra::getCountryCodeFromLatLon(39.9f, 116.4f, path);
                if (code != (korea ? "KOR" : "CHN"))
                    wrong++;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    held.reset();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
