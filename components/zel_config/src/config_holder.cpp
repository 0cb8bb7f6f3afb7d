#include "zel_config/config_holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "quern/file_util.h"
#include "quern/json_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"
#include "zel_config/config_json.h"

namespace kovra::config {

namespace {

// Process lifetime: decided again at each load of a path.
// Paths whose last load was refused for their content; the holder never overwrites them.
struct RefusedFiles {
    std::mutex mutex;
    std::set<std::string> paths;
};

RefusedFiles& refusedFiles()
{
    static RefusedFiles files;
    return files;
}

void markRefused(const std::string& path, bool refused)
{
    auto& files = refusedFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    if (refused)
        files.paths.insert(path);
    else
        files.paths.erase(path);
}

bool isRefused(const std::string& path)
{
    auto& files = refusedFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    return files.paths.count(path) != 0;
}

// What one opening of a configuration path found.
struct ReadFile {
    enum class Outcome { loaded, absent, notRegular, unopened, unsafe, refused } outcome;
    int error = 0;       // errno of a path that could not be opened
    std::string unsafe;  // why the file is not the station's own to trust
    std::optional<SecurityServicesConfig> cfg;
};

const StationFile::Item kConfigFile{"Configuration file", "", StationFile::Kind::file, StationFile::Use::read};

// Opens the path once and reads the file through that descriptor: what is checked is what is read,
// whatever happens to the name meanwhile. Whoever may change the file or a folder on its way would
// decide what the station trusts: it is opened as the station's own (quern/station_file.h). A pipe
// swapped in never blocks the opening.
ReadFile readConfigFile(const std::string& path)
{
    std::string text;
    try {
        const std::optional<StationFile> file = StationFile::open(path, kConfigFile);
        if (!file)
            return {ReadFile::Outcome::absent, ENOENT, {}, std::nullopt};
        text = file->read();
    } catch (const StationFileRefused& e) {
        return {ReadFile::Outcome::unsafe, 0, e.problem(), std::nullopt};
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to load config file. Reason: {}", e.what());
        return {ReadFile::Outcome::unopened, EIO, {}, std::nullopt};
    }
    try {
        const nlohmann::json value = nlohmann::json::parse(text, nullptr, true, true);
        SecurityServicesConfig cfg;
        from_json(value, cfg);
        cfg.lcm.configDir = configurationFolder(path);
        return {ReadFile::Outcome::loaded, 0, {}, std::move(cfg)};
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to load config file. Reason: {}", e.what());
        return {ReadFile::Outcome::refused, 0, {}, std::nullopt};
    }
}

}  // namespace

// Made absolute now so that a later change of the working directory moves nothing.
std::string configurationFolder(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : file).lexically_normal().parent_path().string();
}

std::optional<SecurityServicesConfig> loadConfigFromFile(const std::string& path)
{
    return readConfigFile(path).cfg;
}

bool saveConfigInFile(const SecurityServicesConfig& cfg, const std::string& path)
{
    const std::string text = structToJsonStr(cfg);
    if (text.empty())
        return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        // The write replaces the file whole: a device, a pipe or a directory of that name is kept.
        KOVRA_LOG_WARN("Configuration path {} is not a regular file; nothing is written there", path);
        return false;
    }
    try {
        if (!isFileExist(path)) {
            // Created owner-only; the replacing write keeps the mode of the file it replaces.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd >= 0)
                ::close(fd);
        }
        saveFile(path, text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

namespace {

// The station's settings as a start compares them: the per-call ones out.
nlohmann::json stationSettings(const SecurityServicesConfig& cfg)
{
    nlohmann::json j = cfg;
    // A start runs the crypto layer on dbPath, whatever the crypto section says.
    j["crypto"].erase("dbPath");
    auto& checks = j["verificationOptions"];
    for (const char* perCall : {"parseValidity", "chainConsistency", "dataConsistency", "dataRelevance", "dataSignature"})
        checks.erase(perCall);
    j.erase("signatureOptions");
    return j;
}

std::string firstDifference(const nlohmann::json& a, const nlohmann::json& b, const std::string& at)
{
    if (a.type() != b.type())
        return at;
    if (a.is_object()) {
        for (auto it = a.begin(); it != a.end(); ++it) {
            const std::string name = at.empty() ? it.key() : at + "." + it.key();
            if (!b.contains(it.key()))
                return name;
            std::string found = firstDifference(it.value(), b.at(it.key()), name);
            if (!found.empty())
                return found;
        }
        for (auto it = b.begin(); it != b.end(); ++it) {
            if (!a.contains(it.key()))
                return at.empty() ? it.key() : at + "." + it.key();
        }
        return {};
    }
    if (a.is_array()) {
        const std::size_t n = std::min(a.size(), b.size());
        for (std::size_t i = 0; i < n; ++i) {
            std::string found = firstDifference(a[i], b[i], fmt::format("{}[{}]", at, i));
            if (!found.empty())
                return found;
        }
        return a.size() == b.size() ? std::string() : at;
    }
    return a == b ? std::string() : at;
}

}  // namespace

std::string firstStationDifference(const SecurityServicesConfig& running, const SecurityServicesConfig& start)
{
    return firstDifference(stationSettings(running), stationSettings(start), "");
}

void logGivenConfig(const SecurityServicesConfig& cfg)
{
    if (logger::shouldLog(spdlog::level::info))
        KOVRA_LOG_INFO("Given config: {}", jsonToStr(redactedJson(cfg)));
}

void warnUnsafeSettings(const SecurityServicesConfig& cfg)
{
    if (!cfg.lcm.http.tls.verifyServer)
        KOVRA_LOG_WARN("TLS server verification is off (lcm.http.tls.verifyServer): the SCMS server is not "
                       "authenticated");
    const auto& v = cfg.verificationOptions;
    const std::pair<const char*, bool> steps[] = {{"parseValidity", v.parseValidity},
                                                  {"chainConsistency", v.chainConsistency},
                                                  {"dataConsistency", v.dataConsistency},
                                                  {"dataRelevance", v.dataRelevance},
                                                  {"dataSignature", v.dataSignature}};
    for (const auto& [name, on] : steps) {
        if (!on)
            KOVRA_LOG_WARN("Verification step switched off: verificationOptions.{} is false", name);
    }
    if (!cfg.crypto.venderSpecific.autotalks.verifyParams.verifySignature)
        KOVRA_LOG_WARN("Verification step switched off: crypto.venderSpecific.autotalks.verifyParams.verifySignature "
                       "is false");
}

GlobalConfigHolder& GlobalConfigHolder::getInstance()
{
    // Process lifetime: the last started station's record, for tools; no station reads it.
    static GlobalConfigHolder holder;
    return holder;
}

GlobalConfigHolder::GlobalConfigHolder() : m_record(std::make_shared<const SecurityServicesConfig>()) {}

GlobalConfigHolder::Record GlobalConfigHolder::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record;
}

void GlobalConfigHolder::publish(Record record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record.swap(record);
    m_published.fetch_add(1, std::memory_order_release);
    // the record replaced goes with its last reader, outside the lock
}

GlobalConfigHolder::Record GlobalConfigHolder::update(const std::function<void(SecurityServicesConfig&)>& change)
{
    std::lock_guard<std::mutex> writer(m_writer);
    auto changed = std::make_shared<SecurityServicesConfig>(*snapshot());
    change(*changed);
    Record record = std::move(changed);
    publish(record);
    return record;
}

void GlobalConfigHolder::take(Record read)
{
    const Record held = snapshot();
    // Compared as a start holds it: the crypto layer's database path is the station's.
    SecurityServicesConfig compared = *read;
    compared.crypto.dbPath = compared.dbPath;
    const bool same = read->lcm.configDir == held->lcm.configDir && structToJsonStr(compared) == structToJsonStr(*held);
    if (!same)
        publish(std::move(read));
}

void GlobalConfigHolder::install(Record record)
{
    std::lock_guard<std::mutex> writer(m_writer);
    take(std::move(record));
}

bool GlobalConfigHolder::loadConfigFromFile(const std::string& path)
{
    std::lock_guard<std::mutex> writer(m_writer);
    ReadFile read = readConfigFile(path);
    markRefused(path, read.outcome == ReadFile::Outcome::refused);
    if (!read.cfg)
        return false;
    take(std::make_shared<const SecurityServicesConfig>(std::move(*read.cfg)));
    return true;
}

bool GlobalConfigHolder::saveConfigInFile(const std::string& path)
{
    if (isRefused(path)) {
        KOVRA_LOG_ERROR("Configuration file {} was not loaded and is kept as it is; running on the configuration "
                        "held. Mend the file and restart.",
                        path);
        return false;
    }
    return config::saveConfigInFile(*snapshot(), path);
}

ConfigFileResult GlobalConfigHolder::loadOrCreateFile(const std::string& path)
{
    ConfigFileResult result = readOrCreateFile(path);
    if (result.record) {
        std::lock_guard<std::mutex> writer(m_writer);
        take(result.record);
    }
    return result;
}

ConfigFileResult GlobalConfigHolder::readOrCreateFile(const std::string& path)
{
    std::lock_guard<std::mutex> writer(m_writer);
    ConfigFileResult result;
    ReadFile read = readConfigFile(path);
    markRefused(path, read.outcome == ReadFile::Outcome::refused);
    switch (read.outcome) {
    case ReadFile::Outcome::loaded:
        result.record = std::make_shared<const SecurityServicesConfig>(std::move(*read.cfg));
        result.origin = ConfigFileOrigin::loaded;
        break;
    case ReadFile::Outcome::refused:
        result.reason = "could not be loaded and is kept as it is";
        break;
    case ReadFile::Outcome::notRegular:
        result.reason = "is no regular file";
        break;
    case ReadFile::Outcome::unopened:
        result.reason = fmt::format("cannot be opened: {}", std::strerror(read.error));
        break;
    case ReadFile::Outcome::unsafe:
        result.reason = read.unsafe;
        break;
    case ReadFile::Outcome::absent:
        try {
            // The built-in defaults, whatever ran before: the held record is another station's
            // (its checks, its key database, its secrets).
            const SecurityServicesConfig defaults;
            const std::string text = structToJsonStr(defaults);
            if (text.empty())
                throw std::runtime_error("the built-in configuration cannot be written");
            if (createFile(path, text, result.made)) {
                // The record written counts as read from there.
                auto written = std::make_shared<SecurityServicesConfig>(defaults);
                written->lcm.configDir = configurationFolder(path);
                result.record = std::move(written);
                result.origin = ConfigFileOrigin::created;
            } else {
                result.reason = "was not there when opened, and its name is taken now (a link to nothing, or "
                                "something made meanwhile)";
            }
        } catch (const std::exception& e) {
            result.reason = fmt::format("was missing and cannot be written: {}", e.what());
        }
        break;
    }
    if (result.record)
        warnUnsafeSettings(*result.record);
    return result;
}

bool GlobalConfigHolder::loadOrCreate(const std::string& path)
{
    return loadOrCreateFile(path).origin == ConfigFileOrigin::loaded;
}

void GlobalConfigHolder::logGivenConfig() const
{
    config::logGivenConfig(*snapshot());
}

}  // namespace kovra::config
