// Identity change with subscribers: the subscription handshake, prepare/commit/abort, vetoes, the
// identity lock, unsubscribing, certificate reloads; and a change on a scheduler worker racing
// subscriptions (ThreadSanitizer).
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "facade_test_support.h"
#include "kovrav2x/library_clock.h"
#include "quern/time_util.h"
#include "system_service/scheduler.h"

namespace {

using namespace facade_test;
using kovra::IdChangeEvent;
using kovra::IdentityChange;

// What subscribers were told, in order: (subscriber, event, certificate id).
struct Journal {
    std::mutex mutex;
    std::vector<std::tuple<std::string, int, std::string>> entries;

    // Answers false to the events in refuse; with afterHandshake, only once subscribed.
    IdentityChange::Callback subscriber(const std::string& name, std::set<int> refuse = {}, bool afterHandshake = false)
    {
        auto calls = std::make_shared<int>(0);
        return [this, name, refuse, afterHandshake, calls](IdChangeEvent e) {
            std::string sid(e.subscriberId.begin(), e.subscriberId.end());
            EXPECT_EQ(sid, name);
            std::lock_guard<std::mutex> lock(mutex);
            entries.emplace_back(name, e.event, e.certificateId);
            const bool inHandshake = ++*calls <= 2;
            return refuse.count(e.event) == 0 || (afterHandshake && inHandshake);
        };
    }
    std::vector<std::tuple<std::string, int, std::string>> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(entries, {});
    }
};

std::basic_string<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

constexpr int P = kovra::kIdChangePrepare, C = kovra::kIdChangeCommit, A = kovra::kIdChangeAbort,
              U = kovra::kIdChangeUnsubscribe;

class IdentityTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        first = storedPseudonym(kovra::getTime32() - 3600);
        second = storedPseudonym(kovra::getTime32() - 3600);
        material.psids = {kPsid};
        material.current = {{kPsid, 1}};
        material.certificates = {{1, oerOf(first)}, {2, oerOf(second)}};
        identity.attach(ssme.get(), &material);
    }

    std::uint64_t subscribe(const std::string& name, std::set<int> refuse = {}, bool afterHandshake = false)
    {
        return identity.subscribeIdChange(journal.subscriber(name, std::move(refuse), afterHandshake), bytes(name),
                                          nullptr);
    }

    std::mutex mutex;
    IdentityChange identity{mutex, profiles};
    FakeMaterial material;
    Journal journal;
    CertPtr first, second;
};

TEST_F(IdentityTest, SubscriptionHandshake)
{
    EXPECT_EQ(subscribe("no-prepare", {P}), IdentityChange::kRefused);
    EXPECT_EQ(journal.take(), (decltype(journal.entries){{"no-prepare", P, idOf(first)}}));
    EXPECT_EQ(subscribe("no-commit", {C}), IdentityChange::kRefused);
    EXPECT_EQ(journal.take(), (decltype(journal.entries){{"no-commit", P, idOf(first)}, {"no-commit", C, idOf(first)}}));
    EXPECT_EQ(identity.subscriptionCount(), 0u);

    // Accepted ids are never the refusal value and keep growing across facade objects.
    const std::uint64_t a = subscribe("a");
    std::mutex otherMutex;
    IdentityChange other(otherMutex, profiles);
    const std::uint64_t b = other.subscribeIdChange(journal.subscriber("b"), bytes("b"), nullptr);
    const std::uint64_t c = subscribe("c");
    EXPECT_NE(a, IdentityChange::kRefused);
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_EQ(identity.subscriptionCount(), 2u);
    // "b" got the empty id: its object has no crypto material.
    const auto entries = journal.take();
    ASSERT_EQ(entries.size(), 6u);
    EXPECT_EQ(std::get<2>(entries[2]), "");
}

TEST_F(IdentityTest, ThreeSubscribersCommit)
{
    subscribe("s1");
    subscribe("s2");
    subscribe("s3");
    journal.take();
    EXPECT_TRUE(identity.triggerIdChange());
    const decltype(journal.entries) expected = {
        {"s1", P, idOf(first)},  {"s2", P, idOf(first)},  {"s3", P, idOf(first)},
        {"s1", C, idOf(second)}, {"s2", C, idOf(second)}, {"s3", C, idOf(second)},
    };
    EXPECT_EQ(journal.take(), expected);
    EXPECT_EQ(material.shuffles, 1);
    EXPECT_TRUE(material.loads.empty());  // valid, verified certificates: no reload
    EXPECT_EQ(identity.getCurrentCertificateId(kPsid), idOf(second));
    EXPECT_EQ(material.lifetimes.back(), kLifetime);
}

TEST_F(IdentityTest, OneVetoAbortsForAll)
{
    subscribe("s1");
    subscribe("s2", {P}, true);
    subscribe("s3");
    journal.take();
    quern_test::CapturedLog log;
    EXPECT_FALSE(identity.triggerIdChange());
    const decltype(journal.entries) expected = {
        {"s1", P, idOf(first)}, {"s2", P, idOf(first)}, {"s3", P, idOf(first)},
        {"s1", A, idOf(first)}, {"s2", A, idOf(first)}, {"s3", A, idOf(first)},
    };
    EXPECT_EQ(journal.take(), expected);
    EXPECT_EQ(material.shuffles, 0);
    EXPECT_EQ(identity.getCurrentCertificateId(kPsid), idOf(first));
    EXPECT_NE(log.text().find("ID change aborted by application layer."), std::string::npos);
}

TEST_F(IdentityTest, LockHoldsTheIdentity)
{
    subscribe("s1");
    subscribe("s2");
    journal.take();
    identity.lockId(30);
    const std::uint32_t lockedUntil = identity.lockedUntil();
    EXPECT_GE(lockedUntil, kovra::getTime32() + 29);
    EXPECT_FALSE(identity.triggerIdChange());
    EXPECT_EQ(journal.take(), (decltype(journal.entries){{"s1", P, idOf(first)}, {"s2", P, idOf(first)},
                                                         {"s1", A, idOf(first)}, {"s2", A, idOf(first)}}));
    EXPECT_EQ(identity.lockedUntil(), lockedUntil);
    EXPECT_EQ(material.shuffles, 0);

    kovra::shiftTime(31, kovra::Duration::SECONDS);
    EXPECT_TRUE(identity.triggerIdChange());
    EXPECT_EQ(identity.lockedUntil(), 0u);
    EXPECT_EQ(material.shuffles, 1);

    identity.lockId(0);  // locks nothing
    EXPECT_TRUE(identity.triggerIdChange());
    identity.lockId(200);
    identity.unlockId();
    EXPECT_TRUE(identity.triggerIdChange());
    EXPECT_EQ(material.shuffles, 3);
}

// A lock of 30 s holds through second 29 and is gone at second 30, the clock held so that no
// second slips by between the lock and the check.
TEST_F(IdentityTest, LockEndsExactlyAfterItsSeconds)
{
    const kovra::HeldSystemTime held;
    kovra::shiftTime(0, kovra::Duration::SECONDS);
    identity.lockId(30);
    kovra::shiftTime(29, kovra::Duration::SECONDS);
    EXPECT_FALSE(identity.triggerIdChange());
    EXPECT_EQ(material.shuffles, 0);
    EXPECT_NE(identity.lockedUntil(), 0u);
    kovra::shiftTime(30, kovra::Duration::SECONDS);
    EXPECT_TRUE(identity.triggerIdChange());
    EXPECT_EQ(material.shuffles, 1);
    EXPECT_EQ(identity.lockedUntil(), 0u);
}

// Every owner has a deadline of its own: the latest one is in force, unlocking clears only the
// caller's, and a change removes only the deadlines that have run out.
TEST_F(IdentityTest, EachOwnerHoldsItsOwnLock)
{
    const kovra::HeldSystemTime held;
    kovra::shiftTime(0, kovra::Duration::SECONDS);
    const std::uint32_t start = kovra::getTime32();
    const int a = 0, b = 0;

    identity.lockId(255, &a);
    identity.lockId(1, &b);
    identity.unlockId(&b);
    EXPECT_EQ(identity.lockedUntil(), start + 255);
    EXPECT_FALSE(identity.triggerIdChange());
    EXPECT_EQ(identity.getCurrentCertificateId(kPsid), idOf(first));
    identity.unlockId(&a);
    EXPECT_EQ(identity.lockedUntil(), 0u);
    EXPECT_TRUE(identity.triggerIdChange());

    // The later deadline holds after the earlier one has run out, whichever was taken first.
    identity.lockId(60, &b);
    identity.lockId(30, &a);
    EXPECT_EQ(identity.lockedUntil(), start + 60);
    kovra::shiftTime(45, kovra::Duration::SECONDS);
    EXPECT_FALSE(identity.triggerIdChange());
    EXPECT_EQ(identity.lockedUntil(), start + 60);
    kovra::shiftTime(60, kovra::Duration::SECONDS);
    EXPECT_TRUE(identity.triggerIdChange());
    EXPECT_EQ(identity.lockedUntil(), 0u);

    // A new lock of the same owner replaces its deadline, also by a shorter one.
    identity.lockId(200, &a);
    identity.lockId(0, &a);
    EXPECT_TRUE(identity.triggerIdChange());
    EXPECT_EQ(material.shuffles, 3);
}

// lockId may run while a change runs: on another thread between the change's check of the lock
// and its removal of the run-out deadlines, and in a subscriber's callback on the changing thread.
// The change already decided goes on; the new lock is kept and holds the next change.
TEST_F(IdentityTest, LockTakenWhileAChangeRunsIsKept)
{
    const kovra::HeldSystemTime held;
    kovra::shiftTime(0, kovra::Duration::SECONDS);
    const std::uint32_t start = kovra::getTime32();
    const int a = 0, b = 0, c = 0;
    identity.lockId(10, &a);  // run out by the change
    kovra::shiftTime(10, kovra::Duration::SECONDS);

    std::future<void> locker;
    bool lockedInTime = false;
    identity.setLockCheckedHook([&] {
        locker = std::async(std::launch::async, [&] { identity.lockId(60, &b); });
        lockedInTime = locker.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    });
    EXPECT_TRUE(identity.triggerIdChange());
    identity.setLockCheckedHook(nullptr);
    locker.get();
    EXPECT_TRUE(lockedInTime) << "lockId waited for the change";
    EXPECT_EQ(identity.lockedUntil(), start + 10 + 60);
    EXPECT_FALSE(identity.triggerIdChange());
    EXPECT_EQ(material.shuffles, 1);

    // A subscriber locks while it is told of the change.
    identity.unlockId(&b);
    subscribe("s1");
    identity.subscribeIdChange(
        [&](IdChangeEvent e) {
            if (e.event == C)
                identity.lockId(60, &c);
            return true;
        },
        bytes("locker"), nullptr);
    identity.unlockId(&c);  // the handshake's commit event locked
    ASSERT_EQ(identity.lockedUntil(), 0u);
    EXPECT_TRUE(identity.triggerIdChange());
    EXPECT_EQ(identity.lockedUntil(), start + 10 + 60);
    EXPECT_FALSE(identity.triggerIdChange());
    EXPECT_EQ(material.shuffles, 2);
}

TEST_F(IdentityTest, Unsubscribing)
{
    const auto keeps = subscribe("keeps", {U});
    const auto leaves = subscribe("leaves");
    journal.take();
    quern_test::CapturedLog log;
    identity.unsubscribeIdChange(987654321);
    EXPECT_NE(log.text().find("warning Subscription handle(987654321) not found."), std::string::npos);
    identity.unsubscribeIdChange(keeps);
    identity.unsubscribeIdChange(leaves);
    EXPECT_EQ(journal.take(), (decltype(journal.entries){{"keeps", U, idOf(first)}, {"leaves", U, idOf(first)}}));
    EXPECT_EQ(identity.subscriptionCount(), 1u);
    EXPECT_TRUE(identity.triggerIdChange());
    EXPECT_EQ(journal.take(), (decltype(journal.entries){{"keeps", P, idOf(first)}, {"keeps", C, idOf(second)}}));
}

TEST_F(IdentityTest, CertificatesOutOfTheirValidityAreReloaded)
{
    const std::uint32_t now = kovra::getTime32();
    const auto expiredA = storedPseudonym(now - 20 * 86400);
    const auto expiredB = storedPseudonym(now - 20 * 86400);
    const auto future = storedPseudonym(now + 86400);
    material.psids = {kPsid, 38};
    profiles.add(profileFor(38, 90));
    material.current = {{kPsid, 1}, {38, 2}};
    material.certificates = {{1, oerOf(expiredA)}, {2, oerOf(expiredB)}};
    material.replacementAfterLoad = {{1, oerOf(first)}, {2, oerOf(second)}};
    {
        quern_test::CapturedLog log;
        EXPECT_TRUE(identity.triggerIdChange());
        EXPECT_EQ(material.loads, std::vector<std::uint32_t>{kLifetime});  // the first PSID's lifetime
        const std::string text = log.text();
        const auto once = text.find("Hand-off certificates required.");
        EXPECT_NE(once, std::string::npos) << text;
        EXPECT_EQ(text.find("Hand-off certificates required.", once + 1), std::string::npos);
    }
    // A certificate not valid yet is reloaded as well.
    material.loads.clear();
    material.certificates = {{1, oerOf(future)}, {2, oerOf(first)}};
    material.replacementAfterLoad.clear();
    material.current = {{kPsid, 1}, {38, 2}};
    {
        quern_test::CapturedLog log;
        EXPECT_TRUE(identity.triggerIdChange());
        EXPECT_EQ(material.loads.size(), 1u);
        EXPECT_NE(log.text().find("Validity period does not matched. start time: "), std::string::npos);
    }
    // A PSID without a usable handle, and a certificate the store does not know: reload.
    material.loads.clear();
    material.current = {{38, 2}};
    EXPECT_TRUE(identity.triggerIdChange());
    EXPECT_EQ(material.loads.size(), 1u);
}

TEST_F(IdentityTest, NoPsidAnywhereUsesTheDefaultProfile)
{
    kovra::ProfileCache empty;
    std::mutex m;
    IdentityChange bare(m, empty);
    FakeMaterial none;
    none.shuffleWorks = false;
    bare.attach(ssme.get(), &none);
    bare.subscribeIdChange(journal.subscriber("s"), bytes("s"), nullptr);
    journal.take();
    quern_test::CapturedLog log;
    EXPECT_FALSE(bare.triggerIdChange());  // nothing to shuffle to
    EXPECT_EQ(none.loads, std::vector<std::uint32_t>{empty.getDefaultProfile().sending.signedSPDULifetime});
    EXPECT_EQ(journal.take(), (decltype(journal.entries){{"s", P, ""}, {"s", A, ""}}));
    EXPECT_NE(log.text().find("Not found psids from Profile Cache. Using default profile."), std::string::npos);
    EXPECT_NE(log.text().find("Could not shuffle certificates. Id change failed."), std::string::npos);
}

TEST_F(IdentityTest, FailuresOfTheMaterial)
{
    material.shuffleWorks = false;
    EXPECT_FALSE(identity.triggerIdChange());
    EXPECT_EQ(identity.getCurrentCertificateId(999), "");  // no profile, no handle: empty, no exception

    std::mutex m;
    IdentityChange detached(m, profiles);
    quern_test::CapturedLog log;
    EXPECT_FALSE(detached.triggerIdChange());
    EXPECT_NE(log.text().find("No Ceritificate Available. Id change failed."), std::string::npos);
    EXPECT_EQ(detached.getCurrentCertificateId(kPsid), "");
}

// A change on a scheduler worker while two threads subscribe and unsubscribe and two more lock,
// each for an owner of its own.
TEST_F(IdentityTest, TriggerOnAWorkerRacesSubscriptions)
{
    kovra::Scheduler scheduler;
    scheduler.setThreadPoolSize(2);
    scheduler.start();
    std::atomic<int> changes{0};
    const auto job = scheduler.registerJob(
        [&](std::uint32_t) {
            identity.triggerIdChange();
            ++changes;
        },
        1);
    std::mutex idsMutex;
    std::set<std::uint64_t> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i) {
                const std::string name = "t" + std::to_string(t);
                const std::uint64_t id = identity.subscribeIdChange(
                    [name](IdChangeEvent e) { return std::string(e.subscriberId.begin(), e.subscriberId.end()) == name; },
                    bytes(name), nullptr);
                {
                    std::lock_guard<std::mutex> lock(idsMutex);
                    EXPECT_TRUE(ids.insert(id).second) << id;
                }
                if (i % 2 == 0)
                    identity.unsubscribeIdChange(id);
            }
        });
    }
    const int owners[2] = {0, 0};
    for (const int& owner : owners) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                identity.lockId(255, &owner);
        });
    }
    for (auto& thread : threads)
        thread.join();
    identity.unlockId(&owners[0]);
    EXPECT_NE(identity.lockedUntil(), 0u);
    identity.unlockId(&owners[1]);
    EXPECT_EQ(identity.lockedUntil(), 0u);
    while (changes.load() < 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    scheduler.deregisterJob(job);
    scheduler.stop(250);
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids.count(IdentityChange::kRefused), 0u);
    EXPECT_EQ(identity.subscriptionCount(), 100u);
}

}  // namespace
