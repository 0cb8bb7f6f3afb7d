/* Publish/subscribe client. An address "ipc:NAME" is the Unix seqpacket socket
 * "<run_dir>/NAME"; publishers run under our own uid (peers of another uid are
 * dropped, and a subscriber connects only to a socket file of that uid, not through
 * a link). A message starts with its topic value, which subscriptions match. */
#ifndef PUBSUB_H
#define PUBSUB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PUBSUB_MAX_MSG 128

/* The qv2x_log module of its log lines. */
#define PUBSUB_LOG_MODULE 32

/* pubsub_getopt options (level 0) */
#define PUBSUB_OPT_SOCKET 1 /* int: descriptor that is readable while messages wait */

/* pubsub_setopt option (level 0, 8 bytes): subscribe to messages starting with the
 * len first bytes of value (host order). */
struct pubsub_topic_opt {
    uint8_t len; /* 1 to 4 */
    uint8_t pad[3];
    uint32_t value;
};

/* 0 and *sub set, or -1. Connecting goes on in the background until a publisher is there.
 * A run folder too long for the address or a publisher's private name (below) is refused at
 * both ends alike: -1, errno ENAMETOOLONG and a log line. */
int create_subscriber(void **sub, const char *run_dir, const char *addr);
int pubsub_getopt(void *sub, int level, int opt, int *val, int *len);
int pubsub_setopt(void *sub, int level, const void *opt, int len);
/* Bytes of one message copied to buf (at most *len, *len updated), or <= 0 when none. */
int pubsub_recv(void *sub, void *buf, int *len, int flags);
void pubsub_close(void *sub);

/* Publisher side, for the radio side and for tests. A send first takes in the subscribers
 * that connected since the last one, then hands the message to each (0 even with none).
 * create_publisher refuses an address taken by a live publisher or by anything but a stale
 * socket file; it binds first under a private name ".<8 hex digits>" in run_dir, which must
 * fit a socket address as well. */
int create_publisher(void **pub, const char *run_dir, const char *addr);
int pubsub_send(void *pub, const void *buf, int len);

#ifdef __cplusplus
}
#endif

#endif
