/*
 * Writes the text interop log, one comma-separated row per sent or received message, into a file
 * named after the local time it was opened. The row writers fill the caller's summary, print it to
 * the single open stream interop_fp and then call rotate, which may close that file and open the
 * next. Opening a file prunes old ones first when rotation is configured. interop_file_open has to
 * succeed before rows appear; with no open stream the row writers return without writing. The
 * stream and the transmit interval state are process-wide and carry no lock.
 */
#define _GNU_SOURCE /* O_NOFOLLOW, scandir */
#include "interop_text.h"
#include "dcc.h"

#include "qv2x_log.h"
#include "qv2x_util.h"
#include "checked_file.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* Process lifetime (nexfac runs one station per process): the log opened at the start of
 * logging and closed at its end, and the measured transmit interval. */
static FILE *interop_fp;
/* Not reset by rotation, so the first TX row of a new file still shows the gap to the send before
   it. */
static struct interop_gap tx_gap;

/* Seconds and microseconds are subtracted as integers before the change to float, so precision
   depends on the gap and not on the size of the clock value. From 10 s 900000 us to 11 s 0 us
   gives 1000 - 900 = 100 ms. */
uint32_t interop_measure_interval(struct interop_gap *g, uint32_t sent_count, int default_ms, int64_t now_sec,
                                  int64_t now_usec)
{
    if (sent_count == 1) {
        g->sec = now_sec;
        g->usec = now_usec;
    }
    float ds = (float)(now_sec - g->sec), dus = (float)(now_usec - g->usec);
    float gap_f = ds * 1000.0f + dus / 1000.0f;
    int64_t gap = (int64_t)gap_f;
    /* A negative gap means the wall clock was set back; without this the cast to unsigned would
       give a huge interval. */
    if (gap < 0)
        gap = 0x7FFFF;
    /* Stored on every call, including those that return default_ms, so the next gap counts from
       this send. */
    g->sec = now_sec;
    g->usec = now_usec;
    return sent_count > 1 ? (uint32_t)gap : (uint32_t)default_ms;
}

int interop_is_generated_name(const char *name)
{
    /* interop_YYYY_MM_DD_HHh_MMm_SSs.csv */
    static const char pattern[] = "interop_dddd_dd_dd_ddh_ddm_dds.csv";
    /* Equal length makes every index of the loop below valid in name as well. */
    if (strlen(name) != sizeof pattern - 1)
        return 0;
    for (size_t i = 0; pattern[i]; i++) {
        /* In the pattern d stands for any digit, which works because none of the literal parts
           contains a d. The cast keeps isdigit defined for bytes above 127. */
        if (pattern[i] == 'd' ? !isdigit((unsigned char)name[i]) : name[i] != pattern[i])
            return 0;
    }
    return 1;
}

double interop_cpu_load(const char *stat_path)
{
    FILE *f = fopen(stat_path, "re");
    if (!f) {
        qv2x_logmsg(LOG_INTEROPLOG, 3, " Failed to open cpustats file %s", stat_path);
        return 0.0;
    }
    /* Only the first 255 bytes are read, enough for the summed line that stands at the top of
       /proc/stat. */
    char buf[256];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    int err = ferror(f);
    fclose(f);
    if (err) {
        qv2x_logmsg(LOG_INTEROPLOG, 3, "Failed to read cpustats - %s", strerror(errno));
        return 0.0;
    }
    buf[n] = '\0';
    /* The blank after cpu selects the line summed over all processors and passes over cpu0, cpu1
       and so on. */
    const char *p = strstr(buf, "cpu ");
    unsigned long long v[8];
    if (!p || sscanf(p, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                     &v[6], &v[7]) != 8)
        return 0.0;
    unsigned long long total = 0;
    for (int i = 0; i < 8; i++)
        total += v[i];
    /* Guards the division, and also a sum that wrapped round below its own idle part. */
    if (total == 0 || total < v[3])
        return 0.0;
    /* v[3] is the idle time, so 700 idle ticks of 1000 in total give 30 percent. */
    return (1.0 - (double)v[3] / (double)total) * 100.0;
}

/* Deletes the oldest generated files of the open log folder dir so that, with the one about to
 * be created, at most Max_num_of_Min_log remain. Other files are never touched. */
static void prune_old_files(const struct bsmd_ctx *ctx, int dir)
{
    struct dirent **list;
    /* The names are zero-padded from year to second, so alphabetical order is also order of age by
       local time. */
    int n = scandirat(dir, ".", &list, NULL, alphasort);
    if (n < 0) {
        qv2x_logmsg(LOG_INTEROPLOG, 3, "Fail to open directory for Interop Logging [%s]\n", ctx->log_dir);
        return;
    }
    int count = 0;
    /* Walks from newest to oldest and counts only regular files with a generated name. With a
       maximum of 5 the four newest stay and the fifth onwards are deleted, which leaves room for
       the new file; a maximum of 1 or less deletes them all. */
    for (int i = n - 1; i >= 0; i--) {
        const char *name = list[i]->d_name;
        struct stat st;
        if (interop_is_generated_name(name) && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            if (++count >= ctx->config->Max_num_of_Min_log && unlinkat(dir, name, 0) != 0)
                qv2x_logmsg(LOG_INTEROPLOG, 3, "Failed to delete file %s%s\n%s\n", ctx->log_dir, name,
                            strerror(errno));
        }
    }
    for (int i = 0; i < n; i++)
        free(list[i]);
    free(list);
}

int interop_log_open(const struct bsmd_ctx *ctx, const char *name, const char *shown, struct qv2x_refusal *why)
{
    int dir = qv2x_dir_open(ctx->log_dir, 0, why);
    if (dir < 0)
        return -1;
    int fd = qv2x_file_open_at(dir, name, O_RDWR | O_CREAT | O_APPEND, 0600, shown, why);
    /* The folder descriptor serves only for the open; the returned file descriptor belongs to the
       caller. */
    close(dir);
    return fd;
}

int interop_file_open(struct bsmd_ctx *ctx)
{
    /* A second open keeps the current file, so rotate has to close it first. */
    if (interop_fp)
        return 0;
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);

    char name[256], path[513];
    snprintf(name, sizeof name, "interop_%04d_%02d_%02d_%02dh_%02dm_%02ds.csv", tm.tm_year + 1900, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    /* The folder and name are joined without a separator, so log_dir has to end in a slash. The
       file itself is opened relative to the folder descriptor; path is only its name in a refusal. */
    int len = snprintf(path, sizeof path, "%s%s", ctx->log_dir, name);
    if (len < 0 || (size_t)len >= sizeof path) {
        qv2x_logmsg(LOG_INIT, 2, "Failed to update,file path");
        return -1;
    }
    struct qv2x_refusal why;
    int dir = qv2x_dir_open(ctx->log_dir, 0, &why);
    if (dir < 0) {
        qv2x_logmsg(LOG_INTEROPLOG, 3, "Fail to create %s interop file: %s\n", name, why.line);
        return -1;
    }
    /* Pruning comes before the create, because it counts on one more file being added afterwards. */
    if (ctx->config->Min_log_rotation)
        prune_old_files(ctx, dir);
    /* A second file within the same second continues the first rather than truncating it;
     * another user's file, or one others may write, is refused. */
    int fd = qv2x_file_open_at(dir, name, O_RDWR | O_CREAT | O_APPEND, 0600, path, &why);
    close(dir);
    /* From here the stream owns fd and fclose closes it; only when fdopen fails is fd closed by
       hand. */
    FILE *f = fd >= 0 ? fdopen(fd, "a+") : NULL;
    if (!f) {
        if (fd >= 0)
            close(fd);
        qv2x_logmsg(LOG_INTEROPLOG, 3, "Fail to create %s interop file: %s\n", name,
                    fd >= 0 ? strerror(errno) : why.line);
        return -1;
    }
    struct stat st;
    /* The header goes only into an empty file, so continuing an existing one does not repeat it in
       the middle. */
    if (fstat(fd, &st) == 0 && st.st_size == 0)
        fputs(INTEROP_TEXT_HEADER, f);
    fflush(f);
    interop_fp = f;
    return 0;
}

void interop_file_close(void)
{
    if (interop_fp) {
        fclose(interop_fp);
        interop_fp = NULL;
    }
}

static void rotate(struct bsmd_ctx *ctx)
{
    const struct facility_config *cfg = ctx->config;
    /* Flushed after each row, also when rotation is off, so that rows reach the file promptly. */
    fflush(interop_fp);
    if (!cfg->Min_log_rotation || !cfg->Logfilesize)
        return;
    long pos = ftell(interop_fp);
    if (pos < 0)
        return;
    /* Logfilesize counts units of 1024 bytes, so 100 allows 102400. The check follows the write,
       so rows are never split and a file can exceed the limit by its last row. */
    if (pos > (long)cfg->Logfilesize * 1024L) {
        interop_file_close();
        /* If this open fails, interop_fp stays NULL and later rows are dropped until
           interop_file_open is called again. */
        interop_file_open(ctx);
    }
}

static void stamp(struct interop_summary *s, uint64_t wall_ms)
{
    /* Rows carry UTC, unlike the file names, which use local time. 1234 ms splits into second 1
       and the fraction .234. */
    time_t secs = (time_t)(wall_ms / 1000);
    struct tm tm;
    gmtime_r(&secs, &tm);
    snprintf(s->time_stamp, sizeof s->time_stamp, "%d/%02d/%02d-%02d:%02d:%02d.%03llu", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, (unsigned long long)(wall_ms % 1000));
    s->time_ms = wall_ms;
}

static unsigned long long id_value(const uint8_t id[8])
{
    uint64_t v;
    /* The copy avoids an unaligned read. The number follows the host's byte order: on a
       little-endian machine the bytes 1,0,0,0,0,0,0,0 print as 1. */
    memcpy(&v, id, sizeof v);
    return (unsigned long long)v;
}

void interop_file_log_tx(struct bsmd_ctx *ctx, struct interop_summary *s)
{
    if (!interop_fp)
        return;
    const struct facility_config *cfg = ctx->config;
    unsigned long long mono_ms = (unsigned long long)(qv2x_monotonic_us() / 1000);
    struct timeval tv;
    gettimeofday(&tv, NULL);
    stamp(s, (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
    snprintf(s->rec_type, sizeof s->rec_type, "TX");
    s->valid = 0;
    s->cbr = (double)ctx->cbr;
    s->cpu_load = interop_cpu_load("/proc/stat");
    /* Without a known fix these two columns get fixed values; otherwise those set by the caller
       stay. */
    if (!s->fix_known) {
        s->gps_time = -1.0;
        s->fix_mode = 0;
    }
    /* bsm_tx_count must already include this send, since a count of 1 starts the measure. Sends
       made while the log is closed do not reach this point, so the next gap spans them. */
    s->tx_interval = interop_measure_interval(&tx_gap, ctx->mgmt.stats.bsm_tx_count, cfg->BSMTxInterval_ms,
                                              tv.tv_sec, tv.tv_usec);
    if (cfg->CongestionAlg == 1) {
        s->tracking_error = ctx->dcc.trackingErr;
        s->max_itt = ctx->dcc.max_ITT;
        s->per = dcc_get_per(&ctx->dcc);
        s->vehicle_density = cfg->UseStaticVDensity ? (double)cfg->vDensity : round(ctx->dcc.vehDen);
        /* The packet error ratio in millionths: 0.25 becomes 250000. */
        s->cqi = (uint32_t)(s->per * 1000000.0);
    } else {
        s->tracking_error = 0;
        s->vehicle_density = 0;
        s->cqi = 0;
        s->max_itt = 0;
    }
    /* The order must match INTEROP_TEXT_HEADER, 25 columns. The empty one is BSMValid, which has a
       value only in RX rows. */
    fprintf(interop_fp, "%s,%llu,%llu,%s,%f,%f,%u,%u,%llu,%u,%u,%f,%f,%f,%f,%0.7f,%0.7f,%f,%f,%f,%u,,%u,%lf,%u\n",
            s->time_stamp, (unsigned long long)s->time_ms, mono_ms, s->rec_type, s->cbr, s->cpu_load, s->tx_interval,
            s->msg_cnt, id_value(s->temp_id), s->fix_mode, s->sec_mark, s->lat, s->lon, s->semi_major, s->speed,
            s->heading, s->long_accel, s->lat_accel, s->tracking_error, s->vehicle_density, s->cqi, s->max_itt,
            s->gps_time, (unsigned)s->events);
    rotate(ctx);
}

void interop_file_log_rx(struct bsmd_ctx *ctx, struct interop_summary *s, int valid)
{
    unsigned long long mono_ms = (unsigned long long)(qv2x_monotonic_us() / 1000);
    struct timeval tv;
    gettimeofday(&tv, NULL);
    if (!interop_fp)
        return;
    stamp(s, (uint64_t)tv.tv_sec * 1000u + (uint64_t)tv.tv_usec / 1000u);
    snprintf(s->rec_type, sizeof s->rec_type, "RX");
    s->valid = (uint8_t)valid;
    s->cbr = (double)ctx->cbr;
    /* Same 25 columns as a TX row; those that describe only the own station, such as CPU_Util and
       TXInterval, stay empty so that both kinds line up under one header. */
    fprintf(interop_fp, "%s,%llu,%llu,%s,%lf,,,%u,%llu,,%u,%lf,%lf,%lf,%lf,%lf,%lf,%lf,,,,%d,,,%u\n", s->time_stamp,
            (unsigned long long)s->time_ms, mono_ms, s->rec_type, s->cbr, s->msg_cnt, id_value(s->temp_id),
            s->sec_mark, s->lat, s->lon, s->semi_major, s->speed, s->heading, s->long_accel, s->lat_accel,
            (int)s->valid, (unsigned)s->events);
    rotate(ctx);
}
