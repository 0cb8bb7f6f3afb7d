// The whole stack briefly (scripts/stack.sh on this build): two nexfacs whose security daemons
// sign and verify through libkovrav2x on bundle-loaded SM2 pseudonym certificates, joined by the
// fake network. The run ends once both have received a number of BSMs (or after a generous
// limit), so a busy machine only makes it slower; the checks read the counts the programs print.
// Then the set-up that gives the stations their folders (stack_setup) on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "zel_config/config_holder.h"

namespace {

struct Counts {
    long signedCount = -1, signFailures = -1, verified = -1, refused = -1;  // its security daemon
    long linkSent = -1, linkDelivered = -1, tampered = -1;                   // its frames on the network
    long nexfacSent = -1, nexfacReceived = -1, verifyFailures = -1;         // its nexfac
};

class WholeStack : public ::testing::Test {
protected:
    // The script's status, with its output in `output`.
    int script(const std::string& arguments)
    {
        const char* source = std::getenv("V2X_SOURCE_DIR");
        const char* binary = std::getenv("V2X_BINARY_DIR");
        EXPECT_TRUE(source != nullptr && binary != nullptr) << "run under ctest";
        if (source == nullptr || binary == nullptr)
            return -1;
        const std::string log = dir / "stack.log";
        const std::string command = std::string("bash ") + source + "/scripts/stack.sh --bin " + binary + " " +
                                    arguments + " > " + log + " 2>&1";
        const int status = std::system(command.c_str());
        output = v2x_test::read_text(log);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Runs the script into `out`; the counts of stations "a" and "b" from its output, and in
    // `folder` the new folder of the run that it names.
    std::map<std::string, Counts> run(const std::string& options, const std::string& out = "")
    {
        EXPECT_EQ(script("--seconds 120 --until 15 " + options + " '" + (out.empty() ? dir / "out" : out) + "'"), 0)
            << output;
        std::smatch named;
        folder.clear();
        if (std::regex_search(output, named, std::regex("== stack.sh: this run writes into its new folder (.+)\n")))
            folder = named[1];
        EXPECT_FALSE(folder.empty()) << output;

        std::map<std::string, Counts> counts;
        std::smatch m;
        const std::regex secd(R"(kovra_secd (\w+): signed (\d+), sign failures (\d+), verified (\d+), refused (\d+))");
        const std::regex link(R"(fake_link (\w+): sent (\d+), delivered (\d+), not delivered \d+, tampered (\d+))");
        const std::regex nexfac(
            R"(fake_link nexfac (\w+): BSMs sent (\d+), BSMs received (\d+), verify failures (\d+))");
        std::istringstream lines(output);
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_search(line, m, secd)) {
                Counts& c = counts[m[1]];
                c.signedCount = std::stol(m[2]);
                c.signFailures = std::stol(m[3]);
                c.verified = std::stol(m[4]);
                c.refused = std::stol(m[5]);
            } else if (std::regex_search(line, m, nexfac)) {
                Counts& c = counts[m[1]];
                c.nexfacSent = std::stol(m[2]);
                c.nexfacReceived = std::stol(m[3]);
                c.verifyFailures = std::stol(m[4]);
            } else if (std::regex_search(line, m, link)) {
                Counts& c = counts[m[1]];
                c.linkSent = std::stol(m[2]);
                c.linkDelivered = std::stol(m[3]);
                c.tampered = std::stol(m[4]);
            }
        }
        return counts;
    }

    // What holds in every run for a receiving station and the station it hears.
    void expectConsistent(const Counts& receiver, const Counts& sender)
    {
        // every BSM was signed by the security library, none failed
        EXPECT_GT(sender.signedCount, 0) << output;
        EXPECT_EQ(sender.signFailures, 0) << output;
        EXPECT_GT(sender.nexfacSent, 0) << output;
        EXPECT_LE(sender.nexfacSent, sender.signedCount) << output;
        // each verification outcome belongs to a frame the network delivered
        EXPECT_GT(receiver.verified, 0) << output;
        EXPECT_LE(receiver.verified + receiver.refused, sender.linkDelivered) << output;
        // nexfac counts what its security daemon refused, and took in only verified BSMs
        EXPECT_EQ(receiver.verifyFailures, receiver.refused) << output;
        EXPECT_GT(receiver.nexfacReceived, 0) << output;
        EXPECT_LE(receiver.nexfacReceived, receiver.verified) << output;
    }

    v2x_test::TempDir dir{"whole_stack"};
    std::string output, folder;
};

// An output directory as long as the script takes (the run folders' sockets in its new folder just
// fit), holding " #", which starts a comment in nexfac's configuration where a value is not quoted:
// nexfac stores its heading in the run's folder, and the user's file named as the part before " #"
// is left alone.
TEST_F(WholeStack, BothStationsVerifyEachOthersSignedBsms)
{
    ASSERT_EQ(script("'" + dir / std::string(200, 'x') + "'"), 2) << output;
    std::smatch longest;
    ASSERT_TRUE(std::regex_search(output, longest, std::regex("at most (\\d+)"))) << output;
    const std::string users = dir / "out";
    std::ofstream(users) << "mine";
    std::string out = users + " #2";
    ASSERT_LE(out.size(), std::stoul(longest[1])) << "a shorter temporary folder is needed";
    out.append(std::stoul(longest[1]) - out.size(), 'x');

    auto counts = run("", out);
    ASSERT_EQ(counts.size(), 2u) << output;
    EXPECT_EQ(v2x_test::read_text(users), "mine");
    ASSERT_EQ(folder.rfind(out + "/stack.", 0), 0u) << output;
    for (const char* s : {"a", "b"})
        EXPECT_EQ(v2x_test::read_text(folder + "/" + s + "/heading.bin").size(), 8u) << s;
    expectConsistent(counts["b"], counts["a"]);
    expectConsistent(counts["a"], counts["b"]);
    EXPECT_EQ(counts["a"].refused, 0) << output;
    EXPECT_EQ(counts["b"].refused, 0) << output;
    EXPECT_GE(counts["a"].nexfacReceived, 15) << output;
    EXPECT_GE(counts["b"].nexfacReceived, 15) << output;
}

TEST_F(WholeStack, FramesWithASpoiltSignatureAreRefusedAndCounted)
{
    auto counts = run("--tamper 2");
    ASSERT_EQ(counts.size(), 2u) << output;
    expectConsistent(counts["b"], counts["a"]);
    expectConsistent(counts["a"], counts["b"]);
    EXPECT_EQ(counts["a"].tampered, 2) << output;
    EXPECT_EQ(counts["b"].refused, 2) << output;
    EXPECT_EQ(counts["a"].refused, 0) << output;
    // the frames after a refused one verify again
    EXPECT_GE(counts["b"].nexfacReceived, 15) << output;
    EXPECT_NE(output.find("== the network spoilt the signature of 2 of a's frames to b, as --tamper asked\n"),
              std::string::npos)
        << output;
}

// More spoilt frames asked for than a short run delivers: the run still ends well, and its summary
// says how many were spoilt, which are the ones b refused.
TEST_F(WholeStack, ASummarySaysHowManyFramesWereSpoilt)
{
    auto counts = run("--seconds 3 --tamper 1000");
    ASSERT_EQ(counts.size(), 2u) << output;
    EXPECT_LT(counts["a"].tampered, 1000) << output;
    EXPECT_EQ(counts["b"].refused, counts["a"].tampered) << output;
    EXPECT_NE(output.find("== the network spoilt the signature of " + std::to_string(counts["a"].tampered) +
                          " of a's frames to b, fewer than the 1000 --tamper asked"),
              std::string::npos)
        << output;
}

// Runs a program with its arguments, its standard output and error into log; its exit status.
int runProgram(const std::vector<std::string>& args, const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Everything under dir: path, type and mode, and a hash of the content.
std::string snapshot(const std::string& dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        entries[e.path().string()] =
            std::to_string(st.st_mode) + " " + std::to_string(std::hash<std::string>{}(v2x_test::read_text(e.path())));
    }
    std::string text;
    for (const auto& [path, what] : entries)
        text += path + " " + what + "\n";
    return text;
}

// stack_setup writes only what is not there yet, the stations' folders and keys for their user
// alone, and configurations that carry its output path whatever it holds.
TEST(StackSetup, WritesOnlyNewPrivateStationsThatCarryTheirPath)
{
    namespace fs = std::filesystem;
    const char* binary = std::getenv("V2X_BINARY_DIR");
    ASSERT_NE(binary, nullptr) << "run under ctest";
    const std::string setup = std::string(binary) + "/platform/fakes/stack_setup";
    v2x_test::TempDir dir("stack_setup");
    const std::string log = dir / "log";
    const std::string out = dir / "set up #2 \"q\"";
    ASSERT_EQ(runProgram({setup, out, "a", "b"}, log), 0) << v2x_test::read_text(log);

    for (const auto& e : fs::recursive_directory_iterator(out)) {
        struct stat st {};
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << e.path();
    }
    for (const char* station : {"a", "b"}) {
        SCOPED_TRACE(station);
        const std::string folder = out + "/" + station;
        int keys = 0;
        for (const auto& pseudonym : fs::directory_iterator(folder + "/bundle/dut"))
            keys += fs::exists(pseudonym.path() / "key.privatekey");
        EXPECT_EQ(keys, 2);
        const auto cfg = kovra::config::loadConfigFromFile(folder + "/zel.conf");
        ASSERT_TRUE(cfg.has_value());
        EXPECT_EQ(cfg->dbPath, folder + "/db");
        EXPECT_EQ(cfg->lcm.certBundle.bundlePath, folder + "/bundle");
        ASSERT_EQ(cfg->lcm.certBundle.extraTrcls.size(), 1u);
        EXPECT_TRUE(fs::exists(cfg->lcm.certBundle.extraTrcls[0].trclFilePath));
    }

    // refused before anything is written: the same again, a path the configuration cannot carry,
    // names that are no station folders
    fs::remove(log);
    const std::string before = snapshot(dir.path());
    const struct {
        std::vector<std::string> args;
        const char* says;
    } refused[] = {
        {{out, "a", "b"}, "is there already (written before?); nothing was written"},
        {{out, "c"}, "pki is there already"},
        {{dir / "new\xff", "a"}, "is no UTF-8 text"},
        {{dir / "new", "a", "pki"}, "'pki' is no station name"},
        {{dir / "new", "a/b"}, "'a/b' is no station name"},
        {{dir / "new", "a", "a"}, "station a is named twice"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args{setup};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(runProgram(args, log), 2);
        EXPECT_NE(v2x_test::read_text(log).find(c.says), std::string::npos) << v2x_test::read_text(log);
        fs::remove(log);
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// A network asked to stop before its nexfacs registered says so and ends at once: the script
// that stops it no longer waits for counts that never come.
TEST(FakeLink, AStopBeforeBothNexfacsRegisteredIsSaidAndEndsTheRun)
{
    const char* binary = std::getenv("V2X_BINARY_DIR");
    ASSERT_NE(binary, nullptr) << "run under ctest";
    v2x_test::TempDir dir("fake_link");
    const std::string a = dir / "a", b = dir / "b", log = dir / "log";
    ASSERT_EQ(mkdir(a.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(b.c_str(), 0700), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        const std::string program = std::string(binary) + "/platform/fakes/fake_link";
        execl(program.c_str(), program.c_str(), a.c_str(), b.c_str(), "--seconds", "1", nullptr);
        _exit(127);
    }
    // the network serves once its sockets are there; then it is stopped
    for (int i = 0; i < 6000 && v2x_test::read_text(log).find("fake_link: serving") == std::string::npos; i++)
        usleep(10000);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // it used to wait a minute for each station's stop confirmation; this bound only tells the two apart
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = v2x_test::read_text(log);
    EXPECT_NE(text.find("fake_link: stopped before both nexfacs registered"), std::string::npos) << text;
    EXPECT_EQ(text.find("fake_link: both nexfacs registered"), std::string::npos) << text;
}

}  // namespace
