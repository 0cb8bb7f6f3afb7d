#include "sds/standard_cmh_manager.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <stdexcept>

#include "cryptofunction/crypto_function.h"
#include "quern/exception.h"
#include "quern/json_util.h"
#include "quern/logger.h"
#include "sds/sds_verifier_utils.h"
#include "ssme/certificate_info.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"
#include "v2xbase/asn/asn_util.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/v2xbase.h"
#include "v2xbase/v2xbase_sign.h"

namespace kovra {

namespace {

using Lock = std::lock_guard<std::mutex>;

bool isEncryptionAlgorithm(PubkeyAlgorithmType algorithm)
{
    return algTypeToCFTypes(algorithm).second == PrivateKeyType::ENCRYPTION;
}

// The certificate's key for a handle of the algorithm: its encryption key for an encryption
// handle, otherwise its verification key (empty point when the certificate has none).
EccCurvePoint certificateKey(const GetCertificateInfo::CertificateInfo& info, PubkeyAlgorithmType algorithm)
{
    if (!isEncryptionAlgorithm(algorithm))
        return info.verificationPublicKey;
    const auto& tbs = info.decodedCertificate->toBeSigned;
    if (!tbs.m.encryptionKeyPresent)
        return {};
    return v2x_base::region_na::getEccCurvePoint(tbs.encryptionKey);
}

// The signing algorithm of the certificate's verification key; none for a certificate without one
// or a key of another kind.
std::optional<PubkeyAlgorithmType> signingAlgorithmOf(const v2xasn::ASN1T_ToBeSignedCertificate& tbs)
{
    if (tbs.verifyKeyIndicator.t != v2xasn::T_VerificationKeyIndicator_verificationKey ||
        tbs.verifyKeyIndicator.u.verificationKey == nullptr)
        return std::nullopt;
    switch (tbs.verifyKeyIndicator.u.verificationKey->t) {
    case v2xasn::T_PublicVerificationKey_ecdsaNistP256:
        return PubkeyAlgorithmType::ecdsaNistP256withSha256;
    case v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP256r1:
        return PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256;
    case v2xasn::T_PublicVerificationKey_ecdsaBrainpoolP384r1:
        return PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384;
    case v2xasn::T_PublicVerificationKey_ecdsaNistP384:
        return PubkeyAlgorithmType::ecdsaNistP384r1withSha384;
    case v2xasn::T_PublicVerificationKey_ecsigSm2:
        return PubkeyAlgorithmType::ecsigSm2256withSm3;
    default:
        return std::nullopt;
    }
}

void deleteKeyQuietly(std::uint32_t keyId)
{
    try {
        getCrypto()->deletePrivateKey(keyId);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to delete key id {}: {}", keyId, e.what());
    }
}

// A small message signed with the handle's key under the implicit certificate: the store can only
// verify an implicit certificate through a signature made with its key, and that signature
// verifying also proves the key is the certificate's.
OctStr probeMessage(std::uint32_t keyId, EccCurve curve, const GetCertificateInfo::CertificateInfo& info)
{
    asn::AsnAllocator allocator;
    v2xasn::ASN1T_Ieee1609Dot2Data message{};
    message.protocolVersion = 3;
    message.content.t = v2xasn::T_Ieee1609Dot2Content_signedData;
    auto& data = allocator.allocate<v2xasn::ASN1T_SignedData>();
    message.content.u.signedData = &data;
    data.hashId = v2x_base::region_na::getHashAlgorithm(v2x_base::getHashNameFromEccCurve(curve));
    const auto& tbs = info.decodedCertificate->toBeSigned;
    if (tbs.m.appPermissionsPresent && tbs.appPermissions.n > 0)
        data.tbsData.headerInfo.psid = tbs.appPermissions.elem[0].psid;
    auto& inner = allocator.allocate<v2xasn::ASN1T_Ieee1609Dot2Data>();
    inner.protocolVersion = 3;
    inner.content.t = v2xasn::T_Ieee1609Dot2Content_unsecuredData;
    auto& empty = allocator.allocate<v2xasn::ASN1T_Opaque>();
    inner.content.u.unsecuredData = &empty;
    data.tbsData.payload.m.dataPresent = 1;
    data.tbsData.payload.data = &inner;
    data.signer.t = v2xasn::T_SignerIdentifier_certificate;
    auto& chain = allocator.allocate<v2xasn::ASN1T_SequenceOfCertificate>();
    chain.n = 1;
    chain.elem = const_cast<v2xasn::ASN1T_CertificateBase*>(info.decodedCertificate.get());
    data.signer.u.certificate = &chain;
    asn::AsnCodec codec(allocator, asn::Codec::OER);
    const OctStr tbsOer = codec.encodeGrowing<v2xasn::ASN1C_ToBeSignedData>(data.tbsData);
    v2x_base::region_na::setSignature(
        allocator, data.signature,
        v2x_base::signToBeSignedData(keyId, curve, tbsOer, info.hashedCertificate, SignType::X_ONLY));
    return codec.encodeGrowing<v2xasn::ASN1C_Ieee1609Dot2Data>(message);
}

}  // namespace

StandardCmhManager::StandardCmhManager(StationSecurityManagementEntity& ssme, const std::string& dbPath)
    : m_ssme(ssme), m_cmhs(dbPath), m_scmhs(dbPath)
{
}

std::set<std::uint64_t> StandardCmhManager::cmhKeys(const std::vector<std::uint32_t>& handles)
{
    std::set<std::uint64_t> keys;
    for (const std::uint32_t handle : handles)
        keys.insert(cmhKey(handle));
    return keys;
}

template <class Entry>
std::uint32_t StandardCmhManager::reserveHandle(const HandleDbCache<Entry>& cache, const std::string& lastKey,
                                                std::optional<std::uint32_t>& known)
{
    // The database is read without m_mutex. The records are read once, for the first number: every
    // number given out since is known here, and one given out by another writer of the database is
    // in the stored highest number.
    bool first = false;
    {
        Lock lock(m_mutex);
        first = !known;
    }
    std::uint32_t recorded = 0;
    if (first)
        for (std::uint32_t h : cache.recordHandles())
            recorded = std::max(recorded, h);
    int status = 0;
    const std::string last = cache.db().get(lastKey, status);
    // A number read as absent when the read failed could be one a deleted handle had.
    if (status < 0)
        throw SysException(__func__, __LINE__, true, "The highest crypto material handle number cannot be read");
    Lock lock(m_mutex);
    std::uint32_t highest = known ? std::max(*known, recorded) : recorded;
    if (status == 0 && !last.empty())
        highest = std::max(highest, handleFromRecordKey(last));
    if (highest == 0xFFFFFFFFu)
        throw SysException(__func__, __LINE__, true, "No crypto material handle number left");
    known = highest + 1;
    return highest + 1;
}

template <class Entry>
std::uint32_t StandardCmhManager::newHandle(const HandleDbCache<Entry>& cache, const std::string& lastKey,
                                            std::optional<std::uint32_t>& known)
{
    // m_storing is held: no other call writes the highest number meanwhile. A number whose write
    // fails is not given out again either. A storing call: the database opened again, when it
    // waits for that, before the number is read.
    cache.db().reopenIfPending();
    const std::uint32_t handle = reserveHandle(cache, lastKey, known);
    cache.db().put(lastKey, std::to_string(handle));
    return handle;
}

Cmh StandardCmhManager::load(std::uint32_t handle) const
{
    if (const auto it = m_memoryCmhs.find(handle); it != m_memoryCmhs.end())
        return it->second;
    return m_cmhs.at(handle);
}

StandardCmhManager::Claimed StandardCmhManager::loadClaimed(std::uint32_t handle) const
{
    Lock lock(m_mutex);
    return {load(handle), m_memoryCmhs.count(handle) != 0};
}

void StandardCmhManager::save(const Cmh& cmh, bool inMemory)
{
    if (!inMemory)
        m_cmhs.write(cmh);
    Lock lock(m_mutex);
    if (inMemory)
        m_memoryCmhs.at(cmh.handle) = cmh;
    else
        m_cmhs.cache(cmh);
}

std::uint32_t StandardCmhManager::cmhNew()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> storing(m_storing);
    Cmh cmh;
    cmh.handle = newHandle(m_cmhs, kLastCmhKey, m_highestCmh);
    save(cmh, false);
    return cmh.handle;
}

std::uint32_t StandardCmhManager::cmhNewInMemory()
{
    KOVRA_LOG_ENTRY();
    Cmh cmh;
    cmh.handle = reserveHandle(m_cmhs, kLastCmhKey, m_highestCmh);
    Lock lock(m_mutex);
    m_memoryCmhs.emplace(cmh.handle, cmh);
    return cmh.handle;
}

void StandardCmhManager::cmhPersist(std::uint32_t handle)
{
    cmhPersist(std::vector<std::uint32_t>{handle});
}

void StandardCmhManager::cmhPersist(const std::vector<std::uint32_t>& handles, const KeyDB::Batch& with)
{
    KOVRA_LOG_ENTRY();
    // The highest number written by one call at a time, so that it only grows.
    std::lock_guard<std::mutex> storing(m_storing);
    const auto claim = m_claims.claim(cmhKeys(handles));
    // Certificates, keys, handle records and the highest number in one synced write: a failure or a
    // power cut at any point leaves none of them, and no key octets in the database's files.
    std::vector<Cmh> persisting;
    {
        Lock lock(m_mutex);
        for (const std::uint32_t handle : handles) {
            const auto it = m_memoryCmhs.find(handle);
            if (it == m_memoryCmhs.end())
                throw SysException(__func__, __LINE__, true, fmt::format("No crypto material handle {} in memory", handle));
            persisting.push_back(it->second);
        }
    }
    std::vector<OctStr> certificates;
    KeyDB::Batch batch;
    std::uint32_t highest = 0;
    for (const Cmh& cmh : persisting) {
        if (cmh.status == CmhStatus::KEY_AND_CERTIFICATE &&
            std::find(certificates.begin(), certificates.end(), cmh.certificate) == certificates.end())
            certificates.push_back(cmh.certificate);
        if (cmh.status != CmhStatus::NO_KEY)
            getCrypto()->keepPrivateKeyIn(cmh.keyId, batch);
        batch.put(CmhDbCache::recordKey(cmh.handle), CmhDbCache::Record::toText(cmh));
        highest = std::max(highest, cmh.handle);
    }
    // The record holds the number until the highest number does, so that a deleted handle's
    // number never comes again.
    if (!handles.empty()) {
        int status = 0;
        const std::string last = m_cmhs.db().get(kLastCmhKey, status);
        if (status < 0)
            throw SysException(__func__, __LINE__, true, "The highest crypto material handle number cannot be read");
        if (status != 0 || last.empty() || handleFromRecordKey(last) < highest)
            batch.put(kLastCmhKey, std::to_string(highest));
    }
    batch.append(with);
    // Written without m_mutex: signing and look-ups go on while the device writes.
    m_ssme.persistCertificatesWith(certificates, batch);
    {
        Lock lock(m_mutex);
        for (const Cmh& cmh : persisting) {
            m_cmhs.cache(cmh);
            m_memoryCmhs.erase(cmh.handle);
        }
    }
    for (const Cmh& cmh : persisting) {
        if (cmh.status != CmhStatus::NO_KEY)
            getCrypto()->privateKeyKept(cmh.keyId);
        // The store keeps the certificate now: the handle's hold on it ends.
        if (cmh.status == CmhStatus::KEY_AND_CERTIFICATE)
            m_ssme.releaseCertificate(cmh.certificate);
    }
}

EccCurvePoint StandardCmhManager::cmhGenerateKeyPair(std::uint32_t handle, PubkeyAlgorithmType algorithm,
                                                     bool compressed)
{
    KOVRA_LOG_ENTRY();
    const auto claim = m_claims.claim({cmhKey(handle)});
    auto [cmh, inMemory] = loadClaimed(handle);
    if (cmh.status == CmhStatus::KEY_AND_CERTIFICATE)
        throw SysException(__func__, __LINE__, true, "This cmh already holds a certificate; its key is not replaced");
    // A key bound before stays in the key store: it may be one the caller bound by its id and
    // still owns. Only cmhStoreKeyPair replaces (and deletes) the handle's key. A handle in memory
    // holds its new key there too, until cmhPersist writes both.
    EccCurvePoint point = cmh.generateKeyPair(algorithm, compressed, inMemory);
    save(cmh, inMemory);
    return point;
}

EccCurvePoint StandardCmhManager::cmhStorePrivateKeyId(std::uint32_t handle, PubkeyAlgorithmType algorithm,
                                                       std::uint32_t keyId, bool compressed)
{
    KOVRA_LOG_ENTRY();
    const auto claim = m_claims.claim({cmhKey(handle)});
    auto [cmh, inMemory] = loadClaimed(handle);
    if (cmh.status == CmhStatus::KEY_AND_CERTIFICATE)
        throw SysException(__func__, __LINE__, true, "This cmh already holds a certificate; its key is not replaced");
    // As in cmhGenerateKeyPair, the key bound before is not deleted.
    EccCurvePoint point = cmh.storeKeyId(algorithm, keyId, compressed);
    save(cmh, inMemory);
    return point;
}

bool StandardCmhManager::cmhStoreKeyPair(std::uint32_t handle, PubkeyAlgorithmType algorithm,
                                         const OctStr& privateKey, const EccCurvePoint& publicKey)
{
    KOVRA_LOG_ENTRY();
    const auto claim = m_claims.claim({cmhKey(handle)});
    auto [cmh, inMemory] = loadClaimed(handle);
    if (cmh.status == CmhStatus::KEY_AND_CERTIFICATE) {
        KOVRA_LOG_ERROR("This cmh already holds a certificate; its key is not replaced");
        return false;
    }
    const bool hadKey = cmh.status != CmhStatus::NO_KEY;
    const std::uint32_t oldKey = cmh.keyId;
    // The new key is stored before the old one goes, so a failure never leaves the handle naming
    // a deleted key.
    cmh.storeKeyPair(algorithm, privateKey, publicKey);
    try {
        save(cmh, inMemory);
    } catch (...) {
        deleteKeyQuietly(cmh.keyId);
        throw;
    }
    if (hadKey && oldKey != cmh.keyId)
        deleteKeyQuietly(oldKey);
    return true;
}

bool StandardCmhManager::attachCertificate(std::uint32_t keyId, PubkeyAlgorithmType algorithm,
                                           const OctStr& certificateOer, bool persist)
{
    GetCertificateInfo::CertificateInfo info;
    try {
        info = GetCertificateInfo::buildCertificateInfo(certificateOer, false);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("The certificate cannot be read: {}", e.what());
        return false;
    }
    const EccCurvePoint own = getCrypto()->exportPublicKey(keyId, algTypeToCFTypes(algorithm).first, true);
    const bool implicitKey = !isEncryptionAlgorithm(algorithm) && GetCertificateInfo::needsImplicitKey(info);
    if (!implicitKey && !samePublicKey(own, certificateKey(info, algorithm))) {
        KOVRA_LOG_ERROR("The certificate's key is not the key of the cmh.");
        return false;
    }

    // Held while it is checked: a refusal takes back a certificate only when this call brought it
    // in and nobody else took it meanwhile. A handle in memory keeps the hold until it is stored
    // or goes; a stored handle's certificate is stored before the answer.
    if (m_ssme.holdCertificate(certificateOer) == 0) {
        KOVRA_LOG_ERROR("The certificate verification has failed.");
        return false;
    }
    bool attached = false;
    try {
        attached = checkAttached(keyId, algorithm, certificateOer, info, own, implicitKey) &&
                   (!persist || m_ssme.addCertificate(certificateOer, false, true) != 0);
    } catch (...) {
        m_ssme.releaseCertificate(certificateOer);
        throw;
    }
    if (!attached || persist)
        m_ssme.releaseCertificate(certificateOer);
    return attached;
}

bool StandardCmhManager::checkAttached(std::uint32_t keyId, PubkeyAlgorithmType algorithm,
                                       const OctStr& certificateOer, const GetCertificateInfo::CertificateInfo& info,
                                       const EccCurvePoint& own, bool implicitKey)
{
    auto refuse = [&](const char* reason) {
        KOVRA_LOG_ERROR("{}", reason);
        return false;
    };
    const OctStr probe =
        implicitKey ? probeMessage(keyId, algTypeToCFTypes(algorithm).first, info) : OctStr{};
    if (m_ssme.verifyCertificate(certificateOer, StandardCertificateManager::kAnyChainLength, probe) !=
        VerifyCertificate::ResultCode::Verified)
        return refuse("The certificate verification has failed.");
    if (implicitKey) {
        // The reconstructed key (the issuer is in the store: the chain verified).
        const auto found = m_ssme.getCertificateInfo(CertIdType::CERTIFICATE, certificateOer);
        if (found.certificateInfos.empty())
            return refuse("The certificate verification has failed.");
        GetCertificateInfo::CertificateInfo record = found.certificateInfos.back();
        EccCurvePoint key = record.verificationPublicKey;
        if (key.point.empty()) {
            const auto issuer = m_ssme.getCertificateInfo(record.issuerId);
            if (issuer.certificateInfos.empty())
                return refuse("The certificate verification has failed.");
            key = GetCertificateInfo::reconstructImplicitKey(record, issuer.certificateInfos.back());
        }
        if (!samePublicKey(own, key))
            return refuse("The certificate's key is not the key of the cmh.");
    }
    return true;
}

bool StandardCmhManager::cmhStoreCertificate(std::uint32_t handle, const OctStr& certificateOer,
                                             PrivateKeyTransformation transformation)
{
    KOVRA_LOG_ENTRY();
    const auto claim = m_claims.claim({cmhKey(handle)});
    const auto [cmh, inMemory] = loadClaimed(handle);
    Cmh attached = cmh;
    if (!attached.storeCertificate(certificateOer, transformation))
        return false;
    if (!attachCertificate(cmh.keyId, cmh.algorithmType, certificateOer, !inMemory))
        return false;
    save(attached, inMemory);
    return true;
}

bool StandardCmhManager::cmhStoreCertificateAndKey(std::uint32_t handle, const OctStr& certificateOer,
                                                   const OctStr& privateKey, bool signingKey)
{
    KOVRA_LOG_ENTRY();
    const auto claim = m_claims.claim({cmhKey(handle)});
    const auto [cmh, inMemory] = loadClaimed(handle);
    if (cmh.status == CmhStatus::KEY_AND_CERTIFICATE) {
        KOVRA_LOG_DEBUG("this cmh status already KEY_AND_CERTIFICATE");
        return false;
    }
    // Raises the codec's "Decode error" for octets that are no certificate.
    const DecodedCertificate decoded = decodeCertificate(certificateOer);
    const auto& tbs = decoded->toBeSigned;
    PubkeyAlgorithmType algorithm = PubkeyAlgorithmType::ecdsaNistP256withSha256;
    if (signingKey) {
        // An implicit certificate's key is on the curve of its issuer's key.
        const v2xasn::ASN1T_CertificateBase* keyHolder = decoded.get();
        GetCertificateInfo::Confirm issuer;
        if (tbs.verifyKeyIndicator.t == v2xasn::T_VerificationKeyIndicator_reconstructionValue &&
            decoded->issuer.t != v2xasn::T_IssuerIdentifier_self) {
            issuer = m_ssme.getCertificateInfo(
                v2x_base::convertHashedId8ToInt(v2x_base::region_na::getIssuerDigest(decoded->issuer)));
            keyHolder = issuer.certificateInfos.empty() ? nullptr : issuer.certificateInfos.back().decodedCertificate.get();
        }
        if (keyHolder == nullptr) {
            KOVRA_LOG_ERROR("The issuer of the implicit certificate is not known: its key's curve cannot be told.");
            return false;
        }
        const auto found = signingAlgorithmOf(keyHolder->toBeSigned);
        if (!found) {
            KOVRA_LOG_ERROR("Unsupported algorithm");
            return false;
        }
        algorithm = *found;
    } else {
        // An encryption key needs the certificate's encryption key.
        if (!tbs.m.encryptionKeyPresent) {
            KOVRA_LOG_ERROR("Unsupported algorithm");
            return false;
        }
        switch (tbs.encryptionKey.publicKey.t) {
        case v2xasn::T_BasePublicEncryptionKey_eciesNistP256:
            algorithm = PubkeyAlgorithmType::eciesNistP256;
            break;
        case v2xasn::T_BasePublicEncryptionKey_eciesBrainpoolP256r1:
            algorithm = PubkeyAlgorithmType::eciesBrainpoolP256r1;
            break;
        case v2xasn::T_BasePublicEncryptionKey_ecencSm2:
            algorithm = PubkeyAlgorithmType::ecencSm2256;
            break;
        default:
            KOVRA_LOG_ERROR("Unsupported algorithm");
            return false;
        }
    }
    const auto [curve, kind] = algTypeToCFTypes(algorithm);
    // A handle in memory may serve one call only: its key and certificate are written when
    // cmhPersist keeps it, never before.
    const std::uint32_t keyId = inMemory ? getCrypto()->holdPrivateKey(privateKey, curve, kind)
                                         : getCrypto()->importPrivateKey(privateKey, curve, kind);
    bool attached = false;
    try {
        attached = attachCertificate(keyId, algorithm, certificateOer, !inMemory);
    } catch (...) {
        deleteKeyQuietly(keyId);
        throw;
    }
    if (!attached) {
        deleteKeyQuietly(keyId);
        return false;
    }
    const bool hadKey = cmh.status != CmhStatus::NO_KEY;
    const std::uint32_t oldKey = cmh.keyId;
    Cmh updated = cmh;
    updated.keyId = keyId;
    updated.algorithmType = algorithm;
    updated.certificate = certificateOer;
    updated.status = CmhStatus::KEY_AND_CERTIFICATE;
    try {
        save(updated, inMemory);
    } catch (...) {
        deleteKeyQuietly(keyId);
        throw;
    }
    if (hadKey && oldKey != keyId)
        deleteKeyQuietly(oldKey);
    return true;
}

Cmh StandardCmhManager::cmhGet(std::uint32_t handle) const
{
    Lock lock(m_mutex);
    return load(handle);
}

OctStr StandardCmhManager::cmhGetCertificate(std::uint32_t handle) const
{
    return cmhGet(handle).certificate;
}

std::uint32_t StandardCmhManager::cmhGetKeyId(std::uint32_t handle) const
{
    return cmhGet(handle).keyId;
}

CmhStatus StandardCmhManager::cmhGetStatus(std::uint32_t handle) const
{
    return cmhGet(handle).status;
}

PubkeyAlgorithmType StandardCmhManager::cmhGetAlgorithmType(std::uint32_t handle) const
{
    return cmhGet(handle).algorithmType;
}

bool StandardCmhManager::cmhHasPrivateKey(std::uint32_t handle) const
{
    const Cmh cmh = cmhGet(handle);
    return cmh.status != CmhStatus::NO_KEY && getCrypto()->hasPrivateKey(cmh.keyId);
}

void StandardCmhManager::cmhDelete(std::uint32_t handle)
{
    KOVRA_LOG_ENTRY();
    const auto claim = m_claims.claim({cmhKey(handle)});
    const auto [cmh, inMemory] = loadClaimed(handle);
    if (cmh.status != CmhStatus::NO_KEY)
        getCrypto()->deletePrivateKey(cmh.keyId);
    if (inMemory) {
        {
            Lock lock(m_mutex);
            m_memoryCmhs.erase(handle);
        }
        releaseHeld(cmh);
        return;
    }
    m_cmhs.remove(handle);
    Lock lock(m_mutex);
    m_cmhs.forget(handle);
}

bool StandardCmhManager::cmhDeleteWith(const std::vector<std::uint32_t>& handles,
                                       const std::function<bool(const KeyDB::Batch&)>& write)
{
    KOVRA_LOG_ENTRY();
    const auto claim = m_claims.claim(cmhKeys(handles));
    std::vector<Cmh> deleting;
    {
        Lock lock(m_mutex);
        for (const std::uint32_t handle : handles) {
            if (m_memoryCmhs.count(handle) != 0)
                throw SysException(__func__, __LINE__, true,
                                   fmt::format("Crypto material handle {} is not stored", handle));
            deleting.push_back(load(handle));
        }
    }
    KeyDB::Batch batch;
    for (const Cmh& cmh : deleting) {
        if (cmh.status != CmhStatus::NO_KEY)
            getCrypto()->deletePrivateKeyIn(cmh.keyId, batch);
        batch.del(CmhDbCache::recordKey(cmh.handle));
    }
    // Written without m_mutex: signing and look-ups go on while the device writes.
    const bool answer = write(batch);
    {
        Lock lock(m_mutex);
        for (const Cmh& cmh : deleting)
            m_cmhs.forget(cmh.handle);
    }
    for (const Cmh& cmh : deleting)
        if (cmh.status != CmhStatus::NO_KEY)
            getCrypto()->privateKeyDeleted(cmh.keyId);
    return answer;
}

void StandardCmhManager::releaseHeld(const Cmh& inMemory)
{
    if (inMemory.status == CmhStatus::KEY_AND_CERTIFICATE)
        m_ssme.releaseCertificate(inMemory.certificate);
}

std::size_t StandardCmhManager::removeUnnamedKeys()
{
    KOVRA_LOG_ENTRY();
    // Only the database is read: no lock, as at a start nothing else makes or deletes handles.
    std::vector<std::uint32_t> unnamed;
    try {
        std::set<std::uint32_t> named;
        for (const std::string* prefix : {&CmhDbCache::Record::kPrefix, &SymmetricCmhDbCache::Record::kPrefix})
            for (const auto& [rest, text] : m_cmhs.db().getPrefix(*prefix))
                named.insert(stringToJson(text).at("key_id").get<std::uint32_t>());
        for (const auto& [rest, value] : m_cmhs.db().getPrefix(KeyDB::kKeyPrefix)) {
            (void)value;
            // Only a key record under a plain number is a key of the engine's.
            if (rest.empty() || rest.size() > 10 ||
                !std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
                continue;
            const unsigned long long id = std::stoull(rest);
            if (id <= 0xFFFFFFFFull && named.count(static_cast<std::uint32_t>(id)) == 0)
                unnamed.push_back(static_cast<std::uint32_t>(id));
        }
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Not every crypto material handle record could be read: every stored key stays ({})", e.what());
        return 0;
    }
    for (const std::uint32_t keyId : unnamed) {
        KOVRA_LOG_WARN("Key {} is named by no crypto material handle (a write cut off before its handle's): it goes",
                       keyId);
        deleteKeyQuietly(keyId);
    }
    return unnamed.size();
}

void StandardCmhManager::cmhClear()
{
    KOVRA_LOG_ENTRY();
    for (std::uint32_t handle : m_cmhs.recordHandles())
        cmhDelete(handle);
}

std::uint32_t StandardCmhManager::symmetricCmhNew(SymmKeyAlgorithmType algorithm, bool generate, const OctStr& key)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> storing(m_storing);
    SymmetricCmh cmh;
    cmh.handle = newHandle(m_scmhs, kLastScmhKey, m_highestScmh);
    cmh.generateKey(algorithm, generate, key);
    try {
        m_scmhs.write(cmh);
    } catch (...) {
        getCrypto()->deleteSymmKey(cmh.keyId, symmNameOf(algorithm));
        throw;
    }
    Lock lock(m_mutex);
    m_scmhs.cache(cmh);
    return cmh.handle;
}

SymmetricCmh StandardCmhManager::symmetricCmhGet(std::uint32_t handle) const
{
    Lock lock(m_mutex);
    if (const auto it = m_memoryKeys.find(handle); it != m_memoryKeys.end())
        return {handle, 0, it->second.algorithm};
    return m_scmhs.at(handle);
}

OctStr StandardCmhManager::symmetricCmhHashedId8(std::uint32_t handle) const
{
    const SymmetricKey key = symmetricCmhKey(handle);
    return symmetricKeyHashedId8(key.algorithm, key.key);
}

std::uint32_t StandardCmhManager::symmetricCmhGetKeyId(std::uint32_t handle) const
{
    return symmetricCmhGet(handle).keyId;
}

SymmKeyAlgorithmType StandardCmhManager::symmetricCmhGetAlgorithmType(std::uint32_t handle) const
{
    return symmetricCmhGet(handle).algorithmType;
}

void StandardCmhManager::symmetricCmhDelete(std::uint32_t handle)
{
    KOVRA_LOG_ENTRY();
    const auto claim = m_claims.claim({scmhKey(handle)});
    SymmetricCmh cmh;
    {
        Lock lock(m_mutex);
        if (m_memoryKeys.erase(handle) != 0)
            return;
        cmh = m_scmhs.at(handle);
    }
    if (cmh.keyId != 0)
        getCrypto()->deleteSymmKey(cmh.keyId, symmNameOf(cmh.algorithmType));
    m_scmhs.remove(handle);
    Lock lock(m_mutex);
    m_scmhs.forget(handle);
}

std::uint32_t StandardCmhManager::symmetricCmhKeepInMemory(SymmKeyAlgorithmType algorithm, const OctStr& key)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> storing(m_storing);
    const std::uint32_t handle = newHandle(m_scmhs, kLastScmhKey, m_highestScmh);
    Lock lock(m_mutex);
    while (m_memoryKeys.size() >= kMaxMemoryKeys)
        m_memoryKeys.erase(m_memoryKeys.begin());
    m_memoryKeys.emplace(handle, SymmetricKey{algorithm, key});
    return handle;
}

bool StandardCmhManager::symmetricCmhInMemory(std::uint32_t handle) const
{
    Lock lock(m_mutex);
    return m_memoryKeys.count(handle) != 0;
}

StandardCmhManager::SymmetricKey StandardCmhManager::symmetricCmhKey(std::uint32_t handle) const
{
    SymmetricCmh cmh;
    {
        Lock lock(m_mutex);
        if (const auto it = m_memoryKeys.find(handle); it != m_memoryKeys.end())
            return it->second;
        cmh = m_scmhs.at(handle);
    }
    return {cmh.algorithmType, getCrypto()->exportSymmKey(cmh.keyId, symmNameOf(cmh.algorithmType))};
}

bool StandardCmhManager::clearCacheAndKey()
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("clearCacheAndKey cmh manager start");
    // Everything at once: no handle is made, stored or changed meanwhile.
    std::lock_guard<std::mutex> storing(m_storing);
    const auto claim = m_claims.claimAll();
    std::unique_lock<std::mutex> lock(m_mutex);
    std::vector<Cmh> released;
    try {
        // Every handle with a record, cached or not: a reset leaves no private key behind, and no
        // record naming a key it deleted.
        for (std::uint32_t handle : m_cmhs.recordHandles()) {
            const Cmh& cmh = m_cmhs.at(handle);
            if (cmh.keyId != 0) {
                KOVRA_LOG_DEBUG("delete private key, key id : {}", cmh.keyId);
                getCrypto()->deletePrivateKey(cmh.keyId);
            }
            m_cmhs.remove(handle);
            m_cmhs.forget(handle);
        }
        m_cmhs.clear();
        for (const auto& entry : m_memoryCmhs) {
            if (entry.second.status != CmhStatus::NO_KEY)
                getCrypto()->deletePrivateKey(entry.second.keyId);
            released.push_back(entry.second);
        }
        m_memoryCmhs.clear();
        for (std::uint32_t handle : m_scmhs.recordHandles()) {
            const SymmetricCmh& cmh = m_scmhs.at(handle);
            if (cmh.keyId != 0) {
                KOVRA_LOG_DEBUG("delete symmetric key, key id : {}", cmh.keyId);
                getCrypto()->deleteSymmKey(cmh.keyId, symmNameOf(cmh.algorithmType));
            }
            m_scmhs.remove(handle);
            m_scmhs.forget(handle);
        }
        m_scmhs.clear();
        m_memoryKeys.clear();
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("failed clearCacheAndKey, error : {}", e.what());
        lock.unlock();
        for (const Cmh& cmh : released)
            releaseHeld(cmh);
        return false;
    }
    lock.unlock();
    // The certificate store is not called under m_mutex.
    for (const Cmh& cmh : released)
        releaseHeld(cmh);
    KOVRA_LOG_DEBUG("clearCacheAndKey cmh manager success");
    return true;
}

}  // namespace kovra
