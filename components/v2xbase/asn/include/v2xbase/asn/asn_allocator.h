#pragma once
// kovra::asn::AsnAllocator: the one owner of ASN.1 memory. Every copy of an allocator shares one
// runtime context, its heap and its free-all callbacks; the last copy releases the heap.

#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include <fmt/format.h>

#include "asn1rt/asn1rt.h"

namespace kovra::asn {

class AsnAllocator;
using FreeAllCallback = std::function<void(AsnAllocator&)>;

namespace detail {

// Generated constructed types have a descriptor; the runtime can give back their members.
template <class T, class = void>
struct HasDescriptor : std::false_type {};
template <class T>
struct HasDescriptor<T, std::void_t<decltype(asn1Desc(static_cast<const T*>(nullptr)))>> : std::true_type {};

// The runtime context of an allocator family. The callback tables live here rather than in each
// allocator copy so that a free-all through any copy reaches every registered party: a holder on
// one copy must learn that a codec on another copy released the heap under its value.
class AsnContext : public ASN1Context {
public:
    std::unordered_map<std::uint64_t, FreeAllCallback> before;
    std::unordered_map<std::uint64_t, FreeAllCallback> after;
    std::uint64_t lastBeforeId = 0;
    std::uint64_t lastAfterId = 0;
    std::uint64_t freeAlls = 0;  // free-alls of the heap so far
};

// Clears the status word and the error state, so the runtime accepts the next call.
void resetContext(OSRTContext* ctx) noexcept;

}  // namespace detail

class AsnAllocator {
public:
    AsnAllocator();
    AsnAllocator(const AsnAllocator& other) = default;
    AsnAllocator& operator=(const AsnAllocator& other);
    ~AsnAllocator();

    // A new default-constructed T in `size` zero-filled bytes of the heap (at least sizeof(T)).
    template <class T>
    T& allocate(std::uint32_t size = sizeof(T))
    {
        void* p = allocateZeroed(size < sizeof(T) ? sizeof(T) : size, size);
        return *::new (p) T();
    }

    // `size` zero-filled bytes of the heap (octet and character data of values).
    void* allocateBytes(std::uint32_t size) { return allocateZeroed(size, size); }

    // Returns the value's block to the heap; with `destroy` its members go back first.
    template <class T>
    void free(T* value, bool destroy)
    {
        OSRTContext* ctx = m_ctx.get();
        const auto addr = reinterpret_cast<std::uintptr_t>(value);
        // A value released by a free-all of any copy is no block any more and is not touched.
        if (value == nullptr || rtxMemHeapCheckPtr(ctx, value) == 0)
            throw std::invalid_argument(fmt::format("Not found pointer to free. Address: {}", addr));
        if (destroy) {
            if constexpr (detail::HasDescriptor<T>::value)
                asn1rt::freeMembers(ctx, asn1Desc(static_cast<const T*>(value)), value);
            value->~T();
        }
        rtxMemHeapFreePtr(ctx, value);
        if (ctx->getStatus() != 0 || rtxErrGetLastError(ctx) != 0)
            throw std::runtime_error(fmt::format("Failed to free data(addr={}). {}", addr, parseError()));
    }

    // Before-callbacks, release of the whole heap, after-callbacks. Registrations stay.
    void freeAll();
    // How many free-alls the heap has had, through any copy: a value taken before a different
    // count is released.
    std::uint64_t freeAllCount() const { return shared().freeAlls; }

    // The context's last error text (empty when none); clears the error.
    std::string parseError();

    std::uint64_t addBeforeFreeAllCallback(const FreeAllCallback& callback);
    std::uint64_t addAfterFreeAllCallback(const FreeAllCallback& callback);
    void removeBeforeFreeAllCallback(const std::uint64_t& id) noexcept;
    void removeAfterFreeAllCallback(const std::uint64_t& id) noexcept;

    OSRTContext* getContext() const { return m_ctx.get(); }

private:
    void* allocateZeroed(std::size_t bytes, std::uint32_t requested);
    detail::AsnContext& shared() const { return static_cast<detail::AsnContext&>(*m_ctx); }
    void runCallbacks(std::unordered_map<std::uint64_t, FreeAllCallback>& table);

    OSRTCtxtPtr m_ctx;
};

}  // namespace kovra::asn
