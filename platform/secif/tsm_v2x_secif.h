/* Security-daemon interface. Start-up and shutdown calls; the signing and
 * verification calls join when the security-daemon client is built. */
#ifndef TSM_V2X_SECIF_H
#define TSM_V2X_SECIF_H

#ifdef __cplusplus
extern "C" {
#endif

#define TSM_SECIF_SOCK_NAME "tsm_secd.sock"

/* Allocates one zero-filled per-message context (the node's user data). */
typedef void *(*tsm_secif_alloc_fn)(void);
typedef void (*tsm_secif_free_fn)(void *);

/* Connects to the security daemon in run_dir. queue_size: nodes in flight;
 * threshold_ms: time after which an unanswered request is given up. 0 or -1. */
int tsm_v2x_secif_init(int queue_size, int threshold_ms, tsm_secif_alloc_fn alloc_fn, tsm_secif_free_fn free_fn,
                       const char *run_dir, void **handle);
/* Socket to watch for responses, or -1. */
int tsm_v2x_secif_getsock(void *handle);
/* Closes the connection and sets *handle to NULL. */
void tsm_v2x_secif_deinit(void **handle);

#ifdef __cplusplus
}
#endif

#endif
