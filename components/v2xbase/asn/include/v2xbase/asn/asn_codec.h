#pragma once
// kovra::asn::AsnCodec: encodes, decodes and prints generated ASN.1 values (control class C over
// value structure T) in the heap of its allocator. A codec is used by one thread at a time.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "quern/octstr.h"
#include "v2xbase/asn/asn_allocator.h"

namespace kovra::asn {

enum class Codec : std::uint32_t { OER = 0, JSON = 1 };

// Raised by encodeGrowing when the encoding needs more than AsnCodec::kMaxEncodeSize octets, so that
// a caller can refuse such input apart from other encoding failures.
class EncodeTooLarge : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class AsnCodec {
public:
    static constexpr std::uint32_t kDefaultBufferSize = 1024;
    static constexpr std::size_t kPrintBufferSize = 102400;
    // Largest encode buffer encodeGrowing makes.
    static constexpr std::uint32_t kMaxEncodeSize = 1u << 20;

    // A codec of its own: new allocator, OER.
    AsnCodec();
    // Shares the allocator's heap; the kind is checked by the operations that need it.
    AsnCodec(AsnAllocator& allocator, Codec kind);
    AsnCodec(const AsnCodec&) = delete;
    AsnCodec& operator=(const AsnCodec&) = delete;
    ~AsnCodec() = default;

    template <class C, class T>
    OctStr encode(T& value)
    {
        OSRTContext* ctx = m_allocator.getContext();
        if (m_kind == Codec::OER) {
            OSOCTET* const at = room();  // first: it makes the room whose size is read next
            ASN1OEREncodeBuffer buf(at, m_buffer.size(), ctx);
            return encodeOn<C>(buf, value);
        }
        if (m_kind == Codec::JSON) {
            OSJSONEncodeBuffer buf(ctx);
            return encodeOn<C>(buf, value);
        }
        throwUnsupportedKind();
    }

    // OER of a value longer than the encode buffer too: the buffer doubles until the value fits
    // (up to kMaxEncodeSize) and keeps its size for the next call.
    template <class C, class T>
    OctStr encodeGrowing(T& value)
    {
        OctStr out;
        encodeGrowingInto<C>(value, out);
        return out;
    }

    // encodeGrowing into `out`, whose room is reused.
    template <class C, class T>
    void encodeGrowingInto(T& value, OctStr& out)
    {
        if (m_kind != Codec::OER)
            throwUnsupportedKind();
        OSRTContext* ctx = m_allocator.getContext();
        for (;;) {
            OSOCTET* const at = room();  // first: it makes the room whose size is read next
            ASN1OEREncodeBuffer buf(at, m_buffer.size(), ctx);
            C control(buf, value);
            const int rc = control.Encode();
            if (rc == 0) {
                out.clear();
                out.append(buf.getMsgPtr(), static_cast<OctStr::size_type>(buf.getMsgLen()));
                return;
            }
            if (rc != RTERR_BUFOVFLW || m_buffer.size() >= kMaxEncodeSize)
                throwCodecError("Eecode error", control, rc, rc == RTERR_BUFOVFLW);
            detail::resetContext(control.getContext());
            detail::resetContext(ctx);
            m_buffer.resize(std::min<std::size_t>(std::max<std::size_t>(m_buffer.size() * 2, kDefaultBufferSize), kMaxEncodeSize), 0);
        }
    }

    template <class C, class T>
    T& decode(const OctStr& bytes)
    {
        if (m_kind != Codec::OER && m_kind != Codec::JSON)
            throwUnsupportedKind();
        T& value = m_allocator.allocate<T>(sizeof(T));
        try {
            OSRTContext* ctx = m_allocator.getContext();
            if (m_kind == Codec::OER) {
                ASN1OERDecodeBuffer buf(bytes.data(), bytes.size(), ctx);
                decodeOn<C>(buf, value);
            } else {
                OSJSONDecodeBuffer buf(reinterpret_cast<const char*>(bytes.data()), bytes.size(), ctx);
                decodeOn<C>(buf, value);
            }
        } catch (...) {
            discard(value);
            throw;
        }
        return value;
    }

    // The caller's buffer decides the encoding; nothing is allocated or freed here.
    template <class C, class T>
    OctStr encodeWithBuffer(OSRTMessageBuffer& buffer, T& value)
    {
        return encodeOn<C>(buffer, value);
    }

    template <class C, class T>
    void decodeWithBuffer(OSRTMessageBuffer& buffer, T& value)
    {
        decodeOn<C>(buffer, value);
    }

    // Printed form for logs; raises std::length_error when it does not fit the print buffer.
    template <class C, class T>
    std::string toString(T& value)
    {
        C control(*m_allocator.getContext(), value);
        return print(control);
    }

    AsnAllocator& getAllocator() { return m_allocator; }
    Codec kind() const { return m_kind; }
    // The room the next encoding starts with (made at the first encoding: a codec that only
    // decodes, as one holding a stored value, takes none).
    std::size_t bufferSize() const { return m_buffer.empty() ? kDefaultBufferSize : m_buffer.size(); }
    void resizeBuffer(std::uint32_t size) { m_buffer.resize(size, 0); }

private:
    // The encode room, made at the first encoding. Called in a statement of its own before the
    // buffer's size is read: g++ evaluates arguments right to left. Out of line: g++ 12 at -O3
    // warns falsely of bounds where it inlines the vector's first fill.
    OSOCTET* room();

    template <class C, class T>
    OctStr encodeOn(OSRTMessageBuffer& buffer, T& value)
    {
        C control(buffer, value);
        const int rc = control.Encode();
        if (rc != 0)
            throwCodecError("Eecode error", control, rc);
        return OctStr(buffer.getMsgPtr(), static_cast<OctStr::size_type>(buffer.getMsgLen()));
    }

    template <class C, class T>
    void decodeOn(OSRTMessageBuffer& buffer, T& value)
    {
        C control(buffer, value);
        const int rc = control.Decode();
        if (rc != 0)
            throwCodecError("Decode error", control, rc);
    }

    // Frees a value whose decoding failed; the decoding's own exception is the one that counts.
    template <class T>
    void discard(T& value) noexcept
    {
        try {
            m_allocator.free(&value, true);
        } catch (...) {
            detail::resetContext(m_allocator.getContext());
        }
    }

    [[noreturn]] void throwUnsupportedKind() const;
    [[noreturn]] void throwCodecError(const char* what, asn1rt::ASN1CType& control, int rc, bool tooLarge = false);
    std::string print(asn1rt::ASN1CType& control);

    Codec m_kind;
    AsnAllocator m_allocator;
    std::vector<OSOCTET> m_buffer;
};

}  // namespace kovra::asn
