#pragma once
// Canonical form and digests of IEEE 1609.2 certificates. Before hashing, every curve point is put
// in the canonical form of IEEE 1609.2 (keys and reconstruction values compressed, the signature's
// R x-only), so that a certificate has one digest however its points were sent. The last 10, 8 and
// 3 octets of a certificate's digest are its HashedId10, HashedId8 and HashedId3.
//
// Canonicalisation works in place on the caller's decoded value and is all or nothing: every
// point is converted before the first one is written, so a refused point leaves the value as it
// was. Afterwards the value holds the canonical points (its encoding is the canonical encoding).

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/asn_allocator.h"

namespace kovra::v2x_base {

// Uncompressed points become compressed; x-only and compressed points stay as they are.
void canonicalizeP256(asn::AsnAllocator& allocator, v2xasn::ASN1T_EccP256CurvePoint& point, EccCurve curve);
void canonicalizeP384(asn::AsnAllocator& allocator, v2xasn::ASN1T_EccP384CurvePoint& point, EccCurve curve);

// R of an ECDSA signature in x-only form; an SM2 signature's r is left alone.
void canonicalizeSignature(asn::AsnAllocator& allocator, v2xasn::ASN1T_CertificateBase& certificate);
void canonicalizeVerificationKey(asn::AsnAllocator& allocator, v2xasn::ASN1T_ToBeSignedCertificate& toBeSigned);
void canonicalizePublicEncryptionKey(asn::AsnAllocator& allocator, v2xasn::ASN1T_ToBeSignedCertificate& toBeSigned);
// A reconstruction value is a NIST P-256 point whatever the issuer's curve.
void canonicalizeReconstructionValue(asn::AsnAllocator& allocator, v2xasn::ASN1T_ToBeSignedCertificate& toBeSigned);
void canonicalize(asn::AsnAllocator& allocator, v2xasn::ASN1T_ToBeSignedCertificate& toBeSigned);
void canonicalize(asn::AsnAllocator& allocator, v2xasn::ASN1T_CertificateBase& certificate);

// OER of a decoded certificate as it stands (not canonicalised), through a codec this thread keeps:
// the receive road encodes every carried certificate. Raises what the codec raises.
OctStr encodeCertificate(const v2xasn::ASN1T_CertificateBase& certificate);
// OER of a decoded to-be-signed certificate as it stands, through the same codec.
OctStr encodeToBeSignedCertificate(const v2xasn::ASN1T_ToBeSignedCertificate& toBeSigned);

// The whole-certificate hash algorithm: for an explicit certificate the one that goes with its own
// key's curve, whoever issued it; for an implicit one the one its issuer identifier names.
HashName getCertificateHashName(const v2xasn::ASN1T_CertificateBase& certificate);

// Digest of the certificate's OER (canonicalised first unless `alreadyCanonical`).
OctStr hashCertificate(asn::AsnAllocator& allocator, v2xasn::ASN1T_CertificateBase& certificate,
                       bool alreadyCanonical);
// Digest of a certificate already in canonical form, which is left as it is.
OctStr hashCanonicalCertificate(const v2xasn::ASN1T_CertificateBase& certificate);
// Digest of the to-be-signed part's OER under `hashName`.
OctStr hashToBeSignedCert(asn::AsnAllocator& allocator, v2xasn::ASN1T_ToBeSignedCertificate& toBeSigned,
                          HashName hashName, bool alreadyCanonical);
// The same on OER octets: decoded with an allocator of their own, released before returning. The
// digest covers a fresh encoding of the decoded value, never the given octets themselves.
OctStr hashCertificate(const OctStr& certificateOer, bool alreadyCanonical);
OctStr hashToBeSignedCert(const OctStr& toBeSignedOer, HashName hashName, bool alreadyCanonical);

}  // namespace kovra::v2x_base
