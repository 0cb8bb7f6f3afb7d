#pragma once
// The station's files as start-up finds them: the folder of the configuration, the key database
// folder, the profile folder, the lifecycle folder and the country table it names, and what a
// start-up that fails removes again.
//
// The refusals raise kovra::SysException (not logged: start-up logs its one line) with a text that
// follows "the configuration ..." in a sentence: what is wrong, where, and what to do.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "quern/keydb.h"
#include "zel_config/config.h"

namespace kovra {

// Whoever may write in the configuration's folder decides what the station trusts (relative paths
// are taken from there): the folder is checked from / as the station's own (quern/station_file.h),
// and one that group or others may write is refused. Returns the folder as the walk found it: its
// device and inode name it, whatever link of the user's led there.
struct stat checkConfigurationFolder(const std::string& folder);

// Earlier versions took a relative "dbPath", "profileDir" and "countryDb" from the working
// directory. When the configuration's folder has none of one of them and the working directory has
// one at that relative path, the start is refused with both places named: what is there is never
// read, and nothing is made in the configuration's folder, so no station starts without its keys or
// profiles unnoticed. A key database counts as there when its folder holds LevelDB's CURRENT file.
// What another user left there is no sign of the station's own: it is ignored with a warning that
// names its owner.
void refuseWhatIsLeftInTheWorkingDirectory(const config::SecurityServicesConfig& cfg);

// The folders and the file the configuration names, where they are used; keyDbThere tells whether
// the key database folder exists.
struct StationFiles {
    std::string keyDb;
    std::string profiles;
    std::string lcm;
    std::string countryTable;
    bool keyDbThere = false;
    // The key database folder as checked, when there.
    struct stat keyDbStatus {};
};

// Each folder and file of the configuration that exists is opened and checked alike
// (quern/station_file.h): the path from / holds no link of another user than the process's
// effective user or root and no folder that another may change, and what it names is of the
// expected type, belongs to the effective user (or to root, for what the station only reads: the
// profile folder and its files, the lifecycle folder and its files, the country table) and may not
// be written by group or others. The key database holds the trust anchors of every verification
// and, with the software engine, the station's private keys: its folder must be the effective
// user's and closed to group and others altogether. Refuses any other; what is read later is
// opened the same way where it is read.
StationFiles checkStationFiles(const config::SecurityServicesConfig& cfg);

// What a start-up made, removed again when it fails: the configuration file it wrote and the key
// database folder it created, each only while the name still holds what was made (same device and
// inode), so that nothing put there since is touched. The folder counts as made only when no
// database was opened or tried in it before this start took its lock, and the lock is held until
// the start is over: nothing in it is another process's.
class StartLeftovers {
public:
    StartLeftovers();
    ~StartLeftovers();
    StartLeftovers(const StartLeftovers&) = delete;
    StartLeftovers& operator=(const StartLeftovers&) = delete;

    void configFileWritten(const std::string& path, const struct stat& made);
    // Makes the folder owner-only and takes its database lock (`made`, when set, runs in between);
    // when another made the folder meanwhile, takes that one as lockKeyDbFolder does.
    void makeKeyDbFolder(const std::string& folder, const std::function<void()>& made = {});
    // A folder that is there, as checked: takes its database lock (unless this process holds the
    // database) and checks it again under the lock, so that the database opens in the folder
    // checked and no failed start of another process removes it meanwhile. Refuses a folder whose
    // lock another process holds, and one that changed since it was checked.
    void lockKeyDbFolder(const std::string& folder, const struct stat& checked);

    // Removes what removals of key database folders cut off before left beside the folder locked or
    // made here: folders named ".<folder's name>.removed-XXXXXX" of this process's user that group
    // and others may not write, never through a link, that hold the mark a removal writes into its
    // folder aside before the rename (or nothing at all: cut before the mark), each with everything
    // in it, hidden files included, once every lock it can hold is taken here (the one its removal
    // holds on it, and the LevelDB lock of each folder in it with a lock file): one another process
    // is removing or holds a database in stays, and so does any folder without the mark (another
    // station's database of that name, a user's folder). Nothing when this start holds no lock of
    // the folder (the process holds its database).
    void removeCutRemovals();
    // Removes the configuration file written.
    void removeConfigFile();
    // Removes the folder made, with what the key database put in it: only once the database has let
    // go of it (no facade object of the process left), renamed aside under its lock first, into a
    // folder marked as this removal's.
    // `lockRemoved`, when set, runs once its lock file is gone; `toRename` just before the rename.
    void removeKeyDbFolder(const std::function<void()>& lockRemoved = {}, const std::function<void()>& toRename = {});

private:
    struct Made {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
        bool made = false;
        bool stillThere() const;
    };
    Made m_configFile;
    Made m_keyDbFolder;
    std::string m_lockedFolder;  // the key database folder whose lock m_keyDbLock is
    std::unique_ptr<KeyDB::FolderLock> m_keyDbLock;
};

}  // namespace kovra
