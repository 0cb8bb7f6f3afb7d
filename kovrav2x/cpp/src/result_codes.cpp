/*
 * Translates outcome numbers from one scheme to another: internal service codes, the secure data
 * service's confirm codes and crypto library exceptions become the four-digit codes, and those can
 * be turned into names. Parse, sign and verify outcomes take two steps, first a convert function
 * and then the matching public function, which narrows the result further; decrypt and encrypt
 * take one. The mappings live in constant tables and switches, so nothing is shared or changed
 * between calls. Some tables are searched and depend on their sort order, while others are indexed
 * and depend on position. A number that no mapping knows comes out as a failure, not as 0.
 */
#include "kovrav2x/result_codes.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "quern/logger.h"

namespace kovra {

namespace {

// One row of a searchable code table. The name points to a string literal, so a pointer handed out
// by a lookup stays valid for the whole process and is not freed by the caller.
struct NamedCode {
    int code;
    const char* name;
};

// Ascending by code.
constexpr NamedCode kSecCodes[] = {
    {0, "KOV2X_SEC_RC_SUCCESS"},
    {1000, "KOV2X_SEC_RC_BAD_MEMORY_REFERENCE"},
    {1001, "KOV2X_SEC_RC_VERIFICATION_TIMEDOUT"},
    {2000, "KOV2X_SEC_RC_CMH_INVALID_KEYPAIR"},
    {2001, "KOV2X_SEC_RC_CMH_KEYS_DO_NOT_MATCH"},
    {2002, "KOV2X_SEC_RC_CMH_BAD_PARAMETERS"},
    {3000, "KOV2X_SEC_RC_INCORRECT_INPUT"},
    {3001, "KOV2X_SEC_RC_MISSING_INPUT"},
    {3002, "KOV2X_SEC_RC_INCORRECT_EXTERNAL_DATA_HASH"},
    {3003, "KOV2X_SEC_RC_INCORRECT_OMITTED_DATA_HASH"},
    {3004, "KOV2X_SEC_RC_NO_CERTIFICATE_PROVIDED"},
    {3005, "KOV2X_SEC_RC_NO_PUBLIC_KEY_PROVIDED"},
    {3006, "KOV2X_SEC_RC_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN"},
    {3007, "KOV2X_SEC_RC_NO_TRUST_ANCHOR"},
    {3008, "KOV2X_SEC_RC_CHAIN_TOO_LONG_FOR_IMPLEMENTATION"},
    {3009, "KOV2X_SEC_RC_NOT_CRYPTOGRAPHICALLY_VALID"},
    {3010, "KOV2X_SEC_RC_UNKNOWN_CRYPTOGRAPHIC_VALIDITY"},
    {3011, "KOV2X_SEC_RC_INCONSISTENT_PERMISSIONS_IN_CHAIN"},
    {3012, "KOV2X_SEC_RC_REVOKED"},
    {3013, "KOV2X_SEC_RC_DUBIOUS"},
    {3014, "KOV2X_SEC_RC_UNSUPPORTED_CRITICAL_INFORMATION_FIELDS"},
    {3015, "KOV2X_SEC_RC_INVALID_ENCODING"},
    {3016, "KOV2X_SEC_RC_CURRENT_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD"},
    {3017, "KOV2X_SEC_RC_CURRENT_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD"},
    {3018, "KOV2X_SEC_RC_EXPIRY_TIME_BEFORE_CERTIFICATE_VALIDITY_PERIOD"},
    {3019, "KOV2X_SEC_RC_EXPIRY_TIME_AFTER_CERTIFICATE_VALIDITY_PERIOD"},
    {3020, "KOV2X_SEC_RC_INVALID_GENERATION_LOCATION"},
    {3021, "KOV2X_SEC_RC_INCONSISTENT_PERMISSIONS_IN_CERTIFICATE"},
    {3022, "KOV2X_SEC_RC_INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_SECURITY_PROFILE"},
    {3023, "KOV2X_SEC_RC_INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION"},
    {4000, "KOV2X_SEC_RC_INCORRECT_INPUTS"},
    {4001, "KOV2X_SEC_RC_FAIL_ON_SOME_CERTIFICATES"},
    {4002, "KOV2X_SEC_RC_FAIL_ON_ALL_CERTIFICATES"},
    {5000, "KOV2X_SEC_RC_INVALID_INPUT"},
    {5001, "KOV2X_SEC_RC_UNKNOWN_CERTIFICATE"},
    {5002, "KOV2X_SEC_RC_INCONSISTENT_PSID"},
    {6000, "KOV2X_SEC_RC_INCONSISTENT_INPUT_PARAMETERS"},
    {6001, "KOV2X_SEC_RC_SPDU_PARSING_INVALID_INPUT"},
    {6002, "KOV2X_SEC_RC_SPDU_PARSING_INVALID_PROTOCOL_VERSION"},
    {6003, "KOV2X_SEC_RC_SPDU_PARSING_UNSUPPORTED_CRITICAL_INFORMATION_FIELD"},
    {6004, "KOV2X_SEC_RC_SPDU_PARSING_CERTIFICATE_NOT_FOUND"},
    {6005, "KOV2X_SEC_RC_SPDU_PARSING_GENERATION_TIME_NOT_AVAILABLE"},
    {6006, "KOV2X_SEC_RC_SPDU_PARSING_GENERATION_LOCATION_NOT_AVAILABLE"},
    {6007, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN"},
    {6008, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_CHAIN_ENDED_AT_UNTRUSTED_ROOT"},
    {6009, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_CHAIN_WAS_TOO_LONG_FOR_IMPLEMENTATION"},
    {6010, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_CERTIFICATE_REVOKED"},
    {6011, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_OVERDUE_CRL"},
    {6012, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_INCONSISTENT_EXPIRY_TIMES"},
    {6013, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_INCONSISTENT_START_TIMES"},
    {6014, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_INCONSISTENT_CHAIN_PERMISSIONS"},
    {6015, "KOV2X_SEC_RC_SPDU_CERTIFICATE_CHAIN_INCONSISTENT_VALIDITY_REGION"},
    {6016, "KOV2X_SEC_RC_SPDU_CRYPTO_UNSUPPORTED_HASH_ALGORITHM"},
    {6017, "KOV2X_SEC_RC_SPDU_CRYPTO_VERIFICATION_FAILURE"},
    {6018, "KOV2X_SEC_RC_SPDU_CONSISTENCY_FUTURE_CERTIFICATE_AT_GENERATION_TIME"},
    {6019, "KOV2X_SEC_RC_SPDU_CONSISTENCY_EXPIRED_CERTIFICATE_AT_GENERATION_TIME"},
    {6020, "KOV2X_SEC_RC_SPDU_CONSISTENCY_EXPIRY_DATE_TOO_EARLY"},
    {6021, "KOV2X_SEC_RC_SPDU_CONSISTENCY_EXPIRY_DATE_TOO_LATE"},
    {6022, "KOV2X_SEC_RC_SPDU_CONSISTENCY_GENERATION_LOCATION_OUTSIDE_VALIDITY_REGION"},
    {6023, "KOV2X_SEC_RC_SPDU_CONSISTENCY_NO_GENERATION_LOCATION"},
    {6024, "KOV2X_SEC_RC_SPDU_CONSISTENCY_UNAUTHORIZED_PSID"},
    {6025, "KOV2X_SEC_RC_SPDU_INTERNAL_CONSISTENCY_EXPIRY_TIME_BEFORE_GENERATION_TIME"},
    {6026, "KOV2X_SEC_RC_SPDU_INTERNAL_CONSISTENCY_EXTDATAHASH_DOESNT_MATCH"},
    {6027, "KOV2X_SEC_RC_SPDU_INTERNAL_CONSISTENCY_NO_EXTDATAHASH_PROVIDED"},
    {6028, "KOV2X_SEC_RC_SPDU_INTERNAL_CONSISTENCY_NO_EXTDATAHASH_PRESENT"},
    {6029, "KOV2X_SEC_RC_SPDU_LOCAL_CONSISTENCY_PSIDS_DONT_MATCH"},
    {6030, "KOV2X_SEC_RC_SPDU_LOCAL_CONSISTENCY_CHAIN_WAS_TOO_LONG_FOR_SDEE"},
    {6031, "KOV2X_SEC_RC_SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_PAST"},
    {6032, "KOV2X_SEC_RC_SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_FUTURE"},
    {6033, "KOV2X_SEC_RC_SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST"},
    {6034, "KOV2X_SEC_RC_SPDU_RELEVANCE_GENERATION_LOCATION_TOO_DISTANT"},
    {6035, "KOV2X_SEC_RC_SPDU_RELEVANCE_REPLAYED_SPDU"},
    {6036, "KOV2X_SEC_RC_SPDU_RELEVANCE_CERTIFICATE_EXPIRED"},
    {7000, "KOV2X_SEC_RC_NO_DECRYPTION_KEY_AVAILABLE"},
    {7001, "KOV2X_SEC_RC_UNSUPPORTED_CRITICAL_INFORMATION_FIELD"},
    {7002, "KOV2X_SEC_RC_COULD_NOT_DECRYPT_KEY"},
    {7003, "KOV2X_SEC_RC_COULD_NOT_DECRYPT_DATA"},
    {7004, "KOV2X_SEC_RC_INVALID_FORM_FOR_PLAINTEXT"},
    {8000, "KOV2X_SEC_RC_CERTIFICATE_NOT_FOUND"},
    {8001, "KOV2X_SEC_RC_MULTIPLE_CERTIFICATE_IDENTIFIED"},
    {8002, "KOV2X_SEC_RC_NOT_YET_VERIFIED"},
    {8003, "KOV2X_SEC_RC_VERIFIED_AND_TRUSTED"},
    {8004, "KOV2X_SEC_RC_CERTIFICATE_REVOKED"},
    {8005, "KOV2X_SEC_RC_CERTIFICATE_DID_NOT_VERIFY"},
    {8006, "KOV2X_SEC_RC_UNRECOGNIZED_IDENTIFIER"},
    {8007, "KOV2X_SEC_RC_EXPIRED"},
    {8008, "KOV2X_SEC_RC_NOT_ISSUED_YET"},
    {8009, "KOV2X_SEC_RC_MISSING"},
    {9000, "KOV2X_SEC_RC_UNSUPPORTED_FEATURE_YET"},
    {9100, "KOV2X_SEC_RC_HW_SDK_HSM_ERROR_ATR"},
    {9101, "KOV2X_SEC_RC_HW_SDK_HSM_ERROR_INIT"},
    {9102, "KOV2X_SEC_RC_HW_SDK_HSM_ERROR_GENERAL"},
    {9103, "KOV2X_SEC_RC_HW_SDK_INVALID_ADDRESS"},
    {9104, "KOV2X_SEC_RC_HW_SDK_INVALID_INPUT"},
    {9105, "KOV2X_SEC_RC_HW_SDK_MISCELLANEOUS_ERROR"},
    {9106, "KOV2X_SEC_RC_HW_SDK_MEMORY_ERROR"},
    {9107, "KOV2X_SEC_RC_HW_SDK_NOT_SUPPORTED"},
    {9999, "KOV2X_SEC_RC_FAILURE"},
};

// Must stay ascending as well, because findName does a binary search on it. The numbers overlap
// with kSecCodes but mean other things: 2000 is KOV2X_LCM_RC_SOME_IP_ERROR here and
// KOV2X_SEC_RC_CMH_INVALID_KEYPAIR there, so a code can only be named by someone who knows which
// table it belongs to.
constexpr NamedCode kLcmCodes[] = {
    {0, "KOV2X_LCM_RC_SUCCESS"},
    {1000, "KOV2X_LCM_RC_NETWORK_ERROR_UNKNOWN"},
    {1001, "KOV2X_LCM_RC_NETWORK_ERROR_CONNECTION"},
    {1002, "KOV2X_LCM_RC_NETWORK_ERROR_CONNECTION_TIMEOUT"},
    {1003, "KOV2X_LCM_RC_NETWORK_ERROR_SSL"},
    {1004, "KOV2X_LCM_RC_NETWORK_ERROR_SCMS"},
    {2000, "KOV2X_LCM_RC_SOME_IP_ERROR"},
    {2001, "KOV2X_LCM_RC_TRMS_VERIFICATION_ERROR"},
    {3000, "KOV2X_LCM_RC_REQUEST_HASH_UNAVAILABLE"},
    {3001, "KOV2X_LCM_RC_INVALID_CERTIFICATE_TYPE"},
    {3002, "KOV2X_LCM_RC_INVALID_RESPONSE"},
    {3003, "KOV2X_LCM_RC_VERIFICATION_FAILED"},
    {4000, "KOV2X_LCM_RC_FAILED_TO_LOAD_CERTIFICATE"},
    {9999, "KOV2X_LCM_RC_FAILURE"},
};

// Names of the internal codes 2 to 253.
constexpr const char* kInternalNames[] = {
    "InvalidKeyPair",  // 2
    "KeysDoNotMatch",  // 3
    "BadParameters",  // 4
    "IncorrectInput",  // 5
    "MissingInput",  // 6
    "IncorrectExternalDataHash",  // 7
    "IncorrectOmittedDataHash",  // 8
    "NoCertificateProvided",  // 9
    "NoPublicKeyProvided",  // 10
    "NotEnoughInformationToConstructChain",  // 11
    "NoTrustAnchor",  // 12
    "ChainTooLongForImplementation",  // 13
    "NotCryptographicallyValid",  // 14
    "UnknownCryptographicValidity",  // 15
    "InconsistentPermissionsInChain",  // 16
    "Revoked",  // 17
    "Dubious",  // 18
    "UnsupportedCriticalInformationFields",  // 19
    "InvalidEncoding",  // 20
    "CurrentTimeBeforeCertificateValidityPeriod",  // 21
    "CurrentTimeAfterCertificateValidityPeriod",  // 22
    "ExpiryTimeBeforeCertificateValidityPeriod",  // 23
    "ExpiryTimeAfterCertificateValidityPeriod",  // 24
    "InvalidGenerationLocation",  // 25
    "InconsistentPermissionsInCertificate",  // 26
    "IncorrectRequestedCertificateChainLengthForSecurityProfile",  // 27
    "IncorrectRequestedCertificateChainLengthForImplementation",  // 28
    "IncorrectInputs",  // 29
    "FailOnSomeCertificates",  // 30
    "FailOnAllCertificates",  // 31
    "InvalidInput",  // 32
    "UnknownCertificate",  // 33
    "InconsistentPSID",  // 34
    "InconsistentInputParameters",  // 35
    "SPDU_Parsing_InvalidInput",  // 36
    "SPDU_Parsing_UnsupportedCriticalInformationField",  // 37
    "SPDU_Parsing_CertificateNotFound",  // 38
    "SPDU_Parsing_GenerationTimeNotAvailable",  // 39
    "SPDU_Parsing_GenerationLocationNotAvailable",  // 40
    "SPDU_Certificate_Chain_NotEnoughInformationToConstructChain",  // 41
    "SPDU_Certificate_Chain_ChainEndedAtUntrustedRoot",  // 42
    "SPDU_Certificate_Chain_ChainWasTooLongForImplementation",  // 43
    "SPDU_Certificate_Chain_CertificateRevoked",  // 44
    "SPDU_Certificate_Chain_OverdueCRL",  // 45
    "SPDU_Certificate_Chain_InconsistentExpiryTimes",  // 46
    "SPDU_Certificate_Chain_InconsistentStartTimes",  // 47
    "SPDU_Certificate_Chain_InconsistentChainPermissions",  // 48
    "SPDU_Certificate_Chain_InconsistentValidityRegion",  // 49
    "SPDU_Crypto_VerificationFailure",  // 50
    "SPDU_Consistency_FutureCertificateAtGenerationTime",  // 51
    "SPDU_Consistency_ExpiredCertificateAtGenerationTime",  // 52
    "SPDU_Consistency_ExpiryDateTooEarly",  // 53
    "SPDU_Consistency_ExpiryDateTooLate",  // 54
    "SPDU_Consistency_GenerationLocationOutsideValidityRegion",  // 55
    "SPDU_Consistency_NoGenerationLocation",  // 56
    "SPDU_Consistency_UnauthorizedPSID",  // 57
    "SPDU_Internal_Consistency_ExpiryTimeBeforeGenerationTime",  // 58
    "SPDU_Internal_Consistency_ExtDataHashDoesntMatch",  // 59
    "SPDU_Internal_Consistency_NoExtDataHashProvided",  // 60
    "SPDU_Internal_Consistency_NoExtDataHashPresent",  // 61
    "SPDU_Local_Consistency_PSIDsDontMatch",  // 62
    "SPDU_Local_Consistency_ChainWasTooLongForSDEE",  // 63
    "SPDU_Relevance_GenerationTimeTooFarInPast",  // 64
    "SPDU_Relevance_GenerationTimeTooFarInFuture",  // 65
    "SPDU_Relevance_ExpiryTimeInPast",  // 66
    "SPDU_Relevance_GenerationLocationTooDistant",  // 67
    "SPDU_Relevance_ReplayedSPDU",  // 68
    "SPDU_Relevance_CertificateExpired",  // 69
    "NoDecryptionKeyAvailable",  // 70
    "UnsupportedCriticalInformationField",  // 71
    "CouldNotDecryptKey",  // 72
    "CouldNotDecryptData",  // 73
    "InvalidFormForPlaintext",  // 74
    "CertificateNotFound",  // 75
    "MultipleCertificateIdentified",  // 76
    "NotYetVerified",  // 77
    "VerifiedAndTrusted",  // 78
    "CertificateRevoked",  // 79
    "CertificateDidNotVerify",  // 80
    "UnrecognizedIdentifier",  // 81
    "Expired",  // 82
    "NotIssuedYet",  // 83
    "Missing",  // 84
    "Replay",  // 85
    "NotReplay",  // 86
    "SPDU_Parsing_InvalidProtocolVersion",  // 87
    "SPDU_Crypto_UnsupportedHashAlgorthm",  // 88
    "Unsupported",  // 89
    "NetworkStatusContinue",  // 90
    "NetworkStatusSwitchingProtocol",  // 91
    "NetworkStatusProcessing",  // 92
    "NetworkStatusEarlyHints",  // 93
    "NetworkStatusOK",  // 94
    "NetworkStatusCreated",  // 95
    "NetworkStatusAccepted",  // 96
    "NetworkStatusNonAuthoritativeInformation",  // 97
    "NetworkStatusNoContent",  // 98
    "NetworkStatusResetContent",  // 99
    "NetworkStatusPartialContent",  // 100
    "NetworkStatusMultiStatus",  // 101
    "NetworkStatusAlreadyReported",  // 102
    "NetworkStatusIMUsed",  // 103
    "NetworkStatusMultipleChoice",  // 104
    "NetworkStatusMovedPermanently",  // 105
    "NetworkStatusFound",  // 106
    "NetworkStatusSeeOther",  // 107
    "NetworkStatusNotModified",  // 108
    "NetworkStatusUseProxy",  // 109
    "NetworkStatusunused",  // 110
    "NetworkStatusTemporaryRedirect",  // 111
    "NetworkStatusPermanentRedirect",  // 112
    "NetworkStatusBadRequest",  // 113
    "NetworkStatusUnauthorized",  // 114
    "NetworkStatusPaymentRequired",  // 115
    "NetworkStatusForbidden",  // 116
    "NetworkStatusNotFound",  // 117
    "NetworkStatusMethodNotAllowed",  // 118
    "NetworkStatusNotAcceptable",  // 119
    "NetworkStatusProxyAuthenticationRequired",  // 120
    "NetworkStatusRequestTimeout",  // 121
    "NetworkStatusConflict",  // 122
    "NetworkStatusGone",  // 123
    "NetworkStatusLengthRequired",  // 124
    "NetworkStatusPreconditionFailed",  // 125
    "NetworkStatusPayloadTooLarge",  // 126
    "NetworkStatusURITooLong",  // 127
    "NetworkStatusUnsupportedMediaType",  // 128
    "NetworkStatusRangeNotSatisfiable",  // 129
    "NetworkStatusExpectationFailed",  // 130
    "NetworkStatusImaTeapot",  // 131
    "NetworkStatusMisdirectedRequest",  // 132
    "NetworkStatusUnprocessableEntity",  // 133
    "NetworkStatusLocked",  // 134
    "NetworkStatusFailedDependency",  // 135
    "NetworkStatusTooEarly",  // 136
    "NetworkStatusUpgradeRequired",  // 137
    "NetworkStatusPreconditionRequired",  // 138
    "NetworkStatusTooManyRequests",  // 139
    "NetworkStatusRequestHeaderFieldsTooLarge",  // 140
    "NetworkStatusUnavailableForLegalReasons",  // 141
    "NetworkStatusInternalServerError",  // 142
    "NetworkStatusNotImplemented",  // 143
    "NetworkStatusBadGateway",  // 144
    "NetworkStatusServiceUnavailable",  // 145
    "NetworkStatusGatewayTimeout",  // 146
    "NetworkStatusHTTPVersionNotSupported",  // 147
    "NetworkStatusVariantAlsoNegotiates",  // 148
    "NetworkStatusInsufficientStorage",  // 149
    "NetworkStatusLoopDetected",  // 150
    "NetworkStatusNotExtended",  // 151
    "NetworkStatusNetworkAuthenticationRequired",  // 152
    "NetworkErrorUnknown",  // 153
    "NetworkErrorUnsupportedProtocol",  // 154
    "NetworkErrorFailedInit",  // 155
    "NetworkErrorUrlMalformat",  // 156
    "NetworkErrorNotBuiltIn",  // 157
    "NetworkErrorCouldntResolveProxy",  // 158
    "NetworkErrorCouldntResolveHost",  // 159
    "NetworkErrorCouldntConnect",  // 160
    "NetworkErrorWeirdServerReply",  // 161
    "NetworkErrorRemoteAccessDenied",  // 162
    "NetworkErrorFtpAcceptFailed",  // 163
    "NetworkErrorFtpWeirdPassReply",  // 164
    "NetworkErrorFtpAcceptTimeout",  // 165
    "NetworkErrorFtpWeirdPasvReply",  // 166
    "NetworkErrorFtpWeird227Format",  // 167
    "NetworkErrorFtpCantGetHost",  // 168
    "NetworkErrorHttp2",  // 169
    "NetworkErrorFtpCouldntSetType",  // 170
    "NetworkErrorPartialFile",  // 171
    "NetworkErrorFtpCouldntRetrFile",  // 172
    "NetworkErrorObsolete20",  // 173
    "NetworkErrorQuoteError",  // 174
    "NetworkErrorHttpReturnedError",  // 175
    "NetworkErrorWriteError",  // 176
    "NetworkErrorObsolete24",  // 177
    "NetworkErrorUploadFailed",  // 178
    "NetworkErrorReadError",  // 179
    "NetworkErrorOutOfMemory",  // 180
    "NetworkErrorOperationTimedout",  // 181
    "NetworkErrorObsolete29",  // 182
    "NetworkErrorFtpPortFailed",  // 183
    "NetworkErrorFtpCouldntUseRest",  // 184
    "NetworkErrorObsolete32",  // 185
    "NetworkErrorRangeError",  // 186
    "NetworkErrorHttpPostError",  // 187
    "NetworkErrorSslConnectError",  // 188
    "NetworkErrorBadDownloadResume",  // 189
    "NetworkErrorFileCouldntReadFile",  // 190
    "NetworkErrorLdapCannotBind",  // 191
    "NetworkErrorLdapSearchFailed",  // 192
    "NetworkErrorObsolete40",  // 193
    "NetworkErrorFunctionNotFound",  // 194
    "NetworkErrorAbortedByCallback",  // 195
    "NetworkErrorBadFunctionArgument",  // 196
    "NetworkErrorObsolete44",  // 197
    "NetworkErrorInterfaceFailed",  // 198
    "NetworkErrorObsolete46",  // 199
    "NetworkErrorTooManyRedirects",  // 200
    "NetworkErrorUnknownOption",  // 201
    "NetworkErrorSetoptOptionSyntax",  // 202
    "NetworkErrorObsolete50",  // 203
    "NetworkErrorObsolete51",  // 204
    "NetworkErrorGotNothing",  // 205
    "NetworkErrorSslEngineNotfound",  // 206
    "NetworkErrorSslEngineSetfailed",  // 207
    "NetworkErrorSendError",  // 208
    "NetworkErrorRecvError",  // 209
    "NetworkErrorObsolete57",  // 210
    "NetworkErrorSslCertproblem",  // 211
    "NetworkErrorSslCipher",  // 212
    "NetworkErrorPeerFailedVerification",  // 213
    "NetworkErrorBadContentEncoding",  // 214
    "NetworkErrorObsolete62",  // 215
    "NetworkErrorFilesizeExceeded",  // 216
    "NetworkErrorUseSslFailed",  // 217
    "NetworkErrorSendFailRewind",  // 218
    "NetworkErrorSslEngineInitfailed",  // 219
    "NetworkErrorLoginDenied",  // 220
    "NetworkErrorTftpNotfound",  // 221
    "NetworkErrorTftpPerm",  // 222
    "NetworkErrorRemoteDiskFull",  // 223
    "NetworkErrorTftpIllegal",  // 224
    "NetworkErrorTftpUnknownid",  // 225
    "NetworkErrorRemoteFileExists",  // 226
    "NetworkErrorTftpNosuchuser",  // 227
    "NetworkErrorObsolete75",  // 228
    "NetworkErrorObsolete76",  // 229
    "NetworkErrorSslCacertBadfile",  // 230
    "NetworkErrorRemoteFileNotFound",  // 231
    "NetworkErrorSsh",  // 232
    "NetworkErrorSslShutdownFailed",  // 233
    "NetworkErrorAgain",  // 234
    "NetworkErrorSslCrlBadfile",  // 235
    "NetworkErrorSslIssuerError",  // 236
    "NetworkErrorFtpPretFailed",  // 237
    "NetworkErrorRtspCseqError",  // 238
    "NetworkErrorRtspSessionError",  // 239
    "NetworkErrorFtpBadFileList",  // 240
    "NetworkErrorChunkFailed",  // 241
    "NetworkErrorNoConnectionAvailable",  // 242
    "NetworkErrorSslPinnedpubkeynotmatch",  // 243
    "NetworkErrorSslInvalidcertError",  // 244
    "NetworkErrorHttp2Stream",  // 245
    "NetworkErrorRecursiveApiCall",  // 246
    "NetworkErrorAuthError",  // 247
    "NetworkErrorHttp3",  // 248
    "NetworkErrorQuicConnectError",  // 249
    "NetworkErrorProxy",  // 250
    "NetworkErrorSslClientcert",  // 251
    "NetworkErrorUnrecoverablePoll",  // 252
    "NetworkErrorSCMS",  // 253
};
// The internal code that sits at index 0 of kInternalNames; subtracting it turns a code into an
// index.
constexpr int kFirstNamed = 2;
// Derived from the table's length, so the range check and the table can't drift apart: 2 + 252
// entries - 1 = 253.
constexpr int kLastNamed = kFirstNamed + static_cast<int>(std::size(kInternalNames)) - 1;
// Stops the build when a name is added or dropped, since one entry too many or too few would shift
// the names of the codes after it. It checks the count only; two swapped names would still
// compile.
static_assert(kLastNamed == 253);

// Verification outcome (confirm code) to the facade's VerifyResult.
constexpr std::uint32_t kConfirmToVerifyResult[] = {0, 1, 2, 4, 5, 6, 9999, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 9999, 23, 24, 25, 9999, 26, 27, 28, 29, 9999, 9999, 9999, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39};
// The position is the confirm code, so a lost or extra entry would give later codes a neighbour's
// meaning. The count catches that at compile time, but not a wrong value. Entries of 9999 lie
// outside the VerifyResult index range and so remain a general failure in publicVerifyCode.
static_assert(std::size(kConfirmToVerifyResult) == 44);

// The C verification table, indexed by VerifyResult.
constexpr std::uint16_t kVerifyResultToPublic[] = {0, 6000, 6001, 6002, 6003, 6004, 6005, 6006, 6007, 6008, 6009, 6010, 6011, 6012, 6013, 6014, 6015, 6016, 6017, 6018, 6019, 6020, 6021, 6022, 6023, 6024, 6025, 6026, 6027, 6028, 6029, 6030, 6031, 6032, 6033, 6034, 6035, 6036, 9108, 1001};
// Ties the table to the count declared in the header, which publicVerifyCode uses as its bound. A
// VerifyResult added there without a public code here fails to compile instead of reading past the
// end.
static_assert(std::size(kVerifyResultToPublic) == kVerifyResultCount);

// Binary search in a table sorted by code, returning the name or nullptr when the code isn't
// listed. On an unsorted table it could miss codes that are present, without any error.
const char* findName(const NamedCode* begin, const NamedCode* end, int code)
{
    // Finds the first row whose code is not less than the one sought. That row may belong to a
    // larger code: 1500 in kLcmCodes stops at the row for 2000.
    const NamedCode* it = std::lower_bound(begin, end, code, [](const NamedCode& c, int v) { return c.code < v; });
    // The end test has to come first, because a code above the last row, such as 10000, yields
    // end, which must not be dereferenced. The equality test then rejects the near miss, so 1500
    // gives nullptr and not the name of 2000.
    return (it != end && it->code == code) ? it->name : nullptr;
}

// The mappings below compare bare numbers with the enum's values, so renumbering
// SecurityServiceResultCode would change their results without a compile error.
int rawCode(SecurityServiceResultCode code) { return static_cast<int>(code); }

}  // namespace

// Gives the internal name of a code from 2 to 253 by direct indexing. A code outside that range, 0
// and 1 included, gives "Unknown" and a warning in the log. The result is for people to read; the
// convert functions below use it only in log lines.
std::string SecurityServiceResultCodeToString(SecurityServiceResultCode code)
{
    const int value = rawCode(code);
    // Both bounds are needed before the subtraction: code 2 reads index 0 and code 253 reads index
    // 251, the last one, while 1 would read index -1.
    if (value >= kFirstNamed && value <= kLastNamed)
        return kInternalNames[value - kFirstNamed];
    KOVRA_LOG_WARN("Unknown SecurityServiceResultCode: {}", value);
    return "Unknown";
}

// Returns nullptr for a code not in the table, so test the result before using it as a string;
// convertRcToString does so and supplies a replacement text.
const char* secResultCodeName(int code) { return findName(std::begin(kSecCodes), std::end(kSecCodes), code); }

// The counterpart for certificate management codes, with the same nullptr result for an unlisted
// number.
const char* lcmResultCodeName(int code) { return findName(std::begin(kLcmCodes), std::end(kLcmCodes), code); }

// Sets the name in either case and returns whether the code was found, not the code's own outcome.
// Code 3012 gives 0 with KOV2X_SEC_RC_REVOKED, and even 9999 gives 0 because it is listed; 1500
// gives 9999 with the unknown text.
int convertRcToString(int code, std::string_view& name)
{
    if (const char* known = secResultCodeName(code)) {
        // The view refers to the literal in the table and owns nothing, so it outlives this call
        // and needs no copy.
        name = known;
        return 0;
    }
    name = kUnknownSecResultCode;
    return 9999;
}

// Works like convertRcToString on the other table, with its own unknown text. Code 3012 is known
// there but not here, where it returns 9999.
int convertLcmRcToString(int code, std::string_view& name)
{
    if (const char* known = lcmResultCodeName(code)) {
        name = known;
        return 0;
    }
    name = kUnknownLcmResultCode;
    return 9999;
}

// Reduces an internal code to success or general failure. The specific reason survives only in the
// log, so a caller that needs it must look at the internal code before converting.
int convertResultCodeV2X(SecurityServiceResultCode code)
{
    if (code == SecurityServiceResultCode::Success) {
        KOVRA_LOG_TRACE("Result: {}", SecurityServiceResultCodeToString(code));
        return 0;
    }
    // Failures are logged one level above successes, which keeps the reason visible at debug level
    // without a line for each success.
    KOVRA_LOG_DEBUG("Result: {}", SecurityServiceResultCodeToString(code));
    return 9999;
}

// Unlike convertResultCodeV2X, keeps some detail for transport errors, internal codes 153 to 253.
// They are sorted into unknown (1000), connection (1001), TLS (1003) and SCMS (1004). Time-outs
// fall under 1001, so 1002 is not returned from here.
int convertResultCodeLCM(SecurityServiceResultCode code)
{
    if (code == SecurityServiceResultCode::Success) {
        KOVRA_LOG_TRACE("Result: {}", SecurityServiceResultCodeToString(code));
        return 0;
    }
    KOVRA_LOG_DEBUG("Result: {}", SecurityServiceResultCodeToString(code));
    const int value = rawCode(code);
    // Must run before the switch, whose default would otherwise report any unrelated failure as a
    // connection error. HTTP status codes, 90 to 152, stop here too: 117, NetworkStatusNotFound,
    // becomes 9999, whereas 160, NetworkErrorCouldntConnect, goes on and becomes 1001.
    if (value < 153 || value > 253)
        return 9999;
    // The labels are positions in kInternalNames, not the transport library's own error numbers:
    // 188 is NetworkErrorSslConnectError and gives 1003. A new TLS error has to be added to that
    // list by hand, or it falls to the default and is reported as 1001.
    switch (value) {
    case 153:
        return 1000;
    case 188: case 206: case 207: case 211: case 212: case 217: case 219:
    case 230: case 233: case 235: case 236: case 243: case 244: case 251:
        return 1003;  // TLS
    case 253:
        return 1004;
    default:
        return 1001;  // every other transport error, time-outs included
    }
}

// Translates the exception now being handled, so that different catch blocks can share one
// mapping. Call it only from within a catch handler: with no exception in flight, the rethrow ends
// the process through std::terminate. It does not return 0.
int convertParseToResultCode()
{
    try {
        // Rethrows the current exception so that the handlers below can sort it by type; it does
        // not leave this function, because the last handler takes whatever the first does not.
        throw;
    } catch (const SecurityServiceException& e) {
        // Four internal codes have a parse code of their own, for example 87, an invalid protocol
        // version, which gives 6002. Any other service exception becomes 5002, while an exception
        // of a foreign type becomes 5000.
        switch (rawCode(e.code())) {
        case 32:
            return 5000;
        case 33:
            return 5001;
        case 37:
            return 6003;
        case 87:
            return 6002;
        default:
            return 5002;
        }
    } catch (...) {
        return 5000;
    }
}

// The form for a parser that reports by return value. It draws on the same codes as the exception
// form, plus 0 for success, so publicParseCode can take the result of either.
int convertParseToResultCode(Preprocessing::ResultCode code)
{
    // Indexed by the numeric value of the parser's code, so the order matters: 4 gives 6002 and 5
    // gives 6003.
    constexpr int kTable[] = {0, 5000, 5001, 5002, 6002, 6003};
    // The unsigned cast lets one comparison cover both ends, since a negative value would wrap to
    // a very large one and take the 5000 fallback. The other table lookups below use the same
    // device.
    const auto value = static_cast<std::uint32_t>(code);
    return value < std::size(kTable) ? kTable[value] : 5000;
}

// Second step for parse outcomes: passes on the codes listed and replaces 6003 by 7001, the number
// without the SPDU_PARSING prefix in its name. Apply it once only, because 7001 is not an accepted
// input and a second pass would turn it into 9999.
int publicParseCode(int code)
{
    switch (code) {
    case 0: case 5000: case 5001: case 5002: case 6002:
        return code;
    case 6003:
        return 7001;
    default:
        return 9999;
    }
}

// Maps the signer's codes 1 to 24 onto the block 3000 to 3023 by a fixed offset: 5 gives 2999 + 5
// = 3004, no certificate provided. Anything beyond 24 becomes 3000, incorrect input.
int convertSignToResultCode(SignData::ResultCode code)
{
    const auto value = static_cast<std::uint32_t>(code);
    // Success needs its own branch, as the offset would turn 0 into 2999, which is not a listed
    // code.
    if (value == 0)
        return 0;
    return value <= 24 ? static_cast<int>(2999 + value) : 3000;
}

// The form for a signing failure that arrives as an exception. Its input is the internal
// numbering, which starts elsewhere, so the offset differs: internal 6 is a missing input and
// gives 3001, while 6 from the signer gives 3005 in the other overload.
int convertSignToResultCode(const SecurityServiceException& e)
{
    const int value = rawCode(e.code());
    if (value == 0)
        return 0;
    // Two ranges line up with the 3000 block: 6 to 13 give 3001 to 3008, and 17 to 28 give 3012 to
    // 3023. For example 17, Revoked, becomes 2995 + 17 = 3012. Codes 14 to 16 are left out on
    // purpose of the offset and share the general answer below.
    if ((value >= 6 && value <= 13) || (value >= 17 && value <= 28))
        return 2995 + value;
    return 3000;  // 1-5, 14-16, negative and larger codes
}

// Turns a crypto library failure into a hardware code plus its text. The codes 9100 to 9107
// produced here are the range publicSignCode lets through as a hardware cause.
HwSdkResult convertCryptoExceptionToHwSdkResult(const CryptoException& e)
{
    HwSdkResult result;
    // Set before the switch so that the text is kept for unmapped codes as well, where 9999 alone
    // would tell little.
    result.message = e.what();
    // The input has a gap that the output closes: 1000 and 1001 give 9100 and 9101, then 2000 to
    // 2005 continue with 9102 to 9107. A single offset would therefore not do.
    switch (static_cast<int>(e.code())) {
    case 1000: result.code = 9100; break;
    case 1001: result.code = 9101; break;
    case 2000: result.code = 9102; break;
    case 2001: result.code = 9103; break;
    case 2002: result.code = 9104; break;
    case 2003: result.code = 9105; break;
    case 2004: result.code = 9106; break;
    case 2005: result.code = 9107; break;
    default: result.code = 9999; break;
    }
    return result;
}

// Second step for signing, combining the sign code with an optional hardware code. The sign code
// decides: when it is 0 or between 3000 and 3023, the hardware code is ignored.
int publicSignCode(int signCode, int hwCode)
{
    if (signCode == 0)
        return 0;
    if (signCode >= 3000 && signCode <= 3023)
        return signCode;
    // Here 9100 acts as a marker that the cause is in hwCode. With hwCode 9105 the answer is 9105;
    // with 0, or with the 9999 of an unmapped crypto error, it falls through to 9999.
    if (signCode == 9100 && hwCode >= 9100 && hwCode <= 9107)
        return hwCode;
    // A hardware failure without a hardware code is still a failure: nothing was signed.
    return 9999;
}

// First step for verification, used for both the direct answer and the one delivered to a
// subscriber. The two numberings drift apart early: confirm code 3 becomes VerifyResult 4, and 43
// becomes 39. Codes past the table become kVerifyResultFailure.
VerifyResult convertVerifyResult(sec_params::SignedDataVerification::Confirm::ResultCode code)
{
    const auto value = static_cast<std::uint32_t>(code);
    return value < std::size(kConfirmToVerifyResult) ? kConfirmToVerifyResult[value] : kVerifyResultFailure;
}

// Second step for verification. Indexes 1 to 37 come out as 5999 plus the index, so the 2 that
// verify returns for a message without decoded data becomes 6001, and its 25 for a rejected PSID
// becomes 6024. Pass a VerifyResult, not a public code, which would be out of range and give 9999.
int publicVerifyCode(VerifyResult result)
{
    return result < kVerifyResultCount ? kVerifyResultToPublic[result] : 9999;
}

// Decryption goes to its final code in one step. Unlisted values share the general failure 9999
// with confirm code 1.
int convertDecryptResultCode(sec_params::EncryptedDataDecryption::Confirm::ResultCode code)
{
    // The entries are not in ascending order: 2 gives 7001, an unsupported critical field, and 3
    // gives 7000, no decryption key. Sorting the list would swap these two answers.
    constexpr int kTable[] = {0, 9999, 7001, 7000, 7002, 7003, 7004};
    const auto value = static_cast<std::uint32_t>(code);
    return value < std::size(kTable) ? kTable[value] : 9999;
}

// Encryption also takes one step, but its fallback is 4000, incorrect inputs, and not 9999 as in
// decryption.
int convertEncryptResultCode(sec_params::EncryptedData::Confirm::ResultCode code)
{
    // Position decides here too: 2 gives 4002, failure on all certificates, and 3 gives 4001,
    // failure on some of them.
    constexpr int kTable[] = {0, 4000, 4002, 4001};
    const auto value = static_cast<std::uint32_t>(code);
    return value < std::size(kTable) ? kTable[value] : 4000;
}

}  // namespace kovra
