// Butterfly key expansion (IEEE 1609.2.1; SM4 in place of AES on the SM2 curve)
// and implicit-certificate keys (SEC 4 elliptic-curve Qu-Vanstone).
#pragma once

#include "cryptofunction/crypto_types.h"

namespace kovra {

// f_k(i, j) = (E_k(x+1) ^ (x+1) || E_k(x+2) ^ (x+2) || E_k(x+3) ^ (x+3)) mod n,
// x = (0^32 for certificate keys, 1^32 for encryption keys) || i || j || 0^32.
OctStr expansionFunction(const OctStr& ek, uint32_t i, uint32_t j, bool forCert, EccCurve curve);

OctStr getPrivateCocoon(const OctStr& a, const OctStr& f, EccCurve curve);        // (a + f) mod n
EccCurvePoint getPublicCocoon(const EccCurvePoint& A, const OctStr& f);            // A + f*G
OctStr getExplicitPrivateBfKey(const OctStr& r, const OctStr& b, EccCurve curve);  // (b + r) mod n
EccCurvePoint getExplicitPublicBfKey(const EccCurvePoint& publicCocoon, const OctStr& r);  // B + r*G
EccCurvePoint genImplicitReconPk(const EccCurvePoint& publicCocoon, const OctStr& r);     // B + r*G

// certU = H(tbsCert) || H(issuerCert)
OctStr genImplicitReconCertU(const OctStr& tbsCert, const OctStr& issuerCert, HashName hash);
// Issuer side: (r * e + dCA) mod n
OctStr genImplicitReconSk(const OctStr& r, const OctStr& dCa, const OctStr& certU, EccCurve curve, HashName hash);
// (e * b + reconSk) mod n
OctStr getImplicitPrivateBfKey(const OctStr& reconSk, const OctStr& b, const OctStr& certU, EccCurve curve,
                               HashName hash);
// e * reconPk + pcaPub
EccCurvePoint getImplicitPublicBfKey(const EccCurvePoint& reconPk, const EccCurvePoint& pcaPub, const OctStr& certU,
                                     HashName hash);

// e = H(certU) cut to its leftmost floor(log2 n) bits (SEC 4 2.3, the rule of
// IEEE 1609.2 and of the public test vectors), as scalar bytes of the curve.
OctStr implicitCertHashValue(const OctStr& certU, EccCurve curve, HashName hash);

}  // namespace kovra
