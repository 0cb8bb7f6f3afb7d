/* Network-layer daemon link: registrations, received frames into reception, the start of
 * transmission once the TX registrations are accepted. */
#ifndef FACILITY_DSMP_H
#define FACILITY_DSMP_H

#ifdef __cplusplus
extern "C" {
#endif

struct bsmd_ctx;

/* Connects and registers the AIDs; 0, or -1 (the connection is closed again). */
int facility_dsmp_register(struct bsmd_ctx *ctx);
/* Read handler of the connection (user: the bsmd_ctx). */
void dsmp_sock_recv(int sock, void *eloop_data, void *user);
void dsmp_tx_register_cb(void *ctx, int result);

#ifdef __cplusplus
}
#endif

#endif
