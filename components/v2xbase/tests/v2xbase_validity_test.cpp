// Validity periods, chain lengths and PSID authorisation.

#include "v2xbase_test_support.h"

#include <limits>

#include "../../../quern/tests/test_support.h"
#include "quern/time_util.h"
#include "v2xbase/v2xbase_validity.h"

namespace {

using namespace v2xbase_test;
namespace vb = kovra::v2x_base;
using v2xasn::ASN1T_ValidityPeriod;

constexpr unsigned int kLast = std::numeric_limits<std::uint32_t>::max();

ASN1T_ValidityPeriod period(unsigned int start, OSUINT32 alternative, OSUINT16 value)
{
    ASN1T_ValidityPeriod p{};
    p.start = start;
    p.duration.t = alternative;
    p.duration.u.seconds = value;  // every alternative is a Uint16 in the same place
    return p;
}

constexpr OSUINT32 kMicroseconds = 1, kSeconds = 3, kHours = 5, kYears = 7;

TEST(ValidityPeriod, StartAndEnd)
{
    const ASN1T_ValidityPeriod p = period(1000, kSeconds, 100);  // 1000 .. 1100
    EXPECT_TRUE(vb::checkStartTime(1000u, p));
    EXPECT_FALSE(vb::checkStartTime(999u, p));
    EXPECT_TRUE(vb::checkEndTime(1100u, p));
    EXPECT_FALSE(vb::checkEndTime(1101u, p));
    // Time64: whole seconds.
    EXPECT_TRUE(vb::checkStartTime(1000000000ULL, p));
    EXPECT_FALSE(vb::checkStartTime(999999999ULL, p));
    EXPECT_TRUE(vb::checkEndTime(1100999999ULL, p));
    EXPECT_FALSE(vb::checkEndTime(1101000000ULL, p));
    EXPECT_TRUE(vb::checkStartTime(1999999ULL, period(1, kSeconds, 0)));
    EXPECT_FALSE(vb::checkStartTime(1999999ULL, period(2, kSeconds, 0)));

    // A duration in microseconds ends at its start.
    EXPECT_TRUE(vb::checkEndTime(1000u, period(1000, kMicroseconds, 65535)));
    EXPECT_FALSE(vb::checkEndTime(1001u, period(1000, kMicroseconds, 65535)));

    // A long period near the end of the Time32 range ends at its last second, not before its start.
    const ASN1T_ValidityPeriod late = period(kLast - 100, kYears, 100);
    EXPECT_TRUE(vb::checkEndTime(kLast - 50, late));
    EXPECT_TRUE(vb::checkEndTime(kLast, late));
    // A Time64 past the last Time32 is not another, earlier Time32.
    const unsigned long long beyond = (static_cast<unsigned long long>(kLast) + 5) * 1000000ULL;
    EXPECT_FALSE(vb::checkEndTime(beyond, period(1, kSeconds, 10)));
    EXPECT_TRUE(vb::checkStartTime(beyond, period(100, kSeconds, 10)));
}

TEST(ValidityPeriod, OctetForms)
{
    // start 1000, duration years 1 (alternative tag 0x86)
    const OctStr oer{0x00, 0x00, 0x03, 0xE8, 0x86, 0x00, 0x01};
    EXPECT_TRUE(vb::checkStartTime(1000u, oer));
    EXPECT_FALSE(vb::checkStartTime(999u, oer));
    EXPECT_TRUE(vb::checkEndTime(1000u + 31556952u, oer));
    EXPECT_FALSE(vb::checkEndTime(1001u + 31556952u, oer));
    EXPECT_TRUE(vb::checkStartTime(1000000000ULL, oer));
    EXPECT_FALSE(vb::checkEndTime((1001ULL + 31556952ULL) * 1000000ULL, oer));
    for (const OctStr& bad : {OctStr{0x00, 0x00, 0x03}, OctStr{0x00, 0x00, 0x03, 0xE8, 0x86, 0x00, 0x01, 0x00}}) {
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { vb::checkStartTime(1000u, bad); }).rfind("Decode error : ", 0),
                  0u);
        EXPECT_EQ(messageOf<std::invalid_argument>([&] { vb::checkEndTime(1000ULL, bad); }).rfind("Decode error : ", 0),
                  0u);
    }
}

TEST(ValidityPeriod, SubordinateWithinIssuer)
{
    const ASN1T_ValidityPeriod issuer = period(1000, kHours, 1);  // 1000 .. 4600
    quern_test::CapturedLog log(spdlog::level::debug);
    EXPECT_TRUE(vb::verifyValidityPeriod(issuer, issuer));
    EXPECT_TRUE(vb::verifyValidityPeriod(period(2000, kSeconds, 2600), issuer));
    EXPECT_EQ(log.text().find("SPDU_Certificate_Chain"), std::string::npos);
    EXPECT_FALSE(vb::verifyValidityPeriod(period(999, kSeconds, 100), issuer));
    EXPECT_NE(log.text().find("SPDU_Certificate_Chain_InconsistentStartTimes"), std::string::npos);
    EXPECT_FALSE(vb::verifyValidityPeriod(period(1000, kSeconds, 3601), issuer));
    EXPECT_NE(log.text().find("SPDU_Certificate_Chain_InconsistentExpiryTimes"), std::string::npos);
    EXPECT_NE(log.text().find("checkEndTime false : time(" + kovra::time32ToHuman(4601) + ")"), std::string::npos)
        << log.text();
    // A subordinate whose end would wrap past the last Time32 does not end before its issuer's start.
    EXPECT_FALSE(vb::verifyValidityPeriod(period(kLast - 10, kYears, 1), period(kLast - 20, kSeconds, 5)));
}

// checkPermission with one issuer group for PSID 32 carrying (issMin, issRange).
bool chainOk(std::int64_t issMin, std::int64_t issRange, unsigned char subMin, unsigned char subRange)
{
    v2xasn::ASN1T_PsidSspRange range{};
    range.psid = 32;
    v2xasn::ASN1T_SequenceOfPsidSspRange ranges{1, &range};
    v2xasn::ASN1T_PsidGroupPermissions group{};
    group.subjectPermissions.t = v2xasn::T_SubjectPermissions_explicit;
    group.subjectPermissions.u.explicit_ = &ranges;
    group.minChainLength = issMin;
    group.chainLengthRange = issRange;
    v2xasn::ASN1T_SequenceOfPsidGroupPermissions permissions{1, &group};
    return vb::checkPermission(32u, subMin, subRange, permissions);
}

TEST(ChainLength, Consistency)
{
    struct Row {
        std::int64_t issMin, issRange;
        unsigned char subMin, subRange;
        bool ok;
    };
    const Row rows[] = {
        {2, 0, 1, 0, true},
        {1, 0, 1, 0, false},    // the subordinate's longest chain is not shorter
        {3, 0, 1, 0, false},    // the subordinate starts more than one level lower
        {1, -1, 0, 5, true},    // an unbounded issuer
        {2, 3, 1, 255, false},  // an unbounded subordinate under a bounded issuer
        {2, 3, 1, 3, true},
        {2, 3, 1, 4, false},
        // Values beyond eight bits keep their size: 256 is no 0, 256 and 511 are no "any length".
        {256, 0, 0, 0, false},
        {256, 0, 254, 0, false},
        {0, 256, 200, 55, true},
        {0, 256, 200, 56, false},
        {0, 511, 1, 255, false},
        {0, 255, 1, 255, false},
        {-1, -2, 0, 0, false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(chainOk(r.issMin, r.issRange, r.subMin, r.subRange), r.ok)
            << r.issMin << " " << r.issRange << " " << int(r.subMin) << " " << int(r.subRange);
}

TEST(ChainLength, WhichIssuerGroupDecides)
{
    // The independent issuer of a large chain length: minChainLength 300, chainLengthRange -129, all.
    CertHolder large(vector("ieee1609dot2/cert_ca_chain_length_large"));
    const auto& permissions = large.data().toBeSigned.certIssuePermissions;
    for (unsigned char subMin : {0, 1, 254})
        EXPECT_FALSE(vb::checkPermission(5u, subMin, 0, permissions));

    // The independent ICA: one explicit group (min 2, range 0) for PSIDs 32, 35, 38, 135.
    CertHolder ica(vector("ieee1609dot2/cert_ica_explicit_ranges"));
    auto& icaPermissions = ica.data().toBeSigned.certIssuePermissions;
    EXPECT_TRUE(vb::checkPermission(135u, 1, 0, icaPermissions));
    EXPECT_FALSE(vb::checkPermission(135u, 2, 0, icaPermissions));
    EXPECT_FALSE(vb::checkPermission(36u, 1, 0, icaPermissions));  // not listed

    // The octet form of the same list.
    kovra::asn::AsnCodec codec(ica.getAllocator(), kovra::asn::Codec::OER);
    const OctStr oer = codec.encode<v2xasn::ASN1C_SequenceOfPsidGroupPermissions,
                                    v2xasn::ASN1T_SequenceOfPsidGroupPermissions>(icaPermissions);
    EXPECT_TRUE(vb::checkPermission(135u, 1, 0, oer));
    EXPECT_FALSE(vb::checkPermission(36u, 1, 0, oer));
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { vb::checkPermission(135u, 1, 0, oer.substr(0, 5)); })
                  .rfind("Decode error : ", 0),
              0u);

    // An `all` group after an explicit group that lists the PSID is never consulted.
    v2xasn::ASN1T_PsidGroupPermissions groups[2] = {icaPermissions.elem[0], {}};
    groups[1].subjectPermissions.t = v2xasn::T_SubjectPermissions_all;
    groups[1].minChainLength = 1;
    groups[1].chainLengthRange = -1;
    v2xasn::ASN1T_SequenceOfPsidGroupPermissions both{2, groups};
    EXPECT_FALSE(vb::checkPermission(135u, 2, 0, both));
    EXPECT_TRUE(vb::checkPermission(36u, 2, 0, both));  // only the `all` group covers 36
    v2xasn::ASN1T_SequenceOfPsidGroupPermissions empty{0, nullptr};
    EXPECT_FALSE(vb::checkPermission(135u, 1, 0, empty));
}

TEST(AuthorizedPsid, ListedPsids)
{
    const OctStr tlm = dataFile("vectors/real/E7A4B2B045E7ACF9.oer");
    EXPECT_TRUE(vb::checkAuthorizedPsid(624u, tlm));
    EXPECT_FALSE(vb::checkAuthorizedPsid(625u, tlm));
    CertHolder ica(vector("ieee1609dot2/cert_ica_explicit_ranges"));  // no appPermissions
    EXPECT_FALSE(vb::checkAuthorizedPsid(32u, ica.data()));
    CertHolder ee(vector("ieee1609dot2/cert_app_permissions_200"));
    const auto& list = ee.data().toBeSigned.appPermissions;
    ASSERT_GT(list.n, 1u);
    EXPECT_TRUE(vb::checkAuthorizedPsid(static_cast<unsigned int>(list.elem[list.n - 1].psid), ee.data()));
    EXPECT_EQ(messageOf<std::invalid_argument>([] { vb::checkAuthorizedPsid(1u, OctStr{0x00}); }).rfind("Decode error", 0),
              0u);
}

}  // namespace
