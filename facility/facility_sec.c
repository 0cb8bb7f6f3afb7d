/*
 * Opens one connection to the security daemon for signing and one for verification, each with its
 * own queue and threshold settings, and has the event loop watch both sockets. The handles live in
 * the bsmd_ctx from init until deinit.
 */
#include "bsmd.h"
#include "eloop.h"
#include "qv2x_log.h"
#include "tsm_v2x_secif.h"

#include <stdlib.h>
#include <unistd.h>

static void sec_daemon_recv(int sock, void *eloop_data, void *user)
{
    (void)eloop_data;
    (void)user;
    char buf[3000];
    if (read(sock, buf, sizeof buf) <= 0) {
        qv2x_logmsg(LOG_SECURITY, 3, "security daemon closed the connection\n");
        eloop_unregister_read_sock(sock);
    }
}

static int open_connection(struct bsmd_ctx *ctx, int queue, int threshold_ms, void **handle)
{
    if (tsm_v2x_secif_init(queue, threshold_ms, facility_calloc, free, ctx->run_dir, handle) != 0)
        return -1;
    /* A socket that cannot be watched makes the new connection useless, so it is closed here
       before the failure is returned. */
    if (eloop_register_read_sock(tsm_v2x_secif_getsock(*handle), sec_daemon_recv, NULL, ctx) != 0) {
        tsm_v2x_secif_deinit(handle);
        return -1;
    }
    return 0;
}

int facility_sec_init(struct bsmd_ctx *ctx)
{
    const struct facility_config *cfg = ctx->config;
    if (open_connection(ctx, cfg->Signing_Queue, cfg->Signing_ThresholdinMs, &ctx->sec_sign_handle) != 0)
        return -1;
    return open_connection(ctx, cfg->Verification_Queue, cfg->Verification_ThresholdinMs, &ctx->sec_verify_handle);
}

static void close_connection(void **handle)
{
    /* A handle still NULL was not opened, which lets deinit run after a partial init. */
    if (!*handle)
        return;
    /* The socket number comes from the handle, so this has to precede the deinit. */
    eloop_unregister_read_sock(tsm_v2x_secif_getsock(*handle));
    tsm_v2x_secif_deinit(handle);
}

void facility_sec_deinit(struct bsmd_ctx *ctx)
{
    close_connection(&ctx->sec_verify_handle);
    close_connection(&ctx->sec_sign_handle);
}
