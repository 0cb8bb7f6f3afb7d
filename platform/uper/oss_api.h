/* ASN.1 runtime context calls used at start-up and shutdown. */
#ifndef OSS_API_H
#define OSS_API_H

#ifdef __cplusplus
extern "C" {
#endif

struct ossGlobal;

/* Creates the UPER codec context in *world. 0, or a non-zero error code. */
int ossinit(struct ossGlobal **world);
/* Releases the context; *world becomes NULL. */
void ossterm(struct ossGlobal **world);

#ifdef __cplusplus
}
#endif

#endif
