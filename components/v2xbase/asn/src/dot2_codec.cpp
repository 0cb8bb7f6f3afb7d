#include "v2xbase/asn/dot2_codec.h"

#include "quern/octstr.h"
#include "v2xbase/asn/asn_memory_queue.h"

namespace kovra {

Dot2Codec::Dot2Codec(void* octets) : m_codec(AsnMemoryQueue::getInstance().acquire())
{
    const auto* bytes = static_cast<const OctStr*>(octets);
    if (bytes == nullptr)
        return;
    try {
        m_data = &m_codec->decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(*bytes);
    } catch (...) {
        // An undecodable message is an answer, not an error: the caller sees no value.
        m_data = nullptr;
    }
}

Dot2Codec::~Dot2Codec()
{
    m_data = nullptr;
    try {
        // The pool empties the heap (and with it the value); a full pool leaves the codec here.
        AsnMemoryQueue::getInstance().release(std::move(m_codec));
    } catch (...) {
        // The codec is destroyed with its heap below.
    }
}

}  // namespace kovra
