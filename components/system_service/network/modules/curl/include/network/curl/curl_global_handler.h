#pragma once
// The process's one owner of libcurl: the global initialisation, one multi handle, one easy handle per
// transfer. It has no thread: a periodic scheduler job (the poll job) drives the multi handle every
// 100 ms, takes at most one finished transfer per run and publishes it as a CurlResult on a scheduler
// worker.
//
// A transfer id is held from createCurlHandle until its result has been delivered to every subscriber
// (or, for a transfer that never started, until removeCurlHandle). The easy handle is released as soon
// as the transfer ends, so no handle outlives its answer, and an id cannot be handed to a new transfer
// while subscribers may still match the old result against it.
//
// libcurl's process-wide state is initialised once and never torn down here: other users in the same
// process (the host application, other libraries) may hold it.
//
// Every transfer is bounded whatever its caller configures (TransferLimits): a peer can neither fill
// the memory with an endless body nor hold a transfer open by never answering or by dripping bytes.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace kovra::network {

// One finished transfer.
struct CurlResult {
    std::uint32_t requestId = 0;
    // HTTP status of the last response; 0 when no response arrived.
    std::int32_t responseCode = -1;
    std::map<std::string, std::string> headers;
    std::string body;
    // Given to libcurl as the POST fields; lives until the transfer ends.
    std::string requestBody;
    // libcurl's own result of the transfer (CURLE_OK when it completed).
    std::int32_t errorCode = CURLE_OK;
};

namespace curl {

class CurlGlobalHandlerImpl;

// Bounds of every transfer, on top of the caller's own whole-transfer time-out.
struct TransferLimits {
    // The largest answer the library takes is a certificate batch of up to 4 MiB; the rest leaves
    // room for its framing. A longer body ends the transfer with CURLE_FILESIZE_EXCEEDED and no body.
    std::size_t maxBodySize = 8u << 20;
    // Name resolution, TCP and TLS handshakes.
    long connectTimeoutSeconds = 30;
    // A transfer slower than this many bytes a second over this many seconds (a peer that says
    // nothing, or drips) ends with CURLE_OPERATION_TIMEDOUT.
    long lowSpeedBytesPerSecond = 100;
    long lowSpeedSeconds = 60;
};

// One option set on a transfer's easy handle, as an option watcher sees it.
struct CurlOptionSet {
    std::uint32_t id = 0;
    CURLoption option{};
    long long number = 0;  // an integer value
    bool null = false;     // a null pointer: the option switched off
};

class CurlGlobalHandler {
public:
    using Subscriber = std::function<void(CurlResult&)>;
    using OptionWatcher = std::function<void(const CurlOptionSet&)>;

    static constexpr std::uint32_t kPollInterval = 100;  // ms
    static constexpr std::uint32_t kNoJob = 0xFFFFFFFFu;

    // Created on first use (thread-safe), destroyed at process exit.
    static CurlGlobalHandler& getInstance();

    CurlGlobalHandler(const CurlGlobalHandler&) = delete;
    CurlGlobalHandler& operator=(const CurlGlobalHandler&) = delete;

    // Subscribers are called on a scheduler worker, one finished transfer at a time, with the event's
    // lock held: they must not subscribe or unsubscribe from inside the call.
    std::uint64_t subscribe(const Subscriber& fn);
    void unsubscribe(std::uint64_t id);

    // A new transfer under the smallest free id (0 when no easy handle could be made). `owner` tags
    // the transfer so that only its creator can remove it.
    std::uint32_t createCurlHandle(std::uint64_t owner = 0);
    // Releases an idle or running transfer and frees its id; a transfer whose result is being delivered
    // is freed once the delivery ends. Ignored for an unknown id or another owner's transfer.
    void removeCurlHandle(std::uint32_t id, std::uint64_t owner = 0);
    // The easy handle of an idle transfer (nullptr otherwise). Only its creator may use it.
    CURL* getCurlHandle(std::uint32_t id);
    // The record of an idle transfer (nullptr otherwise), for its creator to fill in.
    CurlResult* getCurlResultObject(std::uint32_t id);

    // Sets one option on an idle transfer; CURLE_BAD_FUNCTION_ARGUMENT (after a warning) without one.
    template <typename T>
    CURLcode setCurlOption(std::uint32_t id, CURLoption option, T value)
    {
        CURL* easy = getCurlHandle(id);
        if (!easy) {
            warnNoHandle(id);
            return CURLE_BAD_FUNCTION_ARGUMENT;
        }
        const CURLcode rc = curl_easy_setopt(easy, option, value);
        noteOption(optionSet(id, option, value));
        return rc;
    }
    // Appends header lines to the transfer's list and hands the list to the transfer.
    void setCurlHeader(std::uint32_t id, const std::vector<std::string>& lines);
    // Attaches a multipart form made on the transfer's easy handle; the handler owns it from here on.
    CURLcode setCurlMime(std::uint32_t id, curl_mime* mime);

    // Starts an idle transfer. False (nothing will be reported) when the id is unknown, already started
    // or libcurl refuses it.
    bool requestCurl(std::uint32_t id);
    // Reports an idle transfer that cannot start as failed with `error`, through the same delivery as a
    // finished transfer.
    void failCurl(std::uint32_t id, CURLcode error);

    // Registers a fresh poll job when the last poll is more than twice the poll interval ago.
    void keepAlive();
    // The next keepAlive registers a fresh poll job; the old one removes itself at its next run.
    void resetTimestamp();
    // Drops every transfer, initialises libcurl again if it had failed and makes a new multi handle.
    CURLcode reinit();
    // libcurl is initialised and a multi handle exists.
    bool checkState();

    // The bounds given to transfers started from now on (tests shorten them).
    void setTransferLimits(const TransferLimits& limits);
    TransferLimits getTransferLimits();

    // Sees every option set on an easy handle from now on, and changes nothing (tests pin what a
    // transfer is given). It may run with the handler's lock held: it must not call the handler.
    // An empty one ends the watching.
    void setOptionWatcher(OptionWatcher watcher);

    // Counters (for monitoring and tests).
    std::size_t getCurlHandleCount();      // easy handles alive
    std::size_t getTransferCount();        // ids held
    std::uint32_t getPollJobId();
    std::uint64_t getPollRunCount();       // poll runs that drove the multi handle

private:
    CurlGlobalHandler();
    ~CurlGlobalHandler();
    static void warnNoHandle(std::uint32_t id);
    template <typename T>
    static CurlOptionSet optionSet(std::uint32_t id, CURLoption option, T value)
    {
        CurlOptionSet set{id, option, 0, false};
        if constexpr (std::is_integral_v<T>)
            set.number = static_cast<long long>(value);
        else if constexpr (std::is_pointer_v<T>)
            set.null = value == nullptr;
        return set;
    }
    void noteOption(const CurlOptionSet& set);

    std::shared_ptr<CurlGlobalHandlerImpl> m_impl;
};

}  // namespace curl
}  // namespace kovra::network
