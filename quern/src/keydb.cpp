#include "quern/keydb.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"

namespace kovra {

namespace {
leveldb::ReadOptions readOptions()
{
    leveldb::ReadOptions o;
    o.verify_checksums = false;
    o.fill_cache = true;
    return o;
}

leveldb::WriteOptions writeOptions(bool synced = false)
{
    leveldb::WriteOptions o;
    o.sync = synced;
    return o;
}

std::string keyOf(unsigned int id) { return KeyDB::kKeyPrefix + std::to_string(id); }

bool startsWithSlice(const leveldb::Slice& key, const leveldb::Slice& prefix)
{
    return key.size() >= prefix.size() && std::memcmp(key.data(), prefix.data(), prefix.size()) == 0;
}

// An iteration that ended on a read error saw only part of the records: that is a failure, not a
// shorter result.
void checkScan(const leveldb::Iterator& it, const char* fn)
{
    const leveldb::Status st = it.status();
    if (!st.ok())
        throw SysException(fn, __LINE__, true, fmt::format("Failed to read the database by error {}", st.ToString()));
}

// The database locks the process holds, by the lock file's device and inode: those of a
// KeyDB::FolderLock, and the one of each database open (LevelDB's lock, taken once). A database
// opened in a folder whose lock is held gets a handle of its own on the lock instead of locking the
// file again, which LevelDB refuses within one process; a hold taken while the database is open
// keeps the lock across its closing and opening again.
struct HeldLock {
    std::string name;                       // the lock file, as LevelDB named it
    leveldb::FileLock* lock = nullptr;      // LevelDB's lock, taken once
    leveldb::FileLock* database = nullptr;  // the open database's handle on it, or null
    int holds = 0;                          // the FolderLocks on it
};

class HeldLocks {
public:
    using Id = std::pair<std::uint64_t, std::uint64_t>;

    static HeldLocks& get()
    {
        // Process lifetime: only the locks of databases open now.
        static HeldLocks* const locks = new HeldLocks();  // the env outlives exit, so does this
        return *locks;
    }
    void add(Id id, const std::string& name, leveldb::FileLock* lock)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        HeldLock& held = m_locks[id];
        held.name = name;
        held.lock = lock;
        held.holds = 1;
    }
    // A lock a database opening it took itself: its handle on it, which hands it back on closing.
    leveldb::FileLock* addDatabase(Id id, const std::string& name, leveldb::FileLock* lock)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        HeldLock& held = m_locks[id];
        held.name = name;
        held.lock = lock;
        held.holds = 0;
        return held.database = new leveldb::FileLock();
    }
    // The lock file's handle for a database opening it, when it is held here: ok() with *lock set;
    // a second database on it is refused as LevelDB refuses one.
    std::optional<leveldb::Status> takeOver(const std::string& name, leveldb::FileLock** lock)
    {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0)
            return std::nullopt;
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_locks.find({st.st_dev, st.st_ino});
        if (it == m_locks.end())
            return std::nullopt;
        if (it->second.database != nullptr)
            return leveldb::Status::IOError("lock " + name, "already held by process");
        it->second.database = *lock = new leveldb::FileLock();
        return leveldb::Status::OK();
    }
    // Whether this process holds the lock of the lock file `name`.
    bool holds(const std::string& name)
    {
        struct stat st {};
        if (::stat(name.c_str(), &st) != 0)
            return false;
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_locks.count({st.st_dev, st.st_ino}) != 0;
    }
    // One more hold of the lock an open database holds through the lock file `name`.
    std::optional<Id> holdDatabase(const std::string& name)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto& [id, held] : m_locks)
            if (held.database != nullptr && held.name == name) {
                ++held.holds;
                return id;
            }
        return std::nullopt;
    }
    // False for a lock that is not a database's handle of a held one.
    bool handBack(leveldb::FileLock* lock)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (auto it = m_locks.begin(); it != m_locks.end(); ++it) {
            if (it->second.database != lock)
                continue;
            delete lock;
            it->second.database = nullptr;
            releaseIfUnused(it);
            return true;
        }
        return false;
    }
    void release(Id id)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        const auto it = m_locks.find(id);
        if (it == m_locks.end())
            return;
        --it->second.holds;
        releaseIfUnused(it);
    }

private:
    void releaseIfUnused(std::map<Id, HeldLock>::iterator it)
    {
        if (it->second.holds > 0 || it->second.database != nullptr)
            return;
        leveldb::Env::Default()->UnlockFile(it->second.lock);
        m_locks.erase(it);
    }

    std::mutex m_mutex;
    std::map<Id, HeldLock> m_locks;
};

// Process lifetime: test seams (observers and the seam below); the library never sets them.
std::mutex g_syncObserverMutex;
KeyDB::SyncObserver g_syncObserver;
KeyDB::SyncObserver g_folderSyncObserver;

bool isLogFile(const std::string& name)
{
    const std::string suffix = ".log";
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The names in a folder on the device (its files made, renamed or removed so far).
leveldb::Status syncFolderNamed(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return leveldb::Status::IOError(folder, std::strerror(errno));
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    return ok ? leveldb::Status::OK() : leveldb::Status::IOError(folder, std::strerror(error));
}

// The database's write-ahead log. A sync makes every write before it durable only when the log
// files before this one are on the device too, and the file's own name in its folder: the log a
// write moves past is synced when it is closed, and a new log's folder on its first sync.
// After its first failed write or sync the log refuses every write, sync and close: a record after
// a torn one would be lost with it when the log is read again, and the storage engine, which
// groups concurrent writers, would go on framing records after the failure. The database is
// opened again (on a new log) before anything more is written.
class SyncedLog final : public leveldb::WritableFile {
public:
    SyncedLog(std::string name, leveldb::WritableFile* file, bool made)
        : m_name(std::move(name)), m_file(file), m_folderSynced(!made)
    {
    }
    ~SyncedLog() override
    {
        if (!m_closed)
            Close();
        delete m_file;
    }
    leveldb::Status Append(const leveldb::Slice& data) override
    {
        if (m_failed)
            return refused();
        m_dirty = true;
        return guard(m_file->Append(data));
    }
    leveldb::Status Flush() override { return m_failed ? refused() : guard(m_file->Flush()); }
    leveldb::Status Sync() override
    {
        if (m_failed)
            return refused();
        leveldb::Status st = m_file->Sync();
        if (st.ok() && !m_folderSynced) {
            st = syncFolder();
            m_folderSynced = st.ok();
            if (m_folderSynced) {
                std::lock_guard<std::mutex> lock(g_syncObserverMutex);
                if (g_folderSyncObserver)
                    g_folderSyncObserver(m_name.substr(m_name.find_last_of('/') + 1));
            }
        }
        if (st.ok()) {
            m_dirty = false;
            std::lock_guard<std::mutex> lock(g_syncObserverMutex);
            if (g_syncObserver)
                g_syncObserver(m_name.substr(m_name.find_last_of('/') + 1));
        }
        return guard(st);
    }
    leveldb::Status Close() override
    {
        // A failed log is closed without a flush or sync; the engine, told so, stops writing.
        const leveldb::Status synced = m_failed ? refused() : m_dirty ? Sync() : leveldb::Status::OK();
        m_closed = true;
        const leveldb::Status closed = m_file->Close();
        return synced.ok() ? closed : synced;
    }

private:
    leveldb::Status guard(leveldb::Status st)
    {
        m_failed = m_failed || !st.ok();
        return st;
    }
    leveldb::Status refused() const
    {
        return leveldb::Status::IOError(m_name, "refused after an earlier failure of this log");
    }
    leveldb::Status syncFolder() const
    {
        return syncFolderNamed(m_name.substr(0, m_name.find_last_of('/') + 1) + ".");
    }

    std::string m_name;
    leveldb::WritableFile* m_file;
    bool m_folderSynced;
    bool m_dirty = false;
    bool m_closed = false;
    bool m_failed = false;  // a write, flush or sync failed: everything after it is refused
};

leveldb::Status wrapLog(const std::string& name, leveldb::Status opened, leveldb::WritableFile** result, bool made)
{
    if (opened.ok() && isLogFile(name))
        *result = new SyncedLog(name, *result, made);
    return opened;
}

// LevelDB's files are made readable by everyone the umask lets in; the database holds key
// material, so each file it creates is made owner-only at once (the folder is owner-only as well).
class OwnerOnlyEnv final : public leveldb::EnvWrapper {
public:
    OwnerOnlyEnv() : EnvWrapper(leveldb::Env::Default()) {}
    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override
    {
        return wrapLog(name, ownerOnly(name, target()->NewWritableFile(name, result)), result, true);
    }
    leveldb::Status NewAppendableFile(const std::string& name, leveldb::WritableFile** result) override
    {
        return wrapLog(name, ownerOnly(name, target()->NewAppendableFile(name, result)), result, false);
    }
    leveldb::Status LockFile(const std::string& name, leveldb::FileLock** lock) override
    {
        if (const auto taken = HeldLocks::get().takeOver(name, lock))
            return *taken;
        const leveldb::Status st = ownerOnly(name, target()->LockFile(name, lock));
        struct stat locked {};
        if (st.ok() && ::stat(name.c_str(), &locked) == 0)
            *lock = HeldLocks::get().addDatabase({locked.st_dev, locked.st_ino}, name, *lock);
        return st;
    }
    leveldb::Status UnlockFile(leveldb::FileLock* lock) override
    {
        if (HeldLocks::get().handBack(lock))
            return leveldb::Status::OK();
        return target()->UnlockFile(lock);
    }
    leveldb::Status NewLogger(const std::string& name, leveldb::Logger** result) override
    {
        return ownerOnly(name, target()->NewLogger(name, result));
    }

private:
    static leveldb::Status ownerOnly(const std::string& name, leveldb::Status made)
    {
        if (made.ok())
            ::chmod(name.c_str(), S_IRUSR | S_IWUSR);
        return made;
    }
};

leveldb::Env* ownerOnlyEnv()
{
    // Never destroyed: a database closed during exit still uses it.
    // Process lifetime: file access only (owner-only modes), no data.
    static leveldb::Env* const env = new OwnerOnlyEnv();
    return env;
}

// Process lifetime: a test seam; the library never sets it.
std::atomic<bool> g_seamSet{false};
std::mutex g_seamMutex;
std::condition_variable g_seamIdle;  // a call of a seam returned
std::shared_ptr<const KeyDB::Seam> g_seam;

// What the seam makes of one access of key.
KeyDB::Fate fateOf(KeyDB::Access access, const leveldb::Slice& key)
{
    if (!g_seamSet.load(std::memory_order_acquire))
        return KeyDB::Fate::Go;
    // The seam in use, handed back (and its replacement told) however the call ends.
    struct InUse {
        std::shared_ptr<const KeyDB::Seam> seam;
        InUse()
        {
            std::lock_guard<std::mutex> lock(g_seamMutex);
            seam = g_seam;
        }
        ~InUse()
        {
            {
                std::lock_guard<std::mutex> lock(g_seamMutex);
                seam.reset();
            }
            g_seamIdle.notify_all();
        }
    } inUse;
    // Called without the lock: the seam may reach the database again, on this thread or another.
    return inUse.seam ? (*inUse.seam)(access, key.ToString()) : KeyDB::Fate::Go;
}

// The database's answer to one access of key, or the one the seam gives instead.
template <typename Op>
leveldb::Status through(KeyDB::Access access, const leveldb::Slice& key, Op&& op)
{
    const KeyDB::Fate fate = fateOf(access, key);
    if (fate == KeyDB::Fate::Fail)
        return leveldb::Status::IOError(key, "failed by the test seam");
    if (fate == KeyDB::Fate::Lose && access != KeyDB::Access::Read)
        return leveldb::Status::OK();
    return op();
}

std::shared_ptr<KeyDB>& instance()
{
    // Process lifetime: opened on the starting station's folder; reset() at the station's end closes
    // it and forgets its path and ids.
    static std::shared_ptr<KeyDB> inst;
    return inst;
}
std::mutex g_instanceMutex;
}  // namespace

KeyDB::KeyDB() : m_random(std::random_device{}()) {}

void KeyDB::setSeam(Seam seam)
{
    std::unique_lock<std::mutex> lock(g_seamMutex);
    std::shared_ptr<const Seam> replaced = std::move(g_seam);
    if (seam)
        g_seam = std::make_shared<const Seam>(std::move(seam));
    g_seamSet.store(static_cast<bool>(g_seam), std::memory_order_release);
    // What the replaced seam refers to may go once this returns.
    g_seamIdle.wait(lock, [&] { return !replaced || replaced.use_count() == 1; });
}

void KeyDB::setSyncObserver(SyncObserver observer)
{
    std::lock_guard<std::mutex> lock(g_syncObserverMutex);
    g_syncObserver = std::move(observer);
}

void KeyDB::setFolderSyncObserver(SyncObserver observer)
{
    std::lock_guard<std::mutex> lock(g_syncObserverMutex);
    g_folderSyncObserver = std::move(observer);
}

void KeyDB::Batch::put(const std::string& key, const std::string& value)
{
    m_records.push_back({Access::Write, key, value});
}

void KeyDB::Batch::del(const std::string& key) { m_records.push_back({Access::Delete, key, {}}); }

void KeyDB::Batch::putValue(unsigned int id, const OctStr& key)
{
    m_records.push_back({Access::Write, keyOf(id), std::string(reinterpret_cast<const char*>(key.data()), key.size())});
    m_keys = true;
}

void KeyDB::Batch::delValue(unsigned int id)
{
    m_records.push_back({Access::Delete, keyOf(id), {}});
    m_keys = true;
}

void KeyDB::Batch::append(const Batch& other)
{
    m_records.insert(m_records.end(), other.m_records.begin(), other.m_records.end());
    m_keys = m_keys || other.m_keys;
    m_kept = m_kept || other.m_kept;
}

std::shared_ptr<KeyDB> KeyDB::inst(const std::string& path)
{
    std::shared_ptr<KeyDB> self;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        auto& i = instance();
        if (!i)
            i.reset(new KeyDB());
        self = i;
    }
    if (!path.empty()) {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (self->m_path.empty()) {
            self->m_path = path;
            try {
                self->openLocked();
            } catch (...) {
                self->m_path.clear();
                throw;
            }
        }
    }
    return self;
}

KeyDB::FolderLock::~FolderLock() { HeldLocks::get().release(m_id); }

namespace {

// Takes LevelDB's lock on the folder's lock file, opened with the given flags, and holds it for a
// FolderLock; the lock file's device and inode, or nothing (errno tells). The descriptor is closed
// before the lock is taken, as closing any descriptor of the file would release it.
std::optional<HeldLocks::Id> takeFolderLock(const std::string& folder, int flags)
{
    const std::string name = folder + "/LOCK";
    const int fd = ::open(name.c_str(), flags | O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return std::nullopt;
    struct stat made {};
    const bool known = ::fstat(fd, &made) == 0;
    ::close(fd);
    leveldb::FileLock* lock = nullptr;
    if (!known || !leveldb::Env::Default()->LockFile(name, &lock).ok()) {
        errno = EAGAIN;
        return std::nullopt;
    }
    // The file locked is the one opened.
    struct stat locked {};
    if (::stat(name.c_str(), &locked) != 0 || locked.st_dev != made.st_dev || locked.st_ino != made.st_ino) {
        leveldb::Env::Default()->UnlockFile(lock);
        errno = ESTALE;
        return std::nullopt;
    }
    const HeldLocks::Id id{made.st_dev, made.st_ino};
    HeldLocks::get().add(id, name, lock);
    return id;
}

}  // namespace

std::unique_ptr<KeyDB::FolderLock> KeyDB::lockNewFolder(const std::string& folder)
{
    // Made here: no database was opened or tried in the folder before.
    const auto id = takeFolderLock(folder, O_EXCL);
    return id ? std::unique_ptr<FolderLock>(new FolderLock(*id)) : nullptr;
}

std::unique_ptr<KeyDB::FolderLock> KeyDB::lockFolder(const std::string& folder)
{
    if (isOpen()) {
        errno = EBUSY;
        return nullptr;
    }
    const auto id = takeFolderLock(folder, 0);
    return id ? std::unique_ptr<FolderLock>(new FolderLock(*id)) : nullptr;
}

bool KeyDB::isOpen()
{
    std::shared_ptr<KeyDB> self;
    {
        std::lock_guard<std::mutex> lock(g_instanceMutex);
        self = instance();
    }
    if (!self)
        return false;
    std::shared_lock<std::shared_mutex> dbLock(self->m_dbMutex);
    return self->m_db != nullptr || self->m_reopenLock != nullptr;
}

namespace {

// What a batch leaves under each of its keys: a value, or nothing for a deletion.
using Image = std::map<std::string, std::optional<std::string>>;

// What the database holds under the image's keys; nothing when a read fails.
std::optional<Image> read(leveldb::DB& db, const Image& keys)
{
    Image found;
    for (const auto& [key, value] : keys) {
        (void)value;
        std::string stored;
        const leveldb::Status st = db.Get(readOptions(), key, &stored);
        if (st.ok())
            found[key] = std::move(stored);
        else if (st.IsNotFound())
            found[key] = std::nullopt;
        else
            return std::nullopt;
    }
    return found;
}

// How often a closed database is tried again in the background; only tests change it, and it
// holds nothing of a station.
std::atomic<std::int64_t> g_retryMs{1000};

// Tells the state of the database in a folder apart from any later one: the manifest CURRENT names,
// with its inode and size (every opening writes a new manifest and names it in CURRENT). None when
// they cannot be read.
std::optional<std::string> stateMark(const std::string& folder)
{
    const int fd = ::open((folder + "/CURRENT").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string current;
    char buffer[256];
    ssize_t n = 0;
    while (current.size() < 4096 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        current.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (n != 0 || current.size() < 2 || current.back() != '\n')
        return std::nullopt;
    current.pop_back();
    if (current.find('/') != std::string::npos)
        return std::nullopt;
    struct stat manifest {};
    if (::lstat((folder + "/" + current).c_str(), &manifest) != 0)
        return std::nullopt;
    return fmt::format("{} {} {}", current, manifest.st_ino, manifest.st_size);
}

// The keys of failed writes, for a log line.
std::string keysOf(const std::vector<Image>& writes)
{
    std::string out;
    for (const Image& written : writes) {
        out += out.empty() ? "(" : "; (";
        std::size_t n = 0;
        for (const auto& [key, value] : written) {
            (void)value;
            if (n == 8) {
                out += fmt::format(", {} more", written.size() - n);
                break;
            }
            out += (n++ == 0 ? "" : ", ") + key;
        }
        out += ")";
    }
    return out;
}

// Written with a take-back and removed once the compaction after it is on the device: an opening
// that finds it finishes that compaction before anything reads the database.
constexpr char kTakeBackCompaction[] = "keydb:take-back compaction";

// The compaction after a take-back: no table file keeps the octets taken back, and the folder's
// names of the files it made and removed are on the device before its record goes.
leveldb::Status compactAfterTakeBack(leveldb::DB& db, const std::string& path)
{
    db.CompactRange(nullptr, nullptr);
    leveldb::Status st = syncFolderNamed(path);
    if (st.ok()) {
        // a failed compaction shows at the next write
        leveldb::WriteBatch done;
        done.Delete(kTakeBackCompaction);
        st = db.Write(writeOptions(true), &done);
    }
    if (!st.ok())
        KOVRA_LOG_CRITICAL("The files of a failed write could not be compacted: {}", st.ToString());
    return st;
}

}  // namespace

// A write that failed, while it is unknown whether its records are stored.
struct KeyDB::Doubt {
    enum class State {
        Waiting,  // its call waits for the answer: stored when an opening finds the records
        Failed,   // answered failed: taken back when an opening finds the records
        Stored,   // found by an opening: its call answers stored
        Absent    // not found by an opening: its call answers failed
    };
    Image written;                // what the failed write leaves when it reached the log
    std::optional<Image> before;  // what was there before it, when it could be read
    bool kept = false;            // settled as stored (written whole) instead of taken back
    State state = State::Waiting;
};

void KeyDB::setRetryInterval(std::chrono::milliseconds interval) { g_retryMs = interval.count(); }

void KeyDB::reset()
{
    auto self = inst("");
    self->stopRetry();
    std::unique_lock<std::shared_mutex> gate(self->m_gate);
    // A last try to settle failed writes; what stays unsettled is settled when this process opens
    // the same folder again.
    const bool unsettled = self->m_broken && !self->recoverLocked(false);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    {
        std::lock_guard<std::mutex> doubts(self->m_doubtMutex);
        if (unsettled && !self->m_doubts.empty()) {
            KOVRA_LOG_CRITICAL("The key database at {} closes with {} writes answered as failed unsettled: another "
                               "process may find them stored",
                               self->m_path, self->m_doubts.size());
            if (self->m_carriedPath != self->m_path || self->m_carriedFolder != self->m_folder)
                self->m_carried.clear();
            for (const auto& doubt : self->m_doubts)
                doubt->state = Doubt::State::Failed;
            self->m_carried.insert(self->m_carried.end(), self->m_doubts.begin(), self->m_doubts.end());
            self->m_carriedPath = self->m_path;
            self->m_carriedFolder = self->m_folder;
            // Read while the folder's lock is still held (kept from the failed write on): no other
            // process opened the database since that write.
            self->m_carriedMark = self->m_reopenLock ? stateMark(self->m_path) : std::nullopt;
        }
        self->m_doubts.clear();
    }
    {
        std::unique_lock<std::shared_mutex> dbLock(self->m_dbMutex);
        self->m_db.reset();
        self->m_reopenLock.reset();
    }
    self->m_path.clear();
    self->m_ids.clear();
    self->m_broken = false;
}

void KeyDB::open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    openLocked();
}

namespace {

const StationFile::Item kFolderItem{"key database folder", "", StationFile::Kind::folder, StationFile::Use::keys};

// The ids of the keys the database holds: an open that cannot list every used id fails, as an id
// that holds a key could be handed out again.
std::set<unsigned int> storedKeyIds(leveldb::DB& db)
{
    std::set<unsigned int> ids;
    const leveldb::Slice prefix(KeyDB::kKeyPrefix);
    std::unique_ptr<leveldb::Iterator> it(db.NewIterator(readOptions()));
    for (it->Seek(prefix); it->Valid() && startsWithSlice(it->key(), prefix); it->Next()) {
        const std::string rest = it->key().ToString().substr(prefix.size());
        try {
            const unsigned long id = std::stoul(rest, nullptr, 10);
            if (id > 0xFFFFFFFFUL)
                throw std::out_of_range("key id");
            ids.insert(static_cast<unsigned int>(id));
        } catch (const std::exception&) {
            KOVRA_LOG_DEBUG("Failed to convert key id({}) to integer type.", rest);
        }
    }
    checkScan(*it, "open");
    return ids;
}

}  // namespace

std::unique_ptr<leveldb::DB> KeyDB::openDatabase(const std::string& path, std::set<unsigned int>& ids)
{
    leveldb::Options options;
    options.create_if_missing = true;
    // Without paranoid checks an open recovers past a record torn by a failed write of the log.
    options.paranoid_checks = false;
    options.env = ownerOnlyEnv();
    leveldb::DB* raw = nullptr;
    const leveldb::Status st = leveldb::DB::Open(options, path, &raw);
    if (!st.ok()) {
        // LevelDB's own words: a held lock and a full device are I/O errors, damage is not.
        KOVRA_LOG_CRITICAL("DB open failed at {}: {}", path, st.ToString());
        if (st.IsIOError())
            KOVRA_LOG_CRITICAL("Probable cause 1) remaining LOCK (unexpected exit, or another process holds the "
                               "database) 2) no space left on the device.");
        throw SysException("open", __LINE__, false, fmt::format("DB open failed: {}", st.ToString()));
    }
    std::unique_ptr<leveldb::DB> db(raw);
    // An opening names its new manifest by renaming CURRENT, which LevelDB leaves to the folder's
    // next sync: until then a power cut brings back the manifest before it, and with it loses what
    // the opening took from a log whose own sync had failed.
    const leveldb::Status named = syncFolderNamed(path);
    if (!named.ok()) {
        KOVRA_LOG_CRITICAL("DB open failed at {}: {}", path, named.ToString());
        throw SysException("open", __LINE__, true, fmt::format("DB open failed: {}", named.ToString()));
    }
    // A take-back whose compaction a stop of the process cut off is finished before anything reads.
    std::string cut;
    const leveldb::Status found = db->Get(readOptions(), kTakeBackCompaction, &cut);
    if (found.ok()) {
        if (!compactAfterTakeBack(*db, path).ok())
            throw SysException("open", __LINE__, true, "the compaction of a take-back cannot be finished");
        KOVRA_LOG_WARN("The key database at {}: the compaction of a take-back cut off before is finished", path);
    } else if (!found.IsNotFound()) {
        // Whether one is pending cannot be read: made anyway (a second one costs only time). A
        // damaged table that fails it fails the reads that reach it, not the opening, so the records
        // elsewhere serve; the record stays for an opening that can finish it.
        const leveldb::Status made = compactAfterTakeBack(*db, path);
        KOVRA_LOG_ERROR("The key database at {}: whether a take-back's compaction is pending cannot be read ({}); "
                        "compacted anyway: {}",
                        path, found.ToString(), made.ok() ? "done" : made.ToString());
    }
    ids = storedKeyIds(*db);
    return db;
}

void KeyDB::openLocked()
{
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        if (m_db)
            return;
    }
    if (m_path.empty())
        throw SysException("open", __LINE__, true, "DB path is empty");
    if (!isDirExist(m_path)) {
        KOVRA_LOG_INFO("Generating new DB at {}", m_path);
        makeDirRecursive(m_path);  // owner-only: the database holds key material
    }
    // Failed writes this process left unsettled in the folder are settled before anything reads it,
    // against the database they were written to only: another process that opened it since found
    // them whole or not at all and may have answered on that, so they are left as they are.
    std::unique_ptr<FolderLock> lock;
    const bool carried = !m_carried.empty() && m_carriedPath == m_path && carriedStillThere(lock);
    std::set<unsigned int> ids;
    std::unique_ptr<leveldb::DB> db;
    try {
        db = openDatabase(m_path, ids);
        KOVRA_LOG_INFO("Loading DB from: {}", m_path);
        // The folder an opening after a failed write must find again.
        struct stat folder {};
        if (::stat(m_path.c_str(), &folder) != 0)
            throw SysException("open", __LINE__, true,
                               fmt::format("DB folder {} is gone: {}", m_path, std::strerror(errno)));
        m_folder = {folder.st_dev, folder.st_ino};
        if (carried && m_carriedFolder == m_folder) {
            bool keysMoved = false;  // the opening counts every key as changed
            if (!settle(*db, m_carried, m_path, keysMoved))
                throw SysException("open", __LINE__, true,
                                   fmt::format("writes answered as failed cannot be settled in {}", m_path));
            m_carried.clear();
        }
    } catch (...) {
        // This opening may have changed the state the carried writes are judged against: read
        // again, under the folder's lock still.
        if (carried) {
            db.reset();
            m_carriedMark = stateMark(m_path);
        }
        throw;
    }
    {
        std::unique_lock<std::shared_mutex> dbLock(m_dbMutex);
        m_db = std::move(db);
    }
    ++m_generation;
    keysOpened();
    m_ids = std::move(ids);
}

bool KeyDB::carriedStillThere(std::unique_ptr<FolderLock>& lock)
{
    struct stat there {};
    if (::stat(m_path.c_str(), &there) != 0 ||
        std::pair<std::uint64_t, std::uint64_t>(there.st_dev, there.st_ino) != m_carriedFolder)
        return false;  // another folder: the carried writes wait for theirs
    // The folder's lock, held until the database opened here takes it over: no other process opens
    // the database between the look at its state and this opening.
    const std::string lockFile = m_path + "/LOCK";
    if (!HeldLocks::get().holds(lockFile)) {
        if (const auto id = takeFolderLock(m_path, 0))
            lock.reset(new FolderLock(*id));
        else
            return false;  // another process has it: this opening fails
    }
    const std::optional<std::string> mark = stateMark(m_path);
    if (mark && m_carriedMark && *mark == *m_carriedMark)
        return true;
    std::vector<Image> writes;
    for (const auto& doubt : m_carried)
        writes.push_back(doubt->written);
    KOVRA_LOG_CRITICAL("The key database at {} {} since this process closed it with {} writes answered as failed "
                       "unsettled: they stay as that process found them (whole or not at all), as it may have "
                       "answered on them. Their records: {}",
                       m_path,
                       m_carriedMark ? "was opened by another process"
                                     : "may have been opened by another process (its state was not known at the close)",
                       m_carried.size(), keysOf(writes));
    m_carried.clear();
    m_carriedMark.reset();
    return false;
}

leveldb::DB& KeyDB::database(const char* fn) const
{
    if (!m_db)
        throw SysException(fn, __LINE__, true,
                           m_broken ? "The key database is closed after a failed write and could not be opened again"
                                    : "The key database is not open");
    return *m_db;
}

bool KeyDB::reopenLocked()
{
    std::string path;
    std::pair<std::uint64_t, std::uint64_t> opened;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        path = m_path;
        opened = m_folder;
    }
    if (path.empty())
        return false;
    // Under the folder's lock, kept from the database being closed to the one opened: no other
    // process opens or removes the database meanwhile. Reads find it closed meanwhile and fail at
    // once: none waits for the opening.
    std::unique_ptr<leveldb::DB> closing;
    try {
        std::unique_lock<std::shared_mutex> dbLock(m_dbMutex);
        if (!m_reopenLock) {
            if (const auto held = HeldLocks::get().holdDatabase(path + "/LOCK"))
                m_reopenLock.reset(new FolderLock(*held));
        }
        closing = std::move(m_db);
        if (!m_reopenLock) {
            // The database's own lock went with it: taken again as a start takes it.
            const auto id = takeFolderLock(path, 0);
            if (!id)
                throw SysException("reopen", __LINE__, true,
                                   fmt::format("the lock of {} cannot be taken: {}", path, std::strerror(errno)));
            m_reopenLock.reset(new FolderLock(*id));
        }
    } catch (const std::exception& e) {
        KOVRA_LOG_CRITICAL("The key database at {} stays closed after a failed write: {}", path, e.what());
        return false;
    }
    closing.reset();
    std::unique_ptr<leveldb::DB> db;
    std::set<unsigned int> ids;
    bool keysMoved = false;
    try {
        // The checks of a start: the folder checked from /, the station's own and owner-only, and
        // the one opened first.
        const std::optional<StationFile> folder = StationFile::open(path, kFolderItem);
        if (!folder || folder->status().st_dev != opened.first || folder->status().st_ino != opened.second)
            throw SysException("reopen", __LINE__, true, fmt::format("the folder {} changed", path));
        db = openDatabase(path, ids);
        Doubts doubts;
        {
            std::lock_guard<std::mutex> held(m_doubtMutex);
            doubts = m_doubts;
        }
        if (!settle(*db, doubts, path, keysMoved))
            throw SysException("reopen", __LINE__, true, "writes that failed cannot be settled");
        std::lock_guard<std::mutex> held(m_doubtMutex);
        m_doubts.clear();
    } catch (const std::exception& e) {
        KOVRA_LOG_CRITICAL("The key database at {} stays closed after a failed write: {}", path, e.what());
        return false;
    }
    {
        // Ids handed out for keys held in memory stay taken.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.insert(ids.begin(), ids.end());
    }
    {
        std::unique_lock<std::shared_mutex> dbLock(m_dbMutex);
        m_db = std::move(db);
        m_reopenLock.reset();
    }
    ++m_generation;
    // The same folder: its keys are those of the writes that stood (a write taken back was never
    // read), so the keys held in memory stay known; unless a failed write's key records stand.
    if (keysMoved)
        keysOpened();
    else
        m_keyChanges.fetch_add(1, std::memory_order_acq_rel);
    KOVRA_LOG_WARN("The key database at {} was opened again after a failed write", path);
    return true;
}

bool KeyDB::settle(leveldb::DB& db, const Doubts& doubts, const std::string& path, bool& keysMoved)
{
    keysMoved = false;
    const auto withKeys = [](const Image& written) {
        return std::any_of(written.begin(), written.end(),
                           [](const auto& record) { return record.first.rfind(kKeyPrefix, 0) == 0; });
    };
    // Which failed writes are there. The storage engine groups concurrent writes into one record of
    // its log, in an order not known here, so a key that several of them wrote holds the value of
    // whichever came last: each is judged by the keys no other one wrote, or, when it has none of
    // its own, by every key holding a value that one of them wrote.
    std::map<std::string, std::vector<const Doubt*>> writers;
    for (const auto& doubt : doubts)
        for (const auto& [key, value] : doubt->written) {
            (void)value;
            writers[key].push_back(doubt.get());
        }
    std::vector<bool> there;
    for (const auto& doubt : doubts) {
        const std::optional<Image> now = read(db, doubt->written);
        if (!now)
            return false;
        bool own = false;
        bool ownThere = true;
        bool sharedThere = true;
        for (const auto& record : doubt->written) {
            const std::string& key = record.first;
            const std::vector<const Doubt*>& by = writers.at(key);
            const std::optional<std::string>& found = now->at(key);
            if (by.size() == 1) {
                own = true;
                ownThere = ownThere && found == record.second;
            } else {
                sharedThere = sharedThere && std::any_of(by.begin(), by.end(), [&](const Doubt* other) {
                                  return other->written.at(key) == found;
                              });
            }
        }
        there.push_back(own ? ownThere : sharedThere);
    }
    // What stands once settled: a write whose call waits and that is there, and one to be kept.
    std::set<const Doubt*> standing;
    for (std::size_t i = 0; i < doubts.size(); ++i) {
        const Doubt& doubt = *doubts[i];
        if ((doubt.state == Doubt::State::Waiting && there[i]) || (doubt.state == Doubt::State::Failed && doubt.kept))
            standing.insert(&doubt);
    }
    // One synced write: a write to be kept, whole where it is not there; a write answered as failed
    // that is there, taken back (a key a standing write wrote as well gets that write's value).
    std::map<std::string, std::optional<std::string>> settled;
    std::size_t kept = 0;
    std::size_t takenBack = 0;
    bool compact = false;
    for (std::size_t i = 0; i < doubts.size(); ++i) {
        const Doubt& doubt = *doubts[i];
        if (doubt.state != Doubt::State::Failed)
            continue;
        if (doubt.kept) {
            if (!there[i]) {
                for (const auto& [key, value] : doubt.written)
                    settled[key] = value;
                ++kept;
            }
            keysMoved = keysMoved || withKeys(doubt.written);
            continue;
        }
        // A failed write may have reached a table file (the opening turns the log into one): its
        // octets stay there, beside the take-back, until a compaction drops both.
        compact = true;
        if (!there[i] || (doubt.before && *doubt.before == doubt.written))
            continue;
        if (!doubt.before) {
            // What stood there before is unknown: the write cannot be taken back.
            KOVRA_LOG_CRITICAL("A write answered as failed is in the key database: what it replaced is unknown");
            keysMoved = keysMoved || withKeys(doubt.written);
            continue;
        }
        for (const auto& [key, value] : *doubt.before) {
            std::optional<std::string> back = value;
            for (const Doubt* other : writers.at(key))
                if (standing.count(other) != 0)
                    back = other->written.at(key);
            settled[key] = back;
        }
        ++takenBack;
    }
    if (compact)
        settled[kTakeBackCompaction] = std::string();
    if (!settled.empty()) {
        leveldb::WriteBatch back;
        for (const auto& [key, value] : settled) {
            if (value)
                back.Put(key, *value);
            else
                back.Delete(key);
        }
        const leveldb::Status st = db.Write(writeOptions(true), &back);
        if (!st.ok()) {
            KOVRA_LOG_CRITICAL("Records of a failed write could not be taken back: {}", st.ToString());
            return false;
        }
        if (takenBack > 0)
            KOVRA_LOG_WARN("The records of {} writes answered as failed were taken back", takenBack);
        if (kept > 0)
            KOVRA_LOG_WARN("{} writes answered as failed that are kept when in doubt were written whole", kept);
    }
    if (compact && !compactAfterTakeBack(db, path).ok())
        return false;
    for (std::size_t i = 0; i < doubts.size(); ++i)
        if (doubts[i]->state == Doubt::State::Waiting)
            doubts[i]->state = there[i] ? Doubt::State::Stored : Doubt::State::Absent;
    return true;
}

bool KeyDB::recoverLocked(bool retry)
{
    if (!m_broken)
        return true;
    if (reopenLocked()) {
        m_broken = false;
        return true;
    }
    if (retry)
        startRetry();
    return false;
}

bool KeyDB::reopenIfPending()
{
    if (!m_broken)
        return true;
    std::unique_lock<std::shared_mutex> gate(m_gate);
    return recoverLocked();
}

void KeyDB::startRetry()
{
    std::lock_guard<std::mutex> lock(m_retryMutex);
    if (m_retrying || m_retryStop)
        return;
    if (m_retry.joinable())
        m_retry.join();  // a retry that succeeded and ended
    m_retrying = true;
    m_retry = std::thread(&KeyDB::retryLoop, this);
}

void KeyDB::stopRetry()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(m_retryMutex);
        m_retryStop = true;
        ending = std::move(m_retry);
    }
    m_retryWake.notify_all();
    if (ending.joinable())
        ending.join();
    std::lock_guard<std::mutex> lock(m_retryMutex);
    m_retryStop = false;
    m_retrying = false;
}

void KeyDB::retryLoop()
{
    std::unique_lock<std::mutex> lock(m_retryMutex);
    for (;;) {
        const std::int64_t ms = g_retryMs.load();
        // Disabled (a test's setting): looked at again now and then.
        m_retryWake.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 100), [this] { return m_retryStop; });
        if (m_retryStop)
            return;
        if (ms <= 0)
            continue;
        lock.unlock();
        {
            std::unique_lock<std::shared_mutex> gate(m_gate);
            recoverLocked(false);
        }
        lock.lock();
        if (!m_broken) {
            m_retrying = false;
            return;
        }
    }
}

void KeyDB::keysChanged(const Batch& batch)
{
    std::lock_guard<std::mutex> lock(m_recentMutex);
    const std::uint64_t now = m_keyChanges.fetch_add(1, std::memory_order_acq_rel) + 1;
    for (const Batch::Record& record : batch.m_records) {
        if (record.key.rfind(kKeyPrefix, 0) != 0)
            continue;
        unsigned long id = 0;
        try {
            id = std::stoul(record.key.substr(kKeyPrefix.size()), nullptr, 10);
        } catch (const std::exception&) {
            continue;
        }
        auto& slot = m_recent[m_recentNext];
        m_recentNext = (m_recentNext + 1) % m_recent.size();
        // What the slot knew is forgotten: a question from before it is answered "changed".
        m_recentFrom = std::max(m_recentFrom, slot.second);
        slot = {static_cast<unsigned int>(id), now};
    }
}

void KeyDB::keysOpened()
{
    std::lock_guard<std::mutex> lock(m_recentMutex);
    m_recentFrom = m_keyChanges.fetch_add(1, std::memory_order_acq_rel) + 1;
}

bool KeyDB::keyChangedSince(unsigned int id, std::uint64_t changes) const
{
    std::lock_guard<std::mutex> lock(m_recentMutex);
    if (changes < m_recentFrom)
        return true;
    return std::any_of(m_recent.begin(), m_recent.end(),
                       [&](const auto& slot) { return slot.first == id && slot.second > changes; });
}

leveldb::Status KeyDB::commit(const Batch& batch, bool synced, bool keys)
{
    leveldb::WriteBatch records;
    bool lost = false;
    for (const Batch::Record& record : batch.m_records) {
        const Fate fate = fateOf(record.access, record.key);
        if (fate == Fate::Fail)
            return leveldb::Status::IOError(record.key, "failed by the test seam");
        lost = lost || fate == Fate::Lose;
        if (record.access == Access::Delete)
            records.Delete(record.key);
        else
            records.Put(record.key, record.value);
    }
    if (lost)
        return leveldb::Status::OK();
    for (;;) {
        leveldb::Status st;
        std::shared_ptr<Doubt> doubt;
        if (!m_broken) {
            std::shared_lock<std::shared_mutex> gate(m_gate);
            std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
            if (!m_broken) {
                leveldb::DB& db = database("write");
                st = db.Write(writeOptions(synced), &records);
                // Only a write that stands changes a key: after a failed one every key held in
                // memory is still the stored one (or the database, opened again, says otherwise).
                if (st.ok()) {
                    if (keys)
                        keysChanged(batch);
                    return st;
                }
                // A failed write leaves nothing in the open database (nor does one refused after
                // it): what it reads is what stood before.
                KOVRA_LOG_CRITICAL("A write of {} records to the key database failed: {}", batch.m_records.size(),
                                   st.ToString());
                Image written;
                for (const Batch::Record& record : batch.m_records)
                    written[record.key] =
                        record.access == Access::Delete ? std::nullopt : std::optional<std::string>(record.value);
                std::optional<Image> before = read(db, written);
                doubt = std::make_shared<Doubt>(Doubt{std::move(written), std::move(before), batch.m_kept});
                std::lock_guard<std::mutex> held(m_doubtMutex);
                m_doubts.push_back(doubt);
                m_broken = true;
            }
        }
        // The database waits to be opened again: by this call, alone.
        std::unique_lock<std::shared_mutex> gate(m_gate);
        const bool open = recoverLocked();
        if (doubt) {
            // The log may hold part of the write, or all of it: it was read again by an opening,
            // which drops a torn record, and the answer is what the opening found.
            if (doubt->state == Doubt::State::Stored) {
                KOVRA_LOG_WARN("The key database holds the {} records of the failed write: they are stored",
                               doubt->written.size());
                if (keys)
                    keysChanged(batch);
                return leveldb::Status::OK();
            }
            if (doubt->state == Doubt::State::Waiting)
                doubt->state = Doubt::State::Failed;  // the next opening takes it back where found
            return st;
        }
        if (!open)
            return leveldb::Status::IOError("key database",
                                            "closed after a failed write and could not be opened again");
    }
}

void KeyDB::put(const std::string& key, const std::string& value)
{
    KOVRA_LOG_ENTRY();
    Batch batch;
    batch.put(key, value);
    const leveldb::Status st = commit(batch, false, false);
    if (!st.ok())
        throw SysException("put", __LINE__, true, fmt::format("Failed to put {} by error {}", key, st.ToString()));
}

void KeyDB::overWrite(const std::string& key, const std::string& value)
{
    KOVRA_LOG_ENTRY();
    // LevelDB replaces a key's value in one write: no window in which the record is missing.
    Batch batch;
    batch.put(key, value);
    const leveldb::Status st = commit(batch, false, false);
    if (!st.ok())
        throw SysException("overWrite", __LINE__, true,
                           fmt::format("Failed to put {} by error {}", key, st.ToString()));
}

std::string KeyDB::get(const std::string& key)
{
    KOVRA_LOG_ENTRY();
    std::string value;
    leveldb::Status st;
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        leveldb::DB& db = database("get");
        st = through(Access::Read, key, [&] { return db.Get(readOptions(), key, &value); });
    }
    if (st.ok())
        return value;
    if (st.IsNotFound()) {
        KOVRA_LOG_INFO("Key {} not found. This could happen in the initial device setup, or digest before certificates",
                       key);
        throw SysException("get", __LINE__, false, fmt::format("Not Found value by Key : {}", key));
    }
    throw SysException("get", __LINE__, true,
                       fmt::format("Failed to get {} by error {}. Data corruption?", key, st.ToString()));
}

std::string KeyDB::get(const std::string& key, int& status)
{
    KOVRA_LOG_ENTRY();
    std::string value;
    leveldb::Status st;
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        if (!m_db)
            st = leveldb::Status::IOError(m_path, "the key database is closed");
        else
            st = through(Access::Read, key, [&] { return m_db->Get(readOptions(), key, &value); });
    }
    if (st.ok()) {
        status = 0;
        return value;
    }
    if (st.IsNotFound()) {
        status = 1;
        return {};
    }
    KOVRA_LOG_ERROR("Failed to get {} by error {}. Data corruption?", key, st.ToString());
    status = -1;
    return {};
}

void KeyDB::del(const leveldb::Slice& key)
{
    KOVRA_LOG_ENTRY();
    Batch batch;
    batch.del(key.ToString());
    const leveldb::Status st = commit(batch, false, false);
    if (!st.ok())
        throw SysException("del", __LINE__, true,
                           fmt::format("delete failed : key({}), status({})", key.ToString(), st.ToString()));
}

void KeyDB::write(const Batch& batch, bool synced)
{
    KOVRA_LOG_ENTRY();
    if (batch.empty()) {
        if (!reopenIfPending())
            throw SysException("write", __LINE__, true,
                               "The key database is closed after a failed write and could not be opened again");
        return;
    }
    const leveldb::Status st = commit(batch, synced, batch.m_keys);
    if (!st.ok())
        throw SysException("write", __LINE__, true,
                           fmt::format("Failed to write {} records by error {}", batch.m_records.size(), st.ToString()));
}

void KeyDB::sync()
{
    KOVRA_LOG_ENTRY();
    leveldb::Status st;
    for (;;) {
        if (!m_broken) {
            std::shared_lock<std::shared_mutex> gate(m_gate);
            std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
            if (!m_broken) {
                leveldb::WriteBatch none;
                st = database("sync").Write(writeOptions(true), &none);
                if (st.ok())
                    return;
                KOVRA_LOG_CRITICAL("A sync of the key database failed: {}", st.ToString());
                m_broken = true;
            }
        }
        std::unique_lock<std::shared_mutex> gate(m_gate);
        const bool open = recoverLocked();
        // What reached the log before is found by an opening; the sync itself stays failed, as
        // writes before it may be lost with the pages the device failed to take.
        if (!st.ok())
            break;
        if (!open) {
            st = leveldb::Status::IOError("key database", "closed after a failed write");
            break;
        }
    }
    throw SysException("sync", __LINE__, true, fmt::format("Failed to sync the database by error {}", st.ToString()));
}

std::map<std::string, std::string> KeyDB::getPrefix(const leveldb::Slice& prefix)
{
    std::map<std::string, std::string> out;
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    std::unique_ptr<leveldb::Iterator> it(database(__func__).NewIterator(readOptions()));
    for (it->Seek(prefix); it->Valid() && startsWithSlice(it->key(), prefix); it->Next()) {
        const leveldb::Slice k = it->key();
        out.emplace(std::string(k.data() + prefix.size(), k.size() - prefix.size()), it->value().ToString());
    }
    checkScan(*it, "getPrefix");
    return out;
}

void KeyDB::seek(const leveldb::Slice& start, const SeekCallback& cb, unsigned int count)
{
    KOVRA_LOG_ENTRY();
    const unsigned int limit = count == 0 ? kDefaultSeekCount : count;
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    std::unique_ptr<leveldb::Iterator> it(database(__func__).NewIterator(readOptions()));
    unsigned int n = 0;
    for (it->Seek(start); it->Valid() && n < limit; it->Next(), ++n)
        if (!cb(it->key(), it->value()))
            return;
    checkScan(*it, "seek");
}

void KeyDB::seekRange(const leveldb::Slice& start, const leveldb::Slice& end, const VisitCallback& cb)
{
    KOVRA_LOG_ENTRY();
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    std::unique_ptr<leveldb::Iterator> it(database(__func__).NewIterator(readOptions()));
    for (it->Seek(start); it->Valid() && it->key().compare(end) <= 0; it->Next())
        cb(it->key(), it->value());
    checkScan(*it, "seekRange");
}

void KeyDB::seekPrefix(const leveldb::Slice& prefix, const VisitCallback& cb, unsigned int count)
{
    const unsigned int limit = count == 0 ? kDefaultSeekCount : count;
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    std::unique_ptr<leveldb::Iterator> it(database(__func__).NewIterator(readOptions()));
    unsigned int n = 0;
    for (it->Seek(prefix); it->Valid() && n < limit && startsWithSlice(it->key(), prefix); it->Next(), ++n)
        cb(it->key(), it->value());
    checkScan(*it, "seekPrefix");
}

std::vector<std::tuple<std::string, std::string>> KeyDB::seek(const leveldb::Slice& start, unsigned int count)
{
    std::vector<std::tuple<std::string, std::string>> out;
    seek(
        start,
        [&out](const leveldb::Slice& k, const leveldb::Slice& v) {
            out.emplace_back(k.ToString(), v.ToString());
            return true;
        },
        count);
    return out;
}

void KeyDB::putValue(unsigned int id, const OctStr& key)
{
    Batch batch;
    batch.putValue(id, key);
    const leveldb::Status st = commit(batch, false, true);
    if (!st.ok())
        throw SysException("putValue", __LINE__, true, fmt::format("put key failed id : {}, {}", id, st.ToString()));
}

void KeyDB::getValue(unsigned int id, OctStr& out)
{
    std::string value;
    leveldb::Status st;
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        leveldb::DB& db = database("getValue");
        const std::string record = keyOf(id);
        st = through(Access::Read, record, [&] { return db.Get(readOptions(), record, &value); });
    }
    if (!st.ok())
        throw SysException("getValue", __LINE__, true, fmt::format("get key failed id : {}, {}", id, st.ToString()));
    out = OctStr(reinterpret_cast<const unsigned char*>(value.data()), static_cast<OctStr::size_type>(value.size()));
}

void KeyDB::delValue(unsigned int id)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ids.erase(id);
    }
    Batch batch;
    batch.del(keyOf(id));
    const leveldb::Status st = commit(batch, false, true);
    if (!st.ok())
        throw SysException("delValue", __LINE__, true, fmt::format("del key failed id : {}, {}", id, st.ToString()));
}

bool KeyDB::containsKey(unsigned int id)
{
    std::string value;
    leveldb::Status st;
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        leveldb::DB& db = database("containsKey");
        const std::string record = keyOf(id);
        st = through(Access::Read, record, [&] { return db.Get(readOptions(), record, &value); });
    }
    // Only a key that is not there is absent: a read that failed says nothing about it.
    if (st.ok() || st.IsNotFound())
        return st.ok();
    throw SysException("containsKey", __LINE__, true, fmt::format("read key failed id : {}, {}", id, st.ToString()));
}

unsigned int KeyDB::getNewKeyIdRandom()
{
    // Draw, test and record under one lock, so two callers never get the same id.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (;;) {
        const unsigned int r = static_cast<unsigned int>(m_random()) | 0x80000000u;
        if (m_ids.insert(r).second)
            return r;
    }
}

unsigned int KeyDB::getNewKeyIdSequential(unsigned int count, unsigned int start)
{
    const unsigned int end = start + count;  // 32-bit: a window that wraps is refused
    if (end <= start)
        throw SysException("getNewKeyIdSequential", __LINE__, true,
                           fmt::format("get new key failed, all spaces are being used. id: {}", start));
    std::lock_guard<std::mutex> lock(m_mutex);
    for (unsigned int i = start; i != end; ++i)
        if (m_ids.insert(i).second)
            return i;
    throw SysException("getNewKeyIdSequential", __LINE__, true,
                       fmt::format("get new key failed, all spaces are being used. id: {}", end));
}

void KeyDB::releaseKeyId(unsigned int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.erase(id);
}

KeyDB::~KeyDB() { stopRetry(); }

}  // namespace kovra
