// Symmetric and key-wrapping primitives on OpenSSL: AES-128/SM4 single blocks, CCM (OpenSSL's
// AES-CCM; our own CCM over the block function for SM4, which OpenSSL 3.0 lacks), the ECIES of
// IEEE 1609.2, SM2 encryption, linkage values and the butterfly expansion function.
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "internal.hpp"

namespace testpki {

namespace {

// Frees the context on every exit, including when check() throws in the code that uses it. If the
// allocation itself fails, the constructor throws and there is nothing to free.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  CipherCtx() { check(c != nullptr, "EVP_CIPHER_CTX_new"); }
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
};

// For wrong arguments, where OpenSSL has no error text to add; check() is for its calls.
void need(bool ok, const char* what) {
  if (!ok) throw Error(what);
}

Bytes xorBytes(const Bytes& a, const Bytes& b) {
  need(a.size() == b.size(), "xor of different lengths");
  Bytes r(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) r[i] = a[i] ^ b[i];
  return r;
}

}  // namespace

// One raw block, the building step for CCM over SM4, for linkage values and for butterfly
// expansion. An algorithm other than Aes128Ccm selects SM4.
Bytes encryptBlock(SymmAlg alg, const Bytes& key, const Bytes& block) {
  need(key.size() == 16 && block.size() == 16, "block cipher wants a 16-byte key and block");
  CipherCtx ctx;
  // Leaves room for a second block while OpenSSL writes; the resize below cuts the result to what
  // was produced, 16 octets.
  Bytes out(32);
  int n = 0, m = 0;
  // Padding has to be off, or the final call would append a whole padding block to the full input
  // block.
  check(EVP_EncryptInit_ex(ctx.c, alg == SymmAlg::Aes128Ccm ? EVP_aes_128_ecb() : EVP_sm4_ecb(), nullptr, key.data(),
                           nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx.c, 0) == 1 &&
            EVP_EncryptUpdate(ctx.c, out.data(), &n, block.data(), 16) == 1 &&
            EVP_EncryptFinal_ex(ctx.c, out.data() + n, &m) == 1,
        "block encryption");
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// CCM (RFC 3610) with a 12-byte nonce (L = 3) and a 16-byte tag over one block function.
namespace {

constexpr std::size_t kTag = 16;

// CBC-MAC over the header block, the associated data and the message. The result is not yet the
// tag: callers still XOR it with key stream block 0.
Bytes ccmMac(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& msg, const Bytes& aad) {
  Bytes b0(16, 0);
  // With a 16-octet tag the middle term is 7 << 3 = 0x38 and the length field adds 2, so the flags
  // are 0x3A without associated data and 0x7A with it.
  b0[0] = static_cast<std::uint8_t>((aad.empty() ? 0 : 0x40) | (((kTag - 2) / 2) << 3) | (3 - 1));
  std::memcpy(b0.data() + 1, nonce.data(), 12);
  // The message length has three octets here, which is where the limit in ccmArgs() comes from.
  b0[13] = static_cast<std::uint8_t>(msg.size() >> 16);
  b0[14] = static_cast<std::uint8_t>(msg.size() >> 8);
  b0[15] = static_cast<std::uint8_t>(msg.size());
  Bytes x = encryptBlock(alg, key, b0);
  auto absorb = [&](Bytes data) {
    // Zero-pads to whole blocks: 20 octets become 32, while 16 stay 16. The parameter is a copy,
    // so the caller's data is untouched. Associated data and message are absorbed in separate
    // calls because each is padded by itself.
    data.resize((data.size() + 15) / 16 * 16, 0);
    for (std::size_t off = 0; off < data.size(); off += 16) {
      for (std::size_t i = 0; i < 16; ++i) x[i] ^= data[off + i];
      x = encryptBlock(alg, key, x);
    }
  };
  if (!aad.empty()) {
    // The two-octet length prefix is defined only below 0xFF00; longer data would need another
    // form. 300 octets are prefixed with 01 2C.
    need(aad.size() < 0xFF00, "associated data too long");
    Bytes a{static_cast<std::uint8_t>(aad.size() >> 8), static_cast<std::uint8_t>(aad.size())};
    a.insert(a.end(), aad.begin(), aad.end());
    absorb(a);
  }
  if (!msg.empty()) absorb(msg);
  return x;
}

// Counter block i, encrypted.
Bytes ccmKeyStream(SymmAlg alg, const Bytes& key, const Bytes& nonce, std::uint32_t i) {
  Bytes a(16, 0);
  // Counter blocks carry just the length-field size in their flags, which keeps them different
  // from the first MAC block under the same nonce.
  a[0] = 3 - 1;
  std::memcpy(a.data() + 1, nonce.data(), 12);
  a[13] = static_cast<std::uint8_t>(i >> 16);
  a[14] = static_cast<std::uint8_t>(i >> 8);
  a[15] = static_cast<std::uint8_t>(i);
  return encryptBlock(alg, key, a);
}

// XOR with the key stream, so the same call encrypts and decrypts.
Bytes ccmCtr(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& in) {
  Bytes out(in.size());
  for (std::size_t off = 0; off < in.size(); off += 16) {
    // Counting starts at 1 because block 0 is kept for the tag: offset 0 uses counter 1 and offset
    // 32 uses counter 3. A short last block takes only the leading octets of its stream block.
    Bytes s = ccmKeyStream(alg, key, nonce, static_cast<std::uint32_t>(off / 16 + 1));
    for (std::size_t i = 0; i < 16 && off + i < in.size(); ++i) out[off + i] = in[off + i] ^ s[i];
  }
  return out;
}

// Must run before the MAC and counter code, which copies 12 nonce octets without looking at the
// size.
void ccmArgs(const Bytes& key, const Bytes& nonce, std::size_t len) {
  need(key.size() == 16, "CCM wants a 16-byte key");
  need(nonce.size() == 12, "CCM wants a 12-byte nonce");
  need(len < (1u << 24), "CCM message too long for a 12-byte nonce");
}

}  // namespace

// The MAC is taken over the plaintext; the output is the ciphertext, as long as the plaintext,
// followed by the 16-octet tag.
Bytes ccmEncryptOverEcb(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
  ccmArgs(key, nonce, plaintext.size());
  Bytes tag = xorBytes(ccmMac(alg, key, nonce, plaintext, aad), ccmKeyStream(alg, key, nonce, 0));
  Bytes out = ccmCtr(alg, key, nonce, plaintext);
  out.insert(out.end(), tag.begin(), tag.begin() + kTag);
  return out;
}

std::optional<Bytes> ccmDecryptOverEcb(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& in,
                                       const Bytes& aad) {
  // Input too short to hold a tag counts as a failed decryption, not as a wrong argument; a wrong
  // key or nonce size throws.
  if (in.size() < kTag) return std::nullopt;
  ccmArgs(key, nonce, in.size() - kTag);
  Bytes body(in.begin(), in.end() - kTag), tag(in.end() - kTag, in.end());
  Bytes plain = ccmCtr(alg, key, nonce, body);
  // The MAC covers the plaintext, so decryption has to come first. The plaintext is returned only
  // if the tag matches.
  Bytes want = xorBytes(ccmMac(alg, key, nonce, plain, aad), ccmKeyStream(alg, key, nonce, 0));
  // Compares in a time that does not depend on where the tags differ.
  if (CRYPTO_memcmp(want.data(), tag.data(), kTag) != 0) return std::nullopt;
  return plain;
}

// AES-128-CCM through OpenSSL's own mode.
static Bytes aesCcm(bool enc, const Bytes& key, const Bytes& nonce, const Bytes& in, const Bytes& aad, bool* ok) {
  CipherCtx ctx;
  // When decrypting, the last 16 octets are the tag. The caller must have checked that there are
  // that many, as ccmDecrypt() does.
  const Bytes body = enc ? in : Bytes(in.begin(), in.end() - kTag);
  Bytes out(body.size() + 16);
  int n = 0;
  // CCM depends on this order: nonce and tag length before the key and nonce, then the total
  // message length, then the associated data. On encryption the null tag pointer sets just the
  // length; on decryption the expected tag is handed over here.
  bool good = EVP_CipherInit_ex(ctx.c, EVP_aes_128_ccm(), nullptr, nullptr, nullptr, enc) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_SET_TAG, kTag,
                                  enc ? nullptr : const_cast<std::uint8_t*>(in.data() + body.size())) == 1 &&
              EVP_CipherInit_ex(ctx.c, nullptr, nullptr, key.data(), nonce.data(), enc) == 1 &&
              EVP_CipherUpdate(ctx.c, nullptr, &n, nullptr, static_cast<int>(body.size())) == 1 &&
              (aad.empty() || EVP_CipherUpdate(ctx.c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1);
  // OpenSSL takes a null input as "final" and would never compute the tag of an empty message
  static const std::uint8_t none = 0;
  good = good && EVP_CipherUpdate(ctx.c, out.data(), &n, body.empty() ? &none : body.data(), static_cast<int>(body.size())) == 1;
  int m = 0;
  good = good && EVP_CipherFinal_ex(ctx.c, out.data() + n, &m) == 1;
  // A wrong tag on decryption ends here too. That is an ordinary result, so the error queue is
  // emptied to keep its entries out of the text of a later failure.
  if (!good) {
    ERR_clear_error();
    *ok = false;
    return {};
  }
  out.resize(static_cast<std::size_t>(n + m));
  if (enc) {
    // The tag exists only once the message has been processed, so it is fetched last and appended,
    // giving the same layout as ccmEncryptOverEcb().
    Bytes tag(kTag);
    check(EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_AEAD_GET_TAG, kTag, tag.data()) == 1, "EVP_CTRL_AEAD_GET_TAG");
    out.insert(out.end(), tag.begin(), tag.end());
  }
  *ok = true;
  return out;
}

Bytes ccmEncrypt(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& plaintext, const Bytes& aad) {
  if (alg == SymmAlg::Sm4Ccm) return ccmEncryptOverEcb(alg, key, nonce, plaintext, aad);
  ccmArgs(key, nonce, plaintext.size());
  bool ok = false;
  Bytes out = aesCcm(true, key, nonce, plaintext, aad, &ok);
  if (!ok) fail("AES-128-CCM");
  return out;
}

// Returns nullopt for short input or a tag that does not match, and throws for a key or nonce of
// the wrong size.
std::optional<Bytes> ccmDecrypt(SymmAlg alg, const Bytes& key, const Bytes& nonce, const Bytes& in, const Bytes& aad) {
  if (alg == SymmAlg::Sm4Ccm) return ccmDecryptOverEcb(alg, key, nonce, in, aad);
  if (in.size() < kTag) return std::nullopt;
  ccmArgs(key, nonce, in.size() - kTag);
  bool ok = false;
  Bytes out = aesCcm(false, key, nonce, in, aad, &ok);
  if (!ok) return std::nullopt;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Key wrapping

Bytes kdf2(Hash h, const Bytes& secret, const Bytes& param, std::size_t len) {
  Bytes out;
  // Hashes secret, a four-octet big-endian counter starting at 1, and param until there is enough
  // output. For 48 octets with SHA-256 two rounds give 64, and the resize drops the last 16.
  for (std::uint32_t counter = 1; out.size() < len; ++counter) {
    Bytes in = secret;
    for (int i = 0; i < 4; ++i) in.push_back(static_cast<std::uint8_t>(counter >> (24 - 8 * i)));
    in.insert(in.end(), param.begin(), param.end());
    Bytes d = digest(h, in);
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(len);
  return out;
}

static Bytes hmacSha256(const Bytes& key, const Bytes& msg) {
  Bytes out(32);
  unsigned int n = 0;
  check(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &n) != nullptr,
        "HMAC");
  out.resize(n);
  return out;
}

// Shared point u*R (uncompressed) and the ephemeral point.
static std::pair<Bytes, Bytes> agree(const Key& recipient, const Bytes& u) {
  Group g = newGroup(recipient.curve());
  Point r = pointFrom(g.get(), recipient.publicKey());
  Bn ub = bnFrom(u);
  // Null arguments drop one term of mulAdd() in each call: first the G term, leaving u*R, then the
  // P term, leaving u*G.
  Point s = mulAdd(g.get(), nullptr, r.get(), ub.get());
  Point v = mulAdd(g.get(), ub.get(), nullptr, nullptr);
  return {pointBytes(g.get(), s.get(), PointForm::Uncompressed), pointBytes(g.get(), v.get(), PointForm::Uncompressed)};
}

// The recipient's side of agree(): with V = u*G, d*V equals u*(d*G) = u*R, so both sides reach the
// same point.
static Bytes sharedFromPrivate(const Key& priv, const Bytes& v) {
  Group g = newGroup(priv.curve());
  Point vp = pointFrom(g.get(), v);
  Bn d = bnFrom(priv.privateKey());
  Point s = mulAdd(g.get(), nullptr, vp.get(), d.get());
  return pointBytes(g.get(), s.get(), PointForm::Uncompressed);
}

// SM2 ciphertext in the DER form OpenSSL reads: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING
// C3, OCTET STRING C2 }.
static Bytes derTlv(std::uint8_t tag, const Bytes& content) {
  // Length forms by size: 100 is written as 64, 200 as 81 C8 and 300 as 82 01 2C. The low octet is
  // common to the three forms and is pushed after the branches.
  const std::size_t n = content.size();
  need(n < 65536, "DER content too long");
  Bytes out;
  out.reserve(4 + n);
  out.push_back(tag);
  if (n >= 256) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  } else if (n >= 128) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// DER integers are signed and minimal. Spare leading zeros go, so 00 00 7F becomes 7F, but a zero
// stays or is added when the top bit is set, so 80 becomes 00 80 and is not read as negative.
// Empty input becomes a single zero.
static Bytes derInteger(Bytes v) {
  while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
  if (v.empty() || (v[0] & 0x80)) v.insert(v.begin(), 0);
  return derTlv(0x02, v);
}

// Takes v as an uncompressed point, since its coordinates are cut out directly. The tag goes
// before the ciphertext in the sequence, the reverse of the parameter order.
static Bytes opensslSm2Decrypt(const Key& priv, const Bytes& v, const Bytes& c, const Bytes& t) {
  Bytes body = concat(concat(derInteger(xOf(v)), derInteger(yOf(v))), concat(derTlv(0x04, t), derTlv(0x04, c)));
  Bytes der = derTlv(0x30, body);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.evp(), nullptr);
  check(ctx != nullptr, "EVP_PKEY_CTX_new");
  // The plaintext is as long as c, which is contained in der, so this buffer is large enough.
  Bytes out(der.size());
  std::size_t n = out.size();
  bool ok = EVP_PKEY_decrypt_init(ctx) == 1 && EVP_PKEY_decrypt(ctx, out.data(), &n, der.data(), der.size()) == 1;
  // Freed before the result is looked at, because fail() throws and the raw pointer has no owner.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) fail("SM2 decryption");
  out.resize(n);
  return out;
}

// Wraps key for the recipient: v is the ephemeral point, c the masked key and t the tag. With a
// given ephemeral scalar the result is repeatable.
EciesResult eciesEncrypt(const Key& recipient, const Bytes& key, const Bytes& p1, PointForm vForm,
                         const std::optional<Bytes>& ephemeral) {
  Curve c = recipient.curve();
  if (fieldBytes(c) != 32) throw Error(std::string("no key wrap on ") + curveName(c));
  // Random octets go through deriveScalar() to get a scalar in [1, n-1].
  Bytes u = ephemeral ? *ephemeral : deriveScalar(c, "ephemeral", randomBytes(32));
  auto [s, v] = agree(recipient, u);
  EciesResult r;
  Group g = newGroup(c);
  Point vp = pointFrom(g.get(), v);
  // agree() returns the point uncompressed; only the form handed to the caller changes, the shared
  // secret does not depend on it.
  r.v = pointBytes(g.get(), vp.get(), vForm);
  if (c == Curve::Sm2) {
    Bytes x2 = xOf(s), y2 = yOf(s);
    // SM2 derives the mask from both coordinates, without p1, and its tag is a plain hash of the
    // key between them.
    r.c = xorBytes(key, kdf2(Hash::Sm3, concat(x2, y2), {}, key.size()));
    r.t = digest(Hash::Sm3, concat(concat(x2, key), y2));
    // OpenSSL's own SM2 decryption must give the key back
    if (recipient.hasPrivate() && opensslSm2Decrypt(recipient, v, r.c, r.t) != key)
      throw Error("SM2 encryption does not decrypt");
  } else {
    // One KDF output serves two purposes: the first key.size() octets mask the key, the remaining
    // p1.size() octets are the HMAC key. A 16-octet key with a 32-octet p1 takes 48 octets, split
    // 16 and 32.
    Bytes k = kdf2(Hash::Sha256, xOf(s), p1, key.size() + p1.size());
    r.c = xorBytes(key, Bytes(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(key.size())));
    // The MAC covers the masked key, so the recipient can check it before unmasking; the tag is
    // its first 16 octets.
    Bytes mac = hmacSha256(Bytes(k.begin() + static_cast<std::ptrdiff_t>(key.size()), k.end()), r.c);
    r.t = Bytes(mac.begin(), mac.begin() + 16);
  }
  return r;
}

// Reverses eciesEncrypt(). Throws if the private key is absent or the tag does not match; p1 must
// equal the one used for wrapping, and has no part in the SM2 case.
Bytes eciesDecrypt(const Key& recipient, const Bytes& v, const Bytes& c, const Bytes& t, const Bytes& p1) {
  if (!recipient.hasPrivate()) throw Error("the recipient's private key is unknown");
  Group g = newGroup(recipient.curve());
  Point vp = pointFrom(g.get(), v);
  // v may arrive in another point form, while the code below needs the uncompressed one.
  Bytes vu = pointBytes(g.get(), vp.get(), PointForm::Uncompressed);
  if (recipient.curve() == Curve::Sm2) return opensslSm2Decrypt(recipient, vu, c, t);
  Bytes s = sharedFromPrivate(recipient, vu);
  Bytes k = kdf2(Hash::Sha256, xOf(s), p1, c.size() + p1.size());
  Bytes mac = hmacSha256(Bytes(k.begin() + static_cast<std::ptrdiff_t>(c.size()), k.end()), c);
  // The length is tested first so that the comparison never reads past a short tag.
  if (t.size() != 16 || CRYPTO_memcmp(mac.data(), t.data(), 16) != 0) throw Error("ECIES tag does not match");
  return xorBytes(c, Bytes(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(c.size())));
}

// ---------------------------------------------------------------------------------------------
// Linkage values and butterfly expansion

static Bytes laId2(const Bytes& la) {
  // Pads on the left to two octets: 05 becomes 00 05, and an empty id becomes 00 00.
  need(la.size() <= 2, "linkage authority id longer than 2 octets");
  Bytes out(2 - la.size(), 0);
  out.insert(out.end(), la.begin(), la.end());
  return out;
}

// One step of the seed chain. The id and seed make 18 octets, zero-filled to 32 before hashing,
// and the first 16 octets of the digest are the next seed. The hash lets later seeds be derived
// from an earlier one but not the reverse.
Bytes nextLinkageSeed(Hash h, const Bytes& laId, const Bytes& seed) {
  need(seed.size() == 16, "linkage seed of 16 octets");
  Bytes in = concat(laId2(laId), seed);
  in.resize(32, 0);
  Bytes d = digest(h, in);
  return Bytes(d.begin(), d.begin() + 16);
}

// The block is the two-octet id, j as a four-octet number, then zeros. XORing the cipher output
// with its input keeps the step from being undone by a holder of the seed; the first 9 octets are
// the value.
Bytes preLinkageValue(SymmAlg cipher, const Bytes& laId, const Bytes& seed, std::uint8_t j) {
  Bytes block = laId2(laId);
  block.insert(block.end(), {0, 0, 0, j});
  block.resize(16, 0);
  Bytes e = xorBytes(encryptBlock(cipher, seed, block), block);
  return Bytes(e.begin(), e.begin() + 9);
}

// Both seeds belong to period iRev and are stepped forward to i: from 5 to 8 takes three steps,
// and equal periods take none. An empty ls2 means a single authority, whose value is returned
// without the XOR.
Bytes linkageValue(Hash h, SymmAlg cipher, const Bytes& la1, Bytes ls1, const Bytes& la2, Bytes ls2, std::uint16_t iRev,
                   std::uint16_t i, std::uint8_t j) {
  need(i >= iRev, "period before the seeds' period");
  for (std::uint32_t k = iRev; k < i; ++k) {
    ls1 = nextLinkageSeed(h, la1, ls1);
    if (!ls2.empty()) ls2 = nextLinkageSeed(h, la2, ls2);
  }
  Bytes plv1 = preLinkageValue(cipher, la1, ls1, j);
  if (ls2.empty()) return plv1;
  return xorBytes(plv1, preLinkageValue(cipher, la2, ls2, j));
}

Bytes butterflyExpansion(const Bytes& expansionKey, std::uint32_t i, std::uint32_t j, bool forCertificate, Curve c) {
  need(expansionKey.size() == 16, "expansion key of 16 octets");
  // The fill survives only in the first four octets, since the loop below overwrites the rest. It
  // keeps certificate and encryption expansions apart for equal i and j. For a certificate with i
  // = 1 and j = 2 the first block is 00000000 00000001 00000002 00000001 in hex.
  Bytes x(16, forCertificate ? 0x00 : 0xFF);
  for (int k = 0; k < 4; ++k) {
    x[4 + k] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
    x[8 + k] = static_cast<std::uint8_t>(j >> (24 - 8 * k));
    x[12 + k] = 0;
  }
  SymmAlg cipher = c == Curve::Sm2 ? SymmAlg::Sm4Ccm : SymmAlg::Aes128Ccm;
  Bytes out;
  // Three blocks give 48 octets, well over the size of a 256-bit order, so the reduction below
  // leaves very little bias.
  for (std::uint8_t round = 1; round <= 3; ++round) {
    x[15] = round;
    Bytes e = xorBytes(encryptBlock(cipher, expansionKey, x), x);
    out.insert(out.end(), e.begin(), e.end());
  }
  Group g = newGroup(c);
  Bn n = order(g.get());
  Bn f = bnFrom(out);
  auto ctx = newBnCtx();
  check(BN_nnmod(f.get(), f.get(), n.get(), ctx.get()) == 1, "BN_nnmod");
  // Written at full field width, so a small value keeps its leading zeros.
  return bnBytes(f.get(), fieldBytes(c));
}

// Adds f to the caterpillar key. With a private part it computes a + f mod n, otherwise A + f*G;
// as (a + f)*G = A + f*G, the holder of the private key and a party with just the public one
// arrive at the same key pair.
Key cocoonKey(const Key& caterpillar, const Bytes& f) {
  Group g = newGroup(caterpillar.curve());
  Bn fb = bnFrom(f);
  if (caterpillar.hasPrivate()) {
    Bn n = order(g.get());
    Bn a = bnFrom(caterpillar.privateKey());
    auto ctx = newBnCtx();
    check(BN_mod_add(a.get(), a.get(), fb.get(), n.get(), ctx.get()) == 1, "BN_mod_add");
    return Key::fromPrivate(caterpillar.curve(), bnBytes(a.get(), fieldBytes(caterpillar.curve())));
  }
  Point a = pointFrom(g.get(), caterpillar.publicKey());
  // The caterpillar point enters with a factor of one, because mulAdd() takes a scalar for each
  // term.
  Point sum = mulAdd(g.get(), fb.get(), a.get(), BN_value_one());
  return Key::fromPublic(caterpillar.curve(), pointBytes(g.get(), sum.get(), PointForm::Uncompressed));
}

}  // namespace testpki
