#pragma once
// kovra::StandardEncrypter: a payload encrypted into an IEEE 1609.2 Ieee1609Dot2Data with
// encryptedData: one RecipientInfo per addressee (pre-shared key, symmetric key wrap, or ECIES /
// SM2 key transport to a certificate, a signed-data key or a response encryption key) and the
// payload under AES-128-CCM or SM4-CCM with a fresh or stored data-encryption key.
//
// Rules kept here:
//  * a certificate is a recipient only when the certificate store verified it (status 10, which
//    also says not revoked) and it is within its validity period now;
//  * a symmetric recipient whose key is the data key is refused (the payload and the key wraps
//    share one nonce);
//  * a request that fails leaves no new symmetric handle behind;
//  * a message key (MESSAGE_KEY) lives for the call only: nothing reaches the key database;
//  * messages of any size up to the codec's limit (buffers grow).
// encryptData runs under the encrypter's mutex.

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "profile/profile.h"
#include "quern/octstr.h"
#include "sds/cmh.h"
#include "sds/standard_cmh_manager.h"
#include "sds/standard_signer.h"
#include "ssme/station_security_management_entity.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"

namespace kovra {

enum class DataEncryptionKeyType : std::uint32_t {
    EXISTING_SYMMETRIC_CMH = 0,
    NEW_SYMMETRIC_CMH = 1,
    // A fresh key for this one message: never stored, no handle (the result's handle stays 0).
    MESSAGE_KEY = 2,
    // any other value is EXISTING_SYMMETRIC_CMH
};

namespace sec_params::EncryptedData {

struct Confirm {
    enum class ResultCode : std::uint32_t {
        SUCCESS = 0,
        INCORRECT_INPUTS = 1,
        FAIL_ON_ALL_CERTIFICATES = 2,
        FAIL_ON_SOME_CERTIFICATES = 3,
    };
    ResultCode resultCode = ResultCode::SUCCESS;
    OctStr encryptedData;                    // OER Ieee1609Dot2Data; empty unless encrypted
    std::uint32_t symmetricCmh = 0;          // handle of the data key; 0 unless encrypted
    std::vector<OctStr> failedCertificates;  // as given, in input order
};

}  // namespace sec_params::EncryptedData

// Input of a public-key recipient generator.
struct PublicKeyRecipientInfoParam {
    OctStr dataKey;      // the data-encryption key (16 octets)
    OctStr p1;           // ECIES P1 (not used by SM2)
    OctStr recipientId;  // 8 octets
    EccCurvePoint publicKey;
    bool compress = false;  // ephemeral point compressed
    OctStr ephemeralKey;    // fixed ephemeral private key (known-answer tests); empty: a fresh one
};

using PublicKeyRecipientInfoGenerator =
    std::function<bool(v2xasn::ASN1T_PKRecipientInfo&, const PublicKeyRecipientInfoParam&, asn::AsnAllocator&)>;
// (recipient info to fill, data key, key-encryption key, nonce, allocator)
using SymmKeyRecipientInfoGenerator = std::function<bool(v2xasn::ASN1T_SymmRecipientInfo&, const OctStr&,
                                                         const OctStr&, const OctStr&, asn::AsnAllocator&)>;

bool nistP256_publickey_recipientInfo_generator(v2xasn::ASN1T_PKRecipientInfo& info,
                                                const PublicKeyRecipientInfoParam& param,
                                                asn::AsnAllocator& allocator);
bool brainpool256_publickey_recipientInfo_generator(v2xasn::ASN1T_PKRecipientInfo& info,
                                                    const PublicKeyRecipientInfoParam& param,
                                                    asn::AsnAllocator& allocator);
bool sm2_publickey_recipientInfo_generator(v2xasn::ASN1T_PKRecipientInfo& info,
                                           const PublicKeyRecipientInfoParam& param, asn::AsnAllocator& allocator);
bool aes128Ccm_symmkey_recipientInfo_generator(v2xasn::ASN1T_SymmRecipientInfo& info, const OctStr& dataKey,
                                               const OctStr& keyEncryptionKey, const OctStr& nonce,
                                               asn::AsnAllocator& allocator);
bool sm4Ccm_symmkey_recipientInfo_generator(v2xasn::ASN1T_SymmRecipientInfo& info, const OctStr& dataKey,
                                            const OctStr& keyEncryptionKey, const OctStr& nonce,
                                            asn::AsnAllocator& allocator);

PublicKeyRecipientInfoGenerator getPublicKeyRecipientInfoGenerator(EccCurve curve);
PublicKeyRecipientInfoGenerator getPublicKeyRecipientInfoGenerator(PubkeyAlgorithmType algorithm);
SymmKeyRecipientInfoGenerator getSymmKeyRecipientInfoGenerator(SymmKeyAlgorithmType algorithm);
// brainpoolP256r1 for "ecies-brainpoolp256r1", SM2 for "ecenc-sm2256", NIST P-256 otherwise.
EccCurve getEccCurveFromPubkeyAlgorithm(PubkeyAlgorithmType algorithm);
SymmMode getSymmMode(SymmKeyAlgorithmType algorithm);
HashName getHashName(SymmKeyAlgorithmType algorithm);

// Whether the store's answer names a certificate that can be a recipient: found, verified
// (status 10), valid now, with an encryption key of a known algorithm.
bool checkValidationCert(const GetCertificateInfo::Confirm& confirm);

class StandardEncrypter {
public:
    using RecipientList = std::vector<v2xasn::ASN1T_RecipientInfo*>;
    using Confirm = sec_params::EncryptedData::Confirm;

    StandardEncrypter(StationSecurityManagementEntity& ssme, StandardCmhManager& cmhManager);
    StandardEncrypter(const StandardEncrypter&) = delete;
    StandardEncrypter& operator=(const StandardEncrypter&) = delete;

    // Exceptions: a symmetric handle the store does not hold, ASN.1 allocation failures, random
    // source errors.
    Confirm encryptData(const OctStr& payload, DataType dataType, DataEncryptionKeyType keyType,
                        std::uint32_t symmetricCmh, bool usePreSharedKey,
                        const std::vector<std::uint32_t>& symmetricKeyRecipients,
                        const std::vector<OctStr>& recipientCertificates,
                        const std::pair<EccCurvePoint, OctStr>& signedDataRecipient,
                        const EccCurvePoint& responseEncryptionKey, EcPointFormatType ecPointFormat,
                        const Profile& profile);

    // The held message with the payload encrypted under the data key and nonce, encoded; empty on
    // failure. RAW_DATA is wrapped as unsecuredData first.
    OctStr generateEncryptedData(SymmKeyAlgorithmType algorithm, DataType dataType, const OctStr& dataKey,
                                 const OctStr& nonce, const OctStr& payload);

    bool generatePreSharedKeyRecipientInfo(const OctStr& dataKey, SymmKeyAlgorithmType algorithm,
                                           RecipientList& recipients);
    bool generateSymmetricKeyRecipientInfo(const OctStr& dataKey, const std::vector<std::uint32_t>& handles,
                                           const OctStr& nonce, RecipientList& recipients);
    // The certificates that yielded no recipient info.
    std::vector<OctStr> generateCertificateRecipientInfo(const OctStr& dataKey, const std::vector<OctStr>& certificates,
                                                         bool compress, RecipientList& recipients);
    bool generateSignedDataRecipientInfo(const OctStr& dataKey, const std::pair<EccCurvePoint, OctStr>& keyAndHash,
                                         bool compress, RecipientList& recipients, PubkeyAlgorithmType algorithm);
    bool generateResponseEncryptionKeyRecipientInfo(const EccCurvePoint& key, const OctStr& dataKey, bool compress,
                                                    RecipientList& recipients, HashName hashName);

private:
    void newMessage();
    void startEncryptedData();
    // The data key: a message key of the profile's algorithm (messageKey), else symmetricCmh's.
    Confirm encrypt(const OctStr& payload, DataType dataType, bool messageKey, std::uint32_t symmetricCmh,
                    bool usePreSharedKey,
                    const std::vector<std::uint32_t>& symmetricKeyRecipients,
                    const std::vector<OctStr>& recipientCertificates,
                    const std::pair<EccCurvePoint, OctStr>& signedDataRecipient,
                    const EccCurvePoint& responseEncryptionKey, bool compress, const Profile& profile);
    void applyRecipients(const RecipientList& recipients);
    v2xasn::ASN1T_EncryptedData& encryptedData();

    StandardCmhManager& m_cmhManager;
    StationSecurityManagementEntity& m_ssme;
    asn::AsnAllocator m_allocator;
    asn::AsnCodec m_codec;
    v2xasn::ASN1T_Ieee1609Dot2Data* m_message = nullptr;
    std::mutex m_mutex;
};

}  // namespace kovra
