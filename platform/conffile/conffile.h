/* Key-table driven reader of "Key = value" configuration files.
 *
 * A table of struct conf_key rows (ended by a row whose name is NULL) says which
 * keys exist, their type, where each value goes in the caller's record, its
 * default and its range. conffile_parse() first gives every key its default,
 * then applies the file. Text values are allocated and must be released with
 * conffile_free(), also after a failed parse.
 *
 * File syntax:
 *   - one "Key = value" per line; blanks around key and value are ignored;
 *   - a line whose first non-blank character is '#' is a comment, and so is the
 *     rest of a line from a '#' that follows a blank ("Key = 5   # note");
 *   - a value may be written in double quotes to keep blanks or '#' in it;
 *   - integers, unsigned values and AIDs are decimal or 0x-hexadecimal;
 *     reals use strtod syntax (finite only); address texts are dotted IPv4.
 * A value that is malformed or outside [min, max] fails the parse and the error
 * text (conffile_last_error) names the key. Defaults are never range-checked:
 * a default outside its range is how a table marks a key as "not configured".
 */
#ifndef CONFFILE_H
#define CONFFILE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum conf_type {
    CONF_TYPE_INT = 0,   /* int32_t */
    CONF_TYPE_UINT = 1,  /* uint32_t */
    CONF_TYPE_REAL = 2,  /* double */
    CONF_TYPE_TEXT = 3,  /* char *, allocated by the reader */
    CONF_TYPE_IPV4 = 4,  /* char *, dotted IPv4 text, allocated by the reader */
    CONF_TYPE_AID = 5,   /* uint32_t application identifier */
};

/* One key. The constant words keep the row layout the daemon's tables use. */
struct conf_key {
    const char *name;     /* NULL ends the table */
    uint32_t type;        /* enum conf_type */
    uint32_t zero0[2];    /* 0 */
    uint32_t offset;      /* position of the field in the record */
    int32_t unset[2];     /* -1 */
    int32_t zero1;        /* 0 */
    double def;           /* default of a numeric key */
    double min;           /* range of a numeric key, inclusive */
    double max;
    double aux;           /* carried for the table's owner; the reader ignores it */
    const char *def_text; /* default of a text key; NULL = no default */
    uint32_t zero2;       /* 0 */
};

/* Row initialiser: CONF_KEY("Name", CONF_TYPE_INT, offsetof(rec, Name), def, min, max, aux, NULL) */
#define CONF_KEY(name_, type_, offset_, def_, min_, max_, aux_, def_text_)                                   \
    { (name_), (type_), {0, 0}, (uint32_t)(offset_), {-1, -1}, 0, (def_), (min_), (max_), (aux_), (def_text_), 0 }
#define CONF_KEY_END { NULL, 0, {0, 0}, 0, {-1, -1}, 0, 0.0, 0.0, 0.0, 0.0, NULL, 0 }

/* conffile_parse flags */
#define CONFFILE_STRICT 1 /* unknown keys and keys given twice fail the parse */
#define CONFFILE_CHECKED 2 /* the file is opened where checked (checked_file.h): a link of this user
                            * or root followed, its folders and itself closed to others, no FIFO
                            * waited on */

/* Results (0 = record filled) */
#define CONFFILE_OK 0
#define CONFFILE_E_ARG (-1)     /* NULL argument or bad table row */
#define CONFFILE_E_OPEN (-2)    /* file cannot be opened or read */
#define CONFFILE_E_SYNTAX (-3)  /* line without '=', empty key, unterminated quote, line too long */
#define CONFFILE_E_VALUE (-4)   /* malformed value */
#define CONFFILE_E_RANGE (-5)   /* value outside the key's range */
#define CONFFILE_E_UNKNOWN (-6) /* key not in the table (strict) */
#define CONFFILE_E_DUP (-7)     /* key given twice (strict) */
#define CONFFILE_E_NOMEM (-8)

/* The record's text fields are overwritten without being freed: release a filled
 * record with conffile_free before parsing into it again. */
int conffile_parse(const char *path, const struct conf_key *table, void *record, int flags);

/* Frees every text field of the record and sets it to NULL. Safe to call twice. */
void conffile_free(const struct conf_key *table, void *record);

/* Text of the last failure of conffile_parse in this thread ("" after success),
 * e.g. "cfg.conf:12: TxPower: 40 outside 0 to 33". */
const char *conffile_last_error(void);

#ifdef __cplusplus
}
#endif

#endif
