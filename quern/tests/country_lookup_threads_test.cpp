// Several threads look countries up while the database is opened by the first of them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "country_db_writer.hpp"
#include "quern/geography.h"
#include "test_support.h"

namespace {

TEST(CountryLookupThreads, FirstOpenHappensOnceAndLookupsRunTogether)
{
    quern_test::TempDir tmp;
    auto fix = [](double deg, double range) { return testdb::toFixed(deg, range, 16); };
    auto box = [&](double s, double w, double n, double e) {
        return testdb::Ring{{fix(n, 90), fix(w, 180)}, {fix(n, 90), fix(e, 180)}, {fix(s, 90), fix(e, 180)},
                            {fix(s, 90), fix(w, 180)}};
    };
    const testdb::Bytes bytes = testdb::buildDatabase(
        {}, {{{"CN", "CHN", "China"}, {box(18, 75, 41, 125)}}, {{"KR", "KOR", "Korea"}, {box(34, 126, 38.5, 129.5)}}});
    const std::string path = tmp / "country16.bin";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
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
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
