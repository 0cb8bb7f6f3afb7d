/*
 * Runs HTTP transfers on one libcurl multi handle that a periodic scheduler job drives. A caller
 * creates a transfer under a small id, sets its options while it is idle and starts it; the poll
 * job does the network work, and a finished record goes to the subscribers in a separate one-shot
 * job. One mutex guards the multi handle, the transfer table and the limits, and the callbacks
 * below run while the poll job holds it. keepAlive() replaces a poll job whose last run is too
 * long ago, and each start of a transfer calls it first.
 */
#include "network/curl/curl_global_handler.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include "quern/logger.h"
#include "system_service/event.h"
#include "system_service/scheduler.h"

namespace kovra::network::curl {

namespace {

// The steady clock keeps keepAlive() right when the wall clock is changed: its differences cannot
// go negative and wrap.
std::uint64_t nowMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Header lines of every response, the status lines and the blank ends of the header blocks excepted.
std::size_t headerCallback(char* buffer, std::size_t size, std::size_t count, void* data)
{
    const std::size_t length = size * count;
    auto* record = static_cast<CurlResult*>(data);
    const std::string line(buffer, length);
    if (line.empty() || line == "\r\n" || line == "\n")
        return length;
    const std::size_t colon = line.find(':');
    // A status line such as HTTP/1.1 200 OK has no colon and drops out here.
    if (colon == std::string::npos)
        return length;
    // A repeated name keeps its last value, also when redirects bring the headers of several
    // responses into one record.
    record->headers[line.substr(0, colon)] = line.substr(colon + 1);
    return length;
}

// The body of one transfer, up to its limit: one byte more and the transfer ends.
struct BodySink {
    CurlResult* record = nullptr;
    std::size_t limit = 0;
    bool overflow = false;
};

// The body comes in pieces, so the limit is checked against the sum so far. With a limit of 1000
// and 900 bytes held, a piece of 100 still fits and one of 101 stops the transfer.
std::size_t writeCallback(char* buffer, std::size_t size, std::size_t count, void* data)
{
    const std::size_t length = size * count;
    auto* sink = static_cast<BodySink*>(data);
    std::string& body = sink->record->body;
    // The subtraction cannot wrap, since a piece is appended only when it fits; a sum of both
    // lengths could overflow.
    if (length > sink->limit - body.size()) {
        // Tells poll() that the limit was the cause, as libcurl itself reports just a write error.
        sink->overflow = true;
        return 0;  // anything but length fails the transfer
    }
    body.append(buffer, length);
    return length;
}

// Hands out the request body from its front and erases what was taken, so the next call goes on
// from there. A body of 10 bytes and a buffer of 4 give 4, 4, 2 and then 0, which libcurl takes as
// the end.
std::size_t sendCurlData(char* buffer, std::size_t size, std::size_t count, void* data)
{
    auto* record = static_cast<CurlResult*>(data);
    if (!record) {
        KOVRA_LOG_ERROR("No data to send cURL");
        return 0;
    }
    const std::size_t n = std::min(size * count, record->requestBody.size());
    std::memcpy(buffer, record->requestBody.data(), n);
    record->requestBody.erase(0, n);
    return n;
}

}  // namespace

class CurlGlobalHandlerImpl : public std::enable_shared_from_this<CurlGlobalHandlerImpl> {
public:
    // Idle transfers can be changed, Active ones belong to the multi handle, Delivering ones have
    // lost their curl handles and wait for the subscribers. failCurl() goes from Idle straight to
    // Delivering.
    enum class Stage { Idle, Active, Delivering };

    // libcurl is given the address of the sink, so a transfer must not move in memory while it
    // runs; an entry of a std::map keeps its address until it is erased.
    struct Transfer {
        CURL* easy = nullptr;
        curl_slist* headerList = nullptr;
        curl_mime* mime = nullptr;
        std::unique_ptr<CurlResult> result;
        BodySink sink;
        std::uint64_t owner = 0;
        Stage stage = Stage::Idle;
    };

    CurlGlobalHandlerImpl() : scheduler(Scheduler::getInstance()), resultEvent(scheduler) {}

    ~CurlGlobalHandlerImpl()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The easy handles have to leave the multi handle before that is cleaned up.
        for (auto& entry : transfers)
            releaseTransfer(entry.second);
        transfers.clear();
        if (multi)
            curl_multi_cleanup(multi);
        // libcurl's global state stays: the host process may still use it.
    }

    void initialise()
    {
        std::lock_guard<std::mutex> lock(mutex);
        initialiseLocked();
    }

    // Call with the mutex held and no transfer left in the multi handle, because an existing one
    // is replaced. curl_global_init runs only while the state is not CURLE_OK, so a later call
    // normally renews just the multi handle.
    CURLcode initialiseLocked()
    {
        if (state != CURLE_OK) {
            state = curl_global_init(CURL_GLOBAL_ALL);
            if (state != CURLE_OK) {
                KOVRA_LOG_ERROR("Failed to initialise libcurl: {}", curl_easy_strerror(state));
                return state;
            }
        }
        if (multi)
            curl_multi_cleanup(multi);
        multi = curl_multi_init();
        if (!multi) {
            // Makes checkState() report the failure and the next call start again from
            // curl_global_init.
            state = CURLE_OUT_OF_MEMORY;
            KOVRA_LOG_ERROR("Failed to create the curl multi handle");
        }
        return state;
    }

    // Frees the libcurl resources of a transfer (the record stays).
    void releaseTransfer(Transfer& t)
    {
        if (t.easy) {
            // Only an Active transfer was added to the multi handle, and libcurl wants it removed
            // before the easy handle is cleaned up.
            if (multi && t.stage == Stage::Active)
                curl_multi_remove_handle(multi, t.easy);
            curl_easy_cleanup(t.easy);
            t.easy = nullptr;
        }
        // The form and the header list outlive the easy handle, which refers to them without a
        // copy.
        if (t.mime) {
            curl_mime_free(t.mime);
            t.mime = nullptr;
        }
        if (t.headerList) {
            curl_slist_free_all(t.headerList);
            t.headerList = nullptr;
        }
    }

    // Gate for every access by id from outside: an unknown id and a transfer that is running or
    // being delivered both give null. Call with the mutex held.
    Transfer* findIdle(std::uint32_t id)
    {
        auto it = transfers.find(id);
        if (it == transfers.end() || it->second.stage != Stage::Idle)
            return nullptr;
        return &it->second;
    }

    // Hands the finished transfer's record to a one-shot job that calls the subscribers; the id stays
    // held until they have all returned. Called with the mutex held.
    void deliverLocked(std::uint32_t id, Transfer& t)
    {
        // Must come before the stage changes, as releaseTransfer() takes the handle out of the
        // multi handle only for an Active transfer.
        releaseTransfer(t);
        t.stage = Stage::Delivering;
        // The job shares the record, which therefore lives on without the table entry; t.result is
        // null from here.
        std::shared_ptr<CurlResult> record(std::move(t.result));
        // A weak pointer, so that a job still queued does not keep the handler alive and does
        // nothing once it is gone.
        std::weak_ptr<CurlGlobalHandlerImpl> weak = weak_from_this();
        const std::uint32_t job = scheduler.registerJobOnce(
            [weak, id, record](std::uint32_t) {
                if (auto self = weak.lock())
                    self->deliver(id, *record);
            },
            0);
        if (job == Scheduler::kInvalidId) {
            KOVRA_LOG_ERROR("Could not schedule the result of curl transfer({})", id);
            // No job will erase the entry later, so it goes now. t is dangling after this, and
            // callers must not touch it.
            transfers.erase(id);
        }
    }

    // The subscribers run without the mutex, so they may call the handler again. Erasing the id
    // afterwards keeps createCurlHandle() from giving it to a new transfer while they still
    // compare it.
    void deliver(std::uint32_t id, CurlResult& record)
    {
        resultEvent.invoke(record);
        std::lock_guard<std::mutex> lock(mutex);
        transfers.erase(id);
    }

    void poll(std::uint32_t jobId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // keepAlive() has registered a newer job, so this one removes itself and two jobs never
        // drive the transfers side by side for long.
        if (jobId != pollJobId.load()) {
            scheduler.deregisterJob(jobId);
            return;
        }
        // Set even without a multi handle: it shows that the job runs, not that transfers
        // progress.
        lastPollTime = nowMs();
        if (!multi)
            return;
        ++pollRuns;
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        // One finished transfer is taken per run; further messages stay in libcurl's queue for the
        // next runs.
        CURLMsg* msg = curl_multi_info_read(multi, &left);
        if (!msg || msg->msg != CURLMSG_DONE)
            return;
        // Copied out because the message is no longer valid once the handle leaves the multi
        // handle.
        CURL* easy = msg->easy_handle;
        const CURLcode code = msg->data.result;
        for (auto& entry : transfers) {
            Transfer& t = entry.second;
            if (t.stage != Stage::Active || t.easy != easy)
                continue;
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            t.result->responseCode = static_cast<std::int32_t>(status);
            t.result->errorCode = code;
            if (t.sink.overflow) {
                KOVRA_LOG_WARN("curl transfer({}) stopped: the body is longer than {} bytes", entry.first,
                               t.sink.limit);
                // The same code libcurl gives when the declared length is too large, so both ways
                // over the limit look alike to subscribers.
                t.result->errorCode = CURLE_FILESIZE_EXCEEDED;
                // The swap gives the memory back, which clear() need not do.
                std::string().swap(t.result->body);
            }
            deliverLocked(entry.first, t);
            // The loop must end here, since deliverLocked() may have erased the entry it stands
            // on.
            return;
        }
    }

    // Registers a new poll job when none has run within two intervals or the timestamp was reset.
    // With an interval of 50 ms, say, a gap of 100 ms is accepted and one of 101 ms is not. The
    // old job, if it wakes again, finds another id in pollJobId and leaves.
    void keepAlive()
    {
        const std::uint64_t last = lastPollTime.load();
        const std::uint64_t now = nowMs();
        if (last != 0 && now - last <= 2ULL * CurlGlobalHandler::kPollInterval)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (lastPollTime.load() != last)
            return;  // another caller registered one meanwhile
        std::weak_ptr<CurlGlobalHandlerImpl> weak = weak_from_this();
        // The mutex stays held until pollJobId is stored. A first run on another thread waits for
        // it and does not mistake itself for an outdated job.
        const std::uint32_t job = scheduler.registerJob(
            [weak](std::uint32_t id) {
                if (auto self = weak.lock())
                    self->poll(id);
            },
            CurlGlobalHandler::kPollInterval);
        pollJobId = job;
        lastPollTime = now;
        KOVRA_LOG_DEBUG("curl poll job({}) registered", job);
    }

    // Stands before resultEvent, which is built from it: members are initialised in the order of
    // declaration.
    Scheduler& scheduler;
    Event<CurlResult> resultEvent;
    std::atomic<std::uint32_t> pollJobId{CurlGlobalHandler::kNoJob};
    std::atomic<std::uint64_t> lastPollTime{0};  // monotonic ms; 0: never
    std::atomic<std::uint64_t> pollRuns{0};
    TransferLimits limits;  // under mutex
    std::mutex watcherMutex;
    CurlGlobalHandler::OptionWatcher watcher;  // under watcherMutex
    // Starts as something other than CURLE_OK so that the first initialise() runs
    // curl_global_init.
    CURLcode state = CURLE_NO_CONNECTION_AVAILABLE;
    CURLM* multi = nullptr;
    // Guards limits, state, multi and transfers. Where watcherMutex is needed too, this one is
    // taken first.
    std::mutex mutex;
    std::map<std::uint32_t, Transfer> transfers;
};

CurlGlobalHandler& CurlGlobalHandler::getInstance()
{
    // Process lifetime: libcurl reuses a kept connection only for a transfer whose TLS settings
    // (CA, client certificate and key, checks) equal those it was made with.
    static CurlGlobalHandler instance;
    return instance;
}

// keepAlive() uses weak_from_this(), which works only once the shared_ptr exists, so it cannot
// move into the constructor of the implementation.
CurlGlobalHandler::CurlGlobalHandler() : m_impl(std::make_shared<CurlGlobalHandlerImpl>())
{
    m_impl->initialise();
    m_impl->keepAlive();
}

CurlGlobalHandler::~CurlGlobalHandler()
{
    // Stops the polling first; a run already under way holds its own shared_ptr and ends before
    // the implementation is destroyed.
    m_impl->scheduler.deregisterJob(m_impl->pollJobId.load());
    m_impl.reset();
}

void CurlGlobalHandler::warnNoHandle(std::uint32_t id)
{
    KOVRA_LOG_WARN("Failed to set curl-option for handle id({}). Because, it does not exist.", id);
}

// The watcher is copied and called outside watcherMutex, so it may replace itself. Several callers
// hold the main mutex, though, so a watcher must not call methods that take it.
void CurlGlobalHandler::noteOption(const CurlOptionSet& set)
{
    OptionWatcher watcher;
    {
        std::lock_guard<std::mutex> lock(m_impl->watcherMutex);
        if (!m_impl->watcher)
            return;
        watcher = m_impl->watcher;
    }
    watcher(set);
}

void CurlGlobalHandler::setOptionWatcher(OptionWatcher watcher)
{
    std::lock_guard<std::mutex> lock(m_impl->watcherMutex);
    m_impl->watcher = std::move(watcher);
}

std::uint64_t CurlGlobalHandler::subscribe(const Subscriber& fn) { return m_impl->resultEvent.subscribe(fn); }

void CurlGlobalHandler::unsubscribe(std::uint64_t id) { m_impl->resultEvent.unsubscribe(id); }

// Returns 0 when no easy handle can be made; 0 is not used as an id. The owner number is what
// removeCurlHandle() checks later.
std::uint32_t CurlGlobalHandler::createCurlHandle(std::uint64_t owner)
{
    KOVRA_LOG_ENTRY();
    CURL* easy = curl_easy_init();
    if (!easy) {
        KOVRA_LOG_ERROR("Failed to create a curl easy handle");
        return 0;
    }
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Finds the lowest free id by walking the sorted keys up to the first gap: with 1, 2 and 4 in
    // use it gives 3.
    std::uint32_t id = 1;
    for (const auto& entry : m_impl->transfers) {
        if (entry.first != id)
            break;
        ++id;
    }
    auto& t = m_impl->transfers[id];
    t.easy = easy;
    t.owner = owner;
    t.result = std::make_unique<CurlResult>();
    t.result->requestId = id;
    return id;
}

// The owner must match because ids are reused: a late call for an old id must not end another
// owner's transfer. A running transfer is cut off and no result is delivered for it.
void CurlGlobalHandler::removeCurlHandle(std::uint32_t id, std::uint64_t owner)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->transfers.find(id);
    if (it == m_impl->transfers.end() || it->second.owner != owner)
        return;
    if (it->second.stage == CurlGlobalHandlerImpl::Stage::Delivering)
        return;  // freed when its delivery ends
    m_impl->releaseTransfer(it->second);
    m_impl->transfers.erase(it);
}

// The lock ends with the return, so use the handle only before the transfer is started or removed.
CURL* CurlGlobalHandler::getCurlHandle(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto* t = m_impl->findIdle(id);
    return t ? t->easy : nullptr;
}

CurlResult* CurlGlobalHandler::getCurlResultObject(std::uint32_t id)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto* t = m_impl->findIdle(id);
    return t ? t->result.get() : nullptr;
}

// Repeated calls add to the same list. libcurl keeps just the pointer, so the list stays with the
// transfer until releaseTransfer().
void CurlGlobalHandler::setCurlHeader(std::uint32_t id, const std::vector<std::string>& lines)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto* t = m_impl->findIdle(id);
    if (!t) {
        KOVRA_LOG_WARN("Failed to set HTTP Header with curllib. Not exists handle id({}).", id);
        return;
    }
    if (lines.empty())
        return;
    for (const auto& line : lines) {
        // A failed append returns null and leaves the old list intact, so headerList is replaced
        // only after the check.
        curl_slist* list = curl_slist_append(t->headerList, line.c_str());
        if (!list) {
            KOVRA_LOG_ERROR("Out of memory for the header lines of curl transfer({})", id);
            return;
        }
        t->headerList = list;
    }
    curl_easy_setopt(t->easy, CURLOPT_HTTPHEADER, t->headerList);
    noteOption(optionSet(id, CURLOPT_HTTPHEADER, t->headerList));
}

// Takes ownership of the form in every case: it is freed at once for an id that is not idle,
// otherwise with the transfer or when another form replaces it.
CURLcode CurlGlobalHandler::setCurlMime(std::uint32_t id, curl_mime* mime)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto* t = m_impl->findIdle(id);
    if (!t) {
        curl_mime_free(mime);
        warnNoHandle(id);
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    if (t->mime)
        curl_mime_free(t->mime);
    t->mime = mime;
    const CURLcode rc = curl_easy_setopt(t->easy, CURLOPT_MIMEPOST, mime);
    noteOption(optionSet(id, CURLOPT_MIMEPOST, mime));
    return rc;
}

// Returns false for an id that is not idle, without a multi handle, or when libcurl refuses the
// transfer. The transfer then keeps its stage, so failCurl() can still report an idle one.
bool CurlGlobalHandler::requestCurl(std::uint32_t id)
{
    // Before the lock, because keepAlive() may take the same non-recursive mutex.
    keepAlive();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto* t = m_impl->findIdle(id);
    if (!t || !m_impl->multi)
        return false;
    CURL* easy = t->easy;
    CurlResult* record = t->result.get();
    const TransferLimits& limits = m_impl->limits;
    // The limit is copied, so setTransferLimits() affects later starts and not a running transfer.
    t->sink = BodySink{record, limits.maxBodySize, false};
    // libcurl reads the value through variable arguments, so its type must be exact: numeric
    // options need a long, hence 5L and 1L.
    const auto set = [&](CURLoption option, auto value) {
        curl_easy_setopt(easy, option, value);
        noteOption(optionSet(id, option, value));
    };
    set(CURLOPT_HEADERFUNCTION, &headerCallback);
    set(CURLOPT_HEADERDATA, record);
    set(CURLOPT_WRITEFUNCTION, &writeCallback);
    set(CURLOPT_WRITEDATA, &t->sink);
    // a declared length beyond the limit is refused before any of the body arrives
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodySize));
    set(CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
    set(CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    set(CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    set(CURLOPT_READFUNCTION, &sendCurlData);
    set(CURLOPT_READDATA, record);
    set(CURLOPT_MAXREDIRS, 5L);
    // an HTTP client: no other protocol, neither asked for nor reached by a redirect
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // signals are the host process's; time-outs must not depend on them
    set(CURLOPT_NOSIGNAL, 1L);
    if (curl_multi_add_handle(m_impl->multi, easy) != CURLM_OK)
        return false;
    t->stage = CurlGlobalHandlerImpl::Stage::Active;
    return true;
}

// Reports a transfer that could not start the same way as a finished one, through the subscribers,
// with response code 0.
void CurlGlobalHandler::failCurl(std::uint32_t id, CURLcode error)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto* t = m_impl->findIdle(id);
    if (!t)
        return;
    t->result->responseCode = 0;
    t->result->errorCode = error;
    m_impl->deliverLocked(id, *t);
}

void CurlGlobalHandler::keepAlive() { m_impl->keepAlive(); }

// Makes the next keepAlive() register a new poll job, unless the present one runs before that.
void CurlGlobalHandler::resetTimestamp() { m_impl->lastPollTime = 0; }

// Drops idle and running transfers without a result. Those being delivered stay, as their curl
// handles are already freed and deliver() still erases their ids.
CURLcode CurlGlobalHandler::reinit()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (auto it = m_impl->transfers.begin(); it != m_impl->transfers.end();) {
        if (it->second.stage == CurlGlobalHandlerImpl::Stage::Delivering) {
            ++it;
            continue;
        }
        m_impl->releaseTransfer(it->second);
        it = m_impl->transfers.erase(it);
    }
    return m_impl->initialiseLocked();
}

bool CurlGlobalHandler::checkState()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->state == CURLE_OK && m_impl->multi;
}

// Transfers being delivered have no easy handle any more and count only in getTransferCount().
std::size_t CurlGlobalHandler::getCurlHandleCount()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::size_t n = 0;
    for (const auto& entry : m_impl->transfers)
        n += entry.second.easy ? 1 : 0;
    return n;
}

std::size_t CurlGlobalHandler::getTransferCount()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->transfers.size();
}

void CurlGlobalHandler::setTransferLimits(const TransferLimits& limits)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->limits = limits;
}

TransferLimits CurlGlobalHandler::getTransferLimits()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->limits;
}

std::uint32_t CurlGlobalHandler::getPollJobId() { return m_impl->pollJobId.load(); }

std::uint64_t CurlGlobalHandler::getPollRunCount() { return m_impl->pollRuns.load(); }

}  // namespace kovra::network::curl
