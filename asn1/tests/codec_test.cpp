// Control classes, buffers and the decoder's handling of hostile or non-canonical input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "asn1rt/alloc_counter.h"
#include "asn1rt/test_values.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xasn/ydt3957.h"


namespace {

using namespace v2xasn;
using asn1rt::testing::AlignedValue;
using asn1rt::testing::unhex;

// Decodes, and when that succeeds checks that the canonical re-encoding gives the same octets.
int decode(const asn1rt::TypeDesc& d, const std::vector<OSOCTET>& in, std::string* err = nullptr) {
  OSRTCtxtPtr ctx(new ASN1Context);
  AlignedValue v(d.size);
  int rc = asn1rt::oerDecode(ctx.get(), d, in.data(), in.size(), v.get());
  // The text is taken before the re-encoding below, so err tells what the decoder reported, even
  // when the encoder then fails.
  if (err) *err = ctx->errorText();
  if (rc == 0) {
    // Sixteen spare octets let an encoding that comes out slightly too long show up as a
    // difference below instead of as a full buffer.
    std::vector<OSOCTET> out(in.size() + 16);
    size_t len = 0;
    EXPECT_EQ(asn1rt::oerEncode(ctx.get(), d, v.get(), out.data(), out.size(), &len), 0) << ctx->errorText();
    EXPECT_EQ(std::vector<OSOCTET>(out.begin(), out.begin() + static_cast<long>(len)), in) << d.name;
  }
  return rc;
}

// Octet by octet: 03 is the protocol version, 80 the tag of the first CHOICE alternative, 05 the
// length, and 68 69 20 68 69 the text.
const char* kUnsecured = "0380056869206869";  // Ieee1609Dot2Data, unsecuredData "hi hi"

TEST(ControlClass, DecodeReadsFieldsAndEncodeReportsOverflow) {
  std::vector<OSOCTET> in = unhex(kUnsecured);
  ASN1OERDecodeBuffer dbuf(in.data(), in.size());
  ASN1T_Ieee1609Dot2Data data;
  ASN1C_Ieee1609Dot2Data dec(dbuf, data);
  ASSERT_EQ(dec.Decode(), 0);
  EXPECT_EQ(data.protocolVersion, 3);
  ASSERT_EQ(data.content.t, T_Ieee1609Dot2Content_unsecuredData);
  ASSERT_EQ(data.content.u.unsecuredData->numocts, 5u);
  EXPECT_EQ(std::memcmp(data.content.u.unsecuredData->data, "hi hi", 5), 0);
  // The payload block belongs to the context of dbuf, so dbuf has to outlive each later use of
  // data, including both encoders below.
  EXPECT_EQ(rtxMemHeapCheckPtr(dbuf.getContext(), data.content.u.unsecuredData), 1);

  // The message takes 8 octets (three for version, tag and length, five for the text), so 4 cannot
  // hold it.
  OSOCTET small[4];
  ASN1OEREncodeBuffer ebuf(small, sizeof small);
  ASN1C_Ieee1609Dot2Data enc(ebuf, data);
  EXPECT_EQ(enc.Encode(), RTERR_BUFOVFLW);
  // The caller owns the returned text and releases it with free.
  char* text = enc.getErrorText();
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("too small"), std::string::npos);
  std::free(text);
  EXPECT_EQ(enc.Encode(), RTERR_NOTINIT);  // refused while the error is set
  rtxErrReset(ebuf.getContext());

  OSOCTET big[64];
  ASN1OEREncodeBuffer ebuf2(big, sizeof big);
  ASN1C_Ieee1609Dot2Data enc2(ebuf2, data);
  ASSERT_EQ(enc2.Encode(), 0);
  EXPECT_EQ(std::vector<OSOCTET>(big, big + ebuf2.getMsgLen()), in);

  char print[256];
  // Eight characters cannot hold even the name unsecuredData, so the short buffer has to be
  // reported with a nonzero result.
  EXPECT_NE(enc2.toString(print, 8), 0);
  ASSERT_EQ(enc2.toString(print, sizeof print), 0);
  EXPECT_NE(std::string(print).find("unsecuredData"), std::string::npos);
}

TEST(ControlClass, JsonBuffersRoundTrip) {
  std::vector<OSOCTET> in = unhex(kUnsecured);
  ASN1OERDecodeBuffer dbuf(in.data(), in.size());
  ASN1T_Ieee1609Dot2Data data;
  ASSERT_EQ(ASN1C_Ieee1609Dot2Data(dbuf, data).Decode(), 0);
  OSJSONEncodeBuffer jenc;
  ASSERT_EQ(ASN1C_Ieee1609Dot2Data(jenc, data).Encode(), 0);
  EXPECT_EQ(jenc.text(), R"({"protocolVersion":3,"content":{"unsecuredData":"6869206869"}})");
  OSJSONDecodeBuffer jdec(jenc.text().data(), jenc.text().size());
  ASN1T_Ieee1609Dot2Data back;
  ASSERT_EQ(ASN1C_Ieee1609Dot2Data(jdec, back).Decode(), 0);
  EXPECT_TRUE(asn1rt::equal(desc_Ieee1609Dot2Data, &data, &back));

  // Each text breaks one thing: an object left open, a version other than 3, an unknown
  // alternative, an odd number of hex digits, an unknown member, and a missing content.
  const char* bad[] = {"{", R"({"protocolVersion":4,"content":{"unsecuredData":""}})",
                       R"({"protocolVersion":3,"content":{"nope":""}})",
                       R"({"protocolVersion":3,"content":{"unsecuredData":"6"}})",
                       R"({"protocolVersion":3,"content":{"unsecuredData":""},"x":1})",
                       R"({"protocolVersion":3})"};
  for (const char* j : bad) {
    // A new buffer for each text, so that an error left by one cannot be the reason why the next
    // one fails.
    OSJSONDecodeBuffer b(j, std::strlen(j));
    ASN1T_Ieee1609Dot2Data v;
    EXPECT_NE(ASN1C_Ieee1609Dot2Data(b, v).Decode(), 0) << j;
  }
}

// One row of the table below. hex is a borrowed pointer, so a string built at run time must live,
// unchanged, as long as the table is used.
struct Case {
  const asn1rt::TypeDesc* type;
  const char* hex;
  int rc;  // 0: accepted and re-encoded to the same octets
};

TEST(Decoder, RefusesMalformedAndNonCanonicalForms) {
  // Both strings start with tag 81, the second alternative of the CHOICE. Then 82 01 00 is a
  // length of 256 in two octets and 81 ff a length of 255 in one; the table expects 255 characters
  // to pass and 256 to be refused.
  std::string a256 = "818201 00";
  for (int i = 0; i < 256; ++i) a256 += "61";
  std::string a255 = "8181ff";
  for (int i = 0; i < 255; ++i) a255 += "61";
  // Three rows read out. 80810102: preamble 80 marks the first optional member present, 81 picks
  // an alternative of the mandatory member, and 01 02 is an integer of one octet, value 2.
  // 80020520 03aabbcc: 80 is the extension bit, the bitmap takes 2 octets, and 05 says that five
  // bits of 20 are unused, which leaves 001, so only the third addition follows, 3 octets long.
  // 050100000000: a quantity of five octets, 2^32 elements. Adjacent literals are joined and only
  // split the hex into its parts.
  const Case cases[] = {
      {&desc_Psid, "0120", 0},
      {&desc_Psid, "020020", RTERR_NONCANON},           // leading zero octet
      {&desc_Psid, "00", RTERR_BADVALUE},               // no octets
      {&desc_Psid, "09010000000000000000", RTERR_TOOBIG},
      {&desc_Psid, "08ffffffffffffffff", 0},            // 2^64 - 1
      {&desc_Psid, "8101", RTERR_NONCANON},             // long length form below 128
      {&desc_Psid, "80", RTERR_BADVALUE},               // indefinite length
      {&desc_HashAlgorithm, "02", 0},
      {&desc_HashAlgorithm, "09", 0},                   // unknown value of an extensible type, kept
      {&desc_HashAlgorithm, "8105", RTERR_NONCANON},
      {&desc_HashAlgorithm, "", RTERR_ENDOFBUF},
      {&desc_PsidGroupPermissions, "0081", 0},
      {&desc_PsidGroupPermissions, "80810102", 0},      // minChainLength 2
      {&desc_PsidGroupPermissions, "80810101", RTERR_NONCANON},    // DEFAULT value encoded
      {&desc_PsidGroupPermissions, "8081020002", RTERR_NONCANON},  // redundant sign octet
      {&desc_PsidGroupPermissions, "208180", RTERR_NONCANON},      // eeType {app} is the DEFAULT
      {&desc_PsidGroupPermissions, "2081ff", 0},
      {&desc_PsidGroupPermissions, "208140", 0},
      {&desc_PsidGroupPermissions, "0181", RTERR_NONCANON},        // unused preamble bit set
      {&desc_Signature, "8602abcd", 0},                 // unknown extension alternative, kept
      {&desc_Signature, "bf01", RTERR_NONCANON},        // long tag form for a small number
      {&desc_Signature, "4601", RTERR_INVOPT},          // application class
      {&desc_EccP256CurvePoint, "85", RTERR_INVOPT},    // beyond a non-extensible CHOICE
      {&desc_SignedDataPayload, "80020780" "0100", 0},  // omitted (NULL) as its open type
      {&desc_SignedDataPayload, "80020780" "00", RTERR_NONCANON},
      {&desc_SignedDataPayload, "80020700", RTERR_NONCANON},       // extension bit without extensions
      {&desc_SignedDataPayload, "80020781", RTERR_NONCANON},       // unused bitmap bit set
      {&desc_SignedDataPayload, "80020520" "03aabbcc", 0},         // unknown addition, kept raw
      {&desc_SignedDataPayload, "800205a0" "0100" "03aabbcc", 0},
      {&desc_SignedDataPayload, "80020520" "04aabbcc", RTERR_ENDOFBUF},
      {&desc_SequenceOfRecipientInfo, "0100", 0},
      {&desc_SequenceOfRecipientInfo, "0102" "8000", RTERR_ENDOFBUF},     // more elements than octets
      {&desc_SequenceOfRecipientInfo, "04ffffffff" "00", RTERR_ENDOFBUF},
      {&desc_SequenceOfRecipientInfo, "00", RTERR_BADVALUE},
      {&desc_SequenceOfRecipientInfo, "050100000000", RTERR_CONSVIO},
      {&desc_Ieee1609ContributedHeaderInfoExtension, "01" "080102030405060708", 0},  // HashedId8
      {&desc_Ieee1609ContributedHeaderInfoExtension, "01" "0701020304050607", RTERR_ENDOFBUF},
      {&desc_Ieee1609ContributedHeaderInfoExtension, "01" "09010203040506070809", RTERR_BADVALUE},
      {&desc_Ieee1609ContributedHeaderInfoExtension, "07" "03010203", 0},  // unknown id, kept raw
      {&desc_Ieee1609ContributedHeaderInfoExtension, "07" "00", RTERR_NONCANON},
      {&desc_CertificateId, "8102c328", RTERR_BADVALUE},                 // invalid UTF-8
      {&desc_CertificateId, "810100", RTERR_BADVALUE},                   // NUL
      {&desc_CertificateId, "8103e282ac", 0},                             // one character, 3 octets
      {&desc_CertificateId, a255.c_str(), 0},
      {&desc_CertificateId, a256.c_str(), RTERR_CONSVIO},
      {&desc_CertificateId, "83", 0},                                     // none
      {&desc_CertificateId, "8300", RTERR_EXTRADATA},
      {&desc_HashedId8, "0102030405060708", 0},
      {&desc_ThreeDLocation, "c8e5d04045625c10115e", RTERR_CONSVIO},   // latitude below -90 deg
  };
  for (const Case& c : cases) {
    std::string err;
    // For accepted rows the helper also compares the re-encoding, so a form that the encoder would
    // not write fails there even when the decoder returns 0.
    int rc = decode(*c.type, unhex(c.hex), &err);
    EXPECT_EQ(rc, c.rc) << c.type->name << " " << c.hex << ": " << err;
    if (c.rc) {
      EXPECT_FALSE(err.empty());
    }
  }
}

TEST(Decoder, OpenTypeSelectsTheRowOfItsIdentifier) {
  OSRTCtxtPtr ctx(new ASN1Context);
  // Identifier 1, then an open type of 8 octets whose content is the HashedId8 01 to 08.
  std::vector<OSOCTET> in = unhex("01080102030405060708");
  ASN1T_Ieee1609ContributedHeaderInfoExtension v;
  ASSERT_EQ(asn1rt::oerDecode(ctx.get(), desc_Ieee1609ContributedHeaderInfoExtension, in.data(), in.size(), &v), 0);
  // t is the row number counted from 1. decoded has no type of its own, so the cast below is right
  // only once this check has passed.
  ASSERT_EQ(v.content.t, 1u);
  auto* id8 = static_cast<ASN1T_HashedId8*>(v.content.decoded);
  EXPECT_EQ(id8->numocts, 8u);
  EXPECT_EQ(id8->data[7], 8);
}

TEST(Decoder, NestingIsBounded) {
  // Wraps an unsecured message in the given number of signed layers. Each layer puts 4 octets
  // before the inner value and 70 after it, so nested(3) has 3 * 74 + 3 = 225 octets and
  // nested(40) has 2963. The tails are identical, so a plain loop can append them once the
  // innermost value is written.
  auto nested = [](int levels) {
    std::string h;
    for (int i = 0; i < levels; ++i) h += "03810040";  // signedData, sha256, payload.data present
    h += "038000";                                     // innermost: empty unsecuredData
    // 80 80 selects the signature alternative and the form of r; the 128 digits after it are 64
    // octets, 32 each for r and s.
    std::string sig = "8080" + std::string(128, '1');  // ecdsaNistP256Signature, x-only r, s
    for (int i = 0; i < levels; ++i) h += "000120" "82" + sig;  // header psid 32, signer self
    return unhex(h);
  };
  EXPECT_EQ(decode(desc_Ieee1609Dot2Data, nested(3)), 0);
  // The 40 layers are built exactly like the 3 accepted above, so depth is the one thing that can
  // cause this refusal.
  EXPECT_EQ(decode(desc_Ieee1609Dot2Data, nested(40)), RTERR_TOODEEP);
}

TEST(Encoder, RefusesValuesOutsideTheirTypes) {
  OSRTCtxtPtr ctx(new ASN1Context);
  OSOCTET buf[256];
  size_t len;
  // Value-initialised, so content.t is 0, which names no alternative; the valid version 3 leaves
  // that as the only error of the first attempt.
  ASN1T_Ieee1609Dot2Data d{};
  d.protocolVersion = 3;
  EXPECT_EQ(asn1rt::oerEncode(ctx.get(), desc_Ieee1609Dot2Data, &d, buf, sizeof buf, &len), RTERR_INVOPT);  // CHOICE unset
  rtxErrReset(ctx.get());
  d.protocolVersion = 2;
  ASN1TDynOctStr payload{1, buf};
  d.content.t = T_Ieee1609Dot2Content_unsecuredData;
  d.content.u.unsecuredData = &payload;
  // The output starts at buf + 128 because payload points at the start of buf; writing there would
  // change the value while it is being encoded.
  EXPECT_EQ(asn1rt::oerEncode(ctx.get(), desc_Ieee1609Dot2Data, &d, buf + 128, 128, &len), RTERR_CONSVIO);
  rtxErrReset(ctx.get());

  ASN1T_SymmetricEncryptionKey key{};
  ASN1T_SymmetricEncryptionKey_sm4Ccm sm4{};
  // One octet short of the 16 that the type fixes. The same value passes below once the count is
  // right, so the length alone caused the refusal.
  sm4.numocts = 15;
  key.t = T_SymmetricEncryptionKey_sm4Ccm;
  key.u.sm4Ccm = &sm4;
  EXPECT_EQ(asn1rt::oerEncode(ctx.get(), desc_SymmetricEncryptionKey, &key, buf, sizeof buf, &len), RTERR_CONSVIO);
  rtxErrReset(ctx.get());
  sm4.numocts = 16;
  ASSERT_EQ(asn1rt::oerEncode(ctx.get(), desc_SymmetricEncryptionKey, &key, buf, sizeof buf, &len), 0);
  EXPECT_EQ(len, 18u);  // extension alternative: tag, open type length, 16 octets
  EXPECT_EQ(buf[0], 0x81);
  EXPECT_EQ(buf[1], 16);

  ASN1T_SequenceOfRecipientInfo seq{};
  // The count says two elements while the element pointer is still null; the encoder has to report
  // that instead of reading through it.
  seq.n = 2;
  EXPECT_EQ(asn1rt::oerEncode(ctx.get(), desc_SequenceOfRecipientInfo, &seq, buf, sizeof buf, &len), RTERR_BADVALUE);
  rtxErrReset(ctx.get());
}

TEST(Encoder, SequenceOfQuantityAndEmptyList) {
  OSRTCtxtPtr ctx(new ASN1Context);
  // 300 is 0x012c, too large for a quantity of one octet. With the octet that gives the quantity's
  // length and one octet per element, the message is 1 + 2 + 300 = 303 octets.
  std::vector<OSUINT8> items(300);
  for (size_t i = 0; i < items.size(); ++i) items[i] = static_cast<OSUINT8>(i);
  ASN1T_SequenceOfUint8 seq{static_cast<OSUINT32>(items.size()), items.data()};
  std::vector<OSOCTET> buf(400);
  size_t len;
  ASSERT_EQ(asn1rt::oerEncode(ctx.get(), desc_SequenceOfUint8, &seq, buf.data(), buf.size(), &len), 0);
  ASSERT_EQ(len, 303u);
  EXPECT_EQ(buf[0], 2);  // quantity in two octets
  EXPECT_EQ(buf[1], 0x01);
  EXPECT_EQ(buf[2], 0x2c);
  ASN1T_SequenceOfUint8 back;
  ASSERT_EQ(asn1rt::oerDecode(ctx.get(), desc_SequenceOfUint8, buf.data(), len, &back), 0);
  EXPECT_TRUE(asn1rt::equal(desc_SequenceOfUint8, &seq, &back));
  // Only the count is cleared while the element pointer stays, so the count alone must decide what
  // is written: a quantity of one octet holding 0.
  seq.n = 0;
  ASSERT_EQ(asn1rt::oerEncode(ctx.get(), desc_SequenceOfUint8, &seq, buf.data(), buf.size(), &len), 0);
  EXPECT_EQ(std::vector<OSOCTET>(buf.begin(), buf.begin() + static_cast<long>(len)), unhex("0100"));
}

TEST(Heap, FreeMembersReturnsEveryBlockOfOneValue) {
  std::vector<OSOCTET> in = asn1rt::testing::readVector("ieee1609dot2/data_signed_cert3_chain_implicit_ee.hex");
  ASSERT_FALSE(in.empty());
  OSRTCtxtPtr ctx(new ASN1Context);
  // The root comes from the same heap as its members, so it is part of liveBlocks() and has to be
  // released separately at the end.
  auto* v = static_cast<ASN1T_Ieee1609Dot2Data*>(rtxMemHeapAllocZ(ctx.get(), sizeof(ASN1T_Ieee1609Dot2Data)));
  const asn1rt::TypeDesc& d = asn1Desc(v);
  ASSERT_EQ(&d, &desc_Ieee1609Dot2Data);
  ASSERT_EQ(asn1rt::oerDecode(ctx.get(), d, in.data(), in.size(), v), 0) << ctx->errorText();
  // Without many live blocks here, the count of 1 below would prove little about freeMembers.
  EXPECT_GT(ctx->heap().liveBlocks(), 10u);
  asn1rt::freeMembers(ctx.get(), d, v);
  EXPECT_EQ(ctx->heap().liveBlocks(), 1u);  // the root block itself
  // The selector is cleared along with the blocks, so the second call finds no alternative to
  // follow into freed memory.
  EXPECT_EQ(v->content.t, 0u);
  asn1rt::freeMembers(ctx.get(), d, v);     // twice is harmless
  rtxMemHeapFreePtr(ctx.get(), v);
  EXPECT_EQ(ctx->heap().liveBlocks(), 0u);

  // parts that belong to the caller are left alone
  OSOCTET mine[3] = {1, 2, 3};
  // Neither payload nor its octets come from the heap of ctx, so freeMembers must neither release
  // them nor change the pointer in payload.
  ASN1TDynOctStr payload{3, mine};
  ASN1T_Ieee1609Dot2Data local{};
  local.content.t = T_Ieee1609Dot2Content_unsecuredData;
  local.content.u.unsecuredData = &payload;
  asn1rt::freeMembers(ctx.get(), d, &local);
  EXPECT_EQ(payload.data, mine);
}

TEST(Decoder, ReusedContextDoesNotTouchTheGlobalHeap) {
  // signed data carrying one explicit certificate
  std::vector<OSOCTET> in = asn1rt::testing::readVector("ieee1609dot2/data_signed_cert1_explicit_p256.hex");
  ASSERT_GT(in.size(), 200u);
  OSRTCtxtPtr ctx(new ASN1Context);
  ASN1T_Ieee1609Dot2Data v;
  ASSERT_EQ(asn1rt::oerDecode(ctx.get(), desc_Ieee1609Dot2Data, in.data(), in.size(), &v), 0) << ctx->errorText();
  // Confirms that the vector really carries an explicit certificate, so the decodes counted below
  // go through that path.
  ASSERT_EQ(v.content.u.signedData->signer.t, T_SignerIdentifier_certificate);
  ASSERT_EQ(v.content.u.signedData->signer.u.certificate->n, 1u);
  rtxMemFree(ctx.get());
  // Read only after one full decode and release: the first value may make the context take memory
  // from the global heap, which it then reuses.
  long before = asn1rt::testing::globalAllocations();
  for (int i = 0; i < 50; ++i) {
    // v is pure output here. After rtxMemFree its pointers are stale, and nothing reads them
    // before the next decode fills v again.
    ASSERT_EQ(asn1rt::oerDecode(ctx.get(), desc_Ieee1609Dot2Data, in.data(), in.size(), &v), 0);
    rtxMemFree(ctx.get());
  }
  // Equality, not a bound: a single global allocation per decode would already add 50.
  EXPECT_EQ(asn1rt::testing::globalAllocations(), before);
}

}  // namespace
