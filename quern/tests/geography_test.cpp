/*
 * Tests the polygon and rectangle containment functions on small shapes worked out by hand, and
 * the country lookup on tables built with the testdb writer. Points are given as latitude then
 * longitude, and a point on a border counts as inside. The shapes aim at the hard spots of ray
 * casting: vertices on the ray, points in line with an edge, and coordinates near the limits of
 * int. The last test follows one table path through opening, sharing, replacement and closing.
 */
#include "quern/geography.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "country_db_writer.hpp"
#include "quern/exception.h"
#include "test_support.h"

namespace {

using Polygon = std::vector<std::pair<int, int>>;

struct PointCase {
    int lat, lon;
    bool inside;
};

void expectCases(const Polygon& polygon, std::initializer_list<PointCase> cases)
{
    for (const auto& c : cases)
        EXPECT_EQ(kovra::insidePolygonIndicator(polygon, c.lat, c.lon), c.inside) << c.lat << "," << c.lon;
}

TEST(Geography, SquareInsideOutsideAndBorder)
{
    const Polygon square{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
    expectCases(square, {
                            {5, 5, true},
                            {15, 5, false},
                            {5, 15, false},
                            {-5, 5, false},
                            {0, 5, true},
                            {5, 0, true},
                            {10, 10, true},
                            {0, 0, true},
                            {0, 20, false},  // on the extension of an edge
                        });
}

TEST(Geography, RayThroughVertices)
{
    const Polygon diamond{{0, 5}, {5, 10}, {10, 5}, {5, 0}};
    // The northward ray from (2, 5) meets just the vertex (10, 5), one crossing, so it is inside.
    // From (-1, 5) it meets (0, 5) and (10, 5), two crossings, so it is outside; a vertex counted
    // once per edge would break this.
    expectCases(diamond, {{2, 5, true}, {-1, 5, false}, {5, 5, true}, {11, 5, false}});
    const Polygon chevron{{0, 0}, {10, 5}, {0, 10}, {5, 5}};
    // (4, 5) lies in the notch below the inner corner (5, 5) and its ray passes that corner and
    // the tip (10, 5); from (6, 5) just the tip remains.
    expectCases(chevron, {{4, 5, false}, {6, 5, true}});
}

TEST(Geography, ExtremeCoordinatesDoNotOverflow)
{
    // Stays off the pole itself, where the northward ray ends.
    const Polygon world{{-899999999, -1800000000}, {899999999, -1800000000}, {899999999, 1800000000},
                        {-899999999, 1800000000}};
    // Longitudes here differ by up to 3600000000, more than a 32-bit int holds, so differences as
    // well as products need a wider type. The last point is one unit west of the border.
    expectCases(world, {{0, 0, true}, {899999998, 1799999999, true}, {-899999999, 0, true}, {0, -1800000001, false}});
    const Polygon diagonal{{-899999999, -1800000000}, {899999999, 1800000000}, {-899999999, 1800000000}};
    // The triangle covers the south-east half, so a point one unit from that corner is inside and
    // one by the north-west corner is not.
    expectCases(diagonal, {{-899999998, 1799999999, true}, {899999998, -1799999999, false}});
}

TEST(Geography, TooFewVerticesContainNothing)
{
    EXPECT_FALSE(kovra::insidePolygonIndicator({}, 0, 0));
    EXPECT_FALSE(kovra::insidePolygonIndicator({{0, 0}}, 0, 0));
    // (5, 5) lies on the segment between the two vertices, yet the border rule does not apply
    // below three vertices.
    EXPECT_FALSE(kovra::insidePolygonIndicator({{0, 0}, {10, 10}}, 5, 5));
    const Polygon square{{0, 0}, {0, 10}, {10, 10}, {10, 0}};
    EXPECT_FALSE(kovra::polygonInsidePolygonIndicator(square, {{1, 1}, {2, 2}}));
    EXPECT_FALSE(kovra::polygonInsidePolygonIndicator({{0, 0}, {10, 10}}, square));
    EXPECT_FALSE(kovra::polygonInsidePolygonIndicator(square, {}));
}

TEST(Geography, PolygonInsidePolygon)
{
    const Polygon outer{{0, 0}, {0, 100}, {100, 100}, {100, 0}};
    EXPECT_TRUE(kovra::polygonInsidePolygonIndicator(outer, {{10, 10}, {10, 20}, {20, 20}, {20, 10}}));
    EXPECT_FALSE(kovra::polygonInsidePolygonIndicator(outer, {{10, 10}, {10, 20}, {120, 20}, {20, 10}}));
    // Every vertex inside, but an edge leaves through the notch of a concave outer polygon.
    const Polygon notched{{0, 0}, {0, 100}, {100, 100}, {100, 60}, {40, 50}, {100, 40}, {100, 0}};
    EXPECT_TRUE(kovra::insidePolygonIndicator(notched, 90, 70));
    EXPECT_TRUE(kovra::insidePolygonIndicator(notched, 90, 30));
    // At latitude 90 the notch spans longitudes from about 41.7 to 58.3, so the edge from (90, 30)
    // to (90, 70) crosses open ground. Testing vertices alone would accept this polygon.
    EXPECT_FALSE(kovra::polygonInsidePolygonIndicator(notched, {{90, 30}, {90, 70}, {80, 70}, {80, 30}}));
}

TEST(Geography, Rectangles)
{
    // The numbers are west, south, east and north, while the calls pass latitude first: (0, 10) is
    // the south-west corner and inside, (0, 9) is just west of it.
    const std::vector<kovra::Rectangle> one{{10, 0, 20, 10}};
    EXPECT_TRUE(kovra::insideRectangleIndicator(one, 0, 10));
    EXPECT_FALSE(kovra::insideRectangleIndicator(one, 0, 9));
    EXPECT_TRUE(kovra::insideRectangleIndicator(one, 10, 20));
    EXPECT_FALSE(kovra::insideRectangleIndicator({}, 0, 0));
    const std::vector<kovra::Rectangle> two{{10, 0, 20, 10}, {50, 40, 60, 50}};
    // One matching rectangle is enough; this point is in the second.
    EXPECT_TRUE(kovra::insideRectangleIndicator(two, 45, 55));
}

// Each lookup uses the table its path names: a table that does not open raises every time, also
// after another table opened; two tables that differ at a point each give their own answer,
// whichever was looked up first. A table held open is shared by the lookups of its path and closes
// with its last holder: a file put at the path meanwhile is read once nobody holds the old one.
TEST(Geography, EachLookupUsesTheTableItsPathNames)
{
    quern_test::TempDir tmp;
    const std::string dir = tmp.path();
    using testdb::box;
    const auto write = [](const std::string& path, const testdb::Bytes& bytes) {
        const std::string part = path + ".part";
        v2x_test::write_file(part, std::string(bytes.begin(), bytes.end()));
        // Renaming puts a new file at the path and leaves the old one intact for whoever has it
        // open, where writing in place would change it under them. A failed assertion leaves just
        // this lambda, not the test.
        ASSERT_EQ(std::rename(part.c_str(), path.c_str()), 0);
    };
    // Both tables cover (45, 105), China's box here and Mongolia's in the other, so the answer
    // tells which table was used.
    const testdb::Bytes chinaKorea = testdb::buildDatabase(
        {}, {{{"CN", "CHN", "China"}, {box(18, 75, 50, 125)}}, {{"KR", "KOR", "Korea"}, {box(34, 126, 38.5, 129.5)}}});
    const testdb::Bytes mongolia = testdb::buildDatabase({}, {{{"MN", "MNG", "Mongolia"}, {box(41.5, 87, 52, 120)}}});
    const std::string x = dir + "/x.bin";
    const std::string y = dir + "/y.bin";
    write(x, chinaKorea);
    write(y, mongolia);
    const auto refused = [&] {
        try {
            kovra::getCountryCodeFromLatLon(39.9f, 116.4f, dir + "/missing.bin");
            ADD_FAILURE() << "no exception";
        } catch (const kovra::SysException& e) {
            EXPECT_STREQ(e.what(), "c_identifiedRegion region : incorrect database path");
        }
    };

    refused();
    refused();
    EXPECT_EQ(kovra::getCountryCodeFromLatLon(45.0f, 105.0f, y), "MNG");
    EXPECT_EQ(kovra::getCountryCodeFromLatLon(45.0f, 105.0f, x), "CHN");
    EXPECT_EQ(kovra::getCountryCodeFromLatLon(45.0f, 105.0f, y), "MNG");
    EXPECT_EQ(kovra::getCountryCodeFromLatLon(37.5f, 127.0f, x), "KOR");
    refused();
    // A point in no zone gives an empty code, not an exception.
    EXPECT_EQ(kovra::getCountryCodeFromLatLon(0.0f, 0.0f, x), "");

    auto held = kovra::openCountryTable(x);
    EXPECT_EQ(kovra::openCountryTable(x), held);
    EXPECT_NE(kovra::openCountryTable(y), held);
    // The path now names the Mongolian table, but the held one still answers CHN until the reset
    // below lets it close.
    write(x, mongolia);
    EXPECT_EQ(kovra::getCountryCodeFromLatLon(45.0f, 105.0f, x), "CHN");
    held.reset();
    EXPECT_EQ(kovra::getCountryCodeFromLatLon(45.0f, 105.0f, x), "MNG");
}

}  // namespace
