#pragma once
// kovra::refactoring::StandardVerifier: verification of received signed data in fixed steps
// (parsing, certificate chain, consistency, internal and local consistency, relevance, signature),
// synchronously or with the signature check handed to the crypto engine's workers.
//
// Every asynchronous request is answered exactly once through the process-wide subscriber: by the
// engine's answer when the signature check was handed over, else through the verifier's callback
// thread. A signature is remembered for replay detection only once it verified.

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "concurrentqueue.h"
#include "cryptofunction/crypto_function_config.h"
#include "cryptofunction/crypto_types.h"
#include "cryptofunction/verification_result_code.h"
#include "profile/profile.h"
#include "quern/octstr.h"
#include "sds/three_d_location.h"
#include "ssme/station_security_management_entity.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"
#include "zel_config/config.h"

namespace kovra::sec_params::SignedDataVerification {

// One verification request. The referenced values belong to the caller and must live for the
// whole run (for an asynchronous run: until verifySignedDataAsync returns).
struct Request {
    std::uint64_t replayContextId = 0;
    std::uint32_t psid = 0;
    const std::any& data;                  // ASN1T_Ieee1609Dot2Data*
    const OctStr& externalData;            // carried, not read
    std::uint64_t generationTime = 0;      // Time64, 0 = not given
    std::uint32_t validityPeriod = 0;      // seconds, for the replay keep-until time
    std::uint32_t spareA = 0;
    std::uint64_t expiryTime = 0;          // Time64, 0 = not given
    std::uint32_t spareB = 0;
    const OctStr& generationLocation;      // OER ThreeDLocation, empty = not given
    std::uint32_t spareC = 0;
    const EccCurvePoint& signerPublicKey;  // the key of self-signed data
    const Profile& profile;
    void* userData = nullptr;
    // The checks of the caller's own station record; none: the verifier's own.
    const config::SecurityServicesConfig::VerificationOptions* options = nullptr;
};

}  // namespace kovra::sec_params::SignedDataVerification

namespace kovra::refactoring {

class StandardVerifier {
public:
    using Request = sec_params::SignedDataVerification::Request;
    using ResultCode = sec_params::SignedDataVerification::Confirm::ResultCode;
    using Callback = std::function<void(ResultCode, void*)>;

    struct SPDU_Parsing_Result {
        EccCurvePoint publicKey;
        GetCertificateInfo::CertificateInfo certificateInfo;
        v2xasn::ASN1T_Ieee1609Dot2Data* data = nullptr;
        ThreeDLocation generationLocation;
        std::uint64_t generationTime = 0;
        std::uint64_t expiryTime = 0;
        bool selfSigned = false;
        bool hasGenerationLocation = false;
        // The signature's replay-table key, computed once by the relevance step.
        std::optional<ReplayDetectionKey> replayKey;
        // The checks the run applies (set by SPDU_Parsing); none: the verifier's own.
        const config::SecurityServicesConfig::VerificationOptions* options = nullptr;
    };

    struct VerifyCallbackParameters {
        ResultCode resultCode = ResultCode::SUCCESS;
        void* userData = nullptr;
    };

    using Options = config::SecurityServicesConfig::VerificationOptions;
    // `options`: the checks of the station the verifier belongs to, applied to a request that
    // brings none; `affinity`: where the callback thread runs.
    explicit StandardVerifier(StationSecurityManagementEntity& ssme, const Options& options = {},
                              const CryptoFunctionConfig::Affinity& affinity = {});
    ~StandardVerifier();
    StandardVerifier(const StandardVerifier&) = delete;
    StandardVerifier& operator=(const StandardVerifier&) = delete;

    // Runs of one verifier take turns under its run mutex, except for the signature check
    // itself, which runs after the mutex is released.
    ResultCode verifySignedData(const Request& request);
    // The run's code as far as it went on this thread: 0 when the signature check was handed to
    // the engine. The subscriber gets the final answer once.
    ResultCode verifySignedDataAsync(const Request& request);
    // Registers the engine-result mapping with the crypto facade, then replaces the process-wide
    // subscriber and (re)starts the callback thread. When the facade's subscription throws, the
    // exception leaves with nothing replaced. Safe from several threads at once.
    bool subscribeVerifyAsync(const Callback& callback);

    void setLocation(const ThreeDLocation& location);

    // The steps (public for tests).
    std::pair<ResultCode, SPDU_Parsing_Result> SPDU_Parsing(const Request& request);
    ResultCode setSignerIdentifier(SPDU_Parsing_Result& result, const Request& request);
    ResultCode SPDU_Certificate_Chain(SPDU_Parsing_Result& result, const Request& request);
    ResultCode SPDU_Consistency(SPDU_Parsing_Result& result, const Request& request);
    ResultCode SPDU_Internal_Consistency(SPDU_Parsing_Result& result);
    ResultCode SPDU_Local_Consistency(SPDU_Parsing_Result& result, const Request& request);
    ResultCode SPDU_Relevance(SPDU_Parsing_Result& result, const Request& request);
    ResultCode SPDU_Crypto(SPDU_Parsing_Result& result);
    OctStr encodeTbsdataOer(v2xasn::ASN1T_ToBeSignedData& tbsData);

    void runConsumerThreads();
    void stopConsumerThreads();

    // How the engine's answer reaches the subscriber (0 → 0, 1 → 17, 2 → 42, 3 → 43, else 17).
    static ResultCode mapEngineResult(CryptoVerificationResult result);

    // A request handed to the engine, and what outlives the verifier for its answer.
    struct Shared;
    struct Pending;

private:

    // Steps 1 to 6 shared by both runs; `code` is the code that ends the run (0: go on to the
    // signature), `ended` true when the run ends without a signature check.
    ResultCode runChecks(const Request& request, SPDU_Parsing_Result& parsed, bool& ended);
    // Tests before the signature check itself (0, 16 or 17); on 0 the hash to use and the
    // encoded to-be-signed data.
    ResultCode prepareCrypto(SPDU_Parsing_Result& parsed, HashName& hashName, OctStr& tbs);
    // The signature check on this thread; `run`, when it holds the run mutex, is released once
    // the to-be-signed data is encoded.
    ResultCode checkSignature(SPDU_Parsing_Result& parsed, std::unique_lock<std::mutex>& run);
    // checkSignature, then the replay decision: the crypto step of a synchronous run, and of an
    // asynchronous run that nobody listens to.
    ResultCode checkSignatureHere(SPDU_Parsing_Result& parsed, const Request& request,
                                  std::unique_lock<std::mutex>& run);
    static OctStr signerHashOf(const SPDU_Parsing_Result& parsed);
    // Hands the check to the engine; releases `run` before hashing and handing over.
    ResultCode SPDU_Crypto_Async(SPDU_Parsing_Result& parsed, const Request& request, bool& handedOver,
                                 std::unique_lock<std::mutex>& run);
    // After a verified signature: remembers it; 40 when a copy was accepted first.
    ResultCode rememberSignature(const SPDU_Parsing_Result& parsed, const Request& request);
    std::uint64_t keepUntil(const SPDU_Parsing_Result& parsed, const Request& request) const;
    bool replayChecked(const Request& request) const;
    void enqueueResult(ResultCode code, void* userData);
    void callbackConsumer();
    // With m_threadMutex held: sets the stop flag and joins the callback thread, if one runs.
    void stopConsumerThreadLocked();

    const Options& optionsOf(const Request& request) const
    {
        return request.options != nullptr ? *request.options : m_options;
    }
    const Options& optionsOf(const SPDU_Parsing_Result& parsed) const
    {
        return parsed.options != nullptr ? *parsed.options : m_options;
    }
    StationSecurityManagementEntity& m_ssme;
    const Options m_options;
    const CryptoFunctionConfig::Affinity m_affinity;
    ThreeDLocation m_location;
    bool m_locationSet = false;
    bool m_subscribed = false;
    asn::AsnAllocator m_allocator;
    asn::AsnCodec m_codec;
    std::mutex m_runMutex;

    std::shared_ptr<Shared> m_shared;
    const std::uint32_t m_batchSize = 16;
    std::atomic<bool> m_stop{false};
    moodycamel::ConcurrentQueue<VerifyCallbackParameters> m_queue;
    std::condition_variable m_cv;
    std::mutex m_cvMutex;
    std::mutex m_threadMutex;  // the callback thread's stop and start, one caller at a time
    std::thread m_thread;
    const std::uint32_t m_waitMs = 100;
};

}  // namespace kovra::refactoring
