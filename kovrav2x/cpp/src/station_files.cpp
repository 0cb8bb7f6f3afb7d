#include "kovrav2x/station_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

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
    if (const std::optional<StationFile> keyDb = StationFile::open(files.keyDb, kKeyDb)) {
        files.keyDbThere = true;
        files.keyDbStatus = keyDb->status();
    }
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
        // Made by another meanwhile: taken as any folder that is there.
        const std::optional<StationFile> there = StationFile::open(folder, kKeyDb);
        if (!there)
            refuse(__LINE__, fmt::format("its key database folder {} changed while the station started: start again",
                                         folder));
        lockKeyDbFolder(folder, there->status());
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

void StartLeftovers::lockKeyDbFolder(const std::string& folder, const struct stat& checked)
{
    // This process holds the database, and with it the folder's lock.
    if (KeyDB::isOpen())
        return;
    m_keyDbLock = KeyDB::lockFolder(folder);
    if (!m_keyDbLock) {
        const int e = errno;
        if (e == EAGAIN)
            refuse(__LINE__, fmt::format("its key database folder {} is in use by another process, which holds its "
                                         "lock: stop that process first",
                                         folder));
        refuse(__LINE__, fmt::format("its key database folder {} changed while the station started ({}): start again",
                                     folder, std::strerror(e)));
    }
    // The check that counts: under the lock, no other start opens a database there or removes it.
    const std::optional<StationFile> now = StationFile::open(folder, kKeyDb);
    if (!now || now->status().st_dev != checked.st_dev || now->status().st_ino != checked.st_ino) {
        m_keyDbLock.reset();
        refuse(__LINE__, fmt::format("its key database folder {} changed while the station started: start again",
                                     folder));
    }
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

void StartLeftovers::removeKeyDbFolder(const std::function<void()>& lockRemoved)
{
    // Under the lock the folder is renamed aside, into a folder just made that no start names, and
    // removed there: a start that comes meanwhile finds no folder, or the folder with its lock
    // file and the lock held, never one half removed.
    std::string aside;
    try {
        if (m_keyDbFolder.stillThere()) {
            const std::filesystem::path folder(m_keyDbFolder.path);
            const std::string name = folder.filename().string();
            std::string made = (folder.parent_path() / fmt::format(".{}.removed-XXXXXX", name)).string();
            if (::mkdtemp(made.data()) == nullptr)
                throw std::system_error(errno, std::generic_category(), "mkdtemp " + made);
            aside = made;
            const std::string moved = made + "/" + name;
            if (::rename(m_keyDbFolder.path.c_str(), moved.c_str()) != 0)
                throw std::system_error(errno, std::generic_category(), "rename to " + moved);
            removeDir(aside, [&lockRemoved, &moved](const std::string& removed) {
                if (lockRemoved && removed == moved + "/LOCK")
                    lockRemoved();
            });
            aside.clear();
        }
    } catch (const std::exception& e) {
        logger::reportError(fmt::format("The key database folder {} made by the failed start could not be removed: {}",
                                        m_keyDbFolder.path, e.what()));
        if (!aside.empty())
            ::rmdir(aside.c_str());
    }
    m_keyDbFolder.made = false;
    m_keyDbLock.reset();
}

}  // namespace kovra
