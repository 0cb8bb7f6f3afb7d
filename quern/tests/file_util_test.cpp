/*
 * Runs the file helpers against real files in a fresh temporary directory per test: existence
 * checks, directory creation, listings, whole-file and line access, and removal. The tests pin
 * down how each helper reports trouble, since some return a code or false while others throw
 * SysException. They also look at what is left on disk afterwards, such as modes, stray temporary
 * files and link targets.
 */
#include "quern/file_util.h"

#include "quern/exception.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace kovra;
using quern_test::TempDir;

namespace {
void touch(const std::string& path, const std::string& text = "x") { v2x_test::write_file(path, text); }
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Keeps the permission bits and drops the file type, so results compare directly with octal
    // modes.
    return st.st_mode & 07777;
}
}  // namespace

TEST(FileUtil, ExistenceTests)
{
    TempDir d;
    touch(d / "f", "abc");
    // Starts at a wrong value so that the 3 can come only from the call.
    std::uint32_t size = 99;
    EXPECT_TRUE(isFileExist(d / "f", size));
    EXPECT_EQ(size, 3u);
    EXPECT_FALSE(isFileExist(d.path()));
    EXPECT_TRUE(isDirExist(d.path()));
    EXPECT_FALSE(isDirExist(d / "f"));
    size = 7;
    EXPECT_FALSE(isFileExist(d / "missing", size));
    // A missing file leaves the caller's size as it was.
    EXPECT_EQ(size, 7u);
}

TEST(FileUtil, MakeDirVariants)
{
    TempDir d;
    // An existing directory gives 1 and a new one 0; a missing parent throws, as makeDir creates
    // one level only.
    EXPECT_EQ(makeDir(d.path()), 1);
    EXPECT_EQ(makeDir(d / "a"), 0);
    EXPECT_THROW(makeDir(d / "missing/child"), SysException);
    EXPECT_EQ(makeDir(d / "private", 0700), 0);
    EXPECT_EQ(modeOf(d / "private"), 0700u);

    EXPECT_EQ(makeDirRecursive(d / "data/db/"), 0);
    EXPECT_EQ(modeOf(d / "data") & 077, 0u);  // owner-only
    EXPECT_EQ(modeOf(d / "data/db") & 077, 0u);
    // Unlike makeDir, which gives 1, the recursive form reports a tree that is already there as
    // -1.
    EXPECT_EQ(makeDirRecursive(d / "data/db/"), -1);
    // A long path is refused, not cut short into another directory.
    const std::string longPath = d / std::string(300, 'l');
    EXPECT_EQ(makeDirRecursive(longPath), -1);
    EXPECT_FALSE(isDirExist(longPath.substr(0, 255)));

    EXPECT_FALSE(makePath(""));
    EXPECT_TRUE(makePath(d / "x/y/"));  // a trailing slash still reports the created tree
    EXPECT_TRUE(isDirExist(d / "x/y"));
    // makePath, by contrast, counts an existing directory as success.
    EXPECT_TRUE(makePath(d / "x/y"));
}

TEST(FileUtil, FileNameExt)
{
    // The split is made at the dot even when it belongs to a directory, so "etc.d/profile" gives
    // "etc" and "d/profile". Without a dot the result is false, the name is the whole path and the
    // old extension is cleared.
    struct Case {
        const char* path;
        bool ok;
        const char* name;
        const char* ext;
    } cases[] = {{"conf/lcm.json", true, "conf/lcm", "json"},
                 {"etc.d/profile", true, "etc", "d/profile"},
                 {"profile", false, "profile", ""}};
    for (const auto& c : cases) {
        std::string name, ext = "old";
        EXPECT_EQ(fileNameExt(c.path, name, ext), c.ok);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(ext, c.ext);
    }
}

TEST(FileUtil, ListingsAreSortedIgnoringCase)
{
    TempDir d;
    touch(d / "B.json");
    touch(d / "a.json");
    touch(d / ".hidden");
    makeDir(d / "sub");
    std::vector<std::string> out;
    EXPECT_EQ(readDirFiles(d.path(), out, true), 2);
    // Plain byte order would put "B.json" first, since 'B' is 0x42 and 'a' is 0x61. The hidden
    // file and the subdirectory are left out.
    EXPECT_EQ(out, (std::vector<std::string>{"a.json", "B.json"}));
    out = {"C"};
    // Names already in the vector stay, take part in the sort and count in the result: one old
    // entry plus two files gives 3.
    EXPECT_EQ(readDirFiles(d.path(), out, true), 3);
    EXPECT_EQ(out, (std::vector<std::string>{"a.json", "B.json", "C"}));
    std::vector<std::string> dirs;
    readDirDirs(d.path(), dirs, false);
    EXPECT_EQ(dirs, (std::vector<std::string>{".", "..", "sub"}));
    std::vector<std::string> none;
    EXPECT_THROW(readDirFiles(d / "missing", none, true), SysException);
    // The link has no target to examine, and the listing raises that instead of skipping the
    // entry.
    ASSERT_EQ(::symlink("nowhere", (d / "dangling").c_str()), 0);
    EXPECT_THROW(readDirFiles(d.path(), none, true), SysException);
}

TEST(FileUtil, SaveFileReplacesAtomically)
{
    TempDir d;
    const std::string p = d / "zel.conf";
    // The length is given because a string built from the bare literal would stop at the zero
    // byte.
    saveFile(p, std::string("a\0b", 3));
    EXPECT_EQ(loadFile(p), std::string("a\0b", 3));
    ::chmod(p.c_str(), 0640);
    saveFile(p, "new");
    EXPECT_EQ(loadFile(p), "new");
    EXPECT_EQ(modeOf(p), 0640u);  // the file keeps its mode
    std::vector<std::string> files;
    readDirFiles(d.path(), files, false);
    EXPECT_EQ(files, (std::vector<std::string>{"zel.conf"}));  // no temporary left behind
    EXPECT_THROW(saveFile(d / "missing/zel.conf", "x"), SysException);
    EXPECT_THROW(loadFile(d / "missing"), SysException);
}

// A new file appears whole, owner-only, and never in place of a name that is there: a file, a
// directory or a link to nothing keeps what it is, and no temporary file stays beside it.
TEST(FileUtil, CreateFileNeverReplacesANameThatIsThere)
{
    TempDir d;
    struct stat made {};
    ASSERT_TRUE(createFile(d / "new.conf", "text", made));
    EXPECT_EQ(loadFile(d / "new.conf"), "text");
    EXPECT_EQ(modeOf(d / "new.conf"), 0600u);
    struct stat now {};
    ASSERT_EQ(::lstat((d / "new.conf").c_str(), &now), 0);
    // Inode and device together identify a file, so this shows that the returned status describes
    // the very file now at the name.
    EXPECT_EQ(now.st_ino, made.st_ino);
    EXPECT_EQ(now.st_dev, made.st_dev);

    touch(d / "file", "kept");
    ::mkdir((d / "folder").c_str(), 0700);
    ASSERT_EQ(::symlink((d / "nothing").c_str(), (d / "dangling").c_str()), 0);
    for (const char* name : {"new.conf", "file", "folder", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(createFile(d / name, "other", made));
    }
    EXPECT_EQ(loadFile(d / "new.conf"), "text");
    EXPECT_EQ(loadFile(d / "file"), "kept");
    EXPECT_TRUE(isDirExist(d / "folder"));
    // Creating through the dangling link would have made its target appear.
    EXPECT_FALSE(std::filesystem::exists(d / "nothing"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d.path()))
        ++entries;
    // The four names tried above; a leftover temporary file would make it five.
    EXPECT_EQ(entries, 4u);
    EXPECT_THROW(createFile(d / "missing/new.conf", "x", made), SysException);
}

TEST(FileUtil, BoundedLoadRefusesALongerFileWithoutReadingItWhole)
{
    TempDir d;
    // The limit is inclusive: 20000 bytes load and 20001 throw.
    constexpr std::size_t kMax = 20000;  // more than one read of the loop
    struct Case {
        const char* name;
        std::uintmax_t size;
        bool loads;
    } cases[] = {
        {"empty", 0, true},
        {"at the limit", kMax, true},
        {"one byte more", kMax + 1, false},
        // sparse: reading it whole would take seconds and a gigabyte
        {"a gigabyte", 1ull << 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = d / c.name;
        touch(p, "");
        // Growing the empty file fills it with zero bytes, which is what the loaded text is
        // compared with.
        std::filesystem::resize_file(p, c.size);
        if (c.loads)
            EXPECT_EQ(loadFile(p, kMax), std::string(c.size, '\0'));
        else
            EXPECT_THROW(loadFile(p, kMax), SysException);
    }
    EXPECT_THROW(loadFile(d / "missing", kMax), SysException);
}

TEST(FileUtil, RawReadWriteDetectsShortRead)
{
    TempDir d;
    const unsigned char data[4] = {1, 2, 3, 4};
    _writeFile(d / "raw", data, 4);
    unsigned char back[4] = {};
    _readFile(d / "raw", back, 4);
    EXPECT_EQ(back[3], 4);
    unsigned char more[8] = {};
    // Asking for 8 bytes of a 4-byte file must throw rather than return a partly filled buffer.
    EXPECT_THROW(_readFile(d / "raw", more, 8), SysException);
    EXPECT_THROW(_readFile(d / "missing", more, 1), SysException);
}

TEST(FileUtil, Lines)
{
    TempDir d;
    // Empty text yields an empty file, with no newline; other text gets one.
    _writeLine(d / "l", "");
    EXPECT_EQ(loadFile(d / "l"), "");
    _writeLine(d / "l", "first");
    EXPECT_EQ(loadFile(d / "l"), "first\n");
    std::string line;
    touch(d / "five", "1\n2\n3\n4\n5\n");
    _readLine(d / "five", line);
    EXPECT_EQ(line, "1");
    std::vector<std::string> lines;
    readLines(d / "five", lines, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"1", "2"}));
    lines.clear();
    readLines(d / "l", lines, 2);
    EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
    lines.clear();
    // A limit of 0 means no limit, and the newline at the end of the file does not add a sixth,
    // empty line.
    readLines(d / "five", lines, 0);
    EXPECT_EQ(lines.size(), 5u);
    EXPECT_THROW(readLines(d / "missing", lines, 0), SysException);
    EXPECT_THROW(_readLine(d / "missing", line), SysException);
}

TEST(FileUtil, RemoveDirNeverFollowsLinks)
{
    TempDir d;
    makeDir(d / "outside");
    touch(d / "outside/keep");
    makeDirRecursive(d / "tree/sub/deeper");
    touch(d / "tree/sub/deeper/f");
    touch(d / "tree/f");
    // The tree holds a link to a directory outside and one to nothing. Both have to go as links;
    // following the first would delete outside/keep.
    ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "tree/link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (d / "tree/dangling").c_str()), 0);
    removeDir(d / "tree");
    EXPECT_FALSE(isDirExist(d / "tree"));
    EXPECT_TRUE(isFileExist(d / "outside/keep"));
    removeDir(d / "missing");  // nothing to do
    ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "dirlink").c_str()), 0);
    removeDir(d / "dirlink");  // a link to a directory is not a tree of ours
    EXPECT_TRUE(isFileExist(d / "outside/keep"));
    EXPECT_EQ(removeFile(d / "outside/keep"), 0);
    // A missing file is an error for removeFile, although removeDir accepts a missing directory.
    EXPECT_THROW(removeFile(d / "outside/keep"), SysException);
}
