#pragma once
// Tests that need a process of their own for a step (a station started as the process's first, a
// call killed part-way) run it in a child forked from the test process, which must run no thread of
// a station itself (a child starts with the forking thread alone). The child tells its parent what
// it found as "key value" lines; its failures are printed there and make its exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace forked {

// What a child process tells its parent, as "key value" lines through a pipe.
class Report {
public:
    explicit Report(int fd) : m_fd(fd) {}
    void put(const std::string& key, const std::string& value)
    {
        const std::string line = key + " " + value + "\n";
        if (::write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            ADD_FAILURE() << "report lost: " << line;
    }
    void put(const std::string& key, long value) { put(key, std::to_string(value)); }

private:
    int m_fd;
};

struct Ended {
    bool killed = false;  // by SIGKILL
    bool passed = false;  // exited 0: no failure of its own
    std::map<std::string, std::string> report;
    long number(const std::string& key) const
    {
        const auto it = report.find(key);
        return it == report.end() ? -1 : std::stol(it->second);
    }
};

inline int failedParts()
{
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int failed = 0;
    for (int i = 0; i < result->total_part_count(); ++i)
        failed += result->GetTestPartResult(i).failed() ? 1 : 0;
    return failed;
}

// A child forked from this process that runs beside it: its body may stop at a point and wait
// for the parent's word (the `pause` it is given), while the parent does something else meanwhile.
// The child's failures are printed there and make its exit status.
class Beside {
public:
    using Body = std::function<void(Report&, const std::function<void()>& pause)>;
    explicit Beside(const Body& body)
    {
        int report[2];
        int up[2];
        int down[2];
        if (::pipe(report) != 0 || ::pipe(up) != 0 || ::pipe(down) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        const int failedBefore = failedParts();
        m_child = ::fork();
        if (m_child == 0) {
            ::close(report[0]);
            ::close(up[0]);
            ::close(down[1]);
            Report out(report[1]);
            const auto pause = [&] {
                char c = 'p';
                if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) != 1)
                    ADD_FAILURE() << "the parent is gone";
            };
            try {
                body(out, pause);
            } catch (const std::exception& e) {
                ADD_FAILURE() << "exception: " << e.what();
            }
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(failedParts() == failedBefore ? 0 : 1);
        }
        ::close(report[1]);
        ::close(up[1]);
        ::close(down[0]);
        m_report = report[0];
        m_up = up[0];
        m_down = down[1];
        if (m_child < 0)
            ADD_FAILURE() << "no fork";
    }
    ~Beside() { end(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // Waits until the child pauses: false when it ended first.
    bool paused()
    {
        char c = 0;
        ssize_t n = 0;
        while ((n = ::read(m_up, &c, 1)) < 0 && errno == EINTR) {
        }
        return n == 1;
    }
    // The paused child goes on.
    void goOn()
    {
        const char c = 'g';
        if (::write(m_down, &c, 1) != 1)
            ADD_FAILURE() << "the child is gone";
    }
    // Waits for the child's end.
    Ended end()
    {
        Ended ended;
        if (m_child <= 0)
            return ended;
        ::close(m_down);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(m_report, buffer, sizeof buffer)) != 0;)
            if (n > 0)
                text.append(buffer, static_cast<std::size_t>(n));
            else if (errno != EINTR)
                break;
        ::close(m_report);
        ::close(m_up);
        int status = 0;
        while (::waitpid(m_child, &status, 0) < 0 && errno == EINTR) {
        }
        m_child = -1;
        ended.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ended.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::istringstream lines(text);
        for (std::string key, value; lines >> key && std::getline(lines >> std::ws, value);)
            ended.report[key] = value;
        return ended;
    }

private:
    pid_t m_child = -1;
    int m_report = -1;
    int m_up = -1;
    int m_down = -1;
};

// Runs body in a child forked from this process and waits for its end.
inline Ended inChild(const std::function<void(Report&)>& body)
{
    return Beside([&](Report& report, const std::function<void()>&) { body(report); }).end();
}

}  // namespace forked
