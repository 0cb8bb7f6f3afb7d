/*
 * Runs the daemon from command line to exit. nexfac_main prepares an empty context, parses the
 * options, claims the run directory through the management socket and a lock file, reads the
 * configuration and brings up the parts in order of dependence before it enters the event loop.
 * Nearly all run-time work then happens in handlers called by that loop, until something calls
 * eloop_terminate. Start-up failures after the lock step go through fail_start, and
 * facility_deinit can undo a partial start because unset handles are -1 or NULL.
 */
#include "facility_main.h"

#include "bsm_phpp_fill.h"
#include "bsm_tx.h"
#include "bsmd.h"
#include "coc_tci.h"
#include "datasource.h"
#include "dcc.h"
#include "eloop.h"
#include "facility_dsmp.h"
#include "facility_mgmt.h"
#include "facility_sec.h"
#include "interop_csv.h"
#include "interop_text.h"
#include "live_source.h"
#include "pubsub.h"
#include "pvdp_sub.h"
#include "qv2x_cn_mgmtsrv.h"
#include "qv2x_cn_nw.h"
#include "qv2x_fwd.h"
#include "qv2x_log.h"
#include "qv2x_util.h"
#include "radio_meas.h"
#include "rv_list.h"
#include "sec_sign.h"
#include "tsm_v2x_secif.h"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define SETTINGS {0, 0, 1, 0}
static const struct qv2x_log_module log_modules[] = {
    {LOG_BSM_TX, "NEXFACILITY:BSM_TX", SETTINGS},
    {LOG_BSM_RX, "NEXFACILITY:BSM_RX", SETTINGS},
    {LOG_SPAT_RX, "NEXFACILITY:SPAT_RX", SETTINGS},
    {LOG_SECURITY, "NEXFACILITY:SECURITY", SETTINGS},
    {LOG_COC, "NEXFACILITY:COC", SETTINGS},
    {LOG_INTEROPLOG, "NEXFACILITY:INTEROPLOG", SETTINGS},
    {LOG_SIMULATION, "NEXFACILITY:SIMULATION", SETTINGS},
    {LOG_INIT, "NEXFACILITY:INIT", SETTINGS},
    {LOG_STATS, "NEXFACILITY:STATS", SETTINGS},
    {LOG_CONGESTION_CTRL, "NEXFACILITY:CONGESTION_CTRL", SETTINGS},
    {LOG_RADIO_PARAM, "NEXFACILITY:RADIO_PARAM", SETTINGS},
    {LOG_BSM_DATA_TX, "NEXFACILITY:BSM_DATA_TX", SETTINGS},
    {LOG_BSM_DATA_RX, "NEXFACILITY:BSM_DATA_RX", SETTINGS},
    {PUBSUB_LOG_MODULE, "NEXFACILITY:PUBSUB", SETTINGS},
    {QV2X_MGMT_LOG_MODULE, "NEXFACILITY:MGMT", SETTINGS},
};

static const char usage_fmt[] = "%s\n\t-i     <config file path>\n\t-o     <log file path>\n\t-m     <mgmt api socket "
                                "path>\n\t-d     <debug_level(0-7)>\n\t-V     <Stack version>\n\t-h     <help>\n";

void facility_signal_terminate(int sig, void *user)
{
    (void)sig;
    (void)user;
    /* Only asks the loop to end. The cleanup is done by nexfac_main after eloop_run returns, not
       inside the signal path. */
    eloop_terminate();
}

/* Directory option: the path with a '/' appended; refused when it does not fit. */
static int set_dir(char *dst, size_t size, const char *path)
{
    /* "/etc/nex" becomes "/etc/nex/", so callers can append a file name directly. snprintf returns
       the length it needed without the NUL, so a result equal to size already means the text was
       cut. */
    int n = snprintf(dst, size, "%s/", path);
    if (n < 0 || (size_t)n >= size) {
        qv2x_logmsg(LOG_INIT, 2, "path too long: %s\n", path);
        return -1;
    }
    return 0;
}

static int parse_int(const char *s, int *out)
{
    char *end;
    /* strtol reports overflow through errno and does not clear it on success, so an old value
       would look like a failure. */
    errno = 0;
    long v = strtol(s, &end, 10);
    /* "12" passes; "" fails because nothing was read (end == s), and "12x" or "0x10" fail because
       text is left over. The limits matter where long is wider than int, since the cast would
       otherwise change the value. On failure *out keeps its old value. */
    if (errno || end == s || *end || v < INT32_MIN || v > INT32_MAX)
        return -1;
    *out = (int)v;
    return 0;
}

static int parse_real(const char *s, double *out)
{
    char *end;
    errno = 0;
    double v = strtod(s, &end);
    /* Same rule as parse_int: the whole text must be a number, so "1.5" passes and "1.5m" is
       refused. */
    if (errno || end == s || *end)
        return -1;
    *out = v;
    return 0;
}

/* 0: start; 1: usage or version printed (or an option was refused). */
static int parse_command_line(struct bsmd_ctx *ctx, int argc, char **argv)
{
    int stop = 0, opt;
    /* getopt keeps its position in a global, so it is set back in case nexfac_main runs more than
       once in a process. */
    optind = 1;
    opterr = 1;
    while ((opt = getopt(argc, argv, "i:o:d:t:N:T:P:D:R:h:l:H:V")) != -1) {
        int bad = 0;
        switch (opt) {
        case 'i':
            bad = set_dir(ctx->config_dir, sizeof ctx->config_dir, optarg);
            break;
        case 'o':
            bad = set_dir(ctx->log_dir, sizeof ctx->log_dir, optarg);
            struct qv2x_refusal why;
            /* The log directory is made while options are still being read. The reason in why is
               read only when this call fails. */
            if (!bad && qv2x_make_dir_path(ctx->log_dir, &why) != 0) {
                qv2x_logmsg(LOG_INIT, 2, "Cannot use log directory %s: %s\n", ctx->log_dir, why.line);
                bad = 1;
            }
            break;
        case 't': {
            /* Kept without a trailing '/', unlike the other two directories: users of run_dir join
               the name with their own '/'. */
            int n = snprintf(ctx->run_dir, sizeof ctx->run_dir, "%s", optarg);
            bad = n < 0 || (size_t)n >= sizeof ctx->run_dir;
            break;
        }
        case 'N':
            bad = parse_int(optarg, &ctx->sim_n);
            break;
        case 'T':
            bad = parse_int(optarg, &ctx->sim_t);
            break;
        case 'P':
            bad = parse_int(optarg, &ctx->sim_p);
            break;
        case 'R':
            bad = parse_real(optarg, &ctx->sim_r);
            break;
        case 'D':
            bad = parse_real(optarg, &ctx->sim_d);
            break;
        case 'V': {
            char version[120];
            snprintf(version, sizeof version, "tesmar-sw-version : %s-%s.%s.%s.%s.%s", "", "0", "0", "0", "401",
                     "2025-09-09");
            qv2x_logmsg(LOG_INIT, 2, "version %s\n", version);
            /* Printing the version also counts as a stop, so nexfac_main ends with
               FACILITY_EXIT_FAILURE and starts nothing. */
            stop = 1;
            break;
        }
        default: /* -d, -h, -l, -H and unknown options */
            fprintf(stderr, usage_fmt, argv[0]);
            stop = 1;
            break;
        }
        /* A refused value does not end the loop: later options are still parsed, so one run can
           report several problems. */
        if (bad) {
            fprintf(stderr, usage_fmt, argv[0]);
            stop = 1;
        }
    }
    return stop;
}

void facility_deinit(struct bsmd_ctx *ctx)
{
    /* NULL until nexfac_main has checked the configuration and handed it over. Failures before
       that point skip this block and release only what does not depend on it. */
    struct facility_config *cfg = ctx->config;
    if (cfg) {
        if (cfg->Security_Enabled)
            facility_sec_deinit(ctx);
        datasource_deinit(ctx);
        if (ctx->dsmp_handle >= 0) {
            /* Taken off the loop before the close; otherwise the loop would watch a dead
               descriptor number, which a later open could reuse for something else. */
            eloop_unregister_read_sock(ctx->dsmp_handle);
            qv2x_cn_nw_close(ctx->dsmp_handle);
            ctx->dsmp_handle = -1;
        }
        /* Chosen by InteropLogLevel alone, while start-up also looks at the two log flags. The
           close functions are therefore called even when logging was never started. */
        if (cfg->InteropLogLevel == 1)
            interop_file_close();
        else if (cfg->InteropLogLevel == 2)
            interop_csv_logger_stop(ctx);
        else
            qv2x_logmsg(LOG_INIT, 4, "Invalid log format %u\n", (unsigned)cfg->InteropLogLevel);
        /* Freed after the steps above, which still read settings from it. */
        facility_config_free(cfg);
        ctx->config = NULL;
    }
    rv_list_stop(ctx);
    facility_rm_deinit(ctx);
    facility_oss_term(ctx);
    path_history_prediction_deinit(&ctx->ph_pp);
    deinit_qv2x_fwd_api();
    facility_deinit_mgmt(&ctx->mgmt);
    /* The lock is given up late, after the connections are closed, so another daemon cannot obtain
       it while this one still uses the run directory. A lock_fd of -1 means the lock was never
       gained, and then the file is left alone because it may belong to a running daemon. */
    if (ctx->lock_fd >= 0) {
        tsm_unlock_and_remove(ctx->lock_fd, ctx->lock_path);
        ctx->lock_fd = -1;
    }
    /* Last, because the steps before it may still log. */
    qv2x_deinit_log();
}

void facility_register_entry_points(struct bsmd_ctx *ctx)
{
    ctx->event_tx = bsm_trigger_event_tx; /* vehicle events pull the next BSM forward */
    coc_set_ticks(ctx, bsmd_tx_timeout, bsmd_tx_restart); /* the controller's requests start and stop the ticks */
}

/* Start-up failure from the lock file on: state 1, shutdown (which reports error_code), 255. */
static int fail_start(struct bsmd_ctx *ctx, uint16_t code)
{
    /* Code and state are set before facility_deinit, since that call shuts down the management
       link which reports them. */
    facility_set_error_code(&ctx->mgmt, code);
    facility_set_mgmt_state(&ctx->mgmt, MGMT_STATE_FAILED);
    facility_deinit(ctx);
    eloop_destroy();
    return FACILITY_EXIT_FAILURE;
}

/* Why a directory cannot hold the daemon's sockets and lock file; NULL when it can. */
static const char *unusable_dir(const char *dir)
{
    struct stat st;
    /* The returned text belongs to strerror and may be overwritten by its next call. nexfac_main
       logs it at once and afterwards uses the pointer only as a flag. */
    if (stat(dir, &st) != 0)
        return strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a directory";
    /* Creating a socket or file in a directory needs both write and search permission. */
    if (access(dir, W_OK | X_OK) != 0)
        return strerror(errno);
    return NULL;
}

/* The socket names nexfac binds or connects to in its run directory. */
static const char *const run_dir_socks[] = {
    FACILITY_MGMT_OWN_SOCK, FACILITY_MGMT_SERVER_SOCK, QV2X_NW_SOCK_NAME, TSM_SECIF_SOCK_NAME,
    PVDP_SOCKET_NAME,       COC_SRV_SOCK,              COC_CLI_SOCK,      RM_SOCK_NAME,
};

/* Refuses (one line) a run directory too long for its longest socket address. */
static int run_dir_too_long(const char *dir)
{
    const char *longest = run_dir_socks[0];
    /* Measuring against the longest name means that a directory accepted here suits every socket
       in the table. On Linux sun_path has 108 bytes: with a longest name of 20 characters, 108 - 2
       - 20 leaves 86 for the directory, the 2 being the '/' and the NUL. */
    for (size_t i = 1; i < sizeof run_dir_socks / sizeof run_dir_socks[0]; i++)
        if (strlen(run_dir_socks[i]) > strlen(longest))
            longest = run_dir_socks[i];
    /* "<dir>/<name>" and its terminating NUL */
    size_t max = sizeof ((struct sockaddr_un *)0)->sun_path - 2 - strlen(longest);
    if (strlen(dir) <= max)
        return 0;
    qv2x_logmsg(LOG_INIT, 2, "run directory %s is too long: %zu characters, at most %zu leave room for its socket %s\n",
                dir, strlen(dir), max, longest);
    return 1;
}

/* The lock file at path, opened without following a link or waiting on a FIFO; made (0600) only
 * when the name is free. Opening an existing name without O_CREAT reaches another user's file in
 * a sticky folder too (where the system may refuse O_CREAT on it), so that it can be named. */
static int open_lock_name(const char *path)
{
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    /* O_EXCL makes creation fail with EEXIST if another process made the name between the two
       opens; open_lock_file answers that by trying again. */
    if (fd < 0 && errno == ENOENT)
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    return fd;
}

/* Whether the open file is a lock file of this process's user. */
static int own_lock_file(int fd)
{
    struct stat st;
    /* fstat looks at the file that is actually open, so renaming or replacing the path after the
       open cannot change the answer. */
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

/* Whether another process of ours holds the lock file in dir (it holds the management socket too). */
static int lock_held(const char *dir)
{
    char path[sizeof ((struct bsmd_ctx *)0)->lock_path];
    int n = snprintf(path, sizeof path, "%s/%s", dir, FACILITY_LOCK_FILE);
    /* Never creates the file: a missing one just means that nobody holds it, and a path that does
       not fit is treated the same way. */
    int fd = n < 0 || (size_t)n >= sizeof path ? -1 : open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    /* The ownership check comes first, so no lock is tried on a file of another user. A refused
       lock is read as held by a running daemon. */
    int held = own_lock_file(fd) && tesmar_create_lockfile(fd) != 0;
    /* This was only a probe; nothing is kept open, and nexfac_main uses the result just to word
       its message. */
    close(fd);
    return held;
}

static int open_lock_file(struct bsmd_ctx *ctx)
{
    int n = snprintf(ctx->lock_path, sizeof ctx->lock_path, "%s/%s", ctx->run_dir, FACILITY_LOCK_FILE);
    /* Two races lead to another round: the file appears between the two opens, or the locked file
       turns out to be no longer the named one. Other failures leave the loop at once, and three
       rounds keep it from spinning. */
    for (int attempt = 0; attempt < 3; attempt++) {
        int fd = -1;
        if (n < 0 || (size_t)n >= sizeof ctx->lock_path)
            errno = ENAMETOOLONG;
        else
            fd = open_lock_name(ctx->lock_path);
        if (fd < 0 && errno == EEXIST)
            continue; /* made by another meanwhile: opened as it is */
        if (fd < 0) {
            /* Saved first because logging may change errno before the second message needs it. */
            int err = errno;
            qv2x_logmsg(LOG_INIT, 2, "run directory %s cannot be used: %s\n", ctx->run_dir, strerror(err));
            qv2x_logmsg(LOG_INIT, 2, "Failed to create the lock file: %s\n", strerror(err));
            break;
        }
        /* In a shared run folder the name may be anyone's: only a file of our own is locked (and
         * removed at the end), so another user's file can neither be taken over nor hold us up. */
        if (!own_lock_file(fd)) {
            qv2x_logmsg(LOG_INIT, 2, "lock file %s is not a file of this process's user (uid %u): refused, left as it is\n",
                        ctx->lock_path, (unsigned)geteuid());
            close(fd);
            break;
        }
        if (tesmar_create_lockfile(fd) != 0) {
            close(fd);
            qv2x_logmsg(LOG_INIT, 2, "another nexfac is running with the run directory %s\n", ctx->run_dir);
            break;
        }
        /* Holding a lock on a file whose name is gone protects nothing, since a newcomer would
           create and lock a fresh file under the same name. The descriptor is stored in the
           context only once this check has passed. */
        if (qv2x_lockfile_is_current(fd, ctx->lock_path)) {
            ctx->lock_fd = fd;
            return 0;
        }
        /* locked a file that a stopping daemon has just removed: take the one now named */
        close(fd);
    }
    qv2x_logmsg(LOG_INIT, 3, "failed to create lockfile %s .. might be that the nexfac is already running\n",
                FACILITY_LOCK_FILE);
    return -1;
}

/* Returns 0 after the event loop has run and FACILITY_EXIT_FAILURE when start-up stops early. The
   order of the steps below matters, because later ones use what earlier ones set up. */
int nexfac_main(int argc, char **argv)
{
    /* The station's configuration and context: cleared at the start of each run. */
    static struct facility_config config;
    static struct bsmd_ctx ctx;
    memset(&config, 0, sizeof config);
    memset(&ctx, 0, sizeof ctx);
    /* The cleared context would hold 0 here, which is a valid descriptor number; facility_deinit
       would then close or unlock something that was never opened. */
    ctx.lock_fd = -1;
    ctx.dsmp_handle = -1;
    /* Both prepare calls come before the first path that can reach facility_deinit, which touches
       the management record even when nothing else was started. */
    pvdp_sub_prepare(&ctx);
    facility_mgmt_prepare(&ctx.mgmt);
    strcpy(ctx.config_dir, "./");
    strcpy(ctx.log_dir, "./");
    strcpy(ctx.run_dir, "/tmp");

    /* Logging comes before the option parsing because refused options are logged. Level 3 applies
       until Debug_Loglevel from the configuration replaces it. */
    qv2x_init_log(log_modules, sizeof log_modules / sizeof log_modules[0], "nexfac");
    qv2x_setloglevel(3);
    eloop_init();

    if (parse_command_line(&ctx, argc, argv) || run_dir_too_long(ctx.run_dir)) {
        facility_deinit(&ctx);
        eloop_destroy();
        return FACILITY_EXIT_FAILURE;
    }

    /* the management socket and the lock file live in the run directory */
    const char *run_dir_problem = unusable_dir(ctx.run_dir);
    /* An unusable directory is only named here. The start goes on, and the steps that need the
       directory decide whether it fails. */
    if (run_dir_problem)
        qv2x_logmsg(LOG_INIT, 2, "run directory %s cannot be used: %s\n", ctx.run_dir, run_dir_problem);

    if (facility_init_mgmt(&ctx.mgmt, &ctx) != 0) {
        /* Explains the failure: a running daemon in the same directory already has the management
           socket. The probe is skipped when the directory itself was found unusable, as that has
           been logged. */
        if (!run_dir_problem && lock_held(ctx.run_dir))
            qv2x_logmsg(LOG_INIT, 2, "another nexfac is running with the run directory %s\n", ctx.run_dir);
        facility_set_mgmt_state(&ctx.mgmt, MGMT_STATE_FAILED);
        eloop_destroy();
        return FACILITY_EXIT_FAILURE;
    }

    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        qv2x_logmsg(LOG_INIT, 3, "Unable to get time");
        facility_set_error_code(&ctx.mgmt, FACILITY_ERR_GENERAL);
        facility_set_mgmt_state(&ctx.mgmt, MGMT_STATE_FAILED);
        return FACILITY_EXIT_FAILURE;
    }
    facility_set_start_time(&ctx.mgmt, (uint64_t)now.tv_sec);

    struct stat run_st;
    /* Only a warning: a shared directory such as the default /tmp is still accepted, which is why
       the lock file's owner is checked. */
    if (stat(ctx.run_dir, &run_st) == 0 && (run_st.st_mode & (S_IWGRP | S_IWOTH)))
        qv2x_logmsg(LOG_INIT, 4, "run directory %s is writable by other users; use a private one\n", ctx.run_dir);
    if (open_lock_file(&ctx) != 0)
        return fail_start(&ctx, FACILITY_ERR_GENERAL);

    char path[300];
    int n = snprintf(path, sizeof path, "%s%s", ctx.config_dir, QV2X_CONFIG_FILE_NAME);
    char dir_copy[sizeof ctx.config_dir];
    /* The check gets a copy, so ctx.config_dir stays as given even if the callee alters its
       buffer. */
    memcpy(dir_copy, ctx.config_dir, sizeof dir_copy);
    /* Only the result 3 lets the start go on. The message then separates a missing file, described
       by errno, from a name that exists but was not accepted. */
    if (check_stack_in_use(dir_copy) != 3) {
        struct stat st;
        qv2x_logmsg(LOG_INIT, 2, "no configuration file %s: %s\n", path,
                    stat(path, &st) != 0 ? strerror(errno) : "not a regular file");
        qv2x_logmsg(LOG_INIT, 3, "we are not running the CN stack.. exiting\n");
        return fail_start(&ctx, FACILITY_ERR_GENERAL);
    }

    /* The length is tested before the read, so a path cut to 300 bytes is never opened as if it
       were the right one. */
    if (n < 0 || (size_t)n >= sizeof path || facility_config_read(path, &config) != 0) {
        qv2x_logmsg(LOG_INIT, 2, "%s\n", conffile_last_error());
        qv2x_logmsg(LOG_INIT, 2, "Errors in Config reading...\nCannot Start nexfac\n");
        return fail_start(&ctx, FACILITY_ERR_CONFIG);
    }
    /* The non-zero result serves twice: it selects the key name for the log and is the error code
       reported through fail_start. */
    int mandatory = mgmt_check_mandatory_config(&config);
    if (mandatory != 0) {
        qv2x_logmsg(LOG_INIT, 2, "mandatory key %s is missing in %s\n", mgmt_mandatory_key(mandatory), path);
        qv2x_logmsg(LOG_INIT, 2, "Errors in mgmt mandatory config parameters...\nCannot Start nexfac\n");
        facility_config_free(&config); /* not yet owned by the context */
        return fail_start(&ctx, (uint16_t)mandatory);
    }
    /* Applies only when FixedTempId is 1. "ABCDEFG" with seven characters is refused, as is a
       missing TempId, while eight or more pass. */
    if (config.FixedTempId == 1 && (!config.TempId || strlen(config.TempId) < sizeof ctx.temp_id)) {
        /* the fixed identifier is sent as 8 octets: a shorter text would send bytes past it */
        qv2x_logmsg(LOG_INIT, 2, "TempId \"%s\" has fewer than 8 characters\nCannot Start nexfac\n",
                    config.TempId ? config.TempId : "");
        facility_config_free(&config);
        return fail_start(&ctx, FACILITY_ERR_CONFIG);
    }
    /* From here facility_deinit frees the configuration, so the failure paths below must not free
       it themselves. Before this line each path that had read it successfully frees it by hand. */
    ctx.config = &config;
    qv2x_setloglevel(config.Debug_Loglevel);
    if (config.HeadingPersistency == 1 && heading_file_load(&ctx) != 0)
        qv2x_logmsg(LOG_INIT, 3, "Failed to read heading from file\n");

    if (facility_rm_init(&ctx) != 0)
        return fail_start(&ctx, FACILITY_ERR_GENERAL);

    if (datasource_congestion_control(&ctx)) {
        qv2x_logmsg(LOG_CONGESTION_CTRL, 7, "DCC Intializing ...\n");
        dcc_init(&ctx.dcc, &config);
    }
    /* purged with every data source, so the list stays bounded in time too */
    if (config.CongestionAlg == 1)
        rv_list_start(&ctx);

    path_history_prediction_init(&ctx.ph_pp, &config);

    /* Either flag is enough to open the log; InteropLogLevel then picks the format, 1 for the text
       file and 2 for CSV. */
    if (config.TxLogEnableFlag == 1 || config.RxLogEnableFlag == 1) {
        if (config.InteropLogLevel == 1)
            interop_file_open(&ctx);
        else if (config.InteropLogLevel == 2)
            interop_csv_logger_start(&ctx);
        else
            qv2x_logmsg(LOG_INIT, 7, "Invalid log format\n");
    }

    if (init_qv2x_fwd_api(config.FacilityFwdSockType, config.FacilityFwdServerPort,
                          config.FacilityFwdServerIPAddress) < 0) {
        qv2x_logmsg(LOG_INIT, 3, "Unable to Initialize qv2x forward api module\n");
        return fail_start(&ctx, FACILITY_ERR_GENERAL);
    }

    ctx.dsmp_handle = -1;
    /* The requests go out now, but the answers are read only when the loop runs.
       dsmp_tx_register_cb therefore finds the data source already set up, although datasource_init
       comes later. */
    if (facility_dsmp_register(&ctx) != 0)
        return fail_start(&ctx, FACILITY_ERR_GENERAL);

    if (!facility_oss_init(&ctx)) {
        qv2x_logmsg(LOG_INIT, 3, "Failed to initialise UPER..\n");
        return fail_start(&ctx, FACILITY_ERR_GENERAL);
    }
    if (datasource_init(&ctx) < 0) {
        qv2x_logmsg(LOG_INIT, 3, "Failed to initialise data source..\n");
        return fail_start(&ctx, FACILITY_ERR_GENERAL);
    }
    facility_register_entry_points(&ctx);

    bsm_set_sent(&ctx, 0);
    bsmd_init_ids(&ctx);

    eloop_register_signal_terminate(facility_signal_terminate, &ctx);
    qv2x_logmsg(LOG_INIT, 6, "nexfac started %ju\n", (uintmax_t)qv2x_get_utc_time());
    errno = 0;
    /* Writing to a socket whose peer has gone would otherwise kill the process with SIGPIPE. With
       the signal ignored the write fails with EPIPE and the caller can handle it. */
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR)
        qv2x_logmsg(LOG_INIT, 3, "siganl handler Failed");
    sec_set_cert_attach_state(&ctx, 0);

    /* If only one of the two security connections came up, fail_start still closes it through
       facility_deinit. */
    if (config.Security_Enabled && facility_sec_init(&ctx) != 0) {
        qv2x_logmsg(LOG_INIT, 3, "Unable to Initialize facility security module\n");
        return fail_start(&ctx, FACILITY_ERR_GENERAL);
    }

    facility_set_mgmt_state(&ctx.mgmt, MGMT_STATE_OPERATIONAL);
    /* Blocks until eloop_terminate is called by a signal, a lost connection or a rejected
       registration, among others. */
    eloop_run();
    if (heading_file_store(&ctx) != 0)
        qv2x_logmsg(LOG_BSM_TX, 3, "Failed to store heading in file\n");

    /* The totals are logged before facility_deinit, which frees the configuration and shuts down
       the management record. */
    if (config.EnableTxRx & FACILITY_RX_BIT)
        qv2x_logmsg(LOG_BSM_RX, 6, "BSM RX count: %lu\n", (unsigned long)ctx.mgmt.stats.bsm_rx_count);
    if (config.EnableTxRx & FACILITY_TX_BIT)
        qv2x_logmsg(LOG_BSM_TX, 6, "BSM TX count: %u\n", ctx.mgmt.stats.bsm_tx_count);
    if (ctx.pvdp_malformed)
        qv2x_logmsg(LOG_BSM_TX, 3, "Malformed position and vehicle records dropped: %u\n", (unsigned)ctx.pvdp_malformed);
    /* A handler that failed has already set its state and error code; overwriting them here would
       report the failure as a clean stop. */
    if (ctx.mgmt.mgmt_state != MGMT_STATE_FAILED) {
        facility_set_mgmt_state(&ctx.mgmt, MGMT_STATE_STOPPED);
        facility_set_state(&ctx.mgmt, FACILITY_STATE_STOPPED);
        facility_report_error(&ctx.mgmt, FACILITY_ERR_NONE);
    }
    /* The loop is destroyed after facility_deinit, which still has to take its sockets off it. */
    facility_deinit(&ctx);
    eloop_destroy();
    return 0;
}
