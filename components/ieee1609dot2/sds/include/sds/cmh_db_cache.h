#pragma once
// Caches of the handle records in the key database: "cmh:<n>" (CmhDbCache) and "scmh:<n>"
// (SymmetricCmhDbCache), each JSON text of the record form. A handle's record is read on its
// first use; a change is written to the record before the cache takes it. No lock: the manager
// serialises its users (the writes of records touch no member).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "quern/keydb.h"
#include "sds/cmh.h"

namespace kovra {

template <class Entry>
struct HandleRecord;

template <>
struct HandleRecord<Cmh> {
    static inline const std::string kPrefix = "cmh:";
    static std::string toText(const Cmh& cmh);
    static Cmh fromText(const std::string& text);
};

template <>
struct HandleRecord<SymmetricCmh> {
    static inline const std::string kPrefix = "scmh:";
    static std::string toText(const SymmetricCmh& cmh);
    static SymmetricCmh fromText(const std::string& text);
};

template <class Entry>
class HandleDbCache {
public:
    using Record = HandleRecord<Entry>;

    explicit HandleDbCache(const std::string& dbPath) : m_db(KeyDB::inst(dbPath)) {}

    static std::string recordKey(std::uint32_t handle) { return Record::kPrefix + std::to_string(handle); }

    // The cached entry; a miss reads the record (the key database's not-found error when there is
    // none, the JSON reader's error when it is not JSON; a record that is not a valid record reads
    // as the default one). The entry keeps the handle asked for.
    Entry& at(std::uint32_t handle) const
    {
        auto it = m_entries.find(handle);
        if (it != m_entries.end())
            return it->second;
        Entry entry = Record::fromText(m_db->get(recordKey(handle)));
        entry.handle = handle;
        return m_entries.emplace(handle, std::move(entry)).first->second;
    }

    // The record alone, written or removed; the caller caches or forgets the entry afterwards (so
    // that it may write without the lock that serialises the cache's users).
    void write(const Entry& entry) const { m_db->put(recordKey(entry.handle), Record::toText(entry)); }
    void remove(std::uint32_t handle) const { m_db->del(recordKey(handle)); }
    // The entry of a record written apart (write, or with others in one batch).
    void cache(const Entry& entry) { m_entries.insert_or_assign(entry.handle, entry); }
    bool cached(std::uint32_t handle) const { return m_entries.count(handle) != 0; }
    // The cache entry of a record removed apart (remove, or with others in one batch).
    void forget(std::uint32_t handle) { m_entries.erase(handle); }
    void clear() { m_entries.clear(); }

    // Handles of every record, in the order of their keys as text. A key whose rest does not start
    // with a digit raises std::invalid_argument("stoul"); one beyond 32 bits std::out_of_range("stoul").
    std::vector<std::uint32_t> recordHandles() const;

    KeyDB& db() const { return *m_db; }

private:
    std::shared_ptr<KeyDB> m_db;
    mutable std::unordered_map<std::uint32_t, Entry> m_entries;
};

using CmhDbCache = HandleDbCache<Cmh>;
using SymmetricCmhDbCache = HandleDbCache<SymmetricCmh>;

// A handle number from the decimal rest of a record key (leading digits count).
std::uint32_t handleFromRecordKey(const std::string& rest);

template <class Entry>
std::vector<std::uint32_t> HandleDbCache<Entry>::recordHandles() const
{
    std::vector<std::uint32_t> out;
    for (const auto& [rest, value] : m_db->getPrefix(Record::kPrefix))
        out.push_back(handleFromRecordKey(rest));
    return out;
}

}  // namespace kovra
