/*
 * Reads "key = value" text into a caller's record, guided by a table that gives each key's name,
 * type, offset, limits and default. conffile_parse first writes the defaults, then takes the file
 * line by line: split_line cuts the line in place, the key is looked up in the table, and
 * apply_value checks and stores the value. The first error ends the parse and leaves its text in a
 * per-thread buffer. Text fields are heap copies owned by the record until conffile_free releases
 * them.
 */
#include "conffile.h"
#include "checked_file.h"

#include <unistd.h>

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define CONFFILE_MAX_LINE 4096
#define ERR_VALUE_SHOWN 48 /* characters of a bad value quoted in the error text */

/* One buffer per thread, so parses in different threads do not mix their messages. Longer messages
   are cut to 319 characters. */
static _Thread_local char last_error[320];

static int fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Stores the message and hands the code back, so that a caller can report and return in one
   statement. */
static int fail(int code, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(last_error, sizeof last_error, fmt, ap);
    va_end(ap);
    return code;
}

/* The pointer refers to the calling thread's buffer; its next conffile_parse clears or overwrites
   the text. */
const char *conffile_last_error(void)
{
    return last_error;
}

static bool is_text_type(uint32_t type)
{
    return type == CONF_TYPE_TEXT || type == CONF_TYPE_IPV4;
}

/* Copies bytes instead of writing through a cast pointer, so the offset needs no particular
   alignment. The field in the record must have exactly the size passed here. */
static void put_field(void *record, uint32_t offset, const void *value, size_t size)
{
    memcpy((char *)record + offset, value, size);
}

static char *get_text(const void *record, uint32_t offset)
{
    char *p;
    memcpy(&p, (const char *)record + offset, sizeof p);
    return p;
}

static void set_text(void *record, uint32_t offset, char *text)
{
    put_field(record, offset, &text, sizeof text);
}

/* The table must be the one the record was filled with, since it tells which offsets hold owned
   pointers. They are set to NULL afterwards, so a second call does no harm. */
void conffile_free(const struct conf_key *table, void *record)
{
    if (!table || !record)
        return;
    for (const struct conf_key *k = table; k->name; k++) {
        if (is_text_type(k->type)) {
            free(get_text(record, k->offset));
            set_text(record, k->offset, NULL);
        }
    }
}

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

/* Cuts the end in place and returns a pointer into the same buffer, so the result must not be
   freed and lives only as long as the line. */
static char *trim(char *s)
{
    while (is_blank(*s))
        s++;
    size_t n = strlen(s);
    while (n > 0 && (is_blank(s[n - 1]) || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return s;
}

/* Digits of an integer: "123" or "0x7b", no sign, nothing after. */
static bool parse_magnitude(const char *s, unsigned long long *out)
{
    int base = 10;
    /* Only the 0x prefix changes the base: "010" is ten, not octal eight. A bare "0x" leaves no
       digits and is refused below. */
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    const char *digits = base == 16 ? "0123456789abcdefABCDEF" : "0123456789";
    /* strtoull itself would accept leading white space and a sign, even turning "-1" into a huge
       value, so every character is checked first. */
    if (*s == '\0' || strspn(s, digits) != strlen(s))
        return false;
    errno = 0;
    char *end;
    *out = strtoull(s, &end, base);
    return errno == 0 && *end == '\0';
}

static bool parse_signed(const char *s, long long *out)
{
    bool neg = false;
    if (*s == '-' || *s == '+') {
        neg = *s == '-';
        s++;
    }
    unsigned long long m;
    /* Capping the magnitude at INT64_MAX keeps the negation from overflowing. The lowest 64-bit
       value is thereby refused, which is no loss as callers need 32 bits. */
    if (!parse_magnitude(s, &m) || m > (unsigned long long)INT64_MAX)
        return false;
    *out = neg ? -(long long)m : (long long)m;
    return true;
}

static bool parse_real(const char *s, double *out)
{
    if (*s == '\0' || is_blank(*s))
        return false;
    errno = 0;
    char *end;
    double v = strtod(s, &end);
    /* isfinite refuses "inf", "nan" and overflow. ERANGE with a tiny result means underflow, and
       that value is accepted as it is. */
    if (*end != '\0' || !isfinite(v) || (errno == ERANGE && fabs(v) > 1.0))
        return false;
    *out = v;
    return true;
}

/* Converts one value by its table type and stores it only after all checks pass, so a refused
   value leaves the field as it was. */
static int apply_value(const struct conf_key *k, const char *value, void *record, const char *where)
{
    char shown[ERR_VALUE_SHOWN + 4];
    /* Room for 48 characters, the three dots and the terminator: 52 bytes. */
    snprintf(shown, sizeof shown, "%.*s%s", ERR_VALUE_SHOWN, value, strlen(value) > ERR_VALUE_SHOWN ? "..." : "");

    switch (k->type) {
    case CONF_TYPE_TEXT:
    case CONF_TYPE_IPV4: {
        if (k->type == CONF_TYPE_IPV4) {
            struct in_addr a;
            if (inet_pton(AF_INET, value, &a) != 1)
                return fail(CONFFILE_E_VALUE, "%s: %s: '%s' is not an IPv4 address", where, k->name, shown);
        }
        char *copy = strdup(value);
        if (!copy)
            return fail(CONFFILE_E_NOMEM, "%s: %s: out of memory", where, k->name);
        /* The old text is freed only once the copy exists, so running out of memory leaves a valid
           pointer. It may be the default or the value of an earlier line with the same key. */
        free(get_text(record, k->offset));
        set_text(record, k->offset, copy);
        return CONFFILE_OK;
    }
    case CONF_TYPE_REAL: {
        double v;
        if (!parse_real(value, &v))
            return fail(CONFFILE_E_VALUE, "%s: %s: '%s' is not a number", where, k->name, shown);
        if (v < k->min || v > k->max)
            return fail(CONFFILE_E_RANGE, "%s: %s: %s outside %g to %g", where, k->name, shown, k->min, k->max);
        put_field(record, k->offset, &v, sizeof v);
        return CONFFILE_OK;
    }
    case CONF_TYPE_INT: {
        long long v;
        if (!parse_signed(value, &v))
            return fail(CONFFILE_E_VALUE, "%s: %s: '%s' is not an integer", where, k->name, shown);
        /* The 32-bit limits are tested first; within them the conversion to double is exact, so
           the comparison with the table's limits is too. */
        if (v < INT32_MIN || v > INT32_MAX || (double)v < k->min || (double)v > k->max)
            return fail(CONFFILE_E_RANGE, "%s: %s: %s outside %.0f to %.0f", where, k->name, shown, k->min, k->max);
        int32_t i = (int32_t)v;
        put_field(record, k->offset, &i, sizeof i);
        return CONFFILE_OK;
    }
    case CONF_TYPE_UINT:
    case CONF_TYPE_AID: {
        unsigned long long v;
        /* parse_magnitude takes no sign, so a plus is skipped here, while "-5" fails as a bad
           value rather than as out of range. */
        if (!parse_magnitude(value[0] == '+' ? value + 1 : value, &v))
            return fail(CONFFILE_E_VALUE, "%s: %s: '%s' is not an unsigned integer", where, k->name, shown);
        if (v > UINT32_MAX || (double)v < k->min || (double)v > k->max)
            return fail(CONFFILE_E_RANGE, "%s: %s: %s outside %.0f to %.0f", where, k->name, shown, k->min, k->max);
        uint32_t u = (uint32_t)v;
        put_field(record, k->offset, &u, sizeof u);
        return CONFFILE_OK;
    }
    default:
        return fail(CONFFILE_E_ARG, "%s: bad type %u in the key table", k->name, (unsigned)k->type);
    }
}

/* Overwrites text pointers without freeing them, so a record that already holds texts must go
   through conffile_free before it is parsed into again. Defaults are not checked against min and
   max. */
static int set_defaults(const struct conf_key *table, void *record)
{
    /* Texts first go to NULL so that conffile_free is safe whatever fails next. */
    for (const struct conf_key *k = table; k->name; k++) {
        if (k->type > CONF_TYPE_AID)
            return fail(CONFFILE_E_ARG, "%s: bad type %u in the key table", k->name, (unsigned)k->type);
        if (is_text_type(k->type))
            set_text(record, k->offset, NULL);
    }
    for (const struct conf_key *k = table; k->name; k++) {
        switch (k->type) {
        case CONF_TYPE_TEXT:
        case CONF_TYPE_IPV4:
            if (k->def_text) {
                char *copy = strdup(k->def_text);
                if (!copy)
                    return fail(CONFFILE_E_NOMEM, "%s: out of memory", k->name);
                set_text(record, k->offset, copy);
            }
            break;
        case CONF_TYPE_REAL:
            put_field(record, k->offset, &k->def, sizeof k->def);
            break;
        case CONF_TYPE_INT: {
            int32_t v = (int32_t)(long long)k->def;
            put_field(record, k->offset, &v, sizeof v);
            break;
        }
        /* Covers CONF_TYPE_UINT and CONF_TYPE_AID. Going through long long makes a negative
           default wrap in a defined way: -1 becomes 4294967295. */
        default: {
            uint32_t v = (uint32_t)(long long)k->def;
            put_field(record, k->offset, &v, sizeof v);
            break;
        }
        }
    }
    return CONFFILE_OK;
}

/* Splits "key = value  # comment" in place. Returns 1 for a key line, 0 for a blank
 * or comment line, a CONFFILE_E_* code on a syntax error. */
static int split_line(char *line, char **key, char **value, const char *where)
{
    char *s = trim(line);
    if (*s == '\0' || *s == '#')
        return 0;
    /* The first '=' separates, so a value may contain further ones: "a = b=c" gives key "a" and
       value "b=c". */
    char *eq = strchr(s, '=');
    if (!eq)
        return fail(CONFFILE_E_SYNTAX, "%s: expected 'Key = value'", where);
    *eq = '\0';
    *key = trim(s);
    if (**key == '\0')
        return fail(CONFFILE_E_SYNTAX, "%s: empty key", where);
    char *v = eq + 1;
    while (is_blank(*v))
        v++;
    /* Inside quotes blanks and '#' are kept: "x # y" in quotes stays whole. There is no escape, so
       the next quote ends the value, and only blanks or a comment may follow. */
    if (*v == '"') {
        char *close = strchr(v + 1, '"');
        if (!close)
            return fail(CONFFILE_E_SYNTAX, "%s: %s: unterminated quote", where, *key);
        char *rest = close + 1;
        while (is_blank(*rest))
            rest++;
        if (*rest != '\0' && *rest != '#')
            return fail(CONFFILE_E_SYNTAX, "%s: %s: text after the closing quote", where, *key);
        *close = '\0';
        *value = v + 1;
        return 1;
    }
    for (char *p = v; *p; p++) {
        /* A '#' starts a comment only at the start of the value or after a blank: "a#b" stays
           whole, while "a #b" becomes "a". */
        if (*p == '#' && (p == v || is_blank(p[-1]))) {
            *p = '\0';
            break;
        }
    }
    *value = trim(v);
    return 1;
}

/* On failure the record may hold defaults and values from the lines already read. Whether an
   unknown or repeated key is an error depends on CONFFILE_STRICT; without it unknown keys are
   skipped and the last repeat wins. */
int conffile_parse(const char *path, const struct conf_key *table, void *record, int flags)
{
    last_error[0] = '\0';
    if (!path || !table || !record)
        return fail(CONFFILE_E_ARG, "conffile_parse: NULL argument");

    size_t nkeys = 0;
    while (table[nkeys].name)
        nkeys++;

    int rc = set_defaults(table, record);
    if (rc != CONFFILE_OK)
        return rc;

    FILE *f;
    if (flags & CONFFILE_CHECKED) {
        struct qv2x_refusal why;
        int fd = qv2x_file_open_read(path, QV2X_READ_LINKS, &why);
        if (fd < 0)
            return fail(CONFFILE_E_OPEN, "%s", why.line);
        f = fdopen(fd, "r");
        if (!f) {
            /* errno is saved because close may change it. A failed fdopen leaves the descriptor
               open, so it is closed here. */
            int e = errno;
            close(fd);
            return fail(CONFFILE_E_OPEN, "%s: %s", path, strerror(e));
        }
    } else {
        f = fopen(path, "re");
    }
    if (!f)
        return fail(CONFFILE_E_OPEN, "%s: %s", path, strerror(errno));

    /* One flag per table row. At least one byte is requested, since calloc may return NULL for
       zero bytes and that would look like a lack of memory. */
    unsigned char *seen = calloc(nkeys ? nkeys : 1, 1);
    char *line = NULL;
    size_t cap = 0;
    unsigned lineno = 0;
    if (!seen) {
        fclose(f);
        return fail(CONFFILE_E_NOMEM, "%s: out of memory", path);
    }

    ssize_t len;
    /* getline reuses and grows one buffer, so key and value are valid only until the next round.
       Errors leave the loop instead of returning, so that the cleanup below runs. */
    while (rc == CONFFILE_OK && (len = getline(&line, &cap, f)) >= 0) {
        lineno++;
        char where[200];
        snprintf(where, sizeof where, "%s:%u", path, lineno);
        if (len > CONFFILE_MAX_LINE) {
            rc = fail(CONFFILE_E_SYNTAX, "%s: line longer than %d bytes", where, CONFFILE_MAX_LINE);
            break;
        }
        /* The string functions would stop at an embedded NUL and silently drop the rest of the
           line. */
        if ((size_t)len != strlen(line)) {
            rc = fail(CONFFILE_E_SYNTAX, "%s: NUL byte in line", where);
            break;
        }
        char *text = line;
        if (lineno == 1 && memcmp(text, "\xEF\xBB\xBF", 3) == 0)
            text += 3; /* UTF-8 byte order mark */

        char *key = NULL, *value = NULL;
        int kind = split_line(text, &key, &value, where);
        /* This test needs the CONFFILE_E_ codes to be negative, since split_line uses 0 and 1 for
           its normal results. */
        if (kind < 0) {
            rc = kind;
            break;
        }
        if (kind == 0)
            continue;

        size_t i = 0;
        while (i < nkeys && strcmp(table[i].name, key) != 0)
            i++;
        if (i == nkeys) {
            if (flags & CONFFILE_STRICT)
                rc = fail(CONFFILE_E_UNKNOWN, "%s: unknown key '%.64s'", where, key);
            continue;
        }
        if (seen[i] && (flags & CONFFILE_STRICT)) {
            rc = fail(CONFFILE_E_DUP, "%s: %s given twice", where, key);
            break;
        }
        seen[i] = 1;
        rc = apply_value(&table[i], value, record, where);
    }
    /* getline returns -1 both at the end of the file and on a read error; ferror tells them apart,
       so a partly read file is not reported as complete. */
    if (rc == CONFFILE_OK && ferror(f))
        rc = fail(CONFFILE_E_OPEN, "%s: read error", path);

    free(line);
    free(seen);
    fclose(f);
    return rc;
}
