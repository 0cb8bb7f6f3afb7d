#pragma once
// Signature verification shared by both standard families (region_na and region_cn
// verifySignature / enqueueVerifySignatureAsync), which differ only in how they convert the ASN.1
// Signature. What reaches the crypto facade:
//  * SM2: the data itself, SM3 inside SM2, with the signer hash as the signer's identity (the
//    facade's default identity when the signer hash is empty);
//  * ECDSA: H(data hash || S) as the digest, H the hash of the key's curve and S the signer hash,
//    or H("") when the signer hash is empty.
// The signature is taken as the family's getSignature gives it: the curve of its R is the curve
// its ASN.1 choice names. That curve must be the key's: a signature of another algorithm than the
// key's is refused without verifying anything (a guessed algorithm could accept it).

#include "cryptofunction/crypto_function.h"
#include "quern/octstr.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra::v2x_base::verify {

// Data form: the result of the facade's verify (SUCCESS or a failure code); a signature and key
// of different curves give SPDU_CRYPTO_VERIFICATION_FAILURE.
VerifyResult verifyData(const EccSignature& signature, const OctStr& data, const OctStr& dataHash,
                        const OctStr& signerHash, const EccCurvePoint& publicKey);

// Certificate-encoding form: `toBeSignedOer` is read as an IEEE 1609.2 ToBeSignedCertificate
// (YD/T 3957 certificates share its encoding) and verified in its canonical form, the form the
// issuer signed, whatever forms its points were sent in.
VerifyResult verifyToBeSignedCertificate(const EccSignature& signature, const OctStr& toBeSignedOer,
                                         const OctStr& signerHash, const EccCurvePoint& publicKey);

// Certificate-value form: the value's encoding (made in an allocator of its own, of any length)
// verified as above.
template <class Control, class ToBeSigned>
VerifyResult verifyToBeSignedCertificate(const EccSignature& signature, ToBeSigned& toBeSigned,
                                         const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    asn::AsnCodec codec;
    return verifyToBeSignedCertificate(signature, codec.encodeGrowing<Control, ToBeSigned>(toBeSigned), signerHash,
                                       publicKey);
}

// Asynchronous form over the data itself (ECDSA hashes it here). True when the facade queued the
// request; false when it did not, in which case the facade has already answered NOT_VERIFIED with
// the user data on this thread. A signature and key of different curves are answered so too.
bool enqueueVerifyData(const EccSignature& signature, const OctStr& data, const OctStr& signerHash,
                       const EccCurvePoint& publicKey, void* userData);

}  // namespace kovra::v2x_base::verify
