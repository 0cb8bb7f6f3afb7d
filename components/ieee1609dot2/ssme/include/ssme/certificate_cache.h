#pragma once
// kovra::CertificateCache: the in-memory certificate store, keyed by HashedId8, with indexes by
// certificate OER, HashedId3 and verification key. Persistent certificates (trust anchors,
// certificates the station installs, everything loaded at start) are never evicted and reach
// the key database through one write-behind thread, so callers never wait for it (persistWith
// writes at once, with the records of its caller); memory-only certificates (those carried in
// received messages) are bounded by a least-recently-used list, and never evicted while a call
// holds them: a certificate erased while a call holds it stays for that call, memory-only and
// without records, until its last release.
//
// Every operation may be called from any thread: one mutex guards the maps, and look-ups hand
// out copies. A copied record shares its decoded certificate, so a certificate evicted or erased
// by another thread stays readable for as long as a caller holds its record. The calls that write
// at once (persistWith, putWritten, eraseWith, clear) make their device write without that mutex
// and then change memory under it in one step: look-ups, puts and holds never wait for a device
// write. Those calls run one at a time, so memory takes their outcomes in the order their writes
// land, and no write-behind write lands between their look at memory and their change of it.
//
// When the key database refuses a write, memory is brought in line with what it holds: a
// certificate that could not be written (or updated) is kept as memory-only and its record
// removed; a certificate whose record could not be removed is loaded back.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quern/keydb.h"
#include "quern/octstr.h"
#include "quern/short_lock.h"
#include "ssme/certificate_database.h"
#include "ssme/certificate_info.h"
#include "v2xasn/ieee1609dot2.h"

namespace kovra {

class CertificateCache {
public:
    using CertificateInfo = GetCertificateInfo::CertificateInfo;
    using CertificateInfoList = std::vector<CertificateInfo>;

    static constexpr std::uint64_t kDefaultLruCapacity = 1000;

    // Opens the key database of the path, loads every readable record and starts the
    // write-behind thread.
    explicit CertificateCache(const std::string& dbPath);
    explicit CertificateCache(std::unique_ptr<CertificateDatabse> database);
    // Stops the write-behind thread after it has written every job posted before.
    ~CertificateCache();
    CertificateCache(const CertificateCache&) = delete;
    CertificateCache& operator=(const CertificateCache&) = delete;

    // The HashedId8 of the certificate, 0 when it cannot be decoded or hashed. A certificate
    // already stored keeps its trust-anchor flag and status; put with `persist` makes a
    // memory-only one persistent.
    std::uint64_t put(const OctStr& certificateOer, bool trustAnchor, bool persist);
    // What a new record starts with (as mark would set it): the status when given, and the
    // revocation-information times.
    struct Marks {
        std::optional<GetCertificateInfo::ResultCode> status;
        std::uint32_t lastReceivedInfoTime = 0;
        std::uint32_t nextExpectedInfoTime = 0;
    };
    // put of a memory-only certificate whose octets the caller gives up: a new record takes them,
    // with `marks`, and `taken` is set. Otherwise (stored already, or not decodable) the octets
    // are left to the caller.
    std::uint64_t putTaking(OctStr&& certificateOer, const Marks& marks, bool& taken);

    // Copies of every certificate under the HashedId8 (empty when none). The HashedId3 form
    // takes the certificate put last with those 24 bits; the OER form the HashedId8 of that
    // certificate. The HashedId8 forms (here, exists and erase) take the digest alone: a
    // HashedId8 a record had under an older digest rule names nothing here (see idNamedByCaller).
    CertificateInfoList get(std::uint32_t hashedId3);
    // How many certificates get(hashedId3) gives.
    std::size_t countUnder(std::uint32_t hashedId3) const;
    CertificateInfoList get(const std::uint64_t& hashedId8);
    CertificateInfoList get(const OctStr& certificateOer);
    bool exists(const std::uint64_t& hashedId8);
    bool exists(const OctStr& certificateOer);
    // The id of the certificate with these octets, kept fresh as a look-up does; 0 when not held.
    std::uint64_t lookUp(const OctStr& certificateOer);

    // A call's hold on a certificate it works with: put as a memory-only one unless it is stored,
    // and never evicted while held. Each hold ends with release. A memory-only certificate that the
    // holds brought into the store goes with the last release, writing nothing; one that was there
    // before or has become persistent meanwhile stays. 0 as put gives it.
    std::uint64_t hold(const OctStr& certificateOer);
    void release(const OctStr& certificateOer);
    // Makes the certificates persistent (they must be in the store) in one synced write of their
    // records with `others`; raises when that write fails, with nothing of it written and the
    // certificates as they were.
    void persistWith(const std::vector<OctStr>& certificates, const KeyDB::Batch& others);

    // Stores `info` as the record of its certificate in one synced write, before memory changes: it takes
    // the place of the stored certificate with the same OER (which may be memory-only or another
    // call's) and is persistent. False when the key database refuses the write, with memory and
    // records as they were.
    bool putWritten(const CertificateInfo& info);

    // Status and revocation-information times of the stored certificate with the same OER.
    void update(const CertificateInfo& info);
    // The same for the certificate with the OER, without its record copied out: the status only
    // when one is given.
    void mark(const OctStr& certificateOer, std::optional<GetCertificateInfo::ResultCode> status,
              std::uint32_t lastReceivedInfoTime, std::uint32_t nextExpectedInfoTime);
    bool erase(const std::uint64_t& hashedId8);
    bool erase(const OctStr& certificateOer);
    // erase written by the caller: the removal of the records, then `others`, in one synced write
    // before memory changes (`others` alone when nothing is stored under the id). False, with
    // `others` written, when nothing is stored; raises when the write fails, with memory and
    // records as they were.
    bool eraseWith(const std::uint64_t& hashedId8, const KeyDB::Batch& others);
    bool eraseWith(const OctStr& certificateOer, const KeyDB::Batch& others);
    // Forgets every certificate, in memory and in the key database (pending writes dropped);
    // false when the records could not all be removed.
    bool clear();

    // The digest and verification key of the certificate put last under the HashedId8, assigned
    // into the caller's (whose room they reuse); false when none is stored.
    bool signerOf(std::uint64_t hashedId8, OctStr& digest, EccCurvePoint& key) const;
    // The certificate put last under the HashedId8 (the last of get), assigned into the caller's
    // record (whose room it reuses); false when none is stored.
    bool getLast(std::uint64_t hashedId8, CertificateInfo& into);
    // Every stored HashedId8, and 0.
    std::set<std::uint64_t> getAllHashedId8() const;
    // The first certificate with an equal verification-key indicator; 0 when none.
    std::uint64_t findHashedId8ByCert(const v2xasn::ASN1T_CertificateBase& certificate) const;
    std::uint64_t findHashedId8ByCertOer(const OctStr& certificateOer) const;
    // The HashedId8 that a caller's identifier stands for: the certificate's own, also when the
    // caller holds the one its record had under an older digest rule; otherwise the identifier
    // itself. Never for identifiers that certificates or messages carry: those name an issuance
    // by its digest alone, and a second name would stand outside revocation.
    std::uint64_t idNamedByCaller(std::uint64_t hashedId8) const;

    // Memory-only certificates now held (not the capacity).
    std::uint64_t getLruCacheSize() const;
    // Evicts the least recently used memory-only certificates beyond the new capacity. With a
    // capacity of 0 a memory-only certificate stays until the next one is put.
    void setLruCacheSize(std::uint64_t capacity);

    // The certificate's digest: the stored one, or computed without storing the certificate.
    // Empty when it cannot be decoded.
    OctStr hashCertificate(const OctStr& certificateOer);

    bool isPersistent(const std::uint64_t& hashedId8) const;
    // Waits until every job posted so far has been written.
    void flush();
    // flush, then everything written to the key database is on the device; raises when it fails.
    void sync();

private:
    struct Entry {
        CertificateInfoList infos;
        bool persistent = false;
        bool recorded = false;  // the key database may hold a record of it
        // Memory-only entries: their place in the least-recently-used list, linked through the
        // entries themselves (which stay where the map put them).
        Entry* lruNewer = nullptr;
        Entry* lruOlder = nullptr;
        std::uint64_t id = 0;
    };
    struct ThreadJob {
        enum Kind : std::uint32_t { Add = 0, Update = 1, Delete = 2 };
        Kind kind = Add;
        std::uint64_t id = 0;
        CertificateInfo info;  // Delete: only the OER (empty: the whole record)
    };
    struct CertInfoBySign {
        std::uint64_t id = 0;
        DecodedCertificate certificate;
        std::uint64_t order = 0;  // when it was indexed: the first one indexed is found
    };
    struct IdPut {
        std::uint64_t id = 0;
        std::uint64_t order = 0;  // when it was put: the last one put is found
    };

    struct Hold {
        std::uint32_t calls = 0;
        bool brought = false;  // the certificate was not in the store when the first of them came
    };

    using Entries = std::unordered_map<std::uint64_t, Entry>;

    // A call that writes at once, while it lives: the one such call (m_storeMutex), begun once no
    // write of the write-behind thread is queued or under way, and none starts until it ends.
    class StoreWrite;

    // With m_mutex held: queued writes that would bring back records of the certificate (one
    // `only`, or every one of the HashedId8) are dropped.
    void dropQueuedWrites(std::uint64_t id, const OctStr* only);
    // With m_mutex held, for a certificate just made persistent: a queued removal of its record
    // is followed by its record again.
    void rewriteAfterQueuedRemoval(std::uint64_t id, const CertificateInfo& info);

    // With m_mutex held.
    void loadAll();
    void touch(Entry& entry);
    // The entry as the most recently used memory-only one; out of that list.
    void lruLink(std::uint64_t id, Entry& entry);
    void lruUnlink(Entry& entry);
    void promote(std::uint64_t id, Entry& entry);
    void index(std::uint64_t id, const CertificateInfo& info);
    // The id of the stored certificate with the OER; 0 when none.
    std::uint64_t idOfOer(const OctStr& certificateOer) const;
    std::uint64_t idOfOer(const OctStr& certificateOer, std::size_t oerHash) const;  // hash taken by the caller
    // The id put last under the HashedId3; 0 when none.
    std::uint64_t lastUnder(std::uint32_t hashedId3) const;
    void unindex(std::uint64_t id, const CertificateInfo& info);
    void removeEntry(std::uint64_t id);
    void evictBeyond(std::uint64_t keep, std::uint64_t spare);
    bool held(const Entry& entry) const;
    // A caller's octets a new record may take (putTaking).
    struct Taking {
        OctStr& octets;
        const Marks& marks;
        bool taken = false;
    };
    // put, with a hold on the certificate when `holding`; taking the octets when `taking` is given
    // (then `certificateOer` is those octets).
    std::uint64_t putHolding(const OctStr& certificateOer, bool trustAnchor, bool persist, bool holding,
                             Taking* taking = nullptr);
    void addHold(const OctStr& certificateOer, bool brought);
    // The certificate out of memory, and out of the key database when it may have a record there.
    bool eraseLocked(const OctStr& certificateOer);
    // The entry's certificates (all, or the one with the OER `only`) out of memory; whether the
    // entry may have had a record. One that a call holds stays memory-only until its last release.
    bool forgetLocked(std::uint64_t id, const OctStr* only);
    void post(ThreadJob::Kind kind, std::uint64_t id, const CertificateInfo& info);
    std::uint64_t usePresent(std::uint64_t id, bool persist);
    void makePersistent(Entry& entry);

    void startThread();
    void ioWorker();
    void processJob(const ThreadJob& job);
    void onWriteFailed(const ThreadJob& job);
    void terminateThread();

    std::unique_ptr<CertificateDatabse> m_database;

    mutable ShortLock m_mutex;  // the maps, indexes and LRU list; each receiving thread takes it per message
    Entries m_entries;
    // One node an index entry: a new certificate's entries take no more from the heap.
    std::unordered_multimap<std::uint64_t, CertInfoBySign> m_byKey;
    std::unordered_multimap<std::uint32_t, IdPut> m_byHashedId3;
    std::uint64_t m_indexOrder = 0;
    // By the hash of the OER: the certificate's octets are kept once, in its record; a look-up
    // compares them there.
    std::unordered_multimap<std::size_t, std::uint64_t> m_byOer;
    std::unordered_map<std::uint64_t, std::uint64_t> m_formerIds;  // HashedId8 of an older digest -> now
    Entry* m_lruNewest = nullptr;
    Entry* m_lruOldest = nullptr;
    std::uint64_t m_lruSize = 0;
    std::unordered_map<OctStr, Hold> m_holds;
    std::uint64_t m_lruCapacity = kDefaultLruCapacity;

    std::mutex m_lifecycle;  // clear and destruction, one at a time
    std::mutex m_storeMutex;  // the calls that write at once, one at a time; taken before m_mutex
    std::mutex m_queueMutex;  // never held while taking m_mutex
    std::condition_variable m_queueCv;
    std::condition_variable m_idleCv;
    std::deque<ThreadJob> m_jobs;
    bool m_running = false;
    bool m_busy = false;
    bool m_storing = false;  // a StoreWrite lives: the write-behind thread takes no job
    std::thread m_worker;
};

}  // namespace kovra
