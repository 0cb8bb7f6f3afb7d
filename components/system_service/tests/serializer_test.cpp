/*
 * Compares the serializer's bytes with fixed hex strings and reads them back, in both byte orders
 * and for signed and unsigned values. Further tests drive the reading position past the data to
 * tell the two outcomes apart: a flagged short read, or an exception after a seek in an empty
 * buffer. One test replaces the global logger for a while in order to read the message a short
 * read produces.
 */
#include "system_service/serializer.h"

#include "quern/octstr.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "quern/logger.h"

#include <sstream>

using kovra::Serializer;

namespace {
std::string hex(const Serializer& s)
{
    return kovra::OctStr(s.bytes().data(), static_cast<kovra::OctStr::size_type>(s.bytes().size())).hexlify();
}
}  // namespace

TEST(Serializer, ByteLayouts)
{
    for (bool little : {false, true}) {
        Serializer s(little);
        s.serialize(static_cast<unsigned short>(0x1234));
        s.serialize(0x01020304u);
        s.serialize(1ull);
        s.serialize(static_cast<unsigned char>(0xAB));
        // 2 + 4 + 8 + 1 bytes make 30 hex digits. Each integer is reversed within its own bytes,
        // 1234 to 3412, while the order of the fields and the single byte stay the same.
        EXPECT_EQ(hex(s), little ? "3412040302010100000000000000AB" : "1234010203040000000000000001AB");
    }
    Serializer s;
    s.serialize(-2).serialize(static_cast<short>(-1)).serialize(-1ll).serialize(static_cast<signed char>(-128));
    // Negative values are stored in two's complement at their own width: -2 as FFFFFFFE, then 2
    // and 8 bytes of FF for the two -1 values, and 80 for -128.
    EXPECT_EQ(hex(s), "FFFFFFFEFFFFFFFFFFFFFFFFFFFF80");
    int i = 0;
    short sh = 0;
    long long ll = 0;
    signed char sc = 0;
    s.deserialize(i).deserialize(sh).deserialize(ll).deserialize(sc);
    EXPECT_EQ(i, -2);
    EXPECT_EQ(sh, -1);
    EXPECT_EQ(ll, -1);
    EXPECT_EQ(sc, -128);
    EXPECT_FALSE(s.shortRead());
}

TEST(Serializer, RoundTripOfARecord)
{
    Serializer s;
    const std::string text = "xyz";
    s.serialize(static_cast<unsigned char>(7)).serialize(0xDEADBEEFu).serialize(0x0102030405060708ull);
    s.serialize(std::string("ab")).serialize(std::string("cd"));
    s.serialize(text, text.begin() + 1);
    // Skips the 13 bytes of the three integers, 26 hex digits. What is left is "abcd" and then
    // "yz", the text from its second character on.
    EXPECT_EQ(hex(s).substr(26), "6162636479" "7A");
    unsigned char c = 0;
    unsigned u = 0;
    unsigned long long ull = 0;
    std::string rest;
    // The last read takes all that remains, so the three separately written texts come back as
    // one.
    s.deserialize(c).deserialize(u).deserialize(ull).deserialize(rest);
    EXPECT_EQ(c, 7);
    EXPECT_EQ(u, 0xDEADBEEFu);
    EXPECT_EQ(ull, 0x0102030405060708ull);
    EXPECT_EQ(rest, "abcdyz");
}

TEST(Serializer, ShortReadsLeaveTargetAndAreDetected)
{
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Prints the function name and then the message, so the name passed in the source location is
    // checked too.
    sink->set_pattern("%! %v");
    auto previous = kovra::logger::_global::logger.get();
    const int previousLevel = kovra::logger::_global::spdlog_level;
    kovra::logger::_global::logger.set(std::make_shared<spdlog::logger>("t", sink));
    // A new spdlog logger starts at info and would drop the debug message.
    kovra::logger::_global::logger.get()->set_level(spdlog::level::trace);
    kovra::logger::_global::spdlog_level = spdlog::level::debug;

    Serializer s;
    s.serialize(static_cast<unsigned char>(1)).serialize(static_cast<unsigned short>(0x0203));
    unsigned char first = 0;
    s.deserialize(first);
    unsigned v = 99;
    s.deserialize(v);
    // Four bytes were asked for with two left: the target keeps 99 and the position stays at 1.
    EXPECT_EQ(v, 99u);
    EXPECT_EQ(s.position(), 1u);
    EXPECT_TRUE(s.shortRead());
    EXPECT_EQ(out.str(), "deserializeWithEndian Deserialize: out of range error. Remaining buffer size: 2, required size: 4\n");

    // The sink refers to the local stream, so it must not stay installed after this test returns.
    kovra::logger::_global::logger.set(previous);
    kovra::logger::_global::spdlog_level = previousLevel;

    Serializer t;
    t.serialize(std::string("\xAA\xBB"));
    std::string text = "p";
    t.deserialize(text, 5);
    // "p" was there before and is kept, then come the two bytes and three zeros. The length 6 is
    // given because the literal would otherwise end at its first zero.
    EXPECT_EQ(text, std::string("p\xAA\xBB\0\0\0", 6));
    EXPECT_EQ(t.position(), 2u);
    EXPECT_TRUE(t.shortRead());
    t.clear();
    EXPECT_FALSE(t.shortRead());
}

TEST(Serializer, SeekAndClear)
{
    Serializer s(true);
    s.serialize(0x0A0B0C0Du);
    // Past the end of 4 bytes, so the position becomes 3.
    s.seek(10);
    unsigned char b = 0;
    s.deserialize(b);
    EXPECT_EQ(b, 0x0A);  // little-endian: the last byte is the most significant
    s.clear();
    // The byte order chosen at construction survives clear().
    EXPECT_TRUE(s.littleEndian());
    EXPECT_EQ(s.position(), 0u);
    s.seek(0);  // on an empty buffer every later byte or text read fails
    EXPECT_THROW(s.deserialize(b), std::out_of_range);
    std::string text;
    EXPECT_THROW(s.deserialize(text, 1), std::out_of_range);
}
