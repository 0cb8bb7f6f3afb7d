#pragma once
// The public result codes of the security library (KOV2X_SEC_RC_*, KOV2X_LCM_RC_*), the names of
// the internal codes, and every conversion from an internal outcome into a public code. Each
// conversion is a pure function with a default for values outside its table.

#include <cstdint>
#include <string>
#include <string_view>

#include "cryptofunction/crypto_exception.h"
#include "kovrav2x/secure_message.h"
#include "quern/exception.h"
#include "quern/security_service_result_code.h"
#include "sds/standard_decrypter.h"
#include "sds/standard_encrypter.h"
#include "sds/standard_preprocessor.h"
#include "sds/standard_signer.h"
#include "sds/standard_verifier.h"

namespace kovra {

inline constexpr std::string_view kUnknownSecResultCode = "Unknown SecResultCode";
inline constexpr std::string_view kUnknownLcmResultCode = "Unknown LcmResultCode";

// A call that needs a key only the key database holds while it is closed after a failed write.
inline constexpr int kKeyDatabaseClosed = 3000;

// The facade's verification outcome: 0 success, 1-37 the failures 6000-6036, 38 the hardware
// verifier's error, 39 its time-out; kVerifyResultFailure for outcomes without a public code.
using VerifyResult = std::uint32_t;
inline constexpr VerifyResult kVerifyResultCount = 40;
inline constexpr VerifyResult kVerifyResultFailure = 9999;

// The name of an internal code; "Unknown" (and a warning) for 0, 1 and values without a name.
std::string SecurityServiceResultCodeToString(SecurityServiceResultCode code);

// The name of one of the 98 security codes or the 14 lifecycle codes; null for any other value.
const char* secResultCodeName(int code);
const char* lcmResultCodeName(int code);
// What KOV2X_SEC_ConvertRcToString / KOV2X_LCM_ConvertRcToString answer: 0 and the code's name, or
// 9999 and the unknown-code text. The names are static.
int convertRcToString(int code, std::string_view& name);
int convertLcmRcToString(int code, std::string_view& name);

// Internal code of a SecurityServiceException to the public code of a security function (0 or
// 9999) and of a lifecycle function (0, 1000, 1001, 1003, 1004 or 9999).
int convertResultCodeV2X(SecurityServiceResultCode code);
int convertResultCodeLCM(SecurityServiceResultCode code);

// Parse: the exception being handled (call only inside a catch block), the preprocessing result,
// and the code KOV2X_SEC_Parse returns for either.
int convertParseToResultCode();
int convertParseToResultCode(Preprocessing::ResultCode code);
int publicParseCode(int code);

// Sign: the signer's result, a SecurityServiceException, a CryptoException, and the code the C sign
// functions return for (sign code, hardware code).
int convertSignToResultCode(SignData::ResultCode code);
int convertSignToResultCode(const SecurityServiceException& e);
HwSdkResult convertCryptoExceptionToHwSdkResult(const CryptoException& e);
int publicSignCode(int signCode, int hwCode);

// Verify: the verifier's outcome to VerifyResult, and VerifyResult through the C table.
VerifyResult convertVerifyResult(sec_params::SignedDataVerification::Confirm::ResultCode code);
int publicVerifyCode(VerifyResult result);

int convertDecryptResultCode(sec_params::EncryptedDataDecryption::Confirm::ResultCode code);
int convertEncryptResultCode(sec_params::EncryptedData::Confirm::ResultCode code);

}  // namespace kovra
