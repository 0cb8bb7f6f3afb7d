#pragma once
// An archive of exactly a given size, to put a size bound to the test at its edge.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quern/octstr.h"
#include "quern/zip_manager.h"

namespace quern_test {

// The members given and filler members of incompressible bytes (each at most `chunk` long) in an
// archive exactly `size` bytes long: the filler's length found by trial, the last filler name's
// length adjusting what the length alone cannot reach. Empty when no such archive was found.
inline kovra::OctStr zipOfSize(const std::vector<std::pair<std::string, kovra::OctStr>>& members, std::size_t size,
                               std::size_t chunk = std::numeric_limits<std::size_t>::max())
{
    std::vector<std::uint8_t> noise(size);
    std::mt19937 random(7);
    for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
    const auto archive = [&](std::size_t filler, std::size_t nameLength) {
        kovra::ZipManager zip;
        for (const auto& [name, data] : members)
            zip.addFile(name, data);
        for (std::size_t at = 0, k = 0; at < filler; ++k) {
            const std::size_t n = std::min(chunk, filler - at);
            const std::string name = at + n < filler ? "p" + std::to_string(k) : std::string(nameLength, 'q');
            zip.addFile(name, kovra::OctStr(noise.data() + at, n));
            at += n;
        }
        return zip.saveToMem();
    };
    const auto bare = static_cast<std::ptrdiff_t>(archive(0, 1).size());
    const auto wanted = static_cast<std::ptrdiff_t>(size);
    for (std::size_t nameLength = 1; nameLength < 8; ++nameLength) {
        std::ptrdiff_t n = wanted - bare;
        for (int round = 0; round < 8 && n > 0 && n <= wanted; ++round) {
            kovra::OctStr made = archive(static_cast<std::size_t>(n), nameLength);
            if (made.size() == size)
                return made;
            n += wanted - static_cast<std::ptrdiff_t>(made.size());
        }
    }
    return {};
}

}  // namespace quern_test
