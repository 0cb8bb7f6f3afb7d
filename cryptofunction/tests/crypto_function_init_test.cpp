// Life cycle of the process-wide facade and the stand-alone adapter facades.
#include <fstream>

#include "engine_test_support.h"
#include "quern/exception.h"
#include "quern/file_util.h"

namespace kovra::test {
namespace {

// Exercises the facade that cryptoInit creates, getCrypto hands out as a shared handle and
// cryptoDeinit lets go. The fixture calls cryptoDeinit before and after each test, so each starts
// without a facade whatever ran earlier. The tests cover calls out of order, repeated and failed
// initialisation, and handles kept past the end. Two of them leave the process-wide facade aside:
// one drives setConfig on a facade of its own, the other uses the adapter's single software
// instance.
class CryptoInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keyDbDir();
        cryptoDeinit();
    }
    void TearDown() override { cryptoDeinit(); }
};

void expectNotInitialised()
{
    try {
        getCrypto();
        ADD_FAILURE() << "getCrypto did not throw";
    } catch (const SysException& e) {
        EXPECT_STREQ(e.what(), "getCrypto() is called before cryptoInit()");
    }
}

TEST_F(CryptoInitTest, GetCryptoBeforeInitAndAfterDeinitThrows)
{
    expectNotInitialised();
    cryptoInit(swConfig());
    EXPECT_NO_THROW(getCrypto());
    cryptoDeinit();
    expectNotInitialised();
}

TEST_F(CryptoInitTest, SecondInitKeepsTheFirstFacadeAndConfiguration)
{
    auto first = swConfig();
    first.swThreads = 3;
    cryptoInit(first);
    const auto facade = getCrypto();
    auto second = swConfig();
    // Asks for another engine type and thread count, so any part of the second configuration taken
    // over would show below.
    second.signHSM.activate = true;
    second.swThreads = 7;
    cryptoInit(second);
    EXPECT_EQ(getCrypto().get(), facade.get());
    EXPECT_EQ(getCrypto()->typeName(), "SW_OSSL");
    EXPECT_EQ(getCrypto()->getConfig().swThreads, 3u);
}

TEST_F(CryptoInitTest, DeinitTwiceDoesNothingTheSecondTime)
{
    cryptoInit(swConfig());
    // Capturing starts after cryptoInit, so the log holds only what the two cryptoDeinit calls
    // write.
    quern_test::CapturedLog log(spdlog::level::trace);
    cryptoDeinit();
    cryptoDeinit();
    const std::string text = log.text();
    const auto first = text.find("cryptoDeinit called");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("cryptoDeinit called", first + 1), std::string::npos);
}

TEST_F(CryptoInitTest, ReinitBuildsNewFacadeWithNewConfiguration)
{
    cryptoInit(swConfig());
    // Holding the old handle keeps its facade alive, so the new one cannot get the same address
    // and comparing pointers is meaningful.
    const auto first = getCrypto();
    cryptoDeinit();
    auto config = swConfig();
    config.pkCacheSize = 5;
    cryptoInit(config);
    EXPECT_NE(getCrypto().get(), first.get());
    EXPECT_EQ(getCrypto()->getConfig().pkCacheSize, 5u);
    EXPECT_EQ(first->getConfig().pkCacheSize, 1000u);
}

TEST_F(CryptoInitTest, HandleOutlivesDeinit)
{
    cryptoInit(swConfig());
    const auto handle = getCrypto();
    cryptoDeinit();
    // Creating, exporting and deleting a key needs the engine and the key database, so both must
    // still work through the handle.
    const auto id = handle->newPrivateKey(EccCurve::NISTP256, PrivateKeyType::SIGNING);
    EXPECT_EQ(handle->exportPrivateKey(id).size(), 32u);
    handle->deletePrivateKey(id);
}

// The key database cannot open (its path is a file): cryptoInit reports a SysException, leaves no
// facade behind, and a later call with a usable path succeeds.
TEST_F(CryptoInitTest, FailedInitLeavesNothingAndCanBeRetried)
{
    quern_test::TempDir dir;
    const std::string file = dir / "not-a-directory";
    std::ofstream(file) << "x";
    // Drops the open database, so that cryptoInit has to open one at the bad path.
    KeyDB::reset();
    auto bad = swConfig();
    bad.dbPath = file;
    try {
        cryptoInit(bad);
        ADD_FAILURE() << "cryptoInit did not throw";
    } catch (const SysException& e) {
        EXPECT_STREQ(e.what(), "CryptoFunction init failed");
    }
    expectNotInitialised();
    // Drops the database state once more, so the retry opens at the usable path.
    KeyDB::reset();
    cryptoInit(swConfig());
    EXPECT_EQ(getCrypto()->typeName(), "SW_OSSL");
}

// A CryptoException from start-up reaches the caller as it was thrown.
TEST_F(CryptoInitTest, SetConfigPassesEngineFailuresUnchanged)
{
    struct FailingInit : CryptoEngineSW {
        int calls = 0;
        void init() override
        {
            // Fails on the first call only. The base init is not called, so no engine start-up
            // takes place in this test.
            if (++calls == 1)
                throw CryptoException("init", 7, false, CryptoEValue::HSM_ERROR_INIT, "no service");
        }
    };
    // The facade owns the engine through EnginePtr; this pointer is only for reading calls and is
    // valid while the facade lives.
    auto* engine = new FailingInit();
    CryptoFunction facade{CryptoFunction::EnginePtr(engine)};
    try {
        facade.setConfig(swConfig());
        ADD_FAILURE() << "setConfig did not throw";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.code(), CryptoEValue::HSM_ERROR_INIT);
        EXPECT_STREQ(e.what(), "no service");
    }
    // init failed, so it runs again on the next configuration, and only then.
    EXPECT_TRUE(facade.setConfig(swConfig()));
    EXPECT_TRUE(facade.setConfig(swConfig()));
    EXPECT_EQ(engine->calls, 2);
}

TEST_F(CryptoInitTest, SoftwareAdapterConfiguresOnce)
{
    quern_test::TempDir dir;
    auto config = swConfig();
    config.dbPath = dir / "adapter/keys";
    config.signHSM.activate = true;
    // Only the first call in the process applies its configuration, so the checks on config need
    // this to be that first call.
    CryptoFunction* first = CryptoFunctionAdapter::getCryptoFunctionSWInstance(config);
    EXPECT_TRUE(isDirExist(config.dbPath));
    auto other = swConfig();
    other.dbPath = dir / "elsewhere";
    CryptoFunction* second = CryptoFunctionAdapter::getCryptoFunctionSWInstance(other);
    EXPECT_EQ(first, second);
    EXPECT_FALSE(isDirExist(other.dbPath));
    EXPECT_EQ(first->typeName(), "SW_OSSL");
    // The adapter overrides what it was given: testInstance is set, and signHSM is off although
    // config turned it on.
    EXPECT_TRUE(first->getConfig().testInstance);
    EXPECT_FALSE(first->getConfig().signHSM.activate);
    // It shares the process's key database.
    const auto id = first->newPrivateKey(EccCurve::NISTP256, PrivateKeyType::SIGNING);
    OctStr stored;
    KeyDB::inst("")->getValue(id, stored);
    EXPECT_EQ(stored.size(), 32u);
    first->deletePrivateKey(id);
}

}  // namespace
}  // namespace kovra::test
