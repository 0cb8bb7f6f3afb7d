/*
 * Pins down the behaviour of OctStr, an octet string with a std::string-like interface, mostly by
 * comparing its hexlify() text with expected digits. Many values come from unhexlify() through the
 * helper H, so the two conversions are also checked against values built from octets. Tests share
 * no state, but where a test changes a value, its later expectations build on the earlier steps.
 */
#include "quern/octstr.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <unordered_set>

using kovra::OctStr;
using kovra::unhexlify;

namespace {
OctStr H(const char* hex) { return unhexlify(hex); }
}  // namespace

TEST(OctStr, IntegerConstructorsAreBigEndian)
{
    EXPECT_EQ(OctStr(static_cast<unsigned short>(0xABCD)).hexlify(), "ABCD");
    EXPECT_EQ(OctStr(1u).hexlify(), "00000001");
    EXPECT_EQ(OctStr(0x01020304u).hexlify(), "01020304");
    EXPECT_EQ(OctStr(static_cast<unsigned char>(0x7F)).hexlify(), "7F");
    EXPECT_EQ((OctStr{0x01, 0x02}).size(), 2u);
}

TEST(OctStr, PointerConstructor)
{
    const unsigned char raw[] = {0xDE, 0xAD};
    EXPECT_EQ(OctStr(raw, 2).hexlify(), "DEAD");
    EXPECT_TRUE(OctStr(static_cast<const unsigned char*>(nullptr), 0).empty());
    // A null pointer is accepted only with length 0, which gives an empty value; the casts select
    // the pointer constructor.
    EXPECT_THROW(OctStr(static_cast<const unsigned char*>(nullptr), 3), std::logic_error);
}

TEST(OctStr, HexlifyIsUpperCaseAndUnsigned)
{
    EXPECT_EQ(H("007F80FF").hexlify(), "007F80FF");
    EXPECT_EQ((OctStr{0x00, 0x7F, 0x80, 0xFF}).hexlify(), "007F80FF");
    EXPECT_EQ(OctStr().hexlify(), "");
}

TEST(OctStr, UnhexlifySkipsNonDigitsAndDropsOddDigit)
{
    // Digits are paired after other characters are skipped: "0x1F" leaves 0, 1, F, so 01 is kept
    // and the unpaired F is dropped.
    struct Case {
        const char* text;
        const char* hex;
    } cases[] = {{"", ""}, {"f", ""}, {"0x1F", "01"}, {"0A:ff", "0AFF"}, {"0aFF", "0AFF"}, {"de ad be ef", "DEADBEEF"}};
    for (const auto& c : cases)
        EXPECT_EQ(unhexlify(c.text).hexlify(), c.hex) << c.text;
    const OctStr v{0x00, 0x01, 0xFE, 0xFF, 0x80};
    EXPECT_EQ(unhexlify(v.hexlify()), v);
}

TEST(OctStr, CompareIsUnsignedLexicographic)
{
    const OctStr a = H("0102");
    EXPECT_EQ(a.compare(H("010203")), -1);
    EXPECT_EQ(a.compare(H("0102")), 0);
    EXPECT_EQ(a.compare(H("01")), 1);
    // Fails if octets are compared as signed char, where 0x80 would be -128 and sort below 0x7F.
    EXPECT_EQ(H("80").compare(H("7F")), 1);
    EXPECT_EQ(OctStr().compare(OctStr()), 0);
    EXPECT_TRUE(H("7F") < H("80"));
    // A prefix sorts before its extensions, so the order is 01, 0100, 02.
    std::set<OctStr> ordered{H("02"), H("0100"), H("01")};
    EXPECT_EQ(ordered.begin()->hexlify(), "01");
    std::unordered_set<OctStr> hashed{H("01"), H("01"), H("02")};
    EXPECT_EQ(hashed.size(), 2u);
}

TEST(OctStr, Xor)
{
    // The result takes the left operand's length: 0F^FF=F0, F0^FF=0F, and the extra 01 is ignored.
    // A shorter right operand throws.
    EXPECT_EQ((H("0FF0") ^ H("FFFF01")).hexlify(), "F00F");
    EXPECT_THROW(H("0FF0AA") ^ H("FF"), std::out_of_range);
    EXPECT_TRUE((OctStr() ^ H("FF")).empty());
}

TEST(OctStr, Shifts)
{
    const OctStr v = H("8102");
    // The length stays fixed and bits pushed past either end are lost: 8102 shifted left by 9 is
    // 1020400, cut to 0400. For these two octets 23 bits still gives zeros, while 24 throws.
    struct Case {
        bool left;
        unsigned bits;
        const char* hex;
    } cases[] = {{true, 0, "8102"},  {true, 1, "0204"},   {true, 8, "0200"},  {true, 9, "0400"}, {true, 23, "0000"},
                 {false, 1, "4081"}, {false, 8, "0081"}, {false, 16, "0000"}, {false, 4, "0810"}};
    for (const auto& c : cases)
        EXPECT_EQ((c.left ? v << c.bits : v >> c.bits).hexlify(), c.hex) << c.left << " " << c.bits;
    EXPECT_EQ(v.hexlify(), "8102");  // operand unchanged
    EXPECT_THROW(v << 24, std::out_of_range);
    EXPECT_THROW(v >> 24, std::out_of_range);
    EXPECT_EQ((v << 16).hexlify(), "0000");
}

TEST(OctStr, SelfInsertAndAppend)
{
    OctStr v = H("0102");
    // The source is the object being changed, so its octets must survive any move or reallocation
    // during the insert.
    v.insert(0, v);
    EXPECT_EQ(v.hexlify(), "01020102");
    v.append(v);
    EXPECT_EQ(v.hexlify(), "0102010201020102");
    OctStr w = H("AABB");
    w.append(w, 1, OctStr::npos);
    EXPECT_EQ(w.hexlify(), "AABBBB");
    // The count 100 is clipped to the one octet from position 2, BB, which goes in after AA.
    w.insert(1, w, 2, 100);
    EXPECT_EQ(w.hexlify(), "AABBBBBB");
}

TEST(OctStr, PositionErrorsLeaveValueUnchanged)
{
    OctStr v = H("010203");
    EXPECT_THROW(v.at(3), std::out_of_range);
    EXPECT_THROW(v.erase(4, 1), std::out_of_range);
    EXPECT_THROW(v.substr(4, 1), std::out_of_range);
    EXPECT_THROW(v.insert(4, H("FF")), std::out_of_range);
    EXPECT_THROW(v.append(H("FF"), 2, 1), std::out_of_range);
    unsigned char buf[4] = {};
    EXPECT_THROW(v.copy(buf, 1, 4), std::out_of_range);
    EXPECT_EQ(v.hexlify(), "010203");
}

TEST(OctStr, StringLikeMembers)
{
    OctStr v = H("0102030405");
    EXPECT_EQ(v.substr(1, 2).hexlify(), "0203");
    EXPECT_EQ(v.substr(3).hexlify(), "0405");
    unsigned char buf[8] = {};
    // Arguments are buffer, maximum count, start position; only two octets remain from position 3,
    // so 2 is returned.
    EXPECT_EQ(v.copy(buf, 8, 3), 2u);
    EXPECT_EQ(buf[0], 0x04);
    v.erase(1, 2);
    EXPECT_EQ(v.hexlify(), "010405");
    v.erase(1);
    EXPECT_EQ(v.hexlify(), "01");
    v.append(2, 0xEE);
    // Growing fills with zero octets.
    v.resize(4);
    EXPECT_EQ(v.hexlify(), "01EEEE00");
    auto it = v.insert(v.begin() + 1, 0x55);
    EXPECT_EQ(*it, 0x55);
    EXPECT_EQ((v + H("FF")).hexlify(), "0155EEEE00FF");
    EXPECT_EQ(v.hexlify(), "0155EEEE00");
    v = {0x09};
    EXPECT_EQ(v.hexlify(), "09");
    OctStr moved = std::move(v);
    EXPECT_EQ(moved.hexlify(), "09");
}

TEST(OctStr, FormatsAsHex)
{
    EXPECT_EQ(fmt::format("key={}", H("00ab")), "key=00AB");
}
