/*
 * Reads from a decoded IEEE 1609.2 message what later steps need: content type, PSID, times,
 * location, the signer's id and its SSP. secureDataPreprocessing fills the header values and then
 * branches on the signer: a digest is looked up in the certificate store, while carried
 * certificates are first added to it. Both branches end in takeSsp, which reads the permissions
 * for the requested PSID. One Result is passed along by reference, and bad input is reported in
 * its resultCode; a stored entry without a decoded certificate throws instead.
 */
#include "sds/standard_preprocessor.h"

#include <stdexcept>

#include "quern/logger.h"
#include "quern/time_util.h"
#include "v2xbase/hash_certificate.h"
#include "v2xbase/v2xbase.h"
#include "v2xbase/v2xbase_validity.h"

namespace kovra {

using Preprocessing::Result;
using Code = Preprocessing::ResultCode;

namespace {

// The signer's bitmap SSP for the PSID; a PSID listed without a bitmap SSP gives all zeros.
Result& takeSsp(Result& result, const v2xasn::ASN1T_CertificateBase& certificate, std::uint32_t psid)
{
    // The authorization test runs only when no bitmap SSP was found, so INCONSISTENT_PSID means
    // that the certificate offers neither.
    const auto [bitmap, ssp] = v2x_base::getBitmapSspByPsid(certificate, psid);
    if (bitmap)
        result.ssp = ssp;
    else if (!v2x_base::checkAuthorizedPsid(psid, certificate))
        result.resultCode = Code::INCONSISTENT_PSID;
    return result;
}

}  // namespace

// Content other than the three listed kinds, including any unknown tag, is reported as unsecured
// data. The pointer must not be null.
std::uint32_t checkContentType(const v2xasn::ASN1T_Ieee1609Dot2Data* data)
{
    KOVRA_LOG_TRACE("checkContentType");
    switch (data->content.t) {
    case v2xasn::T_Ieee1609Dot2Content_signedData:
    case v2xasn::T_Ieee1609Dot2Content_encryptedData:
    case v2xasn::T_Ieee1609Dot2Content_signedCertificateRequest:
        return data->content.t;
    default:
        return v2xasn::T_Ieee1609Dot2Content_unsecuredData;
    }
}

Result StandardPreprocessor::secureDataPreprocessing(const std::any& data, std::uint64_t, bool, std::uint32_t psid)
{
    KOVRA_LOG_TRACE("secureDataPreprocessing");
    Result result;
    const v2xasn::ASN1T_Ieee1609Dot2Data* message = nullptr;
    // The pointer form of any_cast gives null on a type mismatch instead of throwing. The type
    // must match exactly: an any holding a pointer to const data is refused, and a stored null
    // pointer ends in the same INVALID_INPUT.
    if (const auto* p = std::any_cast<v2xasn::ASN1T_Ieee1609Dot2Data*>(&data))
        message = *p;
    if (message == nullptr) {
        KOVRA_LOG_DEBUG("Unsupported data type");
        result.resultCode = Code::INVALID_INPUT;
        return result;
    }
    result.contentType = checkContentType(message);
    if (result.contentType != v2xasn::T_Ieee1609Dot2Content_signedData || message->content.u.signedData == nullptr) {
        KOVRA_LOG_TRACE("It is not SignedData");
        return result;
    }
    const auto& signedData = *message->content.u.signedData;
    const auto& header = signedData.tbsData.headerInfo;
    // The result reports the PSID from the header, while the SSP lookup further down uses the psid
    // argument; the two are not compared here.
    result.psid = static_cast<std::uint32_t>(header.psid);
    // Optional header fields are read only if their presence bit is set; otherwise Result keeps
    // its initial value.
    if (header.m.generationTimePresent)
        result.generationTime = header.generationTime;
    if (header.m.expiryTimePresent)
        result.expiryTime = header.expiryTime;
    if (header.m.generationLocationPresent)
        result.generationLocation = {header.generationLocation.latitude, header.generationLocation.longitude,
                                     header.generationLocation.elevation};
    KOVRA_LOG_TRACE("generation_time : {}/{}", time64ToHuman(result.generationTime), result.generationTime);
    KOVRA_LOG_TRACE("expiration_time : {}/{}", time64ToHuman(result.expiryTime), result.expiryTime);
    KOVRA_LOG_TRACE("psid : {}", psid);

    switch (signedData.signer.t) {
    case v2xasn::T_SignerIdentifier_certificate:
        return processSignerTypeCertificate(*message, result, psid);
    // A self-signed message names no certificate, so signerId and ssp stay as they were.
    case v2xasn::T_SignerIdentifier_self:
        return result;
    case v2xasn::T_SignerIdentifier_digest:
        if (signedData.signer.u.digest == nullptr) {
            result.resultCode = Code::INVALID_INPUT;
            return result;
        }
        // A digest is eight bytes, which fit the 64-bit integer that the store uses as its key.
        result.signerId = v2x_base::convertHashedId8ToInt(OctStr(signedData.signer.u.digest->data, 8));
        return processSignerTypeDigest(result, psid);
    default:
        result.resultCode = Code::INVALID_INPUT;
        return result;
    }
}

Result& StandardPreprocessor::processSignerTypeDigest(Result& result, std::uint32_t psid)
{
    KOVRA_LOG_TRACE("processSignerTypeDigest");
    const auto found = m_ssme.getCertificateInfo(result.signerId);
    if (found.resultCode == GetCertificateInfo::ResultCode::CertificateNotFound || found.certificateInfos.empty()) {
        KOVRA_LOG_ERROR("CertificateNotFound");
        result.resultCode = Code::UNKNOWN_CERTIFICATE;
        return result;
    }
    // The entry's status is not read here: a certificate that is found yields its SSP whether or
    // not it has been verified.
    const auto& certificate = found.certificateInfos.back().decodedCertificate;
    if (!certificate)
        throw std::logic_error("Holding data is null!");
    return takeSsp(result, *certificate, psid);
}

Result& StandardPreprocessor::processSignerTypeCertificate(const v2xasn::ASN1T_Ieee1609Dot2Data& data, Result& result,
                                                           std::uint32_t psid)
{
    KOVRA_LOG_TRACE("processSignerTypeCertificate");
    // signedData is not tested again, because secureDataPreprocessing returns earlier when it is
    // null.
    const auto* sequence = data.content.u.signedData->signer.u.certificate;
    if (sequence == nullptr || sequence->n == 0 || sequence->elem == nullptr) {
        result.resultCode = Code::INVALID_INPUT;
        return result;
    }
    // Each certificate enters the store by its encoding: one that shares a stored certificate's key
    // but differs in content is another certificate, and the SSP below is the one verified later.
    for (std::uint32_t i = 0; i < sequence->n; ++i) {
        // Zero marks failure. It remains if encoding or adding throws, and addCertificate may also
        // return it, so the one test below handles both cases. If the third certificate fails, the
        // first two are already in the store and signerId is already set, but the result says
        // INVALID_INPUT.
        std::uint64_t id = 0;
        try {
            id = m_ssme.addCertificate(v2x_base::encodeCertificate(sequence->elem[i]), false, false);
        } catch (const std::exception& e) {
            KOVRA_LOG_DEBUG("Carried certificate does not encode: {}", e.what());
        }
        if (id == 0) {
            KOVRA_LOG_ERROR("SSME-AddCertificate Fail");
            result.resultCode = Code::INVALID_INPUT;
            return result;
        }
        // The first certificate in the sequence is the signer's; the others only enter the store.
        if (i == 0)
            result.signerId = id;
    }
    return takeSsp(result, sequence->elem[0], psid);
}

}  // namespace kovra
