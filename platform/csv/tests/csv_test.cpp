/*
 * Checks the CSV library end to end on real files: each test that needs files works in its own
 * temporary directory, and a local Rec is filled or read through the tables built here. The
 * helpers turn Rec's field offsets into column descriptions closed by an end entry. A handle comes
 * from csv_file_open, whose last argument is 0 for reading and 1 for writing, and is closed before
 * the file is compared or opened again. Column counts passed to csv_read_record include the end
 * entry, so a full read passes 8 and returns 7.
 */
#include "csv.h"
#include "fifo_release.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Rec {
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    char text[CSV_TEXT_SIZE];
    double real;
    uint8_t bin[8];
};

// Starts from a zeroed column, so bounds and unavailable values left unset are 0; snprintf cuts a
// name too long for the array and still terminates it.
csv_col col(const char *name, uint32_t off, csv_type type)
{
    csv_col c{};
    std::snprintf(c.name, sizeof c.name, "%s", name);
    c.offset = off;
    c.type = type;
    return c;
}

// Bounds are passed as signed 64-bit values for every integer type; an unsigned column gets the
// same bits, so -1 as hi means 2^64-1.
csv_col int_col(const char *name, uint32_t off, csv_type type, int64_t lo, int64_t hi, int64_t na)
{
    csv_col c = col(name, off, type);
    c.imin = lo;
    c.imax = hi;
    c.iunavail = na;
    return c;
}

// dec is the number of decimals a written value keeps: with 3, -12.3456 is written as -12.346.
csv_col real_col(const char *name, uint32_t off, double lo, double hi, double na, uint32_t dec)
{
    csv_col c = col(name, off, CSV_REAL);
    c.dmin = lo;
    c.dmax = hi;
    c.dunavail = na;
    c.decimals = dec;
    return c;
}

// The offset marks the end of a table, not the empty name.
csv_col end_col()
{
    csv_col c{};
    c.offset = CSV_END_OFFSET;
    return c;
}

struct Tables {
    csv_col full[8];
    csv_col other[4]; // a subset in another order, plus a column the file lacks
    Tables()
    {
        full[0] = int_col("I32", offsetof(Rec, i32), CSV_INT32, -10, 10, 2125315823);
        // The upper bound exceeds INT32_MAX, so sample()'s 3999999999 passes only if the column is
        // handled as unsigned.
        full[1] = int_col("U32", offsetof(Rec, u32), CSV_UINT32, 0, 4000000000LL, 255);
        full[2] = int_col("I64", offsetof(Rec, i64), CSV_INT64, 0, INT64_MAX, -1);
        full[3] = int_col("U64", offsetof(Rec, u64), CSV_UINT64, 0, -1, 0x7EADBEEFFFFF);
        full[4] = col("Text", offsetof(Rec, text), CSV_TEXT);
        std::strcpy(full[4].tunavail, "0");
        full[5] = real_col("Real", offsetof(Rec, real), -90, 90, 2125315840.0, 3);
        full[6] = col("Bin", offsetof(Rec, bin), CSV_BIN8);
        full[7] = end_col();
        other[0] = real_col("Real", offsetof(Rec, real), -90, 90, 2125315840.0, 3);
        other[1] = int_col("I32", offsetof(Rec, i32), CSV_INT32, -10, 10, 2125315823);
        // Stores into u32, which no other column of this table uses, and 77 lies outside 0..10, so
        // finding 77 there shows that the unavailable value was filled in.
        other[2] = int_col("Missing", offsetof(Rec, u32), CSV_UINT32, 0, 10, 77);
        other[3] = end_col();
    }
};

// A file that cannot be opened gives an empty string, so it shows up as a failed comparison rather
// than an error here.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Values sit near the limits of their types or need special writing: the text holds a comma and
// quotes, and the real has more decimals than its column keeps.
Rec sample()
{
    Rec r{};
    r.i32 = -7;
    r.u32 = 3999999999u;
    r.i64 = 1700000000123;
    r.u64 = 0xFFFFFFFFFFFFFFFFull;
    std::strcpy(r.text, "a,\"b\"");
    r.real = -12.3456;
    const uint8_t b[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    std::memcpy(r.bin, b, 8);
    return r;
}

TEST(Csv, WritesHeaderAndRowsAndReadsThemBack)
{
    v2x_test::TempDir dir;
    Tables t;
    std::string path = dir / "log.csv";
    csv_handle h;
    ASSERT_NE(csv_file_open(path.c_str(), t.full, &h, 1), 0);
    Rec r = sample();
    int n = csv_write_record_len(h, &r);
    csv_file_close(h);

    // The text is quoted because of its comma and quotes, with each inner quote doubled; the bytes
    // become lower-case hex.
    const std::string row = "-7,3999999999,1700000000123,18446744073709551615,\"a,\"\"b\"\"\",-12.346,0123456789abcdef\n";
    EXPECT_EQ(slurp(path), "I32,U32,I64,U64,Text,Real,Bin\n" + row);
    // The returned length covers the row with its newline but not the header, although this first
    // write also created the header.
    EXPECT_EQ(n, (int)row.size());

    ASSERT_NE(csv_file_open(path.c_str(), t.full, &h, 0), 0);
    Rec back;
    // Poisoned so that a field the reader fails to set cannot pass by holding a plausible old
    // value.
    std::memset(&back, 0x5A, sizeof back);
    EXPECT_EQ(csv_read_record(h, &back, 8), 7);
    EXPECT_EQ(back.i32, -7);
    EXPECT_EQ(back.u32, 3999999999u);
    EXPECT_EQ(back.i64, 1700000000123);
    EXPECT_EQ(back.u64, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_STREQ(back.text, "a,\"b\"");
    EXPECT_DOUBLE_EQ(back.real, -12.346);
    EXPECT_EQ(std::memcmp(back.bin, r.bin, 8), 0);
    EXPECT_EQ(csv_read_record(h, &back, 8), CSV_EOF);

    // Rewinding after the end of file leads back to the first record, not to the header line.
    csv_file_rewind(h);
    EXPECT_EQ(csv_read_record(h, &back, 8), 7);
    csv_file_close(h);

    // opening the name again appends rows under the one header
    ASSERT_NE(csv_file_open(path.c_str(), t.full, &h, 1), 0);
    EXPECT_EQ(csv_write_record_len(h, &r), n);
    csv_file_close(h);
    EXPECT_EQ(slurp(path), "I32,U32,I64,U64,Text,Real,Bin\n" + row + row);
}

TEST(Csv, ReadsByNameWithAnotherTable)
{
    v2x_test::TempDir dir;
    Tables t;
    std::string path = dir / "in.csv";
    // Has CRLF line ends, a column the table does not know, a blank line and a row of empty
    // fields.
    v2x_test::write_file(path, "Extra,Real,I32\r\nzz,45.5,3\r\n\r\n,,\n");
    csv_handle h;
    ASSERT_NE(csv_file_open(path.c_str(), t.other, &h, 0), 0);
    Rec r{};
    // The result counts table columns, including the one the file lacks.
    EXPECT_EQ(csv_read_record(h, &r, 4), 3);
    EXPECT_DOUBLE_EQ(r.real, 45.5);
    EXPECT_EQ(r.i32, 3);
    EXPECT_EQ(r.u32, 77u); // not in the file: unavailable
    // empty fields read as unavailable; the blank line is skipped
    EXPECT_EQ(csv_read_record(h, &r, 4), 3);
    EXPECT_DOUBLE_EQ(r.real, 2125315840.0);
    EXPECT_EQ(r.i32, 2125315823);
    // a shorter column count fills only the first columns
    csv_file_rewind(h);
    r.i32 = 99;
    // A count of 2 covers one column and the end entry, so only Real is set and the 99 put into
    // I32 must survive.
    EXPECT_EQ(csv_read_record(h, &r, 2), 1);
    EXPECT_EQ(r.i32, 99);
    csv_file_close(h);
}

TEST(Csv, BadLinesAreSkippedOneByOne)
{
    v2x_test::TempDir dir;
    Tables t;
    std::string path = dir / "bad.csv";
    std::string text = "I32,Real\n";
    const char *bad[] = {
        "11,1.0",          // above the range
        "-11,1.0",         // below the range
        "x,1.0",           // not a number
        "1,1.0x",          // trailing text
        "1,inf",           // not finite
        "1",               // too few fields
        "1,2,3",           // too many fields
        "\"1,2.0",         // unterminated quote
        "\"1\"x,2.0",      // text after a quote
        "1\"2,2.0",        // quote inside a field
        "99999999999,1.0", // outside 32 bits
        "1,95.0",          // real above its range
    };
    for (const char *b : bad)
        text += std::string(b) + "\n";
    text += std::string(CSV_MAX_LINE + 10, '1') + "\n"; // overlong
    // The explicit length keeps the NUL: the octal escape takes exactly three digits, leaving six
    // characters, whereas a plain C string would stop after "1,".
    text += std::string("1,\0002.0", 6) + "\n";          // NUL byte
    text += "2125315823,2125315840\n";                    // unavailable values pass
    text += "\"-3\",\"7.25\"\n";
    v2x_test::write_file(path, text);

    csv_handle h;
    ASSERT_NE(csv_file_open(path.c_str(), t.full, &h, 0), 0);
    Rec r{};
    // Twelve listed rows plus the overlong and the NUL line make 14 errors; one more or fewer
    // would mean that a bad line was split or had swallowed its neighbour.
    for (size_t i = 0; i < std::size(bad) + 2; i++)
        EXPECT_EQ(csv_read_record(h, &r, 8), CSV_ERR_ROW) << "line " << i;
    EXPECT_EQ(csv_read_record(h, &r, 8), 7);
    EXPECT_EQ(r.i32, 2125315823);
    EXPECT_EQ(csv_read_record(h, &r, 8), 7);
    EXPECT_EQ(r.i32, -3);
    EXPECT_DOUBLE_EQ(r.real, 7.25);
    EXPECT_EQ(csv_read_record(h, &r, 8), CSV_EOF);
    csv_file_close(h);
}

TEST(Csv, OpenFailures)
{
    v2x_test::TempDir dir;
    Tables t;
    // Starts non-null so that the check below proves a failed open clears the handle.
    csv_handle h = reinterpret_cast<csv_handle>(1);
    EXPECT_EQ(csv_file_open((dir / "none.csv").c_str(), t.full, &h, 0), 0);
    EXPECT_EQ(h, nullptr);
    // The header shares no name with the table, which makes the open fail; a partial match is
    // enough elsewhere.
    v2x_test::write_file(dir / "foreign.csv", "a,b,c\n1,2,3\n");
    EXPECT_EQ(csv_file_open((dir / "foreign.csv").c_str(), t.full, &h, 0), 0);
    v2x_test::write_file(dir / "empty.csv", "");
    EXPECT_EQ(csv_file_open((dir / "empty.csv").c_str(), t.full, &h, 0), 0);
    EXPECT_EQ(csv_file_open((dir / "no/such/dir.csv").c_str(), t.full, &h, 1), 0);
    EXPECT_EQ(csv_read_record(nullptr, nullptr, 8), CSV_ERR_IO);
    EXPECT_EQ(csv_write_record_len(nullptr, nullptr), -1);
}

// A written file is the owner's alone; a read never follows a link nor waits on a FIFO.
TEST(Csv, OpensOnlyWhatOthersCannotChange)
{
    v2x_test::TempDir dir;
    Tables t;
    csv_handle h = nullptr;
    ASSERT_NE(csv_file_open((dir / "made.csv").c_str(), t.full, &h, 1), 0);
    csv_file_close(h);
    struct stat st {};
    ASSERT_EQ(lstat((dir / "made.csv").c_str(), &st), 0);
    // The mask also covers the set-id and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir / "made.csv").c_str(), (dir / "link.csv").c_str()), 0);
    // a link of this user is followed for reading only
    const struct {
        const char *name;
        int mode;
        int opened;
    } rows[] = {{"fifo.csv", 0, 0}, {"fifo.csv", 1, 0}, {"link.csv", 0, 1}, {"link.csv", 1, 0}};
    for (const auto &r : rows) {
        const char *name = r.name;
        const int mode = r.mode;
        {
            int rc = 0;
            // A wait on the FIFO fails the case even if the open then gave the expected result.
            const bool released = read_had_to_be_released(
                dir / "fifo.csv", [&] { rc = csv_file_open((dir / name).c_str(), t.full, &h, mode); });
            if (rc)
                csv_file_close(h);
            EXPECT_EQ(rc != 0, r.opened != 0) << name << " mode " << mode;
            EXPECT_FALSE(released) << name << " mode " << mode << ": waited on the FIFO";
        }
    }
    v2x_test::write_file(dir / "open.csv", "");
    // chmod is needed because the umask could strip the write bits at creation.
    ASSERT_EQ(chmod((dir / "open.csv").c_str(), 0666), 0);
    EXPECT_EQ(csv_file_open((dir / "open.csv").c_str(), t.full, &h, 1), 0);
    // The refusal must come before a header is written, so the file stays empty.
    EXPECT_EQ(v2x_test::read_text(dir / "open.csv"), "");
}

TEST(Csv, RecordInitSetsUnavailableValues)
{
    Tables t;
    Rec r{};
    csv_record_init(t.full, &r);
    EXPECT_EQ(r.i32, 2125315823);
    EXPECT_EQ(r.u32, 255u);
    EXPECT_EQ(r.i64, -1);
    EXPECT_EQ(r.u64, 0x7EADBEEFFFFFull);
    EXPECT_STREQ(r.text, "0");
    EXPECT_DOUBLE_EQ(r.real, 2125315840.0);
    // The end entry is not counted.
    EXPECT_EQ(csv_table_columns(t.full), 7);
}

} // namespace
