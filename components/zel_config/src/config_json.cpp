/*
 * Converts the security service's configuration records from and to JSON with nlohmann::json. A
 * from_json overload for a record fills a default-constructed one through a private read function
 * and moves it into the caller's object only after the whole read has succeeded. The read
 * functions descend through the take helpers, handing down the JSON path so that a type error can
 * name the place. An absent key leaves the default, while an enum name that is not in its table
 * becomes the table's first entry. The to_json overloads write the key names that the readers look
 * up, and redactedJson() masks secrets in that output.
 */
#include "zel_config/config_json.h"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace kovra::config {

namespace {

using nlohmann::json;
using Path = std::string;

// Throws the library's own exception type, so callers handle these errors like those raised inside
// nlohmann::json. A wrong type at /lcm/autoUpdate gives "(/lcm/autoUpdate) type must be boolean,
// but is string" after the library's prefix. Being noreturn, it lets low32() end without a return
// statement.
[[noreturn]] void typeError(int id, const Path& path, const std::string& message)
{
    // An empty path means the document root, where a "()" prefix would say nothing. The nullptr is
    // the library's optional JSON context, which is not used because the path is already in the
    // message.
    throw json::type_error::create(id, path.empty() ? message : "(" + path + ") " + message, nullptr);
}

// The key is appended without escaping, as the path only ends up in error text. From the empty
// root, "lcm" gives "/lcm"; an array index is passed as its decimal text, as in "/logs/0".
Path child(const Path& path, std::string_view key) { return path + "/" + std::string(key); }

// Uses error id 306 and the wording of the library's value(), unlike the other type checks here,
// which use 302. The argument is handed back so that a call can be chained, as in asObject(*v,
// at).items().
const json& asObject(const json& j, const Path& path)
{
    if (!j.is_object())
        typeError(306, path, std::string("cannot use value() with ") + j.type_name());
    return j;
}

// Checks for an object on each lookup, so a reader that starts with a take helper is covered even
// without a check of its own. The pointer refers into the caller's JSON and is null only for an
// absent key. A key set to null counts as present, so "dbPath": null is a type error and does not
// select the default.
const json* find(const json& object, const Path& path, const char* key)
{
    asObject(object, path);
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// No conversion from other types takes place: 5 is refused, not read as "5". The overloads of
// convert() are picked by the type of the target member.
void convert(const json& v, const Path& path, std::string& out)
{
    if (!v.is_string())
        typeError(302, path, std::string("type must be string, but is ") + v.type_name());
    out = v.get_ref<const std::string&>();
}

// Accepts only true and false; 0 and 1 are refused. The opposite direction, a boolean for a
// number, is allowed only through takeCount().
void convert(const json& v, const Path& path, bool& out)
{
    if (!v.is_boolean())
        typeError(302, path, std::string("type must be boolean, but is ") + v.type_name());
    out = v.get<bool>();
}

// Integral conversion to 32 bits: an integer keeps its low bits (-1 gives 4294967295), a fraction is
// dropped toward zero.
std::uint32_t low32(const json& v, const Path& path, bool acceptBoolean)
{
    // Values above 32 bits wrap and raise no error: 4294967297 becomes 1.
    if (v.is_number_unsigned())
        return static_cast<std::uint32_t>(v.get<std::uint64_t>());
    // Widening to 64 unsigned bits first makes the wrap of negative values well defined.
    if (v.is_number_integer())
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Converting a double that does not fit the target integer is undefined in C++, so NaN,
        // infinities and values near the int64 limit (about 9.22e18) are stopped before the cast.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
            typeError(302, path, "number out of range");
        // Goes through the signed type because a negative double cannot be cast directly to an
        // unsigned one. So 3.9 gives 3, and -1.5 becomes -1 and then 4294967295.
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
    }
    if (acceptBoolean && v.is_boolean())
        return v.get<bool>() ? 1u : 0u;
    typeError(302, path, std::string("type must be number, but is ") + v.type_name());
}

// Numbers outside the lifecycle counts come this way, where true and false are type errors.
void convert(const json& v, const Path& path, std::uint32_t& out) { out = low32(v, path, false); }

// Reads the key into member when present; a missing key keeps the member's current (default) value.
template <typename T>
void take(const json& object, const Path& path, const char* key, T& member)
{
    // Compiles only for members that are exactly std::string, bool or std::uint32_t, since
    // convert() takes its target by reference. A member of another type needs its own overload,
    // declared above this template, or a local variable as in readUpdatePolicy().
    if (const json* v = find(object, path, key))
        convert(*v, child(path, key), member);
}

// Numbers of the lifecycle section also take JSON booleans (true 1, false 0).
void takeCount(const json& object, const Path& path, const char* key, std::uint32_t& member)
{
    if (const json* v = find(object, path, key))
        member = low32(*v, child(path, key), true);
}

// Reads an enum through its from_json overload, which does not reject unknown names. A present but
// unknown name therefore overwrites the member with the first table entry; the earlier default
// survives only when the key is absent.
template <typename E>
void takeName(const json& object, const Path& path, const char* key, E& member)
{
    if (const json* v = find(object, path, key))
        from_json(*v, member);
}

// Reads a present nested object with reader, starting from a default-constructed record.
template <typename T, typename Reader>
void takeObject(const json& object, const Path& path, const char* key, T& member, Reader reader)
{
    if (const json* v = find(object, path, key)) {
        // g++ 12 falsely takes a string of the value-initialised record as uninitialised when it is destroyed
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        // Keys missing inside the nested object get the defaults of the type T, not the values
        // that the enclosing record had set for this member.
        T value{};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        // The extended path goes to the reader as well, so an error three levels down still shows
        // the whole route, such as /lcm/http/tls/caCertPath.
        const Path at = child(path, key);
        asObject(*v, at);
        reader(*v, at, value);
        // Reached only if the reader did not throw, so member is either replaced as a whole or
        // left as it was.
        member = std::move(value);
    }
}

// Must run before size() or an index is used on the value: size() also answers for objects and
// scalars, so a wrong type would not show up there.
const json& asArray(const json& v, const Path& path)
{
    if (!v.is_array())
        typeError(302, path, std::string("type must be array, but is ") + v.type_name());
    return v;
}

// Compares the whole JSON value with each name, so a number, null or object matches nothing and
// gets the first entry, just like a misspelt string. The comparison is exact, including case. The
// table must have at least one entry.
template <typename E, std::size_t N>
E byName(const json& j, const std::array<std::pair<const char*, E>, N>& table)
{
    for (const auto& [name, value] : table) {
        if (j == name)
            return value;
    }
    return table[0].second;
}

// Counterpart of byName() over the same table. An enum value without an entry is written as the
// first name, so a new enumerator needs a table row to survive writing and reading back.
template <typename E, std::size_t N>
json toName(E value, const std::array<std::pair<const char*, E>, N>& table)
{
    for (const auto& [name, v] : table) {
        if (v == value)
            return name;
    }
    return table[0].first;
}

// In this and the following tables the first row is the fallback for reading and writing, so
// reordering rows changes behaviour. The array size must equal the number of rows: a larger one
// would leave a trailing pair with a null name, which byName() would then compare against.
constexpr std::array<std::pair<const char*, CountryInspectionType>, 2> kCountryInspection{{
    {"countryDb", CountryInspectionType::countryDb},
    {"polygonalRegion", CountryInspectionType::polygonalRegion},
}};
// An unknown unit is read as "seconds", the first row, whatever default the record had.
constexpr std::array<std::pair<const char*, IntervalType>, 6> kIntervalTypes{{
    {"seconds", IntervalType::seconds},
    {"minutes", IntervalType::minutes},
    {"hours", IntervalType::hours},
    {"days", IntervalType::days},
    {"calendarDays", IntervalType::calendarDays},
    {"fromScms", IntervalType::fromScms},
}};
// The fallback row here is retrieveConfig, so a policy with a misspelt type is kept in the list as
// a retrieveConfig policy.
constexpr std::array<std::pair<const char*, PolicyType>, 4> kPolicyTypes{{
    {"retrieveConfig", PolicyType::retrieveConfig},
    {"requestCertGen", PolicyType::requestCertGen},
    {"retrieveCerts", PolicyType::retrieveCerts},
    {"retrieveCrl", PolicyType::retrieveCrl},
}};
// The JSON name "default" maps to defaultLayout because default is a C++ keyword and cannot name
// an enumerator.
constexpr std::array<std::pair<const char*, BundleType>, 4> kBundleTypes{{
    {"default", BundleType::defaultLayout},
    {"ghs", BundleType::ghs},
    {"tta", BundleType::tta},
    {"new4Layer", BundleType::new4Layer},
}};
constexpr std::array<std::pair<const char*, PubkeyFormat>, 2> kPubkeyFormats{{
    {"public-verification-key", PubkeyFormat::publicVerificationKey},
    {"rfc-5480", PubkeyFormat::rfc5480},
}};

// ---- crypto ----

void readCrypto(const json& j, const Path& path, CryptoFunctionConfig& c)
{
    // Keys that are not looked up here are ignored without an error. The names and nesting must
    // stay in step with to_json for CryptoFunctionConfig: a field added on one side only is lost
    // when a written configuration is read back.
    takeObject(j, path, "signHSM", c.signHSM, [](const json& o, const Path& p, CryptoFunctionConfig::SignHSM& s) {
        take(o, p, "activate", s.activate);
        take(o, p, "configPath", s.configPath);
    });
    takeObject(j, path, "verifyHWAccelerator", c.verifyHWAccelerator,
               [](const json& o, const Path& p, CryptoFunctionConfig::VerifyHWAccelerator& v) {
                   take(o, p, "activate", v.activate);
               });
    take(j, path, "enableTraceLog", c.enableTraceLog);
    takeObject(j, path, "affinity", c.affinity, [](const json& o, const Path& p, CryptoFunctionConfig::Affinity& a) {
        take(o, p, "enable", a.enable);
        take(o, p, "cpu_index", a.cpu_index);
    });
    take(j, path, "swThreads", c.swThreads);
    take(j, path, "dbPath", c.dbPath);
    take(j, path, "pkCacheSize", c.pkCacheSize);
    take(j, path, "pkCacheTtl", c.pkCacheTtl);
    using VS = CryptoFunctionConfig::VenderSpecific;
    // The numbered parameters (o, o2, o3 with p, p2, p3) mark the nesting depth. Pairing an object
    // with the path of another level would still compile but would report errors at the wrong
    // place.
    takeObject(j, path, "venderSpecific", c.venderSpecific, [](const json& o, const Path& p, VS& vs) {
        takeObject(o, p, "nxp", vs.nxp, [](const json& o2, const Path& p2, VS::NXP& nxp) {
            take(o2, p2, "standalone", nxp.standalone);
            takeObject(o2, p2, "dispatcher", nxp.dispatcher,
                       [](const json& o3, const Path& p3, VS::NXP::Dispatcher& d) {
                           take(o3, p3, "serverPath", d.serverPath);
                           take(o3, p3, "threadA_algoType", d.threadA_algoType);
                           take(o3, p3, "threadB_algoType", d.threadB_algoType);
                           take(o3, p3, "threadA_maxCoreTime", d.threadA_maxCoreTime);
                           take(o3, p3, "threadB_maxCoreTime", d.threadB_maxCoreTime);
                           take(o3, p3, "ttlInCachePCAR", d.ttlInCachePCAR);
                           take(o3, p3, "ttlInCachePCA", d.ttlInCachePCA);
                           take(o3, p3, "cacheSizePCAR", d.cacheSizePCAR);
                           take(o3, p3, "cacheSizePCA", d.cacheSizePCA);
                       });
        });
        takeObject(o, p, "autotalks", vs.autotalks, [](const json& o2, const Path& p2, VS::Autotalks& at) {
            take(o2, p2, "standalone", at.standalone);
            takeObject(o2, p2, "secton", at.secton, [](const json& o3, const Path& p3, VS::Autotalks::Secton& s) {
                take(o3, p3, "activate", s.activate);
                take(o3, p3, "remoteInterface", s.remoteInterface);
            });
            takeObject(o2, p2, "verifyParams", at.verifyParams,
                       [](const json& o3, const Path& p3, VS::Autotalks::VerifyParams& v) {
                           take(o3, p3, "aggregateSize", v.aggregateSize);
                           take(o3, p3, "waitInterval", v.waitInterval);
                           take(o3, p3, "waitType", v.waitType);
                           take(o3, p3, "waitUsec", v.waitUsec);
                           take(o3, p3, "verifySignature", v.verifySignature);
                       });
        });
    });
}

// ---- http ----

void readTls(const json& j, const Path& path, network::TlsOptions& tls)
{
    // Serves both as the reader that readHttp() passes to takeObject() and as the body of
    // from_json for TlsOptions, so both routes accept the same keys.
    take(j, path, "verifyServer", tls.verifyServer);
    take(j, path, "caCertPath", tls.caCertPath);
    take(j, path, "verifyClient", tls.verifyClient);
    take(j, path, "clientCertPath", tls.clientCertPath);
    take(j, path, "clientPrivateKeyPath", tls.clientPrivateKeyPath);
}

// Has the signature that takeObject() expects of a reader, (json, path, record), and is used that
// way by readLcm(). Without a "tls" object, http.tls keeps its defaults.
void readHttp(const json& j, const Path& path, network::HttpOptions& http)
{
    takeObject(j, path, "tls", http.tls, readTls);
    take(j, path, "timeOut", http.timeOut);
    take(j, path, "activateCurlLog", http.activateCurlLog);
}

// ---- logs ----

// The element's own reader, with the element's place added to its type errors.
void readLog(const json& j, const Path& path, LogConfig& log)
{
    // Fractions the 32-bit fields cannot hold are refused before any conversion.
    if (j.is_object()) {
        // Looks at the element's direct members, whatever their names, and only at floating-point
        // ones; integers pass on to the element's reader.
        for (const auto& [key, value] : j.items()) {
            // The limits admit what truncates into a signed 32-bit integer: 2147483647.9 passes as
            // it would become 2147483647, while 2147483648.0 is refused. Written as a negated
            // range, the test also refuses NaN, for which both comparisons are false.
            if (value.is_number_float() && !(value.get<double>() > -2147483649.0 && value.get<double>() < 2147483648.0))
                typeError(302, child(path, key), "number out of range");
        }
    }
    // Only type errors are rewritten with a path; other exceptions leave unchanged.
    try {
        from_json(j, log);
    } catch (const json::type_error& e) {
        const std::string what = e.what();
        // The library's message starts with "[json.exception.type_error.302] ", and typeError()
        // adds that prefix again. Cutting after the first "] " keeps it from appearing twice:
        // "type must be string" in the first element becomes "(/logs/0) type must be string"
        // behind one prefix. The original id is kept.
        const auto start = what.find("] ");
        typeError(e.id, path, start == std::string::npos ? what : what.substr(start + 2));
    }
}

// ---- lifecycle ----

void readRequestInterval(const json& j, const Path& path, RequestInterval& interval)
{
    // Shared by autoUpdateInterval and the requestInterval of an update policy. The two keys are
    // independent: giving only "interval" leaves the record's default unit in force.
    takeName(j, path, "intervalType", interval.intervalType);
    takeCount(j, path, "interval", interval.interval);
}

// Called directly for array elements, not through takeObject(), so it has to check for an object
// itself.
void readUpdatePolicy(const json& j, const Path& path, UpdatePolicy& policy)
{
    asObject(j, path);
    takeName(j, path, "policyType", policy.policyType);
    if (const json* v = find(j, path, "activate")) {
        // policy.activate is not a plain bool (to_json reads it with get()), so take() cannot bind
        // to it and the value passes through a local. The initial true never reaches the policy,
        // because convert() either overwrites it or throws.
        bool activate = true;
        convert(*v, child(path, "activate"), activate);
        policy.activate = activate;
    }
    takeObject(j, path, "requestInterval", policy.requestInterval, readRequestInterval);
    takeObject(j, path, "retryInfo", policy.retryInfo, [](const json& o, const Path& p, RetryInfo& r) {
        takeName(o, p, "intervalType", r.intervalType);
        takeCount(o, p, "interval", r.interval);
        takeCount(o, p, "retryCount", r.retryCount);
    });
}

void readCertBundle(const json& j, const Path& path, LcmConfig::CertBundle& bundle)
{
    take(j, path, "enableBundle", bundle.enableBundle);
    takeName(j, path, "bundleType", bundle.bundleType);
    take(j, path, "bundlePath", bundle.bundlePath);
    // A present list replaces the default one and is not appended to it; an empty array therefore
    // clears it. It is built aside so that a bad element leaves the bundle's list untouched.
    if (const json* v = find(j, path, "extraTrcls")) {
        const Path at = child(path, "extraTrcls");
        std::vector<LcmConfig::CertBundle::TrclInfo> list;
        // The array check sits in the loop condition and so runs before the first element is
        // accessed, even when the value turns out to be the wrong type.
        for (std::size_t i = 0; i < asArray(*v, at).size(); ++i) {
            // The index becomes part of the path, so a wrong type in the second entry is reported
            // under /lcm/certBundle/extraTrcls/1.
            const Path el = child(at, std::to_string(i));
            LcmConfig::CertBundle::TrclInfo info;
            // Elements do not pass through takeObject(), hence the explicit check. An empty object
            // is accepted and adds an entry with default values.
            asObject((*v)[i], el);
            take((*v)[i], el, "trclaFilePath", info.trclaFilePath);
            take((*v)[i], el, "trclFilePath", info.trclFilePath);
            take((*v)[i], el, "tdclDirPath", info.tdclDirPath);
            list.push_back(std::move(info));
        }
        bundle.extraTrcls = std::move(list);
    }
}

// Takes whatever subset of the keys is present. Reached through readRegional() for a full
// configuration and through from_json when ScmsInfo is converted alone.
void readScmsInfo(const json& j, const Path& path, ScmsInfo& info)
{
    take(j, path, "ecApplication", info.ecApplication);
    take(j, path, "ecUpdate", info.ecUpdate);
    take(j, path, "pcApplication", info.pcApplication);
    take(j, path, "pcDownload", info.pcDownload);
    take(j, path, "acApplication", info.acApplication);
    take(j, path, "acDownload", info.acDownload);
    take(j, path, "crlDownload", info.crlDownload);
    take(j, path, "ctlDownload", info.ctlDownload);
    takeObject(j, path, "nonStandard", info.nonStandard, [](const json& o, const Path& p, ScmsInfo::NonStandard& n) {
        take(o, p, "bootstrapDownload", n.bootstrapDownload);
    });
}

void readRegional(const json& j, const Path& path, LcmRegionalConfig& r)
{
    take(j, path, "targetLcm", r.targetLcm);
    take(j, path, "wrapRawDataBeforeEncrypt", r.wrapRawDataBeforeEncrypt);
    takeObject(j, path, "trclInfo", r.trclInfo, [](const json& o, const Path& p, LcmRegionalConfig::TrclInfo& t) {
        take(o, p, "enableExternalTrcl", t.enableExternalTrcl);
        take(o, p, "trclaDownload", t.trclaDownload);
        take(o, p, "trclDownload", t.trclDownload);
        take(o, p, "useBundleTdcl", t.useBundleTdcl);
    });
    // A named reader is used here, not a lambda, because from_json for ScmsInfo runs the same
    // function.
    takeObject(j, path, "scmsInfo", r.scmsInfo, readScmsInfo);
    takeObject(j, path, "new4Layer", r.new4Layer, [](const json& o, const Path& p, LcmRegionalConfig::New4Layer& n) {
        take(o, p, "enableBundle", n.enableBundle);
        take(o, p, "bundlePath", n.bundlePath);
    });
}

// Expects a freshly constructed record, since absent keys keep whatever lcm already holds; both
// callers pass one.
void readLcm(const json& j, const Path& path, LcmConfig& lcm)
{
    asObject(j, path);
    take(j, path, "lcmBasePath", lcm.lcmBasePath);
    take(j, path, "enrollmentConfPath", lcm.enrollmentConfPath);
    take(j, path, "profileFileName", lcm.profileFileName);
    // These three counts use takeCount(), so "certType": true is read as 1 and false as 0. With
    // take() a file written that way would be rejected.
    takeCount(j, path, "certType", lcm.certType);
    takeCount(j, path, "maxWeeksToDownload", lcm.maxWeeksToDownload);
    takeCount(j, path, "weeksToLoad", lcm.weeksToLoad);
    take(j, path, "autoUpdate", lcm.autoUpdate);
    take(j, path, "disableDeltaCrl", lcm.disableDeltaCrl);
    // Present, it starts from a default interval ("minutes", 0), not from the section's "hours", 1.
    takeObject(j, path, "autoUpdateInterval", lcm.autoUpdateInterval, readRequestInterval);
    takeObject(j, path, "certBundle", lcm.certBundle, readCertBundle);
    using BT = LcmConfig::BootstrapTest;
    takeObject(j, path, "bootstrapTest", lcm.bootstrapTest, [](const json& o, const Path& p, BT& t) {
        take(o, p, "loadBundle", t.loadBundle);
        // BT::Path is the record for the "path" object, while the plain Path of p2 is the string
        // alias used for error locations.
        takeObject(o, p, "path", t.path, [](const json& o2, const Path& p2, BT::Path& bp) {
            take(o2, p2, "base", bp.base);
            take(o2, p2, "ctl", bp.ctl);
            take(o2, p2, "certDir", bp.certDir);
        });
        take(o, p, "loadBundleKey", t.loadBundleKey);
        // The key name "keys" matters beyond this reader: isSecretKey() matches it, which masks
        // both nested key groups in redactedJson().
        takeObject(o, p, "keys", t.keys, [](const json& o2, const Path& p2, BT::Keys& k) {
            takeObject(o2, p2, "caterpillar", k.caterpillar, [](const json& o3, const Path& p3, BT::Keys::Caterpillar& c) {
                take(o3, p3, "forSign", c.forSign);
                take(o3, p3, "forEcies", c.forEcies);
            });
            takeObject(o2, p2, "expansion", k.expansion, [](const json& o3, const Path& p3, BT::Keys::Expansion& e) {
                take(o3, p3, "forSign", e.forSign);
                take(o3, p3, "forEcies", e.forEcies);
            });
        });
    });
    takeObject(j, path, "http", lcm.http, readHttp);
    takeObject(j, path, "canonicalInfo", lcm.canonicalInfo,
               [](const json& o, const Path& p, LcmConfig::CanonicalInfo& c) {
                   take(o, p, "activate", c.activate);
                   take(o, p, "importCanonicalKey", c.importCanonicalKey);
                   take(o, p, "canonicalId", c.canonicalId);
                   take(o, p, "secretKey", c.secretKey);
                   // JSON holds the algorithm as text while the record stores the converted type,
                   // so the string goes through a local. Without the key, the conversion is
                   // skipped and the record's default algorithm stays.
                   std::string algorithm;
                   if (const json* v = find(o, p, "signingKeyAlgorithm")) {
                       convert(*v, child(p, "signingKeyAlgorithm"), algorithm);
                       c.signingKeyAlgorithm = stringToPubkeyAlgorithmType(algorithm);
                   }
                   takeName(o, p, "pubkeyFormat", c.pubkeyFormat);
               });
    takeObject(j, path, "autoCsrRequest", lcm.autoCsrRequest,
               [](const json& o, const Path& p, LcmConfig::AutoCsrRequest& a) {
                   take(o, p, "autoCsrRequestOn", a.autoCsrRequestOn);
                   take(o, p, "userId", a.userId);
                   take(o, p, "userPw", a.userPw);
               });
    // As with extraTrcls, a present array replaces the whole list. Elements keep their order, and
    // two policies of the same type are both kept.
    if (const json* v = find(j, path, "updatePolicies")) {
        const Path at = child(path, "updatePolicies");
        std::vector<UpdatePolicy> list;
        for (std::size_t i = 0; i < asArray(*v, at).size(); ++i) {
            UpdatePolicy policy;
            readUpdatePolicy((*v)[i], child(at, std::to_string(i)), policy);
            list.push_back(policy);
        }
        lcm.updatePolicies = std::move(list);
    }
    // The member names are data here, host names chosen by the configuration, so the object is
    // walked in full and no fixed keys are looked up. A present object replaces the default map.
    if (const json* v = find(j, path, "hostAddressMap")) {
        const Path at = child(path, "hostAddressMap");
        std::map<std::string, std::string> map;
        // The object check must come before items(), which also accepts arrays and would then
        // yield "0", "1" and so on as host names.
        for (const auto& [name, value] : asObject(*v, at).items())
            convert(value, child(at, name), map[name]);
        lcm.hostAddressMap = std::move(map);
    }
    takeObject(j, path, "regionalConfig", lcm.regionalConfig, readRegional);
}

void readConfig(const json& j, SecurityServicesConfig& cfg)
{
    // The empty root makes top-level paths start with a single slash, as in "/dbPath", and leaves
    // the message without a prefix if the document itself is not an object.
    const Path root;
    asObject(j, root);
    take(j, root, "countryDb", cfg.countryDb);
    takeName(j, root, "countryInspectionType", cfg.countryInspectionType);
    take(j, root, "dbPath", cfg.dbPath);
    take(j, root, "profileDir", cfg.profileDir);
    take(j, root, "leapSec", cfg.leapSec);
    take(j, root, "autoHandOff", cfg.autoHandOff);
    take(j, root, "handOffOverlap", cfg.handOffOverlap);
    take(j, root, "maxChainLength", cfg.maxChainLength);
    takeObject(j, root, "signatureOptions", cfg.signatureOptions,
               [](const json& o, const Path& p, SecurityServicesConfig::SignatureOptions& s) {
                   take(o, p, "locationValidity", s.locationValidity);
               });
    takeObject(j, root, "verificationOptions", cfg.verificationOptions,
               [](const json& o, const Path& p, SecurityServicesConfig::VerificationOptions& v) {
                   take(o, p, "asnBufferMaxSize", v.asnBufferMaxSize);
                   take(o, p, "parserMemoryQueueSize", v.parserMemoryQueueSize);
                   take(o, p, "parserMemoryQueueMaxSize", v.parserMemoryQueueMaxSize);
                   take(o, p, "parseValidity", v.parseValidity);
                   take(o, p, "chainConsistency", v.chainConsistency);
                   take(o, p, "dataConsistency", v.dataConsistency);
                   take(o, p, "dataRelevance", v.dataRelevance);
                   take(o, p, "dataSignature", v.dataSignature);
                   take(o, p, "supportUncanonicalizedHash", v.supportUncanonicalizedHash);
               });
    takeObject(j, root, "crypto", cfg.crypto, readCrypto);
    takeObject(j, root, "lcm", cfg.lcm, readLcm);
    if (const json* v = find(j, root, "logs")) {
        const Path at = child(root, "logs");
        std::vector<LogConfig> logs;
        // This call is also the type check that the plain v->size() in the loop below relies on.
        logs.reserve(asArray(*v, at).size());
        for (std::size_t i = 0; i < v->size(); ++i) {
            LogConfig log;
            readLog((*v)[i], child(at, std::to_string(i)), log);
            logs.push_back(std::move(log));
        }
        // An empty "logs" array ends up here as an empty list and removes any default logs;
        // leaving the key out keeps them.
        cfg.logs = std::move(logs);
    }
}

// Members that hold private keys or passwords; "keys" covers the bootstrap seed keys.
bool isSecretKey(const std::string& key)
{
    // These names must match in full. "secretKey" needs its entry because the search below is
    // case-sensitive and looks for a capital "Secret".
    static const std::array<std::string_view, 5> secrets{"secretKey", "keys", "userPw", "password", "passwd"};
    for (auto s : secrets) {
        if (key == s)
            return true;
    }
    // Catches compound names such as "clientSecret" or "dbPassword". A new member holding a secret
    // must match here or be added to the list above, or redactedJson() will show it.
    return key.find("Secret") != std::string::npos || key.find("Password") != std::string::npos;
}

// Masks everything below a secret key. Objects and arrays keep their shape and member names;
// numbers, booleans and null keep their values.
void redact(json& j)
{
    if (j.is_string()) {
        // An empty string is left alone, so the output still shows that no value was set.
        if (!j.get_ref<const std::string&>().empty())
            j = "<redacted>";
    } else if (j.is_structured()) {
        for (auto& item : j)
            redact(item);
    }
}

// Searches the tree for secret member names. On a match the whole subtree goes to redact(),
// otherwise the search continues inside it. In {"canonicalId": "A", "secretKey": "B"} only "B" is
// replaced. A string directly in an array stays unless some enclosing key is secret.
void redactSecrets(json& j)
{
    if (j.is_object()) {
        for (auto& [key, value] : j.items()) {
            if (isSecretKey(key))
                redact(value);
            else
                redactSecrets(value);
        }
    } else if (j.is_array()) {
        for (auto& item : j)
            redactSecrets(item);
    }
}

}  // namespace

// The enum conversions come in pairs over one table, so names written by to_json are read back to
// the same value. Because of the fallback in byName(), reading raises no type error for a wrong
// JSON type.
void from_json(const json& j, CountryInspectionType& type) { type = byName(j, kCountryInspection); }
void to_json(json& j, const CountryInspectionType& type) { j = toName(type, kCountryInspection); }
void from_json(const json& j, IntervalType& type) { type = byName(j, kIntervalTypes); }
void to_json(json& j, const IntervalType& type) { j = toName(type, kIntervalTypes); }
void from_json(const json& j, PolicyType& type) { type = byName(j, kPolicyTypes); }
void to_json(json& j, const PolicyType& type) { j = toName(type, kPolicyTypes); }
void from_json(const json& j, BundleType& type) { type = byName(j, kBundleTypes); }
void to_json(json& j, const BundleType& type) { j = toName(type, kBundleTypes); }
void from_json(const json& j, PubkeyFormat& format) { format = byName(j, kPubkeyFormats); }
void to_json(json& j, const PubkeyFormat& format) { j = toName(format, kPubkeyFormats); }

// This is a full replacement and not a merge: keys absent from j end up with their defaults, even
// where cfg held other values before the call. If reading throws, cfg keeps its previous content.
void from_json(const json& j, SecurityServicesConfig& cfg)
{
    SecurityServicesConfig read;
    readConfig(j, read);
    cfg = std::move(read);
}

// The fixed "/lcm" prefix makes errors read as they would for a whole configuration, although j is
// only the section. The object check is left to readLcm().
void from_json(const json& j, LcmConfig& lcm)
{
    LcmConfig read;
    readLcm(j, "/lcm", read);
    lcm = std::move(read);
}

void from_json(const json& j, LcmRegionalConfig& regional)
{
    LcmRegionalConfig read;
    // readRegional() is otherwise entered through takeObject(), which has already checked the
    // type; on this direct route the check is made here.
    asObject(j, "/lcm/regionalConfig");
    readRegional(j, "/lcm/regionalConfig", read);
    regional = std::move(read);
}

// The path names the place of this record in a full configuration, so messages are the same
// whether it is read alone or as part of its parents.
void from_json(const json& j, ScmsInfo& info)
{
    ScmsInfo read;
    asObject(j, "/lcm/regionalConfig/scmsInfo");
    readScmsInfo(j, "/lcm/regionalConfig/scmsInfo", read);
    info = std::move(read);
}

void to_json(json& j, const SecurityServicesConfig::VerificationOptions& v)
{
    // nlohmann::json turns a braced list into an object when every element is a pair that starts
    // with a string. Its objects are sorted by key by default, so the order of the lines here does
    // not affect the output.
    j = json{{"asnBufferMaxSize", v.asnBufferMaxSize},
             {"parserMemoryQueueSize", v.parserMemoryQueueSize},
             {"parserMemoryQueueMaxSize", v.parserMemoryQueueMaxSize},
             {"parseValidity", v.parseValidity},
             {"chainConsistency", v.chainConsistency},
             {"dataConsistency", v.dataConsistency},
             {"dataRelevance", v.dataRelevance},
             {"dataSignature", v.dataSignature},
             {"supportUncanonicalizedHash", v.supportUncanonicalizedHash}};
}

void to_json(json& j, const SecurityServicesConfig& cfg)
{
    // Starting from an explicit array makes an empty list come out as []. A default json would be
    // null, which asArray() refuses when the configuration is read again.
    json logs = json::array();
    for (const auto& log : cfg.logs)
        logs.push_back(log);
    // The double braces around a nested object with one member, as in signatureOptions, are
    // needed: with single braces the value would become the array ["locationValidity", ...].
    // Secrets inside lcm are written in full here; redactedJson() gives the masked form.
    j = json{{"countryDb", cfg.countryDb},
             {"countryInspectionType", cfg.countryInspectionType},
             {"dbPath", cfg.dbPath},
             {"profileDir", cfg.profileDir},
             {"leapSec", cfg.leapSec},
             {"autoHandOff", cfg.autoHandOff},
             {"handOffOverlap", cfg.handOffOverlap},
             {"maxChainLength", cfg.maxChainLength},
             {"signatureOptions", {{"locationValidity", cfg.signatureOptions.locationValidity}}},
             {"verificationOptions", cfg.verificationOptions},
             {"crypto", cfg.crypto},
             {"lcm", cfg.lcm},
             {"logs", std::move(logs)}};
}

// Nesting mirrors the bootstrapTest reader in readLcm(). The "keys" level must keep its name, as
// masking depends on it.
void to_json(json& j, const LcmConfig::BootstrapTest& t)
{
    j = json{{"loadBundle", t.loadBundle},
             {"path", {{"base", t.path.base}, {"ctl", t.path.ctl}, {"certDir", t.path.certDir}}},
             {"loadBundleKey", t.loadBundleKey},
             {"keys",
              {{"caterpillar", {{"forSign", t.keys.caterpillar.forSign}, {"forEcies", t.keys.caterpillar.forEcies}}},
               {"expansion", {{"forSign", t.keys.expansion.forSign}, {"forEcies", t.keys.expansion.forEcies}}}}}};
}

void to_json(json& j, const LcmConfig::CanonicalInfo& c)
{
    // The algorithm is written as text because readLcm() requires a string there and converts it
    // back; the format goes through its enum table.
    j = json{{"activate", c.activate},
             {"importCanonicalKey", c.importCanonicalKey},
             {"canonicalId", c.canonicalId},
             {"secretKey", c.secretKey},
             {"signingKeyAlgorithm", pubkeyAlgorithmTypeToString(c.signingKeyAlgorithm)},
             {"pubkeyFormat", c.pubkeyFormat}};
}

void to_json(json& j, const LcmConfig::CertBundle& b)
{
    // An explicit array again, so that a bundle without extra entries writes [], which the reader
    // accepts.
    json extra = json::array();
    for (const auto& t : b.extraTrcls)
        extra.push_back(
            {{"trclaFilePath", t.trclaFilePath}, {"trclFilePath", t.trclFilePath}, {"tdclDirPath", t.tdclDirPath}});
    j = json{{"enableBundle", b.enableBundle},
             {"bundleType", b.bundleType},
             {"bundlePath", b.bundlePath},
             {"extraTrcls", std::move(extra)}};
}

void to_json(json& j, const ScmsInfo& s)
{
    // Values are written even when they equal the defaults, so the output does not depend on
    // defaults when it is read back.
    j = json{{"ecApplication", s.ecApplication}, {"ecUpdate", s.ecUpdate},
             {"pcApplication", s.pcApplication}, {"pcDownload", s.pcDownload},
             {"acApplication", s.acApplication}, {"acDownload", s.acDownload},
             {"crlDownload", s.crlDownload},     {"ctlDownload", s.ctlDownload},
             {"nonStandard", {{"bootstrapDownload", s.nonStandard.bootstrapDownload}}}};
}

void to_json(json& j, const LcmRegionalConfig& r)
{
    // scmsInfo is converted by its own overload, while the two small nested records are spelled
    // out in place. The nesting must match readRegional().
    j = json{{"targetLcm", r.targetLcm},
             {"wrapRawDataBeforeEncrypt", r.wrapRawDataBeforeEncrypt},
             {"trclInfo",
              {{"enableExternalTrcl", r.trclInfo.enableExternalTrcl},
               {"trclaDownload", r.trclInfo.trclaDownload},
               {"trclDownload", r.trclInfo.trclDownload},
               {"useBundleTdcl", r.trclInfo.useBundleTdcl}}},
             {"scmsInfo", r.scmsInfo},
             {"new4Layer", {{"enableBundle", r.new4Layer.enableBundle}, {"bundlePath", r.new4Layer.bundlePath}}}};
}

void to_json(json& j, const LcmConfig& lcm)
{
    json policies = json::array();
    for (const auto& p : lcm.updatePolicies) {
        // activate needs get() to obtain the plain boolean that readUpdatePolicy() demands. The
        // nested intervals are written out by hand with the keys that the reader looks up.
        policies.push_back({{"policyType", p.policyType},
                            {"activate", p.activate.get()},
                            {"requestInterval",
                             {{"intervalType", p.requestInterval.intervalType},
                              {"interval", p.requestInterval.interval}}},
                            {"retryInfo",
                             {{"intervalType", p.retryInfo.intervalType},
                              {"interval", p.retryInfo.interval},
                              {"retryCount", p.retryInfo.retryCount}}}});
    }
    // certBundle, bootstrapTest, http, canonicalInfo and regionalConfig are converted by their own
    // to_json overloads, found through the namespace of their type. Adding a member to the record
    // means adding it both here and in readLcm().
    j = json{{"lcmBasePath", lcm.lcmBasePath},
             {"enrollmentConfPath", lcm.enrollmentConfPath},
             {"profileFileName", lcm.profileFileName},
             {"certType", lcm.certType},
             {"maxWeeksToDownload", lcm.maxWeeksToDownload},
             {"weeksToLoad", lcm.weeksToLoad},
             {"autoUpdate", lcm.autoUpdate},
             {"disableDeltaCrl", lcm.disableDeltaCrl},
             {"autoUpdateInterval",
              {{"intervalType", lcm.autoUpdateInterval.intervalType}, {"interval", lcm.autoUpdateInterval.interval}}},
             {"certBundle", lcm.certBundle},
             {"bootstrapTest", lcm.bootstrapTest},
             {"http", lcm.http},
             {"canonicalInfo", lcm.canonicalInfo},
             {"autoCsrRequest",
              {{"autoCsrRequestOn", lcm.autoCsrRequest.autoCsrRequestOn},
               {"userId", lcm.autoCsrRequest.userId},
               {"userPw", lcm.autoCsrRequest.userPw}}},
             {"updatePolicies", std::move(policies)},
             {"hostAddressMap", lcm.hostAddressMap},
             {"regionalConfig", lcm.regionalConfig}};
}

// Works on a JSON copy, so cfg keeps its secrets. The result is meant for display: reading it back
// would store "<redacted>" as the key or password.
json redactedJson(const SecurityServicesConfig& cfg)
{
    json j = cfg;
    redactSecrets(j);
    return j;
}

}  // namespace kovra::config

namespace kovra {

// Lives in kovra, the namespace of CryptoFunctionConfig, because nlohmann::json finds conversions
// through the namespace of the type. The helpers sit in an unnamed namespace inside config, which
// the config:: prefix still reaches within this source file.
void from_json(const nlohmann::json& j, CryptoFunctionConfig& crypto)
{
    CryptoFunctionConfig read;
    config::asObject(j, "/crypto");
    config::readCrypto(j, "/crypto", read);
    crypto = std::move(read);
}

// A separate overload lets the dispatcher appear as a single value in the nested list that to_json
// for CryptoFunctionConfig builds.
void to_json(nlohmann::json& j, const CryptoFunctionConfig::VenderSpecific::NXP::Dispatcher& d)
{
    j = nlohmann::json{{"serverPath", d.serverPath},
                       {"threadA_algoType", d.threadA_algoType},
                       {"threadB_algoType", d.threadB_algoType},
                       {"threadA_maxCoreTime", d.threadA_maxCoreTime},
                       {"threadB_maxCoreTime", d.threadB_maxCoreTime},
                       {"ttlInCachePCAR", d.ttlInCachePCAR},
                       {"ttlInCachePCA", d.ttlInCachePCA},
                       {"cacheSizePCAR", d.cacheSizePCAR},
                       {"cacheSizePCA", d.cacheSizePCA}};
}

void to_json(nlohmann::json& j, const CryptoFunctionConfig& c)
{
    const auto& at = c.venderSpecific.autotalks;
    // Mirrors readCrypto() level by level, including the spelling "venderSpecific". Correcting the
    // key on one side only would make the reader skip the whole block and fall back to defaults.
    j = nlohmann::json{
        {"signHSM", {{"activate", c.signHSM.activate}, {"configPath", c.signHSM.configPath}}},
        {"verifyHWAccelerator", {{"activate", c.verifyHWAccelerator.activate}}},
        {"enableTraceLog", c.enableTraceLog},
        {"affinity", {{"enable", c.affinity.enable}, {"cpu_index", c.affinity.cpu_index}}},
        {"swThreads", c.swThreads},
        {"dbPath", c.dbPath},
        {"pkCacheSize", c.pkCacheSize},
        {"pkCacheTtl", c.pkCacheTtl},
        {"venderSpecific",
         {{"nxp", {{"standalone", c.venderSpecific.nxp.standalone}, {"dispatcher", c.venderSpecific.nxp.dispatcher}}},
          {"autotalks",
           {{"standalone", at.standalone},
            {"secton", {{"activate", at.secton.activate}, {"remoteInterface", at.secton.remoteInterface}}},
            {"verifyParams",
             {{"aggregateSize", at.verifyParams.aggregateSize},
              {"waitInterval", at.verifyParams.waitInterval},
              {"waitType", at.verifyParams.waitType},
              {"waitUsec", at.verifyParams.waitUsec},
              {"verifySignature", at.verifyParams.verifySignature}}}}}}}};
}

}  // namespace kovra

namespace kovra::network {

// Replaces tls completely, so options missing from j return to their defaults. The path is that of
// the tls object within the lifecycle section, whatever document j was taken from.
void from_json(const nlohmann::json& j, TlsOptions& tls)
{
    TlsOptions read;
    config::asObject(j, "/lcm/http/tls");
    config::readTls(j, "/lcm/http/tls", read);
    tls = std::move(read);
}

void to_json(nlohmann::json& j, const TlsOptions& tls)
{
    j = nlohmann::json{{"verifyServer", tls.verifyServer},
                       {"caCertPath", tls.caCertPath},
                       {"verifyClient", tls.verifyClient},
                       {"clientCertPath", tls.clientCertPath},
                       {"clientPrivateKeyPath", tls.clientPrivateKeyPath}};
}

// Checks the object before readHttp(), as takeObject() would on the nested route. A bad tls member
// makes the whole call fail and leaves http unchanged, timeOut included.
void from_json(const nlohmann::json& j, HttpOptions& http)
{
    HttpOptions read;
    config::asObject(j, "/lcm/http");
    config::readHttp(j, "/lcm/http", read);
    http = std::move(read);
}

void to_json(nlohmann::json& j, const HttpOptions& http)
{
    // http.tls is converted by the TlsOptions overload above, giving the nested object that
    // readHttp() hands to readTls().
    j = nlohmann::json{{"tls", http.tls}, {"timeOut", http.timeOut}, {"activateCurlLog", http.activateCurlLog}};
}

}  // namespace kovra::network
