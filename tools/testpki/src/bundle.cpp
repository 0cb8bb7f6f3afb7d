// A four-layer certificate bundle written as files (see testpki/bundle.hpp).
#include "testpki/bundle.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal.hpp"
#include "test_support.hpp"

namespace testpki {

namespace fs = std::filesystem;

// A station's material is its user's alone (a private key among it), whatever the umask.
void writeFile(const std::string& path, const Bytes& data) {
  const fs::path p(path);
  try {
    // A bare file name has no parent path, and then there is no directory to make.
    if (p.has_parent_path()) v2x_test::make_dirs(p.parent_path(), 0700);
    v2x_test::write_file(path, std::string(data.begin(), data.end()), 0600);
  } catch (const std::exception& e) {
    // Callers of this library see its own Error, whichever exception the helpers threw.
    throw Error(e.what());
  }
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writePseudonymFolder(const std::string& folder, const Cert& cert, const std::string& certFile,
                          const std::string& keyFile) {
  // Checked before the first write, so a missing private key does not leave a folder with a
  // certificate alone.
  if (!cert.key.hasPrivate()) throw Error("the pseudonym certificate's private key is not known");
  writeFile(folder + "/" + certFile, cert.oer);
  writeFile(folder + "/" + keyFile, cert.key.privateKey());
}

BundleWriter::BundleWriter(Standard certificates) : standard_(certificates) {}

BundleWriter& BundleWriter::seed(std::string s) { seed_ = std::move(s); return *this; }
BundleWriter& BundleWriter::pseudonyms(std::size_t n) { pseudonyms_ = n; return *this; }
BundleWriter& BundleWriter::appPermissions(std::vector<PsidSsp> p) { app_ = std::move(p); return *this; }
BundleWriter& BundleWriter::region(Region r) { region_ = std::move(r); return *this; }
BundleWriter& BundleWriter::corruptTrcl(bool on) { corruptTrcl_ = on; return *this; }
BundleWriter& BundleWriter::corruptTdcl(bool on) { corruptTdcl_ = on; return *this; }
BundleWriter& BundleWriter::withoutTrustLists(bool on) { noTrustLists_ = on; return *this; }

BundleFiles BundleWriter::write(const std::string& dir) const {
  // With a seed set, the keys repeat from run to run, though validity still follows the clock
  // through CertBuilder::root. Without one, 8 random bytes give 16 hex digits as the base.
  const std::string base = seed_ ? *seed_ : hex(randomBytes(8));
  // The role is appended to the base, so each certificate gets a key of its own: base "x" gives "x
  // trcla", "x root", "x pseudonym 0".
  auto seeded = [&](CertBuilder b, const std::string& role) {
    b.seed(base + " " + role);
    return b;
  };
  BundleFiles f;
  // The trust list authority is a separate self-signed root and stays on the YD/T standard;
  // standard_ governs the root below and, through inheritance, all certificates under it.
  f.trcla = seeded(CertBuilder::root(Curve::Sm2, Standard::Ydt), "trcla").name("trcla").build();
  f.root = seeded(CertBuilder::root(Curve::Sm2, standard_), "root").build();
  // Each layer needs the finished certificate above it, for its digest and its private key, hence
  // this order.
  f.ica = seeded(CertBuilder::ca(f.root), "ica").name("ica").build();
  f.pca = seeded(CertBuilder::ca(f.ica), "pca").name("pca").build();
  for (std::size_t i = 0; i < pseudonyms_; ++i) {
    CertBuilder b = seeded(CertBuilder::pseudonym(f.pca), "pseudonym " + std::to_string(i));
    // Left unset, the permissions stay those that CertBuilder::pseudonym gives by default.
    if (app_) b.appPermissions(*app_);
    if (region_) b.region(region_);
    f.pseudonyms.push_back(b.build());
  }

  f.trclaFile = dir + "/trcl/TRCLA.oer";
  f.trclFile = dir + "/trcl/TRCL.oer";
  f.tdclDir = dir + "/tdcl";
  f.bundlePath = dir + "/bundle";
  // Made here because without trust lists no writeFile call would create it. The trust list paths
  // above are filled in that case too, although no files stand behind them.
  v2x_test::make_dirs(f.tdclDir, 0700);
  if (!noTrustLists_) {
    f.trcl = TrustListBuilder::rootCtl(f.trcla).root(f.root).corruptSignature(corruptTrcl_).build();
    f.tdcl = TrustListBuilder::pkiCtl(f.trcla).certificates({f.ica, f.pca}).corruptSignature(corruptTdcl_).build();
    writeFile(f.trclaFile, f.trcla->oer);
    writeFile(f.trclFile, f.trcl.oer);
    writeFile(f.tdclDir + "/TDCL.oer", f.tdcl.oer);
  }
  writeFile(f.bundlePath + "/rootca/root.oer", f.root->oer);
  writeFile(f.bundlePath + "/infra/1_ica.oer", f.ica->oer);
  writeFile(f.bundlePath + "/infra/2_pca.oer", f.pca->oer);
  // Exists even when the number of pseudonyms is 0.
  v2x_test::make_dirs(f.dutDir(), 0700);
  for (std::size_t i = 0; i < f.pseudonyms.size(); ++i) {
    // Index 3 gives "03" and index 100 gives "100". A 64-bit index has at most 20 digits, so 24
    // bytes hold it with its terminator.
    char name[24];
    std::snprintf(name, sizeof name, "%02zu", i);
    f.pseudonymFolders.push_back(f.dutDir() + "/" + name);
    writePseudonymFolder(f.pseudonymFolders.back(), *f.pseudonyms[i]);
  }
  return f;
}

// Built once, on the first call, and shared by later callers. Fixed seeds and a fixed start keep
// keys and validity the same in every process.
const BootstrapAuthority& bootstrapAuthority() {
  static const BootstrapAuthority a = [] {
    const Time32 start = time32FromUnix(1704067200);  // 2024-01-01
    const Duration years = Duration::years(20);
    BootstrapAuthority b;
    b.root = CertBuilder::root(Curve::Sm2, Standard::Ydt).seed("bootstrap root").validity(start, years).build();
    b.ca = CertBuilder::ca(b.root).seed("bootstrap ca").validity(start, years).build();
    b.ra = CertBuilder::ra(b.ca).seed("bootstrap ra").validity(start, years).build();
    b.aca = CertBuilder::aca(b.ca).seed("bootstrap aca").validity(start, years).build();
    b.pca = CertBuilder::ca(b.ca).seed("bootstrap pca").name("pca").validity(start, years).build();
    // its issuer is the CRACA of the CRLs it signs (the CRL names the ca)
    b.crlSigner = CertBuilder::crlSigner(b.ca)
                      .seed("bootstrap crl")
                      .appPermissions({{{kYdtCrlAid, Ssp::opaque(crlSsp(true, {1}))}}})
                      .validity(start, years)
                      .build();
    // The chain leaves out the ra, aca and CRL signer certificates.
    b.ctl = certificateChainSpdu({b.root, b.ca, b.pca});

    // ack, eeRa and pdu are linked by plain pointers into this stack frame, so all three must live
    // until encode(pdu) has run.
    v2xasn_ydt3957::ASN1T_RaEeCertAck ack{};
    ack.version = 1;
    ack.generationTime = start;
    ack.requestHash.numocts = 8;
    // Fills the eight octets B0 to B7, a recognisable pattern and not the hash of a real request.
    for (std::uint8_t k = 0; k < 8; ++k) ack.requestHash.data[k] = static_cast<std::uint8_t>(0xB0 + k);
    ack.nextDlTime = start + 3600;
    v2xasn_ydt3957::ASN1T_EeRaInterfacePdu eeRa{};
    eeRa.t = v2xasn_ydt3957::T_EeRaInterfacePdu_raEeCertAck;
    eeRa.u.raEeCertAck = &ack;
    v2xasn_ydt3957::ASN1T_ScmsPdu pdu{};
    pdu.version = 1;
    pdu.content.t = v2xasn_ydt3957::T_ScmsPdu_content_ee_ra;
    pdu.content.u.ee_ra = &eeRa;
    b.raAck = SignedDataBuilder(b.ra)
                  .chain({b.ra, b.ca})
                  .psid(kSecurityMgmtAid)
                  .generationTime(static_cast<Time64>(start) * 1000000)
                  .payloadData(unsecuredData(Standard::Ieee, encode(pdu)))
                  .build()
                  .oer;
    b.crlResponse = compositeCrl(
        {CrlBuilder(b.crlSigner).issueDate(start).nextCrl(start + 20u * 365u * 86400u).build().oer});
    return b;
  }();
  return a;
}

}  // namespace testpki
