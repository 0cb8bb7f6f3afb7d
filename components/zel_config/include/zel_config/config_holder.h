#pragma once
// The process-wide configuration and the file "zel.conf".

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zel_config/config.h"

namespace kovra::config {

// The record read from path, with the file's directory as its lifecycle "configDir"; absent when
// no regular file is there or it cannot be read as a whole (a warning names the reason and, for a
// type error, the key). Raises nothing.
std::optional<SecurityServicesConfig> loadConfigFromFile(const std::string& path);

// The folder of a configuration file as a record loaded from it has it in lcm.configDir: absolute
// and lexically normal.
std::string configurationFolder(const std::string& path);

// Writes cfg with every key, sorted, indented by four spaces; a new file is readable by its owner
// only. False when nothing was written. Raises nothing.
bool saveConfigInFile(const SecurityServicesConfig& cfg, const std::string& path);

// What a second start must share with the running station before it may use the station's
// services: every setting but the verification checks and the signature options, which each
// handle applies per call from its own record. The name of the first setting that differs (as
// the file spells it), or empty when none does. The file's folder is not among them: its path may
// name the same folder by another link, so the caller compares the folders as it found them.
std::string firstStationDifference(const SecurityServicesConfig& running, const SecurityServicesConfig& start);

// "Given config: {}" at info level, with private keys, seed keys and passwords redacted.
void logGivenConfig(const SecurityServicesConfig& cfg);

// Warnings for settings that weaken security: TLS server verification off, verification steps off.
void warnUnsafeSettings(const SecurityServicesConfig& cfg);

enum class ConfigFileOrigin { refused, loaded, created };

// What the start-up's load-or-create did with a configuration path.
struct ConfigFileResult {
    ConfigFileOrigin origin = ConfigFileOrigin::refused;
    // Why the path was refused, to follow its name in a sentence.
    std::string reason;
    // The status of the file made, when created (its device and inode name it).
    struct stat made {};
    // The record read or written; none when refused.
    std::shared_ptr<const SecurityServicesConfig> record;
};

// The process-wide configuration record. A record once published is never changed or freed while
// anyone holds it: a load, a start or a change publishes a new record, and a reader keeps reading
// the one it took (strings, lists and references into it included) for as long as it holds it.
class GlobalConfigHolder {
public:
    using Record = std::shared_ptr<const SecurityServicesConfig>;

    static GlobalConfigHolder& getInstance();

    // The record held now, for the caller to hold while it reads it.
    Record snapshot() const;
    // Counts the records published: a reader on a hot path keeps what it copied from a snapshot
    // while the count it took with it is the count now, and reads no lock to know that.
    std::uint64_t published() const { return m_published.load(std::memory_order_acquire); }
    // Publishes a copy of the record held, changed by change, and returns it. Changes and loads
    // each start from the record the one before published; change must not call back into the
    // holder's writers.
    Record update(const std::function<void(SecurityServicesConfig&)>& change);

    // True when the held record was replaced by the file's; otherwise the held record is unchanged.
    bool loadConfigFromFile(const std::string& path);
    // Writes the held record. A file that the last load refused is never overwritten: the operator's
    // configuration stays for them to mend, and the library runs on the held record.
    bool saveConfigInFile(const std::string& path);

    // The start-up step: the path is opened once and a regular file found there is loaded; when
    // nothing is there the built-in defaults are written as a new owner-only file (they then count
    // as read from that path), never the held record. Anything else is refused and leaves the held record as it is: a file that
    // does not load, a directory, pipe or device, a path that cannot be opened, a name taken while
    // the new file was written. Weakened security settings are warned about when not refused.
    ConfigFileResult loadOrCreateFile(const std::string& path);
    // The same without publishing: the record read or written comes back in the result, and the
    // held record stays as it is (a start publishes its record only once it has passed every check).
    ConfigFileResult readOrCreateFile(const std::string& path);
    // Publishes record unless it is the record held (the same settings from the same folder).
    void install(Record record);
    // The same, true when the file was loaded.
    bool loadOrCreate(const std::string& path);

    // "Given config: {}" at info level, with private keys, seed keys and passwords redacted.
    void logGivenConfig() const;

private:
    GlobalConfigHolder();
    // Both with m_writer held.
    void publish(Record record);
    // Takes a record read from a file; the same record as held is not published again.
    void take(Record read);

    std::mutex m_writer;  // serialises loads and changes
    mutable std::mutex m_mutex;  // guards m_record
    Record m_record;
    std::atomic<std::uint64_t> m_published{1};
};

}  // namespace kovra::config
