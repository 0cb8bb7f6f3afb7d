// Bitmap SSPs and issuing permissions: issuer fixtures from an independently made certificate and
// the real trust-list-manager certificate, subjects built by hand.

#include "v2xbase_test_support.h"

#include "v2xbase/asn/asn_util.h"
#include "v2xbase/psid_util.h"

namespace {

using namespace v2xbase_test;
namespace vb = kovra::v2x_base;
using vb::SspBitmap;
using v2xasn::ASN1T_PsidSsp;
using v2xasn::ASN1T_PsidSspRange;

// Positions count from the low bit of the last octet: {0x80, 0x00} has bit 15 set, {0x01} has bit
// 0. Expected values in the tests are written in this numbering.
SspBitmap bits(std::initializer_list<int> set)
{
    SspBitmap b;
    for (int i : set)
        b.set(static_cast<std::size_t>(i));
    return b;
}

// Hand-made permission values in one allocator.
class PermissionTest : public ::testing::Test {
protected:
    // Owns the storage behind the values the helpers below build. They hand out pointers and
    // references into it, so nothing built here may be used after the fixture object is gone.
    kovra::asn::AsnAllocator a;

    asn1rt::ASN1TDynOctStr* octets(const OctStr& o)
    {
        auto& v = a.allocate<asn1rt::ASN1TDynOctStr>();
        v = kovra::asn::convertOctStrToDynOctStr(a, o);
        return &v;
    }
    // Three things must agree for the entry to count as a bitmap: the presence flag, the choice
    // tag and the union member. The empty initialiser clears everything else, so no stray flag is
    // set.
    ASN1T_PsidSsp bitmap(std::uint64_t psid, const OctStr& ssp)
    {
        ASN1T_PsidSsp e{};
        e.psid = psid;
        e.m.sspPresent = true;
        e.ssp.t = v2xasn::T_ServiceSpecificPermissions_bitmapSsp;
        e.ssp.u.bitmapSsp = octets(ssp);
        return e;
    }
    // Only the tag differs from a bitmap entry; the union still points at the octet 01. A reader
    // that skipped the tag would report bit 0 here instead of no bitmap.
    ASN1T_PsidSsp opaque(std::uint64_t psid)
    {
        ASN1T_PsidSsp e = bitmap(psid, OctStr{1});
        e.ssp.t = v2xasn::T_ServiceSpecificPermissions_opaque;
        return e;
    }
    ASN1T_PsidSsp none(std::uint64_t psid)
    {
        ASN1T_PsidSsp e{};
        e.psid = psid;
        return e;
    }
    // The certificate holds a bare pointer and a count, while the vector ends with this call, so
    // the entries are copied into allocator memory. Their order is kept, which matters when a PSID
    // occurs twice.
    v2xasn::ASN1T_CertificateBase& subject(std::vector<ASN1T_PsidSsp> entries)
    {
        auto& cert = a.allocate<v2xasn::ASN1T_CertificateBase>();
        cert.toBeSigned.m.appPermissionsPresent = true;
        cert.toBeSigned.appPermissions.n = static_cast<OSUINT32>(entries.size());
        cert.toBeSigned.appPermissions.elem = static_cast<ASN1T_PsidSsp*>(a.allocateBytes(
            static_cast<std::uint32_t>(sizeof(ASN1T_PsidSsp) * entries.size())));
        std::copy(entries.begin(), entries.end(), cert.toBeSigned.appPermissions.elem);
        return cert;
    }

    ASN1T_PsidSspRange range(std::uint64_t psid)
    {
        ASN1T_PsidSspRange r{};
        r.psid = psid;
        return r;
    }
    // A bitmap range is a value and a mask: a set mask bit fixes that position to the value's bit,
    // a clear one leaves it free. The pair lives in the allocator, so copies of the returned range
    // share it.
    ASN1T_PsidSspRange bitmapRange(std::uint64_t psid, const OctStr& value, const OctStr& mask)
    {
        ASN1T_PsidSspRange r = range(psid);
        r.m.sspRangePresent = true;
        r.sspRange.t = v2xasn::T_SspRange_bitmapSspRange;
        auto& b = a.allocate<v2xasn::ASN1T_BitmapSspRange>();
        b.sspValue = kovra::asn::convertOctStrToDynOctStr(a, value);
        b.sspBitmask = kovra::asn::convertOctStrToDynOctStr(a, mask);
        r.sspRange.u.bitmapSspRange = &b;
        return r;
    }
    v2xasn::ASN1T_PsidGroupPermissions group(std::vector<ASN1T_PsidSspRange> ranges)
    {
        v2xasn::ASN1T_PsidGroupPermissions g{};
        g.subjectPermissions.t = v2xasn::T_SubjectPermissions_explicit;
        auto& list = a.allocate<v2xasn::ASN1T_SequenceOfPsidSspRange>();
        list.n = static_cast<OSUINT32>(ranges.size());
        // Room for one element more than is counted keeps the request above zero bytes when the
        // list is empty, as in the last row of SubjectGroups.
        list.elem = static_cast<ASN1T_PsidSspRange*>(
            a.allocateBytes(static_cast<std::uint32_t>(sizeof(ASN1T_PsidSspRange) * (ranges.size() + 1))));
        std::copy(ranges.begin(), ranges.end(), list.elem);
        g.subjectPermissions.u.explicit_ = &list;
        return g;
    }
    // The tag alone expresses a grant for every PSID; no list is attached, so code has to test the
    // tag before it follows the union.
    v2xasn::ASN1T_PsidGroupPermissions groupAll()
    {
        v2xasn::ASN1T_PsidGroupPermissions g{};
        g.subjectPermissions.t = v2xasn::T_SubjectPermissions_all;
        return g;
    }
    // The groups keep their order, so a test can put a restrictive group ahead of a wider one and
    // see whether the search goes on.
    v2xasn::ASN1T_CertificateBase& issuer(std::vector<v2xasn::ASN1T_PsidGroupPermissions> groups)
    {
        auto& cert = a.allocate<v2xasn::ASN1T_CertificateBase>();
        cert.toBeSigned.m.certIssuePermissionsPresent = true;
        cert.toBeSigned.certIssuePermissions.n = static_cast<OSUINT32>(groups.size());
        cert.toBeSigned.certIssuePermissions.elem = static_cast<v2xasn::ASN1T_PsidGroupPermissions*>(a.allocateBytes(
            static_cast<std::uint32_t>(sizeof(v2xasn::ASN1T_PsidGroupPermissions) * (groups.size() + 1))));
        std::copy(groups.begin(), groups.end(), cert.toBeSigned.certIssuePermissions.elem);
        return cert;
    }
};

TEST_F(PermissionTest, BitmapOfTheFirstEntry)
{
    // 32 octets are 256 bits, the longest SSP accepted here; one octet more is refused at the end
    // of this test.
    const OctStr allOnes(OctStr::bytes_type(32, 0xFF));
    // PSID 4 occurs twice, opaque first, to tell "first entry" from "first bitmap entry". The last
    // PSID is 4294967303, whose low 32 bits are 7, so a narrowed comparison would find it when 7
    // is asked for.
    auto& cert = subject({bitmap(1, {0x01}), bitmap(2, {0x80, 0x00}), bitmap(3, allOnes), opaque(4), bitmap(4, {0x02}),
                          none(5), bitmap(6, {}), bitmap((1ULL << 32) + 7, {0x01})});
    EXPECT_EQ(vb::getBitmapSspByPsid(cert, 1), std::make_pair(true, bits({0})));
    EXPECT_EQ(vb::getBitmapSspByPsid(cert, 2), std::make_pair(true, bits({15})));
    EXPECT_EQ(vb::getBitmapSspByPsid(cert, 3), std::make_pair(true, ~SspBitmap()));
    // An opaque, absent or empty SSP is no bitmap SSP; the first entry for a PSID decides.
    EXPECT_FALSE(vb::getBitmapSspByPsid(cert, 4).first);
    EXPECT_FALSE(vb::getBitmapSspByPsid(cert, 5).first);
    EXPECT_FALSE(vb::getBitmapSspByPsid(cert, 6).first);
    EXPECT_FALSE(vb::getBitmapSspByPsid(cert, 99).first);
    // A PSID beyond 32 bits is not another one cut short.
    EXPECT_FALSE(vb::getBitmapSspByPsid(cert, 7).first);

    // The table differs from the single lookup for PSID 4: it passes over the opaque entry and
    // stores the later bitmap. The PSID beyond 32 bits is left out altogether, as the size of four
    // shows.
    const auto table = vb::parsePsidAppPermissions(cert);
    EXPECT_EQ(table.size(), 4u);  // 1, 2, 3 and the second entry of 4
    EXPECT_EQ(table.at(4), bits({1}));
    EXPECT_EQ(table.count(5) + table.count(6) + table.count(7), 0u);

    auto& noPermissions = a.allocate<v2xasn::ASN1T_CertificateBase>();
    EXPECT_FALSE(vb::getBitmapSspByPsid(noPermissions, 1).first);
    EXPECT_TRUE(vb::parsePsidAppPermissions(noPermissions).empty());

    // 33 octets do not fit the bitmap. That is reported by an exception, unlike a missing or
    // opaque SSP, which only gives false.
    auto& tooLong = subject({bitmap(1, OctStr(OctStr::bytes_type(33, 1)))});
    EXPECT_EQ(messageOf<std::runtime_error>([&] { vb::getBitmapSspByPsid(tooLong, 1); }), "ssp size too large");
}

TEST(PermissionOctets, RealCertificate)
{
    // PSID 624 with bitmap SSP 01 C8: bits 3, 6, 7 and 8.
    const OctStr tlm = dataFile("vectors/real/E7A4B2B045E7ACF9.oer");
    EXPECT_EQ(vb::getBitmapSspByPsid(tlm, 624), std::make_pair(true, bits({3, 6, 7, 8})));
    EXPECT_FALSE(vb::getBitmapSspByPsid(tlm, 625).first);
    EXPECT_EQ(vb::parsePsidAppPermissions(tlm).size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with "Decode error", whatever detail follows.
    EXPECT_EQ(messageOf<std::invalid_argument>([] { vb::getBitmapSspByPsid(OctStr{0x01}, 624); }).rfind("Decode error", 0),
              0u);
}

// The independent issuer: PSID 32 any SSP (all), 35 no range, 38 opaque {01, 0200}, 135 bitmap
// value 0180 mask FF80.
class IssuerRangesTest : public PermissionTest {
protected:
    // Holds the decoded issuer for the length of one test; iss() returns a reference into it.
    CertHolder ica{vector("ieee1609dot2/cert_ica_explicit_ranges")};
    const v2xasn::ASN1T_CertificateBase& iss() { return ica.data(); }
};

TEST_F(IssuerRangesTest, SubjectPermissions)
{
    struct Row {
        ASN1T_PsidSsp subject;
        bool admitted;
    };
    // For PSID 135 the subject's bits under mask FF80 must equal 0180. 01FF gives 0180 and passes,
    // 0380 stays 0380 and fails, and the single octet 80 reads as 0080 and fails.
    const Row rows[] = {
        {bitmap(32, {0xAB, 0xCD}), true},  // sspRange all
        {bitmap(35, {0xFF}), true},        // no sspRange
        {none(38), true},                  // no SSP claimed
        {bitmap(38, {0x01}), false},       // an opaque range grants no bitmap SSP
        {opaque(135), false},
        {bitmap(135, {0x01, 0x80}), true},
        {bitmap(135, {0x01, 0xFF}), true},  // the low seven bits are free
        {bitmap(135, {0x00, 0x80}), false},
        {bitmap(135, {0x03, 0x80}), false},
        {bitmap(135, {0x80}), false},  // one octet: its missing first octet reads as zero, the value's is 01
        {bitmap(135, {}), false},      // an empty bitmap is refused
        {bitmap(99, {0x01}), false},   // PSID not granted
    };
    for (const auto& row : rows)
        EXPECT_EQ(vb::checkPsidSsp(iss(), row.subject), row.admitted) << row.subject.psid;
}

TEST_F(IssuerRangesTest, SubjectGroups)
{
    struct Row {
        std::vector<ASN1T_PsidSspRange> ranges;
        bool admitted;
    };
    // States "any SSP" explicitly, where range() states it by leaving the field out. The rows
    // expect both forms to be treated alike, for PSID 32 and for 135.
    auto allRange = [&](std::uint64_t psid) {
        ASN1T_PsidSspRange r = range(psid);
        r.m.sspRangePresent = true;
        r.sspRange.t = v2xasn::T_SspRange_all;
        return r;
    };
    // A subject range fits when its mask includes every bit of the issuer's mask and its value
    // agrees there. FFFF includes FF80, and 01FF under FF80 is 0180, so row two passes; mask FF00
    // lacks bit 7, so row three fails. Every range of the group has to fit, hence 99 spoils the
    // row with 32, and an empty list passes.
    const Row rows[] = {
        {{bitmapRange(135, {0x01, 0x80}, {0xFF, 0x80})}, true},
        {{bitmapRange(135, {0x01, 0xFF}, {0xFF, 0xFF})}, true},   // fixes more positions
        {{bitmapRange(135, {0x01, 0x80}, {0xFF, 0x00})}, false},  // leaves open a position the issuer fixes
        {{bitmapRange(135, {0x00, 0x80}, {0xFF, 0x80})}, false},
        {{range(135)}, false},    // any SSP under an issuer that restricts the PSID
        {{allRange(135)}, false},
        {{range(32), allRange(32), bitmapRange(32, {0x05}, {0x0F})}, true},
        {{range(35), bitmapRange(35, {0x05}, {0x0F})}, true},
        {{bitmapRange(38, {0x01}, {0xFF})}, false},
        {{range(32), range(99)}, false},
        {{}, true},
    };
    for (const auto& row : rows)
        EXPECT_EQ(vb::checkPsidGroupPermissions(iss(), group(row.ranges)), row.admitted);
    // Issuing every PSID lies within no restricted issuer.
    EXPECT_FALSE(vb::checkPsidGroupPermissions(iss(), groupAll()));
}

TEST_F(PermissionTest, IssuerWithSubjectPermissionsAllAdmitsEverything)
{
    // The restrictive group comes first. SSP 02 for PSID 135 does not fit 01 under FF, so it is
    // admitted only if the search carries on to the second group.
    auto& all = issuer({group({bitmapRange(135, {0x01}, {0xFF})}), groupAll()});
    EXPECT_TRUE(vb::checkPsidSsp(all, bitmap(77, {0x12, 0x34})));
    EXPECT_TRUE(vb::checkPsidSsp(all, bitmap(135, {0x02})));
    EXPECT_TRUE(vb::checkPsidSsp(all, none(5)));
    EXPECT_TRUE(vb::checkPsidGroupPermissions(all, groupAll()));
    EXPECT_TRUE(vb::checkPsidGroupPermissions(all, group({range(9), bitmapRange(10, {0x01}, {0x01})})));
}

TEST_F(PermissionTest, SeveralRangesForOnePsid)
{
    // One range fixes the high four bits to 1, the other the low four. 21 fails the first (20
    // against 10) but fits the second (01); 22 fails both. A single fitting range is enough.
    auto& two = issuer({group({bitmapRange(7, {0x10}, {0xF0})}), group({bitmapRange(7, {0x01}, {0x0F})})});
    EXPECT_TRUE(vb::checkPsidSsp(two, bitmap(7, {0x21})));  // the second range matches
    EXPECT_FALSE(vb::checkPsidSsp(two, bitmap(7, {0x22})));
    EXPECT_TRUE(vb::checkPsidGroupPermissions(two, group({bitmapRange(7, {0x31}, {0x0F})})));
    // A two-octet issuer range against a one-octet subject: aligned on the last octet.
    auto& wide = issuer({group({bitmapRange(8, {0x00, 0x80}, {0xFF, 0x80})})});
    // 80 is read as 0080, which under FF80 equals the issuer's value. 7F becomes 0000 under the
    // mask and fails. Aligned on the first octet, 80 would be 8000 and be refused.
    EXPECT_TRUE(vb::checkPsidSsp(wide, bitmap(8, {0x80})));
    EXPECT_TRUE(vb::checkPsidSsp(wide, bitmap(8, {0xFF})));
    EXPECT_FALSE(vb::checkPsidSsp(wide, bitmap(8, {0x7F})));
    // No issuing permissions at all.
    auto& nothing = a.allocate<v2xasn::ASN1T_CertificateBase>();
    // Claiming no SSP does not help without a grant: the PSID itself must be covered by an issuing
    // permission.
    EXPECT_FALSE(vb::checkPsidSsp(nothing, none(1)));
    EXPECT_FALSE(vb::checkPsidGroupPermissions(nothing, group({range(1)})));
}

}  // namespace
