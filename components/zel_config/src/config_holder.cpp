#include "zel_config/config_holder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "quern/file_util.h"
#include "quern/json_util.h"
#include "quern/logger.h"
#include "zel_config/config_json.h"

namespace kovra::config {

namespace {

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

// The directory of the configuration file, made absolute now so that a later change of the
// working directory moves nothing.
std::string directoryOf(const std::string& path)
{
    std::error_code ec;
    const std::filesystem::path file = std::filesystem::absolute(path, ec);
    return (ec ? std::filesystem::path(path) : file).lexically_normal().parent_path().string();
}

}  // namespace

std::optional<SecurityServicesConfig> loadConfigFromFile(const std::string& path)
{
    if (!isFileExist(path))
        return std::nullopt;
    try {
        std::ifstream in(path);
        if (!in.is_open())
            throw std::runtime_error("cannot open " + path);
        const nlohmann::json value = nlohmann::json::parse(in, nullptr, true, true);
        SecurityServicesConfig cfg;
        from_json(value, cfg);
        cfg.lcm.configDir = directoryOf(path);
        return cfg;
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Failed to load config file. Reason: {}", e.what());
        return std::nullopt;
    }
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
    static GlobalConfigHolder holder;
    return holder;
}

bool GlobalConfigHolder::loadConfigFromFile(const std::string& path)
{
    auto loaded = config::loadConfigFromFile(path);
    markRefused(path, !loaded && isFileExist(path));
    if (!loaded)
        return false;
    config = std::move(*loaded);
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
    return config::saveConfigInFile(config, path);
}

bool GlobalConfigHolder::loadOrCreate(const std::string& path)
{
    const bool loaded = loadConfigFromFile(path);
    if (!loaded) {
        // A missing file is written with the configuration held, which counts as read from there.
        if (!isRefused(path))
            config.lcm.configDir = directoryOf(path);
        saveConfigInFile(path);
    }
    warnUnsafeSettings(config);
    return loaded;
}

void GlobalConfigHolder::logGivenConfig() const
{
    if (logger::shouldLog(spdlog::level::info))
        KOVRA_LOG_INFO("Given config: {}", jsonToStr(redactedJson(config)));
}

}  // namespace kovra::config
