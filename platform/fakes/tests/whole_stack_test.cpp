// The whole stack briefly (scripts/stack.sh on this build): two nexfacs whose security daemons
// sign and verify through libkovrav2x on bundle-loaded SM2 pseudonym certificates, joined by the
// fake network. The run ends once both have received a number of BSMs (or after a generous
// limit), so a busy machine only makes it slower; the checks read the counts the programs print.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "test_support.hpp"

namespace {

struct Counts {
    long signedCount = -1, signFailures = -1, verified = -1, refused = -1;  // its security daemon
    long linkSent = -1, linkDelivered = -1, tampered = -1;                   // its frames on the network
    long nexfacSent = -1, nexfacReceived = -1, verifyFailures = -1;         // its nexfac
};

class WholeStack : public ::testing::Test {
protected:
    // Runs the script; the counts of stations "a" and "b" from its output.
    std::map<std::string, Counts> run(const std::string& options)
    {
        const char* source = std::getenv("V2X_SOURCE_DIR");
        const char* binary = std::getenv("V2X_BINARY_DIR");
        EXPECT_TRUE(source != nullptr && binary != nullptr) << "run under ctest";
        if (source == nullptr || binary == nullptr)
            return {};
        const std::string log = dir / "stack.log";
        const std::string command = std::string("bash ") + source + "/scripts/stack.sh --bin " + binary +
                                    " --seconds 120 --until 15 " + options + " " + (dir / "out") + " > " +
                                    log + " 2>&1";
        const int status = std::system(command.c_str());
        output = v2x_test::read_text(log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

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
    std::string output;
};

TEST_F(WholeStack, BothStationsVerifyEachOthersSignedBsms)
{
    auto counts = run("");
    ASSERT_EQ(counts.size(), 2u) << output;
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

}  // namespace
