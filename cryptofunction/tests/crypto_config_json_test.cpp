// The "crypto" object of the configuration file.
#include "cryptofunction/crypto_function_config_json.h"
#include "engine_test_support.h"

namespace kovra::test {
namespace {

// Checks how a CryptoFunctionConfig is read from and written to JSON through nlohmann's implicit
// conversions. The tests compare configurations by their written form, which covers all emitted
// keys at once; testInstance is not emitted and is checked on its own. They cover empty and
// partial objects, a full round trip and a value of the wrong type.
nlohmann::json written(const CryptoFunctionConfig& c)
{
    nlohmann::json j = c;
    return j;
}

TEST(CryptoConfigJson, EmptyObjectGivesDefaults)
{
    CryptoFunctionConfig c;
    c.dbPath = "changed";
    const CryptoFunctionConfig defaults;
    CryptoFunctionConfig fresh;
    nlohmann::json::object().get_to(fresh);
    EXPECT_EQ(written(fresh), written(defaults));
    // Reading does not reset the target: a key missing from the object leaves the value already
    // there, so "changed" survives.
    nlohmann::json::object().get_to(c);
    EXPECT_EQ(c.dbPath, "changed");
    c = fresh;
    EXPECT_TRUE(c.signHSM.activate);
    EXPECT_TRUE(c.verifyHWAccelerator.activate);
    EXPECT_TRUE(c.enableTraceLog);
    EXPECT_EQ(c.dbPath, "data");
    EXPECT_EQ(c.pkCacheSize, 1000u);
    EXPECT_EQ(c.pkCacheTtl, 60u);
    EXPECT_EQ(c.venderSpecific.nxp.dispatcher.ttlInCachePCA, 3600u);
}

TEST(CryptoConfigJson, MissingKeysKeepTheirDefaults)
{
    CryptoFunctionConfig c;
    nlohmann::json::parse(R"({"signHSM": {"activate": false}, "venderSpecific": {"autotalks":
        {"verifyParams": {"waitUsec": 5}}}, "swThreads": 4})")
        .get_to(c);
    EXPECT_FALSE(c.signHSM.activate);
    EXPECT_EQ(c.signHSM.configPath, "etc");
    EXPECT_EQ(c.swThreads, 4u);
    EXPECT_EQ(c.venderSpecific.autotalks.verifyParams.waitUsec, 5u);
    EXPECT_EQ(c.venderSpecific.autotalks.verifyParams.waitType, "FOREVER");
    EXPECT_EQ(c.venderSpecific.autotalks.verifyParams.aggregateSize, 8u);
}

TEST(CryptoConfigJson, WriterEmitsEveryKeyButTestInstanceAndReadsBack)
{
    CryptoFunctionConfig c;
    c.testInstance = true;
    c.affinity.cpu_index = 3;
    const nlohmann::json j = c;
    EXPECT_FALSE(j.contains("testInstance"));
    EXPECT_EQ(j.at("venderSpecific").at("nxp").at("dispatcher").at("ttlInCachePCA"), 3600);
    EXPECT_EQ(j.at("venderSpecific").at("autotalks").at("verifyParams").at("waitType"), "FOREVER");
    EXPECT_EQ(j.at("venderSpecific").at("autotalks").at("secton").at("remoteInterface"), "eth1");
    // Counts top-level keys only, so a new one in the writer must be added here too.
    EXPECT_EQ(j.size(), 9u);
    CryptoFunctionConfig back;
    // Unlike the absent keys above, testInstance does not keep its value: reading clears it, and
    // true becomes false.
    back.testInstance = true;
    j.get_to(back);
    EXPECT_FALSE(back.testInstance);
    EXPECT_EQ(written(back), j);
}

TEST(CryptoConfigJson, WrongTypeIsAnError)
{
    CryptoFunctionConfig c;
    // A string where a number belongs throws instead of leaving the default in place.
    EXPECT_THROW(nlohmann::json::parse(R"({"swThreads": "four"})").get_to(c), nlohmann::json::exception);
}

}  // namespace
}  // namespace kovra::test
