// Start-up and shutdown of whole facade objects from a generated "zel.conf" over the software
// engine: the configuration file's rules, failures, the hand-off job, two objects in one process
// (sharing the station's identity), and the delivery of lifecycle and network events.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cryptofunction/crypto_function.h"
#include "facade_config_support.h"
#include "facade_test_support.h"
#include "ee_cmh_manager/bke_module.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "hed/hed_emulator.h"
#include "keydb_opener.h"
#include "kovrav2x/security_services.h"
#include "kovrav2x/security_services_pimpl.h"
#include "lcm/local_certificate_manager.h"
#include "lcm_service/policy_ids.h"
#include "lcm_service/service_controller.h"
#include "lcm_testing/scripted_cmi.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "ssme/station_security_management_entity.h"
#include "system_service/scheduler.h"
#include "test_support.h"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

namespace {

using kovra::SecurityServices;

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

kovra::OctStr oct(const testpki::Bytes& b) { return kovra::OctStr(b.data(), static_cast<kovra::OctStr::size_type>(b.size())); }

class Lifecycle : public kovra::FacadeLifecycle {
public:
    kovra::lcm::LcmState getCurrentState() override { return state.load(); }
    std::vector<kovra::OctStr> findDownloadedCertsWithIvalue(std::uint16_t) override { return {}; }
    std::atomic<kovra::lcm::LcmState> state{kovra::lcm::LcmState::INITIALISED_AND_UNENROLLED};
};

class Facade : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = facade_test::softwareConfig(dir.path());
        writeConfig();
    }
    void writeConfig() { ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, conf)); }
    // What the process holds before a start, as a start on a missing file finds it.
    static void hold(const kovra::config::SecurityServicesConfig& record)
    {
        kovra::config::GlobalConfigHolder::getInstance().update(
            [&](kovra::config::SecurityServicesConfig& held) { held = record; });
    }
    static bool cryptoUp()
    {
        try {
            kovra::getCrypto();
            return true;
        } catch (...) {
            return false;
        }
    }

    v2x_test::TempDir dir{"facade"};
    std::string conf = dir / "zel.conf";
    kovra::config::SecurityServicesConfig cfg;
};

TEST_F(Facade, StartsAndStops)
{
    {
        SecurityServices services(conf, false);
        EXPECT_TRUE(std::filesystem::is_directory(cfg.dbPath));
        EXPECT_TRUE(cryptoUp());
        EXPECT_FALSE(services.impl().deviceReady());
        EXPECT_EQ(services.impl().handOffJobId(), kovra::Scheduler::kInvalidId);  // "autoHandOff" is off
        EXPECT_TRUE(services.impl().profileCache().hasPsid(32));
        EXPECT_EQ(services.getVersion(kovra::VersionType::PATCH), "39");
        EXPECT_EQ(kovra::config::GlobalConfigHolder::getInstance().snapshot()->crypto.dbPath, cfg.dbPath);
        EXPECT_EQ(kovra::ProcessShare::count(), 1u);
        // The services are wired: without any certificate an identity change is refused, and the
        // location reaches the secure data service.
        EXPECT_FALSE(services.triggerIdChange());
        EXPECT_EQ(services.getCurrentCertificateId(32), "");
        EXPECT_TRUE(services.impl().eeCmhManager().getAllPsid().empty());
        services.setCurrentLocation({1, 2, 3});
    }
    EXPECT_FALSE(cryptoUp());
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
    // And again in the same process.
    SecurityServices again(conf, false);
    EXPECT_TRUE(cryptoUp());
}

// A missing file receives the built-in defaults, whatever ran in the process before: also after a
// station whose file switched the signature check off and named its own key database and canonical
// secret key, the file written is the one the process's first start on a missing file writes. The
// defaults select the hardware security module, which has no access settings here: the start
// fails, leaves the folder as it was (the file and the key database it made included), and one
// line names the cause.
TEST_F(Facade, AMissingFileGetsTheBuiltInDefaultsWhateverRanBefore)
{
    v2x_test::TempDir cwd{"facade_cwd"};
    v2x_test::WorkingDirectory here(cwd.path());
    ASSERT_TRUE(kovra::config::saveConfigInFile(kovra::config::SecurityServicesConfig{}, dir / "defaults"));
    const std::string defaults = readText(dir / "defaults");
    const std::string path = dir / "new.conf";
    std::string written;
    kovra::SecurityServicesPimpl::setStartHook([&](kovra::SecurityServicesPimpl::StartPoint point) {
        if (point == kovra::SecurityServicesPimpl::StartPoint::stationFilesChecked && std::filesystem::exists(path))
            written = readText(path);
    });
    for (const bool afterAStation : {false, true}) {
        SCOPED_TRACE(afterAStation ? "after a station with its own settings" : "first");
        if (afterAStation) {
            cfg.verificationOptions.dataSignature = false;
            cfg.lcm.canonicalInfo.secretKey = std::string(64, 'a');
            writeConfig();
            SecurityServices former(conf, false);
        }
        written.clear();
        quern_test::CapturedLog log;
        try {
            SecurityServices services(path, false);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Security service initialization failed - Reason: the hardware "
                                                 "security module it selects (crypto.signHSM.activate) did not start"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_NE(log.text().find("error The security services did not start from the configuration at " + path +
                                  ": the hardware security module it selects (crypto.signHSM.activate) did not start"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(written, defaults);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_FALSE(std::filesystem::exists(dir / "data"));
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
        EXPECT_FALSE(cryptoUp());
        EXPECT_EQ(kovra::ProcessShare::count(), 0u);
    }
    kovra::SecurityServicesPimpl::setStartHook({});
}

// The configuration path is checked, then opened once: a file exchanged for a directory in between
// is refused (the check's answer is not taken for what is read), and nothing starts on the
// configuration held.
TEST_F(Facade, AFileExchangedBetweenCheckAndLoadIsRefused)
{
    v2x_test::TempDir cwd{"facade_cwd"};
    v2x_test::WorkingDirectory here(cwd.path());
    hold(cfg);
    bool exchanged = false;
    kovra::SecurityServicesPimpl::setStartHook([&](kovra::SecurityServicesPimpl::StartPoint point) {
        if (point != kovra::SecurityServicesPimpl::StartPoint::configurationChecked)
            return;
        std::filesystem::rename(conf, dir / "moved.conf");
        v2x_test::make_dirs(conf);
        exchanged = true;
    });
    try {
        SecurityServices services(conf, false);
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Configuration file " + conf + " is no regular file"), std::string::npos)
            << e.what();
    }
    kovra::SecurityServicesPimpl::setStartHook({});
    EXPECT_TRUE(exchanged);
    EXPECT_TRUE(std::filesystem::is_empty(conf));
    EXPECT_FALSE(std::filesystem::exists(cfg.dbPath));
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
    EXPECT_FALSE(cryptoUp());
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
}

// Two processes start one new station. When the other opened the key database in the folder this
// start made before this start took its lock, the folder is the other's: this start, failing (here
// on a log level the logger refuses, after the database), leaves it and what the other stored. A
// failed start that nobody else came between removes the folder it made.
TEST_F(Facade, AFailedStartLeavesTheDatabaseAnotherProcessOpenedInTheFolderItMade)
{
    using Point = kovra::SecurityServicesPimpl::StartPoint;
    kovra::LogConfig refused;
    refused.type = "stdout";
    refused.level = "warn";
    cfg.logs = {refused};
    writeConfig();
    struct Case {
        const char* name;
        const char* other;  // what the other process does meanwhile
        bool folderStays;
    } cases[] = {
        {"the other holds the database", "hold", true},
        {"the other opened and closed it", "close", true},
        {"nobody else came", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<quern_test::KeyDbOpener> other;
        kovra::SecurityServicesPimpl::setStartHook([&](Point point) {
            if (point == Point::keyDbFolderMade && c.other != nullptr)
                other = std::make_unique<quern_test::KeyDbOpener>(cfg.dbPath, c.other);
        });
        EXPECT_THROW({ SecurityServices services(conf, false); }, std::runtime_error);
        kovra::SecurityServicesPimpl::setStartHook({});
        if (other)
            EXPECT_EQ(other->said(), c.other == std::string("hold") ? "open" : "closed");
        other.reset();
        EXPECT_EQ(std::filesystem::exists(cfg.dbPath), c.folderStays);
        if (c.folderStays) {
            int found = -1;
            EXPECT_EQ(kovra::KeyDB::inst(cfg.dbPath)->get("opener", found), "the record of another process");
            kovra::KeyDB::reset();
        }
        std::filesystem::remove_all(cfg.dbPath);
    }
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
}

// What station_starter said about its start: "paused", "started" or "refused: " and why (its
// other lines are the library's); empty when it said none of them.
std::string saidBy(quern_test::ChildProgram& starter)
{
    while (const std::optional<std::string> line = starter.readLine()) {
        if (*line == "paused" || *line == "started" || line->rfind("refused: ", 0) == 0)
            return *line;
    }
    return {};
}

// A start that fails after it made the key database folder removes it, while another process starts
// the station on the same folder: the other's database is never a half-removed one, and nothing of
// the failed start's removal reaches it. Coming while the removal is under way (its lock file
// gone), the other starts on a new folder and what it stored stays; having checked the folder
// before the removal, it takes no database the removal took from under it, and makes none.
TEST_F(Facade, AFailedStartsRemovalLeavesTheStartOfAnotherProcessItsDatabase)
{
    using Point = kovra::SecurityServicesPimpl::StartPoint;
    const std::string other = dir / "other.conf";  // the same station, started elsewhere
    ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, other));
    kovra::LogConfig refused;
    refused.type = "stdout";
    refused.level = "warn";
    cfg.logs = {refused};
    writeConfig();
    struct Case {
        const char* name;
        Point at;          // where the failed start lets the other start
        bool otherPauses;  // the other pauses once it checked the station's files, until the failed start is over
        const char* said;
    } cases[] = {
        {"the other starts once the lock file was removed", Point::keyDbLockRemoved, false, "started"},
        {"the other checked the folder before it was removed", Point::keyDbFolderMade, true,
         "refused: Security service initialization failed - Reason: its key database folder "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<quern_test::ChildProgram> starter;
        std::string said;
        kovra::SecurityServicesPimpl::setStartHook([&](Point point) {
            if (point != c.at)
                return;
            starter = std::make_unique<quern_test::ChildProgram>(c.otherPauses
                                                                    ? std::vector<std::string>{STATION_STARTER, other, "checked"}
                                                                    : std::vector<std::string>{STATION_STARTER, other});
            said = saidBy(*starter);
        });
        EXPECT_THROW({ SecurityServices services(conf, false); }, std::runtime_error);
        kovra::SecurityServicesPimpl::setStartHook({});
        ASSERT_TRUE(starter);
        if (c.otherPauses) {
            EXPECT_EQ(said, "paused");
            EXPECT_FALSE(std::filesystem::exists(cfg.dbPath));
            starter->say("go on");
            said = saidBy(*starter);
        }
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
        EXPECT_EQ(WEXITSTATUS(starter->wait()), c.otherPauses ? 1 : 0);
        starter.reset();
        // nothing is left beside the folder, and the station starts on what the other left
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            left.push_back(entry.path().filename().string());
        std::sort(left.begin(), left.end());
        const std::vector<std::string> expected = c.otherPauses
                                                      ? std::vector<std::string>{"other.conf", "profile", "zel.conf"}
                                                      : std::vector<std::string>{"db", "other.conf", "profile", "zel.conf"};
        EXPECT_EQ(left, expected);
        {
            SecurityServices services(other, false);
            int found = -1;
            kovra::KeyDB::inst("")->get("starter", found);
            EXPECT_EQ(found, c.otherPauses ? 1 : 0);
        }
        std::filesystem::remove_all(cfg.dbPath);
    }
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
}

// A failed start keeps the lock of the key database folder it made until the folder is renamed
// aside: another process coming just before the rename opens no database in it.
TEST_F(Facade, AFailedStartKeepsItsFolderLockUntilTheFolderIsRenamedAside)
{
    using Point = kovra::SecurityServicesPimpl::StartPoint;
    kovra::LogConfig refused;
    refused.type = "stdout";
    refused.level = "warn";
    cfg.logs = {refused};
    writeConfig();
    std::string said;
    kovra::SecurityServicesPimpl::setStartHook([&](Point point) {
        if (point == Point::keyDbFolderToRename)
            said = quern_test::KeyDbOpener(cfg.dbPath, "close").said();
    });
    EXPECT_THROW({ SecurityServices services(conf, false); }, std::runtime_error);
    kovra::SecurityServicesPimpl::setStartHook({});
    EXPECT_EQ(said, "refused");
    EXPECT_FALSE(std::filesystem::exists(cfg.dbPath));
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
}

// A key no handle record names (left by a write cut off before its handle's) is gone once the
// station started again.
TEST_F(Facade, AStartRemovesAKeyNoHandleNames)
{
    {
        SecurityServices services(conf, false);
    }
    kovra::KeyDB::inst(cfg.dbPath)->putValue(4242, kovra::OctStr{0x42, 0x42});
    kovra::KeyDB::reset();
    {
        SecurityServices services(conf, false);
        EXPECT_FALSE(kovra::KeyDB::inst("")->containsKey(4242));
    }
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
}

// Removals of failed starts' folders cut off leave ".<name>.removed-XXXXXX" folders beside the key
// database folder (here: copies of the folder aside of a real removal, taken where a cut would
// leave it: just before the rename, and once the database's lock file went). A start removes those
// of its user whose locks it takes, hidden files and all, and nothing else: no link (nor what it
// names), no other name, no folder group or others may write or another user owns, none whose
// removal is under way in another process (its folder locked) or that holds a database another
// process has open, and no folder a removal did not make (a user's folder, another station's key
// database of that name).
TEST_F(Facade, AStartRemovesWhatCutRemovalsLeftBesideItsFolder)
{
    namespace fs = std::filesystem;
    using Point = kovra::SecurityServicesPimpl::StartPoint;
    const fs::path base = dir.path();
    const std::string prefix = ".db.removed-";
    std::vector<std::string> snapshots;
    const auto snapshot = [&](const std::string& as) {
        for (const auto& entry : fs::directory_iterator(base)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && std::find(snapshots.begin(), snapshots.end(), name) == snapshots.end())
                fs::copy(entry.path(), base / as, fs::copy_options::recursive);
        }
        snapshots.push_back(as);
    };
    const auto original = cfg.logs;
    kovra::LogConfig refused;
    refused.type = "stdout";
    refused.level = "warn";
    cfg.logs = {refused};
    writeConfig();
    kovra::SecurityServicesPimpl::setStartHook([&](Point point) {
        if (point == Point::keyDbFolderToRename)
            snapshot(prefix + "Aside1");
        if (point == Point::keyDbLockRemoved)
            snapshot(prefix + "Half02");
    });
    EXPECT_THROW({ SecurityServices services(conf, false); }, std::runtime_error);
    kovra::SecurityServicesPimpl::setStartHook({});
    ASSERT_EQ(snapshots.size(), 2u);
    ASSERT_TRUE(fs::is_directory(base / (prefix + "Half02")));
    cfg.logs = original;
    writeConfig();

    const auto copy = [&](const std::string& as) {
        fs::copy(base / (prefix + "Aside1"), base / as, fs::copy_options::recursive);
        return base / as;
    };
    // Removed: the two cuts, one after the rename, one before its mark (empty), one holding
    // hidden files.
    const fs::path whole = copy(prefix + "Whole1");
    v2x_test::make_dirs(whole / "db");
    v2x_test::write_file(whole / "db" / "CURRENT", "MANIFEST-000002\n");
    v2x_test::write_file(whole / "db" / "LOCK", "");
    v2x_test::write_file(whole / "db" / "000003.log", "key octets");
    v2x_test::make_dirs(base / (prefix + "Empty3"));
    fs::permissions(base / (prefix + "Empty3"), fs::perms::owner_all, fs::perm_options::replace);
    v2x_test::make_dirs(copy(prefix + "Dots04") / "db" / ".hidden");
    v2x_test::write_file(base / (prefix + "Dots04") / ".hidden-file", "key octets");
    v2x_test::write_file(base / (prefix + "Dots04") / "db" / ".hidden" / "000003.log", "key octets");
    // Left.
    const fs::path held = copy(prefix + "Held05");  // another process holds the database in it
    v2x_test::make_dirs(held / "db");
    const fs::path live = copy(prefix + "Live06");  // another process holds a database in it itself
    v2x_test::make_dirs(base / (prefix + "Live07"));  // another station's live key database of that name
    fs::permissions(base / (prefix + "Live07"), fs::perms::owner_all, fs::perm_options::replace);
    v2x_test::make_dirs(base / (prefix + "Plain8"));  // a user's folder
    fs::permissions(base / (prefix + "Plain8"), fs::perms::owner_all, fs::perm_options::replace);
    v2x_test::write_file(base / (prefix + "Plain8") / "notes.txt", "the user's");
    fs::permissions(copy(prefix + "Group9"), fs::perms(0770));
    const fs::path flocked = copy(prefix + "Flock0");  // another process removes it now
    copy(".other.removed-Other1");
    copy(prefix + "Short");
    v2x_test::make_dirs(base / "elsewhere");
    fs::copy(base / (prefix + "Aside1"), base / "elsewhere" / "marked", fs::copy_options::recursive);
    fs::create_directory_symlink(base / "elsewhere" / "marked", base / (prefix + "Link02"));
    std::vector<std::string> expected = {prefix + "Flock0", prefix + "Group9", prefix + "Held05",
                                         prefix + "Link02", prefix + "Live06", prefix + "Live07",
                                         prefix + "Plain8", prefix + "Short",  ".other.removed-Other1"};
    if (::geteuid() == 0) {
        const fs::path theirs = copy(prefix + "Their3");  // another user's
        for (const auto& entry : fs::recursive_directory_iterator(theirs))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        expected.push_back(prefix + "Their3");
    }
    std::sort(expected.begin(), expected.end());

    quern_test::KeyDbOpener holder((held / "db").string(), "hold");
    ASSERT_EQ(holder.said(), "open");
    quern_test::KeyDbOpener liveHolder(live.string(), "hold");
    ASSERT_EQ(liveHolder.said(), "open");
    quern_test::KeyDbOpener otherStation((base / (prefix + "Live07")).string(), "hold");
    ASSERT_EQ(otherStation.said(), "open");
    const int removing = ::open(flocked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(removing, 0);
    ASSERT_EQ(::flock(removing, LOCK_EX), 0);
    {
        SecurityServices services(conf, false);
    }
    ::close(removing);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(base))
        if (entry.path().filename().string().front() == '.')
            left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, expected);
    EXPECT_FALSE(fs::is_empty(base / "elsewhere" / "marked"));
    EXPECT_TRUE(fs::exists(held / "db" / "CURRENT"));
    EXPECT_TRUE(fs::exists(live / "CURRENT"));
    EXPECT_TRUE(fs::exists(base / (prefix + "Live07") / "CURRENT"));
    EXPECT_TRUE(fs::exists(base / (prefix + "Plain8") / "notes.txt"));
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
}

// A station run by another user than root reads what root owns and it only reads (the profile
// folder, its profile, the country table, the configuration); its key database folder must be its
// user's own.
TEST_F(Facade, AStationOfAnotherUserReadsWhatRootOwnsAndKeepsItsKeysInItsOwnFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a second user: run as root";
    constexpr uid_t kUser = 65534;
    namespace fs = std::filesystem;
    fs::permissions(dir.path(), fs::perms(0755));  // root's, open for the user to enter
    cfg.countryDb = dir / "country.bin";
    v2x_test::write_file(cfg.countryDb, "a table of root's");
    fs::permissions(cfg.countryDb, fs::perms(0644));
    fs::permissions(cfg.profileDir + "/bsm.json", fs::perms(0644));
    writeConfig();
    fs::permissions(conf, fs::perms(0644));
    v2x_test::make_dirs(cfg.dbPath);
    fs::permissions(cfg.dbPath, fs::perms(0700));
    ASSERT_EQ(::chown(cfg.dbPath.c_str(), kUser, kUser), 0);
    {
        quern_test::ChildProgram starter({STATION_STARTER, conf, "as", std::to_string(kUser)});
        EXPECT_EQ(saidBy(starter), "started");
    }
    // the database is the user's
    struct stat st {};
    ASSERT_EQ(::stat((cfg.dbPath + "/CURRENT").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);

    ASSERT_EQ(::chown(cfg.dbPath.c_str(), 0, 0), 0);
    quern_test::ChildProgram starter({STATION_STARTER, conf, "as", std::to_string(kUser)});
    EXPECT_EQ(saidBy(starter), "refused: Security service initialization failed - Reason: its key database folder " +
                                   cfg.dbPath + " belongs to uid 0, not to this process's user (uid 65534): hand it "
                                   "over with chown 65534 " + cfg.dbPath + ", or name a folder of this user in dbPath");
}

// A log file's relative name is taken from the configuration's folder, never from the working
// directory: run by root from a folder everyone may write, where another user made logs/ with
// zel_security.log a link to a root-only file or a file of that user, the station starts, leaves
// both as they were and logs beside its configuration. Where the configuration's folder holds a
// log folder of another user, the start is refused with a line that names it.
TEST_F(Facade, TheLogIsMadeBesideTheConfigurationAndNeverThroughAnotherUsersName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs a second user: run as root";
    constexpr uid_t kUser = 65534;
    namespace fs = std::filesystem;
    v2x_test::TempDir shared{"facade_shared"};
    fs::permissions(shared.path(), fs::perms(01777));
    const std::string rootOnly = dir / "root-only";
    v2x_test::write_file(rootOnly, "root's own\n");
    fs::permissions(rootOnly, fs::perms(0600));
    kovra::LogConfig log;
    log.type = "FILE";  // named "logs/zel_security"
    log.level = "info";
    cfg.logs = {log};
    writeConfig();
    const std::string theirs = shared / "logs/zel_security.log";
    const std::string ours = dir / "logs/zel_security.log";
    const struct {
        const char* name;
        std::function<void()> plant;
    } rows[] = {
        {"a link to a root-only file",
         [&] {
             fs::create_symlink(rootOnly, theirs);
             ASSERT_EQ(::lchown(theirs.c_str(), kUser, kUser), 0);
         }},
        {"a file of that user",
         [&] {
             v2x_test::write_file(theirs, "theirs\n");
             fs::permissions(theirs, fs::perms(0644));
             ASSERT_EQ(::chown(theirs.c_str(), kUser, kUser), 0);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(shared / "logs");
        fs::remove_all(dir / "logs");
        v2x_test::make_dirs(shared / "logs");
        fs::permissions(shared / "logs", fs::perms(0755));
        ASSERT_EQ(::chown((shared / "logs").c_str(), kUser, kUser), 0);
        row.plant();
        {
            v2x_test::WorkingDirectory here(shared.path());
            quern_test::ChildProgram starter({STATION_STARTER, conf});
            EXPECT_EQ(saidBy(starter), "started");
        }
        EXPECT_EQ(readText(rootOnly), "root's own\n");
        EXPECT_EQ(fs::status(rootOnly).permissions(), fs::perms(0600));
        if (fs::is_regular_file(fs::symlink_status(theirs)))
            EXPECT_EQ(readText(theirs), "theirs\n");
        EXPECT_NE(readText(ours).find("Given config"), std::string::npos) << readText(ours);
        EXPECT_EQ(fs::status(ours).permissions(), fs::perms(0600));
    }

    fs::remove_all(dir / "logs");
    v2x_test::make_dirs(dir / "logs");
    ASSERT_EQ(::chown((dir / "logs").c_str(), kUser, kUser), 0);
    quern_test::ChildProgram starter({STATION_STARTER, conf});
    const std::string said = saidBy(starter);
    EXPECT_EQ(said.rfind("refused: ", 0), 0u) << said;
    EXPECT_NE(said.find("log folder " + (dir / "logs") + " belongs to uid 65534"), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(dir / "logs"));
}

// The HSM's access settings ("crypto.signHSM.configPath", relative) are read in the
// configuration's folder as its other relative paths are, wherever the process runs: from that
// folder, from /tmp, and from a folder that holds other settings at the same relative path (a
// wrong PIN, never presented).
TEST_F(Facade, TheHsmAccessSettingsAreReadBesideTheConfigurationWhateverTheWorkingDirectory)
{
    namespace fs = std::filesystem;
    const std::array<std::uint8_t, 16> pin = {0x31, 0x9A, 0x04, 0x7C, 0xE2, 0x55, 0x10, 0x8B,
                                              0x6F, 0x23, 0xD1, 0x40, 0x99, 0x0E, 0xB7, 0x62};
    const std::string transportKey = "Emulated-TK-0001";
    const auto writeAccess = [&](const std::string& folder, const std::string& pinHex) {
        fs::create_directory(folder + "/etc");
        fs::permissions(folder + "/etc", fs::perms(0700));
        std::ofstream(folder + "/etc/hed_access.json")
            << R"({"pin": ")" << pinHex << R"(", "transportKey": ")" << transportKey << R"("})";
        fs::permissions(folder + "/etc/hed_access.json", fs::perms(0600));
    };
    writeAccess(dir.path(), "319A047CE255108B6F23D140990EB762");
    v2x_test::TempDir other{"facade_other"};
    writeAccess(other.path(), "00000000000000000000000000000000");
    hedemu::Settings hsm;
    hsm.dir = dir / "hsm";
    hsm.pin = pin;
    std::copy(transportKey.begin(), transportKey.end(), hsm.transportKey.begin());
    hedemu::setup(hsm);
    cfg.crypto.signHSM.activate = true;
    cfg.crypto.signHSM.configPath = "etc";
    writeConfig();
    for (const std::string& cwd : {dir.path(), std::string("/tmp"), other.path()}) {
        SCOPED_TRACE("started in " + cwd);
        v2x_test::WorkingDirectory here(cwd);
        try {
            SecurityServices services(conf, false);
            EXPECT_TRUE(cryptoUp());
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_FALSE(hedemu::pinLocked());
    }
    hedemu::teardown();
}

TEST_F(Facade, BrokenFileIsKeptAndNothingStarts)
{
    const std::string text = readText(conf).substr(0, 200);  // cut short: not JSON any more
    v2x_test::write_file(conf, text);
    try {
        SecurityServices services(conf, false);
        FAIL() << "started on a configuration that does not load";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Security service initialization failed - Reason: Configuration file " +
                                             conf + " could not be loaded"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(readText(conf), text);
    EXPECT_FALSE(cryptoUp());
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
}

TEST_F(Facade, DisabledAutoUpdateIsNotWrittenBack)
{
    cfg.lcm.autoUpdate = true;
    writeConfig();
    SecurityServices services(conf, true);
    EXPECT_FALSE(kovra::config::GlobalConfigHolder::getInstance().snapshot()->lcm.autoUpdate);
    EXPECT_TRUE(kovra::config::loadConfigFromFile(conf)->lcm.autoUpdate);
}

TEST_F(Facade, DatabaseDirectoryThatCannotBeMade)
{
    v2x_test::write_file(dir / "file", "not a directory");
    cfg.dbPath = dir / "file/db";
    writeConfig();
    try {
        SecurityServices services(conf, false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Security service initialization failed - Reason: ", 0), 0u) << e.what();
    }
    // A failed start-up leaves nothing of its own running.
    EXPECT_FALSE(cryptoUp());
    EXPECT_EQ(kovra::ProcessShare::count(), 0u);
}

// A configuration path that can be no configuration file is refused before anything starts: nothing
// appears in the working directory (the built-in defaults would put their key database "data"
// there) and the path is left as it is. A missing file in an existing folder is written with the
// built-in defaults, and the start goes on.
TEST_F(Facade, ConfigurationPathThatCanBeNoFileIsRefusedBeforeAnythingStarts)
{
    v2x_test::TempDir cwd{"facade_cwd"};
    v2x_test::make_dirs(dir / "folder.conf");
    ASSERT_EQ(::mkfifo((dir / "pipe.conf").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "nothing.conf", dir / "dangling.conf");
    v2x_test::write_file(dir / "file", "not a folder");
    v2x_test::WorkingDirectory here(cwd.path());
    struct Case {
        std::string path;
        std::string why;
    } cases[] = {
        {dir / "folder.conf", "is a directory"},
        {"/dev/null", "is no regular file"},
        {dir / "pipe.conf", "is no regular file"},
        {dir / "nofolder/zel.conf", "lies in a folder that does not exist"},
        {"nofolder/zel.conf", "lies in a folder that does not exist"},
        {"", "is empty"},
        {dir / "dangling.conf", "is a link to nothing"},
        {dir / "file/zel.conf", "cannot be reached: Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        hold({});
        try {
            SecurityServices services(c.path, false);
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("Configuration path '" + c.path + "' " + c.why), std::string::npos)
                << e.what();
        }
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
        EXPECT_FALSE(cryptoUp());
        EXPECT_EQ(kovra::ProcessShare::count(), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir / "folder.conf"));
    EXPECT_EQ(std::filesystem::status(dir / "pipe.conf").type(), std::filesystem::file_type::fifo);
    EXPECT_FALSE(std::filesystem::exists(dir / "nofolder"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "dangling.conf"));
    EXPECT_FALSE(std::filesystem::exists(dir / "nothing.conf"));

    // Taken: the built-in defaults are written there and the start goes on, to the hardware
    // security module they select, which does not start here.
    hold(cfg);
    try {
        SecurityServices services(dir / "new.conf", false);
        ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("crypto.signHSM.activate"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "new.conf"));
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

TEST_F(Facade, HandOffJobLivesWithItsObject)
{
    cfg.autoHandOff = true;
    writeConfig();
    std::uint32_t id = kovra::Scheduler::kInvalidId;
    {
        SecurityServices services(conf, false);
        id = services.impl().handOffJobId();
        ASSERT_NE(id, kovra::Scheduler::kInvalidId);
        EXPECT_TRUE(kovra::Scheduler::getInstance().isJobRegistered(id));
        EXPECT_EQ(kovra::Scheduler::getInstance().getJobInterval(id), 60000u);
    }
    EXPECT_FALSE(kovra::Scheduler::getInstance().isJobRegistered(id));
}

TEST_F(Facade, TwoObjectsOneDestroyed)
{
    cfg.autoHandOff = true;
    writeConfig();
    auto first = std::make_unique<SecurityServices>(conf, false);
    SecurityServices second(conf, false);
    // One hand-off job for the station, whichever object is asked.
    const std::uint32_t job = first->impl().handOffJobId();
    ASSERT_NE(job, kovra::Scheduler::kInvalidId);
    EXPECT_EQ(second.impl().handOffJobId(), job);

    // A job of the second object's services.
    kovra::Scheduler& scheduler = kovra::Scheduler::getInstance();
    std::atomic<int> runs{0};  // an hour away: never runs here
    const auto counting = scheduler.registerJob([&](std::uint32_t) { ++runs; }, 1);

    first.reset();
    EXPECT_TRUE(scheduler.isJobRegistered(job));
    const int before = runs.load();
    for (int i = 0; i < 5000 && runs.load() < before + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GE(runs.load(), before + 3) << "the scheduler stopped with the first object";
    scheduler.deregisterJob(counting);

    // Events still reach the second object's subscribers.
    Lifecycle lifecycle;
    lifecycle.state = kovra::lcm::LcmState::AUTHORISED_FOR_SERVICE;
    second.impl().attachLifecycle(&lifecycle);
    std::atomic<int> delivered{0};
    second.subscribeExtraLcmEvent([&](const kovra::LcmResultCode&) { ++delivered; });
    second.impl().onLcmResult(kovra::lcm::LcmResultCode::SUCCESS);
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_TRUE(second.impl().deviceReady());

    // Crypto and certificate verification still work: a test-PKI chain verifies.
    ASSERT_TRUE(cryptoUp());
    const auto root = testpki::CertBuilder::root().build();
    const auto ee = testpki::CertBuilder::endEntity(testpki::CertBuilder::ca(root).build()).build();
    auto& ssme = second.impl().ssme();
    ASSERT_EQ(ssme.addTrustAnchor(oct(root->oer)), kovra::AddTrustAnchorResult::Stored);
    ASSERT_NE(ssme.addCertificate(oct(ee->issuer->oer), false, false), 0u);
    ASSERT_NE(ssme.addCertificate(oct(ee->oer), false, false), 0u);
    EXPECT_EQ(ssme.verifyCertificate(oct(ee->oer), 8, kovra::OctStr()), kovra::VerifyCertificate::ResultCode::Verified);
    second.impl().attachLifecycle(nullptr);
}

// The station has one identity: a lock taken through one object holds for a change asked through
// another until that object unlocks or goes, every object's subscribers hear every change, and a
// destroyed object takes only its own lock and subscribers along.
TEST_F(Facade, TwoObjectsShareTheIdentity)
{
    using Event = std::pair<std::string, int>;  // subscriber, event
    std::mutex mutex;
    std::vector<Event> heard;
    const auto subscriber = [&](const std::string& name) {
        return [&, name](kovra::IdChangeEvent e) {
            std::lock_guard<std::mutex> lock(mutex);
            heard.emplace_back(name, e.event);
            return true;
        };
    };
    const auto take = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(heard, {});
    };
    constexpr int P = kovra::kIdChangePrepare, C = kovra::kIdChangeCommit, A = kovra::kIdChangeAbort;
    const std::basic_string<std::uint8_t> a{'a'}, b{'b'};

    facade_test::FakeMaterial material;  // two verified certificates for PSID 32, taking turns
    auto first = std::make_unique<SecurityServices>(conf, true);
    SecurityServices second(conf, true);
    const auto root = testpki::CertBuilder::root().build();
    for (std::uint32_t cmh : {1u, 2u}) {
        const auto cert = testpki::CertBuilder::pseudonym(root).build();
        ASSERT_NE(second.impl().ssme().addCertificate(oct(cert->oer), true, false), 0u);
        material.certificates[cmh] = oct(cert->oer);
    }
    material.psids = {32};
    material.current = {{32, 1}};
    first->impl().attachIdentityMaterial(&material);

    first->lockId(255);
    ASSERT_NE(first->subscribeIdChange(subscriber("a"), a, nullptr), kovra::IdentityChange::kRefused);
    take();  // the handshake
    const std::string locked = first->getCurrentCertificateId(32);
    ASSERT_FALSE(locked.empty());
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(second.triggerIdChange());
    EXPECT_EQ(first->getCurrentCertificateId(32), locked);
    EXPECT_EQ(second.impl().idLock(), first->impl().idLock());
    EXPECT_EQ(take(), (std::vector<Event>{{"a", P}, {"a", A}, {"a", P}, {"a", A}, {"a", P}, {"a", A}}));

    // Another object's lock and unlock leave the first object's lock in force; only its own unlock
    // releases it.
    second.lockId(1);
    second.unlockId();
    EXPECT_FALSE(second.triggerIdChange());
    EXPECT_EQ(first->getCurrentCertificateId(32), locked);
    EXPECT_EQ(take(), (std::vector<Event>{{"a", P}, {"a", A}}));
    first->unlockId();
    EXPECT_TRUE(second.triggerIdChange());
    EXPECT_NE(first->getCurrentCertificateId(32), locked);
    EXPECT_EQ(take(), (std::vector<Event>{{"a", P}, {"a", C}}));

    // A destroyed object's lock goes with it; the other object's stays.
    ASSERT_NE(second.subscribeIdChange(subscriber("b"), b, nullptr), kovra::IdentityChange::kRefused);
    take();
    first->lockId(255);
    second.lockId(200);
    first.reset();
    EXPECT_FALSE(second.triggerIdChange());
    second.unlockId();
    EXPECT_TRUE(second.triggerIdChange());
    EXPECT_EQ(take(), (std::vector<Event>{{"b", P}, {"b", A}, {"b", P}, {"b", C}}));
    EXPECT_EQ(second.impl().identityChange().subscriptionCount(), 1u);
}

TEST_F(Facade, TwoObjectsOneDestroyedTheLifecycleGoesOn)
{
    namespace policy = kovra::lcm::policy;
    using kovra::lcm::LcmResultCode;
    using kovra::lcm::testing::ScriptedAnswer;
    // What the second object's subscribers are told (they outlive both objects).
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<kovra::LcmResultCode> results;
    std::vector<kovra::NetworkConnectionRecord> records;

    auto first = std::make_unique<SecurityServices>(conf, true);
    auto second = std::make_unique<SecurityServices>(conf, true);
    kovra::lcm::LocalCertificateManager& manager = second->impl().lcmManager();
    ASSERT_EQ(&first->impl().lcmManager(), &manager);
    EXPECT_EQ(&first->impl().eeCmhManager(), &second->impl().eeCmhManager());

    // Every answer of the management interface waits for the test.
    auto scripted = kovra::lcm::testing::ScriptedCmi::create();
    scripted->setDefaultAnswer(ScriptedAnswer::held());
    manager.impl().setCmi(scripted);
    second->subscribeExtraLcmEvent([&](const kovra::LcmResultCode& code) {
        std::lock_guard<std::mutex> lock(mutex);
        results.push_back(code);
        arrived.notify_all();
    });
    second->subscribeNetworkConnectionStatus([&](const kovra::NetworkConnectionEvent& event) {
        std::lock_guard<std::mutex> lock(mutex);
        records.insert(records.end(), event.begin(), event.end());
        arrived.notify_all();
    });

    // The first object starts the lifecycle; the configuration request goes out and is held.
    ASSERT_TRUE(first->startBootstrap());
    ASSERT_TRUE(scripted->waitForJobs(1, policy::kRetrieveConfigPolicyId));
    auto& controller = kovra::lcm::ServiceController::getInstance();
    const std::vector<std::uint32_t> ids = {policy::kProxyConnectorPolicyId, policy::kRetrieveConfigPolicyId,
                                            policy::kRequestCertGenPolicyId, policy::kRetrieveCertsPolicyId,
                                            policy::kRetrieveCrlPolicyId};
    std::vector<std::shared_ptr<kovra::lcm::LcmService>> services;
    for (std::uint32_t id : ids) {
        services.push_back(controller.getService(id));
        ASSERT_NE(services.back(), nullptr) << std::hex << id;
    }

    first.reset();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(controller.getService(ids[i]), services[i]) << std::hex << ids[i];
        EXPECT_NE(services[i]->getStatus(), kovra::lcm::LcmServiceStatus::NOT_REGISTERED) << std::hex << ids[i];
    }
    EXPECT_EQ(services[1]->getStatus(), kovra::lcm::LcmServiceStatus::RUNNING);

    // The held answer arrives now: the service goes on, its result reaches the second object.
    ASSERT_TRUE(scripted->release(policy::kRetrieveConfigPolicyId, LcmResultCode::INVALID_RESPONSE,
                                  kovra::lcm::NetworkOperationResponseCode::SUCCESS));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !results.empty() && !records.empty(); }));
        EXPECT_EQ(results.front(), 3002u);
        EXPECT_EQ(records.front().operation, 0u);
        EXPECT_EQ(records.front().responseCode, 200u);
    }
    // It waits for its next run on a job of the scheduler.
    EXPECT_TRUE(v2x_test::wait_for([&] {
        return services[1]->getStatus() != kovra::lcm::LcmServiceStatus::RUNNING &&
               kovra::Scheduler::getInstance().isJobRegistered(services[1]->getJobId());
    }));
    EXPECT_TRUE(second->stopBootstrap());
    EXPECT_EQ(services[1]->getStatus(), kovra::lcm::LcmServiceStatus::STOPPED);

    // The last object takes the manager and its services with it.
    const std::weak_ptr<kovra::lcm::LcmService> service = services[1];
    services.clear();
    second.reset();
    EXPECT_TRUE(service.expired());
    EXPECT_EQ(controller.getService(policy::kRetrieveConfigPolicyId), nullptr);
}

// A second start in the process on a file with other station settings is refused and publishes
// nothing; the running station's services keep the record they were built on: an update policy a
// lifecycle policy handed out, and the bootstrap's selection of policies, stay as they were. The
// bootstrap's selection does not keep a start on the station's own file out.
TEST_F(Facade, ASecondStartOnAnotherFileLeavesTheRunningStationWhatItRead)
{
    namespace policy = kovra::lcm::policy;
    using kovra::config::PolicyType;
    const auto crlPolicy = [](kovra::config::SecurityServicesConfig& record) -> kovra::config::UpdatePolicy& {
        auto& list = record.lcm.updatePolicies;
        return *std::find_if(list.begin(), list.end(),
                             [](const auto& p) { return p.policyType == PolicyType::retrieveCrl; });
    };
    crlPolicy(cfg).requestInterval.interval = 7;
    writeConfig();
    SecurityServices first(conf, true);
    auto scripted = kovra::lcm::testing::ScriptedCmi::create();
    scripted->setDefaultAnswer(kovra::lcm::testing::ScriptedAnswer::held());
    first.impl().lcmManager().impl().setCmi(scripted);
    const auto crlOnly = static_cast<std::uint8_t>(static_cast<unsigned>(PolicyType::retrieveCrl) + 1);
    ASSERT_TRUE(first.setBootstrapData(kovra::BootstrapType::POLICY_SELECTION, {kovra::OctStr(crlOnly)}));
    ASSERT_TRUE(first.startBootstrap());
    auto& controller = kovra::lcm::ServiceController::getInstance();
    const auto crlService = controller.getService(policy::kRetrieveCrlPolicyId);
    const auto configService = controller.getService(policy::kRetrieveConfigPolicyId);
    ASSERT_NE(crlService, nullptr);
    ASSERT_NE(configService, nullptr);
    const kovra::config::UpdatePolicy& crl = crlService->getPolicy()->getPolicyConfig(PolicyType::retrieveCrl);
    const kovra::config::UpdatePolicy& retrieveConfig =
        configService->getPolicy()->getPolicyConfig(PolicyType::retrieveConfig);
    ASSERT_EQ(crl.requestInterval.interval, 7u);
    ASSERT_FALSE(retrieveConfig.activate);

    kovra::config::SecurityServicesConfig other = cfg;
    crlPolicy(other).requestInterval.interval = 9;
    other.handOffOverlap = 30;
    ASSERT_TRUE(kovra::config::saveConfigInFile(other, dir / "other.conf"));
    {
        quern_test::CapturedLog log;
        EXPECT_THROW(SecurityServices(dir / "other.conf", true), std::runtime_error);
        EXPECT_NE(log.text().find("its setting handOffOverlap differs"), std::string::npos) << log.text();
    }
    EXPECT_EQ(kovra::config::GlobalConfigHolder::getInstance().snapshot()->handOffOverlap, cfg.handOffOverlap);
    EXPECT_EQ(crl.requestInterval.interval, 7u);
    EXPECT_TRUE(crl.activate);
    EXPECT_FALSE(retrieveConfig.activate);
    {
        SecurityServices second(conf, true);
        EXPECT_EQ(&second.impl().lcmManager(), &first.impl().lcmManager());
    }
    EXPECT_FALSE(retrieveConfig.activate);
    EXPECT_TRUE(first.stopBootstrap());
}

TEST_F(Facade, SigningWithoutMaterialGoesByTheLastCertificateDownload)
{
    using kovra::lcm::LcmState;
    namespace policy = kovra::lcm::policy;
    SecurityServices services(conf, true);
    auto& manager = services.impl().lcmManager().impl();
    auto& repository = manager.getRepository();
    manager.setLcmState(LcmState::AUTHORISED_FOR_SERVICE);
    services.impl().onLcmResult(kovra::lcm::LcmResultCode::SUCCESS);  // readiness follows the manager
    ASSERT_TRUE(services.impl().deviceReady());

    const std::uint32_t now = kovra::getTime32();
    // The other policies' times do not count.
    repository.setLastUpdatedTime(policy::kRetrieveConfigPolicyId, now + 3600);
    repository.setLastUpdatedTime(policy::kRetrieveCrlPolicyId, now + 3600);
    struct Row {
        std::uint32_t lastDownload;
        int code;
    };
    const Row rows[] = {{0, 3017}, {now - 3600, 3017}, {now + 3600, 3016}, {0xFFFFFFFFu, 3016}};
    const kovra::OctStr payload = {1, 2, 3};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lastDownload);
        repository.setLastUpdatedTime(policy::kRetrieveCertsPolicyId, row.lastDownload);
        const kovra::SignResult signed_ = services.sign(32, payload, kovra::SenderType::CERTIFICATE);
        EXPECT_EQ(signed_.resultCode, row.code);
        EXPECT_TRUE(signed_.data.empty());
    }
    manager.setLcmState(LcmState::BEFORE_INITIALIZATION);
}

TEST_F(Facade, LifecycleAndNetworkEvents)
{
    SecurityServices services(conf, false);
    Lifecycle lifecycle;
    services.impl().attachLifecycle(&lifecycle);

    std::vector<std::pair<int, bool>> seen;  // (subscriber, readiness it saw)
    const auto a = services.subscribeExtraLcmEvent([&](const kovra::LcmResultCode& code) {
        seen.emplace_back(0, services.impl().deviceReady());
        EXPECT_EQ(code, 4000u);
        throw std::runtime_error("subscriber failed");
    });
    const auto b = services.subscribeExtraLcmEvent(
        [&](const kovra::LcmResultCode&) { seen.emplace_back(1, services.impl().deviceReady()); });
    services.subscribeExtraLcmEvent({});  // empty: fails like a throwing one
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);

    lifecycle.state = kovra::lcm::LcmState::BUNDLE_CERTIFICATE;
    services.impl().onLcmResult(kovra::lcm::LcmResultCode::FAILED_TO_LOAD_CERTIFICATE);
    // Readiness is set before anyone is told; one failing subscriber does not keep it from the rest.
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}}));

    lifecycle.state = kovra::lcm::LcmState::REVOKED;
    services.unsubscribeExtraLcmEvent(a);
    services.unsubscribeExtraLcmEvent(12345);  // never handed out: nothing happens
    seen.clear();
    services.impl().onLcmResult(kovra::lcm::LcmResultCode::FAILED_TO_LOAD_CERTIFICATE);
    EXPECT_EQ(seen, (std::vector<std::pair<int, bool>>{{1, false}}));
    // Ids are not handed out twice.
    EXPECT_EQ(services.subscribeExtraLcmEvent([](const kovra::LcmResultCode&) {}), 3u);

    kovra::NetworkConnectionEvent got;
    const auto n = services.subscribeNetworkConnectionStatus([&](const kovra::NetworkConnectionEvent& e) { got = e; });
    EXPECT_EQ(n, 0u);  // ids per event
    using kovra::lcm::NetworkOperation;
    services.impl().onNetworkStatus({{static_cast<NetworkOperation>(0), 2, 200},
                                     {static_cast<NetworkOperation>(2), 1, 404},
                                     {static_cast<NetworkOperation>(3), 0, 500}});
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].operation, 2u);
    EXPECT_EQ(got[1].responseCode, 404u);
    EXPECT_EQ(got[1].retrying, 1u);
    EXPECT_EQ(got[2].operation, 3u);
    services.impl().onNetworkStatus({});
    EXPECT_TRUE(got.empty());
    services.impl().attachLifecycle(nullptr);
}

TEST_F(Facade, TheLocalCertificateManagerIsBuiltAndHeard)
{
    using kovra::lcm::LcmState;
    // auto-update off: a restarted station would start its services against an SCMS that is not there
    {
        SecurityServices services(conf, true);
        kovra::lcm::LocalCertificateManager& manager = services.impl().lcmManager();
        EXPECT_EQ(manager.getCurrentState(), LcmState::BEFORE_INITIALIZATION);
        EXPECT_FALSE(services.impl().deviceReady());
        // a stored state of bundle certificates: ready at the next start
        manager.impl().setLcmState(LcmState::BUNDLE_CERTIFICATE);
    }
    {
        SecurityServices services(conf, true);
        EXPECT_EQ(services.impl().lcmManager().getCurrentState(), LcmState::BUNDLE_CERTIFICATE);
        EXPECT_TRUE(services.impl().deviceReady());
        services.impl().lcmManager().impl().setLcmState(LcmState::REVOKED);
    }
    {
        SecurityServices services(conf, true);
        EXPECT_EQ(services.impl().lcmManager().getCurrentState(), LcmState::REVOKED);
        EXPECT_FALSE(services.impl().deviceReady());
        services.impl().lcmManager().clearRepository();
    }

    // the manager's result events reach the facade's subscribers through its listener
    cfg.lcm.certBundle.enableBundle = true;
    cfg.lcm.certBundle.bundlePath = dir / "no-bundle";
    writeConfig();
    SecurityServices services(conf, false);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<kovra::LcmResultCode> codes;
    services.subscribeExtraLcmEvent([&](const kovra::LcmResultCode& code) {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
        arrived.notify_all();
    });
    EXPECT_FALSE(services.impl().lcmManager().startLcmServices());
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !codes.empty(); }));
    EXPECT_EQ(codes, (std::vector<kovra::LcmResultCode>{4000}));
    EXPECT_FALSE(services.impl().deviceReady());
}

TEST_F(Facade, SecurityStateIsMaskedUntilReady)
{
    using kovra::lcm::LcmState;
    SecurityServices services(conf, true);
    auto& manager = services.impl().lcmManager().impl();
    struct Row {
        LcmState stored;
        bool ready;
        std::uint32_t shown;
    };
    const std::vector<Row> rows = {{LcmState::AUTHORISED_FOR_SERVICE, false, 3}, {LcmState::BUNDLE_CERTIFICATE, false, 0},
                                   {LcmState::REVOKED, false, 6},                {LcmState::ENROLLED_AND_UNAUTHORISED, false, 2},
                                   {LcmState::AUTHORISED_FOR_SERVICE, true, 4},  {LcmState::BUNDLE_CERTIFICATE, true, 7},
                                   {LcmState::REVOKED, true, 6}};
    Lifecycle lifecycle;
    services.impl().attachLifecycle(&lifecycle);
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.stored));
        manager.setLcmState(row.stored);
        // readiness follows what the attached lifecycle reports at the next result
        lifecycle.state = row.ready ? LcmState::AUTHORISED_FOR_SERVICE : LcmState::INITIALISED_AND_UNENROLLED;
        services.impl().onLcmResult(kovra::lcm::LcmResultCode::SUCCESS);
        EXPECT_EQ(services.getSecurityState(), row.shown);
    }
    manager.setLcmState(LcmState::BEFORE_INITIALIZATION);
    services.impl().attachLifecycle(nullptr);
}

// The canonical key through the facade, and across a hard reset, which deletes every private key: a
// generated key is made anew at the next call, a configured one imported again.
TEST_F(Facade, TheCanonicalKeyIsServedAndComesBackAfterAHardReset)
{
    const testpki::Key configured = testpki::Key::generate(testpki::Curve::NistP256);
    // the canonical form as OpenSSL writes it: DER SubjectPublicKeyInfo
    unsigned char* der = nullptr;
    const int derLength = i2d_PUBKEY(configured.evp(), &der);
    ASSERT_GT(derLength, 0);
    const kovra::OctStr configuredForm(der, static_cast<kovra::OctStr::size_type>(derLength));
    OPENSSL_free(der);

    for (const bool import : {false, true}) {
        SCOPED_TRACE(import ? "configured key" : "generated key");
        v2x_test::TempDir station{"facade_canonical"};
        cfg = facade_test::softwareConfig(station.path());
        conf = station / "zel.conf";
        cfg.lcm.canonicalInfo.activate = true;
        cfg.lcm.canonicalInfo.canonicalId = "station-1";
        cfg.lcm.canonicalInfo.importCanonicalKey = import;
        cfg.lcm.canonicalInfo.secretKey = import ? testpki::hex(configured.privateKey()) : "";
        writeConfig();
        SecurityServices services(conf, true);
        const kovra::OctStr before = services.genCanonicalKey();
        EXPECT_EQ(before.size(), 91u);
        if (import) {
            EXPECT_EQ(before, configuredForm);
        }
        EXPECT_EQ(services.getCanonicalInfo(), std::make_pair(std::string("station-1"), before));
        EXPECT_EQ(services.genCanonicalKey(), before);

        ASSERT_TRUE(services.hardReset());
        std::pair<std::string, kovra::OctStr> info;
        ASSERT_NO_THROW(info = services.getCanonicalInfo());
        EXPECT_EQ(info.first, "station-1");
        if (import) {
            EXPECT_EQ(info.second, before);
        } else {
            EXPECT_TRUE(info.second.empty());  // none until one is made
            const kovra::OctStr after = services.genCanonicalKey();
            EXPECT_EQ(after.size(), 91u);
            EXPECT_NE(after, before);
            EXPECT_EQ(services.getCanonicalInfo().second, after);
        }
    }
}

TEST_F(Facade, HardResetLeavesARunningSchedulerWithoutJobs)
{
    cfg.autoHandOff = true;
    writeConfig();
    SecurityServices services(conf, true);
    auto& scheduler = kovra::Scheduler::getInstance();
    const std::uint32_t handOff = services.impl().handOffJobId();
    ASSERT_TRUE(scheduler.isJobRegistered(handOff));
    services.impl().lcmManager().impl().setLcmState(kovra::lcm::LcmState::AUTHORISED_FOR_SERVICE);
    services.impl().profileCache().removeAll();
    std::atomic<int> runs{0};  // an hour away: never runs here
    const std::uint32_t other = scheduler.registerJob([&](std::uint32_t) { ++runs; }, 3600000);
    ASSERT_NE(other, kovra::Scheduler::kInvalidId);

    quern_test::CapturedLog log;
    EXPECT_TRUE(services.hardReset());
    EXPECT_NE(log.text().find("HardReset finished"), std::string::npos);
    // every job of the process went, the scheduler runs, the history is gone, the profiles are back
    EXPECT_FALSE(scheduler.isJobRegistered(handOff));
    EXPECT_FALSE(scheduler.isJobRegistered(other));
    EXPECT_FALSE(services.impl().deviceReady());
    EXPECT_EQ(services.getSecurityState(), 0u);
    EXPECT_TRUE(services.impl().profileCache().hasPsid(32));
    EXPECT_TRUE(services.getActiveEECertificates().empty());
    EXPECT_EQ(services.getAuthorizationInfo().status, 0u);
    std::atomic<bool> ran{false};
    const std::uint32_t after = scheduler.registerJobOnce([&](std::uint32_t) { ran = true; }, 0);
    ASSERT_NE(after, kovra::Scheduler::kInvalidId);
    EXPECT_TRUE(v2x_test::wait_for([&] { return ran.load(); }));
}

// A step that fails ends the reset with false and leaves the steps after it undone; one that
// throws is reported with its reason. Either way the scheduler runs again, without any job.
TEST_F(Facade, HardResetThatFailsStillRestartsTheScheduler)
{
    using kovra::lcm::LcmState;
    cfg.autoHandOff = true;
    writeConfig();
    struct Row {
        const char* what;
        // The file the station starts on.
        std::function<std::string()> file;
        // Makes the reset fail.
        std::function<void()> prepare;
        const char* logged;
        LcmState stateAfter;  // the repository is cleared only after the handles
        bool finishesOnceMended;
    };
    const std::vector<Row> rows = {
        {"a handle record that cannot be read", [&] { return conf; },
         [&] { kovra::KeyDB::inst(cfg.dbPath)->put("cmh:4242", "{not a record"); },
         "Hardreset terminate, sds clear cache and cmh key failed", LcmState::AUTHORISED_FOR_SERVICE, true},
        {"bundle keys that do not import",
         [&] {
             // Read by the reset: the station imports nothing at its start, its expansion key
             // being there already.
             kovra::config::SecurityServicesConfig keys = cfg;
             keys.lcm.bootstrapTest.loadBundleKey = true;
             keys.lcm.bootstrapTest.keys.caterpillar.forSign = "not hex";
             EXPECT_TRUE(kovra::config::saveConfigInFile(keys, dir / "keys.conf"));
             kovra::KeyDB::inst(cfg.dbPath)->put(kovra::BkeModule::kSignExpansionKey, "00");
             return dir / "keys.conf";
         },
         [] {}, "Failed to HardReset. Reason: ", LcmState::BEFORE_INITIALIZATION, false},
    };
    auto& scheduler = kovra::Scheduler::getInstance();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        SecurityServices services(row.file(), true);
        const std::uint32_t handOff = services.impl().handOffJobId();
        ASSERT_TRUE(scheduler.isJobRegistered(handOff));
        services.impl().lcmManager().impl().setLcmState(LcmState::AUTHORISED_FOR_SERVICE);
        row.prepare();
        {
            quern_test::CapturedLog log;
            EXPECT_FALSE(services.hardReset());
            EXPECT_NE(log.text().find(row.logged), std::string::npos) << log.text();
            EXPECT_EQ(log.text().find("HardReset finished"), std::string::npos);
        }
        EXPECT_FALSE(scheduler.isJobRegistered(handOff));
        EXPECT_FALSE(services.impl().deviceReady());
        EXPECT_EQ(services.impl().lcmManager().getCurrentState(), row.stateAfter);
        std::atomic<bool> ran{false};
        ASSERT_NE(scheduler.registerJobOnce([&](std::uint32_t) { ran = true; }, 0), kovra::Scheduler::kInvalidId);
        EXPECT_TRUE(v2x_test::wait_for([&] { return ran.load(); }));
        kovra::KeyDB::inst(cfg.dbPath)->del("cmh:4242");
        // the reset that stopped is still to be finished (by the next start, or made again)
        EXPECT_TRUE(services.impl().lcmManager().hardResetUnderWay());
        EXPECT_EQ(services.hardReset(), row.finishesOnceMended);
    }
}

// A start that finds a hard reset cut off before finishes it before the station is used, whatever
// the records claim, and the station's hand-off job runs as on any start.
TEST_F(Facade, AStartFinishesAHardResetCutOffBefore)
{
    cfg.autoHandOff = true;
    writeConfig();
    {
        SecurityServices services(conf, true);
        services.impl().lcmManager().impl().setLcmState(kovra::lcm::LcmState::AUTHORISED_FOR_SERVICE);
        ASSERT_TRUE(services.impl().lcmManager().markHardReset(true));
    }
    SecurityServices services(conf, true);
    EXPECT_FALSE(services.impl().lcmManager().hardResetUnderWay());
    EXPECT_EQ(services.getSecurityState(), 0u);
    const std::uint32_t handOff = services.impl().handOffJobId();
    EXPECT_TRUE(kovra::Scheduler::getInstance().isJobRegistered(handOff));
    EXPECT_EQ(kovra::Scheduler::getInstance().getJobInterval(handOff), 60000u);
}

// A YD/T 3957 SM2 chain of the test PKI with its root as trust anchor of the facade's store, and
// downloaded pseudonym batches made from it as the station keeps them.
class DownloadedBatches {
public:
    explicit DownloadedBatches(kovra::StationSecurityManagementEntity& ssme) : m_ssme(ssme)
    {
        using testpki::CertBuilder;
        m_root = CertBuilder::root(testpki::Curve::Sm2, testpki::Standard::Ydt).seed("facade/batch/root").build();
        m_pca = CertBuilder::ca(CertBuilder::ca(m_root).name("ica").seed("facade/batch/ica").build())
                    .name("pca")
                    .seed("facade/batch/pca")
                    .build();
        EXPECT_EQ(ssme.addTrustAnchor(oct(m_root->oer)), kovra::AddTrustAnchorResult::Stored);
        EXPECT_NE(ssme.addCertificate(oct(m_pca->issuer->oer), false, false), 0u);
        EXPECT_NE(ssme.addCertificate(oct(m_pca->oer), false, false), 0u);
    }
    // A pseudonym certificate of week i, valid from `offset` seconds into the week for `hours`.
    testpki::CertPtr certificate(std::uint16_t i, std::uint32_t offset, std::uint16_t hours, bool stored)
    {
        const auto cert = testpki::CertBuilder::pseudonym(m_pca)
                              .validity(kovra::iValueToTime32(i) + offset, testpki::Duration::hours(hours))
                              .seed("facade/batch/" + std::to_string(i) + "/" + std::to_string(offset))
                              .build();
        if (stored) {
            EXPECT_NE(m_ssme.addCertificate(oct(cert->oer), true, false), 0u);
        }
        return cert;
    }
    static testpki::Bytes record(const testpki::CertPtr& cert)
    {
        return testpki::acaCertResponse(cert, testpki::Bytes(32, 0x5A), 1000);
    }
    static kovra::OctStr batchOf(const std::vector<testpki::Bytes>& records)
    {
        testpki::Bytes batch;
        for (const testpki::Bytes& r : records)
            testpki::appendBatchRecord(batch, r);
        return oct(batch);
    }

private:
    kovra::StationSecurityManagementEntity& m_ssme;
    testpki::CertPtr m_root, m_pca;
};

// Downloaded batches of the current i-value and the ones after it: the certificates of the current
// batch are counted, the times are those of its last certificate the store knows, the weeks with
// certificates in a row are counted; and the next download time the repository keeps.
TEST_F(Facade, LifecycleInformationFromTheRepository)
{
    SecurityServices services(conf, true);
    auto& repository = services.impl().lcmManager().impl().getRepository();
    EXPECT_EQ(services.getNextDlTime(), repository.getNextDlTime());
    repository.setNextDlTime(700000123u);
    EXPECT_EQ(services.getNextDlTime(), 700000123u);

    const kovra::HeldSystemTime held;
    repository.setEeCertType(kovra::lcm::EeCertType::PSEUDONYM);
    const std::uint16_t i = kovra::time32ToIvalue(kovra::getTime32());
    DownloadedBatches pki(services.impl().ssme());
    const auto first = pki.certificate(i, 0, 169, true);
    const auto second = pki.certificate(i, 3600, 100, true);
    const auto unknown = pki.certificate(i, 7200, 50, false);  // downloaded, not in the store
    repository.setPcZipOer(i, DownloadedBatches::batchOf({DownloadedBatches::record(first),
                                                          DownloadedBatches::record(second),
                                                          DownloadedBatches::record(unknown)}));
    // The two weeks after it; the fourth is missing, the fifth does not count.
    for (const std::uint16_t k : {1, 2, 4})
        repository.setPcZipOer(static_cast<std::uint16_t>(i + k),
                               DownloadedBatches::batchOf({DownloadedBatches::record(
                                   pki.certificate(static_cast<std::uint16_t>(i + k), 0, 169, false))}));
    kovra::LcmInfo info = services.getLcmInfo();
    EXPECT_EQ(info.certCount, 3u);
    EXPECT_EQ(info.ivalueCount, 3u);
    EXPECT_EQ(info.startTime, kovra::iValueToTime32(i) + 3600);
    EXPECT_EQ(info.expiryTime, kovra::iValueToTime32(i) + 3600 + 100 * 3600);
    EXPECT_EQ(info.certType, "Pseudonym");
    EXPECT_EQ(info.lcmState, kovra::lcm::convertLcmStateToString(services.impl().lcmManager().getCurrentState()));
    // A week on, the batch of the old current i-value no longer counts; the store knows none of
    // the new week's certificates.
    kovra::setBaseTime(kovra::getTimeFromBaseTime(nullptr) + kovra::kIValueLength);
    info = services.getLcmInfo();
    EXPECT_EQ(info.certCount, 1u);
    EXPECT_EQ(info.ivalueCount, 2u);
    EXPECT_EQ(info.startTime, 0u);
    EXPECT_EQ(info.expiryTime, 0u);
    EXPECT_EQ(info.certType, "");
    kovra::setBaseTime(kovra::getTimeFromBaseTime(nullptr) + 2 * kovra::kIValueLength);
    info = services.getLcmInfo();
    EXPECT_EQ(info.certCount, 0u);
    EXPECT_EQ(info.ivalueCount, 0u);
}

// A stored batch that does not decode holds no certificate: nothing of it is counted or read, a
// warning names it, and the record stays as it was. One in the week after ends the count of weeks.
TEST_F(Facade, LifecycleInformationWithBatchesThatDoNotDecode)
{
    SecurityServices services(conf, true);
    auto& repository = services.impl().lcmManager().impl().getRepository();
    const kovra::HeldSystemTime held;
    repository.setEeCertType(kovra::lcm::EeCertType::PSEUDONYM);
    const std::uint16_t i = kovra::time32ToIvalue(kovra::getTime32());
    DownloadedBatches pki(services.impl().ssme());
    const auto cert = pki.certificate(i, 0, 169, true);
    const testpki::Bytes good = DownloadedBatches::record(cert);
    const kovra::OctStr goodBatch = DownloadedBatches::batchOf({good, good});

    struct Row {
        const char* what;
        kovra::OctStr batch;
    };
    kovra::OctStr cut = goodBatch;
    cut.resize(cut.size() - 1);
    kovra::OctStr longer = goodBatch;
    // the second length claims one byte more than follows
    const auto claimed = static_cast<std::uint32_t>(good.size() + 1);
    for (std::size_t n = 0; n < 4; ++n)
        longer[good.size() + 4 + n] = static_cast<std::uint8_t>(claimed >> (24 - 8 * n));
    const std::vector<Row> rows = {
        {"last record cut short", cut},
        {"last length beyond the end", longer},
        {"two bytes after the last record", goodBatch + kovra::OctStr{0x00, 0x01}},
        {"a record that is no response", DownloadedBatches::batchOf({good, testpki::bytes("not a ScmsPdu")})},
        {"a response without private key value",
         DownloadedBatches::batchOf({good, testpki::acaCertResponse(cert, {}, 1000)})},
        {"a record longer than a record may be",
         DownloadedBatches::batchOf({good, testpki::Bytes(kovra::BkeModule::kMaxRecordSize + 1, 0)})},
        {"one record more than a batch may hold",
         DownloadedBatches::batchOf(std::vector<testpki::Bytes>(kovra::BkeModule::kMaxBatchRecords + 1, good))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        repository.setPcZipOer(i, row.batch);
        const std::vector<kovra::OctStr> stored = repository.findDownloadedCertsWithIvalue(i);
        quern_test::CapturedLog log;
        const kovra::LcmInfo info = services.getLcmInfo();
        EXPECT_EQ(info.certCount, 0u);
        EXPECT_EQ(info.ivalueCount, 0u);
        EXPECT_EQ(info.startTime, 0u);
        EXPECT_EQ(info.expiryTime, 0u);
        EXPECT_EQ(info.certType, "");
        EXPECT_NE(log.text().find("The downloaded pseudonym batch of I: " + std::to_string(i) + " does not decode"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(repository.findDownloadedCertsWithIvalue(i), stored);
    }

    const std::vector<testpki::Bytes> full(kovra::BkeModule::kMaxBatchRecords, good);
    repository.setPcZipOer(i, DownloadedBatches::batchOf(full));
    EXPECT_EQ(services.getLcmInfo().certCount, kovra::BkeModule::kMaxBatchRecords);

    repository.setPcZipOer(i, goodBatch);
    repository.setPcZipOer(static_cast<std::uint16_t>(i + 1), rows.front().batch);
    repository.setPcZipOer(static_cast<std::uint16_t>(i + 2), goodBatch);
    const kovra::LcmInfo info = services.getLcmInfo();
    EXPECT_EQ(info.certCount, 2u);
    EXPECT_EQ(info.ivalueCount, 1u);
    EXPECT_EQ(info.expiryTime, kovra::iValueToTime32(i) + 169 * 3600);
}

// An application batch is an archive of encrypted responses that only the loader opens: it is
// not read as a pseudonym batch.
TEST_F(Facade, LifecycleInformationLeavesApplicationBatchesToTheLoader)
{
    cfg.lcm.certType = static_cast<std::uint32_t>(kovra::lcm::EeCertType::APPLICATION);
    writeConfig();
    SecurityServices services(conf, true);
    auto& repository = services.impl().lcmManager().impl().getRepository();
    const kovra::HeldSystemTime held;
    repository.setEeCertType(kovra::lcm::EeCertType::APPLICATION);
    const std::uint16_t i = kovra::time32ToIvalue(kovra::getTime32());
    repository.setAcZipOer(i, kovra::OctStr{0x50, 0x4B, 0x03, 0x04});
    quern_test::CapturedLog log;
    const kovra::LcmInfo info = services.getLcmInfo();
    EXPECT_EQ(info.certCount, 1u);
    EXPECT_EQ(info.ivalueCount, 1u);
    EXPECT_EQ(log.text().find("does not decode"), std::string::npos) << log.text();
}

// The level reaches every sink of the process-wide list at once, and later objects keep it.
TEST_F(Facade, LogLevelOfEverySink)
{
    const auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    kovra::LogConfig sink;
    sink.type = "stdout";
    sink.level = "critical";
    sink.pattern = "%v";
    cfg.logs = {sink, sink};
    writeConfig();
    SecurityServices services(conf, true);
    testing::internal::CaptureStdout();
    services.setLogLevel("error");
    KOVRA_LOG_WARN("marker below the level");
    KOVRA_LOG_ERROR("marker at the level");
    services.setLogLevel("warning");
    KOVRA_LOG_WARN("marker lowered");
    {
        SecurityServices second(conf, true);  // its file still says "critical"
        KOVRA_LOG_WARN("marker after a second start");
    }
    services.setLogLevel("critical");
    KOVRA_LOG_ERROR("marker raised again");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count(out, "marker below the level"), 0u) << out;
    EXPECT_EQ(count(out, "marker at the level"), 2u) << out;
    EXPECT_EQ(count(out, "marker lowered"), 2u) << out;
    EXPECT_EQ(count(out, "marker after a second start"), 2u) << out;
    EXPECT_EQ(count(out, "marker raised again"), 0u) << out;
}

TEST_F(Facade, BundleStartThatFailsIsReported)
{
    cfg.lcm.certBundle.enableBundle = true;
    cfg.lcm.certBundle.bundlePath = dir / "no-bundle";
    writeConfig();
    SecurityServices services(conf, true);
    quern_test::CapturedLog log;
    EXPECT_FALSE(services.startBootstrap());
    EXPECT_NE(log.text().find("Failed to start bootstrap with bundle certificate. Please check the configuration."),
              std::string::npos);
    EXPECT_TRUE(services.stopBootstrap());
    EXPECT_TRUE(services.setBootstrapData(kovra::BootstrapType::ALL_POLICIES, {}));
    EXPECT_FALSE(services.setBootstrapData(kovra::BootstrapType::POLICY_SELECTION, {}));
    const kovra::LcmInfo info = services.getLcmInfo();
    EXPECT_EQ(info.certCount, 0u);
    EXPECT_EQ(info.ivalueCount, 0u);
    EXPECT_EQ(info.certType, "");
    EXPECT_EQ(info.lcmState, "BEFORE_INITIALIZATION");
}

}  // namespace
