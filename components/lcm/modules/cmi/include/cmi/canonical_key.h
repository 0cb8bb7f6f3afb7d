#pragma once
// The station's canonical key: a long-lived key pair kept apart from pseudonym and enrolment
// material (its handle is excluded from signing), created on request or imported from the
// configuration, its handle number recorded in the lifecycle repository ("canonical_cmh"). Its
// public key is handed out as the DER SubjectPublicKeyInfo of the key's point.

#include <cstdint>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "cryptofunction/crypto_types.h"
#include "quern/octstr.h"
#include "zel_config/config.h"

namespace kovra::lcm {

class LcmRepository;

// What the canonical key uses of the end-entity handle manager and the secure data service.
class CanonicalKeyMaterial {
public:
    virtual ~CanonicalKeyMaterial() = default;
    // A new handle with a freshly generated key pair; with excludeFromSigning it is never picked
    // for signing messages.
    virtual std::pair<std::uint32_t, EccCurvePoint> getNewCmh(PubkeyAlgorithmType algorithm, bool compressed,
                                                             bool excludeFromSigning) = 0;
    virtual void deleteCmhs(const std::set<std::uint32_t>& cmhs) = 0;
    virtual bool cmhStoreKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, const OctStr& privateKey,
                                 const EccCurvePoint& publicKey) = 0;
    virtual std::uint32_t cmhGetKeyId(std::uint32_t cmh) = 0;
    // Whether the handle's private key is still in the key store.
    virtual bool cmhHasPrivateKey(std::uint32_t cmh) = 0;
};

class CanonicalKey {
public:
    // `out` receives the two report lines of genCanonicalKey (the standard output in service).
    CanonicalKey(const config::LcmConfig::CanonicalInfo& config, LcmRepository& repository,
                 CanonicalKeyMaterial& material, std::ostream& out = std::cout);

    // Imports the configured "secretKey" into a new excluded handle and records it; the handle, or 0
    // when the key was refused (the new handle is deleted again).
    std::uint32_t importCanonicalPrivateKey();
    // The canonical public key, created (or imported) on first use; empty when "activate" is off or
    // the algorithm has no canonical form.
    OctStr genCanonicalKey();
    // The configured id and the canonical public key (empty when there is none); never creates a key.
    std::pair<std::string, OctStr> getCanonicalInfo();

private:
    std::uint32_t importLocked();
    // Records the new handle in one synced write; false (the handle deleted) when that fails.
    bool recordLocked(std::uint32_t cmh);
    // The recorded handle, or 0 when none is recorded or its key is gone.
    std::uint32_t recordedLocked();
    OctStr publicKeyOf(std::uint32_t cmh, EccCurvePoint* point);

    const config::LcmConfig::CanonicalInfo& config;
    LcmRepository& repository;
    CanonicalKeyMaterial& material;
    std::ostream& out;
    // Between reading and writing the recorded handle, a second caller would create a second key.
    std::mutex mutex;
};

}  // namespace kovra::lcm
