/*
 * Decides whether the permissions a certificate carries stay within those its issuer may hand out.
 * Application, issue and request permissions are checked in that order, and the first failure is
 * the result. For a given PSID, the issuer's explicit ranges are tried first, and its `all` groups
 * count only when no explicit range names that PSID. Where several issuer entries could apply, one
 * that fits is enough; if none fits, an earlier failure is reported rather than a general one. The
 * code keeps no state and reads the decoded certificates in place, so they must outlive each call.
 */
#include "ssme/certificate_validity.h"

#include <cstdint>
#include <vector>

#include "quern/logger.h"
#include "v2xbase/asn_convert_common.h"

namespace kovra::ssme_verifier::validity {

namespace {

using v2x_base::convert::elements;
using v2xasn::ASN1T_PsidGroupPermissions;
using v2xasn::ASN1T_PsidSspRange;
using v2xasn::ASN1T_SequenceOfPsidGroupPermissions;
using v2xasn::ASN1T_SspRange;

constexpr std::uint8_t kEeTypeApp = 0x80;  // bit 0 (app) is the first bit of the octet

bool octetsEqual(const asn1rt::ASN1TDynOctStr& a, const asn1rt::ASN1TDynOctStr& b)
{
    // The length test comes first because the loop is bounded by a.numocts alone and would
    // otherwise read past the end of a shorter b. Two empty strings are equal.
    if (a.numocts != b.numocts)
        return false;
    for (OSUINT32 k = 0; k < a.numocts; ++k) {
        if (a.data[k] != b.data[k])
            return false;
    }
    return true;
}

// Only the first octet is read. An empty bit string yields 0, which means no end-entity type at
// all, and data is not touched in that case.
std::uint8_t eeTypeOf(const ASN1T_PsidGroupPermissions& group)
{
    return group.eeType.numbits == 0 ? 0 : group.eeType.data[0];
}

bool eeTypeWithin(const ASN1T_PsidGroupPermissions& group, const ASN1T_PsidGroupPermissions& issuerGroup)
{
    // Subset test: no bit may be set in the group that is clear in the issuer's group. With 0x80
    // under 0xC0, 0x80 & 0x3F is 0 and passes; with 0xC0 under 0x80, 0xC0 & 0x7F is 0x40 and
    // fails. The cast drops the high bits that ~ sets after promotion to int.
    return (eeTypeOf(group) & static_cast<std::uint8_t>(~eeTypeOf(issuerGroup))) == 0;
}

bool isExplicit(const ASN1T_PsidGroupPermissions& group)
{
    // The null test is part of the answer: callers dereference explicit_ straight after this
    // returns true, and an explicit choice without a list ends up as an unknown choice.
    return group.subjectPermissions.t == v2xasn::T_SubjectPermissions_explicit &&
           group.subjectPermissions.u.explicit_ != nullptr;
}

bool isAll(const ASN1T_PsidGroupPermissions& group)
{
    return group.subjectPermissions.t == v2xasn::T_SubjectPermissions_all;
}

bool rangeIsAll(const ASN1T_SspRange* range)
{
    // A null range counts as `all`, the same as the explicit choice. Callers that get false may
    // therefore dereference the pointer.
    return range == nullptr || range->t == v2xasn::T_SspRange_all;
}

const ASN1T_SspRange* rangeOf(const ASN1T_PsidSspRange& range)
{
    // An absent optional field becomes null, which rangeIsAll reads as every SSP. The pointer
    // refers into the range passed in.
    return range.m.sspRangePresent ? &range.sspRange : nullptr;
}

// An issuer group of a choice this code does not know makes the issuer's permissions unreadable.
bool unknownChoice(const ASN1T_SequenceOfPsidGroupPermissions* groups)
{
    // An absent list is readable and simply grants nothing, so it is not reported as unknown here.
    if (groups == nullptr)
        return false;
    for (const auto& group : elements(*groups)) {
        if (!isExplicit(group) && !isAll(group))
            return true;
    }
    return false;
}

// One explicit range together with the group it came from, since the end-entity type and chain
// length sit on the group and the SSP range on the range. Both pointers refer into the decoded
// certificate and own nothing.
struct Grant {
    const ASN1T_PsidGroupPermissions* group;
    const ASN1T_PsidSspRange* range;
};

// Every explicit range of the issuer that names the PSID.
std::vector<Grant> grantsFor(const ASN1T_SequenceOfPsidGroupPermissions* groups, std::uint64_t psid)
{
    std::vector<Grant> out;
    if (groups == nullptr)
        return out;
    for (const auto& group : elements(*groups)) {
        if (!isExplicit(group))
            continue;
        for (const auto& range : elements(*group.subjectPermissions.u.explicit_)) {
            // The same PSID may be named more than once, in one group or across several. Each
            // occurrence is kept, in certificate order, because any one of them may be the one
            // that fits.
            if (range.psid == psid)
                out.push_back({&group, &range});
        }
    }
    return out;
}

// The groups whose subject permissions are `all`, in order, read in place.
class AllGroups {
public:
    using Group = ASN1T_PsidGroupPermissions;

    // Forward iterator that steps over groups of other kinds. Apart from the end position, m_at
    // rests on an `all` group whenever a caller can see it.
    class Iterator {
    public:
        // Skipping here as well as in ++ puts begin() on the first `all` group, or on the end when
        // there is none, which is what empty() relies on.
        Iterator(const Group* at, const Group* end) : m_at(at), m_end(end) { skip(); }
        const Group& operator*() const { return *m_at; }
        Iterator& operator++()
        {
            ++m_at;
            skip();
            return *this;
        }
        bool operator!=(const Iterator& other) const { return m_at != other.m_at; }

    private:
        void skip()
        {
            // The end test must come before isAll, which would otherwise read one element past the
            // array.
            while (m_at != m_end && !isAll(*m_at))
                ++m_at;
        }
        const Group* m_at;
        const Group* m_end;
    };

    // A null list, or one without elements, gives two null pointers. They compare equal, so the
    // loop body does not run and no arithmetic is done on null.
    explicit AllGroups(const ASN1T_SequenceOfPsidGroupPermissions* groups)
        : m_begin(groups == nullptr ? nullptr : groups->elem), m_end(m_begin == nullptr ? nullptr : m_begin + groups->n)
    {
    }
    Iterator begin() const { return {m_begin, m_end}; }
    Iterator end() const { return {m_end, m_end}; }
    bool empty() const { return !(begin() != end()); }

private:
    const Group* m_begin;
    const Group* m_end;
};

AllGroups allGroups(const ASN1T_SequenceOfPsidGroupPermissions* groups) { return AllGroups(groups); }

void logChainLengths(const ASN1T_PsidGroupPermissions& group, const ASN1T_PsidGroupPermissions& issuerGroup)
{
    KOVRA_LOG_DEBUG("ChainTooLongForImplementation - mcls({}), clrs({}), mcli({}), clri({})",
                    static_cast<std::int64_t>(group.minChainLength), static_cast<std::int64_t>(group.chainLengthRange),
                    static_cast<std::int64_t>(issuerGroup.minChainLength),
                    static_cast<std::int64_t>(issuerGroup.chainLengthRange));
}

// The subordinate group under one issuer group whose SSP range (when any) is already settled.
ResultCode groupWithin(const ASN1T_PsidGroupPermissions& group, const ASN1T_PsidGroupPermissions& issuerGroup,
                       bool chainLength)
{
    // The end-entity type is tested before the chain length, so a group that fails both is
    // reported as InconsistentPermissionsInChain.
    if (!eeTypeWithin(group, issuerGroup)) {
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Found issuer's EEType is mismatched with subor's EEType.");
        return ResultCode::InconsistentPermissionsInChain;
    }
    // Chain lengths count only when the caller asks for them, which is for issue permissions and
    // not for request permissions.
    if (chainLength && !chainLengthsConsistent(group, issuerGroup)) {
        logChainLengths(group, issuerGroup);
        return ResultCode::ChainTooLongForImplementation;
    }
    return ResultCode::Verified;
}

// Whether the subordinate's groups name the PSID in an explicit range.
bool namesPsid(const ASN1T_SequenceOfPsidGroupPermissions& groups, std::uint64_t psid)
{
    // The shared look-up is used on the subordinate's own list here, so a PSID covered only by its
    // `all` group does not count as named.
    return !grantsFor(&groups, psid).empty();
}

// Checks a subordinate `all` group in two steps. Some issuer `all` group must accept it, and then
// each PSID the issuer lists explicitly must be either named by the subordinate as well or granted
// without SSP limits. Example: an issuer with `all` plus PSID 32 limited to a bitmap refuses a
// bare `all`, but passes this check if the subordinate also names 32, whose range is then compared
// on its own.
ResultCode verifyAllSubjectPermissions(const ASN1T_PsidGroupPermissions& group,
                                       const ASN1T_SequenceOfPsidGroupPermissions& groups,
                                       const ASN1T_SequenceOfPsidGroupPermissions* issuerGroups, bool chainLength)
{
    const auto alls = allGroups(issuerGroups);
    if (alls.empty()) {
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Subor's group 'ALL' under an issuer without 'ALL'.");
        return ResultCode::InconsistentPermissionsInChain;
    }
    // Verified stands for "no failure noted yet". It cannot be returned by mistake below, because
    // the list is not empty and each group that did not grant has left a failure here.
    ResultCode first = ResultCode::Verified;
    bool granted = false;
    for (const auto& issuerGroup : alls) {
        const ResultCode r = groupWithin(group, issuerGroup, chainLength);
        if (r == ResultCode::Verified) {
            granted = true;
            break;
        }
        if (first == ResultCode::Verified)
            first = r;
    }
    if (!granted)
        return first;
    // `all` also covers every PSID the issuer restricts in an explicit group and the subordinate
    // names nowhere: there the issuer must grant every SSP.
    for (const auto& issuerGroup : elements(*issuerGroups)) {
        // issuerGroups is not null at this point, since a null list has no `all` groups and has
        // already been refused.
        if (!isExplicit(issuerGroup))
            continue;
        for (const auto& issuerRange : elements(*issuerGroup.subjectPermissions.u.explicit_)) {
            // A PSID the subordinate names itself is left to verifyExplicitSubjectPermissions,
            // which compares the actual SSP ranges.
            if (namesPsid(groups, issuerRange.psid))
                continue;
            // Starts as the answer for "no unrestricted grant found".
            // ChainTooLongForImplementation replaces it and then stays unless a later grant gives
            // Verified, so a chain length failure outranks a type mismatch whatever the order of
            // the grants.
            ResultCode best = ResultCode::InconsistentPermissionsInChain;
            for (const auto& grant : grantsFor(issuerGroups, issuerRange.psid)) {
                // `all` asks for every SSP of this PSID, so a grant limited to some SSPs cannot
                // satisfy it.
                if (!rangeIsAll(rangeOf(*grant.range)))
                    continue;
                const ResultCode r = groupWithin(group, *grant.group, chainLength);
                if (r == ResultCode::Verified || best == ResultCode::InconsistentPermissionsInChain)
                    best = r;
                if (r == ResultCode::Verified)
                    break;
            }
            if (best != ResultCode::Verified) {
                KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Subor's group 'ALL' covers psid({}), which the "
                                "issuer restricts.",
                                static_cast<std::uint64_t>(issuerRange.psid));
                return best;
            }
        }
    }
    return ResultCode::Verified;
}

std::uint8_t octetAt(const asn1rt::ASN1TDynOctStr& octets, OSUINT32 k)
{
    // Octets past the end read as 0, so a mask bit there counts as not fixed.
    return k < octets.numocts ? octets.data[k] : 0;
}

}  // namespace

// Compares the chain lengths as ranges: the subordinate's minimum may be at most one below the
// issuer's, and its upper end must lie strictly below the issuer's. A range of -1 means no upper
// end.
bool chainLengthsConsistent(const ASN1T_PsidGroupPermissions& group, const ASN1T_PsidGroupPermissions& issuerGroup)
{
    // Wide enough that no sum of two 64-bit values overflows.
    using Wide = __int128;
    const Wide ms = group.minChainLength;
    const Wide rs = group.chainLengthRange;
    const Wide mi = issuerGroup.minChainLength;
    const Wide ri = issuerGroup.chainLengthRange;
    // A subordinate without an upper end fits only under an issuer that has none either.
    if (rs == -1)
        return ri == -1 && ms + 1 >= mi;
    if (rs < -1)
        return false;
    // With issuer minimum 3 and range 1, the upper end is 4. A group with minimum 2 and range 1
    // passes, as 3 >= 3 and 3 < 4; range 2 fails, as 4 < 4 is false. An issuer range below -1
    // cannot pass: rs is at least 0 here, so ms + rs is at least mi - 1.
    return ms + 1 >= mi && (ri == -1 || ms + rs < mi + ri);
}

ResultCode verifyPermissionConsistencies(const v2xasn::ASN1T_CertificateBase& certificate,
                                         const v2xasn::ASN1T_CertificateBase& issuer)
{
    const auto& tbs = certificate.toBeSigned;
    // Without issue permissions the issuer grants nothing: the null list makes each permission
    // checked below fail as inconsistent, while a certificate that carries no permissions still
    // passes.
    const auto* issuerGroups =
        issuer.toBeSigned.m.certIssuePermissionsPresent ? &issuer.toBeSigned.certIssuePermissions : nullptr;
    if (tbs.m.appPermissionsPresent) {
        KOVRA_LOG_DEBUG("AppPermissions Check Start");
        for (const auto& permission : elements(tbs.appPermissions)) {
            const ResultCode r = verifyAppPermission(permission, issuerGroups);
            if (r != ResultCode::Verified)
                return r;
        }
        KOVRA_LOG_DEBUG("AppPermissions Check Success");
    }
    if (tbs.m.certIssuePermissionsPresent) {
        KOVRA_LOG_DEBUG("IssuePermissions Check Start");
        const ResultCode r = verifyCertPermissionRange(tbs.certIssuePermissions, issuerGroups, true);
        if (r != ResultCode::Verified)
            return r;
        KOVRA_LOG_DEBUG("IssuePermissions Check Success");
    }
    if (tbs.m.certRequestPermissionsPresent) {
        KOVRA_LOG_DEBUG("RequestPermissions Check Start");
        // Request permissions are held against the issuer's issue permissions too, but with the
        // chain length comparison switched off.
        const ResultCode r = verifyCertPermissionRange(tbs.certRequestPermissions, issuerGroups, false);
        if (r != ResultCode::Verified)
            return r;
        KOVRA_LOG_DEBUG("RequestPermissions Check Success");
    }
    return ResultCode::Verified;
}

ResultCode verifyAppPermission(const v2xasn::ASN1T_PsidSsp& permission,
                               const ASN1T_SequenceOfPsidGroupPermissions* issuerGroups)
{
    // Tested before any look-up, because one unreadable group could hold a restriction on this
    // very PSID; a match elsewhere in the list does not make up for it.
    if (unknownChoice(issuerGroups)) {
        KOVRA_LOG_DEBUG("UnsupportedCriticalInformationFields - The subjectPermissions' ASN choice is not supported.");
        return ResultCode::UnsupportedCriticalInformationFields;
    }
    const auto* ssp = permission.m.sspPresent ? &permission.ssp : nullptr;
    const auto grants = grantsFor(issuerGroups, permission.psid);
    // Once an explicit range names the PSID, the `all` groups are not consulted, even if each
    // explicit grant fails. Otherwise `all` would undo the restriction.
    if (!grants.empty()) {
        ResultCode first = ResultCode::Verified;
        for (const auto& grant : grants) {
            ResultCode r = ResultCode::Verified;
            if ((eeTypeOf(*grant.group) & kEeTypeApp) == 0) {
                KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Found issuer's EEType is not about application.");
                r = ResultCode::InconsistentPermissionsInChain;
            } else {
                r = checkSspWithSspRanges(ssp, rangeOf(*grant.range));
            }
            if (r == ResultCode::Verified)
                return r;
            // Keeps the earliest failure, so the reported reason follows the order of the issuer's
            // groups.
            if (first == ResultCode::Verified)
                first = r;
        }
        return first;
    }
    const auto alls = allGroups(issuerGroups);
    for (const auto& group : alls) {
        // An `all` group carries no SSP range, so the application bit is the only thing left to
        // test.
        if ((eeTypeOf(group) & kEeTypeApp) != 0)
            return ResultCode::Verified;
    }
    if (!alls.empty())
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Found issuer's EEType is not about application.");
    else
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Could not find matchable PSID.");
    return ResultCode::InconsistentPermissionsInChain;
}

ResultCode checkSspWithSspRanges(const v2xasn::ASN1T_ServiceSpecificPermissions* ssp, const ASN1T_SspRange* issuerRange)
{
    if (rangeIsAll(issuerRange))
        return ResultCode::Verified;
    switch (issuerRange->t) {
    case v2xasn::T_SspRange_opaque: {
        if (issuerRange->u.opaque != nullptr) {
            for (const auto& value : elements(*issuerRange->u.opaque)) {
                // No SSP is the empty opaque SSP.
                if (ssp == nullptr && value.numocts == 0)
                    return ResultCode::Verified;
                // The choice is tested before the union member is read, since u.opaque means
                // something only when t selects it.
                if (ssp != nullptr && ssp->t == v2xasn::T_ServiceSpecificPermissions_opaque &&
                    ssp->u.opaque != nullptr && octetsEqual(*ssp->u.opaque, value))
                    return ResultCode::Verified;
            }
        }
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - The opaque of the certificate is mismatched with issuer's "
                        "opaque.");
        return ResultCode::InconsistentPermissionsInChain;
    }
    case v2xasn::T_SspRange_bitmapSspRange: {
        // Mask and value must have equal length, and the SSP must be at least as long. A longer
        // SSP is accepted, and its octets past the mask are not compared. A missing SSP does not
        // match a bitmap range.
        const auto* range = issuerRange->u.bitmapSspRange;
        bool consistent = range != nullptr && ssp != nullptr && ssp->t == v2xasn::T_ServiceSpecificPermissions_bitmapSsp &&
                          ssp->u.bitmapSsp != nullptr && range->sspValue.numocts == range->sspBitmask.numocts &&
                          ssp->u.bitmapSsp->numocts >= range->sspBitmask.numocts;
        // The test of consistent comes first in the condition, so nothing is dereferenced when one
        // of the pointers is null or the lengths do not fit.
        for (OSUINT32 k = 0; consistent && k < range->sspBitmask.numocts; ++k) {
            const std::uint8_t mask = range->sspBitmask.data[k];
            // XOR marks the differing bits and the mask keeps those the issuer fixes. With mask
            // 0xF0 and value 0xA0, SSP 0xA7 gives 0x07 & 0xF0 = 0 and fits; 0xB7 gives 0x17 & 0xF0
            // = 0x10 and does not.
            if (((ssp->u.bitmapSsp->data[k] ^ range->sspValue.data[k]) & mask) != 0)
                consistent = false;
        }
        if (consistent)
            return ResultCode::Verified;
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - The bitmap of the certificate is mismatched with issuer's "
                        "bitmap.");
        return ResultCode::InconsistentPermissionsInChain;
    }
    default:
        KOVRA_LOG_DEBUG("UnsupportedCriticalInformationFields - Found issuer's SSP Range is unsupported.");
        return ResultCode::UnsupportedCriticalInformationFields;
    }
}

ResultCode verifyCertPermissionRange(const ASN1T_SequenceOfPsidGroupPermissions& groups,
                                     const ASN1T_SequenceOfPsidGroupPermissions* issuerGroups, bool chainLength)
{
    // The subordinate's own groups are tested as well: this is what allows the loop below to treat
    // each group that is not `all` as explicit and dereference its list.
    if (unknownChoice(issuerGroups) || unknownChoice(&groups)) {
        KOVRA_LOG_DEBUG("UnsupportedCriticalInformationFields - The subjectPermissions' ASN choice is not supported.");
        return ResultCode::UnsupportedCriticalInformationFields;
    }
    for (const auto& group : elements(groups)) {
        if (isAll(group)) {
            const ResultCode r = verifyAllSubjectPermissions(group, groups, issuerGroups, chainLength);
            if (r != ResultCode::Verified)
                return r;
            continue;
        }
        for (const auto& range : elements(*group.subjectPermissions.u.explicit_)) {
            // Each range is checked on its own and all must pass, unlike the issuer's grants, of
            // which one is enough.
            const ResultCode r = verifyExplicitSubjectPermissions(range, group, issuerGroups, chainLength);
            if (r != ResultCode::Verified)
                return r;
        }
    }
    return ResultCode::Verified;
}

ResultCode verifyExplicitSubjectPermissions(const ASN1T_PsidSspRange& range, const ASN1T_PsidGroupPermissions& group,
                                            const ASN1T_SequenceOfPsidGroupPermissions* issuerGroups, bool chainLength)
{
    // verifyCertPermissionRange has already made this test; repeating it keeps the result the same
    // when this function is called directly. The caller must still pass a readable group.
    if (unknownChoice(issuerGroups)) {
        KOVRA_LOG_DEBUG("UnsupportedCriticalInformationFields - The subjectPermissions' ASN choice is not supported.");
        return ResultCode::UnsupportedCriticalInformationFields;
    }
    const auto grants = grantsFor(issuerGroups, range.psid);
    ResultCode first = ResultCode::Verified;
    if (!grants.empty()) {
        for (const auto& grant : grants) {
            // Both parts must hold for the same grant: an SSP range from one issuer group cannot
            // be combined with the type or chain length of another. The SSP range goes first, so
            // its failure is the one reported when both fail.
            ResultCode r = checkBetweenSspRanges(rangeOf(range), rangeOf(*grant.range));
            if (r == ResultCode::Verified)
                r = groupWithin(group, *grant.group, chainLength);
            if (r == ResultCode::Verified)
                return r;
            if (first == ResultCode::Verified)
                first = r;
        }
        return first;
    }
    // Reached only when no explicit issuer range names the PSID. `all` then allows any SSP range,
    // leaving the end-entity type and chain length to check.
    const auto alls = allGroups(issuerGroups);
    if (alls.empty()) {
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Could not find matchable PSID.");
        return ResultCode::InconsistentPermissionsInChain;
    }
    for (const auto& issuerGroup : alls) {
        const ResultCode r = groupWithin(group, issuerGroup, chainLength);
        if (r == ResultCode::Verified)
            return r;
        if (first == ResultCode::Verified)
            first = r;
    }
    return first;
}

ResultCode checkBetweenSspRanges(const ASN1T_SspRange* range, const ASN1T_SspRange* issuerRange)
{
    // This comes before the subordinate's choice is looked at, so an unrestricted issuer accepts
    // any range, including a kind not handled below.
    if (rangeIsAll(issuerRange)) {
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Issuer SspRange indicates 'ALL'.");
        return ResultCode::Verified;
    }
    if (issuerRange->t != v2xasn::T_SspRange_opaque && issuerRange->t != v2xasn::T_SspRange_bitmapSspRange) {
        KOVRA_LOG_DEBUG("UnsupportedCriticalInformationFields - Found issuer's SSP Range is unsupported.");
        return ResultCode::UnsupportedCriticalInformationFields;
    }
    // A null or `all` range is a known kind and gets past this test, but it matches neither branch
    // below: asking for every SSP under a restricted issuer is inconsistent, not unsupported.
    if (range != nullptr && range->t != v2xasn::T_SspRange_all && range->t != v2xasn::T_SspRange_opaque &&
        range->t != v2xasn::T_SspRange_bitmapSspRange) {
        KOVRA_LOG_DEBUG("UnsupportedCriticalInformationFields - Found subor's SSP Range is unsupported.");
        return ResultCode::UnsupportedCriticalInformationFields;
    }
    if (issuerRange->t == v2xasn::T_SspRange_opaque) {
        // Every value the subordinate may grant is one the issuer may grant.
        bool subset = range != nullptr && range->t == v2xasn::T_SspRange_opaque && range->u.opaque != nullptr &&
                      issuerRange->u.opaque != nullptr;
        if (subset) {
            // The order of values and repeated values make no difference. An empty subordinate
            // list passes, since it holds no value the issuer lacks.
            for (const auto& value : elements(*range->u.opaque)) {
                bool found = false;
                for (const auto& allowed : elements(*issuerRange->u.opaque))
                    found = found || octetsEqual(value, allowed);
                if (!found) {
                    subset = false;
                    break;
                }
            }
        }
        if (subset)
            return ResultCode::Verified;
        KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Opaque Range matching failed.");
        return ResultCode::InconsistentPermissionsInChain;
    }
    // Bitmaps: every bit the issuer fixes stays fixed, to the issuer's value.
    const auto* issuerBits = issuerRange->u.bitmapSspRange;
    // Any other kind of range becomes null here and fails the test below, so the union is read
    // only as the choice that t names.
    const auto* bits = range != nullptr && range->t == v2xasn::T_SspRange_bitmapSspRange ? range->u.bitmapSspRange
                                                                                           : nullptr;
    bool consistent = issuerBits != nullptr && bits != nullptr &&
                      issuerBits->sspValue.numocts == issuerBits->sspBitmask.numocts &&
                      bits->sspValue.numocts == bits->sspBitmask.numocts &&
                      bits->sspBitmask.numocts >= issuerBits->sspBitmask.numocts;
    for (OSUINT32 k = 0; consistent && k < issuerBits->sspBitmask.numocts; ++k) {
        const std::uint8_t fixed = issuerBits->sspBitmask.data[k];
        const std::uint8_t subMask = octetAt(bits->sspBitmask, k);
        const std::uint8_t subValue = octetAt(bits->sspValue, k);
        // The first half refuses a bit the issuer fixes and the subordinate leaves free, the
        // second a fixed bit with another value. Under issuer mask 0xF0 and value 0xA0,
        // subordinate mask 0xFC with value 0xA4 passes, since fixing more bits only narrows the
        // range. Mask 0x70 fails, because 0xF0 & 0x8F is 0x80.
        if ((fixed & static_cast<std::uint8_t>(~subMask)) != 0 || ((subValue ^ issuerBits->sspValue.data[k]) & fixed) != 0)
            consistent = false;
    }
    if (consistent)
        return ResultCode::Verified;
    KOVRA_LOG_DEBUG("InconsistentPermissionsInChain - Bitmap SSP Range matching failed.");
    return ResultCode::InconsistentPermissionsInChain;
}

}  // namespace kovra::ssme_verifier::validity
