// Hostile certificates through every V2X base operation that reads a certificate: canonical form
// and digests, keys, permissions, validity and regions. Refusals are exceptions; a crash, a
// sanitizer report or a leak is a finding, and so is a broken promise:
//  - a decoded certificate encodes to the octets it was decoded from (the decoder takes canonical
//    encodings only), and the checks leave it as it was;
//  - a validity period lies within itself; a certificate authorises the first PSID it lists;
//  - the certificate's digest is that of its canonical form (made by the test PKI with OpenSSL)
//    under the hash of its own key's curve for an explicit certificate, under the hash its issuer
//    identifier names for an implicit one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "../../../../cryptofunction/tests/fuzz_crypto_support.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/hash_certificate.h"
#include "v2xbase/psid_util.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase.h"
#include "v2xbase/v2xbase_region_validity.h"
#include "v2xbase/v2xbase_validity.h"
#include "testpki/testpki.hpp"

namespace {

using namespace kovra;
namespace vb = kovra::v2x_base;
using Holder = asn::AsnHolder<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>;

template <class Fn>
void attempt(Fn&& fn)
{
    try {
        fn();
    } catch (const std::exception&) {
    }
}

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkOwnPermissions(const v2xasn::ASN1T_CertificateBase& cert)
{
    const auto& tbs = cert.toBeSigned;
    if (tbs.m.appPermissionsPresent && tbs.appPermissions.n > 0 && tbs.appPermissions.elem[0].psid <= 0xFFFFFFFFu) {
        const auto psid = static_cast<unsigned int>(tbs.appPermissions.elem[0].psid);
        require(vb::checkAuthorizedPsid(psid, cert));
    }
    bool within = true;
    try {
        within = vb::verifyValidityPeriod(tbs.validityPeriod, tbs.validityPeriod);
    } catch (const std::exception&) {
    }
    require(within);
}

void readKeys(const v2xasn::ASN1T_CertificateBase& cert)
{
    const auto& tbs = cert.toBeSigned;
    attempt([&] { vb::region_na::getEccCurvePoint(tbs.verifyKeyIndicator); });
    if (tbs.m.encryptionKeyPresent) {
        attempt([&] { vb::region_na::getEccCurvePoint(tbs.encryptionKey); });
        attempt([&] { vb::region_na::getSymmName(tbs.encryptionKey); });
    }
    if (cert.m.signaturePresent) {
        attempt([&] { vb::region_na::getSignature(cert.signature); });
        attempt([&] { vb::region_na::getEccCurve(cert.signature); });
    }
    attempt([&] { vb::region_na::getIssuerDigest(cert.issuer); });
}

void checkPermissions(const v2xasn::ASN1T_CertificateBase& cert)
{
    const auto& tbs = cert.toBeSigned;
    attempt([&] { vb::getBitmapSspByPsid(cert, 32); });
    attempt([&] { vb::parsePsidAppPermissions(cert); });
    if (tbs.m.appPermissionsPresent && tbs.appPermissions.n > 0) {
        attempt([&] { vb::checkPsidSsp(cert, tbs.appPermissions.elem[0]); });
        attempt([&] { vb::checkAuthorizedPsid(static_cast<unsigned int>(tbs.appPermissions.elem[0].psid), cert); });
    }
    if (tbs.m.certIssuePermissionsPresent && tbs.certIssuePermissions.n > 0) {
        attempt([&] { vb::checkPsidGroupPermissions(cert, tbs.certIssuePermissions.elem[0]); });
        attempt([&] { vb::checkPermission(32u, 1, 0, tbs.certIssuePermissions); });
    }
}

void checkPlaces(const v2xasn::ASN1T_CertificateBase& cert)
{
    const auto& tbs = cert.toBeSigned;
    attempt([&] { vb::verifyValidityPeriod(tbs.validityPeriod, tbs.validityPeriod); });
    attempt([&] { vb::verifyGeographicRegion(cert, cert); });
    if (tbs.m.regionPresent)
        attempt([&] { vb::checkGenerationLocation(399000000, 1163000000, tbs.region, false, "no-polygon-file"); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    test::startFuzzCrypto("v2xbase_fuzz");
    logger::_global::spdlog_level = spdlog::level::off;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const OctStr bytes(data, static_cast<OctStr::size_type>(size));
    try {
        Holder holder(bytes);
        auto& cert = holder.data();
        const OctStr encoded = holder.getCodec().encodeGrowing<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>(cert);
        require(encoded.size() <= bytes.size() && bytes.substr(0, encoded.size()) == encoded);
        readKeys(cert);
        checkPermissions(cert);
        checkPlaces(cert);
        attempt([&] { vb::getPublicKey(cert, cert, OctStr(OctStr::bytes_type(64, 1))); });
        checkOwnPermissions(cert);
        require(holder.getCodec().encodeGrowing<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>(cert) ==
                encoded);
        attempt([&] { vb::hashToBeSignedCert(holder.getAllocator(), cert.toBeSigned, HashName::SM3, false); });
        const bool known = cert.type == v2xasn::CertificateType::explicit_ ||
                           cert.type == v2xasn::CertificateType::implicit;
        std::optional<OctStr> digest;
        // on a decoding of its own: the to-be-signed hash above canonicalises in place
        Holder fresh(bytes);
        attempt([&] { digest = vb::hashCertificate(fresh.getAllocator(), fresh.data(), false); });
        if (digest && known) {
            testpki::Bytes expected;
            try {
                expected = testpki::certificateHash(testpki::Bytes(encoded.data(), encoded.data() + encoded.size()));
            } catch (const std::exception&) {
                return 0;  // the test PKI does not read it or knows no hash for it: no judgement
            }
            require(*digest == OctStr(expected.data(), static_cast<OctStr::size_type>(expected.size())));
        }
    } catch (const std::exception&) {
    }
    return 0;
}
