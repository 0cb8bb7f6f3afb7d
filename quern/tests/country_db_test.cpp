/*
 * Checks a country lookup library through its C interface, with small databases that the testdb
 * helpers build as bytes. Most tests open those bytes through MemDb and compare the records, texts
 * or polygon points that come back. The file tests write them to a temporary folder and collect
 * the reported error codes in a global list. Parameterised tests run for format versions 0 and 1,
 * and further ones assemble the sections by hand or damage a good database.
 */
#include "quern/country_db.h"
#include "country_db_writer.hpp"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using testdb::Bytes;
using testdb::Ring;

namespace {

// The divisor 32768 in the helpers below is 2^(16-1), so the two have to change together.
constexpr uint8_t kPrecision = 16;

// Fixed value 32768 means 90 degrees here and 180 degrees for longitude, so 16384 is latitude 45.
// Dividing by a power of two keeps the small values of these tests exact in a float, which lets a
// position hit a border precisely.
float latDeg(int64_t fixed) { return static_cast<float>(fixed * 90.0 / 32768.0); }
float lonDeg(int64_t fixed) { return static_cast<float>(fixed * 180.0 / 32768.0); }
int64_t latFix(double deg) { return testdb::toFixed(deg, 90, kPrecision); }
int64_t lonFix(double deg) { return testdb::toFixed(deg, 180, kPrecision); }

// Clockwise box in the (longitude east, latitude north) plane: an outer ring.
Ring box(int64_t south, int64_t west, int64_t north, int64_t east)
{
    // Points are pairs of latitude and longitude, in that order, starting at the north-west
    // corner.
    return {{north, west}, {north, east}, {south, east}, {south, west}};
}
Ring boxDeg(double south, double west, double north, double east)
{
    return box(latFix(south), lonFix(west), latFix(north), lonFix(east));
}
// Turns an outer ring into a hole by reversing its direction.
Ring reversed(Ring ring) { return Ring(ring.rbegin(), ring.rend()); }

// Lets DbPtr close the database on every way out of a test, including a failed ASSERT. It is not
// called for a null pointer.
struct DbDeleter {
    void operator()(ZoneDetectOpaque* db) const { ZDCloseDatabase(db); }
};
using DbPtr = std::unique_ptr<ZoneDetectOpaque, DbDeleter>;

struct Found {
    int result;
    std::string alpha3;
};

// Every record of one lookup; the database keeps its bytes alive.
class MemDb {
public:
    // Moving the vector keeps its buffer, and bytes_ is initialised before db_, so the database is
    // opened on the bytes that this object goes on holding.
    explicit MemDb(Bytes bytes) : bytes_(std::move(bytes)), db_(ZDOpenDatabaseFromMemory(bytes_.data(), bytes_.size()))
    {
    }
    ZoneDetectOpaque* get() const { return db_.get(); }
    std::vector<Found> lookup(float lat, float lon) const
    {
        std::vector<Found> out;
        LookupResultRecord* r = ZDLookup(db_.get(), lat, lon, nullptr);
        EXPECT_NE(r, nullptr);
        // The array ends with a ZD_LOOKUP_END record. The null check is needed because a failed
        // EXPECT does not stop the function.
        for (size_t i = 0; r && r[i].lookupResult != ZD_LOOKUP_END; ++i) {
            // Field 1 is the three-letter code in the order used by these tests: two letters,
            // three letters, name. It is copied before the results are freed.
            out.push_back({r[i].lookupResult, r[i].fieldCount > 1 ? r[i].data[1] : ""});
        }
        ZDFreeResults(r);
        return out;
    }
    std::string country(float lat, float lon) const
    {
        char* text = ZDHelperSimpleLookupString(db_.get(), lat, lon);
        // A position without a country gives an empty string, which the tests compare directly.
        std::string out = text ? text : "";
        free(text);
        return out;
    }

private:
    // Must stay declared before db_: members are destroyed in reverse order, so the database
    // closes while its bytes still exist.
    Bytes bytes_;
    DbPtr db_;
};

std::vector<testdb::Zone> worldZones()
{
    return {
        {{"CN", "CHN", "China"}, {boxDeg(18, 75, 41, 125)}},
        {{"MN", "MNG", "Mongolia"}, {boxDeg(41, 87, 52, 120)}},
        {{"KR", "KOR", "Korea"}, {boxDeg(34, 126, 38.5, 129.5)}},
        // South Africa with Lesotho cut out as a hole.
        {{"ZA", "ZAF", "South Africa"}, {boxDeg(-35, 16, -22, 33), reversed(boxDeg(-30.5, 27, -28.5, 29.5))}},
        {{"LS", "LSO", "Lesotho"}, {boxDeg(-30.5, 27, -28.5, 29.5)}},
    };
}

// The parameter is the format version that is written into the database.
class CountryDbVersions : public ::testing::TestWithParam<uint8_t> {};

TEST_P(CountryDbVersions, KnownPositionsGiveTheirCountry)
{
    testdb::Options options;
    options.version = GetParam();
    MemDb db(testdb::buildDatabase(options, worldZones()));
    // ASSERT instead of EXPECT, since nothing after this line makes sense without an open
    // database.
    ASSERT_NE(db.get(), nullptr);
    EXPECT_EQ(ZDGetTableType(db.get()), 'C');
    EXPECT_STREQ(ZDGetNotice(db.get()), "test database");

    struct Case {
        float lat, lon;
        const char* code;
    } cases[] = {
        {39.9f, 116.4f, "CHN"},   // Beijing
        {31.2f, 121.5f, "CHN"},   // Shanghai
        {47.9f, 106.9f, "MNG"},   // Ulaanbaatar
        {37.5f, 127.0f, "KOR"},   // Seoul
        {-26.2f, 28.0f, "ZAF"},   // Johannesburg
        {-29.3f, 27.5f, "LSO"},   // Maseru, inside the hole of ZAF
        {0.0f, -150.0f, ""},      // open sea
        {60.0f, 100.0f, ""},      // north of every zone
        {-80.0f, 100.0f, ""},     // south of every zone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(db.country(c.lat, c.lon), c.code) << c.lat << "," << c.lon;
    }
    // Inside the hole only Lesotho answers: in-zone and excluded-zone cancel for South Africa.
    auto maseru = db.lookup(-29.3f, 27.5f);
    // The size has to be asserted before the first record is read. A South African record left in
    // the list would make it 2.
    ASSERT_EQ(maseru.size(), 1u);
    EXPECT_EQ(maseru[0].result, ZD_LOOKUP_IN_ZONE);
    EXPECT_EQ(maseru[0].alpha3, "LSO");
}

TEST_P(CountryDbVersions, BorderCasesOfASquare)
{
    testdb::Options options;
    options.version = GetParam();
    // The square spans 100 fixed-point units, about 0.27 degrees of latitude, so the cases can
    // step over a border by a single unit.
    MemDb db(testdb::buildDatabase(options, {{{"SQ", "SQR", "Square"}, {box(0, 0, 100, 100)}}}));
    ASSERT_NE(db.get(), nullptr);
    struct Case {
        int64_t lat, lon;
        int result; // ZD_LOOKUP_NOT_IN_ZONE: no record
    } cases[] = {
        {50, 50, ZD_LOOKUP_IN_ZONE},
        {100, 100, ZD_LOOKUP_ON_BORDER_VERTEX},
        {0, 0, ZD_LOOKUP_ON_BORDER_VERTEX},
        {100, 50, ZD_LOOKUP_ON_BORDER_SEGMENT},
        {50, 0, ZD_LOOKUP_ON_BORDER_SEGMENT},
        {150, 50, ZD_LOOKUP_NOT_IN_ZONE},
        {50, 101, ZD_LOOKUP_NOT_IN_ZONE},
        {-1, 50, ZD_LOOKUP_NOT_IN_ZONE},
    };
    for (const auto& c : cases) {
        // latDeg() and lonDeg() give exact floats for these values, so 100 lands on the border and
        // 101 lies beyond it.
        auto found = db.lookup(latDeg(c.lat), lonDeg(c.lon));
        if (c.result == ZD_LOOKUP_NOT_IN_ZONE) {
            // No record at all is expected outside, not a record that says so.
            EXPECT_TRUE(found.empty()) << c.lat << "," << c.lon;
        } else {
            ASSERT_EQ(found.size(), 1u) << c.lat << "," << c.lon;
            EXPECT_EQ(found[0].result, c.result) << c.lat << "," << c.lon;
            EXPECT_EQ(found[0].alpha3, "SQR");
        }
    }
}

TEST_P(CountryDbVersions, DiagonalEdgesOfATriangle)
{
    testdb::Options options;
    options.version = GetParam();
    // Clockwise triangle with two slanted edges.
    Ring triangle{{1000, 0}, {0, 1000}, {0, 0}};
    MemDb db(testdb::buildDatabase(options, {{{"TR", "TRI", "Triangle"}, {triangle}}}));
    ASSERT_NE(db.get(), nullptr);
    // The hypotenuse is the line latitude + longitude = 1000. Here the sum is 400, which is
    // inside.
    EXPECT_EQ(db.country(latDeg(200), lonDeg(200)), "TRI");
    // The sum is 1800, outside the triangle but still within its bounding box, so the edges
    // themselves have to decide.
    EXPECT_EQ(db.country(latDeg(900), lonDeg(900)), "");
    // 500 + 500 lies exactly on the slanted edge and between its ends, so a segment is expected
    // and not a vertex.
    auto onHypotenuse = db.lookup(latDeg(500), lonDeg(500));
    ASSERT_EQ(onHypotenuse.size(), 1u);
    EXPECT_EQ(onHypotenuse[0].result, ZD_LOOKUP_ON_BORDER_SEGMENT);
}

// Runs each TEST_P above once per format version.
INSTANTIATE_TEST_SUITE_P(Formats, CountryDbVersions, ::testing::Values(uint8_t{0}, uint8_t{1}));

TEST(CountryDb, ScanStopsAtFirstEntryNorthOfThePosition)
{
    // Entries out of order: the reader trusts the order and never reaches the second one.
    testdb::Options options;
    // The sections are assembled by hand here, because the test needs control over the order of
    // the entries.
    Bytes meta, data, bbox;
    testdb::putString(meta, "AA");
    testdb::putString(meta, "AAA");
    testdb::putString(meta, "A");
    Bytes north = testdb::encodeRing(box(500, 0, 600, 100), 1);
    Bytes south = testdb::encodeRing(box(0, 0, 100, 100), 1);
    data = north;
    data.insert(data.end(), south.begin(), south.end());
    // Each entry holds its lowest and highest latitude, a step to its data and, in the calls
    // below, longitudes 0 to 100. The second step is the size of the northern ring, which leads
    // from the first polygon to the second.
    for (auto [minLat, maxLat, step] : {std::tuple<int64_t, int64_t, uint64_t>{500, 600, 0}, {0, 100, north.size()}}) {
        testdb::putSigned(bbox, minLat);
        testdb::putSigned(bbox, 0);
        testdb::putSigned(bbox, maxLat);
        testdb::putSigned(bbox, 100);
        // The same value for both entries, as they share the one set of names written above.
        testdb::putSigned(bbox, 0);
        testdb::putVarint(bbox, step);
    }
    MemDb db(testdb::assemble(options, bbox, meta, data));
    ASSERT_NE(db.get(), nullptr);
    // Shows that the first entry is readable, so the empty result below comes from the order
    // alone.
    EXPECT_EQ(db.country(latDeg(550), lonDeg(50)), "AAA");
    // Latitude 50 is south of the first entry's minimum of 500, so the scan ends there, although
    // the second entry's box contains the position.
    EXPECT_TRUE(db.lookup(latDeg(50), lonDeg(50)).empty());
}

// Stores one ring three times: in full, as a reference that replays its steps forwards, and as one
// that replays them backwards.
TEST(CountryDb, BorrowedRunsReplayAnotherPolygon)
{
    testdb::Options options;
    Ring ring{{100, 10}, {120, 40}, {100, 100}, {0, 100}, {10, 0}};
    Bytes a = testdb::encodeRing(ring, 1); // steps, then 0 0
    Bytes firstStep;
    // The first step leads from the origin to the first point. It cannot be borrowed with the
    // rest, so each polygon brings its own.
    testdb::putPointStep(firstStep, ring[0].first, ring[0].second);
    // Leaves out the two zero bytes that end the polygon.
    const uint64_t stepsEnd = a.size() - 2;
    // Length of the steps from the first point to the last, four steps for five points.
    const uint64_t borrowed = stepsEnd - firstStep.size();

    Bytes forward = firstStep;
    // The pair 0, 1 announces a borrowed run, where 0, 0 would end the polygon. Its start and its
    // signed length follow.
    testdb::putVarint(forward, 0);
    testdb::putVarint(forward, 1);
    // The run starts right after the first step. The full polygon lies at the beginning of the
    // data, so its own offsets can be used as they are.
    testdb::putVarint(forward, firstStep.size());
    testdb::putSigned(forward, static_cast<int64_t>(borrowed));
    testdb::putVarint(forward, 0);
    testdb::putVarint(forward, 0);

    Bytes backward;
    // The backward copy starts at the last point, and undoing the four steps from there leads to
    // the first one.
    testdb::putPointStep(backward, ring.back().first, ring.back().second);
    testdb::putVarint(backward, 0);
    testdb::putVarint(backward, 1);
    // Starts behind the last step, and the negative length makes the run go back from there over
    // the same bytes.
    testdb::putVarint(backward, stepsEnd);
    testdb::putSigned(backward, -static_cast<int64_t>(borrowed));
    testdb::putVarint(backward, 0);
    testdb::putVarint(backward, 0);

    Bytes data = a, meta, bbox;
    data.insert(data.end(), forward.begin(), forward.end());
    data.insert(data.end(), backward.begin(), backward.end());
    testdb::putString(meta, "RR");
    testdb::putString(meta, "RUN");
    testdb::putString(meta, "Runs");
    // Each step is the distance from the polygon before: 0 for the full ring, then the size of the
    // full ring, then the size of the forward one.
    for (uint64_t step : {uint64_t{0}, uint64_t{a.size()}, uint64_t{forward.size()}}) {
        testdb::putSigned(bbox, 0);
        testdb::putSigned(bbox, 0);
        testdb::putSigned(bbox, 120);
        testdb::putSigned(bbox, 100);
        testdb::putSigned(bbox, 0);
        testdb::putVarint(bbox, step);
    }
    MemDb db(testdb::assemble(options, bbox, meta, data));
    ASSERT_NE(db.get(), nullptr);

    auto list = [&](uint32_t id) {
        size_t n = 0;
        float* values = ZDPolygonToList(db.get(), id, &n);
        // With a null result both pointers are null and the vector stays empty, so a failed call
        // shows up as a mismatch below.
        std::vector<float> out(values, values + (values ? n : 0));
        free(values);
        return out;
    };
    std::vector<float> expected;
    for (const auto& [y, x] : ring) {
        expected.push_back(latDeg(y));
        expected.push_back(lonDeg(x));
    }
    // The library repeats the first point to close the ring, so five points give twelve floats.
    expected.push_back(latDeg(ring[0].first));
    expected.push_back(lonDeg(ring[0].second));
    EXPECT_EQ(list(0), expected);
    EXPECT_EQ(list(1), expected);

    std::vector<float> reverse;
    for (auto it = ring.rbegin(); it != ring.rend(); ++it) {
        reverse.push_back(latDeg(it->first));
        reverse.push_back(lonDeg(it->second));
    }
    // The backward ring is closed with its own first point, which is the last one of the original.
    reverse.push_back(latDeg(ring.back().first));
    reverse.push_back(lonDeg(ring.back().second));
    EXPECT_EQ(list(2), reverse);
    size_t n = 0;
    // The ids run from 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(ZDPolygonToList(db.get(), 3, &n), nullptr);
}

TEST(CountryDb, TimeZoneTableJoinsPrefixAndIdentifier)
{
    testdb::Options options;
    options.tableType = 'T';
    options.fields = {"TimezoneIdPrefix", "TimezoneId", "CountryAlpha2"};
    MemDb db(testdb::buildDatabase(options, {{{"Asia/", "Shanghai", "CN"}, {boxDeg(18, 75, 41, 125)}}}));
    ASSERT_NE(db.get(), nullptr);
    char* text = ZDHelperSimpleLookupString(db.get(), 39.9f, 116.4f);
    ASSERT_NE(text, nullptr);
    // For this table the helper joins the first two fields and leaves out the country code.
    EXPECT_STREQ(text, "Asia/Shanghai");
    free(text);
}

TEST(CountryDb, SafezoneIsTheDistanceToTheNearestBorder)
{
    MemDb db(testdb::buildDatabase({}, {{{"SQ", "SQR", "Square"}, {box(0, 0, 1000, 1000)}}}));
    // Starts with a value that no distance can have, so a lookup that leaves it untouched is
    // noticed.
    float safezone = -1;
    LookupResultRecord* r = ZDLookup(db.get(), latDeg(500), lonDeg(900), &safezone);
    ASSERT_NE(r, nullptr);
    ZDFreeResults(r);
    // 100 longitude units away, counted twice in the distance.
    EXPECT_NEAR(safezone, 200 * 90.0 / 32768.0, 1e-4);
    // This point lies on the northern edge, so there is no distance left.
    r = ZDLookup(db.get(), latDeg(1000), lonDeg(500), &safezone);
    ZDFreeResults(r);
    EXPECT_EQ(safezone, 0.0f);
}

TEST(CountryDb, TextsOfCodes)
{
    // 7 stands for a code that the library does not know.
    EXPECT_STREQ(ZDLookupResultToString(7), "Unknown");
    EXPECT_STREQ(ZDLookupResultToString(ZD_LOOKUP_ON_BORDER_VERTEX), "Target point is border vertex");
    EXPECT_STREQ(ZDLookupResultToString(ZD_LOOKUP_ON_BORDER_SEGMENT), "Target point is on border");
    EXPECT_STREQ(ZDLookupResultToString(ZD_LOOKUP_PARSE_ERROR), "Parsing error");
    EXPECT_STREQ(ZDGetErrorString(0), "");
    EXPECT_STREQ(ZDGetErrorString(ZD_E_PARSE_HEADER), "could not parse database header");
}

// Error codes seen by the handler of the test.
std::vector<int> g_errors;
// The library takes a plain function pointer that cannot carry test state, so the codes go into a
// global list.
void recordError(int code, int) { g_errors.push_back(code); }

// Gives each test a temporary folder and an empty error list. The handler belongs to the whole
// library, so it is removed afterwards and later tests do not write into the list.
class CountryDbFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_errors.clear();
        ZDSetErrorHandler(recordError);
    }
    void TearDown() override { ZDSetErrorHandler(nullptr); }
    std::string write(const std::string& name, const Bytes& bytes)
    {
        std::string path = dir_ + "/" + name;
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // An empty vector may return a null data pointer, which must not reach fwrite; the file is
        // still created with no bytes.
        if (!bytes.empty()) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        fclose(f);
        return path;
    }
    quern_test::TempDir tmp_;
    // Must stay declared after tmp_, from which it is initialised.
    const std::string dir_ = tmp_.path();
};

TEST_F(CountryDbFiles, OpensAGoodFileAndLooksUp)
{
    std::string path = write("country16.bin", testdb::buildDatabase({}, worldZones()));
    DbPtr db(ZDOpenDatabase(path.c_str()));
    ASSERT_NE(db, nullptr);
    char* text = ZDHelperSimpleLookupString(db.get(), 39.9f, 116.4f);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "CHN");
    free(text);
    // A successful open and lookup must not report anything to the handler.
    EXPECT_TRUE(g_errors.empty());
}

TEST_F(CountryDbFiles, RefusesBadHeaders)
{
    Bytes good = testdb::buildDatabase({}, worldZones());
    // Each copy changes one thing in a good database, so a refusal can be traced to that change.
    // Byte 0 belongs to the magic, byte 4 is the version and byte 5 the precision.
    Bytes wrongMagic = good;
    wrongMagic[0] = 'Q';
    Bytes version2 = good;
    version2[4] = 2;
    // One byte too many is refused like one too few: the section sizes in the header have to add
    // up to the file size exactly.
    Bytes longer = good;
    longer.push_back(0);
    Bytes shorter(good.begin(), good.end() - 1);
    Bytes noPrecision = good;
    noPrecision[5] = 0;
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"six bytes", Bytes{'P', 'L', 'B', 'C', 1, 16}},
        {"magic", wrongMagic},
        {"version 2", version2},
        {"sections longer", longer},
        {"sections shorter", shorter},
        {"precision 0", noPrecision},
    };
    for (const auto& [name, bytes] : cases) {
        // Cleared for each case, so that the comparison below proves exactly one report per file.
        g_errors.clear();
        std::string path = write("bad.bin", bytes);
        EXPECT_EQ(ZDOpenDatabase(path.c_str()), nullptr) << name;
        EXPECT_EQ(g_errors, std::vector<int>{ZD_E_PARSE_HEADER}) << name;
    }
}

TEST_F(CountryDbFiles, RefusesMissingEmptyAndOversizedFiles)
{
    EXPECT_EQ(ZDOpenDatabase((dir_ + "/missing.bin").c_str()), nullptr);
    std::string empty = write("empty.bin", {});
    EXPECT_EQ(ZDOpenDatabase(empty.c_str()), nullptr);
    std::string big = dir_ + "/big.bin";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The limit is 48 * 1024 * 1024 = 50331648 bytes. Extending the file with ftruncate reaches it
    // without writing the data.
    ASSERT_EQ(ftruncate(fd, 50331649), 0); // sparse, one byte over the limit
    close(fd);
    EXPECT_EQ(ZDOpenDatabase(big.c_str()), nullptr);
    EXPECT_EQ(ZDOpenDatabaseFromMemory(nullptr, 0), nullptr);
    // One code per call, in the order of the calls: the missing file fails to open, while the
    // empty file, the oversized file and the null buffer report the size step.
    EXPECT_EQ(g_errors, (std::vector<int>{ZD_E_DB_OPEN, ZD_E_DB_SEEK, ZD_E_DB_SEEK, ZD_E_DB_SEEK}));
}

// Corrupted databases: every prefix and every single-byte change must be
// refused or read without touching memory outside the bytes.
TEST(CountryDb, HostileBytesStayInBounds)
{
    for (uint8_t version : {uint8_t{0}, uint8_t{1}}) {
        testdb::Options options;
        options.version = version;
        const Bytes good = testdb::buildDatabase(options, worldZones());
        // The results are not compared. The test passes when all calls return without a crash or a
        // sanitizer report.
        auto exercise = [](Bytes bytes) {
            // An exact-size heap copy so that ASan sees any overrun.
            std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), copy.get());
            DbPtr db(ZDOpenDatabaseFromMemory(copy.get(), bytes.size()));
            // A refusal is a good outcome too; what still opens is read in every way below.
            if (!db) {
                return;
            }
            // The positions lie in China, in Lesotho inside the South African hole, and in
            // Mongolia, so the lookups reach different entries and the handling of holes.
            for (auto [lat, lon] : {std::pair{39.9f, 116.4f}, {-29.3f, 27.5f}, {47.9f, 106.9f}}) {
                float safezone;
                ZDFreeResults(ZDLookup(db.get(), lat, lon, &safezone));
                free(ZDHelperSimpleLookupString(db.get(), lat, lon));
            }
            // The zones have six rings in all, so the seventh id asks for one more than was
            // written.
            for (uint32_t id = 0; id < 7; ++id) {
                size_t n;
                free(ZDPolygonToList(db.get(), id, &n));
            }
        };
        // Starts at 1 and stops before the full size, so all of these databases are cut short.
        for (size_t len = 1; len < good.size(); ++len) {
            exercise(Bytes(good.begin(), good.begin() + static_cast<long>(len)));
        }
        for (size_t i = 0; i < good.size(); ++i) {
            // The lowest and highest byte values with the top bit clear, then the same with it
            // set.
            for (uint8_t value : {uint8_t{0x00}, uint8_t{0x7f}, uint8_t{0x80}, uint8_t{0xff}}) {
                Bytes bytes = good;
                bytes[i] = value;
                exercise(bytes);
            }
        }
    }
}


// Coordinates lie within +-2^(p-1) of the file's precision p (90 and 180 degrees): a world box at
// the very edges is read, a vertex or box one step beyond is a corrupt file. Far beyond, such
// values overflowed the lookup's arithmetic (the bytes of a fuzzer finding).
TEST(CountryDb, CoordinatesBeyondThePrecisionAreRefused)
{
    // 2^15 = 32768, which is 90 degrees of latitude or 180 degrees of longitude.
    const int64_t edge = int64_t{1} << (kPrecision - 1);
    for (uint8_t version : {uint8_t{0}, uint8_t{1}}) {
        // Adds the version to a failure message, as the loop would not show which round failed.
        SCOPED_TRACE(static_cast<int>(version));
        testdb::Options options;
        options.version = version;
        MemDb world(testdb::buildDatabase(options, {{{"WW", "WLD", "World"}, {box(-edge, -edge, edge, edge)}}}));
        ASSERT_NE(world.get(), nullptr);
        EXPECT_EQ(world.country(10.0f, 20.0f), "WLD");
        size_t n = 0;
        free(ZDPolygonToList(world.get(), 0, &n));
        EXPECT_EQ(n, 10u); // four corners and the closing repeat

        // Only the northern side moves, to 32769, so a single coordinate out of range has to be
        // enough.
        MemDb beyond(
            testdb::buildDatabase(options, {{{"WW", "WLD", "World"}, {box(-edge, -edge, edge + 1, edge)}}}));
        // The database still opens, because the header is intact. The bad coordinate is found when
        // the entry or its polygon is read.
        ASSERT_NE(beyond.get(), nullptr);
        // lookup() also expects a result that is not null, so the answer has to be an empty list.
        EXPECT_TRUE(beyond.lookup(10.0f, 20.0f).empty());
        EXPECT_EQ(ZDPolygonToList(beyond.get(), 0, &n), nullptr);
    }
    const char* finding = "504c424300030000020045c76300ca233eee5d1a0051e74e9c56f4895312005189000063c02dcb06c1ecf0e8e1"
                          "b206c1ecf0e8e1b304cee1ede50df4f4895312000337ecf0ffffffffffffff01ffab740000";
    Bytes bytes;
    // Reads two hex digits per byte, and the check of both characters keeps it from running past
    // the end of the literal.
    for (const char* p = finding; p[0] && p[1]; p += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    // Guards the literal: 164 digits make 82 bytes, so a lost digit pair would not go unnoticed.
    ASSERT_EQ(bytes.size(), 82u);
    MemDb hostile(bytes);
    // These bytes have to open, or the lookups below would not reach the coordinate arithmetic.
    ASSERT_NE(hostile.get(), nullptr);
    // Spreads the positions from near one corner of the world to the other. As above, the results
    // are not compared; the calls only have to return.
    for (auto [lat, lon] : {std::pair{39.9f, 116.4f}, {-29.3f, 27.5f}, {0.0f, 0.0f}, {-89.0f, -179.0f}, {89.0f, 179.0f}}) {
        float safezone = 0;
        ZDFreeResults(ZDLookup(hostile.get(), lat, lon, &safezone));
    }
}

} // namespace
