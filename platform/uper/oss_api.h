/*
 * ASN.1 runtime calls of the facility daemon, over the asn1c-generated CSAE 53 codec.
 *
 * One context (OssGlobal, owned by the caller) per user; every call takes it. PDU numbers come
 * from the control table given to ossinit: with `varna`, PDU 1 is MessageFrame. Values are the
 * asn1c structures (OPTIONAL member = non-NULL pointer); memory from ossGetInitializedMemory
 * hung into a value is released with it by ossFreePDU.
 *
 * A decoded value lives in an arena of its context: the context that decoded it frees it, before
 * ossterm. Its parts may be changed in place or replaced by blocks of ossGetInitializedMemory of
 * the same context, never freed or reallocated one by one. In steady state decoding, encoding and
 * freeing take nothing from the heap.
 *
 * Encoding checks every constraint first; decoding accepts only one complete value that fills
 * the input exactly and satisfies every constraint.
 */
#ifndef V2X_PLATFORM_UPER_OSS_API_H
#define V2X_PLATFORM_UPER_OSS_API_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encoding rules (ossSetEncodingRules). Only unaligned PER is provided. */
#define OSS_PER_UNALIGNED 2

/* Results (0 = success). */
#define OSSUPER_OK 0
#define OSSUPER_E_ARG 1          /* null or inconsistent argument */
#define OSSUPER_E_PDU 2          /* PDU number not in the control table */
#define OSSUPER_E_RULES 3        /* encoding rules not supported */
#define OSSUPER_E_CONSTRAINT 4   /* value violates a constraint */
#define OSSUPER_E_ENCODE 5       /* encoder failed */
#define OSSUPER_E_SPACE 6        /* output buffer too small */
#define OSSUPER_E_DECODE 7       /* malformed encoding */
#define OSSUPER_E_TRUNCATED 8    /* encoding ends before the value does */
#define OSSUPER_E_TRAILING 9     /* bytes after a complete value */
#define OSSUPER_E_MEMORY 10      /* out of memory */
#define OSSUPER_E_PRINT 11       /* printed text did not fit */
#define OSSUPER_E_INIT 12        /* context not initialised */

/* Control table: the PDUs of one generated codec, numbered from 1. */
struct asn_TYPE_descriptor_s;
typedef struct OssCtlTbl {
    const char *name;
    int pdu_count;
    struct asn_TYPE_descriptor_s *const *pdus; /* pdus[n - 1] is PDU n */
} OssCtlTbl;

/* The CSAE 53-2020 message set; PDU 1 = MessageFrame. */
extern const OssCtlTbl varna;
#define MessageFrame_PDU 1

typedef struct ossGlobal {
    void *priv; /* set by ossinit, released by ossterm */
} OssGlobal;

typedef struct {
    long length;           /* encode: room in value (in), encoding length (out) */
    unsigned char *value;  /* encode: caller buffer, or NULL to have one allocated (ossFreeBuf) */
} OssBuf;

int ossinit(OssGlobal *world, const void *ctl_tbl);
void ossterm(OssGlobal *world);

int ossSetEncodingRules(OssGlobal *world, int rules);
int ossGetEncodingRules(OssGlobal *world);
int ossSetFlags(OssGlobal *world, unsigned long flags);
unsigned long ossGetFlags(OssGlobal *world);
int ossSetDebugFlags(OssGlobal *world, unsigned long flags);
unsigned long ossGetDebugFlags(OssGlobal *world);

/* Encodes the value of PDU pdunum. On success output->length is the encoding's length. */
int ossEncode(OssGlobal *world, int pdunum, void *input, OssBuf *output);

/* Decodes input into a new value (*output must be NULL). *pdunum names the PDU to decode.
 * On success the whole input is consumed: input->value advances by input->length, which
 * becomes 0. On failure *output stays NULL and input is unchanged. */
int ossDecode(OssGlobal *world, int *pdunum, OssBuf *input, void **output);

/* Frees a value made by ossDecode or built by the caller from ossGetInitializedMemory blocks. */
int ossFreePDU(OssGlobal *world, int pdunum, void *data);

/* Frees an encoding buffer that ossEncode allocated. */
void ossFreeBuf(OssGlobal *world, void *buf);

/* Prints the value as text into buf (NUL-terminated). *buflen: size of buf in, printed length
 * out. When the text does not fit, buf holds its truncated start and OSSUPER_E_PRINT is returned. */
int ossPrintPDUToBuffer(OssGlobal *world, int pdunum, void *data, char *buf, long *buflen);

/* Text of the last failure of this context ("" when none). */
char *ossGetErrMsg(OssGlobal *world);

/* Zero-filled memory that becomes part of a value and is freed with it. NULL on failure. */
void *ossGetInitializedMemory(OssGlobal *world, long size);

#ifdef __cplusplus
}
#endif

#endif
