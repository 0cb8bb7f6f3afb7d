/* Path-history and path-prediction library: start-up and shutdown calls; the
 * compute calls join with the position subscribers. */
#ifndef TESMAR_PHPP_H
#define TESMAR_PHPP_H

#ifdef __cplusplus
extern "C" {
#endif

void tesmar_ph_init(void *block);
void tesmar_ph_deinit(void *block);
void tesmar_pp_init(void *pp_state);
void tesmar_pp_deinit(void *pp_state);

#ifdef __cplusplus
}
#endif

#endif
