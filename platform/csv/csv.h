/* CSV files described by a column table: one header line with the column names,
 * then one line per record. Each column names a typed field of a flat record.
 *
 * Writing puts the columns in table order. Reading maps the header's names onto
 * the table, so a file written with one table can be read with another that
 * shares column names: table columns missing from the file read as their
 * unavailable value, file columns missing from the table are skipped.
 *
 * Syntax: fields separated by ',', a field may be quoted with '"' ("" inside a
 * quoted field is one quote); lines end in LF or CRLF and are at most
 * CSV_MAX_LINE bytes; a record never spans lines. */
#ifndef CSV_H
#define CSV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum csv_type {
    CSV_INT32 = 0,  /* int32_t */
    CSV_UINT32 = 1, /* uint32_t */
    CSV_INT64 = 2,  /* int64_t */
    CSV_UINT64 = 3, /* uint64_t; the table's 64-bit bounds are read as unsigned */
    CSV_TEXT = 4,   /* char[CSV_TEXT_SIZE], NUL-terminated */
    CSV_REAL = 5,   /* double */
    CSV_BIN8 = 6,   /* uint8_t[8], written as 16 hex digits */
};

#define CSV_TEXT_SIZE 52
#define CSV_NAME_SIZE 32
#define CSV_MAX_LINE 16384
#define CSV_MAX_COLUMNS 512
#define CSV_END_OFFSET 0xFFFFFFFFu

/* One column (248 bytes). The table ends with a row whose name is empty and
 * whose offset is CSV_END_OFFSET. */
struct csv_col {
    char name[CSV_NAME_SIZE];
    uint32_t offset; /* of the field in the record */
    uint32_t type;   /* enum csv_type */
    int64_t imin, imax, iunavail;
    double dmin, dmax, dunavail;
    char tmin[50], tmax[50], tunavail[52];
    uint32_t decimals; /* digits after the decimal point of a real column */
    uint32_t reserved;
};

typedef struct csv_file *csv_handle;

/* Results of csv_read_record besides a positive column count. */
#define CSV_EOF 0
#define CSV_ERR_IO (-1)
#define CSV_ERR_ROW (-2) /* malformed line or a value out of its column's range; skipped */

/* mode 0: read (the header line is read and mapped), 1: write (the file is
 * created, mode 0600, with the header line; an existing file is appended to,
 * so that reopening a name never loses rows). The file is opened where checked
 * (checked_file.h): its folders, and for writing an existing file of this user
 * that neither group nor others may write. Non-zero with *h set, or 0 with
 * *h NULL. The table must outlive the handle. */
int csv_file_open(const char *path, const struct csv_col *table, csv_handle *h, int mode);

/* As csv_file_open, on a file the caller opened: fd readable (mode 0) or opened
 * for appending (mode 1). The handle owns fd; on failure fd is closed. */
int csv_file_open_fd(int fd, const struct csv_col *table, csv_handle *h, int mode);

/* Reads the next non-empty line into record. ncols is the number of table rows
 * the record covers, end row included (a shorter table ends earlier). A value
 * that does not parse as its type, or an integer or real outside [min, max]
 * that is not the unavailable value, makes the line CSV_ERR_ROW; the record is
 * then left partly filled and the next call reads the following line. Returns
 * the number of table columns filled (> 0), CSV_EOF, or a CSV_ERR_ code. */
int csv_read_record(csv_handle h, void *record, int ncols);

/* Writes record as one line; bytes written, or -1 (nothing counted). */
int csv_write_record_len(csv_handle h, const void *record);

/* Back to the first record after the header (reading only). */
void csv_file_rewind(csv_handle h);
void csv_file_close(csv_handle h);

/* Number of columns of a table, end row excluded. */
int csv_table_columns(const struct csv_col *table);
/* Sets every field of record to its column's unavailable value. */
void csv_record_init(const struct csv_col *table, void *record);

#ifdef __cplusplus
}
#endif

#endif
