#pragma once
// Control of the ECC verification service emulator: response latency, dropped, held (late) and
// out-of-order responses, injected statuses and the call trace.

#include <cstdint>
#include <string>
#include <vector>

#include "atlk/ecc_sdk.h"

namespace eccemu {

// Back to power-on: no sockets, no faults, no latency, empty trace.
void reset();

// Every response becomes available this long after its request was sent.
void setLatencyUsec(std::uint32_t usec);
// The responses to the next n requests are never sent.
void dropNext(std::uint32_t n);
// The responses to the next n requests wait until releaseHeld().
void holdNext(std::uint32_t n);
void releaseHeld();
// Available responses are answered newest first.
void setOutOfOrder(bool on);
// The next call of `call` (its SDK name) answers `status` without doing anything; injected
// statuses queue up per call, and a 0 among them lets that call run normally.
void failNext(const std::string& call, atlk_rc_t status);
// The next n responses carry this status whatever the signature.
void forceResponseStatus(std::uint32_t status, std::uint32_t n);

std::vector<std::string> trace();
void clearTrace();
// Copies of the requests sent on any socket, in order (the latest 4096).
std::vector<ecc_request_t> sentRequests();
// The wait descriptor of the last response receive.
atlk_wait_t lastWait();
std::uint32_t openSockets();
// Responses waiting (held ones included) on every socket.
std::uint32_t pendingResponses();

}  // namespace eccemu
