/*
 * Copies octets into memory taken from the caller's allocator, so the returned string stays valid
 * only while that heap does.
 */
#include "v2xbase/asn/asn_util.h"

namespace kovra::asn {

asn1rt::ASN1TDynOctStr convertOctStrToDynOctStr(AsnAllocator& allocator, const OctStr& octets)
{
    auto* data = static_cast<OSOCTET*>(allocator.allocateBytes(octets.size()));
    if (!octets.empty())
        std::memcpy(data, octets.data(), octets.size());
    return asn1rt::ASN1TDynOctStr{octets.size(), data};
}

}  // namespace kovra::asn
