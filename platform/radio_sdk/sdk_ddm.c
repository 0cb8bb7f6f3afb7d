/* Simulated device management: device state, GPIO, PPS validity, TSF and its lock notifications. */
#include "sdk_internal.h"

#include <pthread.h>
#include <stdatomic.h>
#include <string.h>

/* Keeps a simulated device's state, GPIO modes, PPS flag and TSF clock in static variables guarded
   by ddm_lock. The ddm_ calls accept only the address of the single static instance as service
   handle, while the simradio_ and sim_ functions take no handle and act on the same state. TSF
   time is computed on demand from a base value and a monotonic reference, so no timer runs. Lock
   changes pass through a small ring to a notification thread, which starts when a handler is
   registered and is joined on unregister or reset. */
struct ddm_service {
    int unused;
};

#define DDM_GPIO_PORTS 8
#define DDM_GPIO_PINS 32
#define DDM_NOTIFY_RING 16

static struct ddm_service ddm_instance;

static pthread_mutex_t ddm_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ddm_cond = PTHREAD_COND_INITIALIZER;
static ddm_state_t ddm_device_state = DDM_STATE_READY;
static uint32_t ddm_gpio[DDM_GPIO_PORTS][DDM_GPIO_PINS];
static int ddm_pps_valid;
static ddm_tsf_lock_status_t ddm_lock_status = DDM_TSF_LOCK_LOSS;
/* TSF = ddm_tsf_base + (monotonic now - ddm_mono_base); free running from 0 until set. */
static int64_t ddm_tsf_base;
/* Negative means no reference has been taken yet; the first TSF read then captures one, so the
   count starts at that read. */
static int64_t ddm_mono_base = -1;
static int ddm_tsf_held; /* the TSF stands at ddm_tsf_base */

static ddm_time_sync_handler_t ddm_handler;
static pthread_t ddm_notify_thread;
static int ddm_notify_running;
static int ddm_notify_stop;
/* FIFO ring: the oldest entry is at ddm_pending_head and ddm_pending_count entries follow it,
   wrapping at the end. */
static ddm_tsf_lock_status_t ddm_pending[DDM_NOTIFY_RING];
static size_t ddm_pending_head, ddm_pending_count;

/* Call with ddm_lock held, since it may write ddm_mono_base. The result can be negative, for
   instance after a negative shift or shortly after a small TSF was set; the public readers clamp
   that to 0. */
static int64_t ddm_tsf_locked_now(void)
{
    if (ddm_tsf_held)
        return ddm_tsf_base;
    int64_t mono = (int64_t)sim_mono_us();
    if (ddm_mono_base < 0)
        ddm_mono_base = mono;
    return ddm_tsf_base + (mono - ddm_mono_base);
}

uint64_t sim_tsf_now_us(void)
{
    pthread_mutex_lock(&ddm_lock);
    int64_t t = ddm_tsf_locked_now();
    pthread_mutex_unlock(&ddm_lock);
    return t < 0 ? 0 : (uint64_t)t;
}

/* Called with ddm_lock held. */
static void ddm_queue_notification(ddm_tsf_lock_status_t status)
{
    /* When the ring is full the new status is lost and the queued ones are kept. */
    if (ddm_pending_count == DDM_NOTIFY_RING) {
        SIM_LOG(LOG_CORE_WARNING, "notification ring full, lock status %u dropped", status);
        return;
    }
    /* With head 14 and count 3 the new entry goes to slot 17 % 16 = 1. */
    ddm_pending[(ddm_pending_head + ddm_pending_count) % DDM_NOTIFY_RING] = status;
    ddm_pending_count++;
    pthread_cond_broadcast(&ddm_cond);
}

static void *ddm_notify_main(void *arg)
{
    (void)arg;
    pthread_mutex_lock(&ddm_lock);
    for (;;) {
        /* The loop rechecks both conditions because a wait can wake spuriously. */
        while (!ddm_notify_stop && ddm_pending_count == 0)
            pthread_cond_wait(&ddm_cond, &ddm_lock);
        /* Stop is tested before the ring is read, so entries still queued at that point are not
           delivered. */
        if (ddm_notify_stop)
            break;
        ddm_tsf_lock_status_t status = ddm_pending[ddm_pending_head];
        ddm_pending_head = (ddm_pending_head + 1) % DDM_NOTIFY_RING;
        ddm_pending_count--;
        ddm_time_sync_handler_t handler = ddm_handler;
        /* The handler runs without ddm_lock, so it can call functions here that take this
           non-recursive mutex, such as ddm_tsf_get. The status and handler were copied beforehand
           because both may change once the lock is released. */
        pthread_mutex_unlock(&ddm_lock);
        if (handler)
            handler(NULL, status);
        pthread_mutex_lock(&ddm_lock);
    }
    pthread_mutex_unlock(&ddm_lock);
    return NULL;
}

sdk_rc_t ddm_service_get(const void *attr, ddm_service_t **service)
{
    (void)attr;
    SIM_ENTER_OR_RETURN("ddm_service_get");
    if (!service)
        return SDK_RC_INVALID_ARG;
    *service = &ddm_instance;
    return SDK_RC_OK;
}

sdk_rc_t ddm_state_get(ddm_service_t *service, ddm_state_t *state)
{
    SIM_ENTER_OR_RETURN("ddm_state_get");
    if (service != &ddm_instance || !state)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&ddm_lock);
    *state = ddm_device_state;
    pthread_mutex_unlock(&ddm_lock);
    return SDK_RC_OK;
}

void simradio_device_state_set(ddm_state_t state)
{
    pthread_mutex_lock(&ddm_lock);
    ddm_device_state = state;
    pthread_mutex_unlock(&ddm_lock);
}

sdk_rc_t ddm_gpio_mode_get(ddm_service_t *service, uint32_t port, uint32_t pin, uint32_t *mode)
{
    SIM_ENTER_OR_RETURN("ddm_gpio_mode_get");
    if (service != &ddm_instance || !mode || port >= DDM_GPIO_PORTS || pin >= DDM_GPIO_PINS)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&ddm_lock);
    *mode = ddm_gpio[port][pin];
    pthread_mutex_unlock(&ddm_lock);
    return SDK_RC_OK;
}

sdk_rc_t ddm_gpio_mode_set(ddm_service_t *service, uint32_t port, uint32_t pin, uint32_t mode)
{
    SIM_ENTER_OR_RETURN("ddm_gpio_mode_set");
    /* The range is checked here as well because simradio_gpio_mode_preset ignores a bad port or
       pin without reporting it. */
    if (service != &ddm_instance || port >= DDM_GPIO_PORTS || pin >= DDM_GPIO_PINS)
        return SDK_RC_INVALID_ARG;
    simradio_gpio_mode_preset(port, pin, mode);
    return SDK_RC_OK;
}

void simradio_gpio_mode_preset(uint32_t port, uint32_t pin, uint32_t mode)
{
    if (port >= DDM_GPIO_PORTS || pin >= DDM_GPIO_PINS)
        return;
    pthread_mutex_lock(&ddm_lock);
    ddm_gpio[port][pin] = mode;
    pthread_mutex_unlock(&ddm_lock);
}

sdk_rc_t ddm_pps_validity_set(ddm_service_t *service, int valid)
{
    SIM_ENTER_OR_RETURN("ddm_pps_validity_set");
    if (service != &ddm_instance)
        return SDK_RC_INVALID_ARG;
    /* Clearing validity changes only the flag: the lock status stays as it was and nothing is
       queued. */
    pthread_mutex_lock(&ddm_lock);
    ddm_pps_valid = valid ? 1 : 0;
    /* A locked TSF stays locked; otherwise the DSP confirms the PPS. */
    if (valid && ddm_lock_status != DDM_TSF_LOCK_TSF_SET) {
        ddm_lock_status = DDM_TSF_LOCK_PPS_SET;
        ddm_queue_notification(DDM_TSF_LOCK_PPS_SET);
    }
    pthread_mutex_unlock(&ddm_lock);
    return SDK_RC_OK;
}

int simradio_pps_validity(void)
{
    pthread_mutex_lock(&ddm_lock);
    int v = ddm_pps_valid;
    pthread_mutex_unlock(&ddm_lock);
    return v;
}

sdk_rc_t ddm_tsf_set(ddm_service_t *service, uint64_t tsf_us)
{
    SIM_ENTER_OR_RETURN("ddm_tsf_set");
    /* The base is stored signed, so values above INT64_MAX are refused. */
    if (service != &ddm_instance || tsf_us > (uint64_t)INT64_MAX)
        return SDK_RC_INVALID_ARG;
    /* The new value takes effect at the next PPS edge, the next whole UTC second. */
    uint64_t utc = sim_utc_us_since_2004();
    /* Ranges from 1 to 1000000: at 250000 us into a second it is 750000, and exactly on an edge it
       is a full second. */
    uint64_t to_edge = 1000000u - utc % 1000000u;
    pthread_mutex_lock(&ddm_lock);
    ddm_tsf_base = (int64_t)tsf_us;
    /* The reference lies in the future, so a running TSF reads below tsf_us until the edge and
       equals it there. With 750000 us to go, setting 5000000 reads 4250000 at first. Status and
       notification do not wait for the edge. */
    ddm_mono_base = (int64_t)(sim_mono_us() + to_edge);
    ddm_lock_status = DDM_TSF_LOCK_TSF_SET;
    ddm_queue_notification(DDM_TSF_LOCK_TSF_SET);
    pthread_mutex_unlock(&ddm_lock);
    return SDK_RC_OK;
}

sdk_rc_t ddm_tsf_get(ddm_service_t *service, uint64_t *tsf_us, uint32_t *reserved, ddm_tsf_lock_status_t *lock_status)
{
    SIM_ENTER_OR_RETURN("ddm_tsf_get");
    if (service != &ddm_instance || !tsf_us)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&ddm_lock);
    /* Time and lock status are read under one lock hold, so they belong to the same moment. */
    int64_t t = ddm_tsf_locked_now();
    if (lock_status)
        *lock_status = ddm_lock_status;
    pthread_mutex_unlock(&ddm_lock);
    *tsf_us = t < 0 ? 0 : (uint64_t)t;
    if (reserved)
        *reserved = 0;
    return SDK_RC_OK;
}

void simradio_tsf_lock_notify(ddm_tsf_lock_status_t status)
{
    pthread_mutex_lock(&ddm_lock);
    /* Higher status values still reach the handler but leave the status reported by ddm_tsf_get
       unchanged. */
    if (status <= DDM_TSF_LOCK_TSF_SET)
        ddm_lock_status = status;
    ddm_queue_notification(status);
    pthread_mutex_unlock(&ddm_lock);
}

sdk_rc_t ddm_time_sync_status_change_notify_register(ddm_service_t *service, ddm_time_sync_handler_t handler)
{
    SIM_ENTER_OR_RETURN("ddm_time_sync_status_change_notify_register");
    if (service != &ddm_instance || !handler)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&ddm_lock);
    /* Only one handler can be registered; a second call fails even with the same function. */
    if (ddm_handler) {
        pthread_mutex_unlock(&ddm_lock);
        return SDK_RC_EXISTS;
    }
    ddm_handler = handler;
    if (!ddm_notify_running) {
        ddm_notify_stop = 0;
        /* Drops statuses queued while no thread was running, so a new handler does not receive old
           events. The head may stay where it is, since slots are counted from it. */
        ddm_pending_count = 0;
        if (pthread_create(&ddm_notify_thread, NULL, ddm_notify_main, NULL) != 0) {
            /* Undo the registration so that a later attempt is not refused with SDK_RC_EXISTS. */
            ddm_handler = NULL;
            pthread_mutex_unlock(&ddm_lock);
            return SDK_RC_ERROR;
        }
        ddm_notify_running = 1;
    }
    pthread_mutex_unlock(&ddm_lock);
    return SDK_RC_OK;
}

sdk_rc_t ddm_time_sync_status_change_notify_unregister(ddm_service_t *service, ddm_time_sync_handler_t handler)
{
    SIM_ENTER_OR_RETURN("ddm_time_sync_status_change_notify_unregister");
    if (service != &ddm_instance)
        return SDK_RC_INVALID_ARG;
    pthread_mutex_lock(&ddm_lock);
    if (!ddm_handler || ddm_handler != handler) {
        pthread_mutex_unlock(&ddm_lock);
        return SDK_RC_NOT_FOUND;
    }
    ddm_handler = NULL;
    int join = ddm_notify_running;
    ddm_notify_stop = 1;
    ddm_notify_running = 0;
    pthread_cond_broadcast(&ddm_cond);
    /* Release the lock before joining: the thread needs it to leave its wait and exit, so joining
       with it held would deadlock. The join also waits for a handler call in progress to finish. */
    pthread_mutex_unlock(&ddm_lock);
    if (join)
        pthread_join(ddm_notify_thread, NULL);
    return SDK_RC_OK;
}

void simradio_tsf_shift(int64_t us)
{
    pthread_mutex_lock(&ddm_lock);
    /* Moving the base works both while the TSF runs and while it is held. */
    ddm_tsf_base += us;
    pthread_mutex_unlock(&ddm_lock);
}

void simradio_tsf_hold(int on)
{
    pthread_mutex_lock(&ddm_lock);
    if (on && !ddm_tsf_held) {
        /* Read the time before setting ddm_tsf_held, otherwise the old base would be returned
           instead of the current time. Holding twice has no further effect. */
        ddm_tsf_base = ddm_tsf_locked_now();
        ddm_tsf_held = 1;
    } else if (!on && ddm_tsf_held) {
        ddm_tsf_held = 0;
        /* A new reference makes the TSF continue from the held value: held at 5000 for two
           seconds, it resumes at 5000, not 2005000. */
        ddm_mono_base = (int64_t)sim_mono_us();
    }
    pthread_mutex_unlock(&ddm_lock);
}

void sim_ddm_reset(void)
{
    pthread_mutex_lock(&ddm_lock);
    int join = ddm_notify_running;
    ddm_handler = NULL;
    ddm_notify_stop = 1;
    ddm_notify_running = 0;
    pthread_cond_broadcast(&ddm_cond);
    pthread_mutex_unlock(&ddm_lock);
    if (join)
        pthread_join(ddm_notify_thread, NULL);
    /* State is reset only after the join, so a handler that was still running cannot alter the
       fresh values. */
    pthread_mutex_lock(&ddm_lock);
    ddm_device_state = DDM_STATE_READY;
    memset(ddm_gpio, 0, sizeof ddm_gpio);
    ddm_pps_valid = 0;
    ddm_lock_status = DDM_TSF_LOCK_LOSS;
    ddm_tsf_base = 0;
    ddm_mono_base = -1;
    ddm_tsf_held = 0;
    pthread_mutex_unlock(&ddm_lock);
}
