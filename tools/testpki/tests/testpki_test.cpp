// The test PKI checked from outside: certificates and messages are decoded with the generated
// codec, the signed octets and digests are recomputed here, and every signature is verified by
// the openssl command line with a public key taken from the decoded issuer certificate.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "test_support.hpp"
#include "testpki/testpki.hpp"

namespace {

using namespace testpki;
using v2x_test::TempDir;

// ---------------------------------------------------------------------------------------------
// Independent helpers (OpenSSL and the codec only)

int nid(Curve c) {
  // There is no default case, so a compiler can warn when a curve is added to the enum but not
  // mapped here. A value outside the enum falls through to 0, which is NID_undef.
  switch (c) {
    case Curve::NistP256: return NID_X9_62_prime256v1;
    case Curve::NistP384: return NID_secp384r1;
    case Curve::BrainpoolP256r1: return NID_brainpoolP256r1;
    case Curve::BrainpoolP384r1: return NID_brainpoolP384r1;
    case Curve::Sm2: return NID_sm2;
  }
  return 0;
}

// The buffer starts at the largest digest size and is cut to the length OpenSSL reports, 32 octets
// for SHA-256 or SM3 and 48 for SHA-384. An empty input is valid and gives H(""), which
// self-signed checks rely on.
Bytes sha(const EVP_MD* md, const Bytes& d) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(d.data(), d.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

// The hash follows the curve size, with SM2 tied to SM3. Callers use it for both layers of the
// signature digest and for certificate digests, so a wrong pairing here breaks nearly every check
// below.
const EVP_MD* mdOf(Curve c) {
  switch (c) {
    case Curve::NistP256:
    case Curve::BrainpoolP256r1: return EVP_sha256();
    case Curve::NistP384:
    case Curve::BrainpoolP384r1: return EVP_sha384();
    case Curve::Sm2: return EVP_sm3();
  }
  return nullptr;
}

// The first operand is taken by value, so nested calls extend their own copy and the caller's
// buffers stay unchanged.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// SEC 1 octets of a decoded curve point (either module's point type).
template <class P>
Bytes sec1(const P& p) {
  // An x-only point carries no parity, so the 0x02 is only a filler that makes a well-formed
  // encoding. That is enough for xOfPoint, which drops the prefix; as a public key it would stand
  // for one of two possible points.
  if (p.t == 1) return cat(Bytes{0x02}, octets(*p.u.x_only));  // x-only: take even y
  if (p.t == 3) return cat(Bytes{0x02}, octets(*p.u.compressed_y_0));
  if (p.t == 4) return cat(Bytes{0x03}, octets(*p.u.compressed_y_1));
  // Every remaining choice is read as uncompressed and becomes 0x04 || x || y. The generated point
  // types name that member differently, so the branch is picked at compile time by which member
  // exists; a plain if would not compile for the other types.
  if constexpr (requires { p.u.uncompressedP256; })
    return cat(cat(Bytes{0x04}, octets(p.u.uncompressedP256->x)), octets(p.u.uncompressedP256->y));
  else if constexpr (requires { p.u.uncompressedP384; })
    return cat(cat(Bytes{0x04}, octets(p.u.uncompressedP384->x)), octets(p.u.uncompressedP384->y));
  else
    return cat(cat(Bytes{0x04}, octets(p.u.uncompressed->x)), octets(p.u.uncompressed->y));
}

// The choice numbers run P-256, Brainpool 256, Brainpool 384, P-384, SM2, the same order that rs
// and curveOfSignature use. An unknown choice records a failure and returns empty octets, so the
// test goes on but can't pass.
template <class K>
Bytes keyPoint(const K& k) {
  switch (k.t) {
    case 1: return sec1(*k.u.ecdsaNistP256);
    case 2: return sec1(*k.u.ecdsaBrainpoolP256r1);
    case 3: return sec1(*k.u.ecdsaBrainpoolP384r1);
    case 4: return sec1(*k.u.ecdsaNistP384);
    case 5: return sec1(*k.u.ecsigSm2);
  }
  ADD_FAILURE() << "key choice " << k.t;
  return {};
}

template <class P>
Bytes xOfPoint(const P& p) {
  Bytes s = sec1(p);
  // The width comes from the prefix: an uncompressed 256-bit point has 65 octets, so (65 - 1) / 2
  // = 32, while a compressed one has 33, so 33 - 1 = 32. Both forms therefore give the same x.
  std::size_t w = s[0] == 4 ? (s.size() - 1) / 2 : s.size() - 1;
  return Bytes(s.begin() + 1, s.begin() + 1 + static_cast<long>(w));
}

template <class S>
std::pair<Bytes, Bytes> rs(const S& sig) {
  // In an ECDSA signature r travels as a curve point, of which only the x coordinate counts, so
  // the point form chosen by the signer has no effect on the pair returned.
  auto x = [](const auto& p) { return xOfPoint(p); };
  switch (sig.t) {
    case 1: return {x(sig.u.ecdsaNistP256Signature->rSig), octets(sig.u.ecdsaNistP256Signature->sSig)};
    case 2: return {x(sig.u.ecdsaBrainpoolP256r1Signature->rSig), octets(sig.u.ecdsaBrainpoolP256r1Signature->sSig)};
    case 3: return {x(sig.u.ecdsaBrainpoolP384r1Signature->rSig), octets(sig.u.ecdsaBrainpoolP384r1Signature->sSig)};
    case 4: return {x(sig.u.ecdsaNistP384Signature->rSig), octets(sig.u.ecdsaNistP384Signature->sSig)};
    // SM2 computes r from the digest as well as from the x coordinate, so it is sent as a plain
    // integer and must not go through the point conversion.
    case 5: return {octets(sig.u.sm2Signature->rSig), octets(sig.u.sm2Signature->sSig)};
  }
  ADD_FAILURE() << "signature choice " << sig.t;
  return {};
}

// Choices count from 1 while the array counts from 0: choice 4 reads c[3], NistP384. The argument
// must be 1 to 5, and the array order has to stay in step with the cases in rs.
Curve curveOfSignature(OSUINT32 t) {
  const Curve c[] = {Curve::NistP256, Curve::BrainpoolP256r1, Curve::BrainpoolP384r1, Curve::NistP384, Curve::Sm2};
  return c[t - 1];
}

void writeFile(const std::string& path, const Bytes& b) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // openssl process started afterwards then sees the whole file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

Bytes readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened yields empty octets instead of an error, so the callers'
  // comparisons or decoding have to catch it.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Turns SEC 1 octets, compressed or not, into a PEM public key. The decoding step also rejects a
// point that is not on the curve. The key objects copy or reference what they are given, so each
// object made here is freed here.
std::string pemOf(Curve c, const Bytes& point) {
  EC_KEY* ec = EC_KEY_new_by_curve_name(nid(c));
  EC_POINT* p = EC_POINT_new(EC_KEY_get0_group(ec));
  EXPECT_EQ(EC_POINT_oct2point(EC_KEY_get0_group(ec), p, point.data(), point.size(), nullptr), 1);
  EC_KEY_set_public_key(ec, p);
  EVP_PKEY* k = EVP_PKEY_new();
  EVP_PKEY_set1_EC_KEY(k, ec);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text has to be copied into the string
  // before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  EVP_PKEY_free(k);
  EC_POINT_free(p);
  EC_KEY_free(ec);
  return out;
}

// OpenSSL verifies a DER sequence of two integers, not fixed-width octets. Going through BIGNUMs
// drops leading zeros, and the encoder adds a zero octet where the top bit is set.
Bytes der(const Bytes& r, const Bytes& s) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // The signature object takes ownership of both numbers, so ECDSA_SIG_free releases them and
  // freeing them separately would be a double free.
  ECDSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
                 BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* out = nullptr;
  int n = i2d_ECDSA_SIG(sig, &out);
  Bytes d(out, out + n);
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  return d;
}

// Returns the command's exit code, or -1 if it did not exit normally, for instance when killed by
// a signal. A program the shell cannot find gives 127, so any expected success still fails
// clearly.
int run(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Verifies by the standards' rule: ECDSA over H(H(data) || S) with S = signerHash or H("");
// SM2 over the data with signerHash (or the default) as identifier. In process through EVP, or
// with `openssl pkeyutl` when cli is set (a process per check, so used for a part only).
bool opensslVerify(Curve c, const Bytes& point, const Bytes& data, const Bytes& signerHash, const Bytes& r,
                   const Bytes& s, bool cli = false) {
  std::string pem = pemOf(c, point);
  Bytes sig = der(r, s);
  // An empty signerHash stands for a self-signed object throughout these helpers. SM2 then falls
  // back to the customary default identifier, while a non-empty hash is itself the identifier.
  Bytes id = signerHash.empty() ? bytes("1234567812345678") : signerHash;
  const EVP_MD* md = mdOf(c);
  // The second half is H("") for a self-signed object, not nothing at all: with P-256 the outer
  // hash always covers 32 + 32 = 64 octets. SM2 gets no digest here, because OpenSSL must hash the
  // identifier and public key ahead of the message itself.
  Bytes dgst = c == Curve::Sm2 ? Bytes{} : sha(md, cat(sha(md, data), signerHash.empty() ? sha(md, {}) : signerHash));
  if (cli) {
    TempDir dir("testpki");
    std::ofstream(dir / "key.pem") << pem;
    writeFile(dir / "sig.der", sig);
    std::string cmd = "openssl pkeyutl -verify -pubin -inkey " + (dir / "key.pem") + " -sigfile " + (dir / "sig.der");
    if (c == Curve::Sm2) {
      writeFile(dir / "msg.bin", data);
      // With -rawin the tool takes the message and hashes it itself, which SM2 needs. The
      // identifier is passed in hex because a certificate hash is binary and could not stand on a
      // command line.
      cmd += " -rawin -digest sm3 -in " + (dir / "msg.bin") + " -pkeyopt hexdistid:" + hex(id);
    } else {
      // Without -rawin the tool treats its input as a finished digest, so the double hash computed
      // above is handed over as it is and not hashed again.
      writeFile(dir / "digest.bin", dgst);
      cmd += " -in " + (dir / "digest.bin");
    }
    return run(cmd) == 0;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bool ok = false;
  if (c == Curve::Sm2) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // The order matters: init creates pctx, and the identifier must be set before any data is
    // hashed, since it goes into the prefix. The chain stops at the first failure and leaves ok
    // false. pctx belongs to mctx and gets no free of its own.
    ok = EVP_DigestVerifyInit(mctx, &pctx, EVP_sm3(), nullptr, key) == 1 &&
         EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size()) > 0 &&
         EVP_DigestVerify(mctx, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(mctx);
  } else {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_verify returns 0 for a mismatch and a negative value for an error such as bad DER.
    // Comparing with 1 counts both as refused, where a plain truth test would accept an error.
    ok = EVP_PKEY_verify_init(ctx) == 1 && EVP_PKEY_verify(ctx, sig.data(), sig.size(), dgst.data(), dgst.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return ok;
}

// The issuer part of a decoded certificate: (choice, HashedId8 or empty).
template <class C>
std::pair<OSUINT32, Bytes> issuerOf(const C& c) {
  const auto& i = c.issuer;
  if (i.t == 1) return {1, octets(*i.u.sha256AndDigest)};
  if (i.t == 3) return {3, octets(*i.u.sha384AndDigest)};
  if (i.t == 4) return {4, octets(*i.u.sm3AndDigest)};
  // Choices without a digest, such as self (2), come back with empty octets.
  return {i.t, {}};
}

// Checks one certificate against its issuer's octets (or itself when self-signed) from outside:
// decode, issuer identifier, signature by openssl.
template <class C>
void checkLink(const Bytes& certOer, const Bytes* issuerOer, bool cli = false) {
  // A null issuerOer means self-signed. The ASSERT below leaves only this helper, not the calling
  // test, so later links are still checked after a failure.
  Decoded<C> c(certOer);
  ASSERT_TRUE(c->m.signaturePresent);
  // The signed octets are rebuilt by encoding the decoded part again. That matches what was signed
  // only for a certificate sent in canonical form, so callers pass canonical octets.
  Bytes tbs = encode(c->toBeSigned);
  Curve sigCurve = curveOfSignature(c->signature.t);
  Bytes signerHash;
  Bytes point;
  if (!issuerOer) {
    EXPECT_EQ(c->issuer.t, 2u);
    // A self-signed certificate is verified with its own key, and signerHash stays empty so that
    // opensslVerify takes the H("") or default identifier path.
    point = keyPoint(*c->toBeSigned.verifyKeyIndicator.u.verificationKey);
  } else {
    Decoded<C> issuer(*issuerOer);
    point = keyPoint(*issuer->toBeSigned.verifyKeyIndicator.u.verificationKey);
    // The signature was made with the issuer's key, so its curve decides the hash of the issuer
    // certificate, whatever key the subject holds.
    signerHash = sha(mdOf(sigCurve), *issuerOer);
    auto [choice, id] = issuerOf(*c);
    // The digest choice has to match the signing curve: 4 for SM3, 3 for SHA-384 (48-octet fields)
    // and 1 for SHA-256. The identifier is the last 8 octets of the full issuer hash.
    EXPECT_EQ(choice, sigCurve == Curve::Sm2 ? 4u : fieldBytes(sigCurve) == 48 ? 3u : 1u);
    EXPECT_EQ(id, Bytes(signerHash.end() - 8, signerHash.end()));
  }
  auto [r, s] = rs(c->signature);
  EXPECT_TRUE(opensslVerify(sigCurve, point, tbs, signerHash, r, s, cli)) << curveName(sigCurve);
  // One bit in the middle is flipped and the same signature is tried again, which shows that the
  // check above can fail. This one stays in process even when cli is set, to avoid starting a
  // second process.
  tbs[tbs.size() / 2] ^= 0x01;
  EXPECT_FALSE(opensslVerify(sigCurve, point, tbs, signerHash, r, s)) << "a changed certificate still verifies";
}

// ---------------------------------------------------------------------------------------------

struct ChainCase {
  Curve curve;
  Standard standard;
};

// The fixture holds no state; each case only supplies the curve and the standard, and the test
// builds its own certificates.
class Chain : public testing::TestWithParam<ChainCase> {};

TEST_P(Chain, RootCaEndEntityVerifyWithOpenssl) {
  auto [curve, standard] = GetParam();
  auto root = CertBuilder::root(curve, standard).build();
  auto ca = CertBuilder::ca(root).build();
  auto ee = CertBuilder::endEntity(ca).build();
  EXPECT_TRUE(root->selfSigned());
  // Three certificates are linked, yet the chain counts two, so code that uses it must not expect
  // one entry per level.
  EXPECT_EQ(ee->chain().size(), 2u);
  if (standard == Standard::Ieee) {
    // The two standards have separate generated types, so the template argument must match the
    // standard the chain was built with. With cli on, the seven cases start 21 openssl processes,
    // three per chain.
    checkLink<v2xasn::ASN1T_CertificateBase>(root->oer, nullptr, true);
    checkLink<v2xasn::ASN1T_CertificateBase>(ca->oer, &root->oer, true);
    checkLink<v2xasn::ASN1T_CertificateBase>(ee->oer, &ca->oer, true);
  } else {
    checkLink<v2xasn_ydt3957::ASN1T_CertificateBase>(root->oer, nullptr, true);
    checkLink<v2xasn_ydt3957::ASN1T_CertificateBase>(ca->oer, &root->oer, true);
    checkLink<v2xasn_ydt3957::ASN1T_CertificateBase>(ee->oer, &ca->oer, true);
  }
  // built canonical: digest and HashedId8 over the octets as sent, with the key's hash
  for (const CertPtr& c : {root, ca, ee}) {
    // The whole chain uses one curve, so a single hash serves all three certificates.
    // certificateHash gets only the octets and must reach the digest the builder stored.
    EXPECT_EQ(c->oer, c->canonicalOer);
    EXPECT_EQ(c->hash, sha(mdOf(curve), c->oer));
    EXPECT_EQ(c->hashedId8(), Bytes(c->hash.end() - 8, c->hash.end()));
    EXPECT_EQ(certificateHash(c->oer), c->hash);
  }
}

// The pairs are listed one by one instead of combined, because only SM2 and P-256 are run with the
// YD/T module.
INSTANTIATE_TEST_SUITE_P(Curves, Chain,
                         testing::Values(ChainCase{Curve::NistP256, Standard::Ieee},
                                         ChainCase{Curve::NistP384, Standard::Ieee},
                                         ChainCase{Curve::BrainpoolP256r1, Standard::Ieee},
                                         ChainCase{Curve::BrainpoolP384r1, Standard::Ieee},
                                         ChainCase{Curve::Sm2, Standard::Ieee},
                                         ChainCase{Curve::Sm2, Standard::Ydt},
                                         ChainCase{Curve::NistP256, Standard::Ydt}));

// A certificate sent with uncompressed keys and R hashes and signs like its canonical twin.
TEST(Canonical, NonCanonicalFormsHashAndSignLikeTheCanonicalCertificate) {
  // One curve for each hash: SHA-256, SHA-384 and SM3.
  for (Curve curve : {Curve::NistP256, Curve::BrainpoolP384r1, Curve::Sm2}) {
    auto root = CertBuilder::root(curve).seed("root").build();
    // Fixed seeds make every build from this base use the same keys. With random keys the variants
    // would differ in more than their point forms and the octets could not be compared.
    auto base = CertBuilder::endEntity(root).seed("ee");
    // IEEE 1609.2 has no 384-bit alternative for an encryption key, so that curve goes without
    // one.
    if (curve != Curve::BrainpoolP384r1) base.encryptionKey(Key::fromSeed(curve, "enc"));
    auto canonical = CertBuilder(base).build();
    auto loose = CertBuilder(base).keyForm(PointForm::Uncompressed).signatureForm(PointForm::Uncompressed).build();
    EXPECT_NE(loose->oer, canonical->oer) << curveName(curve);
    EXPECT_EQ(loose->canonicalOer, canonical->oer) << curveName(curve);
    EXPECT_EQ(loose->hash, canonical->hash);
    EXPECT_EQ(certificateHash(loose->oer), sha(mdOf(curve), canonical->oer));
    EXPECT_EQ(canonicalCertificate(loose->oer), canonical->oer);
    // The r of an SM2 signature is an integer and has no point form, so only the ECDSA curves have
    // a compressed variant to try.
    if (curve != Curve::Sm2) {
      auto compressedR = CertBuilder(base).signatureForm(PointForm::Compressed).build();
      EXPECT_EQ(compressedR->canonicalOer, canonical->oer);
      EXPECT_NE(compressedR->oer, canonical->oer);
    }
    // the loose certificate's signature still checks out (over the canonical tbs)
    checkLink<v2xasn::ASN1T_CertificateBase>(canonical->oer, &root->oer);
  }
}

// SEC 4 implicit certificates: the key follows from the certificate and the CA's key, and the
// private key the requester reconstructs matches it.
TEST(Implicit, ReconstructedKeyMatchesAndSignsData) {
  // Both curves have 32-octet fields and use SHA-256, which the fixed sizes 32 and 65 and the hash
  // below depend on.
  for (Curve curve : {Curve::NistP256, Curve::BrainpoolP256r1}) {
    SCOPED_TRACE(curveName(curve));
    auto root = CertBuilder::root(curve).build();
    auto ca = CertBuilder::ca(root).build();
    auto ee = CertBuilder::endEntity(ca).implicit().build();
    ASSERT_TRUE(ee->implicitData);
    Decoded<v2xasn::ASN1T_CertificateBase> c(ee->oer);
    EXPECT_EQ(c->type, v2xasn::CertificateType::implicit);
    EXPECT_FALSE(c->m.signaturePresent);
    ASSERT_EQ(c->toBeSigned.verifyKeyIndicator.t, 2u);
    Bytes pu = sec1(*c->toBeSigned.verifyKeyIndicator.u.reconstructionValue);
    EXPECT_EQ(pu, ee->implicitData->reconstructionValue);

    // e = leftmost 255 bits of SHA-256(SHA-256(tbs) || SHA-256(CA certificate))
    Bytes h = sha(EVP_sha256(), cat(sha(EVP_sha256(), encode(c->toBeSigned)), sha(EVP_sha256(), ca->oer)));
    BN_CTX* bctx = BN_CTX_new();
    BIGNUM* e = BN_bin2bn(h.data(), 32, nullptr);
    // The digest has 256 bits, so shifting right by one drops the lowest and keeps the leftmost
    // 255. The result is below 2^255 and so below the order of both curves, and needs no
    // reduction.
    BN_rshift1(e, e);
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid(curve));
    Decoded<v2xasn::ASN1T_CertificateBase> cac(ca->oer);
    Bytes qca = keyPoint(*cac->toBeSigned.verifyKeyIndicator.u.verificationKey);
    EC_POINT* P = EC_POINT_new(g);
    EC_POINT* Q = EC_POINT_new(g);
    EC_POINT* Qca = EC_POINT_new(g);
    ASSERT_EQ(EC_POINT_oct2point(g, P, pu.data(), pu.size(), bctx), 1);
    ASSERT_EQ(EC_POINT_oct2point(g, Qca, qca.data(), qca.size(), bctx), 1);
    EC_POINT_mul(g, Q, nullptr, P, e, bctx);  // Q_U = e*P_U + Q_CA
    EC_POINT_add(g, Q, Q, Qca, bctx);
    // An uncompressed point takes 1 + 32 + 32 = 65 octets. The comparison also fixes the form in
    // which publicKey returns a key.
    Bytes q(65);
    EC_POINT_point2oct(g, Q, POINT_CONVERSION_UNCOMPRESSED, q.data(), q.size(), bctx);
    EXPECT_EQ(q, ee->key.publicKey());

    // d_U*G = Q_U
    Bytes du = ee->key.privateKey();
    BIGNUM* d = BN_bin2bn(du.data(), 32, nullptr);
    EC_POINT* dG = EC_POINT_new(g);
    // With no point given, EC_POINT_mul multiplies the generator, which turns the private number
    // into its public point.
    EC_POINT_mul(g, dG, d, nullptr, nullptr, bctx);
    EXPECT_EQ(EC_POINT_cmp(g, dG, Q, bctx), 0);

    // r*G = e*(P_U - R_U) + Q_CA: the CA's private reconstruction value belongs to its nonce
    Bytes ru = ee->implicitData->requestPoint;
    Bytes rv = ee->implicitData->reconPrivate;
    EC_POINT* R = EC_POINT_new(g);
    ASSERT_EQ(EC_POINT_oct2point(g, R, ru.data(), ru.size(), bctx), 1);
    // Since P_U = R_U + k*G, negating R_U and adding P_U leaves k*G. R is reused at each step: it
    // holds R_U, then -R_U, k*G, e*k*G and finally the expected r*G.
    EC_POINT_invert(g, R, bctx);
    EC_POINT_add(g, R, P, R, bctx);  // k*G
    EC_POINT_mul(g, R, nullptr, R, e, bctx);
    EC_POINT_add(g, R, R, Qca, bctx);
    BIGNUM* r = BN_bin2bn(rv.data(), 32, nullptr);
    EC_POINT_mul(g, dG, r, nullptr, nullptr, bctx);
    EXPECT_EQ(EC_POINT_cmp(g, dG, R, bctx), 0);

    // the implicit certificate's digest uses its issuer's algorithm; it signs data
    EXPECT_EQ(ee->hash, sha(EVP_sha256(), ee->oer));
    SignedMessage m = SignedDataBuilder(ee).build();
    Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> md(m.oer);
    auto [sr, ss] = rs(md->content.u.signedData->signature);
    // The key is q, worked out above from the certificate and the CA key, so this verifies the
    // message the way a receiver would and does not depend on the key the builder reports.
    EXPECT_TRUE(opensslVerify(curve, q, encode(md->content.u.signedData->tbsData), ee->hash, sr, ss));

    for (BIGNUM* b : {e, d, r}) BN_free(b);
    for (EC_POINT* p : {P, Q, Qca, dG, R}) EC_POINT_free(p);
    EC_GROUP_free(g);
    BN_CTX_free(bctx);
  }
}

// Signed data of every signer kind decodes with the codec and verifies with openssl.
template <class Data>
void checkSigned(const SignedMessage& m, const CertPtr& signer, SignerKind kind, const Key& key, const Bytes& payload) {
  // The check runs from the decoded message: version and content, then the signed part against the
  // builder's own octets, then the signer, and last the signature. A failed ASSERT ends this
  // helper alone.
  Decoded<Data> d(m.oer);
  EXPECT_EQ(d->protocolVersion, 3);
  ASSERT_EQ(d->content.t, 2u);
  const auto& sd = *d->content.u.signedData;
  Bytes tbs = encode(sd.tbsData);
  EXPECT_EQ(tbs, m.tbsOer);
  ASSERT_TRUE(sd.tbsData.payload.m.dataPresent);
  EXPECT_EQ(octets(*sd.tbsData.payload.data->content.u.unsecuredData), payload);
  // The hash choice follows the signing key: 0 for SHA-256, 1 for SHA-384 and 2 for SM3.
  EXPECT_EQ(sd.hashId, key.curve() == Curve::Sm2 ? 2u : fieldBytes(key.curve()) == 48 ? 1u : 0u);
  Bytes signerHash;
  // Each kind settles what goes into the signature as signer hash. Digest and Certificate both use
  // the hash of the whole signer certificate, while Self leaves it empty.
  switch (kind) {
    case SignerKind::Digest:
      ASSERT_EQ(sd.signer.t, 1u);
      signerHash = sha(mdOf(key.curve()), signer->oer);
      EXPECT_EQ(octets(*sd.signer.u.digest), Bytes(signerHash.end() - 8, signerHash.end()));
      break;
    case SignerKind::Certificate:
      ASSERT_EQ(sd.signer.t, 2u);
      // A message may carry more certificates, as the chain case does, but the signer's own must
      // come first.
      ASSERT_GE(sd.signer.u.certificate->n, 1u);
      EXPECT_EQ(encode(sd.signer.u.certificate->elem[0]), signer->oer);
      signerHash = sha(mdOf(key.curve()), signer->oer);
      break;
    case SignerKind::Self: EXPECT_EQ(sd.signer.t, 3u); break;
  }
  // The hash worked out here must equal the one the builder signed with, and must be empty for
  // Self.
  EXPECT_EQ(signerHash, m.signerHash);
  auto [r, s] = rs(sd.signature);
  EXPECT_TRUE(opensslVerify(key.curve(), key.publicKey(), tbs, signerHash, r, s));
}

TEST(SignedData, EverySignerKindVerifiesWithOpenssl) {
  for (auto cs : {std::pair{Curve::NistP256, Standard::Ieee}, std::pair{Curve::NistP384, Standard::Ieee},
                  std::pair{Curve::Sm2, Standard::Ieee}, std::pair{Curve::Sm2, Standard::Ydt}}) {
    Curve curve = cs.first;
    Standard standard = cs.second;
    SCOPED_TRACE(curveName(curve));
    auto root = CertBuilder::root(curve, standard).build();
    auto ca = CertBuilder::ca(root).build();
    auto ee = CertBuilder::endEntity(ca).build();
    Bytes payload = bytes("a payload");
    // The lambda picks the message type at run time from the standard. payload is captured by
    // reference and must match what each builder was given.
    auto check = [&](const SignedMessage& m, const CertPtr& signer, SignerKind kind, const Key& key) {
      if (standard == Standard::Ieee)
        checkSigned<v2xasn::ASN1T_Ieee1609Dot2Data>(m, signer, kind, key, payload);
      else
        checkSigned<v2xasn_ydt3957::ASN1T_V2XSecData>(m, signer, kind, key, payload);
    };
    // Each case copies this base before changing it, so a signer or corruption set for one does
    // not leak into the next.
    SignedDataBuilder b(ee);
    b.payload(payload);
    check(SignedDataBuilder(b).build(), ee, SignerKind::Certificate, ee->key);
    check(SignedDataBuilder(b).signer(SignerKind::Digest).build(), ee, SignerKind::Digest, ee->key);
    check(SignedDataBuilder(b).chain({ee, ca}).build(), ee, SignerKind::Certificate, ee->key);
    // A bare key signs without a certificate. The null signer is fine because checkSigned reads it
    // only for Digest and Certificate.
    check(SignedDataBuilder::self(ca->key, standard).payload(payload).build(), nullptr, SignerKind::Self, ca->key);

    // a corrupted signature is refused
    SignedMessage bad = SignedDataBuilder(b).corruptSignature().build();
    EXPECT_FALSE(verifyData(ee->key, bad.tbsOer, bad.signerHash, bad.signature));
    // Octets and signature come from two separate builds, so this holds only if both give the same
    // signed part.
    EXPECT_TRUE(verifyData(ee->key, SignedDataBuilder(b).build().tbsOer, ee->hash,
                           SignedDataBuilder(b).build().signature));
  }
}

TEST(SignedData, HeaderFieldsAndExternalData) {
  auto root = CertBuilder::root().build();
  auto ee = CertBuilder::endEntity(root).build();
  Bytes ext = bytes("external");
  SignedMessage m = SignedDataBuilder(ee)
                        .psid(0x8007)
                        .externalData(ext)
                        .generationTime(1000)
                        .expiryTime(2000)
                        .location(399042000, 1164074000, 100)
                        .editIeee([](v2xasn::ASN1T_ToBeSignedData& t, Arena&) {
                          // An optional field is encoded only if its presence flag is set along
                          // with the value. The edit reaches the signature, since the signed part
                          // encoded from the decoded message is verified below.
                          t.headerInfo.m.p2pcdLearningRequestPresent = 1;
                          t.headerInfo.p2pcdLearningRequest = {3, {1, 2, 3}};
                        })
                        .build();
  Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> d(m.oer);
  const auto& t = d->content.u.signedData->tbsData;
  EXPECT_EQ(t.headerInfo.psid, 0x8007u);
  EXPECT_EQ(t.headerInfo.generationTime, 1000u);
  EXPECT_EQ(t.headerInfo.expiryTime, 2000u);
  // The location takes latitude, longitude and elevation in that order, in tenths of a
  // microdegree: 1164074000 is 116.4074 degrees.
  EXPECT_EQ(t.headerInfo.generationLocation.longitude, 1164074000);
  EXPECT_TRUE(t.headerInfo.m.p2pcdLearningRequestPresent);
  // External data is not carried in the message, only its hash, so a receiver has to hold the same
  // octets already.
  EXPECT_FALSE(t.payload.m.dataPresent);
  ASSERT_TRUE(t.payload.m.extDataHashPresent);
  EXPECT_EQ(octets(*t.payload.extDataHash.u.sha256HashedData), sha(EVP_sha256(), ext));
  auto [r, s] = rs(d->content.u.signedData->signature);
  EXPECT_TRUE(opensslVerify(Curve::NistP256, ee->key.publicKey(), encode(t), sha(EVP_sha256(), ee->oer), r, s));

  // a nested message as payload
  SignedMessage outer = SignedDataBuilder(ee).payloadData(m.oer).build();
  Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> o(outer.oer);
  // The inner message is embedded as a structure, not as opaque octets, and must still encode to
  // exactly what was built.
  EXPECT_EQ(encode(*o->content.u.signedData->tbsData.payload.data), m.oer);
}

// Contents of certificates as asked, read back through the codec.
TEST(Certificates, ContentsAreSettable) {
  auto root = CertBuilder::root().build();
  GroupPermissions g = GroupPermissions::only({{0x20, SspRange::bitmap({0x01, 0xE0}, {0xFF, 0x00})}, {0x21, SspRange::opaqueOf({{1}, {2}})}}, 2, -1);
  // The bit for enrolment, 0x40, joins the one for applications, 0x80, which gives the 0xC0
  // expected below.
  g.enrol = true;
  auto ca = CertBuilder::ca(root)
                .name("sub")
                .region(Region::circle({399042000, 1164074000}, 5000))
                .assurance(0xE0)
                .issuePermissions(std::vector<GroupPermissions>{g})
                .requestPermissions(std::vector<GroupPermissions>{GroupPermissions::all()})
                .crlSeries(7)
                .validity(1000, Duration::hours(5))
                .build();
  Decoded<v2xasn::ASN1T_CertificateBase> c(ca->oer);
  const auto& t = c->toBeSigned;
  EXPECT_STREQ(*t.id.u.name, "sub");
  EXPECT_EQ(octets(t.cracaId), root->hashedId3());
  EXPECT_EQ(t.crlSeries, 7);
  EXPECT_EQ(t.validityPeriod.start, 1000u);
  EXPECT_EQ(t.validityPeriod.duration.t, 5u);
  EXPECT_EQ(t.validityPeriod.duration.u.hours, 5);
  // The end is counted in seconds from the start: 1000 + 5 * 3600 = 19000.
  EXPECT_EQ(ca->end, 1000u + 5 * 3600);
  ASSERT_EQ(t.region.t, 1u);
  EXPECT_EQ(t.region.u.circularRegion->radius, 5000);
  EXPECT_EQ(t.assuranceLevel.data[0], 0xE0);
  ASSERT_EQ(t.certIssuePermissions.n, 1u);
  const auto& gp = t.certIssuePermissions.elem[0];
  EXPECT_EQ(gp.minChainLength, 2);
  // A range of -1 sets no upper limit on the chain length, so only the minimum of 2 applies.
  EXPECT_EQ(gp.chainLengthRange, -1);
  EXPECT_EQ(gp.eeType.data[0], 0xC0);
  ASSERT_EQ(gp.subjectPermissions.t, 1u);
  ASSERT_EQ(gp.subjectPermissions.u.explicit_->n, 2u);
  const auto& r0 = gp.subjectPermissions.u.explicit_->elem[0];
  EXPECT_EQ(r0.psid, 0x20u);
  EXPECT_EQ(octets(r0.sspRange.u.bitmapSspRange->sspBitmask), (Bytes{0xFF, 0x00}));
  EXPECT_EQ(gp.subjectPermissions.u.explicit_->elem[1].sspRange.u.opaque->n, 2u);
  EXPECT_EQ(t.certRequestPermissions.elem[0].subjectPermissions.t, 2u);
  EXPECT_FALSE(t.m.appPermissionsPresent);

  // The permissions stay within the CA's ranges. The mask FF 00 fixes the first octet at 0x01 and
  // leaves the second free, and the opaque value 2 is one of the two allowed.
  auto ee = CertBuilder::endEntity(ca)
                .id(CertId::linkage(7, Bytes(9, 0xAB)))
                .appPermissions(std::vector<PsidSsp>{{0x20, Ssp::bitmap({0x01, 0xE0})}, {0x21, Ssp::opaque({2})}})
                .region(Region::country(156, {1, 2}))
                .build();
  Decoded<v2xasn::ASN1T_CertificateBase> e(ee->oer);
  EXPECT_EQ(e->toBeSigned.id.u.linkageData->iCert, 7);
  EXPECT_EQ(e->toBeSigned.appPermissions.elem[0].ssp.t, 2u);
  EXPECT_EQ(e->toBeSigned.region.u.identifiedRegion->elem[0].u.countryAndRegions->regions.n, 2u);
  EXPECT_EQ(ee->start, 1000u);  // below the issuer by default
  checkLink<v2xasn::ASN1T_CertificateBase>(ee->oer, &ca->oer);
}

// The YD/T 3957 roles decode with their module and carry their defaults.
TEST(Certificates, YdtRoles) {
  auto root = CertBuilder::root(Curve::Sm2, Standard::Ydt).build();
  auto pca = CertBuilder::ca(root).name("pca").build();
  auto pseudonym = CertBuilder::pseudonym(pca).encryptionKey(Key::generate(Curve::Sm2)).build();
  auto application = CertBuilder::application(pca).build();
  auto enrolment = CertBuilder::enrolment(pca).build();
  auto crl = CertBuilder::crlSigner(root).build();
  using C = v2xasn_ydt3957::ASN1T_CertificateBase;
  Decoded<C> p(pseudonym->oer);
  EXPECT_EQ(p->toBeSigned.id.t, 4u);
  // 169 hours is 7 * 24 + 1, one hour more than a week.
  EXPECT_EQ(p->toBeSigned.validityPeriod.duration.u.hours, 169);
  EXPECT_EQ(p->toBeSigned.appPermissions.elem[0].aid, 111u);
  EXPECT_EQ(p->toBeSigned.encryptionKey.supportedSymmAlg, 1u);  // sm4Ccm
  EXPECT_EQ(p->toBeSigned.encryptionKey.publicKey.t, 3u);       // ecencSm2
  EXPECT_EQ(p->issuer.t, 4u);                                   // sm3AndDigest
  // The decoded object is a temporary that lives until the comparison is done, so the name it owns
  // can be read within this statement but not kept.
  EXPECT_STREQ(*Decoded<C>(application->oer)->toBeSigned.id.u.name, "app-ee");
  Decoded<C> en(enrolment->oer);
  EXPECT_FALSE(en->toBeSigned.m.appPermissionsPresent);
  EXPECT_TRUE(en->toBeSigned.m.certRequestPermissionsPresent);
  Decoded<C> cr(crl->oer);
  EXPECT_EQ(cr->toBeSigned.appPermissions.elem[0].aid, kYdtCrlAid);
  // The permission's opaque octets are an encoding of their own, so they need a second decode to
  // show what the CRL signer may issue.
  Decoded<v2xasn_ydt3957::ASN1T_CrlSsp> ssp(octets(*cr->toBeSigned.appPermissions.elem[0].ssp.u.opaque));
  EXPECT_EQ(ssp->crls.n, 1u);
  for (const CertPtr& c : {pseudonym, application, enrolment})
    checkLink<C>(c->oer, &pca->oer);
  // the SCMS authorities: AID 3627 with the opaque ScmsSsp of their role
  namespace ydt = v2xasn_ydt3957;
  const std::tuple<CertPtr, OSUINT32, const char*> authorities[] = {
      {CertBuilder::ra(pca).build(), ydt::T_ScmsSsp_ra, "ra"}, {CertBuilder::aca(pca).build(), ydt::T_ScmsSsp_aca, "aca"}};
  for (const auto& [cert, choice, name] : authorities) {
    Decoded<C> a(cert->oer);
    EXPECT_STREQ(*a->toBeSigned.id.u.name, name);
    ASSERT_EQ(a->toBeSigned.appPermissions.n, 1u);
    const auto& permission = a->toBeSigned.appPermissions.elem[0];
    EXPECT_EQ(permission.aid, kSecurityMgmtAid);
    ASSERT_EQ(permission.ssp.t, ydt::T_ServiceSpecificPermissions_opaque);
    EXPECT_EQ(Decoded<ydt::ASN1T_ScmsSsp>(octets(*permission.ssp.u.opaque))->t, choice);
    checkLink<C>(cert->oer, &pca->oer);
  }
  // every role is its own alternative; RaSsp in OER: tag [9], no extensions, version 1
  EXPECT_EQ(scmsSsp(ScmsRole::Ra), unhex("890001"));
  // The first octet is the context tag, 0x80 | 7 for this role, followed by the same extension and
  // version octets.
  EXPECT_EQ(scmsSsp(ScmsRole::Aca), unhex("870001"));
  // The loop relies on the enum listing the roles in the order of the ASN.1 alternatives, starting
  // at root and ending at Ee. Reordering either one breaks the sum.
  for (OSUINT32 r = 0; r <= static_cast<OSUINT32>(ScmsRole::Ee); ++r) {
    Decoded<ydt::ASN1T_ScmsSsp> ssp(scmsSsp(static_cast<ScmsRole>(r)));
    EXPECT_EQ(ssp->t, ydt::T_ScmsSsp_root + r);
  }
  // the IEEE module reads them too, to the same digest
  EXPECT_EQ(certificateHash(pseudonym->oer), sha(EVP_sm3(), pseudonym->oer));
  // Implicit certificates are refused on this SM2 chain, and the error is only due at build.
  EXPECT_THROW(CertBuilder::endEntity(pca).implicit().build(), Error);
}

// A key sent by a requester: the CA adds c*G and hands c back (butterfly-style explicit).
TEST(Certificates, ExplicitFromRequest) {
  auto root = CertBuilder::root().build();
  Key request = Key::generate(Curve::NistP256);
  auto ee = CertBuilder::endEntity(root).fromRequest(request).build();
  ASSERT_EQ(ee->keyOffset.size(), 32u);
  // The private key is turned back into a public one, so the certificate is shown to hold the key
  // that the requester can really use. Comparing keys and not octets allows the certificate its
  // compressed form.
  auto withOffset = Key::fromPrivate(Curve::NistP256, ee->key.privateKey());
  Decoded<v2xasn::ASN1T_CertificateBase> c(ee->oer);
  EXPECT_TRUE(Key::fromPublic(Curve::NistP256, keyPoint(*c->toBeSigned.verifyKeyIndicator.u.verificationKey)).samePublic(withOffset));
  // d = a + c mod n, checked on the curve: (a + c)*G = A + c*G
  BN_CTX* bctx = BN_CTX_new();
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  Bytes a = request.publicKey(), cOff = ee->keyOffset;
  EC_POINT* A = EC_POINT_new(g);
  EC_POINT_oct2point(g, A, a.data(), a.size(), bctx);
  BIGNUM* cb = BN_bin2bn(cOff.data(), 32, nullptr);
  EC_POINT* sum = EC_POINT_new(g);
  // Only c*G is computed here; A is added next, which reaches the public key without using either
  // private key.
  EC_POINT_mul(g, sum, cb, nullptr, nullptr, bctx);
  EC_POINT_add(g, sum, sum, A, bctx);
  Bytes q(65);
  EC_POINT_point2oct(g, sum, POINT_CONVERSION_UNCOMPRESSED, q.data(), q.size(), bctx);
  EXPECT_EQ(q, ee->key.publicKey());
  BN_free(cb);
  EC_POINT_free(A);
  EC_POINT_free(sum);
  EC_GROUP_free(g);
  BN_CTX_free(bctx);
  // public request only: the certificate's key is public only
  auto pub = CertBuilder::endEntity(root).fromRequest(Key::fromPublic(Curve::NistP256, request.publicKey())).build();
  // A CA given only a public point cannot compute a + c, so the holder must add the offset to its
  // own private key.
  EXPECT_FALSE(pub->key.hasPrivate());
}

TEST(Reproducible, SameSeedsAndTimesGiveTheSameOctets) {
  // The suffixes keep the two keys apart: seed "a" gives "ar" for the root and "ae" for the end
  // entity. The validity and generation time are fixed, since times taken from the clock would
  // differ between runs.
  auto make = [](const std::string& seed) {
    auto root = CertBuilder::root(Curve::BrainpoolP256r1).seed(seed + "r").validity(5000, Duration::years(3)).build();
    auto ee = CertBuilder::endEntity(root).seed(seed + "e").implicit().build();
    return std::pair{root->oer, SignedDataBuilder(ee).generationTime(77).build().oer};
  };
  EXPECT_EQ(make("a"), make("a"));
  EXPECT_NE(make("a").first, make("b").first);
  // the seed rule (SHA-384 of "key NistP256" 00 seed "a" / "b", 768 bits mod n-1, plus 1),
  // computed apart, so committed fixtures stay reproducible
  EXPECT_EQ(hex(Key::fromSeed(Curve::NistP256, "pin").privateKey()),
            "a063f20d11161ba8817e9c010d85da67dc3ebe22edd3c17ac8d14eef78326de3");
}

TEST(Errors, RefusedClearly) {
  auto root384 = CertBuilder::root(Curve::NistP384).build();
  EXPECT_THROW(CertBuilder::endEntity(root384).implicit().build(), Error);
  auto root = CertBuilder::root().build();
  auto imp = CertBuilder::endEntity(root).implicit().build();
  // An implicit certificate is refused as an issuer as soon as the builder is created, so no build
  // call is needed.
  EXPECT_THROW(CertBuilder::endEntity(imp), Error);
  // A private key must lie between 1 and the group order minus 1, so zero is refused.
  EXPECT_THROW(Key::fromPrivate(Curve::NistP256, Bytes(32, 0)), Error);
  // 0x05 is not a SEC 1 point prefix, so the length of the rest does not matter.
  EXPECT_THROW(Key::fromPublic(Curve::NistP256, cat(Bytes{0x05}, Bytes(32, 1))), Error);
  EXPECT_THROW(Decoded<v2xasn::ASN1T_CertificateBase>(Bytes{0x80, 0x03}), Error);
  EXPECT_THROW(CertBuilder::endEntity(root).fromRequest(Key::generate(Curve::Sm2)).implicit().build(), Error);
  // The root's public key merely serves as a valid point. The certificate itself can be built, but
  // it has no private key, so signing with it must throw.
  EXPECT_THROW(SignedDataBuilder(CertBuilder::endEntity(root).fromRequest(Key::fromPublic(Curve::NistP256, root->key.publicKey())).build()).build(), Error);
}

// The front end writes a whole fixture set, the same octets for the same seed.
TEST(Cli, WritesReproducibleFixtureSet) {
  TempDir a("testpki"), b("testpki");
  // These two runs are asserted because everything after them reads their output.
  ASSERT_EQ(run(std::string(V2X_TESTPKI_CLI) + " --seed s1 " + a.path()), 0);
  ASSERT_EQ(run(std::string(V2X_TESTPKI_CLI) + " --seed s1 " + b.path()), 0);
  // A missing directory or a time that is not a number must end in a non-zero exit code.
  EXPECT_NE(run(std::string(V2X_TESTPKI_CLI)), 0);
  EXPECT_NE(run(std::string(V2X_TESTPKI_CLI) + " --time x " + a.path()), 0);
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.path())) {
    if (!e.is_regular_file()) continue;
    ++files;
    auto rel = std::filesystem::relative(e.path(), a.path());
    // A file missing from the second set reads as empty and so differs from any file with content.
    EXPECT_EQ(readFile(e.path()), readFile(std::filesystem::path(b.path()) / rel)) << rel;
  }
  EXPECT_GT(files, 40);
  // every certificate file decodes and its manifest HashedId8 is the tail of its digest
  Bytes manifest = readFile(std::filesystem::path(a.path()) / "manifest.json");
  std::string text(manifest.begin(), manifest.end());
  Bytes ee = readFile(std::filesystem::path(a.path()) / "ieee/p256/ee.oer");
  Bytes h = sha(EVP_sha256(), ee);
  EXPECT_NE(text.find(hex(Bytes(h.end() - 8, h.end()))), std::string::npos);
  Bytes ydtEe = readFile(std::filesystem::path(a.path()) / "ydt/pseudonym.oer");
  Decoded<v2xasn_ydt3957::ASN1T_CertificateBase> p(ydtEe);
  Bytes pca = readFile(std::filesystem::path(a.path()) / "ydt/pca.oer");
  checkLink<v2xasn_ydt3957::ASN1T_CertificateBase>(ydtEe, &pca);
  // the batch's ACA hangs under the ICA: a station grants no SCMS role to what the PCA issues
  Bytes aca = readFile(std::filesystem::path(a.path()) / "ydt/aca.oer");
  Bytes ica = readFile(std::filesystem::path(a.path()) / "ydt/ica.oer");
  checkLink<v2xasn_ydt3957::ASN1T_CertificateBase>(aca, &ica);
  Bytes signedImplicit = readFile(std::filesystem::path(a.path()) / "ieee/brainpoolp256r1/signed_implicit.oer");
  Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> si(signedImplicit);
  EXPECT_EQ(si->content.u.signedData->signer.t, 2u);

  // the secrets in the manifest open the encrypted fixtures; the SCMS files decode
  auto m = nlohmann::json::parse(text);
  for (const auto& e : m["encryptedData"]) {
    // A search from the end limited to position 0 matches only at the start, so this tests for the
    // prefix "ydt/".
    Standard s = e["file"].get<std::string>().rfind("ydt/", 0) == 0 ? Standard::Ydt : Standard::Ieee;
    Bytes oer = readFile(std::filesystem::path(a.path()) / e["file"].get<std::string>());
    Bytes plain = unhex(e["plaintext"].get<std::string>());
    // Each fixture must open in two ways, with the pre-shared key and with the response key, and
    // give the same plaintext.
    EXPECT_EQ(decrypt(oer, s, Recipient::preSharedKey(unhex(e["preSharedKey"].get<std::string>()))), plain);
    Bytes rekPriv = unhex(e["responsePrivateKey"].get<std::string>());
    // The manifest entry's path decides the curve: YD/T files and names with "sm2" use SM2, names
    // with "brainpool" use BrainpoolP256r1, and the rest use P-256. A fixture named otherwise
    // would be opened with the wrong curve.
    Curve c = e["file"].get<std::string>().find("sm2") != std::string::npos || s == Standard::Ydt ? Curve::Sm2
              : e["file"].get<std::string>().find("brainpool") != std::string::npos ? Curve::BrainpoolP256r1
                                                                                    : Curve::NistP256;
    Key rek = Key::fromPrivate(c, rekPriv);
    EXPECT_EQ(decrypt(oer, s, Recipient::responseKey(rek), rek), plain) << e["file"];
  }
  // The loop above would pass without checking anything if the list were empty, so the count is
  // part of the test.
  EXPECT_EQ(m["encryptedData"].size(), 4u);
  EXPECT_EQ(m["pseudonymBatch"]["entries"].size(), 21u);
  // Decoding is the whole check for this file and the next three: the constructor throws on octets
  // that do not fit the type, which fails the test.
  Decoded<v2xasn_ydt3957::ASN1T_AcaResponse> batch0(readFile(std::filesystem::path(a.path()) / "ydt/batch/1A3_0"));
  Decoded<v2xasn_ydt3957::ASN1T_RootCtl> trcl(readFile(std::filesystem::path(a.path()) / "ydt/trcl.oer"));
  Decoded<v2xasn_ydt3957::ASN1T_PkiCtl> tdcl(readFile(std::filesystem::path(a.path()) / "ydt/tdcl/tdcl_1.oer"));
  Decoded<v2xasn_ydt3957::ASN1T_V2XSecData> composite(readFile(std::filesystem::path(a.path()) / "ydt/composite_crl.oer"));
  Decoded<v2xasn::ASN1T_Ieee1609Dot2Data> crl(readFile(std::filesystem::path(a.path()) / "ieee/p256/crl_linkage.oer"));
  EXPECT_EQ(crl->content.u.signedData->tbsData.headerInfo.psid, kIeeeCrlPsid);
}

}  // namespace
