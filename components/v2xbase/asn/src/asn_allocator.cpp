/*
 * Runs the life cycle of the heap that allocator copies share through one counted context.
 * Allocation turns an error found in the context into an exception, and reading its text also
 * clears it. The heap goes either by freeAll, which calls the registered parties and raises the
 * count that holders compare, or silently with the last copy.
 */
#include "v2xbase/asn/asn_allocator.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace kovra::asn {

namespace detail {
void resetContext(OSRTContext* ctx) noexcept
{
    if (ctx == nullptr)
        return;
    ctx->setStatus(0);
    rtxErrReset(ctx);
}
}  // namespace detail

namespace {
// A count of 1 means the caller's reference is the only one left. The callbacks are dropped here
// without being called.
void releaseIfLast(const OSRTCtxtPtr& ctx)
{
    if (ctx && ctx->getRefCount() == 1) {
        rtxMemFree(ctx.get());
        auto& shared = static_cast<detail::AsnContext&>(*ctx);
        shared.before.clear();
        shared.after.clear();
    }
}
}  // namespace

AsnAllocator::AsnAllocator() : m_ctx(new detail::AsnContext) {}

AsnAllocator& AsnAllocator::operator=(const AsnAllocator& other)
{
    // Without this test, self-assignment of a sole owner would see a count of 1 and release a heap
    // that stays in use.
    if (m_ctx.get() != other.m_ctx.get()) {
        releaseIfLast(m_ctx);
        m_ctx = other.m_ctx;
    }
    return *this;
}

AsnAllocator::~AsnAllocator() { releaseIfLast(m_ctx); }

// `requested` serves only the error text: allocate<T>(8) with a 40-byte T takes 40 bytes but
// reports size=8.
void* AsnAllocator::allocateZeroed(std::size_t bytes, std::uint32_t requested)
{
    OSRTContext* ctx = m_ctx.get();
    void* p = rtxMemHeapAllocZ(ctx, bytes);
    // An error left in the context by an earlier call fails this one too (and clears it).
    if (p == nullptr || ctx->getStatus() != 0 || rtxErrGetLastError(ctx) != 0)
        throw std::runtime_error(fmt::format("Failed to allocate data(size={}). {}", requested, parseError()));
    return p;
}

void AsnAllocator::runCallbacks(std::unordered_map<std::uint64_t, FreeAllCallback>& table)
{
    if (table.empty())
        return;
    // Ids first: a callback may add or remove registrations while the pass runs.
    std::vector<std::uint64_t> ids;
    ids.reserve(table.size());
    for (const auto& entry : table)
        ids.push_back(entry.first);
    for (std::uint64_t id : ids) {
        auto it = table.find(id);
        if (it == table.end() || !it->second)
            continue;  // an empty registration has nothing to tell; the heap is released regardless
        FreeAllCallback callback = it->second;  // survives its own removal during the call
        callback(*this);
    }
}

void AsnAllocator::freeAll()
{
    runCallbacks(shared().before);
    // Before-callbacks can still read the values; if one throws, the heap and the count stay as
    // they were.
    rtxMemFree(m_ctx.get());
    // Counted before the after-callbacks run, so a holder they ask already knows its root is gone.
    ++shared().freeAlls;
    runCallbacks(shared().after);
}

std::string AsnAllocator::parseError()
{
    OSRTContext* ctx = m_ctx.get();
    std::unique_ptr<char, decltype(&std::free)> text(ctx->getErrorInfo(), &std::free);
    detail::resetContext(ctx);
    return text ? std::string(text.get()) : std::string();
}

std::uint64_t AsnAllocator::addBeforeFreeAllCallback(const FreeAllCallback& callback)
{
    auto& s = shared();
    // Ids start at 1 separately in each table, so an id is valid only for the remove method that
    // matches its add.
    const std::uint64_t id = ++s.lastBeforeId;
    s.before.insert_or_assign(id, callback);
    return id;
}

std::uint64_t AsnAllocator::addAfterFreeAllCallback(const FreeAllCallback& callback)
{
    auto& s = shared();
    const std::uint64_t id = ++s.lastAfterId;
    s.after.insert_or_assign(id, callback);
    return id;
}

void AsnAllocator::removeBeforeFreeAllCallback(const std::uint64_t& id) noexcept { shared().before.erase(id); }

void AsnAllocator::removeAfterFreeAllCallback(const std::uint64_t& id) noexcept { shared().after.erase(id); }

}  // namespace kovra::asn
