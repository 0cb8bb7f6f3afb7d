/*
 * Checks a signed token against a given root certificate. verifyJwt decodes the three parts, takes
 * the certificates from the x5c member of the header, appends the root, lets verifyPemChain check
 * the links and finally checks the signature with the first certificate. A bad token is answered
 * by false or an empty optional and a log line; exceptions from decoding and from the crypto calls
 * are caught here.
 */
#include "network/network_util_jwt.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "quern/string_util.h"

namespace kovra::network {

namespace {

// PEM armour (constants).
const std::string kPemHeader = "-----BEGIN CERTIFICATE-----\n";
const std::string kPemFooter = "\n-----END CERTIFICATE-----\n";

std::vector<std::uint8_t> bytesOf(const std::string& s)
{
    return {s.begin(), s.end()};
}

// The x5c member as armoured certificates; nothing when an element is not a string.
std::optional<std::vector<std::string>> x5cChain(const nlohmann::json& x5c)
{
    std::vector<std::string> chain;
    // A null x5c gives an empty chain, as an empty array does; the root appended later is then the
    // certificate that must have signed the token.
    if (x5c.is_null())
        return chain;
    if (x5c.is_string()) {
        chain.push_back(attachPemCertLabel(x5c.get<std::string>()));
        return chain;
    }
    if (!x5c.is_array())
        return std::nullopt;
    for (const auto& element : x5c) {
        if (!element.is_string())
            return std::nullopt;
        chain.push_back(attachPemCertLabel(element.get<std::string>()));
    }
    return chain;
}

}  // namespace

std::string attachPemCertLabel(const std::string& text)
{
    KOVRA_LOG_ENTRY();
    // The whole text is searched, so a header line that follows other text also counts as armour.
    if (text.find(kPemHeader) != std::string::npos)
        return text;
    return kPemHeader + text + kPemFooter;
}

bool verifyPemChain(const std::vector<std::string>& chain, bool skip)
{
    KOVRA_LOG_ENTRY();
    // Skipping covers the links between certificates only; verifyJwt still checks the signature
    // afterwards.
    if (skip) {
        KOVRA_LOG_INFO("Jwt Verification skip...");
        return true;
    }
    try {
        const auto crypto = getCrypto();
        for (std::size_t i = 0; i < chain.size(); ++i) {
            // Each certificate is checked against the next and the last against itself, so a chain
            // has to end in a self-signed one. For {signer, inter, root} the pairs are
            // signer/inter, inter/root and root/root. An empty chain has no pair and passes.
            const std::string& issuer = i + 1 < chain.size() ? chain[i + 1] : chain[i];
            if (!crypto->verifyX509(chain[i], issuer)) {
                KOVRA_LOG_ERROR("Failed to verify PEM certificate!");
                return false;
            }
        }
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to verify PEM certificate! ({})", e.what());
        return false;
    }
    return true;
}

std::optional<DecodedJwt> decodeJwt(const std::string& token)
{
    KOVRA_LOG_ENTRY();
    try {
        std::string text = token;
        // Base64url differs from plain base64 in these two characters; they are mapped back before
        // decoding.
        std::replace(text.begin(), text.end(), '-', '+');
        std::replace(text.begin(), text.end(), '_', '/');
        std::vector<std::string> parts;
        std::size_t start = 0;
        // Reading stops after three parts. A text without a further dot ends the loop early, so
        // "a.b" gives two parts and is refused below.
        while (parts.size() < 3) {
            const std::size_t dot = text.find('.', start);
            if (dot == std::string::npos) {
                parts.push_back(base64DecStr(text.substr(start)));
                break;
            }
            parts.push_back(base64DecStr(text.substr(start, dot - start)));
            start = dot + 1;
        }
        if (parts.size() < 3)
            throw std::invalid_argument("a token has three parts, this one " + std::to_string(parts.size()));
        return DecodedJwt{parts[0], bytesOf(parts[1]), bytesOf(parts[2])};
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to decode JWT! Reason: {}", e.what());
        return std::nullopt;
    }
}

bool verifyJwt(const std::string& token, const std::string& rootPem, bool skip)
{
    KOVRA_LOG_ENTRY();
    const auto decoded = decodeJwt(token);
    if (!decoded)
        return false;
    // The last argument makes a parse error a discarded value instead of an exception, which no
    // try block here would catch.
    const nlohmann::json header = nlohmann::json::parse(decoded->header, nullptr, false);
    if (header.is_discarded() || !header.is_object() || !header.contains("x5c")) {
        KOVRA_LOG_WARN("JWT does not have any certificate!");
        return false;
    }
    // A chain element that is no string is a malformed token, answered like any other bad token.
    auto chain = x5cChain(header["x5c"]);
    if (!chain) {
        KOVRA_LOG_WARN("JWT certificate chain holds an element that is not a string!");
        return false;
    }
    // With the root at the end the chain is never empty, so front() below is valid.
    chain->push_back(rootPem);
    if (!verifyPemChain(*chain, skip)) {
        KOVRA_LOG_WARN("JWT certificate chain verification has failed!");
        return false;
    }
    try {
        const auto crypto = getCrypto();
        // The signature covers the text as it was sent, so the input is cut from the token itself
        // and not from the decoded parts.
        const std::string signingInput = token.substr(0, token.rfind('.'));
        const OctStr digest = crypto->hash(HashName::SHA256, OctStr(signingInput.data(), signingInput.size()));
        return crypto->verifyJwtSignature(digest, chain->front(),
                                          OctStr(decoded->signature.data(), decoded->signature.size()));
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("JWT signature check failed: {}", e.what());
        return false;
    }
}

}  // namespace kovra::network
