// Drives the C99 program over the library as an outside process uses it: the test PKI (OpenSSL)
// makes the certificates, keys and messages, a "zel.conf" names a temporary database and profile
// folder, and the program runs linked to the library and loading it with dlopen.
#include "kov2x_sec.h"  // first: the header stands alone in C++ too

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "facade_config_support.h"
#include "test_support.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

namespace {

void writeFile(const std::string& path, const testpki::Bytes& bytes)
{
    v2x_test::write_file(path, std::string(bytes.begin(), bytes.end()));
}

class CApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        using namespace testpki;
        const Time32 start = time32Now() - 86400;
        const auto root = CertBuilder::root(Curve::NistP256).validity(start, Duration::years(10)).build();
        const Key enc = Key::generate(Curve::NistP256);
        // Issued by the root itself: the station's certificate chains to its trust anchor alone.
        const auto ee = CertBuilder::endEntity(root)
                            .validity(start, Duration::years(1))
                            .encryptionKey(enc, SymmAlg::Aes128Ccm)
                            .build();
        writeFile(dir / "root.oer", root->oer);
        writeFile(dir / "ee.oer", ee->oer);
        writeFile(dir / "ee.id", ee->hashedId8());
        writeFile(dir / "ee_sign.key", ee->key.privateKey());
        writeFile(dir / "ee_enc.key", enc.privateKey());
        SignedDataBuilder message(ee);
        message.chain({ee}).payload(bytes("c-api payload"));
        writeFile(dir / "signed_chain.oer", SignedDataBuilder(message).build().oer);
        writeFile(dir / "signed_second.oer", SignedDataBuilder(message).payload(bytes("second")).build().oer);
        writeFile(dir / "signed_unheard.oer", SignedDataBuilder(message).payload(bytes("unheard")).build().oer);
        writeFile(dir / "signed_tampered.oer", SignedDataBuilder(message).corruptSignature().build().oer);
        writeFile(dir / "signed_self.oer", SignedDataBuilder::self(ee->key).payload(bytes("self")).build().oer);

        auto cfg = facade_test::softwareConfig(dir.path(), R"({"securityProfileIdentification": {"name": "bsm", "psids": [32]},
                                                              "receiving": {"relevance": {"replayDetect": true}}})");
        // The library's log on the program's output, for a failure that needs it.
        if (const char* level = std::getenv("C_API_LOG_LEVEL")) {
            kovra::LogConfig log;
            log.level = level;
            cfg.logs.push_back(log);
        }
        ASSERT_TRUE(kovra::config::saveConfigInFile(cfg, dir / "zel.conf"));
    }

    // Runs the program; its output comes with a failure.
    void run(const std::string& program, const std::string& library = "")
    {
        const std::string log = dir / "program.log";
        std::string command = program + " " + dir.path();
        if (!library.empty())
            command += " " + library;
        const int status = std::system((command + " > " + log + " 2>&1").c_str());
        const std::string output = v2x_test::read_text(log);
        ASSERT_TRUE(WIFEXITED(status)) << output;
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_NE(output.find("0 failed checks"), std::string::npos) << output;
        last = output;
    }

    v2x_test::TempDir dir{"c_api"};
    std::string last;
};

TEST_F(CApi, LinkedProgramWalksTheWholeRoad) { run(C_API_PROGRAM); }

TEST_F(CApi, LoadedProgramWalksTheWholeRoad) { run(C_API_DLOPEN_PROGRAM, KOVRAV2X_TESTING_LIBRARY); }

TEST_F(CApi, DeliveredLibraryAnswersWhileNotReady)
{
    run(C_API_DLOPEN_PROGRAM, KOVRAV2X_LIBRARY);
    EXPECT_NE(last.find("no test hook"), std::string::npos) << last;
}

}  // namespace
