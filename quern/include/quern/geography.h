#pragma once
// Geographic region tests on positions in 1/10 000 000 degree, and the country of a position from
// the country database.

#include <cstdint>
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

// Three-letter country code, or empty when the database knows no country there. The first database
// that opens is kept for the life of the process; until one opens, every call raises SysException.
std::string getCountryCodeFromLatLon(float latitude, float longitude, const std::string& dbPath);

}  // namespace kovra
