/*
 * Matches the download proxy's callbacks to the requests registered with updateTransactionMap and
 * passes each result to the client's handlers. For a CTL, responseInternalCertificate first
 * settles which root certificate is in use and calls updateCtlHandler; the token that arrives
 * through proxyResponse is then checked by processJwt against the stored root. Answers, errors and
 * certificates are handled under listenerMutex, which stays held while a handler runs, so a
 * handler must not call a setter, clearCallbacks or close on the same thread: the mutex is not
 * recursive. The connection handle has its own mutex, so waiting for it does not hold up the
 * answers.
 */
#include "network_proxy/proxy_listener.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "proxy_result_pairs.h"
#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "quern/station_file.h"
#include "quern/string_util.h"
#include "v2xbase/v2xbase.h"

namespace kovra {

namespace {

using Brelin::V2X::SecurityProvisioning::responseDataT;
using lcm::LcmResultCode;
using namespace proxy_pairs;

// The back end's trust file in the lifecycle folder, opened as the station's own.
const StationFile::Item kTrustFile{"TLS trust file", "", StationFile::Kind::file, StationFile::Use::read};

// Pads to 16 digits, so that ids line up in the log: 26 gives "000000000000001A".
std::string hex8(std::uint64_t id)
{
    return fmt::format("{:016X}", id);
}

std::string upperHex(const std::vector<std::uint8_t>& bytes)
{
    return OctStr(bytes.data(), bytes.size()).hexlify();
}

// Every "BEGIN CERTIFICATE" block of a PEM text, armoured as it stands.
std::vector<std::string> pemCertificates(const std::string& text)
{
    // Process lifetime: constants.
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    // Each round searches on from the end of the last block, so text between blocks is skipped.
    // With BEGIN at 10 and END at 700, the block is the 715 characters from 10 (the END line is 25
    // long) and the search goes on at 725.
    std::size_t pos = 0;
    for (;;) {
        const std::size_t b = text.find(begin, pos);
        if (b == std::string::npos)
            break;
        const std::size_t e = text.find(end, b);
        // A block cut off before its END line is dropped; the blocks found before it are still
        // returned.
        if (e == std::string::npos)
            break;
        // The newline is added because the cut stops right behind the END line; each entry is a
        // PEM text of its own.
        out.push_back(text.substr(b, e + end.size() - b) + "\n");
        pos = e + end.size();
    }
    return out;
}

// SM3 over the PEM text, last 8 bytes as a big-endian number; 0 when hashing fails.
std::uint64_t pemHashedId8(const std::string& pem)
{
    try {
        const OctStr digest = getCrypto()->hash(HashName::SM3, OctStr(pem.data(), pem.size()));
        if (digest.size() < 8)
            return 0;
        // SM3 gives 32 bytes, so this takes bytes 24 to 31. The id depends on the exact text: the
        // same certificate with other line breaks has another id, so PEM texts to be compared must
        // be built the same way.
        return v2x_base::convertHashedId8ToInt(digest.substr(digest.size() - 8, 8));
    } catch (const std::exception& e) {
        KOVRA_LOG_WARN("Hashing failed: {}", e.what());
        return 0;
    }
}

}  // namespace

// The switches are const members and can be read without a lock; changing one takes a new
// listener.
ProxyListener::ProxyListener(const std::string& dbPath, bool skipConnectionHandleCheck, bool skipVerifyTRMSCertChain,
                             bool skipRequestInternalCertificate)
    : skipConnectionHandleCheck(skipConnectionHandleCheck),
      skipVerifyTRMSCertChain(skipVerifyTRMSCertChain),
      skipRequestInternalCertificate(skipRequestInternalCertificate),
      repository(std::make_unique<proxy::ProxyRepository>(dbPath))
{
    KOVRA_LOG_ENTRY();
}

ProxyListener::~ProxyListener()
{
    KOVRA_LOG_ENTRY();
}

// Leaves callbackOwner as it is: a handler set here after setCallbacks is still cleared by that
// owner's clearCallbacks, while one set with no owner stays until it is replaced or the listener
// is closed.
void ProxyListener::setUpdateCtlCallback(UpdateCtlHandler handler)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(listenerMutex);
    updateCtlHandler = std::move(handler);
}

void ProxyListener::setResponseCallback(ResponseHandler handler)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(listenerMutex);
    responseHandler = std::move(handler);
}

void ProxyListener::setErrorCallback(ErrorHandler handler)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(listenerMutex);
    errorHandler = std::move(handler);
}

void ProxyListener::setCallbacks(const void* owner, UpdateCtlHandler updateCtl, ResponseHandler response,
                                 ErrorHandler error)
{
    std::lock_guard<std::mutex> lock(listenerMutex);
    updateCtlHandler = std::move(updateCtl);
    responseHandler = std::move(response);
    errorHandler = std::move(error);
    // Set under the same lock as the handlers, so clearCallbacks cannot see one client's handlers
    // with another's owner.
    callbackOwner = owner;
}

void ProxyListener::clearCallbacks(const void* owner)
{
    std::lock_guard<std::mutex> lock(listenerMutex);
    // The owner is compared as an address and not dereferenced. If client B has called
    // setCallbacks since A did, A's late call ends here and B's handlers stay.
    if (callbackOwner != owner)
        return;
    updateCtlHandler = nullptr;
    responseHandler = nullptr;
    errorHandler = nullptr;
    callbackOwner = nullptr;
}

void ProxyListener::close()
{
    KOVRA_LOG_ENTRY();
    // Waits for a running answer, error or certificate callback to finish, so the store is not
    // taken away beneath it. Afterwards the empty table makes these callbacks return early, and
    // the methods that read the store test the pointer first.
    std::lock_guard<std::mutex> lock(listenerMutex);
    updateCtlHandler = nullptr;
    responseHandler = nullptr;
    errorHandler = nullptr;
    callbackOwner = nullptr;
    {
        std::lock_guard<std::mutex> mapLock(transactionMutex);
        transactionMap.clear();
    }
    repository.reset();
}

std::uint32_t ProxyListener::getHandle() const
{
    KOVRA_LOG_ENTRY();
    return connectionHandle.load();
}

// Both conditions run with handleMutex held, so they may call getHandle, which reads an atomic,
// but not wakeHandleWaiters, which takes the mutex.
bool ProxyListener::waitForHandle(const std::function<bool(std::uint32_t)>& done, const std::function<bool()>& stop,
                                  std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(handleMutex);
    handleChanged.wait_for(lock, limit, [&] { return done(connectionHandle.load()) || stop(); });
    // Asked again because the wait also ends when stop() holds; a stop without a fitting handle
    // has to give false.
    return done(connectionHandle.load());
}

void ProxyListener::wakeHandleWaiters()
{
    {
        // The empty lock is needed although nothing changes under it: the state behind stop() is
        // not guarded by handleMutex. Without it the notification could fall between a waiter's
        // check and its sleep, and the waiter would sleep on until its limit.
        std::lock_guard<std::mutex> lock(handleMutex);
    }
    handleChanged.notify_all();
}

void ProxyListener::updateTransactionMap(std::uint16_t transactionId, RequestType type, std::uint32_t requestId)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(transactionMutex);
    const auto old = transactionMap.find(transactionId);
    // Ids 65536 apart share a transaction id: requests 5 and 65541 both map to 5. When 65541 takes
    // the slot, request 5 is no longer in flight here, and a later removeTransaction(5) returns
    // false.
    if (old != transactionMap.end() && old->second.requestId != requestId)
        KOVRA_LOG_WARN("Transaction ID({}) of request {} is taken over by request {}.", transactionId,
                       old->second.requestId, requestId);
    transactionMap[transactionId] = Transaction{type, requestId};
}

bool ProxyListener::removeTransaction(std::uint32_t requestId)
{
    std::lock_guard<std::mutex> lock(transactionMutex);
    const auto it = transactionMap.find(static_cast<std::uint16_t>(requestId));
    // The slot may belong to a newer request with the same low 16 bits, so the full id is compared
    // before anything is erased.
    if (it == transactionMap.end() || it->second.requestId != requestId)
        return false;
    transactionMap.erase(it);
    return true;
}

// Looks up and erases under one lock, so of two callers with the same transaction id one gets the
// request and the other nullopt.
std::optional<ProxyListener::Transaction> ProxyListener::takeTransaction(std::uint16_t transactionId)
{
    std::lock_guard<std::mutex> lock(transactionMutex);
    const auto it = transactionMap.find(transactionId);
    if (it == transactionMap.end())
        return std::nullopt;
    const Transaction t = it->second;
    transactionMap.erase(it);
    return t;
}

// Returns a copy and leaves the request in the table, unlike takeTransaction: a CTL request is
// still in flight after its root certificate has been handled.
std::optional<ProxyListener::Transaction> ProxyListener::findTransaction(std::uint32_t requestId)
{
    std::lock_guard<std::mutex> lock(transactionMutex);
    const auto it = transactionMap.find(static_cast<std::uint16_t>(requestId));
    if (it == transactionMap.end() || it->second.requestId != requestId)
        return std::nullopt;
    return it->second;
}

// Just keeps the path. The file is read anew on each trustAnchors call, so a changed file counts
// from the next check on; an empty path means no file.
void ProxyListener::setTrustAnchorFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(trustMutex);
    trustAnchorFile = path;
}

std::vector<std::string> ProxyListener::trustAnchors()
{
    std::vector<std::string> anchors;
    if (!repository)
        return anchors;
    // A root taken while the chain check was off must not serve as a pin: being self-signed, it
    // would vouch for itself when pinnedRoot checks it.
    if (repository->isRcaPemVerified() && !repository->isRcaPemUnchecked()) {
        const std::string stored = repository->getRcaPem();
        if (!stored.empty())
            anchors.push_back(stored);
    }
    std::string path;
    {
        // The path is copied so that the file is read without holding trustMutex.
        std::lock_guard<std::mutex> lock(trustMutex);
        path = trustAnchorFile;
    }
    if (!path.empty()) {
        std::optional<std::string> text;
        try {
            text = readStationFile(path, kTrustFile);
        } catch (const StationFileRefused& e) {
            KOVRA_LOG_ERROR("The {}", e.what());
        } catch (const std::exception& e) {
            KOVRA_LOG_WARN("Trusted root certificate file ({}) cannot be read: {}", path, e.what());
        }
        if (text) {
            for (std::string& pem : pemCertificates(*text))
                anchors.push_back(std::move(pem));
        } else {
            KOVRA_LOG_WARN("Trusted root certificate file ({}) cannot be read.", path);
        }
    }
    return anchors;
}

// The self-signed test comes first, so an intermediate certificate is turned down even when a
// pinned root signed it. With no anchors the loop has nothing to try and the answer is false.
bool ProxyListener::pinnedRoot(const std::string& pem)
{
    if (!network::verifyPemChain({pem}, false))
        return false;
    const auto anchors = trustAnchors();
    if (anchors.empty())
        KOVRA_LOG_ERROR("No provisioned root certificate to check the Root(TRMS/CAI) certificate against.");
    const auto crypto = getCrypto();
    for (const std::string& anchor : anchors)
        if (crypto->verifyX509(pem, anchor))
            return true;
    return false;
}

// Reads and may write the store, which has no lock of its own; the callbacks in this listener
// reach it with listenerMutex held.
std::string ProxyListener::usableStoredRoot()
{
    if (!repository || !repository->isRcaPemVerified())
        return {};
    const std::string pem = repository->getRcaPem();
    // With the chain check off, or a root that carries no unchecked mark, the stored text is used
    // as it is; the rest is for a marked root once the check is on.
    if (pem.empty() || skipVerifyTRMSCertChain || !repository->isRcaPemUnchecked())
        return pem;
    if (!pinnedRoot(pem)) {
        KOVRA_LOG_ERROR("Root(TRMS/CAI) certificate taken without the chain check is not a provisioned root; "
                        "it is not used.");
        return {};
    }
    KOVRA_LOG_INFO("Root(TRMS/CAI) certificate taken without the chain check is a provisioned root.");
    // With the mark gone, later calls skip the pin check and trustAnchors counts this root as a
    // pin.
    repository->setRcaPemUnchecked(false);
    return pem;
}

std::optional<network::DecodedJwt> ProxyListener::processJwt(const std::string& token, bool skipVerification)
{
    KOVRA_LOG_ENTRY();
    // The token is only decoded here: neither its signature nor the stored root is looked at.
    if (skipVerification)
        return network::decodeJwt(token);
    const std::string rcaPem = usableStoredRoot();
    KOVRA_LOG_TRACE("Rca pem str: {}", rcaPem);
    if (!rcaPem.empty()) {
        if (network::verifyJwt(token, rcaPem, skipVerifyTRMSCertChain))
            return network::decodeJwt(token);
        KOVRA_LOG_ERROR("Failed to verify JWT signature!");
        return std::nullopt;
    }
    KOVRA_LOG_ERROR("Failed to get RCA PEM! Check whether responseInternalCertificate is called.");
    return std::nullopt;
}

void ProxyListener::connectionStatus(std::uint32_t handle)
{
    KOVRA_LOG_ENTRY();
    {
        // The handle is atomic, yet it is changed under handleMutex so that a waiter between its
        // check and its sleep cannot miss the change.
        std::lock_guard<std::mutex> lock(handleMutex);
        KOVRA_LOG_DEBUG("The connection handle has been changed: {}->{}", connectionHandle.load(), handle);
        connectionHandle = handle;
    }
    handleChanged.notify_all();
}

void ProxyListener::ErrorCallback(std::uint32_t methodId, std::uint32_t errorCode, std::uint32_t requestId)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(listenerMutex);
    // The error ends the request: a late answer to it finds no transaction.
    if (!removeTransaction(requestId)) {
        KOVRA_LOG_WARN("ProxyWrapper passed Error with invalid requestID({}). Ignoring this error. MethodID: {}, "
                       "ErrorCode: {}",
                       requestId, methodId, errorCode);
        return;
    }
    if (errorHandler)
        errorHandler(requestId, kSomeIpError);
    KOVRA_LOG_ERROR("SOME_IP_ERROR (error code: {} | request id: {})", errorCode, requestId);
}

void ProxyListener::proxyResponse(const responseDataT& response)
{
    KOVRA_LOG_ENTRY();
    std::lock_guard<std::mutex> lock(listenerMutex);
    std::optional<Transaction> transaction;
    bool answered = false;
    try {
        bool known = false;
        {
            std::lock_guard<std::mutex> mapLock(transactionMutex);
            known = transactionMap.count(response.transactionID) != 0;
        }
        if (!known) {
            KOVRA_LOG_WARN("ProxyWrapper responses with invalid transactionID({}). Ignoring this response data.",
                           response.transactionID);
            return;
        }
        if (!responseHandler) {
            KOVRA_LOG_WARN("ProxyListener's response callback was not specified. Drop response from SOME/IP.");
            // With nobody to tell, the request is still taken out, so its transaction id does not
            // stay occupied.
            takeTransaction(response.transactionID);
            return;
        }
        KOVRA_LOG_DEBUG("Transaction ID(Receieved): {}", response.transactionID);
        KOVRA_LOG_DEBUG("Response size: {}", response.responseBytes.size());
        KOVRA_LOG_DEBUG("Response data: {}", upperHex(response.responseBytes));
        transaction = takeTransaction(response.transactionID);
        // The table was unlocked since the first look-up, and removeTransaction, which does not
        // need listenerMutex, may have ended the request in between; its outcome is then someone
        // else's to report.
        if (!transaction)
            return;
        KOVRA_LOG_DEBUG("Request type(response): {}", static_cast<std::uint32_t>(transaction->type));
        if (transaction->type != RequestType::CTL) {
            // The bytes are passed on either way: a 404 gives NETWORK_ERROR_SCMS paired with 404,
            // together with the body the proxy sent.
            const LcmResultCode code = response.responseCode == 200 ? LcmResultCode::SUCCESS
                                                                    : LcmResultCode::NETWORK_ERROR_SCMS;
            responseHandler(transaction->requestId, pairOf(code, response.responseCode), response.responseBytes);
            answered = true;
            return;
        }
        const std::string token(response.responseBytes.begin(), response.responseBytes.end());
        const auto decoded = processJwt(token, skipRequestInternalCertificate);
        // For a CTL the token decides between success and TRMS_VERIFICATION_ERROR; the response
        // code just travels along in the pair. The handler gets the decoded payload, not the
        // token.
        if (!decoded) {
            responseHandler(transaction->requestId, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, response.responseCode),
                            {});
        } else {
            responseHandler(transaction->requestId, pairOf(LcmResultCode::SUCCESS, response.responseCode),
                            decoded->payload);
        }
        // Set after the handler has returned, so an exception from processJwt or from the handler
        // itself leads to the FAILURE report below. The out_of_range catch has to stand before the
        // one for std::exception, its base class.
        answered = true;
    } catch (const std::out_of_range& e) {
        KOVRA_LOG_ERROR("An exception occurred during proxy response processing. Check the transaction ID of the "
                        "response data or make sure the response callback is well registered. ({})",
                        e.what());
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("An exception error occurred during proxy response processing. reason: {}", e.what());
    }
    // The request was taken out of the table: it still gets its one outcome.
    if (transaction && !answered && errorHandler) {
        try {
            errorHandler(transaction->requestId, pairOf(LcmResultCode::FAILURE, response.responseCode));
        } catch (const std::exception& e) {
            KOVRA_LOG_ERROR("Reporting the failed response raised: {}", e.what());
        }
    }
}

// Expects listenerMutex to be held. The request leaves the table before the handler is told, so a
// late answer or error for it is ignored.
void ProxyListener::refuseRoot(std::uint32_t requestId)
{
    removeTransaction(requestId);
    if (responseHandler)
        responseHandler(requestId, kRootRefused, {});
}

void ProxyListener::responseInternalCertificate(std::uint32_t requestId, std::uint32_t handle,
                                                const std::vector<std::uint8_t>& certificate, bool available)
{
    KOVRA_LOG_ENTRY();
    KOVRA_LOG_DEBUG("Request internal certificate id from response: {}", requestId);
    KOVRA_LOG_DEBUG("Response connection handle: {}", handle);
    std::lock_guard<std::mutex> lock(listenerMutex);
    try {
        if (!repository || !findTransaction(requestId)) {
            KOVRA_LOG_WARN("ProxyWrapper responses internalCertificate with invalid requestID({}). Ignoring response "
                           "data. ConnectionHandle: {}, Cert. Available: {}",
                           requestId, handle, available);
            return;
        }
        if (!skipConnectionHandleCheck && handle != connectionHandle.load()) {
            // The request stays in flight here: a certificate with the right handle can still
            // settle it, as can an error or a time-out.
            KOVRA_LOG_ERROR("Connection handle mismatched! Given handle: {}, Preshared handle: {}", handle,
                            connectionHandle.load());
            return;
        }
        KOVRA_LOG_INFO("New Root(TRMS/CAI) certificate PEM was arrived. Start verification...");
        // Built before it is known whether there is a certificate at all; without one, the stored
        // root's text replaces it below.
        std::string pem = network::attachPemCertLabel(base64EncStr(std::string(certificate.begin(), certificate.end())));
        if (!available || certificate.empty()) {
            const std::string stored = usableStoredRoot();
            if (stored.empty()) {
                KOVRA_LOG_ERROR("Given Root(TRMS/CAI) certificate PEM is not available.");
                refuseRoot(requestId);
                return;
            }
            KOVRA_LOG_WARN("Given Root(TRMS/CAI) certificate PEM is not available. Using previously verified "
                           "certificate.");
            pem = stored;
        }

        const std::uint64_t hashedId = pemHashedId8(pem);
        if (hashedId == 0) {
            // without an identity the root can be neither matched nor stored
            KOVRA_LOG_ERROR("Hashing Root(TRMS/CAI) certificate PEM failed. The certificate is refused.");
            refuseRoot(requestId);
            return;
        }
        // 0 means that no id is stored, which is why the comparison below rules it out first.
        const std::uint64_t storedId = repository->getRcaPemHashedId8();
        // A root taken without the chain check is checked as a new one once the check is on, and so
        // is one whose records were left in part (its text or its verified flag missing).
        const bool checked = skipVerifyTRMSCertChain || !repository->isRcaPemUnchecked();
        // deleteRcaPem removes the text but leaves the flag and the id, so a matching id alone
        // does not prove that there is a root to check tokens with.
        const bool whole = repository->isRcaPemVerified() && !repository->getRcaPem().empty();
        if (storedId != 0 && storedId == hashedId && checked && whole) {
            KOVRA_LOG_INFO("Given Root(TRMS/CAI) certificate PEM was already installed and verified ({}). Skip "
                           "verification.",
                           hex8(hashedId));
            // The transaction is left in the table on this and the other paths that go on with a
            // root, so the CTL answer that follows is still matched to its request.
            if (updateCtlHandler)
                updateCtlHandler(requestId);
            return;
        }

        // A new root: a root (self-signed) whose key is a provisioned one's.
        const bool verified =
            skipVerifyTRMSCertChain ? network::verifyPemChain({pem}, true) : pinnedRoot(pem);
        if (verified) {
            // The root's records together or none: a root whose text is missing would be taken as
            // installed while no token could be checked against it.
            if (!repository->recordVerifiedRoot(pem, hashedId, skipVerifyTRMSCertChain)) {
                KOVRA_LOG_ERROR("The verified Root(TRMS/CAI) certificate PEM could not be stored. HashedID: {}",
                                hex8(hashedId));
                if (removeTransaction(requestId) && errorHandler)
                    errorHandler(requestId, pairOf(LcmResultCode::FAILURE, 200));
                return;
            }
            KOVRA_LOG_INFO("Root(TRMS/CAI) certificate PEM verified. HashedID: {}", hex8(hashedId));
            if (updateCtlHandler)
                updateCtlHandler(requestId);
            return;
        }
        // The refused certificate was not written, so the earlier root is still the stored one and
        // the CTL request goes on with it.
        if (!usableStoredRoot().empty()) {
            KOVRA_LOG_WARN("Failed to verify Root(TRMS/CAI) certificate PEM({}). JWT will be verified with previously "
                           "verified root certificate({}).",
                           hex8(hashedId), hex8(storedId));
            if (updateCtlHandler)
                updateCtlHandler(requestId);
            return;
        }
        KOVRA_LOG_ERROR("Failed to verify Root(TRMS/CAI) certificate PEM. HashedID: {}", hex8(hashedId));
        KOVRA_LOG_DEBUG("Failed Root(TRMS/CAI) certificate PEM: {}", pem);
        refuseRoot(requestId);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Processing the Root(TRMS/CAI) certificate failed: {}", e.what());
        // removeTransaction guards against a second outcome: if refuseRoot's handler threw, the
        // request is already gone and nothing more is sent. If updateCtlHandler threw, the request
        // is still in the table and ends here as FAILURE.
        if (removeTransaction(requestId) && errorHandler)
            errorHandler(requestId, pairOf(LcmResultCode::FAILURE, 200));
    }
}

}  // namespace kovra
