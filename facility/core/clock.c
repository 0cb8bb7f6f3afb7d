/* The daemon's clocks: wall clock and monotonic milliseconds, wall-clock seconds, date and time. */
#include "clock.h"

#include <sys/time.h>
#include <time.h>

/* Wall time moves when the system clock is set, so measure intervals with get_monotonic_time_ms
   instead. */
uint64_t get_time_ms(void)
{
    struct timeval tv;
    gettimeofday(&tv, NULL);
    /* The cast widens the seconds before the multiplication; 5 s and 250999 us give 5250, the
       remainder being cut off. */
    return (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u;
}

uint64_t get_monotonic_time_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. */
static void split_tm(const struct tm *t, int *y, int *mo, int *d, int *h, int *mi, int *s)
{
    *y = t->tm_year + 1900;
    *mo = t->tm_mon + 1;
    *d = t->tm_mday;
    *h = t->tm_hour;
    *mi = t->tm_min;
    *s = t->tm_sec;
}

void get_local_datetime(int *y, int *mo, int *d, int *h, int *mi, int *s)
{
    time_t now = time(NULL);
    struct tm t;
    localtime_r(&now, &t);
    split_tm(&t, y, mo, d, h, mi, s);
}

void get_utc_datetime(int *y, int *mo, int *d, int *h, int *mi, int *s)
{
    time_t now = time(NULL);
    struct tm t;
    gmtime_r(&now, &t);
    split_tm(&t, y, mo, d, h, mi, s);
}

uint64_t facility_wall_seconds(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (uint64_t)ts.tv_sec;
}
