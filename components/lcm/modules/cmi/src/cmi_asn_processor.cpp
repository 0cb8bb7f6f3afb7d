/*
 * Builds the station's certificate request for the SCMS and reads what comes back: the trust list,
 * the RA's acknowledgement, zipped certificate batches and the composite CRL. Encoding and
 * decoding share one codec and one allocator, so the methods that use them take the mutex first
 * and release the decoded trees through a guard when they return. A signed answer passes when its
 * signer, or the signer's issuer, is among the trust-list ids the repository holds, so a trust
 * list has to be installed before such answers are accepted. Batch handling holds no lock of its
 * own and calls the locking methods one after another for each archive entry.
 */
#include "cmi/cmi_asn_processor.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <optional>
#include <unordered_map>

#include "cert_util/cert_util.h"
#include "cryptofunction/crypto_function.h"
#include "cryptofunction/verification_result_code.h"
#include "quern/logger.h"
#include "quern/string_util.h"
#include "quern/time_util.h"
#include "quern/zip_manager.h"
#include "repository/lcm_repository.h"
#include "ssme/certificate_info.h"
#include "ssme/station_security_management_entity.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xasn/ydt3957.h"
#include "v2xbase/asn/asn_util.h"
#include "v2xbase/asn/free_all_guard.h"
#include "v2xbase/region_cn/asn_convert_cn.h"
#include "v2xbase/v2xbase.h"

namespace kovra::lcm {

namespace ydt = v2xasn_ydt3957;
namespace ieee = v2xasn;
using asn::FreeAllGuard;

namespace {

// Written into the outgoing request and demanded of an incoming trust list, which is refused under
// a different version.
constexpr std::uint8_t kV2XSecDataVersion = 3;
constexpr std::uint8_t kScmsPduVersion = 1;
constexpr std::uint32_t kChainLength = 8;
// SecurityMgmtAid: the AID under which the RA and the ACA sign their answers.
constexpr std::uint32_t kSecurityMgmtAid = 3627;
// Kinds of certificate a trust list installs (everything but the station's own end entities).
constexpr DownloadedCertType kTrustListTypes[] = {DownloadedCertType::ELECTOR, DownloadedCertType::RCA,
                                                  DownloadedCertType::ECA,     DownloadedCertType::RA,
                                                  DownloadedCertType::CA,      static_cast<DownloadedCertType>(8)};

OctStr octetsOf(const asn1rt::ASN1TDynOctStr& value) { return OctStr(value.data, value.numocts); }

template <unsigned N>
OctStr octetsOf(const asn1rt::ASN1TFixedOctStr<N>& value)
{
    return OctStr(value.data, value.numocts);
}

// Whether a trust-list certificate of this kind issues the SCMS authorities. An ECA issues
// stations' enrolment certificates and an elector endorses roots; 8 is the kind of a name
// selectCertType does not know, a CA as far as the list goes.
bool issuesAuthorities(DownloadedCertType type)
{
    // The test excludes rather than lists, so a kind added to kTrustListTypes counts as an issuer
    // of authorities until it is named here.
    return type != DownloadedCertType::ECA && type != DownloadedCertType::ELECTOR;
}

std::string scmsRoleName(OSUINT32 choice)
{
    // The order must follow the ScmsSsp alternatives from root to ee, because the name is picked
    // by the distance from T_ScmsSsp_root: root takes index 0, ma index 1. An alternative inserted
    // in the schema needs its name at the same place here.
    static constexpr const char* names[] = {"root", "ma", "pg", "ica", "eca", "cra", "dcm", "aca", "la", "ra", "ee"};
    if (choice >= ydt::T_ScmsSsp_root && choice <= ydt::T_ScmsSsp_ee)
        return names[choice - ydt::T_ScmsSsp_root];
    // A choice outside the table becomes text with its number, so the refusal messages can show it
    // without reading past the array.
    return fmt::format("unknown ({})", choice);
}

// The role (a ScmsSsp alternative) that the certificate's opaque SSP for the security management
// AID names, or nothing with the reason in `why`. The SSP is decoded on the processor's codec.
std::optional<OSUINT32> scmsRole(const ieee::ASN1T_CertificateBase& certificate, asn::AsnCodec& codec, std::string& why)
{
    const ieee::ASN1T_ToBeSignedCertificate& tbs = certificate.toBeSigned;
    const ieee::ASN1T_PsidSsp* permission = nullptr;
    // The search stops at the first entry for the AID; a later entry for the same AID has no
    // influence. The presence bit stands in the loop condition so that the optional list is not
    // read when the certificate leaves it out.
    for (OSUINT32 k = 0; tbs.m.appPermissionsPresent && k < tbs.appPermissions.n && permission == nullptr; ++k) {
        if (tbs.appPermissions.elem[k].psid == kSecurityMgmtAid)
            permission = &tbs.appPermissions.elem[k];
    }
    if (permission == nullptr) {
        why = fmt::format("it has no permission for AID {}", kSecurityMgmtAid);
        return std::nullopt;
    }
    // The presence bit, the choice and the pointer are tested in this order because each one makes
    // the next meaningful. An SSP given as another alternative, such as a bitmap, is treated like
    // a missing one.
    if (!permission->m.sspPresent || permission->ssp.t != ieee::T_ServiceSpecificPermissions_opaque ||
        permission->ssp.u.opaque == nullptr) {
        why = fmt::format("its permission for AID {} carries no opaque SSP", kSecurityMgmtAid);
        return std::nullopt;
    }
    try {
        // Only the tag of the choice leaves this function, by value, so the result stays usable
        // after the caller's guard has released the decoded SSP.
        return codec.decode<ydt::ASN1C_ScmsSsp, ydt::ASN1T_ScmsSsp>(octetsOf(*permission->ssp.u.opaque)).t;
    } catch (const std::exception& e) {
        why = fmt::format("its SSP for AID {} is no ScmsSsp ({})", kSecurityMgmtAid, e.what());
        return std::nullopt;
    }
}

// Why the certificate may not sign an SCMS answer of the given role (a ScmsSsp alternative), or
// empty when its permission for the security management AID names that role.
std::string roleRefusal(const ieee::ASN1T_CertificateBase& certificate, OSUINT32 role, asn::AsnCodec& codec)
{
    const std::string wanted = scmsRoleName(role);
    // a station's certificate: an authority asks no certificates of the SCMS
    if (certificate.toBeSigned.m.certRequestPermissionsPresent)
        return fmt::format("it holds certificate request permissions; the role {} is missing", wanted);
    // scmsRole fills this text when it returns nothing; it is read in that case alone.
    std::string why;
    const std::optional<OSUINT32> named = scmsRole(certificate, codec, why);
    if (!named)
        return fmt::format("{}; the role {} is missing", why, wanted);
    if (*named != role)
        return fmt::format("its SSP names the role {}, not {}", scmsRoleName(*named), wanted);
    return {};
}

// The name a certificate carries as its identifier, or empty.
std::string certificateName(const ieee::ASN1T_CertificateBase& certificate)
{
    const ieee::ASN1T_CertificateId& id = certificate.toBeSigned.id;
    // The name is a pointer to a character pointer, and both levels are tested, since building a
    // std::string from a null pointer is undefined.
    if (id.t != ieee::T_CertificateId_name || id.u.name == nullptr || *id.u.name == nullptr)
        return {};
    return *id.u.name;
}

// Whether a CA's name calls it a pseudonym or authorisation CA: "pca" or "aca" as a word of it,
// case ignored. Words are runs of ASCII letters, so "PCA", "sm2-pca", "pca2" and "pca.example.cn"
// do, while a longer word that merely holds the letters ("Macau") does not. Asked only of a CA
// whose certificate states neither an SCMS role nor issue permissions.
bool namedEndEntityCa(const std::string& name)
{
    std::string word;
    // The added '.' closes the last word. For "sm2-pca" the loop sees "sm" end at '2', an empty
    // word at '-', and "pca" at the added '.'; without it the loop would finish with "pca"
    // collected but not compared.
    for (const char c : to_lower(name) + '.') {
        if (c >= 'a' && c <= 'z') {
            word += c;
            continue;
        }
        if (word == "pca" || word == "aca")
            return true;
        word.clear();
    }
    return false;
}

// Whether a group's subject permissions name the PSID in an explicit range.
bool namesPsid(const ieee::ASN1T_PsidGroupPermissions& group, std::uint64_t psid)
{
    // A group that covers all PSIDs returns false here, since it names none; issuesCas looks at
    // such groups separately.
    if (group.subjectPermissions.t != ieee::T_SubjectPermissions_explicit || group.subjectPermissions.u.explicit_ == nullptr)
        return false;
    const ieee::ASN1T_SequenceOfPsidSspRange& ranges = *group.subjectPermissions.u.explicit_;
    for (OSUINT32 k = 0; k < ranges.n; ++k) {
        if (ranges.elem[k].psid == psid)
            return true;
    }
    return false;
}

// Whether a certificate's issue permissions let it issue CA certificates for the security
// management AID: a group that covers the AID allows a chain longer than one below it (an end
// entity alone is a chain of one). The groups that name the AID cover it, else those for all
// PSIDs, as the chain check takes them; a group for other PSIDs says nothing of the SCMS.
// Nothing when the certificate states no issue permissions.
std::optional<bool> issuesCas(const ieee::ASN1T_CertificateBase& certificate)
{
    const ieee::ASN1T_ToBeSignedCertificate& tbs = certificate.toBeSigned;
    if (!tbs.m.certIssuePermissionsPresent)
        return std::nullopt;
    const ieee::ASN1T_SequenceOfPsidGroupPermissions& groups = tbs.certIssuePermissions;
    // The first pass settles whether a group names the AID, because that changes which groups
    // count in the second. With an "all" group of minimum length 2 and an explicit group for the
    // AID of minimum 1 and range 0, the "all" group is passed over and the answer is false.
    bool named = false;
    for (OSUINT32 k = 0; k < groups.n && !named; ++k)
        named = namesPsid(groups.elem[k], kSecurityMgmtAid);
    for (OSUINT32 k = 0; k < groups.n; ++k) {
        const ieee::ASN1T_PsidGroupPermissions& group = groups.elem[k];
        const bool covers = named ? namesPsid(group, kSecurityMgmtAid)
                                  : group.subjectPermissions.t == ieee::T_SubjectPermissions_all;
        if (!covers)
            continue;
        // The sum is formed in 128 bits so that large encoded lengths cannot overflow it. Minimum
        // 1 with range 0 gives 1, an end entity and nothing more; minimum 1 with range 1 gives 2
        // and allows a CA below. A range of -1 means no upper limit in IEEE 1609.2 and is tested
        // by itself, as the sum 1 + -1 = 0 would read as too short.
        const __int128 longest = static_cast<__int128>(group.minChainLength) + group.chainLengthRange;
        if (group.chainLengthRange == -1 || longest > 1)
            return true;
    }
    // Permissions are stated but none reaches a CA for this AID. This differs from the empty
    // result above, on which the caller falls back to the certificate's name.
    return false;
}

std::string verifyCertificateName(std::uint32_t code)
{
    return VerifyCertificate::convertResultCodeToString(static_cast<VerifyCertificate::ResultCode>(code));
}

std::string verificationName(std::uint32_t code)
{
    return sec_params::SignedDataVerification::Confirm::convertResultCodeToString(code);
}

CtlParseResult ctlFailure()
{
    // A trust list that fails as a whole is reported under the CA kind with no ids, so a caller
    // finds the failure in that entry whatever kinds the list held.
    CtlParseResult out;
    out[DownloadedCertType::CA].code = LcmResultCode::VERIFICATION_FAILED;
    return out;
}

OctParseResult codeOnly(LcmResultCode code)
{
    OctParseResult out;
    out.code = code;
    return out;
}

// Upper-case hexadecimal without prefix or padding: 10 becomes "A" and 300 becomes "12C". Archive
// entry names are put together from two of these.
std::string upperHexName(std::uint32_t value) { return fmt::format("{:X}", value); }

// The three known alternatives carry the same type, so the caller can verify them in one way. Null
// stands for an unknown alternative as well as for a known one whose pointer is not set.
const ydt::ASN1T_V2XSecData* acaAlternative(const ydt::ASN1T_AcaResponse& response)
{
    switch (response.t) {
    case ydt::T_AcaResponse_plain: return response.u.plain;
    case ydt::T_AcaResponse_private: return response.u.private_;
    case ydt::T_AcaResponse_cubk: return response.u.cubk;
    default: return nullptr;
    }
}

}  // namespace

// Members are initialised in the order of their declaration, not in the order of this list, so
// allocator has to be declared ahead of codec, which receives it here.
CmiAsnProcessor::CmiAsnProcessor(LcmRepository& repository, config::LcmConfig& config, CmiEndEntity& endEntity,
                                 CmiSecureData& secureData, StationSecurityManagementEntity& ssme)
    : repository(repository),
      config(config),
      endEntity(endEntity),
      secureData(secureData),
      ssme(ssme),
      codec(allocator, asn::Codec::OER)
{
}

CmiAsnProcessor::~CmiAsnProcessor() = default;

std::size_t CmiAsnProcessor::encodeBufferSize()
{
    // parseCrlResponse may enlarge the buffer for the length of one call. Waiting for the mutex
    // means the size reported is the one between calls, not that temporary one.
    std::lock_guard<std::mutex> lock(mutex);
    return codec.bufferSize();
}

OctStr CmiAsnProcessor::generateEnrollmentCsr(const std::string&)
{
    KOVRA_LOG_ENTRY();
    return OctStr();
}

OctStr CmiAsnProcessor::generateAuthCertDownload(const CertInfo&, const CertInfo&, const OctStr&, std::uint16_t)
{
    KOVRA_LOG_ENTRY();
    return OctStr();
}

OctParseResult CmiAsnProcessor::parseCertFromEcaResponse(const OctStr&)
{
    KOVRA_LOG_ENTRY();
    return OctParseResult{};
}

OctParseResult CmiAsnProcessor::extractCertFromAcaResponse(const OctStr&, std::uint32_t, std::uint32_t)
{
    KOVRA_LOG_ENTRY();
    return OctParseResult{};
}

// Builds the request from the inside out: the certificate request goes into an EE-RA PDU, that
// into an ScmsPdu, and the encoded ScmsPdu becomes the unsecured payload of a V2XSecData, which is
// encoded in turn. An empty string is returned for a refused provision type, for a request already
// made and for a failure alike, so the caller can tell them apart by the log alone. The
// certificate type and both CertInfo arguments have no influence.
OctStr CmiAsnProcessor::generateAuthCertProvisioning(EeCertType, ProvisionType provision, const CertInfo&,
                                                     const CertInfo&)
{
    if (provision != ProvisionType::PLAIN) {
        KOVRA_LOG_WARN("ProvisionType is not a PLAIN");
        return OctStr();
    }
    if (repository.isCertRequested()) {
        KOVRA_LOG_WARN("Authorization certificate is already been requested. Skipped...");
        return OctStr();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The request tree below is made of nodes from the allocator that point at each other. The
    // guard releases them on every way out, after the encoded copy for the caller has been
    // produced.
    FreeAllGuard guard(allocator);
    try {
        const std::uint32_t now = getTime32();
        // Going to the i-value and back drops the position inside the period, so requests made
        // within the same period carry the same validity start.
        const std::uint32_t periodStart = iValueToTime32(time32ToIvalue(now));
        const auto signKey = endEntity.getCaterpillarCmhFromDb(CaterpillarKeyType::SIGNING, true);
        const auto encKey = endEntity.getCaterpillarCmhFromDb(CaterpillarKeyType::ENCRYPTION, false);
        // Both public points are needed: the signing point becomes the verification key in
        // tbsCert, the encryption point goes into the butterfly parameters. The check comes before
        // the tree is built, so a missing key costs no encoding.
        if (signKey.second.point.empty() || encKey.second.point.empty()) {
            KOVRA_LOG_DEBUG("Generating public key for pseudonym certificate has failed. Check whether cryptofunction "
                            "is initialized properly.");
            return OctStr();
        }
        const OctStr signExpansion = endEntity.getExpansionKeyFromDb(CaterpillarKeyType::SIGNING);
        const OctStr encExpansion = endEntity.getExpansionKeyFromDb(CaterpillarKeyType::ENCRYPTION);

        auto& request = allocator.allocate<ydt::ASN1T_EeRaCertRequest>();
        request.version = 1;
        request.generationTime = now;
        request.type = ydt::CertificateType::explicit_;
        ydt::ASN1T_ToBeSignedCertificate& tbs = request.tbsCert;
        tbs.id.t = ydt::T_CertificateId_none;
        tbs.cracaId = asn::convertOctStrToOsOctet<ydt::ASN1T_HashedId3>(OctStr(OctStr::bytes_type(3, 0)));
        tbs.crlSeries = 0;
        tbs.validityPeriod.start = periodStart;
        tbs.validityPeriod.duration.t = ydt::T_Duration_hours;
        // 169 hours is 7 * 24 + 1, one hour more than seven days from periodStart.
        tbs.validityPeriod.duration.u.hours = 169;
        tbs.m.appPermissionsPresent = 1;
        tbs.appPermissions.n = 2;
        // One block is requested for both entries, so the factor 2 here, the count n and the
        // indexes written below have to change together.
        tbs.appPermissions.elem = &allocator.allocate<ydt::ASN1T_AidSsp>(2 * sizeof(ydt::ASN1T_AidSsp));
        tbs.appPermissions.elem[0].aid = 111;
        tbs.appPermissions.elem[1].aid = 112;
        auto& verificationKey = allocator.allocate<ydt::ASN1T_PublicVerificationKey>();
        verificationKey.t = ydt::T_PublicVerificationKey_ecsigSm2;
        verificationKey.u.ecsigSm2 = &allocator.allocate<ydt::ASN1T_EccP256CurvePoint>();
        v2x_base::region_cn::setEccCurvePoint(allocator, *verificationKey.u.ecsigSm2, signKey.second);
        // With a choice, the tag and the matching union member must be set as a pair, since the
        // encoder follows the tag to decide which member to read. The same holds for the choices
        // filled in further down.
        tbs.verifyKeyIndicator.t = ydt::T_VerificationKeyIndicator_verificationKey;
        tbs.verifyKeyIndicator.u.verificationKey = &verificationKey;

        // The signing key itself travels in tbsCert above; its expansion key, the encryption key
        // and the encryption expansion key travel here.
        auto& original = allocator.allocate<ydt::ASN1T_ButterflyParamsOriginal>();
        original.signingExpansion.t = ydt::T_ButterflyExpansion_sm4;
        original.signingExpansion.u.sm4 = &allocator.allocate<ydt::ASN1T_ButterflyExpansion_sm4>();
        *original.signingExpansion.u.sm4 = asn::convertOctStrToOsOctet<ydt::ASN1T_ButterflyExpansion_sm4>(signExpansion);
        original.encryptionKey.supportedSymmAlg = ydt::SymmAlgorithm::sm4Ccm;
        original.encryptionKey.publicKey.t = ydt::T_BasePublicEncryptionKey_ecencSm2;
        original.encryptionKey.publicKey.u.ecencSm2 = &allocator.allocate<ydt::ASN1T_EccP256CurvePoint>();
        v2x_base::region_cn::setEccCurvePoint(allocator, *original.encryptionKey.publicKey.u.ecencSm2, encKey.second);
        original.encryptionExpansion.t = ydt::T_ButterflyExpansion_sm4;
        original.encryptionExpansion.u.sm4 = &allocator.allocate<ydt::ASN1T_ButterflyExpansion_sm4>();
        *original.encryptionExpansion.u.sm4 = asn::convertOctStrToOsOctet<ydt::ASN1T_ButterflyExpansion_sm4>(encExpansion);
        // The field is optional: without this bit the encoder leaves the parameters out, even
        // though they are filled in.
        request.m.additionalParamsPresent = 1;
        request.additionalParams.t = ydt::T_AdditionalParams_original;
        request.additionalParams.u.original = &original;

        auto& eeRa = allocator.allocate<ydt::ASN1T_EeRaInterfacePdu>();
        eeRa.t = ydt::T_EeRaInterfacePdu_eeRaCertRequest;
        eeRa.u.eeRaCertRequest = &request;
        auto& pdu = allocator.allocate<ydt::ASN1T_ScmsPdu>();
        pdu.version = kScmsPduVersion;
        pdu.content.t = ydt::T_ScmsPdu_content_ee_ra;
        pdu.content.u.ee_ra = &eeRa;
        // The inner PDU has to be a finished byte string first, because the envelope carries its
        // content as opaque octets and not as a nested structure.
        const OctStr pduOer = codec.encode<ydt::ASN1C_ScmsPdu_Scoped>(pdu);

        auto& spdu = allocator.allocate<ydt::ASN1T_V2XSecData>();
        spdu.protocolVersion = kV2XSecDataVersion;
        spdu.content.t = ydt::T_V2XSecContent_unsecuredData;
        auto& unsecured = allocator.allocate<ydt::ASN1T_Opaque>();
        unsecured = asn::convertOctStrToDynOctStr(allocator, pduOer);
        spdu.content.u.unsecuredData = &unsecured;
        return codec.encode<ydt::ASN1C_EeRaCertRequestPlainSpdu>(spdu);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to generate pseudonym certificate request spdu! Reason: {}", e.what());
        return OctStr();
    }
}

// The flag decides whether parseCtlLocked may install a self-issued certificate that the station
// does not know yet, so it has to be set before parseCtl is called. Parsing does not reset it: it
// holds for later lists until it is set again.
void CmiAsnProcessor::setCtlAuthenticated(bool authenticated) { ctlAuthenticated = authenticated; }

// Has three kinds of result. An empty map means the list is the one already installed, a map with
// a failure code under CA means it was refused or could not be stored, and otherwise the entries
// hold the ids that verified, by kind.
CtlParseResult CmiAsnProcessor::parseCtl(CmiStage stage, const OctStr& response)
{
    if (stage != CmiStage::UPDATE_CTL) {
        KOVRA_LOG_WARN("Not supported ctl type to parse OER. Given type: {}", static_cast<std::uint32_t>(stage));
        return ctlFailure();
    }
    // Locals are destroyed in reverse order: first the holds go, then the decoded trees, and the
    // mutex last. Moving the lock below the guard would release the allocator's memory while
    // another call could already be using it.
    std::lock_guard<std::mutex> lock(mutex);
    FreeAllGuard guard(allocator);
    // The list's certificates are held in the store while it is checked, and kept in one write
    // once it verifies: a list that fails leaves what it brought in to go with the holds, and never
    // takes away a certificate that another call stored meanwhile.
    HeldCertificates held(ssme);
    try {
        // The hash covers the response as received, so a repeated list is recognised before it is
        // decoded. recordCtl stores this hash together with the ids, which keeps a list that
        // failed from being skipped here the next time.
        const OctStr hash = getCrypto()->hash(HashName::SHA256, response);
        if (hash == repository.getCtlHash()) {
            KOVRA_LOG_DEBUG("Already exist ctl, skip parse ctl");
            return {};
        }
        return parseCtlLocked(response, hash, held);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to parse CTL! Reason: {}", e.what());
        return ctlFailure();
    }
}

// Expects the caller to hold the mutex and to own the allocator guard. It works in two passes: the
// first sorts the certificates by kind and holds them in the store, the second verifies them. A
// certificate may therefore stand in the list ahead of its issuer, as the whole list is in place
// before the first chain is checked.
CtlParseResult CmiAsnProcessor::parseCtlLocked(const OctStr& response, const OctStr& hash, HeldCertificates& held)
{
    auto& spdu = codec.decode<ydt::ASN1C_CertificateChainSpdu, ydt::ASN1T_V2XSecData>(response);
    if (spdu.protocolVersion != kV2XSecDataVersion) {
        KOVRA_LOG_ERROR("Protocol version of CertificateChainSpdu is not 3! Inqure SCMS for the response.");
        return ctlFailure();
    }
    if (spdu.content.t != ydt::T_V2XSecContent_unsecuredData || spdu.content.u.unsecuredData == nullptr) {
        KOVRA_LOG_ERROR("Failed to pase CTL. Received SPDU has invalid type. Type should be T_V2XSecContent_unsecuredData");
        return ctlFailure();
    }
    // The envelope's payload is a byte string with its own encoding, so it takes a second decode.
    // Both trees live in the same allocator until parseCtl returns.
    auto& pdu = codec.decode<ydt::ASN1C_ScmsPdu, ydt::ASN1T_ScmsPdu>(octetsOf(*spdu.content.u.unsecuredData));
    if (pdu.content.t != ydt::T_ScmsPdu_content_cert || pdu.content.u.cert == nullptr) {
        KOVRA_LOG_ERROR("Failed to pase CTL. Received SPDU has invalid type. Type should be T_ScmsPdu_content_cert");
        return ctlFailure();
    }
    if (pdu.content.u.cert->t != ydt::T_CertManagementPdu_certificateChain ||
        pdu.content.u.cert->u.certificateChain == nullptr) {
        KOVRA_LOG_ERROR("Failed to pase CTL. Received SPDU has invalid type. Type should be "
                        "T_CertManagementPdu_certificateChain");
        return ctlFailure();
    }
    const ydt::ASN1T_CertificateChain_others& others = pdu.content.u.cert->u.certificateChain->others;

    CtlParseResult result;
    // Counts certificates that were turned away in either pass. It serves the log; the list's fate
    // depends on the verified count.
    std::uint32_t failed = 0;
    for (OSUINT32 k = 0; k < others.n; ++k) {
        ydt::ASN1T_CertificateBase& certificate = others.elem[k];
        // The store works on encoded certificates, while decoding the list gave structures, so
        // each entry is encoded again.
        const OctStr oer = codec.encode<ydt::ASN1C_Certificate>(certificate);
        // A certificate without a usable name stays a CA; with a name, selectCertType decides.
        DownloadedCertType type = DownloadedCertType::CA;
        if (certificate.toBeSigned.id.t == ydt::T_CertificateId_name && certificate.toBeSigned.id.u.name != nullptr && *certificate.toBeSigned.id.u.name != nullptr)
            type = cert_util::selectCertType(std::string(*certificate.toBeSigned.id.u.name));
        // Asked before this entry is installed or held, so that the answer tells what the station
        // had verified earlier and not what this step is about to add.
        const bool known = ssme.getCertificateInfo(CertIdType::CERTIFICATE, oer).resultCode ==
                           GetCertificateInfo::ResultCode::Verified;
        if (certificate.issuer.t == ydt::T_IssuerIdentifier_self) {
            // The trust list itself is not signed: a root it names is trusted only when this station
            // trusts it already (installed from a signed root list) or the list came authenticated.
            if (!known && !ctlAuthenticated) {
                KOVRA_LOG_WARN("Root certificate of an unauthenticated trust list is not trusted: {}", oer.hexlify());
                ++failed;
                continue;
            }
            if (!known) {
                if (ssme.addTrustAnchor(oer) != AddTrustAnchorResult::Stored) {
                    KOVRA_LOG_WARN("Add trustanchor has failed for next certificate: \n{}", oer.hexlify());
                    ++failed;
                    continue;
                }
            }
            // A self-issued certificate is filed as a root whatever its name suggested above.
            type = DownloadedCertType::RCA;
        }
        // Zero is the failure value of hold. One certificate that cannot be held is counted and
        // left out, and the rest of the list goes on.
        const std::uint64_t id = held.hold(oer);
        if (id == 0) {
            KOVRA_LOG_WARN("Failed to add CA certificate from CTL. OER: {}", oer.hexlify());
            ++failed;
            continue;
        }
        result[type].values.push_back(id);
    }

    std::uint32_t verified = 0;
    for (auto& [type, entry] : result) {
        std::vector<std::uint64_t> kept;
        for (std::uint64_t id : entry.values) {
            if (id == 0)
                continue;
            const auto info = ssme.getCertificateInfo(id);
            if (info.certificateInfos.empty())
                continue;
            const auto& found = info.certificateInfos.back();
            // Zero means the chain was verified. The check runs on the certificate as the store
            // returns it, not on the list's own bytes.
            const auto code = static_cast<std::uint32_t>(ssme.verifyCertificate(found.certificate, kChainLength, OctStr()));
            if (code == 0) {
                KOVRA_LOG_DEBUG("CA certificate from CTL was verified. certificate type: {}, Hashed ID: {}, Issuer ID: {}",
                                convertDownloadedCertTypeToString(type), found.hashedId8.hexlify(),
                                found.hashedIssuerId8.hexlify());
                ++verified;
                kept.push_back(id);
            } else {
                KOVRA_LOG_WARN("Failed to verify CA certificate from CTL. certificate type: {}, Hashed ID: {}, Issuer ID: "
                               "{}, Reason: {}",
                               convertDownloadedCertTypeToString(type), found.hashedId8.hexlify(),
                               found.hashedIssuerId8.hexlify(), verifyCertificateName(code));
                ++failed;
            }
        }
        // Replaces the held ids with those that verified. A kind whose certificates all failed
        // stays in the map with an empty list, and is passed to recordCtl that way.
        entry.values = std::move(kept);
    }
    // One verified certificate is enough for the list to go ahead: of five with two verified, two
    // ids are recorded and three are logged as failed. With none verified, nothing is recorded, so
    // the same list will be examined again.
    if (verified == 0) {
        KOVRA_LOG_ERROR("Failed to verify CTL. Verified cert. cnt: {}, Failed verification cnt: {}", verified, failed);
        result[DownloadedCertType::CA].values.clear();
        result[DownloadedCertType::CA].code = LcmResultCode::VERIFICATION_FAILED;
        return result;
    }
    held.keep(held.held());
    // The hash marks the list installed: written with the ids, or neither, so that a list whose
    // records failed is taken again.
    std::vector<std::pair<DownloadedCertType, std::vector<std::uint64_t>>> ids;
    for (const auto& [type, entry] : result)
        ids.emplace_back(type, entry.values);
    if (!repository.recordCtl(ids, hash)) {
        KOVRA_LOG_ERROR("The trust list's certificate ids cannot be stored.");
        CtlParseResult out;
        out[DownloadedCertType::CA].code = LcmResultCode::FAILURE;
        return out;
    }
    // Set after the ids and the hash are stored, so SUCCESS stands for a list that was recorded
    // and not merely verified.
    for (auto& [type, entry] : result)
        entry.code = LcmResultCode::SUCCESS;
    KOVRA_LOG_INFO("CTL verification completed. Verified cert. cnt: {}, Failed verification cnt: {}", verified, failed);
    return result;
}

// Applies its tests in turn and refuses at the first that fails: the PSID, the signature, a signer
// the store knows, the signer's role, and its place under the trust list. The caller must hold the
// mutex, because the shared codec is used here, and signedValue must be the decoded form of
// signedData, since the signature is checked on one and the signer read from the other.
bool CmiAsnProcessor::verifyScmsAnswer(const OctStr& signedData, const ieee::ASN1T_SignedData& signedValue,
                                       ScmsRole role)
{
    // Whoever holds a certificate for some PSID can sign under it, and stations may be given the
    // security management AID too: the role its SSP names and the signer's place under the trust
    // list make the answer the authority's; a place under the CA of end entities makes it none.
    const auto psid = static_cast<std::uint32_t>(signedValue.tbsData.headerInfo.psid);
    if (psid != kSecurityMgmtAid) {
        KOVRA_LOG_ERROR("SCMS answer signed for PSID {} instead of {}; refused.", psid, kSecurityMgmtAid);
        return false;
    }
    // Zero is the value for a good signature. The expected AID is passed along with the data.
    const std::uint32_t verification = secureData.preprocessAndVerify(signedData, kSecurityMgmtAid);
    if (verification != 0) {
        KOVRA_LOG_ERROR("V2XSecDataSigned verification has failed! Reason: {}", verificationName(verification));
        return false;
    }
    GetCertificateInfo::Confirm found;
    // The signer is given either as a certificate, which is encoded again and looked up by its
    // bytes, or as a digest, looked up as an integer. From a sequence of certificates the first is
    // taken. Other forms leave the result empty, which is refused just below.
    const ieee::ASN1T_SignerIdentifier& signer = signedValue.signer;
    if (signer.t == ieee::T_SignerIdentifier_certificate && signer.u.certificate != nullptr &&
        signer.u.certificate->n != 0)
        found = ssme.getCertificateInfo(CertIdType::CERTIFICATE,
                                        codec.encode<ieee::ASN1C_Certificate>(signer.u.certificate->elem[0]));
    else if (signer.t == ieee::T_SignerIdentifier_digest && signer.u.digest != nullptr)
        found = ssme.getCertificateInfo(v2x_base::convertHashedId8ToInt(octetsOf(*signer.u.digest)));
    if (found.certificateInfos.empty()) {
        KOVRA_LOG_ERROR("SCMS answer without a known signer certificate; refused.");
        return false;
    }
    const auto& certificate = found.certificateInfos.back();
    // Uses the decoded form that came with the store's entry when there is one, and decodes the
    // bytes otherwise.
    const DecodedCertificate decoded =
        certificate.decodedCertificate ? certificate.decodedCertificate : decodeCertificate(certificate.certificate);
    const OSUINT32 wanted = role == ScmsRole::RA ? ydt::T_ScmsSsp_ra : ydt::T_ScmsSsp_aca;
    const std::string refusal = roleRefusal(*decoded, wanted, codec);
    if (!refusal.empty()) {
        KOVRA_LOG_ERROR("SCMS answer signed by {} refused: {}.", certificate.hashedId8.hexlify(), refusal);
        return false;
    }
    // Collected over all the lists instead of accepted at once, because the signer itself may
    // still turn up in a later list, and that settles the matter without looking at its issuer.
    bool listedIssuer = false;
    for (const DownloadedCertType type : kTrustListTypes) {
        for (const std::uint64_t id : repository.getDownloadedCertIds(type)) {
            if (id == 0)
                continue;
            if (id == certificate.id)
                return true;  // the authority itself is on the list
            // The issuer counts when it is listed under a kind that issues authorities. The same
            // issuer id filed under ECA or ELECTOR leaves the flag as it was.
            listedIssuer = listedIssuer || (id == certificate.issuerId && issuesAuthorities(type));
        }
    }
    if (!listedIssuer) {
        KOVRA_LOG_ERROR("SCMS answer signed by {} issued by {}: neither is a trust-list certificate that issues SCMS "
                        "authorities; refused.",
                        certificate.hashedId8.hexlify(), certificate.hashedIssuerId8.hexlify());
        return false;
    }
    // Being listed is not enough for an issuer: the CA of the stations' own certificates can be on
    // the trust list as well, and is ruled out here.
    const std::string issuerRefusal = endEntityIssuerRefusal(certificate.issuerId);
    if (!issuerRefusal.empty()) {
        KOVRA_LOG_ERROR("SCMS answer signed by {} refused: {}.", certificate.hashedId8.hexlify(), issuerRefusal);
        return false;
    }
    return true;
}

// Returns the reason why the issuer cannot vouch for an authority, or an empty string when nothing
// speaks against it. The evidence is taken from strong to weak: the role in the issuer's
// certificate, the station's own certificates, the issue permissions, and the name last.
std::string CmiAsnProcessor::endEntityIssuerRefusal(std::uint64_t issuerId)
{
    // Stations choose the permissions of the certificates they request, SSP included, so whatever
    // the CA of their certificates issues may claim a role.
    const GetCertificateInfo::Confirm found = ssme.getCertificateInfo(issuerId);
    // An issuer that cannot be looked up is a refusal, since none of the questions below could be
    // answered for it.
    if (found.certificateInfos.empty())
        return fmt::format("its issuer {:016X} cannot be read", issuerId);
    const auto& issuer = found.certificateInfos.back();
    const DecodedCertificate decoded =
        issuer.decodedCertificate ? issuer.decodedCertificate : decodeCertificate(issuer.certificate);
    // What the CA's certificate states decides: its own role, else its issue permissions; its name
    // only when it states neither.
    std::string noRole;
    const std::optional<OSUINT32> role = scmsRole(*decoded, codec, noRole);
    // Noted here but acted on only after the station's own certificates have been compared, so
    // that a root or ica which issued those is still refused.
    const bool rootOrIca = role && (*role == static_cast<OSUINT32>(ydt::T_ScmsSsp_root) ||
                                    *role == static_cast<OSUINT32>(ydt::T_ScmsSsp_ica));
    // The general role test below would refuse this case too; it stands apart for its more exact
    // message.
    if (role && *role == static_cast<OSUINT32>(ydt::T_ScmsSsp_aca))
        return fmt::format("its issuer {} holds the role aca: it issues end entities only", issuer.hashedId8.hexlify());
    // A root signs its own certificate; any CA may write the role into the SSP it asks for.
    if (role && *role == static_cast<OSUINT32>(ydt::T_ScmsSsp_root) && decoded->issuer.t != ieee::T_IssuerIdentifier_self)
        return fmt::format("its issuer {} holds the role root but is not self-signed", issuer.hashedId8.hexlify());
    if (role && !rootOrIca)
        return fmt::format("its issuer {} holds the role {}, which issues no SCMS authority",
                           issuer.hashedId8.hexlify(), scmsRoleName(*role));
    // Compares issuers by id: if one of the station's own certificates has the same issuer as the
    // signer, that issuer hands out end-entity certificates. An own certificate that cannot be
    // read is logged and passed over, and the remaining ones are still compared.
    for (const OctStr& own : endEntity.getEeCertificates()) {
        try {
            if (GetCertificateInfo::buildCertificateInfo(own, false).issuerId == issuerId)
                return fmt::format("its issuer {} issued the station's own certificates: it issues end entities only",
                                   issuer.hashedId8.hexlify());
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("A certificate of the station's own cannot be read: {}", e.what());
        }
    }
    if (rootOrIca)
        return {};
    // Also when the station holds none of its certificates yet, or the CA issued them under
    // another of its certificates: the permissions are on every certificate of the CA.
    if (const std::optional<bool> cas = issuesCas(*decoded)) {
        // The branch is entered when issue permissions are stated at all; their value is looked at
        // here. Both outcomes return, so the name is not consulted for a CA that states
        // permissions.
        if (*cas)
            return {};
        return fmt::format("its issuer {} issues end entities only: its issue permissions allow no CA certificate "
                           "below it for AID {}",
                           issuer.hashedId8.hexlify(), kSecurityMgmtAid);
    }
    const std::string name = certificateName(*decoded);
    if (namedEndEntityCa(name))
        return fmt::format("its issuer {} states no issue permissions and is named {:?}: a pseudonym or "
                           "authorisation CA issues end entities only",
                           issuer.hashedId8.hexlify(), name);
    // The issuer states neither a role nor issue permissions, and its name holds neither word, so
    // nothing speaks against it.
    return {};
}

// Checks the RA's signed acknowledgement and records what it promises. The codes separate the
// causes: INVALID_RESPONSE for a message of the wrong shape or one that does not decode,
// VERIFICATION_FAILED for a refused signer, FAILURE when the repository cannot store the result.
OctParseResult CmiAsnProcessor::parseRaProvisionResponse(const OctStr& response)
{
    std::lock_guard<std::mutex> lock(mutex);
    FreeAllGuard guard(allocator);
    try {
        auto& data = codec.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(response);
        if (data.content.t != ieee::T_Ieee1609Dot2Content_signedData || data.content.u.signedData == nullptr)
            return codeOnly(LcmResultCode::INVALID_RESPONSE);
        const ieee::ASN1T_ToBeSignedData& tbs = data.content.u.signedData->tbsData;
        // Comes before the payload is looked at, so the inner PDU of an answer that was not
        // verified is not decoded.
        if (!verifyScmsAnswer(response, *data.content.u.signedData, ScmsRole::RA))
            return codeOnly(LcmResultCode::VERIFICATION_FAILED);
        if (!tbs.payload.m.dataPresent || tbs.payload.data == nullptr ||
            tbs.payload.data->content.t != ieee::T_Ieee1609Dot2Content_unsecuredData ||
            tbs.payload.data->content.u.unsecuredData == nullptr)
            return codeOnly(LcmResultCode::INVALID_RESPONSE);
        auto& pdu = codec.decode<ydt::ASN1C_ScmsPdu, ydt::ASN1T_ScmsPdu>(octetsOf(*tbs.payload.data->content.u.unsecuredData));
        // The tests run from the outside in and stop at the first mismatch: a union member is read
        // only after its tag matched, and a pointer followed only after it was found set.
        if (pdu.version != kScmsPduVersion || pdu.content.t != ydt::T_ScmsPdu_content_ee_ra ||
            pdu.content.u.ee_ra == nullptr || pdu.content.u.ee_ra->t != ydt::T_EeRaInterfacePdu_raEeCertAck ||
            pdu.content.u.ee_ra->u.raEeCertAck == nullptr)
            return codeOnly(LcmResultCode::INVALID_RESPONSE);
        const ydt::ASN1T_RaEeCertAck& ack = *pdu.content.u.ee_ra->u.raEeCertAck;
        KOVRA_LOG_DEBUG("RaEeCertAck Next download time: {}, {}", ack.nextDlTime, time32ToHuman(ack.nextDlTime));
        // The download time and the request's hash are handed over in one call; success is
        // reported only once they are stored.
        if (!repository.recordCertRequest(ack.nextDlTime, octetsOf(ack.requestHash))) {
            KOVRA_LOG_ERROR("The acknowledged certificate request could not be stored.");
            return codeOnly(LcmResultCode::FAILURE);
        }
        return codeOnly(LcmResultCode::SUCCESS);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to process EE certificate request response! Reason: {}", e.what());
        return codeOnly(LcmResultCode::INVALID_RESPONSE);
    }
}

// Returns 0 on failure, which the batch parser treats as a refusal; an entry that states 0 as its
// time is refused there in the same way. Wrong shapes are thrown as exceptions so that they end in
// the same handler as decoding errors.
std::uint32_t CmiAsnProcessor::extractNextDlTime(const OctStr& info)
{
    std::lock_guard<std::mutex> lock(mutex);
    FreeAllGuard guard(allocator);
    try {
        auto& data = codec.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(info);
        if (data.content.t != ieee::T_Ieee1609Dot2Content_unsecuredData || data.content.u.unsecuredData == nullptr)
            throw std::invalid_argument("the entry holds no unsecured data");
        auto& pdu = codec.decode<ydt::ASN1C_ScmsPdu, ydt::ASN1T_ScmsPdu>(octetsOf(*data.content.u.unsecuredData));
        if (pdu.content.t != ydt::T_ScmsPdu_content_ee_ra || pdu.content.u.ee_ra == nullptr ||
            pdu.content.u.ee_ra->t != ydt::T_EeRaInterfacePdu_raEeCertInfo || pdu.content.u.ee_ra->u.raEeCertInfo == nullptr)
            throw std::invalid_argument("the entry holds no RaEeCertInfo");
        return pdu.content.u.ee_ra->u.raEeCertInfo->nextDlTime;
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("ASN parsing has failed! Reason: {}", e.what());
        return 0;
    }
}

// Verifies one ACA response and returns a code without certificate data; the plaintext comes from
// decryptAcaOer in a separate step.
OctParseResult CmiAsnProcessor::parseCertFromAcaResponse(const OctStr& acaResponse)
{
    std::lock_guard<std::mutex> lock(mutex);
    FreeAllGuard guard(allocator);
    try {
        auto& response = codec.decode<ydt::ASN1C_AcaResponse, ydt::ASN1T_AcaResponse>(acaResponse);
        ydt::ASN1T_V2XSecData* alternative = const_cast<ydt::ASN1T_V2XSecData*>(acaAlternative(response));
        if (alternative == nullptr)
            throw std::invalid_argument("unknown AcaResponse alternative");
        // The alternative was decoded as a YD/T 3957 type, while verifyScmsAnswer works on IEEE
        // 1609.2 types. Encoding it and decoding the bytes again makes the change, and the same
        // bytes then serve for the signature check.
        const OctStr signedData = codec.encode<ydt::ASN1C_V2XSecData>(*alternative);
        auto& data = codec.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(signedData);
        if (data.content.t != ieee::T_Ieee1609Dot2Content_signedData || data.content.u.signedData == nullptr)
            throw std::invalid_argument("ACA response carries no signed data");
        if (!verifyScmsAnswer(signedData, *data.content.u.signedData, ScmsRole::ACA)) {
            KOVRA_LOG_WARN("Failed to verify aca response.");
            return codeOnly(LcmResultCode::VERIFICATION_FAILED);
        }
        return codeOnly(LcmResultCode::SUCCESS);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Verifying ACA response has failed! Reason: {}", e.what());
        return codeOnly(LcmResultCode::INVALID_RESPONSE);
    }
}

OctStr CmiAsnProcessor::decryptAcaOer(const OctStr& acaResponse, std::uint16_t i, std::uint16_t j)
{
    // The end-entity material holds the caterpillar and expansion keys and opens the response with
    // its own codec, serialised with its batch loads.
    return endEntity.acaDecryptOer(acaResponse, i, j);
}

// Stores a batch whole or not at all: the plaintexts gather in a local record, which reaches the
// repository after each entry and the .info file have passed. The mutex must not be taken here,
// because parseCertFromAcaResponse and extractNextDlTime lock it themselves and a std::mutex
// cannot be locked twice by one thread.
OctParseResult CmiAsnProcessor::parseCertificateZipOer(const OctStr& archive, std::uint16_t iValue)
{
    try {
        // Tested before the archive is opened, so an oversized one costs no unpacking.
        if (archive.size() > kMaxArchiveSize) {
            KOVRA_LOG_WARN("Certificate batch of {} bytes is larger than {} bytes; refused.", archive.size(), kMaxArchiveSize);
            return codeOnly(LcmResultCode::INVALID_RESPONSE);
        }
        ZipManager zip;
        zip.loadFromMem(archive);
        // Entries are found whatever case the archive uses, and read under their original name. If
        // two names differ in case alone, the one listed later replaces the other.
        std::unordered_map<std::string, std::string> names;  // lower case -> name in the archive
        for (const std::string& name : zip.getAllFileNames())
            names[to_lower(name)] = name;

        // For each j in rising order the record holds a 32-bit length followed by that many bytes
        // of plaintext. The entries carry no j of their own, so the position is what identifies
        // them.
        Serializer record;
        for (std::uint32_t j = 0; j < kBatchSize; ++j) {
            // For i-value 300 and j 10 the name is "12C_A", looked up as "12c_a".
            const std::string name = upperHexName(iValue) + "_" + upperHexName(j);
            auto it = names.find(to_lower(name));
            if (it == names.end()) {
                KOVRA_LOG_WARN("Failed to parse cert('{}') from ZipOer(i_value: {}, j_value: {}).", name, iValue, j);
                KOVRA_LOG_DEBUG("Failed to parse cert('{}') from ZipOer(OER: {})", name, archive.hexlify());
                return codeOnly(LcmResultCode::INVALID_RESPONSE);
            }
            const OctStr entry = zip.getFile(it->second);
            // The signature is checked before the entry is decrypted. The first entry that fails
            // ends the batch with its own code.
            const OctParseResult checked = parseCertFromAcaResponse(entry);
            if (checked.code != LcmResultCode::SUCCESS) {
                KOVRA_LOG_WARN("Failed to parse certificate from aca response.");
                return checked;
            }
            const OctStr plaintext = decryptAcaOer(entry, iValue, static_cast<std::uint16_t>(j));
            if (plaintext.empty()) {
                // A record nobody could read later: the batch is refused now instead.
                KOVRA_LOG_WARN("ACA response {} is not addressed to a response key.", name);
                return codeOnly(LcmResultCode::INVALID_RESPONSE);
            }
            record.serialize(static_cast<std::uint32_t>(plaintext.size()));
            record.bytes().insert(record.bytes().end(), plaintext.data(), plaintext.data() + plaintext.size());
        }
        // Already lower case, so it matches the map's keys directly: i-value 300 gives "12c.info".
        const std::string infoName = fmt::format("{:x}.info", iValue);
        auto info = names.find(infoName);
        if (info == names.end()) {
            KOVRA_LOG_WARN("Failed to parse cert(i_value: {}). There is no .info file({}).", iValue, infoName);
            return codeOnly(LcmResultCode::INVALID_RESPONSE);
        }
        const std::uint32_t nextDlTime = extractNextDlTime(zip.getFile(info->second));
        KOVRA_LOG_DEBUG("RaEeCertInfo Next download time: {}, {}", nextDlTime, time32ToHuman(nextDlTime));
        if (nextDlTime == 0)
            return codeOnly(LcmResultCode::INVALID_RESPONSE);

        // The certificates and the next download time are handed over in a single call, made only
        // when both are at hand.
        if (!repository.recordPseudonymBatch(
                iValue, OctStr(record.bytes().data(), static_cast<OctStr::size_type>(record.bytes().size())),
                nextDlTime)) {
            KOVRA_LOG_ERROR("The pseudonym certificates of i-value {} could not be stored.", iValue);
            return codeOnly(LcmResultCode::FAILURE);
        }
        KOVRA_LOG_INFO("[LCM_STATUS] Pseudonym Certificate Save Success (i_value: {}, Hex: {:X})", iValue, iValue);

        const std::uint32_t current = time32ToIvalue(getTime32());
        // Loads the batch at once when its period is current or near. With current 300 and
        // weeksToLoad 3, the i-values 300 to 302 are loaded now, while 299 and 303 are stored
        // without loading. A failed load changes the returned code but leaves the stored batch in
        // place.
        if (current <= iValue && iValue < current + config.weeksToLoad)
            return codeOnly(endEntity.loadPseudonymCertificate(iValue, 0) ? LcmResultCode::SUCCESS
                                                                             : LcmResultCode::FAILED_TO_LOAD_CERTIFICATE);
        return codeOnly(LcmResultCode::SUCCESS);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to save pseudonym certificate zip file! Reason: {}", e.what());
        return codeOnly(LcmResultCode::INVALID_RESPONSE);
    }
}

// Unwraps the composite CRL from its envelope and returns it encoded by itself as the single value
// of the result.
OctParseResult CmiAsnProcessor::parseCrlResponse(const OctStr& response)
{
    KOVRA_LOG_TRACE("Composite CRL SPUD oer: {}", response.hexlify());
    std::lock_guard<std::mutex> lock(mutex);
    FreeAllGuard guard(allocator);
    // Remembered outside the try block so that the handler can restore it too. The early returns
    // come before the buffer is resized and have nothing to undo.
    const std::size_t bufferSize = codec.bufferSize();
    try {
        auto& spdu = codec.decode<ydt::ASN1C_CompositeCrlSpdu, ydt::ASN1T_V2XSecData>(response);
        if (spdu.content.t != ydt::T_V2XSecContent_unsecuredData || spdu.content.u.unsecuredData == nullptr) {
            KOVRA_LOG_WARN("Invalid choice for CompositeCrlSpdu.coontent. Choice: {}", spdu.content.t);
            return codeOnly(LcmResultCode::INVALID_RESPONSE);
        }
        const OctStr unsecured = octetsOf(*spdu.content.u.unsecuredData);
        // An empty payload counts as success without a value, so a caller has to look at the
        // values and not at the code alone before using a CRL.
        if (unsecured.empty()) {
            KOVRA_LOG_DEBUG("No CRL is included in the CompositeCrlSpdu.");
            return codeOnly(LcmResultCode::SUCCESS);
        }
        auto& pdu = codec.decode<ydt::ASN1C_ScmsPdu, ydt::ASN1T_ScmsPdu>(unsecured);
        if (pdu.content.t != ydt::T_ScmsPdu_content_cert || pdu.content.u.cert == nullptr) {
            KOVRA_LOG_WARN("Invalid choice for ScmsPdu.conetnt. Choice: {}", pdu.content.t);
            return codeOnly(LcmResultCode::INVALID_RESPONSE);
        }
        if (pdu.content.u.cert->t != ydt::T_CertManagementPdu_compositeCrl || pdu.content.u.cert->u.compositeCrl == nullptr) {
            KOVRA_LOG_WARN("Invalid choice for CertManagementPdu. Choice: {}", pdu.content.u.cert->t);
            return codeOnly(LcmResultCode::INVALID_RESPONSE);
        }
        // The CRL encoded below is a part of these bytes, so their length serves as the room it
        // needs. The buffer grows when it is smaller than that and is otherwise left alone.
        if (codec.bufferSize() < unsecured.size())
            codec.resizeBuffer(static_cast<std::uint32_t>(unsecured.size()));
        OctParseResult out;
        out.values.push_back(codec.encode<ydt::ASN1C_CompositeCrl>(*pdu.content.u.cert->u.compositeCrl));
        // Puts the earlier size back, so that one large CRL does not leave the shared codec with a
        // large buffer.
        codec.resizeBuffer(static_cast<std::uint32_t>(bufferSize));
        KOVRA_LOG_INFO("CRL Response Parse Success.");
        return out;
    } catch (const std::exception& e) {
        // The error may have come after the buffer was enlarged, so the size is restored on this
        // way out as well.
        codec.resizeBuffer(static_cast<std::uint32_t>(bufferSize));
        KOVRA_LOG_ERROR("Failed to parse CRL response! Reason: {}", e.what());
        return codeOnly(LcmResultCode::INVALID_RESPONSE);
    }
}

}  // namespace kovra::lcm
