// YD/T 3957 SCMS structures: trust lists (TRCL RootCtl, TDCL PkiCtl), the CTL certificate chain,
// ACA certificate responses for butterfly batches and the RA's batch information.
#include "emit.hpp"

namespace testpki {

using namespace v2xasn_ydt3957;

// Encodes payload as the unsecured content of the secured-data type of the chosen standard. The
// generic lambda serves both module sets because they share these field names. The octet string
// lives in the arena, so encoding has to finish before the arena goes out of scope, which is why
// fill returns bytes and not the structure.
Bytes unsecuredData(Standard s, const Bytes& payload) {
  Arena a;
  auto fill = [&](auto& d) {
    d.protocolVersion = 3;
    d.content.t = emit::kContentUnsecured;
    d.content.u.unsecuredData = a.make<ASN1TDynOctStr>();
    *d.content.u.unsecuredData = emit::dyn(a, payload);
    return encode(d);
  };
  if (s == Standard::Ieee) {
    v2xasn::ASN1T_Ieee1609Dot2Data d{};
    return fill(d);
  }
  ASN1T_V2XSecData d{};
  return fill(d);
}

// Sets the version here, so callers that go through this helper leave it unset. The PDU is encoded
// first and then carried as opaque octets, which makes the result two nested encodings.
static Bytes scmsUnsecured(ASN1T_ScmsPdu& pdu) {
  pdu.version = 1;
  return unsecuredData(Standard::Ydt, encode(pdu));
}

// ---------------------------------------------------------------------------------------------
// Trust lists

struct TrustListBuilder::Spec {
  // Picks the list type in build(): true reads roots and gives a RootCtl, false reads groups and
  // gives a PkiCtl.
  bool root = true;
  CertPtr signer;
  std::uint16_t series = 1;
  Time32 issueDate = 0;
  Time32 next = 0;
  // Each root certificate with its CA list URL; nullopt leaves that field out of the entry.
  std::vector<std::pair<CertPtr, std::optional<std::string>>> roots;
  struct Group {
    std::vector<CertPtr> certs;
    std::optional<std::string> crlUrl, maUrl;
  };
  std::vector<Group> groups;
  // Replaces the signer's key for the signature only; the issuer field and the hash that is signed
  // still come from signer.
  std::optional<Key> signWith;
  bool corrupt = false;
};

// Setters get the spec through here, so changing one builder leaves its copies as they were.
// Checks that can reject a call read s_ directly and come first, so a throw neither copies nor
// changes anything.
TrustListBuilder::Spec& TrustListBuilder::mut() { return cow(s_); }

// Defaults for both list types: issued one hour ago, with the next list due 365 days after the
// issue date. The due date is computed once, so a later issueDate() call does not move it.
static std::shared_ptr<TrustListBuilder::Spec> listSpec(CertPtr signer, bool root) {
  if (!signer) throw Error("no trust list signer");
  auto s = std::make_shared<TrustListBuilder::Spec>();
  s->root = root;
  s->signer = std::move(signer);
  s->issueDate = time32Now() - 3600;
  s->next = s->issueDate + 365 * 86400;
  return s;
}

TrustListBuilder TrustListBuilder::rootCtl(CertPtr trcla) { return TrustListBuilder(listSpec(std::move(trcla), true)); }
TrustListBuilder TrustListBuilder::pkiCtl(CertPtr signer) { return TrustListBuilder(listSpec(std::move(signer), false)); }

TrustListBuilder& TrustListBuilder::series(std::uint16_t s) { mut().series = s; return *this; }
TrustListBuilder& TrustListBuilder::issueDate(Time32 t) { mut().issueDate = t; return *this; }
TrustListBuilder& TrustListBuilder::next(Time32 t) { mut().next = t; return *this; }
TrustListBuilder& TrustListBuilder::root(CertPtr c, std::optional<std::string> caListUrl) {
  if (!s_->root) throw Error("root certificates go in a RootCtl");
  mut().roots.emplace_back(std::move(c), std::move(caListUrl));
  return *this;
}
// Each call adds one group, which becomes one PkiCertInfo entry; the two URLs belong to the group,
// not to a single certificate.
TrustListBuilder& TrustListBuilder::certificates(std::vector<CertPtr> certs, std::optional<std::string> crlUrl,
                                                 std::optional<std::string> maUrl) {
  if (s_->root) throw Error("certificate groups go in a PkiCtl");
  mut().groups.push_back({std::move(certs), std::move(crlUrl), std::move(maUrl)});
  return *this;
}
TrustListBuilder& TrustListBuilder::signWith(Key k) { mut().signWith = std::move(k); return *this; }
TrustListBuilder& TrustListBuilder::corruptSignature(bool on) { mut().corrupt = on; return *this; }

// Fills the structure of the chosen list type, then signs it. The spec is only read, so a builder
// can be built again or changed further afterwards.
TrustList TrustListBuilder::build() const {
  const Spec& s = *s_;
  Arena a;
  // Fields that both list types name alike. The date of the next list has a different name in
  // each, so the branches below set it themselves.
  auto header = [&](auto& tbs) {
    tbs.version = 1;
    emit::setIssuer(tbs.issuer, a, s.signer, s.signer->hashAlg);
    tbs.series = s.series;
    tbs.issueDate = s.issueDate;
  };
  const Key& key = s.signWith ? *s.signWith : s.signer->key;
  if (!key.hasPrivate()) throw Error("the signing key has no private part");
  TrustList out;
  // Has to run last in each branch: it encodes the to-be-signed part, signs exactly those octets
  // together with the signer's hash, and only then encodes the whole list with the signature in
  // place. Anything changed in tbs after that first encoding would not be covered by the
  // signature.
  auto sign = [&](auto& list, const auto& tbs) {
    out.tbsOer = encode(tbs);
    Signature sig = signData(key, out.tbsOer, s.signer->hash);
    // Flips the lowest bit of the last octet of s after signing. The length stays the same, so the
    // list still encodes, and both out.signature and out.oer carry the altered value.
    if (s.corrupt) sig.s.back() ^= 1;
    emit::setSignature(a, list.signature, sig, PointForm::XOnly);
    out.signature = sig;
    out.oer = encode(list);
  };
  if (s.root) {
    ASN1T_RootCtl list{};
    auto& tbs = list.toBeSignedRootCtl;
    header(tbs);
    tbs.nextRootCtl = s.next;
    emit::fillSeq(a, tbs.pkiCtlInfoList, s.roots, [&](ASN1T_PkiCtlInfo& e, const auto& r) {
      // The list holds certificates as structures, not octets, so the finished encoding is decoded
      // into the entry. What it allocates belongs to the arena and must last until sign() has
      // encoded the list.
      decodeOer(a, asn1Desc(&e.rootCertificate), r.first->oer, &e.rootCertificate);
      // An optional field needs its presence bit as well as its value.
      if (r.second) {
        e.m.caListUrlPresent = 1;
        e.caListUrl = a.text(*r.second);
      }
    });
    sign(list, tbs);
  } else {
    ASN1T_PkiCtl list{};
    auto& tbs = list.toBeSignedPkiCtl;
    header(tbs);
    tbs.nextPkiCtl = s.next;
    emit::fillSeq(a, tbs.pkiCertInfoList, s.groups, [&](ASN1T_PkiCertInfo& e, const Spec::Group& g) {
      emit::decodedSeq(a, e.certificate, emit::oersOf(g.certs));
      if (g.crlUrl) {
        e.m.crlUrlPresent = 1;
        e.crlUrl = a.text(*g.crlUrl);
      }
      if (g.maUrl) {
        e.m.maUrlPresent = 1;
        e.maUrl = a.text(*g.maUrl);
      }
    });
    sign(list, tbs);
  }
  // The same hash that went into the signature, so a caller can repeat the signature's input from
  // tbsOer and signerHash.
  out.signerHash = s.signer->hash;
  return out;
}

// Links pdu by address without copying it. That works because the encoding is complete before this
// returns, while the caller's structure is still alive.
static Bytes certManagementSpdu(ASN1T_CertManagementPdu& pdu) {
  ASN1T_ScmsPdu scms{};
  scms.content.t = T_ScmsPdu_content_cert;
  scms.content.u.cert = &pdu;
  return scmsUnsecured(scms);
}

// The whole vector goes into the chain's others field; no certificate is singled out for a field
// of its own.
Bytes certificateChainSpdu(const std::vector<CertPtr>& certs) {
  Arena a;
  ASN1T_CertificateChain chain{};
  emit::decodedSeq(a, chain.others, emit::oersOf(certs));
  ASN1T_CertManagementPdu pdu{};
  pdu.t = T_CertManagementPdu_certificateChain;
  pdu.u.certificateChain = &chain;
  return certManagementSpdu(pdu);
}

// The bare CompositeCrl encoding, without the PDU layers and the unsecured wrapper that
// compositeCrl() puts around the same list.
Bytes compositeCrlContents(const std::vector<Bytes>& securedCrls) {
  Arena a;
  ASN1T_CompositeCrl composite{};
  emit::decodedSeq(a, composite.crl, securedCrls);
  return encode(composite);
}

Bytes compositeCrl(const std::vector<Bytes>& securedCrls) {
  Arena a;
  ASN1T_CompositeCrl composite{};
  emit::decodedSeq(a, composite.crl, securedCrls);
  ASN1T_CertManagementPdu pdu{};
  pdu.t = T_CertManagementPdu_compositeCrl;
  pdu.u.compositeCrl = &composite;
  return certManagementSpdu(pdu);
}

// ---------------------------------------------------------------------------------------------
// ACA responses and RA batch information

Bytes acaCertResponse(const CertPtr& cert, const Bytes& privateKeyInfo, Time32 generationTime) {
  // The result is a bare ScmsPdu, not wrapped by scmsUnsecured(), so the version is set here.
  // pseudonymBatch() passes it to acaResponse() as the plaintext to encrypt.
  Arena a;
  ASN1T_AcaEeCertResponse r{};
  r.version = 1;
  r.generationTime = generationTime;
  decodeOer(a, asn1Desc(&r.certificate), cert->oer, &r.certificate);
  if (!privateKeyInfo.empty()) {
    r.m.privateKeyInfoPresent = 1;
    emit::setFixed(r.privateKeyInfo, privateKeyInfo);
  }
  ASN1T_AcaEeInterfacePdu pdu{};
  pdu.t = T_AcaEeInterfacePdu_acaEeCertResponse;
  pdu.u.acaEeCertResponse = &r;
  ASN1T_ScmsPdu scms{};
  scms.version = 1;
  scms.content.t = T_ScmsPdu_content_aca_ee;
  scms.content.u.aca_ee = &pdu;
  return encode(scms);
}

// Puts a four-octet big-endian length before the record: 300 octets give 00 00 01 2C and then the
// data. An empty record still adds its four zero octets.
void appendBatchRecord(Bytes& batch, const Bytes& record) {
  const auto n = static_cast<std::uint32_t>(record.size());
  for (int shift = 24; shift >= 0; shift -= 8) batch.push_back(static_cast<std::uint8_t>(n >> shift));
  batch.insert(batch.end(), record.begin(), record.end());
}

// Encrypts to the recipient first and signs second, so the ACA's signature covers the ciphertext
// and can be checked without the recipient's key.
AcaResponse acaResponse(const CertPtr& aca, const Bytes& plaintext, const Key& recipient, AcaResponse::Kind kind,
                        std::optional<std::string> seed, std::optional<Time64> generationTime) {
  EncryptedDataBuilder enc(Standard::Ydt);
  enc.plaintext(plaintext).to(Recipient::responseKey(recipient));
  // The seed reaches the encryption only; the signing builder below gets none.
  if (seed) enc.seed(*seed);
  AcaResponse out;
  out.encrypted = enc.build();
  SignedDataBuilder sd(aca);
  sd.psid(kSecurityMgmtAid).payload(out.encrypted.oer);
  // Without a value the signing builder keeps its own default, the time at which it was created.
  if (generationTime) sd.generationTime(*generationTime);
  out.signedData = sd.build();
  Arena a;
  ASN1T_AcaResponse r{};
  // The tag chosen here and the union member set below must name the same alternative.
  r.t = kind == AcaResponse::Plain ? T_AcaResponse_plain : kind == AcaResponse::Private ? T_AcaResponse_private : T_AcaResponse_cubk;
  ASN1T_V2XSecData* v = a.make<ASN1T_V2XSecData>();
  // The response embeds the signed message as a structure, so its encoding is decoded again into
  // arena memory.
  decodeOer(a, asn1Desc(v), out.signedData.oer, v);
  if (kind == AcaResponse::Plain)
    r.u.plain = v;
  else if (kind == AcaResponse::Private)
    r.u.private_ = v;
  else
    r.u.cubk = v;
  out.oer = encode(r);
  return out;
}

Bytes raEeCertInfo(std::uint16_t currentI, const Bytes& requestHash, Time32 nextDlTime, Time32 generationTime) {
  ASN1T_RaEeCertInfo info{};
  info.version = 1;
  info.generationTime = generationTime;
  info.currentI = currentI;
  emit::setFixed(info.requestHash, requestHash);
  info.nextDlTime = nextDlTime;
  ASN1T_EeRaInterfacePdu pdu{};
  pdu.t = T_EeRaInterfacePdu_raEeCertInfo;
  pdu.u.raEeCertInfo = &info;
  ASN1T_ScmsPdu scms{};
  scms.content.t = T_ScmsPdu_content_ee_ra;
  scms.content.u.ee_ra = &pdu;
  return scmsUnsecured(scms);
}

// Hex without padding: 26 gives "1A" or "1a". The do-while runs once even for zero, so that gives
// "0" and not an empty name.
static std::string hexName(std::uint32_t v, bool upper) {
  static const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string out;
  do {
    out.insert(out.begin(), digits[upper][v & 15]);
    v >>= 4;
  } while (v);
  return out;
}

// Makes one certificate response per j in [0, count) for period i, then one info entry. For i = 26
// the entry with j = 10 is named "1A_A" and the info entry "1a.info".
std::vector<BatchEntry> pseudonymBatch(const CertBuilder& certTemplate, const CertPtr& aca, const ButterflyKeys& keys,
                                       std::uint16_t i, std::uint32_t count, Time32 nextDlTime, const Bytes& requestHash,
                                       Time32 generationTime, std::optional<std::string> seed) {
  std::vector<BatchEntry> out;
  Curve c = keys.signCaterpillar.curve();
  for (std::uint32_t j = 0; j < count; ++j) {
    // Rebuilding the caterpillar from its public half makes cocoonKey() take the point-addition
    // path, so the certificate is made from public keys alone even if the caller's caterpillar has
    // its private part.
    Key sign = cocoonKey(Key::fromPublic(c, keys.signCaterpillar.publicKey()),
                         butterflyExpansion(keys.signExpansionKey, i, j, true, c));
    // the response is for the encryption cocoon key, the caterpillar itself at i = j = 0
    Key enc = (i == 0 && j == 0) ? keys.encCaterpillar
                                 : cocoonKey(Key::fromPublic(c, keys.encCaterpillar.publicKey()),
                                             butterflyExpansion(keys.encExpansionKey, i, j, false, c));
    // A fresh copy for each entry keeps the seed and request of one certificate out of the next
    // and out of the caller's template.
    CertBuilder b(certTemplate);
    std::optional<std::string> entrySeed;
    if (seed) {
      // Keeps entries distinct but repeatable: seed "s" with i = 1 and j = 2 gives "s/1/2" for the
      // encryption and "s/1/2/certificate" for the certificate.
      entrySeed = *seed + "/" + std::to_string(i) + "/" + std::to_string(j);
      b.seed(*entrySeed + "/certificate");
    }
    CertPtr cert = b.fromRequest(sign).build();
    // The signed message counts time in microseconds where the certificate response counts
    // seconds; the cast comes first so that the product is computed in 64 bits.
    AcaResponse r = acaResponse(aca, acaCertResponse(cert, cert->keyOffset, generationTime), enc, AcaResponse::Cubk,
                                entrySeed, static_cast<Time64>(generationTime) * 1000000);
    out.push_back({hexName(i, true) + "_" + hexName(j, true), r.oer, cert});
  }
  // Added even when count is zero. It has no certificate, so users of the batch must expect a null
  // pointer here.
  out.push_back({hexName(i, false) + ".info", raEeCertInfo(i, requestHash, nextDlTime, generationTime), nullptr});
  return out;
}

}  // namespace testpki
