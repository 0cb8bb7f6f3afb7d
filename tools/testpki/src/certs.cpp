// Certificates of both module sets: roles with their defaults, explicit and implicit
// certificates, canonical encodings and digests.
#include "emit.hpp"

namespace testpki {

// Collects the wishes for a certificate and turns them into a signed or implicit Cert. The role
// functions fill a Spec with defaults, the setters change it, and build works on a copy, settling
// the subject key before assemble encodes the result. Each certificate is made in two forms: the
// one sent, with the point forms asked for, and a canonical one, which the signature or key
// derivation and the digest rest on. An issuer must be built before its subjects, since they take
// its curve, standard, start, digest and key.
struct CertBuilder::Spec {
  Standard standard = Standard::Ieee;
  CertPtr issuer;
  Curve curve = Curve::NistP256;
  std::optional<std::string> seed;
  std::optional<Key> key;
  std::optional<Key> request;
  bool implicit = false;
  emit::TbsInput tbs;
  PointForm keyForm = PointForm::Compressed;
  PointForm sigForm = PointForm::XOnly;
  std::optional<Key> signWith;
  bool corrupt = false;
  std::function<void(v2xasn::ASN1T_ToBeSignedCertificate&, Arena&)> editIeee;
  std::function<void(v2xasn_ydt3957::ASN1T_ToBeSignedCertificate&, Arena&)> editYdt;
};

// Setters come through here before writing, so that a spec shared between copied builders is not
// changed for the others.
CertBuilder::Spec& CertBuilder::mut() { return cow(s_); }

static constexpr std::uint64_t kDefaultIeeePsid = 0x20;
static constexpr std::uint64_t kDefaultYdtAid = 111;

static std::uint64_t defaultPsid(Standard s) { return s == Standard::Ieee ? kDefaultIeeePsid : kDefaultYdtAid; }

CertBuilder CertBuilder::root(Curve c, Standard s) {
  auto sp = std::make_shared<Spec>();
  sp->standard = s;
  sp->curve = c;
  sp->tbs.id = CertId::named("root");
  // A root has no certificate above it to name, so the field holds three zero octets.
  sp->tbs.craca = Bytes(3, 0);
  sp->tbs.crlSeries = 1;
  // One day in the past, so that the certificate is already valid when it is built.
  sp->tbs.start = time32Now() - 86400;
  sp->tbs.duration = Duration::years(10);
  // The range of 2 is the starting point for ca(), which counts down from it.
  sp->tbs.issue = std::vector<GroupPermissions>{GroupPermissions::all(1, 2)};
  return CertBuilder(sp);
}

// Below an issuer: its curve, standard, start; craca the issuer.
static std::shared_ptr<CertBuilder::Spec> under(const CertPtr& issuer, Duration d) {
  // Both checks come before the issuer's fields are read. An implicit issuer is refused whatever
  // the role.
  if (!issuer) throw Error("no issuer");
  if (issuer->implicit) throw Error("an implicit certificate cannot issue certificates");
  auto sp = std::make_shared<CertBuilder::Spec>();
  sp->standard = issuer->standard;
  sp->issuer = issuer;
  sp->curve = issuer->curve;
  sp->tbs.craca = issuer->hashedId3();
  sp->tbs.crlSeries = 1;
  // With a common start, the default durations nest: 1 year for an end entity within 5 for a CA
  // within 10 for a root.
  sp->tbs.start = issuer->start;
  sp->tbs.duration = d;
  return sp;
}

CertBuilder CertBuilder::ca(CertPtr issuer) {
  auto sp = under(issuer, Duration::years(5));
  sp->tbs.id = CertId::named("ca");
  // one level less than the issuer allows
  std::int64_t range = 0;
  // The range is read back from the encoded issuer, so changes made through an edit function count
  // as well. Below a default root with range 2, the first CA gets 1 and the next 0. A CA under
  // that one stays at 0, as does one whose issuer has no issue permissions.
  Decoded<v2xasn::ASN1T_CertificateBase> ic(issuer->oer);
  const auto& t = ic->toBeSigned;
  if (t.m.certIssuePermissionsPresent && t.certIssuePermissions.n)
    range = std::max<std::int64_t>(0, t.certIssuePermissions.elem[0].chainLengthRange - 1);
  sp->tbs.issue = std::vector<GroupPermissions>{GroupPermissions::all(1, range)};
  return CertBuilder(sp);
}

CertBuilder CertBuilder::endEntity(CertPtr issuer) {
  auto sp = under(issuer, Duration::years(1));
  sp->tbs.id = CertId::none();
  // One application identifier, fitting the issuer's standard, without service specific
  // permissions.
  sp->tbs.app = std::vector<PsidSsp>{{defaultPsid(sp->standard), std::nullopt}};
  return CertBuilder(sp);
}

CertBuilder CertBuilder::pseudonym(CertPtr issuer) {
  CertBuilder b = endEntity(std::move(issuer));
  // 169 hours are one week and one hour. The spec was made just now and has no other holder, so it
  // can be written without mut().
  b.s_->tbs.duration = Duration::hours(169);
  return b;
}

CertBuilder CertBuilder::application(CertPtr issuer) {
  CertBuilder b = endEntity(std::move(issuer));
  b.s_->tbs.id = CertId::named("app-ee");
  return b;
}

CertBuilder CertBuilder::enrolment(CertPtr issuer) {
  CertBuilder b = endEntity(std::move(issuer));
  b.s_->tbs.id = CertId::named("enrol-ee");
  // An enrolment certificate carries request permissions in place of application permissions.
  b.s_->tbs.app.reset();
  b.s_->tbs.request = std::vector<GroupPermissions>{GroupPermissions::all()};
  return b;
}

// CrlSsp { version 1, associatedCraca, crls } in OER; the same octets in both module sets.
Bytes crlSsp(bool issuerIsCraca, const std::vector<std::uint16_t>& series) {
  v2xasn::ASN1T_CrlSsp ssp{};
  ssp.version = 1;
  ssp.associatedCraca = issuerIsCraca ? v2xasn::CracaType::issuerIsCraca : v2xasn::CracaType::isCraca;
  // The list must outlive the encode call, because ssp.crls.elem points into it.
  std::vector<v2xasn::ASN1T_CrlSeries> list(series.begin(), series.end());
  ssp.crls.n = static_cast<OSUINT32>(list.size());
  ssp.crls.elem = list.data();
  return encode(ssp);
}

static Bytes defaultCrlSsp() { return crlSsp(false, {1}); }

CertBuilder CertBuilder::crlSigner(CertPtr issuer) {
  CertBuilder b = endEntity(std::move(issuer));
  Spec& s = *b.s_;
  s.tbs.id = CertId::named("crl");
  s.tbs.app = std::vector<PsidSsp>{{s.standard == Standard::Ieee ? kIeeeCrlPsid : kYdtCrlAid, Ssp::opaque(defaultCrlSsp())}};
  return b;
}

// ScmsSsp in OER: the alternative of the role holding its SSP of version 1.
Bytes scmsSsp(ScmsRole role) {
  namespace ydt = v2xasn_ydt3957;
  // One value for each role stands at function scope, because ssp keeps only a pointer to the
  // chosen one and encode reads through it.
  ydt::ASN1T_RootCaSsp root{};
  ydt::ASN1T_MaSsp ma{};
  ydt::ASN1T_PgSsp pg{};
  ydt::ASN1T_IcaSsp ica{};
  ydt::ASN1T_EcaSsp eca{};
  ydt::ASN1T_CraSsp cra{};
  ydt::ASN1T_DcmSsp dcm{};
  ydt::ASN1T_AcaSsp aca{};
  ydt::ASN1T_LaSsp la{};
  ydt::ASN1T_RaSsp ra{};
  ydt::ASN1T_EeSsp ee{};
  ydt::ASN1T_ScmsSsp ssp{};
  // Sets the choice, the version and the pointer together, so that the tag cannot disagree with
  // the member filled. The generic parameters let one lambda serve all the SSP types.
  const auto put = [&ssp](OSUINT32 t, auto*& slot, auto& value) {
    ssp.t = t;
    value.version = 1;
    slot = &value;
  };
  switch (role) {
    case ScmsRole::Root: put(ydt::T_ScmsSsp_root, ssp.u.root, root); break;
    case ScmsRole::Ma: put(ydt::T_ScmsSsp_ma, ssp.u.ma, ma); break;
    case ScmsRole::Pg: put(ydt::T_ScmsSsp_pg, ssp.u.pg, pg); break;
    case ScmsRole::Ica: put(ydt::T_ScmsSsp_ica, ssp.u.ica, ica); break;
    case ScmsRole::Eca: put(ydt::T_ScmsSsp_eca, ssp.u.eca, eca); break;
    case ScmsRole::Cra: put(ydt::T_ScmsSsp_cra, ssp.u.cra, cra); break;
    case ScmsRole::Dcm: put(ydt::T_ScmsSsp_dcm, ssp.u.dcm, dcm); break;
    case ScmsRole::Aca: put(ydt::T_ScmsSsp_aca, ssp.u.aca, aca); break;
    case ScmsRole::La: put(ydt::T_ScmsSsp_la, ssp.u.la, la); break;
    case ScmsRole::Ra: put(ydt::T_ScmsSsp_ra, ssp.u.ra, ra); break;
    case ScmsRole::Ee: put(ydt::T_ScmsSsp_ee, ssp.u.ee, ee); break;
  }
  return encode(ssp);
}

static CertBuilder scmsAuthority(CertPtr issuer, const char* name, ScmsRole role) {
  CertBuilder b = CertBuilder::endEntity(std::move(issuer));
  b.name(name).appPermissions(std::vector<PsidSsp>{{kSecurityMgmtAid, Ssp::opaque(scmsSsp(role))}});
  return b;
}

CertBuilder CertBuilder::ra(CertPtr issuer) { return scmsAuthority(std::move(issuer), "ra", ScmsRole::Ra); }
CertBuilder CertBuilder::aca(CertPtr issuer) { return scmsAuthority(std::move(issuer), "aca", ScmsRole::Aca); }

CertBuilder& CertBuilder::seed(std::string s) { mut().seed = std::move(s); return *this; }
CertBuilder& CertBuilder::key(Key k) { mut().key = std::move(k); return *this; }
CertBuilder& CertBuilder::curve(Curve c) { mut().curve = c; return *this; }
CertBuilder& CertBuilder::fromRequest(Key r) { mut().request = std::move(r); return *this; }
CertBuilder& CertBuilder::implicit(bool on) { mut().implicit = on; return *this; }
CertBuilder& CertBuilder::id(CertId i) { mut().tbs.id = std::move(i); return *this; }
CertBuilder& CertBuilder::craca(Bytes h) { mut().tbs.craca = std::move(h); return *this; }
CertBuilder& CertBuilder::crlSeries(std::uint16_t s) { mut().tbs.crlSeries = s; return *this; }
CertBuilder& CertBuilder::validity(Time32 start, Duration d) {
  mut().tbs.start = start;
  // mut() in the line above has already made the spec this builder's own.
  s_->tbs.duration = d;
  return *this;
}
CertBuilder& CertBuilder::region(std::optional<Region> r) { mut().tbs.region = std::move(r); return *this; }
CertBuilder& CertBuilder::assurance(std::optional<std::uint8_t> l) { mut().tbs.assurance = l; return *this; }
CertBuilder& CertBuilder::appPermissions(std::optional<std::vector<PsidSsp>> p) { mut().tbs.app = std::move(p); return *this; }
CertBuilder& CertBuilder::issuePermissions(std::optional<std::vector<GroupPermissions>> p) {
  mut().tbs.issue = std::move(p);
  return *this;
}
CertBuilder& CertBuilder::requestPermissions(std::optional<std::vector<GroupPermissions>> p) {
  mut().tbs.request = std::move(p);
  return *this;
}
CertBuilder& CertBuilder::encryptionKey(std::optional<Key> k, std::optional<SymmAlg> alg) {
  Spec& s = mut();
  // An algorithm given by the caller wins; otherwise an SM2 key selects SM4 and another key, or
  // none, selects AES-128. This must come before the next line, which moves k away.
  s.tbs.encAlg = alg ? *alg : (k && k->curve() == Curve::Sm2 ? SymmAlg::Sm4Ccm : SymmAlg::Aes128Ccm);
  s.tbs.encKey = std::move(k);
  return *this;
}
CertBuilder& CertBuilder::canRequestRollover(bool on) { mut().tbs.rollover = on; return *this; }
CertBuilder& CertBuilder::keyForm(PointForm f) {
  // An x-coordinate alone leaves two possible points, so it cannot stand for a key. For a
  // signature the form is allowed, and it is the default there.
  if (f == PointForm::XOnly) throw Error("a key is never x-only");
  mut().keyForm = f;
  return *this;
}
CertBuilder& CertBuilder::signatureForm(PointForm f) { mut().sigForm = f; return *this; }
CertBuilder& CertBuilder::signWith(Key k) { mut().signWith = std::move(k); return *this; }
CertBuilder& CertBuilder::corruptSignature(bool on) { mut().corrupt = on; return *this; }
CertBuilder& CertBuilder::editIeee(std::function<void(v2xasn::ASN1T_ToBeSignedCertificate&, Arena&)> f) {
  mut().editIeee = std::move(f);
  return *this;
}
CertBuilder& CertBuilder::editYdt(std::function<void(v2xasn_ydt3957::ASN1T_ToBeSignedCertificate&, Arena&)> f) {
  mut().editYdt = std::move(f);
  return *this;
}

// In each of these factories kind goes with the one member it fills; the others keep their
// defaults.
Region Region::circle(TwoDLocation c, std::uint16_t radiusMetres) {
  Region r;
  r.kind = Circular;
  r.center = c;
  r.radius = radiusMetres;
  return r;
}

Region Region::rectangle(TwoDLocation northWest, TwoDLocation southEast) {
  Region r;
  r.kind = Rectangular;
  r.rectangles.emplace_back(northWest, southEast);
  return r;
}

Region Region::polygonOf(std::vector<TwoDLocation> points) {
  Region r;
  r.kind = Polygonal;
  r.polygon = std::move(points);
  return r;
}

Region Region::country(std::uint16_t unCountryId, std::vector<std::uint8_t> regions) {
  Region r;
  r.kind = Identified;
  r.countries.push_back({unCountryId, std::move(regions)});
  return r;
}

std::vector<CertPtr> Cert::chain() const {
  std::vector<CertPtr> out;
  // Starts at the direct issuer and ends at the root. The certificate itself is not in the list,
  // so a root yields an empty one.
  for (CertPtr c = issuer; c; c = c->issuer) out.push_back(c);
  return out;
}

namespace {

// Scalar arithmetic mod n on the curve of c.
struct Mod {
  Group g;
  Bn n;
  // Scratch space shared by the operations of one Mod, so a Mod must not be used from two threads
  // at once.
  BnCtx ctx = newBnCtx();
  explicit Mod(Curve c) : g(newGroup(c)), n(order(g.get())) {}
  Bytes add(const Bytes& a, const Bytes& b, std::size_t w) {
    Bn r = newBn(), x = bnFrom(a), y = bnFrom(b);
    check(BN_mod_add(r.get(), x.get(), y.get(), n.get(), ctx.get()) == 1, "BN_mod_add");
    return bnBytes(r.get(), w);
  }
  Bytes mul(const Bytes& a, const Bytes& b, std::size_t w) {
    Bn r = newBn(), x = bnFrom(a), y = bnFrom(b);
    check(BN_mod_mul(r.get(), x.get(), y.get(), n.get(), ctx.get()) == 1, "BN_mod_mul");
    return bnBytes(r.get(), w);
  }
  // P + k*G, uncompressed
  Bytes addBase(const Bytes& point, const Bytes& k) {
    Point p = pointFrom(g.get(), point);
    Bn kb = bnFrom(k);
    // With no second point and scalar given, mulAdd yields k*G alone; P is added in the next step.
    Point kg = mulAdd(g.get(), kb.get(), nullptr, nullptr);
    check(EC_POINT_add(g.get(), kg.get(), kg.get(), p.get(), ctx.get()) == 1, "EC_POINT_add");
    return pointBytes(g.get(), kg.get(), PointForm::Uncompressed);
  }
};

// Holds both forms of one certificate. The arena is declared first and so destroyed last, after
// the values that point into it.
template <class CertT>
struct Built {
  Arena arena;
  CertT sent{};
  CertT canon{};
};

template <class CertT, class Edit>
void fillBoth(Built<CertT>& b, const CertBuilder::Spec& s, const emit::TbsInput& tin, bool implicit, const Edit& edit) {
  for (CertT* c : {&b.sent, &b.canon}) {
    c->version = 3;
    c->type = implicit ? 1 : 0;
    emit::setIssuer(c->issuer, b.arena, s.issuer, hashOf(s.curve));
    emit::fillTbs(b.arena, c->toBeSigned, tin);
    // Runs once on each form, so an edit must do the same both times; one that counts its calls
    // would make the forms differ. It comes before encoding, so the signature or the derived key
    // covers the change.
    if (edit) edit(c->toBeSigned, b.arena);
  }
  // Only the canonical form is normalised; the sent one keeps the point forms that were asked for.
  emit::canonicalTbs(b.arena, b.canon.toBeSigned);
}

// Keeps a strict order: encode both to-be-signed parts, sign or derive the key from the canonical
// one, then encode the whole certificates and hash the canonical one.
template <class CertT, class Edit>
std::shared_ptr<Cert> assemble(const CertBuilder::Spec& s, const emit::TbsInput& tin, Key subject, const Edit& edit,
                               std::optional<ImplicitData> imp, const Bytes& caNonceForImplicit) {
  Built<CertT> b;
  fillBoth(b, s, tin, s.implicit, edit);
  auto cert = std::make_shared<Cert>(std::move(subject));
  cert->standard = s.standard;
  cert->implicit = s.implicit;
  cert->issuer = s.issuer;
  cert->start = tin.start;
  // The sum is made in 64 bits and capped, so a late end does not wrap round to an early date. A
  // start of 4000000000 plus 10 years gives 4315569520, which becomes 4294967295.
  cert->end = static_cast<Time32>(std::min<std::uint64_t>(0xFFFFFFFFu, tin.start + tin.duration.toSeconds()));
  cert->encryptionKey = tin.encKey;
  cert->tbsOer = encode(b.sent.toBeSigned);
  cert->canonicalTbsOer = encode(b.canon.toBeSigned);

  if (!s.implicit) {
    // The signer is the key from signWith if set, else the issuer's key, else the certificate's
    // own key for a self-signed one.
    const Key& signer = s.signWith ? *s.signWith : (s.issuer ? s.issuer->key : cert->key);
    if (!signer.hasPrivate()) throw Error("the signing key has no private part");
    // Signs the canonical octets, not the sent ones. The issuer's digest goes in too and is empty
    // for a self-signed certificate.
    Signature sig = signData(signer, cert->canonicalTbsOer, s.issuer ? s.issuer->hash : Bytes{});
    // Flips the lowest bit after signing. Both forms get the same altered signature, so the
    // certificate's digest still matches what is sent.
    if (s.corrupt) sig.s.back() ^= 1;
    b.sent.m.signaturePresent = 1;
    b.canon.m.signaturePresent = 1;
    emit::setSignature(b.arena, b.sent.signature, sig, s.sigForm);
    // The canonical signature is x-only whatever sigForm says, so the chosen form does not change
    // the digest.
    emit::setSignature(b.arena, b.canon.signature, sig, PointForm::XOnly);
    cert->signature = sig;
    cert->curve = cert->key.curve();
    cert->hashAlg = hashOf(cert->curve);
  } else {
    // the key follows from the canonical to-be-signed certificate (SEC 4)
    const CertPtr& ca = s.issuer;
    cert->curve = ca->curve;
    cert->hashAlg = ca->hashAlg;
    // Binds the key to the content and the issuer: a change in either gives another e and with it
    // another key.
    Bytes e = implicitE(ca->curve, digest(ca->hashAlg, cert->canonicalTbsOer), ca->hash);
    std::size_t w = fieldBytes(ca->curve);
    Mod m(ca->curve);
    imp->e = e;
    // The CA's share is r = e*k + dCA mod n, with k its nonce. For n = 13, e = 2, k = 3 and dCA =
    // 4 this is 10.
    imp->reconPrivate = m.add(m.mul(e, caNonceForImplicit, w), ca->key.privateKey(), w);
    Bytes q = implicitPublicKey(ca->curve, e, imp->reconstructionValue, ca->key.publicKey());
    if (cert->key.hasPrivate()) {
      // The holder's key is d = e*kU + r mod n. Continuing the numbers above with kU = 5, it is 10
      // + 10 = 20, so 7, the same as e*(kU + k) + dCA = 2*8 + 4.
      Bytes du = m.add(m.mul(e, cert->key.privateKey(), w), imp->reconPrivate, w);
      cert->key = Key::fromPrivate(ca->curve, du);
      // The private and the public route must meet in the same point; a mismatch means the nonce,
      // e or the reconstruction value do not belong together.
      if (cert->key.publicKey() != q) throw Error("implicit key does not reconstruct");
    } else {
      // Without the requester's private key only the public key can be worked out; whoever holds
      // the request key completes it with reconPrivate.
      cert->key = Key::fromPublic(ca->curve, q);
    }
    cert->implicitData = std::move(imp);
  }
  // Must follow the signature, which is part of the whole certificate being normalised.
  emit::canonicalCert(b.arena, b.canon);
  cert->oer = encode(b.sent);
  cert->canonicalOer = encode(b.canon);
  cert->hash = digest(cert->hashAlg, cert->canonicalOer);
  return cert;
}

}  // namespace

CertPtr CertBuilder::build() const {
  // Working on a copy leaves the builder unchanged for further builds. If no seed is set, each
  // build draws a new one and so other derived keys.
  Spec s = *s_;
  std::string seed = s.seed ? *s.seed : hex(randomBytes(16));
  // The label separates scalars drawn from one seed, so the CA nonce and the key offset differ.
  auto scalar = [&](Curve c, const char* label) { return deriveScalar(c, label, bytes(seed)); };
  emit::TbsInput tin = s.tbs;
  tin.form = s.keyForm;
  if (s.implicit) {
    if (!s.issuer) throw Error("an implicit certificate needs an issuer");
    if (s.standard == Standard::Ydt) throw Error("YD/T 3957 has no implicit certificates");
    if (fieldBytes(s.issuer->curve) != 32) throw Error("implicit certificates need a 256-bit issuer curve");
    // The CA's private key enters the reconstruction itself, so signWith cannot replace it here,
    // while it can for an explicit certificate below.
    if (!s.issuer->key.hasPrivate()) throw Error("the issuer's private key is unknown");
  }
  if (s.issuer && !s.issuer->key.hasPrivate() && !s.implicit && !s.signWith)
    throw Error("the issuer's private key is unknown");

  // Subject key: own, derived, or from a request.
  Curve curve = s.implicit ? s.issuer->curve : (s.key ? s.key->curve() : s.request ? s.request->curve() : s.curve);
  // fillBoth takes the hash of a self-signed issuer field from s.curve, so it must be the curve of
  // the actual key, not the one first asked for.
  s.curve = curve;
  Key subject = s.key ? *s.key : Key::fromSeed(curve, seed);
  std::optional<ImplicitData> imp;
  Bytes caNonce;
  Bytes keyOffset;
  if (s.implicit) {
    // The request key is the one given, else the subject key, else one derived from the seed.
    Key request = s.request ? *s.request : s.key ? *s.key : Key::fromSeed(curve, seed + " request");
    if (request.curve() != curve) throw Error("request key on another curve than the issuer");
    caNonce = scalar(curve, "implicit ca nonce");
    Mod m(curve);
    imp = ImplicitData{};
    imp->requestPoint = request.publicKey(PointForm::Compressed);
    imp->caNonce = caNonce;
    // The reconstruction point is the request point plus k*G. It goes into the to-be-signed part
    // in place of a key, and must be there before assemble hashes that part.
    Bytes pu = m.addBase(request.publicKey(), caNonce);
    imp->reconstructionValue = Key::fromPublic(curve, pu).publicKey(PointForm::Compressed);
    tin.implicit = true;
    tin.keyPoint = pu;
    subject = request;  // replaced by the reconstructed key
  } else if (s.request) {
    // An explicit certificate from a request certifies a shifted key: the request point plus
    // offset*G. The same offset added to the request's private key mod n gives the matching
    // private key, so the requester needs only keyOffset to use the certificate.
    keyOffset = scalar(curve, "explicit key offset");
    Mod m(curve);
    Bytes pub = m.addBase(s.request->publicKey(), keyOffset);
    subject = s.request->hasPrivate()
                  ? Key::fromPrivate(curve, m.add(s.request->privateKey(), keyOffset, fieldBytes(curve)))
                  : Key::fromPublic(curve, pub);
  }
  if (!s.implicit) {
    tin.keyCurve = curve;
    tin.keyPoint = subject.publicKey();
  }

  std::shared_ptr<Cert> cert;
  // The standard picks the type and its edit function; an edit set for the other standard is not
  // run.
  if (s.standard == Standard::Ieee)
    cert = assemble<v2xasn::ASN1T_CertificateBase>(s, tin, subject, s.editIeee, imp, caNonce);
  else
    cert = assemble<v2xasn_ydt3957::ASN1T_CertificateBase>(s, tin, subject, s.editYdt, imp, caNonce);
  // Empty unless the certificate is explicit and came from a request.
  cert->keyOffset = keyOffset;
  return cert;
}

}  // namespace testpki
