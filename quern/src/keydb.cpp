#include "quern/keydb.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The database's write-ahead log. A sync makes every write before it durable only when the log
// files before this one are on the device too, and the file's own name in its folder: the log a
// write moves past is synced when it is closed, and a new log's folder on its first sync.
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
        m_dirty = true;
        return m_file->Append(data);
    }
    leveldb::Status Flush() override { return m_file->Flush(); }
    leveldb::Status Sync() override
    {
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
        return st;
    }
    leveldb::Status Close() override
    {
        const leveldb::Status synced = m_dirty ? Sync() : leveldb::Status::OK();
        m_closed = true;
        const leveldb::Status closed = m_file->Close();
        return synced.ok() ? closed : synced;
    }

private:
    leveldb::Status syncFolder() const
    {
        const std::string folder = m_name.substr(0, m_name.find_last_of('/') + 1) + ".";
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return leveldb::Status::IOError(folder, std::strerror(errno));
        const bool ok = ::fsync(fd) == 0;
        const int error = errno;
        ::close(fd);
        return ok ? leveldb::Status::OK() : leveldb::Status::IOError(folder, std::strerror(error));
    }

    std::string m_name;
    leveldb::WritableFile* m_file;
    bool m_folderSynced;
    bool m_dirty = false;
    bool m_closed = false;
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

void KeyDB::reset()
{
    auto self = inst("");
    std::lock_guard<std::mutex> writing(self->m_writeMutex);
    std::lock_guard<std::mutex> lock(self->m_mutex);
    {
        std::unique_lock<std::shared_mutex> dbLock(self->m_dbMutex);
        self->m_db.reset();
        self->m_reopenLock.reset();
    }
    self->m_path.clear();
    self->m_ids.clear();
    self->m_broken = false;
    self->m_doubtful.reset();
}

void KeyDB::open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    openLocked();
}

void KeyDB::closeLocked()
{
    std::unique_lock<std::shared_mutex> dbLock(m_dbMutex);
    m_db.reset();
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

std::unique_ptr<leveldb::DB> KeyDB::openDatabase(std::set<unsigned int>& ids) const
{
    leveldb::Options options;
    options.create_if_missing = true;
    // Without paranoid checks an open recovers past a record torn by a failed write of the log.
    options.paranoid_checks = false;
    options.env = ownerOnlyEnv();
    leveldb::DB* raw = nullptr;
    const leveldb::Status st = leveldb::DB::Open(options, m_path, &raw);
    if (!st.ok()) {
        // LevelDB's own words: a held lock and a full device are I/O errors, damage is not.
        KOVRA_LOG_CRITICAL("DB open failed at {}: {}", m_path, st.ToString());
        if (st.IsIOError())
            KOVRA_LOG_CRITICAL("Probable cause 1) remaining LOCK (unexpected exit, or another process holds the "
                               "database) 2) no space left on the device.");
        throw SysException("open", __LINE__, false, fmt::format("DB open failed: {}", st.ToString()));
    }
    std::unique_ptr<leveldb::DB> db(raw);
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
    std::set<unsigned int> ids;
    std::unique_ptr<leveldb::DB> db = openDatabase(ids);
    KOVRA_LOG_INFO("Loading DB from: {}", m_path);
    // The folder an opening after a failed write must find again.
    struct stat folder {};
    if (::stat(m_path.c_str(), &folder) != 0)
        throw SysException("open", __LINE__, true, fmt::format("DB folder {} is gone: {}", m_path, std::strerror(errno)));
    m_folder = {folder.st_dev, folder.st_ino};
    {
        std::unique_lock<std::shared_mutex> dbLock(m_dbMutex);
        m_db = std::move(db);
    }
    ++m_generation;
    m_keyChanges.fetch_add(1, std::memory_order_acq_rel);
    m_ids = std::move(ids);
}

leveldb::DB& KeyDB::database(const char* fn) const
{
    if (!m_db)
        throw SysException(fn, __LINE__, true,
                           m_broken ? "The key database is closed after a failed write and could not be opened again"
                                    : "The key database is not open");
    return *m_db;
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

}  // namespace

struct KeyDB::Doubtful {
    Image written;                // what the failed write leaves when it reached the log
    std::optional<Image> before;  // what was there before it, when it could be read
};

bool KeyDB::reopenLocked()
{
    // Under the folder's lock, kept from the database being closed to the one opened: no other
    // process opens or removes the database meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_path.empty())
        return false;
    std::unique_lock<std::shared_mutex> dbLock(m_dbMutex);
    if (!m_reopenLock) {
        if (const auto held = HeldLocks::get().holdDatabase(m_path + "/LOCK"))
            m_reopenLock.reset(new FolderLock(*held));
    }
    m_db.reset();
    try {
        if (!m_reopenLock) {
            // The database's own lock went with it: taken again as a start takes it.
            const auto id = takeFolderLock(m_path, 0);
            if (!id)
                throw SysException("reopen", __LINE__, true,
                                   fmt::format("the lock of {} cannot be taken: {}", m_path, std::strerror(errno)));
            m_reopenLock.reset(new FolderLock(*id));
        }
        // The checks of a start: the folder checked from /, the station's own and owner-only, and
        // the one opened first.
        const std::optional<StationFile> folder = StationFile::open(m_path, kFolderItem);
        if (!folder || folder->status().st_dev != m_folder.first || folder->status().st_ino != m_folder.second)
            throw SysException("reopen", __LINE__, true, fmt::format("the folder {} changed", m_path));
        std::set<unsigned int> ids;
        m_db = openDatabase(ids);
        // Ids handed out for keys held in memory stay taken.
        m_ids.insert(ids.begin(), ids.end());
    } catch (const std::exception& e) {
        KOVRA_LOG_CRITICAL("The key database at {} stays closed after a failed write: {}", m_path, e.what());
        return false;
    }
    m_reopenLock.reset();
    ++m_generation;
    m_keyChanges.fetch_add(1, std::memory_order_acq_rel);
    KOVRA_LOG_WARN("The key database at {} was opened again after a failed write", m_path);
    return true;
}

bool KeyDB::recoverLocked()
{
    if (!m_broken)
        return true;
    if (!reopenLocked())
        return false;
    // A write answered as failed whose records were there after all is taken back, so that what it
    // answered is what a start finds.
    if (m_doubtful) {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        const std::optional<Image> now = read(*m_db, m_doubtful->written);
        if (!now)
            return false;
        if (*now == m_doubtful->written && m_doubtful->before && *m_doubtful->before != m_doubtful->written) {
            leveldb::WriteBatch back;
            for (const auto& [key, value] : *m_doubtful->before) {
                if (value)
                    back.Put(key, *value);
                else
                    back.Delete(key);
            }
            const leveldb::Status st = m_db->Write(writeOptions(true), &back);
            if (!st.ok()) {
                KOVRA_LOG_CRITICAL("Records of a failed write could not be taken back: {}", st.ToString());
                return false;  // the database stays broken: the next write opens it again
            }
            KOVRA_LOG_WARN("{} records of a write answered as failed were taken back", m_doubtful->written.size());
        } else if (*now == m_doubtful->written && !m_doubtful->before) {
            // What stood there before is unknown: the write cannot be taken back.
            KOVRA_LOG_CRITICAL("A write answered as failed is in the key database: what it replaced is unknown");
        }
        m_doubtful.reset();
    }
    m_broken = false;
    return true;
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
    // One write at a time: after a failed one nothing else goes into the same log before the
    // database was opened again.
    std::lock_guard<std::mutex> writing(m_writeMutex);
    if (!recoverLocked())
        return leveldb::Status::IOError(m_path, "the key database is closed after a failed write and could not be "
                                                "opened again");
    leveldb::Status st;
    std::optional<Image> before;
    Image written;
    for (const Batch::Record& record : batch.m_records)
        written[record.key] = record.access == Access::Delete ? std::nullopt : std::optional<std::string>(record.value);
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        leveldb::DB& db = database("write");
        st = db.Write(writeOptions(synced), &records);
        // A failed write leaves nothing in the open database: what it reads is what stood before.
        if (!st.ok())
            before = read(db, written);
    }
    if (keys)
        m_keyChanges.fetch_add(1, std::memory_order_acq_rel);
    if (st.ok())
        return st;
    // The log may hold part of the write, or all of it: it is read again by an opening, which
    // drops a torn record, and the answer is what the opening found.
    KOVRA_LOG_CRITICAL("A write of {} records to the key database failed: {}", batch.m_records.size(), st.ToString());
    m_broken = true;
    m_doubtful.reset(new Doubtful{written, std::move(before)});
    if (!reopenLocked())
        return st;
    std::optional<Image> now;
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        now = read(*m_db, written);
    }
    if (!now)
        return st;  // still doubtful: the next write decides
    m_broken = false;
    m_doubtful.reset();
    if (*now == written) {
        KOVRA_LOG_WARN("The key database holds the {} records of the failed write: they are stored", written.size());
        return leveldb::Status::OK();
    }
    return st;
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
    if (batch.empty())
        return;
    const leveldb::Status st = commit(batch, synced, batch.m_keys);
    if (!st.ok())
        throw SysException("write", __LINE__, true,
                           fmt::format("Failed to write {} records by error {}", batch.m_records.size(), st.ToString()));
}

void KeyDB::sync()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> writing(m_writeMutex);
    leveldb::Status st;
    if (!recoverLocked()) {
        st = leveldb::Status::IOError(m_path, "the key database is closed after a failed write");
    } else {
        leveldb::WriteBatch none;
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        st = database("sync").Write(writeOptions(true), &none);
    }
    if (!st.ok()) {
        // What reached the log before is found by an opening; the sync itself stays failed, as
        // writes before it may be lost with the pages the device failed to take.
        if (!m_broken) {
            KOVRA_LOG_CRITICAL("A sync of the key database failed: {}", st.ToString());
            m_broken = true;
            m_broken = !reopenLocked();
        }
        throw SysException("sync", __LINE__, true, fmt::format("Failed to sync the database by error {}", st.ToString()));
    }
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

KeyDB::~KeyDB() = default;

}  // namespace kovra
