#pragma once
// kovra::EeCmhManager: the station's own end-entity crypto material handles. For every PSID the
// list of signing handles whose certificates are valid now (the first entry is the one in use),
// indexes from a certificate's HashedId8 to its signing and decryption handles, the enrolment
// handle, the excluded handles, and the pseudonym change. Loads certificate batches by i-value
// through the butterfly key expansion module and rebuilds its tables from the handle records.
//
// Entry points for the lifecycle:
//   getCmh(psid, lifetime)                       handle for a signing request (map look-up only)
//   loadPseudonymCertificate(i, lifetime)        expand and load the pseudonym batch of week i
//   loadApplicationCertificate(i, lifetime)      decrypt and load the application batch of week i
//   loadCmhFromDb(lifetime)                      rebuild the tables from the handle records
//   shuffle()                                    pseudonym change
//
// Every public operation runs under one non-recursive mutex, except getEeCmhs, clearCache and
// deleteDuplicateCmh (callers make sure nothing else runs). The batch loads release the mutex
// while the batch is expanded; signing requests are served from the old tables meanwhile.
//
// The tables are complete or marked stale: a fill makes new tables aside and puts them in place
// only once it read every handle it listed, with the key database open throughout; a fill that
// cannot (the database closed by a failed write, or opened again meanwhile) raises and leaves the
// tables it had, still stale, so the handles in them keep signing. An opening of the key database
// after a failed write marks them stale too. Stale tables are filled again by the next fill, and
// by the look-ups by certificate (the pseudonym in use and those retired kept as they were) once
// the database is open; signing never fills them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cryptofunction/crypto_types.h"
#include "ee_cmh_manager/bke_module.h"
#include "lcm/lcm_types.h"
#include "quern/octstr.h"
#include "sds/cmh.h"
#include "ssme/certificate_info.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"
#include "zel_config/config.h"

namespace kovra {

class CryptoFunction;
class KeyDB;
class StandardCmhManager;
class StationSecurityManagementEntity;

class EeCmhManager {
public:
    struct CmhInfo {
        std::uint32_t cmh = 0;
        std::uint64_t lastTimeCertificateIncluded = 0;  // Time64
        std::uint32_t iValue = 0;                       // of the start time
        std::uint32_t startTime = 0;                    // Time32
        std::uint32_t expiryTime = 0;                   // Time32 end of validity minus the load's SPDU lifetime
    };
    using CmhSet = std::set<std::uint32_t>;

    static inline const std::string kEnrollCmhKey = "enrollment_cmh";
    static inline const std::string kExcludedCmhsKey = "excluded_cmhs";

    // certType: 1 pseudonym, 2 application (anything else loads nothing); window: how many weeks
    // from the current one on may be loaded. Reads the enrolment handle, the excluded set, the
    // handle records and the i-value lists; their exceptions leave the constructor.
    EeCmhManager(const std::string& dataPath, StandardCmhManager& cmhs, StationSecurityManagementEntity& ssme,
                 std::uint32_t certType, std::uint16_t window, bool bundleMode);
    EeCmhManager(const EeCmhManager&) = delete;
    EeCmhManager& operator=(const EeCmhManager&) = delete;
    ~EeCmhManager();

    // ---- table and selection
    std::unique_lock<std::mutex> getCmhLock() const;
    // Raises kovra::SysException when the PSID has no handle, kovra::SecurityServiceException
    // (codes 21-24) when the current certificate does not cover now .. now + lifetime.
    std::uint32_t getCmh(std::uint32_t psid, std::uint32_t spduLifetime) const;
    std::uint32_t getCmhImpl(std::uint32_t psid, std::uint32_t spduLifetime) const;
    void loadCmhFromDb(std::uint32_t spduLifetime);
    // As loadCmhFromDb, also within a week already loaded: for handles added by hand.
    void reloadCmhFromDb(std::uint32_t spduLifetime);
    void loadCmhFromDbImpl(std::uint32_t spduLifetime);
    // The handles just persisted join tables filled this week, as a fill takes them (the current
    // handles stay in use): the work is that of these handles, not of every stored one. Where the
    // tables are due for a fill (left stale, another week, an application station) it runs instead.
    void takeCmhs(const CmhSet& cmhs, std::uint32_t spduLifetime);
    // Handles deleted with their records leave the tables; the work is that of these handles,
    // unless the fill chooses among the stored handles (an application station), which runs again.
    void dropDeletedCmhs(const CmhSet& cmhs, std::uint32_t spduLifetime);
    // Handles with a certificate that are neither excluded nor the enrolment handle.
    CmhSet getEeCmhsFromDb();
    // The signing handles of getEeCmhsFromDb whose certificate is this one.
    CmhSet findSigningCmhsOf(const OctStr& certificate);
    // The certificates those handles hold, each once, valid now or not; a handle that cannot be
    // read is left out.
    std::vector<OctStr> getEeCertificatesFromDb();
    void updatePsidList();
    std::vector<std::uint32_t> getAllPsid() const;
    CmhSet getEeCmhs(std::uint32_t psid) const;
    // The handles of the certificate valid now, for signing and for decryption; stale tables are
    // filled again first when the key database is open.
    CmhSet getSignCmhFromHashedId8(const OctStr& hashedId8);
    CmhSet getDecryptCmhFromHashedId8(const OctStr& hashedId8);
    // Every end-entity handle of the certificate, valid now or not: its signing and its decryption
    // handles, as a start would find them. Raises when they cannot be told (stale tables that
    // cannot be filled again, a record that cannot be read).
    std::pair<CmhSet, CmhSet> handlesOf(const OctStr& hashedId8);
    // Whether the tables are stale (see above).
    bool tablesStale() const;
    bool isDecryptCmh(std::uint32_t cmh);
    std::pair<std::uint32_t, EccCurvePoint> getNewCmh(PubkeyAlgorithmType algorithm, bool compressed, bool exclude);
    std::pair<std::uint32_t, EccCurvePoint> getNewCmhImpl(PubkeyAlgorithmType algorithm, bool compressed, bool exclude);
    void setLastTimeCertificateIncluded(std::uint32_t psid, std::uint64_t time64);
    std::uint64_t getLastTimeCertificateIncluded(std::uint32_t psid) const;
    bool isShuffleAvailable();
    bool shuffle();
    bool shuffleCmh();
    bool isEeRevoked();

    // ---- loading and clean-up
    bool loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t spduLifetime);
    bool loadApplicationCertificate(std::uint32_t iValue, std::uint32_t spduLifetime);
    void loadPseudonymCertCmh(std::uint32_t spduLifetime);
    void loadAppCertCmh(std::uint32_t spduLifetime);
    void deleteOldCmhs();
    CmhSet findUnscopedEeCmhsFromDb(std::uint16_t first, std::uint16_t last, const CmhSet& cmhs);
    void deleteDuplicateCmh();
    void deleteCmhs(const CmhSet& cmhs);
    void deleteCmhsImpl(const CmhSet& cmhs);
    bool cmhStoreCertificate(std::uint32_t cmh, const OctStr& certificate, PrivateKeyTransformation transformation);
    bool cmhStoreImplicitCertificate(std::uint32_t cmh, const OctStr& certificate, const OctStr& reconstructionValue,
                                     PrivateKeyTransformation transformation);

    // ---- enrolment, excluded set, bundle keys
    // Reads the enrolment record; a handle whose record or key is gone counts as none (one warning).
    void loadEnrollCmh();
    std::uint32_t readEnrollCmh();
    void setEnrollCmh(std::uint32_t cmh);
    std::pair<std::uint32_t, EccCurvePoint> getEnrollCmh(std::optional<PubkeyAlgorithmType> algorithm,
                                                         bool compressed);
    // Forgets the enrolment handle and deletes its record; false when the deletion failed.
    bool deleteEnrollCmh();
    void loadExcludedCmhs();
    // The stored excluded set, without the enrolment handle; a failed read raises.
    CmhSet readExcludedCmhs(std::uint32_t enrollCmh);
    void saveExcludedCmhs();
    CmhSet getExcludedCmhs() const;
    void loadBundleKeys(const config::LcmConfig::BootstrapTest::Keys& keys);
    OctStr getExpansionKeyFromDb(KeyType type);
    std::pair<std::uint32_t, EccCurvePoint> getCaterpillarCmhFromDb(KeyType type, bool compressed);
    // Plaintext of one downloaded ACA response for the butterfly index (i, j) (the management
    // interface opens a batch's members with it); never overlaps a batch load in the module.
    OctStr acaDecryptOer(const OctStr& response, std::uint16_t i, std::uint16_t j);
    bool cmhClear();
    bool clearCache();
    void clearCmhCache();
    // Whether the station holds a key that serves it when authorised: a signing handle's with its
    // certificate, or both caterpillar keys, which open the next batch. A record that cannot be
    // read raises: nothing is known then.
    bool holdsServingKey();

    // For tests and tools: the module (use it under no concurrent operation).
    BkeModule& bkeModule() { return *m_bke; }

private:
    // The store's record of a handle's certificate (none when the store does not know it).
    std::optional<GetCertificateInfo::CertificateInfo> certificateOf(std::uint32_t cmh);
    // The random draw of shuffleCmh; lists of `refilled` PSIDs end with the handle just retired,
    // which is left out of the draw.
    bool shuffleCmh(const std::set<std::uint32_t>& refilled);
    // Whether week i lies in [current, current + window); logs the range when not.
    bool loadable(std::uint32_t iValue) const;
    // The second half of a batch load, entered with `lock` released: the expansion (skipped in
    // bundle mode), then, under the lock again, the tables are marked stale; a load that succeeded
    // refills them.
    bool expandAndRefill(std::unique_lock<std::mutex>& lock, const std::function<bool(BkeModule&)>& expand,
                         std::uint32_t spduLifetime);
    // The tables a fill makes from the handle records, put in place whole.
    struct Tables {
        std::map<std::uint32_t, std::vector<CmhInfo>> psidTable;
        std::map<std::uint64_t, CmhSet> decryptIndex;
        std::map<std::uint64_t, CmhSet> signIndex;
        // Every end-entity handle by its certificate, valid now or not (what a deletion removes).
        std::map<std::uint64_t, CmhSet> heldSign;
        std::map<std::uint64_t, CmhSet> heldDecrypt;
        // Entries retired by the pseudonym change, per PSID: each PSID's list is refilled only with
        // handles whose certificates carry that PSID.
        std::map<std::uint32_t, std::vector<CmhInfo>> usedLists;
        std::vector<CmhInfo> loadedList;
    };
    // Reads every end-entity handle into new tables and puts them in place with the enrolment
    // handle and excluded set read with them; raises, everything as it was, when the key database
    // was not open throughout (tried again at once when it was opened again meanwhile).
    void fillTables(std::uint32_t spduLifetime);
    // With the lock: stale tables filled again when the key database is open, the pseudonym in use
    // and those retired kept; a fill that fails leaves them as they were. False when they stay stale.
    bool refreshTables();
    // Drops deleted handles from every table at once (signing never gets a deleted handle).
    void forgetCmhs(const CmhSet& cmhs);
    // Whether the handle's record and key are both there (a read that fails raises).
    bool holdsKey(std::uint32_t cmh);
    // A handle whose key is gone can never sign: it goes, as one whose certificate is gone. True
    // when it went.
    bool dropKeyless(std::uint32_t cmh);
    // Whether getEeCmhsFromDb takes the handle.
    bool isEeCmh(std::uint32_t cmh);
    bool isEeCmh(std::uint32_t cmh, const CmhSet& excluded, std::uint32_t enrollCmh);
    CmhSet eeCmhsFromDb(const CmhSet& excluded, std::uint32_t enrollCmh);
    // A fill's step for one handle: its entries in the tables (the signing and decryption ones
    // when its certificate is valid now); a handle without key or certificate goes. Nothing for a
    // handle in the tables already.
    enum class Admission { Taken, Gone, Unreadable };
    Admission admitCmh(std::uint32_t cmh, std::uint32_t spduLifetime, Tables& into);

    Tables m_tables;
    StandardCmhManager& m_cmhs;
    StationSecurityManagementEntity& m_ssme;
    std::shared_ptr<KeyDB> m_db;
    CmhSet m_excluded;
    const CmhSet m_emptySet;
    std::uint32_t m_enrollCmh = 0;
    std::uint32_t m_keylessEnrollCmh = 0;  // warned about once
    std::uint16_t m_window;
    std::uint32_t m_lastLoadedIValue = 0;
    bool m_tablesStale = true;  // handles deleted (or nothing filled yet) since the last complete fill
    std::uint64_t m_filledAt = 0;      // the key database's generation at the last complete fill
    std::uint32_t m_filledLifetime = 0;  // the SPDU lifetime of the last fill
    std::shared_ptr<CryptoFunction> m_crypto;
    asn::AsnAllocator m_allocator;
    asn::AsnCodec m_codec;
    lcm::EeCertType m_certType;
    mutable std::mutex m_mutex;
    std::vector<std::uint32_t> m_psidList;
    std::unique_ptr<BkeModule> m_bke;
    std::mutex m_bkeMutex;  // the module is not reentrant; taken without m_mutex during expansions
    bool m_bundleMode;
};

}  // namespace kovra
