/*
 * Reads the service specific permissions (SSP) of certificates as bitmaps and decides whether an
 * issuer's permissions cover those of a subject. The lookups work on the application permissions
 * of one certificate. The checks first turn the issuer's issuing permissions into a table of value
 * and mask pairs per PSID, then hold the subject's entry or ranges against it. The table is built
 * anew for each check, so nothing is shared between calls. The overloads on octets decode the
 * certificate and pass it on.
 */
#include "v2xbase/psid_util.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "quern/logger.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/asn_convert_common.h"

namespace kovra::v2x_base {

namespace {

using convert::elements;

using Holder = asn::AsnHolder<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>;

// What an issuer may grant for one PSID: a (value, mask) pair per range.
struct SspPair {
    SspBitmap value;
    // A set bit fixes its position to the bit in value; a clear bit leaves the position free, and
    // value is ignored there.
    SspBitmap mask;
};

struct IssuerTable {
    bool all = false;  // a group with subjectPermissions `all`: every PSID and SSP
    std::map<std::uint64_t, std::vector<SspPair>> ranges;
};

// The bitmap of SSP octets; an empty SSP is no bitmap.
std::optional<SspBitmap> convertSspToBitmap(const asn1rt::ASN1TDynOctStr& ssp)
{
    // 32 octets make 256 bits, the most the loop below may set. Longer input raises an error
    // instead of being cut short.
    if (ssp.numocts > 32)
        throw std::runtime_error("ssp size too large");
    if (ssp.numocts == 0 || ssp.data == nullptr)
        return std::nullopt;
    SspBitmap bitmap;
    const std::uint32_t n = ssp.numocts;
    // Bit 0 is the lowest bit of the last octet. For the two octets 01 80, k = 7 reads the top bit
    // of 80 and k = 8 the lowest bit of 01, so bits 7 and 8 are set.
    for (std::uint32_t k = 0; k < 8 * n; ++k) {
        if ((ssp.data[n - 1 - k / 8] >> (k % 8)) & 1U)
            bitmap.set(k);
    }
    return bitmap;
}

IssuerTable parseSspBitmaps(const v2xasn::ASN1T_CertificateBase& issuer)
{
    IssuerTable table;
    const auto& tbs = issuer.toBeSigned;
    if (!tbs.m.certIssuePermissionsPresent)
        return table;
    for (const auto& group : elements(tbs.certIssuePermissions)) {
        if (group.subjectPermissions.t == v2xasn::T_SubjectPermissions_all) {
            // Parsing goes on after this, so a later group with an SSP over 32 octets still raises
            // an error although the flag already grants everything.
            table.all = true;
            continue;
        }
        if (group.subjectPermissions.t != v2xasn::T_SubjectPermissions_explicit)
            continue;
        checkMemoryAllocation(group.subjectPermissions.u.explicit_);
        for (const auto& range : elements(*group.subjectPermissions.u.explicit_)) {
            // Creates the entry even if no pair follows. A PSID named only by an opaque range is
            // thus found in the table with an empty list: a subject entry without an SSP passes,
            // one with a bitmap does not.
            auto& pairs = table.ranges[range.psid];
            if (!range.m.sspRangePresent || range.sspRange.t == v2xasn::T_SspRange_all) {
                pairs.push_back({});  // all-zero mask: every SSP
                continue;
            }
            // Opaque ranges grant no bitmap SSP.
            if (range.sspRange.t != v2xasn::T_SspRange_bitmapSspRange)
                continue;
            checkMemoryAllocation(range.sspRange.u.bitmapSspRange);
            const auto value = convertSspToBitmap(range.sspRange.u.bitmapSspRange->sspValue);
            const auto mask = convertSspToBitmap(range.sspRange.u.bitmapSspRange->sspBitmask);
            if (value && mask)
                pairs.push_back({*value, *mask});
        }
    }
    return table;
}

// The subject's SSP has the pair's value bit wherever the pair's mask is set.
bool admits(const SspPair& pair, const SspBitmap& ssp)
{
    // With value 01 and mask 03, the SSP 05 passes: it differs from value only in bit 2, outside
    // the mask. The SSP 07 also differs in bit 1, which the mask fixes, and fails.
    return ((ssp ^ pair.value) & pair.mask).none();
}

// A subject range (value, mask) may not free a position that the pair fixes, nor fix it otherwise.
bool admitsRange(const SspPair& pair, const SspPair& subject)
{
    // With a pair of value 01 and mask 03, a subject range of value 05 and mask 07 passes, as it
    // keeps both fixed bits and fixes one more. The same value with mask 01 fails, because it
    // would free bit 1.
    return ((subject.value ^ pair.value) & pair.mask).none() && (pair.mask & ~subject.mask).none();
}

bool unrestricted(const std::vector<SspPair>& pairs)
{
    for (const auto& pair : pairs) {
        if (pair.mask.none())
            return true;
    }
    return false;
}

std::optional<SspBitmap> bitmapOf(const v2xasn::ASN1T_PsidSsp& entry)
{
    if (!entry.m.sspPresent || entry.ssp.t != v2xasn::T_ServiceSpecificPermissions_bitmapSsp)
        return std::nullopt;
    checkMemoryAllocation(entry.ssp.u.bitmapSsp);
    return convertSspToBitmap(*entry.ssp.u.bitmapSsp);
}

}  // namespace

// The flag is false both when the PSID is not listed and when its entry has no usable bitmap, so a
// caller cannot tell the two apart by the result.
std::pair<bool, SspBitmap> getBitmapSspByPsid(const v2xasn::ASN1T_CertificateBase& certificate, unsigned int psid)
{
    KOVRA_LOG_ENTRY();
    const auto& tbs = certificate.toBeSigned;
    if (!tbs.m.appPermissionsPresent)
        return {false, {}};
    for (const auto& entry : elements(tbs.appPermissions)) {
        if (entry.psid != psid)
            continue;
        // The first entry for the PSID decides.
        const auto bitmap = bitmapOf(entry);
        if (!bitmap) {
            KOVRA_LOG_TRACE("ETSI only support bitmap_ssp");
            return {false, {}};
        }
        return {true, *bitmap};
    }
    return {false, {}};
}

std::pair<bool, SspBitmap> getBitmapSspByPsid(const OctStr& certificateOer, unsigned int psid)
{
    Holder holder(certificateOer);
    return getBitmapSspByPsid(holder.data(), psid);
}

std::map<unsigned int, SspBitmap> parsePsidAppPermissions(const v2xasn::ASN1T_CertificateBase& certificate)
{
    KOVRA_LOG_ENTRY();
    std::map<unsigned int, SspBitmap> out;
    const auto& tbs = certificate.toBeSigned;
    if (!tbs.m.appPermissionsPresent)
        return out;
    for (const auto& entry : elements(tbs.appPermissions)) {
        // A PSID beyond 32 bits names no PSID of this table.
        if (entry.psid > 0xFFFFFFFFu)
            continue;
        // Entries without a bitmap are left out instead of being stored as zero. If a PSID comes
        // twice, the later bitmap replaces the earlier one.
        if (const auto bitmap = bitmapOf(entry))
            out[static_cast<unsigned int>(entry.psid)] = *bitmap;
    }
    return out;
}

std::map<unsigned int, SspBitmap> parsePsidAppPermissions(const OctStr& certificateOer)
{
    Holder holder(certificateOer);
    return parsePsidAppPermissions(holder.data());
}

bool checkPsidSsp(const v2xasn::ASN1T_CertificateBase& issuer, const v2xasn::ASN1T_PsidSsp& subject)
{
    KOVRA_LOG_ENTRY();
    const IssuerTable table = parseSspBitmaps(issuer);
    if (table.all)
        return true;
    const auto it = table.ranges.find(subject.psid);
    if (it == table.ranges.end())
        return false;
    if (!subject.m.sspPresent)
        return true;
    const auto bitmap = bitmapOf(subject);
    // An SSP that is present but empty or not a bitmap cannot be compared with the pairs and is
    // refused, even where the issuer sets no limit for the PSID.
    if (!bitmap)
        return false;
    for (const auto& pair : it->second) {
        if (admits(pair, *bitmap))
            return true;
    }
    return false;
}

// Every range of the subject has to be covered, so the first one that is not ends the check with
// false.
bool checkPsidGroupPermissions(const v2xasn::ASN1T_CertificateBase& issuer,
                               const v2xasn::ASN1T_PsidGroupPermissions& subject)
{
    KOVRA_LOG_ENTRY();
    const IssuerTable table = parseSspBitmaps(issuer);
    if (table.all)
        return true;
    // Issuing every PSID lies within no restricted issuer.
    if (subject.subjectPermissions.t != v2xasn::T_SubjectPermissions_explicit)
        return false;
    checkMemoryAllocation(subject.subjectPermissions.u.explicit_);
    for (const auto& range : elements(*subject.subjectPermissions.u.explicit_)) {
        const auto it = table.ranges.find(range.psid);
        if (it == table.ranges.end())
            return false;
        const auto& pairs = it->second;
        if (!range.m.sspRangePresent || range.sspRange.t != v2xasn::T_SspRange_bitmapSspRange) {
            // Every SSP (or an opaque set of them) only under an issuer that does not restrict it.
            if (!unrestricted(pairs))
                return false;
            continue;
        }
        checkMemoryAllocation(range.sspRange.u.bitmapSspRange);
        const auto value = convertSspToBitmap(range.sspRange.u.bitmapSspRange->sspValue);
        const auto mask = convertSspToBitmap(range.sspRange.u.bitmapSspRange->sspBitmask);
        if (!value || !mask)
            return false;
        // One pair must cover the whole range; pairs are not added up. Two pairs with mask 01 and
        // values 00 and 01 together allow either state of bit 0, yet a subject range that leaves
        // bit 0 free is refused by both.
        bool admitted = false;
        for (const auto& pair : pairs)
            admitted = admitted || admitsRange(pair, {*value, *mask});
        if (!admitted)
            return false;
    }
    return true;
}

}  // namespace kovra::v2x_base
