// StationFile: what the station takes from its configuration is opened only where nobody but its
// own user and root can have changed it, on the way from / included, and read from what was opened.
#include "quern/station_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "other_user.hpp"
#include "test_support.h"

using kovra::StationFile;
using kovra::StationFileRefused;
using quern_test::TempDir;

namespace {

namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;

const StationFile::Item kRead{"its table", "table", StationFile::Kind::file, StationFile::Use::read};

void write(const std::string& path, const std::string& text)
{
    v2x_test::write_file(path, text);
    fs::permissions(path, fs::perms(0644));  // whatever the umask
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void folder(const std::string& path, unsigned mode = 0755)
{
    v2x_test::make_dirs(path);
    fs::permissions(path, fs::perms(mode));
}

// The refusal's text, or "opened: <content>", or "nothing there".
std::string outcome(const std::string& path, const StationFile::Item& item = kRead)
{
    try {
        const std::optional<StationFile> file = StationFile::open(path, item);
        if (!file)
            return "nothing there";
        return item.kind == StationFile::Kind::file ? "opened: " + file->read() : "opened";
    } catch (const StationFileRefused& e) {
        return e.what();
    }
}

}  // namespace

// Each way another user could change what is read, and the ways that stay the station's own.
TEST(StationFile, WhatAnotherUserMayChangeIsRefusedWithWhatToDo)
{
    TempDir d;
    const std::string base = d.path();
    const auto chown = [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0); };
    struct Case {
        std::string name;
        std::function<std::string()> plant;  // the path to open
        std::string expected;
        bool asRootOnly = false;
        StationFile::Item item = kRead;
    };
    const std::vector<Case> cases = {
        {"the station's own file", [&] {
             folder(base + "/own");
             write(base + "/own/t", "own");
             return base + "/own/t";
         },
         "opened: own"},
        {"a file others may write", [&] {
             folder(base + "/a");
             write(base + "/a/t", "x");
             fs::permissions(base + "/a/t", fs::perms(0666));
             return base + "/a/t";
         },
         "its table " + base + "/a/t may be written by group or others (mode 0666): close it with chmod go-w " + base +
             "/a/t"},
        {"a folder on the way others may write", [&] {
             folder(base + "/b/open", 0777);
             folder(base + "/b/open/in");
             write(base + "/b/open/in/t", "x");
             return base + "/b/open/in/t";
         },
         "its table " + base + "/b/open/in/t lies in the folder " + base + "/b/open, which group or others may write "
             "(mode 0777): close it with chmod go-w " + base + "/b/open, or move it to a folder they may not write"},
        {"a folder on the way the group may write", [&] {
             folder(base + "/c", 0770);
             write(base + "/c/t", "x");
             return base + "/c/t";
         },
         "its table " + base + "/c/t lies in the folder " + base + "/c, which group or others may write (mode 0770)"},
        {"a shared folder of root with the sticky bit on the way", [&] {
             folder(base + "/shared", 01777);
             folder(base + "/shared/own");
             write(base + "/shared/own/t", "kept");
             return base + "/shared/own/t";
         },
         "opened: kept", true},
        {"a folder on the way of another user", [&] {
             folder(base + "/e/theirs");
             write(base + "/e/theirs/t", "x");
             chown(base + "/e/theirs");
             return base + "/e/theirs/t";
         },
         "its table " + base + "/e/theirs/t lies in the folder " + base + "/e/theirs of uid 65534, neither of this "
             "process's user (uid 0) nor of root: move it to a folder of this user or of root", true},
        {"a file of another user", [&] {
             folder(base + "/f");
             write(base + "/f/t", "x");
             chown(base + "/f/t");
             return base + "/f/t";
         },
         "its table " + base + "/f/t belongs to uid 65534, neither to this process's user (uid 0) nor to root: hand it "
             "over with chown 0 " + base + "/f/t, or name a file of this user or of root in table", true},
        {"a link of another user", [&] {
             folder(base + "/g");
             write(base + "/g/real", "x");
             fs::create_symlink("real", base + "/g/t");
             chown(base + "/g/t");
             return base + "/g/t";
         },
         "its table " + base + "/g/t is a link of uid 65534, neither of this process's user (uid 0) nor of root: put "
             "the file itself there, or a link of this user", true},
        {"a link of another user on the way", [&] {
             folder(base + "/h/real");
             write(base + "/h/real/t", "x");
             fs::create_directory_symlink("real", base + "/h/via");
             chown(base + "/h/via");
             return base + "/h/via/t";
         },
         "its table " + base + "/h/via/t leads through " + base + "/h/via, a link of uid 65534, neither of this "
             "process's user (uid 0) nor of root: put the folder itself there, or a link of this user", true},
        {"a link of the station's own, through .. and a second link", [&] {
             folder(base + "/i/one");
             folder(base + "/i/two");
             write(base + "/i/two/t", "linked");
             fs::create_symlink("../two/t", base + "/i/one/t");
             fs::create_symlink("one", base + "/i/link");
             return base + "/i/link/t";
         },
         "opened: linked"},
        {"a link of the station's own into a folder others may write", [&] {
             folder(base + "/j/open", 0777);
             write(base + "/j/open/t", "x");
             fs::create_symlink(base + "/j/open/t", base + "/j/t");
             return base + "/j/t";
         },
         "its table " + base + "/j/t lies in the folder " + base + "/j/open, which group or others may write (mode "
             "0777)"},
        {"a key folder the group may read", [&] {
             folder(base + "/k", 0750);
             return base + "/k";
         },
         "its keys " + base + "/k is open to group or others (mode 0750): make it owner-only with chmod 700 " + base +
             "/k",
         false, {"its keys", "", StationFile::Kind::folder, StationFile::Use::keys}},
        {"a key folder of the process's user", [&] {
             folder(base + "/k2", 0700);
             return base + "/k2";
         },
         "opened", false, {"its keys", "", StationFile::Kind::folder, StationFile::Use::keys}},
        {"a pipe", [&] {
             folder(base + "/l");
             EXPECT_EQ(::mkfifo((base + "/l/t").c_str(), 0600), 0);
             return base + "/l/t";
         },
         "its table " + base + "/l/t is no regular file: name a file in table"},
        {"a folder for a file", [&] {
             folder(base + "/m/t");
             return base + "/m/t";
         },
         "its table " + base + "/m/t is no regular file: name a file in table"},
        {"nothing", [&] { return base + "/n/t"; }, "nothing there"},
        {"a link of the station's own to nothing", [&] {
             folder(base + "/o");
             fs::create_symlink("nothing", base + "/o/t");
             return base + "/o/t";
         },
         "nothing there"},
        {"a loop of links", [&] {
             folder(base + "/p");
             fs::create_symlink("t", base + "/p/t");
             return base + "/p/t";
         },
         "its table " + base + "/p/t cannot be opened: Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRootOnly && ::geteuid() != 0)
            continue;
        const std::string path = c.plant();
        const std::string found = outcome(path, c.item);
        EXPECT_EQ(found.rfind(c.expected, 0), 0u) << found;
    }
}

// What is read is what was opened and checked: a file put at the name afterwards is not read.
TEST(StationFile, TheFileOpenedIsTheFileRead)
{
    TempDir d;
    write(d / "t", "checked");
    write(d / "other", "put there later");
    const std::optional<StationFile> file = StationFile::open(d / "t", kRead);
    ASSERT_TRUE(file.has_value());
    fs::rename(d / "other", d / "t");
    EXPECT_EQ(file->read(), "checked");
    EXPECT_EQ(StationFile::open(d / "t", kRead)->read(), "put there later");
    EXPECT_THROW(file->read(3), kovra::SysException);  // longer than asked
}

// A folder's entries are listed as what they name, hidden ones left out when asked, and each is
// opened with the same checks.
TEST(StationFile, AFolderListsAndOpensItsEntries)
{
    TempDir d;
    folder(d / "f");
    folder(d / "f/sub");
    write(d / "f/b", "b");
    write(d / "f/a", "a");
    write(d / "f/.hidden", "h");
    write(d / "f/open", "o");
    fs::permissions(d / "f/open", fs::perms(0646));
    fs::create_symlink("a", d / "f/link");
    const StationFile::Item folderItem{"its folder", "", StationFile::Kind::folder, StationFile::Use::read};
    const std::optional<StationFile> f = StationFile::open(d / "f", folderItem);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->names(StationFile::Kind::file, true), (std::vector<std::string>{"a", "b", "link", "open"}));
    EXPECT_EQ(f->names(StationFile::Kind::file, false), (std::vector<std::string>{".hidden", "a", "b", "link", "open"}));
    EXPECT_EQ(f->names(StationFile::Kind::folder, true), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(f->openEntry("link", kRead)->read(), "a");
    EXPECT_THROW(f->openEntry("open", kRead), StationFileRefused);
    EXPECT_THROW(f->openEntry("../f/a", kRead), StationFileRefused);
}

// What the station writes is made within the folder it checked: the missing folders owner-only,
// a file appended to only when it is this user's own regular file that others may not write, and a
// file replaced under a fresh name, so that nothing at a name is followed or in the way.
TEST(StationFile, WhatIsWrittenIsMadeWithinTheCheckedFolder)
{
    TempDir d;
    const StationFile::Item kWritten{"its log", "log", StationFile::Kind::file, StationFile::Use::write};
    folder(d / "real", 0700);
    fs::create_directory_symlink(d / "real", d / "link");
    const StationFile made = StationFile::makeFolder(d / "link/a/b", kWritten);
    EXPECT_EQ(made.path(), d / "link/a/b");
    for (const char* f : {"real/a", "real/a/b"})
        EXPECT_EQ(fs::status(d / f).permissions(), fs::perms(0700)) << f;

    // Appending: a new file owner-only; what is not this user's plain file is refused as it is.
    made.appendEntry("new", kWritten);
    EXPECT_EQ(fs::status(d / "real/a/b/new").permissions(), fs::perms(0600));
    write(d / "target", "kept");
    fs::create_symlink(d / "target", d / "real/a/b/link");
    ASSERT_EQ(::mkfifo((d / "real/a/b/pipe").c_str(), 0600), 0);
    write(d / "real/a/b/open", "kept");
    fs::permissions(d / "real/a/b/open", fs::perms(0666));
    const struct {
        const char* name;
        const char* refusal;
    } refused[] = {{"link", "is a link"},
                   {"pipe", "is no regular file"},
                   {"open", "may be written by group or others (mode 0666)"},
                   {"..", "is no name of an entry"},
                   {"x/y", "is no name of an entry"}};
    for (const auto& r : refused) {
        try {
            made.appendEntry(r.name, kWritten);
            ADD_FAILURE() << r.name;
        } catch (const StationFileRefused& e) {
            EXPECT_NE(std::string(e.what()).find(r.refusal), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(readFile(d / "target"), "kept");
    EXPECT_EQ(readFile(d / "real/a/b/open"), "kept");
    if (::geteuid() == 0) {
        write(d / "real/a/b/theirs", "kept");
        ASSERT_EQ(::chown((d / "real/a/b/theirs").c_str(), kOtherUser, kOtherUser), 0);
        EXPECT_THROW(made.appendEntry("theirs", kWritten), StationFileRefused);
        EXPECT_EQ(readFile(d / "real/a/b/theirs"), "kept");
        fs::remove(d / "real/a/b/theirs");
    }

    // Replacing: a link at the name is replaced, not followed; a new file not committed goes.
    const std::string text = "the new content";
    made.replaceEntry("link", text.data(), text.size());
    EXPECT_FALSE(fs::is_symlink(d / "real/a/b/link"));
    EXPECT_EQ(readFile(d / "real/a/b/link"), text);
    EXPECT_EQ(fs::status(d / "real/a/b/link").permissions(), fs::perms(0600));
    EXPECT_EQ(readFile(d / "target"), "kept");
    {
        StationFile::NewEntry unfinished = made.newEntry("never");
        EXPECT_TRUE(made.hasEntry(unfinished.freshName()));
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(d / "real/a/b"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".link.lock", ".never.lock", "link", "new", "open", "pipe"}))
        << "no fresh name is left, only the writers' lock files";
    for (const char* lock : {".link.lock", ".never.lock"})
        EXPECT_EQ(fs::status(d / ("real/a/b/" + std::string(lock))).permissions(), fs::perms(0600)) << lock;
}

// What a writer cut off before its rename left at fresh names of a file goes before the next new
// file of that name is made, or when asked, unless another writer of it holds its lock meanwhile;
// other names, links, folders and other users' files at such names stay.
TEST(StationFile, FreshNamesLeftByCutWritersGoWhenNoOtherWriterHoldsTheirLock)
{
    TempDir d;
    const StationFile::Item kTable{"its table", "", StationFile::Kind::file, StationFile::Use::write};
    const std::string f = d / "f";
    const StationFile made = StationFile::makeFolder(f, kTable);
    const StationFile other = StationFile::makeFolder(f, kTable);
    const std::string leftover = ".table.0123456789ab";
    std::vector<std::string> kept = {".other.0123456789ab", ".table.0123456789", ".table.0123456789AB",
                                     ".table.aaaaaaaaaaaa", ".table.bbbbbbbbbbbb", "table", ".table.lock"};
    for (const std::string& name : {kept[0], kept[1], kept[2], kept[5]})
        write(f + "/" + name, "octets");
    fs::create_symlink(f + "/table", f + "/" + kept[3]);
    v2x_test::make_dirs(f + "/" + kept[4]);
    if (::geteuid() == 0) {
        kept.push_back(".table.cccccccccccc");
        write(f + "/" + kept.back(), "theirs");
        ASSERT_EQ(::chown((f + "/" + kept.back()).c_str(), kOtherUser, kOtherUser), 0);
    }
    std::sort(kept.begin(), kept.end());
    const std::string text = "the new content";
    {
        StationFile::NewEntry inFlight = other.newEntry("table");
        write(f + "/" + leftover, "octets");
        made.removeLeftovers("table");
        made.replaceEntry("table", text.data(), text.size());
        EXPECT_TRUE(made.hasEntry(leftover));
        EXPECT_TRUE(made.hasEntry(inFlight.freshName()));
    }
    made.removeLeftovers("table");
    EXPECT_EQ(v2x_test::names_in(f), kept);
    write(f + "/" + leftover, "octets");
    made.replaceEntry("table", text.data(), text.size());
    EXPECT_EQ(v2x_test::names_in(f), kept);
    EXPECT_EQ(readFile(f + "/table"), text);
}

// A second writer of a file neither waits for the first nor removes the first one's fresh file
// before its rename: the first puts its content in place after the second, whose own went in.
TEST(StationFile, ASecondWriterLeavesTheFirstWritersFreshFileToItsRename)
{
    TempDir d;
    const StationFile::Item kTable{"its table", "", StationFile::Kind::file, StationFile::Use::write};
    const std::string f = d / "f";
    const StationFile first = StationFile::makeFolder(f, kTable);
    const StationFile second = StationFile::makeFolder(f, kTable);
    StationFile::NewEntry writing = first.newEntry("table");
    ASSERT_EQ(::write(writing.fd(), "first", 5), 5);
    const std::string text = "second";
    EXPECT_EQ(second.replaceEntry("table", text.data(), text.size()), "");
    EXPECT_EQ(readFile(f + "/table"), "second");
    EXPECT_EQ(second.removeLeftovers("table"), "");
    ASSERT_TRUE(first.hasEntry(writing.freshName()));
    ::close(writing.commit());
    EXPECT_EQ(readFile(f + "/table"), "first");
    EXPECT_EQ(v2x_test::names_in(f), (std::vector<std::string>{".table.lock", "table"}));
}

// Another user who may read the folder and locks it, shared or exclusive, neither holds up a
// writer nor keeps it from removing what a cut writer left: the writers' lock is a file of this
// user's own, which that user cannot open.
TEST(StationFile, AnotherUsersLockOnTheFolderNeitherHoldsUpNorStopsAWriter)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process of another user";
    const StationFile::Item kTable{"its table", "", StationFile::Kind::file, StationFile::Use::write};
    for (const int op : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(op == LOCK_EX ? "exclusive" : "shared");
        TempDir d;
        const std::string f = d / "f";
        folder(d.path(), 0755);
        folder(f, 0755);  // root's, as /var/log is: others may read it
        const StationFile made = StationFile::makeFolder(f, kTable);
        const std::string text = "the new content";
        made.replaceEntry("table", text.data(), text.size());
        const std::string leftover = f + "/.table.0123456789ab";
        write(leftover, "a cut writer's");
        v2x_test::OtherUsersLock theirs(f, op);
        ASSERT_TRUE(theirs.held());
        EXPECT_FALSE(v2x_test::OtherUsersLock(f + "/.table.lock", LOCK_SH).held());
        std::string notes = "not run";
        EXPECT_TRUE(v2x_test::ends_while_held(theirs, [&] {
            notes = made.removeLeftovers("table");
            StationFile::NewEntry writing = made.newEntry("table");
            notes += writing.note();
            notes += made.replaceEntry("table", text.data(), text.size());
        })) << "waited for the other user's lock";
        EXPECT_EQ(notes, "");
        EXPECT_EQ(v2x_test::names_in(f), (std::vector<std::string>{".table.lock", "table"}));
    }
}

// Where what is at the writers' lock file's name cannot be this user's own lock (another user's
// file, a link, a file open to others), a writer goes on at once without it, its note says why,
// and it removes nothing it would need the lock for.
TEST(StationFile, AWriterGoesOnWithoutALockFileThatIsNotItsOwn)
{
    const StationFile::Item kTable{"its table", "", StationFile::Kind::file, StationFile::Use::write};
    TempDir d;
    const std::string f = d / "f";
    const std::string lock = f + "/.table.lock";
    const struct {
        const char* what;
        std::function<void()> plant;
        const char* said;
        bool root;
    } rows[] = {
        {"another user's lock file, held",
         [&] {
             write(lock, "");
             ASSERT_EQ(::chown(lock.c_str(), kOtherUser, kOtherUser), 0);
         },
         "belongs to another user (uid 65534, mode 0644", true},
        {"a link", [&] { fs::create_symlink(d / "elsewhere", lock); }, "is a link", false},
        {"a lock file open to others", [&] { write(lock, ""); }, "is open to group or others (uid", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.root && ::geteuid() != 0)
            continue;
        folder(d.path(), 0755);
        folder(f, 0755);
        const StationFile made = StationFile::makeFolder(f, kTable);
        r.plant();
        const std::string leftover = f + "/.table.0123456789ab";
        write(leftover, "a cut writer's");
        std::optional<v2x_test::OtherUsersLock> theirs;
        if (r.root) {
            theirs.emplace(lock, LOCK_EX);
            ASSERT_TRUE(theirs->held());
        }
        const std::string text = "the new content";
        std::string note;
        const auto store = [&] { note = made.replaceEntry("table", text.data(), text.size()); };
        if (theirs)
            EXPECT_TRUE(v2x_test::ends_while_held(*theirs, store)) << "waited for the other user's lock";
        else
            store();
        EXPECT_NE(note.find(".table.lock " + std::string(r.said)), std::string::npos) << note;
        EXPECT_NE(made.removeLeftovers("table").find(r.said), std::string::npos);
        EXPECT_EQ(readFile(f + "/table"), text);
        EXPECT_TRUE(fs::exists(leftover));
        EXPECT_FALSE(fs::exists(d / "elsewhere"));
        theirs.reset();
        fs::remove_all(f);
    }
}
