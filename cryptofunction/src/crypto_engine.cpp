#include "cryptofunction/crypto_engine.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>

#include <openssl/crypto.h>

#include "quern/logger.h"

namespace kovra {

namespace {

// One mutex for every engine of the process, held around every stop and start of verification
// threads: a stop always joins what the last start made.
// Process lifetime: a lock, no station data.
std::mutex g_startMutex;

constexpr std::uint32_t kCpuSetBits = 1024;

void pinSelf(const CryptoFunctionConfig& config)
{
    if (!config.affinity.enable)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (config.affinity.cpu_index < kCpuSetBits && config.affinity.cpu_index < CPU_SETSIZE)
        CPU_SET(config.affinity.cpu_index, &set);
    const int rc = pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
    if (rc != 0)
        KOVRA_LOG_WARN("Error calling pthread_setaffinity_np: {}", rc);
}

}  // namespace

void setCpuAffinity(std::thread& thread, std::uint32_t cpuIndex)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (cpuIndex < kCpuSetBits && cpuIndex < CPU_SETSIZE)
        CPU_SET(cpuIndex, &set);
    const int rc = pthread_setaffinity_np(thread.native_handle(), sizeof(set), &set);
    if (rc != 0)
        KOVRA_LOG_WARN("Error calling pthread_setaffinity_np: {}", rc);
}

CryptoEngine::~CryptoEngine()
{
    KOVRA_LOG_DEBUG("Destructing Crypto");
    try {
        stopVerifyThreads();
        answerLeftovers();
    } catch (...) {
        KOVRA_LOG_CRITICAL("CryptoFunction crashed: check destructor");
    }
    for (auto& held : m_held)
        OPENSSL_cleanse(held.second.data(), held.second.size());
    KOVRA_LOG_DEBUG("Crypto Destructed");
}

KeyDB& CryptoEngine::keyDB()
{
    if (m_keyDB == nullptr)
        m_keyDB = KeyDB::inst(m_config.dbPath).get();
    return *m_keyDB;
}

void CryptoEngine::saveKey(const KeyIdAndOctets& idAndKey)
{
    keyDB().putValue(idAndKey.first, idAndKey.second);
}

void CryptoEngine::holdKey(const KeyIdAndOctets& idAndKey)
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    m_held[idAndKey.first] = idAndKey.second;
}

void CryptoEngine::keepKey(std::uint32_t keyId)
{
    KeyDB::Batch batch;
    if (!keepKeyIn(keyId, batch))
        return;
    // Held until the write succeeded: a failed write leaves the key usable and still unwritten.
    keyDB().write(batch, false);
    keptKey(keyId);
}

bool CryptoEngine::keepKeyIn(std::uint32_t keyId, KeyDB::Batch& batch)
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    const auto held = m_held.find(keyId);
    if (held == m_held.end())
        return false;
    batch.putValue(keyId, held->second);
    return true;
}

void CryptoEngine::keptKey(std::uint32_t keyId)
{
    std::lock_guard<std::mutex> lock(m_heldMutex);
    const auto held = m_held.find(keyId);
    if (held == m_held.end())
        return;
    OPENSSL_cleanse(held->second.data(), held->second.size());
    m_held.erase(held);
}

void CryptoEngine::dropKeyIn(std::uint32_t keyId, KeyDB::Batch& batch)
{
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        if (m_held.count(keyId) != 0)
            return;
    }
    batch.delValue(keyId);
}

void CryptoEngine::keyDropped(std::uint32_t keyId)
{
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        const auto held = m_held.find(keyId);
        if (held != m_held.end()) {
            OPENSSL_cleanse(held->second.data(), held->second.size());
            m_held.erase(held);
        }
    }
    keyDB().releaseKeyId(keyId);
}

bool CryptoEngine::hasKey(std::uint32_t keyId)
{
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        if (m_held.count(keyId) != 0)
            return true;
    }
    return keyDB().containsKey(keyId);
}

void CryptoEngine::readKey(std::uint32_t keyId, OctStr& out)
{
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        const auto held = m_held.find(keyId);
        if (held != m_held.end()) {
            out = held->second;
            return;
        }
    }
    keyDB().getValue(keyId, out);
}

void CryptoEngine::dropKey(std::uint32_t keyId)
{
    {
        std::lock_guard<std::mutex> lock(m_heldMutex);
        const auto held = m_held.find(keyId);
        if (held != m_held.end()) {
            OPENSSL_cleanse(held->second.data(), held->second.size());
            m_held.erase(held);
            keyDB().releaseKeyId(keyId);
            return;
        }
    }
    keyDB().delValue(keyId);
}

void CryptoEngine::configure(const CryptoFunctionConfig& config)
{
    KOVRA_LOG_INFO("[{}] Setting Crypto", name());
    m_config = config;
    if (m_keyDB == nullptr)
        m_keyDB = KeyDB::inst(config.dbPath).get();
    if (!m_initialised) {
        init();
        m_initialised = true;
    }
}

std::future<VerifyResult> CryptoEngine::genFailedFuture()
{
    std::promise<VerifyResult> promise;
    promise.set_exception(std::make_exception_ptr(CryptoException(
        "genFailedFuture", __LINE__, false, CryptoEValue::FAILURE,
        "Cannot enqueue message for verification. Too many verification request at the same time. Ignoring "
        "current message")));
    return promise.get_future();
}

bool CryptoEngine::tryEnqueue(VerifyRequest&& request)
{
    moodycamel::ProducerToken token(m_verifyQueue);
    return m_verifyQueue.enqueue(token, std::move(request));
}

void CryptoEngine::announceQueued()
{
    // Either a consumer going idle sees this request counted, or this sees the consumer counted as
    // idle and wakes it (both counters are changed and read sequentially consistent).
    m_queued.fetch_add(1);
    if (m_idleConsumers.load() == 0)
        return;
    // An idle consumer holds the wait mutex from its count to its wait: once we hold it, it waits.
    { std::lock_guard<std::mutex> waitLock(m_waitMutex); }
    m_wakeCondition.notify_one();
}

bool CryptoEngine::waitForRequests(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> waitLock(m_waitMutex);
    m_idleConsumers.fetch_add(1);
    bool early = true;
    if (!m_stop.load() && m_queued.load() <= 0)
        early = m_wakeCondition.wait_until(waitLock, deadline) == std::cv_status::no_timeout;
    m_idleConsumers.fetch_sub(1);
    return early;
}

bool CryptoEngine::enqueueVerifyRequest(VerifyRequest&& request)
{
    void* const userData = request.userData;
    if (tryEnqueue(std::move(request))) {
        announceQueued();
        return true;
    }
    refuseVerifyRequest(userData);
    return false;
}

std::uint32_t CryptoEngine::workerCount(std::uint32_t configured, std::uint32_t hardware, bool hwAccelerator)
{
    std::uint32_t n = configured;
    // A platform that cannot tell its concurrency counts as one core.
    const std::uint32_t h = hardware == 0 ? 1 : hardware;
    if (hwAccelerator) {
        if (h < n + 1 || n == UINT32_MAX) {
            KOVRA_LOG_INFO("Number of HW and SW threads (#1, #({})) in config exceeds hardware cores (#{}). Limiting "
                           "threads number to hardware cores",
                           n, h);
            n = h - 1;
        }
        return n;
    }
    if (n > h) {
        KOVRA_LOG_INFO(
            "Number of SW threads (#{}) in config exceeds hardware cores (#{}). Limiting threads number to hardware "
            "cores",
            n, h);
        n = h;
    }
    return n == 0 ? 1 : n;
}

void CryptoEngine::runVerifyThreads(const CryptoFunctionConfig& config)
{
    std::lock_guard<std::mutex> startLock(g_startMutex);
    stopVerifyThreadsLocked();
    startVerifyThreadsLocked(config);
}

void CryptoEngine::restartVerifyThreads(const CryptoFunctionConfig& config, const VerifyCallback& callback)
{
    // One step for stop, callback and start: a concurrent subscription finds either no threads or
    // threads it joins, never a half-started set.
    std::lock_guard<std::mutex> startLock(g_startMutex);
    stopVerifyThreadsLocked();
    m_resultCallback = callback;
    startVerifyThreadsLocked(config);
}

void CryptoEngine::startVerifyThreadsLocked(const CryptoFunctionConfig& config)
{
    const bool hwMode = config.verifyHWAccelerator.activate;
    const std::uint32_t n = workerCount(config.swThreads, std::thread::hardware_concurrency(), hwMode);

    m_stop.store(false);
    if (config.testInstance)
        return;

    // The hardware consumer and the software workers (software mode starts at least one).
    m_consumers.store(hwMode ? n + 1 : std::max<std::uint32_t>(n, 1));
    m_notifierThread = std::thread([this, config] { notifierLoop(config); });
    if (hwMode) {
        m_producerThread = std::thread([this, config] {
            pinSelf(config);
            verifyProducer();
        });
        m_hwConsumerThread = std::thread([this, config] {
            pinSelf(config);
            verifyConsumer();
        });
        if (n == 0)
            return;
    }
    m_swWorkers.reserve(n);
    for (std::uint32_t k = 0; k < n; ++k) {
        m_swWorkers.emplace_back([this] { verifyConsumerSW(); });
        if (config.affinity.enable)
            setCpuAffinity(m_swWorkers.back(), config.affinity.cpu_index);
    }
}

void CryptoEngine::stopVerifyThreads()
{
    std::lock_guard<std::mutex> startLock(g_startMutex);
    stopVerifyThreadsLocked();
}

void CryptoEngine::stopVerifyThreadsLocked()
{
    {
        // Taken so that a consumer between its check of the flag and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> waitLock(m_waitMutex);
        m_stop.store(true);
    }
    m_wakeCondition.notify_all();
    { std::lock_guard<std::mutex> notifierLock(m_notifierMutex); }
    m_notifierCondition.notify_all();
    // Whatever set the flag before, every thread still there is joined before this returns.
    for (std::thread* t : {&m_producerThread, &m_notifierThread, &m_hwConsumerThread})
        if (t->joinable())
            t->join();
    for (auto& worker : m_swWorkers)
        if (worker.joinable())
            worker.join();
    m_swWorkers.clear();
}

void CryptoEngine::notifierLoop(CryptoFunctionConfig config)
{
    pinSelf(config);
    while (!m_stop.load()) {
        std::this_thread::yield();
        { std::lock_guard<std::mutex> batchLock(m_batchMutex); }
        std::this_thread::yield();
        if (m_notifierPeriodMs > 0) {
            // Sleeps the whole period unless the threads stop.
            std::unique_lock<std::mutex> notifierLock(m_notifierMutex);
            m_notifierCondition.wait_for(notifierLock, std::chrono::milliseconds(m_notifierPeriodMs),
                                         [this] { return m_stop.load(); });
        }
        if (m_verifyQueue.size_approx() != 0)
            m_wakeCondition.notify_all();
    }
}

void CryptoEngine::verifyConsumer()
{
    if (m_config.verifyHWAccelerator.activate)
        verifyConsumerHW();
    else
        verifyConsumerSW();
}

void CryptoEngine::answer(const VerifyRequest& request, CryptoVerificationResult result)
{
    if (!m_resultCallback)
        return;
    try {
        m_resultCallback(result, request.userData);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Verification callback failed: {}", e.what());
    } catch (...) {
        KOVRA_LOG_ERROR("Verification callback failed");
    }
}

void CryptoEngine::refuseVerifyRequest(void* userData)
{
    // Nobody to tell when no callback is installed; the caller still sees false.
    if (m_resultCallback)
        m_resultCallback(CryptoVerificationResult::NOT_VERIFIED, userData);
}

template <typename VerifyFn>
void CryptoEngine::consumerLoop(VerifyFn verifyOne)
{
    std::vector<VerifyRequest> batch(static_cast<std::size_t>(m_batchSize));
    for (;;) {
        const std::size_t queued = m_verifyQueue.size_approx();
        if (m_stop.load() && queued == 0)
            return;
        // A consumer takes its share of the queue, up to a batch: one consumer sitting on a whole
        // batch while the others find the queue empty would delay the batch's tail.
        const std::size_t consumers = std::max<std::uint32_t>(1, m_consumers.load(std::memory_order_relaxed));
        const std::size_t share = std::clamp<std::size_t>((queued + consumers - 1) / consumers, 1, batch.size());
        const std::size_t taken = takeRequests(batch.begin(), share);
        if (taken > 0) {
            for (std::size_t k = 0; k < taken; ++k) {
                VerifyRequest& request = batch[k];
                CryptoVerificationResult result = CryptoVerificationResult::NOT_VERIFIED;
                try {
                    if (verifyOne(request) == VerifyResult::SUCCESS)
                        result = CryptoVerificationResult::VERIFIED;
                } catch (const std::exception& e) {
                    // An undecodable key or a bad request: the signature is not verified.
                    KOVRA_LOG_DEBUG("Asynchronous verification failed: {}", e.what());
                } catch (...) {
                    KOVRA_LOG_DEBUG("Asynchronous verification failed");
                }
                answer(request, result);
                request = VerifyRequest{};
            }
            continue;
        }
        waitForRequests(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_idleWaitMs));
    }
}

void CryptoEngine::verifyConsumerSW()
{
    consumerLoop([this](const VerifyRequest& r) { return verify(r.signature, r.message, r.publicKey, r.signerId); });
}

void CryptoEngine::verifyConsumerHW()
{
    consumerLoop(
        [this](const VerifyRequest& r) { return verifyHWAccel(r.signature, r.message, r.publicKey, r.signerId); });
}

void CryptoEngine::answerLeftovers()
{
    // Requests that no thread took (threads never started, or queued while stopping): each is
    // answered once, so callers can release what they attached to it.
    std::array<VerifyRequest, 16> batch;
    for (;;) {
        const std::size_t taken = takeRequests(batch.begin(), batch.size());
        if (taken == 0)
            return;
        for (std::size_t k = 0; k < taken; ++k)
            answer(batch[k], CryptoVerificationResult::NOT_VERIFIED);
    }
}

}  // namespace kovra
