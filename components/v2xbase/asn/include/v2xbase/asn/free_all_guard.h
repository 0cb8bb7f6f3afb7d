#pragma once
// Empties an allocator's heap when a scope ends, on every path: for operations that decode into a
// shared allocator and release everything at once.

#include "v2xbase/asn/asn_allocator.h"

namespace kovra::asn {

class FreeAllGuard {
public:
    explicit FreeAllGuard(AsnAllocator& allocator) : allocator(allocator) {}
    ~FreeAllGuard()
    {
        try {
            allocator.freeAll();
        } catch (...) {
        }
    }
    FreeAllGuard(const FreeAllGuard&) = delete;
    FreeAllGuard& operator=(const FreeAllGuard&) = delete;

private:
    AsnAllocator& allocator;
};

}  // namespace kovra::asn
