// Another local user for the tests of what such a user must not be able to hold up: a process of
// uid 65534 ("nobody") that holds a lock on whatever it may open, and a way to run a call beside
// it that fails instead of hanging when the call waits for that lock.
#ifndef V2X_OTHER_USER_HPP
#define V2X_OTHER_USER_HPP

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace v2x_test {

constexpr uid_t kOtherUid = 65534;

// A child process of uid and gid 65534 that does `act` (true: done) and then stays until this ends
// or release(), or, unless `stays`, ends at once and leaves what it made. Needs root; done() tells
// whether the act was done.
class OtherUsersProcess {
public:
    OtherUsersProcess(const std::function<bool()> &act, bool stays)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        pid_ = fork();
        if (pid_ == 0) {
            const char c =
                setgroups(0, nullptr) == 0 && setgid(kOtherUid) == 0 && setuid(kOtherUid) == 0 && act() ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1 || !stays)
                _exit(0);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 'n';
        done_ = pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        if (!stays)
            release();
    }
    ~OtherUsersProcess() { release(); }
    OtherUsersProcess(const OtherUsersProcess &) = delete;
    OtherUsersProcess &operator=(const OtherUsersProcess &) = delete;

    bool done() const { return done_; }
    // Ends the process; what it made stays.
    void release()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool done_ = false;
};

// A process of that user that opens the path (a file or a folder, for reading, no link followed)
// and holds flock(op) on it until this ends or release(): what anybody who may read a file or a
// folder can do. held() tells whether it got the lock.
class OtherUsersLock : public OtherUsersProcess {
public:
    OtherUsersLock(const std::string &path, int op)
        : OtherUsersProcess(
              [&] {
                  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                  return fd >= 0 && flock(fd, op | LOCK_NB) == 0;
              },
              true)
    {
    }
    bool held() const { return done(); }
};

// A socket file of that user at path, bound by a process of its own (a datagram socket, or a
// listening one of another type) that stays bound while this lives (live), or ends at once and
// leaves its file behind, as a run killed before its end does. Needs a folder that user may write
// (root's with the sticky bit, as /tmp); bound() tells whether the file was made.
class OtherUsersSocket : public OtherUsersProcess {
public:
    OtherUsersSocket(const std::string &path, int type, bool live)
        : OtherUsersProcess([sa = address(path), type] { return bound_at(sa, type); }, live)
    {
    }
    bool bound() const { return done(); }

private:
    // Made before the fork: the child does no more than system calls.
    static sockaddr_un address(const std::string &path)
    {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        return sa;
    }
    static bool bound_at(const sockaddr_un &sa, int type)
    {
        const int fd = socket(AF_UNIX, type, 0);
        return fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) == 0 &&
               (type == SOCK_DGRAM || listen(fd, 4) == 0);
    }
};

// Runs op on a thread of its own while the lock is held: true when op ends within the limit
// (generous: the calls under test never wait for the lock). Otherwise the lock is let go, so that
// op ends, and false. What op throws is thrown again here.
inline bool ends_while_held(OtherUsersLock &lock, const std::function<void()> &op,
                            std::chrono::seconds limit = std::chrono::seconds(60))
{
    std::promise<void> done;
    std::exception_ptr thrown;
    std::thread t([&] {
        try {
            op();
        } catch (...) {
            thrown = std::current_exception();
        }
        done.set_value();
    });
    const bool ended = done.get_future().wait_for(limit) == std::future_status::ready;
    if (!ended)
        lock.release();
    t.join();
    if (thrown)
        std::rethrow_exception(thrown);
    return ended;
}

} // namespace v2x_test

#endif
