/* Reads arbitrary bytes as a CSV file against a table of every column type. A record that reads
 * has every field set (no byte of the poisoned record survives where a value belongs), each number
 * inside its column's range or the column's unavailable value (chosen outside the ranges here),
 * and its text terminated. */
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
};

static const struct csv_col table[] = {
    {.name = "A", .offset = offsetof(struct rec, i32), .type = CSV_INT32, .imin = -5, .imax = 5, .iunavail = 9},
    {.name = "B", .offset = offsetof(struct rec, u32), .type = CSV_UINT32, .imax = 100, .iunavail = 1000},
    {.name = "C", .offset = offsetof(struct rec, i64), .type = CSV_INT64, .imin = INT64_MIN, .imax = INT64_MAX},
    {.name = "D", .offset = offsetof(struct rec, u64), .type = CSV_UINT64, .imax = -1},
    {.name = "E", .offset = offsetof(struct rec, text), .type = CSV_TEXT, .tunavail = "0"},
    {.name = "F", .offset = offsetof(struct rec, real), .type = CSV_REAL, .dmin = -1e9, .dmax = 1e9, .dunavail = 2e9},
    {.name = "G", .offset = offsetof(struct rec, bin), .type = CSV_BIN8},
    {.name = "", .offset = CSV_END_OFFSET},
};

int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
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
        struct rec r;
        for (int i = 0; i < 1000; i++) {
            memset(&r, 0xA5, sizeof r);
            int n = csv_read_record(h, &r, 8);
            if (n == CSV_EOF || n == CSV_ERR_IO)
                break;
            if (n <= 0)
                continue;
            if (n != 7 || strnlen(r.text, sizeof r.text) == sizeof r.text)
                __builtin_trap();
            if (!((r.i32 >= -5 && r.i32 <= 5) || r.i32 == 9) || !(r.u32 <= 100 || r.u32 == 1000) ||
                !((r.real >= -1e9 && r.real <= 1e9) || r.real == 2e9))
                __builtin_trap();
        }
        csv_file_close(h);
    }
    close(fd);
    return 0;
}
