#include "quern/log_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <spdlog/common.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace kovra::logger {

namespace {

// A note added to one no line has carried yet: neither is lost.
void noted(std::string& note, const std::string& more)
{
    if (!more.empty())
        note += (note.empty() ? "" : "; ") + more;
}

// The log may hold what the configuration gives (the configuration included): owner-only.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

const StationFile::Item kLogFolder{"log folder", "logs.filename", StationFile::Kind::folder, StationFile::Use::write};
const StationFile::Item kLogFile{"log file", "logs.filename", StationFile::Kind::file, StationFile::Use::write};

StationFile folderOf(const std::string& path)
{
    const std::string parent = std::filesystem::path(path).parent_path().string();
    return StationFile::makeFolder(parent.empty() ? "." : parent, kLogFolder, kFolderMode);
}

[[noreturn]] void fail(const std::string& what, int error) { spdlog::throw_spdlog_ex(what, error); }

}  // namespace

LogFile::LogFile(const std::string& path)
    : m_folder(folderOf(path)), m_leaf(std::filesystem::path(path).filename().string())
{
}

LogFile::~LogFile() { close(); }

std::string LogFile::path() const
{
    const std::string& folder = m_folder.path();
    return folder.back() == '/' ? folder + m_name : folder + "/" + m_name;
}

void LogFile::take(int fd, const std::string& name)
{
    std::FILE* file = ::fdopen(fd, "a");
    if (file == nullptr) {
        const int e = errno;
        ::close(fd);
        m_name = name;
        fail("Failed opening file " + path() + " for writing", e);
    }
    m_file = file;
    m_name = name;
}

void LogFile::open(const std::string& name)
{
    close();
    StationFile file = m_folder.appendEntry(name, kLogFile, kFileMode);
    take(::dup(file.fd()), name);
}

std::string LogFile::openFresh(const std::string& name)
{
    close();
    StationFile::NewEntry made = m_folder.newEntry(name, kFileMode);
    take(made.commit(), name);
    return made.note();
}

void LogFile::close()
{
    if (m_file != nullptr)
        std::fclose(m_file);
    m_file = nullptr;
}

void LogFile::write(const spdlog::memory_buf_t& text)
{
    if (m_file == nullptr)
        fail("Failed writing to file " + path() + ": it is not open", 0);
    if (std::fwrite(text.data(), 1, text.size(), m_file) != text.size())
        fail("Failed writing to file " + path(), errno);
}

void LogFile::flush()
{
    if (m_file != nullptr && std::fflush(m_file) != 0)
        fail("Failed flush to file " + path(), errno);
}

std::size_t LogFile::size() const
{
    struct stat st {};
    if (m_file == nullptr || ::fstat(::fileno(m_file), &st) != 0)
        fail("Cannot use size() on file " + path(), errno);
    return static_cast<std::size_t>(st.st_size);
}

FileSink::FileSink(const std::string& path) : m_file(path) { m_file.open(m_file.leaf()); }

std::string FileSink::filename()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return m_file.path();
}

void FileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_file.write(formatted);
}

void FileSink::flush_() { m_file.flush(); }

namespace {

// The settings are checked before anything is made.
const std::string& checkedRotation(const std::string& path, std::size_t maxSize, std::size_t maxFiles)
{
    if (maxSize == 0)
        spdlog::throw_spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
    if (maxFiles > 200000)
        spdlog::throw_spdlog_ex("rotating sink constructor: max_files arg cannot exceed 200000");
    return path;
}

const std::string& checkedDaily(const std::string& path, int hour, int minute)
{
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
        spdlog::throw_spdlog_ex("daily_file_sink: Invalid rotation time in ctor");
    return path;
}

}  // namespace

RotatingFileSink::RotatingFileSink(const std::string& path, std::size_t maxSize, std::size_t maxFiles)
    : m_file(checkedRotation(path, maxSize, maxFiles)), m_maxSize(maxSize), m_maxFiles(maxFiles)
{
    m_note = m_file.folder().removeLeftovers(m_file.leaf());
    m_file.open(m_file.leaf());
    m_size = m_file.size();
}

std::string RotatingFileSink::filename()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return m_file.path();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    // A rotation that could not put a new file in place left none: each line tries again, as the
    // daily file does, so that the log goes on once the device takes files again.
    if (!m_file.isOpen()) {
        m_file.open(m_file.leaf());
        m_size = m_file.size();
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::size_t size = m_size + formatted.size();
    // The real size is looked at only when the estimate passes the limit; an empty file is not
    // rotated (a full disk).
    if (size > m_maxSize) {
        m_file.flush();
        if (m_file.size() > 0) {
            rotate();
            size = formatted.size();
        }
    }
    // The sink cannot log through the logger that calls it: its note is a line of its own.
    if (!m_note.empty()) {
        const std::string note = std::exchange(m_note, std::string());
        spdlog::memory_buf_t said;
        formatter_->format(spdlog::details::log_msg(msg.time, {}, msg.logger_name, spdlog::level::warn, note), said);
        m_file.write(said);
        size += said.size();
    }
    m_file.write(formatted);
    m_size = size;
}

void RotatingFileSink::flush_() { m_file.flush(); }

// a.log -> a.1.log, a.1.log -> a.2.log, ..., a.<max-1>.log -> a.<max>.log (the old one goes), and a
// new empty a.log in place.
void RotatingFileSink::rotate()
{
    using Names = spdlog::sinks::rotating_file_sink<std::mutex>;
    m_file.close();
    const StationFile& folder = m_file.folder();
    for (std::size_t i = m_maxFiles; i > 0; --i) {
        const std::string from = Names::calc_filename(m_file.leaf(), i - 1);
        if (!folder.hasEntry(from))
            continue;
        const std::string to = Names::calc_filename(m_file.leaf(), i);
        if (!folder.renameEntry(from, to)) {
            const int e = errno;
            // The file written is replaced anyway, so that it does not grow past its limit.
            noted(m_note, m_file.openFresh(m_file.leaf()));
            m_size = 0;
            fail("rotating_file_sink: failed renaming " + from + " to " + to + " in " + folder.path(), e);
        }
    }
    noted(m_note, m_file.openFresh(m_file.leaf()));
}

DailyFileSink::DailyFileSink(const std::string& path, int hour, int minute, std::uint16_t maxFiles)
    : m_file(checkedDaily(path, hour, minute)), m_hour(hour), m_minute(minute), m_maxFiles(maxFiles)
{
    const auto now = spdlog::log_clock::now();
    m_file.open(nameOf(now));
    m_change = nextChange();
    if (m_maxFiles == 0)
        return;
    // The files of the days before, as long as each day has one, the oldest first.
    auto day = now;
    std::deque<std::string> found;
    while (found.size() < m_maxFiles) {
        const std::string name = nameOf(day);
        if (!m_file.folder().hasEntry(name))
            break;
        found.push_front(name);
        day -= std::chrono::hours(24);
    }
    m_kept = std::move(found);
}

std::string DailyFileSink::filename()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return m_file.path();
}

std::string DailyFileSink::nameOf(spdlog::log_clock::time_point at) const
{
    return spdlog::sinks::daily_filename_calculator::calc_filename(
        m_file.leaf(), spdlog::details::os::localtime(spdlog::log_clock::to_time_t(at)));
}

spdlog::log_clock::time_point DailyFileSink::nextChange() const
{
    const auto now = spdlog::log_clock::now();
    std::tm date = spdlog::details::os::localtime(spdlog::log_clock::to_time_t(now));
    date.tm_hour = m_hour;
    date.tm_min = m_minute;
    date.tm_sec = 0;
    const auto change = spdlog::log_clock::from_time_t(std::mktime(&date));
    return change > now ? change : change + std::chrono::hours(24);
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg)
{
    const bool change = msg.time >= m_change;
    if (change) {
        m_file.open(nameOf(msg.time));
        m_change = nextChange();
    }
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_file.write(formatted);
    // Last: it may fail.
    if (change && m_maxFiles > 0)
        forgetOld();
}

void DailyFileSink::flush_() { m_file.flush(); }

// The file of max files days ago goes.
void DailyFileSink::forgetOld()
{
    const std::string current = m_file.name();
    if (m_kept.size() >= m_maxFiles) {
        const std::string old = m_kept.front();
        m_kept.pop_front();
        if (!m_file.folder().removeEntry(old)) {
            const int e = errno;
            m_kept.push_back(current);
            fail("Failed removing daily file " + old + " in " + m_file.folder().path(), e);
        }
    }
    m_kept.push_back(current);
}

}  // namespace kovra::logger
