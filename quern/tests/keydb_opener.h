#pragma once
// Other processes of a test. ChildProgram runs a program with pipes for its standard input and
// output; KeyDbOpener is the program keydb_opener (keydb_opener.cpp): started on a key database
// folder, it says "open", "closed" or "refused"; a held database is closed when the object goes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace quern_test {

class ChildProgram {
public:
    explicit ChildProgram(const std::vector<std::string>& args)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, args.at(0).c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_input = in[1];
        m_output = out[0];
        if (rc != 0) {
            m_pid = -1;
            throw std::runtime_error("cannot start " + args.at(0));
        }
    }
    ~ChildProgram() { wait(); }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // The next line the program says; nothing once it says no more.
    std::optional<std::string> readLine()
    {
        std::string line;
        char c = 0;
        while (::read(m_output, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line += c;
        }
        if (line.empty())
            return std::nullopt;
        return line;
    }
    void say(const std::string& line)
    {
        const std::string text = line + "\n";
        if (::write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write to the program");
    }
    // Ends its standard input and waits for it; its exit status.
    int wait()
    {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
        if (m_output >= 0)
            ::close(m_output);
        m_output = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, &m_status, 0);
        m_pid = -1;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_status = -1;
};

class KeyDbOpener {
public:
    // mode "hold" or "close"; returns once the program said what it did.
    KeyDbOpener(const std::string& folder, const char* mode) : m_program({KEYDB_OPENER, folder, mode})
    {
        m_said = m_program.readLine().value_or("");
    }
    const std::string& said() const { return m_said; }

private:
    ChildProgram m_program;
    std::string m_said;
};

}  // namespace quern_test
