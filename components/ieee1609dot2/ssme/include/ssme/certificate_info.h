#pragma once
// What the certificate store knows of one certificate, and how a certificate becomes that record.
//
// The decoded certificate is shared, read-only and owns its own ASN.1 heap: a copy of the record
// keeps it alive, so a record handed to another thread stays readable when the store drops the
// certificate (eviction, erase, clear) meanwhile.

#include <cstdint>
#include <memory>
#include <string>

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"
#include "ssme/certificate_result_code.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra {

// How a caller names a certificate.
enum class CertIdType : std::uint32_t {
    CERTIFICATE = 0,   // the whole certificate in OER
    HASHED_ID_3 = 1,
    HASHED_ID_8 = 2,
    HASHED_ID_10 = 3,
};

// "CERTIFICATE", "HASHED_ID_3", ...; "Unknown CertIdType" for other values.
std::string certIdTypeToString(CertIdType type);

using DecodedCertificate = std::shared_ptr<const v2xasn::ASN1T_CertificateBase>;

// Decodes a certificate into a heap of its own and puts its points in the canonical form (the
// form its digest is taken over). Raises the codec's "Decode error" or the conversion's error.
DecodedCertificate decodeCertificate(const OctStr& oer);

namespace GetCertificateInfo {

struct CertificateInfo {
    DecodedCertificate decodedCertificate;  // empty when not decoded
    OctStr certificate;                     // as received
    OctStr toBeSignedCertificate;           // canonical OER of toBeSigned
    OctStr hashedCertificate;               // digest of the canonical certificate
    OctStr hashedToBeSignedCertificate;     // digest of toBeSignedCertificate (issuer's algorithm)
    OctStr hashedId10;
    OctStr hashedId8;
    OctStr hashedId3;
    OctStr hashedIssuerId8;                 // empty for a self-signed certificate
    std::uint64_t id = 0;                   // hashedId8, first octet most significant
    std::uint64_t issuerId = 0;             // 0 for a self-signed certificate
    bool isTrustAnchor = false;
    EccCurvePoint verificationPublicKey;    // no point octets when no key is known
    ResultCode status = ResultCode::NotYetVerified;
    std::uint32_t lastReceivedInfoTime = 0;
    std::uint32_t nextExpectedInfoTime = 0;
    std::uint32_t startTime = 0;
    std::uint32_t expiryTime = 0;
    // The HashedId8 a record of an older digest rule was stored under; 0 when none. The
    // certificate is found under it too.
    std::uint64_t formerId = 0;
};

// The record of a certificate from its OER: decoded and canonicalised, hashed, its identifiers,
// validity and, for an explicit certificate, its key. An implicit certificate's key needs its
// issuer (reconstructImplicitKey). Status 10 for a trust anchor, 14 otherwise. Raises on a
// certificate that does not decode or cannot be hashed.
CertificateInfo buildCertificateInfo(const OctStr& oer, bool trustAnchor);
// The same, taking the octets into the record once it is made (left as they were when it raises).
CertificateInfo buildCertificateInfo(OctStr&& oer, bool trustAnchor);

// Takes the digest of a decoded record again. When it differs from the recorded one (a record
// written while explicit certificates under an issuer on another curve were hashed with the
// issuer's algorithm), the digest and the identifiers cut from it are replaced and formerId
// keeps the HashedId8 it had; true then. Raises when the certificate cannot be hashed.
bool retakeDigest(CertificateInfo& info);

// True when the certificate's key is to be reconstructed from its issuer's key.
bool needsImplicitKey(const CertificateInfo& info);

// The key of an implicit certificate from its issuer's record (whose key must be known):
// e * (reconstruction value on the issuer key's curve) + issuer key, e from
// H(to-be-signed) || H(issuer certificate).
EccCurvePoint reconstructImplicitKey(const CertificateInfo& info, const CertificateInfo& issuer);

}  // namespace GetCertificateInfo

}  // namespace kovra
