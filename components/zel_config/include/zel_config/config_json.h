#pragma once
// JSON form of the configuration. Readers start from the built-in defaults, take each present key
// and raise the JSON library's type errors for a present key of the wrong type; the message names
// the key's place, like the library's diagnostics mode ("(/lcm/certType) type must be ...").
// Writers emit every key; the JSON object type keeps keys sorted.

#include <nlohmann/json.hpp>

#include "zel_config/config.h"

namespace kovra::config {

void from_json(const nlohmann::json& j, SecurityServicesConfig& cfg);
void to_json(nlohmann::json& j, const SecurityServicesConfig& cfg);
void to_json(nlohmann::json& j, const SecurityServicesConfig::VerificationOptions& options);

void from_json(const nlohmann::json& j, LcmConfig& lcm);
void to_json(nlohmann::json& j, const LcmConfig& lcm);
void to_json(nlohmann::json& j, const LcmConfig::BootstrapTest& test);
void to_json(nlohmann::json& j, const LcmConfig::CanonicalInfo& info);
void to_json(nlohmann::json& j, const LcmConfig::CertBundle& bundle);

void from_json(const nlohmann::json& j, LcmRegionalConfig& regional);
void to_json(nlohmann::json& j, const LcmRegionalConfig& regional);
void from_json(const nlohmann::json& j, ScmsInfo& info);
void to_json(nlohmann::json& j, const ScmsInfo& info);

// Name tables: reading never fails (an unknown value gives the first name's value), writing gives
// the first name for a value outside the table.
void from_json(const nlohmann::json& j, CountryInspectionType& type);
void to_json(nlohmann::json& j, const CountryInspectionType& type);
void from_json(const nlohmann::json& j, IntervalType& type);
void to_json(nlohmann::json& j, const IntervalType& type);
void from_json(const nlohmann::json& j, PolicyType& type);
void to_json(nlohmann::json& j, const PolicyType& type);
void from_json(const nlohmann::json& j, BundleType& type);
void to_json(nlohmann::json& j, const BundleType& type);
void from_json(const nlohmann::json& j, PubkeyFormat& format);
void to_json(nlohmann::json& j, const PubkeyFormat& format);

// The configuration as JSON with private keys, seed keys and passwords replaced, for logs.
nlohmann::json redactedJson(const SecurityServicesConfig& cfg);

}  // namespace kovra::config

namespace kovra {
void from_json(const nlohmann::json& j, CryptoFunctionConfig& crypto);
void to_json(nlohmann::json& j, const CryptoFunctionConfig& crypto);
void to_json(nlohmann::json& j, const CryptoFunctionConfig::VenderSpecific::NXP::Dispatcher& dispatcher);
}  // namespace kovra

namespace kovra::network {
void from_json(const nlohmann::json& j, TlsOptions& tls);
void to_json(nlohmann::json& j, const TlsOptions& tls);
void from_json(const nlohmann::json& j, HttpOptions& http);
void to_json(nlohmann::json& j, const HttpOptions& http);
}  // namespace kovra::network
