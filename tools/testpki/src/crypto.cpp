// Keys, digests and signatures on OpenSSL: ECDSA through ECDSA_do_sign_ex with a nonce derived
// from the key and the digest (so fixtures are reproducible), SM2 signed with big-number
// arithmetic and checked by OpenSSL's own SM2 verifier before it is handed out.
#include <chrono>
#include <cstring>

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include "internal.hpp"

namespace testpki {

// ---------------------------------------------------------------------------------------------
// Small helpers

void fail(const std::string& what) {
  std::string text = what;
  // ERR_get_error() takes the oldest queued error, usually the nearest to the cause. The rest are
  // cleared before the throw, so that a later failure does not report them as its own.
  unsigned long e = ERR_get_error();
  if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw Error(text);
}

// These names are also part of the label in Key::fromSeed(), so changing one changes every key
// seeded on that curve.
const char* curveName(Curve c) {
  switch (c) {
    case Curve::NistP256: return "NistP256";
    case Curve::NistP384: return "NistP384";
    case Curve::BrainpoolP256r1: return "BrainpoolP256r1";
    case Curve::BrainpoolP384r1: return "BrainpoolP384r1";
    case Curve::Sm2: return "SM2";
  }
  throw Error("unknown curve");
}

// Fixes the digest for each curve; signData(), verifyData() and implicitE() all depend on this one
// mapping.
Hash hashOf(Curve c) {
  switch (c) {
    case Curve::NistP256:
    case Curve::BrainpoolP256r1: return Hash::Sha256;
    case Curve::NistP384:
    case Curve::BrainpoolP384r1: return Hash::Sha384;
    case Curve::Sm2: return Hash::Sm3;
  }
  throw Error("unknown curve");
}

// Width in bytes of a coordinate and of a scalar alike: 48 for the two 384-bit curves, 32 for the
// others. Keys, r and s are padded to it.
std::size_t fieldBytes(Curve c) { return (c == Curve::NistP384 || c == Curve::BrainpoolP384r1) ? 48 : 32; }
std::size_t digestBytes(Hash h) { return h == Hash::Sha384 ? 48 : 32; }

static int nidOf(Curve c) {
  switch (c) {
    case Curve::NistP256: return NID_X9_62_prime256v1;
    case Curve::NistP384: return NID_secp384r1;
    case Curve::BrainpoolP256r1: return NID_brainpoolP256r1;
    case Curve::BrainpoolP384r1: return NID_brainpoolP384r1;
    case Curve::Sm2: return NID_sm2;
  }
  throw Error("unknown curve");
}

static const EVP_MD* mdOf(Hash h) {
  switch (h) {
    case Hash::Sha256: return EVP_sha256();
    case Hash::Sha384: return EVP_sha384();
    case Hash::Sm3: return EVP_sm3();
  }
  throw Error("unknown hash");
}

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Takes both letter cases but no separators or prefix. "3F" gives 3 * 16 + 15 = 63, and an empty
// string gives no bytes.
Bytes unhex(std::string_view h) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (h.size() % 2) throw Error("odd number of hex digits");
  Bytes out;
  for (std::size_t i = 0; i < h.size(); i += 2) {
    int hi = val(h[i]), lo = val(h[i + 1]);
    if (hi < 0 || lo < 0) throw Error("not a hex digit");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// 2004-01-01 00:00:00 UTC in Unix seconds, the zero point of Time32 and Time64.
constexpr std::int64_t kEpoch2004 = 1072915200;

Time32 time32FromUnix(std::int64_t unixSeconds) {
  // An earlier time would come out negative and wrap in the cast. 1072915200 itself gives 0, and
  // 1072918800 gives 3600.
  if (unixSeconds < kEpoch2004) throw Error("time before 2004");
  return static_cast<Time32>(unixSeconds - kEpoch2004);
}

Time32 time32Now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return time32FromUnix(s.count());
}

Time64 time64Now() {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The epoch is scaled to microseconds before the subtraction, in 64-bit arithmetic.
  return static_cast<Time64>(us.count() - kEpoch2004 * 1000000);
}

Bytes digest(Hash h, const Bytes& data) {
  // The buffer has room for the longest digest OpenSSL makes and is then cut to the length it
  // reports.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), out.data(), &len, mdOf(h), nullptr) == 1, "EVP_Digest");
  out.resize(len);
  return out;
}

// The short ids are the last bytes of a digest: for 32 bytes and n = 8, bytes 24 to 31. A shorter
// input throws, as the start iterator would otherwise fall before the buffer.
static Bytes tail(const Bytes& d, std::size_t n) {
  if (d.size() < n) throw Error("digest too short");
  return Bytes(d.end() - static_cast<std::ptrdiff_t>(n), d.end());
}
Bytes hashedId8(const Bytes& d) { return tail(d, 8); }
Bytes hashedId3(const Bytes& d) { return tail(d, 3); }
Bytes hashedId10(const Bytes& d) { return tail(d, 10); }

// ---------------------------------------------------------------------------------------------
// Big numbers and points

Group newGroup(Curve c) {
  Group g(EC_GROUP_new_by_curve_name(nidOf(c)));
  check(g != nullptr, "EC_GROUP_new_by_curve_name");
  return g;
}

Bn newBn() {
  Bn b(BN_new());
  check(b != nullptr, "BN_new");
  return b;
}

BnCtx newBnCtx() {
  BnCtx c(BN_CTX_new());
  check(c != nullptr, "BN_CTX_new");
  return c;
}

// Reads big-endian; leading zeros do not matter, and no bytes at all give zero.
Bn bnFrom(const Bytes& b) {
  Bn r(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
  check(r != nullptr, "BN_bin2bn");
  return r;
}

// Pads with zeros on the left, so 0x1234 in width 4 is 00 00 12 34. A number that does not fit
// throws instead of losing its high bytes.
Bytes bnBytes(const BIGNUM* b, std::size_t width) {
  Bytes out(width);
  check(BN_bn2binpad(b, out.data(), static_cast<int>(width)) == static_cast<int>(width), "number too wide");
  return out;
}

Bn order(const EC_GROUP* g) {
  // A copy, because get0 only lends the group's own number and the caller may keep the result
  // longer than the group.
  Bn n(BN_dup(EC_GROUP_get0_order(g)));
  check(n != nullptr, "EC_GROUP_get0_order");
  return n;
}

Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  check(RAND_bytes(out.data(), static_cast<int>(n)) == 1, "RAND_bytes");
  return out;
}

// Maps a label and some material to a scalar, the same one each time for the same input. Seeded
// keys and signature nonces both come from here, so any change to the steps changes them all.
Bytes deriveScalar(Curve c, std::string_view label, const Bytes& material) {
  Group g = newGroup(c);
  Bn n = order(g.get());
  Bn nm1 = newBn();
  // A residue modulo n-1 lies in 0 to n-2; with one added it lies in 1 to n-1, which is the range
  // fromPrivate() accepts.
  check(BN_sub(nm1.get(), n.get(), BN_value_one()) == 1, "BN_sub");
  auto ctx = newBnCtx();
  // The zero byte separates the two parts, so that label "ab" with material "c" does not hash like
  // label "a" with material "bc".
  Bytes in = concat(bytes(label), Bytes{0});
  in.insert(in.end(), material.begin(), material.end());
  // Two digests that differ only in their last input byte supply the high and the low 384 bits.
  Bn k = bnFrom(digest(Hash::Sha384, concat(in, bytes("a"))));
  Bn k2 = bnFrom(digest(Hash::Sha384, concat(in, bytes("b"))));
  // 768 bits reduced mod n-1, plus one: uniform enough and never zero
  check(BN_lshift(k.get(), k.get(), 384) == 1 && BN_add(k.get(), k.get(), k2.get()) == 1 &&
            BN_nnmod(k.get(), k.get(), nm1.get(), ctx.get()) == 1 && BN_add(k.get(), k.get(), BN_value_one()) == 1,
        "deriveScalar");
  return bnBytes(k.get(), fieldBytes(c));
}

Point pointFrom(const EC_GROUP* g, const Bytes& sec1) {
  Point p(EC_POINT_new(g));
  check(p != nullptr, "EC_POINT_new");
  auto ctx = newBnCtx();
  // Takes compressed and uncompressed encodings. The form byte is required, so the XOnly output of
  // pointBytes() cannot be read back here.
  if (EC_POINT_oct2point(g, p.get(), sec1.data(), sec1.size(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(g, p.get(), ctx.get()) != 1)
    fail("not a point of the curve");
  return p;
}

Bytes pointBytes(const EC_GROUP* g, const EC_POINT* p, PointForm form) {
  auto ctx = newBnCtx();
  point_conversion_form_t f = form == PointForm::Uncompressed ? POINT_CONVERSION_UNCOMPRESSED : POINT_CONVERSION_COMPRESSED;
  // The first call has no buffer and only returns the length; the second one writes.
  std::size_t len = EC_POINT_point2oct(g, p, f, nullptr, 0, ctx.get());
  check(len > 0, "EC_POINT_point2oct");
  Bytes out(len);
  check(EC_POINT_point2oct(g, p, f, out.data(), len, ctx.get()) == len, "EC_POINT_point2oct");
  // XOnly is the compressed form without its first byte, which leaves x and drops the parity of y.
  if (form == PointForm::XOnly) out.erase(out.begin());
  return out;
}

// Computes a*G + b*P. A null a leaves out the generator term, and null p and b leave out the
// other, so the same call serves for d*G and for e*P.
Point mulAdd(const EC_GROUP* g, const BIGNUM* a, const EC_POINT* p, const BIGNUM* b) {
  Point r(EC_POINT_new(g));
  check(r != nullptr, "EC_POINT_new");
  auto ctx = newBnCtx();
  check(EC_POINT_mul(g, r.get(), a, p, b, ctx.get()) == 1, "EC_POINT_mul");
  return r;
}

Bytes xOf(const Bytes& u) {
  // An uncompressed point is the byte 04, then x, then y at equal width, so its length is odd.
  // With 65 bytes w is 32, x is bytes 1 to 32 and y is bytes 33 to 64.
  if (u.empty() || u[0] != 4 || u.size() % 2 == 0) throw Error("not an uncompressed point");
  std::size_t w = (u.size() - 1) / 2;
  return Bytes(u.begin() + 1, u.begin() + 1 + static_cast<std::ptrdiff_t>(w));
}

Bytes yOf(const Bytes& u) {
  if (u.empty() || u[0] != 4 || u.size() % 2 == 0) throw Error("not an uncompressed point");
  std::size_t w = (u.size() - 1) / 2;
  return Bytes(u.begin() + 1 + static_cast<std::ptrdiff_t>(w), u.end());
}

// ---------------------------------------------------------------------------------------------
// Keys

struct Key::Impl {
  Curve curve;
  // ec and pkey are two handles on the same key: the low-level ECDSA and curve calls use ec, while
  // SM2 verification and PEM output use pkey.
  EC_KEY* ec = nullptr;
  EVP_PKEY* pkey = nullptr;
  bool priv = false;
  // Both frees accept null, so a key abandoned halfway through make() is released too. pkey holds
  // its own reference to ec, hence both calls are needed.
  ~Impl() {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
  }
};

// The pointer is borrowed and must not be freed or used after the last Key sharing it is gone.
const EC_KEY* KeyAccess::ec(const Key& k) { return k.p_->ec; }

// The one place where a Key is assembled. A null d makes a public-only key. The Impl exists before
// the first check(), so a throw from any step frees what was already built.
Key KeyAccess::make(Curve c, const BIGNUM* d, const EC_POINT* pub) {
  auto impl = std::make_shared<Key::Impl>();
  impl->curve = c;
  impl->ec = EC_KEY_new_by_curve_name(nidOf(c));
  check(impl->ec != nullptr, "EC_KEY_new_by_curve_name");
  check(EC_KEY_set_public_key(impl->ec, pub) == 1, "EC_KEY_set_public_key");
  if (d) {
    check(EC_KEY_set_private_key(impl->ec, d) == 1, "EC_KEY_set_private_key");
    impl->priv = true;
  }
  // Rejects a public point that is off the curve and, when d is set, one that does not belong to
  // d.
  check(EC_KEY_check_key(impl->ec) == 1, "EC_KEY_check_key");
  impl->pkey = EVP_PKEY_new();
  check(impl->pkey != nullptr && EVP_PKEY_set1_EC_KEY(impl->pkey, impl->ec) == 1, "EVP_PKEY_set1_EC_KEY");
  return Key(impl);
}

Key Key::fromPrivate(Curve c, const Bytes& d) {
  Group g = newGroup(c);
  Bn dn = bnFrom(d);
  Bn n = order(g.get());
  // The valid range is 1 to n-1. The comparison is made on numbers, so extra leading zero bytes in
  // d do no harm.
  if (BN_is_zero(dn.get()) || BN_cmp(dn.get(), n.get()) >= 0) throw Error("private key out of range");
  Point pub = mulAdd(g.get(), dn.get(), nullptr, nullptr);
  return KeyAccess::make(c, dn.get(), pub.get());
}

Key Key::fromPublic(Curve c, const Bytes& point) {
  Group g = newGroup(c);
  Point p = pointFrom(g.get(), point);
  return KeyAccess::make(c, nullptr, p.get());
}

// The random bytes are only material for deriveScalar(), whose result is in range, so no retry is
// needed.
Key Key::generate(Curve c) { return fromPrivate(c, deriveScalar(c, "random key", randomBytes(32))); }

Key Key::fromSeed(Curve c, std::string_view seed) {
  // With the curve's name in the label, one seed gives unrelated keys on different curves.
  return fromPrivate(c, deriveScalar(c, std::string("key ") + curveName(c), bytes(seed)));
}

Curve Key::curve() const { return p_->curve; }
bool Key::hasPrivate() const { return p_->priv; }

Bytes Key::privateKey() const {
  // Asking a public-only key for its private part throws. Otherwise the result has full width,
  // leading zeros included, and nonce() hashes it in that form.
  if (!p_->priv) throw Error("key has no private part");
  return bnBytes(EC_KEY_get0_private_key(p_->ec), fieldBytes(p_->curve));
}

Bytes Key::publicKey(PointForm form) const {
  return pointBytes(EC_KEY_get0_group(p_->ec), EC_KEY_get0_public_key(p_->ec), form);
}

// The compressed form starts with 03 for an odd y and with 02 for an even one.
bool Key::yOdd() const { return publicKey(PointForm::Compressed)[0] == 3; }

static std::string pem(EVP_PKEY* k, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr, "BIO_new");
  // No cipher and no passphrase are given, so the private PEM is written unencrypted.
  int ok = priv ? PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr) : PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The data still belongs to the BIO, so it is copied before BIO_free(). The failure is reported
  // only after that call, so the BIO is released on this path as well.
  std::string out = ok == 1 && len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
  BIO_free(bio);
  if (out.empty()) fail("PEM_write");
  return out;
}

std::string Key::publicPem() const { return pem(p_->pkey, false); }

std::string Key::privatePem() const {
  if (!p_->priv) throw Error("key has no private part");
  return pem(p_->pkey, true);
}

// Lends the handle without adding a reference; it is valid only while a Key holding it exists.
EVP_PKEY* Key::evp() const { return p_->pkey; }

bool Key::samePublic(const Key& o) const {
  // Private parts are not compared, so a full key and its public-only copy count as the same.
  return curve() == o.curve() && publicKey() == o.publicKey();
}

// ---------------------------------------------------------------------------------------------
// Signatures

Bytes Signature::der() const {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  check(sig != nullptr, "ECDSA_SIG_new");
  Bn r = bnFrom(this->r), s = bnFrom(this->s);
  // On success sig owns both numbers and ECDSA_SIG_free() releases them, which is why the Bn
  // wrappers give them up.
  check(ECDSA_SIG_set0(sig, r.release(), s.release()) == 1, "ECDSA_SIG_set0");
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, and it has to be returned with
  // OPENSSL_free(). DER integers have minimal length, so the padding of r and s is not kept.
  int len = i2d_ECDSA_SIG(sig, &out);
  ECDSA_SIG_free(sig);
  check(len > 0, "i2d_ECDSA_SIG");
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// k for one signature: from the private key, the message and a counter, in [1, n-1].
static Bn nonce(const Key& key, std::string_view label, const Bytes& msg, unsigned counter) {
  Bytes material = key.privateKey();
  material.insert(material.end(), msg.begin(), msg.end());
  // The counter is added as four big-endian bytes, so 1 becomes 00 00 00 01. Each retry thus gets
  // a different nonce while the whole sequence stays repeatable.
  for (int i = 0; i < 4; ++i) material.push_back(static_cast<std::uint8_t>(counter >> (24 - 8 * i)));
  return bnFrom(deriveScalar(key.curve(), label, material));
}

// Works out R = k*G and r here and leaves s to OpenSSL. That makes the nonce repeatable and keeps
// R at hand for rPoint. The input must already be a digest, as nothing is hashed for the signature
// itself.
Signature ecdsaSignDigest(const Key& key, const Bytes& dgst) {
  if (key.curve() == Curve::Sm2) throw Error("ECDSA on the SM2 curve");
  EC_KEY* ec = const_cast<EC_KEY*>(KeyAccess::ec(key));
  const EC_GROUP* g = EC_KEY_get0_group(ec);
  Bn n = order(g);
  auto ctx = newBnCtx();
  for (unsigned counter = 0; counter < 16; ++counter) {
    Bn k = nonce(key, "ecdsa nonce", dgst, counter);
    Point R = mulAdd(g, k.get(), nullptr, nullptr);
    Bn x = newBn(), rr = newBn();
    check(EC_POINT_get_affine_coordinates(g, R.get(), x.get(), nullptr, ctx.get()) == 1, "coordinates");
    // x is a residue of the field prime and can be larger than n, so it is reduced to give r.
    check(BN_nnmod(rr.get(), x.get(), n.get(), ctx.get()) == 1, "BN_nnmod");
    // With r = 0 the private key would drop out of the equation for s, so the next counter is
    // tried.
    if (BN_is_zero(rr.get())) continue;
    Bn kinv(BN_mod_inverse(nullptr, k.get(), n.get(), ctx.get()));
    check(kinv != nullptr, "BN_mod_inverse");
    // Given the inverse of k and r, OpenSSL draws no random nonce and computes s = k^-1 * (digest
    // + r*d) mod n.
    ECDSA_SIG* sig = ECDSA_do_sign_ex(dgst.data(), static_cast<int>(dgst.size()), kinv.get(), rr.get(), ec);
    if (!sig) {
      ERR_clear_error();  // s = 0: next nonce
      continue;
    }
    Signature out;
    out.curve = key.curve();
    out.r = bnBytes(ECDSA_SIG_get0_r(sig), fieldBytes(key.curve()));
    out.s = bnBytes(ECDSA_SIG_get0_s(sig), fieldBytes(key.curve()));
    ECDSA_SIG_free(sig);
    // Keeps the full point, because r alone does not tell which of the two y values belongs to it.
    out.rPoint = pointBytes(g, R.get(), PointForm::Uncompressed);
    // r was computed outside OpenSSL, so the verification confirms that it fits k before anyone
    // sees the signature.
    if (!ecdsaVerifyDigest(key, dgst, out)) throw Error("ECDSA signature does not verify");
    return out;
  }
  throw Error("no usable ECDSA nonce");
}

bool ecdsaVerifyDigest(const Key& key, const Bytes& dgst, const Signature& sig) {
  // Answers false for an SM2 key, where the signing function throws.
  if (key.curve() == Curve::Sm2) return false;
  ECDSA_SIG* s = ECDSA_SIG_new();
  check(s != nullptr, "ECDSA_SIG_new");
  Bn r = bnFrom(sig.r), ss = bnFrom(sig.s);
  check(ECDSA_SIG_set0(s, r.release(), ss.release()) == 1, "ECDSA_SIG_set0");
  int ok = ECDSA_do_verify(dgst.data(), static_cast<int>(dgst.size()), s, const_cast<EC_KEY*>(KeyAccess::ec(key)));
  ECDSA_SIG_free(s);
  ERR_clear_error();
  // ECDSA_do_verify() returns 0 for a mismatch and -1 for an error, and both count as not valid.
  // The error queue is emptied above so that a rejected signature leaves no text for a later
  // fail().
  return ok == 1;
}

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA) of GB/T 32918.2.
static Bytes sm2Z(const Key& key, const Bytes& id) {
  // The length is stored as a bit count in 16 bits: 8191 bytes make 65528 bits, while 8192 would
  // make 65536 and no longer fit.
  if (id.size() > 8191) throw Error("SM2 identifier too long");
  const EC_GROUP* g = EC_KEY_get0_group(KeyAccess::ec(key));
  auto ctx = newBnCtx();
  Bn p = newBn(), a = newBn(), b = newBn(), xg = newBn(), yg = newBn();
  check(EC_GROUP_get_curve(g, p.get(), a.get(), b.get(), ctx.get()) == 1, "EC_GROUP_get_curve");
  check(EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), xg.get(), yg.get(), ctx.get()) == 1,
        "generator");
  std::size_t bits = id.size() * 8;
  Bytes in;
  in.reserve(2 + id.size() + 6 * 32);
  // High byte first: an identifier of 16 bytes has 128 bits and gives 00 80.
  in.push_back(static_cast<std::uint8_t>(bits >> 8));
  in.push_back(static_cast<std::uint8_t>(bits));
  in.insert(in.end(), id.begin(), id.end());
  for (const BIGNUM* v : {a.get(), b.get(), xg.get(), yg.get()}) {
    // Each value takes its full 32 bytes. Dropping a leading zero would shift everything after it
    // and change Z.
    Bytes vb = bnBytes(v, 32);
    in.insert(in.end(), vb.begin(), vb.end());
  }
  Bytes pub = key.publicKey(PointForm::Uncompressed);
  // Skips the form byte, since only the two coordinates go into the hash.
  in.insert(in.end(), pub.begin() + 1, pub.end());
  return digest(Hash::Sm3, in);
}

Signature sm2Sign(const Key& key, const Bytes& message, const Bytes& id) {
  if (key.curve() != Curve::Sm2) throw Error("SM2 signature with a key of another curve");
  const EC_GROUP* g = EC_KEY_get0_group(KeyAccess::ec(key));
  Bn n = order(g);
  auto ctx = newBnCtx();
  // e covers Z and the whole message, so the caller passes the message itself and not a digest of
  // it.
  Bn e = bnFrom(digest(Hash::Sm3, concat(sm2Z(key, id), message)));
  Bn d = bnFrom(key.privateKey());
  for (unsigned counter = 0; counter < 16; ++counter) {
    // e already depends on the public key, the identifier and the message, so a change in any of
    // them leads to another nonce.
    Bn k = nonce(key, "sm2 nonce", bnBytes(e.get(), 32), counter);
    Point kg = mulAdd(g, k.get(), nullptr, nullptr);
    Bn x1 = newBn(), r = newBn(), t = newBn(), s = newBn(), d1 = newBn();
    check(EC_POINT_get_affine_coordinates(g, kg.get(), x1.get(), nullptr, ctx.get()) == 1, "coordinates");
    // r = (e + x1) mod n; r != 0, r + k != n
    check(BN_mod_add(r.get(), e.get(), x1.get(), n.get(), ctx.get()) == 1, "BN_mod_add");
    // The sum is deliberately not reduced. Both terms are below n, so n is the only multiple of n
    // it can reach. In that case s would be n - r, and a verifier, which needs r + s to be nonzero
    // mod n, would refuse it.
    check(BN_add(t.get(), r.get(), k.get()) == 1, "BN_add");
    if (BN_is_zero(r.get()) || BN_cmp(t.get(), n.get()) == 0) continue;
    // s = (1 + d)^-1 * (k - r*d) mod n
    check(BN_add(d1.get(), d.get(), BN_value_one()) == 1, "BN_add");
    // A private key of n-1 would make 1 + d zero mod n. That has no inverse, so the result is null
    // and the check throws.
    Bn inv(BN_mod_inverse(nullptr, d1.get(), n.get(), ctx.get()));
    check(inv != nullptr, "BN_mod_inverse");
    // t is used again, first for r*d and then for k - r*d; the sum it held is not needed after the
    // test above.
    check(BN_mod_mul(t.get(), r.get(), d.get(), n.get(), ctx.get()) == 1, "BN_mod_mul");
    check(BN_mod_sub(t.get(), k.get(), t.get(), n.get(), ctx.get()) == 1, "BN_mod_sub");
    check(BN_mod_mul(s.get(), inv.get(), t.get(), n.get(), ctx.get()) == 1, "BN_mod_mul");
    if (BN_is_zero(s.get())) continue;
    Signature out;
    out.curve = Curve::Sm2;
    out.r = bnBytes(r.get(), 32);
    out.s = bnBytes(s.get(), 32);
    // The verifier hashes Z and the message anew from the same identifier, so a slip in sm2Z() or
    // in the arithmetic above ends here as an exception.
    if (!sm2Verify(key, message, id, out)) throw Error("SM2 signature does not verify");
    return out;
  }
  throw Error("no usable SM2 nonce");
}

bool sm2Verify(const Key& key, const Bytes& message, const Bytes& id, const Signature& sig) {
  if (key.curve() != Curve::Sm2) return false;
  Bytes der = sig.der();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  check(md != nullptr, "EVP_MD_CTX_new");
  EVP_PKEY_CTX* pctx = nullptr;
  // The order matters: the init call supplies pctx, and the identifier must be set before any
  // message data because Z is hashed first. The chain stops at the first failure and the result is
  // then false.
  int ok = EVP_DigestVerifyInit(md, &pctx, EVP_sm3(), nullptr, key.evp()) == 1 &&
           EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) > 0 &&
           EVP_DigestVerify(md, der.data(), der.size(), message.data(), message.size()) == 1;
  // Also releases pctx, which belongs to md and must not be freed separately.
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  return ok;
}

Bytes ecdsaSigningDigest(Hash h, const Bytes& data, const Bytes& signerHash) {
  // An empty signerHash stands for no signer data and is replaced by the digest of empty input, so
  // the outer hash always covers two parts. With SHA-256 and a 32-byte signerHash it covers 64
  // bytes.
  Bytes s = signerHash.empty() ? digest(h, {}) : signerHash;
  return digest(h, concat(digest(h, data), s));
}

// For SM2 the signer's hash is used as the identifier and so enters through Z, where ECDSA appends
// it to the digest of the data. Without one the default identifier applies.
static Bytes sm2Id(const Bytes& signerHash) { return signerHash.empty() ? bytes(kSm2DefaultId) : signerHash; }

Signature signData(const Key& key, const Bytes& data, const Bytes& signerHash) {
  if (key.curve() == Curve::Sm2) return sm2Sign(key, data, sm2Id(signerHash));
  return ecdsaSignDigest(key, ecdsaSigningDigest(hashOf(key.curve()), data, signerHash));
}

// Must choose the identifier and digest exactly as signData() does, or valid signatures would be
// refused.
bool verifyData(const Key& key, const Bytes& data, const Bytes& signerHash, const Signature& sig) {
  if (key.curve() == Curve::Sm2) return sm2Verify(key, data, sm2Id(signerHash), sig);
  return ecdsaVerifyDigest(key, ecdsaSigningDigest(hashOf(key.curve()), data, signerHash), sig);
}

// ---------------------------------------------------------------------------------------------
// Implicit certificates

Bytes implicitE(Curve c, const Bytes& tbsHash, const Bytes& issuerHash) {
  Group g = newGroup(c);
  Bn n = order(g.get());
  Bytes h = digest(hashOf(c), concat(tbsHash, issuerHash));
  Bn e = bnFrom(h);
  // Keeping one bit less than n has guarantees e < n without a reduction. For NistP256, n has 256
  // bits and the digest 256, so 255 are kept and e is shifted right by one.
  int keep = BN_num_bits(n.get()) - 1;  // floor(log2 n)
  int have = static_cast<int>(h.size() * 8);
  if (have > keep) check(BN_rshift(e.get(), e.get(), have - keep) == 1, "BN_rshift");
  return bnBytes(e.get(), fieldBytes(c));
}

Bytes implicitPublicKey(Curve c, const Bytes& e, const Bytes& reconstructionValue, const Bytes& issuerKey) {
  Group g = newGroup(c);
  Point pu = pointFrom(g.get(), reconstructionValue);
  Point qca = pointFrom(g.get(), issuerKey);
  Bn eb = bnFrom(e);
  // Computes Q = e*Pu + Qca: first the product with no generator term, then the issuer's key added
  // in place. e has to come from implicitE() with the same curve and hashes, or the result is a
  // different point, and nothing here would notice.
  Point q = mulAdd(g.get(), nullptr, pu.get(), eb.get());
  auto ctx = newBnCtx();
  check(EC_POINT_add(g.get(), q.get(), q.get(), qca.get(), ctx.get()) == 1, "EC_POINT_add");
  return pointBytes(g.get(), q.get(), PointForm::Uncompressed);
}

}  // namespace testpki
