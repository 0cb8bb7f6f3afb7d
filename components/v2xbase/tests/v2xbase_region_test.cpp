// Region consistency in a chain and the generation location, with a polygon file and a country
// database written for the test. The country database is kept per process: this program is the
// only one of the V2X base tests that opens one.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "../../../quern/tests/country_db_writer.hpp"
#include "../../../quern/tests/test_support.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/v2xbase_region_validity.h"

namespace {

namespace vb = kovra::v2x_base;
using v2xasn::ASN1T_GeographicRegion;
using v2xasn::ASN1T_IdentifiedRegion;

// At this scale 180 degrees is 1 800 000 000, which still fits a 32-bit int.
constexpr int kDeg = 10000000;  // units per degree

// Northwest corner first, then southeast, latitude before longitude. Tests fill it by position:
// {40, 0, 0, 40} spans latitudes 0 to 40 and longitudes 0 to 40.
struct Rect {
    int nwLat, nwLon, seLat, seLon;
};

// Hand-made regions in one allocator.
class RegionTest : public ::testing::Test {
protected:
    // Regions hold pointers into this allocator, so copying one is shallow and the copies stay
    // usable only while the fixture lives.
    kovra::asn::AsnAllocator a;

    // Gives bare storage that the caller must fill. The spare element avoids a request for zero
    // bytes when a test wants an empty list; it is not included in the count the callers store.
    template <class T>
    T* array(std::size_t n)
    {
        return static_cast<T*>(a.allocateBytes(static_cast<std::uint32_t>(sizeof(T) * (n + 1))));
    }

    // The radius is in metres, the unit of getDistance, and has 16 bits, so 65535 is the largest
    // that can be expressed.
    ASN1T_GeographicRegion circle(int lat, int lon, OSUINT16 radius)
    {
        ASN1T_GeographicRegion r{};
        r.t = v2xasn::T_GeographicRegion_circularRegion;
        r.u.circularRegion = &a.allocate<v2xasn::ASN1T_CircularRegion>();
        *r.u.circularRegion = {{lat, lon}, radius};
        return r;
    }
    ASN1T_GeographicRegion rectangles(const std::vector<Rect>& rects)
    {
        ASN1T_GeographicRegion r{};
        r.t = v2xasn::T_GeographicRegion_rectangularRegion;
        r.u.rectangularRegion = &a.allocate<v2xasn::ASN1T_SequenceOfRectangularRegion>();
        r.u.rectangularRegion->n = static_cast<OSUINT32>(rects.size());
        r.u.rectangularRegion->elem = array<v2xasn::ASN1T_RectangularRegion>(rects.size());
        for (std::size_t i = 0; i < rects.size(); ++i)
            r.u.rectangularRegion->elem[i] = {{rects[i].nwLat, rects[i].nwLon}, {rects[i].seLat, rects[i].seLon}};
        return r;
    }
    // Vertices are latitude, longitude pairs in ring order. The tests do not repeat the first
    // vertex at the end, so the code under test has to close the ring itself.
    ASN1T_GeographicRegion polygon(const std::vector<std::pair<int, int>>& vertices)
    {
        ASN1T_GeographicRegion r{};
        r.t = v2xasn::T_GeographicRegion_polygonalRegion;
        r.u.polygonalRegion = &a.allocate<v2xasn::ASN1T_PolygonalRegion>();
        r.u.polygonalRegion->n = static_cast<OSUINT32>(vertices.size());
        r.u.polygonalRegion->elem = array<v2xasn::ASN1T_TwoDLocation>(vertices.size());
        for (std::size_t i = 0; i < vertices.size(); ++i)
            r.u.polygonalRegion->elem[i] = {vertices[i].first, vertices[i].second};
        return r;
    }
    // The code sits directly in the union, unlike the two kinds below, which reach their data
    // through a pointer.
    ASN1T_IdentifiedRegion country(OSUINT16 code)
    {
        ASN1T_IdentifiedRegion r{};
        r.t = v2xasn::T_IdentifiedRegion_countryOnly;
        r.u.countryOnly = code;
        return r;
    }
    ASN1T_IdentifiedRegion regions(OSUINT16 code, const std::vector<OSUINT8>& numbers)
    {
        ASN1T_IdentifiedRegion r{};
        r.t = v2xasn::T_IdentifiedRegion_countryAndRegions;
        r.u.countryAndRegions = &a.allocate<v2xasn::ASN1T_CountryAndRegions>();
        r.u.countryAndRegions->countryOnly = code;
        r.u.countryAndRegions->regions.n = static_cast<OSUINT32>(numbers.size());
        r.u.countryAndRegions->regions.elem = array<OSUINT8>(numbers.size());
        std::copy(numbers.begin(), numbers.end(), r.u.countryAndRegions->regions.elem);
        return r;
    }
    // Builds two levels of lists: each region number carries its own subregion numbers. A
    // subregion number means something only together with its region, so 5 in region 1 and 5 in
    // region 2 are different places.
    ASN1T_IdentifiedRegion subregions(OSUINT16 code,
                                      const std::vector<std::pair<OSUINT8, std::vector<OSUINT16>>>& list)
    {
        ASN1T_IdentifiedRegion r{};
        r.t = v2xasn::T_IdentifiedRegion_countryAndSubregions;
        r.u.countryAndSubregions = &a.allocate<v2xasn::ASN1T_CountryAndSubregions>();
        r.u.countryAndSubregions->countryOnly = code;
        // A reference to the list inside the allocated object, so the assignments below reach the
        // region that is returned.
        auto& seq = r.u.countryAndSubregions->regionAndSubregions;
        seq.n = static_cast<OSUINT32>(list.size());
        seq.elem = array<v2xasn::ASN1T_RegionAndSubregions>(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            seq.elem[i].region = list[i].first;
            seq.elem[i].subregions.n = static_cast<OSUINT32>(list[i].second.size());
            seq.elem[i].subregions.elem = array<OSUINT16>(list[i].second.size());
            std::copy(list[i].second.begin(), list[i].second.end(), seq.elem[i].subregions.elem);
        }
        return r;
    }
    ASN1T_GeographicRegion identified(const std::vector<ASN1T_IdentifiedRegion>& entries)
    {
        ASN1T_GeographicRegion r{};
        r.t = v2xasn::T_GeographicRegion_identifiedRegion;
        r.u.identifiedRegion = &a.allocate<v2xasn::ASN1T_SequenceOfIdentifiedRegion>();
        r.u.identifiedRegion->n = static_cast<OSUINT32>(entries.size());
        r.u.identifiedRegion->elem = array<ASN1T_IdentifiedRegion>(entries.size());
        // Copies the entries only; lists hanging off them stay where regions() or subregions() put
        // them in the allocator.
        std::copy(entries.begin(), entries.end(), r.u.identifiedRegion->elem);
        return r;
    }
    // A null pointer stands for a certificate without a region: the presence flag stays off and
    // the region field is left alone.
    v2xasn::ASN1T_CertificateBase& cert(const ASN1T_GeographicRegion* region)
    {
        auto& c = a.allocate<v2xasn::ASN1T_CertificateBase>();
        c.toBeSigned.m.regionPresent = region != nullptr;
        if (region != nullptr)
            c.toBeSigned.region = *region;
        return c;
    }
    // The subordinate comes first and the issuer second. The relation is not symmetric, so
    // swapping them changes what a test proves.
    bool consistent(const ASN1T_GeographicRegion& subordinate, const ASN1T_GeographicRegion& issuer)
    {
        return vb::verifyGeographicRegion(cert(&subordinate), cert(&issuer));
    }
};

TEST(Distance, Haversine)
{
    // Equal positions must give exactly zero, so no tolerance is used.
    EXPECT_EQ(vb::getDistance(399000000, 1163000000, 399000000, 1163000000), 0.0);
    // One degree of arc on a sphere of radius 6 371 000 m is 6 371 000 × π / 180 = 111 194.93 m.
    // Along the equator and along a meridian the result is the same, which checks both
    // coordinates.
    EXPECT_NEAR(vb::getDistance(0, 0, 0, kDeg), 111194.93, 0.005);
    EXPECT_NEAR(vb::getDistance(0, 0, kDeg, 0), 111194.93, 0.005);
    // Beyond the pole (the unavailable latitude 900000001): no number.
    EXPECT_TRUE(std::isnan(vb::getDistance(900000001, 0, 899999999, 1800000000)));
}

// A number without an entry gives an empty string and no exception, so callers have to check for
// it. 4 and 894 are the lowest and highest assigned ISO 3166-1 numbers and test the ends of the
// table.
TEST(CountryCodes, NumericToAlpha3)
{
    EXPECT_EQ(vb::countryCodeToAlpha3(156), "CHN");
    EXPECT_EQ(vb::countryCodeToAlpha3(410), "KOR");
    EXPECT_EQ(vb::countryCodeToAlpha3(4), "AFG");
    EXPECT_EQ(vb::countryCodeToAlpha3(894), "ZMB");
    EXPECT_EQ(vb::countryCodeToAlpha3(158), "");
    EXPECT_EQ(vb::countryCodeToAlpha3(0), "");
    EXPECT_EQ(vb::countryCodeToAlpha3(999), "");
}

TEST_F(RegionTest, PresenceAndKinds)
{
    const auto c = circle(0, 0, 100);
    EXPECT_TRUE(vb::verifyGeographicRegion(cert(nullptr), cert(nullptr)));
    EXPECT_TRUE(vb::verifyGeographicRegion(cert(nullptr), cert(&c)));  // the issuer's region
    EXPECT_TRUE(vb::verifyGeographicRegion(cert(&c), cert(nullptr)));  // under a global issuer
    EXPECT_FALSE(consistent(c, rectangles({{10, 0, 0, 10}})));
    // Both sides carry the same unhandled kind, so this shows that equal kinds alone are not
    // enough to pass.
    ASN1T_GeographicRegion unknown{};
    unknown.t = 5;
    EXPECT_FALSE(consistent(unknown, unknown));
}

// A circle lies inside the issuer's when the distance between the centres plus its own radius does
// not exceed the issuer's radius.
TEST_F(RegionTest, CirclesInsideTheIssuers)
{
    const int lon = 89932;  // about 1 000 m east of (0, 0) on the equator
    const double d = vb::getDistance(0, 0, 0, lon);
    ASSERT_GT(d, 999.0);
    ASSERT_LT(d, 1001.0);
    // With a whole number of metres, rounding up and down would give the same radius and the pair
    // of checks below could not tell inside from outside.
    ASSERT_NE(d, std::floor(d));
    const auto up = static_cast<OSUINT16>(std::ceil(d));
    const auto down = static_cast<OSUINT16>(std::floor(d));
    // Same centre, same radius: 0 + 5000 equals 5000, so touching the issuer's edge is allowed.
    EXPECT_TRUE(consistent(circle(0, 0, 5000), circle(0, 0, 5000)));
    // The distance is just under 1000 m, so up is 1000 and down is 999. A radius of 4000 reaches
    // just under 5000 and passes; 4001 in the next check reaches almost 5001 and fails.
    EXPECT_TRUE(consistent(circle(0, lon, 5000 - up), circle(0, 0, 5000)));
    EXPECT_FALSE(consistent(circle(0, lon, 5000 - down), circle(0, 0, 5000)));
    // The issuer's circle inside a larger subordinate one is no permission to cover it.
    EXPECT_FALSE(consistent(circle(0, lon, 5000 + up), circle(0, 0, 5000)));
}

// Each subordinate rectangle must fit whole into a single issuer rectangle. Testing corners
// separately would not do: in the case with corners in two rectangles, latitudes 40 to 45 between
// them belong to neither.
TEST_F(RegionTest, RectanglesInsideOneIssuerRectangle)
{
    const auto issuer = rectangles({{40, 0, 0, 40}, {40, 40, 0, 80}});
    EXPECT_TRUE(consistent(rectangles({{30, 10, 10, 30}}), issuer));
    EXPECT_TRUE(consistent(rectangles({{30, 10, 10, 30}, {35, 45, 5, 75}}), issuer));
    EXPECT_TRUE(consistent(rectangles({{40, 0, 0, 40}}), issuer));  // edges count as inside
    // One rectangle inside, one outside.
    EXPECT_FALSE(consistent(rectangles({{30, 10, 10, 30}, {60, 10, 50, 30}}), issuer));
    // Corners in two different issuer rectangles.
    EXPECT_FALSE(consistent(rectangles({{50, 10, 10, 70}}), rectangles({{60, 0, 45, 80}, {40, 0, 0, 80}})));
    // A subordinate with an empty list is refused, although no rectangle in it lies outside. A
    // plain loop over the list would let it pass.
    EXPECT_FALSE(consistent(rectangles({}), issuer));
}

TEST_F(RegionTest, PolygonsInsideTheIssuers)
{
    // A square with a notch cut into its northern side between longitudes 40 and 60 down to 50.
    const auto notched = polygon({{100, 0}, {100, 40}, {50, 40}, {50, 60}, {100, 60}, {100, 100}, {0, 100}, {0, 0}});
    // The triangle stays between latitudes 10 and 40, below the notch's floor at 50. Its vertex at
    // longitude 40 is level with the notch's side but south of it.
    EXPECT_TRUE(consistent(polygon({{10, 10}, {40, 10}, {10, 40}}), notched));
    EXPECT_FALSE(consistent(polygon({{10, 10}, {120, 10}, {10, 40}}), notched));  // a vertex outside
    // Every vertex inside, one edge across the notch.
    EXPECT_FALSE(consistent(polygon({{90, 30}, {90, 70}, {40, 50}}), notched));
    // Without vertices there is nothing to find outside, so the empty polygon needs a refusal of
    // its own.
    EXPECT_FALSE(consistent(polygon({}), notched));
}

TEST_F(RegionTest, IdentifiedRegionsCoveredByTheIssuers)
{
    struct Row {
        ASN1T_GeographicRegion subordinate, issuer;
        bool ok;
    };
    // Coverage runs downwards: a country covers its regions and subregions, a region its
    // subregions, and never the other way round. Each subordinate entry, and each number in it,
    // must be covered. {1, 2} under {2} fails because of 1, while {3, 2, 1} covers it in any
    // order. Empty lists, of entries or of regions, are refused.
    const Row rows[] = {
        {identified({country(410)}), identified({country(392), country(410)}), true},
        {identified({country(410), country(392)}), identified({country(410)}), false},
        {identified({regions(410, {1, 2})}), identified({regions(410, {2})}), false},
        {identified({regions(410, {1, 2})}), identified({regions(410, {3, 2, 1})}), true},
        {identified({regions(410, {2})}), identified({regions(392, {2})}), false},
        {identified({country(410)}), identified({regions(410, {1})}), false},  // a country is more than its regions
        {identified({regions(410, {1, 2})}), identified({country(410)}), true},
        {identified({subregions(410, {{1, {5, 6}}})}), identified({subregions(410, {{1, {5, 6, 7}}})}), true},
        {identified({subregions(410, {{1, {5, 6}}})}), identified({subregions(410, {{1, {5}}})}), false},
        {identified({subregions(410, {{1, {5}}, {2, {5}}})}), identified({subregions(410, {{1, {5}}})}), false},
        {identified({subregions(410, {{1, {5}}})}), identified({regions(410, {1})}), true},
        {identified({subregions(410, {{1, {5}}})}), identified({country(410)}), true},
        {identified({regions(410, {})}), identified({regions(410, {1})}), false},
        {identified({}), identified({country(410)}), false},
    };
    // Rows carry no name, so the index is printed to find the failing one.
    for (std::size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(consistent(rows[i].subordinate, rows[i].issuer), rows[i].ok) << "row " << i;
}

TEST_F(RegionTest, GenerationLocationInShapes)
{
    // A zeroed region has tag 0 and counts as no restriction, in contrast to the unknown tag 5 at
    // the end, which is refused. The last two arguments choose the country database (true) or the
    // polygon file (false) and give its path, as the two tests below use them.
    EXPECT_TRUE(vb::checkGenerationLocation(5, 5, ASN1T_GeographicRegion{}, true, ""));  // no region

    const int lon = 89932;
    const double d = vb::getDistance(0, 0, 0, lon);
    // The point is just under 1000 m from the centre: a radius of 1000 contains it, one of 999
    // does not.
    EXPECT_TRUE(vb::checkGenerationLocation(0, lon, circle(0, 0, static_cast<OSUINT16>(std::ceil(d))), true, ""));
    EXPECT_FALSE(vb::checkGenerationLocation(0, lon, circle(0, 0, static_cast<OSUINT16>(std::floor(d))), true, ""));
    // A radius of zero still contains its own centre, since a distance equal to the radius counts
    // as inside.
    EXPECT_TRUE(vb::checkGenerationLocation(0, 0, circle(0, 0, 0), true, ""));

    // Longitudes 40 to 50 are left open between the two rectangles. Longitude 60 is found in the
    // second one, 45 in neither.
    const auto rects = rectangles({{40, 0, 0, 40}, {40, 50, 0, 80}});
    EXPECT_TRUE(vb::checkGenerationLocation(20, 60, rects, true, ""));
    EXPECT_FALSE(vb::checkGenerationLocation(20, 45, rects, true, ""));

    // The slanted side runs where latitude plus longitude is 40. (10, 10) sums to 20 and is
    // inside; (30, 30) sums to 60 and is outside, though within the triangle's bounding box.
    EXPECT_TRUE(vb::checkGenerationLocation(10, 10, polygon({{0, 0}, {40, 0}, {0, 40}}), true, ""));
    EXPECT_FALSE(vb::checkGenerationLocation(30, 30, polygon({{0, 0}, {40, 0}, {0, 40}}), true, ""));
    EXPECT_FALSE(vb::checkGenerationLocation(0, 0, polygon({{0, 0}, {40, 0}}), true, ""));  // no area

    ASN1T_GeographicRegion unknown{};
    unknown.t = 5;
    EXPECT_FALSE(vb::checkGenerationLocation(0, 0, unknown, true, ""));
}

// A box of the polygon file in degrees.
std::string box(double south, double west, double north, double east)
{
    // Doubled braces print as single ones, and the numbered fields let each edge be used twice.
    // The ring runs southwest, southeast, northeast, northwest. One decimal is printed, so an edge
    // such as 37.25 would be rounded.
    return fmt::format(R"([{{"lat": {0:.1f}, "lng": {1:.1f}}}, {{"lat": {0:.1f}, "lng": {3:.1f}}},)"
                       R"( {{"lat": {2:.1f}, "lng": {3:.1f}}}, {{"lat": {2:.1f}, "lng": {1:.1f}}}])",
                       south, west, north, east);
}

TEST_F(RegionTest, GenerationLocationInPolygonFile)
{
    quern_test::TempDir dir;
    // This name hides the fixture's allocator in this test only; country(), identified() and
    // regions() are members and still use the allocator.
    const std::string a = dir / "a.json";
    const std::string b = dir / "b.json";
    // The file is in degrees and keyed by the country number without leading zeros, whereas
    // positions are queried in units: 37.2 degrees is 372 000 000. Entries 392 and 4 have a single
    // vertex each, and the longitude of 392 is far beyond any degree value.
    v2x_test::write_file(a, R"({"410": )" + box(37.0, 126.0, 37.5, 128.0) +
                                R"(, "392": [{"lat": 35, "lng": 1390000000.5}], "4": [{"lat": 1, "lng": 2}]})");
    v2x_test::write_file(b, R"({"410": )" + box(0.0, 0.0, 1.0, 1.0) + "}");
    const int lat = 372000000, lon = 1270000000;
    const auto korea = identified({country(410)});

    // Besides checking the match, this loads the polygon of 410 from the first file. The later
    // switch to the second file tests the cache only because this ran before it.
    EXPECT_TRUE(vb::checkGenerationLocation(lat, lon, korea, false, a));
    // 37.5 degrees is 375 000 000 units: on the edge is inside, one unit north is not.
    EXPECT_TRUE(vb::checkGenerationLocation(375000000, lon, korea, false, a));
    EXPECT_FALSE(vb::checkGenerationLocation(375000001, lon, korea, false, a));
    // A new path: the cached polygon is read again from the new file, and back.
    EXPECT_FALSE(vb::checkGenerationLocation(lat, lon, korea, false, b));
    // Half a degree in both directions lies in the second file's box of 0 to 1 degrees, so this
    // polygon really came from that file.
    EXPECT_TRUE(vb::checkGenerationLocation(5000000, 5000000, korea, false, b));
    EXPECT_TRUE(vb::checkGenerationLocation(lat, lon, korea, false, a));

    // A country missing from the file, or with a refused vertex, or with too few vertices, does
    // not match; the next entry still may.
    EXPECT_FALSE(vb::checkGenerationLocation(lat, lon, identified({country(999)}), false, a));
    // The position repeats the file's raw numbers, as does the next one for country 4. Even if
    // they were taken as units and fell on the vertex, a lone vertex must not match.
    EXPECT_FALSE(vb::checkGenerationLocation(35, 1390000000, identified({country(392)}), false, a));
    EXPECT_FALSE(vb::checkGenerationLocation(1, 2, identified({country(4)}), false, a));
    // The two unusable entries come first, so this passes only if the loop skips them and goes on
    // to 410.
    EXPECT_TRUE(vb::checkGenerationLocation(lat, lon, identified({country(999), country(392), country(410)}), false, a));
    // An entry of another kind ends the check.
    EXPECT_FALSE(vb::checkGenerationLocation(lat, lon, identified({regions(410, {1}), country(410)}), false, a));
    EXPECT_FALSE(vb::checkGenerationLocation(lat, lon, identified({}), false, a));
    // A file that is no JSON.
    const std::string broken = dir / "broken.json";
    v2x_test::write_file(broken, "{\"410\": [");
    // The position lies inside the polygon last read for 410, so a leftover from the earlier file
    // would give true. A file that cannot be parsed, like the missing one below, has to end in
    // false without an exception.
    EXPECT_FALSE(vb::checkGenerationLocation(lat, lon, korea, false, broken));
    EXPECT_FALSE(vb::checkGenerationLocation(lat, lon, korea, false, dir / "missing.json"));
}

TEST_F(RegionTest, GenerationLocationInCountryDatabase)
{
    quern_test::TempDir dir;
    using testdb::box;
    // Here box is the database writer's, which hides the JSON helper above within this test. The
    // second country's box contains the position later asked for with code 158, so that refusal
    // comes from the code lookup and not from an empty spot on the map.
    const testdb::Bytes bytes = testdb::buildDatabase(
        {}, {{{"CN", "CHN", "China"}, {box(18, 75, 41, 125)}}, {{"TW", "TWN", "Taiwan"}, {box(22, 130, 25, 132)}}});
    const std::string path = dir / "country16.bin";
    // Building the string from a range of bytes keeps zero bytes, which a conversion from a C
    // string would stop at.
    v2x_test::write_file(path, std::string(bytes.begin(), bytes.end()));

    // 39.9 north, 116.3 east lies in the first box. The number 156 becomes CHN through
    // countryCodeToAlpha3, the three-letter code stored for that country in the database.
    EXPECT_TRUE(vb::checkGenerationLocation(399000000, 1163000000, identified({country(156)}), true, path));
    EXPECT_FALSE(vb::checkGenerationLocation(399000000, 1163000000, identified({country(410)}), true, path));
    // One matching entry is enough; the earlier one that does not match must not end the search.
    EXPECT_TRUE(vb::checkGenerationLocation(399000000, 1163000000, identified({country(410), country(156)}), true, path));
    // 158 has no three-letter code here: it never matches.
    EXPECT_FALSE(vb::checkGenerationLocation(235000000, 1310000000, identified({country(158)}), true, path));
    // A position in no country.
    EXPECT_FALSE(vb::checkGenerationLocation(0, 0, identified({country(156)}), true, path));
}

}  // namespace
