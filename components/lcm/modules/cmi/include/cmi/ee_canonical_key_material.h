#pragma once
// The canonical key's material over the station's services: new excluded handles and their deletion
// from the end-entity handle manager, key pairs and key ids from the handle store.

#include "cmi/canonical_key.h"

namespace kovra {
class EeCmhManager;
class StandardCmhManager;
}  // namespace kovra

namespace kovra::lcm {

class EeCanonicalKeyMaterial : public CanonicalKeyMaterial {
public:
    EeCanonicalKeyMaterial(EeCmhManager& eeCmhManager, StandardCmhManager& cmhs)
        : eeCmhManager(eeCmhManager), cmhs(cmhs)
    {
    }

    std::pair<std::uint32_t, EccCurvePoint> getNewCmh(PubkeyAlgorithmType algorithm, bool compressed,
                                                     bool excludeFromSigning) override;
    void deleteCmhs(const std::set<std::uint32_t>& handles) override;
    bool cmhStoreKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm, const OctStr& privateKey,
                         const EccCurvePoint& publicKey) override;
    std::uint32_t cmhGetKeyId(std::uint32_t cmh) override;
    bool cmhHasPrivateKey(std::uint32_t cmh) override;

private:
    EeCmhManager& eeCmhManager;
    StandardCmhManager& cmhs;
};

}  // namespace kovra::lcm
