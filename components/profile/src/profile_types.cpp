/*
 * Translates between the text names used in profile JSON and the enum values the program works
 * with. Each name-to-value function hands a constant table to one shared lookup, which throws
 * SysException for a name that is not listed. Three enums also go the other way, through the
 * reverse lookup on the same table, so the two directions cannot drift apart. The JSON hooks for
 * those three enums are thin layers over these functions. Nothing here keeps mutable state, and no
 * call depends on an earlier one.
 */
#include "profile/profile_types.h"

#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quern/exception.h"

namespace kovra {

namespace {

// Scans the table from the top and returns the value of the first matching row. The caller passes
// its own function name because __func__ in here would name this template. messageFormat needs one
// {} placeholder, which receives the rejected name.
template <typename E, std::size_t N>
E fromName(const std::array<std::pair<std::string_view, E>, N>& table, const std::string& name, const char* function,
           const char* messageFormat)
{
    for (const auto& [text, value] : table) {
        // The whole string must match, case included: "SHA256" does not find "sha256".
        if (name == text)
            return value;
    }
    // fmt::runtime is needed because the format arrives as a parameter and cannot be checked at
    // compile time; a malformed one shows up as a fmt exception when a bad name is met. __LINE__
    // is the same for every caller, so the function name and the message tell the failures apart.
    throw SysException(function, __LINE__, true, fmt::format(fmt::runtime(messageFormat), name));
}

// An alias for the pair that fromName spells out, so tables declared with it still let the
// compiler deduce E and N there.
template <typename E>
using Entry = std::pair<std::string_view, E>;

// Keep the size equal to the number of rows. Too many rows do not compile, but too few leave
// value-initialised entries at the end, with an empty text and the enum value 0, and then an empty
// name would be accepted. The same holds for the other tables.
constexpr std::array<Entry<PubkeyAlgorithmType>, 8> kPubkeyAlgorithms{{
    {"ecdsa-nistp256-with-sha256", PubkeyAlgorithmType::ecdsaNistP256withSha256},
    {"ecdsa-nistp384r1-with-sha384", PubkeyAlgorithmType::ecdsaNistP384r1withSha384},
    {"ecdsa-brainpoolp256r1-with-sha256", PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256},
    {"ecdsa-brainpoolp384r1-with-sha384", PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384},
    {"ecsig-sm2256-with-sm3", PubkeyAlgorithmType::ecsigSm2256withSm3},
    {"ecies-nistp256", PubkeyAlgorithmType::eciesNistP256},
    {"ecies-brainpoolp256r1", PubkeyAlgorithmType::eciesBrainpoolP256r1},
    {"ecenc-sm2256", PubkeyAlgorithmType::ecencSm2256},
}};

// Tested in this order: "sm3" is 2 and "sha384" 1.
constexpr std::array<Entry<ExternalDataHashAlgorithmType>, 3> kExternalDataHashAlgorithms{{
    {"sha256", ExternalDataHashAlgorithmType::sha256},
    {"sm3", ExternalDataHashAlgorithmType::sm3},
    {"sha384", ExternalDataHashAlgorithmType::sha384},
}};

// Read in both directions, so both columns must stay free of duplicates: a second row with the
// same value would parse, but writing that value would give the first row's name.
constexpr std::array<Entry<EcPointFormatType>, 3> kEcPointFormats{{
    {"uncompressed", EcPointFormatType::uncompressed},
    {"compressed", EcPointFormatType::compressed},
    {"variable", EcPointFormatType::variable},
}};

// Reverse of fromName: scans by value and returns a copy of the text that the caller owns. The
// cost is linear, which matters little with at most eight rows.
template <typename E, std::size_t N>
std::string toName(const std::array<Entry<E>, N>& table, E value)
{
    for (const auto& [text, v] : table) {
        if (v == value)
            return std::string(text);
    }
    // Reached for a number cast to the enum that has no row, such as 8 for the public key
    // algorithms, whose values are 0 to 7. This is std::invalid_argument, not the SysException of
    // the other direction, so callers catching only one of them miss the other.
    throw std::invalid_argument("Unknown type.");
}

}  // namespace

// The message prefix starts with a lower-case letter here and in the signerTypeSelf function,
// unlike the others; the profile tests look for this exact text.
ExternalDataHashAlgorithmType stringToExternalDataHashAlgorithmType(const std::string& name)
{
    return fromName(kExternalDataHashAlgorithms, name, "stringToExternalDataHashAlgorithmType", "Invalid externalDataHashAlgorithmType({})");
}

SignerTypeSelfType stringToSignerTypeSelfType(const std::string& name)
{
    // Local because only this direction uses it. As static constexpr it is built at compile time
    // and shared by all calls.
    static constexpr std::array<Entry<SignerTypeSelfType>, 3> table{{
        {"required", SignerTypeSelfType::required},
        {"permitted", SignerTypeSelfType::permitted},
        {"prohibited", SignerTypeSelfType::prohibited},
    }};
    return fromName(table, name, "stringToSignerTypeSelfType", "Invalid signerTypeSelfType({})");
}

SignerIdentifierPolicyType stringToSignerIdentifierPolicyType(const std::string& name)
{
    static constexpr std::array<Entry<SignerIdentifierPolicyType>, 2> table{{
        {"simple", SignerIdentifierPolicyType::simple},
        {"text", SignerIdentifierPolicyType::text},
    }};
    return fromName(table, name, "stringToSignerIdentifierPolicyType", "Invalid SignerIdentifierPolicyType({})");
}

SignWithFastVerificationType stringToSignWithFastVerificationType(const std::string& name)
{
    // "compressed" and "uncompressed" are also point format names. The tables are separate, so
    // "variable" is refused here and "no" is refused there.
    static constexpr std::array<Entry<SignWithFastVerificationType>, 4> table{{
        {"compressed", SignWithFastVerificationType::compressed},
        {"uncompressed", SignWithFastVerificationType::uncompressed},
        {"no", SignWithFastVerificationType::no},
        {"optional", SignWithFastVerificationType::optional},
    }};
    return fromName(table, name, "stringToSignWithFastVerificationType", "Invalid SignWithFastVerificationType({})");
}

EcPointFormatType stringToEcPointFormatType(const std::string& name)
{
    return fromName(kEcPointFormats, name, "stringToEcPointFormatType", "Invalid EcPointFormatType({})");
}

P2pcdFlavorType stringToP2pcdFlavorType(const std::string& name)
{
    // The enumerator for "inline" has a longer name because inline is a C++ keyword; the JSON text
    // stays the plain word. The certificate type table does the same for explicit.
    static constexpr std::array<Entry<P2pcdFlavorType>, 3> table{{
        {"none", P2pcdFlavorType::none},
        {"inline", P2pcdFlavorType::inlineFlavor},
        {"out-of-band", P2pcdFlavorType::outOfBand},
    }};
    return fromName(table, name, "stringToP2pcdFlavorType", "Invalid P2pcdFlavorType({})");
}

PduFunctionalTypes stringToPduFunctionalTypes(const std::string& name)
{
    static constexpr std::array<Entry<PduFunctionalTypes>, 4> table{{
        {"application-pdu", PduFunctionalTypes::applicationPdu},
        {"tls-handshake", PduFunctionalTypes::tlsHandshake},
        {"extended-authorization-21177", PduFunctionalTypes::extendedAuthorization21177},
        {"session-extension-21177", PduFunctionalTypes::sessionExtension21177},
    }};
    return fromName(table, name, "stringToPduFunctionalTypes", "Invalid PduFunctionalTypes({})");
}

ExpiryTimeSourceType stringToExpiryTimeSourceType(const std::string& name)
{
    static constexpr std::array<Entry<ExpiryTimeSourceType>, 2> table{{
        {"security-headers", ExpiryTimeSourceType::securityHeaders},
        {"payload", ExpiryTimeSourceType::payload},
    }};
    return fromName(table, name, "stringToExpiryTimeSourceType", "Invalid ExpiryTimeSourceType({})");
}

GenerationLocationSourceType stringToGenerationLocationSourceType(const std::string& name)
{
    // Shares two names with the expiry time source but also takes "other", which that function
    // rejects.
    static constexpr std::array<Entry<GenerationLocationSourceType>, 3> table{{
        {"security-headers", GenerationLocationSourceType::securityHeaders},
        {"payload", GenerationLocationSourceType::payload},
        {"other", GenerationLocationSourceType::other},
    }};
    return fromName(table, name, "stringToGenerationLocationSourceType", "Invalid GenerationLocationSourceType({})");
}

PubkeyAlgorithmType stringToPubkeyAlgorithmType(const std::string& name)
{
    return fromName(kPubkeyAlgorithms, name, "stringToPubkeyAlgorithmType", "Invalid PubkeyAlgorithmType({})");
}

ImplicitOrExplicitCertificateType stringToImplicitOrExplicitCertificateType(const std::string& name)
{
    static constexpr std::array<Entry<ImplicitOrExplicitCertificateType>, 3> table{{
        {"explicit", ImplicitOrExplicitCertificateType::explicitCert},
        {"implicit", ImplicitOrExplicitCertificateType::implicitCert},
        {"both", ImplicitOrExplicitCertificateType::both},
    }};
    return fromName(table, name, "stringToImplicitOrExplicitCertificateType",
                    "Invalid ImplicitOrExplicitCertificateType({})");
}

GeographicRegionType stringToGeographicRegionType(const std::string& name)
{
    // Rows are compared in full, so "identified-country-and-regions" and
    // "identified-country-and-subregions" cannot be mistaken for each other whatever their order.
    static constexpr std::array<Entry<GeographicRegionType>, 7> table{{
        {"none", GeographicRegionType::none},
        {"rectangular", GeographicRegionType::rectangular},
        {"circular", GeographicRegionType::circular},
        {"polygonal", GeographicRegionType::polygonal},
        {"identified-country-only", GeographicRegionType::identifiedCountryOnly},
        {"identified-country-and-regions", GeographicRegionType::identifiedCountryAndRegions},
        {"identified-country-and-subregions", GeographicRegionType::identifiedCountryAndSubregions},
    }};
    return fromName(table, name, "stringToGeographicRegionType", "Invalid GeographicRegionType({})");
}

std::string pubkeyAlgorithmTypeToString(PubkeyAlgorithmType type) { return toName(kPubkeyAlgorithms, type); }

std::string ecPointFormatTypeToString(EcPointFormatType type) { return toName(kEcPointFormats, type); }

std::string externalDataHashAlgorithmTypeToString(ExternalDataHashAlgorithmType type)
{
    return toName(kExternalDataHashAlgorithms, type);
}

// nlohmann::json finds these hooks by argument-dependent lookup, so they must stay in the enum's
// namespace. Without them the library would read and write the enum as a plain number. A JSON
// value that is not a string throws json::type_error and an unlisted name throws SysException;
// both happen before the assignment, so type keeps its old value.
void from_json(const nlohmann::json& j, PubkeyAlgorithmType& type)
{
    type = stringToPubkeyAlgorithmType(j.get<std::string>());
}

// The name is looked up before j is assigned, so a value without a row throws and leaves j as it
// was.
void to_json(nlohmann::json& j, const PubkeyAlgorithmType& type) { j = pubkeyAlgorithmTypeToString(type); }

void from_json(const nlohmann::json& j, EcPointFormatType& type) { type = stringToEcPointFormatType(j.get<std::string>()); }

void to_json(nlohmann::json& j, const EcPointFormatType& type) { j = ecPointFormatTypeToString(type); }

void from_json(const nlohmann::json& j, ExternalDataHashAlgorithmType& type)
{
    type = stringToExternalDataHashAlgorithmType(j.get<std::string>());
}

void to_json(nlohmann::json& j, const ExternalDataHashAlgorithmType& type)
{
    j = externalDataHashAlgorithmTypeToString(type);
}

}  // namespace kovra
