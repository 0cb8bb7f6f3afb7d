#pragma once
// Keyed record store over the process's one key database. Keys are used exactly as given, so every
// store sees (and readAll/getAllKeys/deleteAll affect) every record of the database.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system_service/serializer.h"

namespace kovra {

class KeyDB;

template <typename K, typename V>
class Repository {
public:
    virtual bool create(const K& key, const V& value) = 0;
    virtual std::optional<V> read(const K& key) const = 0;
    virtual bool update(const K& key, const V& value) = 0;
    virtual bool remove(const K& key) = 0;
    virtual std::vector<std::pair<K, V>> readAll() const = 0;
    virtual std::vector<K> getAllKeys() const = 0;
    virtual bool deleteKeys(const std::vector<K>& keys) const = 0;

protected:
    ~Repository() = default;
};

class LevelDbRepositoryImpl;

class LevelDbRepository final : public Repository<std::string, Serializer> {
public:
    explicit LevelDbRepository(const std::string& path);
    ~LevelDbRepository();

    // False when this store already holds the key, or when the write fails.
    bool create(const std::string& key, const Serializer& value) override;
    // Empty for an absent key (and for a failed read, which is logged).
    std::optional<Serializer> read(const std::string& key) const override;
    // Whether a record of the key is there; empty when that cannot be read.
    std::optional<bool> holds(const std::string& key) const;
    // Writes whether or not the key existed; false when the write fails.
    bool update(const std::string& key, const Serializer& value) override;
    bool remove(const std::string& key) override;
    std::vector<std::pair<std::string, Serializer>> readAll() const override;
    // Empty when the listing fails as well.
    std::vector<std::string> getAllKeys() const override;
    // The same keys; none when the listing fails.
    std::optional<std::vector<std::string>> listKeys() const;
    // In one write: a failure leaves every record.
    bool deleteKeys(const std::vector<std::string>& keys) const override;
    // Records written (a value) or removed (none) in one write, synced when asked; false when it
    // fails, with nothing of it written, except when `keptInDoubt` and the key database cannot tell
    // (it waits to open again): then the write stands once it opens (KeyDB::Batch::keepWhenInDoubt).
    bool apply(const std::vector<std::pair<std::string, std::optional<Serializer>>>& changes, bool synced = false,
               bool keptInDoubt = false);
    // Deletes every record of the process's database (used by the hard reset).
    bool deleteAll() const;

private:
    std::string m_path;
    std::unique_ptr<LevelDbRepositoryImpl, void (*)(LevelDbRepositoryImpl*)> m_impl;
};

// The record writes of the stores built on this one: the value is an update when the store has a
// record of the key and a new record otherwise; a flag is a record whose presence is its value (set
// writes an empty record, clear removes one that is there). False when the write failed.
bool writeRecord(LevelDbRepository& store, const std::string& key, const Serializer& value);
bool writeFlagRecord(LevelDbRepository& store, const std::string& key, bool set);

}  // namespace kovra
