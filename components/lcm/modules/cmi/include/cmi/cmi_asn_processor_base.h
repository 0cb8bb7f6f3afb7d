#pragma once
// kovra::lcm::CmiAsnProcessorBase: the SCMS message layer as the management interface calls it.
// No operation lets an exception out: failures are result codes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmi/cmi_types.h"
#include "quern/octstr.h"

namespace kovra::lcm {

enum class ProvisionType : std::uint32_t { PLAIN = 0 };

// A certificate description the generate operations take; this profile neither fills nor reads it.
struct CertInfo {};

template <typename T>
struct ParseResult {
    std::vector<T> values;
    LcmResultCode code = LcmResultCode::SUCCESS;
};

using OctParseResult = ParseResult<OctStr>;
using CtlParseResult = std::map<DownloadedCertType, ParseResult<std::uint64_t>>;

class CmiAsnProcessorBase {
public:
    virtual ~CmiAsnProcessorBase() = default;
    virtual OctStr generateEnrollmentCsr(const std::string& name) = 0;
    virtual OctStr generateAuthCertProvisioning(EeCertType type, ProvisionType provision, const CertInfo& first,
                                                const CertInfo& second) = 0;
    virtual OctStr generateAuthCertDownload(const CertInfo& first, const CertInfo& second, const OctStr& hash,
                                            std::uint16_t iValue) = 0;
    virtual CtlParseResult parseCtl(CmiStage stage, const OctStr& response) = 0;
    virtual OctParseResult parseCertFromEcaResponse(const OctStr& response) = 0;
    virtual OctParseResult parseRaProvisionResponse(const OctStr& response) = 0;
    virtual OctParseResult parseCertFromAcaResponse(const OctStr& response) = 0;
    virtual OctParseResult parseCertificateZipOer(const OctStr& archive, std::uint16_t iValue) = 0;
    virtual OctParseResult parseCrlResponse(const OctStr& response) = 0;
    virtual OctParseResult extractCertFromAcaResponse(const OctStr& response, std::uint32_t a, std::uint32_t b) = 0;
    // Whether trust lists arrive authenticated by their transport.
    virtual void setCtlAuthenticated(bool) {}
};

}  // namespace kovra::lcm
