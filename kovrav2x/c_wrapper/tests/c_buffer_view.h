#pragma once
// A C-interface buffer over a test's bytes: the calls under test read it and never write it.
#include <cstdint>
#include <vector>

#include "kov2x_sec.h"

inline KOV2X_SEC_Buffer view(const std::vector<std::uint8_t>& bytes)
{
    KOV2X_SEC_Buffer b{};
    KOV2X_SEC_SetBuffer(&b, const_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
    return b;
}
