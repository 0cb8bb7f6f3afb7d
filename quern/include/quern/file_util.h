#pragma once
// File and directory helpers. Failures other than those of the tests and of makeDirRecursive/makePath
// raise kovra::SysException (logged).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kovra {

bool isDirExist(const std::string& path);
bool isFileExist(const std::string& path);
bool isFileExist(const std::string& path, std::uint32_t& size);

// 1 when the directory exists already, 0 when created (with mode, 0755 unless given); raises when
// mkdir fails.
int makeDir(const std::string& path, mode_t mode = 0755);
// Creates every missing level with mode 0700; returns the last mkdir's result (0 created, -1 otherwise).
// Paths longer than 255 characters are refused (-1), never cut short.
int makeDirRecursive(const std::string& path);
// mkdir -p with mode 0775; true when the directory exists afterwards.
bool makePath(const std::string& path);

// Splits at the last '.' of the whole string; false (name = path, ext empty) when there is none.
bool fileNameExt(const std::string& path, std::string& name, std::string& ext);

// Appends the regular files / directories of path, then sorts all of out ignoring case; returns out's size.
int readDirFiles(const std::string& path, std::vector<std::string>& out, bool skipHidden);
int readDirDirs(const std::string& path, std::vector<std::string>& out, bool skipHidden);
int _readDir(const std::string& path, const std::string& prefix, std::vector<std::string>& out, int flags);
inline constexpr int kReadDirFiles = 1;
inline constexpr int kReadDirDirs = 2;
inline constexpr int kReadDirSkipHidden = 4;

std::string loadFile(const std::string& path);
// The same for a file of at most maxSize bytes: a longer one is refused after reading no more than
// maxSize + 1 of its bytes, so a huge or growing file costs neither the memory nor the time.
std::string loadFile(const std::string& path, std::size_t maxSize);
// Replaces the file as a whole: writes a temporary file beside it, flushes it to disk and renames it
// over the target, so a failure leaves the old content in place.
void saveFile(const std::string& path, const std::string& text);
// Makes a new owner-only file at path holding text, whole or not at all: a temporary file beside
// it is written, flushed to disk and linked into place, so a name that is there (whatever it is,
// a link to nothing included) is never replaced. False when the name is taken; made receives the
// new file's status (its device and inode name it later). Raises on any other failure.
bool createFile(const std::string& path, const std::string& text, struct stat& made);
void _readFile(const std::string& path, void* buffer, std::uint32_t size);
void _writeFile(const std::string& path, const void* buffer, std::uint32_t size);

void _readLine(const std::string& path, std::string& line);
void _writeLine(const std::string& path, const std::string& text);
// Appends the file's lines (all when maximum is 0).
void readLines(const std::string& path, std::vector<std::string>& out, std::uint32_t maximum);

int removeFile(const std::string& path);
// Removes a directory tree; symbolic links are removed themselves and never followed. `removed`,
// when set, is told the path of each file, link and folder once it is gone.
void removeDir(const std::string& path, const std::function<void(const std::string&)>& removed = {});

bool lessNoCase(const std::string& a, const std::string& b);
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace kovra
