/*
 * Checks how profiles are read from JSON text, from single files and from a directory. The model
 * tests go through two helpers, one returning the parsed profile and one returning the error text,
 * and cover defaults, number conversion, and enum names. The file tests write into a temporary
 * directory owned by the fixture and then load it. The two levels treat bad input differently:
 * direct conversion throws, while the file readers fall back to a default profile, and the
 * directory loader throws when there is no directory or no file to read.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "quern/exception.h"
#include "quern/json_util.h"
#include "test_support.h"

namespace {

using kovra::Profile;
using nlohmann::json;

// The unqualified from_json is found through Profile's namespace. Parse and conversion errors pass
// through to the caller.
Profile read(const std::string& text)
{
    Profile p;
    from_json(kovra::stringToJson(text), p);
    return p;
}

// Returns an empty string when nothing was thrown, so a search for an expected message then fails
// as it should. Catching std::exception covers both the JSON library's errors and SysException.
std::string errorOf(const std::string& text)
{
    try {
        read(text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(ProfileModel, EmptyObjectGivesTheDefaults)
{
    Profile p = read("{}");
    EXPECT_EQ(p, Profile{});
    EXPECT_EQ(p.securityProfileIdentification.psids, (std::set<std::uint32_t>{32, 38}));
    EXPECT_EQ(p.securityProfileIdentification.securityProfileVersion, "IEEE Std 1609.2a-2017");
    // Two groups have a member of this name with different defaults: 8 for receiving and 0 for
    // security management.
    EXPECT_EQ(p.receiving.maximumFullCertificateChainLength, 8u);
    EXPECT_EQ(p.securityManagement.maximumFullCertificateChainLength, 0u);
    // The plain default, not the one the cache builds in, which the cache tests expect to be
    // ecencSm2256.
    EXPECT_EQ(p.securityManagement.encryptionAlgorithm, kovra::PubkeyAlgorithmType::eciesNistP256);
    // Present parts start from their defaults too.
    EXPECT_EQ(read(R"({"sending": {}, "receiving": {"relevance": {}}, "securityManagement": {}})"), Profile{});
}

TEST(ProfileModel, MembersAndGroups)
{
    // Sets some members of each group and leaves out their neighbours, to show that defaults apply
    // member by member. The keys "unknown" and "extra" must be ignored.
    Profile p = read(R"({
        "securityProfileIdentification": {"name": "BSM", "psids": [38, 32, 38, 111], "unknown": 1},
        "sending": {"simpleSignerIdentifierPolicy": {"minimumInterCertTime": 0},
                    "externalDataHashAlgorithm": "sha384", "signWithFastVerification": "no",
                    "p2pcdFlavor": "out-of-band", "p2pcdResponseCountThreshold": 3, "signedSPDULifetime": 2.9,
                    "pduFunctionalType": "tls-handshake"},
        "receiving": {"relevance": {"replayDetect": true}, "consistency": {"generationLocation": true},
                      "expiryTimeSource": "payload", "generationLocationSource": "other"},
        "securityManagement": {"supportedGeographicRegions": ["circular", "polygonal"],
                               "signatureAlgorithmsInChainOrCRL": ["ecsig-sm2256-with-sm3"],
                               "implicitOrExplicitCertificate": "implicit", "ecPointFormat": "uncompressed"},
        "extra": {"ignored": true}
    })");
    EXPECT_EQ(p.securityProfileIdentification.name, "BSM");
    // 38 appears twice in the input and the order is mixed; the set keeps one of each, sorted.
    EXPECT_EQ(p.securityProfileIdentification.psids, (std::set<std::uint32_t>{32, 38, 111}));
    const auto& policy = p.sending.simpleSignerIdentifierPolicy;
    // An explicit 0 counts as given and does not fall back to the default. The two checks after it
    // cover members missing from the same object, which keep theirs.
    EXPECT_EQ(policy.minimumInterCertTime, 0u);
    EXPECT_TRUE(policy.exceptions);
    EXPECT_EQ(policy.signerIdentifierCertChainLength, 1);
    EXPECT_EQ(p.sending.externalDataHashAlgorithm, kovra::ExternalDataHashAlgorithmType::sha384);
    // Checks the number as well as the name, so reordering the enum fails here.
    EXPECT_EQ(static_cast<int>(p.sending.signWithFastVerification), 2);
    EXPECT_EQ(p.sending.p2pcdFlavor, kovra::P2pcdFlavorType::outOfBand);
    EXPECT_EQ(p.sending.p2pcdResponseCountThreshold, 3u);
    // The input is 2.9: the fraction is cut off, not rounded.
    EXPECT_EQ(p.sending.signedSPDULifetime, 2u);
    EXPECT_EQ(p.sending.pduFunctionalType, kovra::PduFunctionalTypes::tlsHandshake);
    const auto& relevance = p.receiving.relevance;
    EXPECT_TRUE(relevance.replayDetect);
    // Only replayDetect was in the input; this flag and the next two show the defaults, which are
    // not all the same.
    EXPECT_FALSE(relevance.generationTimeInPast);
    EXPECT_TRUE(relevance.generationTimeInFuture);
    EXPECT_TRUE(relevance.certificateExpiry);
    EXPECT_TRUE(p.receiving.consistency.generationLocation);
    EXPECT_EQ(p.receiving.expiryTimeSource, kovra::ExpiryTimeSourceType::payload);
    EXPECT_EQ(p.receiving.generationLocationSource, kovra::GenerationLocationSourceType::other);
    // Unlike the PSIDs, this is a vector, so the order of the input is part of the result.
    EXPECT_EQ(p.securityManagement.supportedGeographicRegions,
              (std::vector{kovra::GeographicRegionType::circular, kovra::GeographicRegionType::polygonal}));
    EXPECT_EQ(p.securityManagement.signatureAlgorithmsInChainOrCRL,
              std::vector{kovra::PubkeyAlgorithmType::ecsigSm2256withSm3});
    EXPECT_EQ(p.securityManagement.implicitOrExplicitCertificate,
              kovra::ImplicitOrExplicitCertificateType::implicitCert);
    EXPECT_EQ(p.securityManagement.ecPointFormat, kovra::EcPointFormatType::uncompressed);
}

TEST(ProfileModel, NumbersConvertAsTheJsonLibraryDoes)
{
    // An empty list is a value of its own and replaces the default 32 and 38.
    EXPECT_TRUE(read(R"({"securityProfileIdentification": {"psids": []}})").securityProfileIdentification.psids.empty());
    Profile p = read(R"({"sending": {"simpleSignerIdentifierPolicy": {"signerIdentifierCertChainLength": -1,
                                                                        "minimumInterCertTime": -1}}})");
    EXPECT_EQ(p.sending.simpleSignerIdentifierPolicy.signerIdentifierCertChainLength, -1);
    // The same -1 stays -1 in the signed chain length above but wraps in this unsigned 32-bit
    // member: 2^32 - 1 = 4294967295.
    EXPECT_EQ(p.sending.simpleSignerIdentifierPolicy.minimumInterCertTime, 4294967295u);
    EXPECT_EQ(read(R"({"sending": {"externalDataHashAlgorithm": "sm3"}})").sending.externalDataHashAlgorithm,
              kovra::ExternalDataHashAlgorithmType::sm3);
    // Equal to cutting -1.5 to -1 and then wrapping as above.
    EXPECT_EQ(read(R"({"receiving": {"validityPeriod": -1.5}})").receiving.validityPeriod, 4294967295u);
    EXPECT_EQ(read(R"({"securityProfileIdentification": {"psids": [32.9]}})").securityProfileIdentification.psids,
              std::set<std::uint32_t>{32});
    // Small negatives wrap, but a floating-point number of this size is reported as an error, both
    // for a single member and, below, for a list element.
    EXPECT_NE(errorOf(R"({"receiving": {"validityDistance": 1e300}})").find("number out of range"), std::string::npos);
    EXPECT_NE(errorOf(R"({"securityProfileIdentification": {"psids": [-1e30]}})").find("number out of range"),
              std::string::npos);
}

TEST(ProfileModel, ErrorsNameTheProblem)
{
    // The first four rows give a member the wrong JSON type, the next four put something other
    // than an object where a group or the whole profile belongs, and the last five use unknown
    // enum names. "SHA256" and "Inline" fail only because of their capitals.
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {R"({"sending": {"signData": 1}})", "type must be boolean, but is number"},
        {R"({"sending": {"externalDataSource": 5}})", "type must be string, but is number"},
        {R"({"receiving": {"validityPeriod": "60"}})", "type must be number, but is string"},
        {R"({"securityProfileIdentification": {"psids": 32}})", "type must be array, but is number"},
        {R"({"sending": []})", "cannot use value() with array"},
        {R"({"receiving": {"relevance": 1}})", "cannot use value() with number"},
        {R"({"receiving": {"consistency": "x"}})", "cannot use value() with string"},
        {R"([])", "cannot use value() with array"},
        {R"({"sending": {"externalDataHashAlgorithm": "SHA256"}})", "Invalid externalDataHashAlgorithmType(SHA256)"},
        {R"({"securityManagement": {"signingKeyAlgorithm": "ecdsa-nistp521"}})",
         "Invalid PubkeyAlgorithmType(ecdsa-nistp521)"},
        {R"({"securityManagement": {"supportedGeographicRegions": ["circular", "square"]}})",
         "Invalid GeographicRegionType(square)"},
        {R"({"sending": {"signerTypeSelf": "maybe"}})", "Invalid signerTypeSelfType(maybe)"},
        {R"({"sending": {"p2pcdFlavor": "Inline"}})", "Invalid P2pcdFlavorType(Inline)"},
    };
    // Matches part of the message, so text the library adds around it does not matter. On failure
    // the input and the actual message are printed.
    for (const auto& c : cases)
        EXPECT_NE(errorOf(c.text).find(c.message), std::string::npos) << c.text << " -> " << errorOf(c.text);
}

TEST(ProfileModel, AlgorithmNamesBothWays)
{
    // Round trip over 0 to 7: a value without a row in the name table makes the test fail with an
    // exception.
    for (std::uint32_t v = 0; v < 8; ++v) {
        auto type = static_cast<kovra::PubkeyAlgorithmType>(v);
        EXPECT_EQ(kovra::stringToPubkeyAlgorithmType(kovra::pubkeyAlgorithmTypeToString(type)), type);
    }
    EXPECT_EQ(kovra::pubkeyAlgorithmTypeToString(kovra::PubkeyAlgorithmType::ecencSm2256), "ecenc-sm2256");
    // 8 is the first number past the last enumerator.
    EXPECT_THROW(kovra::pubkeyAlgorithmTypeToString(static_cast<kovra::PubkeyAlgorithmType>(8)),
                 std::invalid_argument);
    // Also guards the size of the name table, since a blank row at its end would make the empty
    // name valid.
    EXPECT_THROW(kovra::stringToPubkeyAlgorithmType(""), kovra::SysException);

    // Stored by name wherever the library writes them.
    EXPECT_EQ(json(kovra::PubkeyAlgorithmType::ecsigSm2256withSm3), "ecsig-sm2256-with-sm3");
    EXPECT_EQ(json("ecies-brainpoolp256r1").get<kovra::PubkeyAlgorithmType>(),
              kovra::PubkeyAlgorithmType::eciesBrainpoolP256r1);
    EXPECT_EQ(json(kovra::EcPointFormatType::variable), "variable");
    EXPECT_EQ(json("compressed").get<kovra::EcPointFormatType>(), kovra::EcPointFormatType::compressed);
    EXPECT_EQ(json(kovra::ExternalDataHashAlgorithmType::sm3), "sm3");
    EXPECT_EQ(json("sha384").get<kovra::ExternalDataHashAlgorithmType>(), kovra::ExternalDataHashAlgorithmType::sha384);
    // A number already fails when the string is fetched, with the library's own type_error. The
    // next line has a string, so it gets as far as the name lookup and fails there with
    // SysException.
    EXPECT_THROW(json(5).get<kovra::PubkeyAlgorithmType>(), json::type_error);
    EXPECT_THROW(json("sha512").get<kovra::ExternalDataHashAlgorithmType>(), kovra::SysException);
}

// GoogleTest constructs a new fixture for each test, so files written by one test do not show up
// in another.
class ProfileFiles : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) { v2x_test::write_file(dir_ + "/" + name, text); }
    // Must be declared before dir_: members are initialised in declaration order, and dir_ takes
    // its value from this one.
    quern_test::TempDir tmp_;
    const std::string dir_ = tmp_.path();
};

TEST_F(ProfileFiles, EveryVisibleFileGivesOneProfile)
{
    // Both comment styles must be accepted, although standard JSON has none.
    write("a_valid.json", R"({
        // line comment
        "securityProfileIdentification": {"name": "BSM", /* block */ "psids": [32]}
    })");
    // The extension does not matter: this text file is read like the others, fails to parse and
    // still yields an entry.
    write("b_note.txt", "just a note");
    write("c_empty_object.json", "{}");
    write("d_open_brace.json", "{");
    write("e_empty.json", "");
    write("f_bad_algorithm.json", R"({"securityManagement": {"signingKeyAlgorithm": "rsa"}})");
    write("g_two_values.json", R"({} {})");
    // Carries a name of its own, so loading it by mistake would change the count and also break
    // the comparison with Profile{}.
    write(".hidden.json", R"({"securityProfileIdentification": {"name": "HIDDEN"}})");
    // Neither the subdirectory nor the file in it may add an entry. ASSERT ends the test here if
    // the setup command fails.
    ASSERT_EQ(std::system(("mkdir '" + dir_ + "/sub' && echo '{}' > '" + dir_ + "/sub/x.json'").c_str()), 0);

    std::vector<Profile> profiles = kovra::loadProfileFiles(dir_);
    // Seven files from a_ to g_: those that cannot be used are replaced by a default profile, not
    // dropped.
    ASSERT_EQ(profiles.size(), 7u);
    // Relies on a_valid.json coming first; the other six are all expected to equal Profile{}, so
    // their order is not checked.
    EXPECT_EQ(profiles[0].securityProfileIdentification.name, "BSM");
    EXPECT_EQ(profiles[0].securityProfileIdentification.psids, std::set<std::uint32_t>{32});
    for (std::size_t i = 1; i < profiles.size(); ++i)
        EXPECT_EQ(profiles[i], Profile{}) << i;
}

TEST_F(ProfileFiles, SwitchedOffChecksAreWarned)
{
    // Valid JSON that turns two checks off; the profile is still loaded, and the log is what
    // reports it.
    write("p.json", R"({"securityProfileIdentification": {"name": "LAX"},
                        "receiving": {"verifyData": false, "relevance": {"certificateExpiry": false}}})");
    quern_test::CapturedLog log;
    auto profiles = kovra::loadProfileFiles(dir_);
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_NE(log.text().find("switches off a verification step: receiving.verifyData is false"), std::string::npos);
    EXPECT_NE(log.text().find("receiving.relevance.certificateExpiry is false"), std::string::npos);
    // The file does not mention usePreprocessing, so no warning may name it.
    EXPECT_EQ(log.text().find("usePreprocessing"), std::string::npos);
}

TEST_F(ProfileFiles, DirectoryErrors)
{
    try {
        kovra::loadProfileFiles(dir_ + "/missing");
        // Reached only if nothing was thrown. The exact text is compared below, so rewording the
        // message in the loader means changing it here too.
        FAIL();
    } catch (const kovra::SysException& e) {
        EXPECT_EQ(std::string(e.what()), "Directory " + dir_ + "/missing is not exist. Check your configuration.");
    }
    // Leaves the directory with just a subdirectory and a hidden file, which counts as having no
    // profiles.
    ASSERT_EQ(std::system(("mkdir '" + dir_ + "/only_dirs' && touch '" + dir_ + "/.hidden'").c_str()), 0);
    try {
        kovra::loadProfileFiles(dir_);
        FAIL();
    } catch (const kovra::SysException& e) {
        EXPECT_EQ(std::string(e.what()), "No profile found in directory " + dir_);
    }
}

TEST_F(ProfileFiles, ReadersNeverThrow)
{
    // These readers return a default profile where from_json would throw. Here the file is absent,
    // and in the next line the value is null.
    EXPECT_EQ(kovra::jsonFileToStruct<Profile>(dir_ + "/missing.json"), Profile{});
    EXPECT_EQ(kovra::jsonToStruct<Profile>(json()), Profile{});
    // 0 is a number and not a boolean, so the conversion fails and the whole profile falls back.
    EXPECT_EQ(kovra::jsonToStruct<Profile>(json::parse(R"({"sending": {"signData": 0}})")), Profile{});
    // The counterpart with a real boolean: the value arrives, so the fallback is not hiding good
    // input.
    EXPECT_EQ(kovra::jsonToStruct<Profile>(json::parse(R"({"sending": {"signData": false}})")).sending.signData, false);
}

}  // namespace
