// Permission consistency against the IEEE 1609.2 subset rules, one row per rule, on certificates
// made by the test PKI (OpenSSL-signed, encoded by the generated codec).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ssme/certificate_validity.h"
#include "testpki/testpki.hpp"

namespace {

using kovra::GetCertificateInfo::ResultCode;
using testpki::Bytes;
using testpki::GroupPermissions;
using testpki::PsidRange;
using testpki::PsidSsp;
using testpki::Ssp;
using testpki::SspRange;
namespace validity = kovra::ssme_verifier::validity;

using Groups = std::vector<GroupPermissions>;
using Apps = std::vector<PsidSsp>;

// Checks which permissions a subject certificate may hold under its issuer, by building a
// certificate pair and comparing the result code of verifyPermissionConsistencies. Small helpers
// shorten the permission groups that fill a table of rows; check() turns a row into two encoded
// certificates, decodes them again and passes them on. A second test alters the choice tags of an
// already decoded issuer, which the table cannot express. Nothing but constants is shared, so rows
// and tests don't depend on each other.
Bytes b(const std::string& text) { return testpki::bytes(text); }

// The defaults give an application-only group with chain length 1/0, the smallest one used in the
// rows, so a row spells out just the values its rule is about.
GroupPermissions group(std::vector<PsidRange> ranges, bool app = true, bool enrol = false, std::int64_t min = 1,
                       std::int64_t range = 0)
{
    // The aggregate takes the chain values before the two flags, unlike the parameter list.
    // Swapping app and enrol here would still compile and quietly invert the eeType rows.
    return {std::move(ranges), min, range, app, enrol};
}

GroupPermissions all(bool app = true, bool enrol = false, std::int64_t min = 1, std::int64_t range = 0)
{
    // An absent range list selects the "all" form of the group, as opposed to a list of explicit
    // PSIDs.
    return {std::nullopt, min, range, app, enrol};
}

// Issuer groups allow one level more than the subject groups' defaults.
GroupPermissions igroup(std::vector<PsidRange> ranges, bool app = true, bool enrol = false)
{
    // Minimum 1 plus range 1 reaches length 2. One level is used up by the subject, leaving 1,
    // which a default 1/0 group just fits, so chain length doesn't decide the rows built with this
    // helper.
    return group(std::move(ranges), app, enrol, 1, 1);
}

GroupPermissions iall(bool app = true, bool enrol = false)
{
    return all(app, enrol, 1, 1);
}

// One rule with its inputs. An empty initialiser means an absent field for the three optional
// members, but an empty group list for the issuer, which then grants nothing.
struct Row {
    const char* rule;
    Groups issuer;
    std::optional<Apps> app;
    std::optional<Groups> issue;
    std::optional<Groups> request;
    ResultCode expected;
};

// Runs a row through the encoder and decoder, so the rules are applied to decoded values rather
// than to the builder's input.
ResultCode check(const Row& row)
{
    auto issuerCert = testpki::CertBuilder::root().issuePermissions(row.issuer).seed("issuer").build();
    auto subject = testpki::CertBuilder::ca(issuerCert)
                       .seed("subject")
                       .appPermissions(row.app)
                       .issuePermissions(row.issue)
                       .requestPermissions(row.request)
                       .build();
    // Both decoded objects must outlive the call, which gets references into them.
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> s(subject->oer);
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> i(issuerCert->oer);
    // Subject first, issuer second: both have the same type, so the compiler would not notice a
    // swap.
    return validity::verifyPermissionConsistencies(*s, *i);
}

// Value 0x80 under mask 0xC0 fixes the top two bits to 1 and 0 and leaves six free. 0xBF & 0xC0 is
// 0x80 and passes; 0xC0 keeps 0xC0 and 0x3F keeps 0x00, so both are refused.
const SspRange kBitmap80of_C0 = SspRange::bitmap({0x80}, {0xC0});

// An explicit issuer entry for a PSID takes precedence over an "all" group beside it, even if the
// entry lacks the needed eeType. Several explicit entries for one PSID are alternatives: one that
// fits is enough.
TEST(PermissionConsistency, SubsetRules)
{
    // Chain rows read as minimum/range, with -1 as unbounded. Under 2/0 a subject may reach 2 - 1
    // = 1: 1/0 reaches 1 and passes, 1/1 reaches 2 and is too long. Request permissions skip this
    // rule, so 1/5 passes under 1/0. In bitmap ranges the value comes first and the mask second:
    // value 0x80 with mask 0x40 no longer fixes the top bit, which the issuer's mask 0x80 does.
    const Row rows[] = {
        {"no permissions at all", {igroup({{0x20, std::nullopt}})}, std::nullopt, std::nullopt, std::nullopt,
         ResultCode::Verified},
        // application permissions
        {"app PSID granted explicitly", {igroup({{0x20, std::nullopt}})}, Apps{{0x20, std::nullopt}}, {}, {},
         ResultCode::Verified},
        {"app PSID not granted", {igroup({{0x20, std::nullopt}})}, Apps{{0x21, std::nullopt}}, {}, {},
         ResultCode::InconsistentPermissionsInChain},
        {"app PSID under issuer all", {iall()}, Apps{{0x20, Ssp::opaque(b("x"))}}, {}, {}, ResultCode::Verified},
        {"app PSID under an issuer without permissions", {}, Apps{{0x20, std::nullopt}}, {}, {},
         ResultCode::InconsistentPermissionsInChain},
        {"issuer all without app eeType grants no app PSID", {iall(false, true)}, Apps{{0x20, std::nullopt}}, {}, {},
         ResultCode::InconsistentPermissionsInChain},
        {"explicit group without app decides even with an all group",
         {igroup({{0x20, std::nullopt}}, false, true), iall()}, Apps{{0x20, std::nullopt}}, {}, {},
         ResultCode::InconsistentPermissionsInChain},
        {"issuer all does not cover a PSID it restricts",
         {iall(), igroup({{0x20, SspRange::opaqueOf({b("a")})}})}, Apps{{0x20, Ssp::opaque(b("b"))}}, {}, {},
         ResultCode::InconsistentPermissionsInChain},
        {"any explicit grant of the PSID may grant it",
         {igroup({{0x20, SspRange::opaqueOf({b("a")})}}), igroup({{0x20, SspRange::opaqueOf({b("b")})}})},
         Apps{{0x20, Ssp::opaque(b("b"))}}, {}, {}, ResultCode::Verified},
        // bitmap SSP against a bitmap range: masked bits equal the value, free bits free
        {"bitmap SSP with the fixed bits", {igroup({{0x20, kBitmap80of_C0}})}, Apps{{0x20, Ssp::bitmap({0xBF})}}, {}, {},
         ResultCode::Verified},
        {"bitmap SSP setting a bit the mask fixes to 0", {igroup({{0x20, kBitmap80of_C0}})},
         Apps{{0x20, Ssp::bitmap({0xC0})}}, {}, {}, ResultCode::InconsistentPermissionsInChain},
        {"bitmap SSP clearing a bit the mask fixes to 1", {igroup({{0x20, kBitmap80of_C0}})},
         Apps{{0x20, Ssp::bitmap({0x3F})}}, {}, {}, ResultCode::InconsistentPermissionsInChain},
        {"bitmap SSP shorter than the mask", {igroup({{0x20, SspRange::bitmap({0x80, 0x00}, {0xC0, 0x01})}})},
         Apps{{0x20, Ssp::bitmap({0x80})}}, {}, {}, ResultCode::InconsistentPermissionsInChain},
        {"opaque SSP under a bitmap range", {igroup({{0x20, kBitmap80of_C0}})}, Apps{{0x20, Ssp::opaque({0x80})}}, {},
         {}, ResultCode::InconsistentPermissionsInChain},
        // opaque SSP against an opaque range
        {"opaque SSP listed", {igroup({{0x20, SspRange::opaqueOf({b("a"), b("b")})}})}, Apps{{0x20, Ssp::opaque(b("b"))}},
         {}, {}, ResultCode::Verified},
        {"opaque SSP not listed", {igroup({{0x20, SspRange::opaqueOf({b("a"), b("b")})}})},
         Apps{{0x20, Ssp::opaque(b("ab"))}}, {}, {}, ResultCode::InconsistentPermissionsInChain},
        {"absent SSP matches an empty opaque value", {igroup({{0x20, SspRange::opaqueOf({b("a"), Bytes{}})}})},
         Apps{{0x20, std::nullopt}}, {}, {}, ResultCode::Verified},
        {"absent SSP under opaque values", {igroup({{0x20, SspRange::opaqueOf({b("a")})}})}, Apps{{0x20, std::nullopt}},
         {}, {}, ResultCode::InconsistentPermissionsInChain},
        // issuing permissions: groups with all
        {"sub-CA all under issuer all", {iall()}, {}, Groups{all()}, {}, ResultCode::Verified},
        {"sub-CA all under an explicit issuer", {igroup({{0x20, std::nullopt}})}, {}, Groups{all()}, {},
         ResultCode::InconsistentPermissionsInChain},
        {"sub-CA all covering a PSID the issuer restricts",
         {iall(), igroup({{0x21, SspRange::opaqueOf({b("a")})}})}, {}, Groups{all()}, {},
         ResultCode::InconsistentPermissionsInChain},
        {"sub-CA all that names the restricted PSID within its range",
         {iall(), igroup({{0x21, SspRange::opaqueOf({b("a")})}})}, {},
         Groups{all(), group({{0x21, SspRange::opaqueOf({b("a")})}})}, {}, ResultCode::Verified},
        {"sub-CA all beside an unrestricted explicit PSID", {iall(), igroup({{0x21, std::nullopt}})}, {}, Groups{all()}, {},
         ResultCode::Verified},
        // end-entity types: subset
        {"eeType within the issuer's", {igroup({{0x20, std::nullopt}}, true, true)}, {},
         Groups{group({{0x20, std::nullopt}}, true, false)}, {}, ResultCode::Verified},
        {"eeType beyond the issuer's", {igroup({{0x20, std::nullopt}}, true, false)}, {},
         Groups{group({{0x20, std::nullopt}}, true, true)}, {}, ResultCode::InconsistentPermissionsInChain},
        {"eeType beyond the issuer's all group", {iall(true, false)}, {}, Groups{all(true, true)}, {},
         ResultCode::InconsistentPermissionsInChain},
        // opaque ranges: subset
        {"opaque range subset", {igroup({{0x20, SspRange::opaqueOf({b("a"), b("b")})}})}, {},
         Groups{group({{0x20, SspRange::opaqueOf({b("a")})}})}, {}, ResultCode::Verified},
        {"opaque range sharing only one value", {igroup({{0x20, SspRange::opaqueOf({b("a")})}})}, {},
         Groups{group({{0x20, SspRange::opaqueOf({b("a"), b("b")})}})}, {}, ResultCode::InconsistentPermissionsInChain},
        {"every SSP under an opaque range", {igroup({{0x20, SspRange::opaqueOf({b("a")})}})}, {},
         Groups{group({{0x20, std::nullopt}})}, {}, ResultCode::InconsistentPermissionsInChain},
        // bitmap ranges: the issuer's fixed bits stay fixed to its value
        {"bitmap range fixing more bits", {igroup({{0x20, SspRange::bitmap({0x80}, {0x80})}})}, {},
         Groups{group({{0x20, SspRange::bitmap({0xC0}, {0xC0})}})}, {}, ResultCode::Verified},
        {"bitmap range freeing a fixed bit", {igroup({{0x20, SspRange::bitmap({0x80}, {0x80})}})}, {},
         Groups{group({{0x20, SspRange::bitmap({0x80}, {0x40})}})}, {}, ResultCode::InconsistentPermissionsInChain},
        {"bitmap range with another value on a fixed bit", {igroup({{0x20, SspRange::bitmap({0x80}, {0x80})}})}, {},
         Groups{group({{0x20, SspRange::bitmap({0x00}, {0x80})}})}, {}, ResultCode::InconsistentPermissionsInChain},
        // chain lengths
        {"chain 1/0 under 2/0", {group({{0x20, std::nullopt}}, true, false, 2, 0)}, {},
         Groups{group({{0x20, std::nullopt}}, true, false, 1, 0)}, {}, ResultCode::Verified},
        {"chain 1/1 under 2/0", {group({{0x20, std::nullopt}}, true, false, 2, 0)}, {},
         Groups{group({{0x20, std::nullopt}}, true, false, 1, 1)}, {}, ResultCode::ChainTooLongForImplementation},
        {"unbounded under unbounded", {all(true, false, 1, -1)}, {}, Groups{all(true, false, 1, -1)}, {},
         ResultCode::Verified},
        {"unbounded under bounded", {all(true, false, 1, 5)}, {}, Groups{all(true, false, 1, -1)}, {},
         ResultCode::ChainTooLongForImplementation},
        {"request permissions take no chain-length rule", {all(true, true, 1, 0)}, {}, {},
         Groups{all(true, true, 1, 5)}, ResultCode::Verified},
        {"request permissions follow the eeType rule", {iall(true, false)}, {}, {}, Groups{all(true, true)},
         ResultCode::InconsistentPermissionsInChain},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the rule text
    // identifies the row that failed.
    for (const auto& row : rows)
        EXPECT_EQ(check(row), row.expected) << row.rule;
}

// A choice the code does not know is a critical field it cannot judge.
TEST(PermissionConsistency, UnknownChoicesAreUnsupported)
{
    auto issuer = testpki::CertBuilder::root().issuePermissions(Groups{group({{0x20, kBitmap80of_C0}})}).build();
    // 0x80 & 0xC0 equals the issuer's value 0x80, so the unaltered pair is consistent.
    auto subject = testpki::CertBuilder::endEntity(issuer).appPermissions(Apps{{0x20, Ssp::bitmap({0x80})}}).build();
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> s(subject->oer);
    testpki::Decoded<v2xasn::ASN1T_CertificateBase> i(issuer->oer);
    // Baseline: the pair must pass before it is altered, otherwise the later results could have
    // another cause.
    ASSERT_EQ(validity::verifyPermissionConsistencies(*s, *i), ResultCode::Verified);

    // Reading explicit_ is valid because group() was given a PSID list, so the decoded union holds
    // that member.
    auto& issuerRange = i->toBeSigned.certIssuePermissions.elem[0].subjectPermissions.u.explicit_->elem[0].sspRange;
    const auto kept = issuerRange.t;
    // Just the tag changes while the bitmap behind it stays, so a check that ignored the tag would
    // still find matching bits.
    issuerRange.t = 7;
    EXPECT_EQ(validity::verifyPermissionConsistencies(*s, *i), ResultCode::UnsupportedCriticalInformationFields);
    // Restored so that the next expectation depends on the outer tag alone.
    issuerRange.t = kept;

    // Despite its name this belongs to the issuer's certificate: it is the choice between explicit
    // PSIDs and "all" in its first issuing group.
    auto& subjectPermissions = i->toBeSigned.certIssuePermissions.elem[0].subjectPermissions;
    subjectPermissions.t = 9;
    // An unknown outer choice must be treated neither as "all" nor as a plain missing grant, which
    // would give InconsistentPermissionsInChain.
    EXPECT_EQ(validity::verifyPermissionConsistencies(*s, *i), ResultCode::UnsupportedCriticalInformationFields);
}

}  // namespace
