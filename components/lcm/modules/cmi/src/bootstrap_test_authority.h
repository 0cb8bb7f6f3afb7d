#pragma once
// The built-in answers of the bootstrap test mode, as hexadecimal text.

namespace kovra::lcm::bootstrap {

extern const char* const kRaAck;
extern const char* const kCrlResponse;

}  // namespace kovra::lcm::bootstrap
