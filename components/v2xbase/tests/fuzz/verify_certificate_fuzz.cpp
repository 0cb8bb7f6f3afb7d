// Hostile certificates into signature verification: the octets are decoded as a certificate of
// each standard family, and its signature is checked against its own key in every form (the
// to-be-signed part as a value, as its encoding, and as signed data). Refusals are exceptions of
// the std::exception family or failure codes; anything else is a bug.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "quern/logging.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/region_cn/asn_convert_cn.h"
#include "v2xbase/region_cn/v2xbase_verify_cn.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/region_na/v2xbase_verify_na.h"
#include "v2xbase/v2xbase.h"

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
        family.verifyValue(cert->signature, cert->toBeSigned, key);
        asn::AsnCodec codec(allocator, asn::Codec::OER);
        const OctStr tbs = codec.encodeGrowing<TbsControl, Tbs>(cert->toBeSigned);
        family.verifyEncoding(cert->signature, tbs, key);
        const OctStr dataHash = getCrypto()->hash(v2x_base::getHashNameFromEccCurve(key.curve), tbs);
        family.verifyData(cert->signature, tbs, dataHash, key);
    } catch (const std::exception&) {
    }
}

struct Ieee {
    EccCurvePoint key(const v2xasn::ASN1T_CertificateBase& c) const
    {
        return v2x_base::region_na::getEccCurvePoint(c.toBeSigned.verifyKeyIndicator);
    }
    void verifyValue(const v2xasn::ASN1T_Signature& s, v2xasn::ASN1T_ToBeSignedCertificate& t,
                     const EccCurvePoint& k) const
    {
        v2x_base::region_na::verifySignature(s, t, OctStr(), k);
    }
    void verifyEncoding(const v2xasn::ASN1T_Signature& s, const OctStr& t, const EccCurvePoint& k) const
    {
        v2x_base::region_na::verifySignature(s, t, OctStr(), k);
    }
    void verifyData(const v2xasn::ASN1T_Signature& s, const OctStr& t, const OctStr& h, const EccCurvePoint& k) const
    {
        v2x_base::region_na::verifySignature(s, t, h, OctStr(), k);
    }
};

struct Ydt {
    EccCurvePoint key(const v2xasn_ydt3957::ASN1T_CertificateBase& c) const
    {
        return v2x_base::region_cn::getEccCurvePoint(c.toBeSigned.verifyKeyIndicator, EccCurve::SM2);
    }
    void verifyValue(const v2xasn_ydt3957::ASN1T_Signature& s, v2xasn_ydt3957::ASN1T_ToBeSignedCertificate& t,
                     const EccCurvePoint& k) const
    {
        v2x_base::region_cn::verifySignature(s, t, OctStr(), k);
    }
    void verifyEncoding(const v2xasn_ydt3957::ASN1T_Signature& s, const OctStr& t, const EccCurvePoint& k) const
    {
        v2x_base::region_cn::verifySignature(s, t, OctStr(), k);
    }
    void verifyData(const v2xasn_ydt3957::ASN1T_Signature& s, const OctStr& t, const OctStr& h,
                    const EccCurvePoint& k) const
    {
        v2x_base::region_cn::verifySignature(s, t, h, OctStr(), k);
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
