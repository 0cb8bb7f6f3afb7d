#pragma once
// One-shot helpers of the ASN.1 access layer on a caller's allocator.

#include <cstring>
#include <stdexcept>

#include "quern/octstr.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra::asn {

// The octets as a dynamic octet string whose data lives in the allocator's heap.
asn1rt::ASN1TDynOctStr convertOctStrToDynOctStr(AsnAllocator& allocator, const OctStr& octets);

// OER of the value with a temporary codec on the allocator (1024-byte encode buffer).
template <class C, class T>
OctStr encodeOer(AsnAllocator& allocator, T& value)
{
    AsnCodec codec(allocator, Codec::OER);
    return codec.encode<C, T>(value);
}

// The value decoded from OER into the allocator's heap with a temporary codec.
template <class C, class T>
T& decodeOer(AsnAllocator& allocator, const OctStr& bytes)
{
    AsnCodec codec(allocator, Codec::OER);
    return codec.decode<C, T>(bytes);
}

// A fixed-size octet value (HashedId8 and the like) from octets of exactly that size.
template <class T>
T convertOctStrToOsOctet(const OctStr& octets)
{
    T value{};
    constexpr std::size_t n = sizeof(T::data);  // octets
    if (octets.size() != n)
        throw std::runtime_error("Oer size does not matched with ASN1T numoct");
    value.numocts = static_cast<OSUINT32>(n);
    std::memcpy(value.data, octets.data(), n);
    return value;
}

}  // namespace kovra::asn
