#pragma once
// The station's position as the secure data service keeps it: latitude and longitude in 1/10
// microdegree and the IEEE 1609.2 Elevation value.

#include <cstdint>

namespace kovra {

struct ThreeDLocation {
    std::int64_t latitude = 0;
    std::int64_t longitude = 0;
    std::int64_t elevation = 0;
    bool operator==(const ThreeDLocation&) const = default;
};

}  // namespace kovra
