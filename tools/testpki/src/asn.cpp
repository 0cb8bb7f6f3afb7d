// Values in a runtime heap, the OER codec calls, and the digest of any encoded certificate.
#include <cstring>

#include "emit.hpp"

namespace testpki {

// Keeps runtime values on a heap owned by an ASN.1 context, converts them to and from OER, and
// computes certificate digests. What alloc, copy and text hand out belongs to the arena's context,
// so values built from it must be encoded while the arena still exists. The certificate functions
// at the end share one path: decode the octets, change the value in place, encode it again. The
// digest is taken over the canonical form, with the hash algorithm read from the certificate
// itself.
Arena::Arena() : ctx_(new ASN1Context) {}

void* Arena::alloc(std::size_t n) {
  void* p = rtxMemHeapAllocZ(ctx_.get(), n);
  if (!p) throw Error("out of memory");
  return p;
}

const OSOCTET* Arena::copy(const Bytes& b) {
  // Null stands for empty input here, not for failure; running out of memory throws in alloc.
  if (b.empty()) return nullptr;
  auto* p = static_cast<OSOCTET*>(alloc(b.size()));
  std::memcpy(p, b.data(), b.size());
  return p;
}

const char* Arena::text(std::string_view s) {
  // The extra byte is the terminator; it is already zero because alloc returns zeroed memory.
  auto* p = static_cast<char*>(alloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

Bytes encodeOer(const asn1rt::TypeDesc& d, const void* value) {
  OSRTCtxtPtr ctx(new ASN1Context);
  // The buffer starts at 4096 bytes and grows fourfold after each overflow. A size of 2^26 still
  // passes the limit below, so the last attempt uses 2^28 bytes.
  for (std::size_t size = 4096;; size *= 4) {
    Bytes out(size);
    std::size_t len = 0;
    int rc = asn1rt::oerEncode(ctx.get(), d, value, out.data(), out.size(), &len);
    if (rc == 0) {
      out.resize(len);
      return out;
    }
    if (rc != RTERR_BUFOVFLW || size > (std::size_t{1} << 26))
      throw Error(std::string("encoding ") + d.name + " failed: " + ctx->errorText());
    // Clears the recorded overflow, so that the next attempt starts without it.
    ctx->resetError();
  }
}

void decodeOer(Arena& arena, const asn1rt::TypeDesc& d, const Bytes& oer, void* value) {
  int rc = asn1rt::oerDecode(arena.ctx(), d, oer.data(), oer.size(), value);
  if (rc != 0) {
    // The message is copied before the reset clears it; the reset leaves the caller's arena usable
    // after the throw.
    std::string text = arena.ctx()->errorText();
    arena.ctx()->resetError();
    throw Error(std::string("decoding ") + d.name + " failed: " + text);
  }
}

std::uint64_t Duration::toSeconds() const {
  // The division drops fractions, so 1999 milliseconds give 1 second. The ull factors make the
  // products 64 bits wide.
  switch (unit) {
    case Microseconds: return value / 1000000u;
    case Milliseconds: return value / 1000u;
    case Seconds: return value;
    case Minutes: return value * 60ull;
    case Hours: return value * 3600ull;
    case SixtyHours: return value * 216000ull;
    // 31556952 seconds are 365.2425 days, so whole years do not end at the same time of day they
    // began.
    case Years: return value * 31556952ull;
  }
  throw Error("unknown duration unit");
}

// An implicit certificate holds no verification key to choose by, so its issuer field decides; an
// explicit one follows the curve of its key.
static Hash certificateHashAlg(const v2xasn::ASN1T_CertificateBase& c) {
  if (c.type == v2xasn::CertificateType::implicit) {
    switch (c.issuer.t) {
      case emit::kIssuerSha256: return Hash::Sha256;
      case emit::kIssuerSha384: return Hash::Sha384;
      case emit::kIssuerSm3: return Hash::Sm3;
      case emit::kIssuerSelf: return emit::hashFromAlgorithm(c.issuer.u.self);
      default: throw Error("unknown issuer choice");
    }
  }
  const auto& vki = c.toBeSigned.verifyKeyIndicator;
  if (vki.t != emit::kKeyIndicatorKey || !vki.u.verificationKey) throw Error("explicit certificate without key");
  switch (vki.u.verificationKey->t) {
    case emit::kSigP256:
    case emit::kSigBrainpool256: return Hash::Sha256;
    case emit::kSigBrainpool384:
    case emit::kSigP384: return Hash::Sha384;
    case emit::kSigSm2: return Hash::Sm3;
    default: throw Error("unknown verification key choice");
  }
}

Bytes canonicalCertificate(const Bytes& certOer) {
  Decoded<v2xasn::ASN1T_CertificateBase> c(certOer);
  emit::canonicalCert(c.arena(), *c);
  return encode(*c);
}

Bytes withIssuerHash(const Bytes& certOer, Hash h) {
  Decoded<v2xasn::ASN1T_CertificateBase> c(certOer);
  auto& issuer = c->issuer;
  // A self-signed certificate holds no issuer digest, only the name of an algorithm.
  if (issuer.t == emit::kIssuerSelf) {
    issuer.u.self = emit::hashAlgorithm(h);
    return encode(*c);
  }
  // The digest choices share their HashedId8 type.
  auto* digest = issuer.t == emit::kIssuerSha256   ? issuer.u.sha256AndDigest
                 : issuer.t == emit::kIssuerSha384 ? issuer.u.sha384AndDigest
                                                   : issuer.u.sm3AndDigest;
  // Only the choice changes: the digest octets are kept and not computed anew under h, and the
  // signature stays as it was.
  switch (h) {
    case Hash::Sha256: issuer.t = emit::kIssuerSha256; issuer.u.sha256AndDigest = digest; break;
    case Hash::Sha384: issuer.t = emit::kIssuerSha384; issuer.u.sha384AndDigest = digest; break;
    case Hash::Sm3: issuer.t = emit::kIssuerSm3; issuer.u.sm3AndDigest = digest; break;
  }
  return encode(*c);
}

Bytes certificateHash(const Bytes& certOer) {
  Decoded<v2xasn::ASN1T_CertificateBase> c(certOer);
  // Normalising first gives encodings that differ only in what canonicalCert evens out the same
  // digest.
  emit::canonicalCert(c.arena(), *c);
  return digest(certificateHashAlg(*c), encode(*c));
}

}  // namespace testpki
