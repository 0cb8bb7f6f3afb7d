#pragma once
// kovra::lcm::New4LayerBundleLoader: reads a "new4Layer" bundle into the stores the SCMS exchange
// fills. First the configured trust lists ("certBundle"/"extraTrcls": a TRCLA, the TRCL it signs and
// a folder of TDCL files), then the root CA and infrastructure folders of the bundle, then one folder
// per pseudonym certificate under "dut" (the certificate and its raw SM2 private key), each of which
// becomes a signing handle once a test message signed with it verifies.

#include <cstdint>
#include <string>
#include <vector>

#include "cmi/bundle_loader.h"
#include "cmi/station_context.h"
#include "quern/octstr.h"
#include "v2xasn/ydt3957.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"
#include "zel_config/config.h"

namespace kovra {
class EeCmhManager;
class ProfileCache;
class SecureDataService;
class StationSecurityManagementEntity;
}  // namespace kovra

namespace kovra::lcm {

class LcmRepository;

class New4LayerBundleLoader : public BundleLoaderImpl {
public:
    New4LayerBundleLoader(LcmRepository& repository, SecureDataService& sds, StationSecurityManagementEntity& ssme,
                          EeCmhManager& eeCmhManager, ProfileCache& profiles, const config::LcmConfig& config,
                          const StationContext& station);

    bool loadPseudonymCert(const std::string& bundlePath, config::BundleType type) override;

    // Trust lists; a list that does not verify installs nothing.
    void loadTrcl(const std::string& trclaPath, const std::string& trclPath, config::BundleType type);
    void loadTdcl(const std::string& tdclDir, config::BundleType type);
    OctStr encodeTbsRootCtlOer(v2xasn_ydt3957::ASN1T_ToBeSignedRootCtl& tbs);
    OctStr encodeTbsPkiCtlOer(v2xasn_ydt3957::ASN1T_ToBeSignedPkiCtl& tbs);

    // One "rootca" or "infra" folder.
    bool loadInfraCertFromBundle(const std::string& folder);
    // One pseudonym folder of "dut"; its certificate ids are added to `ids`.
    bool parsePseudonymCertFromFile(const std::string& dutPath, const std::string& name,
                                    std::vector<std::uint64_t>& ids);
    // Signs the test payload with the handle and has the store verify the certificate with it.
    bool checkCertificateValidity(std::uint64_t hashedId8, std::uint32_t cmh);

private:
    template <class TbsList>
    bool verifyTrustList(const OctStr& tbsOer, const v2xasn_ydt3957::ASN1T_IssuerIdentifier& issuer,
                         const v2xasn_ydt3957::ASN1T_Signature& signature, const char* notFound);
    template <class C, class T>
    std::string textOf(T& value);

    LcmRepository& repository;
    SecureDataService& sds;
    StationSecurityManagementEntity& ssme;
    EeCmhManager& eeCmhManager;
    ProfileCache& profiles;
    const config::LcmConfig& config;
    const StationContext station;
    // Decodes the bundle files; emptied at the end of every operation.
    asn::AsnAllocator allocator;
    asn::AsnCodec codec;
    // Encodes the to-be-signed parts of trust lists only.
    asn::AsnAllocator tbsAllocator;
    asn::AsnCodec tbsCodec;
};

}  // namespace kovra::lcm
