/*
 * Resolves the record's relative paths against the folder of the configuration file and turns its
 * intervals and policy list into delays and activation flags. Folder getters go through one path
 * rule, which needs configDir set first; until then paths come back as written. Both delay
 * functions share one table of fixed-length units and differ in how they treat the remaining
 * types.
 */
#include "zel_config/config.h"

#include <filesystem>

namespace kovra::config {

LcmConfig::LcmConfig()
{
    auto entry = [](PolicyType type, IntervalType interval) {
        UpdatePolicy policy;
        policy.policyType = type;
        policy.requestInterval = {interval, 0};
        return policy;
    };
    // With interval 0 each entry gives a delay of 0, the fromScms one included, until a count is
    // set.
    updatePolicies = {entry(PolicyType::retrieveConfig, IntervalType::minutes),
                      entry(PolicyType::requestCertGen, IntervalType::hours),
                      entry(PolicyType::retrieveCerts, IntervalType::fromScms),
                      entry(PolicyType::retrieveCrl, IntervalType::minutes)};
}

std::string LcmConfig::fromConfigDir(const std::string& path) const
{
    if (configDir.empty() || std::filesystem::path(path).is_absolute())
        return path;
    // An empty path yields the folder itself, so callers for which empty means unset test for that
    // first.
    if (path.empty())
        return configDir;
    // Normalising works on the text alone: "../data" under "/etc/zel" becomes "/etc/data", and
    // links are not followed.
    return (std::filesystem::path(configDir) / path).lexically_normal().string();
}

std::string LcmConfig::lcmFolder() const { return fromConfigDir(lcmBasePath); }

std::string SecurityServicesConfig::keyDbFolder() const { return dbPath.empty() ? dbPath : lcm.fromConfigDir(dbPath); }

std::string SecurityServicesConfig::profileFolder() const
{
    return profileDir.empty() ? profileDir : lcm.fromConfigDir(profileDir);
}

std::string SecurityServicesConfig::countryTable() const
{
    return countryDb.empty() ? countryDb : lcm.fromConfigDir(countryDb);
}

std::string SecurityServicesConfig::hsmAccessFolder() const { return lcm.fromConfigDir(crypto.signHSM.configPath); }

std::vector<LogConfig> SecurityServicesConfig::logOutputs() const
{
    std::vector<LogConfig> out = logs;
    // Appending "" leaves a trailing separator, so an empty file name still ends inside the
    // folder.
    for (LogConfig& log : out)
        if (!lcm.configDir.empty() && !std::filesystem::path(log.filename).is_absolute())
            log.filename = (std::filesystem::path(lcm.configDir) / "").string() + log.filename;
    return out;
}

namespace {

// Clears known for other types, since 0 is also a valid length. Products are 64-bit: 50000 days is
// 4320000000 seconds, too large for 32 bits.
std::uint64_t fixedLength(IntervalType type, std::uint32_t n, bool& known)
{
    known = true;
    switch (type) {
    case IntervalType::seconds:
        return n;
    case IntervalType::minutes:
        return std::uint64_t{n} * 60;
    case IntervalType::hours:
        return std::uint64_t{n} * 3600;
    case IntervalType::days:
        return std::uint64_t{n} * 86400;
    default:
        known = false;
        return 0;
    }
}

}  // namespace

std::uint64_t requestDelaySeconds(const RequestInterval& interval, std::int64_t nowUnix, std::uint32_t nowTime32)
{
    bool known = false;
    const std::uint64_t length = fixedLength(interval.intervalType, interval.interval, known);
    if (known)
        return length;
    if (interval.intervalType == IntervalType::calendarDays) {
        // The double remainder rounds down to UTC midnight even for negative times. At 90000 with
        // interval 1, the day starts at 86400, the target is 172800 and the delay 82800.
        const std::int64_t dayStart = nowUnix - ((nowUnix % 86400) + 86400) % 86400;
        const std::int64_t target = dayStart + std::int64_t{interval.interval} * 86400;
        return target > nowUnix ? static_cast<std::uint64_t>(target - nowUnix) : 0;
    }
    // Here interval is a moment, not a length; comparing first keeps the unsigned subtraction from
    // wrapping.
    if (interval.intervalType == IntervalType::fromScms)
        return interval.interval > nowTime32 ? interval.interval - nowTime32 : 0;
    return interval.interval;
}

std::uint64_t retryDelaySeconds(const RetryInfo& retry)
{
    bool known = false;
    const std::uint64_t length = fixedLength(retry.intervalType, retry.interval, known);
    return known ? length : 0;
}

UpdatePolicy findUpdatePolicy(const std::vector<UpdatePolicy>& policies, PolicyType type)
{
    for (const auto& policy : policies) {
        if (policy.policyType == type)
            return policy;
    }
    // This entry has activate true, so only its kNoPolicy type shows that nothing matched.
    return UpdatePolicy{};
}

void selectUpdatePolicies(std::vector<UpdatePolicy>& policies, std::uint8_t selection)
{
    for (auto& policy : policies) {
        // Overwrites earlier flags: selection 3 leaves only retrieveCerts (2) active, and
        // kNoPolicy entries are active only for 0.
        policy.activate = selection == 0 || static_cast<std::uint32_t>(selection) ==
                                                static_cast<std::uint32_t>(policy.policyType) + 1;
    }
}

}  // namespace kovra::config
