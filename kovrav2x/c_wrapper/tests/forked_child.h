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

// Runs body in a child forked from this process; the child's failures are printed there and make
// its exit status.
inline Ended inChild(const std::function<void(Report&)>& body)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const int failedBefore = failedParts();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        Report report(fds[1]);
        try {
            body(report);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(failedParts() == failedBefore ? 0 : 1);
    }
    ::close(fds[1]);
    Ended ended;
    if (child < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "no fork";
        return ended;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ended.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ended.passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::istringstream lines(text);
    for (std::string key, value; lines >> key && std::getline(lines >> std::ws, value);)
        ended.report[key] = value;
    return ended;
}

}  // namespace forked
