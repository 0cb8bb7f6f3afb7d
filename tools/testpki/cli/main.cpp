// Writes a reproducible fixture set of the test PKI into a directory:
//   v2x_testpki_cli [--seed TEXT] [--time TIME32] DIR
// Every certificate and message is one OER file; manifest.json lists them with their digests,
// HashedId8, keys (these are test keys, published with the fixtures on purpose) and, for
// implicit certificates, the CA's reconstruction data. The same seed and time give the same
// octets.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "testpki/testpki.hpp"

namespace {

using namespace testpki;
using nlohmann::json;
namespace fs = std::filesystem;

// 2025-01-01 00:00:00 UTC
constexpr Time32 kDefaultTime = 662774400;

// Collects the fixture set: each method writes its file under dir first and then adds what a
// reader needs to the manifest, which stays in memory until main() writes it out. names maps a
// certificate's address to its relative path, so that later entries can refer to it by file name.
struct Writer {
  fs::path dir;
  json manifest;
  std::map<const Cert*, std::string> names;

  // The path rel must be relative, since an absolute one would replace dir in the join. Missing
  // directories are made on the way, and an existing file is overwritten, so a second run into the
  // same directory works.
  void file(const std::string& rel, const Bytes& data) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // One test covers both steps: a failed open sets the stream's fail state, the write then does
    // nothing, and the state is still set here.
    if (!out) throw Error("cannot write " + p.string());
  }

  // Issuers must pass through here before the certificates they issue, because names.at() throws
  // std::out_of_range for an issuer that has no path yet. A certificate without an issuer gets
  // null there.
  void cert(const std::string& rel, const CertPtr& c) {
    file(rel, c->oer);
    // Plain assignment lets a later certificate at the same address replace an older path. The map
    // holds bare pointers and does not keep the certificates alive.
    names[c.get()] = rel;
    json j{{"file", rel},
           {"standard", c->standard == Standard::Ieee ? "ieee1609.2" : "ydt3957"},
           {"curve", curveName(c->curve)},
           {"implicit", c->implicit},
           {"hash", hex(c->hash)},
           {"hashedId8", hex(c->hashedId8())},
           {"issuer", c->issuer ? json(names.at(c->issuer.get())) : json(nullptr)},
           {"publicKey", hex(c->key.publicKey(PointForm::Compressed))}};
    if (c->key.hasPrivate()) j["privateKey"] = hex(c->key.privateKey());
    // Only certificates that carry implicitData get this block; for the others the key
    // "reconstruction" is absent, not null.
    if (c->implicitData) {
      const ImplicitData& d = *c->implicitData;
      j["reconstruction"] = {{"requestPoint", hex(d.requestPoint)},
                             {"caNonce", hex(d.caNonce)},
                             {"reconstructionValue", hex(d.reconstructionValue)},
                             {"e", hex(d.e)},
                             {"reconPrivate", hex(d.reconPrivate)}};
    }
    manifest["certificates"].push_back(j);
  }

  // A null signer means that the message names no certificate, and the manifest then says null.
  // Any other signer must have gone through cert() already. The text in kind is copied as it is
  // and not compared with the message, so each caller has to keep it in step with the builder
  // calls it makes.
  void signedData(const std::string& rel, const SignedMessage& m, const CertPtr& signer, const char* kind) {
    file(rel, m.oer);
    manifest["signedData"].push_back({{"file", rel},
                                      {"signer", signer ? json(names.at(signer.get())) : json(nullptr)},
                                      {"signerKind", kind},
                                      {"signerHash", hex(m.signerHash)},
                                      {"toBeSigned", hex(m.tbsOer)}});
  }
};

// Encrypted data to one recipient of every kind; the secrets that open it go in the manifest.
void encrypted(Writer& w, const std::string& rel, Standard standard, const CertPtr& recipientCert, const std::string& s) {
  // The recipient's curve also sets the curve of the other two key pairs and the cipher for the
  // key encryption key. The certificate must hold an encryption key with its private half, because
  // both are read for the manifest, and it must already be in w.names.
  Curve c = recipientCert->curve;
  Bytes psk = digest(Hash::Sha256, bytes(s + "/psk"));
  // SHA-256 gives 32 octets and the first 16 are kept, the key length of both AES-128 and SM4. The
  // same cut is made for kek.
  psk.resize(16);
  Bytes kek = digest(Hash::Sha256, bytes(s + "/kek"));
  kek.resize(16);
  Key sdKey = Key::fromSeed(c, s + "/signed-data-key"), rek = Key::fromSeed(c, s + "/response-key");
  // This is the digest of a label, not of a message in the fixture set, so a reader has to take
  // the value from the manifest.
  Bytes sdHash = digest(Hash::Sha256, bytes(s + "/signed data"));
  // All five recipients open the same message, so one file is enough to try each way of getting at
  // the data key. The suffixes on s keep their secrets different from each other.
  EncryptedMessage m = EncryptedDataBuilder(standard)
                           .seed(s)
                           .to(Recipient::preSharedKey(psk))
                           .to(Recipient::symmetric(kek, c == Curve::Sm2 ? SymmAlg::Sm4Ccm : SymmAlg::Aes128Ccm))
                           .to(Recipient::certificate(recipientCert))
                           .to(Recipient::signedData(sdKey, sdHash))
                           .to(Recipient::responseKey(rek))
                           .build();
  w.file(rel, m.oer);
  w.manifest["encryptedData"].push_back({{"file", rel},
                                         {"recipientCertificate", w.names.at(recipientCert.get())},
                                         {"dataKey", hex(m.dataKey)},
                                         {"nonce", hex(m.nonce)},
                                         {"plaintext", hex(m.plaintext)},
                                         {"preSharedKey", hex(psk)},
                                         {"keyEncryptionKey", hex(kek)},
                                         {"certificateEncryptionPrivateKey", hex(recipientCert->encryptionKey->privateKey())},
                                         {"signedDataPrivateKey", hex(sdKey.privateKey())},
                                         {"signedDataHash", hex(sdHash)},
                                         {"responsePrivateKey", hex(rek.privateKey())}});
}

// The dir text goes into both the file paths and the seed strings, so renaming one changes that
// curve's keys as well as its folder.
struct CurveDir {
  Curve curve;
  const char* dir;
};

// Builds the same root, CA and end entity chain for each curve, then the messages that this curve
// is given. Validity starts at t throughout and shrinks from 30 to 20 to 10 years, so each
// certificate ends before its issuer does.
void ieee(Writer& w, const std::string& seed, Time32 t) {
  const CurveDir curves[] = {{Curve::NistP256, "p256"},
                             {Curve::NistP384, "p384"},
                             {Curve::BrainpoolP256r1, "brainpoolp256r1"},
                             {Curve::BrainpoolP384r1, "brainpoolp384r1"},
                             {Curve::Sm2, "sm2"}};
  // Messages are dated one hour after the certificates become valid, in microseconds. The cast
  // comes first because the product needs 64 bits: 662774400 becomes 662778000, then
  // 662778000000000.
  Time64 gen = (static_cast<Time64>(t) + 3600) * 1000000;
  for (const CurveDir& cd : curves) {
    std::string base = std::string("ieee/") + cd.dir + "/";
    std::string s = seed + "/ieee/" + cd.dir;
    auto root = CertBuilder::root(cd.curve).seed(s + "/root").validity(t, Duration::years(30)).build();
    w.cert(base + "root.oer", root);
    auto ca = CertBuilder::ca(root).seed(s + "/ca").validity(t, Duration::years(20)).build();
    w.cert(base + "ca.oer", ca);
    // The two 384-bit curves get no encryption key. This choice and the fieldBytes test before
    // encrypted() below have to agree, as encrypted() reads that key.
    auto ee = CertBuilder::endEntity(ca)
                  .seed(s + "/ee")
                  .validity(t, Duration::years(10))
                  .encryptionKey(cd.curve == Curve::NistP384 || cd.curve == Curve::BrainpoolP384r1
                                     ? std::nullopt
                                     : std::optional<Key>(Key::fromSeed(cd.curve, s + "/ee-enc")))
                  .build();
    w.cert(base + "ee.oer", ee);
    // Holds what the variants share. Each one is built from its own copy, so a signer() or chain()
    // call for one file does not stay set for the next.
    SignedDataBuilder sd(ee);
    sd.generationTime(gen).payload(bytes("fixture payload"));
    w.signedData(base + "signed_certificate.oer", SignedDataBuilder(sd).build(), ee, "certificate");
    w.signedData(base + "signed_digest.oer", SignedDataBuilder(sd).signer(SignerKind::Digest).build(), ee, "digest");
    // The chain starts with the signer and goes up to its CA; the root is left out. The manifest
    // still calls this kind "certificate".
    w.signedData(base + "signed_chain.oer", SignedDataBuilder(sd).chain({ee, ca}).build(), ee, "certificate");
    // Signed with the end entity's key but tied to no certificate, hence the null signer.
    w.signedData(base + "signed_self.oer",
                 SignedDataBuilder::self(ee->key).generationTime(gen).payload(bytes("fixture payload")).build(), nullptr,
                 "self");
    if (fieldBytes(cd.curve) == 32) encrypted(w, base + "encrypted.oer", Standard::Ieee, ee, s + "/encrypted");
    if (cd.curve == Curve::NistP256) {
      auto crlSigner = CertBuilder::crlSigner(root).seed(s + "/crl").validity(t, Duration::years(10)).build();
      w.cert(base + "crl_signer.oer", crlSigner);
      // The CRL is signed by a certificate issued by the root, while craca names the CA, which is
      // the issuer of the revoked end entity.
      w.signedData(base + "crl_hash.oer",
                   CrlBuilder(crlSigner).craca(ca->hashedId8()).revoke(ee).issueDate(t).nextCrl(t + 3650u * 86400).build(),
                   crlSigner, "certificate");
      // The linkage values are fixed literals, so unlike the keys they stay the same when --seed
      // changes.
      w.signedData(base + "crl_linkage.oer",
                   CrlBuilder(crlSigner)
                       .craca(ca->hashedId8())
                       .series(20)
                       .issueDate(t)
                       .nextCrl(t + 3650u * 86400)
                       .linkageBased(0)
                       .revokeLinkage({20, unhex("8e09"), unhex("59ce"), 10, unhex("4840ed221502d9ab6786bf68fba9f210"),
                                       unhex("6b71a7eb5755f16e89981d2189a6daea")})
                       .build(),
                   crlSigner, "certificate");
    }
    // Leaves P-256 and brainpoolP256r1: the 384-bit curves fail the first test, SM2 the second.
    if (fieldBytes(cd.curve) == 32 && cd.curve != Curve::Sm2) {
      auto imp = CertBuilder::endEntity(ca).seed(s + "/ee-implicit").validity(t, Duration::years(10)).implicit().build();
      w.cert(base + "ee_implicit.oer", imp);
      w.signedData(base + "signed_implicit.oer",
                   SignedDataBuilder(imp).generationTime(gen).payload(bytes("fixture payload")).build(), imp,
                   "certificate");
    }
  }
}

// Builds the SM2 hierarchy: the root issues the ICA and the CRL signer, and the ICA issues the
// PCA, the ECA and later the ACA. The PCA issues the pseudonym and application certificates, the
// ECA the enrolment one. Each is written before anything that names it as issuer or signer.
void ydt(Writer& w, const std::string& seed, Time32 t) {
  std::string s = seed + "/ydt";
  Time64 gen = (static_cast<Time64>(t) + 3600) * 1000000;
  auto root = CertBuilder::root(Curve::Sm2, Standard::Ydt).seed(s + "/root").validity(t, Duration::years(30)).build();
  w.cert("ydt/root.oer", root);
  auto ica = CertBuilder::ca(root).name("ica").seed(s + "/ica").validity(t, Duration::years(20)).build();
  w.cert("ydt/ica.oer", ica);
  auto pca = CertBuilder::ca(ica).name("pca").seed(s + "/pca").validity(t, Duration::years(15)).build();
  w.cert("ydt/pca.oer", pca);
  auto eca = CertBuilder::ca(ica).name("eca").seed(s + "/eca").validity(t, Duration::years(15)).build();
  w.cert("ydt/eca.oer", eca);
  auto crl = CertBuilder::crlSigner(root).seed(s + "/crl").validity(t, Duration::years(10)).build();
  w.cert("ydt/crl_signer.oer", crl);
  // The encryption key is needed by the encrypted() call below, which uses this certificate as
  // recipient.
  auto pseudonym = CertBuilder::pseudonym(pca)
                       .seed(s + "/pseudonym")
                       .validity(t, Duration::years(10))
                       .encryptionKey(Key::fromSeed(Curve::Sm2, s + "/pseudonym-enc"))
                       .build();
  w.cert("ydt/pseudonym.oer", pseudonym);
  auto app = CertBuilder::application(pca).seed(s + "/application").validity(t, Duration::years(10)).build();
  w.cert("ydt/application.oer", app);
  auto enrol = CertBuilder::enrolment(eca).seed(s + "/enrolment").validity(t, Duration::years(10)).build();
  w.cert("ydt/enrolment.oer", enrol);
  SignedDataBuilder sd(pseudonym);
  sd.generationTime(gen).payload(bytes("fixture payload"));
  w.signedData("ydt/signed_certificate.oer", SignedDataBuilder(sd).build(), pseudonym, "certificate");
  w.signedData("ydt/signed_digest.oer", SignedDataBuilder(sd).signer(SignerKind::Digest).build(), pseudonym, "digest");
  encrypted(w, "ydt/encrypted.oer", Standard::Ydt, pseudonym, s + "/encrypted");

  // trust lists: the TRCLA signs the TRCL (roots) and the TDCL (CA certificates); the CTL
  auto trcla = CertBuilder::root(Curve::Sm2, Standard::Ydt).name("trcla").seed(s + "/trcla").validity(t, Duration::years(30)).build();
  w.cert("ydt/trcla.oer", trcla);
  TrustList trcl = TrustListBuilder::rootCtl(trcla).issueDate(t).next(t + 3650u * 86400).root(root).build();
  // Trust lists go through file(), so they appear only under "trustLists". The paths there are
  // typed a second time and must be changed together with these calls.
  w.file("ydt/trcl.oer", trcl.oer);
  TrustList tdcl = TrustListBuilder::pkiCtl(trcla).issueDate(t).next(t + 3650u * 86400).certificates({ica, pca, eca, crl}).build();
  w.file("ydt/tdcl/tdcl_1.oer", tdcl.oer);
  w.file("ydt/ctl.oer", certificateChainSpdu({root, ica, pca, eca, crl}));
  w.manifest["trustLists"] = {{"trcla", "ydt/trcla.oer"}, {"trcl", "ydt/trcl.oer"}, {"tdcl", "ydt/tdcl/tdcl_1.oer"}, {"ctl", "ydt/ctl.oer"}};

  // CRLs: the application certificate by hash, a single-seed linkage entry, both in one composite
  SignedMessage hashCrl = CrlBuilder(crl).craca(pca->hashedId8()).revoke(app).issueDate(t).nextCrl(t + 3650u * 86400).build();
  // Here the second linkage value and seed are empty, where the IEEE fixture fills in both.
  SignedMessage linkCrl = CrlBuilder(crl)
                              .craca(pca->hashedId8())
                              .series(20)
                              .issueDate(t)
                              .nextCrl(t + 3650u * 86400)
                              .linkageBased(0)
                              .revokeLinkage({20, unhex("0001"), {}, 10, unhex("00112233445566778899aabbccddeeff"), {}})
                              .build();
  w.signedData("ydt/crl_hash.oer", hashCrl, crl, "certificate");
  w.signedData("ydt/crl_linkage.oer", linkCrl, crl, "certificate");
  // Reuses the octets of the two CRLs just written, so its parts match those files. The composite
  // itself gets no manifest entry.
  w.file("ydt/composite_crl.oer", compositeCrl({hashCrl.oer, linkCrl.oer}));

  // a pseudonym batch of period 0x1A3 (20 ACA responses and the .info entry)
  ButterflyKeys keys{Key::fromSeed(Curve::Sm2, s + "/sign-caterpillar"), unhex("00112233445566778899aabbccddeeff"),
                     Key::fromSeed(Curve::Sm2, s + "/enc-caterpillar"), unhex("ffeeddccbbaa99887766554433221100")};
  // under the ICA, not the PCA: stations grant no SCMS role to what the PCA issues
  auto aca = CertBuilder::aca(ica).seed(s + "/aca").validity(t, Duration::years(10)).build();
  w.cert("ydt/aca.oer", aca);
  // JSON has no hexadecimal numbers, so the manifest shows this period as 419.
  const std::uint16_t batchI = 0x1A3;
  Bytes requestHash = hashedId8(digest(Hash::Sm3, bytes(s + "/request")));
  // The pseudonym builder is handed over unbuilt, as a pattern for the batch's certificates. The
  // time t + 86400, one day after the start (662860800 by default), is repeated as nextDlTime in
  // the manifest, and the two must stay equal.
  auto batch = pseudonymBatch(CertBuilder::pseudonym(pca).validity(t, Duration::years(10)), aca, keys, batchI, 20,
                              t + 86400, requestHash, t, s + "/batch");
  json names = json::array();
  // File names come from the batch entries themselves. They are listed under "pseudonymBatch"
  // only, not among the certificates.
  for (const BatchEntry& e : batch) {
    w.file("ydt/batch/" + e.name, e.data);
    names.push_back("ydt/batch/" + e.name);
  }
  w.manifest["pseudonymBatch"] = {{"i", batchI},
                                  {"entries", names},
                                  {"signCaterpillarPrivateKey", hex(keys.signCaterpillar.privateKey())},
                                  {"signExpansionKey", hex(keys.signExpansionKey)},
                                  {"encCaterpillarPrivateKey", hex(keys.encCaterpillar.privateKey())},
                                  {"encExpansionKey", hex(keys.encExpansionKey)},
                                  {"requestHash", hex(requestHash)},
                                  {"nextDlTime", t + 86400}};
}

int usage() {
  std::cerr << "usage: v2x_testpki_cli [--seed TEXT] [--time TIME32] DIR\n";
  return 2;
}

}  // namespace

// Exit status is 0 on success, 1 if building or writing throws, and 2 for a bad command line,
// which is found before anything is written.
int main(int argc, char** argv) {
  std::string seed = "v2x-testpki";
  Time32 t = kDefaultTime;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails the i + 1 test, then fails the directory branch
    // because of its dash, and so ends in usage(). A second directory ends there too.
    if (a == "--seed" && i + 1 < argc) {
      seed = argv[++i];
    } else if (a == "--time" && i + 1 < argc) {
      char* end = nullptr;
      // strtoul reports overflow through errno and does not clear it on success, so an old value
      // would look like a failure.
      errno = 0;
      unsigned long v = std::strtoul(argv[++i], &end, 10);
      // Trailing text such as "12x" is refused. The upper limit, 4294963695, leaves room for the
      // hour that is added to t for message times.
      if (errno || !end || *end || v > 0xFFFFFFFFul - 3600) return usage();
      t = static_cast<Time32>(v);
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      return usage();
    }
  }
  if (dir.empty()) return usage();
  try {
    Writer w{dir, json::object(), {}};
    w.manifest["seed"] = seed;
    w.manifest["time32"] = t;
    // The lists exist from the start, so a list without entries would show as [] and not be
    // missing.
    w.manifest["certificates"] = json::array();
    w.manifest["signedData"] = json::array();
    w.manifest["encryptedData"] = json::array();
    ieee(w, seed, t);
    ydt(w, seed, t);
    // Written last, when all entries are in. If something throws earlier, the files made so far
    // stay on disk without a manifest from this run.
    std::string text = w.manifest.dump(2) + "\n";
    w.file("manifest.json", Bytes(text.begin(), text.end()));
  } catch (const std::exception& e) {
    std::cerr << "v2x_testpki_cli: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
