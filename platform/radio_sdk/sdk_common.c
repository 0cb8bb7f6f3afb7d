/* Result texts, roles, logging, the event queue and fault injection of the simulated SDK. */
#include "sdk_internal.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Gives the simulated SDK its shared helpers and lets tests steer its calls. SDK functions
   announce themselves by name to sim_enter, which counts the call and hands back either a planted
   result or SDK_RC_OK to carry on. Faults and counters share sim_fault_lock; the role, host errno
   and log level are atomics, and each event queue has its own mutex and condition variable.
   simradio_reset clears the faults, counters, role and errno here, then calls the device and
   service resets. */
const char *atlk_rc_to_str(sdk_rc_t rc)
{
    switch (rc) {
    case SDK_RC_OK: return "OK";
    case SDK_RC_ERROR: return "Generic error";
    case SDK_RC_INVALID_ARG: return "Invalid argument";
    case SDK_RC_NO_MEMORY: return "Out of memory";
    case SDK_RC_BAD_STATE: return "Invalid state";
    case SDK_RC_NOT_READY: return "Not ready";
    case SDK_RC_NOT_FOUND: return "Not found";
    case SDK_RC_EXISTS: return "Already exists";
    case SDK_RC_TIMEOUT: return "Timeout";
    case SDK_RC_IO: return "I/O error";
    case SDK_RC_FULL: return "Queue full";
    case SDK_RC_TOO_BIG: return "Frame too big";
    case SDK_RC_CLOSED: return "Socket closed";
    case SDK_RC_DECODE: return "Decode error";
    default: return "Unknown error";
    }
}

/* ---- fault injection ---- */

static const char *const sim_functions[] = {
    "v2x_sockets_passthrough_set", "ref_cv2x_sys_init", "ref_cv2x_sys_deinit", "ref_sys_deinit",
    "ddm_service_get", "ddm_state_get", "ddm_gpio_mode_get", "ddm_gpio_mode_set", "ddm_pps_validity_set",
    "ddm_tsf_set", "ddm_tsf_get", "ddm_time_sync_status_change_notify_register",
    "ddm_time_sync_status_change_notify_unregister", "cv2x_service_get", "cv2x_configuration_set",
    "cv2x_service_enable", "cv2x_service_disable", "cv2x_service_deinit", "cv2x_src_l2id_set",
    "cv2x_socket_create", "cv2x_socket_policy_set", "cv2x_socket_delete", "cv2x_tx_is_ready", "cv2x_sps_send",
    "cv2x_adhoc_send", "cv2x_receive", "cv2x_cbr_get", "queue_init", "queue_enqueue", "queue_dequeue",
    "queue_destroy",
};
/* Sizes the fault and counter arrays, so a name added to the table gets its entries without
   further edits. */
#define SIM_NFUNC (sizeof sim_functions / sizeof sim_functions[0])

/* Skip is used up before count starts. With skip 2 and count 1, calls 1 and 2 pass, call 3 gets
   rc, and call 4 onwards pass again. */
struct sim_fault {
    sdk_rc_t rc;
    unsigned skip;
    unsigned count; /* 0: for ever */
    unsigned hits;  /* injected so far */
    int armed;
};

static pthread_mutex_t sim_fault_lock = PTHREAD_MUTEX_INITIALIZER;
/* Runs parallel to sim_functions, as sim_call_counts does: the index from sim_function_index
   selects the entry in both. */
static struct sim_fault sim_faults[SIM_NFUNC];
static unsigned sim_call_counts[SIM_NFUNC];

static int sim_function_index(const char *function)
{
    for (size_t i = 0; i < SIM_NFUNC; i++)
        if (strcmp(sim_functions[i], function) == 0)
            return (int)i;
    return -1;
}

/* Replaces any earlier fault of the same function and starts its skip and hits afresh; the call
   counter is left alone. */
int simradio_fault_set(const char *function, sdk_rc_t rc, unsigned skip, unsigned count)
{
    int i = function ? sim_function_index(function) : -1;
    if (i < 0)
        return -1;
    pthread_mutex_lock(&sim_fault_lock);
    sim_faults[i] = (struct sim_fault){.rc = rc, .skip = skip, .count = count, .hits = 0, .armed = 1};
    pthread_mutex_unlock(&sim_fault_lock);
    return 0;
}

void simradio_fault_clear_all(void)
{
    pthread_mutex_lock(&sim_fault_lock);
    memset(sim_faults, 0, sizeof sim_faults);
    pthread_mutex_unlock(&sim_fault_lock);
}

/* A NULL or unknown name gives 0, the same answer as a known function that was not called, so a
   misspelt name does not show. */
unsigned simradio_calls(const char *function)
{
    int i = function ? sim_function_index(function) : -1;
    if (i < 0)
        return 0;
    pthread_mutex_lock(&sim_fault_lock);
    unsigned n = sim_call_counts[i];
    pthread_mutex_unlock(&sim_fault_lock);
    return n;
}

/* A non-zero result means the caller must stop and answer with it. A name missing from the table
   is neither counted nor faulted. */
sdk_rc_t sim_enter(const char *function)
{
    int i = sim_function_index(function);
    if (i < 0)
        return SDK_RC_OK;
    sdk_rc_t rc = SDK_RC_OK;
    pthread_mutex_lock(&sim_fault_lock);
    /* Counted before the fault is looked at, so calls that get an injected result are included in
       simradio_calls. */
    sim_call_counts[i]++;
    struct sim_fault *f = &sim_faults[i];
    if (f->armed) {
        if (f->skip > 0) {
            f->skip--;
        } else if (f->count == 0 || f->hits < f->count) {
            f->hits++;
            rc = f->rc;
        }
    }
    pthread_mutex_unlock(&sim_fault_lock);
    return rc;
}

/* ---- roles and error manager ---- */

static atomic_int sim_role = SDK_ROLE_SERVER;
static atomic_bool sim_main_process = true;
static atomic_int sim_host_errno;

int atlk_application_role_get(void) { return atomic_load(&sim_role); }
bool atlk_is_main_process(void) { return atomic_load(&sim_main_process); }
void atlk_err_mg_set_errno_host(sdk_rc_t rc) { atomic_store(&sim_host_errno, rc); }
sdk_rc_t simradio_last_host_errno(void) { return atomic_load(&sim_host_errno); }

void simradio_role_set(int role, bool main_process)
{
    atomic_store(&sim_role, role);
    atomic_store(&sim_main_process, main_process);
}

/* Values already read from the environment, such as the log level kept here, survive a reset. */
void simradio_reset(void)
{
    pthread_mutex_lock(&sim_fault_lock);
    memset(sim_faults, 0, sizeof sim_faults);
    memset(sim_call_counts, 0, sizeof sim_call_counts);
    pthread_mutex_unlock(&sim_fault_lock);
    simradio_role_set(SDK_ROLE_SERVER, true);
    atomic_store(&sim_host_errno, 0);
    sim_ddm_reset();
    sim_cv2x_reset_settings();
}

/* ---- environment and clocks ---- */

long sim_env_long(const char *name, long fallback)
{
    const char *v = getenv(name);
    if (!v || !*v)
        return fallback;
    char *end = NULL;
    errno = 0;
    /* Base 0 takes the base from the prefix: "0x10" is 16, "16" is 16 and "010" is 8. */
    long x = strtol(v, &end, 0);
    /* Overflow or trailing characters reject the whole value: "12ms" gives the fallback, not 12. */
    if (errno || !end || *end)
        return fallback;
    return x;
}

/* Gives an absolute time for pthread_cond_timedwait. The clock must be the one the condition
   variable was set up with, or the wait ends at an unrelated moment. */
void sim_deadline(clockid_t clock, uint64_t us, struct timespec *deadline)
{
    clock_gettime(clock, deadline);
    deadline->tv_sec += (time_t)(us / 1000000u);
    deadline->tv_nsec += (long)(us % 1000000u) * 1000L;
    /* Both parts are below one second, so a single carry is enough: 900000000 ns plus 250000 us
       makes 1150000000 ns, which becomes one more second and 150000000 ns. */
    if (deadline->tv_nsec >= 1000000000L) {
        deadline->tv_sec++;
        deadline->tv_nsec -= 1000000000L;
    }
}

uint64_t sim_mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* Unix time in seconds of 2004-01-01 00:00:00 UTC, the zero point of the TSF. */
#define SIM_EPOCH_2004 1072915200LL

uint64_t sim_utc_us_since_2004(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long long s = (long long)ts.tv_sec - SIM_EPOCH_2004;
    /* A host clock set before 2004 would give a huge unsigned value; the seconds stop at 0
       instead. */
    if (s < 0)
        s = 0;
    return (uint64_t)s * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* ---- logging ---- */

static atomic_int sim_log_level = -1;

bool log_core_level_is_valid(int level)
{
    int max = atomic_load(&sim_log_level);
    /* -1 means the environment has not been read yet. Threads that race here read the same
       setting, so storing it twice does no harm. With the default of 4, levels 3 and 4 are printed
       and 6 is not. */
    if (max < 0) {
        max = (int)sim_env_long("SIMRADIO_LOG_LEVEL", LOG_CORE_WARNING);
        atomic_store(&sim_log_level, max);
    }
    return level <= max;
}

void log_core_log_enqueue(const char *domain, int level, const char *file, int line, const char *fmt, ...)
{
    if (!log_core_level_is_valid(level))
        return;
    /* Longer messages are cut to 511 characters by vsnprintf. */
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const char *base = file ? strrchr(file, '/') : NULL;
    fprintf(stderr, "[%s:%d] %s:%d %s\n", domain ? domain : "-", level, base ? base + 1 : (file ? file : "-"), line,
            text);
}

/* ---- bounded queue ---- */

struct sdk_queue {
    pthread_mutex_t lock;
    pthread_cond_t nonempty;
    /* A ring: head is the oldest item, and the next free place is head + count, modulo capacity. */
    size_t capacity, head, count;
    int32_t items[];
};

sdk_rc_t queue_init(sdk_queue_t **queue, size_t capacity)
{
    SIM_ENTER_OR_RETURN("queue_init");
    if (!queue || capacity == 0 || capacity > 4096)
        return SDK_RC_INVALID_ARG;
    sdk_queue_t *q = calloc(1, sizeof *q + capacity * sizeof(int32_t));
    if (!q)
        return SDK_RC_NO_MEMORY;
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    /* The wait is measured on the monotonic clock, so setting the wall clock cannot stretch or
       shorten it. queue_dequeue must build its deadline from the same clock. */
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_mutex_init(&q->lock, NULL);
    pthread_cond_init(&q->nonempty, &ca);
    pthread_condattr_destroy(&ca);
    q->capacity = capacity;
    *queue = q;
    return SDK_RC_OK;
}

/* Never waits for room, whatever wait_mode says: a full queue answers SDK_RC_FULL and keeps its
   contents. */
sdk_rc_t queue_enqueue(sdk_queue_t *q, int32_t value, int wait_mode)
{
    (void)wait_mode;
    SIM_ENTER_OR_RETURN("queue_enqueue");
    if (!q)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&q->lock);
    if (q->count == q->capacity) {
        pthread_mutex_unlock(&q->lock);
        return SDK_RC_FULL;
    }
    /* With capacity 4, head 3 and count 2, the value goes to (3 + 2) % 4 = 1. */
    q->items[(q->head + q->count) % q->capacity] = value;
    q->count++;
    pthread_cond_signal(&q->nonempty);
    pthread_mutex_unlock(&q->lock);
    return SDK_RC_OK;
}

sdk_rc_t queue_dequeue(sdk_queue_t *q, int32_t *value, int wait_mode, uint32_t timeout_us)
{
    (void)wait_mode;
    SIM_ENTER_OR_RETURN("queue_dequeue");
    if (!q || !value)
        return SDK_RC_INVALID_ARG;
    struct timespec deadline;
    sim_deadline(CLOCK_MONOTONIC, timeout_us, &deadline);
    pthread_mutex_lock(&q->lock);
    /* Loops because a wait can end with no item there: a spurious wake-up, or another consumer
       that was quicker. */
    while (q->count == 0) {
        /* The count is checked again after a timeout, so a value that arrived at the deadline is
           returned rather than reported as SDK_RC_TIMEOUT. */
        if (pthread_cond_timedwait(&q->nonempty, &q->lock, &deadline) == ETIMEDOUT && q->count == 0) {
            pthread_mutex_unlock(&q->lock);
            return SDK_RC_TIMEOUT;
        }
    }
    *value = q->items[q->head];
    q->head = (q->head + 1) % q->capacity;
    q->count--;
    pthread_mutex_unlock(&q->lock);
    return SDK_RC_OK;
}

/* The caller must make sure that no thread is still using or waiting on the queue. Values left in
   it are discarded. */
sdk_rc_t queue_destroy(sdk_queue_t *q)
{
    SIM_ENTER_OR_RETURN("queue_destroy");
    if (!q)
        return SDK_RC_INVALID_ARG;
    pthread_cond_destroy(&q->nonempty);
    pthread_mutex_destroy(&q->lock);
    free(q);
    return SDK_RC_OK;
}
