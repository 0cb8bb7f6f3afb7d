// The C library's write, fdatasync and fsync of a test program, failing once as armed
// (libc_faults.h); every other call goes to the C library's own.
#include "libc_faults.h"

#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace quern_test::libc_faults {
namespace {

// One record for the whole process: a write on any thread reaches it through decide(), so every
// field is read and changed under `mutex`.
struct State {
    std::mutex mutex;
    bool armed = false;
    std::string folder;
    std::string suffix;
    Call call = Call::write;
    std::size_t k = 0;
    std::size_t seen = 0;
    Fault fault = Fault::eio;
    std::function<void()> then;
    // Stays true after disarm() until the next arm(), so a test can still ask once the fault is
    // over.
    bool given = false;
    int fullFd = -1;  // the file whose next write finds the device full
};

State& state()
{
    static State* const s = new State();  // used by writes during exit too
    return *s;
}

// RTLD_NEXT searches the libraries after the one that asks, so the C library's definition is
// found. A plain lookup of "write" would find the one below, and it would call itself.
template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Takes the file's path from the kernel's link for the descriptor. A pipe or a socket has a link
// that is no path under a folder, so it doesn't match.
bool underFolder(int fd, const State& s)
{
    char path[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
    if (n <= 0)
        return false;
    const std::string name(path, static_cast<std::size_t>(n));
    // The slash belongs to the comparison: with folder /tmp/a, /tmp/a/x.log matches and
    // /tmp/ab/x.log does not. Files in deeper folders match too.
    return name.size() > s.folder.size() && name.compare(0, s.folder.size() + 1, s.folder + "/") == 0 &&
           name.size() >= s.suffix.size() && name.compare(name.size() - s.suffix.size(), s.suffix.size(), s.suffix) == 0;
}

// The fault to give this call, if any; `then` runs without the lock.
enum class Outcome { go, eio, half, full };
Outcome decide(Call call, int fd)
{
    State& s = state();
    std::function<void()> then;
    Outcome outcome = Outcome::go;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Asked before `given`, since this second half of a `half` fault comes after the fault
        // counts as given.
        if (call == Call::write && fd == s.fullFd) {
            s.fullFd = -1;
            return Outcome::full;
        }
        if (!s.armed || s.given || s.call != call || !underFolder(fd, s))
            return Outcome::go;
        // Only matching calls are counted: with k = 2 the calls that see 0 and 1 go through, and
        // the third gets the fault.
        if (s.seen++ != s.k)
            return Outcome::go;
        s.given = true;
        // Copied, because `then` may call arm(), which takes this same non-recursive mutex and
        // replaces s.then.
        then = s.then;
        outcome = s.fault == Fault::eio ? Outcome::eio : s.fault == Fault::half ? Outcome::half : Outcome::go;
        if (outcome == Outcome::half)
            s.fullFd = fd;
    }
    if (then)
        then();
    return outcome;
}

}  // namespace

void arm(const std::string& folder, const std::string& suffix, Call call, std::size_t k, Fault fault,
         std::function<void()> then)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    char resolved[PATH_MAX];
    // The kernel's links show resolved paths, so a folder reached through a symlink would
    // otherwise match nothing. One that can't be resolved is kept as given.
    s.folder = ::realpath(folder.c_str(), resolved) != nullptr ? resolved : folder;
    s.suffix = suffix;
    s.call = call;
    s.k = k;
    s.seen = 0;
    s.fault = fault;
    s.then = std::move(then);
    s.given = false;
    s.fullFd = -1;
    s.armed = true;
}

void disarm()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.armed = false;
    s.fullFd = -1;
    s.then = {};
}

bool given()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.given;
}

}  // namespace quern_test::libc_faults

using quern_test::libc_faults::Call;
using quern_test::libc_faults::decide;
using quern_test::libc_faults::Outcome;
using quern_test::libc_faults::real;

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    static const auto own = real<ssize_t (*)(int, const void*, size_t)>("write");
    switch (decide(Call::write, fd)) {
    case Outcome::go:
        break;
    case Outcome::eio:
        errno = EIO;
        return -1;
    case Outcome::half:
        // Half of 5 bytes is 2, but half of 1 would be 0, so a single byte is written whole.
        return size < 2 ? own(fd, data, size) : own(fd, data, size / 2);
    case Outcome::full:
        errno = ENOSPC;
        return -1;
    }
    return own(fd, data, size);
}

extern "C" int fdatasync(int fd)
{
    static const auto own = real<int (*)(int)>("fdatasync");
    // A sync has no half, so each outcome but `go` fails with EIO.
    if (decide(Call::sync, fd) != Outcome::go) {
        errno = EIO;
        return -1;
    }
    return own(fd);
}

extern "C" int fsync(int fd)
{
    static const auto own = real<int (*)(int)>("fsync");
    if (decide(Call::sync, fd) != Outcome::go) {
        errno = EIO;
        return -1;
    }
    return own(fd);
}
