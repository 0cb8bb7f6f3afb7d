#include "cmi/canonical_key.h"

#include <algorithm>
#include <cctype>

#include "cert_util/cert_util.h"
#include "cryptofunction/crypto_function.h"
#include "cryptofunction/crypto_util.h"
#include "quern/logger.h"
#include "repository/lcm_repository.h"
#include "v2xbase/asn_convert_common.h"

namespace kovra::lcm {

namespace {

std::string upperHex(const OctStr& bytes)
{
    std::string hex = bytes.hexlify();
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

// Only these algorithms have a curve in the canonical conversion.
bool hasCanonicalForm(PubkeyAlgorithmType algorithm)
{
    return algorithm == PubkeyAlgorithmType::ecdsaNistP256withSha256 ||
           algorithm == PubkeyAlgorithmType::ecdsaBrainpoolP256r1withSha256 ||
           algorithm == PubkeyAlgorithmType::ecdsaBrainpoolP384r1withSha384;
}

OctStr canonicalOf(PubkeyAlgorithmType algorithm, const EccCurvePoint& point)
{
    return crypto_util::convertPubKeytoCanonicalPubKey(static_cast<crypto_util::PubkeyAlgorithmType>(algorithm),
                                                       point, true);
}

}  // namespace

CanonicalKey::CanonicalKey(const config::LcmConfig::CanonicalInfo& config, LcmRepository& repository,
                           CanonicalKeyMaterial& material, std::ostream& out)
    : config(config), repository(repository), material(material), out(out)
{
}

std::uint32_t CanonicalKey::importCanonicalPrivateKey()
{
    std::lock_guard lock(mutex);
    return importLocked();
}

std::uint32_t CanonicalKey::importLocked()
{
    const auto [cmh, point] = material.getNewCmh(config.signingKeyAlgorithm, true, true);
    (void)point;
    // Separators between the digit pairs (spaces, colons) are skipped.
    const OctStr privateKey = unhexlify(config.secretKey);
    if (material.cmhStoreKeyPair(cmh, config.signingKeyAlgorithm, privateKey, EccCurvePoint{}))
        return recordLocked(cmh) ? cmh : 0;
    KOVRA_LOG_ERROR("Failed to store private key for Canonical Public Key Generation.");
    material.deleteCmhs({cmh});
    return 0;
}

// The key is handed out once its record is on the device (one synced write): one that a restart
// would not find again must never be registered. A refused record is not written over with a
// take-back of its own (the key database takes back a write it answered as failed); the new
// handle goes.
bool CanonicalKey::recordLocked(std::uint32_t cmh)
{
    if (repository.setCanonicalCmh(cmh))
        return true;
    KOVRA_LOG_ERROR("The canonical key (CMH {}) could not be recorded; it is not kept.", cmh);
    try {
        material.deleteCmhs({cmh});
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("The handle {} of the canonical key that was not recorded stays: {}", cmh, e.what());
    }
    return false;
}

std::uint32_t CanonicalKey::recordedLocked()
{
    const std::uint32_t cmh = repository.getCanonicalCmh();
    // A key deleted behind its record (a reset stopped part-way, say) cannot be handed out: the
    // station goes on as one without a canonical key.
    if (cmh != 0 && !material.cmhHasPrivateKey(cmh)) {
        KOVRA_LOG_WARN("The recorded canonical key (CMH {}) is no longer in the key store; it counts as none.", cmh);
        return 0;
    }
    return cmh;
}

OctStr CanonicalKey::publicKeyOf(std::uint32_t cmh, EccCurvePoint* point)
{
    // An algorithm without a canonical form has no curve to export with either: the key stays
    // recorded and its canonical form is empty, as on the first call.
    if (!hasCanonicalForm(config.signingKeyAlgorithm))
        return {};
    const std::uint32_t keyId = material.cmhGetKeyId(cmh);
    *point = getCrypto()->exportPublicKey(keyId, cert_util::toEccCurve(config.signingKeyAlgorithm), true);
    return canonicalOf(config.signingKeyAlgorithm, *point);
}

OctStr CanonicalKey::genCanonicalKey()
{
    if (!config.activate) {
        KOVRA_LOG_WARN("zel.conf option 'canonicalInfo/activate' is disabled. Please check the configuration settings.");
        return {};
    }
    std::lock_guard lock(mutex);
    std::uint32_t cmh = recordedLocked();
    if (cmh == 0 && config.importCanonicalKey)
        cmh = importLocked();

    OctStr canonical;
    EccCurvePoint point;
    const char* head = nullptr;
    if (cmh != 0) {
        canonical = publicKeyOf(cmh, &point);
        head = "Canonical public key is already in the device : ";
    } else {
        std::tie(cmh, point) = material.getNewCmh(config.signingKeyAlgorithm, true, true);
        if (!recordLocked(cmh))
            return {};
        canonical = canonicalOf(config.signingKeyAlgorithm, point);
        head = "New canonical public key has been generated : ";
    }
    out << "\x1b[1;4m" << head << upperHex(canonical) << "\x1b[0m\n";
    out << "\x1b[1;4m" << "Used public key : [" << eccCurveToStr(point.curve) << "|"
        << static_cast<int>(point.form) << "] " << upperHex(point.point) << "\x1b[0m\n";
    out.flush();
    return canonical;
}

std::pair<std::string, OctStr> CanonicalKey::getCanonicalInfo()
{
    std::lock_guard lock(mutex);
    std::uint32_t cmh = recordedLocked();
    if (cmh == 0 && config.importCanonicalKey)
        cmh = importLocked();
    if (cmh == 0) {
        KOVRA_LOG_ERROR(
            "Failed to get Canonical public key from the device.\nPlease check the configuration or generate "
            "canoncial key using tarnix. '-o genCanonicalKey'");
        return {config.canonicalId, {}};
    }
    EccCurvePoint point;
    return {config.canonicalId, publicKeyOf(cmh, &point)};
}

}  // namespace kovra::lcm
