// Test PKI: a local certificate bundle written as files, laid out as the station's bundle loader
// reads a four-layer bundle. Everything is made by the test PKI (OpenSSL and the generated codec).
//
// Layout under the folder given to BundleWriter::write (names as the loader expects them):
//   trcl/TRCLA.oer        the TRCLA: a self-issued YD/T 3957 SM2 certificate
//   trcl/TRCL.oer         the TRCL: a RootCtl signed by the TRCLA, listing the root
//   tdcl/TDCL.oer         one TDCL: a PkiCtl signed by the TRCLA, listing the ICA and the PCA
//   bundle/rootca/root.oer                  the root (self-signed)
//   bundle/infra/1_ica.oer, 2_pca.oer       the infrastructure certificates
//   bundle/dut/<NN>/cert.oer, key.privatekey one pseudonym certificate and its raw SM2 private key
// Four layers: root -> ica -> pca -> pseudonym, all SM2, in the chosen standard (the trust lists
// are YD/T 3957 values and list the chain's certificates in either case). The trust-list files are
// one "certBundle"/"extraTrcls" entry; "bundlePath" is BundleFiles::bundlePath.
#ifndef V2X_TESTPKI_BUNDLE_HPP
#define V2X_TESTPKI_BUNDLE_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "testpki/testpki.hpp"

namespace testpki {

struct BundleFiles {
  // One "extraTrcls" entry.
  std::string trclaFile;
  std::string trclFile;
  std::string tdclDir;
  // "bundlePath": the rootca, infra and dut folders.
  std::string bundlePath;
  std::string dutDir() const { return bundlePath + "/dut"; }

  CertPtr trcla, root, ica, pca;
  std::vector<CertPtr> pseudonyms;            // with their private keys, in folder order
  std::vector<std::string> pseudonymFolders;  // full paths, in ascending name order
  TrustList trcl, tdcl;
};

class BundleWriter {
 public:
  explicit BundleWriter(Standard certificates = Standard::Ydt);
  BundleWriter& seed(std::string s);          // reproducible keys and signatures
  BundleWriter& pseudonyms(std::size_t n);    // pseudonym folders "00", "01", ... (default 2)
  // Of the pseudonym certificates (default AID 111 for YD/T, PSID 0x20 for IEEE).
  BundleWriter& appPermissions(std::vector<PsidSsp> p);
  BundleWriter& region(Region r);             // of the pseudonym certificates (default: none)
  BundleWriter& corruptTrcl(bool on = true);  // TRCL signature does not verify
  BundleWriter& corruptTdcl(bool on = true);  // TDCL signature does not verify
  BundleWriter& withoutTrustLists(bool on = true);  // no trcl/tdcl files (an empty tdcl folder)

  // Builds the PKI and writes the files under dir (created when missing).
  BundleFiles write(const std::string& dir) const;

 private:
  Standard standard_;
  std::optional<std::string> seed_;
  std::size_t pseudonyms_ = 2;
  std::optional<std::vector<PsidSsp>> app_;
  std::optional<Region> region_;
  bool corruptTrcl_ = false, corruptTdcl_ = false, noTrustLists_ = false;
};

// The test authority of the station's bootstrap test mode: fixed keys and times (valid 2024-2044), so
// its answers are the same bytes at every run; the library carries raAck and crlResponse as its
// built-in answers. YD/T 3957, SM2: root -> ca -> {ra, aca, pca, crl signer}.
struct BootstrapAuthority {
  CertPtr root, ca, ra, aca, pca, crlSigner;
  Bytes ctl;          // CertificateChainSpdu {root, ca, pca}
  Bytes raAck;        // RaEeCertAck signed by the RA (its chain carried), security management AID
  Bytes crlResponse;  // CompositeCrlSpdu with one secured CRL of the CRL signer, revoking nothing
};
const BootstrapAuthority& bootstrapAuthority();

// Writes data to path, making the parent folders.
void writeFile(const std::string& path, const Bytes& data);
Bytes readFile(const std::string& path);
// One pseudonym folder: the certificate's OER and its raw private key under the given names.
void writePseudonymFolder(const std::string& folder, const Cert& cert, const std::string& certFile = "cert.oer",
                          const std::string& keyFile = "key.privatekey");

}  // namespace testpki

#endif  // V2X_TESTPKI_BUNDLE_HPP
