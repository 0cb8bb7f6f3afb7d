/*
 * Hands each call on key handles to one of two collaborators: creating and deleting handles goes
 * to eeCmhManager, while storing a key pair, finding a key id and testing for a private key go to
 * cmhs. The functions add no checks of their own, and results come back unchanged.
 */
#include "cmi/ee_canonical_key_material.h"

#include "ee_cmh_manager/ee_cmh_manager.h"
#include "sds/standard_cmh_manager.h"

namespace kovra::lcm {

std::pair<std::uint32_t, EccCurvePoint> EeCanonicalKeyMaterial::getNewCmh(PubkeyAlgorithmType algorithm,
                                                                          bool compressed, bool excludeFromSigning)
{
    return eeCmhManager.getNewCmh(algorithm, compressed, excludeFromSigning);
}

void EeCanonicalKeyMaterial::deleteCmhs(const std::set<std::uint32_t>& handles)
{
    eeCmhManager.deleteCmhs(handles);
}

bool EeCanonicalKeyMaterial::cmhStoreKeyPair(std::uint32_t cmh, PubkeyAlgorithmType algorithm,
                                             const OctStr& privateKey, const EccCurvePoint& publicKey)
{
    return cmhs.cmhStoreKeyPair(cmh, algorithm, privateKey, publicKey);
}

std::uint32_t EeCanonicalKeyMaterial::cmhGetKeyId(std::uint32_t cmh)
{
    return cmhs.cmhGetKeyId(cmh);
}

bool EeCanonicalKeyMaterial::cmhHasPrivateKey(std::uint32_t cmh)
{
    return cmhs.cmhHasPrivateKey(cmh);
}

}  // namespace kovra::lcm
