/*
 * Computes great-circle distances on a sphere and shifts a position by a few metres on the WGS-84
 * ellipsoid, as two independent, stateless calculations.
 */
#include "geo.h"

#include <math.h>

#define DEG2RAD (M_PI / 180.0)
#define EARTH_MEAN_RADIUS_M 6371000.0
#define WGS84_A 6378137.0
#define WGS84_E2 6.69437999014e-3

double find_absolute_distance(double lat1, double lon1, double lat2, double lon2)
{
    double p1 = lat1 * DEG2RAD, p2 = lat2 * DEG2RAD;
    double dp = p2 - p1, dl = (lon2 - lon1) * DEG2RAD;
    double h = sin(dp / 2) * sin(dp / 2) + cos(p1) * cos(p2) * sin(dl / 2) * sin(dl / 2);
    /* Rounding can lift h just above 1 near antipodes, where asin would give NaN. */
    if (h > 1.0)
        h = 1.0;
    return 2.0 * EARTH_MEAN_RADIUS_M * asin(sqrt(h));
}

void add_ant_offset_to_gps(double x, double y, double z, double heading_deg, double *lat,
                           double *lon, double *alt)
{
    if (!lat || !lon || !alt)
        return;
    double h = heading_deg * DEG2RAD;
    /* With x = 2, y = 0 and heading 90, north is 0 and east is 2. */
    double north = x * cos(h) - y * sin(h);
    double east = x * sin(h) + y * cos(h);
    double phi = *lat * DEG2RAD;
    double w = 1.0 - WGS84_E2 * sin(phi) * sin(phi);
    double meridian = WGS84_A * (1.0 - WGS84_E2) / (w * sqrt(w)); /* north-south radius */
    double normal = WGS84_A / sqrt(w);                            /* east-west radius */
    *lat += north / meridian / DEG2RAD;
    double c = cos(phi);
    /* At a pole longitude has no meaning and the division would blow up, so it stays unchanged. */
    if (fabs(c) > 1e-12)
        *lon += east / (normal * c) / DEG2RAD;
    if (*lon > 180.0)
        *lon -= 360.0;
    else if (*lon <= -180.0)
        *lon += 360.0;
    *alt += z;
}
