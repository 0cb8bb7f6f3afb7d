/*
 * Lets callers verify with a signature still in its IEEE 1609.2 ASN.1 form. Each function converts
 * it with getSignature and forwards the other arguments unchanged to the verify namespace; the
 * overloads differ in whether the signed content is data with its digest, an encoded certificate
 * or a decoded one.
 */
#include "v2xbase/region_na/v2xbase_verify_na.h"

#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/region_na/asn_convert_na.h"

namespace kovra::v2x_base::region_na {

namespace ieee = v2xasn;

VerifyResult verifySignature(const ieee::ASN1T_Signature& signature, const OctStr& data, const OctStr& dataHash,
                             const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    return verify::verifyData(getSignature(signature), data, dataHash, signerHash, publicKey);
}

VerifyResult verifySignature(const ieee::ASN1T_Signature& signature, const OctStr& toBeSignedCertificateOer,
                             const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    return verify::verifyToBeSignedCertificate(getSignature(signature), toBeSignedCertificateOer, signerHash,
                                               publicKey);
}

VerifyResult verifySignature(const ieee::ASN1T_Signature& signature,
                             ieee::ASN1T_ToBeSignedCertificate& toBeSignedCertificate, const OctStr& signerHash,
                             const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    // The ASN1C class is named explicitly because it does not appear among the argument types.
    return verify::verifyToBeSignedCertificate<ieee::ASN1C_ToBeSignedCertificate>(
        getSignature(signature), toBeSignedCertificate, signerHash, publicKey);
}

bool enqueueVerifySignatureAsync(const ieee::ASN1T_Signature& signature, const OctStr& data, const OctStr& signerHash,
                                 const EccCurvePoint& publicKey, void* userData)
{
    KOVRA_LOG_ENTRY();
    // The conversion runs first, so a signature with an unknown choice throws to the caller before
    // anything is queued for userData.
    return verify::enqueueVerifyData(getSignature(signature), data, signerHash, publicKey, userData);
}

}  // namespace kovra::v2x_base::region_na
