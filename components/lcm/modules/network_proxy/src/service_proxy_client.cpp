/*
 * Carries certificate, CTL and CRL requests to the SOME/IP proxy library and publishes their
 * outcomes as asynchronous events. request() numbers a request and picks its path by URL;
 * requestToProxy() arms a time-out job and hands over the payload; the outcome comes back through
 * the listener's callbacks or onTimeout(). The listener's transaction map settles races:
 * refused(), onTimeout() and removeProxyConnection() publish only if removeTransaction() still
 * finds the request. connectionMutex serialises connecting, disconnecting and request(), and
 * timeoutJobMutex guards the job table. Unless skipConnectionHandleCheck is set, requests go out
 * only while the listener holds a nonzero connection handle.
 */
#include "network_proxy/service_proxy_client.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "proxy_result_pairs.h"
#include "network/tls_files.h"
#include "quern/json_util.h"
#include "quern/logger.h"
#include "quern/station_file.h"
#include "system_service/scheduler.h"

namespace kovra::network {

namespace {

using Brelin::V2X::SecurityProvisioning::PayloadT;
using Brelin::V2X::SecurityProvisioning::V2XSecurityUpdateProxy;
using proxy_pairs::kTimedOut;
// Also the result of a request that the proxy refuses, or that is still pending when the
// connection is deleted.
constexpr std::uint32_t kNotConnected = proxy_pairs::kSomeIpError;

V2XSecurityUpdateProxy& wrapper()
{
    // Process lifetime: the proxy library's entry object; a connection lives from a client's
    // createConnection to its deleteConnection at the client's end.
    static V2XSecurityUpdateProxy instance;
    return instance;
}

std::vector<std::uint8_t> bytesOf(const std::string& s)
{
    return {s.begin(), s.end()};
}

std::string textOf(const std::vector<std::uint8_t>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

const StationFile::Item kProxySettings{"proxy settings file", "", StationFile::Kind::file, StationFile::Use::read};

}  // namespace

// Lets a time-out job reach the client only while it exists.
struct ServiceProxyClient::JobGuard {
    // A job holds this for its whole call into the client, which is what makes the destructor wait
    // for it.
    std::mutex mutex;
    // Null once the destructor has passed its guard step; a job that fires later finds null and
    // does nothing.
    ServiceProxyClient* client = nullptr;
};

// The order of the body matters: the listener takes its switches when it is built, so the settings
// are read first, and the trust file and callbacks need the listener to exist.
ServiceProxyClient::ServiceProxyClient(const std::string& configPath, const std::string& keyDbFolder)
    : apiRequestTypes{{"retrieve_config_only_ctl", RequestType::CTL},
                      {"retrieve_config", RequestType::CTL},
                      {"request_cert", RequestType::PSEUDONYM_REQUEST},
                      {"download_cert", RequestType::PSEUDONYM_DOWNLOAD},
                      {"download_crl", RequestType::CRL}},
      configDir(std::filesystem::path(configPath).parent_path().string()),
      jobGuard(std::make_shared<JobGuard>())
{
    KOVRA_LOG_ENTRY();
    setClientTypeId(kServiceProxyClientTypeId);
    readConfig(configPath);
    jobGuard->client = this;
    // The station's own listener: its switches and its store are this file's and this station's.
    listener = std::make_shared<ProxyListener>(keyDbFolder, skipConnectionHandleCheck, skipVerifyTRMSCertChain,
                                               skipRequestInternalCertificate);
    useTrustAnchorFile(httpOptions);
    // The callbacks capture a raw pointer to this client. It is also passed as the first argument,
    // by which the destructor clears them again with clearCallbacks().
    listener->setCallbacks(
        this, [this](std::uint32_t id) { ctlDownload(id); },
        [this](std::uint32_t id, std::uint32_t pair, const std::vector<std::uint8_t>& bytes) {
            responseCallback(id, pair, bytes);
        },
        [this](std::uint32_t id, std::uint32_t pair) { errorCallback(id, pair); });
}

ServiceProxyClient::~ServiceProxyClient()
{
    KOVRA_LOG_ENTRY();
    // Set before the wake, because the waiters test it when they wake. createProxyConnection()
    // holds connectionMutex while it waits, so without these two lines removeProxyConnection()
    // below could block for up to connectionWaitTimeout seconds.
    running = false;
    listener->wakeHandleWaiters();
    {
        // waits for a time-out job that is running now
        std::lock_guard<std::mutex> lock(jobGuard->mutex);
        jobGuard->client = nullptr;
    }
    removeProxyConnection();
    {
        // removeProxyConnection() returns early when deleteConnection fails and then leaves its
        // jobs registered, so what remains is cleared here.
        std::lock_guard<std::mutex> lock(timeoutJobMutex);
        for (const auto& entry : timeoutJobs)
            Scheduler::getInstance().deregisterJob(entry.second);
        timeoutJobs.clear();
    }
    listener->clearCallbacks(this);
    // The proxy library may keep the listener: it keeps nothing of this station.
    listener->close();
}

void ServiceProxyClient::readConfig(const std::string& path)
{
    nlohmann::json json;
    try {
        // Its switches turn checks of the back end off: read only as the station's own.
        if (const std::optional<std::string> text = readStationFile(path, kProxySettings))
            json = stringToJson(*text);
    } catch (const StationFileRefused& e) {
        KOVRA_LOG_ERROR("The {}", e.what());
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Proxy settings {} cannot be read: {}", path, e.what());
    }
    // Reached with null when the file is absent, refused or failed to parse. An empty object or
    // array is treated the same way, and the members keep their defaults.
    if (json.is_null() || ((json.is_object() || json.is_array()) && json.empty())) {
        KOVRA_LOG_WARN("Faild to read config json file from path({}). Using default data.", path);
    } else {
        // a wrong type raises the JSON library's type error
        requestInternalCertIdx = json.value("requestInternalCertIdx", requestInternalCertIdx);
        skipConnectionHandleCheck = json.value("skipConnectionHandleCheck", skipConnectionHandleCheck);
        skipVerifyTRMSCertChain = json.value("skipVerifyTRMSCertChain", skipVerifyTRMSCertChain);
        skipRequestInternalCertificate = json.value("skipRequestInternalCertificate", skipRequestInternalCertificate);
        connectionWaitTimeout = json.value("connectionWaitTimeout", connectionWaitTimeout);
    }
    if (skipVerifyTRMSCertChain)
        KOVRA_LOG_WARN("brelin.json: skipVerifyTRMSCertChain is set: certificate chains of the back end are not "
                       "checked (test use only).");
    if (skipRequestInternalCertificate)
        KOVRA_LOG_WARN("brelin.json: skipRequestInternalCertificate is set: CTL answers are taken without any check "
                       "(test use only).");
    if (skipConnectionHandleCheck)
        KOVRA_LOG_WARN("brelin.json: skipConnectionHandleCheck is set: requests go out without a proxy connection.");
}

// The path is resolved against the folder of the proxy settings file. It may come out empty, which
// is logged as "(none)" and still handed to the listener.
void ServiceProxyClient::useTrustAnchorFile(const HttpOptions& options)
{
    const std::string path = resolveTlsFiles(options, configDir).tls.caCertPath;
    KOVRA_LOG_INFO("Trust file of the proxy's back end: {}", path.empty() ? std::string("(none)") : path);
    listener->setTrustAnchorFile(path);
}

void ServiceProxyClient::setHttpOptions(const HttpOptions& options)
{
    KOVRA_LOG_ENTRY();
    {
        // Pairs with registerTimeoutJobBy(), which reads the time-out under the same mutex,
        // possibly on another thread.
        std::lock_guard<std::mutex> lock(optionsMutex);
        httpOptions = options;
    }
    useTrustAnchorFile(options);
}

HttpOptions& ServiceProxyClient::getHttpOptions()
{
    KOVRA_LOG_ENTRY();
    return httpOptions;
}

// Connected means that the proxy has reported a nonzero handle; a successful createConnection
// alone isn't enough.
bool ServiceProxyClient::isConnected() const
{
    return listener && listener->getHandle() != 0;
}

ProxyListener* ServiceProxyClient::getProxyListener() const
{
    return listener.get();
}

// Blocks until the proxy reports a handle, the client is being destroyed, or connectionWaitTimeout
// seconds have passed. Only the first gives true. When a handle is already there, no second
// connection is created and the wait ends at once.
bool ServiceProxyClient::createProxyConnection()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(connectionMutex);
    KOVRA_LOG_INFO("Trying to create connection for V2XSecurityUpdateProxy...");
    if (!isConnected()) {
        const auto status = wrapper().createConnection(listener);
        if (status != 0) {
            KOVRA_LOG_ERROR("createConnection failed. status code: {}", status);
            return false;
        }
    }
    KOVRA_LOG_INFO("ProxyConnector connection created. Waiting for obtaining handle from proxy...");
    // With skipConnectionHandleCheck set, the first condition holds even for handle 0, so this
    // succeeds without the proxy having reported anything.
    const bool connected = listener->waitForHandle(
        [this](std::uint32_t handle) { return handle != 0 || skipConnectionHandleCheck; }, [this] { return !running; },
        std::chrono::seconds(connectionWaitTimeout));
    if (connected) {
        KOVRA_LOG_INFO("connection handle is {}. Creating proxy connection succeed.", listener->getHandle());
        return true;
    }
    if (!running) {
        KOVRA_LOG_WARN("Deconstructing was detected. Ignoring proxy connecting...");
        return false;
    }
    KOVRA_LOG_ERROR("The proxy reported no connection handle within {} s.", connectionWaitTimeout);
    return false;
}

// Deletes the connection, ends the requests still waiting for an answer, then waits for the handle
// to return to 0. If deleteConnection fails, it returns false at once and leaves the pending
// requests and their jobs as they were.
bool ServiceProxyClient::removeProxyConnection()
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(connectionMutex);
    KOVRA_LOG_INFO("Deleting connection of ProxyConnector(V2XSecurityUpdateProxy)...");
    if (isConnected()) {
        const auto status = wrapper().deleteConnection();
        if (status != 0) {
            KOVRA_LOG_ERROR("deleteConnection failed. status code: {}", status);
            return false;
        }
    }
    // The ids are collected under timeoutJobMutex but ended after it is released: errorCallback()
    // goes on to deregisterTimeoutJobBy(), which locks the same non-recursive mutex and would
    // deadlock.
    std::vector<std::uint32_t> pending;
    {
        std::lock_guard<std::mutex> jobLock(timeoutJobMutex);
        for (const auto& entry : timeoutJobs) {
            Scheduler::getInstance().deregisterJob(entry.second);
            pending.push_back(entry.first);
        }
        timeoutJobs.clear();
    }
    // Their answers can no longer come: each still in flight ends now.
    for (std::uint32_t id : pending)
        if (listener->removeTransaction(id))
            errorCallback(id, kNotConnected);
    bool disconnected = true;
    // The destructor clears running first, so it skips this wait and gets true.
    if (running)
        disconnected = listener->waitForHandle(
            [this](std::uint32_t handle) { return handle == 0 || skipConnectionHandleCheck; },
            [this] { return !running; }, std::chrono::seconds(connectionWaitTimeout));
    KOVRA_LOG_INFO("Deleting connection of ProxyConnector(V2XSecurityUpdateProxy)...Done");
    return disconnected;
}

// Only data.url selects the operation; the method argument is ignored. The returned id names the
// request in the later event, and it is returned even when the request has already failed for want
// of a connection.
std::uint32_t ServiceProxyClient::request(RestfulApiMethod, const HttpRequestData& data)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(connectionMutex);
    // Unsigned wrap-around: after 4294967295 the increment gives 0, which is replaced by 1.
    if (++requestIdCounter == 0)
        requestIdCounter = 1;  // 0 is no request
    const std::uint32_t id = requestIdCounter;
    if (!isConnected() && !skipConnectionHandleCheck) {
        KOVRA_LOG_WARN("ProxyConnector was not connected. Throwing SOME/IP error.");
        errorCallback(id, kNotConnected);
        return id;
    }
    // An unknown URL throws std::out_of_range here, before a transaction or a time-out job exists,
    // so there is nothing to undo and no event is published.
    const RequestType type = apiRequestTypes.at(data.url);
    // Both configuration URLs map to RequestType::CTL, so the URL has to tell them apart. This one
    // goes straight to the CTL; "retrieve_config" asks for the root certificate first.
    if (data.url == "retrieve_config_only_ctl") {
        KOVRA_LOG_DEBUG("Proxy client request to only Ctl download");
        ctlDownload(id);
        return id;
    }
    switch (type) {
    case RequestType::CTL:
        requestTrmsCertificate(id);
        break;
    case RequestType::PSEUDONYM_REQUEST:
        requestPseudonymCertificate(id, data);
        break;
    case RequestType::PSEUDONYM_DOWNLOAD:
        downloadPseudonymCertificate(id, data);
        break;
    case RequestType::CRL:
        downloadCrl(id);
        break;
    }
    return id;
}

// Reached from request(), from requestTrmsCertificate() when the certificate step is skipped, and
// from the listener once it has settled the root certificate. In the last case the request keeps
// its id and is entered again under the same transaction.
void ServiceProxyClient::ctlDownload(std::uint32_t requestId)
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("Request ID of CTL download: {}", requestId);
    // The proxy's transaction id is only the low 16 bits of the request id, so the full id is
    // stored beside it. Request 65543 travels as 7, and the listener maps an answer for 7 back to
    // 65543.
    listener->updateTransactionMap(static_cast<std::uint16_t>(requestId), RequestType::CTL, requestId);
    requestToProxy(RequestType::CTL, requestId, {}, 0, {});
}

// First half of a full configuration request: asks for the back end's root certificate. The CTL
// download follows when the listener calls back through ctlDownload().
void ServiceProxyClient::requestTrmsCertificate(std::uint32_t requestId)
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("Request ID of request TRMS Certificate: {}", requestId);
    KOVRA_LOG_DEBUG("Connection handle: {}", listener->getHandle());
    KOVRA_LOG_DEBUG("Certificate index has been set to: {}", requestInternalCertIdx & 0xFFu);
    listener->updateTransactionMap(static_cast<std::uint16_t>(requestId), RequestType::CTL, requestId);
    if (skipRequestInternalCertificate) {
        ctlDownload(requestId);
        return;
    }
    // request() has checked this already, but the proxy can withdraw its handle in between. The
    // transaction entered above must then be removed along with reporting the error.
    if (!isConnected() && !skipConnectionHandleCheck) {
        KOVRA_LOG_WARN("ProxyConnector was not connected. Throwing SOME/IP error.");
        listener->removeTransaction(requestId);
        errorCallback(requestId, kNotConnected);
        return;
    }
    // the root certificate's answer can be lost like any other
    registerTimeoutJobBy(requestId);
    // Only the low byte of the configured index is sent: 257 (0x101) goes out as 1.
    const auto status = wrapper().requestInternalCertificate(
        requestId, listener->getHandle(), static_cast<std::uint8_t>(requestInternalCertIdx & 0xFFu));
    if (status != 0)
        refused(requestId, status);
}

void ServiceProxyClient::requestPseudonymCertificate(std::uint32_t requestId, const HttpRequestData& data)
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("Request ID of request pseudonym certificate: {}", requestId);
    // at() throws when the entry is missing. It runs before the transaction is entered, so a
    // malformed request leaves none behind.
    const std::string& request = data.requestData.at("octet_stream");
    listener->updateTransactionMap(static_cast<std::uint16_t>(requestId), RequestType::PSEUDONYM_REQUEST, requestId);
    requestToProxy(RequestType::PSEUDONYM_REQUEST, requestId, {}, 0, bytesOf(request));
}

void ServiceProxyClient::downloadPseudonymCertificate(std::uint32_t requestId, const HttpRequestData& data)
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("Request ID of download pseudonym certificate: {}", requestId);
    const std::string& hash = data.requestData.at("octet_stream");
    const int iValue = std::stoi(data.requestData.at("i_value"));
    // requestToProxy() narrows the period to 16 bits, so 65536 would otherwise go out as period 0.
    // The check comes before the transaction is entered, and std::stoi throws by itself on text
    // without a leading number.
    if (iValue < 0 || iValue > 0xFFFF)
        throw std::out_of_range("i_value " + std::to_string(iValue) + " is not an i-period");
    listener->updateTransactionMap(static_cast<std::uint16_t>(requestId), RequestType::PSEUDONYM_DOWNLOAD, requestId);
    requestToProxy(RequestType::PSEUDONYM_DOWNLOAD, requestId, bytesOf(hash), static_cast<std::uint32_t>(iValue), {});
}

void ServiceProxyClient::downloadCrl(std::uint32_t requestId)
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("Request ID of download CRL: {}", requestId);
    listener->updateTransactionMap(static_cast<std::uint16_t>(requestId), RequestType::CRL, requestId);
    requestToProxy(RequestType::CRL, requestId, {}, 0, {});
}

// Common last step for the requests that carry a payload. The caller must have entered the
// transaction already, since the answer, the time-out and a refusal all look it up. Unused fields
// are passed as empty vectors or 0.
void ServiceProxyClient::requestToProxy(RequestType type, std::uint32_t requestId,
                                        const std::vector<std::uint8_t>& requestHash, std::uint32_t iPeriod,
                                        const std::vector<std::uint8_t>& payloadRequest)
{
    KOVRA_LOG_ENTRY();
    PayloadT payload;
    payload.requestType = type;
    payload.requestHash = requestHash;
    payload.iPeriod = static_cast<std::uint16_t>(iPeriod);
    payload.payloadRequest = payloadRequest;
    payload.transactionID = static_cast<std::uint16_t>(requestId);
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - request id: {}", requestId);
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - apiVersion: {}", payload.apiVersion);
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - payloadVersion: {}", payload.payloadVersion);
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - requestType: {}", static_cast<std::uint32_t>(type));
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - iPeriod: {}", payload.iPeriod);
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - requset hash: {}", textOf(requestHash));
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - payloadRequest: {}", textOf(payloadRequest));
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - transactionID: {}", payload.transactionID);
    if (!isConnected() && !skipConnectionHandleCheck) {
        // e.g. the connection went away between the request and the CTL download the listener started
        KOVRA_LOG_WARN("ProxyConnector was not connected. Ignoring request.");
        listener->removeTransaction(requestId);
        errorCallback(requestId, kNotConnected);
        return;
    }
    KOVRA_LOG_DEBUG("ServiceProxyClient::request - connection handle: {}", listener->getHandle());
    // Armed before the request goes out, so an answer that comes back at once finds it to clear.
    registerTimeoutJobBy(requestId);
    const auto status = wrapper().requestProxy(requestId, listener->getHandle(), payload);
    if (status != 0)
        refused(requestId, status);
}

// Ends a request for which the library call returned a nonzero status. Its time-out job is already
// armed at that point, and errorCallback() clears it.
void ServiceProxyClient::refused(std::uint32_t requestId, std::int32_t status)
{
    KOVRA_LOG_WARN("The proxy refused request {}. status code: {}", requestId, status);
    // the proxy may report it through the listener as well: whoever ends the request publishes
    if (listener->removeTransaction(requestId))
        errorCallback(requestId, kNotConnected);
}

// Arms one time-out per request id, using the HTTP options' time-out in seconds, or the default
// when that is 0.
void ServiceProxyClient::registerTimeoutJobBy(std::uint32_t requestId)
{
    KOVRA_LOG_ENTRY();
    std::uint32_t timeOut;
    {
        std::lock_guard<std::mutex> lock(optionsMutex);
        timeOut = httpOptions.timeOut;
    }
    if (timeOut == 0)
        timeOut = kDefaultTimeOutSeconds;
    // Held until the job id is recorded. A job that fires at once blocks on this mutex in
    // onTimeout(), so it can't erase its entry before the entry is written.
    std::lock_guard<std::mutex> lock(timeoutJobMutex);
    // A full configuration request comes here twice, for the root certificate and for the CTL. The
    // first job stays, so one limit covers both: with 30 s, a certificate that arrives after 20 s
    // leaves 10 s for the CTL.
    if (timeoutJobs.count(requestId) != 0)
        return;
    // The job captures the shared guard and not this, so the guard outlives the client for as long
    // as a job still refers to it.
    const std::shared_ptr<JobGuard> guard = jobGuard;
    // The delay is in milliseconds and is widened to 64 bits before multiplying: 4294968 s gives
    // 4294968000 ms, which no longer fits in 32 bits.
    const std::uint32_t jobId = Scheduler::getInstance().registerJobOnce(
        [guard, requestId](std::uint32_t) {
            std::lock_guard<std::mutex> guardLock(guard->mutex);
            if (guard->client)
                guard->client->onTimeout(requestId);
        },
        static_cast<std::uint64_t>(timeOut) * 1000);
    if (jobId == Scheduler::kInvalidId)
        return;
    timeoutJobs[requestId] = jobId;
    KOVRA_LOG_DEBUG("Timeout job for the request proxy registered. ReqID: {}, JobID: {}", requestId, jobId);
}

void ServiceProxyClient::deregisterTimeoutJobBy(std::uint32_t requestId)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(timeoutJobMutex);
    const auto it = timeoutJobs.find(requestId);
    // Normal for a request that failed before its job was armed, or whose job has just fired.
    if (it == timeoutJobs.end())
        return;
    Scheduler::getInstance().deregisterJob(it->second);
    KOVRA_LOG_DEBUG("Timeout job was deregistered. ReqID: {}, JobID: {}", requestId, it->second);
    timeoutJobs.erase(it);
}

// Runs inside the scheduler's job with the guard's mutex held, so the client can't finish its
// destructor meanwhile.
void ServiceProxyClient::onTimeout(std::uint32_t requestId)
{
    {
        std::lock_guard<std::mutex> lock(timeoutJobMutex);
        // The job has fired, so its entry goes first; errorCallback() below then finds nothing to
        // deregister. The mutex is released before that call because it locks it again.
        timeoutJobs.erase(requestId);
    }
    // Only a request still in flight times out: an answer that was taken first wins.
    if (!listener->removeTransaction(requestId))
        return;
    errorCallback(requestId, kTimedOut);
}

// Publishes a failed request. A pair of 0 publishes nothing and leaves the time-out job armed. The
// event's text is the same for every error, time-outs included, so only the result pair tells them
// apart.
void ServiceProxyClient::errorCallback(std::uint32_t requestId, std::uint32_t resultPair)
{
    KOVRA_LOG_ENTRY();
    if (resultPair == 0)
        return;
    deregisterTimeoutJobBy(requestId);
    invokeAsyncEvent(requestId, HttpResponseData{resultPair, {}, "some_ip_error"});
}

// Publishes an answer the listener has already matched to its request. That includes failures
// reported by the back end, whose code is in the result pair. The bytes are copied unchanged into
// the text, zero bytes included.
void ServiceProxyClient::responseCallback(std::uint32_t requestId, std::uint32_t resultPair,
                                          const std::vector<std::uint8_t>& bytes)
{
    KOVRA_LOG_ENTRY();
    deregisterTimeoutJobBy(requestId);
    KOVRA_LOG_DEBUG("Request ID: {}, Response Code: {}", requestId, resultPair);
    KOVRA_LOG_DEBUG("Response data: {}", textOf(bytes));
    invokeAsyncEvent(requestId, HttpResponseData{resultPair, {}, textOf(bytes)});
}

}  // namespace kovra::network

namespace kovra::brelin {

void brelinSecurityUpdateShutdown()
{
    Brelin::V2X::SecurityProvisioning::V2XSecurityUpdate_Shutdown();
}

}  // namespace kovra::brelin
