/*
 * Keeps idle codecs in a lock-free queue and counts them in a separate atomic. A place is reserved
 * in the count before a codec is enqueued and given back after one is dequeued, so the count may
 * run ahead of the queue but not behind it. Any path that fails after reserving must give its
 * place back, or the pool would shrink for good.
 */
#include "v2xbase/asn/asn_memory_queue.h"

#include <vector>

#include "quern/logger.h"

namespace kovra {

AsnMemoryQueue& AsnMemoryQueue::getInstance()
{
    // Process lifetime: codecs only (no value outlives its use); each start sets the sizes.
    static AsnMemoryQueue instance;
    return instance;
}

AsnMemoryQueue::AsnMemoryQueue() { KOVRA_LOG_ENTRY(); }

bool AsnMemoryQueue::reserveBelow(std::uint32_t limit)
{
    std::uint32_t cur = m_waiting.load(std::memory_order_relaxed);
    // A failed exchange reloads `cur`, so the limit is tested again. With limit 200 and two
    // threads at 199, one makes it 200 and the other then returns false.
    while (cur < limit) {
        if (m_waiting.compare_exchange_weak(cur, cur + 1, std::memory_order_relaxed))
            return true;
    }
    return false;
}

std::unique_ptr<asn::AsnCodec> AsnMemoryQueue::acquire()
{
    KOVRA_LOG_ENTRY();
    std::unique_ptr<asn::AsnCodec> codec;
    if (m_queue.try_dequeue(codec)) {
        m_waiting.fetch_sub(1, std::memory_order_relaxed);
        return codec;
    }
    KOVRA_LOG_DEBUG("All codecs are in use, returning new codec");
    return std::make_unique<asn::AsnCodec>();
}

void AsnMemoryQueue::release(std::unique_ptr<asn::AsnCodec>&& codec)
{
    KOVRA_LOG_ENTRY();
    if (!codec) {
        KOVRA_LOG_WARN("Attempted to release a null codec");
        return;
    }
    // Reserving comes before the heap is emptied: when the pool is full, the codec stays in the
    // caller's pointer with its values intact.
    if (!reserveBelow(m_maxSize.load(std::memory_order_relaxed))) {
        KOVRA_LOG_DEBUG("Memory queue size exceeded max limit, discarding codec.");
        return;
    }
    try {
        codec->getAllocator().freeAll();
    } catch (...) {
        m_waiting.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
    if (!m_queue.enqueue(std::move(codec)))  // no memory for the queue: the caller keeps it
        m_waiting.fetch_sub(1, std::memory_order_relaxed);
}

bool AsnMemoryQueue::resize(std::uint32_t target)
{
    KOVRA_LOG_ENTRY();
    const std::uint32_t count = m_waiting.load(std::memory_order_relaxed);
    if (count < target) {
        KOVRA_LOG_DEBUG("Allocating memory to match the target count : {}", target);
        // Reserves one place per round against the live count, so codecs released meanwhile count
        // towards the target.
        while (reserveBelow(target)) {
            std::unique_ptr<asn::AsnCodec> codec;
            try {
                codec = std::make_unique<asn::AsnCodec>();
            } catch (...) {
                m_waiting.fetch_sub(1, std::memory_order_relaxed);
                throw;
            }
            if (!m_queue.enqueue(std::move(codec))) {
                m_waiting.fetch_sub(1, std::memory_order_relaxed);
                throw std::bad_alloc();
            }
        }
    } else if (target < count) {
        KOVRA_LOG_DEBUG("Releasing memory to match the target count : {}", target);
        // For 8 waiting and target 5, up to 3 are taken. Other threads may get there first, so
        // only the `n` really dequeued are subtracted; they are destroyed when `taken` goes out of
        // scope.
        std::vector<std::unique_ptr<asn::AsnCodec>> taken(count - target);
        const std::size_t n = m_queue.try_dequeue_bulk(taken.begin(), taken.size());
        m_waiting.fetch_sub(static_cast<std::uint32_t>(n), std::memory_order_relaxed);
    }
    return true;
}

bool AsnMemoryQueue::setElementSize(std::uint32_t target)
{
    KOVRA_LOG_ENTRY();
    if (target <= m_maxSize.load(std::memory_order_relaxed))
        return resize(target);
    KOVRA_LOG_WARN("Input size exceeds the maximum memory queue size");
    return false;
}

void AsnMemoryQueue::setMemoryQueueMaxSize(std::uint32_t maxSize)
{
    KOVRA_LOG_ENTRY();
    // Stored before trimming, so that releases reading the new limit do not refill what the resize
    // takes out.
    m_maxSize.store(maxSize, std::memory_order_relaxed);
    const std::uint32_t available = m_waiting.load(std::memory_order_relaxed);
    if (maxSize >= available)
        return;
    KOVRA_LOG_DEBUG(
        "Requested max size is smaller than the current available count. Resizing... (Max size: {}, "
        "Available count: {})",
        maxSize, available);
    resize(maxSize);
}

std::uint32_t AsnMemoryQueue::getAvailableCount() const
{
    KOVRA_LOG_ENTRY();
    return m_waiting.load(std::memory_order_relaxed);
}

std::uint32_t AsnMemoryQueue::getMemoryQueueMaxSize() const
{
    KOVRA_LOG_ENTRY();
    return m_maxSize.load(std::memory_order_relaxed);
}

}  // namespace kovra
