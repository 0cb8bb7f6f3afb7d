// The take-back of a write answered as failed and the compaction after it, cut at each storage call
// they make: an insertion whose sync the device refuses (the fault injector of io_faults.h, linked
// ahead of the C library) answers failed with the database closed; the device is given back and
// the next opening is cut at its k-th call, by a kill, or by a power cut (what was not synced is
// lost). A new process then finds the insertion whole or not at all, and once the take-back was
// written, never again, with no file of the folder holding its key octets. Each step runs in a
// child forked from this process, which never opens a database (a child starts with the forking
// thread alone, and the storage engine's background thread would be missing in it).
#include "quern/keydb.h"

#include "io_faults.h"
#include "keydb_seams.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

using namespace kovra;
using quern_test::stored;
using quern_test::TempDir;

namespace {

// A child's end: killed by SIGKILL, or its exit status (0: every check in it passed), and what it
// wrote to its pipe.
struct Ended {
    bool killed = false;
    int status = -1;
    std::string said;
};

Ended inChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string said;
        try {
            said = body();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "exception: " << e.what();
        }
        const bool written = ::write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
        std::fflush(stderr);
        ::_exit(written && !::testing::Test::HasFailure() ? 0 : 1);
    }
    ::close(fds[1]);
    Ended ended;
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else if (errno != EINTR)
            break;
    ::close(fds[0]);
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ended.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ended.said = text;
    return ended;
}

// Key octets that stand in a file as they are (they do not compress).
const OctStr kKey = [] {
    OctStr key;
    std::uint32_t x = 0x9e3779b9u;
    for (int i = 0; i < 48; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        key.push_back(static_cast<unsigned char>(x));
    }
    return key;
}();
constexpr unsigned int kKeyId = 7;

// The files of the folder that hold the key octets.
std::vector<std::string> filesHoldingTheKey(const std::string& folder)
{
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string octets{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (octets.find(std::string(kKey.begin(), kKey.end())) != std::string::npos)
            out.push_back(entry.path().filename().string());
    }
    return out;
}

class KeyDBCutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // this process forks: it must run no other thread
        ASSERT_EQ(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}), 1);
    }

    // In a child: a database with a record, then an insertion with its key whose sync the device
    // refuses, as it refuses everything after it: answered failed, the database closed.
    static void refusedInsertion(const std::string& folder)
    {
        KeyDB::setRetryInterval(std::chrono::milliseconds(0));
        const auto db = KeyDB::inst(folder);
        ASSERT_TRUE(stored([&] { db->put("before", "a record"); }));
        ASSERT_TRUE(stored([&] { db->sync(); }));
        KeyDB::Batch insertion;
        insertion.put("cert:refused", "its certificate");
        insertion.putValue(kKeyId, kKey);
        ASSERT_EQ(v2x_io_faults_arm(folder.c_str(), V2X_IO_REFUSE, 2), 0);
        EXPECT_FALSE(stored([&] { db->write(insertion, true); }));
        ASSERT_STREQ(v2x_io_faults_hit(), "fdatasync");
        ASSERT_TRUE(db->reopenPending());
    }
    // In a new process: "whole" when the insertion is there whole, "none" when not at all (a part
    // fails).
    static std::string insertionThere(const std::string& folder)
    {
        const auto db = KeyDB::inst(folder);
        int status = 0;
        db->get("cert:refused", status);
        const bool key = db->containsKey(kKeyId);
        EXPECT_EQ(status == 0, key) << "the insertion is there in part";
        EXPECT_EQ(db->get("before"), "a record");
        KeyDB::reset();
        return status == 0 ? "whole" : "none";
    }

    TempDir dir;
};

// The device given back, the opening after the refused insertion (the database read again, the
// take-back, the compaction) cut at each of its storage calls, by a kill or by a power cut; the
// last try is not cut. A new process finds the insertion whole or not at all; once it found it
// gone after a cut, it finds it gone after every later one, and then no file holds the key. A cut
// after the compaction (from the write that removes its record on) leaves no file holding the key
// even before a start: the names of the files the compaction removed are on the device.
TEST_F(KeyDBCutTest, ATakeBackCutAtAnyCallIsFinishedByTheNextOpening)
{
    for (const bool power : {false, true}) {
        SCOPED_TRACE(power ? "power cut" : "kill");
        const std::string counted = dir / (power ? "counted-power" : "counted-kill");
        const Ended count = inChild([&] {
            refusedInsertion(counted);
            v2x_io_faults_arm(counted.c_str(), V2X_IO_COUNT, 0);
            EXPECT_TRUE(KeyDB::inst("")->reopenIfPending());
            EXPECT_EQ(std::string(v2x_io_faults_calls()).size(), v2x_io_faults_disarm());
            return std::string(v2x_io_faults_calls());
        });
        ASSERT_EQ(count.status, 0);
        const std::string& calls = count.said;
        const std::size_t compacted = calls.find_last_of('w') + 1;  // the record's removal
        ASSERT_GT(compacted, 0u);
        bool gone = false;
        for (std::size_t k = 1; k <= calls.size() + 1; ++k) {
            SCOPED_TRACE(testing::Message() << "call " << k << " of " << calls);
            const std::string folder = dir / ((power ? "power-" : "kill-") + std::to_string(k));
            const Ended cut = inChild([&] {
                refusedInsertion(folder);
                if (power && v2x_io_faults_track(folder.c_str()) != 0)
                    ADD_FAILURE() << "cannot track " << folder;
                v2x_io_faults_arm(folder.c_str(), V2X_IO_KILL_BEFORE, k);
                EXPECT_TRUE(KeyDB::inst("")->reopenIfPending());
                return std::string();
            });
            EXPECT_EQ(cut.killed, k <= calls.size());
            if (k >= compacted)
                EXPECT_EQ(filesHoldingTheKey(folder), std::vector<std::string>{}) << "before a start";
            const Ended after = inChild([&] { return insertionThere(folder); });
            ASSERT_EQ(after.status, 0);
            if (after.said == "whole") {
                EXPECT_FALSE(gone) << "the insertion came back after a later cut";
                continue;
            }
            gone = true;
            EXPECT_EQ(filesHoldingTheKey(folder), std::vector<std::string>{});
        }
        EXPECT_TRUE(gone);
    }
}

}  // namespace
