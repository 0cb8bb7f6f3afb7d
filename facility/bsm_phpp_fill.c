#include "bsm_phpp_fill.h"

#include <math.h>

#define UNAVAILABLE_SENTINEL 2125315840.0 /* the program's "no value" marker read as a real */
#define UNAVAILABLE_AGE 2125315823         /* the same marker as an integer time */

int ph_offset_choice(double dlat, double dlon)
{
    static const double bound[6] = {2048, 8192, 32768, 131072, 2097152, 8388608};
    for (int i = 0; i < 6; i++)
        if (dlat >= -bound[i] && dlat <= bound[i] - 1 && dlon >= -bound[i] && dlon <= bound[i] - 1)
            return i + 1;
    return 0;
}

int ph_elevation_ok(double d)
{
    if (d == -409.6 || d == -2048.0 || d == UNAVAILABLE_SENTINEL)
        return 1;
    return d >= -2048.0 && d <= 2047.0;
}

long ph_time_offset(uint64_t cur_ms, uint64_t point_ms)
{
    int64_t t = (int64_t)(cur_ms - point_ms) / 10;
    if (t == UNAVAILABLE_AGE)
        return PH_TIME_OFFSET_UNAVAILABLE;
    if ((uint64_t)t >= 65535u)
        return PH_TIME_OFFSET_MAX;
    return t == 0 ? 1 : (long)t;
}

long ph_coarse_heading(double h)
{
    /* 240.0 degrees is a true heading (160); only the markers mean unavailable */
    if (h == 360.0 || h == UNAVAILABLE_SENTINEL)
        return PH_HEADING_UNAVAILABLE;
    if (!(h >= 0.0)) /* negative, or no number at all */
        return 0;
    if (h > 358.5)
        return 239;
    return (long)(h / 1.5);
}

long pp_radius_units(double radius_m)
{
    double r = trunc(radius_m * 10.0);
    if (isnan(r))
        return 32767; /* straight */
    /* clamped before narrowing: a wrap would turn a straight path into a curve */
    return r > 32767.0 ? 32767 : r < -32767.0 ? -32767 : (long)r;
}

long pp_confidence_units(double conf_pct)
{
    /* the message allows 0..100 % */
    if (!(conf_pct >= 0.0))
        return 0;
    if (conf_pct >= 100.0)
        return 200;
    return 2 * (long)conf_pct;
}
