// Reading and writing of every section of "zel.conf", case by case.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quern/json_util.h"
#include "zel_config/config_json.h"

namespace {

using kovra::config::SecurityServicesConfig;
using nlohmann::json;
namespace cfgns = kovra::config;

// The record read from text, or the error text.
struct Loaded {
    // Engaged only when the text was read to its end. A failed read leaves it empty and puts the
    // exception's message in error, so a case can tell a refusal from a record that merely holds
    // defaults.
    std::optional<SecurityServicesConfig> cfg;
    std::string error;
};

// Parsing and conversion sit in one try block, so broken syntax and a value of the wrong type come
// back the same way, as text in error. The record starts from its built-in values, which is why
// keys missing from the text show defaults in the checks. The unqualified from_json is found
// through the namespace of its argument.
Loaded load(const std::string& text)
{
    Loaded out;
    try {
        SecurityServicesConfig cfg;
        from_json(kovra::stringToJson(text), cfg);
        // Copied out only after from_json has returned. If it throws halfway, the partly filled
        // local record is dropped and the caller sees no record at all.
        out.cfg = cfg;
    } catch (const std::exception& e) {
        // The library's parse and type errors derive from std::exception, so their messages arrive
        // here unchanged. The refusal cases depend on that, as they look for the exact key path
        // and wording.
        out.error = e.what();
    }
    return out;
}

// The JSON form stands in for the record in comparisons. It covers just the fields the writer
// emits: a member kept out of the file, such as the crypto group's testInstance, has to be checked
// by itself.
json written(const SecurityServicesConfig& cfg) { return json(cfg); }

// One row of a table. Whether check is set decides what is expected: with a check the text must
// load, without one it must be refused. A refused row has to give a piece of the message, or a
// refusal for some other reason would pass unnoticed.
struct Case {
    const char* name;
    const char* text;
    // The rows pass lambdas taking auto&. Called through this signature they get a const record,
    // so a check cannot alter what the round trip afterwards writes.
    std::function<void(const SecurityServicesConfig&)> check;  // empty for a refused file
    const char* error = "";                                      // substring of the refusal
};

// Runs a table row by row. A row that should load is read, checked, written, read again and
// compared in its written form; a row that should fail is matched against its message. A failed
// ASSERT here leaves the function and skips the remaining rows, while one inside a check leaves
// just that lambda, and the round trip still runs.
void runCases(const std::vector<Case>& cases)
{
    for (const auto& c : cases) {
        // Adds the row's name to failures raised in this pass of the loop, those inside the check
        // included. Without it a failure would point at a line shared by the whole table.
        SCOPED_TRACE(c.name);
        Loaded l = load(c.text);
        if (c.check) {
            ASSERT_TRUE(l.cfg) << l.error;
            c.check(*l.cfg);
            // What is written reads back to the same record.
            Loaded again = load(written(*l.cfg).dump());
            // Checked before the dereference below: an empty optional there would be undefined
            // behaviour instead of a test failure.
            ASSERT_TRUE(again.cfg) << again.error;
            // Values converted on the first read must be stable on the second. For example -1 in
            // handOffOverlap is held as 4294967295, written as that number, and read back
            // unchanged.
            EXPECT_EQ(written(*again.cfg), written(*l.cfg));
        } else {
            // If such a text were accepted, error would be empty and the next expectation would
            // fail too, so an unexpected success shows up as two failures.
            EXPECT_FALSE(l.cfg);
            EXPECT_NE(l.error.find(c.error), std::string::npos) << l.error;
        }
    }
}

// The reference for what absent keys must yield. Checks copy a group from it, change the one field
// the text sets and compare the whole group, so a new default needs no edit in those rows.
const SecurityServicesConfig kDefaults{};

// Unsigned fields here take a JSON number and convert it: 30.9 loses its fraction and becomes 30,
// -1 wraps to 4294967295, and 1e300 is refused as out of range. Strings and null are refused. The
// inspection type is lenient instead: a number or an unknown name gives countryDb and the file
// still loads.
TEST(ConfigSections, TopLevelAndOptionGroups)
{
    runCases({
        {"empty object", "{}", [](auto& c) { EXPECT_EQ(written(c), written(kDefaults)); }},
        {"comments", "// line\n/* block */ {\"dbPath\": /* here */ \"d\"}",
         [](auto& c) { EXPECT_EQ(c.dbPath, "d"); }},
        {"polygonal region", R"({"countryInspectionType": "polygonalRegion"})",
         [](auto& c) { EXPECT_EQ(c.countryInspectionType, cfgns::CountryInspectionType::polygonalRegion); }},
        {"inspection as number", R"({"countryInspectionType": 1})",
         [](auto& c) { EXPECT_EQ(c.countryInspectionType, cfgns::CountryInspectionType::countryDb); }},
        {"inspection unknown", R"({"countryInspectionType": "gps"})",
         [](auto& c) { EXPECT_EQ(c.countryInspectionType, cfgns::CountryInspectionType::countryDb); }},
        {"leapSec string", R"({"leapSec": "5"})", {}, "[json.exception.type_error.302] (/leapSec) type must be number, but is string"},
        {"leapSec null", R"({"leapSec": null})", {}, "(/leapSec) type must be number, but is null"},
        {"autoHandOff number", R"({"autoHandOff": 1})", {}, "(/autoHandOff) type must be boolean, but is number"},
        {"fraction dropped", R"({"handOffOverlap": 30.9})", [](auto& c) { EXPECT_EQ(c.handOffOverlap, 30u); }},
        {"minus one", R"({"handOffOverlap": -1})", [](auto& c) { EXPECT_EQ(c.handOffOverlap, 4294967295u); }},
        {"huge fraction", R"({"handOffOverlap": 1e300})", {}, "(/handOffOverlap) number out of range"},
        {"one verification option", R"({"verificationOptions": {"parseValidity": false}})",
         [](auto& c) {
             // Starting from the default group and changing one field proves two things at once:
             // the key is read, and its neighbours keep their values when the object names only
             // that key.
             auto expected = kDefaults.verificationOptions;
             expected.parseValidity = false;
             EXPECT_EQ(json(c.verificationOptions), json(expected));
         }},
        {"verificationOptions array", R"({"verificationOptions": []})", {},
         "[json.exception.type_error.306] (/verificationOptions) cannot use value() with array"},
        {"signatureOptions", R"({"signatureOptions": {"locationValidity": true}})",
         [](auto& c) { EXPECT_TRUE(c.signatureOptions.locationValidity); }},
        {"logs object", R"({"logs": {}})", {}, "type must be array, but is object"},
        {"unknown key", R"({"someday": [1, 2], "maxChainLength": 3})",
         [](auto& c) {
             EXPECT_EQ(c.maxChainLength, 3u);
             // An unknown key is no error on reading, but the record has no place for it. Loading
             // a file and saving it again therefore loses the key.
             EXPECT_FALSE(written(c).contains("someday"));
         }},
        {"not an object", "[]", {}, "cannot use value() with array"},
    });
}

// Defaults apply key by key at each depth tested here, not object by object: naming one key inside
// a nested group leaves the rest of that group, and the groups beside it, at their built-in
// values.
TEST(ConfigSections, Crypto)
{
    runCases({
        {"empty", R"({"crypto": {}})", [](auto& c) { EXPECT_EQ(json(c.crypto), json(kDefaults.crypto)); }},
        {"signHSM path only", R"({"crypto": {"signHSM": {"configPath": "hsm"}}})",
         [](auto& c) {
             // The text gives signHSM a path and nothing else, yet activate stays true. Turning
             // the module off takes an explicit false, as the next row does.
             EXPECT_TRUE(c.crypto.signHSM.activate);
             EXPECT_EQ(c.crypto.signHSM.configPath, "hsm");
         }},
        {"software engine", R"({"crypto": {"signHSM": {"activate": false}, "verifyHWAccelerator": {"activate": false}}})",
         [](auto& c) {
             EXPECT_FALSE(c.crypto.signHSM.activate);
             EXPECT_FALSE(c.crypto.verifyHWAccelerator.activate);
             EXPECT_EQ(c.crypto.signHSM.configPath, "etc");
         }},
        {"deep key", R"({"crypto": {"venderSpecific": {"autotalks": {"verifyParams": {"waitUsec": 5}}}}})",
         [](auto& c) {
             auto expected = kDefaults.crypto;
             expected.venderSpecific.autotalks.verifyParams.waitUsec = 5;
             EXPECT_EQ(json(c.crypto), json(expected));
             // The nxp branch lies beside the one the text names. Its value shows that creating
             // part of venderSpecific does not blank the other part.
             EXPECT_EQ(c.crypto.venderSpecific.nxp.dispatcher.ttlInCachePCA, 3600u);
             EXPECT_EQ(c.crypto.venderSpecific.autotalks.verifyParams.waitType, "FOREVER");
         }},
        {"affinity not object", R"({"crypto": {"affinity": true}})", {},
         "(/crypto/affinity) cannot use value() with boolean"},
        {"pkCacheSize string", R"({"crypto": {"pkCacheSize": "1000"}})", {},
         "(/crypto/pkCacheSize) type must be number, but is string"},
        {"enableTraceLog number", R"({"crypto": {"enableTraceLog": 0}})", {}, "type must be boolean, but is number"},
        {"dispatcher not object", R"({"crypto": {"venderSpecific": {"nxp": {"dispatcher": "x"}}}})", {},
         "(/crypto/venderSpecific/nxp/dispatcher) cannot use value() with string"},
        {"own dbPath kept", R"({"dbPath": "top", "crypto": {"dbPath": "mine"}})",
         [](auto& c) {
             // Reading keeps the two dbPath keys apart: the top-level one is not copied over the
             // one in the crypto group, and the written file still shows both as given.
             EXPECT_EQ(c.crypto.dbPath, "mine");
             EXPECT_EQ(written(c)["crypto"]["dbPath"], "mine");
         }},
    });
}

// testInstance belongs to the program that builds the crypto layer, never to the file.
TEST(ConfigSections, CryptoTestInstanceIsNeitherWrittenNorRead)
{
    kovra::CryptoFunctionConfig c;
    // Set to true so that the missing key below cannot be explained by a writer that leaves out
    // values equal to the default.
    c.testInstance = true;
    const json j = c;
    EXPECT_FALSE(j.contains("testInstance"));
    // Pins the number of keys the crypto group writes. Adding a field to the writer makes this
    // fail, which is the moment to decide whether the field belongs in the file.
    EXPECT_EQ(j.size(), 9u);
    kovra::CryptoFunctionConfig back;
    // Set before the read to show that from_json does more than leave the member alone: it comes
    // back false, so a record reused for a second read does not carry the flag over.
    back.testInstance = true;
    from_json(j, back);
    EXPECT_FALSE(back.testInstance);
    EXPECT_EQ(json(back), j);
}

// An http section may be missing, partial or complete, and the TLS check of the server stays on
// unless the text says false. Unlike the counts directly under lcm, timeOut refuses a boolean.
TEST(ConfigSections, Http)
{
    runCases({
        {"absent", "{}",
         [](auto& c) {
             const auto& h = c.lcm.http;
             EXPECT_TRUE(h.tls.verifyServer);  // verified unless turned off
             EXPECT_EQ(h.tls.caCertPath, "root.tls");
             EXPECT_FALSE(h.tls.verifyClient);
             EXPECT_EQ(h.tls.clientCertPath, "");
             EXPECT_EQ(h.tls.clientPrivateKeyPath, "");
             EXPECT_EQ(h.timeOut, 0u);
             EXPECT_FALSE(h.activateCurlLog);
             // Unset paths are written as empty strings rather than left out, so a generated file
             // shows the reader every key checked here.
             EXPECT_EQ(written(c)["lcm"]["http"]["tls"]["clientCertPath"], "");
             EXPECT_EQ(written(c)["lcm"]["http"]["tls"]["verifyServer"], true);
         }},
        {"timeOut", R"({"lcm": {"http": {"timeOut": 30}}})",
         [](auto& c) {
             EXPECT_EQ(c.lcm.http.timeOut, 30u);
             // Naming timeOut alone must not disturb the tls group next to it; above all,
             // verifyServer has to remain true.
             EXPECT_EQ(json(c.lcm.http.tls), json(kDefaults.lcm.http.tls));
         }},
        {"verification off", R"({"lcm": {"http": {"tls": {"verifyServer": false}}}})",
         [](auto& c) {
             EXPECT_FALSE(c.lcm.http.tls.verifyServer);
             EXPECT_EQ(c.lcm.http.tls.caCertPath, "root.tls");
             // The switched-off check is written back as false. Were it dropped as unset, the next
             // load would turn verification on again and change the station's behaviour.
             EXPECT_EQ(written(c)["lcm"]["http"]["tls"]["verifyServer"], false);
         }},
        {"client path number", R"({"lcm": {"http": {"tls": {"clientCertPath": 5}}}})", {},
         "(/lcm/http/tls/clientCertPath) type must be string, but is number"},
        {"http string", R"({"lcm": {"http": "https"}})", {}, "(/lcm/http) cannot use value() with string"},
        {"timeOut boolean", R"({"lcm": {"http": {"timeOut": true}}})", {}, "type must be number, but is boolean"},
    });
}

TEST(ConfigSections, Logs)
{
    runCases({
        {"empty list", R"({"logs": []})",
         [](auto& c) {
             EXPECT_TRUE(c.logs.empty());
             // An empty list must come out as [] and not as null, because the reader accepts
             // nothing but an array under this key.
             EXPECT_EQ(written(c)["logs"], json::array());
         }},
        {"one default", R"({"logs": [{}]})",
         [](auto& c) {
             ASSERT_EQ(c.logs.size(), 1u);
             const auto& l = c.logs[0];
             // An element given as {} takes these values from the element type. They hold for an
             // entry that exists; they do not mean that an output is added to an empty list.
             EXPECT_EQ(l.type, "stdout");
             EXPECT_EQ(l.filename, "logs/zel_security");
             EXPECT_EQ(l.max_size, 1000);
             EXPECT_EQ(l.max_files, 10);
             EXPECT_EQ(l.hour, 10);
             EXPECT_EQ(l.minute, 10);
             EXPECT_EQ(l.pattern, "%^[%H:%M:%S.%e %! %l] %v%$");
             EXPECT_EQ(l.level, "info");
         }},
        {"rotating", R"({"logs": [{"type": "ROTATING_FILE", "max_size": 2048, "level": "debug"}, {"type": "ROTATING_FILE"}]})",
         [](auto& c) {
             ASSERT_EQ(c.logs.size(), 2u);
             EXPECT_EQ(c.logs[0].max_size, 2048);
             EXPECT_EQ(c.logs[0].max_files, 10);
             EXPECT_EQ(c.logs[0].level, "debug");
             // Elements do not inherit from the one before: the first sets 2048, and the second,
             // which gives only its type, has the built-in 1000.
             EXPECT_EQ(c.logs[1].max_size, 1000);
         }},
        {"negative", R"({"logs": [{"max_files": -1}]})", [](auto& c) { EXPECT_EQ(c.logs[0].max_files, -1); }},
        {"hour string", R"({"logs": [{"hour": "10"}]})", {}, "(/logs/0) type must be number, but is string"},
        {"size boolean", R"({"logs": [{"max_size": true}]})", {}, "type must be number, but is boolean"},
        {"size huge", R"({"logs": [{"max_size": 1e12}]})", {}, "(/logs/0/max_size) number out of range"},
        {"size fraction", R"({"logs": [{"max_size": 2048.7}]})", [](auto& c) { EXPECT_EQ(c.logs[0].max_size, 2048); }},
        {"element number", R"({"logs": [{}, 5]})", {}, "(/logs/1) cannot use value() with number"},
    });
}

// Wrong values are treated differently from field to field. The counts certType and weeksToLoad
// accept booleans, whereas autoUpdate refuses a number. An unknown pubkeyFormat falls back to the
// default, whereas an unknown signingKeyAlgorithm refuses the whole file.
TEST(ConfigSections, Lifecycle)
{
    runCases({
        {"empty", R"({"lcm": {}})", [](auto& c) { EXPECT_EQ(json(c.lcm), json(kDefaults.lcm)); }},
        {"defaults", "{}",
         [](auto& c) {
             const auto& l = c.lcm;
             EXPECT_EQ(l.lcmBasePath, "lcm");
             EXPECT_EQ(l.enrollmentConfPath, "eeEnroll.json");
             EXPECT_EQ(l.profileFileName, "lcm.json");
             EXPECT_EQ(l.certType, 1u);
             EXPECT_EQ(l.maxWeeksToDownload, 12u);
             EXPECT_EQ(l.weeksToLoad, 2u);
             EXPECT_TRUE(l.autoUpdate);
             EXPECT_FALSE(l.disableDeltaCrl);
             // One hour is the interval when the key is absent. The rows below show that an object
             // given for this key does not start from these values.
             EXPECT_EQ(l.autoUpdateInterval.intervalType, cfgns::IntervalType::hours);
             EXPECT_EQ(l.autoUpdateInterval.interval, 1u);
             json w = written(c)["lcm"];
             EXPECT_EQ(w["canonicalInfo"]["signingKeyAlgorithm"], "ecdsa-nistp256-with-sha256");
             EXPECT_EQ(w["canonicalInfo"]["pubkeyFormat"], "public-verification-key");
             EXPECT_EQ(w["hostAddressMap"], json::object());
             EXPECT_EQ(w["bootstrapTest"]["keys"]["caterpillar"]["forEcies"], "");
             EXPECT_EQ(w["autoCsrRequest"]["userPw"], "");
             // Counts the keys written directly under lcm, so a key added to or lost from the
             // writer is noticed even if no row names it.
             EXPECT_EQ(w.size(), 17u);
         }},
        {"interval present empty", R"({"lcm": {"autoUpdateInterval": {}}})",
         [](auto& c) {
             // An object that is present replaces the outer default altogether: {} gives 0
             // minutes, not 1 hour. Someone who writes just {"interval": 6} gets 6 minutes, so the
             // unit has to be spelled out to keep hours.
             EXPECT_EQ(c.lcm.autoUpdateInterval.intervalType, cfgns::IntervalType::minutes);
             EXPECT_EQ(c.lcm.autoUpdateInterval.interval, 0u);
         }},
        {"interval count only", R"({"lcm": {"autoUpdateInterval": {"interval": 6}}})",
         [](auto& c) {
             EXPECT_EQ(c.lcm.autoUpdateInterval.intervalType, cfgns::IntervalType::minutes);
             EXPECT_EQ(c.lcm.autoUpdateInterval.interval, 6u);
         }},
        {"counts", R"({"lcm": {"certType": -1, "maxWeeksToDownload": 70000, "weeksToLoad": 2.9}})",
         [](auto& c) {
             EXPECT_EQ(c.lcm.certType, 4294967295u);
             // 70000 is above 65535, so this fails if the field, or a step on the way to it, is
             // narrowed to 16 bits. The line below checks the same for writing.
             EXPECT_EQ(c.lcm.maxWeeksToDownload, 70000u);
             EXPECT_EQ(written(c)["lcm"]["maxWeeksToDownload"], 70000);
             EXPECT_EQ(c.lcm.weeksToLoad, 2u);
         }},
        {"boolean count", R"({"lcm": {"certType": true, "weeksToLoad": false}})",
         [](auto& c) {
             // true counts as 1 and false as 0 in these two fields. The file is accepted, and the
             // number is what gets written back.
             EXPECT_EQ(c.lcm.certType, 1u);
             EXPECT_EQ(c.lcm.weeksToLoad, 0u);
         }},
        {"count string", R"({"lcm": {"certType": "1"}})", {}, "(/lcm/certType) type must be number, but is string"},
        {"autoUpdate number", R"({"lcm": {"autoUpdate": 1}})", {}, "(/lcm/autoUpdate) type must be boolean"},
        {"deltaCrl string", R"({"lcm": {"disableDeltaCrl": "true"}})", {}, "type must be boolean, but is string"},
        {"pubkeyFormat names", R"({"lcm": {"canonicalInfo": {"pubkeyFormat": "RFC-5480"}}})",
         [](auto& c) { EXPECT_EQ(c.lcm.canonicalInfo.pubkeyFormat, cfgns::PubkeyFormat::publicVerificationKey); }},
        {"pubkeyFormat number", R"({"lcm": {"canonicalInfo": {"pubkeyFormat": 1}}})",
         [](auto& c) { EXPECT_EQ(c.lcm.canonicalInfo.pubkeyFormat, cfgns::PubkeyFormat::publicVerificationKey); }},
        {"pubkeyFormat rfc", R"({"lcm": {"canonicalInfo": {"pubkeyFormat": "rfc-5480", "signingKeyAlgorithm": "ecsig-sm2256-with-sm3"}}})",
         [](auto& c) {
             // The name is matched with its case: "rfc-5480" selects this value, while "RFC-5480"
             // in an earlier row silently gives the default format.
             EXPECT_EQ(c.lcm.canonicalInfo.pubkeyFormat, cfgns::PubkeyFormat::rfc5480);
             EXPECT_EQ(c.lcm.canonicalInfo.signingKeyAlgorithm, kovra::PubkeyAlgorithmType::ecsigSm2256withSm3);
             EXPECT_EQ(written(c)["lcm"]["canonicalInfo"]["signingKeyAlgorithm"], "ecsig-sm2256-with-sm3");
         }},
        {"unknown algorithm", R"({"lcm": {"canonicalInfo": {"signingKeyAlgorithm": "ecdsa-nistp521"}}})", {},
         "Invalid PubkeyAlgorithmType(ecdsa-nistp521)"},
        {"host map", R"({"lcm": {"hostAddressMap": {"z": "1", "a": "2"}}})",
         [](auto& c) {
             EXPECT_EQ(c.lcm.hostAddressMap.size(), 2u);
             std::string text = kovra::jsonToStr(written(c)["lcm"]["hostAddressMap"]);
             // The text lists z before a, and the output has them in key order. Sorted output
             // keeps a saved file the same whatever order the entries were typed in.
             EXPECT_LT(text.find("\"a\""), text.find("\"z\""));
         }},
        {"host map number", R"({"lcm": {"hostAddressMap": {"a": 1}}})", {},
         "(/lcm/hostAddressMap/a) type must be string, but is number"},
        {"unknown keys", R"({"lcm": {"x": 1, "bootstrapTest": {"y": 2}, "canonicalInfo": {"z": 3}}})",
         [](auto& c) {
             // Unknown keys are dropped inside nested groups just as at the top level, here at
             // three different places in one text.
             json w = written(c)["lcm"];
             EXPECT_FALSE(w.contains("x"));
             EXPECT_FALSE(w["bootstrapTest"].contains("y"));
             EXPECT_FALSE(w["canonicalInfo"].contains("z"));
         }},
        {"canonical activate only", R"({"lcm": {"canonicalInfo": {"activate": true}}})",
         [](auto& c) {
             EXPECT_TRUE(c.lcm.canonicalInfo.activate);
             // Turning the group on does not touch its other switches: importCanonicalKey is true
             // because that is its own default, not because activate was set.
             EXPECT_TRUE(c.lcm.canonicalInfo.importCanonicalKey);
             EXPECT_EQ(c.lcm.canonicalInfo.secretKey, "");
         }},
        {"bootstrap keys", R"({"lcm": {"bootstrapTest": {"keys": {"caterpillar": {"forSign": "0a0b"}}, "path": {"ctl": "c"}}}})",
         [](auto& c) {
             EXPECT_EQ(c.lcm.bootstrapTest.keys.caterpillar.forSign, "0a0b");
             // Only the caterpillar key was given. The expansion key stays empty and does not
             // borrow the value of its sibling.
             EXPECT_EQ(c.lcm.bootstrapTest.keys.expansion.forSign, "");
             EXPECT_EQ(c.lcm.bootstrapTest.path.ctl, "c");
         }},
        {"lcm not object", R"({"lcm": 3})", {}, "(/lcm) cannot use value() with number"},
    });
}

// The bundle type is matched by exact name: "New4layer" and the number 3 both fall back to
// defaultLayout without refusing the file, so a misspelling shows only in the layout that results.
// The switch and the list elements are strict and refuse a wrong type.
TEST(ConfigSections, CertBundle)
{
    using cfgns::BundleType;
    runCases({
        {"empty", R"({"lcm": {"certBundle": {}}})",
         [](auto& c) {
             const auto& b = c.lcm.certBundle;
             EXPECT_FALSE(b.enableBundle);
             EXPECT_EQ(b.bundleType, BundleType::defaultLayout);
             EXPECT_EQ(b.bundlePath, "bundle");
             EXPECT_TRUE(b.extraTrcls.empty()) << "no test trust list is trusted by default";
             EXPECT_EQ(written(c)["lcm"]["certBundle"]["extraTrcls"], json::array());
         }},
        {"no extra", R"({"lcm": {"certBundle": {"extraTrcls": []}}})",
         [](auto& c) {
             EXPECT_TRUE(c.lcm.certBundle.extraTrcls.empty());
             EXPECT_EQ(written(c)["lcm"]["certBundle"]["extraTrcls"], json::array());
         }},
        {"directory only", R"({"lcm": {"certBundle": {"extraTrcls": [{"tdclDirPath": "t"}, {}]}}})",
         [](auto& c) {
             const auto& list = c.lcm.certBundle.extraTrcls;
             ASSERT_EQ(list.size(), 2u);
             EXPECT_EQ(list[0].tdclDirPath, "t");
             // The list itself is empty by default, but an element that exists and omits a path
             // gets the path built into the element type. Adding {} to the list therefore names
             // real default paths, not an empty entry.
             EXPECT_EQ(list[0].trclaFilePath, "lcm/bundle/n4l_2022/trcl/default/TRCLA_SM2_Test_Cert.oer");
         }},
        {"type case", R"({"lcm": {"certBundle": {"bundleType": "New4layer"}}})",
         [](auto& c) { EXPECT_EQ(c.lcm.certBundle.bundleType, BundleType::defaultLayout); }},
        {"type number", R"({"lcm": {"certBundle": {"bundleType": 3}}})",
         [](auto& c) { EXPECT_EQ(c.lcm.certBundle.bundleType, BundleType::defaultLayout); }},
        {"type name", R"({"lcm": {"certBundle": {"bundleType": "new4Layer", "enableBundle": true}}})",
         [](auto& c) {
             EXPECT_EQ(c.lcm.certBundle.bundleType, BundleType::new4Layer);
             EXPECT_EQ(written(c)["lcm"]["certBundle"]["bundleType"], "new4Layer");
         }},
        {"enable number", R"({"lcm": {"certBundle": {"enableBundle": 1}}})", {},
         "(/lcm/certBundle/enableBundle) type must be boolean"},
        {"element not object", R"({"lcm": {"certBundle": {"extraTrcls": ["a"]}}})", {},
         "(/lcm/certBundle/extraTrcls/0) cannot use value() with string"},
    });
}

TEST(ConfigSections, UpdatePolicies)
{
    using cfgns::IntervalType;
    using cfgns::PolicyType;
    // Returns a copy, since the lambda's return type is deduced by value. The result can be kept
    // in a local without regard to the list it came from.
    auto lookup = [](const SecurityServicesConfig& c, PolicyType t) {
        return cfgns::findUpdatePolicy(c.lcm.updatePolicies, t);
    };
    // The values a policy has when nothing sets them: active, 0 minutes between requests, and 2
    // retries 10 seconds apart. policyType is left out on purpose, because the same test serves an
    // entry that gives only its type and a lookup that found none.
    auto isDefaultAnswer = [](const cfgns::UpdatePolicy& p) {
        return p.activate && p.requestInterval.intervalType == IntervalType::minutes && p.requestInterval.interval == 0 &&
               p.retryInfo.intervalType == IntervalType::seconds && p.retryInfo.interval == 10 &&
               p.retryInfo.retryCount == 2;
    };
    runCases({
        {"built-in list", "{}",
         [&](auto& c) {
             // Leaving the key out gives the four built-in policies. A list in the file replaces
             // them as a whole and is not merged, as the rows with none and with one entry show.
             ASSERT_EQ(c.lcm.updatePolicies.size(), 4u);
             EXPECT_EQ(lookup(c, PolicyType::requestCertGen).requestInterval.intervalType, IntervalType::hours);
             EXPECT_EQ(lookup(c, PolicyType::retrieveCerts).requestInterval.intervalType, IntervalType::fromScms);
             EXPECT_EQ(written(c)["lcm"]["updatePolicies"][2]["requestInterval"]["intervalType"], "fromScms");
         }},
        {"empty list", R"({"lcm": {"updatePolicies": []}})",
         [&](auto& c) {
             EXPECT_TRUE(c.lcm.updatePolicies.empty());
             // A type that is not listed still gets an answer, and that answer is active. Removing
             // a policy from the file is thus not the same as switching it off, which takes an
             // entry with activate set to false.
             EXPECT_TRUE(isDefaultAnswer(lookup(c, PolicyType::retrieveCrl)));
         }},
        {"one entry", R"({"lcm": {"updatePolicies": [{"policyType": "retrieveCrl"}]}})",
         [&](auto& c) {
             ASSERT_EQ(c.lcm.updatePolicies.size(), 1u);
             auto p = lookup(c, PolicyType::retrieveCrl);
             EXPECT_EQ(p.policyType, PolicyType::retrieveCrl);
             EXPECT_TRUE(isDefaultAnswer(p));
             // A caller can tell a listed policy from the fallback answer by the type alone: the
             // fallback carries kNoPolicy instead of the type asked for.
             EXPECT_EQ(lookup(c, PolicyType::retrieveConfig).policyType, cfgns::kNoPolicy);
         }},
        {"first of a type counts",
         R"({"lcm": {"updatePolicies": [{"policyType": "retrieveCrl", "requestInterval": {"interval": 1}},
                                       {"policyType": "retrieveCrl", "requestInterval": {"interval": 2}}]}})",
         [&](auto& c) { EXPECT_EQ(lookup(c, PolicyType::retrieveCrl).requestInterval.interval, 1u); }},
        {"no type", R"({"lcm": {"updatePolicies": [{}]}})",
         [&](auto& c) {
             EXPECT_EQ(c.lcm.updatePolicies[0].policyType, cfgns::kNoPolicy);
             // kNoPolicy has no spelling of its own in the file and is written as retrieveConfig.
             // An unrecognised name such as "RetrieveCrl" is read as retrieveConfig as well.
             EXPECT_EQ(written(c)["lcm"]["updatePolicies"][0]["policyType"], "retrieveConfig");
         }},
        {"type case", R"({"lcm": {"updatePolicies": [{"policyType": "RetrieveCrl"}]}})",
         [&](auto& c) { EXPECT_EQ(c.lcm.updatePolicies[0].policyType, PolicyType::retrieveConfig); }},
        {"partial groups", R"({"lcm": {"updatePolicies": [{"requestInterval": {"interval": 30}, "retryInfo": {"retryCount": 5}}]}})",
         [&](auto& c) {
             const auto& p = c.lcm.updatePolicies[0];
             // Each of the two groups fills its own gaps, and their units differ: a missing unit
             // means minutes for requestInterval but seconds for retryInfo. A bare 30 is therefore
             // 30 minutes in the first.
             EXPECT_EQ(p.requestInterval.intervalType, IntervalType::minutes);
             EXPECT_EQ(p.requestInterval.interval, 30u);
             EXPECT_EQ(p.retryInfo.intervalType, IntervalType::seconds);
             EXPECT_EQ(p.retryInfo.interval, 10u);
             EXPECT_EQ(p.retryInfo.retryCount, 5u);
         }},
        {"interval type number", R"({"lcm": {"updatePolicies": [{"requestInterval": {"intervalType": 2}}]}})",
         [&](auto& c) { EXPECT_EQ(c.lcm.updatePolicies[0].requestInterval.intervalType, IntervalType::seconds); }},
        {"counts take booleans and -1", R"({"lcm": {"updatePolicies": [{"retryInfo": {"interval": true, "retryCount": -1}}]}})",
         [&](auto& c) {
             EXPECT_EQ(c.lcm.updatePolicies[0].retryInfo.interval, 1u);
             // Accepted, not refused: -1 wraps to the largest 32-bit count, so in practice it asks
             // for a very long run of retries.
             EXPECT_EQ(c.lcm.updatePolicies[0].retryInfo.retryCount, 4294967295u);
         }},
        {"activate number", R"({"lcm": {"updatePolicies": [{"activate": 0}]}})", {},
         "(/lcm/updatePolicies/0/activate) type must be boolean, but is number"},
        {"not a list", R"({"lcm": {"updatePolicies": {}}})", {}, "type must be array, but is object"},
        {"entry not object", R"({"lcm": {"updatePolicies": [1]}})", {}, "cannot use value() with number"},
        {"retry string", R"({"lcm": {"updatePolicies": [{"retryInfo": {"interval": "10"}}]}})", {},
         "(/lcm/updatePolicies/0/retryInfo/interval) type must be number"},
    });
}

// The selection number counts from 1, and 0 stands for the whole list. With 3 out of five entries,
// the one at index 2 stays active and the others are switched off.
TEST(ConfigSections, BootstrapSelection)
{
    SecurityServicesConfig c;
    auto& list = c.lcm.updatePolicies;
    // Passing an element of the same vector is allowed: push_back has to cope with its argument
    // living in the storage it may reallocate. The copy makes a fifth entry beyond the built-in
    // four.
    list.push_back(list[0]);
    // An entry without a usable type checks that the selection goes by position, not by policy
    // type.
    list.back().policyType = cfgns::kNoPolicy;
    cfgns::selectUpdatePolicies(list, 3);
    std::vector<bool> active;
    for (const auto& p : list)
        active.push_back(p.activate);
    // The inner parentheses are needed: without them the preprocessor would split the braced list
    // at its commas and hand the macro too many arguments.
    EXPECT_EQ(active, (std::vector<bool>{false, false, true, false, false}));
    // Runs on the list the previous call left mostly inactive, so it also shows that 0 switches
    // entries back on rather than leaving them as they were.
    cfgns::selectUpdatePolicies(list, 0);
    for (const auto& p : list)
        EXPECT_TRUE(p.activate);
}

TEST(ConfigSections, IntervalDelays)
{
    using cfgns::IntervalType;
    // An hour past noon leaves 11 hours to the next UTC midnight, the 39600 seconds expected for
    // one calendar day. At midnight exactly, a calendar day and a plain day of 86400 seconds could
    // not be told apart.
    const std::int64_t now = 1765713600 + 3600;  // 2025-12-14 13:00 UTC
    // Hides the file-level Case inside this test. Requests and retries have separate columns
    // because they part ways for the last types: a calendar day, a time from the SCMS and an
    // unknown type give no retry delay, while an unknown type counts as seconds for a request.
    struct Case {
        IntervalType type;
        std::uint32_t n;
        std::uint64_t request;
        std::uint64_t retry;
    } cases[] = {
        {IntervalType::seconds, 7, 7, 7},
        {IntervalType::minutes, 2, 120, 120},
        {IntervalType::hours, 3, 10800, 10800},
        {IntervalType::days, 1, 86400, 86400},
        {IntervalType::calendarDays, 1, 11 * 3600, 0},  // until the next midnight
        {IntervalType::calendarDays, 0, 0, 0},          // today's midnight has passed
        {IntervalType::fromScms, 1000, 900, 0},         // now is 100 on the 32-bit scale
        {IntervalType::fromScms, 50, 0, 0},
        {static_cast<IntervalType>(42), 5, 5, 0},
    };
    for (const auto& c : cases) {
        // For fromScms the count is a point in time, and the delay is its distance from the third
        // argument: 1000 - 100 = 900. For 50, already past, the result must be 0; a plain unsigned
        // subtraction would wrap to an enormous wait.
        EXPECT_EQ(cfgns::requestDelaySeconds({c.type, c.n}, now, 100), c.request) << static_cast<int>(c.type);
        EXPECT_EQ(cfgns::retryDelaySeconds({c.type, c.n, 1}), c.retry) << static_cast<int>(c.type);
    }
}

// The same key-by-key defaults, checked two levels further down, with the error path naming the
// full route to the offending group.
TEST(ConfigSections, RegionalConfig)
{
    runCases({
        {"empty", R"({"lcm": {"regionalConfig": {}}})",
         [](auto& c) {
             const auto& r = c.lcm.regionalConfig;
             EXPECT_EQ(r.targetLcm, "default");
             EXPECT_TRUE(r.wrapRawDataBeforeEncrypt);
             EXPECT_EQ(r.new4Layer.bundlePath, "lcm/2021_10");
             EXPECT_EQ(json(r), json(kDefaults.lcm.regionalConfig));
         }},
        {"bundle on", R"({"lcm": {"regionalConfig": {"new4Layer": {"enableBundle": true}}}})",
         [](auto& c) {
             EXPECT_TRUE(c.lcm.regionalConfig.new4Layer.enableBundle);
             // Switching the bundle on keeps its default folder, so a file needs one key to enable
             // it.
             EXPECT_EQ(c.lcm.regionalConfig.new4Layer.bundlePath, "lcm/2021_10");
         }},
        {"scms entries", R"({"lcm": {"regionalConfig": {"scmsInfo": {"nonStandard": {}, "crlDownload": "c"}}}})",
         [](auto& c) {
             EXPECT_EQ(c.lcm.regionalConfig.scmsInfo.crlDownload, "c");
             // An empty nonStandard object is accepted and leaves its entries as unset strings; a
             // string in its place is refused.
             EXPECT_EQ(c.lcm.regionalConfig.scmsInfo.nonStandard.bootstrapDownload, "");
         }},
        {"nonStandard string", R"({"lcm": {"regionalConfig": {"scmsInfo": {"nonStandard": "x"}}}})", {},
         "(/lcm/regionalConfig/scmsInfo/nonStandard) cannot use value() with string"},
        {"wrap number", R"({"lcm": {"regionalConfig": {"wrapRawDataBeforeEncrypt": 0}}})", {},
         "type must be boolean, but is number"},
        {"written in full", "{}",
         [](auto& c) {
             json r = written(c)["lcm"]["regionalConfig"];
             EXPECT_EQ(r["trclInfo"].size(), 4u);
             // nonStandard counts as one of the nine, since the size covers direct keys and not
             // those nested below.
             EXPECT_EQ(r["scmsInfo"].size(), 9u);
             EXPECT_EQ(r["scmsInfo"]["nonStandard"]["bootstrapDownload"], "");
             EXPECT_EQ(r["new4Layer"]["bundlePath"], "lcm/2021_10");
         }},
    });
}

// The values differ from each other so that a failure names the field that leaked. userId stands
// beside a password but is not one, and must stay readable, or the redaction would hide what a log
// reader needs.
TEST(ConfigSections, RedactionHidesSecretsOnly)
{
    SecurityServicesConfig c;
    c.lcm.canonicalInfo.secretKey = "00112233";
    c.lcm.bootstrapTest.keys.caterpillar.forSign = "aabbcc";
    c.lcm.bootstrapTest.keys.expansion.forEcies = "ddeeff";
    c.lcm.autoCsrRequest.userPw = "hunter2";
    c.lcm.autoCsrRequest.userId = "operator";
    std::string text = kovra::jsonToStr(cfgns::redactedJson(c));
    // Searches the entire text and not just the fields the values were put in, so a secret
    // repeated under another key would be found too.
    for (const char* secret : {"00112233", "aabbcc", "ddeeff", "hunter2"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_NE(text.find("operator"), std::string::npos);
    json j = cfgns::redactedJson(c);
    EXPECT_EQ(j["lcm"]["canonicalInfo"]["secretKey"], "<redacted>");
    EXPECT_EQ(j["lcm"]["bootstrapTest"]["keys"]["caterpillar"]["forEcies"], "");  // unset stays visible as unset
    // Left empty here, the identifier comes through unchanged, without the placeholder used for
    // secrets that are set.
    EXPECT_EQ(j["lcm"]["canonicalInfo"]["canonicalId"], "");
}

}  // namespace
