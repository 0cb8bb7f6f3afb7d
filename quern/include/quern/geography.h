#pragma once
// Geographic region tests on positions in 1/10 000 000 degree, and the country of a position from
// the country database.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

struct Rectangle {
    std::int32_t north;  // northwest corner's latitude
    std::int32_t south;  // southeast corner's latitude
    std::int32_t east;   // southeast corner's longitude
    std::int32_t west;   // northwest corner's longitude
};

// Vertices as (latitude, longitude); the last vertex joins the first. On an edge counts as inside;
// a polygon of fewer than three vertices contains nothing.
bool insidePolygonIndicator(const std::vector<std::pair<int, int>>& polygon, int latitude, int longitude);

bool polygonInsidePolygonIndicator(const std::vector<std::pair<int, int>>& outer,
                                   const std::vector<std::pair<int, int>>& inner);

bool insideRectangleIndicator(const std::vector<Rectangle>& rectangles, int latitude, int longitude);

// A country table, opened from its path as the station's own file (quern/station_file.h).
class CountryTable;

// The table of path: the one open for that path while anyone holds it, otherwise opened now; none
// when no table opens there (a file that breaks the station's file rule raises StationFileRefused).
// A station holds its own while it runs; the table closes with its last holder.
std::shared_ptr<const CountryTable> openCountryTable(const std::string& path);

// Three-letter country code, or empty when the table knows no country there: looked up in the table
// of dbPath (openCountryTable); raises SysException when none opens there.
std::string getCountryCodeFromLatLon(float latitude, float longitude, const std::string& dbPath);

}  // namespace kovra
