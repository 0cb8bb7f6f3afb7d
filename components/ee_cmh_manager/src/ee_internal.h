#pragma once
// Helpers shared by the manager and the butterfly key expansion module.

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "v2xbase/asn/asn_allocator.h"

namespace kovra::ee_detail {

// A handle number stored as decimal text (the rules of std::stoul, within 32 bits).
inline std::uint32_t parseCmh(const std::string& text)
{
    const unsigned long value = std::stoul(text, nullptr, 10);
    if (value > std::numeric_limits<std::uint32_t>::max())
        throw std::out_of_range("stoul");
    return static_cast<std::uint32_t>(value);
}

// Releases everything decoded into an allocator's heap when a step ends, also by an exception.
struct HeapRelease {
    asn::AsnAllocator& allocator;
    ~HeapRelease() { allocator.freeAll(); }
};

}  // namespace kovra::ee_detail
