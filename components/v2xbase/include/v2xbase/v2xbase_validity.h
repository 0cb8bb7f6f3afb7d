#pragma once
// Predicates on IEEE 1609.2 certificate fields: a time within a validity period, a subordinate's
// period within its issuer's, chain-length permissions and PSID authorisation. A refusal is a
// false result with a debug-level log line; only the forms on OER octets raise (decoding errors).

#include <cstdint>

#include "quern/octstr.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra::v2x_base {

// Time32 seconds; Time64 microseconds (whole seconds count, a time past the last Time32 stays there).
bool checkStartTime(const unsigned int& time32, const v2xasn::ASN1T_ValidityPeriod& period);
bool checkStartTime(const unsigned long long& time64, const v2xasn::ASN1T_ValidityPeriod& period);
bool checkStartTime(const unsigned int& time32, const OctStr& periodOer);
bool checkStartTime(const unsigned long long& time64, const OctStr& periodOer);
bool checkEndTime(const unsigned int& time32, const v2xasn::ASN1T_ValidityPeriod& period);
bool checkEndTime(const unsigned long long& time64, const v2xasn::ASN1T_ValidityPeriod& period);
bool checkEndTime(const unsigned int& time32, const OctStr& periodOer);
bool checkEndTime(const unsigned long long& time64, const OctStr& periodOer);

// Whether the subordinate period (first) lies within the issuer's (second).
bool verifyValidityPeriod(const v2xasn::ASN1T_ValidityPeriod& subordinate, const v2xasn::ASN1T_ValidityPeriod& issuer);

// Whether the certificate's appPermissions list the PSID.
bool checkAuthorizedPsid(const unsigned int& psid, const v2xasn::ASN1T_CertificateBase& certificate);
bool checkAuthorizedPsid(const unsigned int& psid, const OctStr& certificateOer);

// Whether the first of the issuer's group permissions that covers the PSID admits the
// subordinate's chain length (a chainLengthRange byte of 255 stands for -1, any length).
bool checkPermission(const unsigned int& psid, const unsigned char& minChainLength,
                     const unsigned char& chainLengthRange,
                     const v2xasn::ASN1T_SequenceOfPsidGroupPermissions& issuerPermissions);
bool checkPermission(const unsigned int& psid, const unsigned char& minChainLength,
                     const unsigned char& chainLengthRange, const OctStr& issuerPermissionsOer);

}  // namespace kovra::v2x_base
