/*
 * Ties a handle to a key kept by the crypto engine, and turns handles into the JSON text of their
 * database records and back. A handle holds the engine's key id, not private key octets, so
 * making, importing and exporting keys goes through getCrypto(). Its status must reach
 * KEY_PAIR_ONLY before a certificate is accepted. The methods change only the object they are
 * called on; the manager works on a copy, which takes effect once saved.
 */
#include "sds/cmh.h"

#include <cctype>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "cryptofunction/crypto_function.h"
#include "quern/json_util.h"
#include "quern/logger.h"
#include "sds/cmh_db_cache.h"
#include "sds/sds_verifier_utils.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"
#include "v2xbase/asn/asn_util.h"
#include "v2xbase/asn/asn_instances.h"

namespace kovra {

// Everything other than sm4Ccm counts as AES-128 CCM. symmetricKeyHashedId8 splits the same way,
// so a further algorithm needs a branch in both.
SymmName symmNameOf(SymmKeyAlgorithmType algorithm)
{
    return algorithm == SymmKeyAlgorithmType::sm4Ccm ? SymmName::SM4_CCM_KEY : SymmName::AES128_CCM_KEY;
}

// ---- Cmh ----------------------------------------------------------------------------------------

EccCurvePoint Cmh::generateKeyPair(PubkeyAlgorithmType algorithm, bool compressed, bool held)
{
    const auto [curve, kind] = algTypeToCFTypes(algorithm);
    // An earlier key id is overwritten without deleting its key, which the caller may still own.
    // The manager asks for a held key when the handle is in memory; cmhPersist later writes key
    // and record together.
    keyId = getCrypto()->newPrivateKey(curve, kind, held ? KeyPlace::Held : KeyPlace::Stored);
    if (status != CmhStatus::KEY_AND_CERTIFICATE)
        status = CmhStatus::KEY_PAIR_ONLY;
    algorithmType = algorithm;
    return getCrypto()->exportPublicKey(keyId, curve, compressed);
}

// Binds a key the engine already has. The fields are set before the export, so an exception leaves
// this object changed; the manager then drops its copy unsaved.
EccCurvePoint Cmh::storeKeyId(PubkeyAlgorithmType algorithm, std::uint32_t id, bool compressed)
{
    const auto curve = algTypeToCFTypes(algorithm).first;
    algorithmType = algorithm;
    status = CmhStatus::KEY_PAIR_ONLY;
    keyId = id;
    return getCrypto()->exportPublicKey(keyId, curve, compressed);
}

bool Cmh::storeKeyPair(PubkeyAlgorithmType algorithm, const OctStr& privateKey, const EccCurvePoint& /*publicKey*/)
{
    const auto [curve, kind] = algTypeToCFTypes(algorithm);
    keyId = getCrypto()->importPrivateKey(privateKey, curve, kind);
    if (status != CmhStatus::KEY_AND_CERTIFICATE)
        status = CmhStatus::KEY_PAIR_ONLY;
    algorithmType = algorithm;
    return true;
}

// Only the state is checked here, and false leaves the object as it was. Whether the certificate
// verifies and carries the handle's key is decided by the manager's attachCertificate, before the
// changed copy is saved.
bool Cmh::storeCertificate(const OctStr& certificateOer, PrivateKeyTransformation transformation)
{
    if (status != CmhStatus::KEY_PAIR_ONLY) {
        KOVRA_LOG_ERROR("CMH Status is not KEY_PAIR_ONLY.");
        return false;
    }
    if (transformation != PrivateKeyTransformation::NONE) {
        KOVRA_LOG_ERROR("Butterfly Key Expansion is not supported yet in cmh");
        return false;
    }
    certificate = certificateOer;
    status = CmhStatus::KEY_AND_CERTIFICATE;
    return true;
}

// The point compressed, so that keys sent in any form compare by value.
static EccCurvePoint normalised(const EccCurvePoint& point)
{
    if (point.form == EccCurvePointForm::COMPRESSED_Y_0 || point.form == EccCurvePointForm::COMPRESSED_Y_1)
        return point;
    return getCrypto()->convEccCurvePointForm(point, SignType::COMPRESSED);
}

bool samePublicKey(const EccCurvePoint& a, const EccCurvePoint& b)
{
    // An empty point equals nothing, not even another empty one, so a certificate without the
    // wanted key never matches a handle.
    if (a.curve != b.curve || a.point.empty() || b.point.empty())
        return false;
    const EccCurvePoint na = normalised(a);
    const EccCurvePoint nb = normalised(b);
    // The form tells which of the two y values belongs to x, so COMPRESSED_Y_0 and COMPRESSED_Y_1
    // are different keys even with the same x.
    return na.form == nb.form && na.point.compare(nb.point) == 0;
}

EccCurvePoint Cmh::getPublicKey(bool compressed) const
{
    return getCrypto()->exportPublicKey(keyId, algTypeToCFTypes(algorithmType).first, compressed);
}

// ---- SymmetricCmh -------------------------------------------------------------------------------

std::uint32_t SymmetricCmh::generateKey(SymmKeyAlgorithmType algorithm, bool generate, const OctStr& key)
{
    algorithmType = algorithm;
    keyId = generate ? getCrypto()->newSymmKey(symmNameOf(algorithm))
                     : getCrypto()->importSymmKey(key, symmNameOf(algorithm));
    return keyId;
}

OctStr SymmetricCmh::getHashedId8() const
{
    // Needs a key in the engine. For keys kept only in memory the manager reports key id 0, so it
    // hashes their octets through symmetricKeyHashedId8 instead.
    return symmetricKeyHashedId8(algorithmType, getCrypto()->exportSymmKey(keyId, symmNameOf(algorithmType)));
}

// The hash runs over the OER encoding of the key choice, not the raw octets, so the algorithm's
// tag counts too. SM4 keys are hashed with SM3, AES keys with SHA-256.
OctStr symmetricKeyHashedId8(SymmKeyAlgorithmType algorithm, const OctStr& raw)
{
    asn::AsnAllocator allocator;
    v2xasn::ASN1T_SymmetricEncryptionKey value{};
    HashName hash = HashName::SHA256;
    if (algorithm == SymmKeyAlgorithmType::sm4Ccm) {
        value.t = v2xasn::T_SymmetricEncryptionKey_sm4Ccm;
        // The choice stores just a pointer, so the key lives in the allocator, which must last
        // until the encoding is done.
        auto& key = allocator.allocate<v2xasn::ASN1T_SymmetricEncryptionKey_sm4Ccm>();
        key = asn::convertOctStrToOsOctet<v2xasn::ASN1T_SymmetricEncryptionKey_sm4Ccm>(raw);
        value.u.sm4Ccm = &key;
        hash = HashName::SM3;
    } else {
        value.t = v2xasn::T_SymmetricEncryptionKey_aes128Ccm;
        auto& key = allocator.allocate<v2xasn::ASN1T_SymmetricEncryptionKey_aes128Ccm>();
        key = asn::convertOctStrToOsOctet<v2xasn::ASN1T_SymmetricEncryptionKey_aes128Ccm>(raw);
        value.u.aes128Ccm = &key;
    }
    const OctStr oer = asn::encodeOer<v2xasn::ASN1C_SymmetricEncryptionKey>(allocator, value);
    return hashedId8Of(getCrypto()->hash(hash, oer));
}

OctStr hashedId8Of(const OctStr& digest)
{
    // The digest needs at least 8 octets. For a 32-octet SHA-256 digest this takes octets 24 to
    // 31.
    return digest.substr(digest.size() - 8, 8);
}

// ---- records ------------------------------------------------------------------------------------

namespace _cmh {

void to_json(nlohmann::json& j, const CmhData& data)
{
    j = nlohmann::json::object();
    j["asymm_alg_type"] = pubkeyAlgorithmTypeToString(data.algorithmType);
    j["certificate"] = data.certificate.hexlify();
    j["cmh"] = data.cmh;
    // removeUnnamedKeys looks up "key_id" by this name in both kinds of record to learn which
    // stored keys are in use, so the name must stay the same in both.
    j["key_id"] = data.keyId;
    j["status"] = data.status;
}

void from_json(const nlohmann::json& j, CmhData& data)
{
    // A missing field or one of the wrong type raises an exception rather than leaving a default
    // in the handle.
    data.cmh = j.at("cmh").get<std::uint32_t>();
    data.keyId = j.at("key_id").get<std::uint32_t>();
    data.status = j.at("status").get<std::int32_t>();
    data.algorithmType = stringToPubkeyAlgorithmType(j.at("asymm_alg_type").get<std::string>());
    data.certificate = unhexlify(j.at("certificate").get<std::string>());
}

CmhData toData(const Cmh& cmh)
{
    // Values are matched by position here and in fromData, so reordering the fields of either
    // struct means changing both.
    return {cmh.handle, cmh.keyId, cmh.algorithmType, static_cast<std::int32_t>(cmh.status), cmh.certificate};
}

Cmh fromData(const CmhData& data)
{
    return {data.cmh, data.keyId, data.algorithmType, static_cast<CmhStatus>(data.status), data.certificate};
}

}  // namespace _cmh

namespace _scmh {

void to_json(nlohmann::json& j, const ScmhData& data)
{
    j = nlohmann::json::object();
    j["key_id"] = data.keyId;
    j["scmh"] = data.scmh;
    // Stored as a number, unlike the asymmetric algorithm's name, so renumbering
    // SymmKeyAlgorithmType would change the meaning of existing records.
    j["symm_alg_type"] = data.algorithmType;
}

void from_json(const nlohmann::json& j, ScmhData& data)
{
    data.keyId = j.at("key_id").get<std::uint32_t>();
    data.scmh = j.at("scmh").get<std::uint32_t>();
    data.algorithmType = j.at("symm_alg_type").get<std::int32_t>();
}

ScmhData toData(const SymmetricCmh& cmh)
{
    return {cmh.handle, cmh.keyId, static_cast<std::int32_t>(cmh.algorithmType)};
}

SymmetricCmh fromData(const ScmhData& data)
{
    return {data.scmh, data.keyId, static_cast<SymmKeyAlgorithmType>(data.algorithmType)};
}

}  // namespace _scmh

std::string HandleRecord<Cmh>::toText(const Cmh& cmh)
{
    return structToJsonStr(_cmh::toData(cmh));
}

Cmh HandleRecord<Cmh>::fromText(const std::string& text)
{
    return _cmh::fromData(jsonToStruct<_cmh::CmhData>(stringToJson(text)));
}

std::string HandleRecord<SymmetricCmh>::toText(const SymmetricCmh& cmh)
{
    return structToJsonStr(_scmh::toData(cmh));
}

SymmetricCmh HandleRecord<SymmetricCmh>::fromText(const std::string& text)
{
    return _scmh::fromData(jsonToStruct<_scmh::ScmhData>(stringToJson(text)));
}

// Also reads the stored highest handle number. "42" gives 42, "" and "-1" raise invalid_argument,
// and "4294967296" raises out_of_range.
std::uint32_t handleFromRecordKey(const std::string& rest)
{
    // Leading digits count ("7x" is 7), as the standard unsigned conversion reads them; a sign or
    // blank is not a digit.
    if (rest.empty() || std::isdigit(static_cast<unsigned char>(rest.front())) == 0)
        throw std::invalid_argument("stoul");
    unsigned long long value = 0;
    try {
        value = std::stoull(rest);
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoul");
    }
    // The 32-bit limit is tested explicitly because unsigned long long holds larger values, which
    // the cast below would silently cut down: 4294967297 would become handle 1.
    if (value > 0xFFFFFFFFull)
        throw std::out_of_range("stoul");
    return static_cast<std::uint32_t>(value);
}

}  // namespace kovra
