// Signature verification of both standard families against signatures made outside the library:
// the data form with keys and signatures of the openssl command line (ECDSA over
// H(H(tbs) || H(signer)), SM2 over the data with the signer hash as distinguishing identifier),
// the certificate forms with certificates of the test PKI, and the asynchronous form through the
// crypto facade's workers. Every check fails after a one-bit change of data, signature or key, and
// a signature of another algorithm than the key's is refused.

#include "v2xbase_test_support.h"

#include <openssl/ecdsa.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "../../../platform/fakes/test_support.hpp"
#include "testpki/testpki.hpp"
#include "v2xbase/region_cn/asn_convert_cn.h"
#include "v2xbase/region_cn/v2xbase_verify_cn.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/region_na/v2xbase_verify_na.h"

namespace {

using namespace v2xbase_test;
using kovra::CryptoVerificationResult;
using kovra::EccCurvePoint;
using kovra::EccCurvePointForm;
using kovra::EccSignature;
using kovra::VerifyResult;
using kovra::test::filled;
namespace na = kovra::v2x_base::region_na;
namespace cn = kovra::v2x_base::region_cn;
namespace ydt = v2xasn_ydt3957;

constexpr VerifyResult kOk = VerifyResult::SUCCESS;
constexpr VerifyResult kFailed = VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE;

OctStr fromBytes(const testpki::Bytes& b)
{
    return OctStr(b.data(), static_cast<OctStr::size_type>(b.size()));
}

OctStr flipBit(OctStr octets, std::size_t at, unsigned bit = 0)
{
    octets[at] = static_cast<unsigned char>(octets[at] ^ (1u << bit));
    return octets;
}

// ---- the openssl command line -------------------------------------------------------------------

class OpensslCli {
public:
    void write(const std::string& name, const OctStr& octets) const
    {
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(octets.data()), static_cast<std::streamsize>(octets.size()));
    }
    OctStr read(const std::string& name) const
    {
        std::ifstream in(dir / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return OctStr(bytes.data(), static_cast<OctStr::size_type>(bytes.size()));
    }
    void run(const std::string& args) const
    {
        const std::string cmd = "cd '" + dir.path() + "' && openssl " + args + " 2>err.txt";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl " + args + " failed");
    }
    // A new key pair; the public point as x || y.
    OctStr generate(EccCurve curve, const std::string& name) const
    {
        const char* algorithm = curve == EccCurve::SM2 ? "SM2"
                                : curve == EccCurve::NISTP384 ? "EC -pkeyopt ec_paramgen_curve:secp384r1"
                                : curve == EccCurve::BRAINPOOLP256R1
                                    ? "EC -pkeyopt ec_paramgen_curve:brainpoolP256r1"
                                    : "EC -pkeyopt ec_paramgen_curve:prime256v1";
        run(std::string("genpkey -algorithm ") + algorithm + " -out " + name + ".pem");
        run("pkey -in " + name + ".pem -pubout -outform DER -out " + name + ".pub.der");
        const OctStr spki = read(name + ".pub.der");
        const std::size_t n = 2 * kovra::curveWidth(curve);
        return spki.substr(spki.size() - n);  // SubjectPublicKeyInfo ends with 04 || x || y
    }
    OctStr digest(const char* algorithm, const OctStr& data) const
    {
        write("in.bin", data);
        run(std::string("dgst -") + algorithm + " -binary -out md.bin in.bin");
        return read("md.bin");
    }
    // ECDSA of a ready digest (pkeyutl signs its input as the digest).
    EccSignature ecdsaSign(const std::string& key, EccCurve curve, const OctStr& digest) const
    {
        write("digest.bin", digest);
        run("pkeyutl -sign -inkey " + key + ".pem -in digest.bin -out sig.der");
        return fromDer(curve, read("sig.der"));
    }
    // SM2 with SM3 over the data itself, `id` as the distinguishing identifier.
    EccSignature sm2Sign(const std::string& key, const OctStr& data, const OctStr& id) const
    {
        write("data.bin", data);
        run("pkeyutl -sign -inkey " + key + ".pem -rawin -digest sm3 -pkeyopt hexdistid:" + id.hexlify() +
            " -in data.bin -out sig.der");
        return fromDer(EccCurve::SM2, read("sig.der"));
    }

private:
    static EccSignature fromDer(EccCurve curve, const OctStr& der)
    {
        const unsigned char* p = der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
        if (sig == nullptr)
            throw std::runtime_error("not a DER signature");
        const int w = static_cast<int>(kovra::curveWidth(curve));
        EccSignature out{{curve, EccCurvePointForm::X_ONLY, octets(ECDSA_SIG_get0_r(sig), w)},
                         octets(ECDSA_SIG_get0_s(sig), w)};
        ECDSA_SIG_free(sig);
        return out;
    }

    v2x_test::TempDir dir{"v2xbase_verify"};
};

const char* hashOf(EccCurve curve)
{
    return curve == EccCurve::SM2 ? "sm3" : kovra::curveWidth(curve) == 48 ? "sha384" : "sha256";
}

// Raw EVP digest under the curve's hash (for changed data, whose digest the caller makes).
OctStr evpHash(EccCurve curve, const OctStr& data)
{
    return curve == EccCurve::SM2 ? sm3(data) : kovra::curveWidth(curve) == 48 ? sha384(data) : sha256(data);
}

// One signed to-be-signed structure: a test PKI message's ToBeSignedData and signer certificate,
// signed again by a key of the openssl command line.
struct Signed {
    EccCurve curve;
    OctStr tbs;
    OctStr dataHash;    // H(tbs)
    OctStr signerHash;  // H(signer certificate), or empty
    EccCurvePoint key;  // uncompressed
    EccSignature signature;
};

const testpki::SignedMessage& sampleMessage()
{
    static const testpki::SignedMessage message = [] {
        const auto root = testpki::CertBuilder::root(testpki::Curve::NistP256).seed("verify-root").build();
        const auto ee = testpki::CertBuilder::endEntity(root).seed("verify-ee").build();
        return testpki::SignedDataBuilder(ee).payload(testpki::bytes("verify me")).build();
    }();
    return message;
}

Signed makeSigned(const OpensslCli& cli, EccCurve curve, bool withSigner)
{
    const auto& message = sampleMessage();
    Signed out{curve, fromBytes(message.tbsOer), {}, {}, {}, {}};
    const std::string name = std::string("key") + std::to_string(static_cast<int>(curve));
    out.key = {curve, EccCurvePointForm::UNCOMPRESSED, cli.generate(curve, name)};
    out.dataHash = cli.digest(hashOf(curve), out.tbs);
    if (withSigner) {
        // The signer's hash is the digest of the signer certificate under the key's hash.
        const testpki::Bytes& signerCert = message.oer;  // any certificate-like octets do
        out.signerHash = cli.digest(hashOf(curve), fromBytes(signerCert));
    }
    if (curve == EccCurve::SM2) {
        const OctStr id = withSigner ? out.signerHash : kovra::test::ascii("1234567812345678");
        out.signature = cli.sm2Sign(name, out.tbs, id);
        return out;
    }
    const OctStr signer = withSigner ? out.signerHash : cli.digest(hashOf(curve), OctStr());
    out.signature = cli.ecdsaSign(name, curve, cli.digest(hashOf(curve), out.dataHash + signer));
    return out;
}

// The signatures of the command line, made once for the program.
const std::vector<Signed>& samples()
{
    static const std::vector<Signed> all = [] {
        OpensslCli cli;
        std::vector<Signed> out;
        for (const EccCurve curve : {EccCurve::NISTP256, EccCurve::NISTP384, EccCurve::BRAINPOOLP256R1, EccCurve::SM2})
            for (const bool withSigner : {true, false})
                out.push_back(makeSigned(cli, curve, withSigner));
        return out;
    }();
    return all;
}

std::string describe(const Signed& s)
{
    return std::string(kovra::eccCurveToStr(s.curve)) + (s.signerHash.empty() ? " self" : " signer");
}

// The ASN.1 signature of each family, filled from the crypto value.
struct Asn1Signatures {
    kovra::asn::AsnAllocator allocator;
    v2xasn::ASN1T_Signature ieee{};
    ydt::ASN1T_Signature ydt{};
    explicit Asn1Signatures(const EccSignature& signature)
    {
        na::setSignature(allocator, ieee, signature);
        if (signature.r.curve != EccCurve::NISTP384)
            cn::setSignature(allocator, ydt, signature);
    }
};

// The key in compressed form (OpenSSL's conversion).
EccCurvePoint compressed(const EccCurvePoint& key)
{
    const OctStr sec1 = OctStr{static_cast<unsigned char>(key.form)} + key.point;  // 4: uncompressed
    const OctStr c = encodePoint(key.curve, decodePoint(key.curve, sec1).get(), POINT_CONVERSION_COMPRESSED);
    return {key.curve, EccCurvePointForm(c[0]), c.substr(1)};
}

// The same x with the other y.
EccCurvePoint otherY(const EccCurvePoint& key)
{
    EccCurvePoint out = compressed(key);
    out.form = out.form == EccCurvePointForm::COMPRESSED_Y_0 ? EccCurvePointForm::COMPRESSED_Y_1
                                                             : EccCurvePointForm::COMPRESSED_Y_0;
    return out;
}

// Either a failure code or an exception (a changed key may be no point of the curve at all).
template <class Fn>
bool verifies(Fn&& fn)
{
    try {
        return fn() == kOk;
    } catch (const std::exception&) {
        return false;
    }
}

class VerifyTest : public CryptoTest {};

TEST_F(VerifyTest, DataFormAcceptsOpensslSignaturesAndRefusesEveryOneBitChange)
{
    for (const Signed& s : samples()) {
        SCOPED_TRACE(describe(s));
        const bool ydtToo = s.curve != EccCurve::NISTP384;
        auto both = [&](const EccSignature& signature, const OctStr& data, const OctStr& dataHash,
                        const OctStr& signerHash, const EccCurvePoint& key) {
            Asn1Signatures asn1(signature);
            const VerifyResult ieee = na::verifySignature(asn1.ieee, data, dataHash, signerHash, key);
            if (ydtToo) {
                EXPECT_EQ(cn::verifySignature(asn1.ydt, data, dataHash, signerHash, key), ieee);
            }
            return ieee;
        };
        EXPECT_EQ(both(s.signature, s.tbs, s.dataHash, s.signerHash, s.key), kOk);

        // The compressed key verifies the same.
        EXPECT_EQ(both(s.signature, s.tbs, s.dataHash, s.signerHash, compressed(s.key)), kOk);

        // Data: ECDSA takes the caller's digest of the data, SM2 the data itself.
        const OctStr tbs2 = flipBit(s.tbs, s.tbs.size() / 2, 3);
        EXPECT_EQ(both(s.signature, tbs2, evpHash(s.curve, tbs2), s.signerHash, s.key), kFailed);
        if (!s.signerHash.empty()) {
            EXPECT_EQ(both(s.signature, s.tbs, s.dataHash, flipBit(s.signerHash, 0), s.key), kFailed);
        } else {
            // ECDSA: H("") stands for no signer; SM2 takes it as an identifier of its own.
            EXPECT_EQ(both(s.signature, s.tbs, s.dataHash, evpHash(s.curve, OctStr()), s.key),
                      s.curve == EccCurve::SM2 ? kFailed : kOk);
        }

        // Signature: r and s.
        EccSignature sig = s.signature;
        sig.r.point = flipBit(sig.r.point, 5);
        EXPECT_EQ(both(sig, s.tbs, s.dataHash, s.signerHash, s.key), kFailed);
        sig = s.signature;
        sig.s = flipBit(sig.s, sig.s.size() - 1);
        EXPECT_EQ(both(sig, s.tbs, s.dataHash, s.signerHash, s.key), kFailed);

        // Key: the other y of the same x (a point still), and a changed x.
        EXPECT_EQ(both(s.signature, s.tbs, s.dataHash, s.signerHash, otherY(s.key)), kFailed);
        EccCurvePoint moved = s.key;
        moved.point = flipBit(moved.point, 3);
        EXPECT_FALSE(verifies([&] { return both(s.signature, s.tbs, s.dataHash, s.signerHash, moved); }));
    }
}

TEST_F(VerifyTest, Sm2TakesNoDataHash)
{
    for (const Signed& s : samples()) {
        if (s.curve != EccCurve::SM2)
            continue;
        Asn1Signatures asn1(s.signature);
        for (const OctStr& dataHash : {OctStr(), filled(32, 0x5A), s.dataHash}) {
            EXPECT_EQ(cn::verifySignature(asn1.ydt, s.tbs, dataHash, s.signerHash, s.key), kOk);
            EXPECT_EQ(na::verifySignature(asn1.ieee, s.tbs, dataHash, s.signerHash, s.key), kOk);
        }
    }
}

// A signature is verified only with the algorithm of the key it is checked against: an algorithm
// guessed from the signature would accept each of these.
TEST_F(VerifyTest, SignatureOfAnotherAlgorithmThanTheKeysIsRefused)
{
    const Signed* p256 = nullptr;
    const Signed* sm2 = nullptr;
    for (const Signed& s : samples()) {
        if (s.curve == EccCurve::NISTP256 && !s.signerHash.empty())
            p256 = &s;
        if (s.curve == EccCurve::SM2 && !s.signerHash.empty())
            sm2 = &s;
    }
    ASSERT_TRUE(p256 && sm2);

    // A NIST P-256 signature against the same point labelled brainpoolP256r1 (same hash length).
    EccCurvePoint relabelled = p256->key;
    relabelled.curve = EccCurve::BRAINPOOLP256R1;
    Asn1Signatures ecdsa(p256->signature);
    EXPECT_EQ(na::verifySignature(ecdsa.ieee, p256->tbs, p256->dataHash, p256->signerHash, relabelled), kFailed);
    EXPECT_EQ(cn::verifySignature(ecdsa.ydt, p256->tbs, p256->dataHash, p256->signerHash, relabelled), kFailed);

    // An SM2 signature against the SM2 point labelled NIST P-256.
    relabelled = sm2->key;
    relabelled.curve = EccCurve::NISTP256;
    Asn1Signatures sm2sig(sm2->signature);
    EXPECT_EQ(na::verifySignature(sm2sig.ieee, sm2->tbs, sm2->dataHash, sm2->signerHash, relabelled), kFailed);
    EXPECT_EQ(cn::verifySignature(sm2sig.ydt, sm2->tbs, sm2->dataHash, sm2->signerHash, relabelled), kFailed);

    // The right key still verifies both.
    EXPECT_EQ(na::verifySignature(ecdsa.ieee, p256->tbs, p256->dataHash, p256->signerHash, p256->key), kOk);
    EXPECT_EQ(na::verifySignature(sm2sig.ieee, sm2->tbs, sm2->dataHash, sm2->signerHash, sm2->key), kOk);
}

TEST_F(VerifyTest, ConversionFailuresAreRaised)
{
    const Signed& s = samples().front();
    kovra::asn::AsnAllocator a;
    ydt::ASN1T_Signature p384{};
    p384.t = 4;
    auto& body = a.allocate<ydt::ASN1T_EcdsaP384Signature>();
    cn::setEccCurvePoint(a, body.rSig, {EccCurve::NISTP384, EccCurvePointForm::X_ONLY, filled(48, 1)});
    p384.u.ecdsaNistP384Signature = &body;
    const EccCurvePoint p384Key{EccCurve::NISTP384, EccCurvePointForm::X_ONLY, filled(48, 1)};
    EXPECT_EQ(messageOf<kovra::SysException>(
                  [&] { cn::verifySignature(p384, s.tbs, s.dataHash, s.signerHash, p384Key); }),
              "NOT Support Signature choice(4)");
    EXPECT_EQ(messageOf<kovra::SysException>(
                  [&] { cn::enqueueVerifySignatureAsync(p384, s.tbs, s.signerHash, p384Key, nullptr); }),
              "NOT Support Signature choice(4)");

    ydt::ASN1T_Signature unknown{};
    unknown.t = 6;
    EXPECT_EQ(messageOf<kovra::SysException>([&] { cn::verifySignature(unknown, s.tbs, s.signerHash, s.key); }),
              "Unknown Signature choice(6)");
    v2xasn::ASN1T_Signature empty{};
    empty.t = 1;
    EXPECT_EQ(messageOf<std::invalid_argument>(
                  [&] { na::verifySignature(empty, s.tbs, s.dataHash, s.signerHash, s.key); }),
              "ASN Type is null pointer.");

    Asn1Signatures asn1(s.signature);
    EccCurvePoint noCurve = s.key;
    noCurve.curve = EccCurve(9);
    EXPECT_EQ(messageOf<kovra::SysException>(
                  [&] { na::verifySignature(asn1.ieee, s.tbs, s.dataHash, s.signerHash, noCurve); }),
              "Unknown eccCurve(9)");
    // A to-be-signed certificate that does not decode.
    const std::string undecodable =
        messageOf<std::invalid_argument>([&] { na::verifySignature(asn1.ieee, OctStr{1, 2, 3}, s.signerHash, s.key); });
    EXPECT_EQ(undecodable.rfind("Decode error : ", 0), 0u) << undecodable;

    EXPECT_STREQ(kovra::eccCurveToStr(EccCurve::BRAINPOOLP384R1), "BrainpoolP384r1");
    EXPECT_STREQ(kovra::eccCurveToStr(EccCurve::SM2), "SM2");
    EXPECT_STREQ(kovra::eccCurveToStr(EccCurve(5)), "NISTP256");
}

// ---- certificate forms --------------------------------------------------------------------------

// The types and operations of one standard family, for tests that run in both.
struct IeeeFamily {
    using Cert = v2xasn::ASN1T_CertificateBase;
    using CertControl = v2xasn::ASN1C_Certificate;
    using Tbs = v2xasn::ASN1T_ToBeSignedCertificate;
    using TbsControl = v2xasn::ASN1C_ToBeSignedCertificate;
    template <class... A>
    static VerifyResult verify(A&&... args)
    {
        return na::verifySignature(std::forward<A>(args)...);
    }
    static EccCurvePoint key(const Cert& cert) { return na::getEccCurvePoint(cert.toBeSigned.verifyKeyIndicator); }
};

struct YdtFamily {
    using Cert = ydt::ASN1T_CertificateBase;
    using CertControl = ydt::ASN1C_Certificate;
    using Tbs = ydt::ASN1T_ToBeSignedCertificate;
    using TbsControl = ydt::ASN1C_ToBeSignedCertificate;
    template <class... A>
    static VerifyResult verify(A&&... args)
    {
        return cn::verifySignature(std::forward<A>(args)...);
    }
    // Explicit keys name their own curve; the issuer's curve is not needed.
    static EccCurvePoint key(const Cert& cert)
    {
        return cn::getEccCurvePoint(cert.toBeSigned.verifyKeyIndicator, EccCurve::NISTP256);
    }
};

template <class Fn>
auto inFamily(const testpki::Cert& cert, Fn&& fn)
{
    return cert.standard == testpki::Standard::Ydt ? fn(YdtFamily{}) : fn(IeeeFamily{});
}

// A test PKI certificate with its issuer (itself when self-signed).
struct CertCase {
    testpki::CertPtr cert;
    testpki::CertPtr issuer;
};

// The issuer's key, read through the family's conversions from the decoded issuer.
EccCurvePoint issuerKey(const CertCase& c)
{
    return inFamily(*c.issuer, [&](auto family) {
        using F = decltype(family);
        kovra::asn::AsnAllocator a;
        return F::key(kovra::asn::decodeOer<typename F::CertControl, typename F::Cert>(a, fromBytes(c.issuer->oer)));
    });
}

OctStr signerHashOf(const CertCase& c)
{
    return c.cert == c.issuer ? OctStr() : fromBytes(c.issuer->hash);
}

enum class Change { None, ValidityStart, SignatureS };

struct CertCheck {
    Change change = Change::None;
    std::optional<OctStr> signerHash;  // the issuer's digest unless given
    bool asSent = false;               // the to-be-signed octets as the test PKI sent them
};

// Verifies the certificate's signature in the certificate-encoding form and, unless the octets
// as sent are asked for, in the certificate-value form too (both must agree).
VerifyResult verifyCertificate(const CertCase& c, const EccCurvePoint& key, const CertCheck& check = {})
{
    return inFamily(*c.cert, [&](auto family) {
        using F = decltype(family);
        kovra::asn::AsnAllocator a;
        auto& cert = kovra::asn::decodeOer<typename F::CertControl, typename F::Cert>(a, fromBytes(c.cert->oer));
        auto& signature = cert.signature;
        if (check.change == Change::ValidityStart)
            cert.toBeSigned.validityPeriod.start ^= 1u;
        if (check.change == Change::SignatureS) {
            OSOCTET* s = signature.t == 5   ? signature.u.sm2Signature->sSig.data
                      : signature.t == 3 ? signature.u.ecdsaBrainpoolP384r1Signature->sSig.data
                                         : signature.u.ecdsaNistP256Signature->sSig.data;
            s[7] ^= 0x10;
        }
        const OctStr signerHash = check.signerHash ? *check.signerHash : signerHashOf(c);
        if (check.asSent)
            return F::verify(signature, fromBytes(c.cert->tbsOer), signerHash, key);
        kovra::asn::AsnCodec codec(a, kovra::asn::Codec::OER);
        const OctStr tbs = codec.encodeGrowing<typename F::TbsControl, typename F::Tbs>(cert.toBeSigned);
        const VerifyResult byEncoding = F::verify(signature, tbs, signerHash, key);
        EXPECT_EQ(F::verify(signature, cert.toBeSigned, signerHash, key), byEncoding);
        return byEncoding;
    });
}

std::vector<CertCase> certificateCases()
{
    std::vector<CertCase> out;
    using testpki::CertBuilder;
    using testpki::Curve;
    using testpki::Standard;
    const std::pair<Curve, Standard> kinds[] = {{Curve::Sm2, Standard::Ydt},
                                                {Curve::NistP256, Standard::Ydt},
                                                {Curve::NistP256, Standard::Ieee},
                                                {Curve::Sm2, Standard::Ieee},
                                                {Curve::BrainpoolP384r1, Standard::Ieee}};
    for (const auto& [curve, standard] : kinds) {
        const std::string seed =
            std::string(testpki::curveName(curve)) + (standard == Standard::Ydt ? "-ydt" : "-ieee");
        const auto root = CertBuilder::root(curve, standard).seed(seed + "-root").build();
        // The CA's key sent uncompressed: its issuer signed the canonical (compressed) form.
        const auto ca = CertBuilder::ca(root).seed(seed + "-ca").keyForm(testpki::PointForm::Uncompressed).build();
        const auto ee = CertBuilder::endEntity(ca).seed(seed + "-ee").build();
        out.push_back({root, root});
        out.push_back({ca, root});
        out.push_back({ee, ca});
    }
    return out;
}

std::string describe(const CertCase& c)
{
    return std::string(testpki::curveName(c.cert->curve)) +
           (c.cert->standard == testpki::Standard::Ydt ? " YD/T " : " IEEE ") +
           (c.cert == c.issuer ? "self-signed" : "issued");
}

TEST_F(VerifyTest, CertificateFormsVerifyTestPkiCertificates)
{
    for (const CertCase& c : certificateCases()) {
        SCOPED_TRACE(describe(c));
        const EccCurvePoint key = issuerKey(c);
        EXPECT_EQ(verifyCertificate(c, key), kOk);
        // The octets as sent are read and canonicalised (the CA's key went uncompressed).
        EXPECT_EQ(verifyCertificate(c, key, {Change::None, std::nullopt, true}), kOk);

        // The to-be-signed certificate, the signature and the key, each with one bit changed.
        EXPECT_EQ(verifyCertificate(c, key, {Change::ValidityStart, std::nullopt}), kFailed);
        EXPECT_EQ(verifyCertificate(c, key, {Change::SignatureS, std::nullopt}), kFailed);
        EXPECT_EQ(verifyCertificate(c, otherY(key)), kFailed);
        EccCurvePoint moved = key;
        moved.point = flipBit(moved.point, 0);
        EXPECT_FALSE(verifies([&] { return verifyCertificate(c, moved); }));
        // The signer hash (the issuer's digest, or none for a self-signed certificate) takes part.
        const OctStr signer = c.cert == c.issuer ? evpHash(key.curve, OctStr{1}) : flipBit(signerHashOf(c), 2);
        EXPECT_EQ(verifyCertificate(c, key, {Change::None, signer}), kFailed);
    }
}

// ---- asynchronous form --------------------------------------------------------------------------

// Answers by request number (the user data is the number plus one).
class Answers {
public:
    explicit Answers(std::size_t n) : m_count(n, 0), m_result(n, CryptoVerificationResult::ACCELERATOR_ERROR) {}
    void record(CryptoVerificationResult r, void* userData)
    {
        const auto i = reinterpret_cast<std::uintptr_t>(userData) - 1;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (i >= m_count.size()) {
            ++m_stray;
            return;
        }
        ++m_count[i];
        m_result[i] = r;
        m_thread.emplace(i, std::this_thread::get_id());
        ++m_total;
        m_cv.notify_all();
    }
    bool waitFor(std::size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(120), [&] { return m_total >= n; });
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_count;
    std::vector<CryptoVerificationResult> m_result;
    std::map<std::size_t, std::thread::id> m_thread;
    std::size_t m_total = 0;
    std::size_t m_stray = 0;
};

void* tag(std::size_t i)
{
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(i + 1));
}

TEST_F(VerifyTest, AsynchronousFormAnswersEachRequestExactlyOnce)
{
    // Per sample: genuine, changed data, changed signature, and a key of another curve.
    enum Kind { Genuine, Data, Signature, OtherCurve, Kinds };
    const auto& all = samples();
    constexpr std::size_t kRounds = 6;
    constexpr std::size_t kProducers = 3;
    const std::size_t perProducer = kRounds * all.size() * Kinds;
    const std::size_t total = kProducers * perProducer;
    Answers answers(total);
    auto crypto = kovra::getCrypto();
    crypto->subscribeVerifyAsync([&answers](CryptoVerificationResult r, void* u) { answers.record(r, u); });

    std::vector<int> queued(total, -1);  // what each call returned
    std::vector<std::thread::id> caller(total);
    auto produce = [&](std::size_t producer) {
        for (std::size_t k = 0; k < perProducer; ++k) {
            const std::size_t i = producer * perProducer + k;
            const Signed& s = all[(k / Kinds) % all.size()];
            OctStr data = s.tbs;
            EccSignature signature = s.signature;
            EccCurvePoint key = s.key;
            switch (k % Kinds) {
            case Data:
                data = flipBit(data, 1);
                break;
            case Signature:
                signature.s = flipBit(signature.s, 0, 7);
                break;
            case OtherCurve:
                key.curve = s.curve == EccCurve::SM2 ? EccCurve::NISTP256
                            : s.curve == EccCurve::NISTP384 ? EccCurve::BRAINPOOLP384R1
                                                            : (s.curve == EccCurve::NISTP256 ? EccCurve::BRAINPOOLP256R1
                                                                                             : EccCurve::NISTP256);
                break;
            default:
                break;
            }
            Asn1Signatures asn1(signature);
            caller[i] = std::this_thread::get_id();
            // Rounds alternate between the families (YD/T 3957 carries no NIST P-384).
            const bool ydtFamily = (k / (Kinds * all.size())) % 2 == 1 && s.curve != EccCurve::NISTP384;
            queued[i] = ydtFamily ? cn::enqueueVerifySignatureAsync(asn1.ydt, data, s.signerHash, key, tag(i))
                                  : na::enqueueVerifySignatureAsync(asn1.ieee, data, s.signerHash, key, tag(i));
        }
    };
    std::vector<std::thread> producers;
    for (std::size_t p = 0; p < kProducers; ++p)
        producers.emplace_back(produce, p);
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(answers.waitFor(total)) << answers.m_total << " of " << total;
    // Late doubles would arrive on the workers right after; give them a moment to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    std::lock_guard<std::mutex> lock(answers.m_mutex);
    EXPECT_EQ(answers.m_stray, 0u);
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t k = i % perProducer;
        SCOPED_TRACE(std::to_string(i) + " " + describe(all[(k / Kinds) % all.size()]) + " kind " +
                     std::to_string(k % Kinds));
        EXPECT_EQ(answers.m_count[i], 1);
        const bool genuine = k % Kinds == Genuine;
        EXPECT_EQ(answers.m_result[i],
                  genuine ? CryptoVerificationResult::VERIFIED : CryptoVerificationResult::NOT_VERIFIED);
        if (k % Kinds == OtherCurve) {
            // Refused before the queue: false, answered at once on the caller's thread.
            EXPECT_EQ(queued[i], 0);
            EXPECT_EQ(answers.m_thread[i], caller[i]);
        } else {
            EXPECT_EQ(queued[i], 1);
            EXPECT_NE(answers.m_thread[i], caller[i]);
        }
    }
    crypto->subscribeVerifyAsync([](CryptoVerificationResult, void*) {});
}

}  // namespace
