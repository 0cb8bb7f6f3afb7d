// The bundle writer's files: layout, trust lists whose signatures OpenSSL checks, pseudonym folders
// whose key files hold the certificates' private keys.
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.hpp"
#include "testpki/bundle.hpp"

namespace {

using namespace testpki;
namespace ydt = v2xasn_ydt3957;

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes issuerDigest(const Bytes& certOer) {
  Decoded<ydt::ASN1T_CertificateBase> c(certOer);
  if (c->issuer.t != ydt::T_IssuerIdentifier_sm3AndDigest) return {};
  return octets(*c->issuer.u.sm3AndDigest);
}

TEST(Bundle, FourLayerBundleOfEitherStandard) {
  for (Standard standard : {Standard::Ydt, Standard::Ieee}) {
    SCOPED_TRACE(standard == Standard::Ydt ? "YD/T 3957" : "IEEE 1609.2");
    v2x_test::TempDir dir;
    BundleFiles f = BundleWriter(standard).pseudonyms(3).write(dir.path());

    EXPECT_EQ(readFile(f.trclaFile), f.trcla->oer);
    EXPECT_EQ(namesIn(f.bundlePath), (std::vector<std::string>{"dut", "infra", "rootca"}));
    EXPECT_EQ(namesIn(f.bundlePath + "/rootca"), std::vector<std::string>{"root.oer"});
    EXPECT_EQ(readFile(f.bundlePath + "/rootca/root.oer"), f.root->oer);
    EXPECT_EQ(readFile(f.bundlePath + "/infra/1_ica.oer"), f.ica->oer);
    EXPECT_EQ(readFile(f.bundlePath + "/infra/2_pca.oer"), f.pca->oer);
    EXPECT_EQ(namesIn(f.dutDir()), (std::vector<std::string>{"00", "01", "02"}));

    // chain: root -> ica -> pca -> pseudonym, SM2 throughout, issuers named by SM3 HashedId8
    EXPECT_TRUE(f.root->selfSigned());
    EXPECT_EQ(f.root->standard, standard);
    EXPECT_EQ(issuerDigest(f.ica->oer), f.root->hashedId8());
    EXPECT_EQ(issuerDigest(f.pca->oer), f.ica->hashedId8());
    ASSERT_EQ(f.pseudonymFolders.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string& folder = f.pseudonymFolders[i];
      EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"cert.oer", "key.privatekey"}));
      Bytes cert = readFile(folder + "/cert.oer");
      EXPECT_EQ(cert, f.pseudonyms[i]->oer);
      EXPECT_EQ(issuerDigest(cert), f.pca->hashedId8());
      Bytes key = readFile(folder + "/key.privatekey");
      ASSERT_EQ(key.size(), 32u);
      EXPECT_TRUE(Key::fromPrivate(Curve::Sm2, key).samePublic(f.pseudonyms[i]->key));
      // the key signs for the certificate
      Bytes msg = bytes("bundle");
      EXPECT_TRUE(verifyData(f.pseudonyms[i]->key, msg, f.pseudonyms[i]->hash,
                             signData(Key::fromPrivate(Curve::Sm2, key), msg, f.pseudonyms[i]->hash)));
    }

    // TRCL: the root, signed by the TRCLA over the to-be-signed OER with the TRCLA's digest as id
    Decoded<ydt::ASN1T_RootCtl> trcl(readFile(f.trclFile));
    ASSERT_EQ(trcl->toBeSignedRootCtl.issuer.t, ydt::T_IssuerIdentifier_sm3AndDigest);
    EXPECT_EQ(octets(*trcl->toBeSignedRootCtl.issuer.u.sm3AndDigest), f.trcla->hashedId8());
    ASSERT_EQ(trcl->toBeSignedRootCtl.pkiCtlInfoList.n, 1u);
    EXPECT_EQ(encode(trcl->toBeSignedRootCtl.pkiCtlInfoList.elem[0].rootCertificate), f.root->oer);
    EXPECT_EQ(encode(trcl->toBeSignedRootCtl), f.trcl.tbsOer);
    EXPECT_TRUE(verifyData(f.trcla->key, f.trcl.tbsOer, f.trcla->hash, f.trcl.signature));

    // TDCL: ica and pca in that order, signed by the TRCLA
    EXPECT_EQ(namesIn(f.tdclDir), std::vector<std::string>{"TDCL.oer"});
    Decoded<ydt::ASN1T_PkiCtl> tdcl(readFile(f.tdclDir + "/TDCL.oer"));
    ASSERT_EQ(tdcl->toBeSignedPkiCtl.issuer.t, ydt::T_IssuerIdentifier_sm3AndDigest);
    EXPECT_EQ(octets(*tdcl->toBeSignedPkiCtl.issuer.u.sm3AndDigest), f.trcla->hashedId8());
    ASSERT_EQ(tdcl->toBeSignedPkiCtl.pkiCertInfoList.n, 1u);
    const auto& group = tdcl->toBeSignedPkiCtl.pkiCertInfoList.elem[0].certificate;
    ASSERT_EQ(group.n, 2u);
    EXPECT_EQ(encode(group.elem[0]), f.ica->oer);
    EXPECT_EQ(encode(group.elem[1]), f.pca->oer);
    EXPECT_TRUE(verifyData(f.trcla->key, f.tdcl.tbsOer, f.trcla->hash, f.tdcl.signature));
  }
}

TEST(Bundle, CorruptedListsSeededBundlesAndBareFolders) {
  v2x_test::TempDir a, b, c;
  BundleFiles bad = BundleWriter().seed("s").corruptTrcl().corruptTdcl().write(a.path());
  EXPECT_FALSE(verifyData(bad.trcla->key, bad.trcl.tbsOer, bad.trcla->hash, bad.trcl.signature));
  EXPECT_FALSE(verifyData(bad.trcla->key, bad.tdcl.tbsOer, bad.trcla->hash, bad.tdcl.signature));

  // a seed gives the same keys
  BundleFiles again = BundleWriter().seed("s").write(b.path());
  EXPECT_EQ(readFile(again.pseudonymFolders[1] + "/key.privatekey"),
            readFile(bad.pseudonymFolders[1] + "/key.privatekey"));
  EXPECT_TRUE(again.root->key.samePublic(bad.root->key));

  BundleFiles bare = BundleWriter().withoutTrustLists().pseudonyms(0).write(c.path());
  EXPECT_FALSE(std::filesystem::exists(bare.trclaFile));
  EXPECT_TRUE(namesIn(bare.tdclDir).empty());
  EXPECT_TRUE(namesIn(bare.dutDir()).empty());

  // a folder of the caller's own names
  writePseudonymFolder(c / "odd", *bad.pseudonyms[0], "z.oer", "a.txt");
  EXPECT_EQ(namesIn(c / "odd"), (std::vector<std::string>{"a.txt", "z.oer"}));
  EXPECT_EQ(readFile(c / "odd/a.txt"), bad.pseudonyms[0]->key.privateKey());
}

}  // namespace
