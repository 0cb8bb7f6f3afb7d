#pragma once
// The hardware engines: CryptoEngineHWVerify sends asynchronous verifications in batches to the
// Craton2 ECC service; CryptoEngineHW also keeps private keys in the HED HSM and signs, derives
// and decrypts there. Their hardware state (caches, service handles, the ECC socket) is
// process-wide, so one hardware engine runs per process; a second one is refused at init.

#include <cstdint>
#include <string>

#include "atlk/ecc_sdk.h"
#include "cryptofunction/crypto_engine_sw.h"
#include "cryptofunction/crypto_exception.h"

namespace kovra {

// Name of a HED status code ("Unknown HED error code" for a code outside the table).
std::string convertRetrunCodeToString(std::uint32_t code);
// Crypto error value of a non-zero HED status code.
CryptoEValue hedCodeToEValue(std::uint32_t code);
// Crypto error value of a non-zero Autotalks status code.
CryptoEValue atlkCodeToEValue(atlk_rc_t code);

// Start-up and shutdown shared by the hardware engines; never built alone.
class CryptoEngineHWBase : public CryptoEngineSW {
public:
    // HSM access settings: a JSON file in the "signHSM" "configPath" directory, owner-only.
    static constexpr const char* kAccessFile = "hed_access.json";

    ~CryptoEngineHWBase() override;
    void init() override;
    std::string name() override;

protected:
    CryptoEngineHWBase() = default;
};

class CryptoEngineHWVerify : public CryptoEngineHWBase {
public:
    CryptoEngineHWVerify() = default;
    // Stops the verification threads while this class's consumer can still run.
    ~CryptoEngineHWVerify() override;

    // Batch loop of the hardware consumer thread.
    void verifyConsumer() override;
    // Fills out from request with the request id id.
    void verifyRequest2AtlkRequest(ecc_request_t& out, const VerifyRequest& request, std::uint32_t id);
    // e = SM3(Z || message) for the public key x || y and the signer id.
    OctStr genSM2Digest(const OctStr& publicKey, const OctStr& message, const OctStr& signerId);
};

// Keys with ids 1 to 239 live in the HSM slot of the same number; other ids are software keys
// and take the software engine's path.
class CryptoEngineHW : public CryptoEngineHWVerify {
public:
    static constexpr std::uint32_t kFirstSlot = 1;
    static constexpr std::uint32_t kSlotCount = 239;
    static bool isHsmKeyId(std::uint32_t keyId) { return keyId >= kFirstSlot && keyId < kFirstSlot + kSlotCount; }

    CryptoEngineHW() = default;
    ~CryptoEngineHW() override;

    KeyIdAndOctets newPrivateKey(const EccCurve& curve, const PrivateKeyType& type) override;
    KeyIdAndOctets importPrivateKey(const OctStr& key, const EccCurve& curve, const PrivateKeyType& type) override;
    OctStr exportPrivateKey(const std::uint32_t& keyId) override;
    void deletePrivateKey(const std::uint32_t& keyId) override;
    // The key's slot is emptied once its record is gone: a failed write keeps the key usable.
    void keyDropped(std::uint32_t keyId) override;
    EccCurvePoint exportPublicKey(const std::uint32_t& keyId, const EccCurve& curve, const bool& compressed) override;
    void deleteSymmKey(const std::uint32_t& keyId, const SymmName& name) override;
    EccSignature sign(const std::uint32_t& keyId, const EccCurve& curve, const OctStr& message, const SignType& type,
                      const OctStr& signerId) override;
    KeyIdAndOctets genCocoonPrivateKey(const std::uint32_t& caterPrivId, const EccCurve& curve, const OctStr& ek,
                                       const std::uint32_t& i, const std::uint32_t& j, const bool& forCert) override;
    KeyIdAndOctets genExplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                  const std::uint32_t& i, const std::uint32_t& j, const bool& forCert,
                                                  const OctStr& r, const EccCurve& curve) override;
    OctStr eciesDecrypt(const HashName& hashName, const std::uint32_t& rId, const EccCurvePoint& V, const OctStr& C,
                        const OctStr& T, const std::uint32_t& tagLen, const OctStr& P1) override;
    OctStr random(const std::uint32_t& size) override;
    OctStr getHedHsmIvd(IvdType type) override;

private:
    KeyIdAndOctets multiplyAdd(std::uint32_t caterPrivId, EccCurve curve, const OctStr& addend, const char* failText);
};

}  // namespace kovra
