#pragma once
// Process-wide state of the hardware engines: from the first init to the end of the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "atlk/ecc_sdk.h"
#include "cryptofunction/lru_cache.h"
#include "cryptofunction/crypto_types.h"
#include "swcrypto/ec_keys.h"

namespace kovra {

class CryptoEngineHWBase;

namespace hw {

using OctStrCache = LruCache<std::string, OctStr>;
using PointCache = LruCache<PointKey, OctStr, PointKeyHash>;

struct State {
    std::unique_ptr<PointCache> pkCache;
    std::unique_ptr<OctStrCache> zCache;
    ehsm_service_t* ehsmService = nullptr;
    ecc_service_t* eccService = nullptr;
    ecc_socket_t* eccSocket = nullptr;
    atlk_wait_t wait{0, 0};
    std::atomic<std::uint32_t> inFlight{0};
    // Request ids run on across batches and consumer restarts, so a late response never
    // carries the id of a request still waiting.
    std::uint32_t nextRequestId = 0;
    // Requests given up without their response; those responses may still arrive.
    std::uint32_t abandoned = 0;
    // The engine whose init owns this state.
    std::atomic<const CryptoEngineHWBase*> owner{nullptr};
};

State& state();

}  // namespace hw
}  // namespace kovra
