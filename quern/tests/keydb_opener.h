#pragma once
// The program keydb_opener (keydb_opener.cpp) as another process of a test: started on a key
// database folder, it says "open", "closed" or "refused"; a held database is closed when the object
// goes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

extern char** environ;

namespace quern_test {

class KeyDbOpener {
public:
    // mode "hold" or "close"; returns once the program said what it did.
    KeyDbOpener(const std::string& folder, const char* mode)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        const std::string program = KEYDB_OPENER;
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                        const_cast<char*>(mode), nullptr};
        const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_input = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start " + program);
        }
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            m_said += c;
        ::close(out[0]);
    }
    ~KeyDbOpener()
    {
        ::close(m_input);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    KeyDbOpener(const KeyDbOpener&) = delete;
    KeyDbOpener& operator=(const KeyDbOpener&) = delete;

    const std::string& said() const { return m_said; }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    std::string m_said;
};

}  // namespace quern_test
