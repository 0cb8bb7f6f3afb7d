// Filling generated values of either module set. IEEE 1609.2 and YD/T 3957 share the shape of
// every structure used here; where a member is named apart (psid / aid, uncompressedP256 /
// uncompressed) the templates pick the name that exists. The CHOICE numbers are the same in both.
#ifndef V2X_TESTPKI_EMIT_HPP
#define V2X_TESTPKI_EMIT_HPP

#include <cstring>
#include <type_traits>

#include "internal.hpp"

namespace testpki::emit {

// Strips one pointer, so make can allocate what a generated member points to without naming the
// type, which differs between the two module sets. A reference is not stripped: where decltype
// yields a reference to a pointer, remove_reference_t has to come first.
template <class T>
using Pointee = std::remove_pointer_t<T>;

// Choice numbers (1-based, module order) shared by both module sets.
enum : OSUINT32 {
  // Point choice 2 is the one alternative with no constant here. Choices 3 and 4 differ only in
  // the parity of y that they stand for.
  kPointXOnly = 1, kPointCompressedY0 = 3, kPointCompressedY1 = 4, kPointUncompressed = 5,
  // Verification keys use these numbers too: setVerificationKey and canonicalTbs tag a key with
  // the kSig value of its curve, so both CHOICEs must keep the same order of curves.
  kSigP256 = 1, kSigBrainpool256 = 2, kSigBrainpool384 = 3, kSigP384 = 4, kSigSm2 = 5,
  kKeyIndicatorKey = 1, kKeyIndicatorReconstruction = 2,
  kIssuerSha256 = 1, kIssuerSelf = 2, kIssuerSha384 = 3, kIssuerSm3 = 4,
  kIdLinkage = 1, kIdName = 2, kIdBinary = 3, kIdNone = 4,
  kDurationYears = 7,
  kRegionCircular = 1, kRegionRectangular = 2, kRegionPolygonal = 3, kRegionIdentified = 4,
  kCountryOnly = 1, kCountryAndRegions = 2,
  kSspOpaque = 1, kSspBitmap = 2,
  kSubjectExplicit = 1, kSubjectAll = 2,
  // Not the numbering of kSspOpaque and kSspBitmap: "all" takes 2 here, which moves the bitmap
  // form from 2 to 3.
  kRangeOpaque = 1, kRangeAll = 2, kRangeBitmap = 3,
  // Encryption keys have no 384-bit alternatives, so SM2 is 3 here but 5 among the signatures. The
  // two sets of constants cannot be swapped.
  kEncKeyP256 = 1, kEncKeyBrainpool256 = 2, kEncKeySm2 = 3,
  kContentUnsecured = 1, kContentSigned = 2, kContentEncrypted = 3,
  kSignerDigest = 1, kSignerCertificate = 2, kSignerSelf = 3,
  kHashedSha256 = 1, kHashedSha384 = 2, kHashedSm3 = 3,
};
// The constants above are written by hand, and these checks tie them to the generated headers.
// Most look at the highest number of a CHOICE, which moves if an alternative is inserted before
// it, so such a change stops the build instead of mislabelling values.
static_assert(v2xasn::T_Signature_sm2Signature == kSigSm2 && v2xasn_ydt3957::T_Signature_sm2Signature == kSigSm2);
static_assert(v2xasn::T_IssuerIdentifier_sm3AndDigest == kIssuerSm3 &&
              v2xasn_ydt3957::T_IssuerIdentifier_sm3AndDigest == kIssuerSm3);
static_assert(v2xasn::T_EccP256CurvePoint_uncompressedP256 == kPointUncompressed &&
              v2xasn_ydt3957::T_EccP256CurvePoint_uncompressed == kPointUncompressed);
static_assert(v2xasn::T_BasePublicEncryptionKey_ecencSm2 == kEncKeySm2 &&
              v2xasn_ydt3957::T_BasePublicEncryptionKey_ecencSm2 == kEncKeySm2);
static_assert(v2xasn::T_SignerIdentifier_self == kSignerSelf && v2xasn_ydt3957::T_SignerIdentifier_self == kSignerSelf);

// Values of an ENUMERATED count from 0, unlike the 1-based CHOICE numbers above: Sm3 is 2 here but
// 4 as an issuer choice.
inline OSUINT32 hashAlgorithm(Hash h) {
  switch (h) {
    case Hash::Sha256: return 0;
    case Hash::Sha384: return 1;
    case Hash::Sm3: return 2;
  }
  throw Error("unknown hash");
}

// Inverse of hashAlgorithm. The argument is a plain number that may come from decoded data, so a
// value above 2 is reported by number and not mapped to a default.
inline Hash hashFromAlgorithm(OSUINT32 v) {
  switch (v) {
    case 0: return Hash::Sha256;
    case 1: return Hash::Sha384;
    case 2: return Hash::Sm3;
  }
  throw Error("unknown hash algorithm " + std::to_string(v));
}

// F must hold its octets in an in-place array, since sizeof gives the only accepted length.
// Nothing is padded or cut: a 31-octet coordinate for a 32-octet field throws, so callers must
// keep leading zeros. The check comes before the first write, which leaves f untouched on failure.
template <class F>
void setFixed(F& f, const Bytes& b) {
  if (b.size() != sizeof f.data) throw Error("octet string of " + std::to_string(b.size()) + " octets, want " + std::to_string(sizeof f.data));
  f.numocts = static_cast<OSUINT32>(b.size());
  std::memcpy(f.data, b.data(), b.size());
}

// The octets are copied into the arena, so the result does not depend on b but must not be used
// after the arena is gone.
inline ASN1TDynOctStr dyn(Arena& a, const Bytes& b) { return {static_cast<OSUINT32>(b.size()), a.copy(b)}; }

template <class T>
T* make(Arena& a) {
  return a.make<T>();
}

// Sets count and storage, then calls fn(element, source) pair by pair in source order. An empty
// source gives n = 0 and a null elem. The callbacks in this header set presence bits only for what
// exists, so they count on elements that start out zeroed.
template <class Seq, class Src, class Fn>
void fillSeq(Arena& a, Seq& seq, const std::vector<Src>& src, Fn fn) {
  using E = Pointee<decltype(seq.elem)>;
  seq.n = static_cast<OSUINT32>(src.size());
  seq.elem = src.empty() ? nullptr : a.make<E>(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) fn(seq.elem[i], src[i]);
}

// A sequence of values decoded from their encodings (certificates, secured CRLs).
template <class Seq>
void decodedSeq(Arena& a, Seq& seq, const std::vector<Bytes>& oers) {
  // The generic lambda lets asn1Desc pick the descriptor from the element type, so one body serves
  // certificates and CRLs of both module sets. The same arena serves the array and the decoding,
  // so it must outlive seq.
  fillSeq(a, seq, oers, [&](auto& v, const Bytes& oer) { decodeOer(a, asn1Desc(&v), oer, &v); });
}

// Copies the stored encodings in list order, ready for decodedSeq. Each pointer is dereferenced,
// so the list must hold no null entry.
inline std::vector<Bytes> oersOf(const std::vector<CertPtr>& certs) {
  std::vector<Bytes> out;
  for (const CertPtr& c : certs) out.push_back(c->oer);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Points

template <class P>
auto& uncompressedAlt(P& p) {
  // Returns a reference to the pointer member itself, so setPoint can assign a new body through it
  // and readers can test it for null. The choice is made at compile time; a point type with none
  // of the three names fails to compile in the last branch.
  if constexpr (requires { p.u.uncompressedP256; })
    return p.u.uncompressedP256;
  else if constexpr (requires { p.u.uncompressedP384; })
    return p.u.uncompressedP384;
  else
    return p.u.uncompressed;
}

template <class P>
void setXOnly(Arena& a, P& p, const Bytes& x) {
  p.t = kPointXOnly;
  p.u.x_only = make<Pointee<decltype(p.u.x_only)>>(a);
  setFixed(*p.u.x_only, x);
}

// Only the parity of y survives: even gives choice 3, odd gives choice 4, matching the SEC 1
// prefixes 02 and 03 that pointSec1 writes back.
template <class P>
void setCompressed(Arena& a, P& p, const Bytes& x, bool yOdd) {
  if (yOdd) {
    p.t = kPointCompressedY1;
    p.u.compressed_y_1 = make<Pointee<decltype(p.u.compressed_y_1)>>(a);
    setFixed(*p.u.compressed_y_1, x);
  } else {
    p.t = kPointCompressedY0;
    p.u.compressed_y_0 = make<Pointee<decltype(p.u.compressed_y_0)>>(a);
    setFixed(*p.u.compressed_y_0, x);
  }
}

// A point of the wire type P from an uncompressed SEC 1 point.
template <class P>
void setPoint(Arena& a, P& p, const Bytes& uncompressed, PointForm form) {
  // Coordinates are big-endian, so the last octet of y holds its parity: a y ending in 0x37 is odd
  // and selects compressed_y_1. The curve is not passed in; a coordinate of the wrong size for P,
  // such as 48 octets for a 32-octet field, is caught by setFixed.
  Bytes x = xOf(uncompressed), y = yOf(uncompressed);
  switch (form) {
    case PointForm::XOnly:
      setXOnly(a, p, x);
      return;
    case PointForm::Compressed:
      setCompressed(a, p, x, y.back() & 1);
      return;
    case PointForm::Uncompressed: {
      auto& alt = uncompressedAlt(p);
      // alt is a reference into the union, so this assignment stores the new body in p. It must
      // come before alt->x and alt->y are filled.
      alt = make<Pointee<std::remove_reference_t<decltype(alt)>>>(a);
      p.t = kPointUncompressed;
      setFixed(alt->x, x);
      setFixed(alt->y, y);
      return;
    }
  }
}

// Uncompressed points become compressed (the parity of y decides); others stay.
template <class P>
void compressPoint(Arena& a, P& p) {
  // Compressed points are already in the wanted form, and an x-only point carries no parity from
  // which to choose between the two compressed alternatives.
  if (p.t != kPointUncompressed) return;
  auto* u = uncompressedAlt(p);
  if (!u) throw Error("uncompressed point without value");
  // octets takes x out before setCompressed overwrites the union member that u was read from. The
  // numocts test comes first because numocts - 1 is unsigned and would wrap for an empty y; an
  // empty y counts as even.
  setCompressed(a, p, octets(u->x), u->y.numocts && (u->y.data[u->y.numocts - 1] & 1));
}

// SEC 1 octets of a point carrying y (compressed or uncompressed).
template <class P>
Bytes pointSec1(const P& p) {
  // Builds prefix and coordinates: on a 256-bit curve 02 or 03 with x gives 33 octets, 04 with x
  // and y gives 65. An x-only point, or a choice whose pointer is null, falls through to the
  // throw.
  if (p.t == kPointCompressedY0 && p.u.compressed_y_0) return concat(Bytes{2}, octets(*p.u.compressed_y_0));
  if (p.t == kPointCompressedY1 && p.u.compressed_y_1) return concat(Bytes{3}, octets(*p.u.compressed_y_1));
  if (p.t == kPointUncompressed && uncompressedAlt(p))
    return concat(concat(Bytes{4}, octets(uncompressedAlt(p)->x)), octets(uncompressedAlt(p)->y));
  throw Error("point without y");
}

// Any point with an x becomes x-only (a signature's R).
template <class P>
void xOnlyPoint(Arena& a, P& p) {
  // x is collected into a local first, because setXOnly overwrites the union through which the old
  // coordinate is reached. The old body stays in its arena and is simply no longer referenced.
  Bytes x;
  if (p.t == kPointXOnly) return;
  if (p.t == kPointCompressedY0 && p.u.compressed_y_0)
    x = octets(*p.u.compressed_y_0);
  else if (p.t == kPointCompressedY1 && p.u.compressed_y_1)
    x = octets(*p.u.compressed_y_1);
  else if (p.t == kPointUncompressed && uncompressedAlt(p))
    x = octets(uncompressedAlt(p)->x);
  else
    throw Error("signature R point without x");
  setXOnly(a, p, x);
}

// ---------------------------------------------------------------------------------------------
// Signatures

template <class S>
void setSignature(Arena& a, S& sig, const Signature& in, PointForm rForm) {
  // The body type differs by curve, but each has rSig and sSig, so one generic lambda serves the
  // four ECDSA alternatives. The member is taken by reference so that the new body lands in sig.
  auto ecdsa = [&](auto*& body, OSUINT32 choice) {
    body = make<Pointee<std::remove_reference_t<decltype(body)>>>(a);
    sig.t = choice;
    if (rForm == PointForm::XOnly) {
      setXOnly(a, body->rSig, in.r);
    } else {
      // in.r is just the x coordinate. The compressed and uncompressed forms also need y, which
      // only in.rPoint can supply, as an uncompressed point.
      if (in.rPoint.empty()) throw Error("signature without its R point");
      setPoint(a, body->rSig, in.rPoint, rForm);
    }
    setFixed(body->sSig, in.s);
  };
  switch (in.curve) {
    case Curve::NistP256: ecdsa(sig.u.ecdsaNistP256Signature, kSigP256); return;
    case Curve::BrainpoolP256r1: ecdsa(sig.u.ecdsaBrainpoolP256r1Signature, kSigBrainpool256); return;
    case Curve::BrainpoolP384r1: ecdsa(sig.u.ecdsaBrainpoolP384r1Signature, kSigBrainpool384); return;
    case Curve::NistP384: ecdsa(sig.u.ecdsaNistP384Signature, kSigP384); return;
    case Curve::Sm2:
      // An SM2 signature holds r as a plain octet string and not as a curve point, so rForm has no
      // effect here.
      sig.t = kSigSm2;
      sig.u.sm2Signature = make<Pointee<decltype(sig.u.sm2Signature)>>(a);
      setFixed(sig.u.sm2Signature->rSig, in.r);
      setFixed(sig.u.sm2Signature->sSig, in.s);
      return;
  }
}

// Rewrites R of the four ECDSA alternatives as x-only, in place, and leaves s alone. SM2 reaches
// the default branch since its r has no point form to normalise, and a choice with a null body is
// left as it is.
template <class S>
void canonicalSignature(Arena& a, S& sig) {
  switch (sig.t) {
    case kSigP256: if (sig.u.ecdsaNistP256Signature) xOnlyPoint(a, sig.u.ecdsaNistP256Signature->rSig); break;
    case kSigBrainpool256: if (sig.u.ecdsaBrainpoolP256r1Signature) xOnlyPoint(a, sig.u.ecdsaBrainpoolP256r1Signature->rSig); break;
    case kSigBrainpool384: if (sig.u.ecdsaBrainpoolP384r1Signature) xOnlyPoint(a, sig.u.ecdsaBrainpoolP384r1Signature->rSig); break;
    case kSigP384: if (sig.u.ecdsaNistP384Signature) xOnlyPoint(a, sig.u.ecdsaNistP384Signature->rSig); break;
    default: break;
  }
}

// r, s of an encoded signature value (r as x of R).
template <class S>
Signature readSignature(const S& sig) {
  // The form of R is not kept and rPoint is not filled. An ECDSA result can therefore go back
  // through setSignature only as XOnly; another form throws for want of the R point.
  Signature out;
  auto ecdsa = [&](const auto* body, Curve c) {
    if (!body) throw Error("signature without value");
    out.curve = c;
    const auto& r = body->rSig;
    if (r.t == kPointXOnly && r.u.x_only) out.r = octets(*r.u.x_only);
    else if (r.t == kPointCompressedY0 && r.u.compressed_y_0) out.r = octets(*r.u.compressed_y_0);
    else if (r.t == kPointCompressedY1 && r.u.compressed_y_1) out.r = octets(*r.u.compressed_y_1);
    else if (r.t == kPointUncompressed && uncompressedAlt(r)) out.r = octets(uncompressedAlt(r)->x);
    else throw Error("signature R point of no usable form");
    out.s = octets(body->sSig);
  };
  switch (sig.t) {
    case kSigP256: ecdsa(sig.u.ecdsaNistP256Signature, Curve::NistP256); break;
    case kSigBrainpool256: ecdsa(sig.u.ecdsaBrainpoolP256r1Signature, Curve::BrainpoolP256r1); break;
    case kSigBrainpool384: ecdsa(sig.u.ecdsaBrainpoolP384r1Signature, Curve::BrainpoolP384r1); break;
    case kSigP384: ecdsa(sig.u.ecdsaNistP384Signature, Curve::NistP384); break;
    case kSigSm2:
      if (!sig.u.sm2Signature) throw Error("signature without value");
      out.curve = Curve::Sm2;
      out.r = octets(sig.u.sm2Signature->rSig);
      out.s = octets(sig.u.sm2Signature->sSig);
      break;
    default: throw Error("unknown signature choice " + std::to_string(sig.t));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Certificates

template <class I>
void setIssuer(I& issuer, Arena& a, const CertPtr& by, Hash selfHash) {
  // No issuing certificate means self-signed: the field then names just the hash algorithm, and
  // this is the only case in which selfHash is used. Otherwise the hash is the one recorded in the
  // issuer, by->hashAlg.
  if (!by) {
    issuer.t = kIssuerSelf;
    issuer.u.self = hashAlgorithm(selfHash);
    return;
  }
  using H8 = Pointee<decltype(issuer.u.sha256AndDigest)>;
  // One allocation serves all three digest alternatives, which works because they share the
  // HashedId8 type. The switch then decides which member and choice number receive it.
  H8* id = make<H8>(a);
  setFixed(*id, by->hashedId8());
  switch (by->hashAlg) {
    case Hash::Sha256: issuer.t = kIssuerSha256; issuer.u.sha256AndDigest = id; break;
    case Hash::Sha384: issuer.t = kIssuerSha384; issuer.u.sha384AndDigest = id; break;
    case Hash::Sm3: issuer.t = kIssuerSm3; issuer.u.sm3AndDigest = id; break;
  }
}

// Plain description of a to-be-signed certificate, independent of the module set; fillTbs turns it
// into either one. For the optional lists, unset and empty differ: an unset app leaves the field
// out, while an empty vector marks it present with zero entries.
struct TbsInput {
  CertId id;
  // Has to be set by the caller: fillTbs passes it to setFixed, which rejects the empty default.
  Bytes craca;
  std::uint16_t crlSeries = 0;
  Time32 start = 0;
  Duration duration;
  std::optional<Region> region;
  std::optional<std::uint8_t> assurance;
  std::optional<std::vector<PsidSsp>> app;
  std::optional<std::vector<GroupPermissions>> issue, request;
  bool rollover = false;
  std::optional<Key> encKey;
  SymmAlg encAlg = SymmAlg::Aes128Ccm;
  bool implicit = false;
  // Read only for explicit certificates. With implicit set, keyPoint is written as a bare point
  // with no curve choice.
  Curve keyCurve = Curve::NistP256;
  Bytes keyPoint;  // uncompressed: verification key or reconstruction value
  // Applies to the encryption key as well as to keyPoint.
  PointForm form = PointForm::Compressed;
};

template <class X>
auto& psidOf(X& x) {
  if constexpr (requires { x.psid; })
    return x.psid;
  else
    return x.aid;
}

// Every kind other than Opaque is written as a bitmap, so a new Ssp kind would need its own branch
// here.
template <class S>
void setSsp(Arena& a, S& ssp, const Ssp& in) {
  if (in.kind == Ssp::Opaque) {
    ssp.t = kSspOpaque;
    ssp.u.opaque = make<Pointee<decltype(ssp.u.opaque)>>(a);
    *ssp.u.opaque = dyn(a, in.value);
  } else {
    ssp.t = kSspBitmap;
    ssp.u.bitmapSsp = make<Pointee<decltype(ssp.u.bitmapSsp)>>(a);
    *ssp.u.bitmapSsp = dyn(a, in.value);
  }
}

// The "all" form is complete with its choice number and has no body. The other two allocate one
// and copy their octets into the arena.
template <class R>
void setSspRange(Arena& a, R& r, const SspRange& in) {
  switch (in.kind) {
    case SspRange::All: r.t = kRangeAll; return;
    case SspRange::Opaque:
      r.t = kRangeOpaque;
      r.u.opaque = make<Pointee<decltype(r.u.opaque)>>(a);
      fillSeq(a, *r.u.opaque, in.opaque, [&](auto& e, const Bytes& b) { e = dyn(a, b); });
      return;
    case SspRange::Bitmap:
      r.t = kRangeBitmap;
      r.u.bitmapSspRange = make<Pointee<decltype(r.u.bitmapSspRange)>>(a);
      r.u.bitmapSspRange->sspValue = dyn(a, in.value);
      r.u.bitmapSspRange->sspBitmask = dyn(a, in.mask);
      return;
  }
}

// A missing psids list means all applications, while a present but empty one stays explicit with
// zero entries. An entry without a range leaves sspRangePresent unset.
template <class Seq>
void setGroups(Arena& a, Seq& seq, const std::vector<GroupPermissions>& groups) {
  fillSeq(a, seq, groups, [&](auto& g, const GroupPermissions& in) {
    if (in.psids) {
      g.subjectPermissions.t = kSubjectExplicit;
      g.subjectPermissions.u.explicit_ = make<Pointee<decltype(g.subjectPermissions.u.explicit_)>>(a);
      fillSeq(a, *g.subjectPermissions.u.explicit_, *in.psids, [&](auto& r, const PsidRange& pr) {
        psidOf(r) = pr.psid;
        if (pr.range) {
          r.m.sspRangePresent = 1;
          setSspRange(a, r.sspRange, *pr.range);
        }
      });
    } else {
      g.subjectPermissions.t = kSubjectAll;
    }
    g.minChainLength = in.minChainLength;
    g.chainLengthRange = in.chainLengthRange;
    // BIT STRING bits count from the most significant: app is bit 0 (0x80), enrol is bit 1 (0x40),
    // so both together give 0xC0. The length stays 8 even when neither is set.
    g.eeType.numbits = 8;
    g.eeType.data[0] = static_cast<OSOCTET>((in.app ? 0x80 : 0) | (in.enrol ? 0x40 : 0));
  });
}

// Picks the alternative from r.kind and reads only the members that belong to it. Rectangles
// arrive as pairs whose first corner is the north-west one and whose second is the south-east one;
// swapping them would not be noticed here.
template <class G>
void setRegion(Arena& a, G& g, const Region& r) {
  auto loc = [](auto& to, const TwoDLocation& from) {
    to.latitude = from.latitude;
    to.longitude = from.longitude;
  };
  switch (r.kind) {
    case Region::Circular:
      g.t = kRegionCircular;
      g.u.circularRegion = make<Pointee<decltype(g.u.circularRegion)>>(a);
      loc(g.u.circularRegion->center, r.center);
      g.u.circularRegion->radius = r.radius;
      return;
    case Region::Rectangular:
      g.t = kRegionRectangular;
      g.u.rectangularRegion = make<Pointee<decltype(g.u.rectangularRegion)>>(a);
      fillSeq(a, *g.u.rectangularRegion, r.rectangles, [&](auto& e, const auto& p) {
        loc(e.northWest, p.first);
        loc(e.southEast, p.second);
      });
      return;
    case Region::Polygonal:
      g.t = kRegionPolygonal;
      g.u.polygonalRegion = make<Pointee<decltype(g.u.polygonalRegion)>>(a);
      fillSeq(a, *g.u.polygonalRegion, r.polygon, [&](auto& e, const TwoDLocation& p) { loc(e, p); });
      return;
    case Region::Identified:
      g.t = kRegionIdentified;
      g.u.identifiedRegion = make<Pointee<decltype(g.u.identifiedRegion)>>(a);
      fillSeq(a, *g.u.identifiedRegion, r.countries, [&](auto& e, const Region::Country& c) {
        // A country without regions becomes the bare countryOnly choice. Only a non-empty list
        // produces the structure with country and regions.
        if (c.regions.empty()) {
          e.t = kCountryOnly;
          e.u.countryOnly = c.country;
        } else {
          e.t = kCountryAndRegions;
          e.u.countryAndRegions = make<Pointee<decltype(e.u.countryAndRegions)>>(a);
          e.u.countryAndRegions->countryOnly = c.country;
          fillSeq(a, e.u.countryAndRegions->regions, c.regions, [](auto& x, std::uint8_t v) { x = v; });
        }
      });
      return;
  }
}

template <class K>
void setVerificationKey(Arena& a, K& k, Curve c, const Bytes& point, PointForm form) {
  // Takes the union member by reference, so tag and body are set together for whichever curve is
  // chosen. The point goes through setPoint, so it must be uncompressed whatever the requested
  // form.
  auto put = [&](auto*& alt, OSUINT32 choice) {
    k.t = choice;
    alt = make<Pointee<std::remove_reference_t<decltype(alt)>>>(a);
    setPoint(a, *alt, point, form);
  };
  switch (c) {
    case Curve::NistP256: return put(k.u.ecdsaNistP256, kSigP256);
    case Curve::BrainpoolP256r1: return put(k.u.ecdsaBrainpoolP256r1, kSigBrainpool256);
    case Curve::BrainpoolP384r1: return put(k.u.ecdsaBrainpoolP384r1, kSigBrainpool384);
    case Curve::NistP384: return put(k.u.ecdsaNistP384, kSigP384);
    case Curve::Sm2: return put(k.u.ecsigSm2, kSigSm2);
  }
}

template <class E>
void setEncryptionKey(Arena& a, E& e, const Key& key, SymmAlg alg, PointForm form) {
  // The algorithm is independent of the curve below: a P-256 key can be marked for SM4 and an SM2
  // key for AES, as the caller asks.
  e.supportedSymmAlg = alg == SymmAlg::Aes128Ccm ? 0 : 1;
  auto& pk = e.publicKey;
  // Taken uncompressed because setPoint needs both coordinates; form alone decides what is
  // written.
  Bytes point = key.publicKey(PointForm::Uncompressed);
  auto put = [&](auto*& alt, OSUINT32 choice) {
    pk.t = choice;
    alt = make<Pointee<std::remove_reference_t<decltype(alt)>>>(a);
    setPoint(a, *alt, point, form);
  };
  switch (key.curve()) {
    case Curve::NistP256: return put(pk.u.eciesNistP256, kEncKeyP256);
    case Curve::BrainpoolP256r1: return put(pk.u.eciesBrainpoolP256r1, kEncKeyBrainpool256);
    case Curve::Sm2: return put(pk.u.ecencSm2, kEncKeySm2);
    default: throw Error(std::string("no encryption key on ") + curveName(key.curve()));
  }
}

// Compresses the one point that the choice selects. A null body or an unknown choice is left
// alone.
template <class E>
void compressEncryptionKey(Arena& a, E& e) {
  auto& pk = e.publicKey;
  if (pk.t == kEncKeyP256 && pk.u.eciesNistP256) compressPoint(a, *pk.u.eciesNistP256);
  if (pk.t == kEncKeyBrainpool256 && pk.u.eciesBrainpoolP256r1) compressPoint(a, *pk.u.eciesBrainpoolP256r1);
  if (pk.t == kEncKeySm2 && pk.u.ecencSm2) compressPoint(a, *pk.u.ecencSm2);
}

// Writes presence bits only for optional parts that are set, so t must arrive zeroed; a value
// reused from an earlier certificate would keep its old optional fields.
template <class Tbs>
void fillTbs(Arena& a, Tbs& t, const TbsInput& in) {
  switch (in.id.kind) {
    case CertId::None: t.id.t = kIdNone; break;
    case CertId::Name:
      t.id.t = kIdName;
      t.id.u.name = make<Pointee<decltype(t.id.u.name)>>(a);
      *t.id.u.name = a.text(in.id.name);
      break;
    case CertId::BinaryId:
      t.id.t = kIdBinary;
      t.id.u.binaryId = make<Pointee<decltype(t.id.u.binaryId)>>(a);
      *t.id.u.binaryId = dyn(a, in.id.binaryId);
      break;
    case CertId::Linkage:
      t.id.t = kIdLinkage;
      t.id.u.linkageData = make<Pointee<decltype(t.id.u.linkageData)>>(a);
      t.id.u.linkageData->iCert = in.id.iCert;
      setFixed(t.id.u.linkageData->linkage_value, in.id.linkageValue);
      break;
  }
  setFixed(t.cracaId, in.craca);
  t.crlSeries = in.crlSeries;
  t.validityPeriod.start = in.start;
  auto& d = t.validityPeriod.duration;
  // The unit is written straight out as the CHOICE number, so the enumerators of Duration must
  // carry the 1-based module numbers. The switch then stores the value in the member that belongs
  // to that number.
  d.t = in.duration.unit;
  switch (in.duration.unit) {
    case Duration::Microseconds: d.u.microseconds = in.duration.value; break;
    case Duration::Milliseconds: d.u.milliseconds = in.duration.value; break;
    case Duration::Seconds: d.u.seconds = in.duration.value; break;
    case Duration::Minutes: d.u.minutes = in.duration.value; break;
    case Duration::Hours: d.u.hours = in.duration.value; break;
    case Duration::SixtyHours: d.u.sixtyHours = in.duration.value; break;
    case Duration::Years: d.u.years = in.duration.value; break;
  }
  if (in.region) {
    t.m.regionPresent = 1;
    setRegion(a, t.region, *in.region);
  }
  if (in.assurance) {
    t.m.assuranceLevelPresent = 1;
    // The assurance level is an octet string of one octet, hence the single-element Bytes.
    setFixed(t.assuranceLevel, Bytes{*in.assurance});
  }
  if (in.app) {
    t.m.appPermissionsPresent = 1;
    fillSeq(a, t.appPermissions, *in.app, [&](auto& e, const PsidSsp& p) {
      psidOf(e) = p.psid;
      if (p.ssp) {
        e.m.sspPresent = 1;
        setSsp(a, e.ssp, *p.ssp);
      }
    });
  }
  if (in.issue) {
    t.m.certIssuePermissionsPresent = 1;
    setGroups(a, t.certIssuePermissions, *in.issue);
  }
  if (in.request) {
    t.m.certRequestPermissionsPresent = 1;
    setGroups(a, t.certRequestPermissions, *in.request);
  }
  // This field has no value to fill, its presence is the whole information, so the flag is copied
  // directly.
  t.m.canRequestRolloverPresent = in.rollover;
  if (in.encKey) {
    t.m.encryptionKeyPresent = 1;
    setEncryptionKey(a, t.encryptionKey, *in.encKey, in.encAlg, in.form);
  }
  // An implicit certificate carries a reconstruction value, from which the public key is derived,
  // in place of the key itself. keyPoint holds whichever of the two applies.
  if (in.implicit) {
    t.verifyKeyIndicator.t = kKeyIndicatorReconstruction;
    t.verifyKeyIndicator.u.reconstructionValue = make<Pointee<decltype(t.verifyKeyIndicator.u.reconstructionValue)>>(a);
    setPoint(a, *t.verifyKeyIndicator.u.reconstructionValue, in.keyPoint, in.form);
  } else {
    t.verifyKeyIndicator.t = kKeyIndicatorKey;
    t.verifyKeyIndicator.u.verificationKey = make<Pointee<decltype(t.verifyKeyIndicator.u.verificationKey)>>(a);
    setVerificationKey(a, *t.verifyKeyIndicator.u.verificationKey, in.keyCurve, in.keyPoint, in.form);
  }
}

// Every key and reconstruction value of a to-be-signed certificate compressed.
template <class Tbs>
void canonicalTbs(Arena& a, Tbs& t) {
  // Works in place, so it has to run before the encoding that is meant to be canonical. Points
  // that are already compressed or x-only pass through unchanged, which makes a second run
  // harmless.
  auto& vki = t.verifyKeyIndicator;
  if (vki.t == kKeyIndicatorKey && vki.u.verificationKey) {
    auto& k = *vki.u.verificationKey;
    switch (k.t) {
      case kSigP256: if (k.u.ecdsaNistP256) compressPoint(a, *k.u.ecdsaNistP256); break;
      case kSigBrainpool256: if (k.u.ecdsaBrainpoolP256r1) compressPoint(a, *k.u.ecdsaBrainpoolP256r1); break;
      case kSigBrainpool384: if (k.u.ecdsaBrainpoolP384r1) compressPoint(a, *k.u.ecdsaBrainpoolP384r1); break;
      case kSigP384: if (k.u.ecdsaNistP384) compressPoint(a, *k.u.ecdsaNistP384); break;
      case kSigSm2: if (k.u.ecsigSm2) compressPoint(a, *k.u.ecsigSm2); break;
      default: break;
    }
  } else if (vki.t == kKeyIndicatorReconstruction && vki.u.reconstructionValue) {
    compressPoint(a, *vki.u.reconstructionValue);
  }
  if (t.m.encryptionKeyPresent) compressEncryptionKey(a, t.encryptionKey);
}

// Compresses the keys and turns R into x-only. A certificate without a signature, as implicit ones
// are, has only its to-be-signed part changed.
template <class C>
void canonicalCert(Arena& a, C& c) {
  canonicalTbs(a, c.toBeSigned);
  if (c.m.signaturePresent) canonicalSignature(a, c.signature);
}

}  // namespace testpki::emit

#endif  // V2X_TESTPKI_EMIT_HPP
