/*
 * Holds the parts of AsnCodec that do not depend on the value type: the encode room, the printing
 * and the error path. A nonzero runtime status ends here as an exception carrying the runtime's
 * own text. That text is read before the contexts are reset, since the reset clears the error.
 */
#include "v2xbase/asn/asn_codec.h"

#include <cstdlib>
#include <memory>

namespace kovra::asn {

namespace {
using RuntimeText = std::unique_ptr<char, decltype(&std::free)>;

std::string runtimeText(asn1rt::ASN1CType& control, int rc)
{
    RuntimeText text(control.getErrorText(), &std::free);
    if (text)
        return text.get();
    return fmt::format("runtime status {}", rc);
}
}  // namespace

AsnCodec::AsnCodec() : m_kind(Codec::OER) {}

AsnCodec::AsnCodec(AsnAllocator& allocator, Codec kind)
    : m_kind(kind), m_allocator(allocator)
{
}

OSOCTET* AsnCodec::room()
{
    // Only an empty buffer gets the default 1024 octets: a size set by resizeBuffer is kept, while
    // resizeBuffer(0) brings the default back.
    if (m_buffer.empty())
        m_buffer.assign(kDefaultBufferSize, 0);
    return m_buffer.data();
}

void AsnCodec::throwUnsupportedKind() const
{
    throw std::invalid_argument(
        fmt::format("Not supported decoding type: {}", static_cast<std::uint32_t>(m_kind)));
}

void AsnCodec::throwCodecError(const char* what, asn1rt::ASN1CType& control, int rc, bool tooLarge)
{
    std::string message = fmt::format("{} : {}", what, runtimeText(control, rc));
    // The runtime refuses every later call while an error is set: leave both contexts clean.
    detail::resetContext(control.getContext());
    detail::resetContext(m_allocator.getContext());
    if (tooLarge)
        throw EncodeTooLarge(message);
    throw std::invalid_argument(message);
}

std::string AsnCodec::print(asn1rt::ASN1CType& control)
{
    // On the heap: worker threads may run with small stacks.
    std::unique_ptr<char[]> text(new char[kPrintBufferSize]());
    const int rc = control.toString(text.get(), kPrintBufferSize);
    if (rc != 0) {
        std::string message = fmt::format("{} : {}", "not enough room in the buffer", runtimeText(control, rc));
        detail::resetContext(control.getContext());
        throw std::length_error(message);
    }
    // Copies up to the first zero character, not the whole 102400-byte buffer.
    return std::string(text.get());
}

}  // namespace kovra::asn
