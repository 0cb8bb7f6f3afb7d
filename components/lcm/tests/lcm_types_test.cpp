/*
 * Pins the numeric values, sizes, names and conversions of the lifecycle and interface types, so
 * that a reordered enumerator or a changed field width fails here. Most checks go from raw numbers
 * to the enumerations, including numbers that no enumerator has, to fix the fallback as well. The
 * tests share no state and need no services or database.
 */
#include "cmi/cmi_types.h"
#include "lcm/lcm_types.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace kovra::lcm;

TEST(LcmTypes, StateNames)
{
    const char* names[] = {"BEFORE_INITIALIZATION",  "INITIALISED_AND_UNENROLLED", "ENROLLED_AND_UNAUTHORISED",
                           "WAITING_FOR_AUTHORISATION", "AUTHORISED_FOR_SERVICE",  "END_OF_LIFE",
                           "REVOKED",                "BUNDLE_CERTIFICATE"};
    // The index is cast to the enumeration, so the position in names fixes each value: REVOKED has
    // to be 6 and BUNDLE_CERTIFICATE 7. Inserting a state in the middle shifts the rest and fails.
    for (unsigned v = 0; v < 8; ++v)
        EXPECT_EQ(convertLcmStateToString(static_cast<LcmState>(v)), names[v]) << v;
    // The first value past the end and the largest one a byte can hold both get the fallback text
    // instead of reading beyond a table.
    EXPECT_EQ(convertLcmStateToString(static_cast<LcmState>(8)), "Unknown lcm state type.");
    EXPECT_EQ(convertLcmStateToString(static_cast<LcmState>(255)), "Unknown lcm state type.");
}

TEST(LcmTypes, CertificateTypeNames)
{
    // NONE has no name of its own and reads the same as a value out of range, such as 5 below.
    EXPECT_EQ(convertEeCertTypeToString(EeCertType::NONE), "Unknown");
    EXPECT_EQ(convertEeCertTypeToString(EeCertType::PSEUDONYM), "Pseudonym");
    EXPECT_EQ(convertEeCertTypeToString(EeCertType::APPLICATION), "Application");
    EXPECT_EQ(convertEeCertTypeToString(EeCertType::IDENTIFICATION), "Identification");
    EXPECT_EQ(convertEeCertTypeToString(EeCertType::ENROLLMENT), "Enrollment");
    EXPECT_EQ(convertEeCertTypeToString(static_cast<EeCertType>(5)), "Unknown");

    // The values have a hole at 4, between ENROLLMENT and RA, so the conversion cannot index a
    // gapless list of names by value.
    const std::pair<unsigned, const char*> downloaded[] = {{0, "ELECTOR"}, {1, "RCA"},
                                                           {2, "ECA"},     {3, "ENROLLMENT"},
                                                           {4, "Unknown certificate type"},
                                                           {5, "RA"},      {6, "CA"},
                                                           {7, "EE"},      {8, "Unknown certificate type"},
                                                           {255, "Unknown certificate type"}};
    for (const auto& [v, name] : downloaded)
        EXPECT_EQ(convertDownloadedCertTypeToString(static_cast<DownloadedCertType>(v)), name) << v;
}

TEST(LcmTypes, NumbersOfTheInterface)
{
    EXPECT_EQ(static_cast<unsigned>(LcmResultCode::TRMS_VERIFICATION_ERROR), 2001u);
    EXPECT_EQ(static_cast<unsigned>(LcmResultCode::CERTIFICATE_CHAIN_REVOKED), 4001u);
    EXPECT_EQ(static_cast<unsigned>(LcmResultCode::FAILURE), 9999u);
    EXPECT_EQ(static_cast<unsigned>(NetworkOperationResponseCode::INCORRECT_REQUEST_HASH), 414u);
    EXPECT_EQ(static_cast<unsigned>(NetworkOperationResponseCode::PSEUDO_VIN_NOT_EXISTS), 415u);
    EXPECT_EQ(static_cast<unsigned>(NetworkOperationResponseCode::TOO_MANY_REQUESTS), 429u);
    // Fixes the underlying types. Two 16-bit codes are what lets the pair in the ResultPair test
    // fit into 32 bits without loss.
    EXPECT_EQ(sizeof(LcmResultCode), 2u);
    EXPECT_EQ(sizeof(NetworkOperationResponseCode), 2u);
    EXPECT_EQ(sizeof(LcmState), 1u);
    EXPECT_EQ(sizeof(EeCertType), 1u);
    EXPECT_EQ(sizeof(CmiInstallStatus), 1u);
    EXPECT_EQ(sizeof(CmiStage), 4u);

    // the network event's element is three 32-bit fields in this order
    const NetworkConnectionStatus s{NetworkOperation::CERTIFICATE_DOWNLOAD, kConnectionRetrying, 408};
    // The bytes are copied out with memcpy because reading the struct through an integer pointer
    // would break the aliasing rules. Three different values, 2, 1 and 408, make swapped fields
    // show.
    std::uint32_t raw[3];
    std::memcpy(raw, &s, sizeof raw);
    EXPECT_EQ(raw[0], 2u);
    EXPECT_EQ(raw[1], 1u);
    EXPECT_EQ(raw[2], 408u);

    // Stops the test on a wrong size, before the lines below index up to 3.
    ASSERT_EQ(kNetworkOperations.size(), 4u);
    EXPECT_EQ(kNetworkOperations[0], NetworkOperation::CONFIGURATION);
    EXPECT_EQ(kNetworkOperations[1], NetworkOperation::CERTIFICATE_REQUEST);
    EXPECT_EQ(kNetworkOperations[2], NetworkOperation::CERTIFICATE_DOWNLOAD);
    EXPECT_EQ(kNetworkOperations[3], NetworkOperation::CRL_DOWNLOAD);
}

TEST(CmiTypes, ResultPair)
{
    // Evaluated by the compiler, so packing has to stay constexpr. The result code SUCCESS is 0
    // and adds nothing, which leaves the response 200.
    static_assert(packingLcmResultPair(LcmResultCode::SUCCESS, NetworkOperationResponseCode::SUCCESS) == 200u);
    // The result code sits in the upper 16 bits and the response in the lower: 3002 is 0x0BBA, and
    // with a response of 0 the pair is 0x0BBA0000.
    EXPECT_EQ(packingLcmResultPair(LcmResultCode::INVALID_RESPONSE, NetworkOperationResponseCode::UNKNOWN),
              0x0BBA0000u);
    EXPECT_EQ(packingLcmResultPair(LcmResultCode::CERTIFICATE_CHAIN_REVOKED, NetworkOperationResponseCode::UNKNOWN),
              0x0FA10000u);
    EXPECT_EQ(packingLcmResultPair(LcmResultCode::SOME_IP_ERROR, NetworkOperationResponseCode::UNKNOWN), 0x07D00000u);

    const auto ok = unpackingLcmResultPair(200);
    EXPECT_EQ(ok.first, LcmResultCode::SUCCESS);
    EXPECT_EQ(ok.second, NetworkOperationResponseCode::SUCCESS);
    // A round trip with both halves nonzero, 4001 and 200, shows that neither spills into the
    // other.
    const auto revoked = unpackingLcmResultPair(
        packingLcmResultPair(LcmResultCode::CERTIFICATE_CHAIN_REVOKED, NetworkOperationResponseCode::SUCCESS));
    EXPECT_EQ(revoked.first, LcmResultCode::CERTIFICATE_CHAIN_REVOKED);
    EXPECT_EQ(revoked.second, NetworkOperationResponseCode::SUCCESS);
    // values outside the enumerations travel unchanged
    const auto odd = unpackingLcmResultPair(0xFFFF0001u);
    EXPECT_EQ(static_cast<unsigned>(odd.first), 0xFFFFu);
    EXPECT_EQ(static_cast<unsigned>(odd.second), 1u);

    // one unpacked pair fills a response's two codes
    CmiResponse r{0xC000, CmiStage::DOWNLOAD_CERTIFICATE, revoked.first, revoked.second};
    EXPECT_EQ(r.resultCode, LcmResultCode::CERTIFICATE_CHAIN_REVOKED);
}

TEST(CmiTypes, StagesAndOperations)
{
    // Only 11, 12 and 13 have operations of their own. Everything else from 0 to 20, numbers
    // without a stage included, counts as CONFIGURATION, so that answer does not prove a stage is
    // valid.
    for (unsigned v = 0; v <= 20; ++v) {
        const auto stage = static_cast<CmiStage>(v);
        const NetworkOperation expected = v == 11   ? NetworkOperation::CERTIFICATE_REQUEST
                                          : v == 12 ? NetworkOperation::CERTIFICATE_DOWNLOAD
                                          : v == 13 ? NetworkOperation::CRL_DOWNLOAD
                                                    : NetworkOperation::CONFIGURATION;
        EXPECT_EQ(convertCmiStageToOperation(stage), expected) << v;
    }
    // The upper-case UNKNOWN is the enumerator's own name, while the mixed-case Unknown is the
    // fallback. The proxy stages are real enumerators but get the fallback too.
    EXPECT_EQ(convertCmiStageToString(CmiStage::UNKNOWN), "UNKNOWN");
    EXPECT_EQ(convertCmiStageToString(CmiStage::UPDATE_CTL), "UPDATE_CTL");
    EXPECT_EQ(convertCmiStageToString(CmiStage::ENROLL), "ENROLL");
    EXPECT_EQ(convertCmiStageToString(CmiStage::UPDATE_CRL), "UPDATE_CRL");
    EXPECT_EQ(convertCmiStageToString(static_cast<CmiStage>(7)), "Unknown");
    EXPECT_EQ(convertCmiStageToString(CmiStage::CONNECT_PROXY), "Unknown");
    EXPECT_EQ(convertCmiStageToString(CmiStage::DISCONNECT_PROXY), "Unknown");
    EXPECT_EQ(convertCmiStageToString(static_cast<CmiStage>(14)), "Unknown");
    EXPECT_EQ(convertCmiInstallStatusToString(CmiInstallStatus::NOT_DOWNLOADED), "NOT_DOWNLOADED");
    EXPECT_EQ(convertCmiInstallStatusToString(CmiInstallStatus::INSTALLED), "INSTALLED");
    EXPECT_EQ(convertCmiInstallStatusToString(static_cast<CmiInstallStatus>(4)), "Unknown");

    // a response's stage follows the service id alone
    const std::pair<std::uint32_t, CmiStage> stageOfService[] = {
        {0xa000, CmiStage::ENROLL},       {0xb000, CmiStage::REQUEST_CERTIFICATE},
        {0xc000, CmiStage::DOWNLOAD_CERTIFICATE}, {0xd000, CmiStage::UPDATE_CRL},
        {0xa001, CmiStage::UNKNOWN},      {0xe000, CmiStage::UNKNOWN},
        {0x1a000, CmiStage::UNKNOWN},     {0, CmiStage::UNKNOWN}};
    for (const auto& [id, stage] : stageOfService)
        EXPECT_EQ(convertServiceIdToCmiStage(id), stage) << std::hex << id;
}
