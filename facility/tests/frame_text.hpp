// Decoded MessageFrame as field text, for the tests that watch nexfac's frames.
#ifndef FACILITY_FRAME_TEXT_HPP
#define FACILITY_FRAME_TEXT_HPP

#include "MessageFrame.h"
#include "bsm_dump.h"
#include "oss_api.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace v2x_test {

// Our decode of a UPER MessageFrame as field text ("" when it does not decode).
inline std::string frame_text(OssGlobal *world, const uint8_t *bytes, size_t len)
{
    int pdu = MessageFrame_PDU;
    OssBuf in{static_cast<long>(len), const_cast<uint8_t *>(bytes)};
    void *v = nullptr;
    if (ossDecode(world, &pdu, &in, &v) != 0)
        return "";
    char text[4096];
    bsm_dump(v, text, sizeof(text));
    ossFreePDU(world, pdu, v);
    return text;
}

} // namespace v2x_test

#endif
