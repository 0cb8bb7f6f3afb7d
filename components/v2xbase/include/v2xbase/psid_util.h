#pragma once
// PSID and SSP permissions of IEEE 1609.2 certificates, read as bitmap SSPs: an SSP of at most 32
// octets is a 256-bit bitmap holding its octets as one big-endian number (bit 0 is the lowest bit
// of the last octet). An issuer grants (value, mask) pairs: a pair admits an SSP that has the
// value's bit at every position the mask sets.

#include <bitset>
#include <map>
#include <utility>

#include "quern/octstr.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra::v2x_base {

using SspBitmap = std::bitset<256>;

// {found, bitmap} of the first appPermissions entry for the PSID. Found only when that entry
// carries a non-empty bitmapSsp; an opaque, absent or empty SSP is not a bitmap SSP.
std::pair<bool, SspBitmap> getBitmapSspByPsid(const v2xasn::ASN1T_CertificateBase& certificate, unsigned int psid);
std::pair<bool, SspBitmap> getBitmapSspByPsid(const OctStr& certificateOer, unsigned int psid);

// PSID to bitmap of every appPermissions entry with a non-empty bitmapSsp (a later entry for the
// same PSID replaces an earlier one).
std::map<unsigned int, SspBitmap> parsePsidAppPermissions(const v2xasn::ASN1T_CertificateBase& certificate);
std::map<unsigned int, SspBitmap> parsePsidAppPermissions(const OctStr& certificateOer);

// Whether every range of the subject group lies within the issuer's certIssuePermissions.
bool checkPsidGroupPermissions(const v2xasn::ASN1T_CertificateBase& issuer,
                               const v2xasn::ASN1T_PsidGroupPermissions& subject);
// Whether the subject permission lies within the issuer's certIssuePermissions.
bool checkPsidSsp(const v2xasn::ASN1T_CertificateBase& issuer, const v2xasn::ASN1T_PsidSsp& subject);

}  // namespace kovra::v2x_base
