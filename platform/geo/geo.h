/* Geometry helpers of the facility daemon (positions in degrees, distances in metres). */
#ifndef V2X_PLATFORM_GEO_GEO_H
#define V2X_PLATFORM_GEO_GEO_H

#ifdef __cplusplus
extern "C" {
#endif

/* Great-circle distance between two positions (haversine, mean Earth radius 6371 km). */
double find_absolute_distance(double lat1, double lon1, double lat2, double lon2);

/*
 * Moves a position measured at the GNSS antenna to the vehicle's reference point.
 * (x, y, z) is where the reference point lies as seen from the antenna, in the vehicle frame:
 * x metres ahead along heading_deg (clockwise from north), y metres to the right, z metres up
 * (negative: the reference point is below the antenna). lat, lon (degrees) and alt (metres) are
 * moved in place on the WGS-84 ellipsoid's local tangent plane.
 */
void add_ant_offset_to_gps(double x, double y, double z, double heading_deg, double *lat,
                           double *lon, double *alt);

#ifdef __cplusplus
}
#endif

#endif
