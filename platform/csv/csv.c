/*
 * Reads and writes flat records as CSV lines, driven by a column table that gives each field's
 * offset, type, range and unavailable value. Opening for reading maps the header's names to table
 * columns; each read then takes a line, splits it into fields and converts those through that map.
 * Writing formats the columns in table order into one buffer and flushes every line. A handle is
 * either a reader or a writer, and both use its line buffer, so one handle must not be used from
 * two threads at once.
 */
#define _GNU_SOURCE /* O_CLOEXEC, O_NOFOLLOW */
#include "csv.h"
#include "checked_file.h"

#include <limits.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Points into the handle's text buffer and is valid until the next split_line. The bytes are
   followed by a NUL, which lets the strto* functions run on them directly. */
struct field {
    const char *s;
    size_t len;
};

/* The table is borrowed, not copied. The buffers make this a large object, so it lives on the
   heap. */
struct csv_file {
    FILE *f;
    const struct csv_col *table;
    int ncols;
    int writing;
    /* File position just after the header line, where csv_file_rewind returns to. */
    long data_start;
    int nfile;                   /* fields of the header line */
    int map[CSV_MAX_COLUMNS];    /* file field -> table column, -1 when not in the table */
    /* Two bytes beyond the longest line leave room for the line feed and the NUL when writing. */
    char line[CSV_MAX_LINE + 2];
    char text[CSV_MAX_LINE + 2]; /* unquoted field contents */
    struct field fields[CSV_MAX_COLUMNS];
};

/* Both marks are needed to end the table: an empty name with an ordinary offset still counts as a
   column. The cap keeps the count within the handle's map and fields arrays. */
int csv_table_columns(const struct csv_col *table)
{
    int n = 0;
    while (n < CSV_MAX_COLUMNS && !(table[n].name[0] == '\0' && table[n].offset == CSV_END_OFFSET))
        n++;
    return n;
}

/* Fields are filled with memcpy, so a record offset need not be aligned for its type. */
static void set_unavailable(const struct csv_col *c, unsigned char *rec)
{
    unsigned char *p = rec + c->offset;
    switch (c->type) {
    case CSV_INT32: {
        int32_t v = (int32_t)c->iunavail;
        memcpy(p, &v, sizeof v);
        break;
    }
    case CSV_UINT32: {
        uint32_t v = (uint32_t)c->iunavail;
        memcpy(p, &v, sizeof v);
        break;
    }
    case CSV_INT64:
    case CSV_UINT64:
        memcpy(p, &c->iunavail, sizeof c->iunavail);
        break;
    case CSV_TEXT:
        memset(p, 0, CSV_TEXT_SIZE);
        /* Copies at most 51 bytes, so the last byte of the zeroed field always stays NUL. */
        memcpy(p, c->tunavail, strnlen(c->tunavail, sizeof c->tunavail < CSV_TEXT_SIZE - 1
                                                        ? sizeof c->tunavail : CSV_TEXT_SIZE - 1));
        break;
    case CSV_REAL:
        memcpy(p, &c->dunavail, sizeof c->dunavail);
        break;
    case CSV_BIN8: {
        uint64_t v = (uint64_t)c->iunavail;
        memcpy(p, &v, 8);
        break;
    }
    default:
        break;
    }
}

void csv_record_init(const struct csv_col *table, void *record)
{
    int n = csv_table_columns(table);
    for (int i = 0; i < n; i++)
        set_unavailable(&table[i], record);
}

/* Reads one line into h->line without its end. 1: line read, 0: end of file,
 * -1: read error, -2: line too long or holding a NUL (consumed). */
static int read_line(struct csv_file *h, size_t *len)
{
    size_t n = 0;
    int c, bad = 0;
    while ((c = getc(h->f)) != EOF) {
        if (c == '\n')
            break;
        if (c == '\0')
            bad = 1;
        /* An overlong line is still read to its end, only not stored, so that the next call starts
           on a fresh line. */
        if (n < CSV_MAX_LINE)
            h->line[n++] = (char)c;
        else
            bad = 1;
    }
    if (c == EOF) {
        if (ferror(h->f))
            return -1;
        /* A last line without a line feed is still returned; end of file is reported only when
           nothing was read before it. */
        if (n == 0 && !bad)
            return 0;
    }
    if (bad)
        return -2;
    /* Drops the CR of a CRLF ending. It was counted against the limit above, and a line holding
       just CR becomes empty, which callers skip. */
    if (n > 0 && h->line[n - 1] == '\r')
        n--;
    h->line[n] = '\0';
    *len = n;
    return 1;
}

/* Splits h->line into h->fields. Field count, or -1 for bad quoting or too many fields. */
static int split_line(struct csv_file *h, size_t len)
{
    const char *in = h->line, *end = h->line + len;
    /* The output cannot outgrow text: unquoting never lengthens a field, and each terminating NUL
       takes the place of a comma or of the line's end. */
    char *out = h->text;
    int n = 0;
    for (;;) {
        if (n == CSV_MAX_COLUMNS)
            return -1;
        struct field *f = &h->fields[n++];
        f->s = out;
        if (in < end && *in == '"') {
            in++;
            for (;;) {
                if (in == end)
                    return -1; /* unterminated quote */
                /* A doubled quote yields one quote and stays inside the field, a single one closes
                   it: "a""b" gives a"b. */
                if (*in == '"') {
                    if (in + 1 < end && in[1] == '"') {
                        *out++ = '"';
                        in += 2;
                        continue;
                    }
                    in++;
                    break;
                }
                *out++ = *in++;
            }
            if (in < end && *in != ',')
                return -1; /* text after the closing quote */
        } else {
            while (in < end && *in != ',') {
                if (*in == '"')
                    return -1; /* quote inside an unquoted field */
                *out++ = *in++;
            }
        }
        f->len = (size_t)(out - f->s);
        *out++ = '\0';
        /* Checked after the field is stored, so a trailing comma gives one more, empty field: "a,"
           has two. */
        if (in == end)
            return n;
        in++; /* the comma */
    }
}

static int parse_i64(const char *s, int64_t *v)
{
    char *e;
    /* strtoll reports overflow through errno but leaves it alone on success, so an older error
       would otherwise refuse a good number. */
    errno = 0;
    long long x = strtoll(s, &e, 10);
    if (e == s || *e || errno)
        return -1;
    *v = x;
    return 0;
}

static int parse_u64(const char *s, uint64_t *v)
{
    char *e;
    /* strtoull accepts a minus sign and wraps the value, turning -1 into 18446744073709551615. A
       leading space is refused because the function would skip it and could meet the sign behind
       it. */
    if (*s == '-' || *s == ' ')
        return -1;
    errno = 0;
    unsigned long long x = strtoull(s, &e, 10);
    if (e == s || *e || errno)
        return -1;
    *v = x;
    return 0;
}

static int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* 0, or -1 when the text is no valid value of the column. */
static int store_value(const struct csv_col *c, const struct field *f, unsigned char *rec)
{
    unsigned char *p = rec + c->offset;
    /* An empty field means unavailable for every type but text, where it is stored as an empty
       string. */
    if (f->len == 0 && c->type != CSV_TEXT) {
        set_unavailable(c, rec);
        return 0;
    }
    switch (c->type) {
    case CSV_INT32:
    case CSV_INT64: {
        int64_t v;
        if (parse_i64(f->s, &v))
            return -1;
        /* The unavailable value usually lies outside the range, so it is let through before the
           bounds apply. */
        if (v != c->iunavail && (v < c->imin || v > c->imax))
            return -1;
        if (c->type == CSV_INT32) {
            /* Guards the narrowing below when the table's bounds, or its unavailable value, are
               wider than 32 bits. */
            if (v < INT32_MIN || v > INT32_MAX)
                return -1;
            int32_t w = (int32_t)v;
            memcpy(p, &w, sizeof w);
        } else {
            memcpy(p, &v, sizeof v);
        }
        return 0;
    }
    case CSV_UINT32: {
        uint64_t v;
        if (parse_u64(f->s, &v) || v > UINT32_MAX)
            return -1;
        /* The check above limits v to 32 bits, so converting it to int64_t loses nothing and the
           signed bounds compare correctly. */
        if ((int64_t)v != c->iunavail && ((int64_t)v < c->imin || (int64_t)v > c->imax))
            return -1;
        uint32_t w = (uint32_t)v;
        memcpy(p, &w, sizeof w);
        return 0;
    }
    case CSV_UINT64: {
        uint64_t v;
        if (parse_u64(f->s, &v))
            return -1;
        /* The bounds are reinterpreted as unsigned: an imax of -1 allows everything up to
           18446744073709551615. */
        if (v != (uint64_t)c->iunavail && (v < (uint64_t)c->imin || v > (uint64_t)c->imax))
            return -1;
        memcpy(p, &v, sizeof v);
        return 0;
    }
    case CSV_TEXT:
        /* At most 51 bytes fit beside the terminating NUL; longer text fails the row rather than
           being cut. */
        if (f->len >= CSV_TEXT_SIZE || memchr(f->s, '\0', f->len))
            return -1;
        memset(p, 0, CSV_TEXT_SIZE);
        memcpy(p, f->s, f->len);
        return 0;
    case CSV_REAL: {
        char *e;
        if (f->s[0] == ' ')
            return -1;
        double v = strtod(f->s, &e);
        /* strtod accepts "inf" and "nan" and turns an overflow into infinity; isfinite refuses all
           three. */
        if (e == f->s || *e || !isfinite(v))
            return -1;
        if (v != c->dunavail && (v < c->dmin || v > c->dmax))
            return -1;
        memcpy(p, &v, sizeof v);
        return 0;
    }
    case CSV_BIN8: {
        if (f->len != 16)
            return -1;
        for (int i = 0; i < 8; i++) {
            int hi = hexval(f->s[2 * i]), lo = hexval(f->s[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return -1;
            /* The first digit pair goes to the first byte, so "0a..." stores 0x0a in p[0]. A bad
               digit further on leaves the earlier bytes already written. */
            p[i] = (unsigned char)(hi << 4 | lo);
        }
        return 0;
    }
    default:
        return -1;
    }
}

/* Takes over fd. If fdopen fails, fd is closed here and h->f stays NULL; after any later failure
   the caller closes h->f, and fd with it. */
static int open_read(struct csv_file *h, int fd)
{
    h->f = fdopen(fd, "r");
    if (!h->f) {
        close(fd);
        return -1;
    }
    size_t len;
    int r;
    do {
        r = read_line(h, &len);
    } while (r == 1 && len == 0);
    if (r != 1)
        return -1;
    int n = split_line(h, len);
    if (n <= 0)
        return -1;
    int found = 0;
    for (int i = 0; i < n; i++) {
        h->map[i] = -1;
        for (int k = 0; k < h->ncols; k++) {
            if (strlen(h->table[k].name) == h->fields[i].len &&
                memcmp(h->table[k].name, h->fields[i].s, h->fields[i].len) == 0) {
                /* When the header repeats a name, the first field keeps the column and later ones
                   are skipped: with "a,a" the map is k, -1. */
                int dup = 0;
                for (int j = 0; j < i; j++)
                    dup |= h->map[j] == k;
                if (!dup) {
                    h->map[i] = k;
                    found++;
                }
                break;
            }
        }
    }
    /* A header that shares no name with the table is taken as the wrong file. */
    if (!found)
        return -1;
    h->nfile = n;
    /* This also refuses input that has no file position, such as a pipe, since rewinding depends
       on it. */
    h->data_start = ftell(h->f);
    return h->data_start < 0 ? -1 : 0;
}

static int append(char *buf, size_t *pos, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/* Adds formatted text at *pos, which moves only on success. The limit is the size of the handle's
   line buffer, so buf must be that buffer. */
static int append(char *buf, size_t *pos, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, CSV_MAX_LINE + 2 - *pos, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= CSV_MAX_LINE + 2 - *pos)
        return -1;
    *pos += (size_t)n;
    return 0;
}

static int append_text(char *buf, size_t *pos, const char *s, size_t len)
{
    int quote = 0;
    for (size_t i = 0; i < len; i++)
        quote |= s[i] == ',' || s[i] == '"' || s[i] == '\n' || s[i] == '\r';
    /* Plain text is copied without a NUL; *pos alone marks the end, and the next append continues
       there. */
    if (!quote) {
        if (len >= CSV_MAX_LINE + 2 - *pos)
            return -1;
        memcpy(buf + *pos, s, len);
        *pos += len;
        return 0;
    }
    if (append(buf, pos, "\""))
        return -1;
    for (size_t i = 0; i < len; i++) {
        if (s[i] == '\n' || s[i] == '\r') /* a record stays on one line */
            continue;
        if (append(buf, pos, s[i] == '"' ? "\"\"" : "%c", s[i]))
            return -1;
    }
    return append(buf, pos, "\"");
}

/* Follows the same ownership rule for fd as open_read. The header is written only to an empty
   file, so reopening a file does not repeat it in the middle of the rows. */
static int open_write(struct csv_file *h, int fd)
{
    h->f = fdopen(fd, "a");
    if (!h->f) {
        close(fd);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (st.st_size > 0)
        return 0; /* continuing a file: its header is there */
    size_t pos = 0;
    for (int k = 0; k < h->ncols; k++) {
        if ((k && append(h->line, &pos, ",")) ||
            append_text(h->line, &pos, h->table[k].name, strnlen(h->table[k].name, CSV_NAME_SIZE)))
            return -1;
    }
    if (append(h->line, &pos, "\n") || fwrite(h->line, 1, pos, h->f) != pos || fflush(h->f))
        return -1;
    return 0;
}

int csv_file_open(const char *path, const struct csv_col *table, csv_handle *hp, int mode)
{
    if (!hp)
        return 0;
    *hp = NULL;
    if (!path || !table || (mode != 0 && mode != 1))
        return 0;
    int fd;
    if (mode) {
        char name[NAME_MAX + 1];
        /* The folder is opened first and the file is then created relative to that descriptor.
           Once the file is open, the folder's descriptor is no longer needed. */
        int dir = qv2x_parent_open(path, name, sizeof name, NULL);
        fd = dir < 0 ? -1 : qv2x_file_open_at(dir, name, O_WRONLY | O_CREAT | O_APPEND, 0600, path, NULL);
        if (dir >= 0)
            close(dir);
    } else {
        fd = qv2x_file_open_read(path, QV2X_READ_LINKS, NULL);
    }
    return fd < 0 ? 0 : csv_file_open_fd(fd, table, hp, mode);
}

int csv_file_open_fd(int fd, const struct csv_col *table, csv_handle *hp, int mode)
{
    if (hp)
        *hp = NULL;
    if (fd < 0)
        return 0;
    /* calloc leaves h->f NULL, which the cleanup below uses to tell whether a stream already owns
       fd. */
    struct csv_file *h = hp && table && (mode == 0 || mode == 1) ? calloc(1, sizeof *h) : NULL;
    if (!h) {
        close(fd);
        return 0;
    }
    h->table = table;
    h->ncols = csv_table_columns(table);
    h->writing = mode;
    if (h->ncols == 0) {
        close(fd);
        free(h);
        return 0;
    }
    if ((mode ? open_write(h, fd) : open_read(h, fd)) != 0) {
        if (h->f)
            fclose(h->f);
        free(h);
        return 0;
    }
    *hp = h;
    return 1;
}

int csv_read_record(csv_handle h, void *record, int ncols)
{
    if (!h || h->writing || !record)
        return CSV_ERR_IO;
    /* ncols counts the end row, so 5 means four columns. Columns past that are not touched,
       because the caller's record may end there. */
    int usable = ncols - 1 < h->ncols ? ncols - 1 : h->ncols;
    if (usable <= 0)
        return CSV_ERR_IO;
    size_t len;
    int r;
    do {
        r = read_line(h, &len);
    } while (r == 1 && len == 0);
    if (r == 0)
        return CSV_EOF;
    if (r == -1)
        return CSV_ERR_IO;
    if (r == -2)
        return CSV_ERR_ROW;
    /* A row must have as many fields as the header, since the map goes by position and a missing
       field would shift the values after it. */
    if (split_line(h, len) != h->nfile)
        return CSV_ERR_ROW;
    /* Runs before any value is stored, so table columns that the file lacks read as unavailable
       instead of keeping the previous record's values. */
    for (int k = 0; k < usable; k++)
        set_unavailable(&h->table[k], record);
    for (int i = 0; i < h->nfile; i++) {
        int k = h->map[i];
        if (k >= 0 && k < usable && store_value(&h->table[k], &h->fields[i], record))
            return CSV_ERR_ROW;
    }
    return usable;
}

/* The whole line is built in memory before anything is written, so a record that is too long or
   has an unknown column type leaves the file unchanged. */
int csv_write_record_len(csv_handle h, const void *record)
{
    if (!h || !h->writing || !record)
        return -1;
    const unsigned char *rec = record;
    size_t pos = 0;
    for (int k = 0; k < h->ncols; k++) {
        const struct csv_col *c = &h->table[k];
        const unsigned char *p = rec + c->offset;
        int bad = k ? append(h->line, &pos, ",") : 0;
        switch (c->type) {
        case CSV_INT32: {
            int32_t v;
            memcpy(&v, p, sizeof v);
            bad |= append(h->line, &pos, "%" PRId32, v);
            break;
        }
        case CSV_UINT32: {
            uint32_t v;
            memcpy(&v, p, sizeof v);
            bad |= append(h->line, &pos, "%" PRIu32, v);
            break;
        }
        case CSV_INT64: {
            int64_t v;
            memcpy(&v, p, sizeof v);
            bad |= append(h->line, &pos, "%" PRId64, v);
            break;
        }
        case CSV_UINT64: {
            uint64_t v;
            memcpy(&v, p, sizeof v);
            bad |= append(h->line, &pos, "%" PRIu64, v);
            break;
        }
        case CSV_TEXT:
            bad |= append_text(h->line, &pos, (const char *)p, strnlen((const char *)p, CSV_TEXT_SIZE - 1));
            break;
        case CSV_REAL: {
            double v;
            memcpy(&v, p, sizeof v);
            /* NaN and infinity would be refused when read back, so the column's unavailable value
               is written in their place. */
            if (!isfinite(v))
                v = c->dunavail;
            /* The cap is applied before the conversion to int, so a huge count cannot become a
               negative precision. */
            bad |= append(h->line, &pos, "%.*f", (int)(c->decimals > 17 ? 17 : c->decimals), v);
            break;
        }
        case CSV_BIN8:
            for (int i = 0; i < 8; i++)
                bad |= append(h->line, &pos, "%02x", p[i]);
            break;
        default:
            bad = 1;
            break;
        }
        if (bad)
            return -1;
    }
    if (append(h->line, &pos, "\n"))
        return -1;
    /* Flushing each row hands it to the system before its length is returned, so a write error
       shows up in this call and not in a later one. */
    if (fwrite(h->line, 1, pos, h->f) != pos || fflush(h->f))
        return -1;
    return (int)pos;
}

void csv_file_rewind(csv_handle h)
{
    if (h && !h->writing) {
        /* fseek resets the end-of-file mark but not the error mark, which read_line would
           otherwise report as a failure at the next end of file. */
        clearerr(h->f);
        fseek(h->f, h->data_start, SEEK_SET);
    }
}

void csv_file_close(csv_handle h)
{
    if (!h)
        return;
    /* Closes the descriptor too, including one passed to csv_file_open_fd. The table stays with
       the caller. */
    fclose(h->f);
    free(h);
}
