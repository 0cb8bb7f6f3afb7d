#pragma once
// Permission consistency of a certificate with its issuer (IEEE 1609.2 subset rules): a
// certificate holds no more application, issuing or requesting permissions than its issuer's
// certIssuePermissions grant.
//
//  * A PSID the issuer names in an explicit group is granted only by such a range (any of them
//    may grant it); the issuer's `all` group covers only PSIDs it names nowhere else.
//  * The end-entity types of a subordinate group lie within those of the issuer group that
//    grants it; application permissions need an issuer group whose eeType holds `app` (an `all`
//    group included).
//  * SSP against SSP range: opaque values must be one of the range's (an absent SSP matches an
//    empty one); a bitmap SSP must equal the range's value wherever its mask is set. Range
//    against range: a subordinate opaque list is a subset of the issuer's; a subordinate bitmap
//    range fixes every bit the issuer fixes, to the issuer's value; `all` (or no range) only
//    under an issuer range that is `all` (or absent).
//  * A subordinate group `all` needs an issuer group `all`, and every PSID the issuer restricts
//    explicitly (and the subordinate does not name) must be unrestricted there.
//  * Issuing permissions also follow the chain-length rule.
//
// Results: 10 consistent, 12 chain lengths, 15 permissions, 18 a choice this code does not know
// (an unknown alternative is a critical field). Absent optional members are passed as null.
// The functions only read their arguments.

#include "ssme/certificate_result_code.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra::ssme_verifier::validity {

using ResultCode = GetCertificateInfo::ResultCode;

ResultCode verifyPermissionConsistencies(const v2xasn::ASN1T_CertificateBase& certificate,
                                         const v2xasn::ASN1T_CertificateBase& issuer);

// One appPermissions entry against the issuer's groups (null: the issuer has none).
ResultCode verifyAppPermission(const v2xasn::ASN1T_PsidSsp& permission,
                               const v2xasn::ASN1T_SequenceOfPsidGroupPermissions* issuerGroups);

// The certificate's SSP (null: absent) against the issuer's range (null: absent, any SSP).
ResultCode checkSspWithSspRanges(const v2xasn::ASN1T_ServiceSpecificPermissions* ssp,
                                 const v2xasn::ASN1T_SspRange* issuerRange);

// The certificate's issuing or requesting groups against the issuer's groups; `chainLength`
// applies the chain-length rule (issuing permissions).
ResultCode verifyCertPermissionRange(const v2xasn::ASN1T_SequenceOfPsidGroupPermissions& groups,
                                     const v2xasn::ASN1T_SequenceOfPsidGroupPermissions* issuerGroups,
                                     bool chainLength);

// One explicit range r of the certificate's group `group` against the issuer's groups.
ResultCode verifyExplicitSubjectPermissions(const v2xasn::ASN1T_PsidSspRange& range,
                                            const v2xasn::ASN1T_PsidGroupPermissions& group,
                                            const v2xasn::ASN1T_SequenceOfPsidGroupPermissions* issuerGroups,
                                            bool chainLength);

// The certificate's range (null: absent, any SSP) against the issuer's.
ResultCode checkBetweenSspRanges(const v2xasn::ASN1T_SspRange* range, const v2xasn::ASN1T_SspRange* issuerRange);

// Chain-length rule: the lengths the subordinate group allows below the issuer lie within the
// issuer group's (a range of -1 is unbounded).
bool chainLengthsConsistent(const v2xasn::ASN1T_PsidGroupPermissions& group,
                            const v2xasn::ASN1T_PsidGroupPermissions& issuerGroup);

}  // namespace kovra::ssme_verifier::validity
