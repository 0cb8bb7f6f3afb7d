/*
 * Exercises the checked folder and file helpers against real files in a temporary folder. Each
 * test sets up a state on disk (links, FIFOs, open modes, files of another user, leftovers of an
 * interrupted replacement), calls one helper, then compares the result, the text left in the
 * refusal's line and what the folder holds afterwards. The tests share no files, only the helpers
 * that write a file with an exact mode and read a status without following links. Cases that need
 * a second user run only as root; elsewhere those tests are skipped or those rows left out.
 */
#include "checked_file.h"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "io_faults_cut.hpp"
#include "other_user.hpp"

namespace {

// The refusal texts expected below spell this number out as "uid 65534", so a change here must be
// made in those strings too.
constexpr uid_t kOther = 65534; // nobody: a user other than the test's

bool isRoot() { return geteuid() == 0; }

// The ASSERT macros return from this function only, not from the test that called it: a test goes
// on after a failed write here, although it is already marked as failed.
void spit(const std::string &path, const std::string &text, mode_t mode = 0600)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    // The mode given to open is cut by the umask and ignored for an existing file. With umask 022,
    // 0666 would become 0644 and the tests for files open to others would check something else.
    ASSERT_EQ(fchmod(fd, mode), 0);
    close(fd);
}

// Uses lstat, so a link is described itself rather than its target. A missing path fails the test
// without ending it and yields a zeroed status.
struct stat statOf(const std::string &path)
{
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(CheckedDir, MakesMissingFoldersPrivateAndRefusesForeignOrOpenOnes)
{
    v2x_test::TempDir tmp("checked_dir");
    qv2x_refusal why{};
    const std::string deep = tmp / "a/b/c";
    // None of a, b and c exists yet, so this one call has to make three folders; b and c are
    // checked below for mode 0700, since a folder on the way must be as private as the last one.
    int fd = qv2x_dir_open(deep.c_str(), QV2X_DIR_MAKE | QV2X_DIR_PRIVATE, &why);
    ASSERT_GE(fd, 0) << why.line;
    close(fd);
    EXPECT_EQ(statOf(tmp / "a/b").st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(deep).st_mode & 07777, 0700u);

    // an existing folder open to others is no private folder
    ASSERT_EQ(mkdir((tmp / "open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((tmp / "open").c_str(), 0755), 0);
    // Mode 0755 is enough to fail the private check. The same folder opens with flags 0 just
    // below, because there group and others may read it but not write.
    EXPECT_EQ(qv2x_dir_open((tmp / "open").c_str(), QV2X_DIR_MAKE | QV2X_DIR_PRIVATE, &why), -1);
    EXPECT_NE(std::string(why.line).find("not a private folder"), std::string::npos) << why.line;
    fd = qv2x_dir_open((tmp / "open").c_str(), 0, &why);
    EXPECT_GE(fd, 0) << why.line;
    close(fd);

    // a folder on the way that others may write: nothing is made below it
    ASSERT_EQ(chmod((tmp / "open").c_str(), 0777), 0);
    EXPECT_EQ(qv2x_dir_open((tmp / "open/x").c_str(), QV2X_DIR_MAKE, &why), -1);
    EXPECT_NE(std::string(why.line).find("group or others may write"), std::string::npos) << why.line;
    EXPECT_FALSE(std::filesystem::exists(tmp / "open/x"));

    // a file where a folder is wanted
    spit(tmp / "f", "x");
    EXPECT_EQ(qv2x_dir_open((tmp / "f/x").c_str(), QV2X_DIR_MAKE, &why), -1);
    EXPECT_EQ(errno, ENOTDIR);

    // a link of this user is followed; relative names are taken from the working directory
    ASSERT_EQ(symlink("a/b", (tmp / "ln").c_str()), 0);
    v2x_test::WorkingDirectory here(tmp.path());
    // The path resolves as ln to a/b, then c, back up to a/b, then c again, which is the folder
    // made at the top. The inode comparison proves it, where a successful open alone would not.
    fd = qv2x_dir_open("ln/c/../c", QV2X_DIR_PRIVATE, &why);
    ASSERT_GE(fd, 0) << why.line;
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
    EXPECT_EQ(st.st_ino, statOf(deep).st_ino);
}

// Ownership is the only thing wrong in these rows: the folders have mode 0700, and the link leads
// to a folder of the test's own user. The refusal must therefore come from the owner check and not
// from the mode.
TEST(CheckedDir, AnotherUsersFolderOrLinkOnTheWayIsRefused)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to make a file of another user";
    v2x_test::TempDir tmp("checked_dir");
    qv2x_refusal why{};
    ASSERT_EQ(mkdir((tmp / "theirs").c_str(), 0700), 0);
    ASSERT_EQ(chown((tmp / "theirs").c_str(), kOther, kOther), 0);
    ASSERT_EQ(mkdir((tmp / "mine").c_str(), 0700), 0);
    ASSERT_EQ(symlink((tmp / "mine").c_str(), (tmp / "ln").c_str()), 0);
    // lchown changes the link itself; chown would follow it and give away "mine" instead.
    ASSERT_EQ(lchown((tmp / "ln").c_str(), kOther, kOther), 0);
    const struct {
        std::string path;
        unsigned flags;
        const char *said;
    } rows[] = {
        {tmp / "theirs/run", QV2X_DIR_MAKE, "of uid 65534"},
        {tmp / "theirs", QV2X_DIR_PRIVATE, "of uid 65534"},
        {tmp / "ln/run", QV2X_DIR_MAKE, "a link of uid 65534"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(qv2x_dir_open(r.path.c_str(), r.flags, &why), -1) << r.path;
        EXPECT_NE(std::string(why.line).find(r.said), std::string::npos) << why.line;
    }
    // A refusal that came after the folder was made would still return -1, so both places where
    // "run" could have appeared are looked at: the other user's folder and the target of the link.
    EXPECT_FALSE(std::filesystem::exists(tmp / "theirs/run"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "mine/run"));
}

TEST(CheckedFile, ReadRefusesFifoLinkAndOpenFilesWithoutWaiting)
{
    v2x_test::TempDir tmp("checked_file");
    qv2x_refusal why{};
    spit(tmp / "good", "data");
    int fd = qv2x_file_open_read((tmp / "good").c_str(), 0, &why);
    ASSERT_GE(fd, 0) << why.line;
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 4); // blocking again after the open
    // The flag is read back because the four bytes above would arrive either way: a regular file
    // with data does not show whether O_NONBLOCK is still set.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    // Nobody ever opens this FIFO for writing, so an open for reading that waited for a writer
    // would hang the test here instead of failing it.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((tmp / "good").c_str(), (tmp / "link").c_str()), 0);
    // 0620 adds just the group's write bit to the owner's rights, so that a single such bit is
    // shown to be enough for a refusal.
    spit(tmp / "shared", "x", 0620);
    const struct {
        std::string name;
        const char *said;
    } rows[] = {
        {"fifo", "no regular file"},
        {"link", "is a link"},
        {"shared", "group or others"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(qv2x_file_open_read((tmp / r.name).c_str(), 0, &why), -1) << r.name;
        EXPECT_NE(std::string(why.line).find(r.said), std::string::npos) << why.line;
    }
    // A missing file keeps its own errno, so a caller can tell "not there" from "there but
    // refused".
    EXPECT_EQ(qv2x_file_open_read((tmp / "none").c_str(), 0, &why), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(CheckedFile, ReadFollowsOnlyTrustedLinksWhenAskedAndChecksWhatTheyName)
{
    v2x_test::TempDir tmp("checked_file");
    qv2x_refusal why{};
    ASSERT_EQ(mkdir((tmp / "real").c_str(), 0700), 0);
    spit(tmp / "real/data", "data");
    // The relative target counts from the folder holding the link, not from the working directory.
    // "chain" then adds an absolute link to this one, so opening it takes two steps: chain to rel
    // to real/data.
    ASSERT_EQ(symlink("real/data", (tmp / "rel").c_str()), 0);
    ASSERT_EQ(symlink((tmp / "rel").c_str(), (tmp / "chain").c_str()), 0);
    for (const char *name : {"rel", "chain"}) {
        int fd = qv2x_file_open_read((tmp / name).c_str(), QV2X_READ_LINKS, &why);
        ASSERT_GE(fd, 0) << name << ": " << why.line;
        char buf[8] = {};
        EXPECT_EQ(read(fd, buf, sizeof buf), 4);
        close(fd);
    }
    ASSERT_EQ(mkfifo((tmp / "real/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("real/fifo", (tmp / "to_fifo").c_str()), 0);
    ASSERT_EQ(mkdir((tmp / "open").c_str(), 0700), 0);
    ASSERT_EQ(chmod((tmp / "open").c_str(), 0777), 0);
    // The file itself gets mode 0600, so the refusal expected for "to_open" can come only from its
    // folder, which has mode 0777. Checking the file that was reached is not enough; the folders a
    // link leads through count as well.
    spit(tmp / "open/data", "x");
    ASSERT_EQ(symlink("open/data", (tmp / "to_open").c_str()), 0);
    struct row {
        std::string name;
        const char *said;
    };
    // A vector rather than a fixed array, because the row with another user's link can be added
    // only when root made that link.
    std::vector<row> rows = {{"to_fifo", "no regular file"}, {"to_open", "group or others may write"}};
    if (isRoot()) {
        ASSERT_EQ(symlink("real/data", (tmp / "theirs").c_str()), 0);
        ASSERT_EQ(lchown((tmp / "theirs").c_str(), kOther, kOther), 0);
        rows.push_back({"theirs", "a link of uid 65534"});
    }
    for (const auto &r : rows) {
        EXPECT_EQ(qv2x_file_open_read((tmp / r.name).c_str(), QV2X_READ_LINKS, &why), -1) << r.name;
        EXPECT_NE(std::string(why.line).find(r.said), std::string::npos) << why.line;
    }
}

TEST(CheckedFile, WriteMakesOwnerOnlyFilesAndRefusesAnotherOwnersOrOpenOnes)
{
    v2x_test::TempDir tmp("checked_file");
    qv2x_refusal why{};
    int dir = qv2x_dir_open(tmp.path().c_str(), 0, &why);
    ASSERT_GE(dir, 0) << why.line;
    int fd = qv2x_file_open_at(dir, "log", O_WRONLY | O_CREAT | O_APPEND, 0600, nullptr, &why);
    ASSERT_GE(fd, 0) << why.line;
    close(fd);
    EXPECT_EQ(statOf(tmp / "log").st_mode & 07777, 0600u);

    // The content is compared at the end: an open that followed the link, or truncated the file
    // before refusing it, would show there.
    spit(tmp / "target", "root only");
    ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
    spit(tmp / "open", "", 0666);
    struct row {
        std::string name;
        const char *said;
    };
    std::vector<row> rows = {{"link", "is a link"}, {"open", "group or others"}};
    if (isRoot()) {
        spit(tmp / "theirs", "");
        // Root could open this file in spite of its owner, so the kernel would not refuse it; the
        // refusal has to come from the helper's own comparison of the owner.
        ASSERT_EQ(chown((tmp / "theirs").c_str(), kOther, kOther), 0);
        rows.push_back({"theirs", "belongs to uid 65534"});
    }
    for (const auto &r : rows) {
        EXPECT_EQ(qv2x_file_open_at(dir, r.name.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600, nullptr, &why), -1)
            << r.name;
        EXPECT_NE(std::string(why.line).find(r.said), std::string::npos) << why.line;
    }
    EXPECT_EQ(v2x_test::read_text(tmp / "target"), "root only");
    // The name must stay inside the folder the descriptor stands for. Going up with ".." is
    // refused even though the folder above may well be writable.
    EXPECT_EQ(qv2x_file_open_at(dir, "../x", O_WRONLY | O_CREAT, 0600, nullptr, &why), -1);
    close(dir);
}

TEST(CheckedFile, ReplaceWritesUnderAFreshNameAndLeavesPlantedNamesAlone)
{
    v2x_test::TempDir tmp("checked_file");
    qv2x_refusal why{};
    spit(tmp / "target", "root only");
    // what an earlier writer used as its fixed temporary name, planted as a link and a FIFO
    ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "value.tmp").c_str()), 0);
    ASSERT_EQ(mkfifo((tmp / ".value.tmp").c_str(), 0600), 0);
    int dir = qv2x_dir_open(tmp.path().c_str(), 0, &why);
    ASSERT_GE(dir, 0) << why.line;
    // The first round creates "value" and the second replaces an existing one, so both ways
    // through the replacement run with the planted names in place.
    for (const std::string v : {"first", "second"}) {
        ASSERT_EQ(qv2x_file_replace_at(dir, "value", v.data(), v.size(), 0600, nullptr, &why), 0) << why.line;
        EXPECT_EQ(v2x_test::read_text(tmp / "value"), v);
    }
    close(dir);
    EXPECT_EQ(statOf(tmp / "value").st_mode & 07777, 0600u);
    EXPECT_EQ(v2x_test::read_text(tmp / "target"), "root only");
    EXPECT_TRUE(S_ISLNK(statOf(tmp / "value.tmp").st_mode));
    // The list is exact and in sorted order, so any leftover fresh name fails it. The lock file is
    // expected to stay after the replacement has finished.
    EXPECT_EQ(v2x_test::names_in(tmp.path()),
              (std::vector<std::string>{".value.lock", ".value.tmp", "target", "value", "value.tmp"}))
        << "nothing left beside the value but its writers' lock file";
    const struct stat lock = statOf(tmp / ".value.lock");
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_uid, geteuid());
    EXPECT_EQ(lock.st_mode & 07777, 0600u);
}

using v2x_test::names_in;

// Each write, sync and rename of a replacement that fails is answered as a failure; the file keeps
// its old content unless only the folder's sync failed, and no fresh name is left.
TEST(CheckedFile, ReplaceAnswersEveryFailedWriteSyncOrRename)
{
    v2x_test::TempDir tmp("checked_file");
    qv2x_refusal why{};
    int dir = qv2x_dir_open(tmp.path().c_str(), 0, &why);
    ASSERT_GE(dir, 0) << why.line;
    std::vector<std::string> failed;
    // Round n makes the n-th counted call fail. A replacement makes four, so rounds 1 to 4 fail
    // and in round 5 nothing is hit, which ends the loop; the limit of 16 only keeps a broken
    // count from looping on.
    for (unsigned long call = 1; call < 16; ++call) {
        // Puts "old" back before the fault is armed. Without it, the round after the folder's
        // failed sync would start from "new" and its content check would mean nothing.
        ASSERT_EQ(qv2x_file_replace_at(dir, "value", "old", 3, 0600, nullptr, &why), 0) << why.line;
        ASSERT_EQ(v2x_io_faults_arm(tmp.path().c_str(), V2X_IO_FAIL, call), 0);
        const int rc = qv2x_file_replace_at(dir, "value", "new", 3, 0600, nullptr, &why);
        // Saved at once, since disarming and the checks that follow may change errno.
        const int error = errno;
        const char *hit = v2x_io_faults_hit();
        v2x_io_faults_disarm();
        if (!hit) {
            EXPECT_EQ(rc, 0) << why.line;
            break;
        }
        SCOPED_TRACE(std::to_string(call) + ": " + hit);
        failed.push_back(hit);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(error, EIO);
        EXPECT_NE(std::string(why.line).find("value"), std::string::npos) << why.line;
        // Call 4 is the folder's fsync, which comes after the rename: the new content is already
        // in place although the call reports failure. In calls 1 to 3 the rename has not happened,
        // so the old content must remain.
        EXPECT_EQ(v2x_test::read_text(tmp / "value"), call == 4 ? "new" : "old");
        EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".value.lock", "value"}));
    }
    close(dir);
    EXPECT_EQ(failed, (std::vector<std::string>{"write", "fsync", "renameat", "fsync"}));
}

// A replacement cut off at any of its calls leaves its fresh file at most until the next
// replacement of that file, which removes it; other names stay, and so does a fresh file of a
// writer that holds the writers' lock meanwhile.
TEST(CheckedFile, ReplaceRemovesWhatACutReplacementLeft)
{
    v2x_test::TempDir tmp("checked_file");
    qv2x_refusal why{};
    int dir = qv2x_dir_open(tmp.path().c_str(), 0, &why);
    ASSERT_GE(dir, 0) << why.line;
    // Four names that the cleanup must pass over: one belongs to another file, one ends in 3
    // characters instead of 8, and the last two have the right form but are a link and a folder.
    spit(tmp / ".other.abcdefgh", "another file's");
    spit(tmp / ".value.abc", "not a fresh name");
    ASSERT_EQ(symlink((tmp / "value").c_str(), (tmp / ".value.linklink").c_str()), 0);
    ASSERT_EQ(mkdir((tmp / ".value.folder00").c_str(), 0700), 0);
    const std::vector<std::string> others = {".other.abcdefgh", ".value.abc", ".value.folder00", ".value.linklink"};
    auto expected = others;
    expected.push_back(".value.lock");
    expected.push_back("value");
    std::sort(expected.begin(), expected.end());
    unsigned long cuts = 0;
    for (unsigned long call = 1; call < 16; ++call) {
        SCOPED_TRACE("cut before call " + std::to_string(call));
        const bool cut = v2x_test::cutBeforeCall(tmp.path(), call, [&] {
            qv2x_file_replace_at(dir, "value", "cut", 3, 0600, nullptr, nullptr);
        });
        if (!cut)
            break;
        ++cuts;
        // This replacement runs to its end and has to clear what the cut one left. The exact list
        // of names then shows that the leftover went and the four others stayed.
        ASSERT_EQ(qv2x_file_replace_at(dir, "value", "next", 4, 0600, nullptr, &why), 0) << why.line;
        EXPECT_EQ(names_in(tmp.path()), expected);
        EXPECT_EQ(v2x_test::read_text(tmp / "value"), "next");
    }
    // Four cuts match the four counted calls of a replacement: write, fsync, renameat and fsync. A
    // different number means its sequence of calls has changed and these tests need another look.
    EXPECT_EQ(cuts, 4u);

    spit(tmp / ".value.inflight", "theirs");
    // A flock belongs to the open file description, so this separate open conflicts with the lock
    // the replacement takes, even within one process. It stands in for a second writer at work.
    const int held = open((tmp / ".value.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_SH), 0);
    // The shared lock held here must not make the replacement wait or fail. It only keeps it from
    // removing fresh files, as ".value.inflight" could be the other writer's.
    ASSERT_EQ(qv2x_file_replace_at(dir, "value", "beside", 6, 0600, nullptr, &why), 0) << why.line;
    EXPECT_EQ(v2x_test::read_text(tmp / ".value.inflight"), "theirs");
    // Closing the only descriptor drops the lock. The next replacement is then alone and removes
    // ".value.inflight", which is why that name is not in the expected list.
    close(held);
    ASSERT_EQ(qv2x_file_replace_at(dir, "value", "alone", 5, 0600, nullptr, &why), 0) << why.line;
    EXPECT_EQ(names_in(tmp.path()), expected);
    close(dir);
}

// A replacement removes only its own fresh names: regular files of this user named "." and the
// name, ".", then 8 of its letters and digits; neighbours that differ in any part stay.
TEST(CheckedFile, ReplaceRemovesNothingButItsOwnFreshNames)
{
    v2x_test::TempDir tmp("checked_file");
    qv2x_refusal why{};
    // Each name misses the pattern in one way, such as an extra dot, capital letters, a dash, or 7
    // or 9 characters at the end. ".value.x.abcdefgh" matters most: it is a fresh name for a
    // different file, "value.x".
    const std::vector<std::string> neighbours = {
        "..value.abcdefgh", ".valu.abcdefgh", ".value.ABCDEFGH", ".value.abcd-fgh", ".value.abcdefg",
        ".value.abcdefgh.", ".value.abcdefghi", ".value.x.abcdefgh", ".valuex.abcdefgh", "value.abcdefgh",
    };
    for (const std::string &n : neighbours)
        spit(tmp / n, "a neighbour");
    spit(tmp / ".value.abcdefgh", "a cut replacement's");
    int dir = qv2x_dir_open(tmp.path().c_str(), 0, &why);
    ASSERT_GE(dir, 0) << why.line;
    ASSERT_EQ(qv2x_file_replace_at(dir, "value", "v", 1, 0600, nullptr, &why), 0) << why.line;
    close(dir);
    auto expected = neighbours;
    expected.push_back(".value.lock");
    expected.push_back("value");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(tmp.path()), expected);
}

// Another user who may read the folder and locks it, shared or exclusive, neither holds up a
// replacement nor keeps it from removing what a cut one left: the writers' lock is a file of this
// user's own, which that user cannot even open.
TEST(CheckedFile, AnotherUsersLockOnTheFolderNeitherHoldsUpNorStopsAReplacement)
{
    if (!isRoot())
        GTEST_SKIP() << "needs root to run a process of another user";
    for (const int op : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(op == LOCK_EX ? "exclusive" : "shared");
        v2x_test::TempDir tmp("checked_file");
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0); // root's, as /var/lib is: others may read it
        qv2x_refusal why{};
        int dir = qv2x_dir_open(tmp.path().c_str(), 0, &why);
        ASSERT_GE(dir, 0) << why.line;
        // Besides the old content, this leaves ".value.lock" with mode 0600, so that the other
        // user's failed attempt on it below is a denial and not just a missing file.
        ASSERT_EQ(qv2x_file_replace_at(dir, "value", "old", 3, 0600, nullptr, &why), 0) << why.line;
        spit(tmp / ".value.abcdefgh", "a cut replacement's");
        v2x_test::OtherUsersLock folder(tmp.path(), op);
        ASSERT_TRUE(folder.held());
        EXPECT_FALSE(v2x_test::OtherUsersLock(tmp / ".value.lock", LOCK_SH).held());
        int rc = -1;
        // The folder's lock is held during the whole call, so a replacement that locked the folder
        // itself would wait here. Starting rc at -1 keeps a call that never finished from passing
        // as a success.
        EXPECT_TRUE(v2x_test::ends_while_held(folder, [&] {
            rc = qv2x_file_replace_at(dir, "value", "new", 3, 0600, nullptr, &why);
        })) << "waited for the other user's lock";
        EXPECT_EQ(rc, 0) << why.line;
        // An empty line shows that the replacement got its own lock: going on without one also
        // returns 0 but leaves the reason here.
        EXPECT_STREQ(why.line, "");
        EXPECT_EQ(v2x_test::read_text(tmp / "value"), "new");
        EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".value.lock", "value"}));
        close(dir);
    }
}

// Where what is at the writers' lock file's name cannot be this user's own lock (another user's
// file in a folder all may write, a link, a file open to others), the replacement goes on at once
// without it, says why, and removes nothing it would need the lock for.
TEST(CheckedFile, AReplacementGoesOnWithoutALockFileThatIsNotItsOwn)
{
    v2x_test::TempDir tmp("checked_file");
    const std::string lock = tmp / ".value.lock";
    const struct {
        const char *what;
        std::function<void()> plant;
        const char *said;
        bool root;
    } rows[] = {
        {"another user's lock file, held",
         [&] {
             // Mode 0644 lets the other user open and lock the file. Its owner is changed
             // afterwards, as root, so the row is run only then.
             spit(lock, "", 0644);
             ASSERT_EQ(chown(lock.c_str(), v2x_test::kOtherUid, v2x_test::kOtherUid), 0);
         },
         "belongs to another user (uid 65534, mode 0644", true},
        {"a link", [&] { ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), lock.c_str()), 0); }, "is a link", false},
        {"a lock file open to others", [&] { spit(lock, "", 0644); }, "is open to group or others", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.root && !isRoot())
            continue;
        // root's, shared with the sticky bit as /tmp is
        ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
        r.plant();
        spit(tmp / ".value.abcdefgh", "a cut replacement's");
        std::optional<v2x_test::OtherUsersLock> theirs;
        if (r.root) {
            theirs.emplace(lock, LOCK_EX);
            ASSERT_TRUE(theirs->held());
        }
        // Made anew for each row, so that a text left by the row before cannot satisfy the search
        // below.
        qv2x_refusal why{};
        int dir = qv2x_dir_open(tmp.path().c_str(), 0, &why);
        ASSERT_GE(dir, 0) << why.line;
        int rc = -1;
        const auto store = [&] { rc = qv2x_file_replace_at(dir, "value", "stored", 6, 0600, nullptr, &why); };
        if (theirs)
            EXPECT_TRUE(v2x_test::ends_while_held(*theirs, store)) << "waited for the other user's lock";
        else
            store();
        close(dir);
        EXPECT_EQ(rc, 0) << why.line;
        // Success and a filled line go together here: the value was stored, and the line tells the
        // caller which lock file was passed over and why.
        EXPECT_NE(std::string(why.line).find(".value.lock " + std::string(r.said)), std::string::npos) << why.line;
        EXPECT_EQ(v2x_test::read_text(tmp / "value"), "stored");
        // Without the lock the replacement cannot know whether this fresh file belongs to a writer
        // still at work, so it must leave it.
        EXPECT_TRUE(std::filesystem::exists(tmp / ".value.abcdefgh"));
        // The planted link points to a name that does not exist. Opening the lock file through it
        // with O_CREAT would have made that file.
        EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
        theirs.reset();
        // The next row plants its own lock file in the same folder, and symlink fails when the
        // name is taken, so everything goes first. Removing a link takes the link and not its
        // target.
        for (const std::string &n : names_in(tmp.path()))
            std::filesystem::remove(tmp / n);
    }
}

} // namespace
