#include "v2xbase/region_na/v2xbase_verify_na.h"

#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/region_na/asn_convert_na.h"

namespace kovra::v2x_base::region_na {

VerifyResult verifySignature(const v2xasn::ASN1T_Signature& signature, const OctStr& data, const OctStr& dataHash,
                             const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    return verify::verifyData(getSignature(signature), data, dataHash, signerHash, publicKey);
}

VerifyResult verifySignature(const v2xasn::ASN1T_Signature& signature, const OctStr& toBeSignedCertificateOer,
                             const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    return verify::verifyToBeSignedCertificate(getSignature(signature), toBeSignedCertificateOer, signerHash,
                                               publicKey);
}

VerifyResult verifySignature(const v2xasn::ASN1T_Signature& signature,
                             v2xasn::ASN1T_ToBeSignedCertificate& toBeSignedCertificate, const OctStr& signerHash,
                             const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    asn::AsnCodec codec;
    const OctStr oer = codec.encodeGrowing<v2xasn::ASN1C_ToBeSignedCertificate, v2xasn::ASN1T_ToBeSignedCertificate>(
        toBeSignedCertificate);
    return verify::verifyToBeSignedCertificate(getSignature(signature), oer, signerHash, publicKey);
}

bool enqueueVerifySignatureAsync(const v2xasn::ASN1T_Signature& signature, const OctStr& data,
                                 const OctStr& signerHash, const EccCurvePoint& publicKey, void* userData)
{
    KOVRA_LOG_ENTRY();
    return verify::enqueueVerifyData(getSignature(signature), data, signerHash, publicKey, userData);
}

}  // namespace kovra::v2x_base::region_na
