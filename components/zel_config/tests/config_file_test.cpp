// The file "zel.conf" and the process-wide holder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "quern/file_util.h"
#include "quern/json_util.h"
#include "test_support.h"
#include "zel_config/config_holder.h"
#include "zel_config/config_json.h"

namespace {

using kovra::config::GlobalConfigHolder;
using kovra::config::SecurityServicesConfig;
using nlohmann::json;

using LogCapture = quern_test::CapturedLog;

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override { change([](SecurityServicesConfig& c) { c = {}; }); }
    void TearDown() override { change([](SecurityServicesConfig& c) { c = {}; }); }
    static GlobalConfigHolder::Record held() { return GlobalConfigHolder::getInstance().snapshot(); }
    static void change(const std::function<void(SecurityServicesConfig&)>& f)
    {
        GlobalConfigHolder::getInstance().update(f);
    }
    void write(const std::string& text) { v2x_test::write_file(path_, text); }
    std::string read() const { return kovra::loadFile(path_); }

    quern_test::TempDir tmp_;
    const std::string dir_ = tmp_.path();
    const std::string path_ = dir_ + "/zel.conf";
};

// Every object of b has exactly the keys of a, recursively.
void expectSameKeys(const json& a, const json& b, const std::string& where = "")
{
    ASSERT_EQ(a.type(), b.type()) << where;
    if (!a.is_object())
        return;
    ASSERT_EQ(a.size(), b.size()) << where;
    for (const auto& [key, value] : a.items()) {
        ASSERT_TRUE(b.contains(key)) << where << "/" << key;
        expectSameKeys(value, b[key], where + "/" + key);
    }
}

TEST_F(ConfigFile, MissingFileIsWrittenWithEveryKeySortedAndReloadsEqual)
{
    auto& holder = GlobalConfigHolder::getInstance();
    EXPECT_FALSE(holder.loadOrCreate(path_));
    const std::string text = read();
    ASSERT_FALSE(text.empty());
    // Sorted keys and four-space indentation: the text is exactly the library's dump of itself.
    const json parsed = json::parse(text);
    EXPECT_EQ(parsed.dump(4), text);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.substr(0, 20), "{\n    \"autoHandOff\":");
    expectSameKeys(json(SecurityServicesConfig{}), parsed);
    EXPECT_EQ(parsed.size(), 13u);

    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto again = kovra::config::loadConfigFromFile(path_);
    ASSERT_TRUE(again);
    EXPECT_EQ(json(*again), json(SecurityServicesConfig{}));
}

// A missing file is written with the built-in defaults, whatever the process holds: a record read
// before (here one with the signature check off, its own key database and canonical secret key)
// reaches neither the file nor the record handed back.
TEST_F(ConfigFile, AMissingFileGetsTheBuiltInDefaultsWhateverIsHeld)
{
    auto& holder = GlobalConfigHolder::getInstance();
    ASSERT_TRUE(kovra::config::saveConfigInFile(SecurityServicesConfig{}, dir_ + "/defaults"));
    const std::string defaults = kovra::loadFile(dir_ + "/defaults");
    write(R"({"dbPath": "/var/lib/station-a", "verificationOptions": {"dataSignature": false},
              "lcm": {"canonicalInfo": {"secretKey": "00112233445566778899aabbccddeeff"}}})");
    ASSERT_TRUE(holder.loadOrCreate(path_));
    ASSERT_FALSE(held()->verificationOptions.dataSignature);

    const auto made = holder.readOrCreateFile(dir_ + "/b.conf");
    ASSERT_EQ(made.origin, kovra::config::ConfigFileOrigin::created);
    EXPECT_EQ(kovra::loadFile(dir_ + "/b.conf"), defaults);
    EXPECT_TRUE(made.record->verificationOptions.dataSignature);
    EXPECT_EQ(made.record->dbPath, "data");
    EXPECT_EQ(made.record->lcm.canonicalInfo.secretKey, "");
    EXPECT_EQ(made.record->lcm.configDir, kovra::config::configurationFolder(dir_ + "/b.conf"));

    EXPECT_FALSE(holder.loadOrCreate(dir_ + "/c.conf"));
    EXPECT_EQ(kovra::loadFile(dir_ + "/c.conf"), defaults);
    EXPECT_TRUE(held()->verificationOptions.dataSignature);
}

TEST_F(ConfigFile, ValidFileLoadsAndIsNotRewritten)
{
    write("// site settings\n{\"leapSec\": 5, \"lcm\": {\"certType\": 2}}");
    const std::string before = read();
    auto& holder = GlobalConfigHolder::getInstance();
    EXPECT_TRUE(holder.loadOrCreate(path_));
    EXPECT_EQ(held()->leapSec, 5u);
    EXPECT_EQ(held()->lcm.certType, 2u);
    EXPECT_EQ(read(), before);

    // A later load restores the file's values over changes made in the meantime.
    change([](SecurityServicesConfig& c) {
        c.leapSec = 0;
        c.verificationOptions.asnBufferMaxSize = 4096;
    });
    EXPECT_TRUE(holder.loadConfigFromFile(path_));
    EXPECT_EQ(held()->leapSec, 5u);
    EXPECT_EQ(held()->verificationOptions.asnBufferMaxSize, 0u);
}

// A second start on a running station reads the same file: the record it holds stays the one
// published; a file that says something else publishes a new one.
TEST_F(ConfigFile, TheSameRecordReadAgainLeavesTheHeldOneInPlace)
{
    write(R"({"leapSec": 5, "dbPath": "db"})");
    auto& holder = GlobalConfigHolder::getInstance();
    ASSERT_TRUE(holder.loadOrCreate(path_));
    change([](SecurityServicesConfig& c) { c.crypto.dbPath = c.dbPath; });  // as a start sets it
    const GlobalConfigHolder::Record before = held();
    ASSERT_FALSE(before->lcm.updatePolicies.empty());
    EXPECT_EQ(holder.loadOrCreateFile(path_).origin, kovra::config::ConfigFileOrigin::loaded);
    EXPECT_EQ(held(), before);
    EXPECT_TRUE(holder.loadConfigFromFile(path_));
    EXPECT_EQ(held(), before);
    write(R"({"leapSec": 6, "dbPath": "db"})");
    EXPECT_EQ(holder.loadOrCreateFile(path_).origin, kovra::config::ConfigFileOrigin::loaded);
    EXPECT_EQ(held()->leapSec, 6u);
}

// A reader keeps the record it took, its strings and lists included, whatever a later load or
// change publishes; the holder then hands out the new record.
TEST_F(ConfigFile, ARecordTakenStaysAsItWasWhileLoadsAndChangesPublishNewOnes)
{
    write(R"({"lcm": {"lcmBasePath": "first", "updatePolicies": [{"policyType": "retrieveCrl"}]}})");
    auto& holder = GlobalConfigHolder::getInstance();
    ASSERT_TRUE(holder.loadOrCreate(path_));
    const GlobalConfigHolder::Record taken = held();
    const std::string& folder = taken->lcm.lcmBasePath;
    ASSERT_EQ(taken->lcm.updatePolicies.size(), 1u);
    const kovra::config::UpdatePolicy& policy = taken->lcm.updatePolicies.front();
    const std::string text = json(*taken).dump();

    write(R"({"lcm": {"lcmBasePath": "second", "updatePolicies": []}})");
    ASSERT_TRUE(holder.loadOrCreate(path_));
    EXPECT_TRUE(held()->lcm.updatePolicies.empty());
    change([](SecurityServicesConfig& c) { c.lcm.lcmBasePath = "third"; });
    EXPECT_EQ(held()->lcm.lcmBasePath, "third");

    EXPECT_EQ(folder, "first");
    EXPECT_EQ(policy.policyType, kovra::config::PolicyType::retrieveCrl);
    EXPECT_EQ(json(*taken).dump(), text);
}

TEST_F(ConfigFile, RefusedFileIsKeptAndTheHolderRunsOnWhatItHeld)
{
    const char* broken[] = {
        R"({"leapSec": "5"})",
        R"({"lcm": {"updatePolicies": [{"activate": 0}]}})",
        R"({"dbPath": "x",})",
        R"({} {})",
    };
    auto& holder = GlobalConfigHolder::getInstance();
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        change([](SecurityServicesConfig& c) {
            c = {};
            c.handOffOverlap = 77;  // what the process held before
        });
        write(text);
        LogCapture log;
        EXPECT_FALSE(holder.loadOrCreate(path_));
        EXPECT_EQ(read(), text);
        EXPECT_EQ(held()->handOffOverlap, 77u);
        EXPECT_NE(log.text().find("Failed to load config file. Reason: "), std::string::npos);
        EXPECT_FALSE(holder.saveConfigInFile(path_));
        EXPECT_EQ(read(), text);
    }
}

TEST_F(ConfigFile, WarningNamesTheKey)
{
    write(R"({"lcm": {"http": {"tls": {"caCertPath": 7}}}})");
    LogCapture log;
    EXPECT_FALSE(kovra::config::loadConfigFromFile(path_));
    EXPECT_NE(log.text().find("Failed to load config file. Reason: [json.exception.type_error.302] "
                              "(/lcm/http/tls/caCertPath) type must be string, but is number"),
              std::string::npos)
        << log.text();
}

TEST_F(ConfigFile, MendedFileCanBeSavedAgain)
{
    auto& holder = GlobalConfigHolder::getInstance();
    write("{oops");
    EXPECT_FALSE(holder.loadConfigFromFile(path_));
    write(R"({"maxChainLength": 4})");
    EXPECT_TRUE(holder.loadConfigFromFile(path_));
    EXPECT_TRUE(holder.saveConfigInFile(path_));
    EXPECT_EQ(json::parse(read())["maxChainLength"], 4);
}

TEST_F(ConfigFile, SaveFailuresReturnFalse)
{
    EXPECT_FALSE(kovra::config::saveConfigInFile(SecurityServicesConfig{}, dir_ + "/missing/zel.conf"));
    EXPECT_FALSE(kovra::config::loadConfigFromFile(dir_ + "/missing/zel.conf"));
    EXPECT_FALSE(kovra::config::loadConfigFromFile(dir_));  // a directory is no file
}

// Writing the held configuration back replaces the file whole: a path that names a pipe, a device
// (as /dev/null does) or a directory is left as it is, and the load-or-create still goes on with
// the configuration held.
TEST_F(ConfigFile, PathThatIsNoRegularFileIsNeverReplaced)
{
    const std::string fifo = dir_ + "/fifo.conf";
    const std::string device = dir_ + "/null.conf";
    const std::string folder = dir_ + "/folder.conf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // A node of the null device where the machine lets us make one.
    const bool haveDevice = ::mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    auto& holder = GlobalConfigHolder::getInstance();
    change([](SecurityServicesConfig& c) { c.dbPath = "held"; });
    struct Case {
        std::string path;
        mode_t kind;
    };
    std::vector<Case> cases = {{fifo, S_IFIFO}, {folder, S_IFDIR}};
    if (haveDevice)
        cases.push_back({device, S_IFCHR});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_FALSE(kovra::config::saveConfigInFile(*held(), c.path));
        EXPECT_FALSE(holder.loadOrCreate(c.path));
        EXPECT_EQ(held()->dbPath, "held");
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
    }
    // No temporary file was left beside them.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_))
        ++entries;
    EXPECT_EQ(entries, cases.size());
}

// The start-up's step opens the path once: what it checks is what it reads or writes. Only a
// regular file is loaded and only a missing name is written (a new owner-only file of the built-in
// defaults, whose identity comes back); anything else is refused, written over never, and leaves
// the held record as it was.
TEST_F(ConfigFile, LoadOrCreateLoadsOnlyAFileAndWritesOnlyAMissingName)
{
    using kovra::config::ConfigFileOrigin;
    v2x_test::write_file(dir_ + "/valid.conf", R"({"leapSec": 5})");
    v2x_test::write_file(dir_ + "/broken.conf", "{oops");
    v2x_test::write_file(dir_ + "/file", "x");
    ASSERT_EQ(::mkdir((dir_ + "/folder.conf").c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/pipe.conf").c_str(), 0600), 0);  // opened without waiting for a writer
    ASSERT_EQ(::symlink((dir_ + "/nothing.conf").c_str(), (dir_ + "/dangling.conf").c_str()), 0);
    struct Case {
        std::string name;
        ConfigFileOrigin origin;
        std::string reason;
    } cases[] = {
        {"valid.conf", ConfigFileOrigin::loaded, ""},
        {"new.conf", ConfigFileOrigin::created, ""},
        {"broken.conf", ConfigFileOrigin::refused, "could not be loaded and is kept as it is"},
        {"folder.conf", ConfigFileOrigin::refused, "is no regular file"},
        {"pipe.conf", ConfigFileOrigin::refused, "is no regular file"},
        {"dangling.conf", ConfigFileOrigin::refused, "was not there when opened, and its name is taken now"},
        {"file/zel.conf", ConfigFileOrigin::refused, "cannot be opened: Not a directory"},
    };
    auto& holder = GlobalConfigHolder::getInstance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        change([](SecurityServicesConfig& c) {
            c = {};
            c.handOffOverlap = 77;  // what the process held before
        });
        const std::string path = dir_ + "/" + c.name;
        const auto result = holder.loadOrCreateFile(path);
        EXPECT_EQ(result.origin, c.origin);
        EXPECT_EQ(result.reason.rfind(c.reason, 0), 0u) << result.reason;
        EXPECT_EQ(held()->leapSec, c.origin == ConfigFileOrigin::loaded ? 5u : 0u);
        EXPECT_EQ(held()->handOffOverlap, c.origin == ConfigFileOrigin::refused ? 77u : 60u);
        EXPECT_EQ(held()->lcm.configDir, c.origin == ConfigFileOrigin::refused ? "" : dir_);
        if (c.origin == ConfigFileOrigin::created) {
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, result.made.st_ino);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_EQ(kovra::config::loadConfigFromFile(path)->handOffOverlap, 60u);
        }
    }
    EXPECT_EQ(kovra::loadFile(dir_ + "/broken.conf"), "{oops");
    EXPECT_TRUE(std::filesystem::is_empty(dir_ + "/folder.conf"));
    EXPECT_TRUE(std::filesystem::is_fifo(dir_ + "/pipe.conf"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ + "/dangling.conf"));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/nothing.conf"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_))
        ++entries;
    EXPECT_EQ(entries, 7u);  // the six made above and new.conf: no temporary file left
}

TEST_F(ConfigFile, GivenConfigIsLoggedWithoutSecrets)
{
    auto& holder = GlobalConfigHolder::getInstance();
    change([](SecurityServicesConfig& c) {
        c.lcm.canonicalInfo.secretKey = "5ec2e7";
        c.lcm.autoCsrRequest.userPw = "pa55word";
        c.lcm.bootstrapTest.keys.caterpillar.forSign = "c0ffee";
    });
    LogCapture log;
    holder.logGivenConfig();
    const std::string text = log.text();
    EXPECT_NE(text.find("Given config: {"), std::string::npos);
    EXPECT_NE(text.find("\"secretKey\": \"<redacted>\""), std::string::npos);
    for (const char* secret : {"5ec2e7", "pa55word", "c0ffee"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    // The file itself keeps them: they are the configuration.
    EXPECT_TRUE(holder.saveConfigInFile(path_));
    EXPECT_NE(read().find("5ec2e7"), std::string::npos);
}

TEST_F(ConfigFile, WeakenedSecurityIsWarnedAtStart)
{
    write(R"({"lcm": {"http": {"tls": {"verifyServer": false}}},
              "verificationOptions": {"dataSignature": false, "chainConsistency": false}})");
    LogCapture log;
    EXPECT_TRUE(GlobalConfigHolder::getInstance().loadOrCreate(path_));
    const std::string text = log.text();
    EXPECT_NE(text.find("TLS server verification is off"), std::string::npos);
    EXPECT_NE(text.find("verificationOptions.dataSignature is false"), std::string::npos);
    EXPECT_NE(text.find("verificationOptions.chainConsistency is false"), std::string::npos);
    EXPECT_EQ(text.find("verificationOptions.parseValidity"), std::string::npos);
    // Written back as configured.
    EXPECT_EQ(json(*held())["lcm"]["http"]["tls"]["verifyServer"], false);
}

// Relative paths that decide trust (the lifecycle folder, the bundle and its trust lists, the key
// database, the profiles, the country table) belong to the configuration file's directory, fixed
// when the file is loaded, or written when it was missing. The file keeps its relative text; a later
// change of the working directory moves nothing; absolute paths, and records made in code, stay as
// they are.
TEST_F(ConfigFile, RelativeTrustPathsBelongToTheFilesDirectory)
{
    quern_test::TempDir elsewhere;
    auto& holder = GlobalConfigHolder::getInstance();
    EXPECT_EQ(held()->lcm.lcmFolder(), "lcm");
    {
        v2x_test::WorkingDirectory here(elsewhere.path());
        EXPECT_FALSE(holder.loadOrCreate(path_));  // missing: the defaults are written there
    }
    EXPECT_EQ(held()->lcm.configDir, dir_);
    EXPECT_EQ(held()->lcm.lcmFolder(), dir_ + "/lcm");
    EXPECT_EQ(json::parse(read())["lcm"]["lcmBasePath"], "lcm");

    write(R"({"lcm": {"lcmBasePath": "site/../v2x/lcm", "certBundle": {"bundlePath": "bundle"}}})");
    {
        // a name relative to the working directory of the moment of the load
        v2x_test::WorkingDirectory here(dir_);
        ASSERT_TRUE(holder.loadOrCreate("zel.conf"));
    }
    v2x_test::WorkingDirectory here(elsewhere.path());
    const auto record = held();
    const auto& lcm = record->lcm;
    EXPECT_EQ(lcm.lcmBasePath, "site/../v2x/lcm");
    EXPECT_EQ(lcm.lcmFolder(), dir_ + "/v2x/lcm");
    EXPECT_EQ(lcm.fromConfigDir(lcm.certBundle.bundlePath), dir_ + "/bundle");
    EXPECT_EQ(lcm.fromConfigDir("/abs/trcl.oer"), "/abs/trcl.oer");
    EXPECT_TRUE(holder.saveConfigInFile(path_));
    EXPECT_EQ(json::parse(read())["lcm"]["lcmBasePath"], "site/../v2x/lcm");
    EXPECT_EQ(json::parse(read())["lcm"].count("configDir"), 0u);

    // A refused file elsewhere leaves the folder of the configuration held.
    v2x_test::write_file(elsewhere / "zel.conf", "{oops");
    EXPECT_FALSE(holder.loadOrCreate(elsewhere / "zel.conf"));
    EXPECT_EQ(held()->lcm.lcmFolder(), dir_ + "/v2x/lcm");

    // The station's own files: the key database, the profiles and the country table.
    EXPECT_EQ(held()->keyDbFolder(), dir_ + "/data");
    EXPECT_EQ(held()->profileFolder(), dir_ + "/etc/profile");
    EXPECT_EQ(held()->countryTable(), dir_ + "/etc/countryDb/country16.bin");
    SecurityServicesConfig paths = *held();
    paths.dbPath = "/var/lib/v2x/db";
    paths.profileDir = "../profile";
    paths.countryDb = "";
    EXPECT_EQ(paths.keyDbFolder(), "/var/lib/v2x/db");
    EXPECT_EQ(paths.profileFolder(), std::filesystem::path(dir_).parent_path().string() + "/profile");
    EXPECT_EQ(paths.countryTable(), "");
    EXPECT_EQ(json(paths)["dbPath"], "/var/lib/v2x/db");
    EXPECT_EQ(json(*held())["profileDir"], "etc/profile");

    // The log files as well; the record keeps the names as written.
    paths.logs.resize(3);
    paths.logs[1].filename = "/var/log/v2x/zel";
    paths.logs[2].filename = "";
    const std::vector<kovra::LogConfig> logs = paths.logOutputs();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0].filename, dir_ + "/logs/zel_security");
    EXPECT_EQ(logs[1].filename, "/var/log/v2x/zel");
    EXPECT_EQ(logs[2].filename, dir_ + "/");
    EXPECT_EQ(paths.logs[0].filename, "logs/zel_security");
    SecurityServicesConfig madeInCode;
    madeInCode.logs.resize(1);
    EXPECT_EQ(madeInCode.logOutputs()[0].filename, "logs/zel_security");

    kovra::config::LcmConfig inCode;
    EXPECT_EQ(inCode.lcmFolder(), "lcm");
    inCode.lcmBasePath = "/var/lib/v2x/lcm";
    inCode.configDir = dir_;
    EXPECT_EQ(inCode.lcmFolder(), "/var/lib/v2x/lcm");
}

// A start's read hands the record back and publishes nothing, for a file found and a file made;
// installing it publishes it.
TEST_F(ConfigFile, AStartsReadPublishesNothingUntilInstalled)
{
    auto& holder = GlobalConfigHolder::getInstance();
    const auto before = held();
    SecurityServicesConfig c;
    c.leapSec = 5;
    ASSERT_TRUE(kovra::config::saveConfigInFile(c, path_));
    const auto loaded = holder.readOrCreateFile(path_);
    ASSERT_EQ(loaded.origin, kovra::config::ConfigFileOrigin::loaded);
    ASSERT_NE(loaded.record, nullptr);
    EXPECT_EQ(loaded.record->leapSec, 5u);
    EXPECT_EQ(held(), before);
    const auto made = holder.readOrCreateFile(dir_ + "/new.conf");
    ASSERT_EQ(made.origin, kovra::config::ConfigFileOrigin::created);
    EXPECT_EQ(made.record->lcm.configDir, kovra::config::configurationFolder(dir_ + "/new.conf"));
    EXPECT_EQ(held(), before);
    holder.install(loaded.record);
    EXPECT_EQ(held()->leapSec, 5u);
}

// What a second start must share: the first setting that differs is named as the file spells it
// (the per-call checks and signature options aside); the folder's path is not compared (its
// caller compares the folder itself).
TEST(StationDifference, NamesTheFirstSettingThatDiffers)
{
    using kovra::config::firstStationDifference;
    SecurityServicesConfig a;
    a.lcm.configDir = "/etc/station";
    SecurityServicesConfig b = a;
    EXPECT_EQ(firstStationDifference(a, b), "");
    b.verificationOptions.dataSignature = false;
    b.verificationOptions.chainConsistency = false;
    b.signatureOptions.locationValidity = !a.signatureOptions.locationValidity;
    b.crypto.dbPath = "elsewhere";  // a start runs the crypto layer on dbPath
    EXPECT_EQ(firstStationDifference(a, b), "");
    b.verificationOptions.parserMemoryQueueMaxSize = 1;
    b.lcm.updatePolicies.at(1).requestInterval.interval = 99;
    EXPECT_EQ(firstStationDifference(a, b), "lcm.updatePolicies[1].requestInterval.interval");
    b.lcm.updatePolicies = a.lcm.updatePolicies;
    EXPECT_EQ(firstStationDifference(a, b), "verificationOptions.parserMemoryQueueMaxSize");
    b.lcm.updatePolicies = a.lcm.updatePolicies;
    b.verificationOptions.parserMemoryQueueMaxSize = a.verificationOptions.parserMemoryQueueMaxSize;
    b.lcm.configDir = "/etc/other";
    EXPECT_EQ(firstStationDifference(a, b), "");
    SecurityServicesConfig logs = a;
    logs.logs.push_back({});
    EXPECT_EQ(firstStationDifference(a, logs), "logs");
}

TEST(ConfigHolder, OneInstance)
{
    EXPECT_EQ(&GlobalConfigHolder::getInstance(), &GlobalConfigHolder::getInstance());
}

}  // namespace
