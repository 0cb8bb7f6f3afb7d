#include "tsm_v2x_secif.h"

#include "qv2x_util.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

struct tsm_secif {
    int sock;
    int queue_size;
    int threshold_ms;
    tsm_secif_alloc_fn alloc_fn;
    tsm_secif_free_fn free_fn;
};

int tsm_v2x_secif_init(int queue_size, int threshold_ms, tsm_secif_alloc_fn alloc_fn, tsm_secif_free_fn free_fn,
                       const char *run_dir, void **handle)
{
    if (!handle)
        return -1;
    *handle = NULL;
    if (queue_size <= 0 || threshold_ms <= 0 || !alloc_fn || !free_fn || !run_dir)
        return -1;
    struct sockaddr_un sa = {.sun_family = AF_UNIX};
    if (qv2x_unix_path(sa.sun_path, sizeof sa.sun_path, run_dir, TSM_SECIF_SOCK_NAME) != 0)
        return -1;
    struct tsm_secif *h = calloc(1, sizeof *h);
    if (!h)
        return -1;
    h->sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (h->sock < 0 || connect(h->sock, (struct sockaddr *)&sa, sizeof sa) != 0 ||
        qv2x_sock_peer_is_self(h->sock) != 0) {
        if (h->sock >= 0)
            close(h->sock);
        free(h);
        return -1;
    }
    h->queue_size = queue_size;
    h->threshold_ms = threshold_ms;
    h->alloc_fn = alloc_fn;
    h->free_fn = free_fn;
    *handle = h;
    return 0;
}

int tsm_v2x_secif_getsock(void *handle)
{
    struct tsm_secif *h = handle;
    return h ? h->sock : -1;
}

void tsm_v2x_secif_deinit(void **handle)
{
    if (!handle || !*handle)
        return;
    struct tsm_secif *h = *handle;
    close(h->sock);
    free(h);
    *handle = NULL;
}
