// Child processes of the facility tests: nexfac and its fake peers.
#ifndef FACILITY_NEXFAC_RUN_HPP
#define FACILITY_NEXFAC_RUN_HPP

#include "test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace v2x_test {

// Starts args[0] with args, stdout and stderr into err; the child dies with the test.
inline pid_t spawn(const std::vector<std::string> &args, const std::string &err)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a test that died
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// SIGTERM and the exit status (-1 when it had to be killed or died of a signal); pid becomes -1.
// The limit is generous: an orderly exit (with the sanitizers' exit checks) can take seconds on a
// busy machine, and the tests judge that it ends in order, not how fast.
inline int stop(pid_t &pid)
{
    if (pid <= 0)
        return 0;
    kill(pid, SIGTERM);
    int status = 0;
    constexpr int limit_ms = 30000;
    bool done = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit_ms);
    if (!done) {
        std::string wchan;
        std::ifstream("/proc/" + std::to_string(pid) + "/wchan") >> wchan;
        std::cerr << "pid " << pid << " still running " << limit_ms << " ms after SIGTERM (waiting in "
                  << wchan << "), killed\n";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFSIGNALED(status)) {
        std::cerr << "pid " << pid << " died of signal " << WTERMSIG(status) << "\n";
    }
    pid = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace v2x_test

#endif
