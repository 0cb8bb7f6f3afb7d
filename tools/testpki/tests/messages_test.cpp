// Encrypted data, CRLs, trust lists and SCMS responses of the test PKI: primitives pinned by
// published vectors, structures decoded with the generated codec and opened or verified here.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "testpki/testpki.hpp"

namespace {

using namespace testpki;

Bytes h(const char* s) { return unhex(s); }

Bytes sha256(const Bytes& d) { return digest(Hash::Sha256, d); }

template <class H>
std::uint64_t emitPsid(const H& hdr) {
  if constexpr (requires { hdr.psid; })
    return hdr.psid;
  else
    return hdr.aid;
}

// ---------------------------------------------------------------------------------------------
// Primitives against published vectors

TEST(Primitives, Sm4AndCcmVectors) {
  // GB/T 32907 SM4: key = plaintext
  Bytes k = h("0123456789ABCDEFFEDCBA9876543210");
  EXPECT_EQ(encryptBlock(SymmAlg::Sm4Ccm, k, k), h("681EDF34D206965E86B3E94F536E4246"));
  // RFC 8998 A.2 SM4-CCM
  Bytes nonce = h("00001234567800000000ABCD");
  Bytes aad = h("FEEDFACEDEADBEEFFEEDFACEDEADBEEFABADDAD2");
  Bytes p;
  for (std::uint8_t b : {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0xEE, 0xAA}) p.insert(p.end(), 8, b);
  Bytes c = ccmEncrypt(SymmAlg::Sm4Ccm, k, nonce, p, aad);
  EXPECT_EQ(hex(c), hex(h("48AF93501FA62ADBCD414CCE6034D895DDA1BF8F132F042098661572E7483094FD12E518CE062C98ACEE28D95DF4416B"
                          "ED31A2F04476C18BB40C84A74B97DC5B16842D4FA186F56AB33256971FA110F4")));
  EXPECT_EQ(ccmDecrypt(SymmAlg::Sm4Ccm, k, nonce, c, aad), p);
  c[5] ^= 1;
  EXPECT_FALSE(ccmDecrypt(SymmAlg::Sm4Ccm, k, nonce, c, aad));

  // our CCM over AES equals OpenSSL's AES-CCM, with and without associated data
  Bytes key = h("E58D5C8F8C9ED9785679E08ABC7C8116"), n = h("A9F593C09EAEEA8BF0C1CF6A");
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 127u}) {
    Bytes m(len);
    for (std::size_t i = 0; i < len; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 1);
    for (const Bytes& ad : {Bytes{}, h("0102030405")}) {
      Bytes ours = ccmEncryptOverEcb(SymmAlg::Aes128Ccm, key, n, m, ad);
      EXPECT_EQ(ours, ccmEncrypt(SymmAlg::Aes128Ccm, key, n, m, ad)) << len;
      EXPECT_EQ(ccmDecrypt(SymmAlg::Aes128Ccm, key, n, ours, ad), m);
      EXPECT_EQ(ccmDecryptOverEcb(SymmAlg::Aes128Ccm, key, n, ours, ad), m);
    }
  }
  EXPECT_THROW(ccmEncrypt(SymmAlg::Sm4Ccm, k, h("0011"), p), Error);
}

TEST(Primitives, KeyWrapVectors) {
  // IEEE 1609.2 ECIES (public SCMS test vector): fixed ephemeral key
  Key r = Key::fromPrivate(Curve::NistP256, h("060E41440A4E35154CA0EFCB52412145836AD032833E6BC781E533BF14851085"));
  EXPECT_EQ(r.publicKey(), h("048C5E20FE31935F6FA682A1F6D46E4468534FFEA1A698B14B0B12513EED8DEB11"
                             "1270FEC2427E6A154DFCAE3368584396C8251A04E2AE7D87B016FF65D22D6F9E"));
  Bytes p1 = h("A6B7B52554B4203F7E3ACFDB3A3ED8674EE086CE5906A7CAC2F8A398306D3BE9");
  Bytes k = h("9169155B08B07674CBADF75FB46A7B0D");
  EciesResult w = eciesEncrypt(r, k, p1, PointForm::Uncompressed,
                               h("1384C31D6982D52BCA3BED8A7E60F52FECDAB44E5C0EA166815A8159E09FFB42"));
  EXPECT_EQ(w.v, h("04F45A99137B1BB2C150D6D8CF7292CA07DA68C003DAA766A9AF7F67F5EE916828"
                   "F6A25216F44CB64A96C229AE00B479857B3B81C1319FB2ADF0E8DB2681769729"));
  EXPECT_EQ(w.c, h("A6342013D623AD6C5F6882469673AE33"));
  EXPECT_EQ(w.t, h("80E1D85D30F1BAE4ECF1A534A89A0786"));
  EXPECT_EQ(eciesDecrypt(r, w.v, w.c, w.t, p1), k);
  EXPECT_THROW(eciesDecrypt(r, w.v, w.c, w.t, sha256(bytes("other P1"))), Error);

  // GM/T 0003.5 SM2 encryption example ("encryption standard", fixed k)
  Key sm2 = Key::fromPrivate(Curve::Sm2, h("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8"));
  Bytes m = bytes("encryption standard");
  EciesResult s = eciesEncrypt(sm2, m, {}, PointForm::Uncompressed,
                               h("59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21"));
  EXPECT_EQ(s.v, h("0404EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
                   "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"));
  EXPECT_EQ(s.c, h("21886CA989CA9C7D58087307CA93092D651EFA"));
  EXPECT_EQ(s.t, h("59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"));
  EXPECT_EQ(eciesDecrypt(sm2, s.v, s.c, s.t, {}), m);
}

TEST(Primitives, LinkageAndButterflyVectors) {
  // public SCMS linkage vectors (SHA-256 / AES)
  Bytes la1 = h("8E09"), la2 = h("59CE");
  Bytes ls1 = h("4840ED221502D9AB6786BF68FBA9F210"), ls2 = h("6B71A7EB5755F16E89981D2189A6DAEA");
  EXPECT_EQ(linkageValue(Hash::Sha256, SymmAlg::Aes128Ccm, la1, ls1, la2, ls2, 0, 0, 8), h("688ACF70E25EC01F32"));
  EXPECT_EQ(nextLinkageSeed(Hash::Sha256, la1, ls1), h("BD8F57949B4B60800CC97DBC6CD73EDF"));
  EXPECT_EQ(linkageValue(Hash::Sha256, SymmAlg::Aes128Ccm, la1, ls1, la2, ls2, 0, 1, 6), h("38479FDA0B161A5357"));
  // a single linkage authority: the pre-linkage value itself
  EXPECT_EQ(linkageValue(Hash::Sm3, SymmAlg::Sm4Ccm, la1, ls1, {}, {}, 3, 3, 2),
            preLinkageValue(SymmAlg::Sm4Ccm, la1, ls1, 2));

  // public SCMS butterfly expansion vectors (AES): signing and encryption expansion
  struct {
    bool cert;
    const char *ek, *f, *a, *af, *bx, *by;
  } rows[] = {{true, "121D14216715E11D2D3787434A673B1B", "79081DDD31EF9E5EA601250E584CD90FBA13EE7B518E72A2DB3AAAA158E12D5E",
               "D418760F0CB2DCB856BC3C7217AD3AA36DB6742AE1DB655A3D28DF88CBBF84E1",
               "4D2093ED3EA27B15FCBD61806FFA13B36AE367F88C52397824A9BF67283D8CEE",
               "2B18F3D93C4DF3D9D1490E3A9BA5A0DE9CFA73EDDB95408BC1F2BF60CB3CF313",
               "1A2CE511E0DA86356329A5C22A36A8A53088DCB11A5A94FA903EF0087421666A"},
              {false, "F9FCE2371B4523C0A75FC352BA7EBD8D", "A1559B337D59834B32E364376C9915028E92D9392D89D4315BDA481ADD3BA317",
               "4624A6F9F6BC6BD088A71ED97B3AEE983B5CC2F574F64E96A531D2464137049F",
               "E77A422D7415EF1BBB8A8310E7D4039AC9EF9C2EA28022C8010C1A611E72A7B6",
               "B568FD55A7114254118E7463E85459BDD3C091342625B4A929541151BB8286BE",
               "ED8DBE22200353D316CC5C3D8F1F281D8BFB34A9E6E1DBFE2043D928C64B430B"}};
  for (const auto& row : rows) {
    Bytes f = butterflyExpansion(h(row.ek), 0x217D79E1, 0x11, row.cert, Curve::NistP256);
    EXPECT_EQ(f, h(row.f));
    Key a = Key::fromPrivate(Curve::NistP256, h(row.a));
    Key b = cocoonKey(a, f);
    EXPECT_EQ(b.privateKey(), h(row.af));
    EXPECT_EQ(b.publicKey(), concat(concat(Bytes{4}, h(row.bx)), h(row.by)));
    EXPECT_TRUE(cocoonKey(Key::fromPublic(Curve::NistP256, a.publicKey()), f).samePublic(b));
  }
  // SM2 uses SM4: another value for the same inputs
  EXPECT_NE(butterflyExpansion(h(rows[0].ek), 1, 2, true, Curve::Sm2), butterflyExpansion(h(rows[0].ek), 1, 2, true, Curve::NistP256));
}

// ---------------------------------------------------------------------------------------------
// Encrypted data

struct Parties {
  CertPtr root, ca, ee;
  Key enc;
};

Parties parties(Curve c, Standard s) {
  auto root = CertBuilder::root(c, s).build();
  auto ca = CertBuilder::ca(root).build();
  Key enc = Key::generate(c);
  auto ee = CertBuilder::endEntity(ca).encryptionKey(enc).build();
  return Parties{root, ca, ee, enc};
}

template <class Data>
const auto& encryptedOf(const Decoded<Data>& d) {
  EXPECT_EQ(d->content.t, 3u);
  return *d->content.u.encryptedData;
}

TEST(Encrypted, EveryRecipientKindOpens) {
  for (auto cs : {std::pair{Curve::NistP256, Standard::Ieee}, std::pair{Curve::BrainpoolP256r1, Standard::Ieee},
                  std::pair{Curve::Sm2, Standard::Ieee}, std::pair{Curve::Sm2, Standard::Ydt}}) {
    Curve curve = cs.first;
    Standard standard = cs.second;
    SCOPED_TRACE(curveName(curve));
    Parties p = parties(curve, standard);
    Key sdKey = Key::generate(curve), rekKey = Key::generate(curve);
    Bytes spduHash = sha256(bytes("signed data carrying sdKey"));
    Bytes psk = h("00112233445566778899AABBCCDDEEFF"), kek = h("0F0E0D0C0B0A09080706050403020100");
    SymmAlg alg = standard == Standard::Ydt ? SymmAlg::Sm4Ccm : SymmAlg::Aes128Ccm;
    Recipient who[] = {Recipient::preSharedKey(psk), Recipient::symmetric(kek, SymmAlg::Sm4Ccm),
                       Recipient::certificate(p.ee), Recipient::signedData(sdKey, spduHash),
                       Recipient::responseKey(rekKey)};
    EncryptedDataBuilder b(standard);
    for (const Recipient& r : who) b.to(r);
    b.plaintext(unsecuredData(standard, bytes("secret")));
    EncryptedMessage m = b.build();
    EXPECT_EQ(m.dataKey, psk);

    auto check = [&](const auto& ed) {
      ASSERT_EQ(ed.recipients.n, 5u);
      for (OSUINT32 i = 0; i < 5; ++i) EXPECT_EQ(ed.recipients.elem[i].t, i + 1);
      EXPECT_EQ(octets(*ed.recipients.elem[0].u.pskRecipInfo), m.recipientIds[0]);
      EXPECT_EQ(octets(ed.recipients.elem[2].u.certRecipInfo->recipientId), p.ee->hashedId8());
      EXPECT_EQ(octets(ed.recipients.elem[3].u.signedDataRecipInfo->recipientId), Bytes(spduHash.end() - 8, spduHash.end()));
      EXPECT_EQ(ed.ciphertext.t, alg == SymmAlg::Aes128Ccm ? 1u : 2u);
      const auto* body = alg == SymmAlg::Aes128Ccm ? ed.ciphertext.u.aes128ccm : ed.ciphertext.u.sm4Ccm;
      // the payload opens with the data key alone, here
      EXPECT_EQ(ccmDecrypt(alg, psk, octets(body->nonce), octets(body->ccmCiphertext)), m.plaintext);
      // the wrapped key of the certificate recipient opens with its private key
      const auto& ek = ed.recipients.elem[2].u.certRecipInfo->encKey;
      EXPECT_EQ(ek.t, curve == Curve::Sm2 ? 3u : curve == Curve::NistP256 ? 1u : 2u);
    };
    if (standard == Standard::Ieee) {
      Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> d(m.oer);
      check(encryptedOf(d));
    } else {
      Decoded<v2xasn_ydt3957::ASN1T_V2XSecData> d(m.oer);
      check(encryptedOf(d));
    }

    // identifiers recomputed here: PSK and KEK over the OER SymmetricEncryptionKey
    Bytes pskOer = alg == SymmAlg::Aes128Ccm ? concat(Bytes{0x80}, psk) : concat(Bytes{0x81, 0x10}, psk);
    EXPECT_EQ(m.recipientIds[0], hashedId8(digest(alg == SymmAlg::Aes128Ccm ? Hash::Sha256 : Hash::Sm3, pskOer)));
    EXPECT_EQ(m.recipientIds[1], hashedId8(digest(Hash::Sm3, concat(Bytes{0x81, 0x10}, kek))));

    EXPECT_EQ(decrypt(m.oer, standard, who[0]), m.plaintext);
    EXPECT_EQ(decrypt(m.oer, standard, who[1]), m.plaintext);
    EXPECT_EQ(decrypt(m.oer, standard, who[2], p.enc), m.plaintext);
    EXPECT_EQ(decrypt(m.oer, standard, who[3], sdKey), m.plaintext);
    EXPECT_EQ(decrypt(m.oer, standard, who[4], rekKey), m.plaintext);
    // the wrong key, a wrong P1 or a broken tag do not open it
    EXPECT_THROW(decrypt(m.oer, standard, who[2], Key::generate(curve)), Error);
    EXPECT_THROW(decrypt(m.oer, standard, Recipient::signedData(sdKey, sha256(bytes("x"))), sdKey), Error);
    EXPECT_THROW(decrypt(EncryptedDataBuilder(b).corruptTag().build().oer, standard, who[1]), Error);
  }
}

TEST(Encrypted, ReproducibleWithSeedAndUncompressedEphemeral) {
  Parties p = parties(Curve::NistP256, Standard::Ieee);
  EncryptedDataBuilder b;
  b.to(Recipient::certificate(p.ee)).seed("s").ephemeralForm(PointForm::Uncompressed);
  EncryptedMessage m1 = b.build(), m2 = b.build();
  EXPECT_EQ(m1.oer, m2.oer);
  Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> d(m1.oer);
  EXPECT_EQ(d->content.u.encryptedData->recipients.elem[0].u.certRecipInfo->encKey.u.eciesNistP256->v.t, 5u);
  EXPECT_EQ(decrypt(m1.oer, Standard::Ieee, Recipient::certificate(p.ee), p.enc), m1.plaintext);
  EXPECT_NE(EncryptedDataBuilder(b).seed("t").build().oer, m1.oer);
  EXPECT_THROW(Recipient::certificate(p.ca), Error);  // no encryption key
}

// ---------------------------------------------------------------------------------------------
// CRLs

TEST(Crl, HashAndLinkageCrlsOfBothStandardsVerify) {
  for (Standard s : {Standard::Ieee, Standard::Ydt}) {
    Curve c = s == Standard::Ieee ? Curve::NistP256 : Curve::Sm2;
    auto root = CertBuilder::root(c, s).build();
    auto ca = CertBuilder::ca(root).build();
    auto crlSigner = CertBuilder::crlSigner(root).build();
    auto victim = CertBuilder::endEntity(ca).build();
    SignedMessage hashCrl = CrlBuilder(crlSigner).craca(ca->hashedId8()).revoke(victim).issueDate(100).nextCrl(200).build();
    EXPECT_TRUE(verifyData(crlSigner->key, hashCrl.tbsOer, crlSigner->hash, hashCrl.signature));

    LinkageRevocation two{20, h("0001"), h("0002"), 7, h("00112233445566778899AABBCCDDEEFF"), h("FFEEDDCCBBAA99887766554433221100")};
    LinkageRevocation single{20, h("0003"), {}, 7, h("0123456789ABCDEF0123456789ABCDEF"), {}};
    CrlBuilder linked(crlSigner);
    linked.series(20).linkageBased(5).revokeLinkage(two).revokeLinkage(single);
    SignedMessage linkCrl = linked.build();

    auto checkPayload = [&](const auto& outer, auto contentsTag, const SignedMessage& m) {
      using Contents = decltype(contentsTag);
      const auto& sd = *outer->content.u.signedData;
      EXPECT_EQ(emitPsid(sd.tbsData.headerInfo), s == Standard::Ieee ? kIeeeCrlPsid : kYdtCrlAid);
      EXPECT_FALSE(sd.tbsData.headerInfo.m.generationTimePresent);
      EXPECT_EQ(encode(sd.tbsData), m.tbsOer);
      return Decoded<Contents>(octets(*sd.tbsData.payload.data->content.u.unsecuredData));
    };
    auto checkBoth = [&](const auto& hashC, const auto& linkC) {
      EXPECT_EQ(hashC->crlSeries, 1);
      EXPECT_EQ(octets(hashC->crlCraca), ca->hashedId8());
      EXPECT_EQ(hashC->issueDate, 100u);
      ASSERT_EQ(hashC->typeSpecific.t, 1u);
      ASSERT_EQ(hashC->typeSpecific.u.fullHashCrl->entries.n, 1u);
      EXPECT_EQ(octets(hashC->typeSpecific.u.fullHashCrl->entries.elem[0].id), victim->hashedId10());
      EXPECT_EQ(hashC->typeSpecific.u.fullHashCrl->entries.elem[0].expiry, victim->end);
      ASSERT_EQ(linkC->typeSpecific.t, 3u);
      const auto& l = *linkC->typeSpecific.u.fullLinkedCrl;
      EXPECT_EQ(l.iRev, 5);
      ASSERT_EQ(l.individual.n, 1u);
      ASSERT_EQ(l.individual.elem[0].jmax, 20);
      ASSERT_EQ(l.individual.elem[0].contents.n, 2u);  // (0001, 0002) and (0003, 0000)
      const auto& g2 = l.individual.elem[0].contents.elem[0].contents.elem[0];
      EXPECT_EQ(g2.iMax, 7);
      EXPECT_EQ(octets(g2.contents.elem[0].linkageSeed2), two.seed2);
      EXPECT_EQ(l.individual.elem[0].contents.elem[1].contents.elem[0].contents.n, 0u);
    };
    auto single1 = [](const auto& linkC) -> const auto& {
      return linkC->typeSpecific.u.fullLinkedCrl->individual.elem[0].contents.elem[1].contents.elem[0];
    };
    if (s == Standard::Ieee) {
      Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> hd(hashCrl.oer), ld(linkCrl.oer);
      auto hc = checkPayload(hd, v2xasn::ASN1T_CrlContents{}, hashCrl);
      auto lc = checkPayload(ld, v2xasn::ASN1T_CrlContents{}, linkCrl);
      checkBoth(hc, lc);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(single1(lc).m.singleSeedPresent);
      EXPECT_EQ(octets(single1(lc).singleSeed.elem[0]), single.seed1);
    } else {
      Decoded<v2xasn_ydt3957::ASN1T_V2XSecData> hd(hashCrl.oer), ld(linkCrl.oer);
      auto hc = checkPayload(hd, v2xasn_ydt3957::ASN1T_CrlContents{}, hashCrl);
      auto lc = checkPayload(ld, v2xasn_ydt3957::ASN1T_CrlContents{}, linkCrl);
      checkBoth(hc, lc);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(single1(lc).m.singleSeedsPresent);
      EXPECT_EQ(octets(single1(lc).singleSeeds.elem[0]), single.seed1);
      // the composite CRL carries both secured CRLs
      Decoded<v2xasn_ydt3957::ASN1T_V2XSecData> comp(compositeCrl({hashCrl.oer, linkCrl.oer}));
      Decoded<v2xasn_ydt3957::ASN1T_ScmsPdu> pdu(octets(*comp->content.u.unsecuredData));
      ASSERT_EQ(pdu->content.t, v2xasn_ydt3957::T_ScmsPdu_content_cert);
      const auto& crls = pdu->content.u.cert->u.compositeCrl->crl;
      ASSERT_EQ(crls.n, 2u);
      EXPECT_EQ(encode(crls.elem[1]), linkCrl.oer);
    }
    EXPECT_FALSE(verifyData(crlSigner->key, CrlBuilder(crlSigner).corruptSignature().build().tbsOer, crlSigner->hash,
                            CrlBuilder(crlSigner).corruptSignature().build().signature));
  }
}

// ---------------------------------------------------------------------------------------------
// Trust lists and SCMS responses

TEST(Scms, TrustListsCtlAndAcaResponse) {
  auto trcla = CertBuilder::root(Curve::Sm2, Standard::Ydt).name("trcla").build();
  auto root = CertBuilder::root(Curve::Sm2, Standard::Ydt).build();
  auto ica = CertBuilder::ca(root).name("ica").build();
  auto pca = CertBuilder::ca(ica).name("pca").build();

  TrustList trcl = TrustListBuilder::rootCtl(trcla).series(3).root(root, "http://ca.example/list").build();
  Decoded<v2xasn_ydt3957::ASN1T_RootCtl> rc(trcl.oer);
  EXPECT_EQ(rc->toBeSignedRootCtl.issuer.t, v2xasn_ydt3957::T_IssuerIdentifier_sm3AndDigest);
  EXPECT_EQ(octets(*rc->toBeSignedRootCtl.issuer.u.sm3AndDigest), trcla->hashedId8());
  EXPECT_EQ(encode(rc->toBeSignedRootCtl.pkiCtlInfoList.elem[0].rootCertificate), root->oer);
  EXPECT_EQ(encode(rc->toBeSignedRootCtl), trcl.tbsOer);
  // SM2 over the to-be-signed list with the TRCLA's digest as identifier
  EXPECT_TRUE(sm2Verify(trcla->key, trcl.tbsOer, trcla->hash, trcl.signature));

  TrustList tdcl = TrustListBuilder::pkiCtl(trcla).certificates({ica, pca}, "http://crl", std::nullopt).build();
  Decoded<v2xasn_ydt3957::ASN1T_PkiCtl> pc(tdcl.oer);
  ASSERT_EQ(pc->toBeSignedPkiCtl.pkiCertInfoList.n, 1u);
  EXPECT_EQ(pc->toBeSignedPkiCtl.pkiCertInfoList.elem[0].certificate.n, 2u);
  EXPECT_TRUE(sm2Verify(trcla->key, tdcl.tbsOer, trcla->hash, tdcl.signature));
  EXPECT_FALSE(sm2Verify(trcla->key, TrustListBuilder::pkiCtl(trcla).corruptSignature().certificates({ica}).build().tbsOer,
                         trcla->hash, TrustListBuilder::pkiCtl(trcla).corruptSignature().certificates({ica}).build().signature));

  Decoded<v2xasn_ydt3957::ASN1T_V2XSecData> ctl(certificateChainSpdu({root, ica, pca}));
  Decoded<v2xasn_ydt3957::ASN1T_ScmsPdu> ctlPdu(octets(*ctl->content.u.unsecuredData));
  EXPECT_EQ(ctlPdu->version, 1);
  EXPECT_EQ(ctlPdu->content.u.cert->u.certificateChain->others.n, 3u);

  // one batch entry: butterfly key from the caterpillar, certificate for it, response to the
  // encryption cocoon key
  Key caterpillar = Key::generate(Curve::Sm2), encCaterpillar = Key::generate(Curve::Sm2);
  Bytes ek = h("00112233445566778899AABBCCDDEEFF"), eek = h("FFEEDDCCBBAA99887766554433221100");
  std::uint32_t i = 0x1A3, j = 4;
  Key cocoon = cocoonKey(Key::fromPublic(Curve::Sm2, caterpillar.publicKey()), butterflyExpansion(ek, i, j, true, Curve::Sm2));
  auto pseudonym = CertBuilder::pseudonym(pca).fromRequest(cocoon).build();
  Bytes plain = acaCertResponse(pseudonym, pseudonym->keyOffset, 1000);
  Key encCocoon = cocoonKey(encCaterpillar, butterflyExpansion(eek, i, j, false, Curve::Sm2));
  auto aca = CertBuilder::endEntity(pca).name("aca").build();
  AcaResponse resp = acaResponse(aca, plain, encCocoon);
  Decoded<v2xasn_ydt3957::ASN1T_AcaResponse> ar(resp.oer);
  ASSERT_EQ(ar->t, v2xasn_ydt3957::T_AcaResponse_cubk);
  const auto& sd = *ar->u.cubk->content.u.signedData;
  EXPECT_EQ(sd.tbsData.headerInfo.aid, kSecurityMgmtAid);
  EXPECT_TRUE(sm2Verify(aca->key, encode(sd.tbsData), aca->hash, resp.signedData.signature));
  Bytes inner = octets(*sd.tbsData.payload.data->content.u.unsecuredData);
  Decoded<v2xasn_ydt3957::ASN1T_V2XSecData> enc(inner);
  EXPECT_EQ(enc->content.u.encryptedData->recipients.elem[0].t, 5u);  // rekRecipInfo
  Bytes opened = decrypt(inner, Standard::Ydt, Recipient::responseKey(encCocoon), encCocoon);
  EXPECT_EQ(opened, plain);
  // the requester's key: caterpillar + f + c
  Decoded<v2xasn_ydt3957::ASN1T_ScmsPdu> r(opened);
  const auto& cr = *r->content.u.aca_ee->u.acaEeCertResponse;
  Bytes c = octets(cr.privateKeyInfo);
  Key mine = cocoonKey(cocoonKey(caterpillar, butterflyExpansion(ek, i, j, true, Curve::Sm2)), c);
  EXPECT_TRUE(mine.samePublic(pseudonym->key));
  EXPECT_EQ(encode(cr.certificate), pseudonym->oer);

  // a batch: names as the download names them; i = j = 0 is encrypted to the caterpillar itself
  ButterflyKeys keys{caterpillar, ek, encCaterpillar, eek};
  auto batch = pseudonymBatch(CertBuilder::pseudonym(pca), aca, keys, 0, 2, 9000, Bytes(8, 1), 8000);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].name, "0_0");
  EXPECT_EQ(batch[1].name, "0_1");
  EXPECT_EQ(batch[2].name, "0.info");
  auto openEntry = [&](const BatchEntry& e, const Key& k) {
    Decoded<v2xasn_ydt3957::ASN1T_AcaResponse> x(e.data);
    Bytes in = octets(*x->u.cubk->content.u.signedData->tbsData.payload.data->content.u.unsecuredData);
    return decrypt(in, Standard::Ydt, Recipient::responseKey(k), k);
  };
  EXPECT_EQ(openEntry(batch[0], encCaterpillar), acaCertResponse(batch[0].cert, batch[0].cert->keyOffset, 8000));
  Key enc1 = cocoonKey(encCaterpillar, butterflyExpansion(eek, 0, 1, false, Curve::Sm2));
  EXPECT_NO_THROW(openEntry(batch[1], enc1));
  EXPECT_THROW(openEntry(batch[1], encCaterpillar), Error);
  EXPECT_EQ(pseudonymBatch(CertBuilder::pseudonym(pca), aca, keys, 0x1A3, 1, 9000, Bytes(8, 1), 8000)[1].name, "1a3.info");

  Decoded<v2xasn_ydt3957::ASN1T_V2XSecData> info(raEeCertInfo(0x1A3, Bytes(8, 7), 5000, 4000));
  Decoded<v2xasn_ydt3957::ASN1T_ScmsPdu> ip(octets(*info->content.u.unsecuredData));
  EXPECT_EQ(ip->content.u.ee_ra->u.raEeCertInfo->nextDlTime, 5000u);
  EXPECT_EQ(ip->content.u.ee_ra->u.raEeCertInfo->currentI, 0x1A3);
}

}  // namespace
