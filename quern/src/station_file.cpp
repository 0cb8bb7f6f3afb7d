/*
 * Opens, makes, lists, reads and replaces the station's files and folders, and refuses those whose
 * owner or mode would let another user change them. Walk goes from / name by name, resolves links
 * itself and checks what it passes; StationFile then owns the descriptor, the status seen and the
 * absolute path. Most entry methods work relative to that descriptor, while openEntry walks the
 * path again. New content goes through newEntry to a fresh name and takes its final name in
 * commit, which replaceEntry wraps with the writing and syncing. A missing file comes back from
 * open as an empty optional, a refused one as StationFileRefused.
 */
#include "quern/station_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "checked_file.h"

namespace kovra {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Sole owner of a descriptor, with -1 for none. Assignment swaps, so the descriptor held before is
// closed when the moved-from object goes.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// Keeps the permission, set-id and sticky bits and drops the file type: 0100644 is shown as 0644.
std::string modeOf(const struct stat& st) { return fmt::format("{:04o}", st.st_mode & 07777); }

// An inode number is unique only within its file system, so the device has to match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

[[noreturn]] void refuseItem(int line, const StationFile::Item& item, const std::string& shown,
                             const std::string& problem)
{
    throw StationFileRefused(line, fmt::format("{} {}", item.what, shown), problem);
}

// What is opened as the item: its owner and mode.
void checkAsItem(const StationFile::Item& item, const std::string& shown, const struct stat& st)
{
    const uid_t self = ::geteuid();
    // The strictest use is tested first. Keys need this user as owner and no rights for others, a
    // written file needs this user as owner, and the rest may also belong to root. Mode 0640
    // passes for reading but not for keys (0640 & 0077 = 0040), and 0664 passes for neither (0664
    // & 0022 = 0020).
    const bool keys = item.use == StationFile::Use::keys;
    const bool written = item.use == StationFile::Use::write && !S_ISDIR(st.st_mode);
    const char* kind = item.kind == StationFile::Kind::folder ? "folder" : "file";
    const auto refuse = [&](int line, const std::string& problem) { refuseItem(line, item, shown, problem); };
    if ((keys || written) && st.st_uid != self)
        refuse(__LINE__, fmt::format("belongs to uid {}, not to this process's user (uid {}): hand it over with "
                                     "chown {} {}{}",
                                     st.st_uid, self, self, shown,
                                     item.key.empty() ? std::string()
                                                      : fmt::format(", or name a {} of this user in {}", kind,
                                                                    item.key)));
    if (st.st_uid != self && st.st_uid != 0)
        refuse(__LINE__, fmt::format("belongs to uid {}, neither to this process's user (uid {}) nor to root: "
                                     "hand it over with chown {} {}{}",
                                     st.st_uid, self, self, shown,
                                     item.key.empty() ? std::string()
                                                      : fmt::format(", or name a {} of this user or of root in {}",
                                                                    kind, item.key)));
    if (keys && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        refuse(__LINE__, fmt::format("is open to group or others (mode {}): make it owner-only with chmod {} {}",
                                     modeOf(st), S_ISDIR(st.st_mode) ? "700" : "600", shown));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        refuse(__LINE__, fmt::format("may be written by group or others (mode {}): close it with chmod go-w {}",
                                     modeOf(st), shown));
}

// One opening: the item, the path as asked (for the refusals) and the folders walked so far.
class Walk {
public:
    Walk(const StationFile::Item& item, std::string shown, mode_t make = 0)
        : m_item(item), m_shown(std::move(shown)), m_make(make)
    {
    }

    // Returns the opened item with the status taken from its descriptor, or nothing if a name is
    // missing; whatever else stands in the way is thrown as a refusal.
    std::optional<std::pair<Fd, struct stat>> run(const std::string& path)
    {
        std::error_code ec;
        // This only puts the working directory in front of a relative path. Links and ".." are
        // left in, for the loop below to resolve.
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (ec)
            refuse(__LINE__, "cannot be opened: " + ec.message());
        enterRoot();
        std::deque<std::string> names = split(absolute.string());
        int links = 0;
        while (!names.empty()) {
            const std::string name = std::move(names.front());
            names.pop_front();
            if (name.empty() || name == ".")
                continue;
            if (name == "..") {
                // Going up drops the last folder walked instead of opening "..". After a link the
                // list holds the folders of its target, so with /a/l naming /b/c, the path /a/l/..
                // ends in /b. The root entry stays, as /.. is / itself.
                if (m_folders.size() > 1)
                    m_folders.pop_back();
                continue;
            }
            // A trailing "." still leaves this name the last one, but a following ".." does not:
            // then the name has to be a folder that can be entered.
            const bool last = std::none_of(names.begin(), names.end(), [](const std::string& n) {
                return !n.empty() && n != ".";
            });
            const std::string at = pathOf(name);
            struct stat st {};
            if (!look(name, at, st))
                return std::nullopt;
            if (S_ISLNK(st.st_mode)) {
                // Whoever owns the link decides what it names.
                if (!trusted(st.st_uid)) {
                    const std::string who = fmt::format("a link of uid {}, neither of this process's user (uid {}) "
                                                        "nor of root",
                                                        st.st_uid, m_self);
                    // Only if the asked path itself ends in this link can the item be put in its
                    // place. After another link, or in the middle of the path, the refusal names
                    // the place where the link was met.
                    if (last && links == 0)
                        refuse(__LINE__, fmt::format("is {}: put the {} itself there, or a link of this user", who,
                                                     kindName()));
                    refuse(__LINE__, fmt::format("leads through {}, {}: put the folder itself there, or a link of "
                                                 "this user",
                                                 at, who));
                }
                // Forty links are followed and the next one is refused, which ends a circle of
                // links.
                if (++links > kMaxLinks)
                    unreachable(__LINE__, at, ELOOP);
                const std::string target = linkTarget(name, at);
                // An absolute target starts again at /, whose entry is kept; a relative one goes
                // on from the folder that holds the link, which is still the last in the list.
                if (!target.empty() && target.front() == '/')
                    m_folders.resize(1);
                std::deque<std::string> spliced = split(target);
                // The target's names go before those still to be walked: with "c" left and the
                // target "../x", the walk goes on with "..", "x", "c". They meet the same checks
                // as names of the asked path.
                names.insert(names.begin(), spliced.begin(), spliced.end());
                continue;
            }
            if (!last) {
                if (!S_ISDIR(st.st_mode))
                    unreachable(__LINE__, at, ENOTDIR);
                // O_PATH needs no right to read the folder and is enough for the calls relative to
                // it. O_DIRECTORY with O_NOFOLLOW fails on a link put here since look().
                Fd next(::openat(folder(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (next.get() < 0) {
                    if (errno == ENOENT)
                        return std::nullopt;
                    unreachable(__LINE__, at, errno);
                }
                enter(std::move(next), st, at);
                continue;
            }
            return openLast(name, st, at);
        }
        // The path ends in a folder already walked (/ itself, or a name followed by "..").
        return openLast(".", m_folders.back().status, m_folders.back().path);
    }

private:
    // One folder walked, kept open so that the next name is looked up in this very folder even if
    // its path is renamed or exchanged meanwhile.
    struct Folder {
        Fd fd;
        struct stat status;
        std::string path;
    };

    // False when nothing is at the name; a folder that is missing is made first when asked.
    bool look(const std::string& name, const std::string& at, struct stat& st) const
    {
        // The first round may make the missing folder and the second looks at it. A name still
        // missing then is an error, which keeps the loop from going on without end.
        for (int tries = 0;; ++tries) {
            if (::fstatat(folder(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                return true;
            if (errno != ENOENT)
                unreachable(__LINE__, at, errno);
            if (m_make == 0)
                return false;
            // Made by another meanwhile: looked at again, as found.
            if (tries > 0 || (::mkdirat(folder(), name.c_str(), m_make) != 0 && errno != EEXIST))
                unreachable(__LINE__, at, tries > 0 ? ENOENT : errno);
        }
    }

    [[noreturn]] void refuse(int line, const std::string& problem) const
    {
        throw StationFileRefused(line, fmt::format("{} {}", m_item.what, m_shown), problem);
    }
    [[noreturn]] void unreachable(int line, const std::string& at, int error) const
    {
        // The place is added only if it differs from the path as asked, for instance within a
        // link's target or for a relative path.
        if (at == m_shown)
            refuse(line, fmt::format("cannot be opened: {}", std::strerror(error)));
        refuse(line, fmt::format("cannot be opened: {} (at {})", std::strerror(error), at));
    }

    bool trusted(uid_t owner) const { return owner == m_self || owner == 0; }
    const char* kindName() const { return m_item.kind == StationFile::Kind::folder ? "folder" : "file"; }
    int folder() const { return m_folders.back().fd.get(); }
    std::string pathOf(const std::string& name) const
    {
        const std::string& parent = m_folders.back().path;
        return parent == "/" ? "/" + name : parent + "/" + name;
    }

    // Empty names are dropped, so "/a//b/" gives "a" and "b"; "." and ".." are kept for run() to
    // handle.
    static std::deque<std::string> split(const std::string& path)
    {
        std::deque<std::string> out;
        std::size_t start = 0;
        while (start <= path.size()) {
            const std::size_t slash = path.find('/', start);
            const std::size_t end = slash == std::string::npos ? path.size() : slash;
            if (end > start)
                out.emplace_back(path.substr(start, end - start));
            if (slash == std::string::npos)
                break;
            start = slash + 1;
        }
        return out;
    }

    std::string linkTarget(const std::string& name, const std::string& at) const
    {
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(folder(), name.c_str(), target.data(), target.size());
        // readlinkat cuts off a target that is too long without an error, so a completely filled
        // buffer counts as too long.
        if (n < 0 || static_cast<std::size_t>(n) >= target.size())
            unreachable(__LINE__, at, n < 0 ? errno : ENAMETOOLONG);
        target.resize(static_cast<std::size_t>(n));
        return target;
    }

    void enterRoot()
    {
        m_folders.clear();
        Fd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (root.get() < 0 || ::fstat(root.get(), &st) != 0)
            unreachable(__LINE__, "/", errno);
        checkOnTheWay(st, "/");
        m_folders.push_back({std::move(root), st, "/"});
    }

    // Compares the opened folder with what look() saw and checks the status of the descriptor, so
    // the folder that was checked is the one the walk goes on in.
    void enter(Fd fd, const struct stat& looked, const std::string& at)
    {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            unreachable(__LINE__, at, errno);
        if (!sameFile(st, looked))
            refuse(__LINE__, fmt::format("changed while it was opened, at {}: open it again", at));
        checkOnTheWay(st, at);
        m_folders.push_back({std::move(fd), st, at});
    }

    // Whoever may change a folder on the way may put anything at the names below it; a root-owned
    // folder with the sticky bit lets nobody remove or rename what another put there.
    void checkOnTheWay(const struct stat& st, const std::string& at) const
    {
        if (!trusted(st.st_uid))
            refuse(__LINE__, fmt::format("lies in the folder {} of uid {}, neither of this process's user (uid {}) "
                                         "nor of root: move it to a folder of this user or of root",
                                         at, st.st_uid, m_self));
        // A folder of root with mode 1777, as /tmp usually has, passes. With mode 0777, or with
        // 1777 but owned by this user, it is refused.
        const bool sharedByRoot = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedByRoot)
            refuse(__LINE__, fmt::format("lies in the folder {}, which group or others may write (mode {}): close "
                                         "it with chmod go-w {}, or move it to a folder they may not write",
                                         at, modeOf(st), at));
    }

    // Checks the item twice: as found, for a clear message before the opening can fail, and again
    // on the descriptor, since the name may have been given to another file in between.
    std::optional<std::pair<Fd, struct stat>> openLast(const std::string& name, const struct stat& looked,
                                                       const std::string& at)
    {
        const bool folderKind = m_item.kind == StationFile::Kind::folder;
        const std::string named = m_item.key.empty() ? std::string()
                                                      : fmt::format(": name a {} in {}", kindName(), m_item.key);
        if (folderKind && !S_ISDIR(looked.st_mode))
            refuse(__LINE__, "is no directory" + named);
        if (!folderKind && !S_ISREG(looked.st_mode))
            refuse(__LINE__, "is no regular file" + named);
        // Said as found when this user may not even open it; what counts is checked on the opening.
        checkOpened(looked);
        // O_NONBLOCK keeps the opening from waiting on a pipe put at the name, and O_NOCTTY keeps
        // a terminal from becoming the controlling one. The descriptor is read-only whatever the
        // item's use.
        const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (folderKind ? O_DIRECTORY : 0);
        Fd fd(::openat(folder(), name.c_str(), flags));
        if (fd.get() < 0) {
            if (errno == ENOENT)
                return std::nullopt;
            if (errno == ELOOP || errno == ENOTDIR)
                refuse(__LINE__, fmt::format("changed while it was opened, at {}: open it again", at));
            unreachable(__LINE__, at, errno);
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            unreachable(__LINE__, at, errno);
        // The kind is compared again because the inode number of a removed file can be given to a
        // new one of another kind.
        if (!sameFile(st, looked) || (folderKind ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
            refuse(__LINE__, fmt::format("changed while it was opened, at {}: open it again", at));
        checkOpened(st);
        return std::make_pair(std::move(fd), st);
    }

    void checkOpened(const struct stat& st) const { checkAsItem(m_item, m_shown, st); }

    // A reference: the item must outlive the walk.
    const StationFile::Item& m_item;
    std::string m_shown;
    // Mode for missing folders; 0 means that none are made and a missing name ends the walk.
    mode_t m_make = 0;
    uid_t m_self = ::geteuid();
    // From / down to the folder reached, never empty after enterRoot(); names are looked up in the
    // last one.
    std::vector<Folder> m_folders;
};

}  // namespace

std::optional<StationFile> StationFile::open(const std::string& path, const Item& item)
{
    if (path.empty())
        throw StationFileRefused(__LINE__, item.what,
                                 "has an empty path" + (item.key.empty() ? std::string() : ": name it in " + item.key));
    auto opened = Walk(item, path).run(path);
    if (!opened)
        return std::nullopt;
    std::error_code ec;
    // Stored as an absolute path, so that a later change of the working directory does not mislead
    // openEntry or the messages.
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return StationFile(opened->first.release(), opened->second, ec ? path : absolute.string());
}

// Missing folders along the whole path are made with the same mode, less the umask. Those already
// there are checked, but their mode is left as it is.
StationFile StationFile::makeFolder(const std::string& path, const Item& item, mode_t mode)
{
    if (path.empty())
        throw StationFileRefused(__LINE__, item.what,
                                 "has an empty path" + (item.key.empty() ? std::string() : ": name it in " + item.key));
    // The copy makes the walk demand a directory at the end, whatever kind the caller's item
    // names. It lives until the walk is over, as Walk keeps a reference.
    Item folderItem = item;
    folderItem.kind = Kind::folder;
    auto opened = Walk(folderItem, path, mode).run(path);
    // Reached if the folder vanishes between the look at it and its opening.
    if (!opened)
        throw StationFileRefused(__LINE__, fmt::format("{} {}", item.what, path), "cannot be made: start again");
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return StationFile(opened->first.release(), opened->second,
                       ec ? path : absolute.lexically_normal().string());
}

namespace {

// A slash, "." or ".." would lead out of the folder or back to it, past the checks of the walk.
bool isEntryName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Twelve hexadecimal digits hold 48 bits, the width of the mask in newEntry; the two must change
// together.
constexpr std::size_t kFreshDigits = 12;

// What newEntry makes for `name`: ".<name>." and kFreshDigits lower-case hexadecimal digits.
constexpr qv2x_fresh_names kFreshNames{NAME_MAX, kFreshDigits, "0123456789abcdef"};

}  // namespace

std::string StationFile::entryPath(const std::string& name) const
{
    if (!isEntryName(name))
        throw StationFileRefused(__LINE__, fmt::format("entry {} of folder {}", name, m_path),
                                 "is no name of an entry");
    if (!S_ISDIR(m_status.st_mode))
        throw StationFileRefused(__LINE__, fmt::format("entry {} of {}", name, m_path), "is in no folder");
    return m_path.back() == '/' ? m_path + name : m_path + "/" + name;
}

// Opens the entry for appending, or makes it if nothing is there. The result can be written but
// not read, so read() fails on it.
StationFile StationFile::appendEntry(const std::string& name, const Item& item, mode_t mode) const
{
    const std::string shown = entryPath(name);
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    // A name taken or given up between the look and the opening is looked at again.
    for (int tries = 0; tries < 8; ++tries) {
        struct stat looked {};
        Fd fd;
        if (::fstatat(m_fd, name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT)
                refuseItem(__LINE__, item, shown, fmt::format("cannot be looked at: {}", std::strerror(errno)));
            // O_EXCL makes the file only if the name is still free. If another process took it
            // meanwhile, the next round looks at what is there now.
            fd = Fd(::openat(m_fd, name.c_str(), flags | O_CREAT | O_EXCL, mode));
            if (fd.get() < 0) {
                if (errno == EEXIST)
                    continue;
                refuseItem(__LINE__, item, shown, fmt::format("cannot be made: {}", std::strerror(errno)));
            }
        } else {
            if (S_ISLNK(looked.st_mode))
                refuseItem(__LINE__, item, shown, "is a link: remove it, the station makes the file itself");
            if (!S_ISREG(looked.st_mode))
                refuseItem(__LINE__, item, shown, "is no regular file: remove it, the station makes the file itself");
            checkAsItem(item, shown, looked);
            fd = Fd(::openat(m_fd, name.c_str(), flags));
            if (fd.get() < 0) {
                // The entry was removed, or a link was put in its place, after the look.
                if (errno == ENOENT || errno == ELOOP)
                    continue;
                refuseItem(__LINE__, item, shown, fmt::format("cannot be opened: {}", std::strerror(errno)));
            }
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            refuseItem(__LINE__, item, shown, fmt::format("cannot be opened: {}", std::strerror(errno)));
        // looked stays zeroed when the file was made in this round, so an inode number of 0 means
        // that there is nothing to compare with.
        if (!S_ISREG(st.st_mode) || (looked.st_ino != 0 && !sameFile(st, looked)))
            continue;
        // A file just made is checked too, so a mode that leaves it writable by group or others
        // ends in a refusal here.
        checkAsItem(item, shown, st);
        return StationFile(fd.release(), st, shown);
    }
    refuseItem(__LINE__, item, shown, "changed while it was opened, again and again: open it again");
}

// Makes an empty file under a fresh name beside the entry; `name` itself stays untouched until
// commit(). The result works through this folder, which must outlive it.
StationFile::NewEntry StationFile::newEntry(const std::string& name, mode_t mode) const
{
    const std::string shown = entryPath(name);
    qv2x_refusal why{};
    const int held = qv2x_hold_writers(m_fd, name.c_str(), &kFreshNames, shown.c_str(), &why);
    if (held == -1)
        throw SysException("StationFile", __LINE__, false, why.line);
    // Any other negative value than -1 goes on without a lock; for QV2X_HOLD_NONE the reason is
    // kept as the note for the caller.
    Fd lock(held >= 0 ? held : -1);
    const std::string note = held == QV2X_HOLD_NONE ? why.line : "";
    for (int tries = 0; tries < 100; ++tries) {
        std::uint64_t random = 0;
        if (::getentropy(&random, sizeof random) != 0)
            throw SysException("StationFile", __LINE__, false,
                               fmt::format("no fresh name for {}: {}", shown, std::strerror(errno)));
        // For the name "cert" and the random value 0xab this gives ".cert.0000000000ab".
        const std::string fresh = fmt::format(".{}.{:0{}x}", name, random & 0xffffffffffffULL, kFreshDigits);
        const int fd = ::openat(m_fd, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                                mode);
        if (fd >= 0)
            return NewEntry(*this, lock.release(), fd, fresh, name, note);
        // Only a name already taken is worth another try; other errors would come back with each
        // new name.
        if (errno != EEXIST)
            throw SysException("StationFile", __LINE__, false,
                               fmt::format("no file can be made in {} for {}: {}", m_path, shown,
                                           std::strerror(errno)));
    }
    throw SysException("StationFile", __LINE__, false, fmt::format("no fresh name for {} in 100 tries", shown));
}

// The moved-from object is left with -1 for both descriptors, so its destructor neither removes
// the fresh file nor gives up the lock.
StationFile::NewEntry::NewEntry(NewEntry&& other) noexcept
    : m_folder(other.m_folder),
      m_lock(std::exchange(other.m_lock, -1)),
      m_fd(std::exchange(other.m_fd, -1)),
      m_fresh(std::move(other.m_fresh)),
      m_name(std::move(other.m_name)),
      m_note(std::move(other.m_note))
{
}

StationFile::NewEntry::~NewEntry()
{
    // A descriptor still held means that commit() did not succeed, so the fresh file is removed.
    // This comes before the lock is given up.
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlinkat(m_folder->m_fd, m_fresh.c_str(), 0);
    }
    if (m_lock >= 0)
        ::close(m_lock);
}

// Puts the fresh file in place and hands its descriptor to the caller, who has to close it. If the
// renaming fails, m_fd is kept and the destructor removes the fresh file.
int StationFile::NewEntry::commit()
{
    if (m_fd < 0)
        throw SysException("StationFile", __LINE__, false, "a new file is committed twice");
    // The rename replaces an existing entry in one step: whoever opens the name gets either the
    // old file or the new one.
    if (::renameat(m_folder->m_fd, m_fresh.c_str(), m_folder->m_fd, m_name.c_str()) != 0)
        throw SysException("StationFile", __LINE__, false,
                           fmt::format("file {} cannot be put in place: {}", m_folder->entryPath(m_name),
                                       std::strerror(errno)));
    // No fresh file of this writer is left to keep from the others.
    ::close(std::exchange(m_lock, -1));
    return std::exchange(m_fd, -1);
}

// Returns an empty text if there was nothing to do or the lock was obtained, otherwise the reason
// it was not. The lock is given up at once, as nothing is written here.
std::string StationFile::removeLeftovers(const std::string& name) const
{
    if (!isEntryName(name) || !S_ISDIR(m_status.st_mode))
        return {};
    // Nothing at a fresh name: no lock to take, and no lock file to make.
    std::vector<std::string> entries;
    try {
        entries = folderEntries(m_fd, m_path);
    } catch (const SysException&) {
        return {};  // left for another time
    }
    if (std::none_of(entries.begin(), entries.end(), [&name](const std::string& entry) {
            return qv2x_is_fresh_name(entry.c_str(), name.c_str(), &kFreshNames) != 0;
        }))
        return {};
    qv2x_refusal why{};
    const int held = qv2x_hold_writers(m_fd, name.c_str(), &kFreshNames, entryPath(name).c_str(), &why);
    if (held >= 0)
        ::close(held);
    return held >= 0 ? std::string() : std::string(why.line);
}

// Writes and syncs the content under the fresh name before it is put in place. An error up to then
// leaves the old entry as it was, and the destructor of `made` removes the fresh file. With size 0
// the entry becomes an empty file.
std::string StationFile::replaceEntry(const std::string& name, const void* data, std::size_t size, mode_t mode) const
{
    NewEntry made = newEntry(name, mode);
    const auto* at = static_cast<const unsigned char*>(data);
    std::size_t left = size;
    while (left > 0) {
        // A write may take only part of the data, so the loop goes on with the rest.
        const ssize_t n = ::write(made.fd(), at, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno, so it is reported as EIO instead of looping
        // on.
        if (n <= 0)
            throw SysException("StationFile", __LINE__, false,
                               fmt::format("file {} cannot be written: {}", entryPath(name),
                                           std::strerror(n < 0 ? errno : EIO)));
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    // The umask may have taken more; never less than asked is taken away.
    if (::fchmod(made.fd(), mode) != 0 || ::fsync(made.fd()) != 0)
        throw SysException("StationFile", __LINE__, false,
                           fmt::format("file {} cannot be written: {}", entryPath(name), std::strerror(errno)));
    Fd placed(made.commit());
    // Syncing the folder makes the new name itself last through a power failure. An error here
    // comes after the rename, so the exception does not mean that the old content is still in
    // place.
    if (::close(placed.release()) != 0 || ::fsync(m_fd) != 0)
        throw SysException("StationFile", __LINE__, false,
                           fmt::format("file {} cannot be written: {}", entryPath(name), std::strerror(errno)));
    return made.note();
}

// A link counts as an entry even if its target is missing. Any failure to look answers false,
// while a malformed name throws.
bool StationFile::hasEntry(const std::string& name) const
{
    struct stat st {};
    return ::fstatat(m_fd, entryName(name), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// An existing file at `to` is replaced. Failure is only returned, not thrown, unless one of the
// names is malformed.
bool StationFile::renameEntry(const std::string& from, const std::string& to) const
{
    return ::renameat(m_fd, entryName(from), m_fd, entryName(to)) == 0;
}

bool StationFile::removeEntry(const std::string& name) const
{
    // An entry already gone counts as removed. Without AT_REMOVEDIR a folder is not removed, and
    // the answer is false.
    return ::unlinkat(m_fd, entryName(name), 0) == 0 || errno == ENOENT;
}

const char* StationFile::entryName(const std::string& name) const
{
    // Called only for its checks, which throw. The pointer returned belongs to `name` and is valid
    // no longer than it.
    entryPath(name);
    return name.c_str();
}

std::optional<StationFile> StationFile::openEntry(const std::string& name, const Item& item) const
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw StationFileRefused(__LINE__, fmt::format("{} {}/{}", item.what, m_path, name), "is no name of an entry");
    // Walked again from /: a folder exchanged since it was opened is checked as it is now.
    return open(m_path == "/" ? "/" + name : m_path + "/" + name, item);
}

std::vector<std::string> folderEntries(int folderFd, const std::string& shown)
{
    std::vector<std::string> out;
    // A description of its own: a copy of the descriptor would share its position with every
    // other listing of the folder under way.
    const int copy = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // On success fdopendir takes over the descriptor and closedir closes it; on failure it is
    // still open and must be closed here, after errno is saved.
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (dir == nullptr) {
        const int e = errno;
        if (copy >= 0)
            ::close(copy);
        throw SysException("StationFile", __LINE__, false,
                           fmt::format("folder {} cannot be listed: {}", shown, std::strerror(e)));
    }
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    ::closedir(dir);
    return out;
}

std::vector<std::string> StationFile::names(Kind kind, bool skipHidden) const
{
    std::vector<std::string> out;
    for (const std::string& name : folderEntries(m_fd, m_path)) {
        // Among the names skipped are the fresh ones of newEntry, which begin with a dot.
        if (skipHidden && name.front() == '.')
            continue;
        // What a link names counts; opening it checks the link. An entry that cannot be looked at
        // ends the listing, as a folder that cannot be read does.
        struct stat st {};
        if (::fstatat(m_fd, name.c_str(), &st, 0) != 0) {
            const int e = errno;
            throw SysException("StationFile", __LINE__, false,
                               fmt::format("entry {} of folder {} cannot be looked at: {}", name, m_path,
                                           std::strerror(e)));
        }
        if (kind == Kind::folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
            out.push_back(name);
    }
    // readdir gives no particular order; sorted by bytes, the result is the same each time, with
    // "B" before "a".
    std::sort(out.begin(), out.end());
    return out;
}

std::string StationFile::read(std::size_t maxSize) const
{
    // The files read this way may hold secrets (a PIN, a transport key): no copy is left behind,
    // neither in the buffer nor in a string outgrown, nor of a file refused.
    std::string data;
    // Room for the size seen at the opening, so that an unchanged file is read without moving to a
    // larger string. The limit also caps this: size 100 with maxSize 50 reserves 51.
    data.reserve(std::min<std::size_t>(maxSize, static_cast<std::size_t>(std::max<off_t>(m_status.st_size, 0))) + 1);
    char buffer[8192];
    // The destructor wipes the buffer however the function is left, exceptions included.
    struct Wiped {
        char* bytes;
        std::size_t size;
        ~Wiped() { ::explicit_bzero(bytes, size); }
    } wiped{buffer, sizeof buffer};
    const auto refuse = [&](const std::string& why) {
        ::explicit_bzero(data.data(), data.size());
        throw SysException("StationFile", __LINE__, false, why);
    };
    off_t at = 0;
    for (;;) {
        // Reading at an offset of its own leaves the descriptor's position alone, so that each
        // call starts at the beginning of the file.
        const ssize_t n = ::pread(m_fd, buffer, sizeof buffer, at);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int e = errno;
            refuse(fmt::format("file {} cannot be read: {}", m_path, std::strerror(e)));
        }
        if (n == 0)
            return data;
        // Tested before appending: a file of exactly maxSize bytes is accepted, one byte more is
        // refused.
        if (data.size() + static_cast<std::size_t>(n) > maxSize)
            refuse(fmt::format("file {} is refused: longer than {} bytes", m_path, maxSize));
        if (data.size() + static_cast<std::size_t>(n) > data.capacity()) {
            // grown since it was looked at: moved into a larger string, the old one wiped
            std::string larger;
            // Never too small for the append, since the new length was just found to be within
            // maxSize. With capacity 1000, size 900, n = 500 and a large limit, 2500 is reserved
            // for 1400 bytes.
            larger.reserve(std::min(maxSize, 2 * data.capacity() + static_cast<std::size_t>(n)));
            larger.append(data);
            ::explicit_bzero(data.data(), data.size());
            data.swap(larger);
        }
        data.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
}

// The source is left with -1, so the descriptor is closed only once.
StationFile::StationFile(StationFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_status(other.m_status), m_path(std::move(other.m_path))
{
}

StationFile& StationFile::operator=(StationFile&& other) noexcept
{
    // The old descriptor goes to `other` and is closed when that is destroyed.
    std::swap(m_fd, other.m_fd);
    std::swap(m_status, other.m_status);
    std::swap(m_path, other.m_path);
    return *this;
}

StationFile::~StationFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

// An absent file gives no value, an empty one an empty string. The file is closed again on return,
// also when read() throws.
std::optional<std::string> readStationFile(const std::string& path, const StationFile::Item& item, std::size_t maxSize)
{
    const std::optional<StationFile> file = StationFile::open(path, item);
    if (!file)
        return std::nullopt;
    return file->read(maxSize);
}

}  // namespace kovra
