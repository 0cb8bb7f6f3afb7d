/* Channels, sending and the receive thread. */
#include "radio_internal.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Keeps the context's ring of channels, each with up to two radio sockets, and moves packets both
   ways. Allocation builds a channel and links it under its v2xid; update, close and send look it
   up by that id and report an unknown one. Receiving does not use the ring: radio_rx_thread reads
   the context's own receive socket and passes packets to the registered callback until stop is
   set. The ring head must already be initialised, which open does, before a channel call walks it. */
#define RX_BUFFER_SIZE 2048
#define RX_WAIT_MS 200

/* Steps back from the embedded link to the channel around it. It must not be given the ring head,
   which lies in the context and has no channel around it. */
static qv2x_radio_channel_t *channel_of(struct qv2x_list *l)
{
    return (qv2x_radio_channel_t *)((char *)l - offsetof(qv2x_radio_channel_t, link));
}

/* Walks until it is back at the head. An empty ring points at itself, so the loop body does not
   run and the answer is NULL. */
static qv2x_radio_channel_t *channel_find(qv2x_radio_ctx_t *ctx, uint32_t v2xid)
{
    for (struct qv2x_list *l = ctx->channels.next; l != &ctx->channels; l = l->next)
        if (channel_of(l)->v2xid == v2xid)
            return channel_of(l);
    return NULL;
}

/* The head is a node too, so removing the first, last or sole channel needs no special case. The
   sockets and the memory are left to the caller. */
static void channel_unlink(qv2x_radio_channel_t *ch)
{
    ch->link.prev->next = ch->link.next;
    ch->link.next->prev = ch->link.prev;
}

static cv2x_socket_policy_t policy_of(const qv2x_channel_params_t *p)
{
    return (cv2x_socket_policy_t){.priority = p->sps_policy_byte,
                                  .interval_ms = p->sps_policy_value1,
                                  .size_bytes = p->sps_policy_value2};
}

int qv2x_radio_allocate_channel(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_t *params)
{
    if (!ctx || !params)
        return QV2X_RADIO_EINVAL;
    if (channel_find(ctx, params->v2xid))
        return QV2X_RADIO_EEXIST;
    qv2x_radio_channel_t *ch = qv2x_radio_calloc(1, sizeof *ch);
    if (!ch) {
        fprintf(stderr, "Memory allocation failed for SPS/event socket\n");
        return QV2X_RADIO_ENOMEM;
    }
    ch->v2xid = params->v2xid;
    /* Eight steps per configured unit: a setting of 20 becomes 160. */
    const int16_t power = (int16_t)(ctx->TXPowerDBM * 8);
    static const uint8_t broadcast[4] = {0xff, 0xff, 0xff, 0x00};
    /* The source id stays all ones until qv2x_radio_interface_change_mac writes a drawn one into
       the channel. */
    memset(ch->sps_params.src_l2id, 0xff, sizeof ch->sps_params.src_l2id);
    memcpy(ch->sps_params.dst_l2id, broadcast, sizeof broadcast);
    ch->sps_params.tx_power[0] = ch->sps_params.tx_power[1] = power;
    memset(ch->adhoc_params.src_l2id, 0xff, sizeof ch->adhoc_params.src_l2id);
    memcpy(ch->adhoc_params.dst_l2id, broadcast, sizeof broadcast);
    ch->adhoc_params.tx_power[0] = ch->adhoc_params.tx_power[1] = power;
    ch->socket_config.mode = 2;
    ch->socket_config.family_id = (uint32_t)ctx->V2XFamilyID;

    sdk_rc_t rc;
    /* A reservation needs both values: with 100 and 0 the channel gets an event socket only, and
       sps_socket stays NULL from the zeroed allocation. */
    if (params->sps_policy_value1 != 0 && params->sps_policy_value2 != 0) {
        rc = cv2x_socket_create(ctx->cv2x_service, CV2X_SOCKET_TYPE_SPS, &ch->socket_config, &ch->sps_socket);
        if (rc == SDK_RC_OK) {
            const cv2x_socket_policy_t policy = policy_of(params);
            rc = cv2x_socket_policy_set(ch->sps_socket, &policy);
        } else {
            /* Lets the cleanup below tell a failed create from a failed policy: only in the second
               case is there a socket to delete. */
            ch->sps_socket = NULL;
        }
        if (rc != SDK_RC_OK) {
            fprintf(stderr, "cv2x_sps_socket_create failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
            if (ch->sps_socket)
                cv2x_socket_delete(ch->sps_socket);
            free(ch);
            return QV2X_RADIO_ESDK;
        }
    }
    rc = cv2x_socket_create(ctx->cv2x_service, CV2X_SOCKET_TYPE_EVENT, &ch->socket_config, &ch->event_socket);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "cv2x_socket_create failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
        if (ch->sps_socket)
            cv2x_socket_delete(ch->sps_socket);
        free(ch);
        return QV2X_RADIO_ESDK;
    }
    /* Linked at the tail, and only once the sockets exist, so the failure paths above can free the
       channel without unlinking it and a lookup cannot find a half-built one. */
    ch->link.next = &ctx->channels;
    ch->link.prev = ctx->channels.prev;
    ctx->channels.prev->next = &ch->link;
    ctx->channels.prev = &ch->link;
    return QV2X_RADIO_OK;
}

int qv2x_radio_allocate_channel_v2(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_t *params)
{
    return qv2x_radio_allocate_channel(ctx, params);
}

int qv2x_radio_allocate_channel_v3(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_ext_t *params)
{
    if (!params)
        return qv2x_radio_allocate_channel(ctx, NULL);
    qv2x_channel_params_t p;
    /* Four fields are copied one by one, so any other field must read as zero rather than as stack
       contents. */
    memset(&p, 0, sizeof p);
    p.sps_policy_byte = params->params.sps_policy_byte;
    p.sps_policy_value1 = params->params.sps_policy_value1;
    p.sps_policy_value2 = params->params.sps_policy_value2;
    p.v2xid = params->params.v2xid;
    return qv2x_radio_allocate_channel(ctx, &p);
}

/* Changes the policy of the existing SPS socket in place. Zero values get no special treatment
   here, unlike in allocation, and no socket is created or deleted. */
int qv2x_radio_update_channel(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_t *params)
{
    if (!ctx || !params)
        return QV2X_RADIO_EINVAL;
    qv2x_radio_channel_t *ch = channel_find(ctx, params->v2xid);
    if (!ch) {
        fprintf(stderr, "Cannot update the channel as v2xid: %04X is not already registered/allocated\n",
                params->v2xid);
        return QV2X_RADIO_ENOENT;
    }
    /* A channel without a reservation has no SPS socket: the SDK refuses the null socket. */
    const cv2x_socket_policy_t policy = policy_of(params);
    sdk_rc_t rc = cv2x_socket_policy_set(ch->sps_socket, &policy);
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "cv2x_socket_policy_set failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
        return QV2X_RADIO_ESDK;
    }
    return QV2X_RADIO_OK;
}

int qv2x_radio_update_channel_v2(qv2x_radio_ctx_t *ctx, const qv2x_channel_params_ext_t *params)
{
    return qv2x_radio_update_channel(ctx, params ? &params->params : NULL);
}

int qv2x_radio_close_channel(qv2x_radio_ctx_t *ctx, uint32_t v2xid)
{
    if (!ctx)
        return QV2X_RADIO_EINVAL;
    qv2x_radio_channel_t *ch = channel_find(ctx, v2xid);
    if (!ch)
        return QV2X_RADIO_ENOENT;
    if (ch->sps_socket)
        cv2x_socket_delete(ch->sps_socket);
    if (ch->event_socket)
        cv2x_socket_delete(ch->event_socket);
    channel_unlink(ch);
    free(ch);
    return QV2X_RADIO_OK;
}

int qv2x_radiointerface_cv2x_write(qv2x_radio_ctx_t *ctx, const qv2x_tx_packet_t *packet)
{
    if (!ctx || !packet)
        return QV2X_RADIO_EINVAL;
    /* Checked before the lookup, so a radio that is not ready answers ENOTREADY even for an
       unknown v2xid. */
    if (!cv2x_tx_is_ready()) {
        fprintf(stderr, "CV2X not ready\n");
        return QV2X_RADIO_ENOTREADY;
    }
    const uint32_t v2xid = packet->v2xid;
    qv2x_radio_channel_t *ch = channel_find(ctx, v2xid);
    if (!ch) {
        fprintf(stderr, "SPS/event socket for v2xid : 0x%04X is not registered already\n", v2xid);
        return QV2X_RADIO_ENOENT;
    }
    const uint32_t dst = packet->dst_l2id;
    const uint8_t *data = packet->data;
    const uint32_t length = packet->length;
    sdk_rc_t rc;
    /* The packet's flag alone picks the path; each path has its own socket, destination and
       counter. */
    if (packet->adhoc) {
        /* Copied in host byte order: on a little-endian machine 0x00FFFFFF is stored as ff ff ff
           00, the same bytes as the broadcast set at allocation. */
        memcpy(ch->adhoc_params.dst_l2id, &dst, sizeof dst);
        /* Advanced before the send, so a failed send uses up a number as well. */
        ch->adhoc_params.counter++;
        rc = cv2x_adhoc_send(ch->event_socket, data, length, packet->adhoc_byte, &ch->adhoc_params);
    } else {
        memcpy(ch->sps_params.dst_l2id, &dst, sizeof dst);
        ch->sps_params.counter++;
        rc = cv2x_sps_send(ch->sps_socket, data, length, &ch->sps_params);
    }
    if (rc != SDK_RC_OK) {
        fprintf(stderr, "cv2x_send failed with rc: %d [%s]\n", rc, atlk_rc_to_str(rc));
        return QV2X_RADIO_ESDK;
    }
    return QV2X_RADIO_OK;
}

/* Levels come in 1/8 dB and go out in hundredths of a dB, truncated toward zero; beyond
 * +-327.67 dB they stop at the ends of the 16-bit range. */
static int16_t level_cdb(int16_t eighths)
{
    /* One step is 12.5 hundredths: -5 gives -62.5 and returns -62, while 2622 gives 32775 and
       returns 32767. */
    double cdb = (double)eighths * 0.125 * 100.0;
    /* The limits come before the cast because converting a double outside the range of int16_t is
       undefined. */
    if (cdb > INT16_MAX)
        return INT16_MAX;
    if (cdb < INT16_MIN)
        return INT16_MIN;
    return (int16_t)cdb;
}

void *radio_rx_thread(void *arg)
{
    qv2x_radio_ctx_t *ctx = arg;
    if (!ctx || atomic_load(&ctx->stop))
        return NULL;
    /* One buffer on this thread's stack serves every packet. The indication points into it, so a
       callback must copy what it wants to keep before it returns. */
    uint8_t buffer[RX_BUFFER_SIZE];
    cv2x_rx_metadata_t meta;
    qv2x_rx_indication_t ind;
    do {
        /* Capacity going in, received size coming out: it must be set again each round, or a short
           packet would shrink the room for the next. */
        size_t length = sizeof buffer;
        /* A bounded wait: close ends this thread even if the radio cannot delete the socket. */
        sdk_rc_t rc = cv2x_receive(ctx->rx_socket, buffer, &length, &meta, RX_WAIT_MS);
        /* Tested before the result, so the error from a socket deleted by close is not logged and
           a packet arriving after the stop is dropped. */
        if (atomic_load(&ctx->stop))
            break;
        /* In a do-while loop, continue goes to the condition, so stop is tested again here too. */
        if (rc == SDK_RC_TIMEOUT)
            continue;
        if (rc != SDK_RC_OK) {
            fprintf(stderr, "failed to receive from radio RC: %s\n", atlk_rc_to_str(rc));
            /* A radio that keeps failing must not turn this thread into a busy loop. */
            struct timespec pause = {.tv_sec = 0, .tv_nsec = 10 * 1000000L};
            nanosleep(&pause, NULL);
            continue;
        }
        memset(&ind, 0, sizeof ind);
        ind.rx_meta_word16 = meta.src_l2id;
        ind.rx_meta_word20 = meta.dst_l2id;
        /* Keeps the low eight bits: a counter of 256 is reported as 0. */
        ind.rx_meta_byte12 = (uint8_t)(meta.counter & 0xff);
        ind.rx_level_a_cdb = level_cdb(meta.level_a);
        ind.rx_level_b_cdb = level_cdb(meta.level_b);
        ind.length = (uint32_t)length;
        ind.data = buffer;
        /* Loaded once, so that an unregister between the test and the call cannot turn it into a
           call through NULL. */
        qv2x_rx_cb_t cb = atomic_load(&ctx->rx_cb);
        if (cb)
            cb(ctx->user_arg, 0, &ind);
    } while (!atomic_load(&ctx->stop));
    return NULL;
}

int qv2x_radio_interface_read(qv2x_radio_ctx_t *ctx, ...)
{
    (void)ctx;
    return QV2X_RADIO_ENOTSUP;
}

int qv2x_radio_interface_read_v2(qv2x_radio_ctx_t *ctx, ...)
{
    (void)ctx;
    return QV2X_RADIO_ENOTSUP;
}

int qv2x_radio_get_descriptor(qv2x_radio_ctx_t *ctx, ...)
{
    (void)ctx;
    return QV2X_RADIO_ENOTSUP;
}

int qv2x_radio_get_descriptor_v2(qv2x_radio_ctx_t *ctx, ...)
{
    (void)ctx;
    return QV2X_RADIO_ENOTSUP;
}

/* Stores nothing and answers a literal 1. The receive callback is the one given to open, so this
   does not bring it back after an unregister. */
int qv2x_radio_register_rx_v2(qv2x_radio_ctx_t *ctx, ...)
{
    (void)ctx;
    return 1;
}

/* Does not wait for the receive thread: a callback already loaded there may still run after this
   returns, so its user argument must stay valid. Reception itself goes on and packets are
   discarded. */
void qv2x_radio_unregister_rx_cb(qv2x_radio_ctx_t *ctx)
{
    if (ctx)
        atomic_store(&ctx->rx_cb, (qv2x_rx_cb_t)NULL);
}
