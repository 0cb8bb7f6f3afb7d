/*
 * Decides whether an ECDSA or SM2 signature holds for signed data or a to-be-signed certificate,
 * and leaves the arithmetic to the object from getCrypto(). Each entry point takes the hash from
 * the public key's curve, refuses a signature of another curve, and then splits: SM2 passes the
 * message and signer hash on separately, while the other curves fold both into one digest. The
 * certificate path only prepares its input and ends in verifyData; the queued path builds the same
 * message and hands it to verifyAsync.
 */
#include "v2xbase/v2xbase_verify.h"

#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/hash_certificate.h"
#include "v2xbase/v2xbase.h"

namespace kovra::v2x_base::verify {

namespace {

// The signature's algorithm (the curve its choice names) must be the key's.
bool sameCurve(const EccSignature& signature, const EccCurvePoint& publicKey)
{
    if (signature.r.curve == publicKey.curve)
        return true;
    KOVRA_LOG_ERROR("Signature of {} does not match the public key of {}", eccCurveToStr(signature.r.curve),
                    eccCurveToStr(publicKey.curve));
    return false;
}

// H(data hash || signer hash), the empty message's digest standing in for an empty signer hash.
OctStr ecdsaMessage(HashName hashName, const OctStr& dataHash, const OctStr& signerHash)
{
    // The signer half is present either way: with SHA-256 and a 32-octet dataHash, an empty
    // signerHash still gives 32 + 32 = 64 octets to hash.
    const OctStr signer = signerHash.empty() ? getNullHash(hashName) : signerHash;
    return getCrypto()->hash(hashName, dataHash + signer);
}

// The canonical encoding of a to-be-signed certificate, decoded as the IEEE 1609.2 type.
OctStr canonicalToBeSigned(const OctStr& toBeSignedOer)
{
    // Canonicalizing changes the decoded tree in place with the holder's own allocator, so the
    // holder has to live until the new encoding is made.
    asn::AsnHolder<v2xasn::ASN1C_ToBeSignedCertificate, v2xasn::ASN1T_ToBeSignedCertificate> holder(toBeSignedOer);
    canonicalize(holder.getAllocator(), holder.data());
    return holder.getCodec().encodeGrowing<v2xasn::ASN1C_ToBeSignedCertificate, v2xasn::ASN1T_ToBeSignedCertificate>(
        holder.data());
}

}  // namespace

VerifyResult verifyData(const EccSignature& signature, const OctStr& data, const OctStr& dataHash,
                        const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    // First, so that a key of no known curve is refused as such.
    const HashName hashName = getHashNameFromEccCurve(publicKey.curve);
    if (!sameCurve(signature, publicKey))
        return VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE;
    // Both curves are equal from here on. SM2 needs the raw data, so dataHash is not read in this
    // branch.
    if (signature.r.curve == EccCurve::SM2) {
        KOVRA_LOG_DEBUG("signer_hash:{}", signerHash);
        KOVRA_LOG_DEBUG("    message:{}", data);
        return getCrypto()->verify(signature, data, publicKey, signerHash);
    }
    // The data argument serves SM2 only; here dataHash must already be the digest under hashName.
    const OctStr message = ecdsaMessage(hashName, dataHash, signerHash);
    KOVRA_LOG_DEBUG("   tbscHash:{}", dataHash);
    KOVRA_LOG_DEBUG("signer_hash:{}", signerHash);
    KOVRA_LOG_DEBUG("    message:{}", message);
    // The signer hash is already mixed into message, hence the empty last argument.
    return getCrypto()->verify(signature, message, publicKey, OctStr());
}

VerifyResult verifyToBeSignedCertificate(const EccSignature& signature, const OctStr& toBeSignedOer,
                                         const OctStr& signerHash, const EccCurvePoint& publicKey)
{
    const HashName hashName = getHashNameFromEccCurve(publicKey.curve);
    if (!sameCurve(signature, publicKey))
        return VerifyResult::SPDU_CRYPTO_VERIFICATION_FAILURE;
    // SM2 signs the encoding itself, ECDSA its digest: either way the canonical one.
    if (signature.r.curve == EccCurve::SM2)
        return verifyData(signature, canonicalToBeSigned(toBeSignedOer), OctStr(), signerHash, publicKey);
    const OctStr toBeSignedHash = hashToBeSignedCert(toBeSignedOer, hashName, false);
    // verifyData takes the ECDSA branch here and works from toBeSignedHash, so the encoding can be
    // passed as it came.
    return verifyData(signature, toBeSignedOer, toBeSignedHash, signerHash, publicKey);
}

bool enqueueVerifyData(const EccSignature& signature, const OctStr& data, const OctStr& signerHash,
                       const EccCurvePoint& publicKey, void* userData)
{
    const HashName hashName = getHashNameFromEccCurve(publicKey.curve);
    auto crypto = getCrypto();
    if (!sameCurve(signature, publicKey)) {
        // The refusal is reported for userData as well as returned as false.
        crypto->refuseVerifyAsync(userData);
        return false;
    }
    if (signature.r.curve == EccCurve::SM2) {
        KOVRA_LOG_DEBUG("signer_hash:{}", signerHash);
        KOVRA_LOG_DEBUG("message({})", data);
        return crypto->verifyAsync(signature, data, publicKey, userData, signerHash);
    }
    // No digest is taken from the caller here, unlike in verifyData.
    const OctStr dataHash = crypto->hash(hashName, data);
    const OctStr message = ecdsaMessage(hashName, dataHash, signerHash);
    KOVRA_LOG_DEBUG("tbsd_hash:{}", dataHash);
    KOVRA_LOG_DEBUG("signer_hash:{}", signerHash);
    KOVRA_LOG_DEBUG("message({})", message);
    return crypto->verifyAsync(signature, message, publicKey, userData, OctStr());
}

}  // namespace kovra::v2x_base::verify
