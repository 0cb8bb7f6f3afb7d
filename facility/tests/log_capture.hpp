// Captures the facility log messages of a test (level 7) while it lives.
#ifndef FACILITY_LOG_CAPTURE_HPP
#define FACILITY_LOG_CAPTURE_HPP

#include "qv2x_log.h"

#include <algorithm>
#include <string>
#include <vector>

// Sends the process-wide log hook into one static list, which the constructor empties and the
// queries read; as hook and list are shared, one capture at a time may live.
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        qv2x_setloglevel(7);
        qv2x_log_set_hook(hook, nullptr);
    }
    ~LogCapture()
    {
        qv2x_log_set_hook(nullptr, nullptr);
        qv2x_setloglevel(3);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Wants a whole line equal to text, where count() accepts a part.
    bool has(const std::string &text) const
    {
        return std::find(lines().begin(), lines().end(), text) != lines().end();
    }
    // Needs at least one captured line, since back() on an empty list is undefined.
    const std::string &last() const { return lines().back(); }
    // Lines that contain part.
    int count(const std::string &part) const
    {
        return static_cast<int>(std::count_if(lines().begin(), lines().end(),
                                              [&](const std::string &l) { return l.find(part) != std::string::npos; }));
    }
    void clear() { lines().clear(); }

private:
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void hook(int, int, const char *text, void *) { lines().emplace_back(text); }
};

#endif
