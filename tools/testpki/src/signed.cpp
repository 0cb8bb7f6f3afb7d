// Signed data of both module sets: Ieee1609Dot2Data / V2XSecData with signedData.
#include "emit.hpp"

namespace testpki {

// What build() needs, shared between copied builders until one changes. The content has three
// possible sources, and assemble() takes external first, then innerOer, then payload.
struct SignedDataBuilder::Spec {
  Standard standard = Standard::Ieee;
  CertPtr cert;
  std::optional<Key> selfKey;
  SignerKind kind = SignerKind::Certificate;
  std::vector<CertPtr> chain;
  std::uint64_t psid = 0;
  Bytes payload = bytes("test");
  std::optional<Bytes> innerOer;
  std::optional<Bytes> external;
  std::optional<Time64> generation;
  std::optional<Time64> expiry;
  std::optional<v2xasn::ASN1T_ThreeDLocation> location;
  std::optional<Key> signWith;
  PointForm sigForm = PointForm::XOnly;
  bool corrupt = false;
  std::function<void(v2xasn::ASN1T_ToBeSignedData&, Arena&)> editIeee;
  std::function<void(v2xasn_ydt3957::ASN1T_ToBeSignedData&, Arena&)> editYdt;
};

SignedDataBuilder::Spec& SignedDataBuilder::mut() { return cow(s_); }

// Takes the standard from the certificate, and with it the default PSID and the message type that
// build() produces.
SignedDataBuilder::SignedDataBuilder(CertPtr signer) : s_(std::make_shared<Spec>()) {
  if (!signer) throw Error("no signer certificate");
  s_->standard = signer->standard;
  s_->psid = signer->standard == Standard::Ieee ? 0x20 : 111;
  // Moved only now, because the lines above still read signer.
  s_->cert = std::move(signer);
  s_->generation = time64Now();
}

// Signs with a bare key and no certificate, so signer() refuses to switch such a builder to
// another kind.
SignedDataBuilder SignedDataBuilder::self(Key key, Standard s) {
  auto sp = std::make_shared<Spec>();
  sp->standard = s;
  sp->psid = s == Standard::Ieee ? 0x20 : 111;
  sp->selfKey = std::move(key);
  sp->kind = SignerKind::Self;
  sp->generation = time64Now();
  return SignedDataBuilder(sp);
}

SignedDataBuilder& SignedDataBuilder::signer(SignerKind k) {
  if (k != SignerKind::Self && !s_->cert) throw Error("a self signer has no certificate");
  mut().kind = k;
  return *this;
}
SignedDataBuilder& SignedDataBuilder::chain(std::vector<CertPtr> certs) {
  mut().chain = std::move(certs);
  // Writing through s_ is fine only because mut() has just run and left this builder with a spec
  // of its own; the same order holds in the payload setters below.
  s_->kind = SignerKind::Certificate;
  return *this;
}
SignedDataBuilder& SignedDataBuilder::psid(std::uint64_t p) { mut().psid = p; return *this; }
// Clears the other two sources, since assemble() prefers them and would otherwise ignore the new
// payload.
SignedDataBuilder& SignedDataBuilder::payload(Bytes d) {
  mut().payload = std::move(d);
  s_->innerOer.reset();
  s_->external.reset();
  return *this;
}
// For content that is already an encoded inner message. The plain payload may stay, as innerOer
// wins over it.
SignedDataBuilder& SignedDataBuilder::payloadData(Bytes inner) {
  mut().innerOer = std::move(inner);
  s_->external.reset();
  return *this;
}
// The data itself does not travel in the message; assemble() puts in only its hash.
SignedDataBuilder& SignedDataBuilder::externalData(Bytes d) {
  mut().external = std::move(d);
  s_->innerOer.reset();
  return *this;
}
// nullopt leaves the field out of the header, which is the way to drop the default generation
// time.
SignedDataBuilder& SignedDataBuilder::generationTime(std::optional<Time64> t) { mut().generation = t; return *this; }
SignedDataBuilder& SignedDataBuilder::expiryTime(std::optional<Time64> t) { mut().expiry = t; return *this; }
SignedDataBuilder& SignedDataBuilder::location(std::int32_t lat, std::int32_t lon, std::uint16_t elevation) {
  mut().location = v2xasn::ASN1T_ThreeDLocation{lat, lon, elevation};
  return *this;
}
SignedDataBuilder& SignedDataBuilder::signWith(Key k) { mut().signWith = std::move(k); return *this; }
SignedDataBuilder& SignedDataBuilder::signatureForm(PointForm f) { mut().sigForm = f; return *this; }
SignedDataBuilder& SignedDataBuilder::corruptSignature(bool on) { mut().corrupt = on; return *this; }
SignedDataBuilder& SignedDataBuilder::editIeee(std::function<void(v2xasn::ASN1T_ToBeSignedData&, Arena&)> f) {
  mut().editIeee = std::move(f);
  return *this;
}
SignedDataBuilder& SignedDataBuilder::editYdt(std::function<void(v2xasn_ydt3957::ASN1T_ToBeSignedData&, Arena&)> f) {
  mut().editYdt = std::move(f);
  return *this;
}

namespace {

// Builds the inner message in the arena, because the outer one refers to it by pointer until it is
// encoded.
template <class Data>
Data* unsecured(Arena& a, const Bytes& payload) {
  Data* d = a.make<Data>();
  d->protocolVersion = 3;
  d->content.t = emit::kContentUnsecured;
  d->content.u.unsecuredData = a.make<ASN1TDynOctStr>();
  *d->content.u.unsecuredData = emit::dyn(a, payload);
  return d;
}

// Expects d to be the finished digest and hashes nothing itself. The tag and the union member have
// to be set as a pair for each algorithm.
template <class H>
void setHashedData(Arena& a, H& h, Hash alg, const Bytes& d) {
  switch (alg) {
    case Hash::Sha256:
      h.t = emit::kHashedSha256;
      h.u.sha256HashedData = emit::make<emit::Pointee<decltype(h.u.sha256HashedData)>>(a);
      emit::setFixed(*h.u.sha256HashedData, d);
      return;
    case Hash::Sha384:
      h.t = emit::kHashedSha384;
      h.u.sha384HashedData = emit::make<emit::Pointee<decltype(h.u.sha384HashedData)>>(a);
      emit::setFixed(*h.u.sha384HashedData, d);
      return;
    case Hash::Sm3:
      h.t = emit::kHashedSm3;
      h.u.sm3HashedData = emit::make<emit::Pointee<decltype(h.u.sm3HashedData)>>(a);
      emit::setFixed(*h.u.sm3HashedData, d);
      return;
  }
}

// Builds and signs a message of either module set. The to-be-signed part must be complete before
// it is encoded and signed; the signer and the signature lie outside it and are filled in
// afterwards, before the whole message is encoded.
template <class Data, class Edit>
SignedMessage assemble(const SignedDataBuilder::Spec& s, const Edit& edit) {
  using SD = emit::Pointee<decltype(Data{}.content.u.signedData)>;
  // An explicit key wins, then the certificate's, then the bare key of a self signer.
  const Key& key = s.signWith ? *s.signWith : s.cert ? s.cert->key : *s.selfKey;
  if (!key.hasPrivate()) throw Error("the signing key has no private part");
  // The hash follows the curve of the key that signs, not the certificate, so signWith() with a
  // key on another curve can change hashId as well.
  Hash h = hashOf(key.curve());

  Arena a;
  Data data{};
  data.protocolVersion = 3;
  data.content.t = emit::kContentSigned;
  SD* sd = a.make<SD>();
  data.content.u.signedData = sd;
  sd->hashId = emit::hashAlgorithm(h);

  auto& payload = sd->tbsData.payload;
  using Inner = emit::Pointee<decltype(payload.data)>;
  if (s.external) {
    payload.m.extDataHashPresent = 1;
    // Uses the same algorithm that hashId announces.
    setHashedData(a, payload.extDataHash, h, digest(h, *s.external));
  } else if (s.innerOer) {
    payload.m.dataPresent = 1;
    payload.data = a.make<Inner>();
    decodeOer(a, asn1Desc(payload.data), *s.innerOer, payload.data);
  } else {
    payload.m.dataPresent = 1;
    payload.data = unsecured<Inner>(a, s.payload);
  }
  auto& hdr = sd->tbsData.headerInfo;
  emit::psidOf(hdr) = s.psid;
  if (s.generation) {
    hdr.m.generationTimePresent = 1;
    hdr.generationTime = *s.generation;
  }
  if (s.expiry) {
    hdr.m.expiryTimePresent = 1;
    hdr.expiryTime = *s.expiry;
  }
  if (s.location) {
    hdr.m.generationLocationPresent = 1;
    hdr.generationLocation.latitude = s.location->latitude;
    hdr.generationLocation.longitude = s.location->longitude;
    hdr.generationLocation.elevation = s.location->elevation;
  }
  // Runs after the header is filled and before the encoding, so the caller can override what was
  // set above and the signature covers the change. Memory taken from the arena lasts until the
  // message is encoded.
  if (edit) edit(sd->tbsData, a);

  SignedMessage out;
  out.standard = s.standard;
  out.tbsOer = encode(sd->tbsData);
  // A self signer has no certificate to hash and signs with an empty value. Otherwise this is the
  // certificate's hash, even when signWith() supplied a different key.
  out.signerHash = s.kind == SignerKind::Self ? Bytes{} : s.cert->hash;
  out.signature = signData(key, out.tbsOer, out.signerHash);
  // Done after signing and before the signature is placed, so the message and the returned
  // signature agree on the altered value.
  if (s.corrupt) out.signature.s.back() ^= 1;

  switch (s.kind) {
    case SignerKind::Digest:
      sd->signer.t = emit::kSignerDigest;
      sd->signer.u.digest = emit::make<emit::Pointee<decltype(sd->signer.u.digest)>>(a);
      emit::setFixed(*sd->signer.u.digest, s.cert->hashedId8());
      break;
    case SignerKind::Certificate: {
      // A chain is used exactly as given and the signer's certificate is not added to it, so the
      // caller has to include it. With no chain the signer's certificate goes alone.
      std::vector<CertPtr> certs = s.chain.empty() ? std::vector<CertPtr>{s.cert} : s.chain;
      sd->signer.t = emit::kSignerCertificate;
      sd->signer.u.certificate = emit::make<emit::Pointee<decltype(sd->signer.u.certificate)>>(a);
      emit::decodedSeq(a, *sd->signer.u.certificate, emit::oersOf(certs));
      break;
    }
    case SignerKind::Self: sd->signer.t = emit::kSignerSelf; break;
  }
  emit::setSignature(a, sd->signature, out.signature, s.sigForm);
  out.oer = encode(data);
  return out;
}

}  // namespace

// Each standard passes its own edit hook; a hook set for the other one has no effect.
SignedMessage SignedDataBuilder::build() const {
  if (s_->standard == Standard::Ieee) return assemble<v2xasn::ASN1T_Ieee1609Dot2Data>(*s_, s_->editIeee);
  return assemble<v2xasn_ydt3957::ASN1T_V2XSecData>(*s_, s_->editYdt);
}

}  // namespace testpki
