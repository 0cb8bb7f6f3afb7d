/* Time synchronisation: keeps the radio's TSF on UTC.
 *
 * An event thread runs the state machine (every SDK call of it happens there); the DSP's lock
 * notifications only queue events; a listener thread takes the time source's status from one-byte
 * datagrams on a Unix socket and publishes it in time_sync_status.
 */
#include "radio_internal.h"

#include "qv2x_util.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>
#include <unistd.h>

/* The values index ts_state_names. Outside them, -1 in ts_state means the module is not running.
   The usual climb is 0, 1, 2, 3; a source that goes away moves 3 to 4, and its return moves 4 back
   to 3. */
enum ts_state {
    TS_SYNC_LOSS = 0,
    TS_PPS_LOCK = 1,
    TS_PPS_LOCKED_IN_DSP = 2,
    TS_TIME_SYNCED = 3,
    TS_HOLD_OVER = 4,
};

/* The values index ts_event_names. The event thread raises the first two when source and state
   disagree, the two timeouts are raised inline by the action whose SDK call timed out, and the
   three others arrive through the queue from the DSP notification. */
enum ts_event {
    EV_POTI_PPS_VALID = 0,
    EV_POTI_PPS_LOSS = 1,
    EV_PPS_VALIDITY_SET_TIMEOUT = 2,
    EV_PPS_VALIDITY_SET_COMPLETE = 3,
    EV_TSF_SET_TIMEOUT = 4,
    EV_TSF_SET_COMPLETE = 5,
    EV_TIME_SYNC_LOSS = 6,
};

#define TS_DEFAULT_SOCKET "/tmp/t_sync.sock"
#define TS_SOCKET_NAME "t_sync.sock"
#define TS_QUEUE_SIZE 10
/* Upper bound for one idle round of the event thread, and so for how late it notices a changed
   source status or a stop request while it waits for events. */
#define TS_QUEUE_WAIT_US 100000u
#define TS_CHECK_PERIOD_S 30
#define TS_READY_WAIT_S 5
#define TS_TSF_SET_WINDOW_US 150000u
#define TS_MAX_GAP_US 1000000
#define TS_STATUS_REPORT_EVERY 200
#define TS_EPOCH_2004 1072915200LL
#define TS_SLEEP_SAMPLE_S 10

/* Process lifetime: the time daemon's last status as this process heard it; the unit's clock, not
 * a setting of an open. */
volatile uint8_t time_sync_status;

/* Per open: set up by time_sync_init, cleared by time_sync_deinit (the check's timing aside). */
static atomic_int ts_state = -1;
/* Borrowed from the caller of time_sync_init and not released here. It is written before the
   threads start, so they read it without a lock. */
static ddm_service_t *ts_service;
static sdk_queue_t *ts_queue;
static atomic_uchar ts_thread_stop;
/* Freezes the validity the event thread compares against; DSP events from the queue are still
   handled while it is set. */
static atomic_uchar ts_disabled;
static atomic_uchar ts_listener_stop;
static pthread_t ts_event_thread, ts_listener_thread;
static bool ts_event_started, ts_listener_started;
/* An eventfd that gets the listener out of its poll, which has no timeout; -1 when there is none. */
static int ts_listener_wake = -1;
static char ts_socket_path[sizeof(((struct sockaddr_un *)0)->sun_path)];
static int ts_socket = -1;   /* the status socket, set up by init before the listener starts */
static bool ts_socket_own;   /* bound here (not passed by systemd): closed and its file removed at the end */
static dev_t ts_socket_dev;  /* its file, removed only while the name still holds it */
static ino_t ts_socket_ino;
/* Monotonic seconds of the last check, 0 before the first one. Only the event thread uses it. */
static int64_t ts_last_check;

/* The arguments are evaluated only when the level passes, so they must not have side effects the
   code relies on. The do/while makes it one statement, which lets it stand as the unbraced body of
   an if. */
#define TS_LOG(level, ...)                                                                                      \
    do {                                                                                                       \
        if (log_core_level_is_valid(level))                                                                    \
            log_core_log_enqueue("Host", level, __FILE__, __LINE__, __VA_ARGS__);                              \
    } while (0)

static const char *const ts_state_names[] = {"SYNC_LOSS", "PPS_LOCK", "PPS_LOCKED_IN_DSP", "TIME_SYNCED",
                                             "HOLD_OVER"};
static const char *const ts_event_names[] = {"POTI PPS VALID",           "POTI PPS LOSS",
                                             "PPS VALIDITY SET TIMEOUT", "PPS VALIDITY SET COMPLETE",
                                             "TSF SET TIMEOUT",          "TSF SET COMPLETE",
                                             "TIME SYNC LOSS"};

/* The range check matters: -1 is a regular value of ts_state, and time_sync_state_str_get reports
   it as "Unknown State". */
static const char *state_name(int s) { return (s >= 0 && s <= 4) ? ts_state_names[s] : "Unknown State"; }
static const char *event_name(int e) { return (e >= 0 && e <= 6) ? ts_event_names[e] : "Unknown Event"; }

int time_sync_state_get(void) { return atomic_load(&ts_state); }

/* The listener writes the status while other threads read it. volatile alone gives neither
   atomicity nor ordering, hence the atomic builtins for access to it here. */
static uint8_t status_load(void) { return __atomic_load_n(&time_sync_status, __ATOMIC_SEQ_CST); }
static void status_store(uint8_t v) { __atomic_store_n(&time_sync_status, v, __ATOMIC_SEQ_CST); }

/* Sleeps up to us microseconds; returns early (false) when the event thread is asked to stop. */
static bool ts_sleep_us(uint64_t us)
{
    /* Sleeping in steps of at most 10 ms keeps a stop from waiting for the whole time: a wait of
       800000 us is 80 steps with the flag checked before each. */
    while (us > 0) {
        if (atomic_load(&ts_thread_stop))
            return false;
        uint64_t step = us > 10000u ? 10000u : us;
        struct timespec ts = {.tv_sec = 0, .tv_nsec = (long)step * 1000L};
        nanosleep(&ts, NULL);
        us -= step;
    }
    return !atomic_load(&ts_thread_stop);
}

uint8_t time_sync_poti_is_ready(void) { return status_load(); }

/* Counts the real-time clock from the 2004 epoch: Unix time 1072915201.5 s gives s = 1 and the
   result 1500000. A clock that still stands between 1970 and 2004 is not shifted, which keeps the
   unsigned product from wrapping. */
int time_sync_poti_utc_us_since_2004_get(uint64_t *utc_us)
{
    if (!utc_us)
        return SDK_RC_INVALID_ARG;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long s = (long long)ts.tv_sec;
    if (s >= TS_EPOCH_2004)
        s -= TS_EPOCH_2004;
    *utc_us = (uint64_t)s * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
    return SDK_RC_OK;
}

/* Waits up to 5 s for the time source; answers its last status. */
static uint8_t ts_wait_ready(void)
{
    time_t start = time(NULL);
    uint8_t v = status_load();
    /* The limit is measured in whole seconds of time(), so the real wait without a ready source is
       between 4 and 5 s. A stop request also ends the loop, in which case the answer is still 0. */
    while (!v && time(NULL) - start < TS_READY_WAIT_S && !atomic_load(&ts_thread_stop)) {
        struct timespec ts = {.tv_sec = 0, .tv_nsec = 100000L};
        nanosleep(&ts, NULL);
        v = status_load();
    }
    return v;
}

/* The TSF is set on the next PPS edge: the coming whole second when we are early in the current
 * one, else the one after (waiting for the current second to end). */
uint64_t time_sync_tsf_target(uint64_t utc_us, uint64_t *sleep_us)
{
    uint64_t s = utc_us / 1000000u, r = utc_us % 1000000u;
    /* 7000.10 s is inside the window, so the target is 7001 s with no wait. At 7000.20 s the
       target is 7002 s and the wait 800000 us. The limit itself, 150000 us, still counts as early. */
    if (r <= TS_TSF_SET_WINDOW_US) {
        *sleep_us = 0;
        return (s + 1) * 1000000u;
    }
    *sleep_us = 1000000u - r;
    /* After the wait the clock stands at the start of second s + 1, so the next edge to come is s
       + 2. */
    return (s + 2) * 1000000u;
}

/* Declared ahead because the two call each other: an event starts a state action, and an action
   whose SDK call times out raises an event. The recursion ends because a timeout leads to
   SYNC_LOSS, whose entry makes no SDK call. */
static int ts_handle_event(int event);

/* Entry action that sets the TSF on a coming edge. It blocks the event thread for the source wait
   plus up to 850 ms, while notifications pile up in the queue. It does not move on to TIME_SYNCED
   itself: that follows from the DSP's own TSF_SET notification. */
static int ts_enter_locked_in_dsp(void)
{
    ts_wait_ready();
    uint64_t utc = 0;
    int rc;
    while ((rc = time_sync_poti_utc_us_since_2004_get(&utc)) != SDK_RC_OK) {
        TS_LOG(LOG_CORE_ERROR, "time_sync_poti_utc_us_since_2004_get error: %s", atlk_rc_to_str(rc));
        if (!ts_sleep_us(1000))
            return 0;
    }
    uint64_t wait = 0;
    uint64_t target = time_sync_tsf_target(utc, &wait);
    /* A stop during this wait returns without setting the TSF, since the target would no longer be
       the next edge. */
    if (wait && !ts_sleep_us(wait))
        return 0;
    /* The target counts from 2004, gmtime_r from 1970; the epoch is added back for the log line
       alone. */
    time_t t = (time_t)(target / 1000000u + TS_EPOCH_2004);
    struct tm tm;
    gmtime_r(&t, &tm);
    TS_LOG(LOG_CORE_INFO, "STATE: %s, ACTION: Get UTC = %02d-%02d-%d %02d:%02d:%02d (%llu) (%s)",
           state_name(TS_PPS_LOCKED_IN_DSP), tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec, (unsigned long long)target, atlk_rc_to_str(0));
    rc = ddm_tsf_set(ts_service, target);
    TS_LOG(LOG_CORE_INFO, "STATE: %s, ACTION: TSF Set (%s)", state_name(TS_PPS_LOCKED_IN_DSP), atlk_rc_to_str(rc));
    /* Handled at once instead of queued, so the machine is back in SYNC_LOSS before any other
       event is taken. Other failures are logged and leave the state as it is. */
    if (rc == SDK_RC_TIMEOUT)
        ts_handle_event(EV_TSF_SET_TIMEOUT);
    return 0;
}

/* Moves from `from` to `to` with the target's entry action. */
static int ts_state_action(int from, int to)
{
    /* The caller passes the state it believes to be current; if the machine has moved since, the
       transition is refused and no action runs. */
    int cur = atomic_load(&ts_state);
    if (cur != from) {
        TS_LOG(LOG_CORE_WARNING, "STATE: %s STATE move ERROR %s ----> %s", state_name(cur), state_name(from),
               state_name(to));
        return SDK_RC_BAD_STATE;
    }
    /* Staying put has no entry action, so a repeated report does not repeat the SDK calls: a
       second PPS_SET in PPS_LOCKED_IN_DSP does not set the TSF again. */
    if (from == to)
        return SDK_RC_OK;
    int rc;
    switch (to) {
    case TS_SYNC_LOSS:
        atomic_store(&ts_state, to);
        TS_LOG(LOG_CORE_WARNING, "STATE: %s", state_name(to));
        return SDK_RC_OK;
    case TS_PPS_LOCK:
        if (from != TS_SYNC_LOSS)
            return SDK_RC_BAD_STATE;
        /* Stored before the SDK call on purpose: a timeout below moves the machine to SYNC_LOSS
           from inside this call, and a later store would overwrite that. */
        atomic_store(&ts_state, to);
        TS_LOG(LOG_CORE_INFO, "STATE: %s", state_name(to));
        rc = ddm_pps_validity_set(ts_service, 1);
        TS_LOG(LOG_CORE_INFO, "STATE: %s, ACTION: Set PPS valid in DSP (%s)", state_name(to), atlk_rc_to_str(rc));
        /* Only a timeout falls back to SYNC_LOSS here. Any other result goes to the caller with
           the state left at PPS_LOCK, and success also stays there until the DSP reports the lock. */
        if (rc == SDK_RC_TIMEOUT)
            return ts_handle_event(EV_PPS_VALIDITY_SET_TIMEOUT);
        return rc;
    case TS_PPS_LOCKED_IN_DSP:
        atomic_store(&ts_state, to);
        TS_LOG(LOG_CORE_INFO, "STATE: %s", state_name(to));
        return ts_enter_locked_in_dsp();
    case TS_TIME_SYNCED:
        atomic_store(&ts_state, to);
        TS_LOG(LOG_CORE_INFO, "STATE: %s", state_name(to));
        /* Entering hold-over told the DSP that the PPS is not valid, so the way back has to revoke
           that. The TSF is not set again on this path. */
        if (from != TS_HOLD_OVER)
            return SDK_RC_OK;
        rc = ddm_pps_validity_set(ts_service, 1);
        TS_LOG(LOG_CORE_INFO, "STATE: %s, ACTION: ddm_pps_validity_set 1 (%s)", state_name(to), atlk_rc_to_str(rc));
        return rc;
    case TS_HOLD_OVER:
        /* Hold-over means running on a TSF that was already set, so it can be entered from
           TIME_SYNCED alone. */
        if (from != TS_TIME_SYNCED)
            return SDK_RC_BAD_STATE;
        atomic_store(&ts_state, to);
        TS_LOG(LOG_CORE_INFO, "STATE: %s", state_name(to));
        rc = ddm_pps_validity_set(ts_service, 0);
        TS_LOG(LOG_CORE_INFO, "STATE: %s, ACTION: Set PPS not valid in DSP (%s)", state_name(to),
               atlk_rc_to_str(rc));
        return rc;
    default:
        return SDK_RC_BAD_STATE;
    }
}

static int ts_handle_event(int event)
{
    int cur = atomic_load(&ts_state);
    int rc;
    switch (event) {
    case EV_POTI_PPS_VALID:
        TS_LOG(LOG_CORE_INFO, "STATE: %s, EVENT(poti): %s", state_name(cur), event_name(event));
        /* A valid source matters in two states: SYNC_LOSS starts the climb, HOLD_OVER resumes. In
           the others the machine is already under way and the event is accepted without effect. */
        if (cur == TS_SYNC_LOSS)
            return ts_state_action(cur, TS_PPS_LOCK);
        if (cur == TS_HOLD_OVER)
            return ts_state_action(cur, TS_TIME_SYNCED);
        return SDK_RC_OK;
    case EV_POTI_PPS_LOSS:
        TS_LOG(LOG_CORE_WARNING, "STATE: %s, EVENT(poti): %s", state_name(cur), event_name(event));
        if (cur == TS_TIME_SYNCED)
            return ts_state_action(cur, TS_HOLD_OVER);
        if (cur == TS_HOLD_OVER)
            return SDK_RC_OK;
        /* In PPS_LOCK or PPS_LOCKED_IN_DSP there is no completed synchronisation to hold over, so
           the climb is abandoned and starts again from the beginning. */
        return ts_state_action(cur, TS_SYNC_LOSS);
    case EV_PPS_VALIDITY_SET_TIMEOUT:
    case EV_TSF_SET_TIMEOUT:
        TS_LOG(LOG_CORE_WARNING, "STATE: %s, EVENT      :  %s", state_name(cur), event_name(event));
        rc = ddm_pps_validity_set(ts_service, 0);
        TS_LOG(LOG_CORE_INFO, "STATE: %s, ACTION: Set PPS not valid in DSP (%s)", state_name(cur),
               atlk_rc_to_str(rc));
        /* Going back to SYNC_LOSS is also what causes the retry: with the source still valid, the
           next round of time_sync_thread sees a mismatch and raises EV_POTI_PPS_VALID again. */
        return ts_state_action(atomic_load(&ts_state), TS_SYNC_LOSS);
    case EV_PPS_VALIDITY_SET_COMPLETE:
        TS_LOG(LOG_CORE_INFO, "STATE: %s, EVENT(dsp) :  %s", state_name(cur), event_name(event));
        /* The DSP's report is followed from whatever state is current. Arriving in TIME_SYNCED, it
           leads back to PPS_LOCKED_IN_DSP, where the TSF is set anew. */
        return ts_state_action(cur, TS_PPS_LOCKED_IN_DSP);
    case EV_TSF_SET_COMPLETE:
        TS_LOG(LOG_CORE_INFO, "STATE: %s, EVENT(dsp) :  %s", state_name(cur), event_name(event));
        return ts_state_action(cur, TS_TIME_SYNCED);
    case EV_TIME_SYNC_LOSS:
        TS_LOG(LOG_CORE_WARNING, "STATE: %s, EVENT(dsp) : %s", state_name(cur), event_name(event));
        /* Unlike a loss of the source, a loss in the DSP is not held over: even TIME_SYNCED and
           HOLD_OVER drop to SYNC_LOSS, because the TSF can no longer be relied on. */
        return ts_state_action(cur, TS_SYNC_LOSS);
    default:
        TS_LOG(LOG_CORE_ERROR, "STATE: %s, EVENT      : %s", state_name(cur), event_name(event));
        return SDK_RC_EXISTS;
    }
}

/* Failures are recorded and logged but do not end the event thread. If source and state still
   disagree afterwards, the next round raises the event again. */
static void ts_handle_and_report(int event)
{
    int rc = ts_handle_event(event);
    if (rc != SDK_RC_OK) {
        atlk_err_mg_set_errno_host(rc);
        TS_LOG(LOG_CORE_ERROR, "time_sync_thread on_event %s error: %s", event_name(event), atlk_rc_to_str(rc));
    }
}

/* Purely diagnostic: it compares the TSF with UTC and writes warnings, and does not touch the
   state machine. */
static void ts_periodic_check(uint8_t valid)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) {
        TS_LOG(LOG_CORE_WARNING, "Time Sync: clock_gettime error: %d", errno);
        return;
    }
    /* Lets the first check through (0), then one per 30 s, and also one when the clock reads
       earlier than the last check. */
    if (now.tv_sec - ts_last_check < TS_CHECK_PERIOD_S && now.tv_sec >= ts_last_check && ts_last_check != 0)
        return;
    /* Noted before the reads, so a failing read is also retried only after the full period instead
       of on every 100 ms round. */
    ts_last_check = now.tv_sec;
    uint64_t utc = 0, tsf = 0;
    int rc = time_sync_poti_utc_us_since_2004_get(&utc);
    if (rc != SDK_RC_OK) {
        TS_LOG(LOG_CORE_WARNING, "Time Sync: time_sync_poti_utc_us_since_2004_get error: %s", atlk_rc_to_str(rc));
        return;
    }
    ddm_tsf_lock_status_t lock = 0;
    rc = ddm_tsf_get(ts_service, &tsf, NULL, &lock);
    if (rc != SDK_RC_OK) {
        TS_LOG(LOG_CORE_WARNING, "Time Sync: ddm_tsf_get error: %s", atlk_rc_to_str(rc));
        return;
    }
    if (!valid || lock != DDM_TSF_LOCK_TSF_SET)
        TS_LOG(LOG_CORE_WARNING, "Time Sync: POTI PPS validity is %d, TSF lock status is %u", valid, lock);
    if (lock == DDM_TSF_LOCK_TSF_SET) {
        /* Signed, so a TSF behind UTC gives a negative gap rather than a huge one. Exactly 1000000
           us either way is still accepted without a warning. */
        long long gap = (long long)tsf - (long long)utc;
        if (gap > TS_MAX_GAP_US || gap < -TS_MAX_GAP_US)
            TS_LOG(LOG_CORE_WARNING, "Time Sync Error:  UTC = %lluus TSF = %lluus Gap = %lldus",
                   (unsigned long long)utc, (unsigned long long)tsf, gap);
    }
}

/* First places the machine according to what the DSP already holds, then loops: take one queued
   event, read the source, and raise an event when source and state disagree. Except for init and
   deinit, which write the state while this thread is not running, all transitions happen here. */
static void *time_sync_thread(void *arg)
{
    (void)arg;
    /* The validity the state is compared with. It follows the source while the module is enabled
       and keeps its last value while disabled. */
    uint8_t compared = ts_wait_ready();
    uint64_t tsf = 0;
    ddm_tsf_lock_status_t lock = 0;
    int rc = ddm_tsf_get(ts_service, &tsf, NULL, &lock);
    /* The thread ends here with the state left at SYNC_LOSS. ts_event_started stays set, so
       stopping the module still joins it. */
    if (rc != SDK_RC_OK) {
        TS_LOG(LOG_CORE_ERROR, "ERROR: ddm_tsf_get (%s)", atlk_rc_to_str(rc));
        TS_LOG(LOG_CORE_ERROR, "time_sync_thread exit on: %s", atlk_rc_to_str(rc));
        return NULL;
    }
    int cur = atomic_load(&ts_state);
    /* The DSP may be locked before this module starts. With a ready source, a TSF already set goes
       straight to TIME_SYNCED and is not set again; a PPS lock alone skips the validity step and
       goes on to set the TSF. */
    if (compared && lock == DDM_TSF_LOCK_TSF_SET) {
        ts_state_action(cur, TS_TIME_SYNCED);
    } else if (compared && lock == DDM_TSF_LOCK_PPS_SET) {
        ts_state_action(cur, TS_PPS_LOCKED_IN_DSP);
    } else if ((rc = ts_state_action(cur, TS_SYNC_LOSS)) != SDK_RC_OK) {
        TS_LOG(LOG_CORE_ERROR, "time_sync_thread on_event %s error: %s", event_name(EV_POTI_PPS_LOSS),
               atlk_rc_to_str(rc));
    }
    while (!atomic_load(&ts_thread_stop)) {
        int32_t event = 0;
        /* The timed wait also paces the loop, about ten rounds a second when no events come. A
           queued event is handled before the source is looked at. */
        if (queue_dequeue(ts_queue, &event, SDK_QUEUE_TIMED_WAIT, TS_QUEUE_WAIT_US) == SDK_RC_OK)
            ts_handle_and_report(event);
        /* Handling an event can take seconds, so the flag is read again before more SDK calls are
           made. */
        if (atomic_load(&ts_thread_stop))
            break;
        uint8_t valid = time_sync_poti_is_ready();
        TS_LOG(LOG_CORE_INFO, "pps_valid : %d", valid);
        ts_periodic_check(valid);
        if (!atomic_load(&ts_disabled))
            compared = valid;
        int s = atomic_load(&ts_state);
        /* Compares levels, not changes, which is what makes failed attempts repeat. TIME_SYNCED
           with the source at 0 raises a loss and moves to HOLD_OVER; there both sides are false
           and the next round is quiet. PPS_LOCK with a valid source also matches, so the machine
           waits for the DSP. */
        bool synchronising = s == TS_PPS_LOCK || s == TS_PPS_LOCKED_IN_DSP || s == TS_TIME_SYNCED;
        if (synchronising != (compared != 0))
            ts_handle_and_report(compared ? EV_POTI_PPS_VALID : EV_POTI_PPS_LOSS);
    }
    TS_LOG(LOG_CORE_INFO, "Time_sync_thread exit.");
    return NULL;
}

static void time_sync_status_change_handler(void *unused, ddm_tsf_lock_status_t status)
{
    (void)unused;
    int32_t event;
    switch (status) {
    case DDM_TSF_LOCK_LOSS: event = EV_TIME_SYNC_LOSS; break;
    case DDM_TSF_LOCK_PPS_SET: event = EV_PPS_VALIDITY_SET_COMPLETE; break;
    case DDM_TSF_LOCK_TSF_SET: event = EV_TSF_SET_COMPLETE; break;
    default:
        TS_LOG(LOG_CORE_ERROR, "time_sync_status_change_handler: unexpected ddm_tsf_lock_status_t: %u", status);
        /* Queued all the same: -1 matches no event, so ts_handle_event logs it as "Unknown Event"
           and the state stays. */
        event = -1;
        break;
    }
    /* Does not wait for room, so the notifying side is not held up by an event thread busy in an
       action; an event the queue refuses is logged and dropped. */
    int rc = queue_enqueue(ts_queue, event, SDK_QUEUE_NO_WAIT);
    if (rc != SDK_RC_OK)
        TS_LOG(LOG_CORE_ERROR, "ERROR: queue_enqueue = %d", rc);
}

/* A datagram socket that systemd passed for our path, or -1. */
static int get_sockfd(void)
{
    char **names = NULL;
    /* The first argument 0 leaves the LISTEN_ variables in the environment, so an init after a
       deinit can find the same descriptors again. */
    int n = sd_listen_fds_with_names(0, &names);
    if (n < 0) {
        /* The library returns a negative errno value, whereas perror reads errno. */
        errno = -n;
        perror("sd_listen_fds_with_names");
        return -1;
    }
    if (n == 0) {
        printf("Unable to find any file descriptors\n");
        return -1;
    }
    printf("File Descriptor Count: %d\nFile Descriptor Names:\n", n);
    int found = -1;
    for (int i = 0; i < n; i++) {
        int fd = SD_LISTEN_FDS_START + i;
        printf("<5> %s\n", names && names[i] ? names[i] : "");
        /* A datagram socket never listens: the type and the bound path are what identify ours. */
        if (found < 0 && sd_is_socket_unix(fd, SOCK_DGRAM, -1, ts_socket_path, 0) > 0) {
            printf("Socket created by systemd fd = %d at func %s srv path: %s.\n", fd, "get_sockfd", ts_socket_path);
            found = fd;
        }
    }
    /* The array and each string in it are allocated by the library and belong to the caller. */
    if (names) {
        for (int i = 0; i < n; i++)
            free(names[i]);
        free(names);
    }
    fflush(stdout);
    return found;
}

/* The status socket: the one systemd passed for our path, else one of our own bound at the path in
 * its checked folder, where a name already taken is taken over only from a stale socket of this
 * user. -1 with a line naming what is refused. */
static int ts_open_socket(void)
{
    int fd = get_sockfd();
    if (fd >= 0) {
        /* This flag decides the cleanup: a passed descriptor is neither closed nor its file
           removed by ts_stop_listener, so it stays usable for the next init. */
        ts_socket_own = false;
        return fd;
    }
    printf("Error: get_sockfd failed\n");
    fflush(stdout);
    struct qv2x_refusal why;
    struct stat st = {0};
    /* Owner-only: the status drives the radio's time, nobody else may write it. */
    fd = qv2x_unix_socket_place_path(ts_socket_path, SOCK_DGRAM | SOCK_NONBLOCK, 0600, &st, &why);
    if (fd < 0) {
        fprintf(stderr, "time sync socket refused: %s\n", why.line);
        TS_LOG(LOG_CORE_ERROR, "time sync socket refused: %s", why.line);
        return -1;
    }
    ts_socket_own = true;
    /* Device and inode identify the file just bound. Cleanup hands them back so that a different
       file, put at the same path later, is not removed in its place. */
    ts_socket_dev = st.st_dev;
    ts_socket_ino = st.st_ino;
    return fd;
}

/* Thread body that turns datagrams into the published status. The stop flag, set before the
   eventfd is written, is what ends it in normal operation. */
static void *udpListener(void *arg)
{
    (void)arg;
    int fd = ts_socket;
    if (!ts_socket_own) {
        printf("Socket created by systemd fd = %d at func %s\n", fd, "udpListener");
        sd_notify(0, "READY=1");
    }
    printf("Unix domain socket server listening on Socket: %s fd: %d\n", TS_SOCKET_NAME, fd);
    fflush(stdout);

    unsigned count = 0;
    for (;;) {
        /* Checked before each poll. A wake-up written between this check and the poll is not lost,
           because the eventfd stays readable until someone reads it. */
        if (atomic_load(&ts_listener_stop)) {
            TS_LOG(LOG_CORE_INFO, "udpListener_thread exit.");
            break;
        }
        struct pollfd p[2] = {{.fd = fd, .events = POLLIN}, {.fd = ts_listener_wake, .events = POLLIN}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("select");
            if (!atomic_load(&ts_listener_stop)) {
                atlk_err_mg_set_errno_host(SDK_RC_IO);
                TS_LOG(LOG_CORE_ERROR, "Error: Unexpected udpListener exit");
            }
            break;
        }
        if (!(p[0].revents & POLLIN))
            continue; /* the wake-up: the stop flag is checked at the top */
        uint8_t byte = 0;
        /* One byte is enough: the rest of a longer datagram is discarded by the socket, so the
           first byte alone counts and the next read starts with the next datagram. */
        ssize_t n = recvfrom(fd, &byte, 1, 0, NULL, NULL);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                perror("recvfrom");
            continue;
        }
        if (n == 0) { /* a stray empty datagram must not end the listener */
            TS_LOG(LOG_CORE_WARNING, "udpListener: empty datagram ignored");
            continue;
        }
        /* Reduced to 0 or 1, so a byte of 7 is published as 1 and the status can be compared with
           1. */
        status_store(byte != 0);
        if (++count == TS_STATUS_REPORT_EVERY) {
            printf("Time Sync status = %d\n", status_load());
            fflush(stdout);
            count = 0;
        }
    }
    printf("Closed the sockfd - in udpListener thread\nudpListener Thread exited gracefully\n");
    fflush(stdout);
    return NULL;
}

/* Stops what init started; used by deinit and by a failed init. */
static void ts_stop_listener(void)
{
    /* The flag comes before the wake-up; the other way round the listener could wake, find no stop
       and go back into a poll without a timeout. */
    atomic_store(&ts_listener_stop, 1);
    if (ts_listener_started) {
        uint64_t one = 1;
        if (write(ts_listener_wake, &one, sizeof one) < 0)
            perror("Error sending data");
        pthread_join(ts_listener_thread, NULL);
        ts_listener_started = false;
    }
    /* Closed after the join because the thread polls it. It can also exist without a thread, when
       creating the thread failed. */
    if (ts_listener_wake >= 0) {
        close(ts_listener_wake);
        ts_listener_wake = -1;
    }
    if (ts_socket >= 0 && ts_socket_own) {
        /* while it is still bound here no process of ours takes the name over: the check holds */
        if (qv2x_unix_socket_unplace_path(ts_socket_path, ts_socket_dev, ts_socket_ino)) {
            printf("Removed the socket path - in upd_listener_destroy function\n");
            fflush(stdout);
        }
        close(ts_socket);
    }
    ts_socket = -1;
    ts_socket_own = false;
    /* As if the last word of the time source were "not ready". */
    status_store(0);
}

/* Must run before the queue is destroyed, as the thread dequeues from it. The join waits for an
   SDK call in progress to return. */
static void ts_stop_event_thread(void)
{
    atomic_store(&ts_thread_stop, 1);
    if (ts_event_started) {
        pthread_join(ts_event_thread, NULL);
        ts_event_started = false;
    }
}

/* Undoes a start that got only part of the way. Each step looks at its own flag or handle, so it
   can be called from any point after the state was set. Resetting the state to -1 comes last and
   lets init be called again; rc is passed through for the caller to return. */
static int ts_init_failed(int rc)
{
    ts_stop_event_thread();
    ts_stop_listener();
    if (ts_queue) {
        queue_destroy(ts_queue);
        ts_queue = NULL;
    }
    atomic_store(&ts_disabled, 0);
    atomic_store(&ts_state, -1);
    return rc;
}

int time_sync_init(struct ddm_service *service)
{
    if (!service)
        return SDK_RC_INVALID_ARG;
    /* Answers OK with the module left off: the state stays -1, so a later deinit has nothing to
       do. */
    if (atlk_application_role_get() == SDK_ROLE_CLIENT || !atlk_is_main_process()) {
        fprintf(stderr, "Time sync is disabled for application role CLIENT Or not main process\n");
        TS_LOG(LOG_CORE_WARNING, "Time sync is disabled for application role CLIENT Or not main process");
        return SDK_RC_OK;
    }
    /* Any state but -1 marks the module as started, so a second init is refused without disturbing
       the first. */
    if (atomic_load(&ts_state) != -1) {
        TS_LOG(LOG_CORE_ERROR, "time_sync_init state_machine_create has failed");
        return SDK_RC_EXISTS;
    }
    const char *path = getenv("QV2X_TSYNC_SOCKET");
    if (!path || !*path)
        path = TS_DEFAULT_SOCKET;
    /* The comparison with >= keeps one byte for the terminator that the memcpy below copies along. */
    if (strlen(path) >= sizeof ts_socket_path) {
        TS_LOG(LOG_CORE_ERROR, "time sync socket path too long: %s", path);
        return SDK_RC_ERROR;
    }
    memcpy(ts_socket_path, path, strlen(path) + 1);
    ts_service = service;
    atomic_store(&ts_state, TS_SYNC_LOSS);
    /* A previous stop left both flags at 1; a thread created before they are cleared would exit at
       once. */
    atomic_store(&ts_thread_stop, 0);
    atomic_store(&ts_listener_stop, 0);
    int rc = queue_init(&ts_queue, TS_QUEUE_SIZE);
    if (rc != SDK_RC_OK) {
        ts_queue = NULL;
        TS_LOG(LOG_CORE_ERROR, "ERROR: queue_init (%s)", atlk_rc_to_str(rc));
        TS_LOG(LOG_CORE_ERROR, "time_sync_init state_machine_create has failed");
        return ts_init_failed(SDK_RC_ERROR);
    }
    /* Bound here, not in the listener: a socket that cannot be had fails the start. */
    ts_socket = ts_open_socket();
    if (ts_socket < 0) {
        TS_LOG(LOG_CORE_ERROR, "create_udp_listener has failed");
        return ts_init_failed(SDK_RC_ERROR);
    }
    int err = pthread_create(&ts_event_thread, NULL, time_sync_thread, NULL);
    if (err != 0)
        TS_LOG(LOG_CORE_ERROR, "time_sync_thread failed: %s", strerror(err));
    ts_event_started = err == 0;
    ts_listener_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    /* eventfd reports through errno and pthread_create through its return value; err carries
       either into the common failure path. */
    err = ts_listener_wake < 0 ? errno : pthread_create(&ts_listener_thread, NULL, udpListener, NULL);
    if (err != 0) {
        TS_LOG(LOG_CORE_ERROR, "failed to create udp_listener thread : %s", strerror(err));
        TS_LOG(LOG_CORE_ERROR, "create_udp_listener has failed");
        return ts_init_failed(SDK_RC_ERROR);
    }
    ts_listener_started = true;
    /* Registered last, since a notification may arrive from here on and needs the queue to exist.
       If it fails, both threads, the socket and the queue are taken down again. */
    rc = ddm_time_sync_status_change_notify_register(service, time_sync_status_change_handler);
    if (rc != SDK_RC_OK) {
        TS_LOG(LOG_CORE_ERROR, "ddm_status_change_notify_register failed: %s", atlk_rc_to_str(rc));
        return ts_init_failed(rc);
    }
    return SDK_RC_OK;
}

/* Tears down in dependency order: the notification that fills the queue, the thread that empties
   it, the queue, then the listener. Errors are logged and do not stop the sequence; a failing
   queue_destroy gives the return value. Without a running module it returns OK. */
int time_sync_deinit(void)
{
    if (atlk_application_role_get() == SDK_ROLE_CLIENT || atomic_load(&ts_state) == -1)
        return SDK_RC_OK;
    int rc = ddm_time_sync_status_change_notify_unregister(ts_service, time_sync_status_change_handler);
    if (rc != SDK_RC_OK)
        TS_LOG(LOG_CORE_ERROR, "ddm_time_sync_status_change_notify_unregister failed: %s", atlk_rc_to_str(rc));
    ts_stop_event_thread();
    int result = SDK_RC_OK;
    rc = queue_destroy(ts_queue);
    ts_queue = NULL;
    if (rc != SDK_RC_OK) {
        TS_LOG(LOG_CORE_ERROR, "ERROR: queue_destroy (%s)", atlk_rc_to_str(rc));
        TS_LOG(LOG_CORE_ERROR, "state_machine_destroy failed: %s", atlk_rc_to_str(rc));
        result = rc;
    }
    /* Safe from being overwritten because the event thread has been joined by now; it also permits
       the next init. */
    atomic_store(&ts_state, -1);
    atomic_store(&ts_disabled, 0);
    ts_stop_listener();
    return result;
}

/* Answers 0 for TIME_SYNCED and 1 for everything else, which includes HOLD_OVER and a module that
   is not running. */
int time_sync_status_get(uint32_t *status)
{
    if (!status) {
        TS_LOG(LOG_CORE_ERROR, "time_sync_status_get status_ptr is null");
        return SDK_RC_INVALID_ARG;
    }
    *status = atomic_load(&ts_state) == TS_TIME_SYNCED ? 0 : 1;
    return SDK_RC_OK;
}

int time_sync_state_str_get(char *buf, size_t len)
{
    if (!buf || len == 0)
        return SDK_RC_INVALID_ARG;
    const char *name = state_name(atomic_load(&ts_state));
    size_t n = strlen(name);
    /* With a buffer of 4, "Unknown State" is cut to three characters and the fourth byte is the
       terminator, giving "Unk". */
    if (n > len - 1)
        n = len - 1;
    memcpy(buf, name, n);
    memset(buf + n, 0, len - n); /* always terminated, also when cut */
    return SDK_RC_OK;
}

/* Works without a running module, and a mode chosen before init is in force when the event thread
   starts. A completed deinit or a failed start returns to enabled. */
int time_sync_toggle_enable_disable(uint8_t *enabled)
{
    if (!enabled) {
        TS_LOG(LOG_CORE_ERROR, "time_sync_toggle_enable_disable status_ptr is null");
        return SDK_RC_INVALID_ARG;
    }
    uint8_t disabled = (uint8_t)!atomic_load(&ts_disabled);
    atomic_store(&ts_disabled, disabled);
    TS_LOG(LOG_CORE_INFO, "Time_sync toggle to %s mode.", disabled ? "DISABLE" : "ENABLE");
    *enabled = disabled ? 0 : 1;
    return SDK_RC_OK;
}

/* Sample state of the sleep: meant for one calling thread; the device's clock, no setting of an
 * open. */
static ddm_service_t *sleep_service;
/* Host time and TSF of the same moment, kept as a pair; a TSF of 0 means there is no sample yet. */
static struct timespec sleep_sample_time;
static uint64_t sleep_sample_tsf;
/* The sleep's clock; tests script it to give a TSF read a known duration. */
static int (*sleep_clock)(clockid_t, struct timespec *) = clock_gettime;

/* Null restores the system clock. Both readings in the sleep go through this pointer, while the
   sleep itself stays a real nanosleep. */
void time_sync_sleep_clock_set(int (*clock)(clockid_t, struct timespec *))
{
    sleep_clock = clock ? clock : clock_gettime;
}

/* The next sleep then takes a new sample at once and, having nothing to compare it with, assumes
   no drift. */
void time_sync_sleep_sample_reset(void)
{
    sleep_sample_tsf = 0;
    memset(&sleep_sample_time, 0, sizeof sleep_sample_time);
}

/* Shifts both halves of the sample by the same amount, so it looks older without adding any drift.
   It expects a sample to exist; 11 s is enough to make a new one due. */
void time_sync_sleep_sample_age(int64_t seconds)
{
    sleep_sample_time.tv_sec -= (time_t)seconds;
    sleep_sample_tsf -= (uint64_t)(seconds * 1000000);
}

/* Here target is the previous wake-up on the monotonic clock. The call sleeps until one period
   after it and then advances it by the period less the measured drift, so a drift shows in the
   length of the next sleep, not this one. Failures to measure still advance the target with no
   drift. */
int time_sync_non_drifting_sleep(time_sync_time_t *target, int64_t period_ns)
{
    if (!target || period_ns <= 0)
        return SDK_RC_INVALID_ARG;
    int result = SDK_RC_OK;
    int64_t drift_us = 0;
    struct timespec now;
    if (sleep_clock(CLOCK_MONOTONIC, &now) != 0) {
        TS_LOG(LOG_CORE_ERROR, "clock_gettime failed");
        result = 1;
        goto advance;
    }
    /* Whole seconds are compared, so the difference has to reach 11 for a new sample. Between
       samples the drift counts as 0 and the step is exactly one period. */
    if (sleep_sample_tsf == 0 || now.tv_sec - sleep_sample_time.tv_sec > TS_SLEEP_SAMPLE_S) {
        int rc = SDK_RC_OK;
        if (!sleep_service && (rc = ddm_service_get(NULL, &sleep_service)) != SDK_RC_OK) {
            /* Left empty after a failure so that the next call tries again; on success the service
               is kept for later samples. */
            sleep_service = NULL;
            TS_LOG(LOG_CORE_ERROR, "ddm_service_get failed: %d", rc);
            result = rc;
        } else {
            uint64_t tsf = 0;
            ddm_tsf_lock_status_t lock = 0;
            rc = ddm_tsf_get(sleep_service, &tsf, NULL, &lock);
            struct timespec now2;
            if (sleep_clock(CLOCK_MONOTONIC, &now2) != 0) {
                TS_LOG(LOG_CORE_ERROR, "clock_gettime failed");
                result = rc;
                goto advance;
            }
            if (rc != SDK_RC_OK) {
                TS_LOG(LOG_CORE_ERROR, "ddm_tsf_get fail. %s", atlk_rc_to_str(rc));
                result = rc;
            } else if (lock != DDM_TSF_LOCK_TSF_SET) {
                /* No sample is stored for an unlocked TSF, so the next call tries again if one is
                   still due, and the sleep goes on uncorrected. */
                TS_LOG(LOG_CORE_WARNING, "ddm_tsf_get unsynced status. status %u", lock);
            } else {
                /* Only the nanosecond parts are subtracted, which assumes a read shorter than a
                   second. From .980 s to .020 s of the next second gives -960000000, corrected to
                   40000000 ns. */
                long dns = now2.tv_nsec - now.tv_nsec;
                if (dns < 0)
                    dns += 1000000000L;
                /* The TSF is taken to belong to the middle of the read, so half the duration
                   brings it up to now2. Dividing by 2000 halves and converts to microseconds:
                   40000000 ns adds 20000 us. */
                tsf += (uint64_t)(dns / 2000);
                if (sleep_sample_tsf != 0) {
                    int64_t mono_us = (int64_t)(now2.tv_sec - sleep_sample_time.tv_sec) * 1000000 +
                                      (now2.tv_nsec - sleep_sample_time.tv_nsec) / 1000;
                    /* Positive when the TSF ran faster than the host. An advance of 11020000 us
                       against 11000000 us on the host is a drift of 20000 us, which turns a 100 ms
                       step into 80 ms. */
                    drift_us = (int64_t)(tsf - sleep_sample_tsf) - mono_us;
                }
                /* Replaced even when the drift turns out too big to compensate, so each drift is
                   measured since the last sample and is not counted twice. */
                sleep_sample_tsf = tsf;
                sleep_sample_time = now2;
            }
            /* The time spent reading the TSF counts as lateness and so shortens the sleep below. */
            now = now2;
        }
    }
    {
        int64_t late_ns = 0;
        int64_t diff_ns = ((int64_t)now.tv_sec - target->tv_sec) * 1000000000LL + (now.tv_nsec - target->tv_nsec);
        if (diff_ns > 0)
            late_ns = diff_ns;
        /* 5 ms late with a period of 20 ms leaves a sleep of 15000 us. A caller a whole period or
           more late does not sleep, and since the target still moves one period per call, it
           catches up over several calls. */
        if (late_ns < period_ns) {
            int64_t us = (period_ns - late_ns) / 1000;
            struct timespec ts = {.tv_sec = (time_t)(us / 1000000), .tv_nsec = (long)(us % 1000000) * 1000L};
            /* nanosleep writes the remaining time back into ts, so a signal does not cut the sleep
               short or start it over. */
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
        }
    }
advance:
    (void)time_sync_advance_target(target, period_ns, drift_us);
    return result;
}

int time_sync_advance_target(time_sync_time_t *target, int64_t period_ns, int64_t drift_us)
{
    /* The step has to stay positive: with a period of 100 ms, a drift of 100000 us would leave 0,
       so the target is not moved and -1 is returned. There is no such limit for a TSF that falls
       behind. */
    if (drift_us * 1000 >= period_ns) {
        TS_LOG(LOG_CORE_WARNING, "TSF drift is too big to fully compensate. %d", (int)drift_us);
        return -1;
    }
    /* At a period of 100000000 ns, a drift of 99999 us leaves a step of 1000 ns, and one of -20000
       us lengthens it to 120000000 ns. */
    int64_t step = period_ns - drift_us * 1000;
    target->tv_sec += step / 1000000000LL;
    int64_t ns = (int64_t)target->tv_nsec + step % 1000000000LL;
    /* One carry is enough, given a tv_nsec below one second on entry, because the remainder added
       is also below one second. 950000000 + 100000000 becomes one second more and 50000000 ns. */
    if (ns > 999999999) {
        target->tv_sec += 1;
        ns -= 1000000000LL;
    }
    target->tv_nsec = (int32_t)ns;
    return 0;
}
