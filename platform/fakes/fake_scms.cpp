#include "fake_scms.h"

#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "proxy/loopback_http.h"

namespace v2x_fake {

namespace wire = scms_proxy::stand_in::wire;

namespace {

std::vector<std::uint8_t> bytesOf(const std::string& s)
{
    return {s.begin(), s.end()};
}

}  // namespace

ScmsAnswer ScmsAnswer::respond(std::uint16_t responseCode, std::string bytes)
{
    ScmsAnswer a;
    a.m_kind = Kind::RESPOND;
    a.m_code = responseCode;
    a.m_bytes = std::move(bytes);
    return a;
}

ScmsAnswer ScmsAnswer::certificate(std::string der, bool available)
{
    ScmsAnswer a;
    a.m_kind = Kind::CERTIFICATE;
    a.m_bytes = std::move(der);
    a.m_available = available;
    return a;
}

ScmsAnswer ScmsAnswer::error(std::uint32_t errorCode, std::uint32_t methodId)
{
    ScmsAnswer a;
    a.m_kind = Kind::ERROR;
    a.m_errorCode = errorCode;
    a.m_methodId = methodId;
    return a;
}

// Relies on DROP being the default kind: events() adds no answer for it, but a status set with
// thenConnectionStatus still goes out.
ScmsAnswer ScmsAnswer::drop()
{
    return ScmsAnswer{};
}

// Returns the object itself so that calls chain. The delay travels as an unsigned 32-bit count of
// milliseconds, so it must not be negative.
ScmsAnswer& ScmsAnswer::after(std::chrono::milliseconds delay)
{
    m_delayMs = static_cast<std::uint32_t>(delay.count());
    return *this;
}

ScmsAnswer& ScmsAnswer::repeated(unsigned times)
{
    m_times = times;
    return *this;
}

ScmsAnswer& ScmsAnswer::withTransactionId(std::uint16_t transactionId)
{
    m_transactionId = transactionId;
    return *this;
}

ScmsAnswer& ScmsAnswer::withHandle(std::uint32_t handle)
{
    m_handle = handle;
    return *this;
}

ScmsAnswer& ScmsAnswer::thenConnectionStatus(std::uint32_t handle)
{
    m_connectionStatus = handle;
    return *this;
}

// Turns the answer into wire events by its own kind, without checking that the kind suits the
// request. For example, respond(200).repeated(2).thenConnectionStatus(0) gives two equal proxy
// responses, then one connection status with handle 0.
std::vector<wire::Event> ScmsAnswer::events(const ScmsRequest& r) const
{
    std::vector<wire::Event> out;
    if (m_kind != Kind::DROP) {
        wire::Event e;
        e.delayMs = m_delayMs;
        switch (m_kind) {
        case Kind::RESPOND:
            e.type = wire::EventType::PROXY_RESPONSE;
            e.response.responseCode = m_code;
            e.response.responseBytes = bytesOf(m_bytes);
            // An id set by the test wins, even 0; otherwise the request's id is echoed so that the
            // caller can match the answer.
            e.response.transactionID = m_transactionId.value_or(r.payload.transactionID);
            break;
        case Kind::CERTIFICATE:
            e.type = wire::EventType::INTERNAL_CERTIFICATE;
            e.requestId = r.requestId;
            e.handle = m_handle.value_or(r.handle);
            e.certificate = bytesOf(m_bytes);
            e.available = m_available;
            break;
        case Kind::ERROR:
            e.type = wire::EventType::ERROR;
            e.methodId = m_methodId;
            e.errorCode = m_errorCode;
            e.requestId = r.requestId;
            break;
        case Kind::DROP:
            break;
        }
        for (unsigned k = 0; k < m_times; ++k)
            out.push_back(e);
    }
    // The optional keeps "not set" apart from handle 0, which is a real report. This event has the
    // same delay as the answer, not a later one.
    if (m_connectionStatus) {
        wire::Event e;
        e.type = wire::EventType::CONNECTION_STATUS;
        e.delayMs = m_delayMs;
        e.handle = *m_connectionStatus;
        out.push_back(e);
    }
    return out;
}

FakeScms::FakeScms()
{
    m_listenFd = loophttp::listenLoopback(m_port);
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_listenFd < 0 || m_wakeFd < 0)
        throw std::runtime_error("fake SCMS: cannot listen on 127.0.0.1");
    // The maps are filled without the lock because the server thread does not exist yet.
    m_responders[RequestType::CTL] = [this](const ScmsRequest&) {
        std::lock_guard<std::mutex> lock(m_mutex);  // taken again: the responder runs unlocked
        return m_ctlToken.empty() ? ScmsAnswer::respond(404) : ScmsAnswer::respond(200, m_ctlToken);
    };
    for (RequestType type : {RequestType::PSEUDONYM_REQUEST, RequestType::PSEUDONYM_DOWNLOAD, RequestType::CRL})
        m_responders[type] = [](const ScmsRequest&) { return ScmsAnswer::respond(404); };
    // The socket already listens, so a call made before the thread first polls waits in the
    // backlog.
    m_thread = std::thread([this] { serve(); });
    scms_proxy::stand_in::setServer("127.0.0.1", m_port);
}

FakeScms::~FakeScms()
{
    stop();
    scms_proxy::stand_in::clearServer();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

// A second call returns at once, since the thread is no longer joinable; this lets the destructor
// follow an explicit stop(). A call being served is finished first.
void FakeScms::stop()
{
    if (!m_thread.joinable())
        return;
    const std::uint64_t one = 1;
    (void)!::write(m_wakeFd, &one, sizeof one);
    // The listening socket is closed only after the join, because the thread polls and accepts on
    // it. The wake descriptor stays open until the destructor.
    m_thread.join();
    ::close(m_listenFd);
    m_listenFd = -1;
}

void FakeScms::setConnectStatus(std::int32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connectStatus = status;
}

// The handle is reported only while the connect status is 0; handle 0 leaves a successful connect
// without any status event.
void FakeScms::setHandle(std::uint32_t handle, std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handle = handle;
    m_handleDelayMs = static_cast<std::uint32_t>(delay.count());
}

void FakeScms::setDisconnectStatus(std::int32_t status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_disconnectStatus = status;
}

void FakeScms::setResponder(RequestType type, Responder responder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responders[type] = std::move(responder);
}

void FakeScms::script(RequestType type, ScmsAnswer answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_scripts[type].push_back(std::move(answer));
}

void FakeScms::scriptRootCertificate(ScmsAnswer answer)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rootScripts.push_back(std::move(answer));
}

void FakeScms::setRootCertificate(std::string der)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rootDer = std::move(der);
}

void FakeScms::setCtlToken(std::string token)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ctlToken = std::move(token);
}

std::vector<ScmsRequest> FakeScms::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<ScmsRequest> FakeScms::proxyRequests() const
{
    std::vector<ScmsRequest> out;
    for (const ScmsRequest& r : requests())
        if (r.kind == wire::CallKind::PROXY)
            out.push_back(r);
    return out;
}

// Counts calls of this kind since the start, not since the wait began, so calls already recorded
// can satisfy it at once. Returns false if the limit passes first.
bool FakeScms::waitForRequests(std::size_t n, wire::CallKind kind, std::chrono::milliseconds limit) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, limit, [&] {
        std::size_t count = 0;
        for (const ScmsRequest& r : m_requests)
            count += r.kind == kind ? 1 : 0;
        return count >= n;
    });
}

void FakeScms::serve()
{
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        // The wake descriptor is looked at before the listener, so a pending connection does not
        // hold up stop().
        if (fds[1].revents)
            return;
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                handle(fd);
                ::close(fd);
            }
        }
    }
}

void FakeScms::handle(int fd)
{
    // One deadline covers both reading and writing, so time spent in a responder comes out of the
    // same two seconds.
    const auto deadline = loophttp::Clock::now() + std::chrono::seconds(2);
    loophttp::Message message;
    if (loophttp::readMessage(fd, message, deadline) != loophttp::ReadStatus::OK)
        return;
    std::string method, target;
    const auto call = wire::decodeCall(message.body);
    // A malformed call gets a 400 and is not recorded, so waitForRequests does not see it.
    if (!loophttp::parseRequestLine(message.startLine, method, target) || method != "POST" || target != "/call" ||
        !call) {
        loophttp::writeAll(fd, loophttp::formatReply(400, "text/plain", "bad call"), deadline);
        return;
    }
    ScmsRequest r;
    r.kind = call->kind;
    r.requestId = call->requestId;
    r.handle = call->handle;
    r.certIndex = call->certIndex;
    r.payload = call->payload;
    const wire::Reply reply = answer(r);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(r);
    }
    m_cv.notify_all();
    loophttp::writeAll(fd, loophttp::formatReply(200, "application/json", wire::encodeReply(reply)), deadline);
}

wire::Reply FakeScms::answer(const ScmsRequest& r)
{
    wire::Reply reply;
    std::unique_lock<std::mutex> lock(m_mutex);
    switch (r.kind) {
    case wire::CallKind::CREATE:
        reply.status = m_connectStatus;
        if (m_connectStatus == 0 && m_handle != 0) {
            wire::Event e;
            e.type = wire::EventType::CONNECTION_STATUS;
            e.handle = m_handle;
            e.delayMs = m_handleDelayMs;
            reply.events.push_back(e);
        }
        break;
    case wire::CallKind::DELETE:
        reply.status = m_disconnectStatus;
        if (m_disconnectStatus == 0) {
            wire::Event e;
            e.type = wire::EventType::CONNECTION_STATUS;
            e.handle = 0;
            reply.events.push_back(e);
        }
        break;
    case wire::CallKind::INTERNAL_CERTIFICATE: {
        // The configured certificate is the fallback; an empty one is sent as not available. A
        // scripted answer replaces it for one request.
        ScmsAnswer a = ScmsAnswer::certificate(m_rootDer, !m_rootDer.empty());
        if (!m_rootScripts.empty()) {
            a = std::move(m_rootScripts.front());
            m_rootScripts.pop_front();
        }
        reply.events = a.events(r);
        break;
    }
    case wire::CallKind::PROXY: {
        // A scripted answer is used up by one request; the responder gets its turn when the queue
        // for this type is empty.
        auto& queue = m_scripts[r.payload.requestType];
        if (!queue.empty()) {
            const ScmsAnswer a = std::move(queue.front());
            queue.pop_front();
            reply.events = a.events(r);
            break;
        }
        const auto it = m_responders.find(r.payload.requestType);
        if (it == m_responders.end()) {
            reply.events = ScmsAnswer::respond(404).events(r);
            break;
        }
        // Copied because setResponder may replace the map entry once the lock is released. Running
        // unlocked lets the responder call methods that take the mutex, as the default CTL
        // responder does.
        const Responder responder = it->second;
        lock.unlock();
        reply.events = responder(r).events(r);
        break;
    }
    }
    return reply;
}

}  // namespace v2x_fake
