// The signedData of the fake security daemon, built as values of the generated IEEE 1609.2
// types and encoded by the project's OER codec (canonical OER).
#include "fake_secd.h"

#include "asn1rt/asn1rt.h"
#include "v2xasn/ieee1609dot2.h"

#include <cstring>

namespace {

using namespace v2xasn;

// An explicit certificate (COER), the signer when a request asks for the certificate.
const uint8_t certificate[] = {
    0x80, 0x03, 0x00, 0x80, 0x89, 0xdb, 0x14, 0x65, 0xf6, 0x61, 0xa6, 0x15, 0x50, 0x80, 0x00, 0x00, 0x64, 0x59, 0xc4,
    0x00, 0x29, 0x7b, 0xc6, 0xf7, 0x8b, 0x11, 0xb4, 0x15, 0x4c, 0x00, 0x01, 0x25, 0xed, 0xb7, 0x85, 0x84, 0x00, 0xa8,
    0x83, 0x01, 0x01, 0x80, 0x00, 0x9c, 0x01, 0x02, 0x00, 0x01, 0x20, 0x80, 0x01, 0x26, 0x80, 0x01, 0x01, 0x80, 0x80,
    0x82, 0x42, 0x6f, 0xeb, 0x9e, 0x27, 0x56, 0x3f, 0x5b, 0xa7, 0xa1, 0x1c, 0xda, 0x5d, 0x72, 0xf9, 0x3d, 0x43, 0x56,
    0xc5, 0x88, 0x33, 0xcd, 0xfc, 0xc3, 0xc6, 0x67, 0xbe, 0x5c, 0xbd, 0x91, 0x78, 0xc3, 0x80, 0x80, 0x2e, 0x85, 0x6c,
    0x37, 0x20, 0x9a, 0xa9, 0x8a, 0x50, 0xce, 0xbe, 0xcd, 0x63, 0x2b, 0x66, 0x7e, 0x9f, 0x77, 0xed, 0x4d, 0x34, 0x96,
    0xfb, 0x50, 0x7e, 0x72, 0xa1, 0xb5, 0x01, 0x83, 0x89, 0x91, 0x64, 0xc6, 0x91, 0x38, 0x91, 0x9a, 0x68, 0x14, 0x79,
    0x58, 0xc4, 0xf9, 0xa8, 0x35, 0xfe, 0xcc, 0x15, 0x3f, 0xe2, 0x19, 0x24, 0x74, 0x3a, 0x0d, 0xac, 0xce, 0xe7, 0x5f,
    0xef, 0x02, 0x92, 0x74};

// Counted in microseconds like the generation time, so this is 30 s: a message generated at
// 1000000 expires at 31000000.
constexpr uint64_t kLifetimeUs = 30000000; // expiry time after the generation time

} // namespace

// Builds the message inside out as local values linked by pointers, then encodes the whole tree in
// one go at the end. Every value pointed to, data included, must therefore stay alive and
// unchanged until oerEncode returns. A result of 0 also covers a built-in certificate that does
// not decode.
extern "C" size_t fake_secd_build_signed(uint8_t *out, size_t room, uint32_t psid, uint64_t gen_time_us, int cert,
                                         int location, const uint8_t *data, size_t len)
{
    OSRTCtxtPtr ctx(new ASN1Context);

    ASN1T_Opaque payload{static_cast<OSUINT32>(len), data};
    ASN1T_Ieee1609Dot2Data inner{};
    inner.protocolVersion = 3;
    inner.content.t = T_Ieee1609Dot2Content_unsecuredData;
    inner.content.u.unsecuredData = &payload;

    ASN1T_SignedData sd{};
    sd.hashId = HashAlgorithm::sha256;
    // The bits in m mark which optional fields are there; each optional value set below is paired
    // with its bit.
    sd.tbsData.payload.m.dataPresent = 1;
    sd.tbsData.payload.data = &inner;
    ASN1T_HeaderInfo &h = sd.tbsData.headerInfo;
    h.psid = psid;
    h.m.generationTimePresent = 1;
    h.generationTime = gen_time_us;
    h.m.expiryTimePresent = 1;
    h.expiryTime = gen_time_us + kLifetimeUs;
    if (location) {
        h.m.generationLocationPresent = 1;
        h.generationLocation.latitude = 399042000;
        h.generationLocation.longitude = 1164074000;
        h.generationLocation.elevation = 0xF000;
    }

    // Both signer forms are declared outside the branches because sd.signer keeps a pointer to the
    // chosen one, which the encoder follows later.
    ASN1T_HashedId8 digest{};
    ASN1T_CertificateBase signer_cert{};
    ASN1T_SequenceOfCertificate chain{1, &signer_cert};
    if (cert) {
        // The chain holds a decoded certificate value, not raw bytes, so the array is decoded
        // first; on failure nothing has been written to out yet.
        if (asn1rt::oerDecode(ctx.get(), desc_CertificateBase, certificate, sizeof certificate, &signer_cert) != 0)
            return 0;
        sd.signer.t = T_SignerIdentifier_certificate;
        sd.signer.u.certificate = &chain;
    } else {
        digest.numocts = 8;
        // Most significant byte first: i = 0 shifts by 56 and stores 0x11, i = 7 shifts by 0 and
        // stores 0x88.
        for (int i = 0; i < 8; i++)
            digest.data[i] = static_cast<OSOCTET>(FAKE_SECD_DIGEST >> (56 - 8 * i));
        sd.signer.t = T_SignerIdentifier_digest;
        sd.signer.u.digest = &digest;
    }

    // a placeholder signature: the daemon behind this fake signs nothing
    ASN1T_EccP256CurvePoint_x_only r{};
    // Both r and s get the full 32 octets of a P-256 signature, so the frame has the shape of a
    // signed one though it will not verify.
    r.numocts = 32;
    memset(r.data, 0x5A, sizeof r.data);
    ASN1T_EcdsaP256Signature sig{};
    sig.rSig.t = T_EccP256CurvePoint_x_only;
    sig.rSig.u.x_only = &r;
    sig.sSig.numocts = 32;
    memset(sig.sSig.data, 0x5A, sizeof sig.sSig.data);
    sd.signature.t = T_Signature_ecdsaNistP256Signature;
    sd.signature.u.ecdsaNistP256Signature = &sig;

    ASN1T_Ieee1609Dot2Data outer{};
    outer.protocolVersion = 3;
    outer.content.t = T_Ieee1609Dot2Content_signedData;
    outer.content.u.signedData = &sd;
    size_t n = 0;
    if (asn1rt::oerEncode(ctx.get(), desc_Ieee1609Dot2Data, &outer, out, room, &n) != 0)
        return 0;
    return n;
}

// Decodes the whole frame, so a truncated one gives -1 even if its signer could be read. The
// result is numbered like signer in fake_secd_sign_req, the reverse of the certificate argument of
// fake_secd_build_signed, where 1 asks for the certificate.
extern "C" int fake_secd_signer_kind(const uint8_t *frame, size_t len)
{
    OSRTCtxtPtr ctx(new ASN1Context);
    ASN1T_Ieee1609Dot2Data data{};
    // The order matters: the union member is read only once decoding has succeeded and t says that
    // it is the one in use.
    if (asn1rt::oerDecode(ctx.get(), desc_Ieee1609Dot2Data, frame, len, &data) != 0 ||
        data.content.t != T_Ieee1609Dot2Content_signedData || !data.content.u.signedData)
        return -1;
    switch (data.content.u.signedData->signer.t) {
    case T_SignerIdentifier_certificate:
        return 0;
    case T_SignerIdentifier_digest:
        return 1;
    // A signer of another kind gives the same -1 as a frame that is not signedData.
    default:
        return -1;
    }
}
