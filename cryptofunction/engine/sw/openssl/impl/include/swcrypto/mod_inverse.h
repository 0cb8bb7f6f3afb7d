// Inversion modulo a curve order, fast and variable-time.
#pragma once

#include <openssl/bn.h>

namespace kovra {

// out = a^-1 mod n for an odd n of at most 384 bits and 0 < a < n, by the binary extended
// Euclidean algorithm (Kaliski's almost-inverse) on machine words. Its running time depends on a:
// call it only on a value that is blinded (uniform and independent of any secret). False when a
// is out of range or not invertible, or n is even or too wide.
bool modInverseVartime(BIGNUM* out, const BIGNUM* a, const BIGNUM* n);

using VartimeInverse = bool (*)(BIGNUM* out, const BIGNUM* a, const BIGNUM* n);

// kinv = k^-1 mod n for a secret k, with b uniform in [1, n), fresh for this k and secret too:
// `invert` sees k b only, which is uniform and independent of k, so its running time tells nothing
// about k; kinv = (k b)^-1 b. The products are Montgomery multiplications with `mont` of n.
bool blindedInverse(BIGNUM* kinv, const BIGNUM* k, const BIGNUM* b, BN_MONT_CTX* mont, const BIGNUM* n, BN_CTX* ctx,
                    VartimeInverse invert = modInverseVartime);

}  // namespace kovra
