// Signing: the station's own crypto material for the PSID, or a certificate and key the caller
// hands in for one call; unsecured wrapping when the profile or the caller asks for no signature.
#include <exception>

#include "cryptofunction/crypto_exception.h"
#include "ee_cmh_manager/ee_cmh_manager.h"
#include "kovrav2x/result_codes.h"
#include "kovrav2x/secure_message.h"
#include "kovrav2x/security_services_pimpl.h"
#include "quern/exception.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "sds/secure_data_service.h"
#include "ssme/station_security_management_entity.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra {

namespace {

constexpr std::uint8_t kProtocolVersion = 3;

// The payload as unsecured data: protocol version 3, content unsecuredData. A codec of the call's
// own, so no lock is shared with anything else.
OctStr wrapUnsecured(const OctStr& payload)
{
    asn::AsnCodec codec;
    v2xasn::ASN1T_Ieee1609Dot2Data message{};
    v2xasn::ASN1T_Opaque octets{};
    octets.numocts = payload.size();
    octets.data = payload.data();
    message.protocolVersion = kProtocolVersion;
    message.content.t = v2xasn::T_Ieee1609Dot2Content_unsecuredData;
    message.content.u.unsecuredData = &octets;
    return codec.encodeGrowing<v2xasn::ASN1C_Ieee1609Dot2Data>(message);
}

struct SignerChoice {
    SignerIdentifierType type = SignerIdentifierType::DIGEST;
    bool newInclusion = false;  // the certificate goes in by the inter-certificate rule
    std::uint64_t now = 0;
};

// AUTO: the certificate when the profile's minimum inter-certificate time has passed since its last
// inclusion for the PSID, else the digest.
SignerChoice autoSigner(const EeCmhManager& ee, std::uint32_t psid, const Profile& profile)
{
    const std::uint64_t last = ee.getLastTimeCertificateIncluded(psid);
    const std::uint64_t now = getTime64();
    const std::uint32_t interval = profile.sending.simpleSignerIdentifierPolicy.minimumInterCertTime * 1000u;
    if (last + interval < now)
        return {SignerIdentifierType::CERTIFICATE, true, now};
    return {SignerIdentifierType::DIGEST, false, now};
}

SignData::CountryInspectionType inspectionOf(const config::SecurityServicesConfig& config)
{
    return static_cast<SignData::CountryInspectionType>(config.countryInspectionType);
}

// The message to the caller: whether it took it.
bool handOver(const TakeSigned& take, const OctStr& message)
{
    return !take || take(message);
}

// Signs with the handle; only a message that went out with the certificate counts as an inclusion:
// one the caller took.
void signWith(SecureDataService& sds, EeCmhManager& ee, const config::SecurityServicesConfig& config,
              const std::string& countryTable, std::uint32_t cmh, std::uint32_t psid, const OctStr& payload,
              const SignerChoice& signer, const Profile& profile, const TakeSigned& take, SignResult& out)
{
    const std::uint64_t expiry = getTime64() + std::uint64_t{profile.sending.signedSPDULifetime} * 1000000u;
    const SignData::Confirm confirm =
        sds.signData(cmh, payload, DataType::RAW_DATA, OctStr(), psid, expiry, signer.type, false, 0, profile,
                     countryTable, inspectionOf(config), config.signatureOptions.locationValidity);
    out.resultCode = convertSignToResultCode(confirm.resultCode);
    if (out.resultCode != 0)
        return;
    out.data = confirm.signedData;
    if (handOver(take, out.data) && signer.newInclusion)
        ee.setLastTimeCertificateIncluded(psid, signer.now);
}

}  // namespace

std::string SecurityServicesPimpl::lifecycleStateName()
{
    return m_lifecycle != nullptr ? lcm::convertLcmStateToString(m_lifecycle->getCurrentState())
                                  : std::string("no lifecycle manager");
}

SignResult SecurityServicesPimpl::sign(std::uint32_t psid, const OctStr& payload, SenderType sender,
                                       const TakeSigned& take)
{
    KOVRA_LOG_ENTRY();
    SignResult out;
    if (!inService()) {
        KOVRA_LOG_CRITICAL("No certificate to sign. Make sure you have downloaded certificates to this device. "
                           "Current state: {}",
                           lifecycleStateName());
        out.resultCode = 3004;
        return out;
    }
    try {
        KOVRA_LOG_DEBUG("psid({}), rawPayload({}), senderType({})", psid, payload, static_cast<std::uint32_t>(sender));
        if (!m_profileCache.hasPsid(psid)) {
            KOVRA_LOG_ERROR("An incorrect PSID was received during sign. Entered PSID: {}", psid);
            out.resultCode = 3021;
            return out;
        }
        const Profile& profile = m_profileCache.getProfileByPsid(psid);
        if (sender == SenderType::UNSECURED || !profile.sending.signData) {
            out.data = wrapUnsecured(payload);
            KOVRA_LOG_DEBUG("SignRet: {}  (UnsecuredData)", out.data);
            handOver(take, out.data);
            return out;
        }
        SignerChoice signer;
        if (sender == SenderType::CERTIFICATE)
            signer.type = SignerIdentifierType::CERTIFICATE;
        else if (sender == SenderType::AUTO)
            signer = autoSigner(*m_eeCmhManager, psid, profile);

        std::uint32_t cmh = 0;
        try {
            cmh = m_eeCmhManager->getCmh(psid, profile.sending.signedSPDULifetime);
        } catch (const SecurityServiceException& e) {
            out.resultCode = convertSignToResultCode(e);
            const auto name = SignData::convertResultCodeToString(
                static_cast<SignData::ResultCode>(out.resultCode == 0 ? 0 : out.resultCode - 2999));
            KOVRA_LOG_DEBUG("Failed to get cmh from psid({}) during signData., Reason:{}", psid, name);
            return out;
        } catch (const std::exception&) {
            const std::uint32_t lastUpdate = m_lifecycle != nullptr ? m_lifecycle->lastCertificateRetrievalTime() : 0;
            const std::uint32_t now = getTime32();
            KOVRA_LOG_DEBUG("Failed to get cmh from psid({}) during signData. CurrentTime: {} / Last updated AC time: {}",
                            psid, time32ToHuman(now), time32ToHuman(lastUpdate));
            out.resultCode = lastUpdate > now ? 3016 : 3017;
            return out;
        }
        signWith(*m_sds, *m_eeCmhManager, *m_config, m_countryTable, cmh, psid, payload, signer, profile, take, out);
    } catch (const SysException& e) {
        KOVRA_LOG_ERROR("Invalid Encoding: {}", e.what());
        out = SignResult{};
        out.resultCode = 3015;
    } catch (const CryptoException& e) {
        KOVRA_LOG_ERROR("Cryptographic Error: {}", e.what());
        out = SignResult{};
        out.resultCode = 9100;
        out.hwSdkResult = convertCryptoExceptionToHwSdkResult(e);
    } catch (...) {
        out = SignResult{};
        out.resultCode = 3000;
    }
    return out;
}

SignResult SecurityServicesPimpl::sign(std::uint32_t psid, const OctStr& payload, const OctStr& certificate,
                                       const OctStr& privateKey, SenderType sender, const TakeSigned& take)
{
    KOVRA_LOG_ENTRY();
    SignResult out;
    std::uint32_t cmh = 0;
    std::vector<std::uint32_t> made;
    // The caller's certificate and key serve this call only: the handle lives in memory and goes
    // with its key; the certificate goes with it when this call brought it into the store and no
    // other call has taken it since.
    try {
        cmh = m_sds->cmhNewInMemory();
        made.push_back(cmh);
        // The certificate must chain to a trust anchor; a refusal shows in signData's answer.
        if (!m_sds->cmhStoreCertificateAndKey(cmh, certificate, privateKey, true))
            KOVRA_LOG_ERROR("The given certificate and key cannot be used for signing.");
        KOVRA_LOG_DEBUG("psid({}), rawPayload({}), senderType({})", psid, payload, static_cast<std::uint32_t>(sender));
        if (!m_profileCache.hasPsid(psid)) {
            KOVRA_LOG_ERROR("An incorrect PSID was received during sign. Entered PSID: {}", psid);
            out.resultCode = 3021;
        } else {
            const Profile& profile = m_profileCache.getProfileByPsid(psid);
            SignerChoice signer;
            bool supported = true;
            if (sender == SenderType::CERTIFICATE)
                signer.type = SignerIdentifierType::CERTIFICATE;
            else if (sender == SenderType::DIGEST)
                signer.type = SignerIdentifierType::DIGEST;
            else if (sender == SenderType::AUTO)
                signer = autoSigner(*m_eeCmhManager, psid, profile);
            else
                supported = false;
            if (!supported) {
                KOVRA_LOG_ERROR("UNSUPPORTED_CRITICAL_INFORMATION_FIELD - Unsupported content type.");
                out.resultCode = 3010;
            } else {
                signWith(*m_sds, *m_eeCmhManager, *m_config, m_countryTable, cmh, psid, payload, signer, profile, take,
                         out);
            }
        }
    } catch (const SysException& e) {
        out = SignResult{};
        if (keyDatabaseClosed("Sign_CertAndKey")) {
            out.resultCode = kKeyDatabaseClosed;
        } else {
            KOVRA_LOG_ERROR("Invalid Encoding: {}", e.what());
            out.resultCode = 3015;
        }
    } catch (...) {
        out = SignResult{};
        out.resultCode = 3000;
    }
    discardCallMaterial(made);
    return out;
}

}  // namespace kovra
