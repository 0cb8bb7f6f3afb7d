/* Random bytes for the layer-2 id change. */
#include "radio_internal.h"

#include <errno.h>
#include <sys/random.h>

/* Fills the whole buffer or returns -1; a short getrandom result moves p on, and a call
   interrupted by a signal is repeated. */
int radio_rand_bytes(void *buf, size_t len)
{
    unsigned char *p = buf;
    while (len > 0) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        len -= (size_t)n;
    }
    return 0;
}
