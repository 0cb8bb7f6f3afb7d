/* Parses arbitrary bytes as a configuration file against a table of every type. A parse that
 * succeeds leaves every value inside its key's range or at its default, every text terminated and
 * every address a dotted IPv4 text. */
#define _GNU_SOURCE /* memfd_create */
#include "conffile.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

struct rec {
    int32_t i;
    uint32_t u;
    double d;
    char *t;
    char *a;
    uint32_t aid;
};

static const struct conf_key table[] = {
    CONF_KEY("I", CONF_TYPE_INT, offsetof(struct rec, i), 1, -5, 5, 0, NULL),
    CONF_KEY("U", CONF_TYPE_UINT, offsetof(struct rec, u), 1, 0, 4000000000.0, 0, NULL),
    CONF_KEY("D", CONF_TYPE_REAL, offsetof(struct rec, d), -100, -32.8, 32.8, 0, NULL),
    CONF_KEY("T", CONF_TYPE_TEXT, offsetof(struct rec, t), 0, 0, 0, 0, "x"),
    CONF_KEY("A", CONF_TYPE_IPV4, offsetof(struct rec, a), 0, 0, 0, 0, NULL),
    CONF_KEY("AID", CONF_TYPE_AID, offsetof(struct rec, aid), 4026531839.0, 0, 4026531839.0, 0, NULL),
    CONF_KEY_END,
};

int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    int fd = memfd_create("conf", MFD_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != (ssize_t)size) {
        if (fd >= 0)
            close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    struct rec r;
    memset(&r, 0xA5, sizeof r);
    for (int flags = 0; flags <= CONFFILE_STRICT; flags++) {
        memset(&r, 0xA5, sizeof r);
        r.t = r.a = NULL;
        int rc = conffile_parse(path, table, &r, flags);
        if (r.t)
            (void)strlen(r.t);
        if (rc == CONFFILE_OK) {
            struct in_addr addr;
            if (r.i < -5 || r.i > 5 || r.u > 4000000000u || !((r.d >= -32.8 && r.d <= 32.8) || r.d == -100) ||
                r.aid > 4026531839u || !r.t || (r.a && inet_pton(AF_INET, r.a, &addr) != 1))
                __builtin_trap();
        }
        conffile_free(table, &r);
    }
    close(fd);
    return 0;
}
