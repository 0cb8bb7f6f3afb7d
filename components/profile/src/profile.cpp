/*
 * Turns a folder of JSON files into Profile objects and logs which default-on receiving checks
 * they switch off. loadProfileFiles lists the folder, parses each file and converts it through the
 * Profile reader, which hands each section to that section's own reader. The section readers share
 * small helpers that write a member only when its key is present, so an absent key keeps the value
 * already in the target. Sections and nested groups are read into fresh objects and assigned
 * whole. An error in a key leaves by exception, so no shortened list is returned.
 */
#include "profile/profile.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "quern/exception.h"
#include "quern/file_util.h"
#include "quern/json_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"

namespace kovra {

namespace {

using nlohmann::json;

// Folder and files are described separately because each is opened on its own: the folder by
// StationFile::open, then each file by openEntry on that folder.
const StationFile::Item kProfileFolder{"profile folder", "profileDir", StationFile::Kind::folder,
                                       StationFile::Use::read};
const StationFile::Item kProfileFile{"profile file", "", StationFile::Kind::file, StationFile::Use::read};

// The JSON library's own "cannot use value() with" error for a part that is not an object.
void requireObject(const json& j)
{
    // find() on a JSON value that is not an object simply returns end(), so without this check a
    // section written as a number or string would be read as "every key absent" and silently give
    // defaults.
    if (!j.is_object())
        (void)j.value("", 0);
}

// Integral conversion as the JSON library does it (two's complement bits of an integer, a fraction
// dropped, a boolean 0 or 1), except that a fractional number the integer cannot hold is an error
// rather than undefined behaviour.
template <typename Int>
Int toInteger(const json& v)
{
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Written as a negated range test so that NaN, which fails both comparisons, is refused
        // too. The limits lie just inside the 64-bit signed range, which keeps the cast below
        // defined.
        if (!(d > -9.2e18 && d < 9.2e18))
            throw json::type_error::create(302, "number out of range", &v);
        // The detour through int64_t matters for negative values: converting a negative double
        // straight to an unsigned type is undefined, while int64_t to unsigned wraps. 30.9 gives
        // 30, and -1.0 read as uint32_t gives 4294967295.
        return static_cast<Int>(static_cast<std::int64_t>(d));
    }
    // Integers and booleans are converted by the library; a string, null, array or object raises
    // its type error.
    return v.get<Int>();
}

// Copies one key into member if it is present. A key set to null counts as present and raises a
// type error for the member types used here, so null is no way to ask for the default.
template <typename T>
void take(const json& j, const char* key, T& member)
{
    auto it = j.find(key);
    if (it == j.end())
        return;
    // bool is kept out of the integer path so that it goes through get<bool>(), which accepts only
    // true or false; toInteger would also take numbers such as 1.
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        member = toInteger<T>(*it);
    else
        member = it->template get<T>();
}

// Reads an enumeration by name. The conversion runs before the assignment, so an unknown name
// throws with member unchanged.
template <typename E>
void takeEnum(const json& j, const char* key, E& member, E (*convert)(const std::string&))
{
    auto it = j.find(key);
    if (it != j.end())
        member = convert(it->template get<std::string>());
}

// Reads an array of names as a whole: a present key replaces the earlier list instead of adding to
// it, and an empty array gives an empty list. Order and duplicates are kept.
template <typename E>
void takeEnumList(const json& j, const char* key, std::vector<E>& member, E (*convert)(const std::string&))
{
    auto it = j.find(key);
    if (it == j.end())
        return;
    if (!it->is_array())
        (void)it->template get<std::vector<std::string>>();  // the library's "type must be array" error
    // Collected locally so that one bad name leaves member as it was.
    std::vector<E> values;
    for (const auto& element : *it)
        values.push_back(convert(element.template get<std::string>()));
    member = std::move(values);
}

}  // namespace

// Writes straight into part, so an error halfway leaves the keys read before it in place; the
// Profile reader avoids showing that by passing a fresh object.
void from_json(const json& j, Profile::SecurityProfileIdentification& part)
{
    requireObject(j);
    take(j, "securityProfileVersion", part.securityProfileVersion);
    take(j, "name", part.name);
    auto it = j.find("psids");
    if (it != j.end()) {
        if (!it->is_array())
            (void)it->get<std::vector<std::uint32_t>>();
        // A fresh set makes the file's list replace the default {32, 38}. "psids": [35, 35] gives
        // {35}, and "psids": [] gives a profile with no PSID, which differs from leaving the key
        // out.
        std::set<std::uint32_t> psids;
        for (const auto& psid : *it)
            psids.insert(toInteger<std::uint32_t>(psid));
        part.psids = std::move(psids);
    }
    take(j, "otherConsiderations", part.otherConsiderations);
}

void from_json(const json& j, Profile::ClassSending& part)
{
    requireObject(j);
    take(j, "signData", part.signData);
    take(j, "signedDataInPayload", part.signedDataInPayload);
    take(j, "externalData", part.externalData);
    take(j, "externalDataSource", part.externalDataSource);
    takeEnum(j, "externalDataHashAlgorithm", part.externalDataHashAlgorithm, stringToExternalDataHashAlgorithmType);
    take(j, "setGenerationTimeInSecurityHeaders", part.setGenerationTimeInSecurityHeaders);
    take(j, "setGenerationLocationInSecurityHeaders", part.setGenerationLocationInSecurityHeaders);
    take(j, "setExpiryTimeInSecurityHeaders", part.setExpiryTimeInSecurityHeaders);
    take(j, "signedSPDULifetime", part.signedSPDULifetime);
    takeEnum(j, "signerTypeSelf", part.signerTypeSelf, stringToSignerTypeSelfType);
    takeEnum(j, "signerIdentifierPolicy", part.signerIdentifierPolicy, stringToSignerIdentifierPolicyType);
    auto policy = j.find("simpleSignerIdentifierPolicy");
    if (policy != j.end()) {
        requireObject(*policy);
        // The group starts from the struct defaults, not from what part holds. A present group
        // with only "exceptions": false therefore ends with minimumInterCertTime 450 and chain
        // length 1.
        Profile::ClassSending::SimpleSignerIdentifierPolicy group;
        take(*policy, "minimumInterCertTime", group.minimumInterCertTime);
        take(*policy, "exceptions", group.exceptions);
        take(*policy, "signerIdentifierCertChainLength", group.signerIdentifierCertChainLength);
        part.simpleSignerIdentifierPolicy = group;
    }
    take(j, "textSignerIdentifierPolicy", part.textSignerIdentifierPolicy);
    takeEnum(j, "signWithFastVerification", part.signWithFastVerification, stringToSignWithFastVerificationType);
    takeEnum(j, "ecPointFormat", part.ecPointFormat, stringToEcPointFormatType);
    takeEnum(j, "p2pcdFlavor", part.p2pcdFlavor, stringToP2pcdFlavorType);
    take(j, "p2pcdUseInteractiveForm", part.p2pcdUseInteractiveForm);
    take(j, "p2pcdMaxResponseBackoff", part.p2pcdMaxResponseBackoff);
    take(j, "p2pcdResponseActiveTimeout", part.p2pcdResponseActiveTimeout);
    take(j, "p2pcdRequestActiveTimeout", part.p2pcdRequestActiveTimeout);
    take(j, "p2pcdObservedRequestTimeout", part.p2pcdObservedRequestTimeout);
    take(j, "p2pcdCurrentlyUsedTriggerCertificateTime", part.p2pcdCurrentlyUsedTriggerCertificateTime);
    take(j, "p2pcdResponseCountThreshold", part.p2pcdResponseCountThreshold);
    take(j, "repeatSignedSPDUs", part.repeatSignedSPDUs);
    take(j, "timeBetweenSigning", part.timeBetweenSigning);
    take(j, "encryptData", part.encryptData);
    takeEnum(j, "pduFunctionalType", part.pduFunctionalType, stringToPduFunctionalTypes);
}

void from_json(const json& j, Profile::ClassReceiving::Consistency& part)
{
    requireObject(j);
    take(j, "generationLocation", part.generationLocation);
}

void from_json(const json& j, Profile::ClassReceiving& part)
{
    requireObject(j);
    take(j, "usePreprocessing", part.usePreprocessing);
    take(j, "verifyData", part.verifyData);
    take(j, "maximumFullCertificateChainLength", part.maximumFullCertificateChainLength);
    auto relevance = j.find("relevance");
    if (relevance != j.end()) {
        requireObject(*relevance);
        // Same rule as the signer policy group: flags missing from a present "relevance" fall back
        // to their defaults, so a group that names only replayDetect still has
        // generationTimeInFuture and certificateExpiry on.
        Profile::ClassReceiving::Relevance group;
        take(*relevance, "replayDetect", group.replayDetect);
        take(*relevance, "generationTimeInPast", group.generationTimeInPast);
        take(*relevance, "generationTimeInFuture", group.generationTimeInFuture);
        take(*relevance, "expiryTime", group.expiryTime);
        take(*relevance, "generationLocationDistance", group.generationLocationDistance);
        take(*relevance, "certificateExpiry", group.certificateExpiry);
        part.relevance = group;
    }
    take(j, "validityPeriod", part.validityPeriod);
    take(j, "acceptableFutureDataPeriod", part.acceptableFutureDataPeriod);
    take(j, "generationTimeSource", part.generationTimeSource);
    takeEnum(j, "expiryTimeSource", part.expiryTimeSource, stringToExpiryTimeSourceType);
    take(j, "identifiedRegionRepresentationAccuracy", part.identifiedRegionRepresentationAccuracy);
    auto consistency = j.find("consistency");
    if (consistency != j.end()) {
        // Consistency has its own reader, which also makes the object check; the fresh group again
        // drops earlier values.
        Profile::ClassReceiving::Consistency group;
        from_json(*consistency, group);
        part.consistency = group;
    }
    take(j, "validityDistance", part.validityDistance);
    takeEnum(j, "generationLocationSource", part.generationLocationSource, stringToGenerationLocationSourceType);
    take(j, "additionalGeographicConsistencyConditions", part.additionalGeographicConsistencyConditions);
    take(j, "overdueCRLTolerance", part.overdueCRLTolerance);
    take(j, "acceptEncryptedData", part.acceptEncryptedData);
}

void from_json(const json& j, Profile::SecurityManagement& part)
{
    requireObject(j);
    takeEnum(j, "signingKeyAlgorithm", part.signingKeyAlgorithm, stringToPubkeyAlgorithmType);
    takeEnum(j, "encryptionAlgorithm", part.encryptionAlgorithm, stringToPubkeyAlgorithmType);
    takeEnum(j, "implicitOrExplicitCertificate", part.implicitOrExplicitCertificate,
             stringToImplicitOrExplicitCertificateType);
    takeEnum(j, "ecPointFormat", part.ecPointFormat, stringToEcPointFormatType);
    // Both list members are empty by default, so an absent key and an empty array give the same
    // result here.
    takeEnumList(j, "supportedGeographicRegions", part.supportedGeographicRegions, stringToGeographicRegionType);
    take(j, "maximumFullCertificateChainLength", part.maximumFullCertificateChainLength);
    take(j, "useIndividualLinkageID", part.useIndividualLinkageID);
    take(j, "useGroupLinkageID", part.useGroupLinkageID);
    takeEnumList(j, "signatureAlgorithmsInChainOrCRL", part.signatureAlgorithmsInChainOrCRL,
                 stringToPubkeyAlgorithmType);
}

// Reads into a local Profile and assigns it last, so the caller's object is either fully replaced
// or, after an exception, untouched. Values it held before the call are not merged: sections
// absent from the JSON become defaults.
void from_json(const json& j, Profile& profile)
{
    requireObject(j);
    Profile read;
    // Generic over the section type: the type of member selects the from_json overload that is
    // called.
    auto part = [&](const char* key, auto& member) {
        auto it = j.find(key);
        if (it != j.end()) {
            std::remove_reference_t<decltype(member)> value;
            from_json(*it, value);
            member = std::move(value);
        }
    };
    part("securityProfileIdentification", read.securityProfileIdentification);
    part("sending", read.sending);
    part("receiving", read.receiving);
    part("securityManagement", read.securityManagement);
    profile = std::move(read);
}

void warnUnsafeProfile(const Profile& profile, const std::string& source)
{
    const auto& r = profile.receiving;
    // Lists only checks whose default is true, so a false here was set explicitly. Checks that are
    // off by default, such as replayDetect, give no warning; a new default-on check needs a row
    // here.
    const std::pair<const char*, bool> checks[] = {
        {"receiving.usePreprocessing", r.usePreprocessing},
        {"receiving.verifyData", r.verifyData},
        {"receiving.relevance.generationTimeInFuture", r.relevance.generationTimeInFuture},
        {"receiving.relevance.certificateExpiry", r.relevance.certificateExpiry},
    };
    // Gives one warning per disabled check and changes nothing in the profile.
    for (const auto& [name, on] : checks) {
        if (!on)
            KOVRA_LOG_WARN("Security profile {} ({}) switches off a verification step: {} is false",
                           profile.securityProfileIdentification.name, source, name);
    }
}

std::vector<Profile> loadProfileFiles(const std::string& profileDir)
{
    KOVRA_LOG_ENTRY();
    // An empty result is reported as a missing directory; a refused folder raises its own
    // exception instead.
    const std::optional<StationFile> folder = StationFile::open(profileDir, kProfileFolder);
    if (!folder)
        throw SysException("loadProfileFiles", __LINE__, true,
                           fmt::format("Directory {} is not exist. Check your configuration.", profileDir));
    std::vector<std::string> names = folder->names(StationFile::Kind::file, true);
    if (names.empty())
        throw SysException("loadProfileFiles", __LINE__, true,
                           fmt::format("No profile found in directory {}", profileDir));
    // Sorting makes the result independent of directory listing order. That order matters to a
    // consumer such as ProfileCache::add, where the first profile naming a PSID keeps it.
    std::sort(names.begin(), names.end(), lessNoCase);
    std::vector<Profile> profiles;
    profiles.reserve(names.size());
    for (const auto& name : names) {
        const std::string path = profileDir + "/" + name;
        // Opened by name through the folder already held; path serves only the messages. A file
        // that vanished after the listing ends the whole load.
        const std::optional<StationFile> file = folder->openEntry(name, kProfileFile);
        if (!file)
            throw SysException("loadProfileFiles", __LINE__, true, fmt::format("Profile file {} is gone", path));
        // Stays null when parsing fails, and the loop goes on, so such a file still yields an
        // entry in the result.
        json value;
        try {
            value = stringToJson(file->read());
        } catch (const json::exception& e) {
            KOVRA_LOG_WARN("Profile file {} is no JSON value: {}", path, e.what());
        }
        // The level is tested first to avoid serialising the whole value when debug output is off.
        if (logger::shouldLog(spdlog::level::debug) && !value.is_null())
            KOVRA_LOG_DEBUG("{}: {}", path, jsonToStr(value));
        // Outside the try block on purpose of scope: a wrong type or unknown name in a parsed file
        // is not caught by the handler above and ends the load.
        profiles.push_back(jsonToStruct<Profile>(value));
        warnUnsafeProfile(profiles.back(), path);
    }
    return profiles;
}

}  // namespace kovra
