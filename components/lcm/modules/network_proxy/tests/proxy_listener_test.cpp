// The listener driven directly, as the proxy library would call it.

#include "network_proxy/proxy_listener.h"

#include <atomic>
#include <thread>

#include "network/network_util_jwt.h"
#include "network_proxy/proxy_repository.h"
#include "quern/keydb.h"
#include "proxy_test_support.h"

using namespace proxy_test;
using kovra::ProxyListener;
using Brelin::V2X::SecurityProvisioning::RequestType;
using Brelin::V2X::SecurityProvisioning::responseDataT;

namespace {

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProcessScheduler);

responseDataT answer(std::uint16_t tid, std::uint16_t code, const std::string& bytes)
{
    responseDataT r;
    r.transactionID = tid;
    r.responseCode = code;
    r.responseBytes.assign(bytes.begin(), bytes.end());
    return r;
}

class Listener : public ::testing::Test {
protected:
    void make(bool skipHandle = false, bool skipChain = false, bool skipCtl = false)
    {
        listener = std::make_shared<ProxyListener>(db, skipHandle, skipChain, skipCtl);
        listener->setResponseCallback([this](std::uint32_t id, std::uint32_t pair, const std::vector<std::uint8_t>& b) {
            outcomes.add({id, pair, std::string(b.begin(), b.end())});
        });
        listener->setErrorCallback([this](std::uint32_t id, std::uint32_t pair) { outcomes.add({id, pair, "error"}); });
        listener->setUpdateCtlCallback([this](std::uint32_t id) { outcomes.add({id, 0, "update ctl"}); });
    }
    kovra::proxy::ProxyRepository repository() { return kovra::proxy::ProxyRepository(db); }
    // A verified root in the repository, as a bundle would install it.
    void storeRoot(const std::string& name)
    {
        auto repo = repository();
        const std::string pem = kovra::network::attachPemCertLabel(kovra::base64EncStr(pki().file(name + ".der")));
        repo.setRcaPem(pem);
        repo.setRcaPemVerified(true);
        repo.setRcaPemHashedId8(opensslHashedId(dir, pem));
    }
    void pin(const std::string& pemText)
    {
        writeFile(dir / "anchors.pem", pemText);
        listener->setTrustAnchorFile(dir / "anchors.pem");
    }

    v2x_test::TempDir dir{"proxy_listener"};
    const std::string db = freshProxyStore();
    std::shared_ptr<ProxyListener> listener;
    Outcomes outcomes;
};

TEST_F(Listener, AnswersGoToTheirRequestOnce)
{
    make();
    listener->updateTransactionMap(7, RequestType::PSEUDONYM_DOWNLOAD, 65543);
    listener->updateTransactionMap(8, RequestType::CRL, 8);
    listener->updateTransactionMap(9, RequestType::PSEUDONYM_REQUEST, 9);
    listener->proxyResponse(answer(7, 200, std::string("\0\1", 2)));
    listener->proxyResponse(answer(7, 200, "again"));  // answered already
    listener->proxyResponse(answer(8, 403, "locked"));
    listener->proxyResponse(answer(10, 200, "nobody asked"));
    listener->ErrorCallback(3, 5, 9);
    listener->proxyResponse(answer(9, 200, "after the error"));  // the error ended it
    listener->ErrorCallback(3, 5, 9);
    const std::vector<Outcome> expected = {
        {65543, pairOf(LcmResultCode::SUCCESS, 200), std::string("\0\1", 2)},
        {8, pairOf(LcmResultCode::NETWORK_ERROR_SCMS, 403), "locked"},
        {9, pairOf(LcmResultCode::SOME_IP_ERROR, 0), "error"},
    };
    EXPECT_EQ(outcomes.list(), expected);
}

TEST_F(Listener, ANewRequestTakesOverItsTransactionId)
{
    make();
    listener->updateTransactionMap(1, RequestType::CRL, 1);
    listener->updateTransactionMap(1, RequestType::PSEUDONYM_REQUEST, 65537);
    // the old request's error and removal no longer reach the new one
    listener->ErrorCallback(3, 5, 1);
    EXPECT_FALSE(listener->removeTransaction(1));
    listener->proxyResponse(answer(1, 500, "x"));
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{65537, pairOf(LcmResultCode::NETWORK_ERROR_SCMS, 500), "x"}}));
    listener->updateTransactionMap(2, RequestType::CRL, 2);
    EXPECT_TRUE(listener->removeTransaction(2));
    EXPECT_FALSE(listener->removeTransaction(2));
}

TEST_F(Listener, ConnectionHandleAndItsWaiters)
{
    make();
    EXPECT_EQ(listener->getHandle(), 0u);
    std::thread reporter([this] {
        std::this_thread::sleep_for(50ms);
        listener->connectionStatus(5);
    });
    EXPECT_TRUE(listener->waitForHandle([](std::uint32_t h) { return h != 0; }, [] { return false; }, 10s));
    reporter.join();
    EXPECT_EQ(listener->getHandle(), 5u);
    // a stop request ends a wait long before its limit
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(50ms);
        stop = true;
        listener->wakeHandleWaiters();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener->waitForHandle([](std::uint32_t h) { return h == 0; }, [&] { return stop.load(); }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    stopper.join();
}

TEST_F(Listener, CtlTokensAreCheckedAgainstTheStoredRoot)
{
    make();
    // no root stored yet
    listener->updateTransactionMap(1, RequestType::CTL, 1);
    listener->proxyResponse(answer(1, 200, pki().file("ctl_good.jwt")));
    storeRoot("root");
    struct Case {
        const char* token;
        std::uint16_t code;
        bool accepted;
    };
    const Case cases[] = {
        {"ctl_good", 200, true},       {"ctl_tampered", 200, false}, {"ctl_foreign", 200, false},
        {"ctl_bad_x5c", 200, false},  {"ctl_no_x5c", 200, false},   {"ctl_root_signed", 200, true},
        {"ctl_good", 500, true},  // the result code is the token's, the response code goes with it
    };
    std::uint32_t id = 2;
    std::vector<Outcome> expected = {{1, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""}};
    for (const Case& c : cases) {
        listener->updateTransactionMap(static_cast<std::uint16_t>(id), RequestType::CTL, id);
        listener->proxyResponse(answer(static_cast<std::uint16_t>(id), c.code, pki().file(std::string(c.token) + ".jwt")));
        expected.push_back({id, pairOf(c.accepted ? LcmResultCode::SUCCESS : LcmResultCode::TRMS_VERIFICATION_ERROR, c.code),
                            c.accepted ? ctlPayload() : ""});
        ++id;
    }
    EXPECT_EQ(outcomes.list(), expected);
}

TEST_F(Listener, CtlTokensOnlyDecodedWhenTheCheckIsSkipped)
{
    make(false, false, true);
    listener->updateTransactionMap(1, RequestType::CTL, 1);
    listener->proxyResponse(answer(1, 200, pki().file("ctl_foreign.jwt")));
    listener->updateTransactionMap(2, RequestType::CTL, 2);
    listener->proxyResponse(answer(2, 200, "not.a"));
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, pairOf(LcmResultCode::SUCCESS, 200), ctlPayload()},
                                                     {2, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""}}));
}

// The back end's root certificate is taken only when it is pinned: equal to the stored one, or a
// self-signed root whose key is provisioned (trust-anchor file or the stored, verified root).
TEST_F(Listener, RootCertificateIsPinnedNeverTrustedOnFirstUse)
{
    make();
    auto deliver = [&](std::uint32_t id, const std::string& name, bool available = true) {
        listener->updateTransactionMap(static_cast<std::uint16_t>(id), RequestType::CTL, id);
        listener->responseInternalCertificate(id, 0, name.empty() ? std::vector<std::uint8_t>{} : der(name), available);
    };
    const auto refused = [](std::uint32_t id) {
        return Outcome{id, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""};
    };
    const auto ctl = [](std::uint32_t id) { return Outcome{id, 0, "update ctl"}; };

    deliver(1, "root");          // nothing provisioned
    pin(pki().file("root.pem"));
    deliver(2, "foreign_root");  // not the provisioned one
    deliver(3, "inter");         // signed by the provisioned root, but no root
    deliver(4, "", false);       // none available, none stored
    EXPECT_EQ(repository().getRcaPemHashedId8(), 0u);
    deliver(5, "root");          // the provisioned root
    const std::string rootPem = kovra::network::attachPemCertLabel(kovra::base64EncStr(pki().file("root.der")));
    EXPECT_EQ(repository().getRcaPem(), rootPem);
    EXPECT_TRUE(repository().isRcaPemVerified());
    EXPECT_EQ(repository().getRcaPemHashedId8(), opensslHashedId(dir, rootPem));
    deliver(6, "root");          // the same again: no new check
    deliver(7, "foreign_root");  // refused, the stored root stays in use
    deliver(8, "", false);       // not available: the stored root is used
    EXPECT_EQ(repository().getRcaPem(), rootPem);
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{refused(1), refused(2), refused(3), refused(4), ctl(5), ctl(6),
                                                     ctl(7), ctl(8)}));
    // a refused root ended its request; an accepted one leaves it for the CTL download
    EXPECT_FALSE(listener->removeTransaction(2));
    EXPECT_TRUE(listener->removeTransaction(5));
}

// A root whose records were left in part by an earlier write (its text, or its verified flag,
// missing while its hashed id is there) is not taken as installed: it is checked and stored whole.
TEST_F(Listener, ARootStoredInPartIsCheckedAndStoredAgain)
{
    const std::string rootPem = kovra::network::attachPemCertLabel(kovra::base64EncStr(pki().file("root.der")));
    std::uint32_t id = 0;
    for (const bool textMissing : {true, false}) {
        SCOPED_TRACE(textMissing ? "text missing" : "verified flag missing");
        freshProxyStore();
        {
            auto repo = repository();
            if (textMissing)
                repo.setRcaPemVerified(true);
            else
                repo.setRcaPem(rootPem);
            repo.setRcaPemHashedId8(opensslHashedId(dir, rootPem));
        }
        make();
        pin(pki().file("root.pem"));
        ++id;
        listener->updateTransactionMap(static_cast<std::uint16_t>(id), RequestType::CTL, id);
        listener->responseInternalCertificate(id, 0, der("root"), true);
        EXPECT_EQ(repository().getRcaPem(), rootPem);
        EXPECT_TRUE(repository().isRcaPemVerified());
        EXPECT_EQ(repository().getRcaPemHashedId8(), opensslHashedId(dir, rootPem));
        EXPECT_EQ(outcomes.list().back(), (Outcome{id, 0, "update ctl"}));
    }
}

// A verified root whose records the key database refuses is not installed: its request ends with a
// failure, no CTL is fetched on it, nothing of it is stored; delivered again, it is installed.
TEST_F(Listener, ARootWhoseRecordsAreRefusedIsNotInstalled)
{
    make();
    pin(pki().file("root.pem"));
    kovra::KeyDB::setSeam([](kovra::KeyDB::Access access, const std::string& key) {
        return access == kovra::KeyDB::Access::Write && key == "rca_pem_verified" ? kovra::KeyDB::Fate::Fail
                                                                                 : kovra::KeyDB::Fate::Go;
    });
    listener->updateTransactionMap(1, RequestType::CTL, 1);
    listener->responseInternalCertificate(1, 0, der("root"), true);
    kovra::KeyDB::setSeam({});
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, pairOf(LcmResultCode::FAILURE, 200), "error"}}));
    EXPECT_FALSE(repository().isRcaPemExist());
    EXPECT_FALSE(repository().isRcaPemVerified());
    EXPECT_EQ(repository().getRcaPemHashedId8(), 0u);

    listener->updateTransactionMap(2, RequestType::CTL, 2);
    listener->responseInternalCertificate(2, 0, der("root"), true);
    EXPECT_EQ(outcomes.list().back(), (Outcome{2, 0, "update ctl"}));
    EXPECT_TRUE(repository().isRcaPemVerified());
}

TEST_F(Listener, RootCertificateRotatesOnlyToAProvisionedRoot)
{
    make();
    storeRoot("root");
    listener->setTrustAnchorFile(dir / "missing.pem");
    listener->updateTransactionMap(1, RequestType::CTL, 1);
    listener->responseInternalCertificate(1, 0, der("root2"), true);  // not provisioned: keep the old one
    const std::string root2Pem = kovra::network::attachPemCertLabel(kovra::base64EncStr(pki().file("root2.der")));
    EXPECT_NE(repository().getRcaPem(), root2Pem);
    pin(pki().file("root.pem") + pki().file("root2.pem"));
    listener->updateTransactionMap(2, RequestType::CTL, 2);
    listener->responseInternalCertificate(2, 0, der("root2"), true);
    EXPECT_EQ(repository().getRcaPem(), root2Pem);
    EXPECT_EQ(repository().getRcaPemHashedId8(), opensslHashedId(dir, root2Pem));
    // tokens now chain to the new root only
    listener->updateTransactionMap(3, RequestType::CTL, 3);
    listener->proxyResponse(answer(3, 200, pki().file("ctl_root2.jwt")));
    listener->updateTransactionMap(4, RequestType::CTL, 4);
    listener->proxyResponse(answer(4, 200, pki().file("ctl_good.jwt")));
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, 0, "update ctl"},
                                                     {2, 0, "update ctl"},
                                                     {3, pairOf(LcmResultCode::SUCCESS, 200), ctlPayload()},
                                                     {4, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""}}));
}

TEST_F(Listener, RootCertificateOfAnotherConnectionOrRequestIsDropped)
{
    make();
    pin(pki().file("root.pem"));
    listener->connectionStatus(4);
    listener->updateTransactionMap(1, RequestType::CTL, 1);
    listener->responseInternalCertificate(1, 5, der("root"), true);      // another handle
    listener->responseInternalCertificate(65537, 4, der("root"), true);  // another request
    EXPECT_TRUE(outcomes.list().empty());
    EXPECT_FALSE(repository().isRcaPemExist());
    listener->responseInternalCertificate(1, 4, der("root"), true);
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, 0, "update ctl"}}));
}

// A closed listener (its station ended; the proxy library may still hold it) passes nothing on
// and stores nothing, whatever its switches: the requests it had in flight are gone with it.
TEST_F(Listener, AClosedListenerPassesNothingOnAndStoresNothing)
{
    make(true, true, true);
    for (std::uint16_t id = 1; id <= 3; ++id)
        listener->updateTransactionMap(id, RequestType::CTL, id);
    listener->close();
    listener->responseInternalCertificate(1, 0, der("root"), true);
    listener->proxyResponse(answer(2, 200, pki().file("ctl_good.jwt")));
    listener->ErrorCallback(0, 1, 3);
    EXPECT_TRUE(outcomes.list().empty());
    EXPECT_FALSE(repository().isRcaPemExist());
    EXPECT_FALSE(listener->removeTransaction(1));
}

TEST_F(Listener, SkippedChainCheckTakesTheFirstRoot)
{
    make(true, true, false);
    listener->connectionStatus(4);
    listener->updateTransactionMap(1, RequestType::CTL, 1);
    listener->responseInternalCertificate(1, 9, der("foreign_root"), true);
    EXPECT_TRUE(repository().isRcaPemVerified());
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, 0, "update ctl"}}));
}

// A root taken while the chain check was off is checked against the provisioned roots once the
// check is on again: a root nobody provisioned is then used for nothing, a provisioned one goes on.
TEST_F(Listener, RootTakenWithoutTheChainCheckIsCheckedOnceTheCheckIsOn)
{
    const auto deliverRoot = [&](std::uint32_t id, const std::string& name, bool available = true) {
        listener->updateTransactionMap(static_cast<std::uint16_t>(id), RequestType::CTL, id);
        listener->responseInternalCertificate(id, 0, name.empty() ? std::vector<std::uint8_t>{} : der(name), available);
    };
    const auto deliverCtl = [&](std::uint32_t id, const std::string& token) {
        listener->updateTransactionMap(static_cast<std::uint16_t>(id), RequestType::CTL, id);
        listener->proxyResponse(answer(static_cast<std::uint16_t>(id), 200, pki().file(token + ".jwt")));
    };
    const auto refused = [](std::uint32_t id) {
        return Outcome{id, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""};
    };
    const auto ctl = [](std::uint32_t id) { return Outcome{id, 0, "update ctl"}; };
    const auto accepted = [](std::uint32_t id) { return Outcome{id, pairOf(LcmResultCode::SUCCESS, 200), ctlPayload()}; };

    make(false, true);
    deliverRoot(1, "foreign_root");
    deliverCtl(2, "ctl_foreign");
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{ctl(1), accepted(2)}));

    make();  // restarted with the check on
    pin(pki().file("root.pem"));
    deliverCtl(3, "ctl_foreign");
    deliverRoot(4, "", false);
    deliverRoot(5, "foreign_root");
    deliverCtl(6, "ctl_foreign");
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{ctl(1), accepted(2), refused(3), refused(4), refused(5), refused(6)}));

    // The provisioned root taken without the check passes it once, and stays in use.
    make(false, true);
    deliverRoot(7, "root");
    make();
    pin(pki().file("root.pem"));
    deliverCtl(8, "ctl_good");
    EXPECT_FALSE(repository().isRcaPemUnchecked());
    listener->setTrustAnchorFile(dir / "missing.pem");
    deliverRoot(9, "root");
    deliverCtl(10, "ctl_good");
    const auto list = outcomes.list();
    EXPECT_EQ(std::vector<Outcome>(list.begin() + 6, list.end()),
              (std::vector<Outcome>{ctl(7), accepted(8), ctl(9), accepted(10)}));
}

TEST_F(Listener, HashFailureRefusesTheRoot)
{
    make();
    pin(pki().file("root.pem"));
    kovra::cryptoDeinit();
    listener->updateTransactionMap(1, RequestType::CTL, 1);
    listener->responseInternalCertificate(1, 0, der("root"), true);
    kovra::cryptoInit(kovra::test::swConfig());
    EXPECT_FALSE(repository().isRcaPemExist());
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, pairOf(LcmResultCode::TRMS_VERIFICATION_ERROR, 200), ""}}));
}

TEST_F(Listener, AFailingHandlerStillEndsTheRequestOnce)
{
    make();
    int calls = 0;
    listener->setResponseCallback([&](std::uint32_t, std::uint32_t, const std::vector<std::uint8_t>&) {
        ++calls;
        throw std::runtime_error("handler failed");
    });
    listener->updateTransactionMap(1, RequestType::CRL, 1);
    listener->proxyResponse(answer(1, 200, "x"));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(outcomes.list(), (std::vector<Outcome>{{1, pairOf(LcmResultCode::FAILURE, 200), "error"}}));
    // no handler: dropped, the transaction gone
    listener->setResponseCallback(nullptr);
    listener->updateTransactionMap(2, RequestType::CRL, 2);
    listener->proxyResponse(answer(2, 200, "x"));
    EXPECT_FALSE(listener->removeTransaction(2));
}

}  // namespace
