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

}  // namespace

void refuseWhatIsLeftInTheWorkingDirectory(const config::SecurityServicesConfig& cfg)
{
    struct Item {
        const char* what;
        const char* key;
        const std::string& configured;
        std::string used;
        bool (*there)(const std::string&);
    };
    const Item items[] = {
        {"key database", "dbPath", cfg.dbPath, cfg.keyDbFolder(), holdsKeyDb},
        {"profile folder", "profileDir", cfg.profileDir, cfg.profileFolder(), isDirExist},
        {"country table", "countryDb", cfg.countryDb, cfg.countryTable(), isFileExist},
    };
    for (const Item& item : items) {
        if (item.configured.empty() || std::filesystem::path(item.configured).is_absolute() || !nothingAt(item.used))
            continue;
        std::error_code ec;
        const std::filesystem::path old = std::filesystem::absolute(item.configured, ec);
        if (ec || !item.there(old.lexically_normal().string()))
            continue;
        refuse(__LINE__, fmt::format("its {} ({} \"{}\") belongs in the configuration's folder, at {}, where there is "
                                     "none, while the working directory holds one at {}; it is not read from there: "
                                     "move it to {}",
                                     item.what, item.key, item.configured, item.used, old.lexically_normal().string(),
                                     item.used));
    }
}

bool checkKeyDbFolder(const std::string& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT)
            return false;
        refuse(__LINE__, fmt::format("its key database folder {} cannot be reached: {}", folder, std::strerror(e)));
    }
    if (!S_ISDIR(st.st_mode))
        refuse(__LINE__, fmt::format("its key database folder {} is no directory: name a folder in dbPath", folder));
    const uid_t self = ::geteuid();
    if (st.st_uid != self)
        refuse(__LINE__, fmt::format("its key database folder {} belongs to uid {}, not to this process's user (uid "
                                     "{}): hand it over with chown {} {}, or name a folder of this user in dbPath",
                                     folder, st.st_uid, self, self, folder));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse(__LINE__, fmt::format("its key database folder {} is open to group or others (mode {:04o}): make it "
                                     "owner-only with chmod 700 {}",
                                     folder, st.st_mode & 07777, folder));
    return true;
}

bool StartLeftovers::Made::stillThere() const
{
    struct stat st {};
    return made && ::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

void StartLeftovers::configFileWritten(const std::string& path, const struct stat& made)
{
    m_configFile = {path, made.st_dev, made.st_ino, true};
}

void StartLeftovers::makeKeyDbFolder(const std::string& folder)
{
    if (makeDir(folder, S_IRWXU) != 0) {
        checkKeyDbFolder(folder);
        return;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0)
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
    try {
        if (m_keyDbFolder.stillThere())
            removeDir(m_keyDbFolder.path);
    } catch (const std::exception& e) {
        logger::reportError(fmt::format("The key database folder {} made by the failed start could not be removed: {}",
                                        m_keyDbFolder.path, e.what()));
    }
    m_keyDbFolder.made = false;
}

}  // namespace kovra
