#include "cert_util/ivalue_handler.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/string_util.h"
#include "quern/time_util.h"

namespace kovra {

namespace {
// Process lifetime: the lists are read again whenever the key database was opened again
// (reloadIfReopened), so a later station reads its own.
std::mutex g_instanceMutex;
std::unique_ptr<IValueHandler> g_instance;

std::string toText(const IValueHandler::IList& values)
{
    std::string out;
    for (const auto v : values)
        out += std::to_string(v) + ' ';
    return out;
}
}  // namespace

IValueHandler& IValueHandler::instance(KeyDB& db)
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (!g_instance)
        g_instance = std::make_unique<IValueHandler>(db);
    else
        g_instance->reloadIfReopened();
    return *g_instance;
}

IValueHandler::IValueHandler(KeyDB& db) : m_db(db)
{
    KOVRA_LOG_ENTRY();
    m_generation = m_db.generation();
    loadIListFromDb(IValueType::LOADED);
    loadIListFromDb(IValueType::DOWNLOADED);
}

void IValueHandler::reloadIfReopened()
{
    const std::uint64_t generation = m_db.generation();
    // Held from the look to the lists' change: a writer (which holds it across its write) never
    // writes between the reads and the change, where its value would be lost from memory.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_generation == generation)
        return;
    KOVRA_LOG_INFO("Key database was opened again: reading the i-value lists again");
    // Both records read before either list changes: a read that fails leaves the lists as they
    // were, and the next call reads them again (an empty list taken for the stored one would be
    // written back over it by the next change).
    const auto loaded = storedList(IValueType::LOADED);
    const auto downloaded = storedList(IValueType::DOWNLOADED);
    if (!loaded || !downloaded) {
        KOVRA_LOG_WARN("The i-value lists could not be read again: they stay as they were until they can be");
        return;
    }
    m_loaded = *loaded;
    m_downloaded = *downloaded;
    m_generation = generation;
}

std::optional<IValueHandler::IList> IValueHandler::storedList(IValueType type)
{
    int status = 0;
    const std::string text = m_db.get(keyOf(type), status);
    if (status < 0)
        return std::nullopt;
    return status == 0 ? parsed(type, text) : IList{};
}

IValueHandler::IList IValueHandler::parsed(IValueType type, const std::string& text)
{
    IList values;
    std::vector<std::string> tokens = split(text, " ");
    if (text.empty() || text.back() == ' ')
        tokens.pop_back();  // nothing after the last space
    for (const std::string& token : tokens) {
        try {
            values.insert(static_cast<std::uint16_t>(std::stoi(token)));
        } catch (const std::exception&) {
            // one damaged entry must not cost the others or stop the library's start
            KOVRA_LOG_WARN("Skipping i-value '{}' of record {}: not a number", token, keyOf(type));
        }
    }
    return values;
}

const std::string& IValueHandler::keyOf(IValueType type)
{
    return type == IValueType::LOADED ? kLoadedKey : kDownloadedKey;
}

IValueHandler::IList& IValueHandler::list(IValueType type)
{
    return type == IValueType::LOADED ? m_loaded : m_downloaded;
}

std::uint16_t IValueHandler::getCurrentIValue() const { return time32ToIvalue(getTime32()); }

std::uint16_t IValueHandler::nextLocked(IValueType type)
{
    const std::uint16_t current = getCurrentIValue();
    const IList& values = list(type);
    if (values.empty())
        return current;
    const auto next = static_cast<std::uint16_t>(*values.rbegin() + 1u);
    return next >= current ? next : current;
}

std::uint16_t IValueHandler::getToBeLoadedIValue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return nextLocked(IValueType::LOADED);
}

std::uint16_t IValueHandler::getToBeDownloadedIValue()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return nextLocked(IValueType::DOWNLOADED);
}

IValueHandler::IList IValueHandler::readIList(IValueType type)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return list(type);
}

// The list's record written with `values`, then the list: a refused write leaves memory as the
// database holds it.
void IValueHandler::writeLocked(IValueType type, IList values)
{
    m_db.put(keyOf(type), toText(values));
    list(type) = std::move(values);
}

void IValueHandler::appendIValue(IValueType type, std::uint16_t iValue)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    IList values = list(type);
    values.insert(iValue);
    writeLocked(type, std::move(values));
}

void IValueHandler::appendIList(IValueType type, const IList& iValues)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    IList values = list(type);
    values.insert(iValues.begin(), iValues.end());
    writeLocked(type, std::move(values));
}

void IValueHandler::appendIValueWith(IValueType type, std::uint16_t iValue,
                                     const std::function<void(const KeyDB::Batch&)>& write)
{
    KOVRA_LOG_ENTRY();
    // Held through the write: a change of the list meanwhile would be lost under this record.
    std::lock_guard<std::mutex> lock(m_mutex);
    IList values = list(type);
    values.insert(iValue);
    KeyDB::Batch batch;
    batch.put(keyOf(type), toText(values));
    write(batch);
    list(type) = std::move(values);
}

void IValueHandler::deleteIValue(IValueType type, std::uint16_t iValue)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    IList values = list(type);
    values.erase(iValue);
    writeLocked(type, std::move(values));
}

void IValueHandler::deleteIList(IValueType type, const IList& iValues)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    IList values = list(type);
    for (const auto v : iValues)
        values.erase(v);
    writeLocked(type, std::move(values));
}

void IValueHandler::clearIList(IValueType type)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_db.del(keyOf(type));
    list(type).clear();
}

void IValueHandler::clearCache(IValueType type)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(m_mutex);
    list(type).clear();
}

void IValueHandler::loadIListFromDb(IValueType type)
{
    KOVRA_LOG_ENTRY();
    int status = 0;
    const std::string text = m_db.get(keyOf(type), status);
    if (status != 0)
        return;  // no record (or an unreadable one, logged beneath): the list stays
    IList values = parsed(type, text);
    std::lock_guard<std::mutex> lock(m_mutex);
    list(type) = std::move(values);
}

}  // namespace kovra
