#pragma once
// kovra::Dot2Codec: one received IEEE 1609.2 message decoded with a codec borrowed from the pool;
// the value lives in that codec's heap until the object is destroyed.

#include <memory>

#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra {

class Dot2Codec {
public:
    // `octets` points to a kovra::OctStr with the OER of an Ieee1609Dot2Data. Bytes that do not
    // decode leave data() null and raise nothing; only a failure to get a codec raises.
    explicit Dot2Codec(void* octets);
    ~Dot2Codec();
    Dot2Codec(const Dot2Codec&) = delete;
    Dot2Codec& operator=(const Dot2Codec&) = delete;

    v2xasn::ASN1T_Ieee1609Dot2Data* data() const { return m_data; }

private:
    std::unique_ptr<asn::AsnCodec> m_codec;
    v2xasn::ASN1T_Ieee1609Dot2Data* m_data = nullptr;
};

}  // namespace kovra
