/*
 * Checks a certificate's time limits and application permissions, by itself or against its issuer.
 * The time checks reduce their input to whole seconds and compare it with a period's start or its
 * computed end, both inclusive. The permission check finds the issuer's first group that applies
 * to a PSID and compares chain lengths with it. Overloads that take encoded bytes decode them and
 * call the structured versions.
 */
#include "v2xbase/v2xbase_validity.h"

#include <algorithm>
#include <limits>

#include "quern/logger.h"
#include "quern/time_util.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/region_na/asn_convert_na.h"

namespace kovra::v2x_base {

namespace {

// Whole seconds of a Time64; a time past the last Time32 stays at the last Time32.
unsigned int toTime32(unsigned long long time64)
{
    // Time64 counts microseconds, so 1999999 becomes 1. The limit is applied before the cast,
    // because a plain cast would wrap a far future time round to an early one.
    return static_cast<unsigned int>(
        std::min<unsigned long long>(time64 / 1000000ULL, std::numeric_limits<std::uint32_t>::max()));
}

unsigned int periodEnd(const v2xasn::ASN1T_ValidityPeriod& period)
{
    return region_na::addTime(period.start, period.duration);
}

// The allocator is the caller's and has to outlive the returned reference, so callers declare it
// as a local that lasts through the check.
v2xasn::ASN1T_ValidityPeriod& decodePeriod(asn::AsnAllocator& allocator, const OctStr& oer)
{
    return asn::decodeOer<v2xasn::ASN1C_ValidityPeriod, v2xasn::ASN1T_ValidityPeriod>(allocator, oer);
}

// Chain-length values at full width (within 32 bits, so sums cannot overflow); -1 is any length.
std::int64_t chainValue(std::int64_t v)
{
    return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
}

std::int64_t subordinateRange(unsigned char range)
{
    // An unsigned char cannot hold -1, so 255 is the value that stands for any length; 0 to 254
    // are taken as they are.
    return range == 255 ? -1 : range;
}

// A subordinate may start at most one level below its issuer's minimum, and its longest chain must
// be strictly shorter than the issuer's longest.
bool checkChainLengthConsistency(std::int64_t subMin, std::int64_t subRange, std::int64_t issMin, std::int64_t issRange)
{
    // With an issuer minimum of 2, a subordinate minimum of 1 passes and 0 fails.
    if (issMin > subMin + 1) {
        KOVRA_LOG_DEBUG("Fail to No.1 condition (mcl(i) <= mcl(s) + 1)");
        return false;
    }
    // This has to come before the subordinate's own -1 test: an unlimited subordinate is
    // acceptable, but only below an unlimited issuer.
    if (issRange == -1)
        return true;
    if (subRange == -1) {
        KOVRA_LOG_DEBUG("SubCert os Chain Length Range is -1");
        return false;
    }
    // An issuer with minimum 1 and range 2 reaches 3. A subordinate with minimum 1 and range 1
    // reaches 2 and passes; with range 2 it also reaches 3 and fails.
    if (subMin + subRange >= issMin + issRange) {
        KOVRA_LOG_DEBUG("Fail to No.2 condition");
        return false;
    }
    return true;
}

bool listsPsid(const v2xasn::ASN1T_SequenceOfPsidSspRange& ranges, unsigned int psid)
{
    for (const auto& range : convert::elements(ranges)) {
        if (range.psid == psid)
            return true;
    }
    return false;
}

}  // namespace

bool checkStartTime(const unsigned int& time32, const v2xasn::ASN1T_ValidityPeriod& period)
{
    KOVRA_LOG_ENTRY();
    if (time32 >= period.start)
        return true;
    KOVRA_LOG_DEBUG("checkStartTime false : time({}), validity period start({}) ~ end({})", time32ToHuman(time32),
                    time32ToHuman(period.start), time32ToHuman(periodEnd(period)));
    return false;
}

// The argument's type selects the unit: unsigned long long is taken as microseconds, unsigned int
// as seconds. A seconds value held in the wider type would be divided by a million here.
bool checkStartTime(const unsigned long long& time64, const v2xasn::ASN1T_ValidityPeriod& period)
{
    KOVRA_LOG_ENTRY();
    return checkStartTime(toTime32(time64), period);
}

bool checkStartTime(const unsigned int& time32, const OctStr& periodOer)
{
    KOVRA_LOG_ENTRY();
    asn::AsnAllocator allocator;
    return checkStartTime(time32, decodePeriod(allocator, periodOer));
}

bool checkStartTime(const unsigned long long& time64, const OctStr& periodOer)
{
    KOVRA_LOG_ENTRY();
    return checkStartTime(toTime32(time64), periodOer);
}

bool checkEndTime(const unsigned int& time32, const v2xasn::ASN1T_ValidityPeriod& period)
{
    KOVRA_LOG_ENTRY();
    // The end is worked out once from start and duration and used for both the comparison and the
    // log.
    const unsigned int end = periodEnd(period);
    if (time32 <= end)
        return true;
    KOVRA_LOG_DEBUG("checkEndTime false : time({}), validity period start({}) ~ end({})", time32ToHuman(time32),
                    time32ToHuman(period.start), time32ToHuman(end));
    return false;
}

bool checkEndTime(const unsigned long long& time64, const v2xasn::ASN1T_ValidityPeriod& period)
{
    KOVRA_LOG_ENTRY();
    return checkEndTime(toTime32(time64), period);
}

bool checkEndTime(const unsigned int& time32, const OctStr& periodOer)
{
    KOVRA_LOG_ENTRY();
    asn::AsnAllocator allocator;
    return checkEndTime(time32, decodePeriod(allocator, periodOer));
}

bool checkEndTime(const unsigned long long& time64, const OctStr& periodOer)
{
    KOVRA_LOG_ENTRY();
    return checkEndTime(toTime32(time64), periodOer);
}

// Feeds the subordinate's own start and end into the checks as if they were points in time. Since
// both comparisons include equality, a subordinate with exactly its issuer's period passes.
bool verifyValidityPeriod(const v2xasn::ASN1T_ValidityPeriod& subordinate, const v2xasn::ASN1T_ValidityPeriod& issuer)
{
    KOVRA_LOG_ENTRY();
    if (!checkStartTime(subordinate.start, issuer)) {
        KOVRA_LOG_DEBUG("SPDU_Certificate_Chain_InconsistentStartTimes");
        return false;
    }
    if (!checkEndTime(periodEnd(subordinate), issuer)) {
        KOVRA_LOG_DEBUG("SPDU_Certificate_Chain_InconsistentExpiryTimes");
        return false;
    }
    return true;
}

bool checkAuthorizedPsid(const unsigned int& psid, const v2xasn::ASN1T_CertificateBase& certificate)
{
    KOVRA_LOG_ENTRY();
    const auto& tbs = certificate.toBeSigned;
    // A certificate without application permissions authorizes no PSID; the list is read only when
    // its presence flag is set.
    if (!tbs.m.appPermissionsPresent)
        return false;
    for (const auto& entry : convert::elements(tbs.appPermissions)) {
        if (entry.psid == psid)
            return true;
    }
    return false;
}

bool checkAuthorizedPsid(const unsigned int& psid, const OctStr& certificateOer)
{
    KOVRA_LOG_ENTRY();
    // The holder stays in scope through the call, so the decoded certificate is still there while
    // it is searched.
    asn::AsnHolder<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase> holder(certificateOer);
    return checkAuthorizedPsid(psid, holder.data());
}

bool checkPermission(const unsigned int& psid, const unsigned char& minChainLength,
                     const unsigned char& chainLengthRange,
                     const v2xasn::ASN1T_SequenceOfPsidGroupPermissions& issuerPermissions)
{
    KOVRA_LOG_ENTRY();
    // The first group that applies decides the result, even if its chain lengths fail and a later
    // group would pass. With an "all" group ahead of an explicit one for the same PSID, the
    // explicit group is not reached, so the order of the issuer's list matters.
    for (const auto& group : convert::elements(issuerPermissions)) {
        const std::int64_t issMin = chainValue(group.minChainLength);
        const std::int64_t issRange = chainValue(group.chainLengthRange);
        const auto& subject = group.subjectPermissions;
        if (subject.t == v2xasn::T_SubjectPermissions_explicit) {
            // An explicit group with no list, or without this PSID, does not apply, and the search
            // moves on.
            if (subject.u.explicit_ == nullptr || !listsPsid(*subject.u.explicit_, psid))
                continue;
            KOVRA_LOG_DEBUG("Issuer psid.val: {}, (minChainLength: {}, chainLengthRange: {})", psid, issMin, issRange);
        } else if (subject.t == v2xasn::T_SubjectPermissions_all) {
            KOVRA_LOG_DEBUG("Issuer ALL, (minChainLength: {}, chainLengthRange: {})", issMin, issRange);
        } else {
            KOVRA_LOG_DEBUG("Unknown subjectPermissions type");
            continue;
        }
        return checkChainLengthConsistency(minChainLength, subordinateRange(chainLengthRange), issMin, issRange);
    }
    // No group applied, so the issuer does not grant this PSID and the answer is false.
    KOVRA_LOG_DEBUG("Not found issuer's minChainLength, chainLengthRange");
    return false;
}

bool checkPermission(const unsigned int& psid, const unsigned char& minChainLength,
                     const unsigned char& chainLengthRange, const OctStr& issuerPermissionsOer)
{
    KOVRA_LOG_ENTRY();
    asn::AsnAllocator allocator;
    const auto& permissions =
        asn::decodeOer<v2xasn::ASN1C_SequenceOfPsidGroupPermissions, v2xasn::ASN1T_SequenceOfPsidGroupPermissions>(
            allocator, issuerPermissionsOer);
    return checkPermission(psid, minChainLength, chainLengthRange, permissions);
}

}  // namespace kovra::v2x_base
