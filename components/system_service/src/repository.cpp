/*
 * Stores Serializer records by string key in a KeyDB, with copies of known records in memory.
 * LevelDbRepository forwards to LevelDbRepositoryImpl, which looks in m_records first when reading
 * and goes to the database for what is not there. Its mutex keeps the two in step, so an operation
 * that touches both holds it throughout. The memory copies belong to one repository object, while
 * the database object is shared by path. The two free functions at the end build on the public
 * read and write calls.
 */
#include "system_service/repository.h"

#include "quern/file_util.h"
#include "quern/keydb.h"
#include "quern/logger.h"

namespace kovra {

namespace {
// Process lifetime: each store path maps to the one key database object, which is open on the
// running station's folder only.
std::mutex g_registryMutex;
// Built on first use. The caller must hold g_registryMutex for as long as it uses the returned
// reference.
std::map<std::string, std::shared_ptr<KeyDB>>& registry()
{
    static std::map<std::string, std::shared_ptr<KeyDB>> r;
    return r;
}

// Passes the length explicitly, so zero bytes inside a record are kept.
std::string toText(const Serializer& s)
{
    return std::string(reinterpret_cast<const char*>(s.bytes().data()), s.bytes().size());
}

// Fills the Serializer the same way read does for a fetched value, so readAll and read build their
// records alike.
Serializer fromText(const std::string& text)
{
    Serializer s;
    s.serialize(text);
    return s;
}

// Returns a copy positioned at its start, so a caller can read it from the beginning without
// moving the stored one. An empty record is replaced by a fresh Serializer of the same byte order.
Serializer rewound(const Serializer& s)
{
    Serializer copy = s;
    copy.seek(0);
    if (copy.bytes().empty())
        copy = Serializer(s.littleEndian());
    return copy;
}
}  // namespace

class LevelDbRepositoryImpl {
public:
    explicit LevelDbRepositoryImpl(const std::string& path) : m_path(path)
    {
        KOVRA_LOG_ENTRY();
        // The folder has to exist before KeyDB::inst opens the database in it.
        if (!isDirExist(path))
            makeDirRecursive(path);
        std::lock_guard<std::mutex> lock(g_registryMutex);
        auto& entry = registry()[path];
        entry = KeyDB::inst(path);  // opens it again when it was closed since (the library restarted)
        m_db = entry;
    }
    ~LevelDbRepositoryImpl() { KOVRA_LOG_ENTRY(); }

    bool create(const std::string& key, const Serializer& value)
    {
        KOVRA_LOG_ENTRY();
        std::lock_guard<std::mutex> lock(m_mutex);
        // This catches only keys already in memory. A key that only the database knows goes on to
        // put, and an exception from there also ends as false.
        if (m_records.count(key) != 0)
            return false;
        try {
            m_db->put(m_prefix + key, toText(value));
        } catch (const std::exception&) {
            return false;
        }
        // Kept only after put has succeeded, so a failed create leaves no record in memory that
        // the database lacks.
        m_records[key] = rewound(value);
        return true;
    }

    std::optional<Serializer> read(const std::string& key)
    {
        KOVRA_LOG_ENTRY();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (auto it = m_records.find(key); it != m_records.end())
            return rewound(it->second);
        int status = 0;
        const std::string value = m_db->get(m_prefix + key, status);
        if (status != 0)
            return std::nullopt;  // absent, or a failed read (logged beneath)
        // The entry is made only after a successful get. Making it earlier would leave an empty
        // record for an absent key, and holds would then report it as present.
        Serializer& rec = m_records[key];
        rec.serialize(value);
        return rewound(rec);
    }

    // Gives three answers: true for a record found, false for one that is absent (status above 0),
    // and nullopt when the read failed (status below 0). The fetched value is not kept in memory.
    std::optional<bool> holds(const std::string& key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_records.count(key) != 0)
            return true;
        int status = 0;
        m_db->get(m_prefix + key, status);
        if (status < 0)
            return std::nullopt;
        return status == 0;
    }

    bool update(const std::string& key, const Serializer& value)
    {
        KOVRA_LOG_ENTRY();
        std::lock_guard<std::mutex> lock(m_mutex);
        try {
            m_db->overWrite(m_prefix + key, toText(value));
            m_records[key] = rewound(value);
        } catch (const std::exception&) {
            m_records.erase(key);  // what the database holds is no longer known
            return false;
        }
        return true;
    }

    bool remove(const std::string& key)
    {
        KOVRA_LOG_ENTRY();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Dropped before the delete is tried, so if that fails the next read asks the database
        // instead of trusting an old copy.
        m_records.erase(key);
        try {
            m_db->del(m_prefix + key);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    // Applies all changes as one batch: a key with a value is put, a key with nullopt is deleted.
    // For example, {"a", v} and {"b", nullopt} store a and delete b in the same write.
    bool apply(const std::vector<std::pair<std::string, std::optional<Serializer>>>& changes, bool synced,
               bool keptInDoubt)
    {
        KOVRA_LOG_ENTRY();
        std::lock_guard<std::mutex> lock(m_mutex);
        KeyDB::Batch batch;
        if (keptInDoubt)
            batch.keepWhenInDoubt();
        for (const auto& [key, value] : changes) {
            if (value)
                batch.put(m_prefix + key, toText(*value));
            else
                batch.del(m_prefix + key);
        }
        try {
            m_db->write(batch, synced);
        } catch (const std::exception&) {
            return false;
        }
        // Memory follows only after the batch is written; a failed write returns above and leaves
        // m_records as it was.
        for (const auto& [key, value] : changes) {
            if (value)
                m_records[key] = rewound(*value);
            else
                m_records.erase(key);
        }
        return true;
    }

    // Reads straight from the database, without m_records or m_mutex. A failure gives an empty
    // list, never a partial one, so the caller cannot tell it from an empty store.
    std::vector<std::pair<std::string, Serializer>> readAll()
    {
        KOVRA_LOG_ENTRY();
        std::vector<std::pair<std::string, Serializer>> out;
        try {
            for (auto& [k, v] : m_db->getPrefix(m_prefix))
                out.emplace_back(k, fromText(v));
        } catch (const std::exception&) {
            out.clear();
        }
        return out;
    }

    // Unlike readAll, this keeps failure apart from emptiness: nullopt means the listing failed,
    // an empty vector means there are no records.
    std::optional<std::vector<std::string>> listKeys()
    {
        KOVRA_LOG_ENTRY();
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        try {
            for (auto& [k, v] : m_db->getPrefix(m_prefix))
                out.push_back(k);
        } catch (const std::exception& e) {
            KOVRA_LOG_ERROR("The records could not be listed: {}", e.what());
            return std::nullopt;
        }
        return out;
    }

    bool deleteKeys(const std::vector<std::string>& keys)
    {
        KOVRA_LOG_ENTRY();
        std::lock_guard<std::mutex> lock(m_mutex);
        // One write: a failure leaves every record, a power cut all of them or none.
        KeyDB::Batch batch;
        for (const auto& key : keys)
            batch.del(m_prefix + key);
        try {
            m_db->write(batch, false);
        } catch (const std::exception&) {
            return false;
        }
        // Comes after the write, so a failed delete keeps the memory copies along with the
        // records.
        for (const auto& key : keys)
            m_records.erase(key);
        return true;
    }

    bool deleteAll()
    {
        KOVRA_LOG_ENTRY();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Cleared whatever happens next: if the delete fails, later reads fetch the surviving
        // records again.
        m_records.clear();
        try {
            // The keys are collected and deleted under one lock, so no record created through this
            // object can slip in between.
            KeyDB::Batch batch;
            for (const auto& [k, v] : m_db->getPrefix(m_prefix))
                batch.del(m_prefix + k);
            m_db->write(batch, false);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::map<std::string, Serializer> m_records;
    std::string m_path;
    std::string m_prefix;  // empty: keys are stored as given
    std::shared_ptr<KeyDB> m_db;
};

// The deleter is made here, where LevelDbRepositoryImpl is a complete type.
LevelDbRepository::LevelDbRepository(const std::string& path)
    : m_path(path), m_impl(new LevelDbRepositoryImpl(path), [](LevelDbRepositoryImpl* p) { delete p; })
{
}

LevelDbRepository::~LevelDbRepository() = default;

bool LevelDbRepository::create(const std::string& key, const Serializer& value) { return m_impl->create(key, value); }
std::optional<Serializer> LevelDbRepository::read(const std::string& key) const { return m_impl->read(key); }
std::optional<bool> LevelDbRepository::holds(const std::string& key) const { return m_impl->holds(key); }
bool LevelDbRepository::update(const std::string& key, const Serializer& value) { return m_impl->update(key, value); }
bool LevelDbRepository::remove(const std::string& key) { return m_impl->remove(key); }
std::vector<std::pair<std::string, Serializer>> LevelDbRepository::readAll() const { return m_impl->readAll(); }
// A failed listing comes back as an empty list; callers that must notice the failure use listKeys.
std::vector<std::string> LevelDbRepository::getAllKeys() const
{
    return m_impl->listKeys().value_or(std::vector<std::string>{});
}
std::optional<std::vector<std::string>> LevelDbRepository::listKeys() const { return m_impl->listKeys(); }
bool LevelDbRepository::deleteKeys(const std::vector<std::string>& keys) const { return m_impl->deleteKeys(keys); }
bool LevelDbRepository::apply(const std::vector<std::pair<std::string, std::optional<Serializer>>>& changes,
                              bool synced, bool keptInDoubt)
{
    return m_impl->apply(changes, synced, keptInDoubt);
}
bool LevelDbRepository::deleteAll() const { return m_impl->deleteAll(); }

// Stores the value whether or not the key exists: a record that can be read is updated, otherwise
// create is tried.
bool writeRecord(LevelDbRepository& store, const std::string& key, const Serializer& value)
{
    if (store.read(key))
        return store.update(key, value);
    return store.create(key, value);
}

// The flag is the presence of the record, whose content is empty. Setting it twice rewrites the
// same empty record, and clearing a flag that is not there succeeds without a delete.
bool writeFlagRecord(LevelDbRepository& store, const std::string& key, bool set)
{
    if (set)
        return writeRecord(store, key, Serializer());
    return !store.read(key) || store.remove(key);
}

}  // namespace kovra
