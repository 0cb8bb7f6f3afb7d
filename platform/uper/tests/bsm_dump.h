/* Field-by-field text of a BSM MessageFrame, for comparison with the Erlang/OTP codec. */
#ifndef V2X_UPER_TESTS_BSM_DUMP_H
#define V2X_UPER_TESTS_BSM_DUMP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the text of a MessageFrame (asn1c value) into buf; its length, or -1 when the frame
 * is not a BSM or the text does not fit. */
int bsm_dump(const void *frame, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
