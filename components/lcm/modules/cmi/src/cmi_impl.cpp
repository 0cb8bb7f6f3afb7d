/*
 * Turns a service id and a stage into one request to the back end, and turns the answer into
 * stored state and a result for the service. requestCmiJob builds and sends the request;
 * onScmsResponseReceived takes the answer and passes a successful body to processProxyResponse,
 * which chooses the parser by service id. With the loadBundle test setting on, nothing is sent:
 * requestBundle makes the answer itself and replayEvent carries it through onReplay into the same
 * path. Request and answer meet in shared state, namely the repository and the i-value lists, and
 * resetState clears both when the back end rejects what the station holds.
 */
#include "cmi/cmi_impl.h"

#include <exception>

#include "cert_util/cert_util.h"
#include "cert_util/ivalue_handler.h"
#include "cmi/cmi_asn_processor.h"
#include "cmi/cmi_stage_handler.h"
#include "cmi/scms_connector.h"
#include "network_proxy/service_proxy_client.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "quern/time_util.h"
#include "repository/lcm_repository.h"
#include "ssme/station_security_management_entity.h"

namespace kovra::lcm {

namespace {

// convertServiceIdToCmiStage repeats 0xa000, 0xb000, 0xc000 and 0xd000 as literals, so a change
// here has to be made there as well. The ids must also fit in 16 bits, because kRequestService is
// cast to that width when its update time is written.
constexpr std::uint32_t kConfigService = 0xa000;
constexpr std::uint32_t kProxyService = 0xa001;
constexpr std::uint32_t kRequestService = 0xb000;
constexpr std::uint32_t kDownloadService = 0xc000;
constexpr std::uint32_t kCrlService = 0xd000;
constexpr std::uint32_t kAutoUpdateService = 0xe000;

// Compared with the numeric results of both getCertificateInfo and checkIssuerCertRevocation, so
// it has to match the two result enums.
constexpr std::uint32_t kRevoked = 16;
// Compared with the number cmhGetStatus returns; a handle with another status takes no part in the
// revocation check.
constexpr std::uint32_t kKeyAndCertificate = 2;

}  // namespace

// iValues is built from *keyDb, so keyDb must be declared before it in the class: members are
// initialised in declaration order, whatever order is written here.
CmiImpl::CmiImpl(LcmRepository& repository, config::LcmConfig& config, ProfileCache& profiles,
                 CmiSecureData& secureData, StationSecurityManagementEntity& ssme, CmiEndEntity& endEntity,
                 CmiCrlStore& crls, Scheduler& scheduler)
    : Cmi(scheduler),
      repository(repository),
      config(config),
      profiles(profiles),
      secureData(secureData),
      ssme(ssme),
      endEntity(endEntity),
      crls(crls),
      processor(std::make_unique<CmiAsnProcessor>(repository, config, endEntity, secureData, ssme)),
      loader(std::make_unique<BundleLoader>(endEntity, nullptr)),
      keyDb(KeyDB::inst(repository.getRepositoryPath())),
      iValues(IValueHandler::instance(*keyDb)),
      replayEvent(scheduler)
{
    // The handler captures this, so no replay may run once the object is gone.
    replayEvent.subscribe([this](const ScmsResponseData& data) { onReplay(data); });
}

CmiImpl::~CmiImpl()
{
    // No answer may reach this object once its members start to go.
    detachScmsConnector();
}

// Also true when the connector has no service proxy client, since requestCmiJob sets the flag when
// there is nothing to connect.
bool CmiImpl::isProxyConnected() { return proxyConnected; }

// Returns the index of the request now in flight. An empty set means there is no transport answer
// to wait for: a bundle replay, a proxy stage, an unhandled stage, or a request that could not be
// built or sent. In the last two of these the failure is published through publishResponseLater.
// Throws std::runtime_error when no connector is set.
std::set<std::uint32_t> CmiImpl::requestCmiJob(std::uint32_t serviceId, CmiStage stage)
{
    KOVRA_LOG_TRACE("Service id: {}", serviceId);
    // Tested ahead of the connector, so bundle replays work without one.
    if (config.bootstrapTest.loadBundle) {
        {
            // The pair must be stored before requestBundle raises the event, because onReplay
            // drops an index it cannot find. The lock ends first since onReplay takes the same
            // mutex. The service id is its own index, so a repeat before the replay still leaves
            // one entry, and the first replay uses it up.
            std::lock_guard<std::mutex> lock(replayMutex);
            replayPairs[serviceId] = serviceId;
        }
        requestBundle(serviceId);
        return {};
    }
    if (getScmsConnector() == nullptr)
        throw std::runtime_error("Scms connector was not specified.");

    if (serviceId == kProxyService) {
        network::HttpClientBase* client = getScmsConnector()->getHttpClient();
        if (client == nullptr || client->getClientTypeId() != network::kServiceProxyClientTypeId) {
            KOVRA_LOG_WARN("Service proxy connector was not specified. Skipping proxy client connection control.");
            proxyConnected = true;  // nothing to connect
            return {};
        }
        // The type id compared above is what makes this downcast valid.
        auto* proxy = static_cast<network::ServiceProxyClient*>(client);
        if (stage == CmiStage::CONNECT_PROXY) {
            // The proxy connector asks for this outcome once the job returns: a failed connection is retried.
            proxyConnected = proxy->createProxyConnection();
            if (!proxyConnected)
                KOVRA_LOG_WARN("Proxy connection could not be created.");
        } else if (stage == CmiStage::DISCONNECT_PROXY) {
            proxy->removeProxyConnection();
            proxyConnected = false;
        }
        return {};
    }

    ScmsRequestData data;
    ScmsRequestType type = ScmsRequestType::UNKNOWN;
    switch (stage) {
    // UPDATE_CTL and ENROLL share one request type; only the url tells the back end which of the
    // two is meant.
    case CmiStage::UPDATE_CTL:
        KOVRA_LOG_TRACE("Requesting CTL Only...");
        data.url = "retrieve_config_only_ctl";
        type = ScmsRequestType::RETRIEVE_CONFIG;
        break;
    case CmiStage::ENROLL:
        KOVRA_LOG_TRACE("Requesting CTL...");
        data.url = "retrieve_config";
        type = ScmsRequestType::RETRIEVE_CONFIG;
        break;
    case CmiStage::REQUEST_CERTIFICATE: {
        KOVRA_LOG_TRACE("Requesting certificate generation...");
        const OctStr request =
            processor->generateAuthCertProvisioning(EeCertType::PSEUDONYM, ProvisionType::PLAIN, CertInfo{}, CertInfo{});
        if (request.empty()) {
            // Nothing to send (already requested, or no keys): the service hears of it as a failure.
            KOVRA_LOG_WARN("No certificate request was built; nothing is sent.");
            CmiResponse failed = buildCmiResponse(serviceId, packingLcmResultPair(LcmResultCode::FAILURE,
                                                                                  NetworkOperationResponseCode::UNKNOWN));
            publishResponseLater(failed);
            return {};
        }
        data.url = "request_cert";
        data.requestData["octet_stream"] = cert_util::OctToStr(request);
        type = ScmsRequestType::REQUEST_CERT;
        break;
    }
    case CmiStage::DOWNLOAD_CERTIFICATE: {
        KOVRA_LOG_TRACE("Requesting certificate download...");
        // The i-value is not kept with the request: processProxyResponse asks for it again when
        // the answer arrives. The lists must not change in between, or the batch would be stored
        // under another value.
        const std::uint16_t iValue = iValues.getToBeDownloadedIValue();
        KOVRA_LOG_DEBUG("To be downloaded I Value: {}(HEX: {:X})", iValue, iValue);
        data.url = "download_cert";
        data.requestData["octet_stream"] = cert_util::OctToStr(repository.getRequestHash());
        data.requestData["i_value"] = std::to_string(iValue);
        type = ScmsRequestType::DOWNLOAD_CERT;
        break;
    }
    case CmiStage::UPDATE_CRL:
        KOVRA_LOG_TRACE("Requesting CRL...");
        data.url = "download_crl";
        type = ScmsRequestType::DOWNLOAD_CRL;
        break;
    // Stages without a request of their own, such as UPDATE_ECA or UPDATE_RA, send nothing and
    // publish nothing.
    default:
        return {};
    }

    const std::optional<std::uint16_t> index = sendRequest(serviceId, type, data);
    // The test is on the optional, not on the number, so index 0 counts as a request that was
    // sent.
    if (!index) {
        // The transport started nothing, so no answer will come.
        publishResponseLater(buildCmiResponse(
            serviceId, packingLcmResultPair(LcmResultCode::FAILURE, NetworkOperationResponseCode::UNKNOWN)));
        return {};
    }
    return {*index};
}

// The body is parsed only if both codes of the transport result say success. Parsing then replaces
// resultCode and leaves responseCode alone, so an unreadable body shows as a successful response
// code beside a failing result code. Other failures are returned as they came.
CmiResponse CmiImpl::onScmsResponseReceived(std::uint32_t serviceId, const ScmsResponseData& data)
{
    KOVRA_LOG_TRACE("Service id: {}", serviceId);
    network::HttpResponseData response;
    response.result = data.resultPair;
    response.headers = data.headers;
    response.body = data.body;
    CmiResponse out = buildCmiResponse(serviceId, response.result);
    if (out.resultCode == LcmResultCode::SUCCESS && out.responseCode == NetworkOperationResponseCode::SUCCESS) {
        out.resultCode = processProxyResponse(serviceId, response);
    } else if (out.responseCode == NetworkOperationResponseCode::INCORRECT_REQUEST_HASH ||
               out.responseCode == NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS) {
        // Both codes mean the back end does not know what this station refers to, so the local
        // state is dropped to let provisioning start over.
        resetState();
        // The time goes to the request service, not to the download service whose answer is being
        // handled.
        if (serviceId == kDownloadService)
            repository.setLastUpdatedTime(static_cast<std::uint16_t>(kRequestService), getTime32());
    }
    return out;
}

// An empty body is refused before the service id is looked at, so the parsers below never see one.
// An id without a parser gives FAILURE.
LcmResultCode CmiImpl::processProxyResponse(std::uint32_t serviceId, const network::HttpResponseData& response)
{
    KOVRA_LOG_ENTRY();
    if (response.body.empty())
        return LcmResultCode::INVALID_RESPONSE;
    const OctStr body = cert_util::strToOct(response.body);
    switch (serviceId) {
    case kConfigService: {
        // Worked out anew for each answer and set before parseCtl, so a value from an earlier
        // connector cannot carry over to this list.
        processor->setCtlAuthenticated(ctlAuthenticatedByTransport());
        // The answer does not carry its stage, so UPDATE_CTL is passed for whichever configuration
        // request was sent.
        const CtlParseResult result = processor->parseCtl(CmiStage::UPDATE_CTL, body);
        // The first entry that failed decides the result; the other entries are not reported.
        for (const auto& entry : result)
            if (entry.second.code != LcmResultCode::SUCCESS)
                return entry.second.code;
        return LcmResultCode::SUCCESS;
    }
    case kRequestService:
        return processor->parseRaProvisionResponse(body).code;
    case kDownloadService: {
        const std::uint16_t iValue = iValues.getToBeDownloadedIValue();
        const OctParseResult result = processor->parseCertificateZipOer(body, iValue);
        // Recorded only after a successful parse, so a failed batch is not counted as downloaded.
        if (result.code == LcmResultCode::SUCCESS)
            iValues.appendIValue(IValueType::DOWNLOADED, iValue);  // the i-value the batch was stored under
        return result.code;
    }
    case kCrlService: {
        const OctParseResult result = processor->parseCrlResponse(body);
        if (result.code != LcmResultCode::SUCCESS)
            return result.code;
        // Stops at the first list that cannot be stored; the ones before it are not taken back.
        for (const OctStr& crl : result.values)
            if (!crls.storeCompositeCrl(crl))
                return LcmResultCode::FAILURE;
        // Runs after the lists are stored, so that the check can take the new revocations into
        // account.
        return validateCertChain() ? LcmResultCode::SUCCESS : LcmResultCode::CERTIFICATE_CHAIN_REVOKED;
    }
    default:
        return LcmResultCode::FAILURE;
    }
}

bool CmiImpl::ctlAuthenticatedByTransport()
{
    // The proxy client checks a trust list's token against the pinned back-end root before it hands
    // the list on, unless a test configuration turned that off.
    ScmsConnectorBase* connector = getScmsConnector();
    network::HttpClientBase* client = connector != nullptr ? connector->getHttpClient() : nullptr;
    // Without a service proxy client nothing vouches for the list, so the processor is told it was
    // not authenticated.
    if (client == nullptr || client->getClientTypeId() != network::kServiceProxyClientTypeId)
        return false;
    return !static_cast<network::ServiceProxyClient*>(client)->getSkipRequestInternalCertificate();
}

// False means the station has nothing left to sign with: each usable certificate is revoked, or
// the issuer check reports revocation. Having no psid, no handle or no usable certificate gives
// true, as there is nothing to judge. Handles are looked up for the first psid only.
bool CmiImpl::validateCertChain()
{
    const std::vector<std::uint32_t> psids = endEntity.getAllPsid();
    if (psids.empty())
        return true;
    const std::set<std::uint32_t> cmhs = endEntity.getEeCmhs(psids.front());
    if (cmhs.empty())
        return true;
    std::vector<OctStr> certificates;
    // Stays true when the loop skips each handle, which is why certificates.empty() has to be
    // tested before this counts as revocation. With two certificates of status 16 and 0, the
    // second clears the flag and both go on to the issuer check.
    bool allRevoked = true;
    for (std::uint32_t cmh : cmhs) {
        if (secureData.cmhGetStatus(cmh) != kKeyAndCertificate)
            continue;
        OctStr certificate = secureData.cmhGetCertificate(cmh);
        const auto info = ssme.getCertificateInfo(CertIdType::CERTIFICATE, certificate);
        const auto status = static_cast<std::uint32_t>(info.resultCode);
        if (status == kRevoked) {
            KOVRA_LOG_DEBUG("Certificate is revoked. CMH: {}, Cert: ({})", cmh, certificate.hexlify());
        } else {
            KOVRA_LOG_DEBUG("Certificate status is: {}", status);
            allRevoked = false;
        }
        certificates.push_back(std::move(certificate));
    }
    if (allRevoked) {
        if (certificates.empty())
            return true;
        KOVRA_LOG_WARN("All certificates are revoked. No valid certificate available to proceed.");
        return false;
    }
    return static_cast<std::uint32_t>(ssme.checkIssuerCertRevocation(certificates)) != kRevoked;
}

void CmiImpl::resetState()
{
    // The status has to be read before deleteAll and clearStatus, since getStatus takes it from
    // the cache or the repository and both are emptied below.
    KOVRA_LOG_INFO("Resetting LCM State...");
    // The proxy connection outlives the reset: without its stage no configuration would ever run again.
    const CmiInstallStatus connection =
        stageHandler != nullptr ? stageHandler->getStatus(CmiStage::CONNECT_PROXY) : CmiInstallStatus::NOT_DOWNLOADED;
    repository.setNextDlTime(0);
    repository.setCrlRetryCount(0);
    repository.setLastCrlRequestTime(0);
    repository.setCertRequested(false);
    repository.deleteAll();  // the lifecycle records only
    if (stageHandler != nullptr) {
        stageHandler->clearStatus();  // its cache would still show the deleted stages
        stageHandler->setStatus(CmiStage::CONNECT_PROXY, connection);
    }
    iValues.clearIList(IValueType::LOADED);
    iValues.clearIList(IValueType::DOWNLOADED);
    endEntity.cmhClear();
    // Must follow cmhClear, which would otherwise clear the handles of the keys just loaded.
    if (config.bootstrapTest.loadBundleKey)
        endEntity.loadBundleKeys();
}

// A failure reaches the caller as an empty OctStr, not as an exception. Only the first extracted
// value is returned.
OctStr CmiImpl::extractCertFromAcaResponse(const OctStr& response, std::uint32_t a, std::uint32_t b)
{
    KOVRA_LOG_ENTRY();
    const OctParseResult result = processor->extractCertFromAcaResponse(response, a, b);
    if (result.code != LcmResultCode::SUCCESS || result.values.empty()) {
        KOVRA_LOG_ERROR("Failed to extract certificate from ACA-Response");
        return OctStr();
    }
    return result.values.front();
}

// A std::exception from the loader is logged and becomes false, so callers have one kind of
// failure to handle.
bool CmiImpl::loadBundleData(const std::string& bundlePath, config::BundleType type, EeCertType certType)
{
    try {
        return loader->loadCertificate(bundlePath, type, certType);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Unhandled error was occurred while loadBundleData. Reason: {}", e.what());
        return false;
    }
}

std::vector<std::string> CmiImpl::findBundleCertWithIvalue(const std::string& bundlePath, config::BundleType type,
                                                           std::uint32_t iValue) const
{
    return loader->findBundleCertWithIvalue(bundlePath, type, iValue);
}

void CmiImpl::clearBundleLoaderCache()
{
    std::lock_guard<std::mutex> lock(replayMutex);
    loader->clearCache();
}

OctStr CmiImpl::loadBundleData(std::uint32_t) { return OctStr(); }

void CmiImpl::requestBundle(std::uint32_t serviceId)
{
    KOVRA_LOG_TRACE("Service id: {}", serviceId);
    auto data = std::make_unique<ScmsResponseData>();
    // Has to equal the key requestCmiJob put into replayPairs, or onReplay ignores the event.
    data->requestIndex = serviceId;
    if (serviceId != kAutoUpdateService && serviceId != kProxyService) {
        data->resultPair = packingLcmResultPair(LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS);
        data->body = cert_util::OctToStr(loadBundleData(serviceId));
    } else {
        // The result pair stays at its default and the body empty, but the event is still raised,
        // so the stored pair is used up.
        KOVRA_LOG_DEBUG("Skipping load bundle sequence because of ignorable policy id: {}", serviceId);
    }
    replayEvent.invokeAsync(std::unique_ptr<const ScmsResponseData>(std::move(data)));
}

// Runs a replayed answer through the same handling as a real one. The pair is erased before the
// work starts, so one stored request is answered at most once, and an unknown index is ignored.
void CmiImpl::onReplay(const ScmsResponseData& data)
{
    std::uint32_t serviceId = 0;
    {
        // Held for the lookup only: a job requested while the answer is handled or published takes
        // this mutex again, and std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(replayMutex);
        auto it = replayPairs.find(data.requestIndex);
        if (it == replayPairs.end())
            return;
        serviceId = it->second;
        replayPairs.erase(it);
    }
    CmiResponse response;
    try {
        response = onScmsResponseReceived(serviceId, data);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Failed to process the response of service {:#x}. Reason: {}", serviceId, e.what());
        // The exception left response unassigned, so it is rebuilt from the transport result. The
        // service then still hears of the failure.
        response = buildCmiResponse(serviceId, data.resultPair);
        response.resultCode = LcmResultCode::INVALID_RESPONSE;
    }
    publishResponse(response);
}

}  // namespace kovra::lcm
