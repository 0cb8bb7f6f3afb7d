/* The daemon's clocks. */
#ifndef FACILITY_CLOCK_H
#define FACILITY_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t get_time_ms(void); /* wall clock */
/* Only differences between two readings carry meaning, since the starting point is unspecified. */
uint64_t get_monotonic_time_ms(void);
uint64_t facility_wall_seconds(void);
/* Month runs from 1 to 12; all six pointers are written. */
void get_local_datetime(int *year, int *month, int *day, int *hour, int *min, int *sec);
void get_utc_datetime(int *year, int *month, int *day, int *hour, int *min, int *sec);

#ifdef __cplusplus
}
#endif

#endif
