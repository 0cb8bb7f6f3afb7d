// The conversions into public result codes, row by row as the codes are published, and the names.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kovrav2x/result_codes.h"
#include "test_support.h"

namespace {

using kovra::SecurityServiceException;
using kovra::SecurityServiceResultCode;

// Lets the tables below hold plain numbers, including ones that have no name, such as 254, or that
// are negative, such as -3, so the fallback branches of the conversions are exercised too.
SecurityServiceResultCode internal(int v) { return static_cast<SecurityServiceResultCode>(v); }

// Checks the name table in two ways: a scan counts how many codes have a name, and sampled rows
// compare the exact text. The count catches an entry added or dropped anywhere in the range, even
// when no row mentions it.
TEST(ResultCodeNames, PublicSecurityCodes)
{
    int named = 0;
    // The lookup returns nullptr for a code without a name, which is what the sum relies on. The
    // scan starts at -1 and ends at 10000, so it also passes values just outside 0 to 9999.
    for (int code = -1; code <= 10000; ++code)
        named += kovra::secResultCodeName(code) != nullptr ? 1 : 0;
    // This total has to change together with the table whenever a public code gains or loses its
    // name.
    EXPECT_EQ(named, 98);

    // The unnamed rows sit right behind named ones, 6037 after 6036 and 9108 after 9107, so a
    // range check that is one too wide shows up here.
    const std::vector<std::pair<int, std::string_view>> rows = {
        {0, "KOV2X_SEC_RC_SUCCESS"},
        {1001, "KOV2X_SEC_RC_VERIFICATION_TIMEDOUT"},
        {3023, "KOV2X_SEC_RC_INCORRECT_REQUESTED_CERTIFICATE_CHAIN_LENGTH_FOR_IMPLEMENTATION"},
        {6006, "KOV2X_SEC_RC_SPDU_PARSING_GENERATION_LOCATION_NOT_AVAILABLE"},
        {6036, "KOV2X_SEC_RC_SPDU_RELEVANCE_CERTIFICATE_EXPIRED"},
        {7001, "KOV2X_SEC_RC_UNSUPPORTED_CRITICAL_INFORMATION_FIELD"},
        {9107, "KOV2X_SEC_RC_HW_SDK_NOT_SUPPORTED"},
        {9999, "KOV2X_SEC_RC_FAILURE"},
        {9108, "Unknown SecResultCode"},
        {6037, "Unknown SecResultCode"},
        {-1, "Unknown SecResultCode"},
    };
    for (const auto& [code, text] : rows) {
        std::string_view name;
        const int rc = kovra::convertRcToString(code, name);
        EXPECT_EQ(name, text) << code;
        // The return value tells whether a name was found, not which code was passed: 9999 as
        // input is a named code and so returns 0, while 6037 returns 9999. rfind with position 0
        // is a "starts with" test on the expected text.
        EXPECT_EQ(rc, text.rfind("Unknown", 0) == 0 ? 9999 : 0) << code;
    }
    // The lengths show that the view ends before the terminating zero: "KOV2X_SEC_RC_SUCCESS" has
    // 20 characters and "Unknown SecResultCode" has 21. Counting the terminator would give 21 and
    // 22.
    std::string_view name;
    kovra::convertRcToString(0, name);
    EXPECT_EQ(name.size(), 20u);
    kovra::convertRcToString(9108, name);
    EXPECT_EQ(name.size(), 21u);
}

TEST(ResultCodeNames, PublicLifecycleCodes)
{
    // The lifecycle table is separate from the security one, with its own fallback text. The same
    // number can mean different things in the two, so a code must be named by the function of its
    // own family.
    const std::vector<std::pair<int, std::string_view>> rows = {
        {0, "KOV2X_LCM_RC_SUCCESS"},
        {1002, "KOV2X_LCM_RC_NETWORK_ERROR_CONNECTION_TIMEOUT"},
        {2001, "KOV2X_LCM_RC_TRMS_VERIFICATION_ERROR"},
        {4000, "KOV2X_LCM_RC_FAILED_TO_LOAD_CERTIFICATE"},
        {9999, "KOV2X_LCM_RC_FAILURE"},
        {100, "Unknown LcmResultCode"},   // USER_CONFIRMATION_REQUIRED has no public name
        {4001, "Unknown LcmResultCode"},  // nor CERTIFICATE_CHAIN_REVOKED
        {3004, "Unknown LcmResultCode"},
    };
    int named = 0;
    for (int code = 0; code <= 10000; ++code)
        named += kovra::lcmResultCodeName(code) != nullptr ? 1 : 0;
    // As with the security codes, the count guards entries that have no row here.
    EXPECT_EQ(named, 14);
    for (const auto& [code, text] : rows) {
        std::string_view name;
        const int rc = kovra::convertLcmRcToString(code, name);
        EXPECT_EQ(name, text) << code;
        // Same contract as the security variant: 0 when the name was found, 9999 when the fallback
        // text was given.
        EXPECT_EQ(rc, text.rfind("Unknown", 0) == 0 ? 9999 : 0) << code;
    }
}

TEST(ResultCodeNames, InternalCodes)
{
    // Capturing has to begin before the first lookup, because the warning checked after the loop
    // is written while the unnamed codes are being converted.
    quern_test::CapturedLog log;
    // The rows take both ends of the network ranges: 90 and 152 for the status names, 153 and 253
    // for the errors. 0 has no name here although the conversions treat it as success.
    const std::vector<std::pair<int, std::string>> rows = {
        {2, "InvalidKeyPair"},
        {9, "NoCertificateProvided"},
        {69, "SPDU_Relevance_CertificateExpired"},
        {88, "SPDU_Crypto_UnsupportedHashAlgorthm"},
        {90, "NetworkStatusContinue"},
        {110, "NetworkStatusunused"},
        {152, "NetworkStatusNetworkAuthenticationRequired"},
        {153, "NetworkErrorUnknown"},
        {253, "NetworkErrorSCMS"},
        {0, "Unknown"},
        {1, "Unknown"},
        {254, "Unknown"},
        {9999, "Unknown"},
    };
    for (const auto& [code, text] : rows)
        EXPECT_EQ(kovra::SecurityServiceResultCodeToString(internal(code)), text) << code;
    EXPECT_NE(log.text().find("warning Unknown SecurityServiceResultCode: 254"), std::string::npos) << log.text();

    // The transport errors follow libcurl's numbering: value = 153 + the CURLcode.
    const std::vector<std::pair<CURLcode, std::string>> curl = {
        {CURLE_UNSUPPORTED_PROTOCOL, "NetworkErrorUnsupportedProtocol"},
        {CURLE_COULDNT_CONNECT, "NetworkErrorCouldntConnect"},
        {CURLE_OPERATION_TIMEDOUT, "NetworkErrorOperationTimedout"},
        {CURLE_SSL_CONNECT_ERROR, "NetworkErrorSslConnectError"},
        {CURLE_PEER_FAILED_VERIFICATION, "NetworkErrorPeerFailedVerification"},
        {CURLE_SSL_CACERT_BADFILE, "NetworkErrorSslCacertBadfile"},
        {CURLE_PROXY, "NetworkErrorProxy"},
        {CURLE_SSL_CLIENTCERT, "NetworkErrorSslClientcert"},
        {CURLE_UNRECOVERABLE_POLL, "NetworkErrorUnrecoverablePoll"},
    };
    // CURLE_OPERATION_TIMEDOUT is 28, so it is looked up as 181; CURLE_UNRECOVERABLE_POLL is 99
    // and gives 252. The formula cannot go further: 100 would land on 253, which is already
    // NetworkErrorSCMS.
    for (const auto& [code, text] : curl)
        EXPECT_EQ(kovra::SecurityServiceResultCodeToString(internal(153 + code)), text) << code;
}

// 1 and 2: internal codes of an exception to the codes of the security and lifecycle functions.
TEST(Conversions, ExceptionCodes)
{
    // Only success survives this conversion in the cases tested; a certificate problem (9) and a
    // network error (253) both collapse into the general 9999.
    EXPECT_EQ(kovra::convertResultCodeV2X(internal(0)), 0);
    EXPECT_EQ(kovra::convertResultCodeV2X(internal(9)), 9999);
    EXPECT_EQ(kovra::convertResultCodeV2X(internal(253)), 9999);

    // Failures of the TLS setup become 1003, but a peer that fails verification (60, so 213)
    // counts as a connection error, 1001. The value 251, CURLE_SSL_CLIENTCERT, is 1003 although
    // its neighbours 250 and 252 are 1001, so this cannot be written as one range. 152 and 254 lie
    // just outside the network errors and give 9999.
    const std::vector<std::pair<int, int>> lcm = {
        {0, 0}, {153, 1000},
        {153 + CURLE_OPERATION_TIMEDOUT, 1001},  // no conversion gives 1002
        {153 + CURLE_PEER_FAILED_VERIFICATION, 1001},
        {153 + CURLE_COULDNT_RESOLVE_HOST, 1001},
        {153 + CURLE_SSL_CONNECT_ERROR, 1003}, {153 + CURLE_SSL_ENGINE_NOTFOUND, 1003},
        {153 + CURLE_SSL_ENGINE_SETFAILED, 1003}, {153 + CURLE_SSL_CERTPROBLEM, 1003},
        {153 + CURLE_SSL_CIPHER, 1003}, {153 + CURLE_USE_SSL_FAILED, 1003},
        {153 + CURLE_SSL_ENGINE_INITFAILED, 1003}, {153 + CURLE_SSL_CACERT_BADFILE, 1003},
        {153 + CURLE_SSL_SHUTDOWN_FAILED, 1003}, {153 + CURLE_SSL_CRL_BADFILE, 1003},
        {153 + CURLE_SSL_ISSUER_ERROR, 1003}, {153 + CURLE_SSL_PINNEDPUBKEYNOTMATCH, 1003},
        {153 + CURLE_SSL_INVALIDCERTSTATUS, 1003}, {153 + CURLE_SSL_CLIENTCERT, 1003},
        {250, 1001}, {252, 1001}, {253, 1004},
        {152, 9999}, {254, 9999}, {9, 9999}, {9999, 9999},
    };
    for (const auto& [in, out] : lcm)
        EXPECT_EQ(kovra::convertResultCodeLCM(internal(in)), out) << in;
}

// Runs the conversion the way a catch block would. The pointer must not be null, since rethrowing
// a null exception_ptr is undefined.
int parseCodeOf(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (...) {
        // The conversion takes no argument and can learn about the failure only from the exception
        // being handled, so the call has to stay inside the handler. Catching everything lets
        // types not derived from std::exception reach it as well.
        return kovra::convertParseToResultCode();
    }
}

// 3, 4 and 5: parse.
TEST(Conversions, Parse)
{
    // Four internal codes have their own result; the last three rows, 0 among them, show that a
    // service exception with another code becomes 5002.
    const std::vector<std::pair<int, int>> byException = {{32, 5000}, {33, 5001}, {37, 6003}, {87, 6002},
                                                          {9, 5002},  {0, 5002},  {36, 5002}};
    for (const auto& [code, out] : byException)
        EXPECT_EQ(parseCodeOf(std::make_exception_ptr(SecurityServiceException("f", 1, "x", internal(code)))), out)
            << code;
    // An exception of a foreign type gives 5000, not the 5002 of an unmapped service exception.
    // The thrown int below shows that this does not depend on std::exception.
    EXPECT_EQ(parseCodeOf(std::make_exception_ptr(std::runtime_error("x"))), 5000);
    EXPECT_EQ(parseCodeOf(std::make_exception_ptr(7)), 5000);

    // The position in the array is the numeric enum value, so the order matters. Values 6 and 7
    // show the fallback, 5000.
    const int preprocessing[] = {0, 5000, 5001, 5002, 6002, 6003, 5000, 5000};
    for (std::uint32_t v = 0; v < std::size(preprocessing); ++v)
        EXPECT_EQ(kovra::convertParseToResultCode(static_cast<kovra::Preprocessing::ResultCode>(v)), preprocessing[v])
            << v;

    // This second step turns 6003 into 7001, so an exception with internal code 37 becomes 6003
    // and then 7001 for the caller. It must be applied once only: 7001 fed in again comes out as
    // 9999.
    const std::vector<std::pair<int, int>> pub = {{0, 0},       {5000, 5000}, {5001, 5001}, {5002, 5002},
                                                  {6002, 6002}, {6003, 7001}, {6001, 9999}, {6004, 9999},
                                                  {7001, 9999}, {9999, 9999}};
    for (const auto& [in, out] : pub)
        EXPECT_EQ(kovra::publicParseCode(in), out) << in;
}

// 6 to 9: sign.
TEST(Conversions, Sign)
{
    // The mapped rows follow 2999 + value, so 5 gives 3004 and 24 gives 3023. From 25 on, the rows
    // fall back to 3000, the same code as value 1.
    const std::vector<std::pair<std::uint32_t, int>> results = {{0, 0}, {1, 3000}, {5, 3004}, {24, 3023}, {25, 3000}, {999, 3000}};
    for (const auto& [in, out] : results)
        EXPECT_EQ(kovra::convertSignToResultCode(static_cast<kovra::SignData::ResultCode>(in)), out) << in;

    // Exception codes use another offset than the result enum above: 2995 + code, so 9 gives 3004
    // and 28 gives 3023. 14 to 16 are a gap inside that range and give 3000, as do values beyond
    // either end, except 0, which stays 0.
    const std::vector<std::pair<int, int>> byException = {{0, 0},     {1, 3000},   {5, 3000},   {6, 3001},
                                                          {9, 3004},  {13, 3008},  {14, 3000},  {15, 3000},
                                                          {16, 3000}, {17, 3012},  {28, 3023},  {29, 3000},
                                                          {250, 3000}, {-3, 3000}};
    for (const auto& [code, out] : byException)
        EXPECT_EQ(kovra::convertSignToResultCode(SecurityServiceException("f", 1, "x", internal(code))), out) << code;

    // Two separate blocks are joined into one run: 1000 and 1001 become 9100 and 9101, and 2000 to
    // 2005 continue with 9102 to 9107. 2006 is the first value past the end.
    const std::vector<std::pair<int, int>> crypto = {{1000, 9100}, {1001, 9101}, {2000, 9102}, {2001, 9103},
                                                     {2002, 9104}, {2003, 9105}, {2004, 9106}, {2005, 9107},
                                                     {9999, 9999}, {1, 9999},    {2006, 9999}};
    for (const auto& [code, out] : crypto) {
        const kovra::CryptoException e("f", 1, false, static_cast<kovra::CryptoEValue>(code), "hsm said no");
        const kovra::HwSdkResult hw = kovra::convertCryptoExceptionToHwSdkResult(e);
        EXPECT_EQ(hw.code, out) << code;
        // The message is the full what() text of the exception, not just the string passed to its
        // constructor.
        EXPECT_EQ(hw.message, e.what());
    }

    // The hardware code counts only when the sign code is 9100. With 0 or a code such as 3023 it
    // is ignored, so 0 with 9105 is still success. With 9100 it replaces the result if it lies in
    // 9100 to 9107; 9108 is already outside and gives 9999.
    const std::vector<std::tuple<int, int, int>> pub = {
        {0, 0, 0},       {0, 9105, 0},       {3000, 0, 3000},    {3023, 9100, 3023}, {3024, 0, 9999},
        {9100, 9100, 9100}, {9100, 9107, 9107}, {9100, 9108, 9999}, {9100, 9999, 9999},
        {9100, 0, 9999},  // a hardware failure without its code signed nothing
        {4000, 0, 9999},  {9999, 0, 9999},
    };
    for (const auto& [sign, hw, out] : pub)
        EXPECT_EQ(kovra::publicSignCode(sign, hw), out) << sign << "/" << hw;
}

// 10: every verification outcome through the facade's result and the C table.
TEST(Conversions, Verify)
{
    // Outcomes without a public code (6, 22, 26, 31 to 33) give 9999, and each gap from 22 on
    // shifts the numbers behind it: 21 is 6021, 23 is 6022, 27 is 6025 and 34 is 6029. Adding a
    // fixed offset to the outcome would therefore report the wrong reason.
    const std::vector<std::pair<std::uint32_t, int>> rows = {
        {0, 0},  // SUCCESS
        {1, 6000},  // INCONSISTENT_INPUT_PARAMETERS
        {2, 6001},  // SPDU_PARSING_INVALID_INPUT
        {3, 6003},  // SPDU_PARSING_UNSUPPORTED_CRITICAL_INFORMATION_FIELD
        {4, 6004},  // SPDU_PARSING_CERTIFICATE_NOT_FOUND
        {5, 6005},  // SPDU_PARSING_GENERATION_TIME_NOT_AVAILABLE
        {6, 9999},  // SPDU_PARSING_LOCATION_NOT_AVAILABLE
        {7, 6007},  // SPDU_CERTIFICATE_CHAIN_NOT_ENOUGH_INFORMATION_TO_CONSTRUCT_CHAIN
        {8, 6008},  // SPDU_CERTIFICATE_CHAIN_ENDED_AT_UNTRUSTED_ROOT
        {9, 6009},  // SPDU_CERTIFICATE_CHAIN_WAS_TOO_LONG_FOR_IMPLEMENTATION
        {10, 6010},  // SPDU_CERTIFICATE_CERTIFICATE_REVOKED
        {11, 6011},  // SPDU_CERTIFICATE_OVERDUE_CRL
        {12, 6012},  // SPDU_CERTIFICATE_INCONSISTENT_EXPIRY_TIMES
        {13, 6013},  // SPDU_CERTIFICATE_INCONSISTENT_START_TIMES
        {14, 6014},  // SPDU_CERTIFICATE_INCONSISTENT_CHAIN_PERMISSIONS
        {15, 6015},  // SPDU_CERTIFICATE_INCONSISTENT_VALIDITY_REGION
        {16, 6016},  // SPDU_CRYPTO_UNSUPPORTED_HASH_ALGORITHM
        {17, 6017},  // SPDU_CRYPTO_VERIFICATION_FAILURE
        {18, 6018},  // SPDU_CONSISTENCY_FUTURE_CERTIFICATE_AT_GENERATION_TIME
        {19, 6019},  // SPDU_CONSISTENCY_EXPIRED_CERTIFICATE_AT_GENERATION_TIME
        {20, 6020},  // SPDU_CONSISTENCY_EXPIRY_DATE_TOO_EARLY
        {21, 6021},  // SPDU_CONSISTENCY_EXPIRY_DATE_TOO_LATE
        {22, 9999},  // SPDU_CONSISTENCY_FUTURE_DATA_END_TIME_AFTER_CERTIFICATE_EXPIRY
        {23, 6022},  // SPDU_CONSISTENCY_RELEVANCE_LOCATION_OUTSIDE_VALIDITY_REGION
        {24, 6023},  // SPDU_CONSISTENCY_NO_LOCATION
        {25, 6024},  // SPDU_CONSISTENCY_UNAUTHORIZED_PSID
        {26, 9999},  // SPDU_CONSISTENCY_UNAUTHORIZED_PSID_FOR_ASSERTED_DATA
        {27, 6025},  // SPDU_INTERNAL_CONSISTENCY_EXPIRY_TIME_BEFORE_GENERATION_TIME
        {28, 6026},  // SPDU_INTERNAL_CONSISTENCY_EXTDATAHASH_DOESNT_MATCH
        {29, 6027},  // SPDU_INTERNAL_CONSISTENCY_NO_EXTDATAHASH_PROVIDED
        {30, 6028},  // SPDU_INTERNAL_CONSISTENCY_NO_EXTDATAHASH_PRESENT
        {31, 9999},  // SPDU_INTERNAL_CONSISTENCY_NO_OMITTED_DATA_HASH_PROVIDED
        {32, 9999},  // SPDU_INTERNAL_CONSISTENCY_INCORRECT_OMITTED_DATA_HASH_LENGTH
        {33, 9999},  // SPDU_INTERNAL_CONSISTENCY_NO_OMITTED_DATA_INDICATOR
        {34, 6029},  // SPDU_LOCAL_CONSISTENCY_PSIDS_DONT_MATCH
        {35, 6030},  // SPDU_LOCAL_CONSISTENCY_CHAIN_WAS_TOO_LONG_FOR_SDEE
        {36, 6031},  // SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_PAST
        {37, 6032},  // SPDU_RELEVANCE_GENERATION_TIME_TOO_FAR_IN_FUTURE
        {38, 6033},  // SPDU_RELEVANCE_EXPIRY_TIME_IN_PAST
        {39, 6034},  // SPDU_RELEVANCE_LOCATION_TOO_DISTANT
        {40, 6035},  // SPDU_RELEVANCE_REPLAYED_SPDU
        {41, 6036},  // SPDU_RELEVANCE_CERTIFICATE_EXPIRED
        {42, 9108},  // HW_VERIFICATION_ACCELERATOR_ERROR
        {43, 1001},  // HW_VERIFICATION_ACCELERATOR_TIMED_OUT
        {44, 9999},
        {1000, 9999},
    };
    for (const auto& [confirm, out] : rows) {
        using Code = kovra::sec_params::SignedDataVerification::Confirm::ResultCode;
        // Both steps are checked as one, because the value between them is an index into the C
        // table and neither the outcome nor the public code.
        EXPECT_EQ(kovra::publicVerifyCode(kovra::convertVerifyResult(static_cast<Code>(confirm))), out) << confirm;
    }
    // The C table on its own: 3 and 7 are never produced by the conversion but have their places.
    EXPECT_EQ(kovra::publicVerifyCode(3), 6002);
    // Both this row and the one before fit 5999 + index: 3 gives 6002 and 37 gives 6036. The two
    // hardware outcomes follow at 38 and 39, and 40 is past the end.
    EXPECT_EQ(kovra::publicVerifyCode(37), 6036);
    EXPECT_EQ(kovra::publicVerifyCode(38), 9108);
    EXPECT_EQ(kovra::publicVerifyCode(39), 1001);
    EXPECT_EQ(kovra::publicVerifyCode(40), 9999);
    // If this constant were given a value that the table uses, a general failure would be reported
    // as that specific outcome.
    EXPECT_EQ(kovra::publicVerifyCode(kovra::kVerifyResultFailure), 9999);
}

// 11 and 12: decryption and encryption.
TEST(Conversions, DecryptAndEncrypt)
{
    // Indexed by enum value. Values 2 and 3 are crossed, giving 7001 and 7000, so the public code
    // cannot be computed from the position. 7 and 8 run past the mapped values and give 9999.
    const int decrypt[] = {0, 9999, 7001, 7000, 7002, 7003, 7004, 9999, 9999};
    for (std::uint32_t v = 0; v < std::size(decrypt); ++v)
        EXPECT_EQ(kovra::convertDecryptResultCode(
                      static_cast<kovra::sec_params::EncryptedDataDecryption::Confirm::ResultCode>(v)),
                  decrypt[v])
            << v;
    // Here too 2 and 3 are crossed, giving 4002 and 4001. Unlike decryption, the fallback is 4000
    // and not 9999, so values 4 and 5 cannot be told apart from value 1.
    const int encrypt[] = {0, 4000, 4002, 4001, 4000, 4000};
    for (std::uint32_t v = 0; v < std::size(encrypt); ++v)
        EXPECT_EQ(kovra::convertEncryptResultCode(static_cast<kovra::sec_params::EncryptedData::Confirm::ResultCode>(v)),
                  encrypt[v])
            << v;
}

}  // namespace
