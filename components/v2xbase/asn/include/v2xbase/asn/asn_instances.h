/*
 * Expands a table of control class and value structure pairs into explicit instantiation
 * statements. By default a table line only declares a specialization whose body is compiled
 * elsewhere; asn_instances.cpp sets KOVRA_ASN_INSTANCE first, and the same line then defines it. A
 * pair added here therefore reaches both sides at once. A pair that is not listed still works,
 * because the template bodies are in the headers, but it is compiled in each unit that uses it.
 */
#pragma once
// The codec operations and holders the library uses on the generated types, instantiated once in
// the library (asn_instances.cpp); users of this header do not instantiate them again.

#include "v2xasn/ieee1609dot2.h"
#include "v2xasn/ydt3957.h"
#include "v2xbase/asn/asn_codec.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/asn/asn_util.h"

#ifndef KOVRA_ASN_INSTANCE
#define KOVRA_ASN_INSTANCE extern template
#endif

// The codec's kind is a run-time value, so one line covers both OER and JSON. T must be the exact
// type at the call: a T deduced from a derived structure names another specialization.
#define KOVRA_ASN_ENCODE(C, T) KOVRA_ASN_INSTANCE OctStr AsnCodec::encode<C, T>(T&);
// Also brings in AsnAllocator::free<T> for the failure path. If no asn1Desc for T is visible, that
// still compiles, but it skips the members, which then stay in the heap until a free-all.
#define KOVRA_ASN_DECODE(C, T) KOVRA_ASN_INSTANCE T& AsnCodec::decode<C, T>(const OctStr&);
// The parameter is the base class of the message buffers, so one instance serves OER and JSON.
#define KOVRA_ASN_ENCODE_ON_BUFFER(C, T) \
    KOVRA_ASN_INSTANCE OctStr AsnCodec::encodeWithBuffer<C, T>(OSRTMessageBuffer&, T&);
// Unlike decode, a failure here leaves the value, perhaps partly filled, with the caller.
#define KOVRA_ASN_DECODE_ON_BUFFER(C, T) \
    KOVRA_ASN_INSTANCE void AsnCodec::decodeWithBuffer<C, T>(OSRTMessageBuffer&, T&);
#define KOVRA_ASN_PRINT(C, T) KOVRA_ASN_INSTANCE std::string AsnCodec::toString<C, T>(T&);
// A free function of kovra::asn, named without qualification, so the table must stay inside that
// namespace.
#define KOVRA_ASN_ENCODE_OER(C, T) KOVRA_ASN_INSTANCE OctStr encodeOer<C, T>(AsnAllocator&, T&);
#define KOVRA_ASN_DECODE_OER(C, T) KOVRA_ASN_INSTANCE T& decodeOer<C, T>(AsnAllocator&, const OctStr&);
// Instantiates the non-template members of the holder, used or not, and through them decode<C, T>;
// ToBeSignedCertificate thus needs no decode line of its own. The member template free<U> is not
// covered.
#define KOVRA_ASN_HOLDER(C, T) KOVRA_ASN_INSTANCE class AsnHolder<C, T>;

namespace kovra::asn {

// IEEE 1609.2
KOVRA_ASN_ENCODE(v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data)
KOVRA_ASN_DECODE(v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data)
KOVRA_ASN_DECODE_ON_BUFFER(v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data)
KOVRA_ASN_PRINT(v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data)
KOVRA_ASN_HOLDER(v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data)

KOVRA_ASN_ENCODE(v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase)
KOVRA_ASN_DECODE_ON_BUFFER(v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase)
KOVRA_ASN_PRINT(v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase)
KOVRA_ASN_HOLDER(v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase)

KOVRA_ASN_ENCODE_ON_BUFFER(v2xasn::ASN1C_ToBeSignedCertificate, v2xasn::ASN1T_ToBeSignedCertificate)
KOVRA_ASN_HOLDER(v2xasn::ASN1C_ToBeSignedCertificate, v2xasn::ASN1T_ToBeSignedCertificate)
KOVRA_ASN_ENCODE_OER(v2xasn::ASN1C_ToBeSignedCertificate, v2xasn::ASN1T_ToBeSignedCertificate)

KOVRA_ASN_ENCODE(v2xasn::ASN1C_ToBeSignedData, v2xasn::ASN1T_ToBeSignedData)
KOVRA_ASN_ENCODE(v2xasn::ASN1C_SymmetricEncryptionKey, v2xasn::ASN1T_SymmetricEncryptionKey)
KOVRA_ASN_DECODE_OER(v2xasn::ASN1C_ThreeDLocation, v2xasn::ASN1T_ThreeDLocation)
KOVRA_ASN_DECODE_ON_BUFFER(v2xasn::ASN1C_ValidityPeriod, v2xasn::ASN1T_ValidityPeriod)
KOVRA_ASN_DECODE_ON_BUFFER(v2xasn::ASN1C_SequenceOfPsidGroupPermissions, v2xasn::ASN1T_SequenceOfPsidGroupPermissions)
KOVRA_ASN_ENCODE(v2xasn::ASN1C_EccP256CurvePoint, v2xasn::ASN1T_EccP256CurvePoint)
KOVRA_ASN_ENCODE(v2xasn::ASN1C_EccP384CurvePoint, v2xasn::ASN1T_EccP384CurvePoint)
KOVRA_ASN_ENCODE(v2xasn::ASN1C_Signature, v2xasn::ASN1T_Signature)

// YD/T 3957
KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_ScmsPdu, v2xasn_ydt3957::ASN1T_ScmsPdu)
KOVRA_ASN_DECODE_ON_BUFFER(v2xasn_ydt3957::ASN1C_ScmsPdu, v2xasn_ydt3957::ASN1T_ScmsPdu)
KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_ScmsPdu_Scoped, v2xasn_ydt3957::ASN1T_ScmsPdu)
KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_ScmsPdu_Scoped, v2xasn_ydt3957::ASN1T_ScmsPdu)

KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_V2XSecData, v2xasn_ydt3957::ASN1T_V2XSecData)
KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_V2XSecData, v2xasn_ydt3957::ASN1T_V2XSecData)
KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_CertificateChainSpdu, v2xasn_ydt3957::ASN1T_V2XSecData)
KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_EeRaCertRequestPlainSpdu, v2xasn_ydt3957::ASN1T_V2XSecData)
KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_CompositeCrlSpdu, v2xasn_ydt3957::ASN1T_V2XSecData)
KOVRA_ASN_PRINT(v2xasn_ydt3957::ASN1C_CompositeCrlSpdu, v2xasn_ydt3957::ASN1T_V2XSecData)

KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_AcaResponse, v2xasn_ydt3957::ASN1T_AcaResponse)
KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_AcaEeCertResponse_privateKeyInfo,
                 v2xasn_ydt3957::ASN1T_AcaEeCertResponse_privateKeyInfo)

KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_Certificate, v2xasn_ydt3957::ASN1T_CertificateBase)
KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_Certificate, v2xasn_ydt3957::ASN1T_CertificateBase)
KOVRA_ASN_PRINT(v2xasn_ydt3957::ASN1C_Certificate, v2xasn_ydt3957::ASN1T_CertificateBase)
KOVRA_ASN_ENCODE_OER(v2xasn_ydt3957::ASN1C_ToBeSignedCertificate, v2xasn_ydt3957::ASN1T_ToBeSignedCertificate)

KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_HashedId8, v2xasn_ydt3957::ASN1T_HashedId8)
KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_CompositeCrl, v2xasn_ydt3957::ASN1T_CompositeCrl)
KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_RootCtl, v2xasn_ydt3957::ASN1T_RootCtl)
KOVRA_ASN_DECODE(v2xasn_ydt3957::ASN1C_PkiCtl, v2xasn_ydt3957::ASN1T_PkiCtl)
KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_ToBeSignedRootCtl, v2xasn_ydt3957::ASN1T_ToBeSignedRootCtl)
KOVRA_ASN_ENCODE(v2xasn_ydt3957::ASN1C_ToBeSignedPkiCtl, v2xasn_ydt3957::ASN1T_ToBeSignedPkiCtl)

}  // namespace kovra::asn

#undef KOVRA_ASN_ENCODE
#undef KOVRA_ASN_DECODE
#undef KOVRA_ASN_ENCODE_ON_BUFFER
#undef KOVRA_ASN_DECODE_ON_BUFFER
#undef KOVRA_ASN_PRINT
#undef KOVRA_ASN_ENCODE_OER
#undef KOVRA_ASN_DECODE_OER
#undef KOVRA_ASN_HOLDER
