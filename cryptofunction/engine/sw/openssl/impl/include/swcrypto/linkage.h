// Linkage seeds and values of pseudonym certificates (linkage-based revocation).
#pragma once

#include "cryptofunction/crypto_types.h"

namespace kovra {

// Next seed: first 16 bytes of H(la_id || ls || 0^112); a fresh random seed when
// the previous seed is empty.
OctStr genls(const OctStr& laId, const OctStr& prevSeed, HashName hash);
// First 9 bytes of E_ls(la_id || 0^24 j || 0^80) ^ (la_id || 0^24 j || 0^80).
OctStr genplv(const OctStr& laId, const OctStr& seed, uint8_t j, SymmMode mode);
// plv1 ^ plv2, both 9 bytes.
OctStr genlv(const OctStr& plv1, const OctStr& plv2);

}  // namespace kovra
