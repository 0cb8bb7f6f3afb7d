// Signature checks of the back end's X.509 certificates and JSON Web Tokens.
// Neither raises: every failure answers false.
#pragma once

#include <string>

#include "cryptofunction/crypto_types.h"

namespace kovra {

// True when the first certificate of `certPem` is signed by the key of the first
// certificate of `issuerPem`. Only the signature is checked.
bool verifyX509(const std::string& certPem, const std::string& issuerPem);

// ECDSA over a caller-made digest; the signature is raw r || s (64 bytes, or 32).
bool verifyJwtSignature(const OctStr& digest, const std::string& signerPem, const OctStr& signature);

}  // namespace kovra
