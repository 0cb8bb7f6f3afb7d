/*
 * Puts signing, encryption, decryption, preprocessing, verification and the care of key handles
 * behind one object and passes the calls on to the component that does the work. The components
 * are built over one certificate store, and the signer, decrypter and encrypter also over one
 * handle manager, so a handle filled through the cmh calls is what signData later names by its
 * number. Verification takes a message either decoded or encoded; the encoded forms decode first
 * and then go through the decoded ones. A handle needs its key, and for signing under a
 * certificate that certificate too, before signData accepts it.
 */
#include "sds/secure_data_service.h"

#include "quern/logger.h"
#include "sds/standard_cmh_manager.h"
#include "sds/standard_verifier.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra {

// Members are built in this order and destroyed in the reverse one.
class SdsPimpl {
public:
    // Only the handle manager gets dbPath, and only the verifier gets options and affinity.
    // cmhManager has to stay declared ahead of signer, decrypter and encrypter: their constructors
    // receive a reference to it, and below them it would not be built yet.
    SdsPimpl(StationSecurityManagementEntity& store, const std::string& dbPath,
             const SecureDataService::VerificationOptions& options, const CryptoFunctionConfig::Affinity& affinity)
        : ssme(store),
          cmhManager(store, dbPath),
          signer(store, cmhManager),
          verifier(store, options, affinity),
          decrypter(store, cmhManager),
          encrypter(store, cmhManager),
          preprocessor(store)
    {
    }

    // Held by reference and not owned: the store must outlive the service, as every component was
    // constructed with it.
    StationSecurityManagementEntity& ssme;
    StandardCmhManager cmhManager;
    StandardSigner signer;
    refactoring::StandardVerifier verifier;
    StandardDecrypter decrypter;
    StandardEncrypter encrypter;
    StandardPreprocessor preprocessor;
};

namespace {

using Request = sec_params::SignedDataVerification::Request;

// Deleter handed to m_impl. It stands below the full definition of SdsPimpl because a delete
// through an incomplete type would not run the destructors of the members.
void deletePimpl(SdsPimpl* impl)
{
    delete impl;
}

// The decoded message of an encoded verification form, in a codec of the call's own (so two
// callers share nothing but the verifier); released with the object.
class DecodedMessage {
public:
    // Decoding is part of construction, so an object that exists has a decoded message; there is
    // no empty state to test for.
    explicit DecodedMessage(const OctStr& oer)
        : m_codec(m_allocator, asn::Codec::OER),
          m_value(&m_codec.decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(oer))
    {
    }
    // Everything decoded goes in one step, after which m_value and each pointer given out by
    // holder() dangle.
    ~DecodedMessage() { m_allocator.freeAll(); }
    // A copied m_value would still point into the first object's allocator and dangle once that
    // object is gone, so copying is ruled out.
    DecodedMessage(const DecodedMessage&) = delete;
    DecodedMessage& operator=(const DecodedMessage&) = delete;

    // Wraps the bare pointer, not the message: a reader has to any_cast to exactly
    // ASN1T_Ieee1609Dot2Data* and may use it only while this object lives.
    std::any holder() const { return std::any(m_value); }

private:
    // The declaration order is the construction order: the codec needs the allocator, and the
    // value needs the codec.
    asn::AsnAllocator m_allocator;
    asn::AsnCodec m_codec;
    v2xasn::ASN1T_Ieee1609Dot2Data* m_value;
};

}  // namespace

// If a component throws while it is being built, those already built are destroyed and the
// exception reaches the caller, so no half-built service is left behind.
SecureDataService::SecureDataService(StationSecurityManagementEntity& ssme, const std::string& dbPath,
                                     const VerificationOptions& options,
                                     const CryptoFunctionConfig::Affinity& affinity)
    : m_impl(new SdsPimpl(ssme, dbPath, options, affinity), &deletePimpl)
{
    KOVRA_LOG_ENTRY();
}

// Releasing m_impl calls deletePimpl, which takes down the preprocessor first and the handle
// manager last; the store is left alone.
SecureDataService::~SecureDataService() = default;

void SecureDataService::setLocation(const ThreeDLocation& location)
{
    KOVRA_LOG_ENTRY();
    // Two separate updates, signer first; the decrypter, encrypter and preprocessor are not told.
    // The signer copies the position early in each signData call, so a message that has already
    // read it keeps the old one.
    m_impl->signer.setLocation(location);
    m_impl->verifier.setLocation(location);
}

SignData::Confirm SecureDataService::signData(std::uint32_t cmh, const OctStr& payload, DataType dataType,
                                              const OctStr& externalDataHash, std::uint32_t psid,
                                              std::uint64_t expiryTime, SignerIdentifierType signerType, bool p2pcd,
                                              std::uint64_t unused, const Profile& profile,
                                              const std::string& regionSource,
                                              const SignData::CountryInspectionType& inspectionType,
                                              bool locationValidity)
{
    KOVRA_LOG_ENTRY();
    // The signer works on one message at a time and ignores the unused argument. Refusals come
    // back as a result code with an empty message, but a CryptoException raised while signing
    // passes through here to the caller.
    return m_impl->signer.signData(cmh, payload, dataType, externalDataHash, psid, expiryTime, signerType, p2pcd,
                                   unused, profile, regionSource, inspectionType, locationValidity);
}

sec_params::EncryptedData::Confirm SecureDataService::encryptData(
    const OctStr& payload, DataType dataType, DataEncryptionKeyType keyType, std::uint32_t symmetricCmh,
    bool usePreSharedKey, const std::vector<std::uint32_t>& symmetricKeyRecipients,
    const std::vector<OctStr>& recipientCertificates, const std::pair<EccCurvePoint, OctStr>& signedDataRecipient,
    const EccCurvePoint& responseEncryptionKey, EcPointFormatType ecPointFormat, const Profile& profile)
{
    KOVRA_LOG_ENTRY();
    return m_impl->encrypter.encryptData(payload, dataType, keyType, symmetricCmh, usePreSharedKey,
                                         symmetricKeyRecipients, recipientCertificates, signedDataRecipient,
                                         responseEncryptionKey, ecPointFormat, profile);
}

sec_params::EncryptedDataDecryption::Confirm SecureDataService::decryptEncryptedData(const OctStr& message,
                                                                                     std::uint32_t cmh,
                                                                                     const OctStr& signedDataHash,
                                                                                     RecoveredKey recovered)
{
    KOVRA_LOG_ENTRY();
    return m_impl->decrypter.decryptEncryptedData(message, cmh, signedDataHash, recovered);
}

Preprocessing::Result SecureDataService::secureDataPreprocessing(const std::any& data, std::uint64_t unused,
                                                                 std::uint32_t psid, bool unusedFlag)
{
    KOVRA_LOG_ENTRY();
    // The preprocessor takes the psid last, after the two unused values, while this method takes
    // it between them; keep the swap when either signature changes.
    return m_impl->preprocessor.secureDataPreprocessing(data, unused, unusedFlag, psid);
}

SecureDataService::VerifyResult SecureDataService::verifySignedData(
    std::uint64_t replayContextId, std::uint32_t psid, const std::any& data, const OctStr& externalData,
    std::uint64_t generationTime, std::uint32_t validityPeriod, std::uint32_t spareA, std::uint64_t expiryTime,
    std::uint32_t spareB, const OctStr& generationLocation, std::uint32_t spareC, const EccCurvePoint& signerPublicKey,
    const Profile& profile, const VerificationOptions* options)
{
    KOVRA_LOG_ENTRY();
    // Filled by position, so the list must follow the field order of Request: spareA and spareB
    // have the same type, and exchanging them would compile unnoticed. The nullptr sits in the
    // place of userData, as a synchronous caller gets the result as the return value.
    const Request request{replayContextId, psid,   data,       externalData, generationTime,
                          validityPeriod,  spareA, expiryTime, spareB,       generationLocation,
                          spareC,          signerPublicKey,    profile,      nullptr,
                          options};
    return m_impl->verifier.verifySignedData(request);
}

SecureDataService::VerifyResult SecureDataService::verifySignedData(
    std::uint64_t replayContextId, std::uint32_t psid, const OctStr& data, const OctStr& externalData,
    std::uint64_t generationTime, std::uint32_t validityPeriod, std::uint32_t spareA, std::uint64_t expiryTime,
    std::uint32_t spareB, const OctStr& generationLocation, std::uint32_t spareC, const EccCurvePoint& signerPublicKey,
    const Profile& profile, const VerificationOptions* options)
{
    KOVRA_LOG_ENTRY();
    // Has to be a named local: holder() only lends a pointer, and the message must last until the
    // verifier has returned. An exception from decoding is not caught here.
    const DecodedMessage message(data);
    // holder() yields a std::any, which selects the overload for decoded data; passing the OctStr
    // again would make this method call itself without end.
    return verifySignedData(replayContextId, psid, message.holder(), externalData, generationTime, validityPeriod,
                            spareA, expiryTime, spareB, generationLocation, spareC, signerPublicKey, profile, options);
}

SecureDataService::VerifyResult SecureDataService::verifySignedDataAsync(
    std::uint64_t replayContextId, std::uint32_t psid, const std::any& data, const OctStr& externalData,
    std::uint64_t generationTime, std::uint32_t validityPeriod, std::uint32_t spareA, std::uint64_t expiryTime,
    std::uint32_t spareB, const OctStr& generationLocation, std::uint32_t spareC, const EccCurvePoint& signerPublicKey,
    const Profile& profile, void* userData, const VerificationOptions* options)
{
    KOVRA_LOG_ENTRY();
    // Same order as in the synchronous form, but with the caller's userData ahead of options, so
    // it travels with the request.
    const Request request{replayContextId, psid,   data,       externalData, generationTime,
                          validityPeriod,  spareA, expiryTime, spareB,       generationLocation,
                          spareC,          signerPublicKey,    profile,      userData,
                          options};
    return m_impl->verifier.verifySignedDataAsync(request);
}

SecureDataService::VerifyResult SecureDataService::verifySignedDataAsync(
    std::uint64_t replayContextId, std::uint32_t psid, const OctStr& data, const OctStr& externalData,
    std::uint64_t generationTime, std::uint32_t validityPeriod, std::uint32_t spareA, std::uint64_t expiryTime,
    std::uint32_t spareB, const OctStr& generationLocation, std::uint32_t spareC, const EccCurvePoint& signerPublicKey,
    const Profile& profile, void* userData, const VerificationOptions* options)
{
    KOVRA_LOG_ENTRY();
    // What goes on after the return works on what the verifier handed to the engine, not on the
    // decoded message.
    const DecodedMessage message(data);
    return verifySignedDataAsync(replayContextId, psid, message.holder(), externalData, generationTime,
                                 validityPeriod, spareA, expiryTime, spareB, generationLocation, spareC,
                                 signerPublicKey, profile, userData, options);
}

bool SecureDataService::subscribeVerifyAsync(const VerifyCallback& callback)
{
    KOVRA_LOG_ENTRY();
    // The callback is registered with the same verifier that verifySignedDataAsync hands its
    // requests to.
    return m_impl->verifier.subscribeVerifyAsync(callback);
}

std::uint32_t SecureDataService::cmhNew()
{
    return m_impl->cmhManager.cmhNew();
}

EccCurvePoint SecureDataService::cmhGenerateKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, bool compressed)
{
    // Signing takes curve and hash from the algorithm type of the handle, not from the profile,
    // and answers INCORRECT_INPUT for an algorithm that is not for signing. The choice made here
    // therefore limits what the handle can be used for.
    return m_impl->cmhManager.cmhGenerateKeyPair(cmh, algorithm, compressed);
}

EccCurvePoint SecureDataService::cmhStorePrivateKeyId(std::uint32_t cmh, PubkeyAlgorithmType algorithm,
                                                      std::uint32_t keyId, bool compressed)
{
    // The key is named by its id, so no private key octets pass through this call; signing
    // likewise addresses the key by id.
    return m_impl->cmhManager.cmhStorePrivateKeyId(cmh, algorithm, keyId, compressed);
}

bool SecureDataService::cmhStoreKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, const OctStr& privateKey,
                                        const EccCurvePoint& publicKey)
{
    return m_impl->cmhManager.cmhStoreKeyPair(cmh, algorithm, privateKey, publicKey);
}

bool SecureDataService::cmhStoreCertificate(std::uint32_t cmh, const OctStr& certificateOer,
                                            PrivateKeyTransformation transformation)
{
    KOVRA_LOG_ENTRY();
    // Refused before the manager is asked, so the handle stays as it was. The route named in the
    // log reaches the same end: new handle, then key id, then certificate with NONE.
    if (transformation != PrivateKeyTransformation::NONE) {
        KOVRA_LOG_ERROR("Not implemented yet. Use cmhNew -> cmhStorePrivateKeyId -> cmhStoreCertificate for now");
        return false;
    }
    return m_impl->cmhManager.cmhStoreCertificate(cmh, certificateOer, transformation);
}

bool SecureDataService::cmhStoreCertificateAndKey(std::uint32_t cmh, const OctStr& certificateOer,
                                                  const OctStr& privateKey, bool signingKey)
{
    return m_impl->cmhManager.cmhStoreCertificateAndKey(cmh, certificateOer, privateKey, signingKey);
}

// Look-ups of one handle go to the handle store unchanged.
#define SDS_HANDLE_LOOKUP(Result, name)                     \
    Result SecureDataService::name(std::uint32_t cmh) const \
    {                                                       \
        return m_impl->cmhManager.name(cmh);                \
    }

// The macro uses one name for both classes, so renaming a look-up in the manager means renaming it
// here. cmhGetStatus tells which signer types fit a handle: signData wants KEY_PAIR_ONLY for SELF
// and KEY_AND_CERTIFICATE for the others.
SDS_HANDLE_LOOKUP(OctStr, cmhGetCertificate)
SDS_HANDLE_LOOKUP(std::uint32_t, cmhGetKeyId)
SDS_HANDLE_LOOKUP(CmhStatus, cmhGetStatus)
SDS_HANDLE_LOOKUP(PubkeyAlgorithmType, cmhGetAlgorithmType)

void SecureDataService::cmhDelete(std::uint32_t cmh)
{
    m_impl->cmhManager.cmhDelete(cmh);
}

std::uint32_t SecureDataService::cmhNewInMemory()
{
    return m_impl->cmhManager.cmhNewInMemory();
}

bool SecureDataService::cmhDeleteWith(const std::vector<std::uint32_t>& cmhs,
                                      const std::function<bool(const KeyDB::Batch&)>& write)
{
    // Neither the list nor the callback is looked at here; an empty list reaches the manager like
    // any other, and write is not called by this method.
    return m_impl->cmhManager.cmhDeleteWith(cmhs, write);
}

void SecureDataService::cmhPersist(const std::vector<std::uint32_t>& cmhs)
{
    m_impl->cmhManager.cmhPersist(cmhs);
}

void SecureDataService::cmhClear()
{
    m_impl->cmhManager.cmhClear();
}

std::uint32_t SecureDataService::symmetricCmhNew(SymmKeyAlgorithmType algorithm, bool generate, const OctStr& key)
{
    return m_impl->cmhManager.symmetricCmhNew(algorithm, generate, key);
}

// Symmetric handles live in the same manager as the asymmetric ones but have look-ups of their
// own.
SDS_HANDLE_LOOKUP(OctStr, symmetricCmhHashedId8)
SDS_HANDLE_LOOKUP(std::uint32_t, symmetricCmhGetKeyId)
SDS_HANDLE_LOOKUP(SymmKeyAlgorithmType, symmetricCmhGetAlgorithmType)

#undef SDS_HANDLE_LOOKUP

void SecureDataService::symmetricCmhDelete(std::uint32_t cmh)
{
    m_impl->cmhManager.symmetricCmhDelete(cmh);
}

bool SecureDataService::clearCacheAndKey()
{
    return m_impl->cmhManager.clearCacheAndKey();
}

StandardCmhManager& SecureDataService::cmhManager()
{
    // Refers to a member of m_impl, so it is valid only as long as the service; changes made
    // through it act on the same handles as the cmh calls above.
    return m_impl->cmhManager;
}

}  // namespace kovra
