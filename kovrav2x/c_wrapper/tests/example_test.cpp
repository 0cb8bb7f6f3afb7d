// The example program of the C interface (examples/sign_verify.c) as the README runs it: on a fresh
// station written by stack_setup it signs, verifies and sees a tampered copy refused; on a station
// whose certificates never come it gives up after the time it was given.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "test_support.hpp"

namespace {

class ExampleProgram : public ::testing::Test {
protected:
    // Runs a command with its output in `output`; its exit status, or -1.
    int run(const std::string& command)
    {
        const std::string log = dir / "output.txt";
        const int status = std::system((command + " > " + log + " 2>&1").c_str());
        output = v2x_test::read_text(log);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A fresh station "station" in the test's folder; its zel.conf.
    std::string station()
    {
        EXPECT_EQ(run(std::string(STACK_SETUP) + " " + dir.path() + " station"), 0) << output;
        EXPECT_EQ(output, "station " + (dir / "station/zel.conf") + "\n");
        return dir / "station/zel.conf";
    }

    v2x_test::TempDir dir{"kovrav2x_example"};
    std::string output;
};

TEST_F(ExampleProgram, SignsVerifiesAndRefusesATamperedCopy)
{
    const std::string conf = station();
    ASSERT_EQ(run(std::string(EXAMPLE_PROGRAM) + " " + conf), 0) << output;
    for (const std::string& line : {
             "initialized from " + conf + "\n",
             std::string("security state 7 (bundle certificates loaded) after "),
             std::string("signed 19 payload bytes for PSID 111: a secured message of "),
             std::string("parsed: signed, signer certificate, PSID 111, payload \"hello from kovrav2x\"\n"),
             std::string("verified: 0 KOV2X_SEC_RC_SUCCESS\n"),
             std::string("tampered copy refused: 6017 KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE\n"),
             std::string("shut down: 0\n"),
         })
        EXPECT_NE(output.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << output;
}

TEST_F(ExampleProgram, GivesUpWhenTheCertificatesNeverLoad)
{
    // the station out of bundle mode: it would enrol with an SCMS, and no proxy leads to one
    const std::string conf = station();
    std::string text = v2x_test::read_text(conf);
    const std::string bundle = "\"enableBundle\": true";
    ASSERT_NE(text.find(bundle), std::string::npos) << text;
    text.replace(text.find(bundle), bundle.size(), "\"enableBundle\": false");
    v2x_test::write_file(conf, text);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("env -u V2X_PROXY_SERVER " + std::string(EXAMPLE_PROGRAM) + " " + conf + " 2"), 1) << output;
    // it waited its 2 s and no longer (generously: a loaded machine starts programs slowly)
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(output.find("the certificates did not load within 2 s (security state 1)"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("signed "), std::string::npos) << output;
    EXPECT_NE(output.find("shut down: 0\n"), std::string::npos) << output;
}

TEST_F(ExampleProgram, NamesAConfigurationItCannotStartFrom)
{
    v2x_test::TempDir other{"kovrav2x_example_bad"};
    const std::string bad = other / "zel.conf";
    {
        v2x_test::write_file(bad, "{ not json");
    }
    EXPECT_EQ(run(std::string(EXAMPLE_PROGRAM) + " " + bad), 1) << output;
    EXPECT_NE(output.find("KOV2X_SEC_Initialize(" + bad + "): "), std::string::npos) << output;
    EXPECT_EQ(run(std::string(EXAMPLE_PROGRAM)), 2) << output;
    EXPECT_NE(output.find("usage: kovrav2x_example <zel.conf>"), std::string::npos) << output;
}

}  // namespace
