#pragma once
// The station's files as start-up finds them: the key database folder, the profile folder and the
// country table of a configuration, and what a start-up that fails removes again.
//
// The refusals raise kovra::SysException (not logged: start-up logs its one line) with a text that
// follows "the configuration ..." in a sentence: what is wrong, where, and what to do.

#include <sys/stat.h>

#include <string>

#include "zel_config/config.h"

namespace kovra {

// Earlier versions took a relative "dbPath", "profileDir" and "countryDb" from the working
// directory. When the configuration's folder has none of one of them and the working directory has
// one at that relative path, the start is refused with both places named: what is there is never
// read, and nothing is made in the configuration's folder, so no station starts without its keys or
// profiles unnoticed. A key database counts as there when its folder holds LevelDB's CURRENT file.
void refuseWhatIsLeftInTheWorkingDirectory(const config::SecurityServicesConfig& cfg);

// The key database holds the trust anchors of every verification and, with the software engine,
// the station's private keys: an existing folder must be a directory of the process's effective
// user that neither group nor others may enter. Refuses any other; false when nothing is there.
bool checkKeyDbFolder(const std::string& folder);

// What a start-up made, removed again when it fails: the configuration file it wrote and the key
// database folder it created, each only while the name still holds what was made (same device and
// inode), so that nothing put there since is touched.
class StartLeftovers {
public:
    void configFileWritten(const std::string& path, const struct stat& made);
    // Makes the folder owner-only and records it; when another made it meanwhile, checks that one.
    void makeKeyDbFolder(const std::string& folder);

    // Removes the configuration file written.
    void removeConfigFile();
    // Removes the folder made, with what the key database put in it: only once the database has let
    // go of it (no facade object of the process left).
    void removeKeyDbFolder();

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
};

}  // namespace kovra
