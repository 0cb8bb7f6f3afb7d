/* fake_pvdpd: publishes position and vehicle records at a fixed rate from a record script.
 *   fake_pvdpd -t <run dir> [-r <Hz>] [-s <script file>] [-d <duration ms>]
 * The script's clock starts when the first client subscribes to position data, so that its
 * times count from the subscriber's start however long that took. utc_time follows the wall
 * clock unless the script sets it. Ends on SIGINT/SIGTERM or after the duration. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "pvdp_fake.h"

static volatile sig_atomic_t stop;

static void on_signal(int sig)
{
    (void)sig;
    stop = 1;
}

static long now_ms(clockid_t c)
{
    struct timespec ts;
    clock_gettime(c, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static char *read_file(const char *path)
{
    FILE *f = fopen(path, "r");
    if (!f)
        return NULL;
    char *buf = NULL;
    size_t len = 0;
    FILE *m = open_memstream(&buf, &len);
    char chunk[4096];
    size_t n;
    while (m && (n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        fwrite(chunk, 1, n, m);
    if (m)
        fclose(m);
    fclose(f);
    return buf;
}

int main(int argc, char **argv)
{
    const char *run_dir = NULL, *script_path = NULL;
    long hz = 10, duration = 0;
    int opt;
    while ((opt = getopt(argc, argv, "t:r:s:d:")) != -1) {
        switch (opt) {
        case 't': run_dir = optarg; break;
        case 'r': hz = strtol(optarg, NULL, 10); break;
        case 's': script_path = optarg; break;
        case 'd': duration = strtol(optarg, NULL, 10); break;
        default:
            fprintf(stderr, "usage: %s -t run_dir [-r Hz] [-s script] [-d ms]\n", argv[0]);
            return 2;
        }
    }
    if (!run_dir || hz < 1 || hz > 1000 || duration < 0) {
        fprintf(stderr, "usage: %s -t run_dir [-r Hz 1..1000] [-s script] [-d ms]\n", argv[0]);
        return 2;
    }
    char err[160] = "";
    char *text = script_path ? read_file(script_path) : strdup("");
    struct pvdp_script *script = text ? pvdp_script_parse(text, err, sizeof(err)) : NULL;
    free(text);
    if (!script) {
        fprintf(stderr, "fake_pvdpd: script %s: %s\n", script_path ? script_path : "",
                err[0] ? err : strerror(errno));
        return 2;
    }
    struct pvdp_fake *f = pvdp_fake_open(run_dir);
    if (!f) {
        fprintf(stderr, "fake_pvdpd: cannot listen in %s: %s\n", run_dir, strerror(errno));
        pvdp_script_free(script);
        return 1;
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);

    struct pvdp_pos_data pos;
    struct pvdp_veh_data veh;
    memset(&pos, 0, sizeof(pos));
    memset(&veh, 0, sizeof(veh));
    qv2x_pvdp_init_veh_nav(&veh);
    while (!stop && pvdp_fake_subscribers(f, PVDP_KIND_POSITION) == 0)
        pvdp_fake_service(f, 100);
    long period = 1000 / hz, start = now_ms(CLOCK_MONOTONIC), applied = -1;
    for (long tick = 0; !stop; tick++) {
        long due = start + tick * period;
        for (long wait; !stop && (wait = due - now_ms(CLOCK_MONOTONIC)) > 0;)
            pvdp_fake_service(f, (int)wait);
        long t = tick * period;
        if (stop || (duration && t > duration))
            break;
        if (!pvdp_script_apply(script, applied, t, &pos, &veh))
            pos.utc_time = (double)now_ms(CLOCK_REALTIME) / 1000.0;
        applied = t;
        pvdp_fake_publish(f, PVDP_KIND_POSITION, &pos, sizeof(pos));
        pvdp_fake_publish(f, PVDP_KIND_VEHICLE, &veh, sizeof(veh));
    }
    pvdp_fake_close(f);
    pvdp_script_free(script);
    return 0;
}
