/*
 * Turns stored certificate batches into handles, deriving for each certificate the private key
 * that belongs to it. A pseudonym batch is split into records, and an application batch is an
 * archive from which one member is picked and decrypted. Both paths then parse the response,
 * derive a key from the signing caterpillar, compare its public point with the certificate's and
 * attach the two to an in-memory handle. Finished handles collect in m_created until storeCreated
 * writes them with the i-value or rollBack drops them, so a load must start with that list empty.
 * The caterpillar and expansion keys behind the derivations are created on first use or imported.
 */
#include "ee_cmh_manager/bke_module.h"

#include "../../../src/ee_internal.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "cert_util/cert_util.h"
#include "cert_util/ivalue_handler.h"
#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/string_util.h"
#include "quern/zip_manager.h"
#include "sds/standard_cmh_manager.h"
#include "ssme/certificate_info.h"
#include "ssme/station_security_management_entity.h"
#include "v2xasn/ydt3957.h"
#include "v2xbase/region_cn/asn_convert_cn.h"

namespace kovra {

namespace {

namespace ydt = v2xasn_ydt3957;
using ee_detail::HeapRelease;

// The two names refer to static members of BkeModule, so their addresses stay valid after a
// temporary KindRecords is gone. importCaterpillarkey relies on that.
struct KindRecords {
    const std::string& caterpillar;
    const std::string& expansion;
    PubkeyAlgorithmType algorithm;
    PrivateKeyType keyType;
};

// Maps a kind to its record names and algorithms. A value outside the two enumerators, such as one
// cast from an integer, throws before any key or record is touched.
KindRecords recordsOf(KeyType type)
{
    if (type == KeyType::SIGN)
        return {BkeModule::kSignCaterpillarKey, BkeModule::kSignExpansionKey, PubkeyAlgorithmType::ecsigSm2256withSm3,
                PrivateKeyType::SIGNING};
    if (type == KeyType::ECIES)
        return {BkeModule::kEciesCaterpillarKey, BkeModule::kEciesExpansionKey, PubkeyAlgorithmType::ecencSm2256,
                PrivateKeyType::ENCRYPTION};
    throw std::invalid_argument("Unknown key type: " + std::to_string(static_cast<std::uint32_t>(type)));
}

// Length and pointer are taken as the decoder left them, so the value must still be alive in its
// allocator's heap when this runs.
OctStr octetsOf(const asn1rt::ASN1TDynOctStr& value)
{
    return OctStr(value.data, value.numocts);
}

// For octet strings decoded into a fixed array. The count is capped at the array's size, so a
// count of 40 over a 32-byte array yields 32 bytes instead of reading past it.
template <class Fixed>
OctStr fixedOctetsOf(const Fixed& value)
{
    return OctStr(value.data, std::min<std::uint32_t>(value.numocts, sizeof(value.data)));
}

// Big-endian: the bytes 00 00 01 2C give 300. The caller must have checked that four bytes remain
// at the offset; batchRecords does so before calling.
std::uint32_t readLength(const OctStr& bytes, std::size_t at)
{
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Meant for catch blocks and destructors: a failed delete is logged instead of thrown, so it
// cannot replace the exception already on its way or escape a destructor and end the program.
void deleteKeyQuietly(CryptoFunction& crypto, std::uint32_t keyId)
{
    try {
        crypto.deletePrivateKey(keyId);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to delete the derived key({}): {}", keyId, e.what());
    }
}

// A response's certificate (OER) and private-key value.
std::pair<OctStr, OctStr> certificateResponse(asn::AsnAllocator& allocator, asn::AsnCodec& codec,
                                              const OctStr& plaintext)
{
    // Frees the decoded structures on return and on a throw. The returned pair is built before
    // this runs, so nothing may keep a pointer into pdu or response beyond this function.
    HeapRelease release{allocator};
    const ydt::ASN1T_ScmsPdu* pdu = nullptr;
    // Two encodings are accepted: a bare ScmsPdu, or a V2XSecData whose unsecured data holds one.
    // The second is tried when the first does not decode, and a failure of that second attempt
    // reaches the caller.
    try {
        pdu = &codec.decode<ydt::ASN1C_ScmsPdu, ydt::ASN1T_ScmsPdu>(plaintext);
    } catch (const std::exception&) {
        const auto& wrapped = codec.decode<ydt::ASN1C_V2XSecData, ydt::ASN1T_V2XSecData>(plaintext);
        if (wrapped.content.t != ydt::T_V2XSecContent_unsecuredData || wrapped.content.u.unsecuredData == nullptr)
            throw std::invalid_argument("The ACA response is neither a ScmsPdu nor unsecured data holding one.");
        pdu = &codec.decode<ydt::ASN1C_ScmsPdu, ydt::ASN1T_ScmsPdu>(octetsOf(*wrapped.content.u.unsecuredData));
    }
    // The choice tag is tested before the matching union member is read, level by level; reading a
    // member that the tag does not select would interpret foreign data as a pointer.
    if (pdu->content.t != ydt::T_ScmsPdu_content_aca_ee || pdu->content.u.aca_ee == nullptr ||
        pdu->content.u.aca_ee->t != ydt::T_AcaEeInterfacePdu_acaEeCertResponse ||
        pdu->content.u.aca_ee->u.acaEeCertResponse == nullptr)
        throw std::invalid_argument("The ScmsPdu holds no ACA certificate response.");
    auto& response = *pdu->content.u.aca_ee->u.acaEeCertResponse;
    // Without this value no private key can be derived for the certificate. Because the check sits
    // here, batchCertificates refuses the same records as the loader.
    if (!response.m.privateKeyInfoPresent)
        throw std::invalid_argument("The ACA certificate response has no private key value.");
    // The certificate is encoded again from its decoded form, and these bytes are what the later
    // steps parse and store.
    OctStr certificate = codec.encode<ydt::ASN1C_Certificate, ydt::ASN1T_CertificateBase>(response.certificate);
    return {std::move(certificate), fixedOctetsOf(response.privateKeyInfo)};
}

}  // namespace

// Initialisation follows the declaration order in the class: m_iValues dereferences m_db, so db
// must not be null and m_db must stay declared before it. m_allocator must likewise stay ahead of
// m_codec, which is built on it.
BkeModule::BkeModule(StandardCmhManager& cmhs, StationSecurityManagementEntity& ssme, std::shared_ptr<KeyDB> db,
                     std::uint16_t window)
    : m_cmhs(cmhs),
      m_ssme(ssme),
      m_db(std::move(db)),
      m_iValues(IValueHandler::instance(*m_db)),
      m_crypto(getCrypto()),
      m_window(window),
      m_codec(m_allocator, asn::Codec::OER)
{
}

BkeModule::~BkeModule() = default;

OctStr BkeModule::getExpansionKeyFromDb(KeyType type)
{
    KOVRA_LOG_ENTRY();
    const auto& key = recordsOf(type).expansion;
    int status = 0;
    // Status 0 is a hit, a negative one a read error, and a positive one leads to a new key. A
    // read error has to throw: taken for a missing record, it would put a new key in place of the
    // one that earlier requests were made with.
    const std::string text = m_db->get(key, status);
    if (status < 0)
        throw std::runtime_error("The expansion key cannot be read: " + key);
    if (status == 0)
        return unhexlify(text);
    // Synced before anything derives from it: a key request made with it must find it after a restart.
    const OctStr fresh = m_crypto->random(16);
    KeyDB::Batch record;
    record.put(key, fresh.hexlify());
    m_db->write(record, true);
    return fresh;
}

// The compressed flag affects just the form of the returned public point, not which key is used. A
// stored record goes from text to handle number to key id; a record that is no decimal number
// within 32 bits makes parseCmh throw instead of starting a new pair.
std::pair<std::uint32_t, EccCurvePoint> BkeModule::getCaterpillarCmhFromDb(KeyType type, bool compressed)
{
    KOVRA_LOG_ENTRY();
    const KindRecords kind = recordsOf(type);
    int status = 0;
    const std::string text = m_db->get(kind.caterpillar, status);
    if (status < 0)
        throw std::runtime_error("The caterpillar record cannot be read: " + kind.caterpillar);
    if (status == 0) {
        const std::uint32_t cmh = ee_detail::parseCmh(text);
        const std::uint32_t keyId = m_cmhs.cmhGetKeyId(cmh);
        return {cmh, m_crypto->exportPublicKey(keyId, cert_util::toEccCurve(kind.algorithm), compressed)};
    }
    // The pair is made in memory first, so a failed generation has one handle to delete and no
    // record to undo.
    const std::uint32_t cmh = m_cmhs.cmhNewInMemory();
    EccCurvePoint publicKey;
    try {
        publicKey = m_cmhs.cmhGenerateKeyPair(cmh, kind.algorithm, compressed);
    } catch (...) {
        m_cmhs.cmhDelete(cmh);
        throw;
    }
    // The public key is returned after this write succeeds. If it fails, storeCaterpillars drops
    // the handle and throws, so no caller gets a public key whose private half was not stored.
    storeCaterpillars({{cmh, &kind.caterpillar}}, {});
    return {cmh, publicKey};
}

// On success the handle carries the key, and the caller must store it or delete it.
std::uint32_t BkeModule::caterpillarInMemory(KeyType type, const OctStr& privateKey)
{
    const KindRecords kind = recordsOf(type);
    const std::uint32_t cmh = m_cmhs.cmhNewInMemory();
    // Zero means that no key is held yet. When holdPrivateKey refuses the input, the cleanup
    // therefore has just the empty handle to delete.
    std::uint32_t keyId = 0;
    try {
        keyId = m_crypto->holdPrivateKey(privateKey, EccCurve::SM2, kind.keyType);
        m_cmhs.cmhStorePrivateKeyId(cmh, kind.algorithm, keyId, false);
    } catch (...) {
        if (keyId != 0)
            deleteKeyQuietly(*m_crypto, keyId);
        m_cmhs.cmhDelete(cmh);
        throw;
    }
    return cmh;
}

// Takes over the handles: after a failure they are gone and the caller must not delete them again.
// The record pointers need to stay valid for the duration of the call.
void BkeModule::storeCaterpillars(const std::vector<std::pair<std::uint32_t, const std::string*>>& handles,
                                  const KeyDB::Batch& others)
{
    // Keys, handle records and the records naming them in one synced write: a failure or a cut
    // leaves none of them, never a key or handle that no record names.
    std::vector<std::uint32_t> cmhs;
    KeyDB::Batch batch;
    for (const auto& [cmh, record] : handles) {
        cmhs.push_back(cmh);
        // The record's value is the handle number as decimal text, for example 17 becomes "17",
        // which parseCmh reads back in getCaterpillarCmhFromDb.
        batch.put(*record, std::to_string(cmh));
    }
    batch.append(others);
    try {
        m_cmhs.cmhPersist(cmhs, batch);
    } catch (...) {
        // Each delete has its own guard so that one failing does not keep the next handle alive.
        // The final throw passes on the write error, not a delete error.
        for (const std::uint32_t cmh : cmhs) {
            try {
                m_cmhs.cmhDelete(cmh);
            } catch (const std::exception& e) {
                KOVRA_LOG_WARN("Failed to drop the caterpillar handle({}): {}", cmh, e.what());
            }
        }
        throw;
    }
}

void BkeModule::importCaterpillarkey(KeyType type, const OctStr& privateKey)
{
    KOVRA_LOG_ENTRY();
    storeCaterpillars({{caterpillarInMemory(type, privateKey), &recordsOf(type).caterpillar}}, {});
}

void BkeModule::importBundleKeys(const OctStr& signCaterpillar, const OctStr& eciesCaterpillar,
                                 const std::string& signExpansion, const std::string& eciesExpansion)
{
    KOVRA_LOG_ENTRY();
    // Both handles are made before anything is written, so a refused second key leaves the records
    // as they were.
    const std::uint32_t sign = caterpillarInMemory(KeyType::SIGN, signCaterpillar);
    std::uint32_t ecies = 0;
    try {
        ecies = caterpillarInMemory(KeyType::ECIES, eciesCaterpillar);
    } catch (...) {
        // storeCaterpillars has not taken over the signing handle yet, so it must be dropped here.
        m_cmhs.cmhDelete(sign);
        throw;
    }
    KeyDB::Batch expansion;
    // The texts are not parsed here. getExpansionKeyFromDb later reads them as hex, so they must
    // be given in that form.
    expansion.put(kSignExpansionKey, signExpansion);
    expansion.put(kEciesExpansionKey, eciesExpansion);
    storeCaterpillars({{sign, &kSignCaterpillarKey}, {ecies, &kEciesCaterpillarKey}}, expansion);
}

// With these records gone, the next request for a caterpillar or expansion key makes a new one,
// and certificates issued against the old keys no longer match what is derived.
void BkeModule::deleteExpansionKeysAndCaterpillarKeys()
{
    KOVRA_LOG_ENTRY();
    for (const auto* key : {&kSignCaterpillarKey, &kSignExpansionKey, &kEciesCaterpillarKey, &kEciesExpansionKey})
        m_db->del(*key);
}

// Standard exceptions from the steps end here as a warning and false, so a caller cannot tell a
// missing batch from a failed one except by the log.
bool BkeModule::loadPseudonymCertificate(const std::uint16_t& iValue)
{
    KOVRA_LOG_ENTRY();
    try {
        if (m_iValues.readIList(IValueType::LOADED).count(iValue) != 0) {
            KOVRA_LOG_DEBUG("[LCM_STATUS] Already loaded i value: {}, Hex: {:X}", iValue, iValue);
            return true;
        }
        if (processZipOer(iValue)) {
            KOVRA_LOG_INFO("[LCM_STATUS] Pseudonym certificates have been loaded successfully. I: {}, Hex: {:X}", iValue,
                           iValue);
            return true;
        }
        KOVRA_LOG_WARN("[LCM_STATUS] Failed to load pseudonym certificates match with the I: {}, Hex: {:X}", iValue,
                       iValue);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Error occured while loading pseudonym certificates(I: {}, Hex: {:X}). Reason: {}", iValue,
                       iValue, e.what());
    }
    return false;
}

bool BkeModule::loadApplicationCertificate(const std::uint16_t& iValue, const OctStr& certificate)
{
    KOVRA_LOG_ENTRY();
    // This lookup stands outside the try block, so an exception from it reaches the caller, unlike
    // one from the load itself. A certificate that is not found gives false even when the i-value
    // is already loaded.
    const auto found = m_ssme.getCertificateInfo(CertIdType::CERTIFICATE, certificate);
    if (found.certificateInfos.empty())
        return false;
    try {
        if (m_iValues.readIList(IValueType::LOADED).count(iValue) != 0) {
            KOVRA_LOG_DEBUG("[LCM_STATUS] Already loaded i value: {}, Hex: {:X}", iValue, iValue);
            return true;
        }
        if (processAppZipOer(iValue, found.certificateInfos.back().hashedCertificate.hexlify())) {
            KOVRA_LOG_INFO("[LCM_STATUS] Application certificates have been loaded successfully. I: {}, Hex: {:X}",
                           iValue, iValue);
            return true;
        }
        KOVRA_LOG_WARN("[LCM_STATUS] Failed to load application certificates match with the I: {}, Hex: {:X}", iValue,
                       iValue);
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Error occured while loading application certificates(I: {}, Hex: {:X}). Reason: {}", iValue,
                       iValue, e.what());
    }
    return false;
}

bool BkeModule::processZipOer(std::uint16_t iValue)
{
    KOVRA_LOG_ENTRY();
    int status = 0;
    const std::string text = m_db->get(cert_util::getPcZipOerKey(iValue), status);
    if (text.empty()) {
        KOVRA_LOG_DEBUG("Pseudonym certificate zip oer not found. I: {}", iValue);
        return false;
    }
    std::vector<OctStr> records;
    try {
        // A batch that breaks the framing is reported as not loaded. The split happens before the
        // first key is derived, so a truncated last record costs no derivation.
        records = batchRecords(text);
    } catch (const std::invalid_argument& e) {
        KOVRA_LOG_WARN("The pseudonym batch of I: {} does not decode: {}", iValue, e.what());
        return false;
    }
    rollBack();  // what steps called on their own left
    try {
        // The record's position is its butterfly index j, so the stored order must be the order of
        // issue. batchRecords admits at most 256 records, which keeps the cast to 16 bits
        // lossless. If record 3 is refused, the handles of records 0 to 2 are dropped and the rest
        // is not tried.
        for (std::size_t j = 0; j < records.size(); ++j) {
            if (!processAcaResponse(records[j], iValue, static_cast<std::uint16_t>(j))) {
                rollBack();
                return false;
            }
        }
        // Inside the try block on purpose: a failed write leaves m_created filled, and the handler
        // below then drops those handles.
        storeCreated(iValue);
    } catch (...) {
        rollBack();
        throw;
    }
    return true;
}

std::vector<OctStr> BkeModule::batchRecords(const std::string& text)
{
    // Two hex digits make one byte, so the bound is tested before the text is decoded into a
    // second buffer. It comes to 256 * (65536 + 4) = 16778240 bytes.
    if (text.size() / 2 > kMaxBatchSize)
        throw std::invalid_argument(fmt::format("The batch is larger than {} bytes.", kMaxBatchSize));
    const OctStr batch = unhexlify(text);
    std::vector<OctStr> records;
    std::size_t at = 0;
    // For 00 00 00 02 AA BB 00 00 00 01 CC the offset runs 0, 4, 6, 10, 11 and gives records of
    // two bytes and one byte. The offset never passes the size, so the subtractions below cannot
    // wrap, whereas adding a hostile length to the offset could on a narrow size type.
    while (at < batch.size()) {
        // A record cut short or out of bounds fails the whole batch: nothing is padded.
        if (batch.size() - at < 4)
            throw std::invalid_argument("The batch ends inside a record length.");
        const std::uint32_t length = readLength(batch, at);
        at += 4;
        if (length > batch.size() - at || length > kMaxRecordSize || records.size() >= kMaxBatchRecords)
            throw std::invalid_argument(
                fmt::format("Record {} is truncated or too large ({} bytes).", records.size(), length));
        records.push_back(batch.substr(static_cast<OctStr::size_type>(at), length));
        at += length;
    }
    return records;
}

std::vector<OctStr> BkeModule::batchCertificates(const std::string& text)
{
    const std::vector<OctStr> records = batchRecords(text);
    // A static method has no member codec to use, so it brings its own. certificateResponse
    // empties this heap after each record, which keeps memory from growing with the batch.
    asn::AsnAllocator allocator;
    asn::AsnCodec codec(allocator, asn::Codec::OER);
    std::vector<OctStr> certificates;
    certificates.reserve(records.size());
    for (std::size_t j = 0; j < records.size(); ++j) {
        try {
            certificates.push_back(certificateResponse(allocator, codec, records[j]).first);
        } catch (const std::invalid_argument& e) {
            // Adds the record's position to the reason; exceptions of other types pass through
            // unchanged.
            throw std::invalid_argument(fmt::format("Record {}: {}", j, e.what()));
        }
    }
    return certificates;
}

// The indexes must be those the certificate was issued for, since they enter the derivation. A
// wrong index, caterpillar or expansion key shows up as a mismatch in storeDerivedKey. Parsing
// comes first, so a malformed record throws before a key is looked up or made.
bool BkeModule::processAcaResponse(const OctStr& record, std::uint16_t i, std::uint16_t j)
{
    KOVRA_LOG_ENTRY();
    const auto [certificate, privateKeyValue] = certificateResponse(m_allocator, m_codec, record);
    const std::uint32_t caterpillarKey = m_cmhs.cmhGetKeyId(getCaterpillarCmhFromDb(KeyType::SIGN, false).first);
    const OctStr expansionKey = getExpansionKeyFromDb(KeyType::SIGN);
    const std::uint32_t keyId = m_crypto->genExplicitButterflyPrivateKey(caterpillarKey, expansionKey, i, j, true,
                                                                         privateKeyValue, EccCurve::SM2, KeyPlace::Held);
    return storeDerivedKey(certificate, keyId);
}

bool BkeModule::processAppZipOer(std::uint16_t iValue, const std::string& memberName)
{
    KOVRA_LOG_ENTRY();
    const std::string key = cert_util::getAcZipOerKey(iValue);
    if (m_db->getPrefix(key).empty()) {
        KOVRA_LOG_WARN("Application certificate zip oer not found. I: {}", iValue);
        return false;
    }
    int status = 0;
    const std::string text = m_db->get(key, status);
    if (text.size() / 2 > kMaxBatchSize) {
        KOVRA_LOG_WARN("The application batch of I: {} is larger than {} bytes.", iValue, kMaxBatchSize);
        return false;
    }
    ZipManager zip;
    // The limits are set before the archive is read, so they are in place when its contents are
    // handled.
    zip.setLimits({kMaxRecordSize, kMaxBatchSize, kMaxArchiveMembers});
    zip.loadFromMem(unhexlify(text));
    // The member is looked up by the certificate hash in lower-case hex. Index (0, 0) decrypts
    // with the encryption caterpillar itself, since no expansion is involved in an application
    // certificate here.
    const OctStr plaintext = acaDecryptOer(zip.getFile(to_lower(memberName)), 0, 0);
    const auto [certificate, privateKeyValue] = certificateResponse(m_allocator, m_codec, plaintext);
    const std::uint32_t caterpillarKey = m_cmhs.cmhGetKeyId(getCaterpillarCmhFromDb(KeyType::SIGN, false).first);
    const std::uint32_t keyId =
        m_crypto->genExplicitPrivateKey(privateKeyValue, caterpillarKey, EccCurve::SM2, KeyPlace::Held);
    // Handles left by steps called on their own would otherwise be stored by storeCreated together
    // with this one. rollBack logs failed deletes instead of throwing them, so the key just
    // derived still reaches storeDerivedKey.
    rollBack();
    try {
        // No rollBack is needed on false: the list was emptied above and a refused handle is not
        // added to it.
        if (!storeDerivedKey(certificate, keyId))
            return false;
        storeCreated(iValue);
    } catch (...) {
        rollBack();
        throw;
    }
    return true;
}

// Takes over the key id: it ends up with a handle or is deleted, whether this returns or throws,
// so callers must not delete it themselves.
bool BkeModule::storeDerivedKey(const OctStr& certificate, std::uint32_t keyId)
{
    GetCertificateInfo::CertificateInfo info;
    EccCurvePoint derived;
    try {
        info = GetCertificateInfo::buildCertificateInfo(certificate, false);
        derived = m_crypto->exportPublicKey(keyId, EccCurve::SM2, true);
    } catch (...) {
        deleteKeyQuietly(*m_crypto, keyId);
        throw;
    }
    // Points compared by value, whatever form the certificate carries its key in.
    if (!samePublicKey(derived, info.verificationPublicKey)) {
        KOVRA_LOG_WARN("key pair not matched");
        deleteKeyQuietly(*m_crypto, keyId);
        return false;
    }
    return cmhStoreCertAndKeyIdInNewCmh(certificate, keyId, PrivateKeyTransformation::NONE);
}

// Ownership of the key changes midway. Until cmhStorePrivateKeyId succeeds, a failure has to
// delete key and handle separately; after that the key goes with the handle, and deleting the
// handle is enough.
bool BkeModule::cmhStoreCertAndKeyIdInNewCmh(const OctStr& certificate, std::uint32_t keyId,
                                             PrivateKeyTransformation transformation)
{
    KOVRA_LOG_ENTRY();
    // The certificate goes to the store unverified: attaching it verifies its chain. The handle
    // stays in memory, holding its certificate in the store, until its load stores the whole batch.
    GetCertificateInfo::CertificateInfo info;
    std::uint32_t cmh = 0;
    try {
        info = GetCertificateInfo::buildCertificateInfo(certificate, false);
        cmh = m_cmhs.cmhNewInMemory();
        // Algorithm and point form are taken from the certificate, so the handle describes its key
        // the way the certificate does.
        m_cmhs.cmhStorePrivateKeyId(cmh, cert_util::toVerificationAlgorithmType(info.verificationPublicKey.curve), keyId,
                                    cert_util::isCompressed(info.verificationPublicKey.form));
    } catch (...) {
        deleteKeyQuietly(*m_crypto, keyId);
        if (cmh != 0)
            m_cmhs.cmhDelete(cmh);
        throw;
    }
    bool attached = false;
    try {
        attached = m_cmhs.cmhStoreCertificate(cmh, certificate, transformation);
    } catch (...) {
        m_cmhs.cmhDelete(cmh);
        throw;
    }
    if (!attached) {
        m_cmhs.cmhDelete(cmh);
        return false;
    }
    // Added last, so the list holds just handles that have both key and certificate, which is what
    // storeCreated may write.
    m_created.push_back(cmh);
    return true;
}

void BkeModule::storeCreated(std::uint16_t iValue)
{
    // The callback receives the pending change to the loaded list and passes it to cmhPersist with
    // the handles, which makes them one write. If it throws, the clear below is skipped and the
    // caller's rollBack still finds the handles.
    m_iValues.appendIValueWith(IValueType::LOADED, iValue,
                               [&](const KeyDB::Batch& loaded) { m_cmhs.cmhPersist(m_created, loaded); });
    m_created.clear();
}

// Works newest first and carries on after a failed delete. The list is cleared even then, so a
// handle that could not be removed is not tried again or stored with a later batch.
void BkeModule::rollBack()
{
    for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
        try {
            m_cmhs.cmhDelete(*it);
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Failed to remove cmh({}) of an incomplete batch: {}", *it, e.what());
        }
    }
    if (!m_created.empty())
        KOVRA_LOG_DEBUG("{} cmh(s) of an incomplete batch removed.", m_created.size());
    m_created.clear();
}

// Opens the layers from the outside in: response, signed data, unsecured payload, encrypted data.
// The first recipient's entry then yields the data key, which decrypts the body. The decoded
// layers refer to the allocator's heap, so they all have to be used before the function returns.
OctStr BkeModule::acaDecryptOer(const OctStr& response, std::uint16_t i, std::uint16_t j)
{
    KOVRA_LOG_ENTRY();
    HeapRelease release{m_allocator};
    std::uint32_t cocoonKey = 0;
    // Deletes the derived key on every way out, also by an exception. It refers to cocoonKey
    // rather than copying it, so it sees the value assigned further down; zero means there is
    // nothing to delete.
    struct CocoonRelease {
        CryptoFunction& crypto;
        std::uint32_t& keyId;
        ~CocoonRelease()
        {
            if (keyId != 0)
                deleteKeyQuietly(crypto, keyId);
        }
    } cocoonRelease{*m_crypto, cocoonKey};

    const auto& aca = m_codec.decode<ydt::ASN1C_AcaResponse, ydt::ASN1T_AcaResponse>(response);
    // The three accepted choices carry the same type, so one pointer serves the rest; any other
    // choice becomes null and is refused below.
    const ydt::ASN1T_V2XSecData* outer = aca.t == ydt::T_AcaResponse_plain     ? aca.u.plain
                                         : aca.t == ydt::T_AcaResponse_private ? aca.u.private_
                                         : aca.t == ydt::T_AcaResponse_cubk    ? aca.u.cubk
                                                                               : nullptr;
    if (outer == nullptr || outer->content.t != ydt::T_V2XSecContent_signedData || outer->content.u.signedData == nullptr)
        throw std::invalid_argument("The ACA response holds no signed data.");
    const auto& payload = outer->content.u.signedData->tbsData.payload;
    if (!payload.m.dataPresent || payload.data == nullptr ||
        payload.data->content.t != ydt::T_V2XSecContent_unsecuredData || payload.data->content.u.unsecuredData == nullptr)
        throw std::invalid_argument("The ACA response's signed data carries no unsecured payload.");
    const auto& sealed = m_codec.decode<ydt::ASN1C_V2XSecData, ydt::ASN1T_V2XSecData>(
        octetsOf(*payload.data->content.u.unsecuredData));
    if (sealed.content.t != ydt::T_V2XSecContent_encryptedData || sealed.content.u.encryptedData == nullptr)
        throw std::invalid_argument("The ACA response's payload is not encrypted data.");
    const auto& encrypted = *sealed.content.u.encryptedData;
    // The first recipient alone is considered. A different kind of entry gives an empty result,
    // while the other structural mismatches throw, so callers have to handle both.
    if (encrypted.recipients.n == 0 || encrypted.recipients.elem[0].t != ydt::T_RecipientInfo_rekRecipInfo ||
        encrypted.recipients.elem[0].u.rekRecipInfo == nullptr) {
        KOVRA_LOG_ERROR("Recipient asn choice is not rekRecipInfo!");
        return {};
    }
    const auto& encKey = encrypted.recipients.elem[0].u.rekRecipInfo->encKey;
    if (encKey.t != ydt::T_EncryptedDataEncryptionKey_ecencSm2 || encKey.u.ecencSm2 == nullptr)
        throw std::invalid_argument("The ACA response's data key is not wrapped for SM2.");
    if (encrypted.ciphertext.t != ydt::T_SymmetricCiphertext_sm4Ccm || encrypted.ciphertext.u.sm4Ccm == nullptr)
        throw std::invalid_argument("The ACA response is not encrypted with SM4-CCM.");

    // Looked up after the structure checks because a missing caterpillar is created and stored by
    // this call; a malformed response should not cause that write.
    const std::uint32_t caterpillarKey = m_cmhs.cmhGetKeyId(getCaterpillarCmhFromDb(KeyType::ECIES, false).first);
    // The caterpillar's id is not put into cocoonKey, so the guard above cannot delete the stored
    // key. With (0, 0) it is used directly; (5, 0) or (0, 5) derives a key.
    std::uint32_t keyId = caterpillarKey;
    if (i != 0 || j != 0) {
        // Used for this decryption only: never written.
        cocoonKey = m_crypto->genCocoonPrivateKey(caterpillarKey, EccCurve::SM2, getExpansionKeyFromDb(KeyType::ECIES),
                                                  i, j, false, KeyPlace::Held);
        keyId = cocoonKey;
    }
    const auto& wrapped = *encKey.u.ecencSm2;
    // Two stages: the SM2 private key recovers the symmetric data key, and that key with the
    // body's own nonce decrypts the content.
    const OctStr dataKey =
        m_crypto->eciesDecrypt(HashName::SM3, keyId, v2x_base::region_cn::getEccCurvePoint(wrapped.v, EccCurve::SM2),
                               fixedOctetsOf(wrapped.c), fixedOctetsOf(wrapped.t), 32, OctStr{});
    const auto& body = *encrypted.ciphertext.u.sm4Ccm;
    return m_crypto->symmDecryptRawKey(SymmMode::SM4_CCM, octetsOf(body.ccmCiphertext), dataKey,
                                       fixedOctetsOf(body.nonce), OctStr{});
}

}  // namespace kovra
