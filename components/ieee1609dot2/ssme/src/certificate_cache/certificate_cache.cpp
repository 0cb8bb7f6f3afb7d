/*
 * Keeps certificates in memory, grouped by 64-bit id and indexed by octets, low 24 id bits, former
 * id and verification key, and mirrors the persistent ones into a key database. Ordinary changes
 * alter memory under m_mutex and queue a job that one worker thread writes later; the calls built
 * on StoreWrite pause that worker and write to the database themselves before memory follows.
 * Entries that are not persistent form a least-recently-used list with a capacity, and holds keep
 * them from eviction. Locks nest in the order m_lifecycle, m_storeMutex, m_mutex, m_queueMutex. A
 * failed queued write is reconciled by changing memory to match the database.
 */
#include "ssme/certificate_cache.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "quern/logger.h"
#include "ssme/cache_utils.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

namespace {

// Gives the key of the HashedId3 index: 0x1122334455667788 yields 0x667788, so different ids can
// share one key.
std::uint32_t low24(std::uint64_t id)
{
    return static_cast<std::uint32_t>(id & 0xFFFFFFu);
}

// Throws std::logic_error for a record without a decoded certificate; index calls it before
// touching a map, so such a record leaves the indexes unchanged.
const v2xasn::ASN1T_VerificationKeyIndicator& keyIndicatorOf(const DecodedCertificate& certificate)
{
    if (!certificate)
        throw std::logic_error("Holding data is null!");
    return certificate->toBeSigned.verifyKeyIndicator;
}

}  // namespace

// Scope of a direct database write. It lets the queued jobs finish, then keeps the worker from
// starting another until it ends; jobs posted meanwhile pile up in the queue, where the writing
// call can still drop them. Create it before taking m_mutex, because a job that fails needs
// m_mutex to finish.
class CertificateCache::StoreWrite {
public:
    explicit StoreWrite(CertificateCache& cache) : m_cache(cache), m_order(cache.m_storeMutex)
    {
        std::unique_lock<std::mutex> queue(cache.m_queueMutex);
        // The wait also ends when the worker is stopped, since nobody would drain the queue then.
        cache.m_idleCv.wait(queue, [&] { return (cache.m_jobs.empty() && !cache.m_busy) || !cache.m_running; });
        cache.m_storing = true;
    }
    ~StoreWrite()
    {
        {
            std::lock_guard<std::mutex> queue(m_cache.m_queueMutex);
            // Cleared while m_order still holds m_storeMutex (members go after this body), so it
            // cannot wipe the flag of the next writer.
            m_cache.m_storing = false;
        }
        m_cache.m_queueCv.notify_all();
    }
    StoreWrite(const StoreWrite&) = delete;
    StoreWrite& operator=(const StoreWrite&) = delete;

private:
    CertificateCache& m_cache;
    std::lock_guard<std::mutex> m_order;
};

CertificateCache::CertificateCache(const std::string& dbPath)
    : CertificateCache(std::make_unique<CertificateDatabse>(dbPath))
{
}

// Loading comes before the worker starts and posts no jobs, so what was just read is not written
// again.
CertificateCache::CertificateCache(std::unique_ptr<CertificateDatabse> database) : m_database(std::move(database))
{
    {
        std::lock_guard<ShortLock> lock(m_mutex);
        loadAll();
    }
    startThread();
}

CertificateCache::~CertificateCache()
{
    // Keeps the shutdown apart from clear, which stops and restarts the same thread under this
    // mutex.
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    terminateThread();
}

// ---- store (m_mutex held) -----------------------------------------------------------------------

void CertificateCache::loadAll()
{
    for (auto& [id, infos] : m_database->loadAll()) {
        auto& entry = m_entries[id];
        // persistent means the entry belongs in the database and stays out of the eviction list;
        // recorded means the database may hold a record, so that an erase has to delete it. The
        // two part ways when a write or a removal fails.
        entry.persistent = true;
        entry.recorded = true;
        for (auto& info : infos) {
            // Each certificate may stand in memory once only, whatever id it is stored under; the
            // first one loaded stays.
            if (idOfOer(info.certificate) != 0) {
                KOVRA_LOG_WARN("Skipping a certificate stored twice: {}", info.certificate);
                continue;
            }
            index(id, info);
            entry.infos.push_back(std::move(info));
        }
        // Happens when every certificate of the record was a duplicate; an empty entry would make
        // the id look present.
        if (entry.infos.empty())
            m_entries.erase(id);
    }
}

// Puts an entry at the newest end of the list. The list runs through pointers inside the entries,
// so link an entry only once it sits in m_entries, and never one that is already linked.
void CertificateCache::lruLink(std::uint64_t id, Entry& entry)
{
    entry.id = id;
    entry.lruNewer = nullptr;
    entry.lruOlder = m_lruNewest;
    if (m_lruNewest != nullptr)
        m_lruNewest->lruNewer = &entry;
    else
        m_lruOldest = &entry;
    m_lruNewest = &entry;
    ++m_lruSize;
}

// Where a neighbour is missing, the list's own end takes its place: with A newest and B oldest,
// unlinking A makes m_lruNewest B and B's lruNewer null. The entry must be linked, or m_lruSize
// goes wrong.
void CertificateCache::lruUnlink(Entry& entry)
{
    (entry.lruNewer != nullptr ? entry.lruNewer->lruOlder : m_lruNewest) = entry.lruOlder;
    (entry.lruOlder != nullptr ? entry.lruOlder->lruNewer : m_lruOldest) = entry.lruNewer;
    entry.lruNewer = nullptr;
    entry.lruOlder = nullptr;
    --m_lruSize;
}

void CertificateCache::touch(Entry& entry)
{
    // Persistent entries are not in the list, and the newest one is already where it would go.
    if (!entry.persistent && m_lruNewest != &entry) {
        lruUnlink(entry);
        lruLink(entry.id, entry);
    }
}

// Changes the flags and leaves the list, but queues no write: the caller has written the record or
// posts it itself. The test of the flag keeps an entry from being unlinked twice.
void CertificateCache::makePersistent(Entry& entry)
{
    if (!entry.persistent)
        lruUnlink(entry);
    entry.persistent = true;
    entry.recorded = true;
}

void CertificateCache::promote(std::uint64_t id, Entry& entry)
{
    if (entry.persistent)
        return;
    makePersistent(entry);
    // Memory-only certificates were never queued, so all that the entry has at this moment are
    // posted. One added afterwards has to be posted by the caller: with two present and a third
    // being put, two jobs start here and putHolding adds the third.
    for (const auto& info : entry.infos)
        post(ThreadJob::Add, id, info);
}

// Enters one certificate in every index. Call it before the record is moved into the entry, as it
// reads the octets, the former id and the decoded certificate.
void CertificateCache::index(std::uint64_t id, const CertificateInfo& info)
{
    const auto& indicator = keyIndicatorOf(info.decodedCertificate);
    m_byOer.emplace(std::hash<OctStr>{}(info.certificate), id);
    if (info.formerId != 0)
        m_formerIds[info.formerId] = id;
    // An id appears once under its 24 bits however many certificates it has; taking the old
    // element out and adding it anew gives it the latest order, which lastUnder goes by.
    const auto [first, last] = m_byHashedId3.equal_range(low24(id));
    const auto same = std::find_if(first, last, [&](const auto& put) { return put.second.id == id; });
    if (same != last)
        m_byHashedId3.erase(same);
    m_byHashedId3.emplace(low24(id), IdPut{id, ++m_indexOrder});
    m_byKey.emplace(cache_utils::hashVerificationKeyIndicator(indicator),
                    CertInfoBySign{id, info.decodedCertificate, ++m_indexOrder});
}

std::uint64_t CertificateCache::idOfOer(const OctStr& certificateOer) const
{
    return idOfOer(certificateOer, std::hash<OctStr>{}(certificateOer));
}

// Takes a hash computed beforehand, so that callers can do the hashing outside the lock. Equal
// hashes are told apart by comparing the octets themselves. The answer 0 means unknown, which is
// why putHolding refuses a certificate whose id is 0.
std::uint64_t CertificateCache::idOfOer(const OctStr& certificateOer, std::size_t oerHash) const
{
    const auto [first, last] = m_byOer.equal_range(oerHash);
    for (auto it = first; it != last; ++it) {
        const auto entry = m_entries.find(it->second);
        if (entry != m_entries.end() &&
            std::any_of(entry->second.infos.begin(), entry->second.infos.end(),
                        [&](const CertificateInfo& info) { return info.certificate == certificateOer; }))
            return it->second;
    }
    return 0;
}

// Of several ids with the same 24 bits the one indexed last wins: with orders 4 and 9 the answer
// is the id with 9. An empty range gives 0.
std::uint64_t CertificateCache::lastUnder(std::uint32_t hashedId3) const
{
    const auto [first, last] = m_byHashedId3.equal_range(hashedId3);
    const auto latest = std::max_element(
        first, last, [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    return latest == last ? 0 : latest->second.id;
}

// Undoes index for one certificate except for the HashedId3 element, which belongs to the id as a
// whole and is taken out by removeEntry.
void CertificateCache::unindex(std::uint64_t id, const CertificateInfo& info)
{
    const auto [oerFirst, oerLast] = m_byOer.equal_range(std::hash<OctStr>{}(info.certificate));
    // Two certificates of one id with equal hashes leave identical elements here, so it does not
    // matter which of them goes.
    const auto oer = std::find_if(oerFirst, oerLast, [&](const auto& named) { return named.second == id; });
    if (oer != oerLast)
        m_byOer.erase(oer);
    const auto former = m_formerIds.find(info.formerId);
    // A later certificate may have claimed the same former id for another entry; that mapping has
    // to stay.
    if (former != m_formerIds.end() && former->second == id)
        m_formerIds.erase(former);
    if (!info.decodedCertificate)
        return;
    const auto hash = cache_utils::hashVerificationKeyIndicator(keyIndicatorOf(info.decodedCertificate));
    const auto [first, last] = m_byKey.equal_range(hash);
    const auto it = std::find_if(first, last, [&](const auto& p) {
        // The id alone is not enough, because an entry can hold several certificates under the
        // same key hash.
        return p.second.id == id && p.second.certificate == info.decodedCertificate;
    });
    if (it != last)
        m_byKey.erase(it);
}

// Takes an entry out of memory only; its database record and any holds are left to the caller. An
// unknown id is ignored.
void CertificateCache::removeEntry(std::uint64_t id)
{
    const auto it = m_entries.find(id);
    if (it == m_entries.end())
        return;
    for (const auto& info : it->second.infos)
        unindex(id, info);
    // Another certificate with the same 24 bits keeps its place in the HashedId3 index.
    const auto [first, last] = m_byHashedId3.equal_range(low24(id));
    const auto put = std::find_if(first, last, [&](const auto& p) { return p.second.id == id; });
    if (put != last)
        m_byHashedId3.erase(put);
    // Must come before the erase, or the neighbours in the list would point at a destroyed entry.
    if (!it->second.persistent)
        lruUnlink(it->second);
    m_entries.erase(it);
}

// One held certificate protects its whole entry, since eviction removes entries and not single
// certificates.
bool CertificateCache::held(const Entry& entry) const
{
    if (m_holds.empty())
        return false;
    return std::any_of(entry.infos.begin(), entry.infos.end(),
                       [&](const CertificateInfo& info) { return m_holds.count(info.certificate) != 0; });
}

// Evicts least recently used memory-only entries until at most `keep` remain; `spare` and held
// entries are never evicted.
void CertificateCache::evictBeyond(std::uint64_t keep, std::uint64_t spare)
{
    Entry* victim = m_lruOldest;
    while (m_lruSize > keep && victim != nullptr) {
        // Read before removeEntry destroys the victim. Skipped entries stay in the list, so more
        // than `keep` can remain when many are held.
        Entry* newer = victim->lruNewer;
        if (victim->id != spare && !held(*victim))
            removeEntry(victim->id);
        victim = newer;
    }
}

// Only the first hold decides `brought`. If one call brings a certificate in and a second one
// holds it too, the count is 2 and `brought` stays true, so the last release still drops it,
// whichever call that is.
void CertificateCache::addHold(const OctStr& certificateOer, bool brought)
{
    Hold& hold = m_holds[certificateOer];
    if (hold.calls++ == 0)
        hold.brought = brought;
}

// Callers hold m_mutex, so jobs enter the queue in the order in which memory changed. Each write
// job carries a copy of the record as it is now, and later changes need a job of their own.
void CertificateCache::post(ThreadJob::Kind kind, std::uint64_t id, const CertificateInfo& info)
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        ThreadJob job;
        job.kind = kind;
        job.id = id;
        // A removal needs only the octets; empty octets stand for everything under the id.
        if (kind == ThreadJob::Delete)
            job.info.certificate = info.certificate;
        else
            job.info = info;
        m_jobs.push_back(std::move(job));
    }
    m_queueCv.notify_one();
}

// The id must be in m_entries, otherwise at() throws. A certificate already known is not rebuilt:
// it is made persistent or counted as used.
std::uint64_t CertificateCache::usePresent(std::uint64_t id, bool persist)
{
    auto& entry = m_entries.at(id);
    if (persist)
        promote(id, entry);
    else
        touch(entry);
    return id;
}

// ---- operations -----------------------------------------------------------------------------------

std::uint64_t CertificateCache::put(const OctStr& certificateOer, bool trustAnchor, bool persist)
{
    return putHolding(certificateOer, trustAnchor, persist, false);
}

// Tells the caller through `taken` whether the octets now belong to a new record. A certificate
// that is already known or is refused does not take them.
std::uint64_t CertificateCache::putTaking(OctStr&& certificateOer, const Marks& marks, bool& taken)
{
    Taking taking{certificateOer, marks};
    const std::uint64_t id = putHolding(certificateOer, false, false, false, &taking);
    taken = taking.taken;
    return id;
}

std::uint64_t CertificateCache::hold(const OctStr& certificateOer)
{
    return putHolding(certificateOer, false, false, true);
}

// Shared path of put, putTaking and hold. It looks under the lock, builds the record without it,
// then locks and looks again before inserting. For a certificate already known, trustAnchor and
// the marks have no effect. Returns the id, or 0 when the certificate is refused.
std::uint64_t CertificateCache::putHolding(const OctStr& certificateOer, bool trustAnchor, bool persist, bool holding,
                                          Taking* taking)
{
    KOVRA_LOG_ENTRY();
    {
        std::lock_guard<ShortLock> lock(m_mutex);
        const std::uint64_t known = idOfOer(certificateOer);
        if (known != 0) {
            if (holding)
                addHold(certificateOer, false);
            return usePresent(known, persist);
        }
    }
    // Decoding and hashing need no lock: the new record is nobody else's yet.
    CertificateInfo info;
    try {
        info = taking != nullptr ? GetCertificateInfo::buildCertificateInfo(std::move(taking->octets), trustAnchor)
                                 : GetCertificateInfo::buildCertificateInfo(certificateOer, trustAnchor);
        if (info.id == 0)
            throw std::invalid_argument("HashedId8 0 names no certificate.");
        // The key of such a certificate is computed from the issuer's latest record. Without a
        // usable issuer in the store, the certificate is still stored and its key left as built.
        // get locks m_mutex itself, so this has to stay ahead of the lock below.
        if (GetCertificateInfo::needsImplicitKey(info)) {
            CertificateInfoList issuer = get(info.issuerId);
            if (!issuer.empty() && !issuer.back().verificationPublicKey.point.empty())
                info.verificationPublicKey = GetCertificateInfo::reconstructImplicitKey(info, issuer.back());
        }
    } catch (const std::exception& e) {
        if (taking != nullptr && !info.certificate.empty())
            taking->octets = std::move(info.certificate);  // taken, then refused: given back
        KOVRA_LOG_ERROR("Failed to put certificate into CertificateCache. cert({}) Error {}", certificateOer, e.what());
        return 0;
    }

    // The record's own octets from here on: the caller's may have been taken.
    const OctStr& oer = info.certificate;
    std::lock_guard<ShortLock> lock(m_mutex);
    const std::uint64_t known = idOfOer(oer);
    if (known != 0) {  // put by another thread meanwhile
        // `oer` refers to info.certificate, so the hold is recorded before the octets move away.
        // The other thread's put stored the certificate, hence `brought` is false here.
        if (holding)
            addHold(oer, false);
        if (taking != nullptr)
            taking->octets = std::move(info.certificate);
        return usePresent(known, persist);
    }
    if (holding)
        addHold(oer, true);
    // Marks are set before the record becomes visible, so no look-up sees it without them. An
    // absent status keeps the one from decoding.
    if (taking != nullptr) {
        if (taking->marks.status)
            info.status = *taking->marks.status;
        info.lastReceivedInfoTime = taking->marks.lastReceivedInfoTime;
        info.nextExpectedInfoTime = taking->marks.nextExpectedInfoTime;
        taking->taken = true;
    }
    // Copied because info is moved into the entry below and the id is needed after that.
    const std::uint64_t id = info.id;
    auto present = m_entries.find(id);
    if (present == m_entries.end()) {
        // Makes room for the newcomer first: with capacity 3 and three entries, one is evicted and
        // the new one makes three again. With capacity 0 the others go and the new entry still
        // enters, to be evicted by the next put of a new memory-only id unless it is held.
        if (!persist)
            evictBeyond(m_lruCapacity == 0 ? 0 : m_lruCapacity - 1, 0);
        present = m_entries.emplace(id, Entry{}).first;
        present->second.persistent = persist;
        present->second.recorded = persist;
        // Linked only now, when the entry has its final address in the map.
        if (!persist)
            lruLink(id, present->second);
    } else if (persist) {
        promote(id, present->second);
    } else {
        touch(present->second);
    }
    index(id, info);
    present->second.infos.push_back(std::move(info));
    // Depends on the entry and not on `persist`: a certificate put as memory-only under an id that
    // is already persistent is written as well.
    if (present->second.persistent)
        post(ThreadJob::Add, id, present->second.infos.back());
    return id;
}

// Unlike the look-ups by id or octets, this one does not count as a use and leaves the eviction
// order alone.
CertificateCache::CertificateInfoList CertificateCache::get(std::uint32_t hashedId3)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const std::uint64_t id = lastUnder(hashedId3);
    const auto entry = m_entries.find(id);
    return id == 0 || entry == m_entries.end() ? CertificateInfoList{} : entry->second.infos;
}

// Answers as the HashedId3 look-up would, without copying the records.
std::size_t CertificateCache::countUnder(std::uint32_t hashedId3) const
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const std::uint64_t id = lastUnder(hashedId3);
    const auto entry = m_entries.find(id);
    return id == 0 || entry == m_entries.end() ? 0 : entry->second.infos.size();
}

// Returns copies, so the caller needs no lock afterwards. Reading counts as a use and moves a
// memory-only entry to the newest end.
CertificateCache::CertificateInfoList CertificateCache::get(const std::uint64_t& hashedId8)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto entry = m_entries.find(hashedId8);
    if (hashedId8 == 0 || entry == m_entries.end())
        return {};
    touch(entry->second);
    return entry->second.infos;
}

CertificateCache::CertificateInfoList CertificateCache::get(const OctStr& certificateOer)
{
    const std::size_t oerHash = std::hash<OctStr>{}(certificateOer);  // before the lock: every message asks
    std::lock_guard<ShortLock> lock(m_mutex);
    const std::uint64_t known = idOfOer(certificateOer, oerHash);
    if (known == 0)
        return {};
    auto& entry = m_entries.at(known);
    touch(entry);
    return entry.infos;
}

bool CertificateCache::exists(const std::uint64_t& hashedId8)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto entry = m_entries.find(hashedId8);
    if (hashedId8 == 0 || entry == m_entries.end())
        return false;
    touch(entry->second);
    return true;
}

bool CertificateCache::exists(const OctStr& certificateOer)
{
    return lookUp(certificateOer) != 0;
}

std::uint64_t CertificateCache::lookUp(const OctStr& certificateOer)
{
    const std::size_t oerHash = std::hash<OctStr>{}(certificateOer);  // before the lock: every message asks
    std::lock_guard<ShortLock> lock(m_mutex);
    const std::uint64_t known = idOfOer(certificateOer, oerHash);
    if (known != 0)
        touch(m_entries.at(known));
    return known;
}

// Finds the one record with these octets and changes it in place; an unknown certificate is
// ignored, and an empty status leaves the stored one.
void CertificateCache::mark(const OctStr& certificateOer, std::optional<GetCertificateInfo::ResultCode> status,
                            std::uint32_t lastReceivedInfoTime, std::uint32_t nextExpectedInfoTime)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const std::uint64_t known = idOfOer(certificateOer);
    if (known == 0)
        return;
    auto& entry = m_entries.at(known);
    for (auto& stored : entry.infos) {
        if (stored.certificate != certificateOer)
            continue;
        if (status)
            stored.status = *status;
        stored.lastReceivedInfoTime = lastReceivedInfoTime;
        stored.nextExpectedInfoTime = nextExpectedInfoTime;
        // A persistent record is queued in full so the database follows memory; a memory-only one
        // has nothing to write and only counts as used.
        if (entry.persistent)
            post(ThreadJob::Update, known, stored);
        else
            touch(entry);
        return;
    }
}

// Copies just the status and the two times. Id and octets must both match, so a stale copy held by
// a caller cannot alter the key or other fields, nor bring back an erased certificate.
void CertificateCache::update(const CertificateInfo& info)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto entry = m_entries.find(info.id);
    if (info.id == 0 || entry == m_entries.end())
        return;
    auto& infos = entry->second.infos;
    const auto stored = std::find_if(infos.begin(), infos.end(),
                                     [&](const CertificateInfo& i) { return i.certificate == info.certificate; });
    if (stored == infos.end()) {
        KOVRA_LOG_DEBUG("update: no stored certificate {} under {}", info.certificate,
                        v2x_base::convertIntToHashedId8(info.id));
        return;
    }
    stored->status = info.status;
    stored->lastReceivedInfoTime = info.lastReceivedInfoTime;
    stored->nextExpectedInfoTime = info.nextExpectedInfoTime;
    if (entry->second.persistent)
        post(ThreadJob::Update, info.id, *stored);  // the record holds what memory holds
    else
        touch(entry->second);
}

bool CertificateCache::erase(const std::uint64_t& hashedId8)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto entry = m_entries.find(hashedId8);
    if (hashedId8 == 0 || entry == m_entries.end())
        return false;
    // A copy, because forgetLocked may destroy the entry the iterator points to.
    const std::uint64_t id = entry->first;
    // The job's empty octets make it a removal of the whole record, posted only where the database
    // may have one.
    if (forgetLocked(id, nullptr))
        post(ThreadJob::Delete, id, CertificateInfo{});
    return true;
}

bool CertificateCache::erase(const OctStr& certificateOer)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    return eraseLocked(certificateOer);
}

// For callers that hold m_mutex already. The job names the octets, so that other certificates
// under the same id keep their records.
bool CertificateCache::eraseLocked(const OctStr& certificateOer)
{
    const std::uint64_t known = idOfOer(certificateOer);
    if (known == 0)
        return false;
    const std::uint64_t id = known;
    CertificateInfo removed;
    removed.certificate = certificateOer;
    if (forgetLocked(id, &certificateOer))
        post(ThreadJob::Delete, id, removed);
    return true;
}

// Removes one certificate, or all of the id when `only` is null, from memory, and answers whether
// the database may hold a record so that the caller can delete it. The id must be present.
bool CertificateCache::forgetLocked(std::uint64_t id, const OctStr* only)
{
    auto& entry = m_entries.at(id);
    auto& infos = entry.infos;
    // Read first, because the entry may be destroyed or its flags reset before the answer is
    // given.
    const bool recorded = entry.recorded;
    const auto goes = [&](const CertificateInfo& i) { return only == nullptr || i.certificate == *only; };
    const auto isHeld = [&](const CertificateInfo& i) { return m_holds.count(i.certificate) != 0; };
    // Example: an entry has A and B. With `only` naming A, B stays, so A alone goes and the entry
    // keeps its flags. With `only` null and A held, nothing else stays: B goes, and A remains as a
    // memory-only certificate.
    const bool othersStay = !std::all_of(infos.begin(), infos.end(), goes);
    if (!othersStay && !std::any_of(infos.begin(), infos.end(), isHeld)) {
        removeEntry(id);
        return recorded;
    }
    // A call holding a certificate works with it as it brought it: it stays, memory-only, until the
    // last hold ends (another certificate of the record keeps the entry as it is).
    for (auto it = infos.begin(); it != infos.end();) {
        if (!goes(*it) || (!othersStay && isHeld(*it))) {
            // From now on the certificate lives only for its holds, so the last release has to
            // drop it as if the holding call had brought it in.
            if (!othersStay)
                m_holds.at(it->certificate).brought = true;
            ++it;
            continue;
        }
        unindex(id, *it);
        it = infos.erase(it);
    }
    if (!othersStay) {
        // The entry turns memory-only and has to join the eviction list, where its hold protects
        // it.
        if (entry.persistent) {
            entry.persistent = false;
            lruLink(id, entry);
        }
        entry.recorded = false;
    }
    return recorded;
}

// Writes `others` together with the removal, also when the certificate is unknown. The database
// goes first: if delWith throws, memory has not changed. The answer tells whether the id was
// present at the start.
bool CertificateCache::eraseWith(const std::uint64_t& hashedId8, const KeyDB::Batch& others)
{
    // No queued write of the certificate can come after the removal and bring it back.
    const StoreWrite writing(*this);
    bool present = false;
    bool recorded = false;
    {
        std::lock_guard<ShortLock> lock(m_mutex);
        const auto entry = m_entries.find(hashedId8);
        present = hashedId8 != 0 && entry != m_entries.end();
        recorded = present && entry->second.recorded;
    }
    // Look-ups go on while the device writes, and find the certificate until memory changes.
    m_database->delWith(hashedId8, {}, recorded, others);
    if (!present)
        return false;
    std::lock_guard<ShortLock> lock(m_mutex);
    // Changes made while the device was writing may have queued writes that would recreate the
    // record just removed.
    dropQueuedWrites(hashedId8, nullptr);
    // The lock was released during the write, so another call may have erased the entry already,
    // and forgetLocked throws on a missing id.
    if (m_entries.count(hashedId8) != 0)
        forgetLocked(hashedId8, nullptr);
    return true;
}

bool CertificateCache::eraseWith(const OctStr& certificateOer, const KeyDB::Batch& others)
{
    const StoreWrite writing(*this);
    std::uint64_t id = 0;
    bool recorded = false;
    {
        std::lock_guard<ShortLock> lock(m_mutex);
        const std::uint64_t known = idOfOer(certificateOer);
        if (known != 0) {
            id = known;
            recorded = m_entries.at(id).recorded;
        }
    }
    // `others` must be written even if there is no certificate to remove.
    if (id == 0) {
        m_database->delWith(0, {}, false, others);
        return false;
    }
    m_database->delWith(id, certificateOer, recorded, others);
    std::lock_guard<ShortLock> lock(m_mutex);
    dropQueuedWrites(id, &certificateOer);
    const std::uint64_t known = idOfOer(certificateOer);
    // Looked up afresh, since the certificate may have been erased while the device was writing.
    if (known != 0 && known == id)
        forgetLocked(id, &certificateOer);
    return true;
}

// Takes back writes not yet started, for one certificate or for the whole id. Removals stay
// queued. It relies on StoreWrite: a job the worker had already taken out could not be dropped
// here.
void CertificateCache::dropQueuedWrites(std::uint64_t id, const OctStr* only)
{
    std::lock_guard<std::mutex> queue(m_queueMutex);
    m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(),
                                [&](const ThreadJob& j) {
                                    return j.id == id && j.kind != ThreadJob::Delete &&
                                           (only == nullptr || j.info.certificate == *only);
                                }),
                 m_jobs.end());
}

// A removal queued during a direct write runs after it and would delete the new record. The queue
// is worked through in order, so an Add behind that removal restores the record: Delete becomes
// Delete, Add.
void CertificateCache::rewriteAfterQueuedRemoval(std::uint64_t id, const CertificateInfo& info)
{
    bool removal = false;
    {
        std::lock_guard<std::mutex> queue(m_queueMutex);
        removal = std::any_of(m_jobs.begin(), m_jobs.end(), [&](const ThreadJob& j) {
            return j.id == id && j.kind == ThreadJob::Delete &&
                   (j.info.certificate.empty() || j.info.certificate == info.certificate);
        });
    }
    if (removal)
        post(ThreadJob::Add, id, info);
}

// Ends one hold. With two holds the first release leaves a count of 1 and stops; the second goes
// on and drops the certificate if the holds brought it in and it has not become persistent. A
// release without a hold does nothing.
void CertificateCache::release(const OctStr& certificateOer)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto hold = m_holds.find(certificateOer);
    if (hold == m_holds.end() || --hold->second.calls > 0)
        return;
    const bool brought = hold->second.brought;
    // Must precede eraseLocked, which would otherwise see the certificate as held and keep it.
    m_holds.erase(hold);
    const std::uint64_t known = idOfOer(certificateOer);
    if (!brought || known == 0 || m_entries.at(known).persistent)
        return;
    eraseLocked(certificateOer);
}

// Copies the records under the lock, writes them without it, then adjusts memory to whatever
// happened in between. An unknown certificate throws before anything is written, and a failed
// write throws before memory changes.
void CertificateCache::persistWith(const std::vector<OctStr>& certificates, const KeyDB::Batch& others)
{
    // A write of these certificates still queued is made (or failed) first.
    const StoreWrite writing(*this);
    CertificateInfoList staged;
    {
        std::lock_guard<ShortLock> lock(m_mutex);
        for (const OctStr& certificate : certificates) {
            const std::uint64_t known = idOfOer(certificate);
            if (known == 0)
                throw std::invalid_argument("A certificate to be kept is not in the store.");
            const Entry& entry = m_entries.at(known);
            // StoreWrite has waited for the earlier queued writes, and one that failed has turned
            // its entry memory-only again, so that certificate is staged here instead of skipped.
            if (entry.persistent)
                continue;
            for (const auto& info : entry.infos)
                if (info.certificate == certificate)
                    staged.push_back(info);
        }
    }
    m_database->putWith(staged, others);
    std::lock_guard<ShortLock> lock(m_mutex);
    for (const CertificateInfo& info : staged) {
        const std::uint64_t known = idOfOer(info.certificate);
        if (known == 0) {
            // Erased while it was written: its record goes as well.
            post(ThreadJob::Delete, info.id, info);
            continue;
        }
        Entry& entry = m_entries.at(known);
        makePersistent(entry);
        for (const auto& now : entry.infos) {
            if (now.certificate != info.certificate)
                continue;
            // Changes to a memory-only record queue nothing, so one made during the write is
            // missing from the database and is posted now. That Update writes the full record
            // behind any queued removal, so the other branch is not needed as well.
            if (now.status != info.status || now.lastReceivedInfoTime != info.lastReceivedInfoTime ||
                now.nextExpectedInfoTime != info.nextExpectedInfoTime)
                post(ThreadJob::Update, known, now);
            else
                rewriteAfterQueuedRemoval(known, now);
        }
    }
}

// Stores a record, replacing one with the same id and octets, and returns once the database has
// accepted it. On failure it answers false and memory keeps the old record.
bool CertificateCache::putWritten(const CertificateInfo& info)
{
    // No queued write of the certificate can overtake this one and bring back what it replaces.
    const StoreWrite writing(*this);
    // A copy, because the former id may have to be carried over from the record being replaced.
    CertificateInfo record = info;
    const auto sameOer = [&](const CertificateInfo& i) { return i.certificate == info.certificate; };
    {
        std::lock_guard<ShortLock> lock(m_mutex);
        const auto present = m_entries.find(info.id);
        if (present != m_entries.end()) {
            const auto& infos = present->second.infos;
            const auto old = std::find_if(infos.begin(), infos.end(), sameOer);
            // A caller may still name it by the digest its record had before.
            if (old != infos.end() && record.formerId == 0)
                record.formerId = old->formerId;
        }
    }
    if (!m_database->put(record, true))
        return false;
    std::lock_guard<ShortLock> lock(m_mutex);
    // A change of the certificate it replaces, queued meanwhile, would overwrite its record.
    dropQueuedWrites(record.id, &record.certificate);
    const auto present = m_entries.find(record.id);
    if (present == m_entries.end()) {
        Entry entry;
        entry.persistent = true;
        entry.recorded = true;
        m_entries.emplace(record.id, std::move(entry));
    } else {
        auto& infos = present->second.infos;
        const auto old = std::find_if(infos.begin(), infos.end(), sameOer);
        if (old != infos.end()) {
            // Before the erase, since unindex needs the old record's fields to find its elements.
            unindex(record.id, *old);
            infos.erase(old);
        }
        // Runs while the replaced record is out and the new one not yet in, so only the other
        // certificates of a memory-only entry are queued; this one is already written.
        promote(record.id, present->second);
    }
    rewriteAfterQueuedRemoval(record.id, record);
    index(record.id, record);
    // Goes last, because the lines above still read the record. At the back of the list it is the
    // one that signerOf and getLast return.
    m_entries.at(record.id).infos.push_back(std::move(record));
    return true;
}

// Stops the worker, discards its queue, empties the database and memory, and starts the worker
// again. Memory is emptied whatever the database answers, and that answer is returned. m_holds is
// kept, so calls still under way can end their holds.
bool CertificateCache::clear()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_jobs.clear();
        m_running = false;
    }
    m_queueCv.notify_all();
    // Wakes flush and StoreWrite, which would otherwise wait for jobs that were just discarded.
    m_idleCv.notify_all();
    if (m_worker.joinable())
        m_worker.join();

    bool removed = false;
    {
        // No call writing at once is under way; look-ups go on while the records are removed.
        std::lock_guard<std::mutex> storing(m_storeMutex);
        removed = m_database->clear();
        std::lock_guard<ShortLock> lock(m_mutex);
        {
            std::lock_guard<std::mutex> queue(m_queueMutex);
            m_jobs.clear();  // posted while the thread was stopping or the records went
        }
        m_entries.clear();
        m_byKey.clear();
        m_byHashedId3.clear();
        m_byOer.clear();
        m_formerIds.clear();
        // The list ran through the entries just destroyed, so both ends and the count must be
        // reset with them.
        m_lruNewest = nullptr;
        m_lruOldest = nullptr;
        m_lruSize = 0;
    }
    startThread();
    return removed;
}

// Copies only the digest and key of the id's latest certificate, not the whole record, and does
// not count as a use. On false the outputs are untouched.
bool CertificateCache::signerOf(std::uint64_t hashedId8, OctStr& digest, EccCurvePoint& key) const
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto entry = m_entries.find(hashedId8);
    if (hashedId8 == 0 || entry == m_entries.end() || entry->second.infos.empty())
        return false;
    const CertificateInfo& signer = entry->second.infos.back();
    digest = signer.hashedCertificate;
    key.curve = signer.verificationPublicKey.curve;
    key.form = signer.verificationPublicKey.form;
    key.point = signer.verificationPublicKey.point;
    return true;
}

// Gives one record instead of the list and counts as a use; `into` is unchanged when the answer is
// false.
bool CertificateCache::getLast(std::uint64_t hashedId8, CertificateInfo& into)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto entry = m_entries.find(hashedId8);
    if (hashedId8 == 0 || entry == m_entries.end() || entry->second.infos.empty())
        return false;
    touch(entry->second);
    into = entry->second.infos.back();
    return true;
}

std::set<std::uint64_t> CertificateCache::getAllHashedId8() const
{
    std::lock_guard<ShortLock> lock(m_mutex);
    // The set contains 0 even when the store is empty, so callers must not take 0 for a stored
    // certificate.
    std::set<std::uint64_t> ids{0};
    for (const auto& [id, entry] : m_entries)
        ids.insert(id);
    return ids;
}

// Searches by verification key: the hash narrows the candidates and a full comparison decides. Of
// several matches the one indexed first wins, so orders 3 and 7 give the id with 3, the opposite
// of lastUnder.
std::uint64_t CertificateCache::findHashedId8ByCert(const v2xasn::ASN1T_CertificateBase& certificate) const
{
    const auto& indicator = certificate.toBeSigned.verifyKeyIndicator;
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto [first, last] = m_byKey.equal_range(cache_utils::hashVerificationKeyIndicator(indicator));
    const CertInfoBySign* found = nullptr;
    for (auto it = first; it != last; ++it) {
        const CertInfoBySign& pair = it->second;
        if (pair.certificate &&
            cache_utils::compareVerificationKeyIndicator(pair.certificate->toBeSigned.verifyKeyIndicator, indicator) &&
            (found == nullptr || pair.order < found->order))
            found = &pair;
    }
    return found == nullptr ? 0 : found->id;
}

// Translates an id a caller may still know from before a record changed. If 5 is the former id of
// 9, then 5 gives 9, while 9 and an unknown 7 come back as they are. A current id takes precedence
// over a former one.
std::uint64_t CertificateCache::idNamedByCaller(std::uint64_t hashedId8) const
{
    std::lock_guard<ShortLock> lock(m_mutex);
    if (hashedId8 == 0 || m_entries.count(hashedId8) != 0)
        return hashedId8;
    const auto former = m_formerIds.find(hashedId8);
    return former == m_formerIds.end() ? hashedId8 : former->second;
}

// The same answer as lookUp, but without counting as a use.
std::uint64_t CertificateCache::findHashedId8ByCertOer(const OctStr& certificateOer) const
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const std::uint64_t known = idOfOer(certificateOer);
    return known;
}

std::uint64_t CertificateCache::getLruCacheSize() const
{
    std::lock_guard<ShortLock> lock(m_mutex);
    return m_lruSize;
}

// A smaller capacity takes effect at once, though held entries stay even above it.
void CertificateCache::setLruCacheSize(std::uint64_t capacity)
{
    std::lock_guard<ShortLock> lock(m_mutex);
    m_lruCapacity = capacity;
    evictBeyond(capacity, 0);
}

// Uses the digest of the stored record if there is one, otherwise decodes the octets outside the
// lock without storing anything. Octets that cannot be decoded give an empty result.
OctStr CertificateCache::hashCertificate(const OctStr& certificateOer)
{
    {
        std::lock_guard<ShortLock> lock(m_mutex);
        const std::uint64_t known = idOfOer(certificateOer);
        if (known != 0)
            for (const auto& info : m_entries.at(known).infos)
                if (info.certificate == certificateOer)
                    return info.hashedCertificate;
    }
    try {
        return GetCertificateInfo::buildCertificateInfo(certificateOer, false).hashedCertificate;
    } catch (const std::exception& e) {
        KOVRA_LOG_DEBUG("Failed to hash certificate({}): {}", certificateOer, e.what());
        return {};
    }
}

// True as soon as the write is queued, so it does not prove that the record has reached the
// database; a failed write turns it back to false.
bool CertificateCache::isPersistent(const std::uint64_t& hashedId8) const
{
    std::lock_guard<ShortLock> lock(m_mutex);
    const auto entry = m_entries.find(hashedId8);
    return entry != m_entries.end() && entry->second.persistent;
}

void CertificateCache::flush()
{
    std::unique_lock<std::mutex> lock(m_queueMutex);
    // m_busy covers the job that has left the queue but is still being written. A failed write is
    // not reported here.
    m_idleCv.wait(lock, [this] { return (m_jobs.empty() && !m_busy) || !m_running; });
}

void CertificateCache::sync()
{
    // First, because a sync of the database cannot cover jobs that are still in the queue.
    flush();
    m_database->sync();
}

// ---- write-behind ---------------------------------------------------------------------------------

void CertificateCache::startThread()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // Set before the thread exists, or the worker could find it false and end at once.
        m_running = true;
    }
    m_worker = std::thread(&CertificateCache::ioWorker, this);
}

// Handles one job at a time in queue order. The job runs without the queue lock, so other calls
// can post during a device write and onWriteFailed can take the lock itself.
void CertificateCache::ioWorker()
{
    for (;;) {
        ThreadJob job;
        {
            std::unique_lock<std::mutex> lock(m_queueMutex);
            m_queueCv.wait(lock, [this] { return !m_running || (!m_jobs.empty() && !m_storing); });
            if (!m_running)
                break;  // what is left is written by terminateThread
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // Set under the same lock as the removal from the queue, so flush cannot see an empty
            // queue and an idle worker while a job is in hand.
            m_busy = true;
        }
        processJob(job);
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_busy = false;
        }
        m_idleCv.notify_all();
    }
    m_idleCv.notify_all();
}

// Add and Update both write the complete record, so a later job for a certificate does not depend
// on an earlier one.
void CertificateCache::processJob(const ThreadJob& job)
{
    const bool written = job.kind == ThreadJob::Delete ? m_database->del(job.id, job.info.certificate)
                                                       : m_database->put(job.info);
    if (!written)
        onWriteFailed(job);
}

// Brings memory and database back together after a failed job. A certificate that could not be
// written becomes memory-only, and one that could not be removed returns to memory. Runs without
// locks held by the caller, because it takes m_mutex and m_queueMutex itself.
void CertificateCache::onWriteFailed(const ThreadJob& job)
{
    const OctStr hashedId8 = v2x_base::convertIntToHashedId8(job.id);
    if (job.kind != ThreadJob::Delete) {
        KOVRA_LOG_ERROR("Certificate {} could not be written to the key database; it is kept in memory only.",
                        hashedId8);
        {
            std::lock_guard<ShortLock> lock(m_mutex);
            {
                // Later writes of this certificate would bring back part of what is undone here.
                std::lock_guard<std::mutex> queue(m_queueMutex);
                m_jobs.erase(std::remove_if(m_jobs.begin(), m_jobs.end(),
                                            [&](const ThreadJob& j) { return j.id == job.id && j.kind != ThreadJob::Delete; }),
                             m_jobs.end());
            }
            const auto entry = m_entries.find(job.id);
            if (entry != m_entries.end() && entry->second.persistent) {
                entry->second.persistent = false;
                lruLink(job.id, entry->second);
                // The entry has just joined the list and may push it over capacity; others are
                // evicted for it, while it is spared itself.
                evictBeyond(m_lruCapacity, job.id);
            }
        }
        // An older record of it must not come back at the next start.
        if (!m_database->del(job.id)) {
            KOVRA_LOG_ERROR("The record of certificate {} could not be removed either; it may be stale.", hashedId8);
            return;
        }
        std::lock_guard<ShortLock> lock(m_mutex);
        const auto entry = m_entries.find(job.id);
        // Until this point recorded stays as it was, so an erase in the meantime still queues a
        // removal. If the entry has become persistent again, a new write is on its way and the
        // flag must stay.
        if (entry != m_entries.end() && !entry->second.persistent)
            entry->second.recorded = false;
        return;
    }

    KOVRA_LOG_ERROR("Certificate {} could not be removed from the key database; it is loaded back.", hashedId8);
    try {
        auto stored = m_database->get(job.id);
        std::lock_guard<ShortLock> lock(m_mutex);
        // The id may have been put again since the removal was queued; such an entry keeps its own
        // persistent flag, and only a newly created one is set persistent here.
        const bool present = m_entries.count(job.id) != 0;
        auto& entry = m_entries[job.id];
        if (!present)
            entry.persistent = true;
        // The record is still in the database, so a later erase must try to remove it again.
        entry.recorded = true;
        for (auto& info : stored) {
            // Leaves out records of another id and certificates that memory already has, which may
            // be newer.
            if (info.id != job.id || idOfOer(info.certificate) != 0)
                continue;
            index(job.id, info);
            entry.infos.push_back(std::move(info));
        }
        // Nothing was read back, so the entry created above must not remain.
        if (entry.infos.empty())
            m_entries.erase(job.id);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("The record of certificate {} could not be read back: {}", hashedId8, e.what());
    }
}

// Stops the worker, then writes the remaining jobs on the calling thread, so queued changes are
// not lost at shutdown.
void CertificateCache::terminateThread()
{
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        m_running = false;
    }
    m_queueCv.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    for (;;) {
        ThreadJob job;
        {
            // Released before processJob, because a failing job locks m_queueMutex again.
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_jobs.empty())
                break;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        processJob(job);
    }
}

}  // namespace kovra
