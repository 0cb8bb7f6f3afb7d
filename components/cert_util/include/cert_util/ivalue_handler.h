#pragma once
// kovra::IValueHandler: the process's record of handled i-values (one week of certificates each): the
// loaded list (batches expanded into CMHs) and the downloaded list (batches fetched from the SCMS). Each
// list lives in memory and, after every change, in one key-database record holding its values as
// decimal text, each followed by one space ("1234 1235 ").

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "quern/keydb.h"

namespace kovra {

enum class IValueType : std::uint32_t {
    LOADED = 1,
    DOWNLOADED = 2,
};

class IValueHandler {
public:
    using IList = std::set<std::uint16_t>;

    static inline const std::string kLoadedKey = "loaded_i_list:";
    static inline const std::string kDownloadedKey = "downloaded_i_list:";

    // The one handler of the process, created on the first call over db. The key database is one
    // object per process; when it was closed and opened again since the lists were read (the library
    // was shut down and started again, or the database opened again after a failed write), both
    // lists are read again from the database now open; while they cannot be, they stay as they were
    // and are read again at the next call.
    static IValueHandler& instance(KeyDB& db);

    explicit IValueHandler(KeyDB& db);
    IValueHandler(const IValueHandler&) = delete;
    IValueHandler& operator=(const IValueHandler&) = delete;

    // The i-value of the library clock's now; throws before the i-value origin.
    std::uint16_t getCurrentIValue() const;
    // The later of the week after the last one listed and the current week (the current one when the
    // list is empty).
    std::uint16_t getToBeLoadedIValue();
    std::uint16_t getToBeDownloadedIValue();

    IList readIList(IValueType type);
    // The four changes write the list's record, also when nothing changed; the list changes once
    // its record is written (a refused write raises and leaves it as it was).
    void appendIValue(IValueType type, std::uint16_t iValue);
    void appendIList(IValueType type, const IList& iValues);
    // appendIValue for a record that goes with others in one write: `write` gets the list's new
    // record in a batch and writes it with its own records; the list changes once it returned, and
    // stays as it was when it raises.
    void appendIValueWith(IValueType type, std::uint16_t iValue, const std::function<void(const KeyDB::Batch&)>& write);
    void deleteIValue(IValueType type, std::uint16_t iValue);
    void deleteIList(IValueType type, const IList& iValues);
    // Deletes the list's record, then empties the list.
    void clearIList(IValueType type);
    // Empties the list in memory only.
    void clearCache(IValueType type);
    // Replaces the list by its record's values when the record exists. Tokens that hold no number are
    // skipped with a warning.
    void loadIListFromDb(IValueType type);

private:
    IList& list(IValueType type);
    static const std::string& keyOf(IValueType type);
    void writeLocked(IValueType type, IList values);
    std::uint16_t nextLocked(IValueType type);
    void reloadIfReopened();
    // The list its record holds (empty when there is none); none when the record cannot be read.
    std::optional<IList> storedList(IValueType type);
    static IList parsed(IValueType type, const std::string& text);

    KeyDB& m_db;
    IList m_loaded;
    IList m_downloaded;
    std::mutex m_mutex;
    std::uint64_t m_generation = 0;  // of the database when the lists were read
};

}  // namespace kovra
