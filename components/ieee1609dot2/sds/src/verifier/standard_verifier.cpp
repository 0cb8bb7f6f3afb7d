/*
 * Verifies IEEE 1609.2 signed data and answers either directly or through a subscribed callback. A
 * run goes through parsing, certificate chain, consistency and relevance under m_runMutex,
 * collects its findings in an SPDU_Parsing_Result, and gives up the lock before the curve
 * arithmetic. Asynchronous requests travel through the crypto engine as Pending records and return
 * in onEngineResult; results decided earlier go through a queue to the verifier's callback thread.
 * The replay table is consulted before the signature check and written only after it succeeds. The
 * engine is used only once subscribeVerifyAsync has been called.
 */
#include "sds/standard_verifier.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "cryptofunction/crypto_engine.h"
#include "cryptofunction/crypto_function.h"
#include "quern/logger.h"
#include "quern/short_lock.h"
#include "sds/sds_verifier_utils.h"
#include "ssme/replay_detector.h"
#include "v2xbase/region_na/asn_convert_na.h"
#include "v2xbase/region_na/v2xbase_verify_na.h"
#include "v2xbase/v2xbase_validity.h"

namespace kovra::refactoring {

namespace {

using ResultCode = StandardVerifier::ResultCode;
using Callback = StandardVerifier::Callback;
namespace Confirm = sec_params::SignedDataVerification::Confirm;

std::string nameOf(ResultCode code)
{
    return Confirm::convertResultCodeToString(code);
}

// The process-wide subscriber. Read and replaced under its own lock, called outside it.
// Process lifetime: the host's callback, one per process; no station data.
std::mutex g_subscriberMutex;
// A shared_ptr, so that a delivery under way keeps its callback alive while a new subscription
// replaces it. It belongs to no single verifier: the latest subscription receives the results of
// all of them.
std::shared_ptr<const Callback> g_subscriber;

std::shared_ptr<const Callback> subscriber()
{
    std::lock_guard<std::mutex> lock(g_subscriberMutex);
    return g_subscriber;
}

// A subscriber that throws must not end a worker or the callback thread.
void deliver(const std::shared_ptr<const Callback>& callback, ResultCode code, void* userData)
{
    // Tests the pointer and the callable: with nothing subscribed, or an empty callback
    // subscribed, the result is quietly dropped.
    if (!callback || !*callback)
        return;
    try {
        (*callback)(code, userData);
    } catch (const std::exception& e) {
        KOVRA_LOG_ERROR("Verification subscriber raised: {}", e.what());
    } catch (...) {
        KOVRA_LOG_ERROR("Verification subscriber raised an unknown exception");
    }
}

// Signed data that does not re-encode within the codec's limit cannot be checked: refused as
// input, as the signer refuses to make it.
ResultCode refuseTooLarge()
{
    KOVRA_LOG_ERROR("Signed data needs more than {} octets to be encoded for verification; refused.",
                    asn::AsnCodec::kMaxEncodeSize);
    return ResultCode::SPDU_PARSING_INVALID_INPUT;
}

}  // namespace

// What lives as long as requests handed to the engine may still answer: the replay table of the
// verifier's store, cleared when the verifier goes. Workers share the lock (the table has its
// own), so that they do not queue behind each other; the verifier going takes it alone.
struct StandardVerifier::Shared {
    std::shared_mutex mutex;
    // Null once the verifier is destroyed. Read it with mutex held, and keep the lock for as long
    // as the table is in use.
    StandardReplayDetector* detector = nullptr;
};

// One request handed to the engine; the engine hands it back with its answer.
struct StandardVerifier::Pending {
    // The caller's own pointer, put back in onEngineResult before the subscriber is called; the
    // engine carries the address of this record instead.
    void* userData = nullptr;
    // Keeps the Shared block alive until this request is answered, even if the verifier is gone by
    // then.
    std::shared_ptr<Shared> shared;
    bool replay = false;
    std::uint64_t replayContextId = 0;
    // Taken at hand-over, so the answer can be checked for replay without reading the message
    // again.
    StandardReplayDetector::ReplayDetectionKey key{};
    // Microseconds, as computed by StandardVerifier::keepUntil. This, the key and the context id
    // count only when replay is true.
    std::uint64_t keepUntil = 0;
};

namespace {

// Requests handed over and not answered yet, so that the engine's answer to user data of another
// caller is passed on unchanged. The handing thread and every worker come here once per request:
// the set is split by address, so that they rarely meet on one lock (a thread that meets a held
// lock sleeps and must be woken, which costs more than the look-up).
struct alignas(64) PendingStripe {
    // Guards this stripe's set alone. The 64-byte alignment of the struct keeps two stripes off
    // one 64-byte cache line, so that locking one does not slow down its neighbour.
    ShortLock mutex;
    std::unordered_set<void*> requests;
};
// Process lifetime: requests in flight, each gone with its answer.
std::array<PendingStripe, 16> g_pending;  // 16: the top 4 bits of the mixed address

PendingStripe& stripeOf(void* p)
{
    // Records are heap blocks: the low bits say nothing, the product's high bits mix the rest.
    const std::uint64_t mixed = (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)) >> 4) *
                                0x9E3779B97F4A7C15ull;
    // The shift leaves a value from 0 to 15, which must match the 16 stripes. Address 0x1000
    // becomes 0x100, whose product begins with the hex digit 3, so stripe 3; the neighbouring
    // block at 0x1010 becomes 0x101, whose product begins with D, so stripe 13.
    return g_pending[static_cast<std::size_t>(mixed >> 60)];
}

// Must run before the record goes to the engine: the answer can arrive on a worker before the
// hand-over call returns, and an unregistered address would be passed to the subscriber as it
// stands.
void registerPending(void* p)
{
    PendingStripe& stripe = stripeOf(p);
    std::lock_guard<ShortLock> lock(stripe.mutex);
    stripe.requests.insert(p);
}

// The single claim on a record. erase returns 1 to one caller, who then owns the record and must
// free it; false means that the address is foreign or already claimed and must not be
// dereferenced.
bool takePending(void* p)
{
    PendingStripe& stripe = stripeOf(p);
    std::lock_guard<ShortLock> lock(stripe.mutex);
    return stripe.requests.erase(p) == 1;
}

}  // namespace

// Accelerator faults keep their own codes, so that a device failure can be told from a bad
// signature. Whatever else the engine reports, including results added later, counts as a failed
// verification.
ResultCode StandardVerifier::mapEngineResult(CryptoVerificationResult result)
{
    switch (result) {
    case CryptoVerificationResult::VERIFIED:
        return ResultCode::SUCCESS;
    case CryptoVerificationResult::ACCELERATOR_ERROR:
        return ResultCode::HW_VERIFICATION_ACCELERATOR_ERROR;
    case CryptoVerificationResult::ACCELERATOR_TIMED_OUT:
        return ResultCode::HW_VERIFICATION_ACCELERATOR_TIMED_OUT;
    default:
        return ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE;
    }
}

namespace {

// The engine's answer, on one of its workers (or at once on the asking thread when it refused).
void onEngineResult(CryptoVerificationResult result, void* userData)
{
    ResultCode code = StandardVerifier::mapEngineResult(result);
    void* callerData = userData;
    // The address is looked up before it is cast, because it may be another caller's user data;
    // that is passed on unchanged and without a replay check.
    if (userData != nullptr && takePending(userData)) {
        // The record is freed at the end of this block, so the caller's pointer is copied out for
        // the delivery below.
        std::unique_ptr<StandardVerifier::Pending> pending(static_cast<StandardVerifier::Pending*>(userData));
        callerData = pending->userData;
        // Only a verified signature enters the replay table.
        if (code == ResultCode::SUCCESS && pending->replay) {
            // Held across the table call: the destructor needs this lock alone to clear detector
            // and so waits until the worker has left the table.
            std::shared_lock<std::shared_mutex> lock(pending->shared->mutex);
            if (pending->shared->detector != nullptr) {
                try {
                    // Enters the key and tells whether it was already there. Two copies of a
                    // message can both pass the look-up in SPDU_Relevance while neither is
                    // verified yet; the one answered second is caught here.
                    if (pending->shared->detector->detectReplay(pending->replayContextId, pending->key,
                                                                pending->keepUntil)) {
                        KOVRA_LOG_DEBUG("replay detected");
                        code = ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU;
                    }
                } catch (const std::exception& e) {
                    // When the table cannot answer, the message is refused rather than accepted
                    // unchecked.
                    KOVRA_LOG_ERROR("Replay detection failed: {}", e.what());
                    code = ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU;
                }
            }
        }
    }
    // The subscriber is fetched now, not when the request was made, and is called after the replay
    // lock has been released.
    deliver(subscriber(), code, callerData);
}

}  // namespace

// ssme must outlive the verifier, because its replay detector is reached through a plain pointer
// until the destructor clears it. Engine answers work on the Shared block and not on the verifier,
// so they may arrive after its end.
StandardVerifier::StandardVerifier(StationSecurityManagementEntity& ssme, const Options& options,
                                   const CryptoFunctionConfig::Affinity& affinity)
    : m_ssme(ssme), m_options(options), m_affinity(affinity), m_codec(m_allocator, asn::Codec::OER), m_shared(std::make_shared<Shared>())
{
    m_shared->detector = &ssme.replayDetector();
}

StandardVerifier::~StandardVerifier()
{
    // The callback thread runs on this object and is stopped first; then the replay table is
    // detached. Requests still with the engine are not waited for: their records hold Shared and
    // find no detector. The process-wide subscriber stays in place and still receives those
    // answers.
    KOVRA_LOG_DEBUG("Destructing StandardVerifier");
    try {
        // An exception leaving a destructor would end the process, hence the catch-all around the
        // stop.
        stopConsumerThreads();
    } catch (...) {
    }
    {
        std::unique_lock<std::shared_mutex> lock(m_shared->mutex);
        m_shared->detector = nullptr;
    }
    KOVRA_LOG_DEBUG("StandardVerifier Destructed");
}

void StandardVerifier::setLocation(const ThreeDLocation& location)
{
    KOVRA_LOG_ENTRY();
    // Runs read the location under the same mutex, so each sees one whole position. Until the
    // first call the distance test is left out.
    std::lock_guard<std::mutex> lock(m_runMutex);
    m_location = location;
    m_locationSet = true;
}

// ---------------------------------------------------------------------------------------------
// Runs

ResultCode StandardVerifier::runChecks(const Request& request, SPDU_Parsing_Result& parsed, bool& ended)
{
    // The caller holds m_runMutex, since the codec, its allocator and the station location are
    // shared by the runs. ended tells whether the returned code is final: it is true on each early
    // return and turns false only when just the signature check is left.
    const Options& opts = optionsOf(request);
    // A switched-off check is a weakened verification: say so on every run.
    if (!opts.parseValidity || !opts.chainConsistency || !opts.dataConsistency || !opts.dataRelevance ||
        !opts.dataSignature)
        KOVRA_LOG_WARN("Verification runs with checks switched off in zel.conf: parseValidity {}, chainConsistency "
                       "{}, dataConsistency {}, dataRelevance {}, dataSignature {}",
                       opts.parseValidity, opts.chainConsistency, opts.dataConsistency, opts.dataRelevance,
                       opts.dataSignature);
    ended = true;
    KOVRA_LOG_TRACE("Verification SPDU_Parsing");
    auto [code, result] = SPDU_Parsing(request);
    // Stored before the code is looked at, because an ignored failure lets the run go on with what
    // was parsed so far; fields that parsing did not reach keep their defaults.
    parsed = std::move(result);
    if (code != ResultCode::SUCCESS) {
        if (opts.parseValidity) {
            KOVRA_LOG_ERROR("Verification SPDU_Parsing Failed. Result Code: {}", nameOf(code));
            return code;
        }
        // Data that is no signed data, or whose signer is unknown, can never be accepted.
        if (code == ResultCode::SPDU_PARSING_INVALID_INPUT) {
            // Later steps dereference the signed data without testing it. Missing or wrong content
            // carries this code, so the run has to end here even with parseValidity off.
            KOVRA_LOG_WARN("SPDU_Parsing failure cannot be ignored (zel.conf parseValidity). Result Code: {}",
                           nameOf(code));
            return code;
        }
        KOVRA_LOG_WARN("SPDU_Parsing failure was ignored according to zel.conf(parseValidity). Result Code: {}",
                       nameOf(code));
    }
    KOVRA_LOG_TRACE("Verification SPDU_Parsing Success");

    // Runs one check with uniform logging and returns its code unchanged. The run stops at the
    // first failure, so the result code names the earliest step that refused the message.
    auto step = [&](const char* name, auto&& run) {
        KOVRA_LOG_TRACE("Verification {}", name);
        const ResultCode c = run();
        if (c != ResultCode::SUCCESS)
            KOVRA_LOG_ERROR("Verification {} Failed. Result Code: {}", name, nameOf(c));
        else
            KOVRA_LOG_TRACE("Verification {} Success", name);
        return c;
    };
    // Self-signed data has no certificate, so there is no chain to build and no validity period or
    // permission list to hold the message against. The checks after this branch apply to both
    // kinds.
    if (!parsed.selfSigned) {
        if ((code = step("SPDU_Certificate_Chain", [&] { return SPDU_Certificate_Chain(parsed, request); })) !=
            ResultCode::SUCCESS)
            return code;
        if ((code = step("SPDU_Consistency", [&] { return SPDU_Consistency(parsed, request); })) !=
            ResultCode::SUCCESS)
            return code;
    } else {
        KOVRA_LOG_TRACE("Verification SPDU_Certificate_Chain Success");
        KOVRA_LOG_TRACE("Verification SPDU_Consistency Success");
    }
    if ((code = step("SPDU_Internal_Consistency", [&] { return SPDU_Internal_Consistency(parsed); })) !=
        ResultCode::SUCCESS)
        return code;
    if ((code = step("SPDU_Local_Consistency", [&] { return SPDU_Local_Consistency(parsed, request); })) !=
        ResultCode::SUCCESS)
        return code;
    // Comes last because it leaves the replay key in parsed, where the signature step picks it up.
    if ((code = step("SPDU_Relevance", [&] { return SPDU_Relevance(parsed, request); })) != ResultCode::SUCCESS)
        return code;
    ended = false;
    return ResultCode::SUCCESS;
}

ResultCode StandardVerifier::verifySignedData(const Request& request)
{
    KOVRA_LOG_ENTRY();
    // A unique_lock, because checkSignatureHere receives it and lets go of the mutex before the
    // curve arithmetic; the checks and the encoding run with it held.
    std::unique_lock<std::mutex> run(m_runMutex);
    SPDU_Parsing_Result parsed;
    bool ended = false;
    ResultCode code = ResultCode::SUCCESS;
    try {
        code = runChecks(request, parsed, ended);
        if (ended)
            return code;
        KOVRA_LOG_TRACE("Verification SPDU_Crypto");
        code = checkSignatureHere(parsed, request, run);
    } catch (const asn::EncodeTooLarge&) {
        // Only this exception becomes a result code. Others, such as the logic_error from
        // SPDU_Consistency, reach the caller.
        return refuseTooLarge();
    }
    if (code != ResultCode::SUCCESS) {
        KOVRA_LOG_ERROR("Verification SPDU_Crypto Failed. Result Code: {}", nameOf(code));
        return code;
    }
    KOVRA_LOG_TRACE("Verification SPDU_Crypto Executed");
    return code;
}

ResultCode StandardVerifier::verifySignedDataAsync(const Request& request)
{
    KOVRA_LOG_ENTRY();
    // Each request is to get one answer, from the engine or through enqueueResult, and answered
    // records which. A SUCCESS returned with answered set means only that the engine has taken the
    // request; the verdict comes later through the subscriber.
    std::unique_lock<std::mutex> run(m_runMutex);
    ResultCode code = ResultCode::SUCCESS;
    bool answered = false;  // the engine answers (handed over, or refused and answered at once)
    try {
        SPDU_Parsing_Result parsed;
        bool ended = false;
        code = runChecks(request, parsed, ended);
        if (!ended) {
            // Read under m_runMutex, which subscribeVerifyAsync takes to set it once the engine
            // and the subscriber are in place.
            if (m_subscribed) {
                code = SPDU_Crypto_Async(parsed, request, answered, run);
                KOVRA_LOG_TRACE("Verification SPDU_Crypto_Async");
            } else {
                // Nobody listens: the engine is not ours to hand work to; check here.
                code = checkSignatureHere(parsed, request, run);
            }
            if (code != ResultCode::SUCCESS)
                KOVRA_LOG_ERROR("Verification SPDU_Crypto_Async Failed. Result Code: {}", nameOf(code));
            else if (answered)
                KOVRA_LOG_TRACE("Verification SPDU_Crypto_Async Success. The signature verification result will be "
                                "passed to the verification callback function after H/W verification.");
        }
    } catch (const asn::EncodeTooLarge&) {
        code = refuseTooLarge();  // answered below
    } catch (...) {
        // The request still gets one answer, and never success.
        if (!answered)
            enqueueResult(code != ResultCode::SUCCESS ? code : ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE,
                          request.userData);
        // code holds the value of the last finished step and may still be SUCCESS when an
        // exception strikes, which is why the queued answer replaces it. The exception itself also
        // reaches the caller.
        throw;
    }
    // Covers a failed check, a signature checked on this thread and a signature check switched
    // off. With answered set, queueing here would tell the subscriber twice.
    if (!answered)
        enqueueResult(code, request.userData);
    return code;
}

// ---------------------------------------------------------------------------------------------
// Steps

std::pair<ResultCode, StandardVerifier::SPDU_Parsing_Result> StandardVerifier::SPDU_Parsing(const Request& request)
{
    // Collects times, location and signer from the message and the request, the signer last. Times
    // and location follow one rule: the header or the request may supply a value, but both
    // together are refused even if they agree. In the request, 0 or empty octets mean that none is
    // given.
    KOVRA_LOG_ENTRY();
    SPDU_Parsing_Result result;
    result.options = &optionsOf(request);
    v2xasn::ASN1T_Ieee1609Dot2Data* data = nullptr;
    // The pointer form of any_cast yields null for another held type instead of throwing. The type
    // must match exactly, so a pointer to const data is refused too.
    if (const auto* p = std::any_cast<v2xasn::ASN1T_Ieee1609Dot2Data*>(&request.data))
        data = *p;
    if (data == nullptr) {
        KOVRA_LOG_DEBUG("Unsupported data type");
        return {ResultCode::SPDU_PARSING_INVALID_INPUT, std::move(result)};
    }
    // Borrowed, not copied: the caller's message must stay valid and unchanged for the whole run.
    result.data = data;
    if (data->content.t != v2xasn::T_Ieee1609Dot2Content_signedData || data->content.u.signedData == nullptr) {
        KOVRA_LOG_DEBUG("IEEE 1609.2 data is not of type SignedData");
        return {ResultCode::SPDU_PARSING_INVALID_INPUT, std::move(result)};
    }
    const auto& header = data->content.u.signedData->tbsData.headerInfo;
    const auto inconsistent = ResultCode::INCONSISTENT_INPUT_PARAMETERS;

    if (header.m.generationTimePresent) {
        if (request.generationTime != 0) {
            KOVRA_LOG_DEBUG("{}: GenerationTime was provided from both of headerInfo and the parameter of "
                            "verifySignedData.",
                            nameOf(inconsistent));
            return {inconsistent, std::move(result)};
        }
        result.generationTime = header.generationTime;
        KOVRA_LOG_DEBUG("Use generationTime in headerInfo. headerInfo.generationTime: {}", result.generationTime);
    } else {
        result.generationTime = request.generationTime;
        KOVRA_LOG_DEBUG("Use generationTime in parameters. Given param: {}", result.generationTime);
    }
    // The life of a replay entry is counted from the generation time. With 0 and a period of 5
    // seconds it would end at 5000000, five seconds after the clock's zero, and protect nothing.
    if (result.generationTime == 0 && request.profile.receiving.relevance.replayDetect) {
        KOVRA_LOG_WARN("Replay Detection cannot be performed because the generation time is not provided, even "
                       "though the option is enabled.");
        KOVRA_LOG_WARN("Check if the generation time is properly provided.");
        return {ResultCode::SPDU_PARSING_GENERATION_TIME_NOT_AVAILABLE, std::move(result)};
    }

    // Same rule as for the generation time, but a missing expiry time is no error: the later
    // checks skip a 0.
    if (header.m.expiryTimePresent) {
        if (request.expiryTime != 0) {
            KOVRA_LOG_DEBUG("{}: ExpiryTime was provided from both of headerInfo and the parameter of "
                            "verifySignedData.",
                            nameOf(inconsistent));
            return {inconsistent, std::move(result)};
        }
        result.expiryTime = header.expiryTime;
        KOVRA_LOG_DEBUG("Use expiryTime in headerInfo. headerInfo.expiryTime: {}", result.expiryTime);
    } else {
        result.expiryTime = request.expiryTime;
        KOVRA_LOG_DEBUG("Use expiryTime in parameters. Given param: {}", result.expiryTime);
    }

    const bool fromCaller = !request.generationLocation.empty();
    if (header.m.generationLocationPresent && fromCaller) {
        KOVRA_LOG_DEBUG("{}: GenerationLocation was provided from both of headerInfo and the parameter of "
                        "verifySignedData.",
                        nameOf(inconsistent));
        return {inconsistent, std::move(result)};
    }
    if (header.m.generationLocationPresent || fromCaller) {
        if (header.m.generationLocationPresent) {
            result.generationLocation = {header.generationLocation.latitude, header.generationLocation.longitude,
                                         header.generationLocation.elevation};
        } else {
            // The decoded location lives in the shared allocator. The guard frees it when the
            // block is left, also when decode throws, so the numbers are copied out first and
            // nothing decoded here may be kept by reference.
            struct FreeAll {
                asn::AsnAllocator& allocator;
                ~FreeAll() { allocator.freeAll(); }
            } freeAll{m_allocator};
            const auto& location =
                m_codec.decode<v2xasn::ASN1C_ThreeDLocation, v2xasn::ASN1T_ThreeDLocation>(request.generationLocation);
            result.generationLocation = {location.latitude, location.longitude, location.elevation};
        }
        result.hasGenerationLocation = true;
        if (sds_verifier_utils::checkLocationAvailable(request.profile, result.generationLocation) !=
            ResultCode::SUCCESS) {
            KOVRA_LOG_DEBUG("SPDU Parsing location not available");
            return {ResultCode::SPDU_PARSING_LOCATION_NOT_AVAILABLE, std::move(result)};
        }
    }
    const ResultCode code = setSignerIdentifier(result, request);
    return {code, std::move(result)};
}

ResultCode StandardVerifier::setSignerIdentifier(SPDU_Parsing_Result& result, const Request& request)
{
    // Needs signed data that SPDU_Parsing has already found to be non-null. Only the alternative
    // named by signer.t may be read from the union, and the pointer alternatives are tested for
    // null before use.
    const auto& signer = result.data->content.u.signedData->signer;
    switch (signer.t) {
    case v2xasn::T_SignerIdentifier_certificate:
        KOVRA_LOG_TRACE("Signer identifier is certificate");
        if (signer.u.certificate == nullptr)
            return ResultCode::SPDU_PARSING_INVALID_INPUT;
        return sds_verifier_utils::setSignerIdentifierCertificate(result.certificateInfo, result.publicKey,
                                                                  *signer.u.certificate, m_ssme);
    case v2xasn::T_SignerIdentifier_self:
        // No certificate brings this key, so it comes from the request; an empty one is refused
        // later in prepareCrypto.
        result.publicKey = request.signerPublicKey;
        result.selfSigned = true;
        KOVRA_LOG_TRACE("Signer identifier is self");
        return ResultCode::SUCCESS;
    case v2xasn::T_SignerIdentifier_digest:
        KOVRA_LOG_TRACE("Signer identifier is digest");
        if (signer.u.digest == nullptr)
            return ResultCode::SPDU_PARSING_INVALID_INPUT;
        return sds_verifier_utils::setSignerIdentifierDigest(result.certificateInfo, result.publicKey,
                                                             OctStr(signer.u.digest->data, 8), m_ssme);
    default:
        KOVRA_LOG_DEBUG("Unknown asnChoice of SingerIdentifier({})", signer.t);
        return ResultCode::SPDU_PARSING_INVALID_INPUT;
    }
}

ResultCode StandardVerifier::SPDU_Certificate_Chain(SPDU_Parsing_Result& result, const Request& request)
{
    KOVRA_LOG_ENTRY();
    if (!optionsOf(request).chainConsistency)
        return ResultCode::SUCCESS;
    KOVRA_LOG_TRACE("Verify certificate");
    // Works on this run's certificateInfo and may fill in its key, which is picked up below
    // whatever the verdict. With chainConsistency off this step does nothing, and the key stays
    // the one found while parsing.
    const auto code = m_ssme.verifyCertificate(
        result.certificateInfo, request.profile.receiving.maximumFullCertificateChainLength, result.data);
    KOVRA_LOG_TRACE("Verify certificate done");
    // The chain may have reconstructed an implicit certificate's key.
    if (!result.certificateInfo.verificationPublicKey.point.empty())
        result.publicKey = result.certificateInfo.verificationPublicKey;
    return sds_verifier_utils::convertSsmeRcToSdsRc(code);
}

ResultCode StandardVerifier::SPDU_Consistency(SPDU_Parsing_Result& result, const Request& request)
{
    KOVRA_LOG_ENTRY();
    if (!optionsOf(request).dataConsistency)
        return ResultCode::SUCCESS;
    const auto& certificate = result.certificateInfo.decodedCertificate;
    // A missing decoded certificate is a broken precondition and not a property of the message, so
    // it is raised and not returned. In an asynchronous run the request still gets a queued
    // failure.
    if (!certificate)
        throw std::logic_error("Holding data is null!");
    const auto& period = certificate->toBeSigned.validityPeriod;
    // Each time that is given must lie within the certificate's validity. Put on one scale, with a
    // certificate valid from 100 to 200, a generation time of 150 passes, but an expiry time of
    // 250 beside it ends in SPDU_CONSISTENCY_EXPIRY_DATE_TOO_LATE.
    if (result.generationTime != 0) {
        const unsigned long long t = result.generationTime;
        KOVRA_LOG_TRACE("Check SPDU generation time");
        if (!v2x_base::checkStartTime(t, period)) {
            KOVRA_LOG_DEBUG("SPDU generation time is before the start validity time of the signing certificate");
            return ResultCode::SPDU_CONSISTENCY_FUTURE_CERTIFICATE_AT_GENERATION_TIME;
        }
        if (!v2x_base::checkEndTime(t, period)) {
            KOVRA_LOG_DEBUG("SPDU generation time is after the expiry time of the signing certificate");
            return ResultCode::SPDU_CONSISTENCY_EXPIRED_CERTIFICATE_AT_GENERATION_TIME;
        }
        KOVRA_LOG_TRACE("SPDU generation time is valid");
    }
    if (result.expiryTime != 0) {
        const unsigned long long t = result.expiryTime;
        KOVRA_LOG_TRACE("Check SPDU expiry time");
        if (!v2x_base::checkStartTime(t, period)) {
            KOVRA_LOG_DEBUG("SPDU expiry time was provided, and that time is before the start validity time of the "
                            "signing certificate");
            return ResultCode::SPDU_CONSISTENCY_EXPIRY_DATE_TOO_EARLY;
        }
        if (!v2x_base::checkEndTime(t, period)) {
            KOVRA_LOG_DEBUG("SPDU expiry time was provided, and that time is after the expiry time of the signing "
                            "certificate");
            return ResultCode::SPDU_CONSISTENCY_EXPIRY_DATE_TOO_LATE;
        }
        KOVRA_LOG_TRACE("SPDU expiry time is valid");
    }
    KOVRA_LOG_TRACE("Check PSID, Parameter PSID : {}", request.psid);
    // Tests the PSID of the request, not that of the header. SPDU_Local_Consistency requires the
    // two to be equal, so both steps together tie the header's PSID to the certificate.
    if (!sds_verifier_utils::checkPsidAppPermissions(request.psid, *certificate)) {
        KOVRA_LOG_DEBUG("Unauthorized PSID");
        return ResultCode::SPDU_CONSISTENCY_UNAUTHORIZED_PSID;
    }
    KOVRA_LOG_TRACE("Check PSID AppPermission success");
    return ResultCode::SUCCESS;
}

ResultCode StandardVerifier::SPDU_Internal_Consistency(SPDU_Parsing_Result& result)
{
    KOVRA_LOG_ENTRY();
    // The options come from the parsed result, where SPDU_Parsing stored them, because this step
    // is given no request.
    if (!optionsOf(result).dataConsistency)
        return ResultCode::SUCCESS;
    const auto& header = result.data->content.u.signedData->tbsData.headerInfo;
    // Compares header fields only: a time supplied by the request is not considered, and equal
    // times pass.
    if (header.m.generationTimePresent && header.m.expiryTimePresent) {
        KOVRA_LOG_TRACE("Check generation time and expiry time are consistent");
        if (header.expiryTime < header.generationTime) {
            KOVRA_LOG_DEBUG("Expiry time is before generation time");
            return ResultCode::SPDU_INTERNAL_CONSISTENCY_EXPIRY_TIME_BEFORE_GENERATION_TIME;
        }
        KOVRA_LOG_TRACE("Generation time and expiry time are consistent");
    }
    return ResultCode::SUCCESS;
}

ResultCode StandardVerifier::SPDU_Local_Consistency(SPDU_Parsing_Result& result, const Request& request)
{
    KOVRA_LOG_ENTRY();
    if (!optionsOf(request).dataConsistency)
        return ResultCode::SUCCESS;
    KOVRA_LOG_TRACE("Check input PSID is not the same as the psid field in the HeaderInfo of the input Signed Data");
    // Also runs for self-signed data, where the permission test of SPDU_Consistency is skipped.
    if (request.psid != result.data->content.u.signedData->tbsData.headerInfo.psid) {
        KOVRA_LOG_DEBUG("Input PSID is not the same as the psid field in the HeaderInfo of the input Signed Data");
        return ResultCode::SPDU_LOCAL_CONSISTENCY_PSIDS_DONT_MATCH;
    }
    KOVRA_LOG_TRACE("Input PSID is same as the psid field in the HeaderInfo of the input Signed Data");
    return ResultCode::SUCCESS;
}

ResultCode StandardVerifier::SPDU_Relevance(SPDU_Parsing_Result& result, const Request& request)
{
    KOVRA_LOG_ENTRY();
    if (!optionsOf(request).dataRelevance)
        return ResultCode::SUCCESS;
    // Judges times, certificate, location and replay in this order and stops at the first failure,
    // so a message refused for another reason never reaches the replay look-up.
    const auto& profile = request.profile;
    KOVRA_LOG_TRACE("Check header info option");
    ResultCode code = sds_verifier_utils::checkHeaderInfoOption(profile, result.generationTime, result.expiryTime);
    if (code != ResultCode::SUCCESS) {
        KOVRA_LOG_DEBUG("Check header info option failed");
        return code;
    }
    KOVRA_LOG_TRACE("Check header info option success");

    // The signer's certificate must be valid now too, also when the message carries no times.
    if (!result.selfSigned && result.certificateInfo.decodedCertificate) {
        code = sds_verifier_utils::checkCertificateExpiry(profile, *result.certificateInfo.decodedCertificate,
                                                          result.generationTime);
        if (code != ResultCode::SUCCESS)
            return code;
    }

    KOVRA_LOG_TRACE("Check distance");
    if (!result.hasGenerationLocation) {
        // Without a generation location there is no distance to measure.
        if (profile.receiving.consistency.generationLocation) {
            // The requirement is judged in this step, so it is not applied when dataRelevance is
            // off, although its switch and its code are named after consistency.
            KOVRA_LOG_DEBUG("Generation location required and not given");
            return ResultCode::SPDU_CONSISTENCY_NO_LOCATION;
        }
    } else if (m_locationSet) {
        // Reached only after setLocation; without a station position there is nothing to measure
        // from.
        code = sds_verifier_utils::checkDistance(profile, m_location, result.generationLocation);
        if (code != ResultCode::SUCCESS) {
            KOVRA_LOG_DEBUG("Check distance failed");
            return code;
        }
    }
    KOVRA_LOG_TRACE("Check distance success");

    if (!profile.receiving.relevance.replayDetect)
        return ResultCode::SUCCESS;
    KOVRA_LOG_TRACE("Check replay detection");
    // Only looked up here: the signature is remembered once it verified. A signature that cannot
    // be read counts as a replay.
    result.replayKey = StandardReplayDetector::keyOf(request.replayContextId, std::any(result.data));
    // The key stays in the result, so that rememberSignature and SPDU_Crypto_Async use the same
    // one without reading the signature again.
    if (!result.replayKey || m_ssme.replayDetector().isReplay(*result.replayKey)) {
        KOVRA_LOG_DEBUG("replay detected");
        return ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU;
    }
    KOVRA_LOG_TRACE("No replay detected");
    return ResultCode::SUCCESS;
}

OctStr StandardVerifier::signerHashOf(const SPDU_Parsing_Result& parsed)
{
    // Self-signed data has no certificate to hash, so the signature check gets empty octets
    // instead.
    return parsed.selfSigned ? OctStr() : parsed.certificateInfo.hashedCertificate;
}

ResultCode StandardVerifier::prepareCrypto(SPDU_Parsing_Result& parsed, HashName& hashName, OctStr& tbs)
{
    // Shared first half of both signature paths; hashName and tbs are to be used only after
    // SUCCESS. In a run it comes before m_runMutex is released, because the encoding uses the
    // shared codec.
    KOVRA_LOG_TRACE("Check public key is nonempty");
    if (parsed.publicKey.point.empty()) {
        KOVRA_LOG_DEBUG("Public key is empty");
        return ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE;
    }
    KOVRA_LOG_TRACE("Public key is nonempty");
    const auto& signedData = *parsed.data->content.u.signedData;
    KOVRA_LOG_TRACE("Converting hash type");
    // Must come before the narrowing cast: 256 would turn into 0 and 257 into 1, and each would be
    // taken for a different algorithm.
    if (signedData.hashId > 0xFF) {
        KOVRA_LOG_DEBUG("Unknown HashAlgorithm({})", signedData.hashId);
        return ResultCode::SPDU_CRYPTO_UNSUPPORTED_HASH_ALGORITHM;
    }
    hashName = v2x_base::region_na::getHashName(static_cast<unsigned char>(signedData.hashId));
    KOVRA_LOG_TRACE("Converting hash type success");
    KOVRA_LOG_TRACE("Check hash type is equal to signature's hash type");
    // The message states its hash twice, through hashId and through the kind of signature. They
    // must agree, or the data would be hashed in one way and judged in another.
    if (hashName != v2x_base::region_na::getHashName(signedData.signature)) {
        KOVRA_LOG_DEBUG("Hash type is not equal to signature's hash type");
        return ResultCode::SPDU_CRYPTO_UNSUPPORTED_HASH_ALGORITHM;
    }
    KOVRA_LOG_TRACE("Hash type is equal to signature's hash type");
    // The signed octets are rebuilt from the decoded fields. Past the codec's limit this raises
    // asn::EncodeTooLarge, which verifySignedData and verifySignedDataAsync turn into a refusal.
    tbs = encodeTbsdataOer(parsed.data->content.u.signedData->tbsData);
    return ResultCode::SUCCESS;
}

ResultCode StandardVerifier::SPDU_Crypto(SPDU_Parsing_Result& parsed)
{
    // An empty lock says that no mutex is held for this call. checkSignature asks owns_lock before
    // it unlocks, since unlocking an empty one would throw std::system_error.
    std::unique_lock<std::mutex> nothingHeld;
    return checkSignature(parsed, nothingHeld);
}

ResultCode StandardVerifier::checkSignature(SPDU_Parsing_Result& parsed, std::unique_lock<std::mutex>& run)
{
    KOVRA_LOG_ENTRY();
    // SUCCESS from this exit means unchecked, not verified; rememberSignature tests the same
    // option and then leaves the replay table alone.
    if (!optionsOf(parsed).dataSignature)
        return ResultCode::SUCCESS;
    HashName hashName{};
    OctStr tbs;
    const ResultCode code = prepareCrypto(parsed, hashName, tbs);
    if (code != ResultCode::SUCCESS)
        return code;
    // The check reads only this run's copies and the caller's message: other runs need not wait
    // for the curve arithmetic.
    if (run.owns_lock())
        run.unlock();
    // SM2 (the only SM3 signature) signs the data itself: its digest would go unused.
    const OctStr dataHash = hashName == HashName::SM3 ? OctStr() : getCrypto()->hash(hashName, tbs);
    // The signer's hash goes in beside the data, as IEEE 1609.2 binds a signature to the
    // certificate and not only to its key.
    return v2x_base::region_na::verifySignature(parsed.data->content.u.signedData->signature, tbs, dataHash,
                                                signerHashOf(parsed), parsed.publicKey);
}

ResultCode StandardVerifier::checkSignatureHere(SPDU_Parsing_Result& parsed, const Request& request,
                                                std::unique_lock<std::mutex>& run)
{
    // Two runs with the same message can be in the curve arithmetic at once, both past the replay
    // look-up. rememberSignature then accepts the first to finish and reports the other as a
    // replay.
    ResultCode code = checkSignature(parsed, run);
    // The replay table has its own lock.
    if (code == ResultCode::SUCCESS)
        code = rememberSignature(parsed, request);
    return code;
}

ResultCode StandardVerifier::SPDU_Crypto_Async(SPDU_Parsing_Result& parsed, const Request& request, bool& answered,
                                               std::unique_lock<std::mutex>& run)
{
    KOVRA_LOG_ENTRY();
    // Stays false on each return before the hand-over, which tells verifySignedDataAsync to queue
    // the result itself. run must own the mutex on entry, because it is unlocked below without a
    // test.
    answered = false;
    if (!optionsOf(request).dataSignature)
        return ResultCode::SUCCESS;
    HashName hashName{};
    OctStr tbs;
    const ResultCode code = prepareCrypto(parsed, hashName, tbs);
    if (code != ResultCode::SUCCESS)
        return code;
    const auto& signedData = *parsed.data->content.u.signedData;

    // Filled in completely before the hand-over, since a worker may read the record as soon as the
    // engine has it.
    auto pending = std::make_unique<Pending>();
    pending->userData = request.userData;
    pending->shared = m_shared;
    if (replayChecked(request)) {
        pending->replay = true;
        pending->replayContextId = request.replayContextId;
        pending->keepUntil = keepUntil(parsed, request);
        try {
            // The key left by SPDU_Relevance is used when there is one; otherwise it is computed
            // from the signature here.
            pending->key = parsed.replayKey ? *parsed.replayKey
                                            : StandardReplayDetector::signatureKey(request.replayContextId,
                                                                                   signedData.signature);
        } catch (const std::exception& e) {
            KOVRA_LOG_DEBUG("Signature cannot be read: {}", e.what());
            return ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE;
        }
    }
    // Hashing and handing over read only this run's copies and the caller's message.
    run.unlock();
    // From here the record belongs to whoever claims its address with takePending, either
    // onEngineResult or the catch block below.
    Pending* handed = pending.release();
    registerPending(handed);
    bool queued = false;
    try {
        queued = v2x_base::region_na::enqueueVerifySignatureAsync(signedData.signature, tbs, signerHashOf(parsed),
                                                                   parsed.publicKey, handed);
    } catch (...) {
        // Raised before anything was queued or answered.
        if (takePending(handed))
            delete handed;
        // answered is still false, so verifySignedDataAsync queues a failure for the request
        // before the exception travels on.
        throw;
    }
    // A refused request was answered by the facade at once; either way the engine's road answers.
    answered = true;
    // A refusal returns a failure although the subscriber has already been told; answered keeps it
    // from being reported again.
    return queued ? ResultCode::SUCCESS : ResultCode::SPDU_CRYPTO_VERIFICATION_FAILURE;
}

OctStr StandardVerifier::encodeTbsdataOer(v2xasn::ASN1T_ToBeSignedData& tbsData)
{
    return m_codec.encodeGrowing<v2xasn::ASN1C_ToBeSignedData>(tbsData);
}

bool StandardVerifier::replayChecked(const Request& request) const
{
    // Both switches are needed, as in SPDU_Relevance: where the look-up is skipped, the table is
    // not written either.
    return optionsOf(request).dataRelevance && request.profile.receiving.relevance.replayDetect;
}

std::uint64_t StandardVerifier::keepUntil(const SPDU_Parsing_Result& parsed, const Request& request) const
{
    // Widened to 64 bits before multiplying: 4295 seconds in microseconds already exceed 32 bits.
    const std::uint64_t period = std::uint64_t{request.validityPeriod} * 1000000u;
    // Compared before adding, so that the sum cannot wrap to a small value and let the entry lapse
    // at once; it stops at UINT64_MAX instead.
    std::uint64_t until = parsed.generationTime > UINT64_MAX - period ? UINT64_MAX : parsed.generationTime + period;
    // An earlier expiry time in the request shortens the entry's life: generation time 10000000
    // and 5 seconds give 15000000, and an expiry time of 12000000 brings that down to 12000000.
    if (request.expiryTime != 0 && request.expiryTime < until)
        until = request.expiryTime;
    return until;
}

ResultCode StandardVerifier::rememberSignature(const SPDU_Parsing_Result& parsed, const Request& request)
{
    // Without a signature check nothing was verified, so nothing may enter the table.
    if (!optionsOf(request).dataSignature || !replayChecked(request))
        return ResultCode::SUCCESS;
    const auto key = parsed.replayKey ? parsed.replayKey
                                      : StandardReplayDetector::keyOf(request.replayContextId, std::any(parsed.data));
    // A key that cannot be formed counts as a replay, as in SPDU_Relevance. Otherwise detectReplay
    // enters the key and reports whether it was there before, so look-up and entry are one call.
    if (!key || m_ssme.replayDetector().detectReplay(request.replayContextId, *key, keepUntil(parsed, request))) {
        KOVRA_LOG_DEBUG("replay detected");
        return ResultCode::SPDU_RELEVANCE_REPLAYED_SPDU;
    }
    return ResultCode::SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous delivery

bool StandardVerifier::subscribeVerifyAsync(const Callback& callback)
{
    KOVRA_LOG_ENTRY();
    // Copied before anything is changed, so a copy that throws leaves the previous subscription as
    // it was.
    auto copy = std::make_shared<const Callback>(callback);
    // The engine first: a subscription it refuses leaves no subscriber behind, so no result is
    // queued for a callback thread that never starts.
    getCrypto()->subscribeVerifyAsync(&onEngineResult);
    {
        std::lock_guard<std::mutex> lock(g_subscriberMutex);
        g_subscriber = std::move(copy);
    }
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        // Set under the run mutex and after the subscriber is stored, so a run that sees it true
        // has someone to deliver the engine's answer to.
        m_subscribed = true;
    }
    // Subscribing again replaces the callback thread after the old one has emptied the queue. A
    // subscriber must not do this from the callback thread itself, since a thread cannot join
    // itself.
    runConsumerThreads();
    // Failure shows as an exception, not as false.
    return true;
}

void StandardVerifier::enqueueResult(ResultCode code, void* userData)
{
    // Without a subscriber the result is dropped, not kept for a later one.
    if (!subscriber())
        return;
    moodycamel::ProducerToken token(m_queue);
    if (!m_queue.enqueue(token, VerifyCallbackParameters{code, userData}))
        KOVRA_LOG_ERROR("Verification result dropped: callback queue full");
    // Sent without m_cvMutex, so it can fall between the thread's test and its sleep. The timed
    // wait in callbackConsumer then finds the result after about m_waitMs milliseconds at the
    // latest.
    m_cv.notify_one();
}

void StandardVerifier::runConsumerThreads()
{
    // Stop and start are one step: a second caller finds the first one's thread and joins it
    // before it starts its own, so exactly one callback thread is ever held.
    std::lock_guard<std::mutex> lock(m_threadMutex);
    stopConsumerThreadLocked();
    // Cleared after the old thread is joined and before the new one starts. Earlier, the old
    // thread could miss the stop and the join would hang; later, the new thread could end at once.
    m_stop = false;
    m_thread = std::thread([this] { callbackConsumer(); });
    if (m_affinity.enable)
        setCpuAffinity(m_thread, m_affinity.cpu_index);
}

void StandardVerifier::stopConsumerThreads()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    stopConsumerThreadLocked();
}

// The caller holds m_threadMutex. Returns only when the thread has ended, which includes
// delivering what is still queued; if no thread was started, just the flag is set.
void StandardVerifier::stopConsumerThreadLocked()
{
    {
        // Taken so that the thread between its check of the flag and its wait sees the wake-up.
        std::lock_guard<std::mutex> wait(m_cvMutex);
        m_stop = true;
    }
    m_cv.notify_all();
    // Whoever set the flag, a running thread is joined here.
    if (m_thread.joinable())
        m_thread.join();
}

void StandardVerifier::callbackConsumer()
{
    // Room for 16 results, so m_batchSize must not exceed 16.
    VerifyCallbackParameters batch[16];
    for (;;) {
        // The stop flag alone does not end the thread: results already queued are delivered first.
        if (m_stop && m_queue.size_approx() == 0)
            return;
        const std::size_t n = m_queue.try_dequeue_bulk(batch, m_batchSize);
        if (n > 0) {
            // Fetched once per batch, so a replaced subscriber takes over with the next batch.
            const auto callback = subscriber();
            for (std::size_t i = 0; i < n; ++i)
                deliver(callback, batch[i].resultCode, batch[i].userData);
            // Looks for more work before sleeping, so a backlog is worked off without pauses.
            continue;
        }
        std::unique_lock<std::mutex> lock(m_cvMutex);
        // The condition is tested before sleeping, so a stop or a result that came since the last
        // look ends the wait at once.
        m_cv.wait_for(lock, std::chrono::milliseconds(m_waitMs),
                      [this] { return m_stop.load() || m_queue.size_approx() > 0; });
    }
}

}  // namespace kovra::refactoring
