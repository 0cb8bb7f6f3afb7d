#pragma once
// kovra::lcm::CmiAsnProcessor: the SCMS message layer of this profile (YD/T 3957). It builds the
// pseudonym certificate request and reads what comes back: the trust list (CTL), the RA's signed
// acknowledgement, certificate batches of twenty encrypted ACA responses, and composite CRLs.
// Every operation that decodes or encodes runs under the processor's lock, on its one allocator and
// codec, which are emptied before the lock is released; no operation lets an exception out.

#include <atomic>
#include <cstdint>
#include <vector>
#include <mutex>
#include <string>

#include "cmi/cmi_asn_processor_base.h"
#include "cmi/cmi_ports.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"
#include "zel_config/config.h"

namespace kovra {
class HeldCertificates;
class StationSecurityManagementEntity;
}

namespace v2xasn {
struct ASN1T_SignedData;
}

namespace kovra::lcm {

class LcmRepository;

class CmiAsnProcessor : public CmiAsnProcessorBase {
public:
    static constexpr std::uint32_t kBatchSize = 20;
    // A batch archive larger than this is refused before it is opened.
    static constexpr std::size_t kMaxArchiveSize = 4u << 20;

    CmiAsnProcessor(LcmRepository& repository, config::LcmConfig& config, CmiEndEntity& endEntity,
                    CmiSecureData& secureData, StationSecurityManagementEntity& ssme);
    ~CmiAsnProcessor() override;

    OctStr generateEnrollmentCsr(const std::string& name) override;
    OctStr generateAuthCertProvisioning(EeCertType type, ProvisionType provision, const CertInfo& first,
                                        const CertInfo& second) override;
    OctStr generateAuthCertDownload(const CertInfo& first, const CertInfo& second, const OctStr& hash,
                                    std::uint16_t iValue) override;
    CtlParseResult parseCtl(CmiStage stage, const OctStr& response) override;
    OctParseResult parseCertFromEcaResponse(const OctStr& response) override;
    OctParseResult parseRaProvisionResponse(const OctStr& response) override;
    OctParseResult parseCertFromAcaResponse(const OctStr& response) override;
    OctParseResult parseCertificateZipOer(const OctStr& archive, std::uint16_t iValue) override;
    OctParseResult parseCrlResponse(const OctStr& response) override;
    OctParseResult extractCertFromAcaResponse(const OctStr& response, std::uint32_t a, std::uint32_t b) override;

    // The plaintext of one ACA response for (i, j) (opened by the end-entity material), or empty
    // when its recipient is not a response key; decoding and decryption errors are thrown.
    OctStr decryptAcaOer(const OctStr& acaResponse, std::uint16_t i, std::uint16_t j);
    // nextDlTime of a batch's ".info" entry; 0 when it cannot be read.
    std::uint32_t extractNextDlTime(const OctStr& info);

    // Whether trust lists arrive authenticated (the proxy road checks their token against the pinned
    // root): only then may a root they name become a trust anchor.
    void setCtlAuthenticated(bool authenticated) override;

    std::size_t encodeBufferSize();

private:
    CtlParseResult parseCtlLocked(const OctStr& response, const OctStr& hash, HeldCertificates& held);
    // The SCMS authority that sends an answer: the RA acknowledges a request, the ACA answers with
    // certificates (one by one or in a batch).
    enum class ScmsRole { RA, ACA };
    // Whether signed data is an answer of that authority: signed under the security management AID,
    // it verifies, its signer's SSP for that AID is a ScmsSsp naming the role (and the signer holds
    // no request permissions), and the signer is a certificate of the trust list or one that such a
    // certificate issued directly (not an ECA, an elector or the CA of end entities). Logs why not.
    bool verifyScmsAnswer(const OctStr& signedData, const v2xasn::ASN1T_SignedData& signedValue, ScmsRole role);
    // Why the trust-list CA of that id issues no SCMS authority, or empty. The CA that issues
    // pseudonym and application certificates issues end entities only, whatever role they claim. Its
    // certificate says so: an SCMS role of its own other than root or ica, else issue permissions
    // that allow no CA below it; so does having issued the station's own certificates. Only a CA
    // that states neither a role nor issue permissions is judged by its name ("pca" or "aca" as a
    // word of it).
    std::string endEntityIssuerRefusal(std::uint64_t issuerId);

    LcmRepository& repository;
    config::LcmConfig& config;
    CmiEndEntity& endEntity;
    CmiSecureData& secureData;
    StationSecurityManagementEntity& ssme;
    std::atomic<bool> ctlAuthenticated{false};
    std::mutex mutex;
    asn::AsnAllocator allocator;
    asn::AsnCodec codec;
};

}  // namespace kovra::lcm
