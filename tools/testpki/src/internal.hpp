// Shared pieces of the test PKI's sources: OpenSSL handles, scalars, point helpers.
#ifndef V2X_TESTPKI_INTERNAL_HPP
#define V2X_TESTPKI_INTERNAL_HPP

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "testpki/testpki.hpp"

namespace testpki {

using asn1rt::types::ASN1TDynOctStr;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct GroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Group = std::unique_ptr<EC_GROUP, GroupFree>;

[[noreturn]] void fail(const std::string& what);  // adds OpenSSL's error text
inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

Group newGroup(Curve c);
Bn newBn();
BnCtx newBnCtx();
Bn bnFrom(const Bytes& b);
Bytes bnBytes(const BIGNUM* b, std::size_t width);
Bn order(const EC_GROUP* g);

// A scalar in [1, n-1] drawn from SHA-512 of the label and material (deterministic).
Bytes deriveScalar(Curve c, std::string_view label, const Bytes& material);
Bytes randomBytes(std::size_t n);

Point pointFrom(const EC_GROUP* g, const Bytes& sec1);
Bytes pointBytes(const EC_GROUP* g, const EC_POINT* p, PointForm form);
// a*G + b*P (either term may be left out with a null scalar / point).
Point mulAdd(const EC_GROUP* g, const BIGNUM* a, const EC_POINT* p, const BIGNUM* b);

// Copy-on-write of a builder's spec: builders copied from one another share it until one changes.
template <class S>
S& cow(std::shared_ptr<S>& p) {
  if (p.use_count() > 1) p = std::make_shared<S>(*p);
  return *p;
}

struct KeyAccess {
  static const EC_KEY* ec(const Key& k);
  static Key make(Curve c, const BIGNUM* d, const EC_POINT* pub);  // d may be null
};

// SEC 1 uncompressed point -> x, y and back to the wire forms without curve arithmetic.
Bytes xOf(const Bytes& uncompressed);
Bytes yOf(const Bytes& uncompressed);

}  // namespace testpki

#endif  // V2X_TESTPKI_INTERNAL_HPP
