#pragma once
// Signature verification of YD/T 3957 values (see v2xbase/v2xbase_verify.h for what is verified).
// Conversion failures of the signature ("NOT Support Signature choice(4)" for NIST P-384,
// "Unknown Signature choice({})", "ASN Type is null pointer.") and a key of no known curve
// ("Unknown eccCurve({})") are raised before anything is hashed; a signature that does not verify
// is a result, not an exception.

#include "v2xasn/ydt3957.h"
#include "v2xbase/v2xbase_verify.h"

namespace kovra::v2x_base::region_cn {

// Signed data: `data` the to-be-signed encoding, `dataHash` its digest under the key's hash.
VerifyResult verifySignature(const v2xasn_ydt3957::ASN1T_Signature& signature, const OctStr& data,
                             const OctStr& dataHash, const OctStr& signerHash, const EccCurvePoint& publicKey);
// A certificate's signature over the OER of its ToBeSignedCertificate.
VerifyResult verifySignature(const v2xasn_ydt3957::ASN1T_Signature& signature,
                             const OctStr& toBeSignedCertificateOer, const OctStr& signerHash,
                             const EccCurvePoint& publicKey);
// A certificate's signature over its ToBeSignedCertificate value.
VerifyResult verifySignature(const v2xasn_ydt3957::ASN1T_Signature& signature,
                             v2xasn_ydt3957::ASN1T_ToBeSignedCertificate& toBeSignedCertificate,
                             const OctStr& signerHash, const EccCurvePoint& publicKey);
// Hands the check to the crypto facade's verification workers; the result reaches the facade's
// asynchronous callback with `userData`, exactly once (see verify::enqueueVerifyData).
bool enqueueVerifySignatureAsync(const v2xasn_ydt3957::ASN1T_Signature& signature, const OctStr& data,
                                 const OctStr& signerHash, const EccCurvePoint& publicKey, void* userData);

}  // namespace kovra::v2x_base::region_cn
