// Feeds hostile bytes to the text and record decoders: base64, hex, JSON text and the serializer.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "quern/json_util.h"
#include "quern/octstr.h"
#include "quern/string_util.h"
#include "system_service/serializer.h"

// The input serves twice: as text for the decoders, then as both the serializer's content and the
// list of reads made on it. A failed round trip traps, so the fuzzer records a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = kovra::base64DecStr(text);
    // Compares decoded bytes, not text, because different spellings can decode to the same bytes.
    if (kovra::base64DecStr(kovra::base64EncStr(decoded)) != decoded)
        __builtin_trap();
    const kovra::OctStr bytes = kovra::unhexlify(text);
    if (kovra::unhexlify(bytes.hexlify()) != bytes)
        __builtin_trap();
    // Malformed JSON is an expected outcome; an exception of another type still escapes and ends
    // the run.
    try {
        (void)kovra::stringToJson(text);
    } catch (const nlohmann::json::exception&) {
    }

    kovra::Serializer s;
    s.serialize(text);
    std::uint8_t op = 0;
    // At most 64 operations per input bound the work.
    for (std::size_t i = 0; i < size && i < 64; ++i) {
        op = data[i];
        // The same byte picks the operation and supplies its argument: 10 % 6 = 4 calls the string
        // read with 10, 11 % 6 = 5 seeks to 11.
        switch (op % 6) {
        case 0: {
            unsigned char v = 0;
            s.deserialize(v);
            break;
        }
        case 1: {
            unsigned short v = 0;
            s.deserialize(v);
            break;
        }
        case 2: {
            unsigned int v = 0;
            s.deserialize(v);
            break;
        }
        case 3: {
            unsigned long long v = 0;
            s.deserialize(v);
            break;
        }
        case 4: {
            std::string t;
            s.deserialize(t, op);
            break;
        }
        default:
            s.seek(op);
        }
    }
    return 0;
}
