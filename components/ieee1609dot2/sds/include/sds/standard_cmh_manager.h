#pragma once
// kovra::StandardCmhManager: the store of crypto material handles. Creates handles, generates,
// imports or binds their keys, attaches certificates (checked against the handle's key and
// verified by the certificate store), reads, deletes and clears them. Records live in the key
// database ("cmh:<n>", "scmh:<n>"), keys in the crypto engine.
//
// Rules the store keeps:
//  * a certificate is attached only when its key is the handle's key (an implicit certificate's
//    key reconstructed from its issuer) and the certificate store verifies it; a refused attach
//    leaves the handle, its record and the certificate store as they were;
//  * a handle with a certificate is never given another key;
//  * a handle owns its key: replacing or deleting the key of a handle removes it from the engine;
//  * handle numbers only grow, also after the highest handle was deleted; the handle records are
//    read for that once, at the first new number, and each later one costs one read;
//  * the store may be used from several threads: readers get copies (cmhGet, symmetricCmhGet)
//    under a lock held for look-ups and changes of memory only, never across a device write, a
//    key import or a certificate check, so that no signing waits for those; a call that changes
//    a handle claims it first (one such call per handle at a time), and the calls that make
//    stored handles or write the highest numbers run one at a time (cmhPersist among them, across
//    its write), which signing never waits for;
//  * a data key recovered by a decryption is kept in memory only (symmetricCmhKeepInMemory): never
//    in the key database nor the crypto engine, at most kMaxMemoryKeys of them, the oldest going
//    first; its handle comes from the same growing numbers as the stored ones;
//  * a handle made in memory (cmhNewInMemory) writes nothing to the key database, neither record nor
//    number, until cmhPersist stores it: a call that may still be refused builds its material there,
//    and nobody scanning the records sees it half-made. A key generated for it is held in memory
//    as well (cmhGenerateKeyPair). A private key it is given with its
//    certificate (cmhStoreCertificateAndKey) is held in memory, and so is the certificate: the
//    handle holds it in the certificate store until it goes or is stored, so that no other call
//    takes it away meanwhile and a refusal writes nothing. cmhPersist writes the certificates, keys,
//    records and the highest number in one write. Its number is above every number given out in
//    this process; one never stored may come again after a restart.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quern/claims.h"
#include "sds/cmh.h"
#include "sds/cmh_db_cache.h"
#include "ssme/station_security_management_entity.h"

namespace kovra {

class StandardCmhManager {
public:
    StandardCmhManager(StationSecurityManagementEntity& ssme, const std::string& dbPath);
    StandardCmhManager(const StandardCmhManager&) = delete;
    StandardCmhManager& operator=(const StandardCmhManager&) = delete;

    // Every operation taking a handle raises the key database's not-found error for a handle
    // without record.
    std::uint32_t cmhNew();
    // Not on a handle with a certificate (kovra::SysException).
    EccCurvePoint cmhGenerateKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, bool compressed);
    EccCurvePoint cmhStorePrivateKeyId(std::uint32_t cmh, PubkeyAlgorithmType algorithm, std::uint32_t keyId,
                                       bool compressed);
    // False on a handle with a certificate.
    bool cmhStoreKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, const OctStr& privateKey,
                         const EccCurvePoint& publicKey);
    bool cmhStoreCertificate(std::uint32_t cmh, const OctStr& certificateOer, PrivateKeyTransformation transformation);
    // Signing key (flag set): the algorithm of the certificate's verification key; encryption key:
    // that of its encryption key, which must be present.
    bool cmhStoreCertificateAndKey(std::uint32_t cmh, const OctStr& certificateOer, const OctStr& privateKey,
                                   bool signingKey);

    Cmh cmhGet(std::uint32_t cmh) const;
    OctStr cmhGetCertificate(std::uint32_t cmh) const;
    std::uint32_t cmhGetKeyId(std::uint32_t cmh) const;
    CmhStatus cmhGetStatus(std::uint32_t cmh) const;
    PubkeyAlgorithmType cmhGetAlgorithmType(std::uint32_t cmh) const;
    // Whether the handle's private key is in the key store: false for a handle without key and for
    // one whose key was deleted behind its record.
    bool cmhHasPrivateKey(std::uint32_t cmh) const;
    // The handle's key (unless NO_KEY), record and cache entry; the certificate stays in the store.
    void cmhDelete(std::uint32_t cmh);
    // cmhDelete of stored handles written by the caller: `write` gets the removal of their keys and
    // records and writes it with its own records in one write. Memory changes only once `write`
    // returns; raises, with the handles as they were, when it raises. Returns what `write` returns.
    bool cmhDeleteWith(const std::vector<std::uint32_t>& cmhs, const std::function<bool(const KeyDB::Batch&)>& write);
    // A handle as cmhNew gives it, held in memory only; every operation taking a handle takes it.
    std::uint32_t cmhNewInMemory();
    // Stores handles of cmhNewInMemory under their numbers: their certificates (persistent in the
    // certificate store), keys, records and the highest number, with the records of `with`, in one
    // synced write. Raises when it fails; nothing is written then and the handles stay in memory.
    void cmhPersist(const std::vector<std::uint32_t>& cmhs, const KeyDB::Batch& with = {});
    void cmhPersist(std::uint32_t cmh);
    // cmhDelete of every "cmh:" record.
    void cmhClear();
    // For a start, before anything makes keys: deletes every stored key that no "cmh:" or "scmh:"
    // record names (one left by a write cut off before the record that would name it). Deletes
    // nothing unless every such record was read. How many keys went.
    std::size_t removeUnnamedKeys();

    std::uint32_t symmetricCmhNew(SymmKeyAlgorithmType algorithm, bool generate, const OctStr& key);
    SymmetricCmh symmetricCmhGet(std::uint32_t cmh) const;
    OctStr symmetricCmhHashedId8(std::uint32_t cmh) const;
    std::uint32_t symmetricCmhGetKeyId(std::uint32_t cmh) const;
    SymmKeyAlgorithmType symmetricCmhGetAlgorithmType(std::uint32_t cmh) const;
    void symmetricCmhDelete(std::uint32_t cmh);

    // A symmetric handle whose key lives in this process's memory only; forgotten at restart,
    // by symmetricCmhDelete, clearCacheAndKey, or when kMaxMemoryKeys newer ones were kept.
    std::uint32_t symmetricCmhKeepInMemory(SymmKeyAlgorithmType algorithm, const OctStr& key);
    bool symmetricCmhInMemory(std::uint32_t cmh) const;
    // Algorithm and key octets of a symmetric handle of either kind (the store's not-found error
    // when it has neither).
    struct SymmetricKey {
        SymmKeyAlgorithmType algorithm = SymmKeyAlgorithmType::aes128Ccm;
        OctStr key;
    };
    SymmetricKey symmetricCmhKey(std::uint32_t cmh) const;

    static constexpr std::size_t kMaxMemoryKeys = 256;

    // Deletes the key and then the record of every handle that has a record (cached or not), and
    // empties both caches. False when a step raised (what was deleted before stays deleted).
    bool clearCacheAndKey();

    // Record key of the highest handle ever given out, per kind (kept so numbers never repeat).
    static inline const std::string kLastCmhKey = "cmh_last_handle";
    static inline const std::string kLastScmhKey = "scmh_last_handle";

private:
    // The highest number of the kind given out: `known` (the highest record, read at the first
    // call, and every number this manager gave out since) and the stored highest number. One read
    // of the key database, whatever the number of records.
    // One above the highest number of the kind given out, now known as given out: above `known`
    // (the highest record, read at the first call, and every number this manager gave out since)
    // and the stored highest number. One read of the key database, whatever the number of records,
    // none of them under m_mutex.
    template <class Entry>
    std::uint32_t reserveHandle(const HandleDbCache<Entry>& cache, const std::string& lastKey,
                                std::optional<std::uint32_t>& known);
    // reserveHandle, then stored as the highest number; with m_storing held.
    template <class Entry>
    std::uint32_t newHandle(const HandleDbCache<Entry>& cache, const std::string& lastKey,
                            std::optional<std::uint32_t>& known);
    // The keys of m_claims: a call changing a handle claims it while it works without m_mutex.
    static std::uint64_t cmhKey(std::uint32_t handle) { return handle; }
    static std::uint64_t scmhKey(std::uint32_t handle) { return (std::uint64_t{1} << 32) | handle; }
    static std::set<std::uint64_t> cmhKeys(const std::vector<std::uint32_t>& handles);
    // The handle's record: the one in memory, else the stored one; with m_mutex held.
    Cmh load(std::uint32_t cmh) const;
    // load of a claimed handle, and whether it is one made in memory (which its claim keeps so).
    struct Claimed {
        Cmh cmh;
        bool inMemory = false;
    };
    Claimed loadClaimed(std::uint32_t cmh) const;
    // A claimed handle's new state: in memory for one made there, else its record written (without
    // m_mutex) and then cached.
    void save(const Cmh& cmh, bool inMemory);
    // Checks the certificate against the key, adds it to the store (persisted or memory-only) and
    // has it verified; on a refusal the store is left as it was. The key is the handle's algorithm's.
    bool attachCertificate(std::uint32_t keyId, PubkeyAlgorithmType algorithm, const OctStr& certificateOer,
                           bool persist);
    // attachCertificate's checks of a certificate the store holds: verified, and an implicit
    // certificate's reconstructed key the handle's.
    bool checkAttached(std::uint32_t keyId, PubkeyAlgorithmType algorithm, const OctStr& certificateOer,
                       const GetCertificateInfo::CertificateInfo& info, const EccCurvePoint& own, bool implicitKey);
    // A handle in memory with a certificate holds it in the certificate store: the hold ends.
    void releaseHeld(const Cmh& inMemory);

    StationSecurityManagementEntity& m_ssme;
    // The caches and maps below; held only while they are read or changed.
    mutable std::mutex m_mutex;
    Claims m_claims;
    // Calls that make stored handles or write a highest number; taken before m_mutex and claims.
    std::mutex m_storing;
    CmhDbCache m_cmhs;
    SymmetricCmhDbCache m_scmhs;
    // In-memory data keys by handle; handles grow, so the first is the oldest.
    std::map<std::uint32_t, SymmetricKey> m_memoryKeys;
    // Handles made in memory and not stored (yet).
    std::map<std::uint32_t, Cmh> m_memoryCmhs;
    // Per kind, the highest number known to be taken (see reserveHandle); none before the first.
    std::optional<std::uint32_t> m_highestCmh;
    std::optional<std::uint32_t> m_highestScmh;
};

}  // namespace kovra
