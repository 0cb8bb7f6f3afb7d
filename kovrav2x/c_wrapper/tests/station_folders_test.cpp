// KOV2X_SEC_Initialize in this process over the folders of a station: the key database, the
// profiles and the country table of a configuration are the configuration file's, never the working
// directory's; a key database folder that is not the station's alone is refused; and what a refused
// start is told to the caller on its standard output (the C interface only returns 9999).
#include "kov2x_sec.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "c_station_support.h"
#include "other_user.hpp"
#include "facade_config_support.h"
#include "quern/keydb.h"
#include "test_support.hpp"
#include "testpki/bundle.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFailure = 9999;
constexpr uid_t kOtherUser = 65534;

// Type, size and time of change of everything under a path: what opening a database there changes.
std::map<std::string, std::string> snapshot(const std::string& path)
{
    std::map<std::string, std::string> out;
    const auto describe = [](const fs::path& p) {
        const fs::file_status st = fs::symlink_status(p);
        std::string text = std::to_string(static_cast<int>(st.type()));
        if (st.type() == fs::file_type::regular)
            text += " " + std::to_string(fs::file_size(p)) + " " +
                    std::to_string(fs::last_write_time(p).time_since_epoch().count());
        return text;
    };
    if (!fs::exists(fs::symlink_status(path)))
        return out;
    out["."] = describe(path);
    if (fs::is_directory(fs::symlink_status(path)))
        for (const auto& entry : fs::recursive_directory_iterator(path))
            out[fs::relative(entry.path(), path).string()] = describe(entry.path());
    return out;
}

// A key database with one record, made outside the library.
void plantKeyDb(const std::string& folder)
{
    kovra::KeyDB::inst(folder)->put("planted", "a record of another station");
    kovra::KeyDB::reset();
}

// The mode bits of everything under a folder that group or others have.
std::vector<std::string> openToOthers(const std::string& folder)
{
    std::vector<std::string> out;
    const auto check = [&out](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || (st.st_mode & 077) != 0)
            out.push_back(p.string());
    };
    check(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        check(entry.path());
    return out;
}

class StationFolders : public ::testing::Test {
protected:
    // A station in its folder with relative paths, as an operator writes them.
    std::string writeStation(const std::string& name)
    {
        const std::string folder = base / name;
        v2x_test::make_dirs(folder);
        auto cfg = facade_test::softwareConfig(folder);
        cfg.dbPath = "db";
        cfg.profileDir = "profile";
        EXPECT_TRUE(kovra::config::saveConfigInFile(cfg, folder + "/zel.conf"));
        return folder;
    }
    // KOV2X_SEC_Initialize's result, with what it wrote on standard output in `out`.
    int initialize(const std::string& conf, void** handle, std::string& out)
    {
        testing::internal::CaptureStdout();
        const int rc = KOV2X_SEC_Initialize(conf.c_str(), handle);
        out = testing::internal::GetCapturedStdout();
        return rc;
    }

    v2x_test::TempDir base{"station_folders"};
    v2x_test::TempDir cwd{"station_folders_cwd"};
};

// Two configurations in two folders, started one after the other from one working directory, each
// with the relative "db": two key databases, each the station's alone (folder and files owner-only),
// and nothing in the working directory. A trust anchor stored through one is not the other's.
TEST_F(StationFolders, TwoConfigurationsInTwoFoldersKeepTwoDatabases)
{
    using namespace testpki;
    const auto root = CertBuilder::root(Curve::NistP256).validity(time32Now() - 60, Duration::years(1)).build();
    std::vector<std::uint8_t> oer(root->oer.begin(), root->oer.end());
    const Bytes hash = root->hashedId8();
    std::vector<std::uint8_t> id8(hash.begin(), hash.end());
    KOV2X_SEC_Buffer certificate{oer.data(), static_cast<std::uint32_t>(oer.size()), 0};
    KOV2X_SEC_Buffer id{id8.data(), static_cast<std::uint32_t>(id8.size()), 0};
    const auto stored = [&](void* handle) {
        KOV2X_SEC_BufferList found{nullptr, 0};
        const int rc = KOV2X_SEC_GetCertificateFromId(handle, &id, &found);
        KOV2X_SEC_DeleteBufferList(&found);
        return rc == 0;
    };

    const std::string a = writeStation("a");
    const std::string b = writeStation("b");
    v2x_test::WorkingDirectory here(cwd.path());
    void* handle = nullptr;
    std::string out;
    ASSERT_EQ(initialize(a + "/zel.conf", &handle, out), 0) << out;
    ASSERT_EQ(KOV2X_SEC_InsertCertificate(handle, &certificate, nullptr, nullptr), 0);
    EXPECT_TRUE(stored(handle));
    ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);

    ASSERT_EQ(initialize(b + "/zel.conf", &handle, out), 0) << out;
    EXPECT_FALSE(stored(handle));
    ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);

    ASSERT_EQ(initialize(a + "/zel.conf", &handle, out), 0) << out;
    EXPECT_TRUE(stored(handle));
    ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);

    for (const std::string& station : {a, b}) {
        SCOPED_TRACE(station);
        EXPECT_TRUE(fs::exists(station + "/db/CURRENT"));
        EXPECT_EQ(openToOthers(station + "/db"), std::vector<std::string>{});
        EXPECT_EQ(kovra::config::loadConfigFromFile(station + "/zel.conf")->dbPath, "db");  // never resolved in the file
    }
    EXPECT_TRUE(fs::is_empty(cwd.path()));
}

// A folder or file of the configuration that is not the station's, and a database, profile folder
// or country table left only at the working directory's place: the start is refused with one line
// that names the place, what was found and the fix, and nothing there is read or changed (a
// database opened there would change its files); the station's folder is left as it was. Done as
// the line says, the station starts.
TEST_F(StationFolders, AFolderThatIsNotTheStationsAloneIsRefusedAndNeverRead)
{
    const std::string station = writeStation("station");
    const std::string db = station + "/db";
    const std::string profile = station + "/profile";
    const std::string lcm = station + "/lcm";
    const std::string table = station + "/etc/countryDb/country16.bin";
    v2x_test::WorkingDirectory here(cwd.path());
    const std::string old = fs::current_path().string();
    const auto writeTable = [](const std::string& path) {
        v2x_test::make_dirs(fs::path(path).parent_path());
        v2x_test::write_file(path, "table");
        fs::permissions(path, fs::perms(0644));  // whatever the umask
    };
    // The folder or file at path made a link of another user to what was there.
    const auto linkOfAnother = [](const std::string& path) {
        fs::rename(path, path + ".real");
        fs::create_directory_symlink(fs::path(path).filename().string() + ".real", path);
        EXPECT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0);
    };
    const auto unlink = [](const std::string& path) {
        fs::remove(path);
        fs::rename(path + ".real", path);
    };
    const auto chmod = [](const std::string& path, unsigned mode) { fs::permissions(path, fs::perms(mode)); };
    const auto chown = [](const std::string& path) { EXPECT_EQ(::chown(path.c_str(), 0, 0), 0); };
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string why;
        std::function<void()> fix;
        bool asRootOnly = false;
    };
    const std::string ownerOnly = ": make it owner-only with chmod 700 " + db;
    const std::vector<Case> cases = {
        {"database left in the working directory", [&] { plantKeyDb(old + "/db"); },
         "its key database (dbPath \"db\") belongs in the configuration's folder, at " + db +
             ", where there is none, while the working directory holds one at " + old +
             "/db; it is not read from there: move it to " + db,
         [&] { fs::rename(old + "/db", db); }},
        {"profile folder left in the working directory", [&] { fs::rename(profile, old + "/profile"); },
         "its profile folder (profileDir \"profile\") belongs in the configuration's folder, at " + profile +
             ", where there is none, while the working directory holds one at " + old +
             "/profile; it is not read from there: move it to " + profile,
         [&] { fs::rename(old + "/profile", profile); }},
        {"country table left in the working directory", [&] { writeTable(old + "/etc/countryDb/country16.bin"); },
         "its country table (countryDb \"etc/countryDb/country16.bin\") belongs in the configuration's folder, at " +
             table + ", where there is none, while the working directory holds one at " + old +
             "/etc/countryDb/country16.bin; it is not read from there: move it to " + table,
         [&] {
             v2x_test::make_dirs(station + "/etc/countryDb");
             fs::rename(old + "/etc/countryDb/country16.bin", table);
         }},
        {"others may read", [&] {
             plantKeyDb(db);
             chmod(db, 0755);
         },
         "its key database folder " + db + " is open to group or others (mode 0755)" + ownerOnly,
         [&] { chmod(db, 0700); }},
        {"group may write", [&] {
             plantKeyDb(db);
             chmod(db, 0730);
         },
         "its key database folder " + db + " is open to group or others (mode 0730)" + ownerOnly,
         [&] { chmod(db, 0700); }},
        {"group may read and enter", [&] {
             plantKeyDb(db);
             chmod(db, 0750);
         },
         "its key database folder " + db + " is open to group or others (mode 0750)" + ownerOnly,
         [&] { chmod(db, 0700); }},
        {"others may enter", [&] {
             plantKeyDb(db);
             chmod(db, 0701);
         },
         "its key database folder " + db + " is open to group or others (mode 0701)" + ownerOnly,
         [&] { chmod(db, 0700); }},
        {"another user's", [&] {
             plantKeyDb(db);
             EXPECT_EQ(::chown(db.c_str(), 4242, 4242), 0);
         },
         "its key database folder " + db + " belongs to uid 4242, not to this process's user (uid 0): hand it over "
             "with chown 0 " + db + ", or name a folder of this user in dbPath",
         [&] { chown(db); }, true},
        {"a link of another user to the database", [&] {
             plantKeyDb(db);
             linkOfAnother(db);
         },
         "its key database folder " + db + " is a link of uid 65534, neither of this process's user (uid 0) nor of "
             "root: put the folder itself there, or a link of this user",
         [&] { unlink(db); }, true},
        {"no directory", [&] { v2x_test::write_file(db, "a file"); },
         "its key database folder " + db + " is no directory: name a folder in dbPath", [&] { fs::remove(db); }},
        {"profiles the group may write", [&] { chmod(profile, 0775); },
         "its profile folder " + profile + " may be written by group or others (mode 0775): close it with chmod go-w " +
             profile,
         [&] { chmod(profile, 0755); }},
        {"profiles of another user", [&] { EXPECT_EQ(::chown(profile.c_str(), kOtherUser, kOtherUser), 0); },
         "its profile folder " + profile + " belongs to uid 65534, neither to this process's user (uid 0) nor to "
             "root: hand it over with chown 0 " + profile + ", or name a folder of this user or of root in profileDir",
         [&] { chown(profile); }, true},
        {"a link of another user to the profiles", [&] { linkOfAnother(profile); },
         "its profile folder " + profile + " is a link of uid 65534, neither of this process's user (uid 0) nor of "
             "root: put the folder itself there, or a link of this user",
         [&] { unlink(profile); }, true},
        {"a lifecycle folder others may write", [&] {
             v2x_test::make_dirs(lcm);
             chmod(lcm, 0757);
         },
         "its lifecycle folder " + lcm + " may be written by group or others (mode 0757): close it with chmod go-w " +
             lcm,
         [&] { chmod(lcm, 0755); }},
        {"a country table of another user", [&] {
             writeTable(table);
             EXPECT_EQ(::chown(table.c_str(), kOtherUser, kOtherUser), 0);
         },
         "its country table " + table + " belongs to uid 65534, neither to this process's user (uid 0) nor to root: "
             "hand it over with chown 0 " + table + ", or name a file of this user or of root in countryDb",
         [&] { chown(table); }, true},
        {"a configuration folder others may write", [&] { chmod(station, 01777); },
         "its folder " + station + " may be written by group or others (mode 1777): close it with chmod go-w " +
             station,
         [&] { chmod(station, 0755); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.asRootOnly && ::geteuid() != 0)
            continue;
        c.plant();
        const auto stationBefore = snapshot(station);
        const auto cwdBefore = snapshot(old);
        void* handle = nullptr;
        std::string out;
        EXPECT_EQ(initialize(station + "/zel.conf", &handle, out), kFailure);
        if (handle != nullptr) {
            ADD_FAILURE() << "started";
            KOV2X_SEC_Deinitialize(handle);
            handle = nullptr;
        }
        EXPECT_NE(out.find("The security services did not start from the configuration at " + station +
                           "/zel.conf: " + c.why + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(snapshot(station), stationBefore);
        EXPECT_EQ(snapshot(old), cwdBefore);
        c.fix();
        ASSERT_EQ(initialize(station + "/zel.conf", &handle, out), 0) << out;
        ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        fs::remove_all(db);
        fs::remove_all(lcm);
        fs::remove_all(station + "/etc");
        fs::remove_all(old + "/etc");
    }
}

// Folders and files of the station that are links of its own user are taken; what another user
// left at the working directory's old places is not the station's: it is ignored with a warning
// that names its owner (never with advice to move it), nothing there is read or changed, and the
// station starts.
TEST_F(StationFolders, WhatAnotherUserLeftInTheWorkingDirectoryIsIgnored)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a second user: run as root";
    const std::string station = writeStation("station");
    v2x_test::WorkingDirectory here(cwd.path());
    const std::string old = fs::current_path().string();
    fs::rename(station + "/profile", station + "/own-profile");
    fs::create_directory_symlink("own-profile", station + "/profile");
    struct Case {
        std::string name;
        std::string used;
        std::string left;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"database", station + "/db", old + "/db", "key database at " + old + "/db (dbPath \"db\")"},
        {"profile folder", station + "/profile", old + "/profile",
         "profile folder at " + old + "/profile (profileDir \"profile\")"},
        {"country table", station + "/etc/countryDb/country16.bin", old + "/etc/countryDb/country16.bin",
         "country table at " + old + "/etc/countryDb/country16.bin (countryDb \"etc/countryDb/country16.bin\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "database") {
            plantKeyDb(c.left);
        } else if (c.name == "profile folder") {
            fs::remove(c.used);
            v2x_test::make_dirs(c.left);
        } else {
            v2x_test::make_dirs(fs::path(c.left).parent_path());
            v2x_test::write_file(c.left, "table");
        }
        EXPECT_EQ(::lchown(c.left.c_str(), kOtherUser, kOtherUser), 0);
        const auto cwdBefore = snapshot(old);
        void* handle = nullptr;
        std::string out;
        ASSERT_EQ(initialize(station + "/zel.conf", &handle, out), 0) << out;
        ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        EXPECT_NE(out.find("The working directory holds a " + c.line + " of uid 65534, not of this process's user "
                           "(uid 0): not the station's, it is ignored; the station's is at " + c.used + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("move it"), std::string::npos) << out;
        EXPECT_EQ(snapshot(old), cwdBefore);
        EXPECT_TRUE(fs::exists(station + "/db/CURRENT"));
        fs::remove_all(station + "/db");
        fs::remove_all(c.left);
        if (!fs::exists(fs::symlink_status(station + "/profile")))
            fs::create_directory_symlink("own-profile", station + "/profile");
    }
}

// The ownership of everything under a path handed to a user.
void chownTree(const std::string& path, uid_t user)
{
    EXPECT_EQ(::lchown(path.c_str(), user, user), 0);
    for (const auto& entry : fs::recursive_directory_iterator(path))
        EXPECT_EQ(::lchown(entry.path().c_str(), user, user), 0);
}

// On a bundle station, a file or folder that another user may change, or that is another user's,
// decides nothing: the start is refused with a line that names it, the owner or mode found and the
// fix; where only the bundle loader meets it, the station takes none of that user's trust anchors
// and none of its pseudonym certificates. Done as the line says, or handed to root, the same files
// are taken.
TEST_F(StationFolders, WhatAnotherUserMayChangeDecidesNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a second user: run as root";
    using testpki::BundleWriter;
    constexpr std::uint32_t kPsid = 111;
    constexpr std::uint32_t kBundleCertificate = 7;
    const auto own = BundleWriter().pseudonyms(1).appPermissions({{kPsid, std::nullopt}}).write(base / "pki");
    const std::string theirsDir = base / "theirs";
    const auto theirs = BundleWriter().pseudonyms(1).appPermissions({{kPsid, std::nullopt}}).write(theirsDir);
    const std::string station = base / "station";
    v2x_test::make_dirs(station);
    fs::permissions(station, fs::perms(0755));
    auto cfg = facade_test::softwareConfig(station, R"({"securityProfileIdentification": {"name": "b", "psids": [111]}})");
    cfg.dbPath = "db";
    cfg.profileDir = "profile";
    c_station::bundleLifecycle(cfg, own);
    const std::string conf = station + "/zel.conf";
    const std::string profile = station + "/profile/bsm.json";
    fs::permissions(profile, fs::perms(0644));
    const auto stored = [](void* handle, const testpki::CertPtr& certificate) {
        const testpki::Bytes hash = certificate->hashedId8();
        std::vector<std::uint8_t> id8(hash.begin(), hash.end());
        KOV2X_SEC_Buffer id{id8.data(), static_cast<std::uint32_t>(id8.size()), 0};
        KOV2X_SEC_BufferList found{nullptr, 0};
        const int rc = KOV2X_SEC_GetCertificateFromId(handle, &id, &found);
        KOV2X_SEC_DeleteBufferList(&found);
        return rc == 0;
    };
    const auto state = [](void* handle) {
        std::uint32_t value = 0;
        EXPECT_EQ(KOV2X_LCM_GetSecurityState(handle, &value), 0);
        return value;
    };
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string why;  // the start's refusal; empty when the start goes on to the bundle
        std::function<void()> fix;
        testpki::CertPtr theirs;  // the other user's certificate that the bundle load must not take
    };
    const std::string shared = base / "shared";
    const std::string elsewhere = base / "elsewhere";
    const std::vector<Case> cases = {
        {"a configuration folder its group may write", [&] {
             EXPECT_EQ(::chown(station.c_str(), 0, kOtherUser), 0);
             fs::permissions(station, fs::perms(0770));
         },
         "its folder " + station + " may be written by group or others (mode 0770): close it with chmod go-w " + station,
         [&] {
             fs::permissions(station, fs::perms(0750));
             EXPECT_EQ(::chown(station.c_str(), 0, 0), 0);
         },
         nullptr},
        {"a bundle folder of another user", [&] {
             chownTree(theirsDir, kOtherUser);
             cfg.lcm.certBundle.bundlePath = theirs.bundlePath;
         },
         "", [&] { chownTree(theirsDir, 0); }, theirs.root},
        {"trust lists in a folder of another user", [&] {
             chownTree(theirsDir, kOtherUser);
             cfg.lcm.certBundle.extraTrcls = {{theirs.trclaFile, theirs.trclFile, theirs.tdclDir}};
         },
         "", [&] { chownTree(theirsDir, 0); }, theirs.trcla},
        {"a configuration file others may write", [&] { fs::permissions(conf, fs::perms(0666)); },
         "Configuration file " + conf + " may be written by group or others (mode 0666): close it with chmod go-w " +
             conf,
         [&] { fs::permissions(conf, fs::perms(0600)); }, nullptr},
        {"a profile file others may write", [&] { fs::permissions(profile, fs::perms(0666)); },
         "its profile file " + profile + " may be written by group or others (mode 0666): close it with chmod go-w " +
             profile,
         [&] { fs::permissions(profile, fs::perms(0644)); }, nullptr},
        {"a TLS trust file others may write", [&] {
             v2x_test::make_dirs(station + "/lcm");
             v2x_test::write_file(station + "/lcm/root.tls", "-----BEGIN CERTIFICATE-----");
             fs::permissions(station + "/lcm/root.tls", fs::perms(0666));
         },
         "its lifecycle file " + station + "/lcm/root.tls may be written by group or others (mode 0666): close it "
             "with chmod go-w " + station + "/lcm/root.tls",
         [&] { fs::permissions(station + "/lcm/root.tls", fs::perms(0644)); }, nullptr},
        {"the database by a link of root into a folder others may write, and on by a link of another user", [&] {
             v2x_test::make_dirs(elsewhere);
             plantKeyDb(elsewhere + "/db");
             fs::permissions(elsewhere + "/db", fs::perms(0700));
             v2x_test::make_dirs(shared);
             fs::permissions(shared, fs::perms(0777));
             fs::create_directory_symlink(elsewhere + "/db", shared + "/db");
             EXPECT_EQ(::lchown((shared + "/db").c_str(), kOtherUser, kOtherUser), 0);
             fs::create_directory_symlink(shared + "/db", station + "/db");
         },
         "its key database folder " + station + "/db lies in the folder " + shared + ", which group or others may "
             "write (mode 0777): close it with chmod go-w " + shared + ", or move it to a folder they may not write",
         [&] {
             fs::permissions(shared, fs::perms(0755));
             EXPECT_EQ(::lchown((shared + "/db").c_str(), 0, 0), 0);
         },
         nullptr},
    };
    const auto original = cfg;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cfg = original;
        c.plant();
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
        void* handle = nullptr;
        std::string out;
        if (!c.why.empty()) {
            EXPECT_EQ(initialize(conf, &handle, out), kFailure);
            if (handle != nullptr) {
                KOV2X_SEC_Deinitialize(handle);
                handle = nullptr;
            }
            EXPECT_NE(out.find("The security services did not start from the configuration at " + conf + ": " + c.why +
                               "\n"),
                      std::string::npos)
                << out;
            c.fix();
            ASSERT_EQ(initialize(conf, &handle, out), 0) << out;
        } else {
            ASSERT_EQ(initialize(conf, &handle, out), 0) << out;
            EXPECT_EQ(KOV2X_LCM_StartBootstrap(handle), kFailure);
            EXPECT_NE(state(handle), kBundleCertificate);
            EXPECT_FALSE(stored(handle, c.theirs));
            ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
            c.fix();
            ASSERT_EQ(initialize(conf, &handle, out), 0) << out;
        }
        // the same files, the station's own now: the bundle loads and the station signs
        EXPECT_EQ(KOV2X_LCM_StartBootstrap(handle), 0);
        EXPECT_TRUE(v2x_test::wait_for([&] { return state(handle) == kBundleCertificate; }));
        if (c.theirs)
            EXPECT_TRUE(stored(handle, c.theirs));
        c_station::signsAndVerifies(handle, kPsid);
        ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        fs::remove_all(station + "/lcm");
        if (fs::is_symlink(station + "/db"))
            fs::remove(station + "/db");
        fs::remove_all(station + "/db");
        fs::remove_all(shared);
        fs::remove_all(elsewhere);
    }
}

// Another user who may read the station's log folder and locks it, shared or exclusive, holds up
// no start whose first lines rotate the log, nor keeps that rotation from removing what a cut
// one left beside the file.
TEST_F(StationFolders, AnotherUsersLockOnTheLogFolderHoldsUpNoStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a second user: run as root";
    fs::permissions(base.path(), fs::perms(0755));
    const std::string station = writeStation("station");
    fs::permissions(station, fs::perms(0755));
    const std::string conf = station + "/zel.conf";
    const std::string logs = station + "/logs";
    auto cfg = *kovra::config::loadConfigFromFile(conf);
    kovra::LogConfig sink;
    sink.type = "rotating_file";
    sink.filename = "logs/zel";
    sink.level = "info";
    sink.max_size = 1;  // KiB: the file below is past it, so the start's first line rotates it
    sink.max_files = 2;
    cfg.logs = {sink};
    ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
    for (const int op : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(op == LOCK_EX ? "exclusive" : "shared");
        fs::remove_all(logs);
        fs::create_directory(logs);
        fs::permissions(logs, fs::perms(0755));  // root's, as /var/log is: others may read it
        for (const char* name : {"/zel.rot.log", "/.zel.rot.log.0123456789ab"}) {
            std::ofstream(logs + name) << std::string(2000, 'o') << "\n";
            fs::permissions(logs + name, fs::perms(0600));
        }
        v2x_test::OtherUsersLock theirs(logs, op);
        ASSERT_TRUE(theirs.held());
        void* handle = nullptr;
        std::string out;
        int rc = -1;
        EXPECT_TRUE(v2x_test::ends_while_held(theirs, [&] { rc = initialize(conf, &handle, out); }))
            << "waited for the other user's lock";
        ASSERT_EQ(rc, 0) << out;
        ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        EXPECT_TRUE(fs::exists(logs + "/zel.rot.1.log"));
        EXPECT_FALSE(fs::exists(logs + "/.zel.rot.log.0123456789ab"));
    }
}

// A log level the logger does not take ("warn") refuses the start, told with the field and the
// accepted words on standard output though nothing else is logged yet, and after an earlier start
// of the process that shut everything off; the refused list does not stay for the next start.
TEST_F(StationFolders, ALogLevelTheLoggerRefusesIsToldToTheCaller)
{
    const std::string station = writeStation("station");
    const std::string conf = station + "/zel.conf";
    void* handle = nullptr;
    std::string out;
    ASSERT_EQ(initialize(conf, &handle, out), 0) << out;
    ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);

    auto cfg = *kovra::config::loadConfigFromFile(conf);
    kovra::LogConfig sink;
    sink.type = "file";
    sink.filename = station + "/security";
    sink.level = "warn";
    cfg.logs = {sink};
    ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
    EXPECT_EQ(initialize(conf, &handle, out), kFailure);
    EXPECT_NE(out.find("The security services did not start from the configuration at " + conf +
                       ": logs[0].level \"warn\" is no log level (accepted, in any case: TRACE, DEBUG, INFO, WARNING, "
                       "ERROR, CRITICAL)\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(station + "/security.log"));

    cfg.logs[0].level = "warning";
    ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf));
    ASSERT_EQ(initialize(conf, &handle, out), 0) << out;
    EXPECT_TRUE(fs::exists(station + "/security.log"));
    ASSERT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
}

}  // namespace
