/*
 * Decides whether a position or a polygon lies within a region, and looks up the country text for
 * a position. For polygons, insidePolygonIndicator adds up what testEdge reports for the edges and
 * takes an odd number of crossings, or a position on the border, as inside;
 * polygonInsidePolygonIndicator builds on that and on segmentCrossesEdge. Country lookups go
 * through openCountryTable, which shares open tables between callers by way of weak pointers
 * guarded by one mutex.
 */
#include "quern/geography.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <unistd.h>

#include "quern/country_db.h"
#include "quern/station_file.h"
#include "quern/exception.h"
#include "quern/logger.h"

namespace kovra {

namespace {

// At 900000000 for 90 degrees, one degree is 10000000 units; polygon vertices and the tested
// position must come in that same unit.
constexpr std::int64_t kNorthPole = 900000000;  // 90 degrees

// Products of coordinate differences need more than 64 bits for positions at the extremes.
using Wide = __int128;

int sign(Wide v) { return (v > 0) - (v < 0); }

struct EdgeResult {
    bool border = false;
    bool crossing = false;
};

// Edge P1 = (b, c) to P2 = (d, e); a: longitude of the vertex before P1, f: of the vertex after P2;
// T = (g, h). The ray runs from T north along its meridian.
EdgeResult testEdge(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d, std::int64_t e, std::int64_t f,
                    std::int64_t g, std::int64_t h)
{
    EdgeResult r;
    // c1 is zero when T lies on the line through P1 and P2, c2 when the pole's point on T's
    // meridian does. Different signs mean that the line passes between those two points.
    const Wide c1 = Wide(d - b) * (h - c) - Wide(g - b) * (e - c);
    const Wide c2 = Wide(d - b) * (h - c) - Wide(kNorthPole - b) * (e - c);
    auto side = [&](std::int64_t x) { return sign(Wide(kNorthPole - g) * (x - h)); };
    auto vertexRule = [&] {
        if (b < g)
            return false;
        // A vertex on the ray counts once if the boundary goes on across the meridian, and not at
        // all if it turns back: longitudes 0, 5, 10 give 5 * 5 = 25, but 0, 5, 0 give 5 * -5 =
        // -25.
        return Wide(c - a) * (e - c) >= 0;
    };

    if (c1 != 0 && c2 != 0) {
        // A vertex on T's meridian is shared by two edges and counted with the one that starts
        // there. For the edge that ends there side(e) is 0, so the product below cannot be
        // negative.
        if (c == h)
            r.crossing = vertexRule();
        else if (sign(c1) != sign(c2))
            r.crossing = side(c) * side(e) < 0;
        return r;
    }
    if (c == h || e == h) {
        if (g >= std::min(b, d) && g <= std::max(b, d)) {
            r.border = true;
            return r;
        }
        const bool below = b < d ? g < b : g <= d;
        // After an edge along the meridian, the next edge starts with a equal to c, and its
        // vertexRule counts one crossing. This edge adds a second only if both neighbours lie on
        // the same side, which makes the sum even: a = 0, h = 5, f = 0 gives 5 * -5 = -25.
        if (below)
            r.crossing = Wide(h - a) * (f - h) < 0;
        return r;
    }
    if (c1 == 0) {
        if (g == b && h == c) {
            r.border = true;
        } else if (g == d && h == e) {
            // reported by the next edge
        } else if ((b < d && b <= g && g < d) || (d < b && d <= g && g < b)) {
            r.border = true;
        } else if (b == d && h >= std::min(c, e) && h <= std::max(c, e)) {
            r.border = true;
        }
    }
    return r;
}

bool segmentCrossesEdge(const std::pair<int, int>& s1, const std::pair<int, int>& s2, const std::pair<int, int>& e1,
                        const std::pair<int, int>& e2)
{
    const double edgeDx = double(e2.second) - e1.second;
    const double segDx = double(s2.second) - s1.second;
    if (edgeDx == 0 || segDx == 0)
        return false;
    const double g = (double(e2.first) - e1.first) / edgeDx;
    const double h = (double(s2.first) - s1.first) / segDx;
    if (g - h == 0)
        return false;
    const double q = e2.first, p = e2.second;
    // The longitude where both lines have the same latitude. Segment (0, 0) to (10, 10) and edge
    // (0, 10) to (10, 0) have slopes h = 1 and g = -1, so x = (10 - 10 + 0 - 10) / -2 = 5.
    const double x = (s2.first - q + p * g - s2.second * h) / (g - h);
    const double low = std::max(std::min<double>(s1.second, s2.second), std::min<double>(e1.second, e2.second));
    const double high = std::min(std::max<double>(s1.second, s2.second), std::max<double>(e1.second, e2.second));
    // Both limits are excluded, so a segment that merely touches an edge at the end of their
    // common range does not count as crossing it.
    return x > low && x < high;
}

const StationFile::Item kCountryTable{"country table", "countryDb", StationFile::Kind::file, StationFile::Use::read};

// The tables someone holds open, by path: a table is shared by the stations that name its path
// and closes with the last of them; nothing here keeps one open.
struct OpenTables {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<const CountryTable>> byPath;
};

OpenTables& openTables()
{
    static OpenTables tables;
    return tables;
}

}  // namespace

bool insidePolygonIndicator(const std::vector<std::pair<int, int>>& polygon, int latitude, int longitude)
{
    const std::size_t n = polygon.size();
    if (n < 3)
        return false;
    int crossings = 0;
    // Edges from Q1->Q2 round to Q0->Q1.
    for (std::size_t k = 1; k <= n; ++k) {
        // The index wraps so that the last round handles the edge from Q0; with n = 4 the edges
        // start at 1, 2, 3, 0. Adding n before subtracting 1 keeps the unsigned index from going
        // below zero.
        const std::size_t i = k % n;
        const auto& before = polygon[(i + n - 1) % n];
        const auto& p1 = polygon[i];
        const auto& p2 = polygon[(i + 1) % n];
        const auto& after = polygon[(i + 2) % n];
        EdgeResult r = testEdge(before.second, p1.first, p1.second, p2.first, p2.second, after.second, latitude,
                                longitude);
        if (r.border)
            return true;
        crossings += r.crossing ? 1 : 0;
    }
    KOVRA_LOG_DEBUG("number of cross : {}", crossings);
    // For the square (0, 0), (0, 10), (10, 10), (10, 0) and the position (5, 5), only the edge at
    // latitude 10 is crossed: one crossing, inside.
    if (crossings % 2 == 1)
        return true;
    KOVRA_LOG_INFO("The given gen_location is out of the polygonal region : lat({}), lon({})", latitude, longitude);
    return false;
}

bool polygonInsidePolygonIndicator(const std::vector<std::pair<int, int>>& outer,
                                   const std::vector<std::pair<int, int>>& inner)
{
    if (outer.size() < 3 || inner.size() < 3)
        return false;
    const std::size_t m = inner.size();
    // Both ends inside are not enough: where the outer polygon is concave, the segment between
    // them may still leave it, so it is also tested against the outer edges.
    auto segmentInside = [&](const std::pair<int, int>& a, const std::pair<int, int>& b) {
        if (!insidePolygonIndicator(outer, a.first, a.second) || !insidePolygonIndicator(outer, b.first, b.second))
            return false;
        for (std::size_t k = 0; k < outer.size(); ++k) {
            if (segmentCrossesEdge(a, b, outer[k], outer[(k + 1) % outer.size()]))
                return false;
        }
        return true;
    };
    for (std::size_t j = 0; j + 1 < m; ++j) {
        if (!segmentInside(inner[j], inner[j + 1]))
            return false;
    }
    return segmentInside(inner[0], inner[m - 1]);
}

bool insideRectangleIndicator(const std::vector<Rectangle>& rectangles, int latitude, int longitude)
{
    for (const auto& r : rectangles) {
        if (r.north >= latitude && latitude >= r.south && r.east >= longitude && longitude >= r.west)
            return true;
    }
    KOVRA_LOG_DEBUG("gen_location    : lat({}), lon({})", latitude, longitude);
    for (const auto& r : rectangles)
        KOVRA_LOG_DEBUG("region    : northWest({}, {}), southEast({}, {})", r.north, r.west, r.south, r.east);
    return false;
}

class CountryTable {
public:
    explicit CountryTable(ZoneDetectOpaque* opened) : handle(opened, ZDCloseDatabase) {}
    // Lookups only read the mapped file: any number at once.
    std::unique_ptr<ZoneDetectOpaque, void (*)(ZoneDetectOpaque*)> handle;
};

std::shared_ptr<const CountryTable> openCountryTable(const std::string& path)
{
    OpenTables& tables = openTables();
    std::lock_guard<std::mutex> lock(tables.mutex);
    // The lock is held through the opening as well, so that two callers with the same path do not
    // both open the table.
    std::erase_if(tables.byPath, [](const auto& entry) { return entry.second.expired(); });
    if (const auto it = tables.byPath.find(path); it != tables.byPath.end())
        if (std::shared_ptr<const CountryTable> held = it->second.lock())
            return held;
    // Opened as the station's own: whoever may change it decides where the station is.
    const std::optional<StationFile> file = StationFile::open(path, kCountryTable);
    // The StationFile closes its own descriptor at the end of this function, so the database gets
    // a duplicate.
    const int fd = file ? ::dup(file->fd()) : -1;
    ZoneDetectOpaque* opened = fd >= 0 ? ZDOpenDatabaseFd(fd) : nullptr;
    if (!opened)
        return nullptr;
    auto table = std::make_shared<const CountryTable>(opened);
    tables.byPath[path] = table;
    return table;
}

std::string getCountryCodeFromLatLon(float latitude, float longitude, const std::string& dbPath)
{
    // Holds the table open through the lookup. If nobody else holds it, it closes on return and
    // the next call opens it again.
    std::shared_ptr<const CountryTable> table;
    try {
        table = openCountryTable(dbPath);
    } catch (const StationFileRefused& e) {
        throw SysException(__FUNCTION__, __LINE__, true, std::string("c_identifiedRegion region : ") + e.what());
    }
    if (!table)
        throw SysException(__FUNCTION__, __LINE__, true, "c_identifiedRegion region : incorrect database path");
    std::unique_ptr<char, void (*)(void*)> text(ZDHelperSimpleLookupString(table->handle.get(), latitude, longitude),
                                                std::free);
    return text ? std::string(text.get()) : std::string();
}

}  // namespace kovra
