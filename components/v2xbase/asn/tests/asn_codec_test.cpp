// Codec: OER and JSON through the generated control classes, failures with the runtime's text
// and a clean context after every failure.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "asn_test_util.h"
#include "v2xbase/asn/asn_codec.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/asn/asn_util.h"

using kovra::OctStr;
using kovra::asn::AsnAllocator;
using kovra::asn::AsnCodec;
using kovra::asn::Codec;
using asn_test::inHeap;
using asn_test::messageOf;
using asn_test::liveBlocks;
using asn_test::vector;
namespace ieee = v2xasn;
namespace ydt = v2xasn_ydt3957;

namespace {

// With a start position of 0, rfind can match only at index 0, so this tests the prefix without
// searching the rest of the string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Decodes a vector and encodes the result again, expecting the same octets. C is the generated
// control class and T the value type it works on; the two must belong together.
template <class C, class T>
void expectRoundTrip(const std::string& name)
{
    SCOPED_TRACE(name);
    AsnAllocator allocator;
    AsnCodec codec(allocator, Codec::OER);
    // Encoding fails when the result does not fit the codec's buffer, so room is made before any
    // vector is tried.
    codec.resizeBuffer(4096);
    const OctStr bytes = vector(name);
    T& value = codec.decode<C, T>(bytes);
    EXPECT_TRUE(inHeap(allocator, &value));
    // Compared as hex so that a mismatch prints readable octets. The extra parentheses keep the
    // macro from splitting its arguments at the comma in the template list.
    EXPECT_EQ((codec.encode<C, T>(value).hexlify()), bytes.hexlify());
}

TEST(AsnCodec, RoundTripsTheVectorsOfTheInstantiatedTypes)
{
    expectRoundTrip<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(
        "ieee1609dot2/data_signed_cert1_explicit_p256");
    expectRoundTrip<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(
        "ieee1609dot2/data_encrypted_sm2_recip_sm4ccm");
    expectRoundTrip<ieee::ASN1C_Certificate, ieee::ASN1T_CertificateBase>("ieee1609dot2/cert_root_selfsigned_p256");
    expectRoundTrip<ydt::ASN1C_Certificate, ydt::ASN1T_CertificateBase>("ydt3957/cert_root_selfsigned_sm2");
    expectRoundTrip<ydt::ASN1C_ScmsPdu_Scoped, ydt::ASN1T_ScmsPdu>("ydt3957/scms_ee_ra_cert_request_original_sm4");
    expectRoundTrip<ydt::ASN1C_RootCtl, ydt::ASN1T_RootCtl>("ydt3957/rootctl_two_roots");
    expectRoundTrip<ydt::ASN1C_CompositeCrl, ydt::ASN1T_CompositeCrl>("ydt3957/compositecrl_two");
    expectRoundTrip<ydt::ASN1C_V2XSecData, ydt::ASN1T_V2XSecData>("ydt3957/secdata_signed_sm2_chain3");
    expectRoundTrip<ydt::ASN1C_ScmsPdu, ydt::ASN1T_ScmsPdu>("ydt3957/scms_ra_ee_cert_info");
    expectRoundTrip<ydt::ASN1C_AcaResponse, ydt::ASN1T_AcaResponse>("ydt3957/acaresponse_plain");

    // A fixed-size value encodes as its octets.
    AsnAllocator allocator;
    AsnCodec codec(allocator, Codec::OER);
    // Any 32 octets serve here, so the head of a vector is borrowed. The conversion demands the
    // exact size, and the encoding must equal the input, with no length octet in front.
    const OctStr key = vector("ieee1609dot2/data_signed_cert1_explicit_p256").substr(0, 32);
    auto info = kovra::asn::convertOctStrToOsOctet<ydt::ASN1T_AcaEeCertResponse_privateKeyInfo>(key);
    EXPECT_EQ((codec.encode<ydt::ASN1C_AcaEeCertResponse_privateKeyInfo, ydt::ASN1T_AcaEeCertResponse_privateKeyInfo>(
                  info)),
              key);
}

TEST(AsnCodec, UnknownKindIsRefusedBeforeAnythingIsAllocated)
{
    AsnAllocator allocator;
    // The cast makes a kind that is neither OER nor JSON. The constructor accepts it; the refusal
    // comes from encode and decode, with the number 2 in the text.
    AsnCodec codec(allocator, static_cast<Codec>(2));
    ieee::ASN1T_ThreeDLocation location{};
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { codec.encode<ieee::ASN1C_ThreeDLocation, ieee::ASN1T_ThreeDLocation>(location); }),
              "Not supported decoding type: 2");
    EXPECT_EQ(messageOf<std::invalid_argument>([&] {
                  codec.decode<ieee::ASN1C_ThreeDLocation, ieee::ASN1T_ThreeDLocation>(OctStr{0, 0, 0, 0});
              }),
              "Not supported decoding type: 2");
    // Decode normally allocates its value in this heap, so a count of zero shows that the kind is
    // checked first.
    EXPECT_EQ(liveBlocks(allocator), 0u);
}

TEST(AsnCodec, FailedDecodeFreesItsValueAndLeavesTheCodecUsable)
{
    // Half of a good message ends in the middle of the structure, while the other two inputs are
    // an empty string and a stored bad vector.
    OctStr truncated = vector("ieee1609dot2/data_signed_cert1_explicit_p256");
    truncated.resize(truncated.size() / 2);
    for (const OctStr& bad : {OctStr{}, truncated, vector("ieee1609dot2/data_signed_cert1_trunc_95.bad")}) {
        // Allocator and codec are new in each round, so the live block count below belongs to this
        // one failed decode.
        AsnAllocator allocator;
        AsnCodec codec(allocator, Codec::OER);
        const std::string message = messageOf<std::invalid_argument>(
            [&] { codec.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(bad); });
        EXPECT_TRUE(startsWith(message, "Decode error : ")) << message;
        // Being longer than the bare prefix shows that the runtime's own text was appended,
        // whatever its wording.
        EXPECT_GT(message.size(), std::string("Decode error : ").size()) << "runtime text missing";
        EXPECT_EQ(liveBlocks(allocator), 0u);
        EXPECT_EQ(allocator.getContext()->getStatus(), 0);
        // The same codec must decode a good message right after the failure, which an error left
        // in the context would prevent.
        EXPECT_NO_THROW((codec.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(
            vector("ieee1609dot2/data_signed_cert1_explicit_p256"))));
    }
}

TEST(AsnCodec, EncodingLongerThanTheBufferFailsUntilTheBufferGrows)
{
    AsnAllocator allocator;
    AsnCodec codec(allocator, Codec::OER);
    const OctStr bytes = vector("ieee1609dot2/cert_region_polygonal_200");
    // The vector must be longer than the 1024 octets of the codec's starting buffer, or the first
    // encode would succeed and the test would prove nothing.
    ASSERT_GT(bytes.size(), 1024u);
    auto& cert = codec.decode<ieee::ASN1C_Certificate, ieee::ASN1T_CertificateBase>(bytes);
    const std::string message = messageOf<std::invalid_argument>(
        [&] { codec.encode<ieee::ASN1C_Certificate, ieee::ASN1T_CertificateBase>(cert); });
    EXPECT_TRUE(startsWith(message, "Eecode error : ")) << message;
    EXPECT_GT(message.size(), std::string("Eecode error : ").size());

    // The one-shot helper builds a temporary codec with the starting buffer size, so the larger
    // buffer of another codec would not help it; here the inner part alone is already too long.
    const std::string oneShot = messageOf<std::invalid_argument>([&] {
        kovra::asn::encodeOer<ieee::ASN1C_ToBeSignedCertificate, ieee::ASN1T_ToBeSignedCertificate>(allocator,
                                                                                                    cert.toBeSigned);
    });
    EXPECT_TRUE(startsWith(oneShot, "Eecode error : ")) << oneShot;
    // Two references remain, allocator and codec: the temporary codec gave up its own although the
    // call ended in an exception.
    EXPECT_EQ(allocator.getContext()->getRefCount(), 2);

    // Only the buffer changes between the failed and the successful encode, so the equality below
    // also shows that the failure left the value intact.
    codec.resizeBuffer(4096);
    EXPECT_EQ((codec.encode<ieee::ASN1C_Certificate, ieee::ASN1T_CertificateBase>(cert)), bytes);
}

TEST(AsnCodec, PrintFailureLeavesTheContextClean)
{
    AsnAllocator allocator;
    AsnCodec codec(allocator, Codec::OER);
    auto& small = codec.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(
        vector("ieee1609dot2/data_signed_cert1_explicit_p256"));
    const std::string text = codec.toString<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(small);
    // Only a member name is searched for, which leaves the exact layout of the printed text open.
    EXPECT_NE(text.find("signedData"), std::string::npos) << text;

    // 65536 octets print as 131072 hex digits: more than the print buffer holds.
    auto& big = codec.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(
        vector("ieee1609dot2/data_unsecured_len_65536"));
    // Printing reports lack of room as std::length_error, whereas failed encoding and decoding
    // raise std::invalid_argument; callers that catch by type depend on the difference.
    const std::string message = messageOf<std::length_error>(
        [&] { codec.toString<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(big); });
    EXPECT_TRUE(startsWith(message, "not enough room in the buffer : ")) << message;
    // The next operation does not inherit the printing failure.
    EXPECT_NO_THROW(allocator.allocate<ieee::ASN1T_ThreeDLocation>());
    EXPECT_NO_THROW((codec.encode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(small)));
}

TEST(AsnCodec, CallerBuffersDecideTheEncodingAndFailuresResetBothContexts)
{
    AsnAllocator allocator;
    AsnCodec codec(allocator, Codec::OER);
    const OctStr bytes = vector("ieee1609dot2/data_signed_cert1_explicit_p256");
    auto& value = allocator.allocate<ieee::ASN1T_Ieee1609Dot2Data>();
    {
        // Placed on the allocator's context so that the members decoded into value come from the
        // same heap as value itself. The braces end the buffer before the next one is built on
        // that context.
        ASN1OERDecodeBuffer in(bytes.data(), bytes.size(), allocator.getContext());
        codec.decodeWithBuffer<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(in, value);
    }
    EXPECT_EQ(value.protocolVersion, 3);
    // The codec was built for OER, yet the text comes out as JSON: with a buffer supplied by the
    // caller, the buffer decides the format.
    OSJSONEncodeBuffer json(allocator.getContext());
    const OctStr text = codec.encodeWithBuffer<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(json, value);
    EXPECT_EQ(text.front(), '{');

    // A buffer on a context of its own: its error is cleared as well as the codec's.
    const OctStr junk{0x03, 0x81};
    // No context is passed, so the buffer has one of its own. A failed decode can leave its error
    // there, and clearing the codec's context alone would miss it.
    ASN1OERDecodeBuffer bad(junk.data(), junk.size());
    EXPECT_THROW((codec.decodeWithBuffer<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(bad, value)),
                 std::invalid_argument);
    EXPECT_EQ(bad.getContext()->getLastError(), 0);
    EXPECT_EQ(allocator.getContext()->getLastError(), 0);
}

TEST(AsnCodec, JsonValuesLiveInTheAllocatorHeap)
{
    AsnAllocator allocator;
    AsnCodec oer(allocator, Codec::OER);
    // Two codecs of different kinds share one allocator, so a value decoded by one can be handed
    // to the other. The test goes from OER to JSON and back, and must end with the starting
    // octets.
    AsnCodec json(allocator, Codec::JSON);
    const OctStr bytes = vector("ieee1609dot2/data_signed_cert1_explicit_p256");
    auto& value = oer.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(bytes);
    const OctStr text = json.encode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(value);
    auto& back = json.decode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(text);
    // An assertion that stops the test, because content is a union and reading signedData is valid
    // only for this alternative.
    ASSERT_EQ(back.content.t, ieee::T_Ieee1609Dot2Content_signedData);
    EXPECT_TRUE(inHeap(allocator, back.content.u.signedData));
    EXPECT_EQ((oer.encode<ieee::ASN1C_Ieee1609Dot2Data, ieee::ASN1T_Ieee1609Dot2Data>(back)), bytes);
}

TEST(AsnUtil, OneShotOerOnTheCallersAllocator)
{
    AsnAllocator allocator;
    AsnCodec codec(allocator, Codec::OER);
    auto& cert = codec.decode<ieee::ASN1C_Certificate, ieee::ASN1T_CertificateBase>(
        vector("ieee1609dot2/cert_root_selfsigned_p256"));
    // Encodes only the inner part of the certificate, which is then decoded by itself with the
    // same pair of types.
    const OctStr tbs =
        kovra::asn::encodeOer<ieee::ASN1C_ToBeSignedCertificate, ieee::ASN1T_ToBeSignedCertificate>(allocator,
                                                                                                   cert.toBeSigned);
    auto& again =
        kovra::asn::decodeOer<ieee::ASN1C_ToBeSignedCertificate, ieee::ASN1T_ToBeSignedCertificate>(allocator, tbs);
    EXPECT_TRUE(inHeap(allocator, &again));
    EXPECT_EQ(allocator.getContext()->getRefCount(), 2);  // the temporary codecs are gone

    // Big-endian fields in order: the first four octets give latitude 1 and the next four
    // longitude 2. The single octet used further down ends inside the first field and is refused.
    const OctStr location{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03};
    auto& loc = kovra::asn::decodeOer<ieee::ASN1C_ThreeDLocation, ieee::ASN1T_ThreeDLocation>(allocator, location);
    EXPECT_EQ(loc.latitude, 1);
    EXPECT_EQ(loc.longitude, 2);
    EXPECT_THROW((kovra::asn::decodeOer<ieee::ASN1C_ThreeDLocation, ieee::ASN1T_ThreeDLocation>(allocator, OctStr{1})),
                 std::invalid_argument);
}

}  // namespace
