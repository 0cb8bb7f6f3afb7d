#include "kovrav2x/station_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/logging.h"
#include "quern/station_file.h"

namespace kovra {

namespace {

[[noreturn]] void refuse(int line, const std::string& why)
{
    throw SysException("SecurityServicesPimpl", line, false, why);
}

bool holdsKeyDb(const std::string& folder) { return isFileExist(folder + "/CURRENT"); }

bool nothingAt(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

using Kind = StationFile::Kind;
using Use = StationFile::Use;

// The folders and files the configuration names, and what the station does with each.
const StationFile::Item kConfigFolder{"its folder", "", Kind::folder, Use::read};
const StationFile::Item kKeyDb{"its key database folder", "dbPath", Kind::folder, Use::keys};
const StationFile::Item kProfiles{"its profile folder", "profileDir", Kind::folder, Use::read};
const StationFile::Item kProfile{"its profile file", "", Kind::file, Use::read};
const StationFile::Item kLcm{"its lifecycle folder", "lcm.lcmBasePath", Kind::folder, Use::read};
const StationFile::Item kLcmFile{"its lifecycle file", "", Kind::file, Use::read};
const StationFile::Item kCountryTable{"its country table", "countryDb", Kind::file, Use::read};

// A folder that is there, and each file in it as the item `inside`.
void checkFolderAndFiles(const std::string& path, const StationFile::Item& folder, const StationFile::Item& inside,
                         bool skipHidden)
{
    const std::optional<StationFile> opened = StationFile::open(path, folder);
    if (!opened)
        return;
    for (const std::string& name : opened->names(Kind::file, skipHidden))
        opened->openEntry(name, inside);
}

}  // namespace

void checkConfigurationFolder(const std::string& folder)
{
    // Relative paths of the configuration are taken from there: its folder is checked from / as
    // the station's own, closed to writes of group and others.
    StationFile::open(folder, kConfigFolder);
}

void refuseWhatIsLeftInTheWorkingDirectory(const config::SecurityServicesConfig& cfg)
{
    struct Old {
        const char* what;
        const char* key;
        const std::string& configured;
        std::string used;
        bool (*there)(const std::string&);
    };
    const Old items[] = {
        {"key database", "dbPath", cfg.dbPath, cfg.keyDbFolder(), holdsKeyDb},
        {"profile folder", "profileDir", cfg.profileDir, cfg.profileFolder(), isDirExist},
        {"country table", "countryDb", cfg.countryDb, cfg.countryTable(), isFileExist},
    };
    const uid_t self = ::geteuid();
    for (const Old& item : items) {
        if (item.configured.empty() || std::filesystem::path(item.configured).is_absolute() || !nothingAt(item.used))
            continue;
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(item.configured, ec);
        const std::string old = absolute.lexically_normal().string();
        struct stat st {};
        if (ec || !item.there(old) || ::lstat(old.c_str(), &st) != 0)
            continue;
        if (st.st_uid != self) {
            logger::reportWarning(fmt::format("The working directory holds a {} at {} ({} \"{}\") of uid {}, not of "
                                              "this process's user (uid {}): not the station's, it is ignored; the "
                                              "station's is at {}",
                                              item.what, old, item.key, item.configured, st.st_uid, self, item.used));
            continue;
        }
        refuse(__LINE__, fmt::format("its {} ({} \"{}\") belongs in the configuration's folder, at {}, where there is "
                                     "none, while the working directory holds one at {}; it is not read from there: "
                                     "move it to {}",
                                     item.what, item.key, item.configured, item.used, old, item.used));
    }
}

StationFiles checkStationFiles(const config::SecurityServicesConfig& cfg)
{
    StationFiles files{cfg.keyDbFolder(), cfg.profileFolder(), cfg.lcm.lcmFolder(), cfg.countryTable()};
    if (files.keyDb.empty())
        refuse(__LINE__, "its dbPath is empty: name a folder there");
    files.keyDbThere = StationFile::open(files.keyDb, kKeyDb).has_value();
    // The profile folder's files as the profile loading reads them; the lifecycle folder's own
    // files (its subfolders are checked where they are read).
    if (!files.profiles.empty())
        checkFolderAndFiles(files.profiles, kProfiles, kProfile, true);
    if (!files.lcm.empty())
        checkFolderAndFiles(files.lcm, kLcm, kLcmFile, false);
    if (!files.countryTable.empty())
        StationFile::open(files.countryTable, kCountryTable);
    return files;
}

StartLeftovers::StartLeftovers() = default;
StartLeftovers::~StartLeftovers() = default;

bool StartLeftovers::Made::stillThere() const
{
    struct stat st {};
    return made && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void StartLeftovers::configFileWritten(const std::string& path, const struct stat& made)
{
    m_configFile = {path, made.st_dev, made.st_ino, true};
}

void StartLeftovers::makeKeyDbFolder(const std::string& folder, const std::function<void()>& made)
{
    if (makeDir(folder, S_IRWXU) != 0) {
        StationFile::open(folder, kKeyDb);
        return;
    }
    if (made)
        made();
    // Another process that opened a database in it between the two steps keeps it.
    m_keyDbLock = KeyDB::lockNewFolder(folder);
    struct stat st {};
    if (m_keyDbLock && ::lstat(folder.c_str(), &st) == 0)
        m_keyDbFolder = {folder, st.st_dev, st.st_ino, true};
}

void StartLeftovers::removeConfigFile()
{
    if (m_configFile.stillThere() && ::unlink(m_configFile.path.c_str()) != 0) {
        const int e = errno;
        logger::reportError(fmt::format("The configuration file {} written by the failed start could not be removed: {}",
                                        m_configFile.path, std::strerror(e)));
    }
    m_configFile.made = false;
}

void StartLeftovers::removeKeyDbFolder()
{
    // Removed under the lock: no other process opens the database meanwhile.
    try {
        if (m_keyDbFolder.stillThere())
            removeDir(m_keyDbFolder.path);
    } catch (const std::exception& e) {
        logger::reportError(fmt::format("The key database folder {} made by the failed start could not be removed: {}",
                                        m_keyDbFolder.path, e.what()));
    }
    m_keyDbFolder.made = false;
    m_keyDbLock.reset();
}

}  // namespace kovra
