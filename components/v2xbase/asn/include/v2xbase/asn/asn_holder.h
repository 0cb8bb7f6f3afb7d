#pragma once
// kovra::asn::AsnHolder<C,T>: one root value with the allocator and codec that hold it. The holder
// hears of every free-all of its heap and forgets the root then, so it never reaches released memory.

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "quern/octstr.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra::asn {

template <class C, class T>
class AsnHolder {
public:
    // Decodes the root value; a failed decode leaves by its exception.
    explicit AsnHolder(const OctStr& bytes, Codec kind = Codec::OER) : m_codec(m_allocator, kind)
    {
        m_root = &m_codec.template decode<C, T>(bytes);
        registerCallback();
    }

    // Without a root value, or with a fresh zero-filled one.
    explicit AsnHolder(bool withValue = false) : m_codec(m_allocator, Codec::OER)
    {
        if (withValue)
            m_root = &m_allocator.allocate<T>(sizeof(T));
        registerCallback();
    }

    // The callback refers to this object's address.
    AsnHolder(const AsnHolder&) = delete;
    AsnHolder& operator=(const AsnHolder&) = delete;

    ~AsnHolder()
    {
        m_allocator.removeAfterFreeAllCallback(m_callbackId);
        m_callback = nullptr;
    }

    T& data()
    {
        if (m_root == nullptr)
            throw std::runtime_error(
                "Illegal access to use data via reference. This instance was released already.");
        return *m_root;
    }

    AsnAllocator& getAllocator() { return m_allocator; }
    AsnCodec& getCodec() { return m_codec; }

    template <class U>
    void free(U* value, bool destroy)
    {
        if (m_root != nullptr && static_cast<const void*>(value) == static_cast<const void*>(m_root))
            throw std::invalid_argument("Cannot free the root data. The root data will be freed "
                                        "automatically before context releasing.");
        m_allocator.free(value, destroy);
    }

    void decodeData(const OctStr& bytes)
    {
        releaseRoot();
        m_root = &m_codec.template decode<C, T>(bytes);
    }

    void allocateData()
    {
        releaseRoot();
        m_root = &m_allocator.allocate<T>(sizeof(T));
    }

    void onFreeAllCalled(AsnAllocator& /*allocator*/) { m_root = nullptr; }

private:
    void registerCallback()
    {
        m_callback = [this](AsnAllocator& allocator) { onFreeAllCalled(allocator); };
        m_callbackId = m_allocator.addAfterFreeAllCallback(m_callback);
    }

    void releaseRoot()
    {
        T* root = m_root;
        m_root = nullptr;
        if (root != nullptr && rtxMemHeapCheckPtr(m_allocator.getContext(), root) != 0)
            m_allocator.free(root, true);
    }

    AsnAllocator m_allocator;
    AsnCodec m_codec;
    T* m_root = nullptr;
    FreeAllCallback m_callback;
    std::uint64_t m_callbackId = 0;
};

}  // namespace kovra::asn
