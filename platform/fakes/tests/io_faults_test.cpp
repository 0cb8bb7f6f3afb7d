// The fault injector of the storage tests on files of its own: what it counts, each fault, its
// count from several threads, and the same injector preloaded into another program and armed by
// the environment.
#include "io_faults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace {

class IoFaults : public ::testing::Test {
protected:
    void TearDown() override { v2x_io_faults_disarm(); }

    int openFile(const std::string& name)
    {
        const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0) << name;
        return fd;
    }
    static std::uintmax_t size(const std::string& path) { return std::filesystem::file_size(path); }

    v2x_test::TempDir dir{"io_faults"};
    std::string folder = dir / "db";
    std::string outside = dir / "outside";

    void SetUp() override
    {
        std::filesystem::create_directory(folder);
        std::filesystem::create_directory(outside);
    }
};

// Each call on a file under the folder counts, the folder's own sync included; calls elsewhere,
// and on a folder whose name only begins like it, do not.
TEST_F(IoFaults, CountsEachCallUnderTheFolderOnly)
{
    std::filesystem::create_directory(folder + "-like");
    const int out = ::open((outside + "/f").c_str(), O_CREAT | O_RDWR, 0600);
    const int like = ::open((folder + "-like/f").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(like, 0);
    const int fd = openFile("f");
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_COUNT, 0), 0);
    const char data[] = "0123456789";
    iovec iov[2] = {{const_cast<char*>(data), 4}, {const_cast<char*>(data + 4), 6}};
    EXPECT_EQ(::write(out, data, 10), 10);
    EXPECT_EQ(::write(like, data, 10), 10);
    EXPECT_EQ(::fsync(out), 0);
    EXPECT_EQ(v2x_io_faults_count(), 0u);

    EXPECT_EQ(::write(fd, data, 10), 10);
    EXPECT_EQ(::pwrite(fd, data, 10, 10), 10);
    EXPECT_EQ(::writev(fd, iov, 2), 10);
    EXPECT_EQ(::pwritev(fd, iov, 2, 30), 10);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(::fsync(fd), 0);
    EXPECT_EQ(::ftruncate(fd, 20), 0);
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(::fsync(folderFd), 0);
    EXPECT_EQ(std::rename((folder + "/f").c_str(), (folder + "/g").c_str()), 0);
    EXPECT_EQ(::renameat(folderFd, "g", folderFd, "h"), 0);
    {
        v2x_test::WorkingDirectory here(folder);
        EXPECT_EQ(std::rename("h", "i"), 0);  // relative to the working folder
    }
    EXPECT_EQ(::unlink((folder + "/i").c_str()), 0);
    EXPECT_EQ(::unlinkat(folderFd, "none", 0), -1);
    EXPECT_EQ(::unlink((outside + "/f").c_str()), 0);
    EXPECT_EQ(v2x_io_faults_count(), 13u);
    EXPECT_EQ(v2x_io_faults_hit(), nullptr);
    EXPECT_EQ(v2x_io_faults_disarm(), 13u);
    EXPECT_EQ(::write(fd, data, 10), 10);
    EXPECT_EQ(v2x_io_faults_count(), 13u);
    for (int f : {out, like, fd, folderFd})
        ::close(f);
}

// The k-th call fails with EIO and does nothing; the calls before and after it go through.
TEST_F(IoFaults, FailsTheKthCallAlone)
{
    const int fd = openFile("f");
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_FAIL, 2), 0);
    EXPECT_EQ(::write(fd, "abcd", 4), 4);
    errno = 0;
    EXPECT_EQ(::write(fd, "efgh", 4), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_STREQ(v2x_io_faults_hit(), "write");
    EXPECT_EQ(::write(fd, "ijkl", 4), 4);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(size(folder + "/f"), 8u);
    EXPECT_EQ(v2x_io_faults_disarm(), 4u);

    // a sync, a rename and an unlink alike
    for (const char* call : {"fdatasync", "rename", "unlink"}) {
        SCOPED_TRACE(call);
        ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_FAIL, 1), 0);
        errno = 0;
        int result = 0;
        if (std::string(call) == "fdatasync")
            result = ::fdatasync(fd);
        else if (std::string(call) == "rename")
            result = std::rename((folder + "/f").c_str(), (folder + "/g").c_str());
        else
            result = ::unlink((folder + "/f").c_str());
        EXPECT_EQ(result, -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_STREQ(v2x_io_faults_hit(), call);
        EXPECT_TRUE(std::filesystem::exists(folder + "/f"));
    }
    ::close(fd);
}

// A short fault writes half of the call's octets; the next write on that file, the rest, fails
// with ENOSPC; writes after that go through. A sync under a short fault fails with ENOSPC.
TEST_F(IoFaults, AShortWriteWritesHalfAndRefusesTheRest)
{
    const int fd = openFile("f");
    const int other = openFile("o");
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_SHORT, 1), 0);
    EXPECT_EQ(::write(fd, "0123456789", 10), 5);
    EXPECT_EQ(::write(other, "ab", 2), 2);  // another file is not refused
    errno = 0;
    EXPECT_EQ(::write(fd, "56789", 5), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(::write(fd, "xy", 2), 2);
    EXPECT_EQ(size(folder + "/f"), 7u);

    const char data[] = "0123456789";
    iovec iov[2] = {{const_cast<char*>(data), 4}, {const_cast<char*>(data + 4), 6}};
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_SHORT, 1), 0);
    EXPECT_EQ(::writev(other, iov, 2), 5);
    EXPECT_EQ(::writev(other, iov, 2), -1);

    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_SHORT, 1), 0);
    errno = 0;
    EXPECT_EQ(::fdatasync(fd), -1);
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
    ::close(other);
}

// A refusing device fails the k-th call and every later one with EIO, writes, syncs and renames
// alike, doing nothing, until it is given back; then calls go through again and are still counted.
TEST_F(IoFaults, RefusesFromTheKthCallUntilReleased)
{
    const int fd = openFile("f");
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_REFUSE, 2), 0);
    EXPECT_EQ(::write(fd, "abcd", 4), 4);
    for (int round = 0; round < 3; ++round) {
        errno = 0;
        EXPECT_EQ(::write(fd, "efgh", 4), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(::fdatasync(fd), -1);
        EXPECT_EQ(std::rename((folder + "/f").c_str(), (folder + "/g").c_str()), -1);
    }
    EXPECT_STREQ(v2x_io_faults_hit(), "write");
    EXPECT_EQ(size(folder + "/f"), 4u);
    EXPECT_EQ(v2x_io_faults_release(), 9u);
    EXPECT_EQ(::write(fd, "ijkl", 4), 4);
    EXPECT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(size(folder + "/f"), 8u);
    EXPECT_EQ(v2x_io_faults_disarm(), 12u);

    // armed again, it refuses again
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_REFUSE, 1), 0);
    EXPECT_EQ(::fdatasync(fd), -1);
    EXPECT_EQ(v2x_io_faults_release(), 1u);
    ::close(fd);
}

// A device failing now and then: every k-th call fails with EIO, doing nothing, the others go
// through, until it is given back.
TEST_F(IoFaults, FailsEveryKthCallUntilReleased)
{
    const int fd = openFile("f");
    EXPECT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_EVERY, 0), -1);  // no call would ever fail
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_EVERY, 3), 0);
    for (int n = 1; n <= 9; ++n) {
        errno = 0;
        const bool fails = n % 3 == 0;
        if (n % 2 == 0)
            EXPECT_EQ(::fdatasync(fd), fails ? -1 : 0) << n;
        else
            EXPECT_EQ(::write(fd, "ab", 2), fails ? -1 : 2) << n;
        if (fails)
            EXPECT_EQ(errno, EIO) << n;
    }
    EXPECT_STREQ(v2x_io_faults_hit(), "write");
    EXPECT_EQ(size(folder + "/f"), 6u);
    EXPECT_EQ(v2x_io_faults_release(), 3u);
    for (int n = 10; n <= 12; ++n)
        EXPECT_EQ(::fdatasync(fd), 0) << n;
    EXPECT_EQ(v2x_io_faults_disarm(), 12u);
    ::close(fd);
}

// A second fault besides the first one: both calls fail, the ones between and after go through;
// the kinds of the calls counted are told in order.
TEST_F(IoFaults, FailsASecondCallAndTellsTheKindsOfCalls)
{
    const int fd = openFile("f");
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_FAIL, 2), 0);
    v2x_io_faults_also(4);
    EXPECT_EQ(::write(fd, "ab", 2), 2);
    EXPECT_EQ(::fdatasync(fd), -1);
    EXPECT_EQ(::write(fd, "cd", 2), 2);
    EXPECT_EQ(::fsync(fd), -1);
    EXPECT_EQ(::ftruncate(fd, 3), 0);
    EXPECT_EQ(std::rename((folder + "/f").c_str(), (folder + "/g").c_str()), 0);
    EXPECT_EQ(::unlink((folder + "/g").c_str()), 0);
    EXPECT_STREQ(v2x_io_faults_hit(), "fdatasync");
    EXPECT_STREQ(v2x_io_faults_calls(), "wswstru");
    EXPECT_EQ(v2x_io_faults_disarm(), 7u);
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_COUNT, 0), 0);
    EXPECT_STREQ(v2x_io_faults_calls(), "");
    ::close(fd);
}

// A power cut leaves each file's data up to its last sync, and the folder's names as they stood at
// the folder's last sync: a file made since is gone, one replaced or removed since is back with
// what it had synced. Each row in a child, which the cut kills.
TEST_F(IoFaults, APowerCutKeepsWhatWasSynced)
{
    const auto inChild = [&](const std::function<void()>& body) {
        const pid_t child = ::fork();
        if (child == 0) {
            body();
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    };
    const auto put = [&](const std::string& name, const char* text, bool sync) {
        const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text)));
        if (sync)
            ASSERT_EQ(::fdatasync(fd), 0);
        ::close(fd);
    };
    const auto syncFolder = [&] {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    };
    put("there", "before", false);  // there when tracking begins: synced as it stands
    inChild([&] {
        ASSERT_EQ(v2x_io_faults_track(folder.c_str()), 0);
        put("there", "+synced", true);
        put("there", "+lost", false);
        put("kept", "kept", true);
        put("unsynced", "data", false);
        syncFolder();
        put("kept", "+lost", false);
        put("new", "synced but its name is not", true);
        put("tmp", "replacement", true);
        ASSERT_EQ(std::rename((folder + "/tmp").c_str(), (folder + "/kept").c_str()), 0);
        ASSERT_EQ(::unlink((folder + "/unsynced").c_str()), 0);
        v2x_io_faults_power_cut();
    });
    EXPECT_EQ(v2x_test::read_text(folder + "/there"), "before+synced");
    EXPECT_EQ(v2x_test::read_text(folder + "/kept"), "kept");
    EXPECT_TRUE(std::filesystem::exists(folder + "/unsynced"));
    EXPECT_EQ(size(folder + "/unsynced"), 0u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/new"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/tmp"));

    // a kill of a fault cuts the power while tracking; tracking again starts from what is there
    inChild([&] {
        ASSERT_EQ(v2x_io_faults_track(folder.c_str()), 0);
        put("there", "+lost", false);
        const int fd = ::open((folder + "/there").c_str(), O_WRONLY | O_APPEND);
        ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_KILL_AFTER, 2), 0);
        EXPECT_EQ(::write(fd, "+synced", 7), 7);
        EXPECT_EQ(::fdatasync(fd), 0);
        _exit(1);
    });
    EXPECT_EQ(v2x_test::read_text(folder + "/there"), "before+synced+lost+synced");
}

// A kill before the call leaves nothing of it; a kill after it leaves it done. Run in a child
// forked before it arms.
TEST_F(IoFaults, KillsBeforeOrAfterTheKthCall)
{
    for (const auto fault : {V2X_IO_KILL_BEFORE, V2X_IO_KILL_AFTER}) {
        SCOPED_TRACE(fault == V2X_IO_KILL_BEFORE ? "before" : "after");
        const std::string path = folder + "/f";
        std::filesystem::remove(path);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            v2x_io_faults_arm(folder.c_str(), fault, 2);
            const bool written = ::write(fd, "abc", 3) == 3 && ::write(fd, "def", 3) == 3 && ::write(fd, "ghi", 3) == 3;
            _exit(written ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        EXPECT_EQ(size(path), fault == V2X_IO_KILL_BEFORE ? 3u : 6u);
    }
}

// Calls from many threads at once are each counted once, and exactly one gets the fault.
TEST_F(IoFaults, CountsEveryThreadsCallsOnce)
{
    constexpr int kThreads = 8;
    constexpr int kWrites = 200;
    std::vector<int> fds;
    for (int t = 0; t < kThreads; ++t)
        fds.push_back(openFile("f" + std::to_string(t)));
    ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_FAIL, kThreads * kWrites / 2), 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWrites; ++i)
                if (::write(fds[t], "x", 1) != 1)
                    ++failed;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(v2x_io_faults_disarm(), static_cast<unsigned long>(kThreads * kWrites));
    EXPECT_EQ(failed.load(), 1);
    for (int fd : fds)
        ::close(fd);
}

// Preloaded into another program and armed by the environment: dd's second call under the folder
// (its sync) fails, and a count-only run reports its calls at exit; tracked for power cuts, a kill
// loses what the folder's last sync did not make durable.
TEST_F(IoFaults, PreloadedIntoAnotherProgram)
{
    const char* dd = "/bin/dd";
    if (::access(dd, X_OK) != 0)
        GTEST_SKIP() << "no " << dd;
    const std::string source = outside + "/source";
    {
        const int fd = ::open(source.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(::write(fd, "hello", 5), 5);
        ::close(fd);
    }
    const std::string report = outside + "/report";
    const auto run = [&](const std::string& faults) {
        const std::string command = "LD_PRELOAD=" V2X_IO_FAULTS_LIBRARY " V2X_IO_FAULTS=" + faults +
                                    " V2X_IO_FAULTS_REPORT=" + report + " " + dd + " if=" + source + " of=" + folder +
                                    "/copy conv=fsync status=none 2>/dev/null";
        return std::system(command.c_str());
    };
    EXPECT_EQ(run("count:0:" + folder), 0);
    EXPECT_EQ(v2x_test::read_text(report), "2\n");  // its write and its sync
    EXPECT_EQ(size(folder + "/copy"), 5u);
    EXPECT_NE(run("fail:2:" + folder), 0);
    EXPECT_NE(run("refuse:2:" + folder), 0);
    EXPECT_NE(run("kill-before:1:" + folder), 0);
    EXPECT_NE(run("nonsense:1:" + folder), 0);
    // tracked for a power cut: the copy made since the folder's last sync is gone with the kill
    std::filesystem::remove(folder + "/copy");
    const std::string power = "LD_PRELOAD=" V2X_IO_FAULTS_LIBRARY " V2X_IO_FAULTS_POWER=" + folder +
                              " V2X_IO_FAULTS=kill-after:2:" + folder + " " + dd + " if=" + source + " of=" + folder +
                              "/copy conv=fsync status=none 2>/dev/null";
    EXPECT_NE(std::system(power.c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(folder + "/copy"));
}

}  // namespace
