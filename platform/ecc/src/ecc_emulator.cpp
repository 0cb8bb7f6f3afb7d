// ECC verification service emulator: checks each request on OpenSSL's own calls (ECDSA from the
// digest, SM2 from e = SM3(Z || M) on big numbers) and answers on the socket's response queue.

#include "atlk/ecc_emulator.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

// Callers see only an opaque pointer to the single instance inside Service.
struct ehsm_service {
    int tag;
};
// Identified by address: ecc_socket_create accepts only a pointer to the instance inside Service.
struct ecc_service {
    int tag;
};

// Pins the layout callers rely on: four words give 16, two 48-byte fields reach 112, the digest
// ends at 160, its length at 164, and r and s end at 260.
static_assert(sizeof(ecc_request_t) == 260 && offsetof(ecc_request_t, x) == 16 && offsetof(ecc_request_t, y) == 64 &&
              offsetof(ecc_request_t, digest) == 112 && offsetof(ecc_request_t, digest_len) == 160 &&
              offsetof(ecc_request_t, r) == 164 && offsetof(ecc_request_t, s) == 212);
static_assert(sizeof(ecc_response_t) == 212 && offsetof(ecc_response_t, status) == 12 &&
              offsetof(ecc_response_t, format) == 16);

using Clock = std::chrono::steady_clock;

// An answer worked out when the request was sent, waiting to be received. It can be delivered once
// ready has passed and held is false; both must hold.
struct Pending {
    std::uint32_t id = 0;
    std::uint32_t status = 0;
    Clock::time_point ready;
    bool held = false;
};

// Guarded by g_mutex. A receiver blocked on cv holds its own shared_ptr, so the socket outlives
// its removal from the map until that receiver has seen open become false and left.
struct ecc_socket {
    std::deque<Pending> queue;
    std::condition_variable cv;
    bool open = true;
};

namespace {

// Indexed by the status code, so the order matters: 8 gives "Operation timed out" and 13
// "Connection refused".
constexpr std::array<const char*, 29> kTexts = {
    "Operation successful",
    "Unspecified error",
    "Invalid argument",
    "Operation not supported",
    "Object in invalid state",
    "Object not found",
    "Object already exists",
    "Not ready to perform operation",
    "Operation timed out",
    "Numerical argument out of domain",
    "Numerical result out of range",
    "Failed to allocate memory",
    "Address already in use",
    "Connection refused",
    "Connection lost",
    "Protocol error",
    "Protocol version mismatch",
    "Array access out of bounds",
    "Address not aligned as required",
    "Buffer is too small",
    "Input/output error",
    "Bad address",
    "Empty",
    "Buffer is too big",
    "eHSM authentication failure",
    "eHSM error",
    "Invalid packet",
    "Queue full",
    "Disabled",
};

// The trace and the copies of sent requests keep the latest entries only, so a long-running
// process does not grow with them.
constexpr std::size_t kTraceLimit = 4096;

// Drops the oldest entry once the limit is reached, so entry 4097 pushes out the first.
template <typename T>
void keep(std::deque<T>& log, const T& entry)
{
    if (log.size() == kTraceLimit)
        log.pop_front();
    log.push_back(entry);
}

// These two are statuses inside a response, a separate set from the atlk_rc_t results of the
// calls.
constexpr std::uint32_t kInvalidSignature = 1;
constexpr std::uint32_t kBadRequest = 2;

// All state of the emulator, read and changed under g_mutex. The default member values are the
// power-on state, which reset() restores by assigning a fresh object in place, so the addresses of
// ehsm and ecc do not change.
struct Service {
    bool refSys = false;
    ehsm_service ehsm{1};
    ecc_service ecc{2};
    // Keyed by the raw handle, so a caller's pointer is looked up by value and never dereferenced
    // before it is known to be a live socket.
    std::map<ecc_socket*, std::shared_ptr<ecc_socket>> sockets;
    std::uint32_t latencyUsec = 0;
    std::uint32_t drop = 0;
    std::uint32_t hold = 0;
    bool outOfOrder = false;
    std::uint32_t forcedStatus = 0;
    std::uint32_t forcedCount = 0;
    std::map<std::string, std::deque<atlk_rc_t>> faults;
    std::deque<std::string> trace;
    std::deque<ecc_request_t> sent;
    atlk_wait_t lastWait{0, 0};
};

std::mutex g_mutex;
Service g_service;

// Needs g_mutex held. The call is traced before faults are looked up, so an injected failure
// appears in the trace too. With 0 and then 8 queued for a call, its first use runs normally and
// its second returns 8.
std::optional<atlk_rc_t> enter(const char* name)
{
    keep(g_service.trace, std::string(name));
    auto it = g_service.faults.find(name);
    if (it != g_service.faults.end() && !it->second.empty()) {
        const atlk_rc_t rc = it->second.front();
        it->second.pop_front();
        if (rc != ATLK_OK)
            return rc;
    }
    return std::nullopt;
}

// Declares the lock in the caller's own scope, so it is held until the SDK call returns;
// ecc_response_receive also hands it to its waits. Use it once, as the first statement of a
// function returning atlk_rc_t.
#define ATLK_ENTER(name)                                   \
    std::unique_lock<std::mutex> lock(g_mutex);            \
    if (auto injected = enter(name))                       \
        return *injected;

// One deleter for all OpenSSL types used here; the overload is chosen by pointer type.
struct Del {
    void operator()(BIGNUM* b) const { BN_free(b); }
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
    void operator()(EC_KEY* k) const { EC_KEY_free(k); }
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Del>;

int nidOf(std::uint32_t curve)
{
    switch (curve) {
    case ECC_CURVE_NIST_P256: return NID_X9_62_prime256v1;
    case ECC_CURVE_BRAINPOOL_P256R1: return NID_brainpoolP256r1;
    case ECC_CURVE_BRAINPOOL_P384R1: return NID_brainpoolP384r1;
    case ECC_CURVE_SM2: return NID_sm2;
    default: return NID_undef;
    }
}

// Returns a new number that the caller owns, from bytes with the least significant first.
BIGNUM* lebn(const std::uint8_t* p, std::size_t n) { return BN_lebin2bn(p, static_cast<int>(n), nullptr); }

// Status of the response: 0 when the signature is valid.
std::uint32_t check(const ecc_request_t& rq)
{
    const int nid = nidOf(rq.curve);
    // The upper limit keeps later reads inside the 48-byte digest field.
    if (nid == NID_undef || rq.digest_len == 0 || rq.digest_len > ECC_FIELD_SIZE)
        return kBadRequest;
    Ptr<EC_GROUP> g(EC_GROUP_new_by_curve_name(nid));
    Ptr<BN_CTX> ctx(BN_CTX_new());
    if (!g || !ctx)
        return kBadRequest;
    // Bytes per coordinate: 256 bits give 32 and 384 give 48. With a 256-bit curve only the first
    // 32 bytes of each field are read, which are the low ones in this byte order.
    const std::size_t w = (static_cast<std::size_t>(EC_GROUP_get_degree(g.get())) + 7) / 8;
    Ptr<BIGNUM> x(lebn(rq.x, w)), y(lebn(rq.y, w)), r(lebn(rq.r, w)), s(lebn(rq.s, w));
    Ptr<EC_POINT> q(EC_POINT_new(g.get()));
    // A key that is not a point of the curve is a bad request, not an invalid signature.
    if (EC_POINT_set_affine_coordinates(g.get(), q.get(), x.get(), y.get(), ctx.get()) != 1 ||
        EC_POINT_is_on_curve(g.get(), q.get(), ctx.get()) != 1)
        return kBadRequest;
    const BIGNUM* n = EC_GROUP_get0_order(g.get());
    // Both halves must lie in 1..n-1; the SM2 comparison at the end also relies on r being below
    // n.
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 || BN_cmp(s.get(), n) >= 0)
        return kInvalidSignature;

    if (rq.curve != ECC_CURVE_SM2) {
        Ptr<EC_KEY> key(EC_KEY_new());
        Ptr<ECDSA_SIG> sig(ECDSA_SIG_new());
        // ECDSA_SIG_set0 takes ownership of r and s, so they are released to it only after the
        // earlier steps succeeded, and they are empty from here on.
        if (!key || !sig || EC_KEY_set_group(key.get(), g.get()) != 1 || EC_KEY_set_public_key(key.get(), q.get()) != 1 ||
            ECDSA_SIG_set0(sig.get(), r.release(), s.release()) != 1)
            return kBadRequest;
        // Only 1 means valid; 0 for a mismatch and -1 for an error both become an invalid
        // signature.
        return ECDSA_do_verify(rq.digest, static_cast<int>(rq.digest_len), sig.get(), key.get()) == 1 ? 0
                                                                                                         : kInvalidSignature;
    }
    // SM2 from e: t = r + s mod n, (x1, y1) = s·G + t·P, valid when r == e + x1 mod n.
    Ptr<BIGNUM> e(BN_bin2bn(rq.digest, static_cast<int>(rq.digest_len), nullptr)), t(BN_new()), x1(BN_new()),
        v(BN_new());
    Ptr<EC_POINT> pt(EC_POINT_new(g.get()));
    if (BN_mod_add(t.get(), r.get(), s.get(), n, ctx.get()) != 1)
        return kBadRequest;
    if (BN_is_zero(t.get()))
        return kInvalidSignature;
    // The third argument multiplies the generator and the last scalar multiplies the public key,
    // which gives s·G + t·P in one call.
    if (EC_POINT_mul(g.get(), pt.get(), s.get(), q.get(), t.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(g.get(), pt.get()) == 1 ||
        EC_POINT_get_affine_coordinates(g.get(), pt.get(), x1.get(), nullptr, ctx.get()) != 1 ||
        BN_mod_add(v.get(), e.get(), x1.get(), n, ctx.get()) != 1)
        return kInvalidSignature;
    // v is already reduced modulo n, even if e was larger, so it compares directly with r. With
    // small numbers, n = 11, e = 9 and x1 = 7 give v = 5.
    return BN_cmp(v.get(), r.get()) == 0 ? 0 : kInvalidSignature;
}

// Returns a shared owner rather than the raw pointer, so the socket stays alive while a receiver
// waits without the lock.
std::shared_ptr<ecc_socket> findSocket(ecc_socket* s)
{
    auto it = g_service.sockets.find(s);
    return it == g_service.sockets.end() ? nullptr : it->second;
}

// Index of the response to answer now, or none; `next` gets the time when one becomes ready.
std::optional<std::size_t> deliverable(const ecc_socket& s, Clock::time_point now, Clock::time_point& next)
{
    std::optional<std::size_t> pick;
    for (std::size_t k = 0; k < s.queue.size(); ++k) {
        const Pending& p = s.queue[k];
        // A held answer does not affect next, because no time makes it ready; releaseHeld() wakes
        // the receivers instead.
        if (p.held)
            continue;
        if (p.ready > now) {
            next = std::min(next, p.ready);
            continue;
        }
        // In order, the first ready answer wins, even past an earlier one that is held or not yet
        // due. Out of order, the scan goes on and the last ready one wins: with A ready, B waiting
        // and C ready, the picks are A and C respectively.
        pick = k;
        if (!g_service.outOfOrder)
            break;
    }
    return pick;
}

}  // namespace

// ---- control ----------------------------------------------------------------------------------

namespace eccemu {

// Closes and wakes each socket before the map is replaced. Blocked receivers get the mutex back
// only after this returns, then find open false and report an invalid state.
void reset()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [raw, s] : g_service.sockets) {
        s->open = false;
        s->cv.notify_all();
    }
    g_service = Service{};
}

// Applies to requests sent from now on; queued answers keep the time they were given.
void setLatencyUsec(std::uint32_t usec)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service.latencyUsec = usec;
}

// Replaces what is left of an earlier count rather than adding to it, so 0 cancels it.
void dropNext(std::uint32_t n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service.drop = n;
}

void holdNext(std::uint32_t n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service.hold = n;
}

// Released answers still wait for their ready time. Receivers must be woken because they may be
// sleeping without a time limit.
void releaseHeld()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto& [raw, s] : g_service.sockets) {
        for (Pending& p : s->queue)
            p.held = false;
        s->cv.notify_all();
    }
}

void setOutOfOrder(bool on)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service.outOfOrder = on;
}

void failNext(const std::string& call, atlk_rc_t status)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service.faults[call].push_back(status);
}

// The count is used up as requests are sent, not as answers are received, so answers already
// queued keep their status.
void forceResponseStatus(std::uint32_t status, std::uint32_t n)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service.forcedStatus = status;
    g_service.forcedCount = n;
}

std::vector<std::string> trace()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::vector<std::string>(g_service.trace.begin(), g_service.trace.end());
}

void clearTrace()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_service.trace.clear();
}

// Includes requests whose answers were dropped; calls refused for a bad socket or null request are
// not recorded.
std::vector<ecc_request_t> sentRequests()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::vector<ecc_request_t>(g_service.sent.begin(), g_service.sent.end());
}

atlk_wait_t lastWait()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_service.lastWait;
}

std::uint32_t openSockets()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<std::uint32_t>(g_service.sockets.size());
}

// Counts answers still delayed by latency as well; dropped ones were never queued.
std::uint32_t pendingResponses()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::size_t n = 0;
    for (const auto& [raw, s] : g_service.sockets)
        n += s->queue.size();
    return static_cast<std::uint32_t>(n);
}

}  // namespace eccemu

// ---- SDK calls --------------------------------------------------------------------------------

extern "C" {

atlk_rc_t ref_sys_init(void*, void*, void*, void*)
{
    ATLK_ENTER("ref_sys_init");
    // Both service getters refuse with ATLK_E_INVALID_STATE until this has run, and again after
    // reset().
    g_service.refSys = true;
    return ATLK_OK;
}

atlk_rc_t ehsm_service_get(const char*, ehsm_service_t** service)
{
    ATLK_ENTER("ehsm_service_get");
    if (service == nullptr)
        return ATLK_E_INVALID_ARG;
    if (!g_service.refSys)
        return ATLK_E_INVALID_STATE;
    *service = &g_service.ehsm;
    return ATLK_OK;
}

atlk_rc_t ecc_service_get(const char*, ecc_service_t** service)
{
    ATLK_ENTER("ecc_service_get");
    if (service == nullptr)
        return ATLK_E_INVALID_ARG;
    if (!g_service.refSys)
        return ATLK_E_INVALID_STATE;
    *service = &g_service.ecc;
    return ATLK_OK;
}

atlk_rc_t ecc_socket_create(ecc_service_t* service, ecc_socket_t** socket)
{
    ATLK_ENTER("ecc_socket_create");
    if (service != &g_service.ecc || socket == nullptr)
        return ATLK_E_INVALID_ARG;
    auto s = std::make_shared<ecc_socket>();
    // The map is the lasting owner; the caller gets a bare handle that is valid until deletion or
    // reset().
    g_service.sockets[s.get()] = s;
    *socket = s.get();
    return ATLK_OK;
}

atlk_rc_t ecc_socket_delete(ecc_socket_t* socket)
{
    ATLK_ENTER("ecc_socket_delete");
    auto s = findSocket(socket);
    if (!s)
        return ATLK_E_INVALID_ARG;
    // Marked closed and notified before the erase, so a blocked receiver wakes and returns instead
    // of waiting on a socket no sender can reach.
    s->open = false;
    s->cv.notify_all();
    g_service.sockets.erase(socket);
    return ATLK_OK;
}

atlk_rc_t ecc_request_send(ecc_socket_t* socket, const ecc_request_t* request, void*)
{
    ATLK_ENTER("ecc_request_send");
    auto s = findSocket(socket);
    if (!s || request == nullptr)
        return ATLK_E_INVALID_ARG;
    keep(g_service.sent, *request);
    Pending p;
    p.id = request->id;
    // The signature is checked here, under the lock, even if the result is then forced or dropped.
    p.status = check(*request);
    if (g_service.forcedCount > 0) {
        --g_service.forcedCount;
        p.status = g_service.forcedStatus;
    }
    p.ready = Clock::now() + std::chrono::microseconds(g_service.latencyUsec);
    // Dropping comes after forcing and before holding: a dropped request uses up a forced status
    // but not a hold. With one drop and one hold set, the first request is lost and the second is
    // held.
    if (g_service.drop > 0) {
        --g_service.drop;
        return ATLK_OK;
    }
    if (g_service.hold > 0) {
        --g_service.hold;
        p.held = true;
    }
    s->queue.push_back(p);
    s->cv.notify_all();
    return ATLK_OK;
}

atlk_rc_t ecc_response_receive(ecc_socket_t* socket, ecc_response_t* response, const atlk_wait_t* wait)
{
    ATLK_ENTER("ecc_response_receive");
    auto s = findSocket(socket);
    if (!s || response == nullptr || wait == nullptr)
        return ATLK_E_INVALID_ARG;
    g_service.lastWait = *wait;
    // Any other wait type is treated as a timeout.
    const bool forever = wait->wait_type == ATLK_WAIT_TYPE_FOREVER;
    // Fixed once before the loop, so wake-ups that bring no answer do not extend the wait.
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(wait->wait_usec);
    for (;;) {
        // Tested first on each pass, so a closed socket no longer delivers answers still in its
        // queue.
        if (!s->open)
            return ATLK_E_INVALID_STATE;
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        // Tried before the deadline is tested, so a wait of 0 works as a poll and still returns an
        // answer that is ready.
        if (auto k = deliverable(*s, now, next)) {
            // Copied because the erase below destroys the queue entry.
            const Pending p = s->queue[*k];
            s->queue.erase(s->queue.begin() + static_cast<std::ptrdiff_t>(*k));
            // Only id and status are written; the other response fields keep what the caller had
            // there.
            response->id = p.id;
            response->status = p.status;
            return ATLK_OK;
        }
        if (!forever && now >= deadline)
            return ATLK_E_TIMEOUT;
        // Sleeps until the nearer event: with an answer due in 5 ms and a deadline in 3 ms, it
        // wakes after 3 and times out.
        const Clock::time_point until = forever ? next : std::min(next, deadline);
        // No due time and no deadline, so only a notification can end the wait. Either wait gives
        // up g_mutex while sleeping, which lets other threads send, release or delete.
        if (until == Clock::time_point::max())
            s->cv.wait(lock);
        else
            s->cv.wait_until(lock, until);
    }
}

// Takes no lock and leaves no trace entry. Negative codes are rejected before the cast, and 29 or
// more has no text.
const char* atlk_rc_to_str(atlk_rc_t rc)
{
    if (rc < 0 || static_cast<std::size_t>(rc) >= kTexts.size())
        return "Unknown error";
    return kTexts[static_cast<std::size_t>(rc)];
}

}  // extern "C"
