// Zip archives from an untrusted source (SCMS downloads, bundles). What loads holds at most the
// configured number of members, none larger than the member limit, all together within the total
// limit, every name relative and inside the archive; a load that fails keeps what was there.
#include <cstdint>
#include <string>

#include "quern/zip_manager.h"

namespace {

// A name that is absolute or climbs out with a ".." component.
bool escapes(const std::string& name)
{
    if (name.empty() || name[0] == '/')
        return true;
    size_t start = 0;
    for (;;) {
        const size_t end = name.find('/', start);
        if (name.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const kovra::ZipManager::Limits limits{4096, 16384, 16};
    kovra::ZipManager zip;
    zip.setLimits(limits);
    const kovra::OctStr kept{1, 2, 3};
    zip.addFile("kept", kept);
    if (!zip.loadFromMem(kovra::OctStr(data, static_cast<kovra::OctStr::size_type>(size)))) {
        if (zip.size() != 1 || zip.getFile("kept") != kept)
            __builtin_trap();
        return 0;
    }
    const auto names = zip.getAllFileNames();
    if (names.size() > limits.maxEntries || names.size() != zip.size())
        __builtin_trap();
    std::uint64_t total = 0;
    for (const auto& name : names) {
        const kovra::OctStr content = zip.getFile(name);
        if (content.size() > limits.maxEntrySize || escapes(name))
            __builtin_trap();
        total += content.size();
    }
    if (total > limits.maxTotalSize)
        __builtin_trap();
    (void)zip.getDirectories();
    return 0;
}
