// Writer of small polygon zone databases for tests: the reader's format,
// produced from rings given in fixed-point coordinates.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testdb {

using Bytes = std::vector<uint8_t>;
using Vertex = std::pair<int64_t, int64_t>; // fixed-point (latitude, longitude)
using Ring = std::vector<Vertex>;           // not closed: the reader closes it

struct Zone {
    std::vector<std::string> values; // one per field
    std::vector<Ring> rings;         // clockwise rings are inside, counter-clockwise ones holes
};

struct Options {
    char tableType = 'C';
    uint8_t version = 1;
    uint8_t precision = 16;
    std::vector<std::string> fields{"Alpha2", "Alpha3", "Name"};
    std::string notice = "test database";
    bool referenceRepeatedValues = true; // repeated metadata values become references
};

void putVarint(Bytes& out, uint64_t value);
void putSigned(Bytes& out, int64_t value);
void putString(Bytes& out, const std::string& text);
// One version-1 point step.
void putPointStep(Bytes& out, int64_t dlat, int64_t dlon);
Bytes encodeRing(const Ring& ring, uint8_t version);

// Fixed-point value of degrees (latitude range 90, longitude range 180).
int64_t toFixed(double degrees, double range, uint8_t precision);
// The clockwise ring of a box between two latitudes and two longitudes, in degrees.
Ring box(double south, double west, double north, double east, uint8_t precision = 16);

// Header followed by the three sections as given.
Bytes assemble(const Options& options, const Bytes& bbox, const Bytes& metadata, const Bytes& data);

// A whole database: bounding boxes sorted by minimum latitude.
Bytes buildDatabase(const Options& options, const std::vector<Zone>& zones);

} // namespace testdb
