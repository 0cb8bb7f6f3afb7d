#pragma once
// The library's log files: one file, a file rotated by size, a file per day. Each is made in its
// folder as the station makes what it writes (quern/station_file.h): the folder checked from / and
// made owner-only when missing, the file opened within that folder's descriptor without following
// a link, made with mode 0600, and refused when it belongs to another user or group or others may
// write it. Rotated files change names by renames within that folder, and a file that replaces
// another is made under a fresh name and renamed into place. A refusal raises StationFileRefused.
//
// The names and the rotation are those of spdlog's file sinks: "a.rot.log" rotates to
// "a.rot.1.log" .. "a.rot.<max files>.log"; the daily file of "a.daily.log" is
// "a.daily_YYYY-MM-DD.log", changed at hour:minute local time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "quern/station_file.h"

namespace kovra::logger {

// One open log file in its checked folder, written through the C library's buffer.
class LogFile {
public:
    explicit LogFile(const std::string& path);
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile();

    const StationFile& folder() const { return m_folder; }
    // The file's name in its folder, as configured.
    const std::string& leaf() const { return m_leaf; }
    // The name in the folder of the file written now.
    const std::string& name() const { return m_name; }
    // The path of the file written now.
    std::string path() const;

    // Opens the folder's entry `name` for appending (made when missing).
    void open(const std::string& name);
    // Puts a new empty file in place at `name` and opens it; answers the writer's note (a line to
    // log when it went without the writers' lock: StationFile::NewEntry::note()).
    std::string openFresh(const std::string& name);
    void close();
    bool isOpen() const { return m_file != nullptr; }
    void write(const spdlog::memory_buf_t& text);
    void flush();
    std::size_t size() const;

private:
    void take(int fd, const std::string& name);

    StationFile m_folder;
    std::string m_leaf;
    std::string m_name;
    std::FILE* m_file = nullptr;
};

class FileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FileSink(const std::string& path);
    std::string filename();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    LogFile m_file;
};

class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // maxSize in bytes (not 0); maxFiles rotated files kept besides the one written (at most 200000).
    // A rotation whose new file cannot be made (no inode left) leaves the sink without a file; the
    // next line opens the file again, made when missing. Where the writers' lock of the file
    // cannot be taken (quern/station_file.h), the file is still replaced and the reason is written
    // into the log as a warning line before the next line.
    RotatingFileSink(const std::string& path, std::size_t maxSize, std::size_t maxFiles);
    std::string filename();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void rotate();

    LogFile m_file;
    std::size_t m_maxSize;
    std::size_t m_maxFiles;
    std::size_t m_size = 0;
    std::string m_note;  // said in the log before the next line
};

class DailyFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // maxFiles daily files kept (0: all).
    DailyFileSink(const std::string& path, int hour, int minute, std::uint16_t maxFiles);
    std::string filename();

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    std::string nameOf(spdlog::log_clock::time_point at) const;
    spdlog::log_clock::time_point nextChange() const;
    void forgetOld();

    LogFile m_file;
    int m_hour;
    int m_minute;
    std::uint16_t m_maxFiles;
    spdlog::log_clock::time_point m_change;
    std::deque<std::string> m_kept;
};

}  // namespace kovra::logger
