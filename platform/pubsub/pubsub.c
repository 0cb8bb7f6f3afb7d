#include "pubsub.h"

#include "qv2x_util.h"

#include <nng/nng.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct pubsub {
    nng_socket sock;
};

static int make_url(char *url, size_t size, const char *run_dir, const char *addr)
{
    if (!run_dir || !addr || strncmp(addr, "ipc:", 4) != 0 || !addr[4] || strchr(addr + 4, '/'))
        return -1;
    int n = snprintf(url, size, "ipc://%s/%s", run_dir, addr + 4);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

/* Drops peers that do not run under our uid. */
static void check_peer(nng_pipe p, nng_pipe_ev ev, void *arg)
{
    (void)ev;
    (void)arg;
    uint64_t uid;
    if (nng_pipe_get_uint64(p, NNG_OPT_IPC_PEER_UID, &uid) != 0 || uid != (uint64_t)getuid())
        nng_pipe_close(p);
}

static int open_socket(void **out, const char *run_dir, const char *addr, int publisher)
{
    char url[160];
    if (!out || make_url(url, sizeof url, run_dir, addr) != 0)
        return -1;
    *out = NULL;
    struct pubsub *ps = calloc(1, sizeof *ps);
    if (!ps)
        return -1;
    int rv = publisher ? nng_pub0_open(&ps->sock) : nng_sub0_open(&ps->sock);
    if (rv == 0)
        rv = nng_pipe_notify(ps->sock, NNG_PIPE_EV_ADD_POST, check_peer, NULL);
    if (rv == 0)
        rv = publisher ? nng_listen(ps->sock, url, NULL, 0) : nng_dial(ps->sock, url, NULL, NNG_FLAG_NONBLOCK);
    if (rv != 0) {
        nng_close(ps->sock);
        free(ps);
        return -1;
    }
    *out = ps;
    return 0;
}

int create_subscriber(void **sub, const char *run_dir, const char *addr)
{
    return open_socket(sub, run_dir, addr, 0);
}

int create_publisher(void **pub, const char *run_dir, const char *addr)
{
    return open_socket(pub, run_dir, addr, 1);
}

int pubsub_getopt(void *sub, int level, int opt, int *val, int *len)
{
    struct pubsub *ps = sub;
    if (!ps || level != 0 || opt != PUBSUB_OPT_SOCKET || !val || !len || *len < (int)sizeof(int))
        return -1;
    *len = sizeof(int);
    return nng_socket_get_int(ps->sock, NNG_OPT_RECVFD, val) == 0 ? 0 : -1;
}

int pubsub_setopt(void *sub, int level, const void *opt, int len)
{
    struct pubsub *ps = sub;
    struct pubsub_topic_opt t;
    if (!ps || level != 0 || !opt || len != (int)sizeof t)
        return -1;
    memcpy(&t, opt, sizeof t);
    if (t.len < 1 || t.len > sizeof t.value)
        return -1;
    return nng_socket_set(ps->sock, NNG_OPT_SUB_SUBSCRIBE, &t.value, t.len) == 0 ? 0 : -1;
}

int pubsub_recv(void *sub, void *buf, int *len, int flags)
{
    (void)flags;
    struct pubsub *ps = sub;
    if (!ps || !buf || !len || *len <= 0)
        return -1;
    nng_msg *m;
    if (nng_recvmsg(ps->sock, &m, NNG_FLAG_NONBLOCK) != 0)
        return 0;
    size_t n = nng_msg_len(m);
    if (n > (size_t)*len)
        n = (size_t)*len;
    memcpy(buf, nng_msg_body(m), n);
    nng_msg_free(m);
    *len = (int)n;
    return (int)n;
}

int pubsub_send(void *pub, const void *buf, int len)
{
    struct pubsub *ps = pub;
    if (!ps || !buf || len <= 0 || len > PUBSUB_MAX_MSG)
        return -1;
    return nng_send(ps->sock, (void *)buf, (size_t)len, NNG_FLAG_NONBLOCK) == 0 ? 0 : -1;
}

void pubsub_close(void *sub)
{
    struct pubsub *ps = sub;
    if (!ps)
        return;
    nng_close(ps->sock);
    free(ps);
}
