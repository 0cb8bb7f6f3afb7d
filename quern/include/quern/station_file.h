#pragma once
// The one way the station opens what its configuration names (the configuration file, the key
// database folder, the profiles, the lifecycle folder's files, the country table, the bundle and
// the trust lists): whoever may change a file or a folder on its way decides what the station
// trusts and signs with, so what is read is what was checked.
//
// The path is walked from / (a relative one from the working directory) one name at a time,
// each looked at with lstat before it is opened, and every descriptor is checked with fstat:
// - a link is followed only when it belongs to the process's effective user or to root;
// - every folder on the way belongs to the effective user or to root, and neither group nor
//   others may write it, unless root owns it and it has the sticky bit (the shared /tmp);
// - what is opened is of the kind asked for, belongs to the effective user (or to root, for what
//   is only read), and neither group nor others may write it; what holds the station's keys is
//   closed to group and others altogether.
// A refusal raises StationFileRefused, whose text names the item, the path, the owner or mode
// found and what to do ("key database folder /a/db is open to group or others (mode 0755): make
// it owner-only with chmod 700 /a/db").
//
// What the station writes (its logs, a table it keeps) is made the same way: in a folder opened
// and checked as above, by name within that folder's descriptor, never through a link, and a file
// that is replaced is written under a fresh name there and renamed into place.

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quern/exception.h"

namespace kovra {

class StationFileRefused : public SysException {
public:
    // what: the item's description and path; problem: what was found and what to do.
    StationFileRefused(int line, const std::string& what, const std::string& problem)
        : SysException("StationFile", line, false, what + " " + problem), m_problem(problem)
    {
    }
    const std::string& problem() const { return m_problem; }

private:
    std::string m_problem;
};

class StationFile {
public:
    enum class Kind { file, folder };
    // What the station does with it: reads it only, keeps its keys in it, or writes it (a file
    // written must belong to the effective user; a folder written in is checked as one read).
    enum class Use { read, keys, write };
    // How refusals name it: what it is ("profile folder") and the configuration key that names it
    // ("profileDir"; empty for what lies inside a named folder).
    struct Item {
        std::string what;
        std::string key;
        Kind kind = Kind::file;
        Use use = Use::read;
    };

    // Opens the path as the item; empty when nothing is there (a link to nothing included).
    static std::optional<StationFile> open(const std::string& path, const Item& item);
    // Opens the entry `name` of this folder (a link in it is followed from here) as the item.
    std::optional<StationFile> openEntry(const std::string& name, const Item& item) const;

    // Opens the folder as the item, making each folder of the path that is missing (with `mode`,
    // less the umask) on the way; the folders made are checked as any other.
    static StationFile makeFolder(const std::string& path, const Item& item, mode_t mode = 0700);

    // What follows works within this folder, by its descriptor: a name is never a path, and a link
    // at a name is never followed.

    // The regular file `name` of this folder opened for appending, made with `mode` when nothing
    // is there; one that is there is checked as the item (Use::write: it belongs to the effective
    // user and neither group nor others may write it). A link or anything but a regular file at
    // the name is refused.
    StationFile appendEntry(const std::string& name, const Item& item, mode_t mode = 0600) const;

    // A file made under a fresh name of this folder (".<name>." and 12 hexadecimal digits,
    // O_CREAT|O_EXCL, `mode`): no name already there is taken or followed. commit() renames it to
    // `name`, replacing what is there; without commit() it is removed again.
    //
    // A writer cut off before its rename leaves its fresh file behind, a copy of what it was to
    // replace. So whoever makes fresh names of `name` here holds the writers' lock of `name` while
    // its fresh file lives: a lock file of this user's own beside it (".<name>.lock", 0600, which
    // no other user can open and lock; platform/util/checked_file.h qv2x_hold_writers). Only a
    // writer that takes that lock exclusively without waiting, the one writer of `name` at that
    // moment, removes the fresh names of `name` it finds (removeLeftovers), and it does so before
    // making its own. Where the lock file cannot be this user's own (another user's file at its
    // name), the writer goes on without waiting and removes nothing; note() says why.
    class NewEntry {
    public:
        NewEntry(NewEntry&& other) noexcept;
        NewEntry& operator=(NewEntry&&) = delete;
        NewEntry(const NewEntry&) = delete;
        NewEntry& operator=(const NewEntry&) = delete;
        ~NewEntry();

        int fd() const { return m_fd; }
        const std::string& freshName() const { return m_fresh; }
        // Why this writer holds no lock, a line to log; empty when it holds one.
        const std::string& note() const { return m_note; }
        // Renames the file into place; returns its descriptor, which the caller then owns.
        int commit();

    private:
        friend class StationFile;
        NewEntry(const StationFile& folder, int lock, int fd, std::string fresh, std::string name, std::string note)
            : m_folder(&folder),
              m_lock(lock),
              m_fd(fd),
              m_fresh(std::move(fresh)),
              m_name(std::move(name)),
              m_note(std::move(note))
        {
        }
        const StationFile* m_folder;
        int m_lock;  // the writers' shared lock, held until the fresh file is renamed or gone
        int m_fd;
        std::string m_fresh;
        std::string m_name;
        std::string m_note;
    };
    NewEntry newEntry(const std::string& name, mode_t mode = 0600) const;

    // Replaces the file `name` of this folder whole with the data: written under a fresh name,
    // synced, renamed into place and the folder synced. Raises SysException when it cannot.
    // Answers the writer's note (NewEntry::note()): empty unless it went without the lock.
    std::string replaceEntry(const std::string& name, const void* data, std::size_t size, mode_t mode = 0600) const;

    // Removes what writers of `name` cut off before their rename left at fresh names here (regular
    // files of this user only), when no other writer of `name` holds its lock: nothing when one
    // does (no lock is taken while no fresh name is there). Whatever cannot be removed stays for a
    // later time; nothing is raised. Answers a line to log when the writers' lock could not be
    // taken, else "".
    std::string removeLeftovers(const std::string& name) const;

    // Whether anything is at the name (a link not followed).
    bool hasEntry(const std::string& name) const;
    // Renames the entry `from` to `to`, replacing what is at `to`; false with errno set when not.
    bool renameEntry(const std::string& from, const std::string& to) const;
    // Removes the entry (not a folder); true when it is gone or was not there.
    bool removeEntry(const std::string& name) const;

    // The names of the regular files or of the folders of this folder (a link counted as what it
    // names), in ascending byte order; names beginning with "." left out when asked. An entry that
    // cannot be looked at (a link to nothing) raises SysException.
    std::vector<std::string> names(Kind kind, bool skipHidden) const;
    // The whole file; a longer one than maxSize bytes is refused after reading no more than
    // maxSize + 1 of its bytes (SysException).
    std::string read(std::size_t maxSize = kMaxSize) const;

    int fd() const { return m_fd; }
    const struct stat& status() const { return m_status; }
    const std::string& path() const { return m_path; }

    StationFile(StationFile&& other) noexcept;
    StationFile& operator=(StationFile&& other) noexcept;
    StationFile(const StationFile&) = delete;
    StationFile& operator=(const StationFile&) = delete;
    ~StationFile();

    static constexpr std::size_t kMaxSize = std::size_t{64} << 20;

private:
    // The path of the entry `name` of this folder; refuses what is no entry's name.
    std::string entryPath(const std::string& name) const;
    const char* entryName(const std::string& name) const;

    StationFile(int fd, const struct stat& status, std::string path) : m_fd(fd), m_status(status), m_path(std::move(path)) {}

    int m_fd = -1;
    struct stat m_status {};
    std::string m_path;
};

// The names in the folder open at the descriptor, "." and ".." left out, hidden ones included, in
// the folder's own order; `shown` names the folder when it cannot be listed (SysException).
std::vector<std::string> folderEntries(int folderFd, const std::string& shown);

// The file read whole through StationFile; empty when nothing is there.
std::optional<std::string> readStationFile(const std::string& path, const StationFile::Item& item,
                                           std::size_t maxSize = StationFile::kMaxSize);

}  // namespace kovra
