#include "kovrav2x/station_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/logging.h"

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

// One folder or file the configuration names, and what the station does with it.
struct Item {
    const char* what;
    const char* key;
    bool folder;   // else a regular file
    bool written;  // else only read
};

constexpr Item kKeyDb{"key database folder", "dbPath", true, true};
constexpr Item kProfiles{"profile folder", "profileDir", true, false};
constexpr Item kLcm{"lifecycle folder", "lcm.lcmBasePath", true, false};
constexpr Item kCountryTable{"country table", "countryDb", false, false};

// The one check of what the configuration names; false when nothing is there (a link of the
// process's user or root to nothing included).
bool checkStationPath(const Item& item, const std::string& path)
{
    const uid_t self = ::geteuid();
    const char* kind = item.folder ? "folder" : "file";
    struct stat st {};
    bool there = ::lstat(path.c_str(), &st) == 0;
    if (there && S_ISLNK(st.st_mode)) {
        // Whoever owns the link decides what it names.
        if (st.st_uid != self && st.st_uid != 0)
            refuse(__LINE__, fmt::format("its {} {} is a link of uid {}, neither of this process's user (uid {}) nor "
                                         "of root: put the {} itself there, or a link of this user",
                                         item.what, path, st.st_uid, self, kind));
        there = ::stat(path.c_str(), &st) == 0;
    }
    if (!there) {
        const int e = errno;
        if (e == ENOENT)
            return false;
        refuse(__LINE__, fmt::format("its {} {} cannot be reached: {}", item.what, path, std::strerror(e)));
    }
    if (item.folder && !S_ISDIR(st.st_mode))
        refuse(__LINE__, fmt::format("its {} {} is no directory: name a folder in {}", item.what, path, item.key));
    if (!item.folder && !S_ISREG(st.st_mode))
        refuse(__LINE__, fmt::format("its {} {} is no regular file: name a file in {}", item.what, path, item.key));
    if (item.written && st.st_uid != self)
        refuse(__LINE__, fmt::format("its {} {} belongs to uid {}, not to this process's user (uid {}): hand it "
                                     "over with chown {} {}, or name a {} of this user in {}",
                                     item.what, path, st.st_uid, self, self, path, kind, item.key));
    if (!item.written && st.st_uid != self && st.st_uid != 0)
        refuse(__LINE__, fmt::format("its {} {} belongs to uid {}, neither to this process's user (uid {}) nor to "
                                     "root: hand it over with chown {} {}, or name a {} of this user or of root in {}",
                                     item.what, path, st.st_uid, self, self, path, kind, item.key));
    const mode_t mode = st.st_mode & 07777;
    if (item.written && (mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse(__LINE__, fmt::format("its {} {} is open to group or others (mode {:04o}): make it owner-only with "
                                     "chmod {} {}",
                                     item.what, path, mode, item.folder ? "700" : "600", path));
    if ((mode & (S_IWGRP | S_IWOTH)) != 0)
        refuse(__LINE__, fmt::format("its {} {} may be written by group or others (mode {:04o}): close it with chmod "
                                     "go-w {}",
                                     item.what, path, mode, path));
    return true;
}

}  // namespace

void refuseAConfigurationFolderOthersMayWrite(const std::string& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) == 0)
        return;
    refuse(__LINE__, fmt::format("its folder {} may be written by others (mode {:04o}), who would decide there what "
                                 "the station trusts: keep the configuration in a folder that others may not write "
                                 "(chmod o-w {}, or move it)",
                                 folder, st.st_mode & 07777, folder));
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
    files.keyDbThere = checkKeyDbFolder(files.keyDb);
    const std::pair<const Item&, const std::string&> read[] = {
        {kProfiles, files.profiles}, {kLcm, files.lcm}, {kCountryTable, files.countryTable}};
    for (const auto& [item, path] : read) {
        if (!path.empty())
            checkStationPath(item, path);
    }
    return files;
}

bool checkKeyDbFolder(const std::string& folder) { return checkStationPath(kKeyDb, folder); }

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
        checkKeyDbFolder(folder);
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
