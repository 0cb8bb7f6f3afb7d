/* Security-daemon interface: one connection to the security daemon with its pool of
 * request nodes.
 *
 * Transport: a SOCK_STREAM connection to "<run_dir>/" TSM_SECIF_SOCK_NAME, served by our own
 * uid. Every message, both ways, starts with the 8-byte header {u32 type, u32 length of the
 * rest}; integers in host byte order.
 *
 * Requests (ours):
 *   1 init:     u32 queue size, u32 threshold ms
 *   3 sign:     u32 psid, u32 node id, u16 node index, u16 signer (0 certificate, 1 digest),
 *               u32 data length, data
 *   5 verify:   u32 psid, u32 node id, u16 node index, u16 0, u8 temp id[8], u32 data length, data
 *   7 idchange: u32 aid, u32 change (1 change now, 0 prepare)
 * Responses (read by the caller from the socket, TSM_SECIF_RESP_HDR_LEN bytes then the data):
 *   u32 type (2 init, 4 sign, 6 verify), u32 length of the rest, i32 status, u32 psid,
 *   u32 node id, u16 node index, u16 0, u32 data length, data.
 *
 * A node is taken with tsm_v2x_secif_allocnode and given back with tsm_v2x_secif_freenode;
 * its user data is one block of the allocation function, freed with the node. A node whose
 * request has been unanswered for longer than the threshold is reclaimed when the pool is
 * otherwise empty; its id is then dead, so a late response no longer finds user data. */
#ifndef TSM_V2X_SECIF_H
#define TSM_V2X_SECIF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TSM_SECIF_SOCK_NAME "tsm_secd.sock"

enum tsm_secif_msg_type {
    TSM_SECIF_INIT_REQ = 1,
    TSM_SECIF_INIT_RESP = 2,
    TSM_SECIF_SIGN_REQ = 3,
    TSM_SECIF_SIGN_RESP = 4,
    TSM_SECIF_VERIFY_REQ = 5,
    TSM_SECIF_VERIFY_RESP = 6,
    TSM_SECIF_IDCHANGE_REQ = 7,
};

#define TSM_SECIF_HDR_LEN 8u
#define TSM_SECIF_RESP_HDR_LEN 28u
#define TSM_SECIF_SIGN_REQ_LEN 16u   /* fixed part after the header */
#define TSM_SECIF_VERIFY_REQ_LEN 24u /* fixed part after the header */
#define TSM_SECIF_MAX_DATA 8192u

/* Status codes of responses and calls */
#define TSM_SECIF_OK 0
#define TSM_SECIF_E_ARG (-1)
#define TSM_SECIF_E_SEND (-2)
#define TSM_SECIF_E_NODE (-3)
#define TSM_SECIF_E_FULL (-15)       /* no node or daemon busy */
#define TSM_SECIF_E_UNSECURED (-26)  /* verify: the frame carries no signature */
#define TSM_SECIF_E_IDCHANGE (-27)   /* sign: the pseudonym certificate must change */

/* Allocates one zero-filled per-message context (the node's user data). */
typedef void *(*tsm_secif_alloc_fn)(void);
typedef void (*tsm_secif_free_fn)(void *);

/* Connects to the security daemon in run_dir and sends the init request. queue_size: nodes in
 * flight; threshold_ms: time after which an unanswered request may be reclaimed. 0 or -1. */
int tsm_v2x_secif_init(int queue_size, int threshold_ms, tsm_secif_alloc_fn alloc_fn, tsm_secif_free_fn free_fn,
                       const char *run_dir, void **handle);
/* Socket to watch for responses, or -1. */
int tsm_v2x_secif_getsock(void *handle);
/* A free node with new user data and its index in *idx, or NULL (pool empty, no memory). A
 * node whose allocation failed is still handed out, with NULL user data. */
void *tsm_v2x_secif_allocnode(void *handle, uint16_t *idx);
/* User data of a node (NULL when none). */
void *tsm_v2x_secif_node_userdata(void *node);
/* Id of a node, as responses carry it. */
uint32_t tsm_v2x_secif_node_id(void *node);
/* Sends a sign request. *signer: 0 attach the certificate, 1 its digest. 0 when sent. */
int tsm_v2x_secif_sign_msg(void *handle, uint32_t psid, int unused1, int unused2, const int *signer,
                           const uint8_t *data, uint32_t len, void *node, uint16_t idx);
/* Sends a verify request for a received frame. 0 when sent. */
int tsm_v2x_secif_verify_msg(void *handle, uint32_t psid, const uint8_t *temp_id, int unused1, const uint32_t *unused2,
                             const uint8_t *data, uint32_t len, void *node, uint16_t idx);
/* User data of the node with this id and index, in *ud. 0, or -1 for no such node in use. */
int tsm_v2x_secif_getuserdata(void *handle, uint32_t node_id, uint16_t idx, void **ud);
/* Gives the node back and frees its user data. Unknown or dead ids are ignored. */
void tsm_v2x_secif_freenode(void *handle, uint32_t node_id);
/* Asks the daemon to change (1) or prepare (0) the pseudonym certificate of aid. 0 when sent. */
int tsm_v2x_secif_idchange_init(void *handle, uint32_t aid, int change);
/* Closes the connection, frees every node and sets *handle to NULL. */
void tsm_v2x_secif_deinit(void **handle);

/* Nodes free in the pool (for checks). */
int tsm_v2x_secif_free_nodes(void *handle);
/* Replaces the monotonic millisecond clock of the time-out (NULL restores it; for tests). */
void tsm_v2x_secif_set_clock(uint64_t (*now_ms)(void));

#ifdef __cplusplus
}
#endif

#endif
