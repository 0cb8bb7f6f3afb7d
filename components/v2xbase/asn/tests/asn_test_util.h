#pragma once
// Shared by the ASN.1 access tests: codec vectors from the shared data and heap inspection.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "asn1rt/test_values.h"
#include "quern/exception.h"
#include "quern/octstr.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_memory_queue.h"

namespace asn_test {

// Octets of <shared>/vectors/<name>.hex.
inline kovra::OctStr vector(const std::string& name)
{
    const std::vector<OSOCTET> octets = asn1rt::testing::readVector(name + ".hex");
    if (octets.empty())
        throw std::runtime_error("missing vector " + name);
    return kovra::OctStr(octets.data(), static_cast<kovra::OctStr::size_type>(octets.size()));
}

inline std::size_t liveBlocks(const kovra::asn::AsnAllocator& allocator)
{
    return allocator.getContext()->heap().liveBlocks();
}

inline bool inHeap(const kovra::asn::AsnAllocator& allocator, const void* p)
{
    return rtxMemHeapCheckPtr(allocator.getContext(), p) != 0;
}

// The message of the exception of type E that fn raises, or a note that none came.
template <class E = std::exception, class Fn>
std::string messageOf(Fn&& fn)
{
    try {
        fn();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception of the expected type>";
}

// The function and message of the kovra::SysException that fn raises.
using Refusal = std::pair<std::string, std::string>;
inline Refusal refusal(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const kovra::SysException& e) {
        return {e.function(), e.what()};
    }
    return {"", "<no SysException>"};
}

// What a value of the wrong length for a fixed-size field raises.
inline const std::string kSizeError = "Oer size does not matched with ASN1T numoct";

// Leaves an error in the context, as a failed runtime call does.
inline void poison(const kovra::asn::AsnAllocator& allocator, const char* text = "injected failure")
{
    allocator.getContext()->setError(RTERR_NOMEM, text);
}

// Every test starts and ends with an empty pool under the default maximum.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pool.setMemoryQueueMaxSize(kovra::AsnMemoryQueue::kDefaultMaxSize);
        pool.clear();
    }
    void TearDown() override { SetUp(); }

    kovra::AsnMemoryQueue& pool = kovra::AsnMemoryQueue::getInstance();
};

}  // namespace asn_test
