#pragma once
// kovra::CryptoEngine: the provider behind the crypto facade. Every cryptographic operation of the
// library is one virtual operation here; keys are named by 32-bit ids and their octets stay in the
// engine and the key database. The base also runs asynchronous verification: a lock-free request
// queue, a notifier thread and consumer threads that answer each request through one callback. A
// queued request wakes an idle consumer at once; the notifier is the safety net behind it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <concurrentqueue.h>

#include "cryptofunction/crypto_function_config.h"
#include "cryptofunction/crypto_types.h"
#include "cryptofunction/verification_result_code.h"
#include "quern/keydb.h"
#include "swcrypto/ecdsa.h"
#include "swcrypto/ecies.h"

namespace kovra {

using KeyIdAndOctets = std::pair<std::uint32_t, OctStr>;

// Pins a thread to one CPU; a failure is logged as a warning and the thread runs unpinned.
void setCpuAffinity(std::thread& thread, std::uint32_t cpuIndex);

class CryptoEngine {
public:
    CryptoEngine() = default;
    CryptoEngine(const CryptoEngine&) = delete;
    CryptoEngine& operator=(const CryptoEngine&) = delete;

    // Keys.
    virtual KeyIdAndOctets newPrivateKey(const EccCurve& curve, const PrivateKeyType& type) = 0;
    virtual KeyIdAndOctets importPrivateKey(const OctStr& key, const EccCurve& curve, const PrivateKeyType& type) = 0;
    virtual OctStr exportPrivateKey(const std::uint32_t& keyId) = 0;
    virtual void deletePrivateKey(const std::uint32_t& keyId) = 0;
    virtual EccCurvePoint exportPublicKey(const std::uint32_t& keyId, const EccCurve& curve, const bool& compressed) = 0;
    virtual KeyIdAndOctets newSymmKey(const SymmName& name) = 0;
    virtual KeyIdAndOctets importSymmKey(const OctStr& key, const SymmName& name) = 0;
    virtual OctStr exportSymmKey(const std::uint32_t& keyId, const SymmName& name) = 0;
    virtual void deleteSymmKey(const std::uint32_t& keyId, const SymmName& name) = 0;

    // Signatures.
    virtual EccSignature sign(const std::uint32_t& keyId, const EccCurve& curve, const OctStr& message,
                              const SignType& type, const OctStr& signerId) = 0;
    virtual VerifyResult verify(const EccSignature& signature, const OctStr& message, const EccCurvePoint& publicKey,
                              const OctStr& signerId) = 0;
    virtual bool subscribeVerifyAsync(const VerifyCallback& callback) = 0;
    virtual bool verifyAsync(VerifyRequest&& request) = 0;
    virtual VerifyResult verifyHWAccel(const EccSignature& signature, const OctStr& message,
                                     const EccCurvePoint& publicKey, const OctStr& signerId) = 0;
    // Answers a request its caller does not queue (found unverifiable): NOT_VERIFIED through the
    // installed callback at once, on the calling thread, as a request the queue refuses is answered.
    void refuseVerifyRequest(void* userData);

    // HMAC.
    virtual OctStr hmacSign(const HashName& hashName, const OctStr& message, const std::uint32_t& keyId,
                            const std::uint32_t& tagLen) = 0;
    virtual bool hmacVerify(const HashName& hashName, const OctStr& message, const OctStr& tag,
                            const std::uint32_t& keyId, const std::uint32_t& tagLen) = 0;
    virtual OctStr hmacSignRawKey(const HashName& hashName, const OctStr& message, const OctStr& key,
                                  const std::uint32_t& tagLen) = 0;
    virtual bool hmacVerifyRawKey(const HashName& hashName, const OctStr& message, const OctStr& tag,
                                  const OctStr& key, const std::uint32_t& tagLen) = 0;

    // Butterfly keys and implicit certificates.
    virtual KeyIdAndOctets genCocoonPrivateKey(const std::uint32_t& caterPrivId, const EccCurve& curve,
                                               const OctStr& ek, const std::uint32_t& i, const std::uint32_t& j,
                                               const bool& forCert) = 0;
    virtual EccCurvePoint genCocoonPublicKey(const EccCurvePoint& caterPub, const OctStr& ek, const std::uint32_t& i,
                                             const std::uint32_t& j, const bool& forCert) = 0;
    virtual EccCurvePoint genImplicitPublicKeyReconVal(const EccCurvePoint& publicCocoon, const OctStr& r) = 0;
    virtual OctStr genImplicitCertUReconVal(const OctStr& tbsCert, const OctStr& issuerCert,
                                            const HashName& hashName) = 0;
    virtual OctStr genImplicitPrivateKeyReconVal(const OctStr& r, const std::uint32_t& pcaPrivId, const OctStr& certU,
                                                 const EccCurve& curve, const HashName& hashName) = 0;
    virtual KeyIdAndOctets genExplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                          const std::uint32_t& i, const std::uint32_t& j,
                                                          const bool& forCert, const OctStr& r,
                                                          const EccCurve& curve) = 0;
    virtual KeyIdAndOctets genImplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                          const std::uint32_t& i, const std::uint32_t& j,
                                                          const bool& forCert, const OctStr& reconSk,
                                                          const OctStr& certU, const EccCurve& curve,
                                                          const HashName& hashName) = 0;
    virtual EccCurvePoint genExplicitButterflyPublicKey(const EccCurvePoint& publicCocoon, const OctStr& r) = 0;
    virtual EccCurvePoint genImplicitButterflyPublicKey(const EccCurvePoint& reconPk, const EccCurvePoint& pcaPub,
                                                        const OctStr& certU, const HashName& hashName) = 0;
    virtual KeyIdAndOctets genImplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId,
                                                 const OctStr& certU, const EccCurve& curve,
                                                 const HashName& hashName) = 0;
    virtual KeyIdAndOctets genExplicitPrivateKey(const OctStr& reconSk, const std::uint32_t& privId,
                                                 const EccCurve& curve) = 0;

    // Key derivation, ciphers, ECIES.
    virtual KDFResult kdf(const HashName& hashName, const OctStr& ss, const OctStr& kdp, const std::int32_t& encKeyLen,
                          const std::int32_t& macKeyLen) = 0;
    virtual OctStr symmEncrypt(const SymmMode& mode, const OctStr& message, const std::uint32_t& keyId,
                               const OctStr& iv, const OctStr& aad) = 0;
    virtual OctStr symmDecrypt(const SymmMode& mode, const OctStr& cipher, const std::uint32_t& keyId,
                               const OctStr& iv, const OctStr& aad) = 0;
    virtual OctStr symmEncryptRawKey(const SymmMode& mode, const OctStr& message, const OctStr& key, const OctStr& iv,
                                     const OctStr& aad) = 0;
    virtual OctStr symmDecryptRawKey(const SymmMode& mode, const OctStr& cipher, const OctStr& key, const OctStr& iv,
                                     const OctStr& aad) = 0;
    virtual EciesRtn eciesEncrypt(const HashName& hashName, const EccCurvePoint& R, const OctStr& k,
                                  const bool& doCompress, const std::uint32_t& tagLen, const OctStr& P1,
                                  const OctStr& v) = 0;
    virtual OctStr eciesDecrypt(const HashName& hashName, const std::uint32_t& rId, const EccCurvePoint& V,
                                const OctStr& C, const OctStr& T, const std::uint32_t& tagLen, const OctStr& P1) = 0;

    // Linkage values.
    virtual OctStr genLinkageSeed(const OctStr& la_id, const OctStr& ls_prev, const HashName& hashName) = 0;
    virtual OctStr genPreLinkageValue(const OctStr& la_id, const OctStr& ls_i, const std::uint8_t& j,
                                      const SymmMode& mode) = 0;
    virtual OctStr genLinkageValue(const OctStr& plv1_i_j, const OctStr& plv2_i_j) = 0;

    // The rest.
    virtual OctStr random(const std::uint32_t& size) = 0;
    virtual OctStr hash(const HashName& hashName, const OctStr& in) = 0;
    virtual EccCurvePoint convEccCurvePointForm(const EccCurvePoint& point, const SignType& type) = 0;
    virtual bool verifyX509(const std::string& certificate, const std::string& issuer) = 0;
    virtual bool verifyJwtSignature(const OctStr& data, const std::string& signer, const OctStr& signature) = 0;
    virtual OctStr getHedHsmIvd(IvdType type) = 0;
    virtual OctStr expansionFunction(const OctStr& ek, const std::uint32_t& i, const std::uint32_t& j,
                                     const bool& forCert, const EccCurve& curve) = 0;
    virtual OctStr scalarAddition(const OctStr& a, const OctStr& b, const EccCurve& curve) = 0;

    virtual void init() {}
    virtual void verifyProducer() {}
    virtual void verifyConsumer();
    // Stops the verification threads and answers what is still queued.
    virtual ~CryptoEngine();
    virtual std::string name() = 0;

    // Stores the octets of a key the engine has just made under its id ("cf:<id>").
    void saveKey(const KeyIdAndOctets& idAndKey);
    // Keeps them in this engine's memory instead: a key lent for one call never reaches the key
    // database, unless keepKey writes it there once its caller keeps it.
    void holdKey(const KeyIdAndOctets& idAndKey);
    // Writes a held key to the key database and lets go of it in memory; nothing for another key.
    void keepKey(std::uint32_t keyId);
    // keepKey in two steps, for a key written with other records: the held key's octets as a record
    // of the batch (false, nothing added, for a key that is not held), and once the batch is
    // written, the held copy let go.
    bool keepKeyIn(std::uint32_t keyId, KeyDB::Batch& batch);
    void keptKey(std::uint32_t keyId);
    // deletePrivateKey in two steps, for a deletion written with other records: the removal of the
    // key's record added to the batch (nothing for a held key), and once the batch is written, the
    // key forgotten in memory (and wherever else the engine keeps it). A failed write leaves the key
    // usable.
    void dropKeyIn(std::uint32_t keyId, KeyDB::Batch& batch);
    virtual void keyDropped(std::uint32_t keyId);
    // Whether the key of keyId is held or stored (a failed read raises).
    bool hasKey(std::uint32_t keyId);

    // The facade's part of start-up: the active configuration, the key database, init() once.
    void configure(const CryptoFunctionConfig& config);
    bool initialised() const { return m_initialised; }
    const CryptoFunctionConfig& config() const { return m_config; }

    // Stop (joining every thread still there) and start happen under one process-wide lock.
    void runVerifyThreads(const CryptoFunctionConfig& config);
    void stopVerifyThreads();
    void verifyConsumerSW();
    void verifyConsumerHW();

    // A future that already holds the "cannot enqueue" failure.
    static std::future<VerifyResult> genFailedFuture();

    // Number of software workers for a configured count, the platform's hardware concurrency (0 when
    // unknown) and the mode.
    static std::uint32_t workerCount(std::uint32_t configured, std::uint32_t hardware, bool hwAccelerator);

    std::size_t softwareWorkerCount() const { return m_swWorkers.size(); }

protected:
    // Puts one request on the queue; false when the queue cannot take it.
    virtual bool tryEnqueue(VerifyRequest&& request);
    // Queues a request, or answers it NOT_VERIFIED at once when the queue refuses it.
    bool enqueueVerifyRequest(VerifyRequest&& request);
    // Stops the threads, installs the callback and starts them again, as one step.
    void restartVerifyThreads(const CryptoFunctionConfig& config, const VerifyCallback& callback);
    KeyDB& keyDB();
    // The octets under a key id: a held key's, else the key database's (whose errors pass).
    void readKey(std::uint32_t keyId, OctStr& out);
    // Forgets the octets under a key id: a held key leaves memory, another the key database.
    void dropKey(std::uint32_t keyId);
    // Hands one result to the installed callback; a throwing callback is logged, not propagated.
    void answer(const VerifyRequest& request, CryptoVerificationResult result);
    // A consumer's wait for requests: returns at once when requests are queued or the threads stop,
    // else waits on the wake condition until `deadline`. False when the deadline passed.
    bool waitForRequests(std::chrono::steady_clock::time_point deadline);
    // Takes up to `max` requests off the queue (one bulk dequeue); every consumer takes them here.
    template <typename It>
    std::size_t takeRequests(It first, std::size_t max)
    {
        const std::size_t taken = m_verifyQueue.try_dequeue_bulk(first, max);
        if (taken > 0)
            m_queued.fetch_sub(static_cast<std::int64_t>(taken));
        return taken;
    }

    bool m_initialised = false;
    VerifyCallback m_resultCallback;
    KeyDB* m_keyDB = nullptr;
    CryptoFunctionConfig m_config;
    moodycamel::ConcurrentQueue<VerifyRequest> m_verifyQueue;
    std::condition_variable m_wakeCondition;
    // Set before the threads start (tests lengthen them to show that nothing relies on them).
    std::int32_t m_notifierPeriodMs = 1;
    std::int32_t m_idleWaitMs = 100;
    const std::int32_t m_batchSize = 16;
    std::atomic<bool> m_stop{false};
    std::mutex m_waitMutex;
    // Requests queued and not yet taken, counted after the enqueue and after the dequeue (so it may
    // lag either way for a moment). With m_idleConsumers it makes sure that a queued request and a
    // consumer going idle see each other: both are changed and read in one total order.
    std::atomic<std::int64_t> m_queued{0};
    // Consumers inside waitForRequests; a queued request wakes one of them.
    std::atomic<std::uint32_t> m_idleConsumers{0};
    // Consumers serving the queue: a consumer takes its share of what is queued, up to a batch.
    std::atomic<std::uint32_t> m_consumers{1};
    std::mutex m_notifierMutex;
    std::condition_variable m_notifierCondition;
    std::mutex m_batchMutex;
    std::thread m_producerThread;
    std::thread m_hwConsumerThread;
    std::thread m_notifierThread;
    std::vector<std::thread> m_swWorkers;

private:
    std::mutex m_heldMutex;
    std::map<std::uint32_t, OctStr> m_held;  // keys lent for one call, by id

    // With the start mutex held.
    void startVerifyThreadsLocked(const CryptoFunctionConfig& config);
    void stopVerifyThreadsLocked();
    void notifierLoop(CryptoFunctionConfig config);
    void announceQueued();
    template <typename VerifyFn>
    void consumerLoop(VerifyFn verifyOne);
    void answerLeftovers();
};

// Releases an engine through its virtual destructor, so the concrete engine's clean-up runs.
struct CryptoEngineDeleter {
    void operator()(CryptoEngine* engine) const noexcept { delete engine; }
};

}  // namespace kovra
