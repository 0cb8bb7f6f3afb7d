#pragma once
// kovra::BkeModule: the end entity's side of the YD/T 3957 butterfly key expansion. Keeps the
// signing and encryption caterpillar keys (each in a handle named by a record) and the two
// expansion keys in the key database, opens encrypted ACA responses, and turns the stored
// certificate batches of an i-value into handles holding certificate and private key.
//
// A batch is all or nothing. Its handles and their derived keys stay in memory while the records
// are attached, each handle holding its certificate in the certificate store: no fill sees part of
// a batch, and one synced write then stores the certificates, the keys, the handle records, the
// highest handle number and the i-value's place in the loaded list. When one record fails nothing
// is written: the handles go with their keys and the i-value is not marked loaded; a certificate
// goes with them only when the batch brought it in and no other call stored it meanwhile. A
// certificate is attached only when the derived key is the certificate's key and the certificate
// store verifies its chain.
//
// No lock of its own: the owner (EeCmhManager) serialises every call.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cryptofunction/crypto_types.h"
#include "quern/keydb.h"
#include "quern/octstr.h"
#include "sds/cmh.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra {

class CryptoFunction;
class IValueHandler;
class KeyDB;
class StandardCmhManager;
class StationSecurityManagementEntity;

// Kind of a caterpillar/expansion key pair.
enum class KeyType : std::uint32_t {
    SIGN = 0,
    ECIES = 1,
};

class BkeModule {
public:
    static inline const std::string kSignCaterpillarKey = "sign_caterpillar_cmh";
    static inline const std::string kEciesCaterpillarKey = "ecies_caterpillar_cmh";
    static inline const std::string kSignExpansionKey = "sign_expansion_key";
    static inline const std::string kEciesExpansionKey = "ecies_expansion_key";

    // Bounds of what a stored batch may hold (records of a pseudonym batch, bytes of one record,
    // members and bytes of an application archive).
    static constexpr std::size_t kMaxBatchRecords = 256;
    static constexpr std::size_t kMaxRecordSize = 64u * 1024;
    static constexpr std::size_t kMaxBatchSize = kMaxBatchRecords * (kMaxRecordSize + 4);
    static constexpr std::uint64_t kMaxArchiveMembers = 1024;

    BkeModule(StandardCmhManager& cmhs, StationSecurityManagementEntity& ssme, std::shared_ptr<KeyDB> db,
              std::uint16_t window);
    BkeModule(const BkeModule&) = delete;
    BkeModule& operator=(const BkeModule&) = delete;
    ~BkeModule();

    // The stored expansion key of the kind; a missing one is drawn (16 random bytes) and stored,
    // synced, before it is returned.
    OctStr getExpansionKeyFromDb(KeyType type);
    // The caterpillar handle of the kind and its public key; a missing one gets a new key pair,
    // stored with its handle and the kind's record in one synced write.
    std::pair<std::uint32_t, EccCurvePoint> getCaterpillarCmhFromDb(KeyType type, bool compressed);
    // A handle holding the given SM2 private key becomes the kind's caterpillar handle (key, handle
    // and record in one synced write).
    void importCaterpillarkey(KeyType type, const OctStr& privateKey);
    // Both caterpillar keys as importCaterpillarkey imports them and both expansion records (texts
    // stored as given), all in one synced write.
    void importBundleKeys(const OctStr& signCaterpillar, const OctStr& eciesCaterpillar,
                          const std::string& signExpansion, const std::string& eciesExpansion);
    // Forgets the four key records (the handles and keys they named stay).
    void deleteExpansionKeysAndCaterpillarKeys();

    // True when the batch of the i-value is loaded, now or before.
    bool loadPseudonymCertificate(const std::uint16_t& iValue);
    // certificate: the enrolment certificate (OER), whose hash names the archive member.
    bool loadApplicationCertificate(const std::uint16_t& iValue, const OctStr& certificate);

    // Steps of the loads. processZipOer and processAppZipOer store what they made and mark the
    // i-value loaded, or drop it when they fail; a handle that processAcaResponse or cmhStoreCertAndKeyIdInNewCmh makes stays in
    // memory until the load that runs the step stores or drops it (the next load drops it).
    bool processZipOer(std::uint16_t iValue);
    bool processAcaResponse(const OctStr& record, std::uint16_t i, std::uint16_t j);
    bool processAppZipOer(std::uint16_t iValue, const std::string& memberName);
    // Plaintext of an encrypted ACA response for the butterfly index (i, j); (0, 0): the
    // encryption caterpillar key itself. Empty when the first recipient is no rekRecipInfo.
    OctStr acaDecryptOer(const OctStr& response, std::uint16_t i, std::uint16_t j);
    bool cmhStoreCertAndKeyIdInNewCmh(const OctStr& certificate, std::uint32_t keyId,
                                      PrivateKeyTransformation transformation);

    std::uint16_t window() const { return m_window; }

    // Readers of a stored pseudonym batch (the hex text of [u32 big-endian length][record]...).
    // batchRecords gives the records in order; batchCertificates the certificate (OER) of each
    // record's ACA certificate response. Both throw std::invalid_argument when the batch does not
    // decode: larger than kMaxBatchSize, a record or its length cut short, a record beyond the
    // bounds, or (certificates) a record the loader would refuse as no certificate response.
    static std::vector<OctStr> batchRecords(const std::string& text);
    static std::vector<OctStr> batchCertificates(const std::string& text);

private:
    // A handle in memory holding the given key of the kind (raises, nothing kept, when refused).
    std::uint32_t caterpillarInMemory(KeyType type, const OctStr& privateKey);
    // Stores handles of memory, each named by its record, with the records of others in one synced
    // write; raises when it fails, the handles and their keys dropped.
    void storeCaterpillars(const std::vector<std::pair<std::uint32_t, const std::string*>>& handles,
                           const KeyDB::Batch& others);
    // Attaches the certificate to a new handle holding the key after checking that the key is
    // the certificate's; the key is deleted when no handle takes it.
    bool storeDerivedKey(const OctStr& certificate, std::uint32_t keyId);
    // The handles made so far stored, with week iValue marked loaded, in one write (raises when it
    // fails, nothing written).
    void storeCreated(std::uint16_t iValue);
    // The handles made so far dropped, with their keys and their holds on their certificates.
    void rollBack();

    StandardCmhManager& m_cmhs;
    StationSecurityManagementEntity& m_ssme;
    std::shared_ptr<KeyDB> m_db;
    IValueHandler& m_iValues;
    std::shared_ptr<CryptoFunction> m_crypto;
    std::uint16_t m_window;
    asn::AsnAllocator m_allocator;
    asn::AsnCodec m_codec;
    std::vector<std::uint32_t> m_created;  // handles in memory made by the batch being loaded
};

}  // namespace kovra
