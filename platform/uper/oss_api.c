/* ASN.1 runtime calls over asn1c's unaligned-PER codec. */
#include "oss_api.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asn_application.h"
#include "constraints.h"
#include "per_decoder.h"
#include "per_encoder.h"
#include "uper_arena.h"

/* Longer messages are cut to 255 characters and the terminator. */
#define ERRMSG_SIZE 256
/* Idle arenas are kept so that the next decodes need not build new ones. */
#define IDLE_ARENAS_KEPT 2

/* The arena that holds one decoded value (value NULL: idle). */
struct value_arena {
    struct value_arena *next;
    /* Owns the memory of the decoded value, so resetting or deleting it ends the value as a whole. */
    uper_arena *arena;
    void *value;
    unsigned long blocks_seen; /* blocks handed out by ossGetInitializedMemory before the decode */
};

struct oss_ctx {
    /* Borrowed from the caller and not freed here; it has to outlive the context. */
    const OssCtlTbl *tbl;
    int rules;
    unsigned long flags;
    unsigned long debug_flags;
    /* Idle arenas and those holding a value share this list, newest first. */
    struct value_arena *arenas;
    uper_arena *scratch; /* what an encoding needs for the time of the call */
    /* Only ever counts up. Compared with an arena's blocks_seen, it tells whether a block was
       handed out after that decode. */
    unsigned long blocks; /* handed out by ossGetInitializedMemory */
    char errmsg[ERRMSG_SIZE];
};

static struct oss_ctx *ctx_of(OssGlobal *world)
{
    /* A world that never went through ossinit must have priv set to NULL, otherwise a stray
       pointer would be taken for a context. */
    return world ? (struct oss_ctx *)world->priv : NULL;
}

static int fail(struct oss_ctx *c, int code, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Hands the code back so that callers can store the text and return in one statement. */
static int fail(struct oss_ctx *c, int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(c->errmsg, sizeof(c->errmsg), fmt, ap);
    va_end(ap);
    return code;
}

static asn_TYPE_descriptor_t *pdu_type(struct oss_ctx *c, int pdunum)
{
    /* PDU numbers start at 1: number 1 is entry 0 of the table. */
    if (pdunum < 1 || pdunum > c->tbl->pdu_count)
        return NULL;
    return c->tbl->pdus[pdunum - 1];
}

/* Does not unlink the entry; callers take it off the list or read its next pointer beforehand. */
static void drop_arena(struct value_arena *va)
{
    uper_arena_delete(va->arena);
    free(va);
}

/* An idle arena for a new value, made when every arena holds one. */
static struct value_arena *idle_arena(struct oss_ctx *c)
{
    /* The arena still counts as idle when returned. It becomes taken only when ossDecode sets its
       value, so a failed decode leaves it available. */
    for (struct value_arena *va = c->arenas; va; va = va->next)
        if (!va->value)
            return va;
    struct value_arena *va = calloc(1, sizeof(*va));
    if (!va)
        return NULL;
    va->arena = uper_arena_new();
    if (!va->arena) {
        free(va);
        return NULL;
    }
    va->next = c->arenas;
    c->arenas = va;
    return va;
}

/* The arena holding a decoded value; NULL for a value the caller built. */
static struct value_arena *arena_of(struct oss_ctx *c, const void *value)
{
    /* Matches only the top-level pointer that ossDecode returned. NULL would match an idle arena,
       so callers rule it out first. */
    for (struct value_arena *va = c->arenas; va; va = va->next)
        if (va->value == value)
            return va;
    return NULL;
}

/* Empties the arena of a freed value; more than a few idle arenas are given back. */
static void release_arena(struct oss_ctx *c, struct value_arena *done)
{
    uper_arena_reset(done->arena);
    done->value = NULL;
    int idle = 0;
    /* Walking by the address of the link lets the head be unlinked like any other entry. With two
       idle arenas already kept, the third in list order is deleted. That may be the one just
       released, so callers must not touch it afterwards. */
    for (struct value_arena **at = &c->arenas; *at;) {
        struct value_arena *va = *at;
        if (!va->value && ++idle > IDLE_ARENAS_KEPT) {
            *at = va->next;
            drop_arena(va);
            continue;
        }
        at = &va->next;
    }
}

int ossinit(OssGlobal *world, const void *ctl_tbl)
{
    const OssCtlTbl *tbl = ctl_tbl;
    if (!world || !tbl || tbl->pdu_count < 1 || !tbl->pdus)
        return OSSUPER_E_ARG;
    struct oss_ctx *c = calloc(1, sizeof(*c));
    if (!c)
        return OSSUPER_E_MEMORY;
    c->scratch = uper_arena_new();
    if (!c->scratch) {
        free(c);
        return OSSUPER_E_MEMORY;
    }
    c->tbl = tbl;
    c->rules = OSS_PER_UNALIGNED;
    /* Set last, so a failed start leaves the world as it was. Such a failure has only its code, as
       there is no context to hold a text. */
    world->priv = c;
    return OSSUPER_OK;
}

void ossterm(OssGlobal *world)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c)
        return;
    /* Decoded values that were not freed end here with their arenas. Buffers allocated by
       ossEncode are separate and still need ossFreeBuf. */
    for (struct value_arena *va = c->arenas, *next; va; va = next) {
        next = va->next;
        drop_arena(va);
    }
    uper_arena_delete(c->scratch);
    free(c);
    world->priv = NULL;
}

int ossSetEncodingRules(OssGlobal *world, int rules)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c)
        return OSSUPER_E_INIT;
    if (rules != OSS_PER_UNALIGNED)
        return fail(c, OSSUPER_E_RULES, "encoding rules %d not supported (unaligned PER only)", rules);
    c->rules = rules;
    return OSSUPER_OK;
}

int ossGetEncodingRules(OssGlobal *world)
{
    struct oss_ctx *c = ctx_of(world);
    return c ? c->rules : -1;
}

/* Flags only tune the original runtime's behaviour; the checks here are always on. */
int ossSetFlags(OssGlobal *world, unsigned long flags)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c)
        return OSSUPER_E_INIT;
    c->flags = flags;
    return OSSUPER_OK;
}

unsigned long ossGetFlags(OssGlobal *world)
{
    struct oss_ctx *c = ctx_of(world);
    return c ? c->flags : 0;
}

int ossSetDebugFlags(OssGlobal *world, unsigned long flags)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c)
        return OSSUPER_E_INIT;
    c->debug_flags = flags;
    return OSSUPER_OK;
}

unsigned long ossGetDebugFlags(OssGlobal *world)
{
    struct oss_ctx *c = ctx_of(world);
    return c ? c->debug_flags : 0;
}

static int check_value(struct oss_ctx *c, asn_TYPE_descriptor_t *td, const void *value)
{
    char why[160];
    size_t why_len = sizeof(why);
    /* Keeps the text a valid string even if the checker writes nothing into it. */
    why[0] = '\0';
    if (asn_check_constraints(td, value, why, &why_len) != 0) {
        /* asn1c's text ends with " (file:line)"; keep only the reason */
        char *at = strstr(why, " (");
        if (at)
            *at = '\0';
        return fail(c, OSSUPER_E_CONSTRAINT, "%s: constraint violated: %s", td->name, why);
    }
    return OSSUPER_OK;
}

struct out_buf {
    unsigned char *buf;
    size_t size;
    /* Never above size, so the room left, size - used, cannot wrap. */
    size_t used;
    int grow;     /* allocated by us: realloc when full */
    /* Tells a full caller buffer from a real encoding error, since the encoder sees the same -1
       for both. */
    int overflow;
};

static int put_bytes(const void *data, size_t size, void *key)
{
    struct out_buf *o = key;
    if (size > o->size - o->used) {
        if (!o->grow) {
            o->overflow = 1;
            return -1;
        }
        /* Capacity starts at 64 and doubles until the piece fits: with 60 bytes used and 10 to
           add, 64 leaves only 4, so it becomes 128. The SIZE_MAX / 2 test stops the doubling
           before it wraps. */
        size_t want = o->size ? o->size : 64;
        while (want - o->used < size) {
            if (want > SIZE_MAX / 2)
                return -1;
            want *= 2;
        }
        /* The result goes to its own pointer first: when realloc fails the old block is still
           valid, and ossEncode must free it. */
        unsigned char *p = realloc(o->buf, want);
        if (!p)
            return -1;
        o->buf = p;
        o->size = want;
    }
    memcpy(o->buf + o->used, data, size);
    o->used += size;
    return 0;
}

int ossEncode(OssGlobal *world, int pdunum, void *input, OssBuf *output)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c)
        return OSSUPER_E_INIT;
    if (!input || !output)
        return fail(c, OSSUPER_E_ARG, "null value or output buffer");
    asn_TYPE_descriptor_t *td = pdu_type(c, pdunum);
    if (!td)
        return fail(c, OSSUPER_E_PDU, "PDU number %d not known", pdunum);
    /* A set value pointer means the caller's own buffer, with length as its capacity. With NULL
       the length is ignored and a buffer is allocated. */
    if (output->value && output->length <= 0)
        return fail(c, OSSUPER_E_SPACE, "output buffer of %ld bytes", output->length);

    /* Checked before encoding, so a value out of range is reported with its reason and no bytes
       are written. */
    int rc = check_value(c, td, input);
    if (rc)
        return rc;

    struct out_buf o = {
        .buf = output->value,
        .size = output->value ? (size_t)output->length : 0,
        .grow = output->value == NULL,
    };
    /* the encoder's own blocks live for the call only */
    uper_arena *prev = uper_arena_use(c->scratch);
    asn_enc_rval_t er = uper_encode(td, input, put_bytes, &o);
    /* The previous arena comes back before the scratch one is emptied, so the current arena is
       never one just reset. */
    uper_arena_use(prev);
    uper_arena_reset(c->scratch);
    /* output is still unchanged here, though a caller's buffer may already hold part of the
       encoding. */
    if (er.encoded < 0) {
        if (o.grow)
            free(o.buf);
        if (o.overflow)
            return fail(c, OSSUPER_E_SPACE, "%s: encoding does not fit in %ld bytes", td->name,
                        output->length);
        return fail(c, OSSUPER_E_ENCODE, "%s: cannot encode %s", td->name,
                    er.failed_type ? er.failed_type->name : "value");
    }
    /* The encoder counts in bits, so 0 means the value needed none and put_bytes has stored
       nothing. */
    if (er.encoded == 0) {
        /* A complete encoding has at least one octet. */
        unsigned char zero = 0;
        if (put_bytes(&zero, 1, &o) != 0) {
            if (o.grow)
                free(o.buf);
            return fail(c, OSSUPER_E_SPACE, "%s: no room for the encoding", td->name);
        }
    }
    output->value = o.buf;
    /* Taken from the bytes stored, as er.encoded is in bits. Length now means bytes used, so a
       caller who reuses its own buffer has to set the capacity again. */
    output->length = (long)o.used;
    c->errmsg[0] = '\0';
    return OSSUPER_OK;
}

int ossDecode(OssGlobal *world, int *pdunum, OssBuf *input, void **output)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c)
        return OSSUPER_E_INIT;
    /* *output must be NULL on entry, so a value still held is not overwritten and lost. */
    if (!pdunum || !input || !output || *output || !input->value || input->length <= 0)
        return fail(c, OSSUPER_E_ARG, "null argument, empty input or output already set");
    asn_TYPE_descriptor_t *td = pdu_type(c, *pdunum);
    if (!td)
        return fail(c, OSSUPER_E_PDU, "PDU number %d not known", *pdunum);

    struct value_arena *va = idle_arena(c);
    if (!va)
        return fail(c, OSSUPER_E_MEMORY, "out of memory");
    void *value = NULL;
    size_t size = (size_t)input->length;
    uper_arena *prev = uper_arena_use(va->arena);
    /* The previous arena is restored only after the checks below, which run in order: cut short,
       malformed, bytes left over. Constraints are tested last, on a value that used up the whole
       input. */
    asn_dec_rval_t rv = uper_decode_complete(NULL, td, &value, input->value, size);
    int rc = OSSUPER_OK;
    if (rv.code == RC_WMORE)
        rc = fail(c, OSSUPER_E_TRUNCATED, "%s: encoding ends early (%ld bytes)", td->name,
                  input->length);
    else if (rv.code != RC_OK)
        rc = fail(c, OSSUPER_E_DECODE, "%s: malformed encoding near byte %zu", td->name,
                  rv.consumed);
    else if (rv.consumed != size)
        rc = fail(c, OSSUPER_E_TRAILING, "%s: %zu bytes after the value (%zu used)", td->name,
                  size - rv.consumed, rv.consumed);
    else
        rc = check_value(c, td, value);
    uper_arena_use(prev);
    if (rc || !value) {
        /* every part of the value came from the arena */
        release_arena(c, va);
        return rc ? rc : fail(c, OSSUPER_E_DECODE, "%s: no value", td->name);
    }
    /* Marks the arena as taken. From here on ossFreePDU can find it by this pointer. */
    va->value = value;
    va->blocks_seen = c->blocks;
    /* All bytes were consumed, so the pointer moves to the end of the input and the length drops
       to 0. The pointer has to move first, while length still holds the count. A failed decode
       leaves both as they were. */
    input->value += input->length;
    input->length = 0;
    *output = value;
    c->errmsg[0] = '\0';
    return OSSUPER_OK;
}

int ossFreePDU(OssGlobal *world, int pdunum, void *data)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c)
        return OSSUPER_E_INIT;
    asn_TYPE_descriptor_t *td = pdu_type(c, pdunum);
    if (!td)
        return fail(c, OSSUPER_E_PDU, "PDU number %d not known", pdunum);
    if (!data)
        return OSSUPER_OK;
    struct value_arena *va = arena_of(c, data);
    /* Equal counts mean no block was handed out since the decode. If there were 3 then and one
       followed, 4 differs from 3 and the walk below runs. The count belongs to the context, so a
       block meant for another value triggers the walk too. */
    if (va && va->blocks_seen == c->blocks) {
        /* every part is the arena's: no walk needed */
        release_arena(c, va);
        return OSSUPER_OK;
    }
    /* the walk frees the blocks the caller may have hung into the value; the arena the rest */
    uper_arena *prev = uper_arena_use(va ? va->arena : NULL);
    ASN_STRUCT_FREE(*td, data);
    uper_arena_use(prev);
    /* Only after the walk, which still reads the value inside the arena. */
    if (va)
        release_arena(c, va);
    return OSSUPER_OK;
}

void ossFreeBuf(OssGlobal *world, void *buf)
{
    (void)world;
    /* Meant for buffers that ossEncode allocated. The world is not used, so this also works after
       ossterm. */
    free(buf);
}

int ossPrintPDUToBuffer(OssGlobal *world, int pdunum, void *data, char *buf, long *buflen)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c)
        return OSSUPER_E_INIT;
    if (!data || !buf || !buflen || *buflen <= 0)
        return fail(c, OSSUPER_E_ARG, "null value or empty text buffer");
    asn_TYPE_descriptor_t *td = pdu_type(c, pdunum);
    if (!td)
        return fail(c, OSSUPER_E_PDU, "PDU number %d not known", pdunum);

    char *text = NULL;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    if (!f)
        return fail(c, OSSUPER_E_MEMORY, "cannot open a text stream: %s", strerror(errno));
    int prc = asn_fprint(f, td, data);
    /* fclose comes first in the test because text and len are final only once the stream is
       closed, and it must be closed even when printing failed. */
    if (fclose(f) != 0 || prc != 0 || !text) {
        free(text);
        return fail(c, OSSUPER_E_PRINT, "%s: cannot print the value", td->name);
    }
    size_t room = (size_t)*buflen;
    int rc = OSSUPER_OK;
    /* One byte is kept for the terminator: with room for 10, a text of 10 characters is cut to 9
       and the call returns the print error, yet the buffer holds a usable string. */
    if (len >= room) {
        len = room - 1;
        rc = fail(c, OSSUPER_E_PRINT, "%s: printed text longer than %ld bytes", td->name, *buflen);
    }
    memcpy(buf, text, len);
    buf[len] = '\0';
    free(text);
    *buflen = (long)len;
    return rc;
}

/* The text lives in the context: a later failure overwrites it, a successful encode or decode
   empties it, and ossterm frees it. */
char *ossGetErrMsg(OssGlobal *world)
{
    static char none[] = "ASN.1 runtime not initialised";
    struct oss_ctx *c = ctx_of(world);
    return c ? c->errmsg : none;
}

/* Blocks come zeroed, so optional members, which asn1c keeps as pointers, start out absent. Only a
   successful allocation is counted. */
void *ossGetInitializedMemory(OssGlobal *world, long size)
{
    struct oss_ctx *c = ctx_of(world);
    if (!c || size <= 0)
        return NULL;
    /* asn1c frees members with free(), so values and their parts come from calloc */
    void *p = calloc(1, (size_t)size);
    if (!p)
        fail(c, OSSUPER_E_MEMORY, "out of memory (%ld bytes)", size);
    else
        c->blocks++;
    return p;
}
