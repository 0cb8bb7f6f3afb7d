/* Decoded BSMs into the records of the interop logs. */
#ifndef INTEROP_CONVERT_H
#define INTEROP_CONVERT_H

#include "bsmd.h"
#include "interop_text.h"

#ifdef __cplusplus
extern "C" {
#endif

struct BasicSafetyMessage;

/* The logger record of a BSM; the antenna offsets come from the configuration. */
void convert_oss_bsm_to_logger_bsm(const struct bsmd_ctx *ctx, struct logger_bsm *rec,
                                   const struct BasicSafetyMessage *bsm);
/* The BSM part of a text-log summary. */
void fill_interop_bsm_summary(struct interop_summary *s, const struct BasicSafetyMessage *bsm);

#ifdef __cplusplus
}
#endif

#endif
