/*
 * Serialises zones, their text values and their polygon rings, into the binary table that lookup
 * tests open. Small encoders for variable-length integers, signed integers and strings write
 * nearly all of it behind a few fixed header bytes. buildDatabase fills the metadata first, so
 * that zone offsets are known, then sorts the rings and writes outlines and bounding boxes in
 * step, and assemble joins the sections. Metadata and outline offsets are stored as differences
 * from the previous entry, so the boxes have to be decoded in order.
 */
#include "country_db_writer.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>

namespace testdb {

void putVarint(Bytes& out, uint64_t value)
{
    // The low seven bits go first and a set high bit means more bytes follow: 300 becomes AC 02.
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

static uint64_t signedCode(int64_t value)
{
    // The sign takes bit 0 and the magnitude the bits above, so 3 gives 6 and -3 gives 7. Negating
    // as unsigned avoids signed overflow at the lowest int64_t.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    return (magnitude << 1) | (value < 0 ? 1u : 0u);
}

void putSigned(Bytes& out, int64_t value) { putVarint(out, signedCode(value)); }

void putString(Bytes& out, const std::string& text)
{
    // Lengths stay below 256 because buildDatabase writes numbers from 256 up in the same position
    // to mean a reference.
    if (text.size() > 255) {
        throw std::invalid_argument("inline strings hold at most 255 bytes");
    }
    putVarint(out, text.size());
    for (unsigned char c : text) {
        out.push_back(static_cast<uint8_t>(c ^ 0x80));
    }
}

void putPointStep(Bytes& out, int64_t dlat, int64_t dlon)
{
    uint64_t even = signedCode(dlat);
    uint64_t odd = signedCode(dlon);
    if (even >> 32 || odd >> 32) {
        throw std::invalid_argument("step too large");
    }
    // Latitude bits go to even positions and longitude bits to odd ones: the step (1, -1) has
    // codes 2 and 3, which set bits 2, 1 and 3 and give 14.
    uint64_t v = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
        v |= ((even >> bit) & 1u) << (2 * bit);
        v |= ((odd >> bit) & 1u) << (2 * bit + 1);
    }
    // Zero is what encodeRing ends a ring with, so a repeated vertex, or a first vertex at (0, 0),
    // is refused.
    if (v == 0) {
        throw std::invalid_argument("zero step");
    }
    putVarint(out, v);
}

Bytes encodeRing(const Ring& ring, uint8_t version)
{
    Bytes out;
    int64_t lat = 0, lon = 0;
    // Version 0 needs no end mark, since the vertex count comes first; this also lets it hold
    // repeated vertices.
    if (version == 0) {
        putVarint(out, ring.size());
        for (const auto& [y, x] : ring) {
            putSigned(out, y - lat);
            putSigned(out, x - lon);
            lat = y;
            lon = x;
        }
        return out;
    }
    for (const auto& [y, x] : ring) {
        putPointStep(out, y - lat, x - lon);
        lat = y;
        lon = x;
    }
    putVarint(out, 0);
    putVarint(out, 0);
    return out;
}

int64_t toFixed(double degrees, double range, uint8_t precision)
{
    // With 16 bits, 45 of 90 degrees gives 0.5 * 32768 = 16384; the cast drops any fraction toward
    // zero.
    return static_cast<int64_t>(degrees / range * std::ldexp(1.0, precision - 1));
}

Ring box(double south, double west, double north, double east, uint8_t precision)
{
    const auto fix = [precision](double deg, double range) { return toFixed(deg, range, precision); };
    return {{fix(north, 90), fix(west, 180)},
            {fix(north, 90), fix(east, 180)},
            {fix(south, 90), fix(east, 180)},
            {fix(south, 90), fix(west, 180)}};
}

Bytes assemble(const Options& options, const Bytes& bbox, const Bytes& metadata, const Bytes& data)
{
    Bytes out{'P', 'L', 'B', static_cast<uint8_t>(options.tableType), options.version, options.precision,
              static_cast<uint8_t>(options.fields.size())};
    for (const auto& field : options.fields) {
        putString(out, field);
    }
    putString(out, options.notice);
    putVarint(out, bbox.size());
    putVarint(out, metadata.size());
    putVarint(out, data.size());
    out.insert(out.end(), bbox.begin(), bbox.end());
    out.insert(out.end(), metadata.begin(), metadata.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes buildDatabase(const Options& options, const std::vector<Zone>& zones)
{
    Bytes metadata;
    std::vector<int64_t> zoneMeta;
    std::map<std::string, uint64_t> written; // value -> offset of its inline form
    for (const auto& zone : zones) {
        zoneMeta.push_back(static_cast<int64_t>(metadata.size()));
        for (const auto& value : zone.values) {
            auto it = written.find(value);
            if (options.referenceRepeatedValues && it != written.end()) {
                // A reference is 256 plus the offset of the first inline copy. After "CN", "CHN"
                // and "China" at offsets 0, 3 and 7, another "CHN" is written as 259.
                putVarint(metadata, 256 + it->second);
            } else {
                written.emplace(value, metadata.size());
                putString(metadata, value);
            }
        }
    }

    struct Entry {
        int64_t minLat, minLon, maxLat, maxLon;
        int64_t meta;
        const Ring* ring;
    };
    std::vector<Entry> entries;
    for (size_t z = 0; z < zones.size(); ++z) {
        for (const auto& ring : zones[z].rings) {
            Entry e{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN, zoneMeta[z], &ring};
            for (const auto& [y, x] : ring) {
                e.minLat = std::min(e.minLat, y);
                e.maxLat = std::max(e.maxLat, y);
                e.minLon = std::min(e.minLon, x);
                e.maxLon = std::max(e.maxLon, x);
            }
            entries.push_back(e);
        }
    }
    // Stable, so rings with equal minimum latitude keep their zone order and the output is
    // repeatable.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.minLat < b.minLat; });

    Bytes bbox, data;
    int64_t prevMeta = 0;
    uint64_t prevPoly = 0;
    for (const auto& e : entries) {
        uint64_t polyOffset = data.size();
        Bytes ring = encodeRing(*e.ring, options.version);
        data.insert(data.end(), ring.begin(), ring.end());
        putSigned(bbox, e.minLat);
        putSigned(bbox, e.minLon);
        putSigned(bbox, e.maxLat);
        putSigned(bbox, e.maxLon);
        // Signed, because sorting by latitude can place a later zone's ring before an earlier
        // zone's.
        putSigned(bbox, e.meta - prevMeta);
        // Outlines are appended in this same loop, so offsets do not decrease and an unsigned
        // difference is enough.
        putVarint(bbox, polyOffset - prevPoly);
        prevMeta = e.meta;
        prevPoly = polyOffset;
    }
    return assemble(options, bbox, metadata, data);
}

} // namespace testdb
