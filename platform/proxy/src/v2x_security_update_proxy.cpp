// The stand-in's engine: one connection for the process, a sender thread that carries the calls to
// the server one after another, and a dispatcher thread that reports the server's events to the
// listener when they are due.

#include "proxy/v2x_security_update_proxy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "proxy/loopback_http.h"
#include "proxy/proxy_stand_in.h"
#include "proxy/security_update_proxy_log.h"

namespace Brelin::V2X::SecurityProvisioning {

namespace {

using namespace stand_in;
using Clock = std::chrono::steady_clock;

// Passed to each post to the server. createConnection and deleteConnection wait for that post on
// the caller's thread, as do requests in inline mode.
constexpr std::chrono::milliseconds kCallLimit{5000};

struct Server {
    std::string host;
    std::uint16_t port = 0;
};

// Guards g_server, which callers set while the engine's threads may be reading it. It is separate
// from the engine's own mutex.
std::mutex g_serverMutex;
std::optional<Server> g_server;
// Atomic because setInlineDelivery writes it without taking the engine's mutex, under which send()
// reads it.
std::atomic<bool> g_inline{false};

// Expects host:port and returns nullopt for anything malformed, for a port outside 1 to 65535 and
// for a host that is not loopback.
std::optional<Server> serverFromEnvironment()
{
    const char* value = std::getenv("V2X_PROXY_SERVER");
    if (!value || !*value)
        return std::nullopt;
    const std::string text = value;
    // Searching from the right finds the port separator even when the host is an IPv6 address with
    // colons of its own.
    const auto colon = text.rfind(':');
    // The difference counts the colon and the digits, so more than 6 means more than five digits.
    // For "localhost:8080" it is 14 - 9 = 5, which passes. This bound, with the digit check below,
    // keeps std::stoul from throwing.
    if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon > 6)
        return std::nullopt;
    const std::string portText = text.substr(colon + 1);
    if (portText.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned long port = std::stoul(portText);
    std::string host = text.substr(0, colon);
    // Brackets only separate an IPv6 host from its port, so "[::1]" is passed on as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Five digits can still be too many: 70000 gets this far and is refused before the cast to 16
    // bits could wrap it.
    if (port == 0 || port > 65535 || !loophttp::isLoopbackHost(host))
        return std::nullopt;
    return Server{host, static_cast<std::uint16_t>(port)};
}

// A server set by code takes precedence. Otherwise the environment is read again on each call, so
// clearServer falls back to it at once.
std::optional<Server> currentServer()
{
    std::lock_guard<std::mutex> lock(g_serverMutex);
    if (g_server)
        return g_server;
    return serverFromEnvironment();
}

// One call to the server; nothing when there is no server or no valid reply.
std::optional<wire::Reply> exchange(const wire::Call& call, V2XSecurityProvisioningWrapper_StatusCode& failure)
{
    // This is a copy taken under the lock, so the slow network call runs without it and setServer
    // is not held up.
    const auto server = currentServer();
    if (!server) {
        SecurityUpdateProxyLog(PROXY_LOG_ERROR, "no proxy server configured\n");
        failure = kStatusNoServer;
        return std::nullopt;
    }
    std::string error;
    const auto reply = loophttp::post(server->host, server->port, "/call", "application/json", wire::encodeCall(call),
                                      kCallLimit, &error);
    // Anything but 200 counts as unreachable. Every path that returns nullopt sets failure first;
    // on success it is left untouched.
    if (!reply || reply->status != 200) {
        SecurityUpdateProxyLog(PROXY_LOG_ERROR, "proxy server call failed: ",
                               reply ? "status " + std::to_string(reply->status) : error, "\n");
        failure = kStatusUnreachable;
        return std::nullopt;
    }
    auto decoded = wire::decodeReply(reply->body);
    if (!decoded) {
        SecurityUpdateProxyLog(PROXY_LOG_ERROR, "proxy server reply not understood\n");
        failure = kStatusUnreachable;
    }
    return decoded;
}

// Shares all its state between callers, sender and dispatcher under one mutex and one condition
// variable. Methods ending in Locked need that mutex held. Network calls and listener callbacks
// run without it, so that neither blocks other callers and a callback may call back into the
// engine.
class Engine {
public:
    // Destroying a std::thread that is still joinable ends the process, so the threads are joined
    // first.
    ~Engine() { stop(); }

    V2XSecurityProvisioningWrapper_StatusCode connect(std::shared_ptr<V2XSecurityUpdateProxyListnr> listener)
    {
        if (!listener)
            return kStatusBadArgument;
        wire::Call call;
        call.kind = wire::CallKind::CREATE;
        return control(call, std::move(listener));
    }

    // The handle is copied in a short scope because control() takes the same non-recursive mutex.
    // Passing no listener keeps the present one, which still receives the events that follow the
    // disconnect.
    V2XSecurityProvisioningWrapper_StatusCode disconnect()
    {
        wire::Call call;
        call.kind = wire::CallKind::DELETE;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            call.handle = m_handle;
        }
        return control(call, nullptr);
    }

    V2XSecurityProvisioningWrapper_StatusCode send(wire::Call call)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_listener)
            return kStatusNotConnected;  // nobody to tell
        startLocked();
        // The handle becomes known when its connectionStatus event is dispatched, not when
        // createConnection returns. If that event has a delay of 50 ms, a request sent sooner is
        // refused. The caller then gets the status code and the listener an error event.
        if (m_handle == 0 || call.handle != m_handle) {
            scheduleLocked({errorFor(call, kErrorNotConnected)});
            return kStatusNotConnected;
        }
        if (g_inline) {
            // carryInline locks the mutex again, so it has to be released here.
            lock.unlock();
            carryInline(call);
            return 0;
        }
        // From here 0 means only that the call was queued; its outcome reaches the listener as
        // events.
        m_outbox.push_back(std::move(call));
        // Both threads wait on this one condition variable, so notify_one could wake the
        // dispatcher and leave the sender asleep.
        m_cv.notify_all();
        return 0;
    }

    void stop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_started)
            return;
        // Callbacks run on the dispatcher when they are not inline, and a thread cannot join
        // itself.
        const auto self = std::this_thread::get_id();
        if (self == m_sender.get_id() || self == m_dispatcher.get_id()) {
            SecurityUpdateProxyLog(PROXY_LOG_ERROR, "shutdown from inside a callback refused\n");
            return;
        }
        m_stopping = true;
        m_cv.notify_all();
        // The threads need the mutex to see m_stopping and leave, so joining with it held would
        // deadlock. The joins also wait for an exchange or callback that is still running.
        lock.unlock();
        m_sender.join();
        m_dispatcher.join();
        lock.lock();
        // Queued calls and events not yet due are dropped. Resetting the flags afterwards lets a
        // later connect start fresh threads.
        m_outbox.clear();
        m_due.clear();
        m_listener.reset();
        m_handle = 0;
        m_started = false;
        m_stopping = false;
    }

private:
    // A connection call, answered at once; when accepted its events follow (to the new listener, if
    // one is given).
    V2XSecurityProvisioningWrapper_StatusCode control(const wire::Call& call,
                                                      std::shared_ptr<V2XSecurityUpdateProxyListnr> listener)
    {
        V2XSecurityProvisioningWrapper_StatusCode failure = 0;
        const auto reply = exchange(call, failure);
        if (!reply)
            return failure;
        // The server's own refusal is passed on unchanged; the present listener stays and no
        // events are scheduled.
        if (reply->status != 0)
            return reply->status;
        // Taken only after the exchange. Swapping the listener and scheduling under one lock keeps
        // the new connection's events from reaching the old listener.
        std::lock_guard<std::mutex> lock(m_mutex);
        startLocked();
        if (listener)
            m_listener = std::move(listener);
        scheduleLocked(reply->events);
        return 0;
    }

    void startLocked()
    {
        if (m_started)
            return;
        m_started = true;
        m_sender = std::thread([this] { sendLoop(); });
        m_dispatcher = std::thread([this] { dispatchLoop(); });
    }

    void scheduleLocked(const std::vector<wire::Event>& events)
    {
        // The clock is read once for the batch, so two events with a delay of 20 ms get the same
        // key and stay in the server's order.
        const Clock::time_point now = Clock::now();
        for (const wire::Event& e : events)
            m_due.emplace(now + std::chrono::milliseconds(e.delayMs), e);  // equal times keep their order
        // The dispatcher may be sleeping until a later event and must look again at which one is
        // first.
        m_cv.notify_all();
    }

    // The listener's error report of a request.
    static wire::Event errorFor(const wire::Call& call, std::uint32_t errorCode)
    {
        wire::Event e;
        e.type = wire::EventType::ERROR;
        e.methodId = call.kind == wire::CallKind::PROXY ? kMethodRequestProxy : kMethodRequestInternalCertificate;
        e.errorCode = errorCode;
        e.requestId = call.requestId;
        return e;
    }

    // A request to the server: the events its reply asks for, or the error when there is none.
    static std::vector<wire::Event> carry(const wire::Call& call)
    {
        // The code is not passed on, since the listener learns of failures through events: any
        // failed exchange becomes one kErrorUnreachable error carrying the request's id.
        V2XSecurityProvisioningWrapper_StatusCode failure = 0;
        const auto reply = exchange(call, failure);
        if (!reply)
            return {errorFor(call, kErrorUnreachable)};
        return reply->events;
    }

    // The call on the caller's thread; events due now are reported before it returns.
    void carryInline(const wire::Call& call)
    {
        const std::vector<wire::Event> events = carry(call);
        std::vector<wire::Event> now;
        std::shared_ptr<V2XSecurityUpdateProxyListnr> listener;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::vector<wire::Event> later;
            // With delays 0, 30 and 0, the first and third events are reported on this thread and
            // the second goes to the dispatcher.
            for (const wire::Event& e : events)
                (e.delayMs == 0 ? now : later).push_back(e);
            scheduleLocked(later);
            // The handle is stored before delivery, so a listener that sends a request from inside
            // connectionStatus already passes the handle check.
            for (const wire::Event& e : now)
                if (e.type == wire::EventType::CONNECTION_STATUS)
                    m_handle = e.handle;
            listener = m_listener;
        }
        if (listener)
            for (const wire::Event& e : now)
                deliver(*listener, e);
    }

    void sendLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            // The predicate covers spurious wakeups and those meant for the dispatcher, as both
            // share m_cv.
            m_cv.wait(lock, [this] { return m_stopping || !m_outbox.empty(); });
            if (m_stopping)
                return;
            const wire::Call call = std::move(m_outbox.front());
            m_outbox.pop_front();
            lock.unlock();
            const std::vector<wire::Event> events = carry(call);
            lock.lock();
            // stop() may have begun while the exchange ran unlocked; its events are then dropped.
            if (m_stopping)
                return;
            scheduleLocked(events);
        }
    }

    // Each wakeup starts the loop over, so the waits need no predicate: stopping, an empty queue
    // and a newly added earlier event are all judged afresh.
    void dispatchLoop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_stopping)
                return;
            if (m_due.empty()) {
                m_cv.wait(lock);
                continue;
            }
            const auto first = m_due.begin();
            if (first->first > Clock::now()) {
                m_cv.wait_until(lock, first->first);
                continue;
            }
            // Copied because erase destroys the stored event.
            const wire::Event event = first->second;
            m_due.erase(first);
            if (event.type == wire::EventType::CONNECTION_STATUS)
                m_handle = event.handle;
            // The shared pointer keeps the listener alive during the callback, even if connect
            // replaces it meanwhile.
            const std::shared_ptr<V2XSecurityUpdateProxyListnr> listener = m_listener;
            lock.unlock();
            if (listener)
                deliver(*listener, event);
            lock.lock();
        }
    }

    // Keeps listener exceptions inside: one that escaped on the dispatcher thread would terminate
    // the process.
    static void deliver(V2XSecurityUpdateProxyListnr& listener, const wire::Event& event)
    {
        try {
            switch (event.type) {
            case wire::EventType::CONNECTION_STATUS:
                listener.connectionStatus(event.handle);
                break;
            case wire::EventType::PROXY_RESPONSE:
                listener.proxyResponse(event.response);
                break;
            case wire::EventType::ERROR:
                listener.ErrorCallback(event.methodId, event.errorCode, event.requestId);
                break;
            case wire::EventType::INTERNAL_CERTIFICATE:
                listener.responseInternalCertificate(event.requestId, event.handle, event.certificate,
                                                     event.available);
                break;
            }
        } catch (const std::exception& e) {
            SecurityUpdateProxyLog(PROXY_LOG_ERROR, "listener raised: ", e.what(), "\n");
        } catch (...) {
            SecurityUpdateProxyLog(PROXY_LOG_ERROR, "listener raised\n");
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_started = false;
    bool m_stopping = false;
    std::thread m_sender;
    std::thread m_dispatcher;
    std::deque<wire::Call> m_outbox;
    // Ordered by due time, so begin() is the next event to report.
    std::multimap<Clock::time_point, wire::Event> m_due;
    std::shared_ptr<V2XSecurityUpdateProxyListnr> m_listener;
    std::uint32_t m_handle = 0;  // as last reported to the listener
};

// Built on first use and destroyed at normal process exit, which stops the threads.
Engine& engine()
{
    static Engine instance;
    return instance;
}

}  // namespace

namespace stand_in {

// A refused host or port leaves the earlier setting in place. An accepted one applies from the
// next exchange on.
bool setServer(const std::string& host, std::uint16_t port)
{
    if (!loophttp::isLoopbackHost(host) || port == 0)
        return false;
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_server = Server{host, port};
    return true;
}

void clearServer()
{
    std::lock_guard<std::mutex> lock(g_serverMutex);
    g_server.reset();
}

// Affects requests only; the events of connecting and disconnecting still go through the
// dispatcher.
void setInlineDelivery(bool on)
{
    g_inline = on;
}

}  // namespace stand_in

V2XSecurityProvisioningWrapper_StatusCode V2XSecurityUpdateProxy::createConnection(
    std::shared_ptr<V2XSecurityUpdateProxyListnr> listener)
{
    return engine().connect(std::move(listener));
}

V2XSecurityProvisioningWrapper_StatusCode V2XSecurityUpdateProxy::deleteConnection()
{
    return engine().disconnect();
}

V2XSecurityProvisioningWrapper_StatusCode V2XSecurityUpdateProxy::requestInternalCertificate(std::uint32_t requestId,
                                                                                             std::uint32_t handle,
                                                                                             std::uint8_t certIndex)
{
    return engine().send(wire::Call{wire::CallKind::INTERNAL_CERTIFICATE, requestId, handle, certIndex, {}});
}

V2XSecurityProvisioningWrapper_StatusCode V2XSecurityUpdateProxy::requestProxy(std::uint32_t requestId,
                                                                               std::uint32_t handle,
                                                                               const PayloadT& payload)
{
    return engine().send(wire::Call{wire::CallKind::PROXY, requestId, handle, 0, payload});
}

void V2XSecurityUpdate_Shutdown()
{
    engine().stop();
}

}  // namespace Brelin::V2X::SecurityProvisioning
