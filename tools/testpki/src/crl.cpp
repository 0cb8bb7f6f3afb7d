// CRLs of both module sets (hash-id and linkage based, individual two-seed and single-seed
// entries), signed as secured CRLs, and the YD/T 3957 composite CRL.
#include <algorithm>
#include <map>

#include "emit.hpp"

namespace testpki {

// State behind the builder: the setters write it through mut(), and contents() and build() read it
// without changing it. Nothing is encoded or checked when a setter runs, so calls may come in any
// order and the last value for a field wins.
struct CrlBuilder::Spec {
  CertPtr signer;
  std::uint16_t series = 1;
  // When unset, contentsOer() derives the id from the signer's issuer.
  std::optional<Bytes> craca;
  Time32 issueDate = 0;
  Time32 nextCrl = 0;
  std::optional<std::uint8_t> priority;
  bool delta = false;
  // Set by linkageBased() and by revokeLinkage(), and no setter clears it. Once it is true,
  // contentsOer() writes the linkage form and leaves hashes out.
  bool linkage = false;
  std::uint32_t crlSerial = 1;
  std::uint16_t iRev = 0;
  std::uint8_t indexWithinI = 0;
  std::vector<HashRevocation> hashes;
  std::vector<LinkageRevocation> linkages;
  // Ready-made bytes for the type-specific part. They take precedence over both hashes and
  // linkages.
  std::optional<Bytes> unknownKind;
  std::optional<Key> signWith;
  bool corrupt = false;
};

CrlBuilder::Spec& CrlBuilder::mut() { return cow(s_); }

CrlBuilder::CrlBuilder(CertPtr signer) : s_(std::make_shared<Spec>()) {
  if (!signer) throw Error("no CRL signer");
  s_->signer = std::move(signer);
  // The default window is already open and still has most of a week to run: with a clock of
  // 1000000, issueDate is 996400 and nextCrl is 1601200.
  s_->issueDate = time32Now() - 3600;
  s_->nextCrl = s_->issueDate + 7 * 86400;
}

CrlBuilder& CrlBuilder::series(std::uint16_t s) { mut().series = s; return *this; }
CrlBuilder& CrlBuilder::craca(Bytes hashedId8) { mut().craca = std::move(hashedId8); return *this; }
// Leaves nextCrl where it was, so moving the window means setting both.
CrlBuilder& CrlBuilder::issueDate(Time32 t) { mut().issueDate = t; return *this; }
CrlBuilder& CrlBuilder::nextCrl(Time32 t) { mut().nextCrl = t; return *this; }
CrlBuilder& CrlBuilder::priority(std::optional<std::uint8_t> p) { mut().priority = p; return *this; }
CrlBuilder& CrlBuilder::delta(bool on) { mut().delta = on; return *this; }
CrlBuilder& CrlBuilder::crlSerial(std::uint32_t s) { mut().crlSerial = s; return *this; }
// The certificate's own end becomes the entry's expiry. The pointer must not be null, since it is
// dereferenced at once.
CrlBuilder& CrlBuilder::revoke(const CertPtr& c) { return revokeHash(c->hashedId10(), c->end); }
CrlBuilder& CrlBuilder::revokeHash(Bytes hashedId10, Time32 expiry) {
  mut().hashes.push_back({std::move(hashedId10), expiry});
  return *this;
}
// Selects the linkage form even when no entry follows, which yields a linkage CRL with an empty
// list. mut() has to run before the direct writes through s_, because it is the step that prepares
// the Spec for changing.
CrlBuilder& CrlBuilder::linkageBased(std::uint16_t iRev, std::uint8_t indexWithinI) {
  mut().linkage = true;
  s_->iRev = iRev;
  s_->indexWithinI = indexWithinI;
  return *this;
}
// Also selects the linkage form, but keeps iRev and indexWithinI as they are, zero unless
// linkageBased() sets them.
CrlBuilder& CrlBuilder::revokeLinkage(LinkageRevocation r) {
  mut().linkage = true;
  s_->linkages.push_back(std::move(r));
  return *this;
}
CrlBuilder& CrlBuilder::unknownKind(Bytes encoding) { mut().unknownKind = std::move(encoding); return *this; }
CrlBuilder& CrlBuilder::signWith(Key k) { mut().signWith = std::move(k); return *this; }
CrlBuilder& CrlBuilder::corruptSignature(bool on) { mut().corrupt = on; return *this; }

namespace {

template <class G>
auto& singleSeedsOf(G& g) {
  // The two module sets spell this member differently. The requires test picks the spelling at
  // compile time, and it works only inside a template, where the branch not taken is never
  // instantiated.
  if constexpr (requires { g.singleSeeds; })
    return g.singleSeeds;
  else
    return g.singleSeed;
}

template <class G>
void markSingleSeeds(G& g) {
  // The presence bit follows the same difference in spelling as the list itself, so this must be
  // kept in step with singleSeedsOf().
  if constexpr (requires { g.m.singleSeedsPresent; })
    g.m.singleSeedsPresent = 1;
  else
    g.m.singleSeedPresent = 1;
}

// The order of std::less on the two linkage values, spelt out: g++ 12 warns falsely about the
// memcmp of vector's three-way comparison inside std::map, out of reach of a pragma here.
struct LinkageValuesLess {
  bool operator()(const std::pair<Bytes, Bytes>& x, const std::pair<Bytes, Bytes>& y) const {
    auto less = [](const Bytes& p, const Bytes& q) {
      return std::lexicographical_compare(p.begin(), p.end(), q.begin(), q.end());
    };
    // The second values count only when neither first value is less than the other. So (01, 05)
    // comes before (01, 07), and an empty second value comes before both.
    return less(x.first, y.first) || (!less(y.first, x.first) && less(x.second, y.second));
  }
};

template <class L>
void fillLinkage(Arena& a, L& l, const CrlBuilder::Spec& s) {
  l.iRev = s.iRev;
  l.indexWithinI = s.indexWithinI;
  // jmax -> (la1, la2) -> iMax -> entries, as the structure nests them
  std::map<std::uint8_t, std::map<std::pair<Bytes, Bytes>, std::map<std::uint16_t, std::vector<const LinkageRevocation*>>,
                                  LinkageValuesLess>>
      tree;
  // The leaves point into s.linkages, which must not change while the tree is in use. Entries with
  // jmax 20, one la pair and iMax 5, 5 and 9 become one jmax group, one la group and two iMax
  // groups, the first holding two entries. Duplicates stay, and the maps put each level in
  // ascending order whatever the order of the calls.
  for (const LinkageRevocation& r : s.linkages) tree[r.jmax][{r.la1, r.la2}][r.iMax].push_back(&r);
  // Set even when there are no linkages; the list is then present with a count of zero.
  l.m.individualPresent = 1;
  using JG = emit::Pointee<decltype(l.individual.elem)>;
  l.individual.n = static_cast<OSUINT32>(tree.size());
  l.individual.elem = a.make<JG>(tree.size());
  std::size_t ji = 0;
  for (const auto& [jmax, las] : tree) {
    JG& jg = l.individual.elem[ji++];
    jg.jmax = jmax;
    using LG = emit::Pointee<decltype(jg.contents.elem)>;
    jg.contents.n = static_cast<OSUINT32>(las.size());
    jg.contents.elem = a.make<LG>(las.size());
    std::size_t li = 0;
    for (const auto& [ids, imaxes] : las) {
      LG& lg = jg.contents.elem[li++];
      emit::setFixed(lg.la1Id, ids.first);
      // An entry without a second linkage authority still needs a value in this field, so two zero
      // bytes are written.
      emit::setFixed(lg.la2Id, ids.second.empty() ? Bytes(2, 0) : ids.second);
      using IG = emit::Pointee<decltype(lg.contents.elem)>;
      lg.contents.n = static_cast<OSUINT32>(imaxes.size());
      lg.contents.elem = a.make<IG>(imaxes.size());
      std::size_t ii = 0;
      for (const auto& [imax, entries] : imaxes) {
        IG& ig = lg.contents.elem[ii++];
        ig.iMax = imax;
        std::vector<const LinkageRevocation*> pairs, singles;
        // An empty seed2 is what marks a single-seed entry. One iMax group may hold both sorts,
        // and each goes to its own list.
        for (const auto* e : entries) (e->seed2.empty() ? singles : pairs).push_back(e);
        // The pair list is written even when it is empty, unlike the single-seed list below, which
        // has a presence bit and appears only when there is something in it.
        emit::fillSeq(a, ig.contents, pairs, [](auto& ir, const LinkageRevocation* e) {
          emit::setFixed(ir.linkageSeed1, e->seed1);
          emit::setFixed(ir.linkageSeed2, e->seed2);
        });
        if (!singles.empty()) {
          markSingleSeeds(ig);
          emit::fillSeq(a, singleSeedsOf(ig), singles, [](auto& seed, const LinkageRevocation* e) { emit::setFixed(seed, e->seed1); });
        }
      }
    }
  }
}

template <class Contents>
Bytes contentsOer(const CrlBuilder::Spec& s) {
  // The arena owns the arrays and structures that c points to, so it has to live until encode()
  // has returned.
  Arena a;
  Contents c{};
  c.version = 1;
  c.crlSeries = s.series;
  // A signer without an issuer is its own root, so its own hashedId8 is used.
  CertPtr craca = s.signer->issuer ? s.signer->issuer : s.signer;
  emit::setFixed(c.crlCraca, s.craca ? *s.craca : craca->hashedId8());
  c.issueDate = s.issueDate;
  c.nextCrl = s.nextCrl;
  if (s.priority) {
    c.priorityInfo.m.priorityPresent = 1;
    c.priorityInfo.priority = *s.priority;
  }
  auto& ts = c.typeSpecific;
  if (s.unknownKind) {
    // The alternative number is read from the type's own descriptor, so the choice written here
    // follows the generated module. The bytes are copied into the arena and wrapped as an open
    // extension.
    const asn1rt::TypeDesc& d = asn1Desc(&ts);
    auto* ext = a.make<asn1rt::ASN1TOpenExt>();
    *ext = asn1rt::ASN1TOpenExt{d.n, static_cast<OSUINT32>(s.unknownKind->size()), a.copy(*s.unknownKind)};
    ts.t = d.n + 1u;
    ts.u.extElem1 = ext;
  } else if (!s.linkage) {
    using H = emit::Pointee<decltype(ts.u.fullHashCrl)>;
    // H is taken from the full form and used for the delta form too, so the code relies on both
    // union members having the same pointer type.
    H* h = a.make<H>();
    h->crlSerial = s.crlSerial;
    emit::fillSeq(a, h->entries, s.hashes, [](auto& e, const HashRevocation& r) {
      emit::setFixed(e.id, r.id);
      e.expiry = r.expiry;
    });
    // The selector and the union member set next to it must agree: 1 and 2 are the full and delta
    // hash lists, 3 and 4 the full and delta linkage lists.
    ts.t = s.delta ? 2 : 1;
    (s.delta ? ts.u.deltaHashCrl : ts.u.fullHashCrl) = h;
  } else {
    using L = emit::Pointee<decltype(ts.u.fullLinkedCrl)>;
    L* l = a.make<L>();
    fillLinkage(a, *l, s);
    ts.t = s.delta ? 4 : 3;
    (s.delta ? ts.u.deltaLinkedCrl : ts.u.fullLinkedCrl) = l;
  }
  return encode(c);
}

}  // namespace

Bytes CrlBuilder::contents() const {
  // The signer's standard picks the module set; any value other than Ieee takes the ydt3957 one.
  // build() chooses its psid by the same test, so the two must change together.
  if (s_->signer->standard == Standard::Ieee) return contentsOer<v2xasn::ASN1T_CrlContents>(*s_);
  return contentsOer<v2xasn_ydt3957::ASN1T_CrlContents>(*s_);
}

SignedMessage CrlBuilder::build() const {
  const Spec& s = *s_;
  SignedDataBuilder b(s.signer);
  b.psid(s.signer->standard == Standard::Ieee ? kIeeeCrlPsid : kYdtCrlAid).payload(contents()).generationTime(std::nullopt);
  // Passed on only when a key was given, so the signer named in the message and the key that signs
  // can differ on request.
  if (s.signWith) b.signWith(*s.signWith);
  b.corruptSignature(s.corrupt);
  return b.build();
}

}  // namespace testpki
