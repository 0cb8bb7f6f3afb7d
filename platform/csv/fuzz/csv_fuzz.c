/* Reads arbitrary bytes as a CSV file against a table of every column type. A record that reads
 * has every field set (read twice over differently poisoned records, both reads agree field by
 * field), each number inside its column's range or the column's unavailable value (chosen
 * outside the ranges here), and its text terminated. Columns C and D span their whole types;
 * H and I have narrow ranges, I above 2^63 where the table's bounds are read as unsigned. */
#define _GNU_SOURCE /* memfd_create */
#include "csv.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

struct rec {
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    char text[CSV_TEXT_SIZE];
    double real;
    uint8_t bin[8];
    int64_t i64n;
    uint64_t u64n;
};

#define I64N_MIN (-1000000)
#define I64N_MAX 1000000
#define I64N_UNAVAIL 7777777
#define U64N_MIN 0x8000000000000000ull
#define U64N_MAX (U64N_MIN + 1000u)
#define U64N_UNAVAIL 5u
#define BIN_UNAVAIL 0x0102030405060708ll

static const struct csv_col table[] = {
    {.name = "A", .offset = offsetof(struct rec, i32), .type = CSV_INT32, .imin = -5, .imax = 5, .iunavail = 9},
    {.name = "B", .offset = offsetof(struct rec, u32), .type = CSV_UINT32, .imax = 100, .iunavail = 1000},
    {.name = "C", .offset = offsetof(struct rec, i64), .type = CSV_INT64, .imin = INT64_MIN, .imax = INT64_MAX},
    {.name = "D", .offset = offsetof(struct rec, u64), .type = CSV_UINT64, .imax = -1},
    {.name = "E", .offset = offsetof(struct rec, text), .type = CSV_TEXT, .tunavail = "0"},
    {.name = "F", .offset = offsetof(struct rec, real), .type = CSV_REAL, .dmin = -1e9, .dmax = 1e9, .dunavail = 2e9},
    {.name = "G", .offset = offsetof(struct rec, bin), .type = CSV_BIN8, .iunavail = BIN_UNAVAIL},
    {.name = "H", .offset = offsetof(struct rec, i64n), .type = CSV_INT64, .imin = I64N_MIN, .imax = I64N_MAX,
     .iunavail = I64N_UNAVAIL},
    {.name = "I", .offset = offsetof(struct rec, u64n), .type = CSV_UINT64, .imin = (int64_t)U64N_MIN,
     .imax = (int64_t)U64N_MAX, .iunavail = U64N_UNAVAIL},
    {.name = "", .offset = CSV_END_OFFSET},
};
#define NCOLS 9
#define MAX_RECORDS 200

static int in_range(const struct rec *r)
{
    return ((r->i32 >= -5 && r->i32 <= 5) || r->i32 == 9) && (r->u32 <= 100 || r->u32 == 1000) &&
           ((r->real >= -1e9 && r->real <= 1e9) || r->real == 2e9) &&
           ((r->i64n >= I64N_MIN && r->i64n <= I64N_MAX) || r->i64n == I64N_UNAVAIL) &&
           ((r->u64n >= U64N_MIN && r->u64n <= U64N_MAX) || r->u64n == U64N_UNAVAIL);
}

static int same(const struct rec *a, const struct rec *b)
{
    return a->i32 == b->i32 && a->u32 == b->u32 && a->i64 == b->i64 && a->u64 == b->u64 &&
           memcmp(a->text, b->text, sizeof a->text) == 0 && memcmp(&a->real, &b->real, sizeof a->real) == 0 &&
           memcmp(a->bin, b->bin, sizeof a->bin) == 0 && a->i64n == b->i64n && a->u64n == b->u64n;
}

/* Reads up to MAX_RECORDS lines into out over records poisoned with the byte; the results in rc. */
static int read_all(csv_handle h, unsigned char poison, struct rec *out, int *rc)
{
    int lines = 0;
    csv_file_rewind(h);
    for (; lines < MAX_RECORDS; lines++) {
        memset(&out[lines], poison, sizeof out[lines]);
        rc[lines] = csv_read_record(h, &out[lines], NCOLS + 1);
        if (rc[lines] == CSV_EOF || rc[lines] == CSV_ERR_IO)
            break;
    }
    return lines;
}

int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    static struct rec first[MAX_RECORDS], second[MAX_RECORDS];
    static int rc1[MAX_RECORDS], rc2[MAX_RECORDS];
    int fd = memfd_create("csv", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != (ssize_t)size) {
        close(fd);
        return 0;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    csv_handle h;
    if (csv_file_open(path, table, &h, 0)) {
        int n1 = read_all(h, 0xA5, first, rc1);
        int n2 = read_all(h, 0x5A, second, rc2);
        if (n1 != n2)
            __builtin_trap();
        for (int i = 0; i < n1; i++) {
            if (rc1[i] != rc2[i])
                __builtin_trap();
            if (rc1[i] <= 0)
                continue;
            if (rc1[i] != NCOLS || strnlen(first[i].text, sizeof first[i].text) == sizeof first[i].text ||
                !in_range(&first[i]) || !same(&first[i], &second[i]))
                __builtin_trap();
        }
        csv_file_close(h);
    }
    close(fd);
    return 0;
}
