#pragma once
// The security library's configuration ("zel.conf"): plain value records named after their JSON
// keys, with the built-in defaults as member initialisers.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cryptofunction/crypto_function_config.h"
#include "network/http_options.h"
#include "profile/profile_types.h"
#include "quern/log_config.h"

namespace kovra::config {

// A bool that scheduler workers read while another thread may write it; copies copy the value.
class SharedFlag {
public:
    SharedFlag(bool value = false) : m_value(value) {}  // NOLINT(google-explicit-constructor)
    SharedFlag(const SharedFlag& other) : m_value(other.get()) {}
    SharedFlag& operator=(const SharedFlag& other)
    {
        m_value.store(other.get());
        return *this;
    }
    SharedFlag& operator=(bool value)
    {
        m_value.store(value);
        return *this;
    }
    operator bool() const { return get(); }  // NOLINT(google-explicit-constructor)
    bool get() const { return m_value.load(); }

private:
    std::atomic<bool> m_value;
};

enum class CountryInspectionType : std::uint32_t { countryDb = 0, polygonalRegion = 1 };

// Held as 32-bit values: a record may hold a number outside the table (9999: no policy).
enum class IntervalType : std::uint32_t { seconds = 0, minutes = 1, hours = 2, days = 3, calendarDays = 4, fromScms = 5 };
enum class PolicyType : std::uint32_t { retrieveConfig = 0, requestCertGen = 1, retrieveCerts = 2, retrieveCrl = 3 };
inline constexpr PolicyType kNoPolicy = static_cast<PolicyType>(9999);
enum class BundleType : std::uint32_t { defaultLayout = 0, ghs = 1, tta = 2, new4Layer = 3 };
enum class PubkeyFormat : std::uint32_t { publicVerificationKey = 0, rfc5480 = 1 };

struct RequestInterval {
    IntervalType intervalType = IntervalType::minutes;
    std::uint32_t interval = 0;
};

struct RetryInfo {
    IntervalType intervalType = IntervalType::seconds;
    std::uint32_t interval = 10;
    std::uint32_t retryCount = 2;
};

struct UpdatePolicy {
    PolicyType policyType = kNoPolicy;
    SharedFlag activate = true;
    RequestInterval requestInterval;
    RetryInfo retryInfo;
};

struct ScmsInfo {
    struct NonStandard {
        std::string bootstrapDownload;
    };
    std::string ecApplication;
    std::string ecUpdate;
    std::string pcApplication;
    std::string pcDownload;
    std::string acApplication;
    std::string acDownload;
    std::string crlDownload;
    std::string ctlDownload;
    NonStandard nonStandard;
};

struct LcmRegionalConfig {
    struct TrclInfo {
        bool enableExternalTrcl = false;
        std::string trclaDownload;
        std::string trclDownload;
        bool useBundleTdcl = false;
    };
    struct New4Layer {
        bool enableBundle = false;
        std::string bundlePath = "lcm/2021_10";
    };
    std::string targetLcm = "default";
    bool wrapRawDataBeforeEncrypt = true;
    TrclInfo trclInfo;
    ScmsInfo scmsInfo;
    New4Layer new4Layer;
};

struct LcmConfig {
    struct CertBundle {
        struct TrclInfo {
            std::string trclaFilePath = "lcm/bundle/n4l_2022/trcl/default/TRCLA_SM2_Test_Cert.oer";
            std::string trclFilePath = "lcm/bundle/n4l_2022/trcl/default/TRCL_Test.oer";
            std::string tdclDirPath = "lcm/bundle/n4l_2022/tdcl";
        };
        bool enableBundle = false;
        BundleType bundleType = BundleType::defaultLayout;
        std::string bundlePath = "bundle";
        // Further trust lists to trust: none unless configured (the element paths name test lists).
        std::vector<TrclInfo> extraTrcls;
    };
    struct BootstrapTest {
        struct Path {
            std::string base;
            std::string ctl;
            std::string certDir;
        };
        struct Keys {
            struct Caterpillar {
                std::string forSign;  // private seed keys, hexadecimal
                std::string forEcies;
            };
            struct Expansion {
                std::string forSign;
                std::string forEcies;
            };
            Caterpillar caterpillar;
            Expansion expansion;
        };
        bool loadBundle = false;
        Path path;
        bool loadBundleKey = false;
        Keys keys;
    };
    struct CanonicalInfo {
        bool activate = false;
        bool importCanonicalKey = true;
        std::string canonicalId;
        std::string secretKey;  // private key, hexadecimal
        PubkeyAlgorithmType signingKeyAlgorithm = PubkeyAlgorithmType::ecdsaNistP256withSha256;
        PubkeyFormat pubkeyFormat = PubkeyFormat::publicVerificationKey;
    };
    struct AutoCsrRequest {
        bool autoCsrRequestOn = false;
        std::string userId;
        std::string userPw;
    };

    LcmConfig();

    // A relative path of the file taken under configDir (a record made in code leaves it as it is):
    // what decides trust never depends on the process's working directory.
    std::string fromConfigDir(const std::string& path) const;
    // The lifecycle folder ("lcmBasePath" from configDir): the TLS trust file, the proxy client's
    // settings and the bootstrap folder lie there.
    std::string lcmFolder() const;

    // Not in the file: the absolute directory of the configuration file the record was loaded from
    // (or written to when it was missing), fixed when it is loaded; empty for a record made in code.
    std::string configDir;
    std::string lcmBasePath = "lcm";
    std::string enrollmentConfPath = "eeEnroll.json";
    std::string profileFileName = "lcm.json";
    std::uint32_t certType = 1;
    std::uint32_t maxWeeksToDownload = 12;
    std::uint32_t weeksToLoad = 2;
    bool autoUpdate = true;
    bool disableDeltaCrl = false;
    RequestInterval autoUpdateInterval{IntervalType::hours, 1};
    CertBundle certBundle;
    BootstrapTest bootstrapTest;
    network::HttpOptions http;
    CanonicalInfo canonicalInfo;
    AutoCsrRequest autoCsrRequest;
    std::vector<UpdatePolicy> updatePolicies;
    std::map<std::string, std::string> hostAddressMap;
    LcmRegionalConfig regionalConfig;
};

// Delay before the next run for a request interval: nowUnix is the current UTC time in seconds since
// 1970 (for "calendarDays"), nowTime32 the library's 32-bit time (for "fromScms"); a passed moment
// gives 0, a type outside the table counts as seconds.
std::uint64_t requestDelaySeconds(const RequestInterval& interval, std::int64_t nowUnix, std::uint32_t nowTime32);
// Delay before a retry: "calendarDays", "fromScms" and types outside the table give 0.
std::uint64_t retryDelaySeconds(const RetryInfo& retry);

// The first entry of the type, or a default-constructed entry when the list has none.
UpdatePolicy findUpdatePolicy(const std::vector<UpdatePolicy>& policies, PolicyType type);
// Bootstrap selection: 0 activates every entry, b > 0 only the entries of type b - 1.
void selectUpdatePolicies(std::vector<UpdatePolicy>& policies, std::uint8_t selection);

struct SecurityServicesConfig {
    struct SignatureOptions {
        bool locationValidity = false;
    };
    struct VerificationOptions {
        std::uint32_t asnBufferMaxSize = 0;
        std::uint32_t parserMemoryQueueSize = 100;
        std::uint32_t parserMemoryQueueMaxSize = 200;
        bool parseValidity = true;
        bool chainConsistency = true;
        bool dataConsistency = true;
        bool dataRelevance = true;
        bool dataSignature = true;
        bool supportUncanonicalizedHash = false;
    };

    // The key database folder, the profile folder and the country table where they are used: a
    // relative path is taken from the configuration file's folder (lcm.configDir), never from the
    // working directory; an empty path stays empty. The record keeps the file's text.
    std::string keyDbFolder() const;
    std::string profileFolder() const;
    std::string countryTable() const;
    // The folder of the HSM's access settings (crypto.signHSM.configPath), taken the same way; an
    // empty path is the configuration file's folder itself.
    std::string hsmAccessFolder() const;
    // The log outputs, with a relative file name taken from the configuration file's folder as
    // well (an empty name included: its files are named by their suffixes alone).
    std::vector<LogConfig> logOutputs() const;

    std::string countryDb = "etc/countryDb/country16.bin";
    CountryInspectionType countryInspectionType = CountryInspectionType::countryDb;
    std::string dbPath = "data";
    std::string profileDir = "etc/profile";
    std::uint32_t leapSec = 0;
    bool autoHandOff = false;
    std::uint32_t handOffOverlap = 60;  // minutes
    std::uint32_t maxChainLength = 8;
    SignatureOptions signatureOptions;
    VerificationOptions verificationOptions;
    CryptoFunctionConfig crypto;
    LcmConfig lcm;
    std::vector<LogConfig> logs;
};

}  // namespace kovra::config
