#pragma once
// kovra::KeyDB: the process's one LevelDB key-value store (opened at the first non-empty path given to
// inst()), with the crypto engines' key material under "cf:<decimal id>" and key-id allocation.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <leveldb/slice.h>

#include "quern/octstr.h"

namespace leveldb {
class DB;
class Status;
}

namespace kovra {

class KeyDB {
public:
    static inline const std::string kKeyPrefix = "cf:";
    static constexpr unsigned int kDefaultSeekCount = 99999;

    // A seam for tests of what a failing device or a power cut leaves: asked before every write,
    // deletion and look-up of one record (key values included) with its key, it lets the access
    // reach the database (Go), makes it fail with an I/O error as a failing device would (Fail), or
    // loses a write or deletion unseen, as everything after a power cut is lost (Lose; a look-up
    // then goes on). Process-wide, and asked from any thread, by several at once: it may call the
    // database itself (to force another call in between). Listings and scans do not ask it.
    enum class Access { Write, Delete, Read };
    enum class Fate { Go, Fail, Lose };
    using Seam = std::function<Fate(Access, const std::string& key)>;
    // An empty seam lets every access go. Returns once no call of the seam it replaces is under
    // way (so never from within a seam).
    static void setSeam(Seam seam);
    // For tests of what reaches the device: told, with the file's name, of each sync of the
    // database's log, after the seam was asked for the writes it holds. Process-wide; must not
    // call the database. An empty observer is none.
    using SyncObserver = std::function<void(const std::string& file)>;
    static void setSyncObserver(SyncObserver observer);
    // The same for the syncs of the database's folder that make a new log's name durable, told with
    // that log's name (the sync of the log itself came before).
    static void setFolderSyncObserver(SyncObserver observer);

    // Records that reach the database together: all of them or none, in one write. The seam is
    // asked for each record in order: a Fail fails the batch with nothing of it written, a Lose
    // loses the whole batch (a power cut keeps a write of the log whole or not at all).
    class Batch {
    public:
        void put(const std::string& key, const std::string& value);
        void del(const std::string& key);
        // The octets of a key under "cf:<id>".
        void putValue(unsigned int id, const OctStr& key);
        // The removal of the key under "cf:<id>".
        void delValue(unsigned int id);
        // The records of another batch after these.
        void append(const Batch& other);
        bool empty() const { return m_records.empty(); }
        // A write that must stand once its caller may have acted on it (a reset's mark): when its
        // failure leaves it in doubt, its call still answers failed, but the opening that settles
        // it writes it whole instead of taking it back.
        void keepWhenInDoubt() { m_kept = true; }

    private:
        friend class KeyDB;
        struct Record {
            Access access;
            std::string key;
            std::string value;
        };
        std::vector<Record> m_records;
        bool m_keys = false;
        bool m_kept = false;
    };

    static std::shared_ptr<KeyDB> inst(const std::string& path);
    static void reset();

    // The database lock of a folder made for a new database, taken before any database is opened
    // there and held while this object lives: meanwhile no other process opens a database in the
    // folder, and one this process opens there takes the lock over and hands it back when it closes.
    class FolderLock {
    public:
        ~FolderLock();
        FolderLock(const FolderLock&) = delete;
        FolderLock& operator=(const FolderLock&) = delete;

    private:
        friend class KeyDB;
        using Id = std::pair<std::uint64_t, std::uint64_t>;  // the lock file's device and inode
        explicit FolderLock(Id id) : m_id(id) {}
        Id m_id;
    };
    // Makes the folder's lock file and takes the lock: null when the file is there already (a
    // database was opened or tried in the folder), cannot be made, or another process locked it.
    static std::unique_ptr<FolderLock> lockNewFolder(const std::string& folder);
    // The same for a folder that is there (its lock file made when missing), taken before the
    // folder is checked for a database to open in it: meanwhile no other process opens or removes
    // the database there. Null when another process holds it or the lock file cannot be opened
    // (errno tells). Never while this process has a database open (isOpen): closing a descriptor
    // of a lock file the process holds would let go of that lock.
    static std::unique_ptr<FolderLock> lockFolder(const std::string& folder);
    // Whether this process has the database open.
    static bool isOpen();

    ~KeyDB();
    KeyDB(const KeyDB&) = delete;
    KeyDB& operator=(const KeyDB&) = delete;

    // After a write or sync of the database that failed or was cut short on the device, nothing more
    // goes into its log (the log refuses every write after its first failure, so no record is
    // framed after a torn one): the database is closed and opened again under its folder's lock,
    // with a start's checks of the folder, before the next write (within the failing call when it
    // can be). An opening reads the log again and drops a record torn by the failure. A write whose
    // failure leaves its records in the database once it is open again answers stored (judged by
    // the records no other failed write of the time wrote: the storage engine groups concurrent
    // writes); one that could not be looked for answers failed, and the first opening that
    // succeeds takes it back (in one synced write) before anything else is written, unless it is to
    // be kept (keepWhenInDoubt: then that write holds it whole), and compacts the database so that
    // no file keeps the octets taken back; an opening cut before that ended finishes it (a record of
    // the take-back's write says so until then). Until the database is open again every
    // write and sync fails, and so does every read (a read during an opening waits for it): what
    // callers hold in memory serves them meanwhile (cached certificates and handle records, keys an
    // engine holds in memory), while signing with a key only the database holds fails with its
    // read. The opening is tried again by the next write or sync, by reopenIfPending (which a call
    // that is going to store or remove anything calls before it reads), and in the background at
    // most once a retry interval; never by a read. A write answered as failed that is still
    // unsettled when the database is closed (reset) is settled when this process opens the same
    // folder again, as long as no other process opened the database meanwhile: one that did found
    // the write whole or not at all (never part of it) and may have answered on what it found, so
    // the write is then left as it is, with a line in the log naming it. Failures of the test seam
    // reach no file and leave the database open.
    void open();
    // Whether the database waits to be opened again after a failed write.
    bool reopenPending() const { return m_broken.load(); }
    // For a call that is about to store or remove anything, before it reads: the database opened
    // again (and a failed write settled) when it waits for that. False while it stays closed.
    bool reopenIfPending();
    // The background retry's interval (1 s unless set); zero stops the background retries
    // (for tests that keep the database closed). Process-wide.
    static void setRetryInterval(std::chrono::milliseconds interval);
    // Counts the opens of the database: a holder of data read from it sees by a changed value that
    // the database was closed and opened again (perhaps on another path) since it read.
    std::uint64_t generation() const { return m_generation.load(); }
    // Counts the writes and deletions of key values (putValue, delValue) that stood, and the opens:
    // what a holder derived from a key value read here may be stale once this count moved on. A
    // write that failed counts nothing: a key held in memory stays the stored one.
    std::uint64_t keyChanges() const { return m_keyChanges.load(std::memory_order_acquire); }
    // Whether the key of id may have changed since keyChanges() was `changes`: a write of it that
    // stood, or an open by a start (not one after a failed write: it leaves the keys of the writes
    // that stood), since then; also when the last few hundred key writes do not reach back that
    // far. For a holder whose read of a key fails while the database is closed.
    bool keyChangedSince(unsigned int id, std::uint64_t changes) const;

    void put(const std::string& key, const std::string& value);
    // Replaces the value in one write.
    void overWrite(const std::string& key, const std::string& value);
    // Throws kovra::SysException for an absent key (not logged) or a failed read.
    std::string get(const std::string& key);
    // status: 0 found, 1 absent (empty value), -1 read failure (empty value, logged). Never throws.
    std::string get(const std::string& key, int& status);
    void del(const leveldb::Slice& key);
    // Writes the batch in one step. Synced, the database's log is on the device with the batch and
    // everything written before it when this returns. An empty batch writes nothing, but, as a
    // change of memory alone stands for one of what is stored, fails while the database is closed
    // after a failed write and cannot be opened again.
    void write(const Batch& batch, bool synced);
    // Everything written before is on the device when this returns; raises when the device fails.
    void sync();
    // Keys beginning with prefix, the prefix removed, in key order.
    std::map<std::string, std::string> getPrefix(const leveldb::Slice& prefix);

    using SeekCallback = std::function<bool(const leveldb::Slice&, const leveldb::Slice&)>;
    using VisitCallback = std::function<void(const leveldb::Slice&, const leveldb::Slice&)>;
    // From the first key not below start, at most count records (99999 when 0); stops when cb returns false.
    void seek(const leveldb::Slice& start, const SeekCallback& cb, unsigned int count);
    // From the first key not below start up to and including end.
    void seekRange(const leveldb::Slice& start, const leveldb::Slice& end, const VisitCallback& cb);
    void seekPrefix(const leveldb::Slice& prefix, const VisitCallback& cb, unsigned int count);
    std::vector<std::tuple<std::string, std::string>> seek(const leveldb::Slice& start, unsigned int count);

    void putValue(unsigned int id, const OctStr& key);
    void getValue(unsigned int id, OctStr& out);
    void delValue(unsigned int id);
    // Whether the key of id is stored; a failed read raises kovra::SysException.
    bool containsKey(unsigned int id);
    // A fresh id with bit 31 set, recorded as in use.
    unsigned int getNewKeyIdRandom();
    // The first id of start .. start + count - 1 not in use, recorded as in use.
    unsigned int getNewKeyIdSequential(unsigned int count, unsigned int start);
    // Gives back an id of the two above whose key was never stored (one held in memory only).
    void releaseKeyId(unsigned int id);

private:
    KeyDB();
    void openLocked();
    // For an opening of m_path by openLocked: whether the failed writes carried for it are to be
    // settled there (the folder they were written to, and no other process opened the database
    // since; logged and dropped when one did). When true the process holds the folder's lock: in
    // `lock`, to be let go once the opening is done, unless it held it already.
    bool carriedStillThere(std::unique_ptr<FolderLock>& lock);
    // The open database; raises when it is closed.
    leveldb::DB& database(const char* fn) const;
    static std::unique_ptr<leveldb::DB> openDatabase(const std::string& path, std::set<unsigned int>& ids);
    // Every write and sync passes here. Writers share m_gate, so that the storage engine groups
    // concurrent ones into one write and one sync of its log; an opening after a failed write has
    // it alone.
    leveldb::Status commit(const Batch& batch, bool synced, bool keys);
    // With m_gate alone: closes the database and opens it again; false when it stays closed.
    bool reopenLocked();
    // With m_gate alone: the database opened again after a failed write, and the failed writes
    // settled; false when it stays closed (then the background retry runs, when `retry`).
    bool recoverLocked(bool retry = true);
    struct Doubt;
    using Doubts = std::vector<std::shared_ptr<Doubt>>;
    // Settles failed writes on db, just opened: one answered as failed whose records are there is
    // taken back (one synced write), one whose call waits for its answer is found stored or not.
    // False when a read or the take-back fails (nothing settled). `keysMoved`: a key record of a
    // write answered as failed stands changed (a write kept when in doubt, or one that cannot be
    // taken back), which no key held in memory followed.
    bool settle(leveldb::DB& db, const Doubts& doubts, const std::string& path, bool& keysMoved);
    void startRetry();
    void stopRetry();
    void retryLoop();

    std::set<unsigned int> m_ids;
    std::mutex m_mutex;              // path, open/reset, id set
    mutable std::shared_mutex m_dbMutex;  // the handle: shared by operations, exclusive for open/reset
    std::shared_mutex m_gate;             // shared by writes, alone for an opening; taken before m_mutex
    std::string m_path;
    std::pair<std::uint64_t, std::uint64_t> m_folder;  // the folder opened: device and inode
    std::unique_ptr<leveldb::DB> m_db;
    std::atomic<bool> m_broken{false};    // a write failed: opened again before the next
    std::mutex m_doubtMutex;              // m_doubts
    Doubts m_doubts;                      // failed writes, while it is unknown whether they are stored
    // Failed writes still unsettled when the database was closed, the folder they belong to (its
    // path, device and inode), and the state of the database they were written to (stateMark),
    // none when it could not be read under the folder's lock.
    Doubts m_carried;
    std::string m_carriedPath;
    std::pair<std::uint64_t, std::uint64_t> m_carriedFolder;
    std::optional<std::string> m_carriedMark;
    std::unique_ptr<FolderLock> m_reopenLock;  // held while the database is closed for opening again
    std::mutex m_retryMutex;                   // the background retry's state
    std::condition_variable m_retryWake;
    std::thread m_retry;
    bool m_retrying = false;
    bool m_retryStop = false;
    std::mt19937 m_random;
    std::atomic<std::uint64_t> m_generation{0};
    std::atomic<std::uint64_t> m_keyChanges{0};
    // The key changes of writes that stood: keyChanges() counted, with the ids of the batch's keys.
    void keysChanged(const Batch& batch);
    // An open: every key held may be another one now.
    void keysOpened();
    mutable std::mutex m_recentMutex;  // the ids of the last key writes that stood, with their count
    std::array<std::pair<unsigned int, std::uint64_t>, 256> m_recent{};
    std::size_t m_recentNext = 0;
    std::uint64_t m_recentFrom = 0;  // keyChanges() from which m_recent knows every change
};

}  // namespace kovra
