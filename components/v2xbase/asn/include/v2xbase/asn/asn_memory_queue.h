#pragma once
// kovra::AsnMemoryQueue: the process-wide pool of ready OER codecs, so that parsing a message
// reuses a runtime context and an encode buffer instead of building them.

#include <atomic>
#include <cstdint>
#include <memory>

#include <concurrentqueue.h>

#include "v2xbase/asn/asn_codec.h"

namespace kovra {

class AsnMemoryQueue {
public:
    static constexpr std::uint32_t kDefaultMaxSize = 200;

    static AsnMemoryQueue& getInstance();

    // A waiting codec, or a new one when none waits; never null.
    std::unique_ptr<asn::AsnCodec> acquire();
    // Empties the codec and keeps it while the pool has room; otherwise the caller keeps it.
    void release(std::unique_ptr<asn::AsnCodec>&& codec);
    // Builds or destroys waiting codecs until `target` wait.
    bool resize(std::uint32_t target);
    bool clear() { return resize(0); }
    // `resize` when the target is within the maximum.
    bool setElementSize(std::uint32_t target);
    void setMemoryQueueMaxSize(std::uint32_t maxSize);
    std::uint32_t getAvailableCount() const;
    std::uint32_t getMemoryQueueMaxSize() const;

    AsnMemoryQueue(const AsnMemoryQueue&) = delete;
    AsnMemoryQueue& operator=(const AsnMemoryQueue&) = delete;

private:
    AsnMemoryQueue();
    ~AsnMemoryQueue() = default;

    bool reserveBelow(std::uint32_t limit);

    moodycamel::ConcurrentQueue<std::unique_ptr<asn::AsnCodec>> m_queue;
    // Codecs in the queue plus places reserved by a release or a resize about to enqueue. Every
    // enqueue reserves first, so the count never passes the limit it was reserved under, however
    // many threads release or resize at once.
    std::atomic<std::uint32_t> m_waiting{0};
    std::atomic<std::uint32_t> m_maxSize{kDefaultMaxSize};
};

}  // namespace kovra
