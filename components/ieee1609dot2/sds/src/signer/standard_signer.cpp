/*
 * Builds and signs one IEEE 1609.2 message at a time: it checks the input, fills header and
 * payload, adds the signer identifier, signs the encoded tbsData and encodes the whole. The steps
 * share the message tree, its allocator, the codec and the kept chain certificates, so signData
 * holds m_mutex throughout and initializeData resets them for each message. The order is fixed, as
 * the certificate checks read the filled header and the signature covers tbsData as it stands
 * then. The position has a mutex of its own. Foreseen refusals are returned as result codes, while
 * some failures leave as exceptions.
 */
#include "sds/standard_signer.h"

#include <stdexcept>

#include <fmt/format.h>

#include "cryptofunction/crypto_exception.h"
#include "quern/logger.h"
#include "quern/string_util.h"
#include "quern/time_util.h"
#include "sds/sds_verifier_utils.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/asn/asn_util.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase.h"
#include "v2xbase/v2xbase_sign.h"

namespace kovra {

namespace SignData {

// The position in this list is the numeric value of the code, so a new ResultCode has to be added
// at the same place here. The separator is a comma and one blank, exactly as
// convertResultCodeToString splits it.
const char* const kResultCodeNames =
    "SUCCESS, INCORRECT_INPUT, MISSING_INPUT, INCORRECT_EXTERNAL_DATA_HASH, INCORRECT_OMITTED_DATA_HASH, "
    "NO_CERTIFICATE_PROVIDED, NO_PUBLIC_KEY_PROVIDED, NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN, NO_TRUST_ANCHOR, "
    "CHAIN_TOO_LONG_FOR_IMPLEMENTATION, NOT_CRYPTOGRAPHICALLY_VALID, UNKNOWN_CRYPTOGRAPHIC_VALIDITY, "
    "INCONSISTENT_PERMISSIONS_IN_CHAIN, REVOKED, DUBIOUS, UNSUPPORTED_CRITICAL_INFORMATION_FIELDS, INVALID_ENCODING, "
    "CURRENT_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD, CURRENT_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD, "
    "EXPIRY_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD, EXPIRY_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD, "
    "INVALID_GENERATION_LOCATION, INCONSISTENT_PERMISSIONS_IN_CERTIFICATE, "
    "INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_SECURITY_PROFILE, "
    "INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION";

std::string convertResultCodeToString(ResultCode code)
{
    // Process lifetime: a constant table.
    static const std::vector<std::string> names = split(kResultCodeNames, ", ");
    // Value 3 gives INCORRECT_EXTERNAL_DATA_HASH. A negative value becomes a very large index in
    // the conversion, so it ends as UNKNOWN just like one past the end.
    const auto index = static_cast<std::size_t>(code);
    return index < names.size() ? names[index] : "UNKNOWN";
}

// The code is kept as a number in the base class, and sign() reads it back to choose the result.
CertificateRefusal::CertificateRefusal(const char* function, int line, const std::string& message, ResultCode code)
    : ExceptionBase(function, line, message)
{
    m_code = static_cast<std::int32_t>(code);
}

}  // namespace SignData

namespace {

using RC = SignData::ResultCode;

// Receivers verify signed data by re-encoding what was signed in at most AsnCodec::kMaxEncodeSize
// octets, as this library's verifier does: nothing larger is signed, so a station never sends what
// it could not verify itself.
constexpr std::size_t kMaxSignedDataSize = asn::AsnCodec::kMaxEncodeSize;

SignType signTypeOf(SignWithFastVerificationType type)
{
    switch (type) {
    case SignWithFastVerificationType::compressed:
        return SignType::COMPRESSED;
    case SignWithFastVerificationType::uncompressed:
        return SignType::UNCOMPRESSED;
    default:
        // "no" and "optional": no fast verification, the plain x-only R.
        return SignType::X_ONLY;
    }
}

}  // namespace

// The codec works on m_allocator, so a payload decoded by fillData belongs to the current message
// and is released together with it.
StandardSigner::StandardSigner(StationSecurityManagementEntity& ssme, StandardCmhManager& cmhManager)
    : m_ssme(ssme), m_cmhManager(cmhManager), m_codec(m_allocator, asn::Codec::OER)
{
    // The starting size is also the size signData returns to after a large message.
    m_codec.resizeBuffer(kEncodeBufferSize);
}

void StandardSigner::setLocation(const ThreeDLocation& location)
{
    // Separate from m_mutex, so a new position does not have to wait for a signature in progress.
    std::lock_guard<std::mutex> lock(m_locationMutex);
    m_location = location;
}

ThreeDLocation StandardSigner::location() const
{
    // The copy is made under the lock, so latitude, longitude and elevation come from the same
    // update.
    std::lock_guard<std::mutex> lock(m_locationMutex);
    return m_location;
}

v2xasn::ASN1T_SignedData& StandardSigner::signedData()
{
    // Catches a helper called before signData has attached the SignedData, or after a reset, where
    // the pointers would otherwise be followed while null.
    if (m_message == nullptr || m_message->content.u.signedData == nullptr)
        throw std::runtime_error("Illegal access to use data via reference. This instance was released already.");
    return *m_message->content.u.signedData;
}

// Gives the encoded message only with SUCCESS; each refusal returned here carries empty octets.
// Exceptions thrown before the final encoding step are not caught, so a caller must expect those
// as well as codes.
SignData::Confirm StandardSigner::signData(std::uint32_t cmhHandle, const OctStr& payload, DataType dataType,
                                           const OctStr& externalDataHash, std::uint32_t psid,
                                           std::uint64_t expiryTime, SignerIdentifierType signerType, bool p2pcd,
                                           std::uint64_t /*unused*/, const Profile& profile,
                                           const std::string& regionSource,
                                           const SignData::CountryInspectionType& inspectionType,
                                           bool locationValidity)
{
    KOVRA_LOG_TRACE("signData");
    // Covers the whole call: another one entering midway would free the message this one is still
    // filling.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Brings an enlarged encode buffer back to its usual size on every way out, returns and
    // exceptions alike. As it is declared after the lock, its destructor runs while the mutex is
    // still held.
    struct TrimBuffer {
        asn::AsnCodec& codec;
        ~TrimBuffer()
        {
            if (codec.bufferSize() > kEncodeBufferSize)
                codec.resizeBuffer(kEncodeBufferSize);
        }
    } trim{m_codec};

    initializeData();
    // Read once, so the time in the header and the time checked against the certificate are the
    // same.
    const std::uint64_t generationTime = getTime64();
    const ThreeDLocation station = location();
    if (p2pcd) {
        KOVRA_LOG_ERROR("Using P2PCD has not supported yet.");
        return {RC::UNSUPPORTED_CRITICAL_INFORMATION_FIELDS, {}};
    }
    Cmh cmh;
    if (const RC rc = inputDataValidityCheck(cmhHandle, payload, externalDataHash, signerType, cmh);
        rc != RC::SUCCESS)
        return {rc, {}};

    // The content has to be attached before the fill steps, since they reach it through
    // signedData().
    m_message->protocolVersion = m_protocolVersion;
    m_message->content.t = v2xasn::T_Ieee1609Dot2Content_signedData;
    m_message->content.u.signedData = &m_allocator.allocate<v2xasn::ASN1T_SignedData>();

    fillHeaderInfo(generationTime, expiryTime, psid, profile, station);
    fillData(payload, dataType);
    if (const RC rc = fillExternalData(externalDataHash, profile.sending.externalDataHashAlgorithm); rc != RC::SUCCESS)
        return {rc, {}};
    // Comes after all fill steps: the certificate checks look at the header, and anything put into
    // tbsData later would not be covered by the signature.
    if (const RC rc =
            sign(signerType, cmh, generationTime, expiryTime, profile, regionSource, inspectionType, locationValidity);
        rc != RC::SUCCESS)
        return {rc, {}};

    // From here on an exception, including one from verifying the certificate, becomes
    // INVALID_ENCODING.
    try {
        KOVRA_LOG_TRACE("Encoding IEEE 1609.2 data");
        OctStr encoded = m_codec.encodeGrowing<v2xasn::ASN1C_Ieee1609Dot2Data>(*m_message);
        // A payload within the limit can still end up here, because header, signer identifier and
        // signature add to its size.
        if (encoded.size() > kMaxSignedDataSize) {
            KOVRA_LOG_ERROR("Signed data of {} octets is larger than signed data may be ({} octets); refused.",
                            encoded.size(), kMaxSignedDataSize);
            return {RC::INCORRECT_INPUT, {}};
        }
        // Last gate before the message is released, needed because getCertificateInfo also lets
        // certificates through that are not verified yet. A SELF signer has no certificate to
        // verify.
        if (signerType != SignerIdentifierType::SELF &&
            m_ssme.verifyCertificate(cmh.certificate, profile.receiving.maximumFullCertificateChainLength, encoded) !=
                VerifyCertificate::ResultCode::Verified) {
            KOVRA_LOG_ERROR("The signing certificate does not verify");
            return {RC::NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN, {}};
        }
        KOVRA_LOG_TRACE("Encoding IEEE 1609.2 data success");
        return {RC::SUCCESS, std::move(encoded)};
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Encoding IEEE 1609.2 data failed. Reason: {}", e.what());
        return {RC::INVALID_ENCODING, {}};
    }
}

// The pointer is cleared before the memory goes, so if the new allocation throws, signedData()
// reports the missing message and does not follow a stale pointer.
void StandardSigner::initializeData()
{
    KOVRA_LOG_TRACE("initializeData");
    // The previous message and everything it owns go at once; the chain certificates it pointed
    // into belong to the store's records and are only let go.
    m_message = nullptr;
    m_allocator.freeAll();
    m_chainCertificates.clear();
    m_message = &m_allocator.allocate<v2xasn::ASN1T_Ieee1609Dot2Data>();
}

// Fills cmh as well as checking; the later steps use this one copy and do not look the handle up
// again.
SignData::ResultCode StandardSigner::inputDataValidityCheck(std::uint32_t cmhHandle, const OctStr& payload,
                                                            const OctStr& externalDataHash,
                                                            SignerIdentifierType signerType, Cmh& cmh) const
{
    KOVRA_LOG_TRACE("Check data or external data hash are nonempty");
    // Either one is enough: an external hash without payload gives a message that carries only the
    // hash.
    if (payload.empty() && externalDataHash.empty()) {
        KOVRA_LOG_ERROR("Data and external data hash are empty");
        return RC::MISSING_INPUT;
    }
    // Refused early, before the payload is copied or signed; the size of the finished message is
    // tested again after encoding.
    if (payload.size() > kMaxSignedDataSize) {
        KOVRA_LOG_ERROR("Payload of {} octets is larger than signed data may be ({} octets); refused.", payload.size(),
                        kMaxSignedDataSize);
        return RC::INCORRECT_INPUT;
    }
    KOVRA_LOG_TRACE("Getting cryptomaterial handle status");
    cmh = m_cmhManager.cmhGet(cmhHandle);
    if (cmh.status != CmhStatus::KEY_AND_CERTIFICATE && signerType != SignerIdentifierType::SELF) {
        KOVRA_LOG_ERROR("No certificate provided");
        return RC::NO_CERTIFICATE_PROVIDED;
    }
    // SELF fits only a handle that has a key pair and no certificate. One in KEY_AND_CERTIFICATE
    // status is refused here although it holds a key.
    if (signerType == SignerIdentifierType::SELF && cmh.status != CmhStatus::KEY_PAIR_ONLY) {
        KOVRA_LOG_ERROR("No public key provided");
        return RC::NO_PUBLIC_KEY_PROVIDED;
    }
    return RC::SUCCESS;
}

// The presence flags are only set and not cleared, so this relies on a freshly allocated
// SignedData. The psid goes in unconditionally, the other fields as the profile asks.
void StandardSigner::fillHeaderInfo(std::uint64_t generationTime, std::uint64_t expiryTime, std::uint32_t psid,
                                    const Profile& profile, const ThreeDLocation& location)
{
    auto& header = signedData().tbsData.headerInfo;
    header.psid = psid;
    if (profile.sending.setGenerationTimeInSecurityHeaders) {
        KOVRA_LOG_DEBUG("Set 'setGenerationTimeInSecurityHeaders' option on.");
        header.m.generationTimePresent = 1;
        header.generationTime = generationTime;
    }
    if (profile.sending.setExpiryTimeInSecurityHeaders) {
        KOVRA_LOG_DEBUG("Set 'setExpiryTimeInSecurityHeaders' option on.");
        header.m.expiryTimePresent = 1;
        header.expiryTime = expiryTime;
    }
    if (profile.sending.setGenerationLocationInSecurityHeaders) {
        KOVRA_LOG_DEBUG("Set 'setGenerationLocationInSecurityHeaders' option on.");
        // This flag also switches on the region check in getCertificateInfo, so a profile that
        // sends the position can get a message refused for it.
        header.m.generationLocationPresent = 1;
        header.generationLocation.latitude = static_cast<v2xasn::ASN1T_Latitude>(location.latitude);
        header.generationLocation.longitude = static_cast<v2xasn::ASN1T_Longitude>(location.longitude);
        header.generationLocation.elevation = static_cast<v2xasn::ASN1T_Elevation>(location.elevation);
    }
}

// Raw octets are wrapped in an inner message of unsecured data; any other type means the payload
// is itself an encoded Ieee1609Dot2Data and is decoded into the tree. An empty payload leaves the
// data part absent.
void StandardSigner::fillData(const OctStr& payload, DataType dataType)
{
    KOVRA_LOG_TRACE("fillData");
    if (payload.empty())
        return;
    auto& data = signedData().tbsData.payload;
    data.m.dataPresent = 1;
    if (dataType == DataType::RAW_DATA) {
        auto& inner = m_allocator.allocate<v2xasn::ASN1T_Ieee1609Dot2Data>();
        inner.protocolVersion = m_protocolVersion;
        inner.content.t = v2xasn::T_Ieee1609Dot2Content_unsecuredData;
        auto& octets = m_allocator.allocate<v2xasn::ASN1T_Opaque>();
        octets = asn::convertOctStrToDynOctStr(m_allocator, payload);
        inner.content.u.unsecuredData = &octets;
        data.data = &inner;
        return;
    }
    // Runs outside the try block of signData, so an exception from decoding such a payload reaches
    // the caller.
    data.data = &m_codec.decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(payload);
}

// Stores a hash the caller has already computed; nothing is hashed here. The algorithm selects the
// tag, which is what tells SHA-256 and SM3 apart, as both use the 32-octet type.
SignData::ResultCode StandardSigner::fillExternalData(const OctStr& externalDataHash,
                                                      ExternalDataHashAlgorithmType algorithm)
{
    if (externalDataHash.empty())
        return RC::SUCCESS;
    auto& payload = signedData().tbsData.payload;
    auto& hashed = payload.extDataHash;
    switch (algorithm) {
    case ExternalDataHashAlgorithmType::sha256: {
        auto& value = m_allocator.allocate<v2xasn::ASN1T_HashedId32>();
        value = asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId32>(externalDataHash);
        hashed.t = v2xasn::T_HashedData_sha256HashedData;
        hashed.u.sha256HashedData = &value;
        break;
    }
    case ExternalDataHashAlgorithmType::sha384: {
        auto& value = m_allocator.allocate<v2xasn::ASN1T_HashedId48>();
        value = asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId48>(externalDataHash);
        hashed.t = v2xasn::T_HashedData_sha384HashedData;
        hashed.u.sha384HashedData = &value;
        break;
    }
    case ExternalDataHashAlgorithmType::sm3: {
        auto& value = m_allocator.allocate<v2xasn::ASN1T_HashedId32>();
        value = asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId32>(externalDataHash);
        hashed.t = v2xasn::T_HashedData_sm3HashedData;
        hashed.u.sm3HashedData = &value;
        break;
    }
    default:
        KOVRA_LOG_ERROR("Unsupported external data hash algorithm: {}", static_cast<std::uint32_t>(algorithm));
        return RC::UNSUPPORTED_CRITICAL_INFORMATION_FIELDS;
    }
    // Set only after the value is in place, so an unsupported algorithm leaves the hash marked as
    // absent.
    payload.m.extDataHashPresent = 1;
    return RC::SUCCESS;
}

SignData::ResultCode StandardSigner::sign(SignerIdentifierType signerType, const Cmh& cmh,
                                          std::uint64_t generationTime, std::uint64_t expiryTime,
                                          const Profile& profile, const std::string& regionSource,
                                          const SignData::CountryInspectionType& inspectionType, bool locationValidity)
{
    KOVRA_LOG_TRACE("Finding certificate registered in the cmh manager.");
    // Stays empty for SELF, so applySignature then gets an empty certificate hash.
    CertificateInfo info;
    if (signerType != SignerIdentifierType::SELF) {
        try {
            info = getCertificateInfo(cmh, generationTime, expiryTime, regionSource, inspectionType, locationValidity);
        } catch (const SignData::CertificateRefusal& e) {
            KOVRA_LOG_ERROR("Failed to find certificate for signing. Reason: {}", e.what());
            // A refusal that carries SUCCESS would make the caller go on with an unfilled info, so
            // it is turned into an error.
            return e.code() == RC::SUCCESS ? RC::NO_CERTIFICATE_PROVIDED : e.code();
        } catch (const ExceptionBase& e) {
            KOVRA_LOG_ERROR("Failed to find certificate for signing. Reason: {}", e.what());
            return RC::NO_CERTIFICATE_PROVIDED;
        }
    }
    auto& signer = signedData().signer;
    switch (signerType) {
    case SignerIdentifierType::DIGEST:
        setDigestSigner(info);
        break;
    case SignerIdentifierType::SELF:
        signer.t = v2xasn::T_SignerIdentifier_self;
        break;
    case SignerIdentifierType::CERTIFICATE:
        if (const RC rc = setCertificateSigner(info, profile); rc != RC::SUCCESS)
            return rc;
        break;
    default:
        // Not a result code: the exception passes through signData to the caller.
        throw SysException("sign", __LINE__, true,
                           fmt::format("Not supporting signer type. Given type: {}",
                                       static_cast<std::uint32_t>(signerType)));
    }
    return applySignature(cmh, info.hashedCertificate, profile);
}

// The hash named in the message and the curve signed with both come from the handle's algorithm
// type, so they cannot drift apart. signerHash ties the signature to the certificate and is empty
// for SELF.
SignData::ResultCode StandardSigner::applySignature(const Cmh& cmh, const OctStr& signerHash, const Profile& profile)
{
    // The handle's key decides curve and hash: the certificate attached carries that same key.
    const auto [curve, kind] = algTypeToCFTypes(cmh.algorithmType);
    if (kind != PrivateKeyType::SIGNING) {
        KOVRA_LOG_ERROR("Failed to sign: the cmh's key is no signing key ({})",
                        pubkeyAlgorithmTypeToString(cmh.algorithmType));
        return RC::INCORRECT_INPUT;
    }
    auto& data = signedData();
    data.hashId = v2x_base::region_na::getHashAlgorithm(v2x_base::getHashNameFromEccCurve(curve));
    // These are the octets that get signed, so tbsData must stay unchanged from here until the
    // whole message is encoded.
    const OctStr tbs = encodeTbsdataOer(data.tbsData);
    try {
        KOVRA_LOG_TRACE("Signing to be signed data");
        const EccSignature signature = v2x_base::signToBeSignedData(
            cmh.keyId, curve, tbs, signerHash, signTypeOf(profile.sending.signWithFastVerification));
        KOVRA_LOG_TRACE("Signing to be signed data success");
        KOVRA_LOG_TRACE("Converting ecc signature");
        v2x_base::region_na::setSignature(m_allocator, data.signature, signature);
        KOVRA_LOG_TRACE("Converting ecc signature success");
    } catch (const CryptoException&) {
        throw;
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to sign: {}", e.what());
        // A handle whose key was deleted behind it lacks its signing material: no input was wrong.
        bool keyThere = true;
        try {
            keyThere = m_cmhManager.cmhHasPrivateKey(cmh.handle);
        } catch (const std::exception&) {
            // the key store cannot say: the failure stands as it is
        }
        if (!keyThere) {
            KOVRA_LOG_ERROR("The private key of cmh({}) is not in the key store.", cmh.handle);
            return RC::NO_CERTIFICATE_PROVIDED;
        }
        return RC::INCORRECT_INPUT;
    }
    return RC::SUCCESS;
}

OctStr StandardSigner::encodeTbsdataOer(v2xasn::ASN1T_ToBeSignedData& tbsData)
{
    const auto& payload = tbsData.payload;
    if (payload.m.dataPresent && payload.data != nullptr &&
        payload.data->content.t == v2xasn::T_Ieee1609Dot2Content_unsecuredData &&
        payload.data->content.u.unsecuredData != nullptr) {
        // Makes room for large raw payloads before encoding, with 1024 octets for the fields
        // around them: a payload of 70000 octets asks for 71024. The sum is made in size_t, so the
        // addition is not done in 32 bits where that type is wider. A buffer that is already large
        // enough is left alone.
        const std::size_t wanted = std::size_t{payload.data->content.u.unsecuredData->numocts} + 1024u;
        if (wanted > m_codec.bufferSize())
            m_codec.resizeBuffer(static_cast<std::uint32_t>(wanted));
    }
    // Payloads of another kind are not measured beforehand and are left to encodeGrowing with the
    // buffer as it is.
    return m_codec.encodeGrowing<v2xasn::ASN1C_ToBeSignedData>(tbsData);
}

}  // namespace kovra
