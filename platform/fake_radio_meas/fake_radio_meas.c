/*
 * Publishes made-up radio measurements as raw messages of a fixed layout: fake_rm_start opens the
 * publisher, the typed senders build their bytes and pass them through fake_rm_send_raw, and
 * fake_rm_stop closes it.
 */
#include "fake_radio_meas.h"

#include "pubsub.h"

#include <stdlib.h>
#include <string.h>

struct fake_rm {
    void *pub;
};

struct fake_rm *fake_rm_start(const char *run_dir)
{
    struct fake_rm *f = calloc(1, sizeof *f);
    if (!f)
        return NULL;
    if (create_publisher(&f->pub, run_dir, "ipc:qv2x_radio_measurements") != 0) {
        free(f);
        return NULL;
    }
    return f;
}

void fake_rm_stop(struct fake_rm *f)
{
    if (!f)
        return;
    pubsub_close(f->pub);
    free(f);
}

int fake_rm_send_raw(struct fake_rm *f, const void *msg, int len)
{
    return f ? pubsub_send(f->pub, msg, len) : -1;
}

/* The topic fills the first 4 bytes (host order), as subscriptions match it. */
static void put_topic(uint8_t *msg, uint32_t topic)
{
    memcpy(msg, &topic, sizeof topic);
}

int fake_rm_send_cbr(struct fake_rm *f, float percent)
{
    /* Topic in bytes 0 to 3, the float in bytes 4 to 7. */
    uint8_t msg[8];
    put_topic(msg, FAKE_RM_TOPIC_CBR);
    memcpy(msg + 4, &percent, sizeof percent);
    return fake_rm_send_raw(f, msg, sizeof msg);
}

int fake_rm_send_grant(struct fake_rm *f, uint64_t wall_ns)
{
    /* Topic at 0 and the time at 16; the bytes between stay zero. */
    uint8_t msg[24] = {0};
    put_topic(msg, FAKE_RM_TOPIC_SPS_GRANT);
    memcpy(msg + 16, &wall_ns, sizeof wall_ns);
    return fake_rm_send_raw(f, msg, sizeof msg);
}
