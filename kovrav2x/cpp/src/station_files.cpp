#include "kovrav2x/station_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/logger.h"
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

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The folder a key database folder lies in, reached from the folder as checked (never through a
// link), with its path; refused when another user than root may change what is in it.
struct Parent {
    Fd fd;
    std::string path;
};
Parent openParent(const std::string& keyDbFolder)
{
    const std::optional<StationFile> folder = StationFile::open(keyDbFolder, kKeyDb);
    if (!folder)
        throw std::runtime_error("it is gone");
    Parent parent{Fd(::openat(folder->fd(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                  std::filesystem::path(folder->path()).parent_path().string()};
    struct stat st {};
    if (parent.fd.get() < 0 || ::fstat(parent.fd.get(), &st) != 0)
        throw std::system_error(errno, std::generic_category(), "open " + parent.path);
    const uid_t self = ::geteuid();
    const bool sharedByRoot = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_uid != self && st.st_uid != 0) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedByRoot))
        throw std::runtime_error(parent.path + " may be changed by another user");
    return parent;
}

constexpr const char kAsideMiddle[] = ".removed-";
constexpr std::size_t kAsideRandom = 6;
// Written into a folder aside before the key database folder is renamed into it: only a folder
// that holds it is taken for what a removal cut off left.
constexpr const char kRemovalMark[] = "REMOVAL";

std::string markText(const std::string& name) { return name + "\n"; }

// A folder ".<name>.removed-XXXXXX" just made in the parent, owner-only; its name.
std::string makeAside(const Parent& parent, const std::string& name)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string made = "." + name + kAsideMiddle;
        for (std::size_t i = 0; i < kAsideRandom; ++i)
            made += kChars[random() % (sizeof kChars - 1)];
        if (::mkdirat(parent.fd.get(), made.c_str(), S_IRWXU) == 0)
            return made;
        if (errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), "make " + parent.path + "/" + made);
    }
    throw std::system_error(EEXIST, std::generic_category(), "make a folder beside " + parent.path + "/" + name);
}

// The entries of the parent named as a removal of the folder `name` names its folder aside.
std::vector<std::string> asideNames(const Parent& parent, const std::string& name)
{
    const std::string prefix = "." + name + kAsideMiddle;
    std::vector<std::string> out;
    for (const std::string& entryName : folderEntries(parent.fd.get(), parent.path)) {
        if (entryName.size() != prefix.size() + kAsideRandom || entryName.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (std::all_of(entryName.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entryName.end(),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            out.push_back(entryName);
    }
    return out;
}

// Removes the folder `name` of the folder `parent` (`shown` its path) with everything in it, hidden
// names included, by descriptors: a link is removed itself, never followed. Sub-folders go first,
// then the files in name order; `removed` is told the path of each entry once it is gone.
void removeTree(int parent, const std::string& name, const std::string& shown,
                const std::function<void(const std::string&)>& removed)
{
    const Fd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0)
        throw std::system_error(errno, std::generic_category(), "open " + shown);
    std::vector<std::string> folders;
    std::vector<std::string> others;
    for (const std::string& entry : folderEntries(folder.get(), shown)) {
        struct stat st {};
        if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::system_error(errno, std::generic_category(), "look at " + shown + "/" + entry);
        (S_ISDIR(st.st_mode) ? folders : others).push_back(entry);
    }
    std::sort(folders.begin(), folders.end(), lessNoCase);
    std::sort(others.begin(), others.end(), lessNoCase);
    for (const std::string& entry : folders)
        removeTree(folder.get(), entry, shown + "/" + entry, removed);
    for (const std::string& entry : others) {
        if (::unlinkat(folder.get(), entry.c_str(), 0) != 0)
            throw std::system_error(errno, std::generic_category(), "remove " + shown + "/" + entry);
        if (removed)
            removed(shown + "/" + entry);
    }
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
        throw std::system_error(errno, std::generic_category(), "remove " + shown);
    if (removed)
        removed(shown);
}

// Marks the folder aside (its descriptor) as this removal's, durably before anything is renamed
// into it.
void markAside(int aside, const std::string& shown, const std::string& name)
{
    const Fd mark(::openat(aside, kRemovalMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    const std::string text = markText(name);
    if (mark.get() < 0 || ::write(mark.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(mark.get()) != 0 || ::fsync(aside) != 0)
        throw std::system_error(errno, std::generic_category(), "mark " + shown);
}

// Whether the folder aside holds this removal's mark for the folder `name`.
bool markedAside(int aside, const std::string& name)
{
    const Fd mark(::openat(aside, kRemovalMark, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    const std::string expected = markText(name);
    if (mark.get() < 0 || ::fstat(mark.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size != static_cast<off_t>(expected.size()))
        return false;
    std::string text(expected.size(), '\0');
    return ::pread(mark.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) && text == expected;
}

// Adds the folders of the tree at `path` (itself included) that hold a LevelDB lock file; false
// when anything in it is not this user's, or the tree is deeper than any the station makes.
bool collectLockFolders(const std::string& path, int depth, std::vector<std::string>& out)
{
    const Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0 || depth > 8)
        return false;
    for (const std::string& entry : folderEntries(folder.get(), path)) {
        struct stat st {};
        if (::fstatat(folder.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid())
            return false;
        if (entry == "LOCK" && S_ISREG(st.st_mode))
            out.push_back(path);
        if (S_ISDIR(st.st_mode) && !collectLockFolders(path + "/" + entry, depth + 1, out))
            return false;
    }
    return true;
}

// Removes one folder aside that this station's removal made and was cut off in, once every lock
// it can hold is taken here: the one a removal under way holds on it, and the LevelDB lock of each
// folder in it that has a lock file (the renamed database's, or one opened there since). False
// when it is not this user's, holds no mark of a removal, or another holds one of its locks. A
// removal cut off before its mark left an empty folder, which goes as well.
bool removeCutRemoval(const Parent& parent, const std::string& entry, const std::string& name)
{
    struct stat looked {};
    if (::fstatat(parent.fd.get(), entry.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(looked.st_mode) ||
        looked.st_uid != ::geteuid() || (looked.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    const Fd aside(::openat(parent.fd.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (aside.get() < 0 || ::fstat(aside.get(), &opened) != 0 || opened.st_dev != looked.st_dev ||
        opened.st_ino != looked.st_ino)
        return false;
    if (::flock(aside.get(), LOCK_EX | LOCK_NB) != 0)
        return false;
    if (folderEntries(aside.get(), parent.path + "/" + entry).empty())
        return ::unlinkat(parent.fd.get(), entry.c_str(), AT_REMOVEDIR) == 0;
    if (!markedAside(aside.get(), name))
        return false;
    const std::string path = parent.path + "/" + entry;
    std::vector<std::string> lockFolders;
    if (!collectLockFolders(path, 0, lockFolders))
        return false;
    std::vector<std::unique_ptr<KeyDB::FolderLock>> locks;
    for (const std::string& folder : lockFolders) {
        locks.push_back(KeyDB::lockFolder(folder));
        if (!locks.back())
            return false;
    }
    removeTree(parent.fd.get(), entry, path, {});
    return true;
}

}  // namespace

struct stat checkConfigurationFolder(const std::string& folder)
{
    // Relative paths of the configuration are taken from there: its folder is checked from / as
    // the station's own, closed to writes of group and others.
    const std::optional<StationFile> opened = StationFile::open(folder, kConfigFolder);
    if (!opened)
        refuse(__LINE__, fmt::format("lies in a folder that does not exist ({})", folder));
    return opened->status();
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
    if (m_keyDbLock)
        m_lockedFolder = folder;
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
    m_lockedFolder = folder;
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

void StartLeftovers::removeKeyDbFolder(const std::function<void()>& lockRemoved, const std::function<void()>& toRename)
{
    // Under the lock the folder is renamed aside, into a folder just made that no start names, and
    // removed there: a start that comes meanwhile finds no folder, or the folder with its lock
    // file and the lock held, never one half removed. The folder aside is locked from before the
    // rename until it is gone, so that a start that finds it meanwhile leaves it to this removal.
    std::string aside;
    try {
        if (m_keyDbFolder.stillThere()) {
            const std::filesystem::path folder(m_keyDbFolder.path);
            const std::string name = folder.filename().string();
            // The folder it lies in, reached from the folder as checked: no link on the way.
            const Parent parent = openParent(m_keyDbFolder.path);
            const std::string made = makeAside(parent, name);
            aside = parent.path + "/" + made;
            const Fd held(::openat(parent.fd.get(), made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (held.get() < 0 || ::flock(held.get(), LOCK_EX) != 0)
                throw std::system_error(errno, std::generic_category(), "lock " + aside);
            markAside(held.get(), aside, name);
            if (toRename)
                toRename();
            if (::renameat(parent.fd.get(), name.c_str(), held.get(), name.c_str()) != 0)
                throw std::system_error(errno, std::generic_category(), "rename into " + aside);
            const std::string moved = aside + "/" + name;
            removeTree(parent.fd.get(), made, aside, [&lockRemoved, &moved](const std::string& removed) {
                if (lockRemoved && removed == moved + "/LOCK")
                    lockRemoved();
            });
            aside.clear();
        }
    } catch (const std::exception& e) {
        logger::reportError(fmt::format("The key database folder {} made by the failed start could not be removed: {}",
                                        m_keyDbFolder.path, e.what()));
        // Before the rename the folder aside holds at most the mark; after it, what stays is for
        // a later start to remove.
        if (!aside.empty() && nothingAt(aside + "/" + std::filesystem::path(m_keyDbFolder.path).filename().string())) {
            ::unlink((aside + "/" + kRemovalMark).c_str());
            ::rmdir(aside.c_str());
        }
    }
    m_keyDbFolder.made = false;
    m_keyDbLock.reset();
}

void StartLeftovers::removeCutRemovals()
{
    if (!m_keyDbLock || m_lockedFolder.empty())
        return;
    const std::filesystem::path folder(m_lockedFolder);
    const std::string name = folder.filename().string();
    std::optional<Parent> parent;
    std::vector<std::string> asides;
    try {
        parent.emplace(openParent(m_lockedFolder));
        asides = asideNames(*parent, name);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Leftovers of cut removals beside {} are not looked for: {}", m_lockedFolder, e.what());
        return;
    }
    for (const std::string& entry : asides) {
        const std::string path = parent->path + "/" + entry;
        try {
            if (removeCutRemoval(*parent, entry, name))
                KOVRA_LOG_INFO("Removed {}, left by a removal of a key database folder cut off before", path);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("{}, left by a removal of a key database folder cut off before, stays: {}", path, e.what());
        }
    }
}

}  // namespace kovra
