#pragma once
// kovra::asn::AsnHolder<C,T>: one root value with the allocator and codec that hold it. The holder
// notices every free-all of its heap (the heap counts them) and forgets the root then, so it never
// reaches released memory.

#include <cstdint>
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
        setRoot(&m_codec.template decode<C, T>(bytes));
    }

    // Without a root value, or with a fresh zero-filled one.
    explicit AsnHolder(bool withValue = false) : m_codec(m_allocator, Codec::OER)
    {
        if (withValue)
            setRoot(&m_allocator.allocate<T>(sizeof(T)));
    }

    AsnHolder(const AsnHolder&) = delete;
    AsnHolder& operator=(const AsnHolder&) = delete;
    ~AsnHolder() = default;

    T& data()
    {
        T* value = root();
        if (value == nullptr)
            throw std::runtime_error(
                "Illegal access to use data via reference. This instance was released already.");
        return *value;
    }

    AsnAllocator& getAllocator() { return m_allocator; }
    AsnCodec& getCodec() { return m_codec; }

    template <class U>
    void free(U* value, bool destroy)
    {
        const T* current = root();
        if (current != nullptr && static_cast<const void*>(value) == static_cast<const void*>(current))
            throw std::invalid_argument("Cannot free the root data. The root data will be freed "
                                        "automatically before context releasing.");
        m_allocator.free(value, destroy);
    }

    void decodeData(const OctStr& bytes)
    {
        releaseRoot();
        setRoot(&m_codec.template decode<C, T>(bytes));
    }

    void allocateData()
    {
        releaseRoot();
        setRoot(&m_allocator.allocate<T>(sizeof(T)));
    }

private:
    void setRoot(T* value)
    {
        m_root = value;
        m_freeAlls = m_allocator.freeAllCount();
    }

    // The root, unless a free-all of the heap released it since it was set.
    T* root()
    {
        if (m_root != nullptr && m_allocator.freeAllCount() != m_freeAlls)
            m_root = nullptr;
        return m_root;
    }

    void releaseRoot()
    {
        T* value = root();
        m_root = nullptr;
        if (value != nullptr && rtxMemHeapCheckPtr(m_allocator.getContext(), value) != 0)
            m_allocator.free(value, true);
    }

    AsnAllocator m_allocator;
    AsnCodec m_codec;
    T* m_root = nullptr;
    std::uint64_t m_freeAlls = 0;  // the heap's count of free-alls when the root was set
};

}  // namespace kovra::asn
