// Runs batches of requests through the Erlang/OTP codec (csae53_xcheck.erl).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xcheck {

// One answer line per request line; throws std::runtime_error when erl cannot run.
std::vector<std::string> run(const std::vector<std::string> &requests);

std::string hex(const uint8_t *p, size_t n);
std::vector<uint8_t> unhex(const std::string &h);

}  // namespace xcheck
