// Inversion modulo a curve order, fast and variable-time.
#pragma once

#include <openssl/bn.h>

namespace kovra {

// out = a^-1 mod n for an odd n of at most 384 bits and 0 < a < n, by the binary extended
// Euclidean algorithm (Kaliski's almost-inverse) on machine words. Its running time depends on a:
// call it only on a value that is blinded (uniform and independent of any secret). False when a
// is out of range or not invertible, or n is even or too wide.
bool modInverseVartime(BIGNUM* out, const BIGNUM* a, const BIGNUM* n);

}  // namespace kovra
