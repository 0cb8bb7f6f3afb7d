#pragma once
// Small operations of the V2X base shared by many services: HashedId8/HashedId3 as integers, the
// digest of the empty message, the hash algorithm of a curve, the signing curve of a profile and
// the verification key of a certificate (reconstructed for implicit certificates).

#include "cryptofunction/crypto_types.h"
#include "profile/profile.h"
#include "quern/octstr.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn_convert_common.h"

namespace kovra::v2x_base {

// 8 octets, first most significant; another length raises std::invalid_argument.
unsigned long long convertHashedId8ToInt(const OctStr& hashedId8);
// 3 octets into the low 24 bits; another length raises std::invalid_argument.
unsigned int convertHashedId3ToInt(const OctStr& hashedId3);
OctStr convertIntToHashedId8(const unsigned long long& value);
// Bits above bit 23 are dropped.
OctStr convertIntToHashedId3(const unsigned int& value);

// Digest of the empty message (SHA-256, SHA-384 or SM3).
OctStr getNullHash(const HashName& hashName);
OctStr getNullHash(const EccCurve& curve);

// SHA-256 for the 256-bit ECDSA curves, SHA-384 for the 384-bit ones, SM3 for SM2.
HashName getHashNameFromEccCurve(const EccCurve& curve);

// The curve of the profile's signing algorithm; NIST P-256 for anything but a signing curve.
EccCurve getEccCurve(const Profile& profile);

// The certificate's verification key: its own for an explicit certificate; for an implicit one
// e * (reconstruction value) + (issuer's key), e derived from `certU` (H(tbs) || H(issuer)).
EccCurvePoint getPublicKey(const v2xasn::ASN1T_CertificateBase& certificate,
                           const v2xasn::ASN1T_CertificateBase& issuer, const OctStr& certU);

}  // namespace kovra::v2x_base
