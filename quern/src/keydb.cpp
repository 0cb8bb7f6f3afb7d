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

// The database locks the process holds across opens (KeyDB::FolderLock), by the lock file's device
// and inode. A database opened in the folder gets a handle of its own on the lock instead of locking
// the file again, which LevelDB refuses within one process.
struct HeldLock {
    leveldb::FileLock* lock = nullptr;      // LevelDB's lock, taken once
    leveldb::FileLock* database = nullptr;  // the open database's handle on it, or null
    bool held = true;                       // the FolderLock is there
};

class HeldLocks {
public:
    using Id = std::pair<std::uint64_t, std::uint64_t>;

    static HeldLocks& get()
    {
        static HeldLocks* const locks = new HeldLocks();  // the env outlives exit, so does this
        return *locks;
    }
    void add(Id id, leveldb::FileLock* lock)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_locks[id].lock = lock;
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
        it->second.held = false;
        releaseIfUnused(it);
    }

private:
    void releaseIfUnused(std::map<Id, HeldLock>::iterator it)
    {
        if (it->second.held || it->second.database != nullptr)
            return;
        leveldb::Env::Default()->UnlockFile(it->second.lock);
        m_locks.erase(it);
    }

    std::mutex m_mutex;
    std::map<Id, HeldLock> m_locks;
};

std::mutex g_syncObserverMutex;
KeyDB::SyncObserver g_syncObserver;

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
        return ownerOnly(name, target()->LockFile(name, lock));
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
    static leveldb::Env* const env = new OwnerOnlyEnv();
    return env;
}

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

KeyDB::~KeyDB() = default;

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
    HeldLocks::get().add(id, lock);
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
    return self->m_db != nullptr;
}

void KeyDB::reset()
{
    auto self = inst("");
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->closeLocked();
    self->m_path.clear();
    self->m_ids.clear();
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
    leveldb::Options options;
    options.create_if_missing = true;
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
    KOVRA_LOG_INFO("Loading DB from: {}", m_path);
    {
        std::unique_lock<std::shared_mutex> dbLock(m_dbMutex);
        m_db.reset(raw);
    }
    ++m_generation;
    m_keyChanges.fetch_add(1, std::memory_order_acq_rel);
    m_ids.clear();
    std::map<std::string, std::string> keys;
    try {
        keys = getPrefix(kKeyPrefix);
    } catch (...) {
        // Without every used id an id that holds a key could be handed out again.
        closeLocked();
        throw;
    }
    for (const auto& [rest, value] : keys) {
        (void)value;
        try {
            const unsigned long id = std::stoul(rest, nullptr, 10);
            if (id > 0xFFFFFFFFUL)
                throw std::out_of_range("key id");
            m_ids.insert(static_cast<unsigned int>(id));
        } catch (const std::exception&) {
            KOVRA_LOG_DEBUG("Failed to convert key id({}) to integer type.", rest);
        }
    }
}

void KeyDB::put(const std::string& key, const std::string& value)
{
    KOVRA_LOG_ENTRY();
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    const leveldb::Status st = through(Access::Write, key, [&] { return db()->Put(writeOptions(), key, value); });
    if (!st.ok())
        throw SysException("put", __LINE__, true, fmt::format("Failed to put {} by error {}", key, st.ToString()));
}

void KeyDB::overWrite(const std::string& key, const std::string& value)
{
    KOVRA_LOG_ENTRY();
    // LevelDB replaces a key's value in one write: no window in which the record is missing.
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    const leveldb::Status st = through(Access::Write, key, [&] { return db()->Put(writeOptions(), key, value); });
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
        st = through(Access::Read, key, [&] { return db()->Get(readOptions(), key, &value); });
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
        st = through(Access::Read, key, [&] { return db()->Get(readOptions(), key, &value); });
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
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    const leveldb::Status st = through(Access::Delete, key, [&] { return db()->Delete(writeOptions(), key); });
    if (!st.ok())
        throw SysException("del", __LINE__, true,
                           fmt::format("delete failed : key({}), status({})", key.ToString(), st.ToString()));
}

void KeyDB::write(const Batch& batch, bool synced)
{
    KOVRA_LOG_ENTRY();
    if (batch.empty())
        return;
    leveldb::WriteBatch records;
    bool lost = false;
    for (const Batch::Record& record : batch.m_records) {
        const Fate fate = fateOf(record.access, record.key);
        if (fate == Fate::Fail)
            throw SysException("write", __LINE__, true,
                               fmt::format("Failed to write {} records: {} failed by the test seam",
                                           batch.m_records.size(), record.key));
        lost = lost || fate == Fate::Lose;
        if (record.access == Access::Delete)
            records.Delete(record.key);
        else
            records.Put(record.key, record.value);
    }
    if (lost)
        return;
    leveldb::Status st;
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        st = db()->Write(writeOptions(synced), &records);
    }
    if (batch.m_keys)
        m_keyChanges.fetch_add(1, std::memory_order_acq_rel);
    if (!st.ok())
        throw SysException("write", __LINE__, true,
                           fmt::format("Failed to write {} records by error {}", batch.m_records.size(), st.ToString()));
}

void KeyDB::sync()
{
    KOVRA_LOG_ENTRY();
    leveldb::WriteBatch none;
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    const leveldb::Status st = db()->Write(writeOptions(true), &none);
    if (!st.ok())
        throw SysException("sync", __LINE__, true, fmt::format("Failed to sync the database by error {}", st.ToString()));
}

std::map<std::string, std::string> KeyDB::getPrefix(const leveldb::Slice& prefix)
{
    std::map<std::string, std::string> out;
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    std::unique_ptr<leveldb::Iterator> it(db()->NewIterator(readOptions()));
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
    std::unique_ptr<leveldb::Iterator> it(db()->NewIterator(readOptions()));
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
    std::unique_ptr<leveldb::Iterator> it(db()->NewIterator(readOptions()));
    for (it->Seek(start); it->Valid() && it->key().compare(end) <= 0; it->Next())
        cb(it->key(), it->value());
    checkScan(*it, "seekRange");
}

void KeyDB::seekPrefix(const leveldb::Slice& prefix, const VisitCallback& cb, unsigned int count)
{
    const unsigned int limit = count == 0 ? kDefaultSeekCount : count;
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    std::unique_ptr<leveldb::Iterator> it(db()->NewIterator(readOptions()));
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
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    const std::string record = keyOf(id);
    const leveldb::Status st = through(Access::Write, record, [&] {
        return db()->Put(writeOptions(), record, leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()));
    });
    m_keyChanges.fetch_add(1, std::memory_order_acq_rel);
    if (!st.ok())
        throw SysException("putValue", __LINE__, true, fmt::format("put key failed id : {}, {}", id, st.ToString()));
}

void KeyDB::getValue(unsigned int id, OctStr& out)
{
    std::string value;
    leveldb::Status st;
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        const std::string record = keyOf(id);
        st = through(Access::Read, record, [&] { return db()->Get(readOptions(), record, &value); });
    }
    if (!st.ok())
        throw SysException("getValue", __LINE__, true, fmt::format("get key failed id : {}, {}", id, st.ToString()));
    out = OctStr(reinterpret_cast<const unsigned char*>(value.data()), static_cast<OctStr::size_type>(value.size()));
}

void KeyDB::delValue(unsigned int id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ids.erase(id);
    std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
    const std::string record = keyOf(id);
    const leveldb::Status st = through(Access::Delete, record, [&] { return db()->Delete(writeOptions(), record); });
    m_keyChanges.fetch_add(1, std::memory_order_acq_rel);
    if (!st.ok())
        throw SysException("delValue", __LINE__, true, fmt::format("del key failed id : {}, {}", id, st.ToString()));
}

bool KeyDB::containsKey(unsigned int id)
{
    std::string value;
    leveldb::Status st;
    {
        std::shared_lock<std::shared_mutex> dbLock(m_dbMutex);
        const std::string record = keyOf(id);
        st = through(Access::Read, record, [&] { return db()->Get(readOptions(), record, &value); });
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

}  // namespace kovra
