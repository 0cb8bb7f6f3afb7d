// What a component may find at the name of a Unix socket it comes to bind, for the tests of what it
// takes over (a stale socket of its own user only) and what it refuses and leaves as it is.
#ifndef V2X_TAKEN_NAMES_HPP
#define V2X_TAKEN_NAMES_HPP

#include "other_user.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace v2x_test {

enum class Taken { StaleOwn, LiveOwn, LiveOther, StaleOther, File, Link };

struct TakenName {
    Taken kind;
    const char *what;
    const char *said; // the refusal's words after the path; nullptr: taken over
    bool root;        // needs root: a second user's socket
};

inline const std::vector<TakenName> &taken_names()
{
    static const std::vector<TakenName> rows = {
        {Taken::StaleOwn, "a stale socket of its own", nullptr, false},
        {Taken::LiveOwn, "a socket of this user another process is bound to",
         "is a socket in use by another process of this user", false},
        {Taken::LiveOther, "a live socket of another user", "is a socket of another user (uid 65534", true},
        {Taken::StaleOther, "a stale socket of another user", "is a socket of another user (uid 65534", true},
        {Taken::File, "a file", "is no socket", false},
        {Taken::Link, "a link to a stale socket of its own", "is a link", false},
    };
    return rows;
}

// A socket of the type bound at path by this process (listening unless a datagram one); -1 when
// it could not be.
inline int socket_at(const std::string &path, int type)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, type, 0);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                    (type != SOCK_DGRAM && listen(fd, 4) != 0))) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// A folder for the rows: as root, root's and open to all with the sticky bit (as /tmp), so that
// the second user can put its sockets there.
inline bool open_to_others_as_root(const std::string &dir)
{
    return geteuid() != 0 || chmod(dir.c_str(), 01777) == 0;
}

// Puts what the row names at path (a socket of the type) and holds a live one while it lives.
// made() tells whether it is there.
class TakenNamePlant {
public:
    TakenNamePlant(Taken kind, const std::string &path, int type)
    {
        switch (kind) {
        case Taken::StaleOwn: {
            const int fd = socket_at(path, type);
            made_ = fd >= 0;
            if (made_)
                close(fd);
            break;
        }
        case Taken::LiveOwn:
            own_ = socket_at(path, type);
            made_ = own_ >= 0;
            break;
        case Taken::LiveOther:
        case Taken::StaleOther:
            other_ = std::make_unique<OtherUsersSocket>(path, type, kind == Taken::LiveOther);
            made_ = other_->bound();
            break;
        case Taken::File:
            std::ofstream(path) << "a file";
            made_ = chmod(path.c_str(), 0600) == 0;
            break;
        case Taken::Link: {
            const std::string target = path + ".elsewhere";
            const int fd = socket_at(target, type);
            made_ = fd >= 0 && symlink(target.c_str(), path.c_str()) == 0;
            if (fd >= 0)
                close(fd);
            break;
        }
        }
    }
    ~TakenNamePlant()
    {
        if (own_ >= 0)
            close(own_);
    }
    TakenNamePlant(const TakenNamePlant &) = delete;
    TakenNamePlant &operator=(const TakenNamePlant &) = delete;

    bool made() const { return made_; }

private:
    bool made_ = false;
    int own_ = -1;
    std::unique_ptr<OtherUsersSocket> other_;
};

// The same file (inode, owner and mode) before and after.
inline bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode;
}

} // namespace v2x_test

#endif
