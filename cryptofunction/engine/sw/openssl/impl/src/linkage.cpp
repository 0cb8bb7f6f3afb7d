/*
 * Derives linkage seeds and values: genls hashes one 16-byte seed into the next, genplv turns a
 * seed into a 9-byte value, and genlv XORs two of those.
 */
#include "swcrypto/linkage.h"

#include "swcrypto/crypto_error.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecies.h"
#include "swcrypto/symm_cipher.h"

namespace kovra {
namespace {

constexpr uint32_t kSeedLength = 16;
constexpr uint32_t kValueLength = 9;

// la_id as a 2-byte field, shorter values left-padded with zeros.
OctStr laField(const OctStr& laId, const char* fn) {
    if (laId.size() > 2) KOVRA_CRYPTO_FAIL(fn, FAILURE, "Wrong LA ID");
    const unsigned char zero[2] = {};
    return OctStr(zero, 2 - laId.size()) + laId;
}

}  // namespace

OctStr genls(const OctStr& laId, const OctStr& prevSeed, HashName hash) {
    // An empty previous seed starts a chain with random bytes, and laId is not checked on this
    // path.
    if (prevSeed.empty()) return randomOctStr(kSeedLength);
    const OctStr la = laField(laId, "genls");
    if (prevSeed.size() != kSeedLength) KOVRA_CRYPTO_FAIL("genls", FAILURE, "Failed to generate linking seed");
    const unsigned char zeros[14] = {};
    return generalHash(hash, la + prevSeed + OctStr(zeros, sizeof(zeros))).substr(0, kSeedLength);
}

OctStr genplv(const OctStr& laId, const OctStr& seed, uint8_t j, SymmMode mode) {
    const OctStr la = laField(laId, "genplv");
    const unsigned char zeros[12] = {};
    // 2 + 4 + 10 bytes make one 16-byte cipher block; under ECB the zero IV below merely passes
    // symmEncrypt's length check.
    const OctStr block = la + OctStr(uint32_t{j}) + OctStr(zeros, 10);
    const OctStr e = symmEncrypt(mode, block, seed, OctStr(zeros, 12), OctStr());
    return (block ^ e).substr(0, kValueLength);
}

OctStr genlv(const OctStr& plv1, const OctStr& plv2) {
    if (plv1.size() != kValueLength || plv2.size() != kValueLength) {
        KOVRA_CRYPTO_FAIL("genlv", FAILURE, "Failed to generate linking value");
    }
    return plv1 ^ plv2;
}

}  // namespace kovra
