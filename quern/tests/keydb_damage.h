#pragma once
// Damaged key databases for the tests of read failures: table files written one per session, then
// one of them made unreadable while the database is closed.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "quern/keydb.h"

namespace quern_test {

// The database's table files, oldest first.
inline std::vector<std::filesystem::path> tableFiles(const std::filesystem::path& dir)
{
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".ldb")
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Closes the process's database and opens it again: what was written goes into a table file.
inline void flushToTable(const std::filesystem::path& dir)
{
    kovra::KeyDB::reset();
    kovra::KeyDB::inst(dir);
}

// The file cannot be opened as a table at all.
inline void truncateTable(const std::filesystem::path& file) { std::filesystem::resize_file(file, 0); }

// The table opens, but its first data block does not parse: only a scan that reaches it fails.
inline void spoilFirstBlock(const std::filesystem::path& file)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string ff(8, '\xff');
    f.write(ff.data(), static_cast<std::streamsize>(ff.size()));
}

// The table opens and its block whose only entry holds `value` reads, but the data block after it
// does not parse: a scan that stops inside the first block passes, a look-up of a key in the next
// one fails. `value` must not compress (random bytes), so that it stands in the file as it is; the
// block ends with its restart array (one offset and the count, 8 bytes) and its trailer (5 bytes).
inline void spoilBlockAfter(const std::filesystem::path& file, const std::string& value)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const std::size_t at = bytes.find(value);
    if (at == std::string::npos)
        throw std::runtime_error("the value is not in " + file.string());
    f.clear();
    f.seekp(static_cast<std::streamoff>(at + value.size() + 8 + 5));
    const std::string ff(8, '\xff');
    f.write(ff.data(), static_cast<std::streamsize>(ff.size()));
}

}  // namespace quern_test
