// Country database bytes from an untrusted file: open, look up, list polygons. What must hold for
// every input that opens:
//  - the database is only read: its bytes are the same afterwards;
//  - a look-up lists zones that hold the position (never a parse error or "not in zone" entry),
//    each zone once, with every field a terminated text, and gives the same list when repeated;
//  - the simple look-up text is made of the first zone's fields;
//  - a polygon lists latitude/longitude pairs within +-90 and +-180 degrees.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quern/country_db.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct Zone {
    int32_t result;
    uint32_t polygonId;
    uint32_t metaId;
    std::vector<std::string> fields;
    bool operator==(const Zone&) const = default;
};

// The look-up's list, checked entry by entry; empty when it gave none.
std::vector<Zone> lookUp(const ZoneDetectOpaque* db, float lat, float lon)
{
    float safezone = 0;
    LookupResultRecord* results = ZDLookup(db, lat, lon, &safezone);
    std::vector<Zone> zones;
    if (!results)
        return zones;
    require(!(safezone < 0));
    std::set<uint32_t> metaIds;
    for (std::size_t i = 0; results[i].lookupResult != ZD_LOOKUP_END; ++i) {
        const LookupResultRecord& r = results[i];
        require(r.lookupResult == ZD_LOOKUP_IN_ZONE || r.lookupResult == ZD_LOOKUP_IN_EXCLUDED_ZONE ||
                r.lookupResult == ZD_LOOKUP_ON_BORDER_VERTEX || r.lookupResult == ZD_LOOKUP_ON_BORDER_SEGMENT);
        require(metaIds.insert(r.metaId).second);
        require(r.data != nullptr && r.fieldCount == results[0].fieldCount);
        Zone z{r.lookupResult, r.polygonId, r.metaId, {}};
        for (unsigned f = 0; f < r.fieldCount; ++f) {
            require(r.data[f] != nullptr && r.fieldNames[f] != nullptr);
            z.fields.emplace_back(r.data[f], std::strlen(r.data[f]));
        }
        zones.push_back(std::move(z));
    }
    ZDFreeResults(results);
    return zones;
}

// The simple look-up text as the first zone's fields give it.
std::string simpleText(const ZoneDetectOpaque* db, float lat, float lon)
{
    LookupResultRecord* results = ZDLookup(db, lat, lon, nullptr);
    std::string text;
    if (results && results[0].lookupResult != ZD_LOOKUP_END) {
        const LookupResultRecord& first = results[0];
        std::string prefix, id;
        for (unsigned f = 0; f < first.fieldCount; ++f) {
            const std::string name = first.fieldNames[f];
            if (ZDGetTableType(db) == 'T' && name == "TimezoneIdPrefix")
                prefix = first.data[f];
            else if (ZDGetTableType(db) == 'T' && name == "TimezoneId")
                id = first.data[f];
            else if (ZDGetTableType(db) == 'C' && name == "Alpha3")
                prefix = first.data[f];
        }
        text = prefix + id;
    }
    ZDFreeResults(results);
    return text;
}

}  // namespace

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
        const std::vector<Zone> zones = lookUp(db, p[0], p[1]);
        require(lookUp(db, p[0], p[1]) == zones);
        char* text = ZDHelperSimpleLookupString(db, p[0], p[1]);
        if (text)
            require(text == simpleText(db, p[0], p[1]));
        std::free(text);
    }
    for (uint32_t id = 0; id < 4; ++id) {
        size_t n = 0;
        float* list = ZDPolygonToList(db, id, &n);
        if (list) {
            require(n % 2 == 0);
            for (size_t i = 0; i < n; i += 2)
                require(std::fabs(list[i]) <= 90.0f && std::fabs(list[i + 1]) <= 180.0f);
        }
        std::free(list);
    }
    ZDCloseDatabase(db);
    require(std::memcmp(copy.get(), data, size) == 0);
    return 0;
}
