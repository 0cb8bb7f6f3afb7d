#pragma once
// What the management interface uses of the secure data service, the end-entity crypto material and
// the CRL verification entity: narrow views that the lifecycle core fills with the real services (or
// a test with its own). Each operation is named as the service names it.

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"

namespace kovra::lcm {

// The station's butterfly key pairs: 0 signing, 1 encryption.
enum class CaterpillarKeyType : std::uint32_t { SIGNING = 0, ENCRYPTION = 1 };

class CmiSecureData {
public:
    virtual ~CmiSecureData() = default;
    // Signed data (an encoded Ieee1609Dot2Data) through the normal road: preprocessing (the certificates
    // the signer carries enter the store) and verification of the header's PSID with the default
    // profile. The verification result, 0 when it verified.
    virtual std::uint32_t preprocessAndVerify(const OctStr& signedData, std::uint32_t psid) = 0;
    virtual std::uint32_t cmhGetKeyId(std::uint32_t cmh) = 0;
    // 1 key pair only, 2 key and certificate.
    virtual std::uint32_t cmhGetStatus(std::uint32_t cmh) = 0;
    virtual OctStr cmhGetCertificate(std::uint32_t cmh) = 0;
};

class CmiEndEntity {
public:
    virtual ~CmiEndEntity() = default;
    // The caterpillar handle and its public key (created and stored on first use).
    virtual std::pair<std::uint32_t, EccCurvePoint> getCaterpillarCmhFromDb(CaterpillarKeyType type, bool compressed) = 0;
    // The 16-byte butterfly expansion key (created and stored on first use).
    virtual OctStr getExpansionKeyFromDb(CaterpillarKeyType type) = 0;
    // Plaintext of one downloaded ACA response for the butterfly index (i, j), opened with the
    // encryption caterpillar key ((0, 0)) or its cocoon key; empty when it is not addressed to a
    // response key.
    virtual OctStr acaDecryptOer(const OctStr& response, std::uint16_t i, std::uint16_t j) = 0;
    // Loads the stored batch of i-value i now.
    virtual bool loadPseudonymCertificate(std::uint32_t iValue, std::uint32_t option) = 0;
    virtual std::vector<std::uint32_t> getAllPsid() = 0;
    virtual std::set<std::uint32_t> getEeCmhs(std::uint32_t psid) = 0;
    // The certificates of the station's own end-entity handles (pseudonym or application; not the
    // enrolment handle's), valid now or not.
    virtual std::vector<OctStr> getEeCertificates() = 0;
    // Forgets the station's own handles and deletes the caterpillar and expansion keys.
    virtual void cmhClear() = 0;
    // Imports the configured bootstrap keys again (the configuration's "bootstrapTest" "keys").
    virtual void loadBundleKeys() = 0;
    virtual void loadCmhFromDb(std::uint32_t spduLifetime) = 0;
};

class CmiCrlStore {
public:
    virtual ~CmiCrlStore() = default;
    // Verifies and installs one composite CRL (its OER).
    virtual bool storeCompositeCrl(const OctStr& compositeCrl) = 0;
};

}  // namespace kovra::lcm
