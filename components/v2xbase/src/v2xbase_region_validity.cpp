/*
 * Answers two questions: whether a certificate's region stays within its issuer's
 * (verifyGeographicRegion), and whether a position lies within a region (checkGenerationLocation).
 * Both switch on the region's type tag and pass the work to helpers for circles, rectangles,
 * polygons and identified countries; overloads that take two regions serve the first question,
 * those that take a latitude and longitude the second. Coordinates are integers in 1/10
 * micro-degree and distances are in metres. A position is matched to a country through the country
 * database or through polygons from a JSON file, which stay in a mutex-guarded cache until the
 * path changes or forgetPolygonFile runs.
 */
#include "v2xbase/v2xbase_region_validity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quern/geography.h"
#include "quern/json_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"
#include "v2xbase/asn_convert_common.h"

namespace kovra::v2x_base {

namespace {

using convert::elements;

using Vertices = std::vector<std::pair<int, int>>;

// Integer coordinates are divided by this to get degrees: 375000000 is 37.5 degrees.
constexpr double kUnitsPerDegree = 10000000.0;

// ISO 3166-1 numeric to alpha-3, without 158.
struct CountryRow {
    unsigned short code;
    const char* alpha3;
};
// Rows must stay in ascending order of code, because countryCodeToAlpha3 finds them by binary
// search.
constexpr CountryRow kCountries[] = {
    {4, "AFG"}, {8, "ALB"}, {10, "ATA"}, {12, "DZA"}, {16, "ASM"}, {20, "AND"}, {24, "AGO"}, {28, "ATG"},
    {31, "AZE"}, {32, "ARG"}, {36, "AUS"}, {40, "AUT"}, {44, "BHS"}, {48, "BHR"}, {50, "BGD"}, {51, "ARM"},
    {52, "BRB"}, {56, "BEL"}, {60, "BMU"}, {64, "BTN"}, {68, "BOL"}, {70, "BIH"}, {72, "BWA"}, {74, "BVT"},
    {76, "BRA"}, {84, "BLZ"}, {86, "IOT"}, {90, "SLB"}, {92, "VGB"}, {96, "BRN"}, {100, "BGR"}, {104, "MMR"},
    {108, "BDI"}, {112, "BLR"}, {116, "KHM"}, {120, "CMR"}, {124, "CAN"}, {132, "CPV"}, {136, "CYM"}, {140, "CAF"},
    {144, "LKA"}, {148, "TCD"}, {152, "CHL"}, {156, "CHN"}, {162, "CXR"}, {166, "CCK"}, {170, "COL"}, {174, "COM"},
    {175, "MYT"}, {178, "COG"}, {180, "COD"}, {184, "COK"}, {188, "CRI"}, {191, "HRV"}, {192, "CUB"}, {196, "CYP"},
    {203, "CZE"}, {204, "BEN"}, {208, "DNK"}, {212, "DMA"}, {214, "DOM"}, {218, "ECU"}, {222, "SLV"}, {226, "GNQ"},
    {231, "ETH"}, {232, "ERI"}, {233, "EST"}, {234, "FRO"}, {238, "FLK"}, {239, "SGS"}, {242, "FJI"}, {246, "FIN"},
    {248, "ALA"}, {250, "FRA"}, {254, "GUF"}, {258, "PYF"}, {260, "ATF"}, {262, "DJI"}, {266, "GAB"}, {268, "GEO"},
    {270, "GMB"}, {275, "PSE"}, {276, "DEU"}, {288, "GHA"}, {292, "GIB"}, {296, "KIR"}, {300, "GRC"}, {304, "GRL"},
    {308, "GRD"}, {312, "GLP"}, {316, "GUM"}, {320, "GTM"}, {324, "GIN"}, {328, "GUY"}, {332, "HTI"}, {334, "HMD"},
    {336, "VAT"}, {340, "HND"}, {344, "HKG"}, {348, "HUN"}, {352, "ISL"}, {356, "IND"}, {360, "IDN"}, {364, "IRN"},
    {368, "IRQ"}, {372, "IRL"}, {376, "ISR"}, {380, "ITA"}, {384, "CIV"}, {388, "JAM"}, {392, "JPN"}, {398, "KAZ"},
    {400, "JOR"}, {404, "KEN"}, {408, "PRK"}, {410, "KOR"}, {414, "KWT"}, {417, "KGZ"}, {418, "LAO"}, {422, "LBN"},
    {426, "LSO"}, {428, "LVA"}, {430, "LBR"}, {434, "LBY"}, {438, "LIE"}, {440, "LTU"}, {442, "LUX"}, {446, "MAC"},
    {450, "MDG"}, {454, "MWI"}, {458, "MYS"}, {462, "MDV"}, {466, "MLI"}, {470, "MLT"}, {474, "MTQ"}, {478, "MRT"},
    {480, "MUS"}, {484, "MEX"}, {492, "MCO"}, {496, "MNG"}, {498, "MDA"}, {499, "MNE"}, {500, "MSR"}, {504, "MAR"},
    {508, "MOZ"}, {512, "OMN"}, {516, "NAM"}, {520, "NRU"}, {524, "NPL"}, {528, "NLD"}, {531, "CUW"}, {533, "ABW"},
    {534, "SXM"}, {535, "BES"}, {540, "NCL"}, {548, "VUT"}, {554, "NZL"}, {558, "NIC"}, {562, "NER"}, {566, "NGA"},
    {570, "NIU"}, {574, "NFK"}, {578, "NOR"}, {580, "MNP"}, {581, "UMI"}, {583, "FSM"}, {584, "MHL"}, {585, "PLW"},
    {586, "PAK"}, {591, "PAN"}, {598, "PNG"}, {600, "PRY"}, {604, "PER"}, {608, "PHL"}, {612, "PCN"}, {616, "POL"},
    {620, "PRT"}, {624, "GNB"}, {626, "TLS"}, {630, "PRI"}, {634, "QAT"}, {638, "REU"}, {642, "ROU"}, {643, "RUS"},
    {646, "RWA"}, {652, "BLM"}, {654, "SHN"}, {659, "KNA"}, {660, "AIA"}, {662, "LCA"}, {663, "MAF"}, {666, "SPM"},
    {670, "VCT"}, {674, "SMR"}, {678, "STP"}, {682, "SAU"}, {686, "SEN"}, {688, "SRB"}, {690, "SYC"}, {694, "SLE"},
    {702, "SGP"}, {703, "SVK"}, {704, "VNM"}, {705, "SVN"}, {706, "SOM"}, {710, "ZAF"}, {716, "ZWE"}, {724, "ESP"},
    {728, "SSD"}, {729, "SDN"}, {732, "ESH"}, {740, "SUR"}, {744, "SJM"}, {748, "SWZ"}, {752, "SWE"}, {756, "CHE"},
    {760, "SYR"}, {762, "TJK"}, {764, "THA"}, {768, "TGO"}, {772, "TKL"}, {776, "TON"}, {780, "TTO"}, {784, "ARE"},
    {788, "TUN"}, {792, "TUR"}, {795, "TKM"}, {796, "TCA"}, {798, "TUV"}, {800, "UGA"}, {804, "UKR"}, {807, "MKD"},
    {818, "EGY"}, {826, "GBR"}, {831, "GGY"}, {832, "JEY"}, {833, "IMN"}, {834, "TZA"}, {840, "USA"}, {850, "VIR"},
    {854, "BFA"}, {858, "URY"}, {860, "UZB"}, {862, "VEN"}, {876, "WLF"}, {882, "WSM"}, {887, "YEM"}, {894, "ZMB"}
};

// Reduces each pair of corners to four limits, in the order north latitude, south latitude, east
// longitude, west longitude. The order has to match the one in which Rectangle takes them, since
// the values are all plain integers and a swap would still compile.
std::vector<Rectangle> rectanglesOf(const v2xasn::ASN1T_SequenceOfRectangularRegion& regions)
{
    std::vector<Rectangle> out;
    out.reserve(regions.n);
    for (const auto& r : elements(regions))
        out.push_back({r.northWest.latitude, r.southEast.latitude, r.southEast.longitude, r.northWest.longitude});
    return out;
}

// Pairs are latitude first, then longitude, the same order in which parseLatLongFromJson stores
// its vertices, so both sources can feed insidePolygonIndicator.
Vertices verticesOf(const v2xasn::ASN1T_PolygonalRegion& polygon)
{
    Vertices out;
    out.reserve(polygon.n);
    for (const auto& v : elements(polygon))
        out.emplace_back(v.latitude, v.longitude);
    return out;
}

// ---- chain consistency ------------------------------------------------------------------------

bool checkCircularRegion(const v2xasn::ASN1T_CircularRegion& subordinate, const v2xasn::ASN1T_CircularRegion& issuer)
{
    KOVRA_LOG_TRACE("InconsistentPermissionsInChain - circular region");
    KOVRA_LOG_DEBUG("genLoc    : lat({}), lon({})", subordinate.center.latitude, subordinate.center.longitude);
    KOVRA_LOG_DEBUG("region    : lat({}), lon({}), radius({})", issuer.center.latitude, issuer.center.longitude,
                    issuer.radius);
    // Distance between the two centres in metres, the unit in which the radii are added and
    // compared. With an issuer radius of 1000 and a subordinate radius of 300, centres 600 apart
    // pass (900 <= 1000) and centres 800 apart fail (1100). Two identical circles pass, because
    // the comparison includes equality.
    const double d = getDistance(subordinate.center.latitude, subordinate.center.longitude, issuer.center.latitude,
                                 issuer.center.longitude);
    // The subordinate circle lies inside the issuer's.
    return d + subordinate.radius <= issuer.radius;
}

bool checkRectangularRegion(const v2xasn::ASN1T_SequenceOfRectangularRegion& subordinate,
                            const v2xasn::ASN1T_SequenceOfRectangularRegion& issuer)
{
    KOVRA_LOG_TRACE("InconsistentPermissionsInChain - rectangular region");
    // An empty list must be refused here: the loop below would have nothing to test and would fall
    // through to true.
    if (subordinate.n == 0 || subordinate.elem == nullptr)
        return false;
    // An issuer without rectangles gives an empty vector, so any_of finds no match and the check
    // fails.
    const std::vector<Rectangle> issuerRectangles = rectanglesOf(issuer);
    // Each rectangle has both corners inside one and the same issuer rectangle.
    for (const auto& r : elements(subordinate)) {
        // Each issuer rectangle is tested as a list of its own, so that the two corners cannot be
        // matched by two different rectangles. As a result, a subordinate rectangle that spans two
        // adjoining issuer rectangles is refused even when together they would cover it. Two
        // opposite corners are enough, since the other two corners share their latitudes and
        // longitudes.
        const bool inside = std::any_of(issuerRectangles.begin(), issuerRectangles.end(), [&](const Rectangle& i) {
            const std::vector<Rectangle> one{i};
            return insideRectangleIndicator(one, r.southEast.latitude, r.southEast.longitude) &&
                   insideRectangleIndicator(one, r.northWest.latitude, r.northWest.longitude);
        });
        if (!inside)
            return false;
    }
    return true;
}

// The arguments change places on the way down: this function takes the subordinate first, while
// polygonInsidePolygonIndicator gets the issuer's polygon first as the container.
bool checkPolygonalRegion(const v2xasn::ASN1T_PolygonalRegion& subordinate, const v2xasn::ASN1T_PolygonalRegion& issuer)
{
    KOVRA_LOG_TRACE("InconsistentPermissionsInChain - polygonal region");
    // Vertices inside are not enough for a concave issuer: no edge may leave it either. A polygon
    // of fewer than three vertices contains nothing.
    return polygonInsidePolygonIndicator(verticesOf(issuer), verticesOf(subordinate));
}

// Reads the country from whichever alternative the tag selects; an unknown tag gives nullopt. It
// also runs checkMemoryAllocation on the pointer alternatives. The validity functions below follow
// those same pointers without a check of their own, so covers has to call this on both entries
// first.
std::optional<unsigned int> countryOf(const v2xasn::ASN1T_IdentifiedRegion& region)
{
    switch (region.t) {
    case v2xasn::T_IdentifiedRegion_countryOnly:
        return region.u.countryOnly;
    case v2xasn::T_IdentifiedRegion_countryAndRegions:
        checkMemoryAllocation(region.u.countryAndRegions);
        return region.u.countryAndRegions->countryOnly;
    case v2xasn::T_IdentifiedRegion_countryAndSubregions:
        checkMemoryAllocation(region.u.countryAndSubregions);
        return region.u.countryAndSubregions->countryOnly;
    default:
        return std::nullopt;
    }
}

// Linear search, used for single regions and, through subset, for lists of regions or subregions.
template <class Seq, class V>
bool listed(const Seq& seq, V value)
{
    for (const auto& v : elements(seq)) {
        if (v == value)
            return true;
    }
    return false;
}

// A non-empty list wholly within the other.
template <class Seq>
bool subset(const Seq& inner, const Seq& outer)
{
    // Without this test an empty inner list would count as contained in anything, because the loop
    // would find nothing to object to.
    if (inner.n == 0 || inner.elem == nullptr)
        return false;
    for (const auto& v : elements(inner)) {
        if (!listed(outer, v))
            return false;
    }
    return true;
}

// Every region of the subordinate is one of the issuer's regions.
bool validityCountryAndRegion(const v2xasn::ASN1T_CountryAndRegions& issuer,
                              const v2xasn::ASN1T_IdentifiedRegion& subordinate)
{
    // Only two forms arrive here: covers has already turned away a country-only subordinate and
    // unknown tags, so anything that is not countryAndRegions is countryAndSubregions. With issuer
    // regions 1 and 2, a subordinate list of 2 passes and a list of 2 and 3 fails.
    if (subordinate.t == v2xasn::T_IdentifiedRegion_countryAndRegions)
        return subset(subordinate.u.countryAndRegions->regions, issuer.regions);
    // Subregions lie within their region.
    const auto& list = subordinate.u.countryAndSubregions->regionAndSubregions;
    if (list.n == 0 || list.elem == nullptr)
        return false;
    // Only the region numbers are compared. The subregions under them need no look, because the
    // issuer holds the whole region.
    for (const auto& entry : elements(list)) {
        if (!listed(issuer.regions, entry.region))
            return false;
    }
    return true;
}

bool validitySubregion(const v2xasn::ASN1T_RegionAndSubregions& subordinate,
                       const v2xasn::ASN1T_SequenceOfRegionAndSubregions& issuer)
{
    // The search goes on after an entry with the right region but too few subregions, so a later
    // entry for the same region can still match. Entries are not merged: if the issuer has region
    // 5 with subregions 1 and 2, and again region 5 with subregion 3, a subordinate asking for
    // region 5 with 1 and 3 is refused.
    for (const auto& entry : elements(issuer)) {
        if (entry.region == subordinate.region && subset(subordinate.subregions, entry.subregions))
            return true;
    }
    return false;
}

bool validityCountryAndSubregion(const v2xasn::ASN1T_CountryAndSubregions& issuer,
                                 const v2xasn::ASN1T_CountryAndSubregions& subordinate)
{
    const auto& list = subordinate.regionAndSubregions;
    // An entry that names a country but lists no regions is refused; otherwise the loop would
    // accept it without comparing anything.
    if (list.n == 0 || list.elem == nullptr)
        return false;
    for (const auto& entry : elements(list)) {
        if (!validitySubregion(entry, issuer.regionAndSubregions))
            return false;
    }
    return true;
}

// Whether the issuer's entry covers the subordinate's: the same country, and no more of it.
bool covers(const v2xasn::ASN1T_IdentifiedRegion& issuer, const v2xasn::ASN1T_IdentifiedRegion& subordinate)
{
    // Both countries are read before the switch because countryOf also checks the pointers that
    // the cases below dereference.
    const auto issuerCountry = countryOf(issuer);
    const auto subordinateCountry = countryOf(subordinate);
    if (!issuerCountry || !subordinateCountry) {
        KOVRA_LOG_DEBUG("Unknown identifiedRegion type");
        return false;
    }
    if (*issuerCountry != *subordinateCountry)
        return false;
    // The issuer's form sets how wide a subordinate may be. A whole country covers the three known
    // forms, a list of regions covers regions or subregions, and a list of subregions covers
    // subregions alone.
    switch (issuer.t) {
    case v2xasn::T_IdentifiedRegion_countryOnly:
        return true;
    case v2xasn::T_IdentifiedRegion_countryAndRegions:
        if (subordinate.t == v2xasn::T_IdentifiedRegion_countryOnly)
            return false;
        return validityCountryAndRegion(*issuer.u.countryAndRegions, subordinate);
    // This can only be countryAndSubregions, since countryOf gave a value for the issuer and the
    // other two forms have their own cases. A new form added to countryOf needs a case here too,
    // or it would be read through the wrong union member.
    default:
        if (subordinate.t != v2xasn::T_IdentifiedRegion_countryAndSubregions)
            return false;
        return validityCountryAndSubregion(*issuer.u.countryAndSubregions, *subordinate.u.countryAndSubregions);
    }
}

bool checkIdentifiedRegion(const v2xasn::ASN1T_SequenceOfIdentifiedRegion& subordinate,
                           const v2xasn::ASN1T_SequenceOfIdentifiedRegion& issuer)
{
    KOVRA_LOG_TRACE("InconsistentPermissionsInChain - identified region");
    // An empty subordinate list is refused, as in the rectangle check, instead of passing with
    // nothing compared.
    if (subordinate.n == 0 || subordinate.elem == nullptr)
        return false;
    for (const auto& entry : elements(subordinate)) {
        // One issuer entry has to cover the subordinate entry alone; grants from several entries
        // are not added together. The two calls of elements(issuer) must yield iterators over the
        // same array for this range to be valid.
        const bool covered =
            std::any_of(elements(issuer).begin(), elements(issuer).end(), [&](const auto& i) { return covers(i, entry); });
        if (!covered)
            return false;
    }
    return true;
}

// ---- generation location ----------------------------------------------------------------------

bool checkCircularRegion(int latitude, int longitude, const v2xasn::ASN1T_CircularRegion& circle)
{
    // The edge belongs to the circle, so a position exactly radius metres from the centre is
    // inside.
    if (getDistance(latitude, longitude, circle.center.latitude, circle.center.longitude) <= circle.radius)
        return true;
    KOVRA_LOG_DEBUG("genLoc    : lat({}), lon({})", latitude, longitude);
    KOVRA_LOG_DEBUG("region    : lat({}), lon({}), radius({})", circle.center.latitude, circle.center.longitude,
                    circle.radius);
    return false;
}

bool checkRectangularRegion(int latitude, int longitude, const v2xasn::ASN1T_SequenceOfRectangularRegion& regions)
{
    // The whole list can go in with one call, because there is a single point to place. The chain
    // check above needs one call per rectangle to keep two corners together.
    return insideRectangleIndicator(rectanglesOf(regions), latitude, longitude);
}

bool checkPolygonalRegion(int latitude, int longitude, const v2xasn::ASN1T_PolygonalRegion& polygon)
{
    return insidePolygonIndicator(verticesOf(polygon), latitude, longitude);
}

// One coordinate of the polygon file in 1/10 micro-degree, when it is one.
std::optional<int> fileUnits(const nlohmann::json& value)
{
    // A JSON integer is taken as already being in file units and is not scaled; only its range is
    // checked.
    if (value.is_number_integer()) {
        // Signed and unsigned 64-bit values are brought to one type wide enough for both, so that
        // a single comparison against the limits of int serves them. Read as signed, a huge
        // unsigned value could turn negative.
        const auto v = value.is_number_unsigned() ? static_cast<long double>(value.get<std::uint64_t>())
                                                  : static_cast<long double>(value.get<std::int64_t>());
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
            return std::nullopt;
        return static_cast<int>(v);
    }
    // A JSON float is in degrees and is scaled to units: 37.5 becomes 375000000.
    const float units = value.get<float>() * 10000000.0f;
    // The range has to be tested before the cast, because converting an out-of-range or non-finite
    // float to int is undefined. The upper bound uses >= with 2147483648, since the largest int,
    // 2147483647, has no exact float value.
    if (!std::isfinite(units) || units < -2147483648.0f || units >= 2147483648.0f)
        return std::nullopt;
    return static_cast<int>(units);  // toward zero
}

const StationFile::Item kPolygonFile{"polygon file", "countryDb", StationFile::Kind::file, StationFile::Use::read};

// One country's polygon from the polygon file; on failure `vertices` is left as it was.
bool parseLatLongFromJson(const std::string& path, unsigned short code, Vertices& vertices)
{
    try {
        // The station's positions are judged by it: read only as the station's own.
        nlohmann::json document;
        // When no text comes back, document stays a JSON null, which fails the is_object test
        // below and ends in the same warning as a missing country.
        if (const std::optional<std::string> text = readStationFile(path, kPolygonFile))
            document = stringToJson(*text);
        // Members are keyed by the code in plain decimal without leading zeros, so code 36 is
        // looked up as "36" and a member named "036" would not be found.
        const std::string member = std::to_string(code);
        if (!document.is_object() || !document.contains(member)) {
            KOVRA_LOG_WARN("Failed to read polygonal region json file({}).", path);
            return false;
        }
        const nlohmann::json& list = document.at(member);
        if (!list.is_array() || list.empty()) {
            KOVRA_LOG_WARN("Invalid format for polygonal region in the json file({}).", path);
            return false;
        }
        // Vertices are gathered apart from the caller's list, so a bad vertex halfway through
        // cannot leave a partial polygon behind.
        Vertices read;
        read.reserve(list.size());
        for (std::size_t idx = 0; idx < list.size(); ++idx) {
            const nlohmann::json& vertex = list[idx];
            if (!vertex.is_object() || !vertex.contains("lat") || !vertex.contains("lng")) {
                KOVRA_LOG_WARN("Invalid object format for polygonal region in the json file({}). lat_long idx: {}",
                               path, idx);
                return false;
            }
            const nlohmann::json& lat = vertex.at("lat");
            const nlohmann::json& lng = vertex.at("lng");
            // Both coordinates must be of the same kind, because the kind decides the unit. A
            // vertex with lat 37.5 and lng 127 is refused, while 37.5 with 127.0 is accepted.
            // Strings and other types fail both tests and end up as nullopt.
            const bool integers = lat.is_number_integer() && lng.is_number_integer();
            const bool floats = lat.is_number_float() && lng.is_number_float();
            const auto latUnits = integers || floats ? fileUnits(lat) : std::nullopt;
            const auto lngUnits = integers || floats ? fileUnits(lng) : std::nullopt;
            if (!latUnits || !lngUnits) {
                KOVRA_LOG_WARN("Invalid data format for polygonal region in the json file({}). lat_long idx: {}", path,
                               idx);
                return false;
            }
            read.emplace_back(*latUnits, *lngUnits);
        }
        // Reached only after every vertex has been converted, which is what keeps the caller's
        // list unchanged on failure.
        vertices = std::move(read);
        return true;
    } catch (const StationFileRefused& e) {
        KOVRA_LOG_ERROR("The {}", e.what());
        return false;
    } catch (const std::exception&) {
        KOVRA_LOG_WARN("Failed to read polygonal region json file({}).", path);
        return false;
    }
}

// Polygons per country read from the polygon file, for the life of the station that reads them
// (forgetPolygonFile at its end). A new path makes every list read so far stale: it is read again
// from the new file before it is used.
struct PolygonCache {
    // Guards the fields below. It must be held for as long as a reference from cachedPolygon is in
    // use, not just during the lookup, because another thread could clear or reload that list.
    std::mutex mutex;
    std::string path;
    // Number of the current load. It goes up when the path changes and when the cache is
    // forgotten, which makes older entries stale without visiting them.
    std::uint64_t generation = 0;
    struct Entry {
        Vertices vertices;
        // Value of the cache's generation when this list was read; a different value means the
        // list belongs to an earlier load.
        std::uint64_t generation = 0;
    };
    std::unordered_map<unsigned short, Entry> countries;
};

PolygonCache& polygonCache()
{
    // A function-local static is built on first use, and the language makes that first
    // construction safe between threads.
    static PolygonCache cache;
    return cache;
}

// Returns the country's polygon, reading the file only when there is no current entry. The caller
// must hold the mutex during the call and while using the reference.
const Vertices& cachedPolygon(PolygonCache& cache, unsigned short code)
{
    auto [it, added] = cache.countries.try_emplace(code);
    auto& entry = it->second;
    // The added test is needed besides the generation: a new entry starts at generation 0, which
    // equals the cache's own value until the first path change, and would then pass as already
    // read.
    if (added || entry.generation != cache.generation) {
        // The old list is cleared first because parseLatLongFromJson leaves it alone on failure;
        // otherwise a polygon from the previous file would survive a failed read.
        entry.vertices.clear();
        // The entry is marked current whether or not the read succeeds. A country that could not
        // be read keeps an empty list and is not tried again until the path changes or the cache
        // is forgotten, so a broken file is not reread for each position.
        entry.generation = cache.generation;
        parseLatLongFromJson(cache.path, code, entry.vertices);
    }
    return entry.vertices;
}

bool checkIdentifiedRegionCountryOnly(int latitude, int longitude, unsigned int code, const std::string& path)
{
    KOVRA_LOG_TRACE("loc_latitude: {}, loc_longitude: {}", latitude, longitude);
    // The database lookup works in degrees, so the integer units are scaled down: 375000000
    // becomes 37.5.
    const double lat = static_cast<float>(latitude) / kUnitsPerDegree;
    const double lon = static_cast<float>(longitude) / kUnitsPerDegree;
    const std::string found = getCountryCodeFromLatLon(static_cast<float>(lat), static_cast<float>(lon), path);
    const std::string permitted = countryCodeToAlpha3(code);
    KOVRA_LOG_DEBUG("Check identified Region Country Only - found_code: {} ({}, {}), permitted_code: {}", found, lat,
                    lon, permitted);
    // The empty test matters: countryCodeToAlpha3 returns an empty string for a code outside its
    // table, such as 999, and an empty lookup result would otherwise compare equal to it.
    return !found.empty() && found == permitted;
}

// Tries the entries in order, and the first country that contains the position gives true. An
// entry of another form ends the check with false, so entries after it are not considered. The
// cache pointer is dereferenced only when useCountryDb is false; callers may pass null otherwise.
bool identifiedEntries(int latitude, int longitude, const v2xasn::ASN1T_SequenceOfIdentifiedRegion& regions,
                       bool useCountryDb, const std::string& path, PolygonCache* cache)
{
    if (regions.n == 0 || regions.elem == nullptr)
        return false;
    for (const auto& entry : elements(regions)) {
        switch (entry.t) {
        case v2xasn::T_IdentifiedRegion_countryOnly:
            break;
        case v2xasn::T_IdentifiedRegion_countryAndRegions:
            KOVRA_LOG_DEBUG("c_countryAndRegions not supported yet");
            return false;
        case v2xasn::T_IdentifiedRegion_countryAndSubregions:
            KOVRA_LOG_DEBUG("c_countryAndSubregions not supported yet");
            return false;
        default:
            KOVRA_LOG_DEBUG("Unknown identifiedRegion type");
            return false;
        }
        const bool inside = useCountryDb
                                ? checkIdentifiedRegionCountryOnly(latitude, longitude, entry.u.countryOnly, path)
                                : insidePolygonIndicator(cachedPolygon(*cache, entry.u.countryOnly), latitude, longitude);
        if (inside)
            return true;
    }
    return false;
}

bool checkIdentifiedRegion(int latitude, int longitude, const v2xasn::ASN1T_SequenceOfIdentifiedRegion& regions,
                           bool useCountryDb, const std::string& path)
{
    // The database route uses neither the polygon cache nor its mutex, hence the null pointer.
    if (useCountryDb)
        return identifiedEntries(latitude, longitude, regions, true, path, nullptr);
    PolygonCache& cache = polygonCache();
    // Held across the whole check, including any file read, since identifiedEntries works on
    // references into the cache. Concurrent polygon checks therefore wait for one another.
    std::lock_guard<std::mutex> lock(cache.mutex);
    // Only a different path triggers a reload. If the file is rewritten under the same path, lists
    // already read stay in use until forgetPolygonFile is called. Raising the generation leaves
    // old entries in the map, and each is read again when its country is next asked for.
    if (cache.path != path) {
        cache.path = path;
        ++cache.generation;
    }
    return identifiedEntries(latitude, longitude, regions, false, path, &cache);
}

}  // namespace

// Waits for a running polygon check to finish, then drops the path and the lists. With the path
// empty, the next check with a non-empty path counts as a change, even if it names the same file,
// and reads from disk again.
void forgetPolygonFile()
{
    PolygonCache& cache = polygonCache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.path.clear();
    cache.countries.clear();
    ++cache.generation;
}

std::string countryCodeToAlpha3(unsigned int code)
{
    // Finds the first row whose code is not below the wanted one.
    const auto it = std::lower_bound(std::begin(kCountries), std::end(kCountries), code,
                                     [](const CountryRow& row, unsigned int c) { return row.code < c; });
    // A missing code lands on the next higher row or on the end, so the code has to be compared
    // again: 5 stops at row 8 and gives an empty string, while 36 gives "AUS".
    if (it == std::end(kCountries) || it->code != code)
        return {};
    return it->alpha3;
}

// Great-circle distance in metres by the haversine formula, on a sphere. Arguments are in 1/10
// micro-degree. Two points on one meridian that are 10000000 units apart, one degree, come out at
// about 111195 metres.
double getDistance(const int& latitude1, const int& longitude1, const int& latitude2, const int& longitude2)
{
    constexpr double r = 0.017453292519943295;  // radians per degree
    const double lat1 = latitude1 / kUnitsPerDegree;
    const double lon1 = longitude1 / kUnitsPerDegree;
    const double lat2 = latitude2 / kUnitsPerDegree;
    const double lon2 = longitude2 / kUnitsPerDegree;
    // Uses (1 - cos x) / 2 in place of the squared sine of x / 2, for both the latitude and the
    // longitude difference.
    const double a = 0.5 - 0.5 * std::cos((lat2 - lat1) * r) +
                     std::cos(lat1 * r) * std::cos(lat2 * r) * (1 - std::cos((lon2 - lon1) * r)) * 0.5;
    // 12742 is the sphere's diameter in kilometres, which takes in the formula's factor of two;
    // the 1000 turns the result into metres.
    return std::asin(std::sqrt(a)) * 12742 * 1000;
}

bool verifyGeographicRegion(const v2xasn::ASN1T_CertificateBase& subordinate, const v2xasn::ASN1T_CertificateBase& issuer)
{
    KOVRA_LOG_ENTRY();
    const bool subordinateHas = subordinate.toBeSigned.m.regionPresent;
    const bool issuerHas = issuer.toBeSigned.m.regionPresent;
    if (!subordinateHas && !issuerHas) {
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Success: Global region.");
        return true;
    }
    if (!subordinateHas) {
        // A certificate without a region has its issuer's.
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Success: Subor's cert has no region restriction.");
        return true;
    }
    // An issuer without a region sets no limit, so whatever region the subordinate names is
    // narrower.
    if (!issuerHas)
        return true;
    const auto& sub = subordinate.toBeSigned.region;
    const auto& iss = issuer.toBeSigned.region;
    // Regions of different types are not compared by shape: a small circle within a large
    // rectangle still fails. The test also makes the switch below sound, because it selects the
    // issuer's union member by the subordinate's tag.
    if (sub.t != iss.t) {
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - ERROR: Mismatched region type between issuer and subor cert.");
        return false;
    }
    bool consistent = false;
    switch (sub.t) {
    case v2xasn::T_GeographicRegion_circularRegion:
        // Pointers of both certificates are checked before they are dereferenced in the call; the
        // other cases keep the same order.
        checkMemoryAllocation(sub.u.circularRegion);
        checkMemoryAllocation(iss.u.circularRegion);
        consistent = checkCircularRegion(*sub.u.circularRegion, *iss.u.circularRegion);
        break;
    case v2xasn::T_GeographicRegion_rectangularRegion:
        checkMemoryAllocation(sub.u.rectangularRegion);
        checkMemoryAllocation(iss.u.rectangularRegion);
        consistent = checkRectangularRegion(*sub.u.rectangularRegion, *iss.u.rectangularRegion);
        break;
    case v2xasn::T_GeographicRegion_polygonalRegion:
        checkMemoryAllocation(sub.u.polygonalRegion);
        checkMemoryAllocation(iss.u.polygonalRegion);
        consistent = checkPolygonalRegion(*sub.u.polygonalRegion, *iss.u.polygonalRegion);
        break;
    case v2xasn::T_GeographicRegion_identifiedRegion:
        checkMemoryAllocation(sub.u.identifiedRegion);
        checkMemoryAllocation(iss.u.identifiedRegion);
        consistent = checkIdentifiedRegion(*sub.u.identifiedRegion, *iss.u.identifiedRegion);
        break;
    default:
        KOVRA_LOG_DEBUG("UnsupportedCriticalInformationFields - Unsupported GeographicRegion");
        return false;
    }
    if (consistent)
        KOVRA_LOG_TRACE("InconsistentPermissionsInChain - Success");
    return consistent;
}

// Accepts or refuses a position by the region's type. useCountryDb and path matter only for
// identified regions, where they choose between the country database and the polygon file and say
// where it is.
bool checkGenerationLocation(const int& latitude, const int& longitude, const v2xasn::ASN1T_GeographicRegion& region,
                             bool useCountryDb, const std::string& path)
{
    KOVRA_LOG_ENTRY();
    switch (region.t) {
    // A tag of 0, with no alternative selected, sets no limit and accepts any position.
    // verifyGeographicRegion differs: it goes by the regionPresent flag, and a tag of 0 on both
    // sides fails there.
    case 0:
        return true;
    case v2xasn::T_GeographicRegion_circularRegion:
        checkMemoryAllocation(region.u.circularRegion);
        return checkCircularRegion(latitude, longitude, *region.u.circularRegion);
    case v2xasn::T_GeographicRegion_rectangularRegion:
        checkMemoryAllocation(region.u.rectangularRegion);
        return checkRectangularRegion(latitude, longitude, *region.u.rectangularRegion);
    case v2xasn::T_GeographicRegion_polygonalRegion:
        checkMemoryAllocation(region.u.polygonalRegion);
        return checkPolygonalRegion(latitude, longitude, *region.u.polygonalRegion);
    case v2xasn::T_GeographicRegion_identifiedRegion:
        checkMemoryAllocation(region.u.identifiedRegion);
        return checkIdentifiedRegion(latitude, longitude, *region.u.identifiedRegion, useCountryDb, path);
    default:
        KOVRA_LOG_DEBUG("Unknown region type");
        return false;
    }
}

}  // namespace kovra::v2x_base
