/*
 * Checks the rules that turn stage records and policy finishes into a lifecycle state and into
 * what is stored and published. The first test installs sets of stages and derives the state from
 * them, the second feeds finishes through lcmStateAfterFinish, and the third compares
 * reportPolicyFinish with a table and then checks its warnings. The tables name operations by
 * number, 0 to 3, and stagesOf expands these into the stages that belong to them. The rules are
 * called directly, without running services.
 */
#include "lcm/lcm_state_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "lcm_testing/lcm_test_bed.h"
#include "test_support.h"

using namespace kovra;
using namespace kovra::lcm;
using namespace kovra::lcm::testing;

namespace {

constexpr auto INSTALLED = CmiInstallStatus::INSTALLED;

// Joins the stages of the given operations in the order given, so stagesOf({0, 2}) leaves out
// those of operation 1 and makes a gap.
std::vector<CmiStage> stagesOf(std::initializer_list<unsigned> operations)
{
    std::vector<CmiStage> out;
    for (unsigned op : operations)
        for (CmiStage s : CmiStageHandler::insertCmiStage(static_cast<NetworkOperation>(op)))
            out.push_back(s);
    return out;
}

// Being in the unnamed namespace, this operator is not found by argument-dependent lookup from
// inside EXPECT_EQ, which is why the table test compares with == inside EXPECT_TRUE.
bool operator==(const NetworkConnectionStatus& a, const NetworkConnectionStatus& b)
{
    return a.operation == b.operation && a.connectionState == b.connectionState && a.responseCode == b.responseCode;
}

}  // namespace

// The state the install status of the stages gives, over the stored stage records.
TEST(LcmStateRules, StateDerivation)
{
    struct Row {
        const char* name;
        std::vector<CmiStage> installed;
        std::vector<CmiStage> notInstalled;  // set DOWNLOADED after the installed ones
        LcmState current;
        LcmState derived;
    };
    // The derivation walks the operations from 0 upwards and stops at the first one that is not
    // fully installed. With {0, 2, 3} it stops at 1, so the result is ENROLLED_AND_UNAUTHORISED
    // although the download is installed; with {1, 2} it does not get past the start. The current
    // state matters only for REVOKED, which is kept whatever is installed.
    const Row rows[] = {
        {"nothing", {}, {}, LcmState::BEFORE_INITIALIZATION, LcmState::BEFORE_INITIALIZATION},
        {"trust list only", {CmiStage::UPDATE_CTL}, {}, LcmState::BEFORE_INITIALIZATION,
         LcmState::INITIALISED_AND_UNENROLLED},
        {"configuration without enrolment", stagesOf({0}), {CmiStage::ENROLL}, LcmState::ENROLLED_AND_UNAUTHORISED,
         LcmState::INITIALISED_AND_UNENROLLED},
        {"configuration", stagesOf({0}), {}, LcmState::BEFORE_INITIALIZATION, LcmState::ENROLLED_AND_UNAUTHORISED},
        {"requested", stagesOf({0, 1}), {}, LcmState::ENROLLED_AND_UNAUTHORISED, LcmState::WAITING_FOR_AUTHORISATION},
        {"downloaded", stagesOf({0, 1, 2}), {}, LcmState::WAITING_FOR_AUTHORISATION, LcmState::AUTHORISED_FOR_SERVICE},
        {"all four", stagesOf({0, 1, 2, 3}), {}, LcmState::AUTHORISED_FOR_SERVICE, LcmState::AUTHORISED_FOR_SERVICE},
        {"a gap stops the walk", stagesOf({0, 2, 3}), {}, LcmState::AUTHORISED_FOR_SERVICE,
         LcmState::ENROLLED_AND_UNAUTHORISED},
        {"later operations without the first", stagesOf({1, 2}), {}, LcmState::AUTHORISED_FOR_SERVICE,
         LcmState::BEFORE_INITIALIZATION},
        {"UPDATE_RCA counts for nothing", {CmiStage::UPDATE_RCA, CmiStage::CONNECT_PROXY}, {},
         LcmState::BEFORE_INITIALIZATION, LcmState::BEFORE_INITIALIZATION},
        {"revoked stays revoked", stagesOf({0, 1, 2, 3}), {}, LcmState::REVOKED, LcmState::REVOKED},
        {"bundle state is not derived", {}, {}, LcmState::BUNDLE_CERTIFICATE, LcmState::BEFORE_INITIALIZATION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LcmTestBed bed;
        for (CmiStage s : row.installed)
            bed.stageHandler.setStatus(s, INSTALLED);
        // Runs after the installed stages, so it overwrites them: in the row without enrolment,
        // ENROLL goes from INSTALLED back to DOWNLOADED, which no longer counts as installed.
        for (CmiStage s : row.notInstalled)
            bed.stageHandler.setStatus(s, CmiInstallStatus::DOWNLOADED);
        EXPECT_EQ(detectChangableLcmState(row.current, bed.stageHandler), row.derived);
        // a fresh handler reads the same from the stored records
        CmiStageHandler fresh(bed.repository);
        EXPECT_EQ(detectChangableLcmState(row.current, fresh), row.derived);
    }
}

// Operations 0 and 1 stay installed throughout, so the stages alone always give
// WAITING_FOR_AUTHORISATION, and differences come from the result code and the state passed in.
TEST(LcmStateRules, StateAfterAFinish)
{
    LcmTestBed bed;
    for (CmiStage s : stagesOf({0, 1}))
        bed.stageHandler.setStatus(s, INSTALLED);
    PolicyEventArg finish{0xd000, CmiStage::UPDATE_CRL, LcmResultCode::CERTIFICATE_CHAIN_REVOKED,
                          NetworkOperationResponseCode::SUCCESS, NextServiceStatus::STOPPED};
    // A revoked chain decides the state by itself, ahead of the stages.
    EXPECT_EQ(lcmStateAfterFinish(finish, LcmState::AUTHORISED_FOR_SERVICE, bed.stageHandler), LcmState::REVOKED);
    finish.resultCode = LcmResultCode::SUCCESS;
    // With a plain success the stages decide, even downwards: the download is not installed, so an
    // authorised station falls back to waiting.
    EXPECT_EQ(lcmStateAfterFinish(finish, LcmState::AUTHORISED_FOR_SERVICE, bed.stageHandler),
              LcmState::WAITING_FOR_AUTHORISATION);
    // A later success does not lead out of REVOKED.
    EXPECT_EQ(lcmStateAfterFinish(finish, LcmState::REVOKED, bed.stageHandler), LcmState::REVOKED);
}

// What the core stores and publishes for each kind of finish.
TEST(LcmStateRules, FinishToEventTable)
{
    using R = LcmResultCode;
    using N = NetworkOperationResponseCode;
    using S = NextServiceStatus;
    // An empty network or published means that no such event is expected, which is different from
    // an event carrying a failure.
    struct Row {
        CmiStage stage;
        R result;
        N response;
        S next;
        LcmState stateAfter;
        bool store;
        std::optional<NetworkConnectionStatus> network;
        std::optional<R> published;
    };
    const auto op = [](unsigned o) { return static_cast<NetworkOperation>(o); };
    // The numbers in the network column are operation, connection state and response code. A
    // response of SUCCESS gives state 2; otherwise the next status decides, 1 for RETRYING and 0
    // for the rest. So a LOCKED download gives {2, 1, 403} while a retry is due and {2, 0, 403}
    // once suspended. SOME_IP_ERROR has no network entry, even with a response of SUCCESS. The
    // time is stored only where result and response both succeed.
    const Row rows[] = {
        // answered and authorised: the updated time, the operation answered, SUCCESS
        {CmiStage::DOWNLOAD_CERTIFICATE, R::SUCCESS, N::SUCCESS, S::SUSPENDED, LcmState::AUTHORISED_FOR_SERVICE, true,
         NetworkConnectionStatus{op(2), 2, 200}, R::SUCCESS},
        // answered, not yet authorised: no result event
        {CmiStage::REQUEST_CERTIFICATE, R::SUCCESS, N::SUCCESS, S::STOPPED, LcmState::WAITING_FOR_AUTHORISATION, true,
         NetworkConnectionStatus{op(1), 2, 200}, std::nullopt},
        {CmiStage::ENROLL, R::SOME_IP_ERROR, N::SUCCESS, S::RETRYING, LcmState::ENROLLED_AND_UNAUTHORISED, false,
         std::nullopt, R::SOME_IP_ERROR},
        {CmiStage::DOWNLOAD_CERTIFICATE, R::INVALID_RESPONSE, N::SUCCESS, S::RETRYING, LcmState::AUTHORISED_FOR_SERVICE,
         false, NetworkConnectionStatus{op(2), 2, 200}, R::INVALID_RESPONSE},
        {CmiStage::UPDATE_CRL, R::CERTIFICATE_CHAIN_REVOKED, N::SUCCESS, S::STOPPED, LcmState::REVOKED, false,
         NetworkConnectionStatus{op(3), 2, 200}, R::CERTIFICATE_CHAIN_REVOKED},
        // failed with a retry to come: no result event yet
        {CmiStage::DOWNLOAD_CERTIFICATE, R::NETWORK_ERROR_SCMS, N::LOCKED, S::RETRYING, LcmState::AUTHORISED_FOR_SERVICE,
         false, NetworkConnectionStatus{op(2), 1, 403}, std::nullopt},
        {CmiStage::DOWNLOAD_CERTIFICATE, R::NETWORK_ERROR_SCMS, N::LOCKED, S::SUSPENDED,
         LcmState::AUTHORISED_FOR_SERVICE, false, NetworkConnectionStatus{op(2), 0, 403}, R::NETWORK_ERROR_SCMS},
        // a failed exchange is never reported as SUCCESS
        {CmiStage::ENROLL, R::SUCCESS, N::LOCKED, S::STOPPED, LcmState::ENROLLED_AND_UNAUTHORISED, false,
         NetworkConnectionStatus{op(0), 0, 403}, R::NETWORK_ERROR_SCMS},
        {CmiStage::CONNECT_PROXY, R::NETWORK_ERROR_CONNECTION_TIMEOUT, N::UNKNOWN, S::STOPPED,
         LcmState::BEFORE_INITIALIZATION, false, NetworkConnectionStatus{op(0), 0, 0}, R::NETWORK_ERROR_CONNECTION_TIMEOUT},
        {CmiStage::UPDATE_CRL, R::FAILURE, N::REQUEST_TIMEOUT, S::RETRYING, LcmState::AUTHORISED_FOR_SERVICE, false,
         NetworkConnectionStatus{op(3), 1, 408}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << static_cast<unsigned>(row.result) << "/"
                                          << static_cast<unsigned>(row.response));
        // Every row uses the same policy id, so the expected differences rest on the other fields
        // and stateAfter.
        const PolicyEventArg finish{0x1234, row.stage, row.result, row.response, row.next};
        const PolicyFinishReport report = reportPolicyFinish(finish, row.stateAfter);
        EXPECT_EQ(report.storeUpdatedTime, row.store);
        // Has to be an ASSERT: the comparison below dereferences both optionals, and going on with
        // only one filled would be undefined behaviour.
        ASSERT_EQ(report.network.has_value(), row.network.has_value());
        if (row.network) {
            EXPECT_TRUE(*report.network == *row.network);
        }
        // Compares two optionals, so an unexpected event fails as well as a missing one.
        EXPECT_EQ(report.result, row.published);
    }

    // Starts after the table loop, so warnings from the rows above are not in the compared text.
    // The pattern keeps the message alone, without time or level.
    quern_test::CapturedLog log(spdlog::level::warn, "%v");
    // The exchange itself failed, so the warning names the response code 429 and not the result
    // code.
    reportPolicyFinish({0xb000, CmiStage::REQUEST_CERTIFICATE, R::NETWORK_ERROR_SCMS, N::TOO_MANY_REQUESTS, S::RETRYING},
                       LcmState::ENROLLED_AND_UNAUTHORISED);
    // Here the exchange succeeded and only the result is bad, so the warning names the result
    // code. The exact comparison below also shows that each finish logs one line, not both.
    reportPolicyFinish({0xc000, CmiStage::DOWNLOAD_CERTIFICATE, R::INVALID_RESPONSE, N::SUCCESS, S::RETRYING},
                       LcmState::AUTHORISED_FOR_SERVICE);
    EXPECT_EQ(log.text(), "Network operation failed. Network response code: 429 (TOO_MANY_REQUESTS)\n"
                          "Failed to operate LCM. Result code: 3002 (INVALID_RESPONSE)\n");
}
