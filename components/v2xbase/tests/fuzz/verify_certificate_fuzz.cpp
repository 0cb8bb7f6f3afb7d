// Hostile certificates into signature verification: the octets are decoded as a certificate of
// each standard family, and its signature is checked against its own key in every form (the
// to-be-signed part as a value, as its encoding, and as signed data). Refusals are exceptions of
// the std::exception family or failure codes; anything else is a bug. A signature the library
// accepts must verify with OpenSSL (the test PKI) too, over the canonical to-be-signed encoding
// (certificate forms) or the encoding given (data form): a forged certificate never passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "quern/logging.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/region_cn/asn_convert_cn.h"
#include "v2xbase/region_cn/v2xbase_verify_cn.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/region_na/v2xbase_verify_na.h"
#include "v2xbase/v2xbase.h"
#include "testpki/testpki.hpp"

namespace {

using namespace kovra;

void startCrypto()
{
    static const bool started = [] {
        test::startFuzzCrypto("v2xbase_verify_fuzz");
        logger::logDeinit();  // refusals log at error level: no output per input
        return true;
    }();
    (void)started;
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

testpki::Bytes bytesOf(const OctStr& o)
{
    return testpki::Bytes(o.data(), o.data() + o.size());
}

std::optional<testpki::Curve> curveOf(EccCurve c)
{
    switch (c) {
    case EccCurve::NISTP256:
        return testpki::Curve::NistP256;
    case EccCurve::NISTP384:
        return testpki::Curve::NistP384;
    case EccCurve::BRAINPOOLP256R1:
        return testpki::Curve::BrainpoolP256r1;
    case EccCurve::BRAINPOOLP384R1:
        return testpki::Curve::BrainpoolP384r1;
    case EccCurve::SM2:
        return testpki::Curve::Sm2;
    default:
        return std::nullopt;
    }
}

// OpenSSL's verdict on the signature (as the library converted it) over `data` under `key`, by
// the signing rule without a signer certificate.
bool opensslAccepts(const EccSignature& signature, const EccCurvePoint& key, const testpki::Bytes& data)
{
    const auto curve = curveOf(key.curve);
    if (!curve || key.form == EccCurvePointForm::X_ONLY)
        return false;
    try {
        testpki::Bytes sec1 = bytesOf(key.point);
        sec1.insert(sec1.begin(), static_cast<std::uint8_t>(key.form));
        testpki::Signature sig;
        sig.curve = *curve;
        sig.r = bytesOf(signature.r.point);
        if (signature.r.form == EccCurvePointForm::UNCOMPRESSED)
            sig.r.resize(sig.r.size() / 2);  // x of R
        sig.s = bytesOf(signature.s);
        return testpki::verifyData(testpki::Key::fromPublic(*curve, sec1), data, {}, sig);
    } catch (const std::exception&) {
        return false;
    }
}

// The canonical to-be-signed encoding of a certificate's octets, by the test PKI.
std::optional<testpki::Bytes> canonicalToBeSigned(const OctStr& certificate)
{
    try {
        testpki::Decoded<v2xasn::ASN1T_CertificateBase> canonical(testpki::canonicalCertificate(bytesOf(certificate)));
        return testpki::encode(canonical->toBeSigned);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

template <class Control, class Cert, class TbsControl, class Tbs, class Family>
void verifyAs(const OctStr& oer, Family family)
{
    asn::AsnAllocator allocator;
    Cert* cert = nullptr;
    try {
        cert = &asn::decodeOer<Control, Cert>(allocator, oer);
    } catch (const std::exception&) {
        return;
    }
    if (!cert->m.signaturePresent)
        return;
    try {
        const EccCurvePoint key = family.key(*cert);
        const EccSignature signature = family.signature(cert->signature);
        // an accepted signature verifies with OpenSSL over the bytes `signed_` gives
        const auto check = [&](VerifyResult result, auto signed_) {
            if (result == VerifyResult::SUCCESS)
                require(opensslAccepts(signature, key, signed_()));
        };
        asn::AsnCodec codec(allocator, asn::Codec::OER);
        const OctStr encoded = codec.encodeGrowing<Control, Cert>(*cert);  // the octets read, nothing after
        const auto canonical = [&] {
            const auto tbs = canonicalToBeSigned(encoded);
            require(tbs.has_value());  // the library read it: so must the test PKI
            return *tbs;
        };
        check(family.verifyValue(cert->signature, cert->toBeSigned, key), canonical);
        const OctStr tbs = codec.encodeGrowing<TbsControl, Tbs>(cert->toBeSigned);
        check(family.verifyEncoding(cert->signature, tbs, key), canonical);
        const OctStr dataHash = getCrypto()->hash(v2x_base::getHashNameFromEccCurve(key.curve), tbs);
        check(family.verifyData(cert->signature, tbs, dataHash, key), [&] { return bytesOf(tbs); });
    } catch (const std::exception&) {
    }
}

struct Ieee {
    EccCurvePoint key(const v2xasn::ASN1T_CertificateBase& c) const
    {
        return v2x_base::region_na::getEccCurvePoint(c.toBeSigned.verifyKeyIndicator);
    }
    EccSignature signature(const v2xasn::ASN1T_Signature& s) const { return v2x_base::region_na::getSignature(s); }
    VerifyResult verifyValue(const v2xasn::ASN1T_Signature& s, v2xasn::ASN1T_ToBeSignedCertificate& t,
                             const EccCurvePoint& k) const
    {
        return v2x_base::region_na::verifySignature(s, t, OctStr(), k);
    }
    VerifyResult verifyEncoding(const v2xasn::ASN1T_Signature& s, const OctStr& t, const EccCurvePoint& k) const
    {
        return v2x_base::region_na::verifySignature(s, t, OctStr(), k);
    }
    VerifyResult verifyData(const v2xasn::ASN1T_Signature& s, const OctStr& t, const OctStr& h,
                            const EccCurvePoint& k) const
    {
        return v2x_base::region_na::verifySignature(s, t, h, OctStr(), k);
    }
};

struct Ydt {
    EccCurvePoint key(const v2xasn_ydt3957::ASN1T_CertificateBase& c) const
    {
        return v2x_base::region_cn::getEccCurvePoint(c.toBeSigned.verifyKeyIndicator, EccCurve::SM2);
    }
    EccSignature signature(const v2xasn_ydt3957::ASN1T_Signature& s) const
    {
        return v2x_base::region_cn::getSignature(s);
    }
    VerifyResult verifyValue(const v2xasn_ydt3957::ASN1T_Signature& s, v2xasn_ydt3957::ASN1T_ToBeSignedCertificate& t,
                             const EccCurvePoint& k) const
    {
        return v2x_base::region_cn::verifySignature(s, t, OctStr(), k);
    }
    VerifyResult verifyEncoding(const v2xasn_ydt3957::ASN1T_Signature& s, const OctStr& t,
                                const EccCurvePoint& k) const
    {
        return v2x_base::region_cn::verifySignature(s, t, OctStr(), k);
    }
    VerifyResult verifyData(const v2xasn_ydt3957::ASN1T_Signature& s, const OctStr& t, const OctStr& h,
                            const EccCurvePoint& k) const
    {
        return v2x_base::region_cn::verifySignature(s, t, h, OctStr(), k);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    startCrypto();
    const OctStr oer(data, static_cast<OctStr::size_type>(size));
    verifyAs<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase, v2xasn::ASN1C_ToBeSignedCertificate,
             v2xasn::ASN1T_ToBeSignedCertificate>(oer, Ieee{});
    verifyAs<v2xasn_ydt3957::ASN1C_Certificate, v2xasn_ydt3957::ASN1T_CertificateBase,
             v2xasn_ydt3957::ASN1C_ToBeSignedCertificate, v2xasn_ydt3957::ASN1T_ToBeSignedCertificate>(oer, Ydt{});
    return 0;
}
