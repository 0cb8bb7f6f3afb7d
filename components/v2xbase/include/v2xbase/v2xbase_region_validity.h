#pragma once
// Geographic predicates over IEEE 1609.2 regions. Positions are latitude and longitude in 1/10
// micro-degree, circle radii in metres.

#include <string>

#include "v2xasn/ieee1609dot2.h"

namespace kovra::v2x_base {

// Whether the subordinate certificate's region (first) lies within its issuer's: a circle inside
// the issuer's circle, every rectangle inside one of the issuer's rectangles, the polygon inside
// the issuer's polygon, every identified region covered by one of the issuer's.
bool verifyGeographicRegion(const v2xasn::ASN1T_CertificateBase& subordinate,
                            const v2xasn::ASN1T_CertificateBase& issuer);

// Whether the position lies inside the region. Identified regions are decided by the country
// database at `path` (`useCountryDb`) or by the polygons per country of the JSON file at `path`,
// each read once and kept until another path is given or forgetPolygonFile() is called.
bool checkGenerationLocation(const int& latitude, const int& longitude, const v2xasn::ASN1T_GeographicRegion& region,
                             bool useCountryDb, const std::string& path);

// Drops the polygons read so far: the next check reads the file again. A station's end calls it,
// so that a later station reads its polygon file as it is then, whatever path it names.
void forgetPolygonFile();

// Great-circle distance in metres (haversine on a sphere of 12742 km diameter).
double getDistance(const int& latitude1, const int& longitude1, const int& latitude2, const int& longitude2);

// Three-letter code of an ISO 3166-1 numeric country code; empty for 158 and unassigned codes.
std::string countryCodeToAlpha3(unsigned int code);

}  // namespace kovra::v2x_base
