/* The C interface of libkovrav2x, the V2X security library.
 *
 * Conventions
 * - Every function that takes a handle returns an int result code (KOV2X_SEC_RC_*): 0 success,
 *   9999 KOV2X_SEC_RC_FAILURE for a general failure. A null handle gives 9999. No C++ exception
 *   leaves the library.
 * - Input buffers are read during the call only (a null buffer or a length of 0 is empty). A
 *   length with a null data pointer is refused and logged: Parse 5000 and Sign 3001, as for a null
 *   buffer; 9999 elsewhere.
 * - Output buffers are the caller's: the caller points data at its own storage. Where a function
 *   says so, length carries the capacity on entry; a result that does not fit is refused with 9999
 *   and nothing is written. On success length is set to the number of bytes written (0 for an empty
 *   result).
 * - Views (payload of a parsed message, names of result codes) point into library memory, have
 *   owned 0 and are never freed by the caller.
 * - Lists filled by the library are released with KOV2X_SEC_DeleteBufferList.
 * - Callbacks run on library threads (or, where stated, on the caller's thread); they must not call
 *   KOV2X_SEC_Deinitialize.
 * - The key database after an I/O error. A write or sync of the key database that the device fails
 *   closes it, and it is opened again at once where it can be. Where it cannot (the device still
 *   refuses), it is "closed after a failed write, waiting to open again": meanwhile every call that
 *   would change what is stored answers a failure (9999 for InsertCertificate, DeleteCertificate,
 *   also of a certificate held in memory only, and HardReset, which leaves a reset pending: see
 *   KOV2X_LCM_HardReset) and changes nothing else, and every read of it fails: a look-up of a
 *   certificate or key not held in memory; Sign, Sign_CertAndKey and Decrypt that need what only
 *   the key database holds answer 3000, with a log line saying that the key database is closed.
 *   What the library holds in memory serves meanwhile: messages verify against the certificates it
 *   holds, keys it holds sign. It opens again, without a restart, at the next call that stores or
 *   removes anything, and by itself about a second after the device takes writes again; never
 *   inside a sign or verify. A call that answered a failure for an I/O error stored nothing: what
 *   of it reached the device is taken back when the key database opens again, in one step with
 *   the removal of its key octets from the database's files (a step cut off by a stop of the
 *   process is finished by the next opening), also by the next KOV2X_SEC_Initialize of the station
 *   in the same process. When the station ends (Deinitialize) or the process ends before the
 *   device takes writes again, another process that opens the station's key database first may
 *   find what such a call stored, whole, never in part, and answer on it (an insertion found there
 *   answers 0, already inserted, and its keys sign and decrypt): what it found then stays, and the
 *   first process's next Initialize leaves it with a log line naming the folder and the records. A
 *   call that answered 0 is found whole after any restart, by any process.
 */
#ifndef KOV2X_SEC_H
#define KOV2X_SEC_H

#include <stdbool.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KOV2X_API __attribute__((visibility("default")))
#else
#define KOV2X_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KOV2X_SEC_RC_SUCCESS = 0,
    KOV2X_SEC_RC_BAD_MEMORY_REFERENCE = 1000,
    KOV2X_SEC_RC_VERIFICATION_TIMEDOUT = 1001,
    KOV2X_SEC_RC_CMH_INVALID_KEYPAIR = 2000,
    KOV2X_SEC_RC_CMH_KEYS_DO_NOT_MATCH = 2001,
    KOV2X_SEC_RC_CMH_BAD_PARAMETERS = 2002,
    KOV2X_SEC_RC_INCORRECT_INPUT = 3000,
    KOV2X_SEC_RC_MISSING_INPUT = 3001,
    KOV2X_SEC_RC_INCORRECT_EXTERNAL_DATA_HASH = 3002,
    KOV2X_SEC_RC_INCORRECT_OMITTED_DATA_HASH = 3003,
    KOV2X_SEC_RC_NO_CERTIFICATE_PROVIDED = 3004,
    KOV2X_SEC_RC_NO_PUBLIC_KEY_PROVIDED = 3005,
    KOV2X_SEC_RC_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN = 3006,
    KOV2X_SEC_RC_NO_TRUST_ANCHOR = 3007,
    KOV2X_SEC_RC_CHAIN_TOO_LONG_FOR_IMPLEMENTATION = 3008,
    KOV2X_SEC_RC_NOT_CRYPTOGRAPHICALLY_VALID = 3009,
    KOV2X_SEC_RC_UNKNOWN_CRYPTOGRAPHIC_VALIDITY = 3010,
    KOV2X_SEC_RC_INCONSISTENT_PERMISSIONS_IN_CHAIN = 3011,
    KOV2X_SEC_RC_REVOKED = 3012,
    KOV2X_SEC_RC_DUBIOUS = 3013,
    KOV2X_SEC_RC_UNSUPPORTED_CRITICAL_INFORMATION_FIELDS = 3014,
    KOV2X_SEC_RC_INVALID_ENCODING = 3015,
    KOV2X_SEC_RC_CURRENT_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD = 3016,
    KOV2X_SEC_RC_CURRENT_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD = 3017,
    KOV2X_SEC_RC_EXPIRY_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD = 3018,
    KOV2X_SEC_RC_EXPIRY_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD = 3019,
    KOV2X_SEC_RC_INVALID_GENERATION_LOCATION = 3020,
    KOV2X_SEC_RC_INCONSISTENT_PERMISSIONS_IN_CERTIFICATE = 3021,
    KOV2X_SEC_RC_INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_SECURITY_PROFILE = 3022,
    KOV2X_SEC_RC_INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION = 3023,
    KOV2X_SEC_RC_INCORRECT_INPUTS = 4000,
    KOV2X_SEC_RC_FAIL_ON_SOME_CERTIFICATES = 4001,
    KOV2X_SEC_RC_FAIL_ON_ALL_CERTIFICATES = 4002,
    KOV2X_SEC_RC_INVALID_INPUT = 5000,
    KOV2X_SEC_RC_UNKNOWN_CERTIFICATE = 5001,
    KOV2X_SEC_RC_INCONSISTENT_PSID = 5002,
    KOV2X_SEC_RC_INCONSISTENT_INPUT_PARAMETERS = 6000,
    KOV2X_SEC_RC_SPDU_PARSING_INVALID_INPUT = 6001,
    KOV2X_SEC_RC_SPDU_PARSING_INVALID_PROTOCOL_VERSION = 6002,
    KOV2X_SEC_RC_SPDU_PARSING_UNSUPPORTED_CRITICAL_INFORMATION_FIELD = 6003,
    KOV2X_SEC_RC_SPDU_PARSING_CERTIFICATE_NOT_FOUND = 6004,
    KOV2X_SEC_RC_SPDU_PARSING_GENERATION_TIME_NOT_AVAILABLE = 6005,
    KOV2X_SEC_RC_SPDU_PARSING_GENERATION_LOCATION_NOT_AVAILABLE = 6006,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN = 6007,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_CHAIN_ENDED_AT_UNTRUSTED_ROOT = 6008,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_CHAIN_WAS_TOO_LONG_FOR_IMPLEMENTATION = 6009,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_CERTIFICATE_REVOKED = 6010,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_OVERDUE_CRL = 6011,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_INCONSISTENT_EXPIRY_TIMES = 6012,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_INCONSISTENT_START_TIMES = 6013,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_INCONSISTENT_CHAIN_PERMISSIONS = 6014,
    KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_INCONSISTENT_VALIDITY_REGION = 6015,
    KOV2X_SEC_RC_SPDU_CRYPTO_UNSUPPORTED_HASH_ALGORITHM = 6016,
    KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE = 6017,
    KOV2X_SEC_RC_SPDU_CONSISTENCY_FUTURE_CERTIFICATE_AT_GENERATION_TIME = 6018,
    KOV2X_SEC_RC_SPDU_CONSISTENCY_EXPIRED_CERTIFICATE_AT_GENERATION_TIME = 6019,
    KOV2X_SEC_RC_SPDU_CONSISTENCY_EXPIRY_DATE_TOO_EARLY = 6020,
    KOV2X_SEC_RC_SPDU_CONSISTENCY_EXPIRY_DATE_TOO_LATE = 6021,
    KOV2X_SEC_RC_SPDU_CONSISTENCY_GENERATION_LOCATION_OUTSIDE_VALIDITY_REGION = 6022,
    KOV2X_SEC_RC_SPDU_CONSISTENCY_NO_GENERATION_LOCATION = 6023,
    KOV2X_SEC_RC_SPDU_CONSISTENCY_UNAUTHORIZED_PSID = 6024,
    KOV2X_SEC_RC_SPDU_INTERNAL_CONSISTENCY_EXPIRY_TIME_BEFORE_GENERATION_TIME = 6025,
    KOV2X_SEC_RC_SPDU_INTERNAL_CONSISTENCY_EXTDATAHASH_DOESNT_MATCH = 6026,
    KOV2X_SEC_RC_SPDU_INTERNAL_CONSISTENCY_NO_EXTDATAHASH_PROVIDED = 6027,
    KOV2X_SEC_RC_SPDU_INTERNAL_CONSISTENCY_NO_EXTDATAHASH_PRESENT = 6028,
    KOV2X_SEC_RC_SPDU_LOCAL_CONSISTENCY_PSIDS_DONT_MATCH = 6029,
    KOV2X_SEC_RC_SPDU_LOCAL_CONSISTENCY_CHAIN_WAS_TOO_LONG_FOR_SDEE = 6030,
    KOV2X_SEC_RC_SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_PAST = 6031,
    KOV2X_SEC_RC_SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_FUTURE = 6032,
    KOV2X_SEC_RC_SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST = 6033,
    KOV2X_SEC_RC_SPDU_RELEVANCE_GENERATION_LOCATION_TOO_DISTANT = 6034,
    KOV2X_SEC_RC_SPDU_RELEVANCE_REPLAYED_SPDU = 6035,
    KOV2X_SEC_RC_SPDU_RELEVANCE_CERTIFICATE_EXPIRED = 6036,
    KOV2X_SEC_RC_NO_DECRYPTION_KEY_AVAILABLE = 7000,
    KOV2X_SEC_RC_UNSUPPORTED_CRITICAL_INFORMATION_FIELD = 7001,
    KOV2X_SEC_RC_COULD_NOT_DECRYPT_KEY = 7002,
    KOV2X_SEC_RC_COULD_NOT_DECRYPT_DATA = 7003,
    KOV2X_SEC_RC_INVALID_FORM_FOR_PLAINTEXT = 7004,
    KOV2X_SEC_RC_CERTIFICATE_NOT_FOUND = 8000,
    KOV2X_SEC_RC_MULTIPLE_CERTIFICATE_IDENTIFIED = 8001,
    KOV2X_SEC_RC_NOT_YET_VERIFIED = 8002,
    KOV2X_SEC_RC_VERIFIED_AND_TRUSTED = 8003,
    KOV2X_SEC_RC_CERTIFICATE_REVOKED = 8004,
    KOV2X_SEC_RC_CERTIFICATE_DID_NOT_VERIFY = 8005,
    KOV2X_SEC_RC_UNRECOGNIZED_IDENTIFIER = 8006,
    KOV2X_SEC_RC_EXPIRED = 8007,
    KOV2X_SEC_RC_NOT_ISSUED_YET = 8008,
    KOV2X_SEC_RC_MISSING = 8009,
    KOV2X_SEC_RC_UNSUPPORTED_FEATURE_YET = 9000,
    KOV2X_SEC_RC_HW_SDK_HSM_ERROR_ATR = 9100,
    KOV2X_SEC_RC_HW_SDK_HSM_ERROR_INIT = 9101,
    KOV2X_SEC_RC_HW_SDK_HSM_ERROR_GENERAL = 9102,
    KOV2X_SEC_RC_HW_SDK_INVALID_ADDRESS = 9103,
    KOV2X_SEC_RC_HW_SDK_INVALID_INPUT = 9104,
    KOV2X_SEC_RC_HW_SDK_MISCELLANEOUS_ERROR = 9105,
    KOV2X_SEC_RC_HW_SDK_MEMORY_ERROR = 9106,
    KOV2X_SEC_RC_HW_SDK_NOT_SUPPORTED = 9107,
    KOV2X_SEC_RC_FAILURE = 9999
} KOV2X_SEC_ResultCode;

typedef enum {
    KOV2X_LCM_RC_SUCCESS = 0,
    KOV2X_LCM_RC_NETWORK_ERROR_UNKNOWN = 1000,
    KOV2X_LCM_RC_NETWORK_ERROR_CONNECTION = 1001,
    KOV2X_LCM_RC_NETWORK_ERROR_CONNECTION_TIMEOUT = 1002,
    KOV2X_LCM_RC_NETWORK_ERROR_SSL = 1003,
    KOV2X_LCM_RC_NETWORK_ERROR_SCMS = 1004,
    KOV2X_LCM_RC_SOME_IP_ERROR = 2000,
    KOV2X_LCM_RC_TRMS_VERIFICATION_ERROR = 2001,
    KOV2X_LCM_RC_REQUEST_HASH_UNAVAILABLE = 3000,
    KOV2X_LCM_RC_INVALID_CERTIFICATE_TYPE = 3001,
    KOV2X_LCM_RC_INVALID_RESPONSE = 3002,
    KOV2X_LCM_RC_VERIFICATION_FAILED = 3003,
    KOV2X_LCM_RC_FAILED_TO_LOAD_CERTIFICATE = 4000,
    KOV2X_LCM_RC_FAILURE = 9999
} KOV2X_LCM_ResultCode;

/* One network exchange of the certificate lifecycle: the operation (0 configuration, 1 certificate
 * request, 2 certificate download, 3 CRL), the response code of the SCMS (200 answered) and the
 * retrying flag (2 answered, 1 failed and retried, 0 failed for good). */
typedef struct {
    uint32_t operation;
    uint32_t responseCode;
    uint32_t retrying;
} KOV2X_LCM_NetworkConnectionStatus;

typedef struct {
    KOV2X_LCM_NetworkConnectionStatus* items;
    uint32_t count;
} KOV2X_LCM_NetworkConnectionStatusList;

/* Lifecycle callbacks run on the lifecycle manager's reporting thread (or, for what it reported
 * before anyone listened, inside KOV2X_SEC_Initialize). They must not subscribe or unsubscribe
 * on the same kind of event. The list is valid during the call only. */
typedef void (*KOV2X_LCM_NetworkStatusCallback)(const KOV2X_LCM_NetworkConnectionStatusList* list, void* user);
/* A KOV2X_LCM_RC_* value, or 100 (user confirmation required) or 4001 (certificate chain revoked). */
typedef void (*KOV2X_LCM_EventCallback)(uint32_t lcmResultCode, void* user);

/* Bootstrap kinds of KOV2X_LCM_SetBootstrapData; any other value is KOV2X_LCM_BOOTSTRAP_ALL. */
enum {
    KOV2X_LCM_BOOTSTRAP_ALL = 0,
    KOV2X_LCM_BOOTSTRAP_POLICY_SELECTION = 1
};

/* Security states of KOV2X_LCM_GetSecurityState. */
enum {
    KOV2X_LCM_STATE_BEFORE_INITIALIZATION = 0,
    KOV2X_LCM_STATE_INITIALISED_AND_UNENROLLED = 1,
    KOV2X_LCM_STATE_ENROLLED_AND_UNAUTHORISED = 2,
    KOV2X_LCM_STATE_WAITING_FOR_AUTHORISATION = 3,
    KOV2X_LCM_STATE_AUTHORISED_FOR_SERVICE = 4,
    KOV2X_LCM_STATE_END_OF_LIFE = 5,
    KOV2X_LCM_STATE_REVOKED = 6,
    KOV2X_LCM_STATE_BUNDLE_CERTIFICATE = 7
};

typedef struct {
    uint8_t* data;
    uint32_t length;
    uint8_t owned; /* 1: allocated by the library, released by KOV2X_SEC_DeleteBuffer */
} KOV2X_SEC_Buffer;

typedef struct {
    KOV2X_SEC_Buffer* items;
    uint32_t count;
} KOV2X_SEC_BufferList;

/* A parsed message; 0 holds none. Made by KOV2X_SEC_Parse, ended by KOV2X_SEC_DeleteSecMsgCtx. */
typedef int64_t KOV2X_SEC_SecMsgCtx;

typedef struct {
    uint32_t contentType; /* 1 unsecured, 2 signed, 3 encrypted, 0 failed */
    uint32_t signerType;  /* 1 digest, 2 certificate, 0 not signed */
    uint8_t signerId[8];  /* HashedId8 of the signer, zero when none */
    uint32_t psid;
    uint64_t ssp[4]; /* bitmap SSP of the signer for the PSID, most significant word first */
    uint64_t generationTime; /* Time64 (microseconds) */
    uint64_t expiryTime;
    int64_t latitude;
    int64_t longitude;
    int16_t elevation;
} KOV2X_SEC_SecMsgSummary;

/* Sender types of KOV2X_SEC_Sign; any other value is KOV2X_SEC_SENDER_AUTO. */
enum {
    KOV2X_SEC_SENDER_DIGEST = 1,
    KOV2X_SEC_SENDER_CERTIFICATE = 2,
    KOV2X_SEC_SENDER_UNSECURED = 3,
    KOV2X_SEC_SENDER_AUTO = 4
};

/* The outcome of one KOV2X_SEC_VerifyAsync request: called exactly once per accepted request, on
 * the verifier's callback thread, or on the caller's thread when the request is refused at once. */
typedef void (*KOV2X_SEC_VerifyAsyncCallback)(void* user, KOV2X_SEC_SecMsgCtx ctx, int code);

/* Kinds of identity-change events. */
typedef enum {
    KOV2X_SEC_ID_CHANGE_PREPARE = 0,
    KOV2X_SEC_ID_CHANGE_COMMIT = 1,
    KOV2X_SEC_ID_CHANGE_ABORT = 2,
    KOV2X_SEC_ID_CHANGE_UNSUBSCRIBE = 3
} KOV2X_SEC_IdChangeEvent;

/* An identity-change event: certificateId is the station's current HashedId8 (8 bytes followed
 * by a zero byte; NULL when none), subscriberId a view of the identifier given when subscribing
 * (data NULL when empty). Both are valid during the call only. The answer (true: agreed) decides
 * the change. Runs on the thread that carries the change out, under the change's lock: it must
 * not subscribe, unsubscribe or trigger. */
typedef bool (*KOV2X_SEC_IdChangeCallback)(KOV2X_SEC_IdChangeEvent event, const uint8_t* certificateId,
                                           KOV2X_SEC_Buffer* subscriberId, void* user);

typedef struct {
    int64_t latitude;
    int64_t longitude;
    int64_t elevation;
} KOV2X_SEC_Location;

/* Units of KOV2X_SEC_ShiftTime; any other value counts as seconds. */
enum {
    KOV2X_SEC_TIME_SECONDS = 0,
    KOV2X_SEC_TIME_MINUTES = 1,
    KOV2X_SEC_TIME_HOURS = 2,
    KOV2X_SEC_TIME_DAYS = 3,
    KOV2X_SEC_TIME_WEEKS = 4,
    KOV2X_SEC_TIME_MONTHS = 5, /* 30 days */
    KOV2X_SEC_TIME_YEARS = 6   /* 365 days */
};

/* Buffers (no handle, no result code; a null record pointer does nothing). */
KOV2X_API void KOV2X_SEC_SetBuffer(KOV2X_SEC_Buffer* buffer, uint8_t* data, uint32_t length);
KOV2X_API void KOV2X_SEC_SetBufferList(KOV2X_SEC_BufferList* list, KOV2X_SEC_Buffer* items, uint32_t count);
KOV2X_API uint8_t* KOV2X_SEC_NewBuffer(KOV2X_SEC_Buffer* buffer, uint32_t size);
KOV2X_API void KOV2X_SEC_DeleteBuffer(KOV2X_SEC_Buffer* buffer);
KOV2X_API void KOV2X_SEC_DeleteBufferList(KOV2X_SEC_BufferList* list);

/* The name of a result code as a view; 9999 and "Unknown SecResultCode" for other values. */
KOV2X_API int KOV2X_SEC_ConvertRcToString(int code, KOV2X_SEC_Buffer* name);

/* Start-up from the configuration file; the handle is written only on success. Relative paths of
 * the file are taken from its folder. That folder may not be writable by others, and the folders
 * and files the file names must be the running user's (or root's, where only read) and closed to
 * writes of group and others (README.md, "Using the C interface"). A refused start says why in one line of the library's log
 * (on standard output while the file's outputs do not exist yet) and leaves nothing it made.
 * One station runs in a process at a time. While a handle is open, a further Initialize gets a
 * handle on the running station (its key database, certificates, lifecycle and log outputs) and is
 * refused (9999) unless its file lies in the running station's folder (reached by any link of the
 * running user's) and asks for the same settings, all but "signatureOptions" and the verification
 * checks of "verificationOptions" (parseValidity, chainConsistency, dataConsistency, dataRelevance,
 * dataSignature), which each handle applies by its own file. A refused start changes nothing of the
 * running station. Its line names the first setting that differs ("... its setting
 * logs[0].filename differs from the running station's"; "lcm.configDir" for a file in another
 * folder) and goes to the running station's log, not to the outputs the refused file names.
 * A handle is a pointer the library follows without any test (only NULL is refused): pass only a
 * handle that Initialize wrote. Deinitialize ends it; any later use of it, a second Deinitialize
 * included, reads freed memory and crashes the program. */
KOV2X_API int KOV2X_SEC_Initialize(const char* confPath, void** handle);
KOV2X_API int KOV2X_SEC_Deinitialize(void* handle);

/* Certificate lifecycle. The places of GetAuthorizationInfo and GetSecurityState and the
 * subscription-id places must be valid (9999 otherwise). SetBootstrapData: with
 * KOV2X_LCM_BOOTSTRAP_POLICY_SELECTION one element of one byte: 0 every policy, n the policy n - 1
 * alone; data may be NULL. GetAuthorizationInfo: status 0 no signing certificate now, 1 one is
 * available, 2 it is revoked; the three times (Time32) of the last successful configuration, CRL and
 * certificate downloads. GetActiveEECertificates fills a library-owned list (9999 and the list
 * untouched when there is none). HardReset clears the lifecycle history; StartBootstrap starts over.
 * HardReset answers 0 once the reset is finished. It answers 9999 with nothing changed when its
 * first write fails and the key database tells that it is not stored. A write that fails after that
 * makes it run its steps once more, and it answers 0 when they finish. It answers 9999 with a log
 * line "Hard reset pending" when the key database still refuses its writes then, or when whether
 * its first write is stored cannot be told (the database stays closed after it): the station is out
 * of service (signing, verification and encryption refused) and the reset stays pending: a
 * refused reset is never taken back, its first write is stored when the key database opens again
 * (the station still out of service). StartBootstrap, the next Initialize and the next HardReset
 * finish a pending reset first, in this process and in a new one, and answer 9999 with a log line
 * naming it while it cannot be finished. Only a process that ends before the device takes writes
 * again may leave a later one a reset never begun, when its first write never reached the device. */
KOV2X_API int KOV2X_LCM_StartBootstrap(void* handle);
KOV2X_API int KOV2X_LCM_StopBootstrap(void* handle);
KOV2X_API int KOV2X_LCM_SetBootstrapData(void* handle, int kind, const KOV2X_SEC_BufferList* data);
KOV2X_API int KOV2X_LCM_GetAuthorizationInfo(void* handle, uint32_t* status, uint32_t* configUpdatedTime,
                                             uint32_t* crlUpdatedTime, uint32_t* certsUpdatedTime);
KOV2X_API int KOV2X_LCM_GetSecurityState(void* handle, uint32_t* state);
KOV2X_API int KOV2X_LCM_GetActiveEECertificates(void* handle, KOV2X_SEC_BufferList* out);
KOV2X_API int KOV2X_LCM_HardReset(void* handle);
KOV2X_API int KOV2X_LCM_SubscribeNetworkConnectionStatus(void* handle, KOV2X_LCM_NetworkStatusCallback callback,
                                                         void* user, uint64_t* subscription);
KOV2X_API int KOV2X_LCM_UnsubscribeNetworkConnectionStatus(void* handle, uint64_t* subscription);
KOV2X_API int KOV2X_LCM_SubscribeLcmEvent(void* handle, KOV2X_LCM_EventCallback callback, void* user,
                                          uint64_t* subscription);
KOV2X_API int KOV2X_LCM_UnsubscribeLcmEvent(void* handle, uint64_t* subscription);
/* The name of a lifecycle result code as a view; 9999 and "Unknown LcmResultCode" for other values. */
KOV2X_API int KOV2X_LCM_ConvertRcToString(int code, KOV2X_SEC_Buffer* name);

/* Messages.
 * Parse: ctx and summary must point to the caller's variables (NULL: 9999, logged); payload may
 * be NULL. A message buffer with a length but no data is refused as a NULL one (5000, logged).
 * A context is written for every code except 9999, a refused message (5000-7001) included: the
 * caller deletes every context Parse wrote, whatever Parse returned. The payload view stays
 * valid until the context is deleted.
 * A context is a pointer the library follows without any test (only 0 is refused): pass only a
 * context that Parse wrote and that is not deleted yet. Any other value (made up, or a copy of a
 * deleted one) makes Verify, VerifyWithPsid, VerifyAsync, VerifyAsyncWithPsid and Decrypt read
 * freed or foreign memory and crashes the program. DeleteSecMsgCtx sets the caller's variable to
 * 0, so a second delete through it gives 9999. */
KOV2X_API int KOV2X_SEC_Parse(void* handle, const KOV2X_SEC_Buffer* message, KOV2X_SEC_SecMsgCtx* ctx,
                              KOV2X_SEC_SecMsgSummary* summary, KOV2X_SEC_Buffer* payload);
KOV2X_API int KOV2X_SEC_DeleteSecMsgCtx(KOV2X_SEC_SecMsgCtx* ctx);
/* Verify, VerifyWithPsid and the asynchronous forms answer 9999 for every message until the
 * station's own certificates are loaded (GetSecurityState gives 4 or 7), a message whose chain
 * ends at an inserted trust anchor included; the log then says "No certificate to verify". The
 * asynchronous forms also report it to the callback at once, on the caller's thread. */
KOV2X_API int KOV2X_SEC_Verify(void* handle, KOV2X_SEC_SecMsgCtx ctx);
KOV2X_API int KOV2X_SEC_VerifyWithPsid(void* handle, KOV2X_SEC_SecMsgCtx ctx, uint32_t psid);
/* One subscriber per process; a later subscription replaces the earlier one. */
KOV2X_API int KOV2X_SEC_SubscribeVerifyAsync(void* handle, KOV2X_SEC_VerifyAsyncCallback callback);
/* The context must stay valid until its callback has come. */
KOV2X_API int KOV2X_SEC_VerifyAsync(void* handle, KOV2X_SEC_SecMsgCtx ctx, void* user);
KOV2X_API int KOV2X_SEC_VerifyAsyncWithPsid(void* handle, KOV2X_SEC_SecMsgCtx ctx, uint32_t psid, void* user);
/* out->length on entry: the capacity of out->data. */
KOV2X_API int KOV2X_SEC_Decrypt(void* handle, KOV2X_SEC_SecMsgCtx ctx, KOV2X_SEC_Buffer* out);
/* Sign and Sign_CertAndKey write the signed message to out->data, which needs room for
 *     payload length + 199 octets
 *     + the length of each certificate the message carries: the signer's certificate with sender
 *       type KOV2X_SEC_SENDER_CERTIFICATE, and with KOV2X_SEC_SENDER_AUTO when it attaches it
 *       (its issuers' too when the security profile's signerIdentifierCertChainLength asks for a
 *       chain).
 * 199 covers every header field and signature form (a P-384 signature with an uncompressed point);
 * a digest signer needs no certificate room.
 * out->length on entry is the capacity of out->data: a message that does not fit is refused (9999,
 * logged) and nothing is written. A length of 0 means no capacity is given: the message is written
 * unchecked, and a buffer shorter than the message is overrun (the caller's memory is corrupted).
 * Always give the capacity. A message refused for its room has not gone out: with
 * KOV2X_SEC_SENDER_AUTO the retry attaches the certificate it would have carried.
 * A payload buffer with a length but no data: 3001 (KOV2X_SEC_RC_MISSING_INPUT, logged). */
KOV2X_API int KOV2X_SEC_Sign(void* handle, const KOV2X_SEC_Buffer* payload, uint32_t psid, uint32_t senderType,
                             KOV2X_SEC_Buffer* out);
KOV2X_API int KOV2X_SEC_Sign_CertAndKey(void* handle, const KOV2X_SEC_Buffer* payload, uint32_t psid,
                                        uint32_t senderType, const KOV2X_SEC_Buffer* certificate,
                                        const KOV2X_SEC_Buffer* privateKey, KOV2X_SEC_Buffer* out);
/* recipients: one HashedId8 of a recipient certificate per item. out->length on entry: capacity. */
KOV2X_API int KOV2X_SEC_Encrypt(void* handle, const KOV2X_SEC_BufferList* recipients,
                                const KOV2X_SEC_Buffer* payload, KOV2X_SEC_Buffer* out);

/* Certificates. With a signing and/or encryption key the certificate becomes the station's crypto
 * material; with neither it becomes a trust anchor. What Insert answers 0 for is written and
 * survives a restart; the keys of a refused Insert, like those of Sign_CertAndKey, are never
 * written. An Insert of a certificate whose crypto material is stored (valid now or not) adds
 * none; a Delete that answers 0 leaves none of it, and a refused one changes nothing. The
 * identifier of Delete is a HashedId3, 8 or 10 by its length, else a whole certificate.
 * GetCertificateFromId fills a library-owned list. */
KOV2X_API int KOV2X_SEC_InsertCertificate(void* handle, const KOV2X_SEC_Buffer* certificate,
                                          const KOV2X_SEC_Buffer* signKey, const KOV2X_SEC_Buffer* encKey);
KOV2X_API int KOV2X_SEC_DeleteCertificate(void* handle, const KOV2X_SEC_Buffer* id);
KOV2X_API int KOV2X_SEC_GetCertificateFromId(void* handle, const KOV2X_SEC_Buffer* hashedId8,
                                             KOV2X_SEC_BufferList* out);

/* Identity. A refused subscription gives 9999 and subscription id 0 (a null handle writes no id). */
KOV2X_API int KOV2X_SEC_SubscribeIdChange(void* handle, KOV2X_SEC_IdChangeCallback callback,
                                          const KOV2X_SEC_Buffer* subscriberId, void* user, uint64_t* subscription);
KOV2X_API int KOV2X_SEC_UnsubscribeIdChange(void* handle, uint64_t* subscription);
KOV2X_API int KOV2X_SEC_TriggerIdChange(void* handle);
KOV2X_API int KOV2X_SEC_LockId(void* handle, uint8_t seconds);
KOV2X_API int KOV2X_SEC_UnLockId(void* handle);
/* The 8 bytes of the current HashedId8; out->length on entry: the capacity when not 0. */
KOV2X_API int KOV2X_SEC_GetCurrentCertificateId(void* handle, uint32_t psid, KOV2X_SEC_Buffer* out);

/* Information. GetVersion cuts the text to the capacity in out->length (no terminating zero);
 * kinds 1-5: major, minor, patch, suffix, commit id; others: the whole text. */
KOV2X_API int KOV2X_SEC_GetVersion(void* handle, uint32_t kind, KOV2X_SEC_Buffer* out);
KOV2X_API int KOV2X_SEC_SetLocation(void* handle, KOV2X_SEC_Location location);
KOV2X_API int KOV2X_SEC_BRELIN_Shutdown(void);
/* 8 bytes read from the hardware security module; out->length on entry: the capacity when not 0. */
KOV2X_API int KOV2X_SEC_BRELIN_GetHedHsmIVD(void* handle, int ivdType, KOV2X_SEC_Buffer* out);

/* Time: the library clock (IEEE 1609.2 time; process-wide). ChangeTime takes YYYYMMDD,
 * YYYYMMDD HH:MM, YYYYMMDD HH:MM:SS, YYYY-MM-DD, YYYY-MM-DD HH:MM or YYYY-MM-DD HH:MM:SS (UTC) that
 * names a date and time of the calendar (2026-02-30 or 23:59:60 is refused, 9999); NULL, or a shift
 * of 0, puts the clock back on the system time. A date or shift that Time32
 * cannot hold (before 2004-01-01, or past 2^32 - 1 seconds after it less the leap seconds:
 * 2140-02-07T06:28:15Z without them) is refused (9999, logged) and the clock stays as it was.
 * GetTime32 answers 9999 once the clock has run past what Time32 holds (GetTime64 goes on);
 * Time64ToHumanReadable answers 9999 (year, month and day 0) for a time past year 65535. */
KOV2X_API int KOV2X_SEC_GetTime32(void* handle, uint32_t* time32);
KOV2X_API int KOV2X_SEC_GetTime64(void* handle, uint64_t* time64);
KOV2X_API int KOV2X_SEC_ShiftTime(void* handle, int64_t amount, int unit);
KOV2X_API int KOV2X_SEC_ChangeTime(void* handle, const char* date);
KOV2X_API int KOV2X_SEC_Time32ToHumanReadable(uint32_t time32, uint16_t* year, uint16_t* month, uint16_t* day);
KOV2X_API int KOV2X_SEC_Time64ToHumanReadable(uint64_t time64, uint16_t* year, uint16_t* month, uint16_t* day);

#ifdef __cplusplus
}
#endif

#endif /* KOV2X_SEC_H */
