// A writer cut off at a chosen call under a folder (the injector of io_faults.h), in a child of the
// test: what a crash there leaves on disk is then looked at by the test itself.
#ifndef V2X_IO_FAULTS_CUT_HPP
#define V2X_IO_FAULTS_CUT_HPP

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "io_faults.h"

namespace v2x_test {

// Runs `body` in a child forked here, killed just before its `call`-th call under `folder` (1 the
// first). True when the child was killed there; false when body ended before that call.
inline bool cutBeforeCall(const std::string& folder, unsigned long call, const std::function<void()>& body)
{
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("no fork");
    if (child == 0) {
        if (v2x_io_faults_arm(folder.c_str(), V2X_IO_KILL_BEFORE, call) != 0)
            ::_exit(2);
        body();
        v2x_io_faults_disarm();
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throw std::runtime_error("the child is lost");
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        return true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return false;
    throw std::runtime_error("the child ended otherwise, status " + std::to_string(status));
}

}  // namespace v2x_test

#endif
