// A four-layer certificate bundle written as files (see testpki/bundle.hpp).
#include "testpki/bundle.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "internal.hpp"

namespace testpki {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const Bytes& data) {
  const fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!out) throw Error("cannot write " + path);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writePseudonymFolder(const std::string& folder, const Cert& cert, const std::string& certFile,
                          const std::string& keyFile) {
  if (!cert.key.hasPrivate()) throw Error("the pseudonym certificate's private key is not known");
  writeFile(folder + "/" + certFile, cert.oer);
  writeFile(folder + "/" + keyFile, cert.key.privateKey());
}

BundleWriter::BundleWriter(Standard certificates) : standard_(certificates) {}

BundleWriter& BundleWriter::seed(std::string s) { seed_ = std::move(s); return *this; }
BundleWriter& BundleWriter::pseudonyms(std::size_t n) { pseudonyms_ = n; return *this; }
BundleWriter& BundleWriter::appPermissions(std::vector<PsidSsp> p) { app_ = std::move(p); return *this; }
BundleWriter& BundleWriter::corruptTrcl(bool on) { corruptTrcl_ = on; return *this; }
BundleWriter& BundleWriter::corruptTdcl(bool on) { corruptTdcl_ = on; return *this; }
BundleWriter& BundleWriter::withoutTrustLists(bool on) { noTrustLists_ = on; return *this; }

BundleFiles BundleWriter::write(const std::string& dir) const {
  const std::string base = seed_ ? *seed_ : hex(randomBytes(8));
  auto seeded = [&](CertBuilder b, const std::string& role) {
    b.seed(base + " " + role);
    return b;
  };
  BundleFiles f;
  f.trcla = seeded(CertBuilder::root(Curve::Sm2, Standard::Ydt), "trcla").name("trcla").build();
  f.root = seeded(CertBuilder::root(Curve::Sm2, standard_), "root").build();
  f.ica = seeded(CertBuilder::ca(f.root), "ica").name("ica").build();
  f.pca = seeded(CertBuilder::ca(f.ica), "pca").name("pca").build();
  for (std::size_t i = 0; i < pseudonyms_; ++i) {
    CertBuilder b = seeded(CertBuilder::pseudonym(f.pca), "pseudonym " + std::to_string(i));
    if (app_) b.appPermissions(*app_);
    f.pseudonyms.push_back(b.build());
  }

  f.trclaFile = dir + "/trcl/TRCLA.oer";
  f.trclFile = dir + "/trcl/TRCL.oer";
  f.tdclDir = dir + "/tdcl";
  f.bundlePath = dir + "/bundle";
  fs::create_directories(f.tdclDir);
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
  fs::create_directories(f.dutDir());
  for (std::size_t i = 0; i < f.pseudonyms.size(); ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%02zu", i);
    f.pseudonymFolders.push_back(f.dutDir() + "/" + name);
    writePseudonymFolder(f.pseudonymFolders.back(), *f.pseudonyms[i]);
  }
  return f;
}

}  // namespace testpki
