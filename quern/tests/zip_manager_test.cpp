/*
 * Fills ZipManager objects with named members, writes them to archives in memory or on disk, and
 * loads them back. The command line zip tools, where installed, check both directions
 * independently of the library. The later tests feed in broken data, names that leave the folder
 * and oversized content, and expect a refused load to leave the members already held untouched.
 */
#include "quern/zip_manager.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using kovra::OctStr;
using kovra::ZipManager;

// The length comes from the string, so zero bytes inside it count and no terminator is added.
OctStr bytesOf(const std::string& text) { return OctStr(text.data(), static_cast<OctStr::size_type>(text.size())); }

// The test framework builds a new fixture for each test, so files written by one test are not seen
// by the next.
class ZipManagerTest : public ::testing::Test {
protected:
    // Runs a shell command, returning its exit status and standard output.
    static std::pair<int, std::string> run(const std::string& cmd)
    {
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p)
            return {-1, out};
        char buf[512];
        // Reads until the output ends, before pclose waits, so a command with much output cannot
        // block on a full pipe. The buffer has no terminator, hence the append by length.
        while (size_t n = fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        int status = pclose(p);
        // pclose returns a wait status rather than an exit code, so it is decoded first; a shell
        // ended by a signal gives -1.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }
    // The shell's command -v exits with 0 when it finds the tool, without running it.
    static bool haveTool(const char* tool) { return run(std::string("command -v ") + tool).first == 0; }

    // Mixes two members in one folder, a long run of one byte, a top-level member and an empty
    // one. The names are added in ascending order, so the lists expected in the tests do not tell
    // insertion order from sorted order.
    static ZipManager sample()
    {
        ZipManager zip;
        zip.addFile("a/x.bin", bytesOf("x content"));
        zip.addFile("a/y.bin", OctStr(OctStr::bytes_type(100000, 0x5a)));
        zip.addFile("b.bin", bytesOf("b"));
        zip.addFile("empty.bin", OctStr{});
        return zip;
    }

    // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
    // its path from this one.
    quern_test::TempDir tmp_;
    const std::string dir_ = tmp_.path();
};

TEST_F(ZipManagerTest, RoundTripInMemoryKeepsEveryMemberIncludingEmptyOnes)
{
    ZipManager zip = sample();
    OctStr archive = zip.saveToMem();
    ASSERT_FALSE(archive.empty());
    EXPECT_EQ(zip.getLatestErrorCode(), 0);

    ZipManager back;
    ASSERT_TRUE(back.loadFromMem(archive)) << back.getLatestErrorMessage();
    EXPECT_EQ(back.getAllFileNames(), (std::vector<std::string>{"a/x.bin", "a/y.bin", "b.bin", "empty.bin"}));
    EXPECT_EQ(back.getFile("a/x.bin"), bytesOf("x content"));
    EXPECT_EQ(back.getFile("a/y.bin"), OctStr(OctStr::bytes_type(100000, 0x5a)));
    EXPECT_TRUE(back.getFile("empty.bin").empty());
    EXPECT_EQ(back.size(), 4u);
    // The folder appears once for its two members, and top-level members add nothing.
    EXPECT_EQ(back.getDirectories(), (std::set<std::string>{"a/"}));
}

TEST_F(ZipManagerTest, ArchivesWeWritePassUnzip)
{
    if (!haveTool("unzip") || !haveTool("zipinfo"))
        GTEST_SKIP() << "unzip not installed";
    ZipManager zip = sample();
    std::string path = dir_ + "/out.zip";
    ASSERT_TRUE(zip.saveToFile(path)) << zip.getLatestErrorMessage();
    auto [testStatus, testOut] = run("unzip -t '" + path + "'");
    EXPECT_EQ(testStatus, 0) << testOut;
    EXPECT_NE(testOut.find("No errors detected"), std::string::npos) << testOut;
    // One directory entry for the folder, then the members; deflated.
    auto [listStatus, names] = run("zipinfo -1 '" + path + "'");
    EXPECT_EQ(listStatus, 0);
    EXPECT_EQ(names, "a/\na/x.bin\na/y.bin\nb.bin\nempty.bin\n");
    auto [infoStatus, info] = run("zipinfo '" + path + "' a/y.bin");
    EXPECT_EQ(infoStatus, 0);
    EXPECT_NE(info.find("defX"), std::string::npos) << info;  // deflate, maximum compression

    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before unzip reads it. Pointer and length come from two separate saves, which relies on both
    // having the same size.
    std::ofstream(dir_ + "/mem.zip", std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.saveToMem().data()), zip.saveToMem().size());
    EXPECT_EQ(run("unzip -tq '" + dir_ + "/mem.zip'").first, 0);
}

TEST_F(ZipManagerTest, ArchivesOfTheZipToolLoad)
{
    if (!haveTool("zip"))
        GTEST_SKIP() << "zip not installed";
    ASSERT_EQ(std::system(("mkdir -p '" + dir_ + "/src/a' && printf 'xx' > '" + dir_ + "/src/a/x.bin' && printf 'bbb' > '" +
                           dir_ + "/src/b.bin'")
                              .c_str()),
              0);
    std::string path = dir_ + "/tool.zip";
    // Changing into src first makes the stored names relative to it, as the expected list needs.
    ASSERT_EQ(std::system(("cd '" + dir_ + "/src' && zip -qr '" + path + "' a b.bin").c_str()), 0);
    ZipManager zip;
    ASSERT_TRUE(zip.loadFromFile(path)) << zip.getLatestErrorMessage();
    // The tool writes the directory entry a/, which is skipped.
    EXPECT_EQ(zip.getAllFileNames(), (std::vector<std::string>{"a/x.bin", "b.bin"}));
    EXPECT_EQ(zip.getFile("a/x.bin"), bytesOf("xx"));
    EXPECT_EQ(zip.getFile("b.bin"), bytesOf("bbb"));
    EXPECT_EQ(zip.getDirectories(), (std::set<std::string>{"a/"}));
}

TEST_F(ZipManagerTest, BadInputKeepsMembersAndReportsUntilNextGoodLoad)
{
    ZipManager zip = sample();
    OctStr good = zip.saveToMem();
    EXPECT_FALSE(zip.loadFromMem(bytesOf("this is not a zip archive")));
    EXPECT_NE(zip.getLatestErrorCode(), 0);
    EXPECT_FALSE(zip.getLatestErrorMessage().empty());
    EXPECT_EQ(zip.size(), 4u);
    EXPECT_FALSE(zip.loadFromFile(dir_ + "/missing.zip"));
    EXPECT_NE(zip.getLatestErrorCode(), 0);

    // A failed save sets the error as a failed load does, and also keeps the members.
    EXPECT_FALSE(zip.saveToFile(dir_ + "/no/such/dir/out.zip"));
    EXPECT_NE(zip.getLatestErrorCode(), 0);
    EXPECT_EQ(zip.size(), 4u);

    // Loading into a fresh object first proves the archive good, so a failure on the next line
    // would point to state left by the earlier errors.
    ZipManager other;
    ASSERT_TRUE(other.loadFromMem(good));
    EXPECT_TRUE(zip.loadFromMem(good));
    EXPECT_EQ(zip.getLatestErrorCode(), 0);
    EXPECT_EQ(zip.getLatestErrorMessage(), "");
}

TEST_F(ZipManagerTest, EmptyContainerWritesTheEndRecordOnly)
{
    ZipManager zip;
    OctStr archive = zip.saveToMem();
    // With no members, only the ZIP end of central directory record is left: 22 bytes without a
    // comment, beginning with P, K, 5, 6.
    ASSERT_EQ(archive.size(), 22u);
    EXPECT_EQ(archive[0], 'P');
    EXPECT_EQ(archive[3], 6);
    ZipManager back;
    back.addFile("old", bytesOf("old"));
    EXPECT_TRUE(back.loadFromMem(archive)) << back.getLatestErrorMessage();
    // A load replaces the members instead of adding to them, so old is gone; an archive without
    // members still counts as a success.
    EXPECT_EQ(back.size(), 0u);
    EXPECT_TRUE(zip.saveToFile(dir_ + "/empty.zip"));
    EXPECT_TRUE(back.loadFromFile(dir_ + "/empty.zip"));
}

TEST_F(ZipManagerTest, MemberOperations)
{
    ZipManager zip;
    zip.addFile("n", bytesOf("first"));
    zip.addFile("n", bytesOf("second"));
    // Adding a name that is already present keeps the first content.
    EXPECT_EQ(zip.getFile("n"), bytesOf("first"));
    // An absent name gives an empty result and sets no error, so the result alone does not tell it
    // from an empty member.
    EXPECT_TRUE(zip.getFile("absent").empty());
    EXPECT_EQ(zip.getLatestErrorCode(), 0);
    zip.addFile("d1/d2/f", bytesOf("f"));
    zip.addFile("top", bytesOf("t"));
    // The set holds the full folder path of a member, not its parents: d1/ is not listed
    // separately.
    EXPECT_EQ(zip.getDirectories(), (std::set<std::string>{"d1/d2/"}));
    zip.removeFile("n");
    zip.removeFile("absent");
    EXPECT_EQ(zip.getAllFileNames(), (std::vector<std::string>{"d1/d2/f", "top"}));
    zip.clear();
    EXPECT_EQ(zip.size(), 0u);
}

TEST_F(ZipManagerTest, NamesThatLeaveTheFolderAreRefused)
{
    // For example, a/../../evil goes down one level and up two, ending above the folder. Backslash
    // and drive forms are refused too, whatever the platform.
    for (const char* name : {"../evil", "a/../../evil", "/etc/passwd", "a/..", "..\\evil", "C:evil"}) {
        ZipManager writer;
        // The good member comes first, so the check on kept below also shows that nothing is taken
        // over from a partly acceptable archive.
        writer.addFile("fine.bin", bytesOf("ok"));
        writer.addFile(name, bytesOf("payload"));
        OctStr archive = writer.saveToMem();
        ASSERT_FALSE(archive.empty()) << name;
        ZipManager reader;
        reader.addFile("kept", bytesOf("k"));
        EXPECT_FALSE(reader.loadFromMem(archive)) << name;
        EXPECT_NE(reader.getLatestErrorMessage().find("Refused member name"), std::string::npos) << name;
        EXPECT_EQ(reader.getAllFileNames(), std::vector<std::string>{"kept"}) << name;
    }
    // Dots inside a name are fine.
    ZipManager writer;
    // Two dots count as a parent step only when they are a whole path component.
    writer.addFile("a/..b/c..d", bytesOf("ok"));
    ZipManager reader;
    EXPECT_TRUE(reader.loadFromMem(writer.saveToMem()));
}

TEST_F(ZipManagerTest, ZipBombsAreRefused)
{
    // 4 MiB of zeros deflate to a few KiB.
    ZipManager writer;
    writer.addFile("bomb.bin", OctStr(OctStr::bytes_type(4u << 20, 0)));
    OctStr bomb = writer.saveToMem();
    // Makes sure the archive really is small, so that the refusal below must come from the
    // unpacked size.
    ASSERT_LT(bomb.size(), 64u * 1024);

    ZipManager reader;
    reader.setLimits({1u << 20, 2u << 20, 100});
    EXPECT_FALSE(reader.loadFromMem(bomb));
    EXPECT_NE(reader.getLatestErrorMessage().find("too large"), std::string::npos);

    // Each member under the limit, together over it.
    ZipManager many;
    // Each part is 921600 bytes, under the 1048576 limit; the third brings the sum to 2764800,
    // over 2097152. The limits set on reader still hold for this second load.
    for (int i = 0; i < 5; ++i)
        many.addFile("part" + std::to_string(i), OctStr(OctStr::bytes_type(900u << 10, 0)));
    EXPECT_FALSE(reader.loadFromMem(many.saveToMem()));
    EXPECT_EQ(reader.size(), 0u);

    // A member that declares fewer bytes than it holds does not get past the declared size.
    OctStr lying = bomb;
    const OctStr::bytes_type& raw = lying.bytes();
    // Finds the member's local header and its central directory entry by their signatures. The
    // results are offsets, so they stay usable while the bytes are overwritten.
    auto local = raw.find(OctStr::bytes_type{'P', 'K', 3, 4});
    auto central = raw.find(OctStr::bytes_type{'P', 'K', 1, 2});
    ASSERT_NE(local, OctStr::bytes_type::npos);
    ASSERT_NE(central, OctStr::bytes_type::npos);
    // The uncompressed size is a four-byte little-endian field at offset 22 of the local header
    // and 24 of the central entry. Both are changed, so the two headers still agree with each
    // other.
    for (std::size_t at : {local + 22, central + 24}) {
        lying[static_cast<OctStr::size_type>(at)] = 0x10;  // uncompressed size 16
        for (int k = 1; k < 4; ++k)
            lying[static_cast<OctStr::size_type>(at + k)] = 0;
    }
    // No limits are set on this object, so the refusal does not depend on the small ones given to
    // reader.
    ZipManager strict;
    EXPECT_FALSE(strict.loadFromMem(lying));
    EXPECT_EQ(strict.size(), 0u);
}

}  // namespace
