// Certificate result names and the status-to-result mapping, by table.
#include <gtest/gtest.h>

#include <climits>
#include <utility>
#include <vector>

#include "ssme/certificate_result_code.h"

namespace {

using kovra::GetCertificateInfo::toVerifyResultCode;
using Status = kovra::GetCertificateInfo::ResultCode;
using Result = kovra::VerifyCertificate::ResultCode;

// Pins the numeric contract between the two result enums and the text names of one of them. One
// test checks names against consecutive values, one runs raw status numbers through
// toVerifyResultCode, and one fixes the numbers behind selected status names. The tests share no
// state and can run in any order; they work on casts from plain integers, so values without an
// enumerator are covered too.
TEST(CertificateResultCode, NamesInValueOrder)
{
    // The position in the list is the enum value, so inserting or reordering a name shifts the
    // expectation for those after it.
    const std::vector<const char*> names = {"Verified",
                                            "NoTrustAnchor",
                                            "ChainTooLongForImplementation",
                                            "NotCryptographicallyValid",
                                            "InconsistentPermissionsInChain",
                                            "Revoked",
                                            "Dubious",
                                            "UnsupportedCriticalInformationFields",
                                            "InvalidEncoding"};
    for (std::size_t v = 0; v < names.size(); ++v)
        EXPECT_EQ(kovra::VerifyCertificate::convertResultCodeToString(static_cast<Result>(v)), names[v]) << v;
    // Value 9 is the first one past the nine names, which catches an off-by-one bound; UINT_MAX
    // covers the far end.
    EXPECT_EQ(kovra::VerifyCertificate::convertResultCodeToString(static_cast<Result>(9)), "UNKNOWN");
    EXPECT_EQ(kovra::VerifyCertificate::convertResultCodeToString(static_cast<Result>(UINT_MAX)), "UNKNOWN");
}

TEST(CertificateResultCode, StatusMapsToVerificationResult)
{
    // No single offset links the enums: status 13 maps to result 3, but 15 maps to 4, because 14
    // has no counterpart of its own. Numbers outside the mapped ones, negatives included, must
    // fall back to UnsupportedCriticalInformationFields and never to Verified.
    const std::vector<std::pair<int, Result>> table = {
        {INT_MIN, Result::UnsupportedCriticalInformationFields},
        {-1, Result::UnsupportedCriticalInformationFields},
        {0, Result::UnsupportedCriticalInformationFields},   // InvalidInput
        {1, Result::UnsupportedCriticalInformationFields},   // CertificateNotFound
        {9, Result::UnsupportedCriticalInformationFields},
        {10, Result::Verified},
        {11, Result::NoTrustAnchor},
        {12, Result::ChainTooLongForImplementation},
        {13, Result::NotCryptographicallyValid},
        {14, Result::UnsupportedCriticalInformationFields},  // NotYetVerified
        {15, Result::InconsistentPermissionsInChain},
        {16, Result::Revoked},
        {17, Result::Dubious},
        {18, Result::UnsupportedCriticalInformationFields},
        {19, Result::InvalidEncoding},
        {20, Result::UnsupportedCriticalInformationFields},
        {INT_MAX, Result::UnsupportedCriticalInformationFields},
    };
    for (const auto& [status, result] : table)
        EXPECT_EQ(toVerifyResultCode(static_cast<Status>(status)), result) << status;
}

TEST(CertificateResultCode, StatusValues)
{
    // The mapping table above uses bare integers, so these checks tie its rows 0, 1, 10, 14 and 19
    // to the enumerators they stand for.
    EXPECT_EQ(static_cast<int>(Status::InvalidInput), 0);
    EXPECT_EQ(static_cast<int>(Status::CertificateNotFound), 1);
    EXPECT_EQ(static_cast<int>(Status::Verified), 10);
    EXPECT_EQ(static_cast<int>(Status::NotYetVerified), 14);
    EXPECT_EQ(static_cast<int>(Status::InvalidEncoding), 19);
}

}  // namespace
