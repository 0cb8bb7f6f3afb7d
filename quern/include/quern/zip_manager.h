#pragma once
// kovra::ZipManager: a zip archive held in memory as member name -> content.
//
// Archives come from the SCMS and from bundles on disk, so loading treats them as hostile: member
// names that are absolute or climb out with ".." refuse the archive, and member sizes, their total
// and the member count are limited. A failed load or save keeps the members as they were.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quern/octstr.h"

namespace kovra {

class ZipManager {
public:
    struct Limits {
        std::uint64_t maxEntrySize = 64u << 20;  // bytes of one member
        std::uint64_t maxTotalSize = 256u << 20; // bytes of all members together
        std::uint64_t maxEntries = 65536;
    };

    ZipManager() = default;

    bool loadFromFile(const std::string& path);
    bool loadFromMem(const OctStr& archive);
    bool saveToFile(const std::string& path);
    OctStr saveToMem();

    void addFile(const std::string& name, const OctStr& content);
    OctStr getFile(const std::string& name) const;
    void removeFile(const std::string& name);
    void clear();
    std::size_t size() const;
    std::vector<std::string> getAllFileNames() const;
    std::set<std::string> getDirectories() const;

    int getLatestErrorCode() const;
    std::string getLatestErrorMessage() const;

    void setLimits(const Limits& limits);
    const Limits& getLimits() const;

private:
    std::map<std::string, OctStr> m_members;
    int m_errorCode = 0;
    std::string m_errorMessage;
    Limits m_limits;
};

}  // namespace kovra
