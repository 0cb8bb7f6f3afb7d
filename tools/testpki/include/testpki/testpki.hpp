// Test PKI: certificates, signed messages and keys made outside the security library, for its
// tests. Every signature is made and checked with OpenSSL (EC/BN/EVP calls) and every structure
// is encoded by the project's generated OER codec; nothing here calls the library's crypto layer
// or its V2X base, so a test that compares the library's results with these is a real check.
//
// Conventions (the standards' rules, written down once so tests check against them):
//
//  * Hash of a curve: SHA-256 for NIST P-256 and brainpoolP256r1, SHA-384 for NIST P-384 and
//    brainpoolP384r1, SM3 for SM2.
//  * Canonical form of a certificate (IEEE 1609.2): every public key and reconstruction value
//    compressed (compressed-y-0/1), the signature's R point x-only. A certificate's digest is
//    taken over the OER of its canonical form, whatever forms it was sent in.
//  * Digest algorithm of a certificate: an explicit certificate uses the hash of its own
//    verification key's curve; an implicit one the algorithm of its issuer identifier.
//  * HashedId8 / HashedId3 / HashedId10: the last 8 / 3 / 10 octets of that digest.
//  * Issuer identifier: self (with the hash of the certificate's own curve) for a self-signed
//    certificate, otherwise sha256AndDigest / sha384AndDigest / sm3AndDigest after the issuer
//    certificate's digest algorithm, carrying the issuer's HashedId8.
//  * ECDSA (NIST and Brainpool curves) signs the digest H(H(data) || S), H the hash of the signing
//    key's curve; S is the digest of the signer's certificate, or H("") when there is none
//    (self-signed certificates, "self" signers). ECDSA signs that digest as it is.
//  * SM2 signs the data itself (SM3 inside SM2) with the signer certificate's digest (32 octets)
//    as distinguishing identifier, or the default identifier "1234567812345678" when there is no
//    signer certificate. OpenSSL's own default identifier is empty, so it is always set.
//  * The data a certificate's signature covers is the OER of its canonical ToBeSignedCertificate;
//    the data of a signed message is the OER of its ToBeSignedData as sent.
//  * Implicit certificates (SEC 4 / ECQV, IEEE 1609.2 hash input): certU = H(tbs) || H(issuer
//    certificate), H the issuer's hash; e = the leftmost floor(log2 n) bits of H(certU); the
//    CA picks k, sends P_U = R_U + k*G as reconstruction value and r = e*k + d_CA mod n as private
//    reconstruction data; the requester's key is d_U = e*k_U + r, Q_U = e*P_U + Q_CA.
//  * Time32: seconds since 2004-01-01 00:00:00 UTC; Time64: microseconds since then. The "now"
//    helpers count no leap seconds; default validity periods start a day early, so the library's
//    leap-second setting never matters to them.
//  * Determinism: keys come from a seed when asked (Key::fromSeed, CertBuilder::seed), nonces
//    (ECDSA k, SM2 k, the CA's k of implicit certificates) from the key and the message, so the
//    same seeds and times give byte-identical fixtures.
//
// Typical use:
//   auto root = testpki::CertBuilder::root(testpki::Curve::NistP256).build();
//   auto ca = testpki::CertBuilder::ca(root).build();
//   auto ee = testpki::CertBuilder::endEntity(ca).appPermissions({{0x20}}).build();
//   auto spdu = testpki::SignedDataBuilder(ee).payload(testpki::bytes("hello")).build();
//   auto enc = testpki::EncryptedDataBuilder().to(testpki::Recipient::certificate(ee)).build();
//   auto crl = testpki::CrlBuilder(testpki::CertBuilder::crlSigner(root).build()).revoke(ee).build();
#ifndef V2X_TESTPKI_TESTPKI_HPP
#define V2X_TESTPKI_TESTPKI_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "asn1rt/asn1rt.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xasn/ydt3957.h"

namespace testpki {

using Bytes = std::vector<std::uint8_t>;
using Time32 = std::uint32_t;
using Time64 = std::uint64_t;

// Every failure (bad argument, OpenSSL or codec error) is this exception.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Curve { NistP256, NistP384, BrainpoolP256r1, BrainpoolP384r1, Sm2 };
enum class Hash { Sha256, Sha384, Sm3 };
enum class Standard { Ieee, Ydt };  // module set: IEEE 1609.2 (v2xasn) or YD/T 3957 (v2xasn_ydt3957)
enum class PointForm { XOnly, Compressed, Uncompressed };
enum class SymmAlg { Aes128Ccm, Sm4Ccm };

inline constexpr char kSm2DefaultId[] = "1234567812345678";
inline constexpr std::uint64_t kIeeeCrlPsid = 256;  // IEEE 1609.2 CRL PSID (0x100)
inline constexpr std::uint64_t kYdtCrlAid = 3628;   // YD/T 3957 CrlAid

const char* curveName(Curve c);
Hash hashOf(Curve c);
std::size_t fieldBytes(Curve c);  // 32 or 48
std::size_t digestBytes(Hash h);

// ---------------------------------------------------------------------------------------------
// Bytes, time

Bytes bytes(std::string_view text);
std::string hex(const Bytes& b);  // lower case
Bytes unhex(std::string_view hex);
Bytes concat(const Bytes& a, const Bytes& b);

Time32 time32FromUnix(std::int64_t unixSeconds);
Time32 time32Now();
Time64 time64Now();

// ---------------------------------------------------------------------------------------------
// Hashing (OpenSSL EVP)

Bytes digest(Hash h, const Bytes& data);
Bytes hashedId8(const Bytes& digest);
Bytes hashedId3(const Bytes& digest);
Bytes hashedId10(const Bytes& digest);

// ---------------------------------------------------------------------------------------------
// Keys

class Key {
 public:
  static Key generate(Curve c);                          // random
  // d = (SHA-384("key " curve-name 00 seed "a") * 2^384 + SHA-384(... "b")) mod (n-1) + 1, with
  // curve-name as curveName() gives it; CertBuilder::seed(s) gives the key fromSeed(curve, s).
  static Key fromSeed(Curve c, std::string_view seed);
  static Key fromPrivate(Curve c, const Bytes& d);       // big-endian scalar, 0 < d < n
  static Key fromPublic(Curve c, const Bytes& point);    // SEC 1 compressed or uncompressed

  Curve curve() const;
  bool hasPrivate() const;
  Bytes privateKey() const;                                         // at the curve width
  Bytes publicKey(PointForm form = PointForm::Uncompressed) const;  // SEC 1; XOnly: x alone
  bool yOdd() const;
  std::string publicPem() const;   // SubjectPublicKeyInfo, for the openssl command line
  std::string privatePem() const;
  EVP_PKEY* evp() const;           // owned by the key
  bool samePublic(const Key& o) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> p_;
  explicit Key(std::shared_ptr<const Impl> p) : p_(std::move(p)) {}
  friend struct KeyAccess;
};

// ---------------------------------------------------------------------------------------------
// Signatures (OpenSSL)

struct Signature {
  Curve curve = Curve::NistP256;
  Bytes r;       // at the curve width
  Bytes s;
  Bytes rPoint;  // ECDSA: R = k*G, SEC 1 uncompressed; empty for SM2
  Bytes der() const;  // DER SEQUENCE { r, s }, what the openssl command line reads
};

// ECDSA on a ready digest (not hashed again); SM2 on a message with an identifier.
Signature ecdsaSignDigest(const Key& key, const Bytes& digest);
bool ecdsaVerifyDigest(const Key& key, const Bytes& digest, const Signature& sig);
Signature sm2Sign(const Key& key, const Bytes& message, const Bytes& id);
bool sm2Verify(const Key& key, const Bytes& message, const Bytes& id, const Signature& sig);

// The signing rule of both standards (see the conventions): signerHash empty = no signer
// certificate.
Bytes ecdsaSigningDigest(Hash h, const Bytes& data, const Bytes& signerHash);
Signature signData(const Key& key, const Bytes& data, const Bytes& signerHash);
bool verifyData(const Key& key, const Bytes& data, const Bytes& signerHash, const Signature& sig);

// SEC 4 hash-to-integer of the implicit-certificate input H(tbs) || H(issuer): e at the curve
// width.
Bytes implicitE(Curve c, const Bytes& tbsHash, const Bytes& issuerHash);
// e*P + Q on the curve (the implicit public key); points in SEC 1, result uncompressed.
Bytes implicitPublicKey(Curve c, const Bytes& e, const Bytes& reconstructionValue, const Bytes& issuerKey);

// ---------------------------------------------------------------------------------------------
// ASN.1 values

// Storage of built values (a runtime context heap).
class Arena {
 public:
  Arena();
  OSRTContext* ctx() const { return ctx_.get(); }
  void* alloc(std::size_t n);
  template <class T>
  T* make(std::size_t n = 1) {
    return static_cast<T*>(alloc(sizeof(T) * (n ? n : 1)));
  }
  const OSOCTET* copy(const Bytes& b);
  const char* text(std::string_view s);

 private:
  OSRTCtxtPtr ctx_;
};

Bytes encodeOer(const asn1rt::TypeDesc& d, const void* value);
void decodeOer(Arena& arena, const asn1rt::TypeDesc& d, const Bytes& oer, void* value);

template <class T>
Bytes encode(const T& value) {
  return encodeOer(asn1Desc(&value), &value);
}

// A value decoded in a heap of its own; throws Error when the octets do not decode.
template <class T>
class Decoded {
 public:
  explicit Decoded(const Bytes& oer) : value_(std::make_shared<T>()) {
    decodeOer(arena_, asn1Desc(value_.get()), oer, value_.get());
  }
  T& operator*() const { return *value_; }
  T* operator->() const { return value_.get(); }
  Arena& arena() { return arena_; }

 private:
  Arena arena_;
  std::shared_ptr<T> value_;
};

// Octets of a fixed or dynamic octet string value.
template <class O>
Bytes octets(const O& o) {
  return Bytes(o.data, o.data + o.numocts);
}

// ---------------------------------------------------------------------------------------------
// Certificate contents

struct Duration {
  enum Unit : std::uint8_t { Microseconds = 1, Milliseconds, Seconds, Minutes, Hours, SixtyHours, Years };
  Unit unit = Years;
  std::uint16_t value = 1;
  static Duration seconds(std::uint16_t v) { return {Seconds, v}; }
  static Duration minutes(std::uint16_t v) { return {Minutes, v}; }
  static Duration hours(std::uint16_t v) { return {Hours, v}; }
  static Duration years(std::uint16_t v) { return {Years, v}; }
  std::uint64_t toSeconds() const;  // years of 31556952 s, as IEEE 1609.2 counts them
};

struct Ssp {
  enum Kind { Opaque, Bitmap } kind = Opaque;
  Bytes value;
  static Ssp opaque(Bytes v) { return {Opaque, std::move(v)}; }
  static Ssp bitmap(Bytes v) { return {Bitmap, std::move(v)}; }
};

struct PsidSsp {
  std::uint64_t psid = 0;
  std::optional<Ssp> ssp;
};

struct SspRange {
  enum Kind { All, Opaque, Bitmap } kind = All;
  std::vector<Bytes> opaque;
  Bytes value, mask;
  static SspRange all() { return {}; }
  static SspRange opaqueOf(std::vector<Bytes> v) { return {Opaque, std::move(v), {}, {}}; }
  static SspRange bitmap(Bytes value, Bytes mask) { return {Bitmap, {}, std::move(value), std::move(mask)}; }
};

struct PsidRange {
  std::uint64_t psid = 0;
  std::optional<SspRange> range;
};

// One PsidGroupPermissions (AidGroupPermissions in YD/T 3957).
struct GroupPermissions {
  std::optional<std::vector<PsidRange>> psids;  // nullopt: subjectPermissions all
  std::int64_t minChainLength = 1;
  std::int64_t chainLengthRange = 0;
  bool app = true;
  bool enrol = false;
  static GroupPermissions all(std::int64_t minChain = 1, std::int64_t range = 0) {
    return {std::nullopt, minChain, range, true, false};
  }
  static GroupPermissions only(std::vector<PsidRange> p, std::int64_t minChain = 1, std::int64_t range = 0) {
    return {std::move(p), minChain, range, true, false};
  }
};

struct TwoDLocation {
  std::int32_t latitude = 0;   // 1/10 micro degree
  std::int32_t longitude = 0;
};

struct Region {
  enum Kind { Circular, Rectangular, Polygonal, Identified } kind = Identified;
  TwoDLocation center;
  std::uint16_t radius = 0;                                      // metres
  std::vector<std::pair<TwoDLocation, TwoDLocation>> rectangles; // north-west, south-east
  std::vector<TwoDLocation> polygon;
  struct Country {
    std::uint16_t country = 0;
    std::vector<std::uint8_t> regions;  // empty: countryOnly
  };
  std::vector<Country> countries;

  static Region circle(TwoDLocation c, std::uint16_t radiusMetres);
  static Region rectangle(TwoDLocation northWest, TwoDLocation southEast);
  static Region polygonOf(std::vector<TwoDLocation> points);
  static Region country(std::uint16_t unCountryId, std::vector<std::uint8_t> regions = {});
};

struct CertId {
  enum Kind { None, Name, BinaryId, Linkage } kind = None;
  std::string name;
  Bytes binaryId;
  std::uint16_t iCert = 0;
  Bytes linkageValue;  // 9 octets
  static CertId none() { return {}; }
  static CertId named(std::string n) { return {Name, std::move(n), {}, 0, {}}; }
  static CertId binary(Bytes b) { return {BinaryId, {}, std::move(b), 0, {}}; }
  static CertId linkage(std::uint16_t i, Bytes lv) { return {Linkage, {}, {}, i, std::move(lv)}; }
};

// ---------------------------------------------------------------------------------------------
// Certificates

// What a CA hands back to a requester that sent its own public key R (butterfly and implicit
// requests), plus the CA's private side of it.
struct ImplicitData {
  Bytes requestPoint;         // R_U, SEC 1 compressed
  Bytes caNonce;              // k
  Bytes reconstructionValue;  // P_U = R_U + k*G, SEC 1 compressed (as in the certificate)
  Bytes e;                    // leftmost floor(log2 n) bits of H(H(tbs) || H(issuer))
  Bytes reconPrivate;         // r = e*k + d_CA mod n
};

class Cert {
 public:
  Standard standard = Standard::Ieee;
  bool implicit = false;
  Curve curve = Curve::NistP256;  // curve of the (reconstructed) verification key
  Hash hashAlg = Hash::Sha256;    // algorithm of this certificate's digest
  Bytes oer;                      // as built (forms as asked)
  Bytes canonicalOer;
  Bytes tbsOer;                   // ToBeSignedCertificate as built
  Bytes canonicalTbsOer;          // what the signature covers
  Bytes hash;                     // digest of canonicalOer
  Key key;                        // verification key; private when known (implicit: d_U)
  std::optional<Key> encryptionKey;
  std::shared_ptr<const Cert> issuer;  // null when self-signed
  std::optional<Signature> signature;  // explicit certificates
  std::optional<ImplicitData> implicitData;
  Bytes keyOffset;  // explicit from a request: c with key = R + c*G (the CA's privateKeyInfo)
  Time32 start = 0;
  Time32 end = 0;

  Bytes hashedId8() const { return testpki::hashedId8(hash); }
  Bytes hashedId3() const { return testpki::hashedId3(hash); }
  Bytes hashedId10() const { return testpki::hashedId10(hash); }
  bool selfSigned() const { return !issuer; }
  // This certificate, its issuer, ... up to the root.
  std::vector<std::shared_ptr<const Cert>> chain() const;

  explicit Cert(Key k) : key(std::move(k)) {}
};
using CertPtr = std::shared_ptr<const Cert>;

// Digest and HashedId8 of any encoded certificate by the conventions (decoded with the IEEE
// module, which reads YD/T 3957 certificates too, and canonicalised).
Bytes certificateHash(const Bytes& certOer);
Bytes canonicalCertificate(const Bytes& certOer);
// The certificate with its issuer identifier naming the algorithm h instead, the digest it carries
// kept (for a self-signed certificate: "self" with h). The issuer's signature does not cover the
// identifier, so the result still carries a valid signature.
Bytes withIssuerHash(const Bytes& certOer, Hash h);

class CertBuilder {
 public:
  // Roles with their defaults (all settable afterwards):
  //  root:        self-signed, name "root", certIssuePermissions all (chain 1, range 2),
  //               ten years from a day ago.
  //  ca:          name "ca", certIssuePermissions all (chain 1, range one below the issuer's),
  //               five years from the issuer's start.
  //  endEntity:   no name (id none), appPermissions PSID 0x20 (IEEE) / AID 111 (YD/T), one
  //               year from the issuer's start.
  //  pseudonym:   end entity of one week (hours 169), craca = issuer's HashedId3.
  //  application: end entity, name "app-ee".
  //  enrolment:   name "enrol-ee", certRequestPermissions all, no appPermissions.
  //  crlSigner:   name "crl", appPermissions CRL PSID (256 / YD/T 3628) with an opaque CrlSsp
  //               (version 1, isCraca, series 1).
  //  ra, aca:     name "ra" / "aca", appPermissions the security management AID 3627 with the
  //               opaque ScmsSsp of the role.
  // Keys are on the issuer's curve and random unless key() or seed() is given; the standard
  // is the issuer's.
  static CertBuilder root(Curve c = Curve::NistP256, Standard s = Standard::Ieee);
  static CertBuilder ca(CertPtr issuer);
  static CertBuilder endEntity(CertPtr issuer);
  static CertBuilder pseudonym(CertPtr issuer);
  static CertBuilder application(CertPtr issuer);
  static CertBuilder enrolment(CertPtr issuer);
  static CertBuilder crlSigner(CertPtr issuer);
  static CertBuilder ra(CertPtr issuer);
  static CertBuilder aca(CertPtr issuer);

  CertBuilder& seed(std::string s);   // key and nonces from this text
  CertBuilder& key(Key k);
  CertBuilder& curve(Curve c);
  // Certificate for a requester's public key R (or key pair): explicit gets R + c*G, implicit
  // gets the reconstruction value R + k*G. With R's private key the certificate's key is
  // private too.
  CertBuilder& fromRequest(Key requesterKey);
  CertBuilder& implicit(bool on = true);

  CertBuilder& id(CertId i);
  CertBuilder& name(std::string n) { return id(CertId::named(std::move(n))); }
  CertBuilder& craca(Bytes hashedId3);
  CertBuilder& crlSeries(std::uint16_t s);
  CertBuilder& validity(Time32 start, Duration d);
  CertBuilder& region(std::optional<Region> r);
  CertBuilder& assurance(std::optional<std::uint8_t> level);
  CertBuilder& appPermissions(std::optional<std::vector<PsidSsp>> p);
  CertBuilder& issuePermissions(std::optional<std::vector<GroupPermissions>> p);
  CertBuilder& requestPermissions(std::optional<std::vector<GroupPermissions>> p);
  CertBuilder& encryptionKey(std::optional<Key> k, std::optional<SymmAlg> alg = std::nullopt);
  CertBuilder& canRequestRollover(bool on = true);

  CertBuilder& keyForm(PointForm f);        // verification / encryption key on the wire
  CertBuilder& signatureForm(PointForm f);  // R of an ECDSA signature (default x-only)
  CertBuilder& signWith(Key k);             // another signing key (a wrong signature)
  CertBuilder& corruptSignature(bool on = true);
  // Last word on the to-be-signed value before it is signed (both the sent and the canonical
  // value are edited; the edit must not touch points).
  CertBuilder& editIeee(std::function<void(v2xasn::ASN1T_ToBeSignedCertificate&, Arena&)> f);
  CertBuilder& editYdt(std::function<void(v2xasn_ydt3957::ASN1T_ToBeSignedCertificate&, Arena&)> f);

  CertPtr build() const;

  struct Spec;

 private:
  explicit CertBuilder(std::shared_ptr<Spec> s) : s_(std::move(s)) {}
  std::shared_ptr<Spec> s_;  // copied on write, so builders can be reused as templates
  Spec& mut();
};

// ---------------------------------------------------------------------------------------------
// Signed data (IEEE 1609.2 Ieee1609Dot2Data / YD/T 3957 V2XSecData with signedData)

enum class SignerKind { Digest, Certificate, Self };

struct SignedMessage {
  Standard standard = Standard::Ieee;
  Bytes oer;         // the whole Ieee1609Dot2Data / V2XSecData
  Bytes tbsOer;      // ToBeSignedData, what the signature covers
  Bytes signerHash;  // empty for a self signer
  Signature signature;
};

class SignedDataBuilder {
 public:
  // Signed by the certificate's key (its private key must be known); signer kind certificate.
  explicit SignedDataBuilder(CertPtr signer);
  // Signer "self": signed by a key without certificate.
  static SignedDataBuilder self(Key key, Standard s = Standard::Ieee);

  SignedDataBuilder& signer(SignerKind k);
  SignedDataBuilder& chain(std::vector<CertPtr> certs);  // certificate signer with these certs
  SignedDataBuilder& psid(std::uint64_t p);               // default 0x20 (IEEE) / 111 (YD/T)
  SignedDataBuilder& payload(Bytes data);                 // unsecuredData inside (default "test")
  SignedDataBuilder& payloadData(Bytes innerOer);         // an encoded Ieee1609Dot2Data / V2XSecData
  SignedDataBuilder& externalData(Bytes data);            // no payload; extDataHash = H(data)
  SignedDataBuilder& generationTime(std::optional<Time64> t);  // default now
  SignedDataBuilder& expiryTime(std::optional<Time64> t);
  SignedDataBuilder& location(std::int32_t lat, std::int32_t lon, std::uint16_t elevation);
  SignedDataBuilder& signWith(Key k);
  SignedDataBuilder& signatureForm(PointForm f);
  SignedDataBuilder& corruptSignature(bool on = true);
  SignedDataBuilder& editIeee(std::function<void(v2xasn::ASN1T_ToBeSignedData&, Arena&)> f);
  SignedDataBuilder& editYdt(std::function<void(v2xasn_ydt3957::ASN1T_ToBeSignedData&, Arena&)> f);

  SignedMessage build() const;

  struct Spec;

 private:
  explicit SignedDataBuilder(std::shared_ptr<Spec> s) : s_(std::move(s)) {}
  std::shared_ptr<Spec> s_;
  Spec& mut();
};

// ---------------------------------------------------------------------------------------------
// Symmetric primitives and key wrapping (OpenSSL)

// One block of AES-128 (Aes128Ccm) or SM4 (Sm4Ccm) in ECB.
Bytes encryptBlock(SymmAlg alg, const Bytes& key, const Bytes& block);
// CCM with a 12-byte nonce and a 16-byte tag appended: AES-128-CCM through OpenSSL, SM4-CCM
// through ccmEncryptOverEcb (OpenSSL 3.0 has no SM4-CCM). Decryption gives nullopt on a bad tag.
Bytes ccmEncrypt(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad = {});
std::optional<Bytes> ccmDecrypt(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& in, const Bytes& aad = {});
// Our own CCM (RFC 3610, L = 3, M = 16) over OpenSSL's block function.
Bytes ccmEncryptOverEcb(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad = {});
std::optional<Bytes> ccmDecryptOverEcb(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& in,
                                       const Bytes& aad = {});

// KDF2 of IEEE 1363a / X9.63: H(secret || counter32 || param) for counter 1, 2, ...
Bytes kdf2(Hash h, const Bytes& secret, const Bytes& param, std::size_t len);

// Key wrap to a public key. NIST P-256 / brainpoolP256r1: the ECIES of IEEE 1609.2 (ECDH x,
// KDF2-SHA-256 with P1 giving K1 (|key|) and K2 (|P1|), C = key ^ K1, T = first 16 octets of
// HMAC-SHA-256(K2, C)). SM2: SM2 encryption (GB/T 32918.4) with V = C1, C = C2, T = C3 (32
// octets); P1 is not used. The ephemeral scalar is random unless given.
struct EciesResult {
  Bytes v;  // ephemeral public point, SEC 1 in the form asked
  Bytes c;
  Bytes t;
};
EciesResult eciesEncrypt(const Key& recipient, const Bytes& key, const Bytes& p1,
                         PointForm vForm = PointForm::Compressed, const std::optional<Bytes>& ephemeral = std::nullopt);
// Throws Error when the tag does not match; SM2 goes through OpenSSL's own SM2 decryption.
Bytes eciesDecrypt(const Key& recipient, const Bytes& v, const Bytes& c, const Bytes& t, const Bytes& p1);

// Linkage values (IEEE 1609.2.1; YD/T 3957 with SM3/SM4): ls(i+1) = first 16 octets of
// H(la_id || ls(i) || 0^14); plv = first 9 octets of E_ls(la_id || 00 00 00 j || 0^10) ^ that
// block; lv = plv1 ^ plv2, or plv1 alone with a single linkage authority (ls2 empty).
Bytes nextLinkageSeed(Hash h, const Bytes& laId, const Bytes& seed);
Bytes preLinkageValue(SymmAlg cipher, const Bytes& laId, const Bytes& seed, std::uint8_t j);
Bytes linkageValue(Hash h, SymmAlg cipher, const Bytes& la1, Bytes ls1, const Bytes& la2, Bytes ls2,
                   std::uint16_t iRev, std::uint16_t i, std::uint8_t j);

// Butterfly key expansion (IEEE 1609.2.1; SM4 instead of AES on SM2): f = (E(x+1)^(x+1) ||
// E(x+2)^(x+2) || E(x+3)^(x+3)) mod n with x = (0^32 or 1^32 for encryption keys) || i || j || 0^32.
Bytes butterflyExpansion(const Bytes& expansionKey, std::uint32_t i, std::uint32_t j, bool forCertificate, Curve c);
// Caterpillar + f: the cocoon key (private when the caterpillar's is known).
Key cocoonKey(const Key& caterpillar, const Bytes& f);

// ---------------------------------------------------------------------------------------------
// Unsecured data: an Ieee1609Dot2Data / V2XSecData with unsecuredData.
Bytes unsecuredData(Standard s, const Bytes& payload);

// ---------------------------------------------------------------------------------------------
// Encrypted data (Ieee1609Dot2Data / V2XSecData with encryptedData)

// One addressee. Recipient identifiers and P1 as the secure data service makes them:
//  PreSharedKey:  pskRecipInfo, HashedId8 of H(OER SymmetricEncryptionKey{data key}), H of the
//                 data algorithm (SHA-256 for AES-128-CCM, SM3 for SM4-CCM); the PSK is the data key.
//  SymmetricKey:  symmRecipInfo, HashedId8 of H(OER SymmetricEncryptionKey{kek}) under the kek's
//                 algorithm's hash; the data key CCM-encrypted under the kek with the message nonce.
//  Certificate:   certRecipInfo, the certificate's HashedId8, P1 = the certificate's digest.
//  SignedData:    signedDataRecipInfo, last 8 octets of the signed data's hash, P1 = that hash.
//  ResponseKey:   rekRecipInfo, HashedId8 of H(OER PublicEncryptionKey{sm4Ccm for SM2 keys,
//                 aes128Ccm otherwise; the key}) under the data algorithm's hash, P1 = H("").
struct Recipient {
  enum Kind { PreSharedKey, SymmetricKey, Certificate, SignedData, ResponseKey } kind = PreSharedKey;
  Bytes symmetricKey;  // the PSK or the key-encryption key
  SymmAlg keyAlg = SymmAlg::Aes128Ccm;
  CertPtr cert;
  std::optional<Key> key;  // the public (or, to decrypt, private) encryption key
  Bytes hash;              // signed-data hash
  PointForm form = PointForm::Compressed;  // of a response key in its identifier

  static Recipient preSharedKey(Bytes key);
  static Recipient symmetric(Bytes keyEncryptionKey, SymmAlg alg);
  static Recipient certificate(CertPtr c);  // its encryption key
  static Recipient signedData(Key k, Bytes signedDataHash);
  static Recipient responseKey(Key k, PointForm form = PointForm::Compressed);

  Bytes id(SymmAlg dataAlg) const;
  Bytes p1(SymmAlg dataAlg) const;
};

struct EncryptedMessage {
  Standard standard = Standard::Ieee;
  Bytes oer;
  Bytes dataKey;
  Bytes nonce;
  Bytes plaintext;
  Bytes ciphertext;  // with its tag
  std::vector<Bytes> recipientIds;
};

class EncryptedDataBuilder {
 public:
  explicit EncryptedDataBuilder(Standard s = Standard::Ieee);  // data algorithm AES (IEEE) / SM4 (YD/T)
  EncryptedDataBuilder& algorithm(SymmAlg a);
  EncryptedDataBuilder& dataKey(Bytes k);      // default from the seed
  EncryptedDataBuilder& nonce(Bytes n);        // default from the seed
  EncryptedDataBuilder& plaintext(Bytes p);    // default: unsecured data "test" of the standard
  EncryptedDataBuilder& to(Recipient r);       // recipients in this order
  EncryptedDataBuilder& ephemeralForm(PointForm f);
  EncryptedDataBuilder& seed(std::string s);   // data key, nonce, ephemeral keys; random without
  EncryptedDataBuilder& corruptTag(bool on = true);
  EncryptedDataBuilder& corruptCiphertext(bool on = true);
  EncryptedMessage build() const;

  struct Spec;

 private:
  std::shared_ptr<Spec> s_;
  Spec& mut();
};

// The plaintext of encrypted data for one recipient (privateKey for the public-key kinds).
// Throws Error when no recipient info matches or a tag fails.
Bytes decrypt(const Bytes& oer, Standard s, const Recipient& who, const std::optional<Key>& privateKey = std::nullopt);

// ---------------------------------------------------------------------------------------------
// CRLs (SecuredCrl: signed data of the CRL PSID/AID, no generation time, whose payload is
// unsecured data holding the OER CrlContents)

struct HashRevocation {
  Bytes id;  // HashedId10
  Time32 expiry = 0;
};

// An individual linkage revocation: two seeds (seed2 set) or one seed of a single linkage
// authority (YD/T 3957 singleSeeds; la2 unused then).
struct LinkageRevocation {
  std::uint8_t jmax = 20;
  Bytes la1{0, 1};
  Bytes la2{0, 2};
  std::uint16_t iMax = 0;
  Bytes seed1;
  Bytes seed2;
};

class CrlBuilder {
 public:
  // Defaults: series 1, crlCraca the signer's issuer (itself when self-signed), issued an hour
  // ago, next CRL in a week, full hash-id CRL with serial 1.
  explicit CrlBuilder(CertPtr signer);
  CrlBuilder& series(std::uint16_t s);
  CrlBuilder& craca(Bytes hashedId8);
  CrlBuilder& issueDate(Time32 t);
  CrlBuilder& nextCrl(Time32 t);
  CrlBuilder& priority(std::optional<std::uint8_t> p);
  CrlBuilder& delta(bool on = true);
  CrlBuilder& crlSerial(std::uint32_t s);
  CrlBuilder& revoke(const CertPtr& c);  // its HashedId10, expiry its end
  CrlBuilder& revokeHash(Bytes hashedId10, Time32 expiry);
  CrlBuilder& linkageBased(std::uint16_t iRev, std::uint8_t indexWithinI = 0);
  CrlBuilder& revokeLinkage(LinkageRevocation r);
  // typeSpecific an extension alternative that neither module set knows (the first tag past its
  // alternatives), whose encoding is these octets; the entries are left out.
  CrlBuilder& unknownKind(Bytes encoding);
  CrlBuilder& signWith(Key k);
  CrlBuilder& corruptSignature(bool on = true);

  Bytes contents() const;      // OER CrlContents
  SignedMessage build() const; // the secured CRL

  struct Spec;

 private:
  std::shared_ptr<Spec> s_;
  Spec& mut();
};

// YD/T 3957 CompositeCrlSpdu: V2XSecData unsecured { ScmsPdu { cert: compositeCrl { crl } } }.
Bytes compositeCrl(const std::vector<Bytes>& securedCrls);
// The CompositeCrl inside it alone (what the SCMS interface hands to the CRL entity).
Bytes compositeCrlContents(const std::vector<Bytes>& securedCrls);

// CrlSsp (opaque SSP of the CRL PSID/AID): version 1, the CRL signer is the CRACA itself
// (isCraca) or its issuer is (issuerIsCraca), and the series it may sign.
Bytes crlSsp(bool issuerIsCraca, const std::vector<std::uint16_t>& series);

// The SCMS roles of YD/T 3957 ScmsSsp, in the order of its alternatives.
enum class ScmsRole { Root, Ma, Pg, Ica, Eca, Cra, Dcm, Aca, La, Ra, Ee };
// ScmsSsp (opaque SSP of the security management AID 3627) naming the role: its SSP of version 1
// (an MA with no relevant AIDs, an LA with laId 0).
Bytes scmsSsp(ScmsRole role);

// ---------------------------------------------------------------------------------------------
// YD/T 3957 trust lists and SCMS responses

inline constexpr std::uint64_t kSecurityMgmtAid = 3627;

struct TrustList {
  Bytes oer;         // RootCtl / PkiCtl
  Bytes tbsOer;      // ToBeSignedRootCtl / ToBeSignedPkiCtl, what the signature covers
  Bytes signerHash;  // the signer certificate's digest
  Signature signature;
};

class TrustListBuilder {
 public:
  // TRCL: a RootCtl signed by the TRCLA (a self-issued certificate), listing root certificates.
  static TrustListBuilder rootCtl(CertPtr trcla);
  // TDCL: a PkiCtl signed by signer, listing groups of CA certificates.
  static TrustListBuilder pkiCtl(CertPtr signer);
  TrustListBuilder& series(std::uint16_t s);
  TrustListBuilder& issueDate(Time32 t);
  TrustListBuilder& next(Time32 t);
  TrustListBuilder& root(CertPtr c, std::optional<std::string> caListUrl = std::nullopt);
  TrustListBuilder& certificates(std::vector<CertPtr> certs, std::optional<std::string> crlUrl = std::nullopt,
                                 std::optional<std::string> maUrl = std::nullopt);
  TrustListBuilder& signWith(Key k);
  TrustListBuilder& corruptSignature(bool on = true);
  TrustList build() const;

  struct Spec;

 private:
  explicit TrustListBuilder(std::shared_ptr<Spec> s) : s_(std::move(s)) {}
  std::shared_ptr<Spec> s_;
  Spec& mut();
};

// CTL: CertificateChainSpdu, V2XSecData unsecured { ScmsPdu { cert: certificateChain { others } } }.
Bytes certificateChainSpdu(const std::vector<CertPtr>& certs);

// Plaintext of one ACA response: ScmsPdu { aca-ee: acaEeCertResponse { version 1,
// generationTime, certificate, privateKeyInfo } } (privateKeyInfo left out when empty).
Bytes acaCertResponse(const CertPtr& cert, const Bytes& privateKeyInfo, Time32 generationTime);

// Appends one record to a pseudonym batch as the station keeps it: the record's length (unsigned
// 32-bit, most significant byte first), then the record.
void appendBatchRecord(Bytes& batch, const Bytes& record);

// AcaResponse: the plaintext encrypted (SM4-CCM, rekRecipInfo with an SM2 key wrap to the
// recipient key, e.g. the encryption cocoon key), put as unsecured payload into V2XSecData
// signed by the ACA with the security management AID 3627, under the chosen alternative.
struct AcaResponse {
  enum Kind { Plain, Private, Cubk };
  Bytes oer;
  EncryptedMessage encrypted;
  SignedMessage signedData;
};
AcaResponse acaResponse(const CertPtr& aca, const Bytes& plaintext, const Key& recipient,
                        AcaResponse::Kind kind = AcaResponse::Cubk, std::optional<std::string> seed = std::nullopt,
                        std::optional<Time64> generationTime = std::nullopt);

// RA batch information (".info"): V2XSecData unsecured { ScmsPdu { ee-ra: raEeCertInfo } }.
Bytes raEeCertInfo(std::uint16_t currentI, const Bytes& requestHash, Time32 nextDlTime, Time32 generationTime);

// A pseudonym certificate batch of period i as the download delivers it: entries "{i:X}_{j:X}"
// (AcaResponse of certificate j, whose key is signCaterpillar + f(i, j) + c with c the
// privateKeyInfo, encrypted to the encryption cocoon key, the caterpillar itself at i = j = 0)
// and "{i:x}.info" (RaEeCertInfo). certTemplate gives everything but the key (e.g.
// CertBuilder::pseudonym(pca)); with a seed the whole batch is reproducible.
struct ButterflyKeys {
  Key signCaterpillar;
  Bytes signExpansionKey;
  Key encCaterpillar;
  Bytes encExpansionKey;
};
struct BatchEntry {
  std::string name;
  Bytes data;
  CertPtr cert;  // null for the .info entry
};
std::vector<BatchEntry> pseudonymBatch(const CertBuilder& certTemplate, const CertPtr& aca, const ButterflyKeys& keys,
                                       std::uint16_t i, std::uint32_t count, Time32 nextDlTime, const Bytes& requestHash,
                                       Time32 generationTime, std::optional<std::string> seed = std::nullopt);

}  // namespace testpki

#endif  // V2X_TESTPKI_TESTPKI_HPP
