// Country database bytes from an untrusted file: open, look up, list polygons.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quern/country_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);  // exact size: any overrun is seen
    std::memcpy(copy.get(), data, size);
    ZoneDetectOpaque* db = ZDOpenDatabaseFromMemory(copy.get(), size);
    if (!db)
        return 0;
    const float points[][2] = {{39.9f, 116.4f}, {-29.3f, 27.5f}, {0.0f, 0.0f}, {-89.0f, -179.0f}, {89.0f, 179.0f}};
    for (const auto& p : points) {
        float safezone = 0;
        ZDFreeResults(ZDLookup(db, p[0], p[1], &safezone));
        std::free(ZDHelperSimpleLookupString(db, p[0], p[1]));
    }
    for (uint32_t id = 0; id < 4; ++id) {
        size_t n = 0;
        std::free(ZDPolygonToList(db, id, &n));
    }
    ZDCloseDatabase(db);
    return 0;
}
