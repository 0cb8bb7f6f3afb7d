/*
 * Runs a fixed pool of request nodes over one Unix stream socket and writes init, sign, verify and
 * certificate-change requests to it. A node is allocated, its id and index travel in a sign or
 * verify request, and the caller, who reads the responses from the socket, turns the two back into
 * user data and then frees the node. Pool, socket and free count live in the handle, while the
 * clock is shared by the whole process. Nothing here takes a lock, so calls on one handle have to
 * be serialised by the caller.
 */
#include "tsm_v2x_secif.h"

#include "qv2x_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

/* Indexes travel as 16 bits and fill the low half of a node id. With 65535 nodes the highest index
   is 65534. */
#define MAX_QUEUE 0xFFFF

struct secif_node {
    uint32_t id; /* generation << 16 | index; 0 when free */
    /* Survives release, so the next use of the slot gets a different id. */
    uint16_t gen;
    uint8_t sent;
    uint64_t since_ms; /* allocation, then request time */
    void *user_data;
};

struct tsm_secif {
    int sock;
    int queue_size;
    int threshold_ms;
    /* Kept in step by allocation and release only; the search for a free node looks at the ids
       instead. */
    int nfree;
    tsm_secif_alloc_fn alloc_fn;
    tsm_secif_free_fn free_fn;
    struct secif_node *nodes;
};

static uint64_t default_now_ms(void)
{
    return qv2x_monotonic_us() / 1000u;
}

static uint64_t (*now_ms)(void) = default_now_ms;

void tsm_v2x_secif_set_clock(uint64_t (*fn)(void))
{
    now_ms = fn ? fn : default_now_ms;
}

/* Writes the whole message or fails; a short write would break the stream. */
static int send_all(int fd, const void *a, size_t alen, const void *b, size_t blen)
{
    struct iovec iov[2] = {{(void *)a, alen}, {(void *)b, blen}};
    struct msghdr m = {.msg_iov = iov, .msg_iovlen = blen ? 2 : 1};
    size_t total = alen + blen, done = 0;
    while (done < total) {
        /* MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by
           default end the process. */
        ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += (size_t)n;
        /* advance the vectors past what went out */
        size_t k = (size_t)n;
        /* A send may stop inside either vector. With a 24-byte head, 100 bytes of data and 30
           bytes sent, the head is dropped, k falls to 6, and the data vector moves on by 6 with 94
           bytes left. */
        while (k && m.msg_iovlen) {
            if (k >= m.msg_iov[0].iov_len) {
                k -= m.msg_iov[0].iov_len;
                m.msg_iov++;
                m.msg_iovlen--;
            } else {
                m.msg_iov[0].iov_base = (char *)m.msg_iov[0].iov_base + k;
                m.msg_iov[0].iov_len -= k;
                k = 0;
            }
        }
    }
    return 0;
}

static void put32(uint8_t *p, uint32_t v)
{
    /* The fields are written into byte arrays with no alignment guarantee, so they are copied
       rather than stored through a cast pointer. */
    memcpy(p, &v, 4);
}

static void put16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, 2);
}

/* The handle is published only after the init request went out whole. The daemon's answer is not
   awaited; it arrives on the socket like the other responses. */
int tsm_v2x_secif_init(int queue_size, int threshold_ms, tsm_secif_alloc_fn alloc_fn, tsm_secif_free_fn free_fn,
                       const char *run_dir, void **handle)
{
    if (!handle)
        return -1;
    *handle = NULL;
    if (queue_size <= 0 || queue_size > MAX_QUEUE || threshold_ms <= 0 || !alloc_fn || !free_fn || !run_dir)
        return -1;
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (qv2x_unix_path(sa.sun_path, sizeof sa.sun_path, run_dir, TSM_SECIF_SOCK_NAME) != 0)
        return -1;
    struct tsm_secif *h = calloc(1, sizeof *h);
    if (!h)
        return -1;
    h->nodes = calloc((size_t)queue_size, sizeof *h->nodes);
    h->sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    /* The tests run left to right: connect needs a valid socket, and the peer can be checked only
       once connected. One cleanup serves every failure, because free accepts NULL and the socket
       is tested before closing. */
    if (!h->nodes || h->sock < 0 || connect(h->sock, (struct sockaddr *)&sa, sizeof sa) != 0 ||
        qv2x_sock_peer_is_self(h->sock) != 0) {
        if (h->sock >= 0)
            close(h->sock);
        free(h->nodes);
        free(h);
        return -1;
    }
    h->queue_size = queue_size;
    h->threshold_ms = threshold_ms;
    h->nfree = queue_size;
    h->alloc_fn = alloc_fn;
    h->free_fn = free_fn;

    uint8_t req[TSM_SECIF_HDR_LEN + 8];
    put32(req, TSM_SECIF_INIT_REQ);
    put32(req + 4, 8);
    put32(req + 8, (uint32_t)queue_size);
    put32(req + 12, (uint32_t)threshold_ms);
    if (send_all(h->sock, req, sizeof req, NULL, 0) != 0) {
        close(h->sock);
        free(h->nodes);
        free(h);
        return -1;
    }
    *handle = h;
    return 0;
}

int tsm_v2x_secif_getsock(void *handle)
{
    struct tsm_secif *h = handle;
    return h ? h->sock : -1;
}

/* The node must be in use: releasing a free one would push nfree above the real count, so callers
   test the id first. User data is NULL when its allocation failed. */
static void release(struct tsm_secif *h, struct secif_node *n)
{
    if (n->user_data)
        h->free_fn(n->user_data);
    n->user_data = NULL;
    n->id = 0;
    n->sent = 0;
    h->nfree++;
}

/* Gives back the nodes held longer than the threshold; 1 when one was freed. */
static int reclaim_expired(struct tsm_secif *h)
{
    uint64_t now = now_ms();
    int freed = 0;
    for (int i = 0; i < h->queue_size; i++) {
        struct secif_node *n = &h->nodes[i];
        /* The age must exceed the threshold: with 500 ms, a node stamped 1000 stays at 1500 and
           goes at 1501. Nodes whose request was never sent age too, from their allocation. The
           subtraction is unsigned, so a clock running backwards would make a node look expired. */
        if (n->id && now - n->since_ms > (uint64_t)h->threshold_ms) {
            release(h, n);
            freed = 1;
        }
    }
    return freed;
}

static struct secif_node *find_free(struct tsm_secif *h)
{
    for (int i = 0; i < h->queue_size; i++)
        if (!h->nodes[i].id)
            return &h->nodes[i];
    return NULL;
}

void *tsm_v2x_secif_allocnode(void *handle, uint16_t *idx)
{
    struct tsm_secif *h = handle;
    if (!h || !idx)
        return NULL;
    struct secif_node *n = find_free(h);
    /* Overdue nodes are reclaimed only when no slot is free; until then a late response still
       finds its user data. */
    if (!n && reclaim_expired(h))
        n = find_free(h);
    if (!n)
        return NULL;
    uint16_t i = (uint16_t)(n - h->nodes);
    /* Generation 0 is skipped, since node 0 would then get id 0, the mark of a free slot. Node 5
       has id 0x00010005 on its first use and 0x00020005 on its second, while its address stays the
       same. */
    if (++n->gen == 0)
        n->gen = 1;
    n->id = (uint32_t)n->gen << 16 | i;
    n->sent = 0;
    n->since_ms = now_ms();
    n->user_data = h->alloc_fn();
    h->nfree--;
    *idx = i;
    return n;
}

void *tsm_v2x_secif_node_userdata(void *node)
{
    return node ? ((struct secif_node *)node)->user_data : NULL;
}

uint32_t tsm_v2x_secif_node_id(void *node)
{
    return node ? ((struct secif_node *)node)->id : 0;
}

/* The node in use at idx, when node (if given) is that node. */
static struct secif_node *node_at(struct tsm_secif *h, const void *node, uint16_t idx)
{
    /* Also catches a NULL handle, which the sign and verify calls therefore report as a node
       error. */
    if (!h || idx >= h->queue_size)
        return NULL;
    struct secif_node *n = &h->nodes[idx];
    if (!n->id || (node && node != n))
        return NULL;
    return n;
}

/* Sends a request for node n: the fixed part req (header included) and then the data. */
static int send_node_request(struct tsm_secif *h, struct secif_node *n, const uint8_t *req, size_t req_len,
                             const uint8_t *data, uint32_t len)
{
    if (send_all(h->sock, req, req_len, data, len) != 0)
        return TSM_SECIF_E_SEND;
    /* The time-out restarts once the request is out. After a failed send the node stays taken with
       its old time, until it is freed or reclaimed. */
    n->sent = 1;
    n->since_ms = now_ms();
    return 0;
}

/* Header and the fields both data requests start with: psid, node id, node index. */
static void put_request_head(uint8_t *req, uint32_t type, uint32_t fixed_len, uint32_t len, uint32_t psid,
                             const struct secif_node *n, uint16_t idx)
{
    put32(req, type);
    /* The length leaves out the 8-byte header: signing 100 bytes gives 16 + 100 = 116. */
    put32(req + 4, fixed_len + len);
    put32(req + 8, psid);
    put32(req + 12, n->id);
    /* Bytes 18 and 19 are left to the caller: the signer for sign, zeros for verify. */
    put16(req + 16, idx);
}

int tsm_v2x_secif_sign_msg(void *handle, uint32_t psid, int unused1, int unused2, const int *signer,
                           const uint8_t *data, uint32_t len, void *node, uint16_t idx)
{
    (void)unused1;
    (void)unused2;
    struct tsm_secif *h = handle;
    struct secif_node *n = node_at(h, node, idx);
    if (!n)
        return TSM_SECIF_E_NODE;
    if (!signer || !data || len == 0 || len > TSM_SECIF_MAX_DATA)
        return TSM_SECIF_E_ARG;
    uint8_t req[TSM_SECIF_HDR_LEN + TSM_SECIF_SIGN_REQ_LEN];
    put_request_head(req, TSM_SECIF_SIGN_REQ, TSM_SECIF_SIGN_REQ_LEN, len, psid, n, idx);
    put16(req + 18, *signer ? 1 : 0);
    put32(req + 20, len);
    return send_node_request(h, n, req, sizeof req, data, len);
}

int tsm_v2x_secif_verify_msg(void *handle, uint32_t psid, const uint8_t *temp_id, int unused1, const uint32_t *unused2,
                             const uint8_t *data, uint32_t len, void *node, uint16_t idx)
{
    (void)unused1;
    (void)unused2;
    struct tsm_secif *h = handle;
    struct secif_node *n = node_at(h, node, idx);
    if (!n)
        return TSM_SECIF_E_NODE;
    if (!data || len == 0 || len > TSM_SECIF_MAX_DATA)
        return TSM_SECIF_E_ARG;
    uint8_t req[TSM_SECIF_HDR_LEN + TSM_SECIF_VERIFY_REQ_LEN];
    /* Clears the two unused bytes and the temp id, which is sent as zeros when none is given. */
    memset(req, 0, sizeof req);
    put_request_head(req, TSM_SECIF_VERIFY_REQ, TSM_SECIF_VERIFY_REQ_LEN, len, psid, n, idx);
    if (temp_id)
        memcpy(req + 20, temp_id, 8);
    put32(req + 28, len);
    return send_node_request(h, n, req, sizeof req, data, len);
}

int tsm_v2x_secif_getuserdata(void *handle, uint32_t node_id, uint16_t idx, void **ud)
{
    struct tsm_secif *h = handle;
    if (!ud)
        return -1;
    *ud = NULL;
    struct secif_node *n = node_at(h, NULL, idx);
    /* The id comparison turns away a response to an earlier use of the slot. The user data stays
       owned by the node. */
    if (!n || n->id != node_id)
        return -1;
    *ud = n->user_data;
    return 0;
}

void tsm_v2x_secif_freenode(void *handle, uint32_t node_id)
{
    struct tsm_secif *h = handle;
    /* The low half of the id is the slot, so 0x00020005 leads to node 5. Freeing the same id twice
       does nothing, as the slot is then free or carries another id. */
    struct secif_node *n = node_at(h, NULL, (uint16_t)(node_id & 0xFFFFu));
    if (n && n->id == node_id)
        release(h, n);
}

int tsm_v2x_secif_idchange_init(void *handle, uint32_t aid, int change)
{
    struct tsm_secif *h = handle;
    if (!h)
        return TSM_SECIF_E_ARG;
    uint8_t req[TSM_SECIF_HDR_LEN + 8];
    put32(req, TSM_SECIF_IDCHANGE_REQ);
    put32(req + 4, 8);
    put32(req + 8, aid);
    put32(req + 12, change ? 1u : 0u);
    return send_all(h->sock, req, sizeof req, NULL, 0) == 0 ? 0 : TSM_SECIF_E_SEND;
}

int tsm_v2x_secif_free_nodes(void *handle)
{
    struct tsm_secif *h = handle;
    return h ? h->nfree : 0;
}

void tsm_v2x_secif_deinit(void **handle)
{
    if (!handle || !*handle)
        return;
    struct tsm_secif *h = *handle;
    /* User data goes first, because release still needs the handle and its free function. */
    for (int i = 0; i < h->queue_size; i++)
        if (h->nodes[i].id)
            release(h, &h->nodes[i]);
    close(h->sock);
    free(h->nodes);
    free(h);
    *handle = NULL;
}
