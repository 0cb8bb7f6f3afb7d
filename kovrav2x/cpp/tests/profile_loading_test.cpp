// Loading the facade's profiles from the profile directory, with the lifecycle profile as default.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kovrav2x/profile_loading.h"
#include "test_support.h"

namespace {

void write(const std::string& path, const std::string& text) { v2x_test::write_file(path, text); }

std::string profileText(const std::string& name, std::uint32_t psid, std::uint32_t lifetime)
{
    return R"({"securityProfileIdentification": {"name": ")" + name + R"(", "psids": [)" + std::to_string(psid) +
           R"(]}, "sending": {"signedSPDULifetime": )" + std::to_string(lifetime) + "}}";
}

class ProfileLoading : public ::testing::Test {
protected:
    void SetUp() override
    {
        config.profileDir = dir.path() + "/profile";
        v2x_test::make_dirs(config.profileDir);
        write(config.profileDir + "/bsm.json", profileText("bsm", 32, 11));
        write(config.profileDir + "/map.json", profileText("map", 0xE0000017, 22));
    }
    v2x_test::TempDir dir;
    kovra::config::SecurityServicesConfig config;
    kovra::ProfileCache cache;
};

TEST_F(ProfileLoading, DirectoryAndLifecycleDefault)
{
    // The cache takes a default profile only under the built-in one's name.
    write(config.profileDir + "/lcm.json", profileText("SDEE_ID_LCM", 35, 33));
    kovra::loadProfiles(cache, config);
    EXPECT_EQ(cache.getProfileByPsid(32).sending.signedSPDULifetime, 11u);
    EXPECT_EQ(cache.getProfileByPsid(0xE0000017).sending.signedSPDULifetime, 22u);
    EXPECT_EQ(cache.getDefaultProfile().sending.signedSPDULifetime, 33u);
}

TEST_F(ProfileLoading, WithoutTheLifecycleFile)
{
    const std::string builtIn = cache.getDefaultProfile().securityProfileIdentification.name;
    config.profileDir += "/";  // the path is plain text: two slashes in a row
    quern_test::CapturedLog log;
    kovra::loadProfiles(cache, config);
    EXPECT_TRUE(cache.hasPsid(32));
    EXPECT_EQ(cache.getDefaultProfile().securityProfileIdentification.name, builtIn);
    EXPECT_NE(log.text().find("debug Directory does not have profile '" + dir.path() +
                              "/profile//lcm.json'. Check your profile."),
              std::string::npos)
        << log.text();
}

// A relative folder is the configuration file's, never the working directory's, even when the
// working directory has one of that name.
TEST_F(ProfileLoading, ARelativeFolderIsTheConfigurationFilesFolder)
{
    write(config.profileDir + "/lcm.json", profileText("SDEE_ID_LCM", 35, 33));
    v2x_test::TempDir cwd;
    v2x_test::make_dirs(cwd / "profile");
    write(cwd / "profile/other.json", profileText("other", 99, 44));
    v2x_test::WorkingDirectory here(cwd.path());
    config.profileDir = "profile";
    config.lcm.configDir = dir.path();
    kovra::loadProfiles(cache, config);
    EXPECT_TRUE(cache.hasPsid(32));
    EXPECT_FALSE(cache.hasPsid(99));
    EXPECT_EQ(cache.getDefaultProfile().sending.signedSPDULifetime, 33u);
}

TEST_F(ProfileLoading, FailuresKeepWhatWasLoaded)
{
    const std::string builtIn = cache.getDefaultProfile().securityProfileIdentification.name;
    // A lifecycle file that is not a profile: the others are in, the default stays.
    write(config.profileDir + "/lcm.json", R"({"sending": {"signedSPDULifetime": "soon"}})");
    {
        quern_test::CapturedLog log;
        kovra::loadProfiles(cache, config);
        EXPECT_NE(log.text().find("error Loading profile has failed. Check your configuration."), std::string::npos);
    }
    EXPECT_TRUE(cache.hasPsid(32));
    EXPECT_TRUE(cache.hasPsid(0xE0000017));
    EXPECT_EQ(cache.getDefaultProfile().securityProfileIdentification.name, builtIn);

    // A missing directory: only the message; nothing thrown.
    kovra::ProfileCache fresh;
    config.profileDir = dir.path() + "/nowhere";
    quern_test::CapturedLog log;
    EXPECT_NO_THROW(kovra::loadProfiles(fresh, config));
    EXPECT_NE(log.text().find("error Loading profile has failed. Check your configuration."), std::string::npos);
    EXPECT_TRUE(fresh.getAllPsids().empty());
    EXPECT_EQ(fresh.getDefaultProfile().securityProfileIdentification.name, builtIn);
}

}  // namespace
