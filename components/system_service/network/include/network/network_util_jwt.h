#pragma once
// Checks of what the back end returns through the download proxy: JSON Web Tokens whose header
// carries the signer's certificate chain ("x5c"), and chains of PEM certificates. The cryptography
// is the crypto facade's (getCrypto). Nothing here raises: every failure is a false or empty result
// with a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra::network {

struct DecodedJwt {
    std::string header;                  // JOSE header (JSON text)
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> signature;  // ES256: r then s, 32 bytes each
};

// Armours bare base64 certificate text; a text already holding the header line is returned as it is.
std::string attachPemCertLabel(const std::string& text);

// Every certificate signed by the next one's key, the last one by its own. An empty chain holds;
// skip: nothing is checked.
bool verifyPemChain(const std::vector<std::string>& chain, bool skip);

// The first three base64url parts of a compact token (padding optional, later parts ignored); empty
// when there are fewer than three.
std::optional<DecodedJwt> decodeJwt(const std::string& token);

// The token's "x5c" chain, followed by rootPem, links up (unless skip) and the first certificate of
// that chain verifies the token's ES256 signature (always checked).
bool verifyJwt(const std::string& token, const std::string& rootPem, bool skip);

}  // namespace kovra::network
