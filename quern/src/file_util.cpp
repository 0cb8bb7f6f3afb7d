/*
 * Wraps POSIX and stream file access for the rest of the library, with most failures thrown as
 * SysException. Whole-file writes share one path: the data goes to a synced temporary file beside
 * the target, which is then renamed over it or, when an existing name must be left alone, linked
 * to it. Listing and recursive removal collect names first and sort them, so results and callbacks
 * come in a repeatable order. No state is kept between calls; errno is the one thing passed
 * silently between steps, so it is saved before any cleanup call.
 */
#include "quern/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "quern/exception.h"
#include "quern/logger.h"
#include "quern/string_util.h"

namespace kovra {

namespace {
constexpr std::size_t kMaxPath = 255;

std::string errText(int e) { return std::strerror(e); }

[[noreturn]] void raiseErrno(const char* function, int line, const std::string& what, const std::string& path)
{
    // Copied first, because building the message may itself change errno.
    const int e = errno;
    throw SysException(function, line, true, fmt::format("{}({}) error({})[{}]", what, path, e, errText(e)));
}

// Loops because write(2) may take fewer bytes than asked: of 10000 bytes, a call that takes 4096
// moves data on by 4096 and leaves 5904 for the next. A size of 0 writes nothing.
void writeAll(int fd, const char* data, std::size_t size, const char* function, const std::string& path)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal came before any byte was taken, so data and size still describe the same
            // rest.
            if (errno == EINTR)
                continue;
            const int e = errno;
            throw SysException(function, __LINE__, true,
                               fmt::format("ofstream({}) write failed : [{}]", path, errText(e)));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes data to a new temporary file beside path with the given mode and flushes it to disk;
// returns its name. Nothing is left behind on failure.
std::string writeTemporary(const char* function, const std::string& path, const char* data, std::size_t size,
                           mode_t mode, struct stat* written)
{
    // mkstemp rewrites the six X in place, so the name needs a writable buffer. Staying beside
    // path keeps both names on one file system, which rename and link require.
    std::string tmpl = path + ".tmpXXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        throw SysException(function, __LINE__, true, fmt::format("ofstream({}) not opened", path));
    try {
        // mkstemp creates the file for the owner only; fchmod sets the exact mode, unaffected by
        // the umask.
        if (::fchmod(fd, mode) != 0)
            raiseErrno(function, __LINE__, "fchmod", tmpl);
        writeAll(fd, data, size, function, path);
        // Must come before the caller gives the file its final name, or a power cut could leave
        // that name on incomplete data.
        if (::fsync(fd) != 0)
            raiseErrno(function, __LINE__, "fsync", tmpl);
        if (written != nullptr && ::fstat(fd, written) != 0)
            raiseErrno(function, __LINE__, "fstat", tmpl);
    } catch (...) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        throw;
    }
    // Outside the try block, so that its handler cannot close the descriptor a second time. A
    // close error counts as a failed write, since some file systems report one only here.
    if (::close(fd) != 0) {
        const int e = errno;
        ::unlink(tmpl.c_str());
        throw SysException(function, __LINE__, true, fmt::format("close({}) error({})[{}]", tmpl, e, errText(e)));
    }
    return tmpl;
}

// Writes data to a temporary file beside path, syncs it and renames it over path.
void replaceFile(const char* function, const std::string& path, const char* data, std::size_t size)
{
    struct stat st {};
    // An existing target passes on its permission bits, and a new one gets 0644. The mask drops
    // the file type: 0100640 becomes 0640.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    const std::string tmp = writeTemporary(function, path, data, size, mode, nullptr);
    // The switch is atomic: whoever opens path gets either the old content or the new, whole.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        throw SysException(function, __LINE__, true,
                           fmt::format("rename({}) error({})[{}]", path, e, errText(e)));
    }
}
}  // namespace

bool isDirExist(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a link to a directory counts. Any stat error, not just a missing
    // name, gives false.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isFileExist(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Sets size only when it returns true; otherwise the caller's value is untouched.
bool isFileExist(const std::string& path, std::uint32_t& size)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<std::uint32_t>(st.st_size);
    return true;
}

// Returns 1 when the directory was already there and 0 when it was made here. Parents are not
// created: a missing one throws.
int makeDir(const std::string& path, mode_t mode)
{
    if (isDirExist(path))
        return 1;
    if (::mkdir(path.c_str(), mode) != 0)
        raiseErrno("makeDir", __LINE__, "mkdir", path);
    return 0;
}

// Returns the result of the last mkdir alone, so a directory that already exists gives -1 with
// errno EEXIST.
int makeDirRecursive(const std::string& path)
{
    if (path.size() > kMaxPath) {
        KOVRA_LOG_ERROR("makeDirRecursive: path longer than {} characters: {}", kMaxPath, path);
        return -1;
    }
    std::string p = path;
    if (p.size() > 1 && p.back() == '/')
        p.pop_back();
    // Starts at 1 to pass over a leading slash: "/a/b/c" makes "/a", then "/a/b". Results are
    // ignored because existing parents fail too; a parent that is really missing makes the last
    // mkdir fail.
    for (std::size_t i = 1; i < p.size(); ++i)
        if (p[i] == '/')
            ::mkdir(p.substr(0, i).c_str(), 0700);
    return ::mkdir(p.c_str(), 0700);
}

// Tries the full path first and climbs only on ENOENT. With only "/a" present, "/a/b/c" fails, the
// recursion makes "/a/b", and the final mkdir adds "c".
bool makePath(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    if (::mkdir(p.c_str(), 0775) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT)
        return false;
    const auto slash = p.rfind('/');
    // No parent is left to create, which ends the recursion.
    if (slash == std::string::npos || slash == 0)
        return false;
    if (!makePath(p.substr(0, slash)))
        return false;
    // EEXIST is accepted again, as another process may have made the directory meanwhile.
    return ::mkdir(p.c_str(), 0775) == 0 || errno == EEXIST;
}

// Splits at the last dot: "a.tar.gz" gives "a.tar" and "gz", and "a." gives an empty extension but
// still true.
bool fileNameExt(const std::string& path, std::string& name, std::string& ext)
{
    const auto dot = path.rfind('.');
    if (dot == std::string::npos) {
        name = path;
        ext.clear();
        return false;
    }
    name = path.substr(0, dot);
    ext = path.substr(dot + 1);
    return true;
}

bool lessNoCase(const std::string& a, const std::string& b) { return stricmp(a, b) < 0; }

std::string joinPath(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Appends to out without clearing it, so the sort and the returned count include what the caller
// already had there. Without kReadDirSkipHidden, a directory listing also contains "." and "..".
int _readDir(const std::string& path, const std::string& prefix, std::vector<std::string>& out, int flags)
{
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        raiseErrno("_readDir", __LINE__, "opendir", path);
    while (const dirent* ent = ::readdir(dir)) {
        const std::string name = ent->d_name;
        if ((flags & kReadDirSkipHidden) && !name.empty() && name[0] == '.')
            continue;
        const std::string full = joinPath(path, name);
        struct stat st {};
        // Follows links, so a link is classed by its target, and one whose target is gone fails
        // the whole listing.
        if (::stat(full.c_str(), &st) != 0) {
            const int e = errno;
            ::closedir(dir);
            throw SysException("_readDir", __LINE__, true, fmt::format("stat({}) error({})[{}]", full, e, errText(e)));
        }
        const bool take = (S_ISREG(st.st_mode) && (flags & kReadDirFiles)) || (S_ISDIR(st.st_mode) && (flags & kReadDirDirs));
        if (take && (prefix.empty() || startsWith(name, prefix)))
            out.push_back(name);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), lessNoCase);
    return static_cast<int>(out.size());
}

int readDirFiles(const std::string& path, std::vector<std::string>& out, bool skipHidden)
{
    return _readDir(path, "", out, kReadDirFiles | (skipHidden ? kReadDirSkipHidden : 0));
}

int readDirDirs(const std::string& path, std::vector<std::string>& out, bool skipHidden)
{
    return _readDir(path, "", out, kReadDirDirs | (skipHidden ? kReadDirSkipHidden : 0));
}

std::string loadFile(const std::string& path) { return loadFile(path, std::numeric_limits<std::size_t>::max()); }

std::string loadFile(const std::string& path, std::size_t maxSize)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        throw SysException("loadFile", __LINE__, true, fmt::format("ifstream({}) not opened", path));
    std::string data;
    char buffer[8192];
    // The last, short block sets the stream's fail state, yet gcount still reports its bytes. A
    // file of 10000 bytes gives 8192, then 1808, then 0, which ends the loop.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        data.append(buffer, static_cast<std::size_t>(in.gcount()));
        // Checked per block, so memory use passes the limit by at most one buffer. Exactly maxSize
        // bytes are accepted.
        if (data.size() > maxSize)
            throw SysException("loadFile", __LINE__, true,
                               fmt::format("ifstream({}) refused: longer than {} bytes", path, maxSize));
    }
    if (in.bad())
        throw SysException("loadFile", __LINE__, true, fmt::format("ifstream({}) read failed", path));
    return data;
}

void saveFile(const std::string& path, const std::string& text)
{
    replaceFile("saveFile", path, text.data(), text.size());
}

// Returns false, leaving the existing entry alone, when path is taken. The link shares the
// temporary file's inode, so the device and inode in made also identify path.
bool createFile(const std::string& path, const std::string& text, struct stat& made)
{
    const std::string tmp = writeTemporary("createFile", path, text.data(), text.size(), 0600, &made);
    // link(2), unlike rename(2), never replaces a name that is there (a link to nothing included).
    const int rc = ::link(tmp.c_str(), path.c_str());
    const int e = errno;
    ::unlink(tmp.c_str());
    if (rc == 0)
        return true;
    if (e == EEXIST)
        return false;
    // Put back because unlink may have changed it and raiseErrno reads it.
    errno = e;
    raiseErrno("createFile", __LINE__, "link", path);
}

// The buffer must have room for size bytes. A shorter file throws after partly filling it; bytes
// beyond size in a longer one are ignored.
void _readFile(const std::string& path, void* buffer, std::uint32_t size)
{
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open())
        throw SysException("_readFile", __LINE__, true, fmt::format("ifstream({}) read failed : [{}]", path, "not opened"));
    in.read(static_cast<char*>(buffer), size);
    if (static_cast<std::uint32_t>(in.gcount()) != size)
        throw SysException("_readFile", __LINE__, true,
                           fmt::format("ifstream({}) read failed : [{}]", path,
                                       fmt::format("{} of {} bytes", in.gcount(), size)));
}

void _writeFile(const std::string& path, const void* buffer, std::uint32_t size)
{
    replaceFile("_writeFile", path, static_cast<const char*>(buffer), size);
}

void _readLine(const std::string& path, std::string& line)
{
    std::ifstream in(path);
    if (!in.is_open())
        throw SysException("_readLine", __LINE__, true, fmt::format("Cannot open({})\n", path));
    line.clear();
    std::getline(in, line);
}

// Empty text leaves an empty file, without even a newline.
void _writeLine(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    if (!out.is_open())
        throw SysException("_writeLine", __LINE__, true, fmt::format("Cannot open({})\n", path));
    if (!text.empty()) {
        out << text << '\n';
        out.flush();
    }
    if (!out)
        throw SysException("_writeLine", __LINE__, true, fmt::format("Cannot write({})\n", path));
}

// A maximum of 0 means no limit. Lines are appended to out, and the limit counts only those read
// by this call.
void readLines(const std::string& path, std::vector<std::string>& out, std::uint32_t maximum)
{
    if (!isFileExist(path)) {
        const int e = errno;
        throw SysException("readLines", __LINE__, true, fmt::format("file({}) not found({})[{}]", path, e, errText(e)));
    }
    std::ifstream in(path);
    if (!in.is_open())
        throw SysException("readLines", __LINE__, true, fmt::format("ifstream({}) not opened", path));
    std::uint32_t n = 0;
    for (std::string line; (maximum == 0 || n < maximum) && std::getline(in, line); ++n)
        out.push_back(line);
}

int removeFile(const std::string& path)
{
    if (std::remove(path.c_str()) != 0)
        raiseErrno("removeFile", __LINE__, "remove", path);
    return 0;
}

void removeDir(const std::string& path, const std::function<void(const std::string&)>& removed)
{
    struct stat self {};
    // Only a real directory is removed; a link to one is not followed.
    if (::lstat(path.c_str(), &self) != 0 || !S_ISDIR(self.st_mode))
        return;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr)
        raiseErrno("removeDir", __LINE__, "opendir", path);
    // Names are collected and the directory closed before anything is deleted, so entries do not
    // vanish under readdir and no descriptor stays open during the recursion.
    std::vector<std::string> dirs;
    std::vector<std::string> others;
    while (const dirent* ent = ::readdir(dir)) {
        const std::string name = ent->d_name;
        if (name.empty() || name[0] == '.')
            continue;
        struct stat st {};
        const std::string full = joinPath(path, name);
        if (::lstat(full.c_str(), &st) != 0)
            continue;
        // lstat reports a link as a link, so it is unlinked itself and its target stays.
        if (S_ISDIR(st.st_mode))
            dirs.push_back(full);
        else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
            others.push_back(full);
    }
    ::closedir(dir);
    std::sort(dirs.begin(), dirs.end(), lessNoCase);
    std::sort(others.begin(), others.end(), lessNoCase);
    // Contents go before the folder, since rmdir takes only an empty one. The callback runs after
    // each removal; if a step throws, what was removed before stays removed.
    for (const auto& d : dirs)
        removeDir(d, removed);
    for (const auto& f : others) {
        removeFile(f);
        if (removed)
            removed(f);
    }
    if (::rmdir(path.c_str()) != 0)
        raiseErrno("removeDir", __LINE__, "remove", path);
    if (removed)
        removed(path);
}

}  // namespace kovra
