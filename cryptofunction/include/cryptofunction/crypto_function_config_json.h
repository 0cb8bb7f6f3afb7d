/*
 * Converts the configuration records to and from JSON through pairs of to_json and from_json,
 * which nlohmann::json finds by argument-dependent lookup because they share the records'
 * namespace. Reading runs from the outer record inwards: each from_json calls take for its keys,
 * and take calls get_to, which for a nested record enters that record's own from_json. Writing
 * nests in the same way. Inner pairs stand before the outer ones that use them, so they are
 * declared by the time the library looks for them.
 */
#pragma once
// JSON form of CryptoFunctionConfig (the "crypto" object of the configuration file). Reading starts
// from the record's current values, so a missing key keeps its default; writing emits every key.
// testInstance is never read or written.

#include <nlohmann/json.hpp>

#include "cryptofunction/crypto_function_config.h"

namespace kovra {

namespace crypto_config_json {
// Overwrites field only when j is an object that has the key. With {"affinity": {"enable": true}},
// enable becomes true and cpu_index keeps its current value, because get_to fills the existing
// record in place instead of building a new one. A present key whose value has an unsuitable type,
// such as a string for a number, makes get_to throw, and fields read earlier keep their new
// values.
template <typename T>
void take(const nlohmann::json& j, const char* key, T& field)
{
    // A nested section that is null, a number or an array is passed over without an error, leaving
    // that whole section as it was.
    if (j.is_object()) {
        const auto it = j.find(key);
        if (it != j.end())
            it->get_to(field);
    }
}
}  // namespace crypto_config_json

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::SignHSM& v)
{
    j = {{"activate", v.activate}, {"configPath", v.configPath}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::SignHSM& v)
{
    crypto_config_json::take(j, "activate", v.activate);
    crypto_config_json::take(j, "configPath", v.configPath);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::VerifyHWAccelerator& v)
{
    // Both pairs of braces matter: the outer list holds one name and value pair and so becomes an
    // object. With a single pair the result would be the array ["activate", true].
    j = {{"activate", v.activate}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::VerifyHWAccelerator& v)
{
    crypto_config_json::take(j, "activate", v.activate);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::Affinity& v)
{
    j = {{"enable", v.enable}, {"cpu_index", v.cpu_index}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::Affinity& v)
{
    crypto_config_json::take(j, "enable", v.enable);
    crypto_config_json::take(j, "cpu_index", v.cpu_index);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::VenderSpecific::NXP::Dispatcher& v)
{
    // The order of this list does not show in the output, since nlohmann::json keeps object keys
    // sorted by name.
    j = {{"serverPath", v.serverPath},
         {"threadA_algoType", v.threadA_algoType},
         {"threadB_algoType", v.threadB_algoType},
         {"threadA_maxCoreTime", v.threadA_maxCoreTime},
         {"threadB_maxCoreTime", v.threadB_maxCoreTime},
         {"ttlInCachePCAR", v.ttlInCachePCAR},
         {"ttlInCachePCA", v.ttlInCachePCA},
         {"cacheSizePCAR", v.cacheSizePCAR},
         {"cacheSizePCA", v.cacheSizePCA}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::VenderSpecific::NXP::Dispatcher& v)
{
    // These names must match the ones in to_json letter for letter; a name that differs would be
    // written but never read back.
    crypto_config_json::take(j, "serverPath", v.serverPath);
    crypto_config_json::take(j, "threadA_algoType", v.threadA_algoType);
    crypto_config_json::take(j, "threadB_algoType", v.threadB_algoType);
    crypto_config_json::take(j, "threadA_maxCoreTime", v.threadA_maxCoreTime);
    crypto_config_json::take(j, "threadB_maxCoreTime", v.threadB_maxCoreTime);
    crypto_config_json::take(j, "ttlInCachePCAR", v.ttlInCachePCAR);
    crypto_config_json::take(j, "ttlInCachePCA", v.ttlInCachePCA);
    crypto_config_json::take(j, "cacheSizePCAR", v.cacheSizePCAR);
    crypto_config_json::take(j, "cacheSizePCA", v.cacheSizePCA);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::VenderSpecific::NXP& v)
{
    // The dispatcher value goes through the to_json of Dispatcher above and becomes a nested
    // object.
    j = {{"standalone", v.standalone}, {"dispatcher", v.dispatcher}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::VenderSpecific::NXP& v)
{
    crypto_config_json::take(j, "standalone", v.standalone);
    crypto_config_json::take(j, "dispatcher", v.dispatcher);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::VenderSpecific::Autotalks::Secton& v)
{
    j = {{"activate", v.activate}, {"remoteInterface", v.remoteInterface}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::VenderSpecific::Autotalks::Secton& v)
{
    crypto_config_json::take(j, "activate", v.activate);
    crypto_config_json::take(j, "remoteInterface", v.remoteInterface);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::VenderSpecific::Autotalks::VerifyParams& v)
{
    j = {{"aggregateSize", v.aggregateSize},
         {"waitInterval", v.waitInterval},
         {"waitType", v.waitType},
         {"waitUsec", v.waitUsec},
         {"verifySignature", v.verifySignature}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::VenderSpecific::Autotalks::VerifyParams& v)
{
    crypto_config_json::take(j, "aggregateSize", v.aggregateSize);
    crypto_config_json::take(j, "waitInterval", v.waitInterval);
    crypto_config_json::take(j, "waitType", v.waitType);
    crypto_config_json::take(j, "waitUsec", v.waitUsec);
    crypto_config_json::take(j, "verifySignature", v.verifySignature);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::VenderSpecific::Autotalks& v)
{
    j = {{"standalone", v.standalone}, {"secton", v.secton}, {"verifyParams", v.verifyParams}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::VenderSpecific::Autotalks& v)
{
    crypto_config_json::take(j, "standalone", v.standalone);
    crypto_config_json::take(j, "secton", v.secton);
    crypto_config_json::take(j, "verifyParams", v.verifyParams);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig::VenderSpecific& v)
{
    j = {{"nxp", v.nxp}, {"autotalks", v.autotalks}};
}
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig::VenderSpecific& v)
{
    // Both vendor sections are read whenever present, whatever their activate and standalone flags
    // say.
    crypto_config_json::take(j, "nxp", v.nxp);
    crypto_config_json::take(j, "autotalks", v.autotalks);
}

inline void to_json(nlohmann::json& j, const CryptoFunctionConfig& v)
{
    j = {{"signHSM", v.signHSM},
         {"verifyHWAccelerator", v.verifyHWAccelerator},
         {"enableTraceLog", v.enableTraceLog},
         {"affinity", v.affinity},
         {"swThreads", v.swThreads},
         {"dbPath", v.dbPath},
         {"pkCacheSize", v.pkCacheSize},
         {"pkCacheTtl", v.pkCacheTtl},
         {"venderSpecific", v.venderSpecific}};
}
// Keys with no take line here are ignored without an error, so a misspelt name in the file leaves
// the setting at its current value.
inline void from_json(const nlohmann::json& j, CryptoFunctionConfig& v)
{
    crypto_config_json::take(j, "signHSM", v.signHSM);
    crypto_config_json::take(j, "verifyHWAccelerator", v.verifyHWAccelerator);
    crypto_config_json::take(j, "enableTraceLog", v.enableTraceLog);
    crypto_config_json::take(j, "affinity", v.affinity);
    crypto_config_json::take(j, "swThreads", v.swThreads);
    crypto_config_json::take(j, "dbPath", v.dbPath);
    crypto_config_json::take(j, "pkCacheSize", v.pkCacheSize);
    crypto_config_json::take(j, "pkCacheTtl", v.pkCacheTtl);
    crypto_config_json::take(j, "venderSpecific", v.venderSpecific);
    // Reading also clears the flag, even if the record had it set, so a caller that wants a test
    // instance must set it after this call. If a take above throws, this line is not reached and
    // the flag stays as it was.
    v.testInstance = false;
}

}  // namespace kovra
