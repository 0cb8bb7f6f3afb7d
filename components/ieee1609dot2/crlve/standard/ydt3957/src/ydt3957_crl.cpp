// YD/T 3957 composite CRLs: the checks of each secured CRL and the installation of its contents.
#include <algorithm>
#include <any>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../../src/crlve_impl.h"
#include "cryptofunction/verification_result_code.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "ssme/revocation_checker.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xasn/ydt3957.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/v2xbase_validity.h"

namespace kovra {

namespace {

namespace ydt = v2xasn_ydt3957;
using Verdict = Crlve::Impl::Verdict;
using VerifyCode = sec_params::SignedDataVerification::Confirm::ResultCode;
using Message = asn::AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>;
using Contents = asn::AsnHolder<ydt::ASN1C_CrlContents, ydt::ASN1T_CrlContents>;

// The length comes from the type here, while the overload for dynamic octet strings reads it from
// numocts at run time.
template <unsigned N>
OctStr octets(const asn1rt::ASN1TFixedOctStr<N>& value)
{
    return OctStr(value.data, static_cast<OctStr::size_type>(N));
}

OctStr octets(const asn1rt::ASN1TDynOctStr& value)
{
    return OctStr(value.data, static_cast<OctStr::size_type>(value.numocts));
}

// Takes the last three of the eight octets, so 01 02 03 04 05 06 07 08 gives 06 07 08. The
// entity's calls are keyed by this short form, while entitled() and the inForce key use all eight.
OctStr cracaIdOf(const OctStr& crlCraca)
{
    return crlCraca.substr(5, 3);
}

const char* kindName(std::uint32_t kind)
{
    switch (kind) {
    case ydt::T_CrlContents_typeSpecific_fullHashCrl:
        return "fullHashCrl";
    case ydt::T_CrlContents_typeSpecific_deltaHashCrl:
        return "deltaHashCrl";
    case ydt::T_CrlContents_typeSpecific_fullLinkedCrl:
        return "fullLinkedCrl";
    case ydt::T_CrlContents_typeSpecific_deltaLinkedCrl:
        return "deltaLinkedCrl";
    default:
        return "unknown";
    }
}

// A delta is added beside the full CRL of its series, while a full CRL replaces the previous full
// one and the deltas up to its date.
bool isDelta(std::uint32_t kind)
{
    return kind == ydt::T_CrlContents_typeSpecific_deltaHashCrl ||
           kind == ydt::T_CrlContents_typeSpecific_deltaLinkedCrl;
}

bool isHashKind(std::uint32_t kind)
{
    return kind == ydt::T_CrlContents_typeSpecific_fullHashCrl ||
           kind == ydt::T_CrlContents_typeSpecific_deltaHashCrl;
}

// Anything other than a full hash CRL is read as a delta hash CRL, so the caller must have checked
// isHashKind first. The pointer leads into the decoded contents and is valid only as long as they
// are.
const ydt::ASN1T_ToBeSignedHashIdCrl* hashCrlOf(const ydt::ASN1T_CrlContents& contents)
{
    return contents.typeSpecific.t == ydt::T_CrlContents_typeSpecific_fullHashCrl
               ? contents.typeSpecific.u.fullHashCrl
               : contents.typeSpecific.u.deltaHashCrl;
}

// Needs a linkage kind, just as hashCrlOf needs a hash kind: the second branch does not check the
// choice again.
const ydt::ASN1T_ToBeSignedLinkageValueCrl* linkedCrlOf(const ydt::ASN1T_CrlContents& contents)
{
    return contents.typeSpecific.t == ydt::T_CrlContents_typeSpecific_fullLinkedCrl
               ? contents.typeSpecific.u.fullLinkedCrl
               : contents.typeSpecific.u.deltaLinkedCrl;
}

// Why the contents cannot be applied as they stand; empty when they can.
std::string unsupportedContents(const ydt::ASN1T_CrlContents& contents)
{
    const std::uint32_t kind = contents.typeSpecific.t;
    // The range test relies on the four choices being numbered without gaps from fullHashCrl to
    // deltaLinkedCrl. The null test reads the pointer through one union member whichever choice is
    // set, so the accessors above can be dereferenced afterwards.
    if (kind < ydt::T_CrlContents_typeSpecific_fullHashCrl || kind > ydt::T_CrlContents_typeSpecific_deltaLinkedCrl ||
        contents.typeSpecific.u.fullHashCrl == nullptr)
        return "Unknown type.";
    // The series number itself implies a revocation type, and the two must agree. Hash entries
    // sent in a linkage series are refused here even when the signer is entitled to that series.
    const RevocationType wanted = isHashKind(kind) ? RevocationType::HASH_ID_BASED : RevocationType::LINKAGE_BASED;
    if (getRevocationType(contents.crlSeries) != wanted)
        return fmt::format("{} in CRL series {}", kindName(kind), contents.crlSeries);
    if (!isHashKind(kind)) {
        // linkageSeedsOf reads individual entries only. Were a CRL with group entries let through,
        // it would count as in force while those revocations were left out.
        const auto& linked = *linkedCrlOf(contents);
        if (linked.m.groupsPresent || linked.m.groupsSingleSeedPresent)
            return "group linkage entries";
    }
    return {};
}

// The signer's certificate as the store holds it after the verification.
GetCertificateInfo::Confirm signerOf(const v2xasn::ASN1T_SignedData& signedData, Message& message,
                                     StationSecurityManagementEntity& ssme)
{
    // A signer given by certificate is looked up by its encoded bytes and one given by digest by
    // its HashedId8. Of a certificate list only the first element is used.
    const auto& signer = signedData.signer;
    if (signer.t == v2xasn::T_SignerIdentifier_certificate && signer.u.certificate != nullptr &&
        signer.u.certificate->n > 0) {
        const OctStr oer =
            message.getCodec().encodeGrowing<v2xasn::ASN1C_Certificate>(signer.u.certificate->elem[0]);
        return ssme.getCertificateInfo(CertIdType::CERTIFICATE, oer);
    }
    if (signer.t == v2xasn::T_SignerIdentifier_digest && signer.u.digest != nullptr)
        return ssme.getCertificateInfo(CertIdType::HASHED_ID_8, octets(*signer.u.digest));
    // Any other signer form, or an empty one, gives a result without certificates, which
    // processSecuredCrl refuses.
    return {};
}

// Whether the signer may sign CRLs of this CRACA and series: its CrlSsp for the CRL AID lists the
// series, and names the signer itself (isCraca) or its issuer (issuerIsCraca) as the CRACA.
bool entitled(const GetCertificateInfo::CertificateInfo& signer, const OctStr& crlCraca, std::uint32_t series)
{
    // The caller must have checked that decodedCertificate is set, as it is dereferenced at once.
    const auto& tbs = signer.decodedCertificate->toBeSigned;
    if (!tbs.m.appPermissionsPresent)
        return false;
    // The first permission for the CRL AID decides: each path after the psid test returns, so a
    // second entry for the same AID is not consulted.
    for (OSUINT32 i = 0; i < tbs.appPermissions.n; ++i) {
        const auto& permission = tbs.appPermissions.elem[i];
        if (permission.psid != Crlve::kCrlAid)
            continue;
        if (!permission.m.sspPresent || permission.ssp.t != v2xasn::T_ServiceSpecificPermissions_opaque ||
            permission.ssp.u.opaque == nullptr)
            return false;
        // If decoding the permissions throws, the exception leaves processSecuredCrl and
        // processCompositeCrl counts the CRL as refused.
        asn::AsnHolder<ydt::ASN1C_CrlSsp, ydt::ASN1T_CrlSsp> ssp(octets(*permission.ssp.u.opaque));
        const auto& crlSsp = ssp.data();
        if (crlSsp.version != 1)
            return false;
        const auto* begin = crlSsp.crls.elem;
        // An empty series list gives begin == end, so the search finds nothing and the signer is
        // not entitled.
        if (std::find(begin, begin + crlSsp.crls.n, series) == begin + crlSsp.crls.n)
            return false;
        if (crlSsp.associatedCraca == ydt::CracaType::isCraca)
            return signer.hashedId8 == crlCraca;
        // For a signer directly under the root, the CRL must name the root's HashedId8. The empty
        // test keeps a certificate without an issuer id from matching by accident.
        if (crlSsp.associatedCraca == ydt::CracaType::issuerIsCraca)
            return !signer.hashedIssuerId8.empty() && signer.hashedIssuerId8 == crlCraca;
        return false;
    }
    return false;
}

std::string hashIdsText(const std::vector<OctStr>& ids)
{
    std::string text;
    for (const auto& id : ids)
        text += id.hexlify() + " ";
    return text;
}

// A refused group is only logged and the remaining groups are still added, so the caller does not
// learn of it. Linkage CRLs differ: one refused seed refuses the whole CRL.
void addHashIdBasedCrl(StationSecurityManagementEntity& ssme, const ydt::ASN1T_ToBeSignedHashIdCrl& crl,
                       const OctStr& crlCraca, std::uint32_t series)
{
    // The entity takes one expiry per call, so the ids are grouped first. Entries (A, 200), (B,
    // 100), (C, 200) lead to two calls, {B} with 100 and then {A, C} with 200.
    std::map<std::uint32_t, std::vector<OctStr>> byExpiry;
    for (OSUINT32 i = 0; i < crl.entries.n; ++i)
        byExpiry[crl.entries.elem[i].expiry].push_back(octets(crl.entries.elem[i].id));
    const OctStr cracaId = cracaIdOf(crlCraca);
    for (const auto& [expiry, ids] : byExpiry) {
        // Groups whose expiry has passed are refused: those certificates can no longer be used.
        if (ssme.addHashIdBasedRevocation(ids, cracaId, series, expiry))
            KOVRA_LOG_INFO("HashId-based CRL was stored. CRACA-ID({}), CRL_Series({}), HashIds({})",
                           cracaId.hexlify(), series, hashIdsText(ids));
        else
            KOVRA_LOG_WARN("Invalid input for adding HashId-based CRL. CRACA-ID({}), CRL_Series({}), HashIds({})",
                           cracaId.hexlify(), series, hashIdsText(ids));
    }
}

// The individual linkage revocations of a CRL, one entry per seed.
std::vector<LinkageSeeds> linkageSeedsOf(const ydt::ASN1T_ToBeSignedLinkageValueCrl& crl)
{
    // Flattens the nested groups (jMax, then the authorities, then iMax) into one list. An iMax
    // group with two seed pairs and three single seeds gives five entries, the pairs first. The
    // flag beside each info is false for a pair and true for a single seed.
    std::vector<LinkageSeeds> seeds;
    if (!crl.m.individualPresent)
        return seeds;
    // One info is reused for all entries: each level overwrites its own fields and push_back
    // stores a copy. A field not reset would carry over into the next group.
    LinkageRevocationInfo info;
    // YD/T 3957 linkage values: SM3 seed evolution, SM4 pre-linkage values.
    info.seedEvolutionFunctionId = SeedEvolutionFunctionId::SM3;
    info.lvGenerationFunctionId = LinkageValueGenerationFunctionId::SM4_ECB;
    info.iRev = crl.iRev;
    for (OSUINT32 j = 0; j < crl.individual.n; ++j) {
        const auto& jGroup = crl.individual.elem[j];
        info.jMax = jGroup.jmax;
        for (OSUINT32 l = 0; l < jGroup.contents.n; ++l) {
            const auto& laGroup = jGroup.contents.elem[l];
            for (OSUINT32 m = 0; m < laGroup.contents.n; ++m) {
                const auto& iGroup = laGroup.contents.elem[m];
                info.iMax = iGroup.iMax;
                // Seeds of two linkage authorities.
                info.laId1 = octets(laGroup.la1Id);
                // Set again for each iMax group, not once per authority group, because the
                // single-seed part below clears it. Otherwise the pairs of a second iMax group
                // would go out without their second authority.
                info.laId2 = octets(laGroup.la2Id);
                for (OSUINT32 s = 0; s < iGroup.contents.n; ++s) {
                    info.linkageSeed1 = octets(iGroup.contents.elem[s].linkageSeed1);
                    info.linkageSeed2 = octets(iGroup.contents.elem[s].linkageSeed2);
                    seeds.push_back({info, false});
                }
                // Seeds of a single linkage authority.
                info.laId2 = OctStr();
                // Clears what the last pair left behind, so that a single seed is not combined
                // with a foreign second seed.
                info.linkageSeed2 = OctStr();
                if (!iGroup.m.singleSeedsPresent)
                    continue;
                for (OSUINT32 s = 0; s < iGroup.singleSeeds.n; ++s) {
                    info.linkageSeed1 = octets(iGroup.singleSeeds.elem[s]);
                    seeds.push_back({info, true});
                }
            }
        }
    }
    return seeds;
}

// Logs each seed's answer; false when a seed was refused. The CRL's seeds are computed together
// outside the entity's lock and installed with one merge per period under it.
bool linkageAccepted(const std::vector<LinkageSeeds>& seeds, const PreparedLinkage& prepared, const OctStr& cracaId,
                     std::uint32_t series)
{
    // The answers are matched to the seeds by index, so prepared must come from this same list in
    // the same order. An empty list has nothing refused and is accepted.
    std::size_t refused = 0;
    for (std::size_t k = 0; k < seeds.size(); ++k) {
        const auto& seed = seeds[k].info;
        if (prepared.accepted[k]) {
            KOVRA_LOG_DEBUG("Linkage-based CRL was stored. CRACA-ID({}), CRL_Series({}), j_max({}), la_id1({}), "
                            "i_max({}), la_id2({})",
                            cracaId.hexlify(), series, seed.jMax, seed.laId1.hexlify(), seed.iMax, seed.laId2.hexlify());
            continue;
        }
        ++refused;
        KOVRA_LOG_WARN("Invalid input for adding Linkage-based CRL. CRACA-ID({}), CRL_Series({}), j_max({}), "
                       "la_id1({}), i_max({}), la_id2({})",
                       cracaId.hexlify(), series, seed.jMax, seed.laId1.hexlify(), seed.iMax, seed.laId2.hexlify());
    }
    KOVRA_LOG_INFO("Linkage-based CRL stored: CRACA-ID({}), CRL_Series({}), {} seeds installed, {} refused",
                   cracaId.hexlify(), series, seeds.size() - refused, refused);
    // A single refused seed is enough for false. The caller then drops the CRL before storing or
    // installing any of it, so a linkage CRL is taken whole or not at all.
    return refused == 0;
}

}  // namespace

// Checks run from the envelope inwards: message form, signature, signer's rights, dates, contents,
// and last the comparison with what is in force. Each refusal returns before the record is written
// or a revocation installed. Exceptions outside the verification block are left to
// processCompositeCrl.
Crlve::Impl::Verdict Crlve::Impl::processSecuredCrl(const OctStr& securedCrlOer)
{
    // Log lines name the CRL by this tag instead of its bytes; the tests check that no long
    // stretch of a CRL's hex reaches the log.
    const std::string tag = crlTag(securedCrlOer);
    Message message(securedCrlOer);
    auto& data = message.data();
    if (data.content.t != v2xasn::T_Ieee1609Dot2Content_signedData || data.content.u.signedData == nullptr) {
        KOVRA_LOG_WARN("Storing CRL failed. It is not a signed data type. CRL({})", tag);
        return Verdict::Refused;
    }
    const auto& signedData = *data.content.u.signedData;
    const auto psid = signedData.tbsData.headerInfo.psid;
    if (psid != kCrlAid) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: psid({}) is not the CRL AID. CRL({})", psid, tag);
        return Verdict::Refused;
    }
    // The holder carries a pointer, not a copy, so message must outlive both the preprocessing and
    // the verification that use it.
    const std::any holder(&data);
    const auto pre = sds.secureDataPreprocessing(holder, 0, kCrlAid, false);
    if (pre.resultCode != Preprocessing::ResultCode::SUCCESS) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: Failed to preprocessing data(rc:{}). CRL({})",
                       static_cast<std::uint32_t>(pre.resultCode), tag);
        return Verdict::Refused;
    }
    const auto& payload = signedData.tbsData.payload;
    if (!payload.m.dataPresent || payload.data == nullptr) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: There is no payload data. CRL({})", tag);
        return Verdict::Refused;
    }
    if (payload.data->content.t != v2xasn::T_Ieee1609Dot2Content_unsecuredData ||
        payload.data->content.u.unsecuredData == nullptr) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: Invalid input. CRL({})", tag);
        return Verdict::Refused;
    }

    // Read before the verification, trusted only after it.
    Contents decoded(octets(*payload.data->content.u.unsecuredData));
    // A reference into decoded, which therefore has to live until the entries are installed at the
    // end.
    const auto& contents = decoded.data();
    const OctStr crlCraca = octets(contents.crlCraca);
    const std::uint32_t series = contents.crlSeries;
    const std::uint32_t kind = contents.typeSpecific.t;

    VerifyCode code = VerifyCode::SUCCESS;
    bool renewed = false;
    try {
        // The profile is derived from the default one, not used as it stands: under a strict
        // default, a CRL without a generation time still has to pass.
        const Profile profile = crlProfile(profileCache.getDefaultProfile());
        // A signer that is dubious only because this very series' CRL is overdue can still renew it;
        // otherwise a station that missed a next-CRL time could never take the next CRL. A stored
        // CRL was accepted before: an overdue series, only a matter of time, does not undo that.
        const auto renewal = reapplying ? ssme.reapplyingCrls() : ssme.renewingCrl(cracaIdOf(crlCraca), series);
        // The renewal object must be alive during this call, and it ends with the try block. What
        // it excuses for this CRL therefore does not carry over to the next one.
        code = sds.verifySignedData(0, kCrlAid, holder, OctStr(), 0, 0, 0, 0, 0xFFFFFFFFu, OctStr(), 7,
                                    EccCurvePoint(), profile);
        // Read out now, because renewal is gone once the block ends and the status check below
        // needs the answer.
        renewed = renewal.used();
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: Not found psid({}) AND {}", psid, e.what());
        return Verdict::Refused;
    }
    if (code != VerifyCode::SUCCESS) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: Verification failed. result_code({}: {})",
                       static_cast<std::int32_t>(code),
                       sec_params::SignedDataVerification::Confirm::convertResultCodeToString(code));
        KOVRA_LOG_DEBUG("Received CRL({})", tag);
        return Verdict::Refused;
    }

    const auto signer = signerOf(signedData, message, ssme);
    // What passed thanks to the renewal was not recorded: the store still holds the signer as
    // dubious or not yet verified.
    using Status = GetCertificateInfo::ResultCode;
    const Status status = signer.resultCode;
    // A dubious signer passes only if the renewal was actually used; without it the status must be
    // Verified. A revoked signer passes in neither case.
    const bool verified =
        status == Status::Verified || (renewed && (status == Status::Dubious || status == Status::NotYetVerified));
    // The order of the tests matters: back() needs a non-empty list, and entitled() needs the
    // decoded certificate.
    if (!verified || signer.certificateInfos.empty() ||
        !signer.certificateInfos.back().decodedCertificate ||
        !entitled(signer.certificateInfos.back(), crlCraca, series)) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: The signer may not issue CRLs of CRACA({}) series({}). CRL({})",
                       crlCraca.hexlify(), series, tag);
        return Verdict::Refused;
    }

    // Relevance from the CRL's own times: issued while its signer was valid, not from the future,
    // the next CRL not before this one.
    const unsigned int issueDate = contents.issueDate;
    const auto& validity = signer.certificateInfos.back().decodedCertificate->toBeSigned.validityPeriod;
    // The signer's validity is held against the issue date, not the present. A signer valid for 48
    // hours from three days ago may have issued a CRL two days ago and still count today. A
    // next-CRL time already past is accepted too. The sum is formed in 64 bits because in 32 bits
    // it could wrap: 4294967290 + 10 would become 4.
    if (!v2x_base::checkStartTime(issueDate, validity) || !v2x_base::checkEndTime(issueDate, validity) ||
        contents.nextCrl < contents.issueDate ||
        std::uint64_t{contents.issueDate} > std::uint64_t{getTime32()} + kIssueDateTolerance) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: Issue date({}) or next CRL({}) out of place. CRL({})",
                       contents.issueDate, contents.nextCrl, tag);
        return Verdict::Refused;
    }

    if (const std::string why = unsupportedContents(contents); !why.empty()) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: Unsupported contents: {}. CRL({})", why, tag);
        return Verdict::Refused;
    }

    // Never older than what is in force for the CRACA and series.
    const SeriesKey key{crlCraca, series};
    // The lookup creates an empty entry for a series not seen before. Each later exit that does
    // not accept the CRL must therefore erase the entry if it is still empty, or the series would
    // appear to have a CRL in force. After that erase, current must not be used.
    SeriesInForce& current = inForce[key];
    const auto same = [&](const CrlInForce& c) { return c.securedCrl == securedCrlOer; };
    // Has to come before the date test, which would refuse the same CRL for its equal date. The
    // entry cannot be empty here, so there is nothing to erase.
    if ((current.full && same(*current.full)) || std::any_of(current.deltas.begin(), current.deltas.end(), same))
        return Verdict::AlreadyInForce;
    const bool delta = isDelta(kind);
    const auto sameDate = [&](const CrlInForce& c) { return c.issueDate == contents.issueDate; };
    // The date comparison is strict, so a delta may share its date with the full CRL. Two
    // different CRLs of the same sort, two fulls or two deltas, may not share one.
    if (contents.issueDate < current.latestIssueDate() ||
        (!delta && current.full && sameDate(*current.full)) ||
        (delta && std::any_of(current.deltas.begin(), current.deltas.end(), sameDate))) {
        KOVRA_LOG_WARN("Storing CRL failed. Reason: Not newer than the CRL in force (issued {}). CRL({})",
                       current.latestIssueDate(), tag);
        if (!current.full && current.deltas.empty())
            inForce.erase(key);
        return Verdict::Refused;
    }

    // Tested only after the signature and date checks, so a bad delta is still refused with deltas
    // switched off. A good one is left out of the record but does not make the composite CRL fail.
    if (delta && disableDeltaCrl) {
        KOVRA_LOG_DEBUG("disableDeltaCrl value is true. the corresponding CrlContents is not applied. typeSpecific: {}",
                        kindName(kind));
        if (!current.full && current.deltas.empty())
            inForce.erase(key);
        return Verdict::NotApplied;
    }

    // What the CRL installs is made ready, then the CRLs in force with it are stored (one synced
    // write), then it is applied: a restart applies what this entity applies.
    const OctStr cracaId = cracaIdOf(crlCraca);
    // Stays empty for hash CRLs. For linkage CRLs the seeds are worked out before the record is
    // written, so a refused seed leaves the record untouched.
    PreparedLinkage linkage;
    if (!isHashKind(kind)) {
        const std::vector<LinkageSeeds> seeds = linkageSeedsOf(*linkedCrlOf(contents));
        linkage = ssme.prepareLinkageRevocations(cracaId, series, seeds);
        if (!linkageAccepted(seeds, linkage, cracaId, series)) {
            KOVRA_LOG_WARN("Storing CRL failed. Reason: Linkage values could not be installed. CRL({})", tag);
            if (!current.full && current.deltas.empty())
                inForce.erase(key);
            return Verdict::Refused;
        }
    }
    // Changes go into a copy, so inForce still describes the old state if storing fails.
    SeriesInForce next = current;
    CrlInForce accepted{contents.issueDate, contents.nextCrl, securedCrlOer};
    if (delta) {
        // Keeps the deltas in ascending issue date: 200 goes between 100 and 300. composeCrls
        // writes them in this order, and a record read back out of order would run into the date
        // check above.
        const auto at = std::upper_bound(next.deltas.begin(), next.deltas.end(), accepted.issueDate,
                                         [](std::uint32_t t, const CrlInForce& c) { return t < c.issueDate; });
        next.deltas.insert(at, std::move(accepted));
    } else {
        // A full CRL holds what the deltas before it added.
        std::erase_if(next.deltas, [&](const CrlInForce& c) { return c.issueDate <= accepted.issueDate; });
        // Moved only after the removal above, whose lambda still reads the date from accepted.
        // That removal includes a delta issued on the same date as the full CRL.
        next.full = std::move(accepted);
    }
    if (storing) {
        // The record holds all series at once, so it is composed from a copy of the whole map with
        // just this series exchanged.
        std::map<SeriesKey, SeriesInForce> after = inForce;
        after[key] = next;
        const OctStr record = composeCrls(after);
        // On failure nothing has been applied yet, so the CRL revokes nothing and the previous
        // CRLs stay in force.
        if (!repository->storeCompositeCrl(record)) {
            KOVRA_LOG_ERROR("Failed to store the C-CRL OER into the repository. [ OER: (size: {}) {} ]", record.size(),
                            crlTag(record));
            if (!current.full && current.deltas.empty())
                inForce.erase(key);
            return Verdict::NotStored;
        }
        changed = false;  // the record holds every CRL in force
    } else {
        // No record is written in this case, so the flag notes that the CRLs in force have changed
        // since.
        changed = true;
    }

    if (isHashKind(kind))
        addHashIdBasedCrl(ssme, *hashCrlOf(contents), crlCraca, series);
    else
        ssme.installLinkageRevocations(std::move(linkage));
    // Neither the hash entries nor the prepared seeds carry the CRL's own dates, so the issue and
    // next-CRL times are handed over separately.
    ssme.addRevocationInfo(CRLType::FULL, series, cracaId, contents.issueDate, contents.nextCrl);
    // Done last, so a series is not listed with this CRL before its contents are installed. It
    // also changes what current refers to.
    inForce[key] = std::move(next);
    KOVRA_LOG_INFO("Storing C-CRL finished.");
    return Verdict::Applied;
}

// Handles the CRLs one by one in their given order. A refused CRL does not hold back the ones
// after it, but the answer is then false: refused followed by applied gives false with the second
// CRL in force. A composite without CRLs gives true.
bool Crlve::Impl::processCompositeCrl(const OctStr& compositeCrlOer)
{
    KOVRA_LOG_ENTRY();
    try {
        asn::AsnHolder<ydt::ASN1C_CompositeCrl, ydt::ASN1T_CompositeCrl> composite(compositeCrlOer);
        auto& crls = composite.data().crl;
        bool accepted = true;
        for (OSUINT32 i = 0; i < crls.n; ++i) {
            // Starts as Refused so that a CRL whose encoding or processing throws counts as
            // refused while the loop goes on.
            Verdict verdict = Verdict::Refused;
            try {
                // These encoded bytes are what gets verified, compared with the CRLs in force and
                // later stored in the record.
                const OctStr secured = composite.getCodec().encodeGrowing<ydt::ASN1C_V2XSecData>(crls.elem[i]);
                verdict = processSecuredCrl(secured);
            } catch (const std::exception& e) {
                KOVRA_LOG_WARN("Storing CRL failed. Reason: {}", e.what());
            }
            // Nothing more is stored once the record could not be.
            if (verdict == Verdict::NotStored)
                return false;
            // AlreadyInForce and NotApplied count as success, so sending the same composite CRL
            // twice is no failure.
            accepted = accepted && verdict != Verdict::Refused;
        }
        return accepted;
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Storing C-CRL failed. Reason: {}. C-CRL({})", e.what(), crlTag(compositeCrlOer));
        return false;
    }
}

// Works on the map it is given, not on the member of the same name, so the caller can compose a
// state that is not yet in force.
OctStr Crlve::Impl::composeCrls(const std::map<SeriesKey, SeriesInForce>& inForce)
{
    asn::AsnHolder<ydt::ASN1C_CompositeCrl, ydt::ASN1T_CompositeCrl> composite(true);
    auto& allocator = composite.getAllocator();
    // Holds pointers into the given map, which must stay unchanged until the loop below has
    // decoded them.
    std::vector<const OctStr*> crls;
    // The order follows the map key and not the order of arrival: under one CRACA, series 20
    // received before series 1 is still written after it. Within a series the full CRL precedes
    // its deltas.
    for (const auto& [key, series] : inForce) {
        if (series.full)
            crls.push_back(&series.full->securedCrl);
        for (const auto& delta : series.deltas)
            crls.push_back(&delta.securedCrl);
    }
    auto& list = composite.data().crl;
    list.n = static_cast<OSUINT32>(crls.size());
    // The allocator takes a size in bytes, hence the multiplication. With no CRLs in force the
    // list is a null pointer with a count of zero.
    list.elem = crls.empty() ? nullptr
                             : &allocator.allocate<ydt::ASN1T_V2XSecData>(
                                   static_cast<std::uint32_t>(sizeof(ydt::ASN1T_V2XSecData) * crls.size()));
    // Each stored CRL is decoded again through the composite's own codec, because the list holds
    // decoded structures and not bytes. Whatever they point to has to last until the encoding
    // below.
    for (std::size_t i = 0; i < crls.size(); ++i)
        list.elem[i] = composite.getCodec().decode<ydt::ASN1C_V2XSecData, ydt::ASN1T_V2XSecData>(*crls[i]);
    return composite.getCodec().encodeGrowing<ydt::ASN1C_CompositeCrl>(composite.data());
}

}  // namespace kovra
