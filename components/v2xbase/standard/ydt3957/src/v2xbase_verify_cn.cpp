/*
 * Verifies signatures in two steps: getSignature turns the ASN.1 signature into an EccSignature,
 * then a verify:: function checks it against the data or certificate and the public key. The
 * overloads differ only in what was signed and in whether the check runs at once or is queued.
 */
#include "v2xbase/region_cn/v2xbase_verify_cn.h"

#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/region_cn/asn_convert_cn.h"

namespace kovra::v2x_base::region_cn {

namespace ydt = v2xasn_ydt3957;

VerifyResult verifySignature(const ydt::ASN1T_Signature& signature, const OctStr& data, const OctStr& dataHash,
                             const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    return verify::verifyData(getSignature(signature), data, dataHash, signerHash, publicKey);
}

VerifyResult verifySignature(const ydt::ASN1T_Signature& signature, const OctStr& toBeSignedCertificateOer,
                             const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    return verify::verifyToBeSignedCertificate(getSignature(signature), toBeSignedCertificateOer, signerHash,
                                               publicKey);
}

VerifyResult verifySignature(const ydt::ASN1T_Signature& signature,
                             ydt::ASN1T_ToBeSignedCertificate& toBeSignedCertificate, const OctStr& signerHash,
                             const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    // The ASN1C_ control type does not appear among the arguments, so it is named explicitly for
    // the template.
    return verify::verifyToBeSignedCertificate<ydt::ASN1C_ToBeSignedCertificate>(
        getSignature(signature), toBeSignedCertificate, signerHash, publicKey);
}

bool enqueueVerifySignatureAsync(const ydt::ASN1T_Signature& signature, const OctStr& data, const OctStr& signerHash,
                                 const EccCurvePoint& publicKey, void* userData)
{
    KOVRA_LOG_ENTRY();
    // The signature is converted on the calling thread before anything is queued, so a refused
    // signature throws to the caller and does not reach the callback.
    return verify::enqueueVerifyData(getSignature(signature), data, signerHash, publicKey, userData);
}

}  // namespace kovra::v2x_base::region_cn
