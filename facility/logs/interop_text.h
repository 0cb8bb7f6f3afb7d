/* Text interop log: one comma-separated line per sent or received BSM, in
 * files that rotate by size and are pruned to a configured number. */
#ifndef INTEROP_TEXT_H
#define INTEROP_TEXT_H

#include "bsmd.h"
#include "interop_records.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define INTEROP_TEXT_HEADER                                                                                     \
    "TimeStamp,TimeStamp_ms,Time_monotonic,LogRecType,CBR Percent,CPU_Util,TXInterval,msgCnt,TempId,GPGSAMode," \
    "secMark,lat,long,semi_major_dev,speed,heading,longAccel,latAccel,Tracking_Error,vehicleDensityInRange,"    \
    "ChannelQualityIndication,BSMValid,max_ITT,GPS-Time,Events\n"

int interop_file_open(struct bsmd_ctx *ctx);
/* Opens (or makes, mode 0600) the log file name in the checked log folder for appending; an
 * existing file of another user, or one group or others may write, is refused. The descriptor,
 * or -1 with why filled. shown names the file in why. */
struct qv2x_refusal;
int interop_log_open(const struct bsmd_ctx *ctx, const char *name, const char *shown, struct qv2x_refusal *why);
void interop_file_log_tx(struct bsmd_ctx *ctx, struct interop_summary *s);
void interop_file_log_rx(struct bsmd_ctx *ctx, struct interop_summary *s, int valid);
void interop_file_close(void);

/* 1 for the names this log gives its files: interop_YYYY_MM_DD_HHh_MMm_SSs.csv */
int interop_is_generated_name(const char *name);
/* Processor load in percent since boot from a /proc/stat-style file; 0 when unreadable. */
double interop_cpu_load(const char *stat_path);

/* Gap between sends for the TXInterval columns: the first send (count 1)
 * starts the measure and gives default_ms; later ones the gap in ms to the
 * previous send, 524287 when the clock went back. */
struct interop_gap {
    int64_t sec, usec;
};
uint32_t interop_measure_interval(struct interop_gap *g, uint32_t sent_count, int default_ms, int64_t now_sec,
                                  int64_t now_usec);

#ifdef __cplusplus
}
#endif

#endif
