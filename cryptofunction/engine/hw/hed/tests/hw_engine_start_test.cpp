// Start-up and shutdown of the hardware engines against the HSM and ECC service emulators, the
// two status-code tables, and the default configuration through the facade.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "hw_test_support.h"

namespace kovra::test {
namespace {

using Calls = std::vector<std::string>;

// Starts and stops the hardware engines against two emulators and compares the exact calls each
// records, the codes and texts of failed starts, and the engine the facade ends up with. Start-up
// runs the Autotalks steps first and the HSM steps after them, so an early failure must leave the
// HSM untouched. The engines share process-wide state with one owner at a time, which is why tests
// destroy one engine before starting the next. Many loops start a new engine right after a failed
// one and so also check that a failed start gives this state back.
const Calls kAtlkStart = {"ref_sys_init", "ehsm_service_get", "ecc_service_get", "ecc_socket_create"};
// The PIN is verified both before and after the transport key is set, so a test that wants the
// second verification to fail must let the first one pass. Position 3 is api_connect, which the
// reset test relies on.
const Calls kHedStart = {"port_mcu_init",   "_api_register",    "api_select",    "api_connect",
                         "api_verify_pin",  "api_set_transkey", "api_verify_pin"};

using HwStart = HwFixture;

// Looks for a whole call name at any position. Tests that care about order compare complete lists
// instead.
bool called(const Calls& calls, const std::string& name)
{
    return std::find(calls.begin(), calls.end(), name) != calls.end();
}

TEST_F(HwStart, VerifyEngineCallsTheAutotalksServicesOnly)
{
    {
        // The inner scope ends the engine inside the test. As the trace is cleared before the
        // closing brace, what remains afterwards is the shutdown alone.
        auto engine = makeEngine<CryptoEngineHWVerify>(verifyOnlyConfig());
        EXPECT_EQ(engine->name(), "HED");
        EXPECT_EQ(eccemu::trace(), kAtlkStart);
        EXPECT_TRUE(hedemu::trace().empty());
        eccemu::clearTrace();
    }
    EXPECT_EQ(eccemu::trace(), Calls{"ecc_socket_delete"});
    EXPECT_TRUE(hedemu::trace().empty());
    EXPECT_EQ(eccemu::openSockets(), 0u);
}

TEST_F(HwStart, HsmEngineOpensTheSessionAndClosesIt)
{
    {
        auto engine = makeEngine<CryptoEngineHW>(hwConfig());
        EXPECT_EQ(engine->name(), "HED");
        EXPECT_EQ(eccemu::trace(), kAtlkStart);
        EXPECT_EQ(hedemu::trace(), kHedStart);
        eccemu::clearTrace();
        hedemu::clearTrace();
    }
    // Each emulator has its own trace, so these two checks fix what is closed on each side but not
    // the order between the two.
    EXPECT_EQ(hedemu::trace(), Calls{"api_disconnect"});
    EXPECT_EQ(eccemu::trace(), Calls{"ecc_socket_delete"});
}

TEST_F(HwStart, SelectFailureResetsBeforeConnecting)
{
    hedemu::failNext("api_select", 0x30000008);
    auto engine = makeEngine<CryptoEngineHW>(hwConfig());
    Calls expected = kHedStart;
    // Inserting at index 3 puts the reset after port_mcu_init, _api_register and the failed
    // api_select, and before api_connect. The select is not repeated after the reset.
    expected.insert(expected.begin() + 3, "api_reset");
    EXPECT_EQ(hedemu::trace(), expected);
}

struct StartFailure {
    // Chooses the emulator that gets the statuses: true for the HSM, false for the Autotalks
    // services.
    bool hed;
    const char* call;
    std::vector<std::uint32_t> statuses;  // injected in turn; 0 lets a call run
    CryptoEValue code;
    std::string message;
};

TEST_F(HwStart, FailingStepRaisesItsCodeAndMessage)
{
    const std::vector<StartFailure> cases = {
        {false, "ref_sys_init", {40}, CryptoEValue::FAILURE, "ref_sys_init failed : Unknown error"},
        {false, "ehsm_service_get", {24}, CryptoEValue::HSM_ERROR_GENERAL,
         "ehsm_service_get failed : eHSM authentication failure"},
        {false, "ecc_service_get", {11}, CryptoEValue::MEMORY_ERROR, "ecc_service_get failed : Failed to allocate memory"},
        {false, "ecc_socket_create", {13}, CryptoEValue::MISCELLANEOUS_ERROR,
         "ecc_socket_create failed : Connection refused"},
        {true, "_api_register", {0x30000003}, CryptoEValue::HSM_ERROR_ATR,
         "[HED] api_register failed. error(0x30000003): SE_ERR_ATR"},
        {true, "api_select", {1}, CryptoEValue::FAILURE, ""},  // placeholder replaced below
        {true, "api_connect", {0x30000002}, CryptoEValue::HSM_ERROR_GENERAL,
         "[HED] api_connect failed. error(0x30000002): SE_ERR_TIMEOUT"},
        {true, "api_verify_pin", {0x10006983}, CryptoEValue::FAILURE,
         "[HED] api_verify_pin failed. error(0x10006983): SE_ERR_AUTHENTICATION_LOCKED"},
        {true, "api_set_transkey", {0x30000000}, CryptoEValue::HSM_ERROR_INIT,
         "[HED] api_set_transkey failed. error(0x30000000): SE_ERR_INIT"},
        {true, "api_verify_pin", {0, 0x30000001}, CryptoEValue::MISCELLANEOUS_ERROR,
         "[HED] api_verify_pin failed. error(0x30000001): SE_ERR_BUSY"},
    };
    // Each case is copied because the api_select row has its message replaced in the loop.
    for (StartFailure c : cases) {
        // A failed select alone does not stop the start, since a reset follows it. This row
        // therefore makes the reset fail too and expects the reset's error.
        if (std::string(c.call) == "api_select") {
            // A failed reset after a failed select.
            hedemu::failNext("api_reset", 0x30000009);
            c.message = "[HED] api_reset failed. error(0x30000009): SE_ERR_UPDATE";
        }
        SCOPED_TRACE(c.message);
        // Statuses are used up one per call. With {0, 0x30000001} the first api_verify_pin
        // succeeds and the one after api_set_transkey fails.
        for (std::uint32_t s : c.statuses) {
            if (c.hed)
                hedemu::failNext(c.call, s);
            else
                eccemu::failNext(c.call, static_cast<atlk_rc_t>(s));
        }
        // A new engine for each case. If the previous failed start had kept its ownership of the
        // shared state, this one would be refused with NOT_SUPPORTED instead of the expected code.
        CryptoEngineHW engine;
        try {
            engine.configure(hwConfig());
            ADD_FAILURE() << "init succeeded";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        if (!c.hed) {
            EXPECT_FALSE(called(hedemu::trace(), "port_mcu_init")) << "no HSM start after a failed Autotalks step";
        }
        // Without this, an HSM start recorded in one case would still be in the trace when a later
        // case looks for port_mcu_init.
        hedemu::clearTrace();
        eccemu::clearTrace();
    }
}

TEST_F(HwStart, AccessSettingsMustBeOwnerOnlyAndComplete)
{
    struct Case {
        std::string text;
        mode_t mode;
    };
    const std::string good = std::string(R"({"pin": ")") + kTestPinHex + R"(", "transportKey": ")" +
                             kTestTransportKey + R"("})";
    // One defect at a time: complete settings that the group may read, a missing transport key,
    // text that is not JSON, and a PIN of the right length with characters that are not
    // hexadecimal.
    for (const Case& c : {Case{good, 0640}, Case{R"({"pin": "00"})", 0600}, Case{"not json", 0600},
                          Case{R"({"pin": "ZZ9A047CE255108B6F23D140990EB762", "transportKey": "Emulated-TK-0001"})",
                               0600}}) {
        SCOPED_TRACE(c.text);
        writeOwnerOnly(dir / "etc/hed_access.json", c.text, c.mode);
        CryptoEngineHW engine;
        try {
            engine.configure(hwConfig());
            ADD_FAILURE() << "init succeeded";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.code(), CryptoEValue::HSM_ERROR_INIT);
            EXPECT_EQ(std::string(e.what()).find(kTestPinHex), std::string::npos) << "the PIN is never shown";
        }
        // The settings are read before the HSM is started, so unusable ones must cause no HSM
        // traffic.
        EXPECT_FALSE(called(hedemu::trace(), "port_mcu_init"));
    }
}

// The access settings are opened where they were checked: a folder on their way that others may
// write, or a link of another user at their name, is refused before anything is read.
TEST_F(HwStart, AccessSettingsAreOpenedWhereTheyWereChecked)
{
    const std::string good = std::string(R"({"pin": ")") + kTestPinHex + R"(", "transportKey": ")" +
                             kTestTransportKey + R"("})";
    const std::string file = dir / "etc/hed_access.json";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* said;
        // Marks a case that needs root, because giving a link to another user is a privileged
        // operation. Such a case is skipped for other users.
        bool root;
    };
    const Case cases[] = {
        {"a folder others may write", [&] { ::chmod((dir / "etc").c_str(), 0777); },
         "which group or others may write (mode 0777)", false},
        {"a link of another user",
         [&] {
             // The link's target is a complete file with owner-only access, so the owner of the
             // link is the one thing left to refuse. lchown changes the link itself, where chown
             // would follow it to the target.
             writeOwnerOnly(dir / "settings.json", good);
             std::filesystem::remove(file);
             ASSERT_EQ(::symlink((dir / "settings.json").c_str(), file.c_str()), 0);
             ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0);
         },
         "is a link of uid 65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root && ::geteuid() != 0)
            continue;
        // Written anew before each case, since the previous one removed the file during its
        // cleanup.
        writeOwnerOnly(file, good);
        c.spoil();
        CryptoEngineHW engine;
        try {
            engine.configure(hwConfig());
            ADD_FAILURE() << "init succeeded";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.code(), CryptoEValue::HSM_ERROR_INIT);
            // The message must name the file as configured, not the target of a link, so that the
            // operator finds the entry to correct.
            EXPECT_NE(std::string(e.what()).find("[HED] HSM access settings " + file + ": "), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
        }
        EXPECT_FALSE(called(hedemu::trace(), "port_mcu_init"));
        ::chmod((dir / "etc").c_str(), 0700);
        // Removes the link itself when there is one, so that the next write creates a plain file
        // instead of writing through the link.
        std::filesystem::remove(file);
    }
}

TEST_F(HwStart, WrongPinInTheSettingsIsTheHsmsRefusal)
{
    // These settings are well formed, so reading them succeeds and the refusal comes from
    // api_verify_pin. That is why the code is FAILURE, not the HSM_ERROR_INIT of unusable
    // settings.
    writeOwnerOnly(dir / "etc/hed_access.json",
                   R"({"pin": "00000000000000000000000000000000", "transportKey": "Emulated-TK-0001"})");
    CryptoEngineHW engine;
    try {
        engine.configure(hwConfig());
        ADD_FAILURE() << "init succeeded";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.code(), CryptoEValue::FAILURE);
        EXPECT_EQ(std::string(e.what()), "[HED] api_verify_pin failed. error(0x10006300): SE_ERR_NUM_RETRY");
    }
}

TEST_F(HwStart, ShutdownLogsFailuresAndGoesOn)
{
    auto engine = makeEngine<CryptoEngineHW>(hwConfig());
    // Both shutdown steps are made to fail. The failed disconnect must not keep the socket from
    // being deleted, and since this happens during destruction, the errors are logged instead of
    // thrown.
    hedemu::failNext("api_disconnect", 0x30000007);
    eccemu::failNext("ecc_socket_delete", 14);
    // Capturing starts at warn level, so a message logged below that would not be found.
    quern_test::CapturedLog log(spdlog::level::warn);
    engine.reset();
    EXPECT_NE(log.text().find("[HED] api_disconnect failed. error(0x30000007): SE_ERR_COMM"), std::string::npos);
    EXPECT_NE(log.text().find("ecc_socket_delete failed, rc=Connection lost"), std::string::npos);
    // The handle is let go: a new engine starts on a fresh socket.
    auto next = makeEngine<CryptoEngineHW>(hwConfig());
    EXPECT_EQ(next->name(), "HED");
}

TEST_F(HwStart, SecondStartedEngineIsRefusedAndTheFirstKeepsItsSocket)
{
    auto first = makeEngine<CryptoEngineHWVerify>(verifyOnlyConfig());
    {
        // The inner scope destroys the refused engine before the sockets are counted. Its
        // destructor must leave alone a socket that belongs to the first engine.
        CryptoEngineHWVerify second;
        try {
            second.configure(verifyOnlyConfig());
            ADD_FAILURE() << "second engine started";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.code(), CryptoEValue::NOT_SUPPORTED);
        }
    }
    EXPECT_EQ(eccemu::openSockets(), 1u);
    first.reset();
    EXPECT_EQ(eccemu::openSockets(), 0u);
    // Starts because the first engine gave up its ownership when it was destroyed; the refusal is
    // not permanent.
    auto third = makeEngine<CryptoEngineHWVerify>(verifyOnlyConfig());
    EXPECT_EQ(eccemu::openSockets(), 1u);
}

TEST(HwStatusTables, HedNamesAndMapping)
{
    struct Case {
        std::uint32_t code;
        const char* name;
        CryptoEValue value;
    };
    const Case cases[] = {
        {0x30000000, "SE_ERR_INIT", CryptoEValue::HSM_ERROR_INIT},
        {0x30000001, "SE_ERR_BUSY", CryptoEValue::MISCELLANEOUS_ERROR},
        {0x30000002, "SE_ERR_TIMEOUT", CryptoEValue::HSM_ERROR_GENERAL},
        {0x30000003, "SE_ERR_ATR", CryptoEValue::HSM_ERROR_ATR},
        {0x30000004, "SE_ERR_LRC_CRC", CryptoEValue::FAILURE},
        {0x30000005, "SE_ERR_LEN", CryptoEValue::FAILURE},
        {0x30000006, "SE_ERR_DATA", CryptoEValue::FAILURE},
        {0x30000007, "SE_ERR_COMM", CryptoEValue::FAILURE},
        {0x30000008, "SE_ERR_NO_SELECT", CryptoEValue::MISCELLANEOUS_ERROR},
        {0x30000009, "SE_ERR_UPDATE", CryptoEValue::FAILURE},
        {0x00000000, "SE_SUCCESS", CryptoEValue::FAILURE},
        {0x10006100, "SE_ERR_EXPECT_LENGTH", CryptoEValue::FAILURE},
        {0x10006981, "SE_ERR_STRUCTURSE_NOT_INVALID", CryptoEValue::FAILURE},
        {0x10006983, "SE_ERR_AUTHENTICATION_LOCKED", CryptoEValue::FAILURE},
        {0x10006A84, "SE_ERR_SPACSE_NOT_ENOUGH", CryptoEValue::FAILURE},
        {0x10009402, "SE_ERR_KEYTYPSE_UNSUPPORTED", CryptoEValue::FAILURE},
        {0x10009403, "SE_ERR_KEY_NOT_FOUND", CryptoEValue::FAILURE},
        {0x10009500, "SE_ERR_DATA_TRANSMIT_LENGTH", CryptoEValue::FAILURE},
        {0x20000000, "SE_ERR_HANDLE_INVALID", CryptoEValue::FAILURE},
        {0x20000001, "SE_ERR_PARAM_INVALID", CryptoEValue::FAILURE},
        {0x12345678, "Unknown HED error code", CryptoEValue::FAILURE},
        {0x3000000A, "Unknown HED error code", CryptoEValue::FAILURE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(convertRetrunCodeToString(c.code), c.name);
        // Zero is success, so its name is checked but not its mapping, and the value in that row
        // is unused.
        if (c.code != 0) {
            EXPECT_EQ(hedCodeToEValue(c.code), c.value);
        }
    }
    // The log is captured at debug level, so the test holds whatever level the message for an
    // unknown code is written at. The code is expected as eight hexadecimal digits.
    quern_test::CapturedLog log(spdlog::level::debug);
    convertRetrunCodeToString(0x12345678);
    EXPECT_NE(log.text().find("Error code not defined in HED. error code: 0x12345678"), std::string::npos);
}

TEST(HwStatusTables, AutotalksMapping)
{
    using E = CryptoEValue;
    // Indexed by the return code itself, so a row added or removed shifts all those after it. For
    // example, entry 11 is MEMORY_ERROR and entry 24 is HSM_ERROR_GENERAL, as the start failures
    // above expect.
    const E expected[] = {E::FAILURE,  // 0 is never raised
                          E::FAILURE,         E::INVALID_INPUT,       E::NOT_SUPPORTED,       E::INVALID_INPUT,
                          E::INVALID_INPUT,   E::INVALID_INPUT,       E::INVALID_INPUT,       E::HSM_ERROR_GENERAL,
                          E::INVALID_INPUT,   E::INVALID_INPUT,       E::MEMORY_ERROR,        E::INVALID_ADDRESS,
                          E::MISCELLANEOUS_ERROR, E::MISCELLANEOUS_ERROR, E::MISCELLANEOUS_ERROR,
                          E::MISCELLANEOUS_ERROR, E::INVALID_INPUT,   E::INVALID_ADDRESS,     E::MEMORY_ERROR,
                          E::MISCELLANEOUS_ERROR, E::INVALID_ADDRESS, E::MEMORY_ERROR,        E::MEMORY_ERROR,
                          E::HSM_ERROR_GENERAL, E::HSM_ERROR_GENERAL, E::MISCELLANEOUS_ERROR, E::MEMORY_ERROR,
                          E::MEMORY_ERROR};
    static_assert(std::size(expected) == 29);
    for (atlk_rc_t rc = 1; rc < 29; ++rc)
        EXPECT_EQ(atlkCodeToEValue(rc), expected[rc]) << rc;
    // The first code past the table and a negative one both fall back to FAILURE, so a code must
    // be range-checked before it is used as an index.
    EXPECT_EQ(atlkCodeToEValue(29), E::FAILURE);
    EXPECT_EQ(atlkCodeToEValue(-1), E::FAILURE);
}

// The built-in defaults ask for HSM signing and hardware verification; with the emulators in
// place the facade starts on the HSM engine and its keys sign in the HSM.
TEST_F(HwStart, DefaultConfigurationStartsOnTheEmulators)
{
    const CryptoFunctionConfig defaults;
    ASSERT_TRUE(defaults.signHSM.activate);
    ASSERT_TRUE(defaults.verifyHWAccelerator.activate);
    CryptoFunctionConfig config = hwConfig();
    // Ties the test configuration to the defaults in the two switches that select the engine, so a
    // changed default shows up here.
    ASSERT_EQ(config.signHSM.activate, defaults.signHSM.activate);
    ASSERT_EQ(config.verifyHWAccelerator.activate, defaults.verifyHWAccelerator.activate);
    cryptoInit(config);
    auto crypto = getCrypto();
    EXPECT_EQ(crypto->typeName(), "HED");
    const std::uint32_t id = crypto->newPrivateKey(EccCurve::SM2, PrivateKeyType::SIGNING);
    EXPECT_TRUE(CryptoEngineHW::isHsmKeyId(id));
    EXPECT_TRUE(hedemu::slotUsed(static_cast<std::uint8_t>(id)));
    const OctStr message = filled(40, 0x42);
    const EccSignature sig = crypto->sign(id, EccCurve::SM2, message, SignType::X_ONLY, OctStr());
    const EccCurvePoint pub = crypto->exportPublicKey(id, EccCurve::SM2, false);
    EXPECT_EQ(crypto->verify(sig, message, pub, OctStr()), VerifyResult::SUCCESS);
    crypto->deletePrivateKey(id);
    // The local handle is dropped before cryptoDeinit, so the test no longer holds the facade when
    // slots and sockets are counted.
    crypto.reset();
    cryptoDeinit();
    EXPECT_EQ(hedemu::usedSlots(), 0u);
    EXPECT_EQ(eccemu::openSockets(), 0u);

    // The accelerator alone gives the verification engine; neither asks for the software one.
    for (bool accelerator : {true, false}) {
        SCOPED_TRACE(accelerator);
        config.signHSM.activate = false;
        config.verifyHWAccelerator.activate = accelerator;
        hedemu::clearTrace();
        eccemu::clearTrace();
        cryptoInit(config);
        // The verification engine also calls itself HED, so the name cannot tell it from the HSM
        // engine. The empty HSM trace checked below does.
        EXPECT_EQ(getCrypto()->typeName(), accelerator ? "HED" : "SW_OSSL");
        cryptoDeinit();
        EXPECT_TRUE(hedemu::trace().empty());
        // Stays empty for the software engine, which must not touch the Autotalks services. With
        // the accelerator it holds the four start calls and the socket deletion.
        Calls expected;
        if (accelerator) {
            expected = kAtlkStart;
            expected.push_back("ecc_socket_delete");
        }
        EXPECT_EQ(eccemu::trace(), expected);
    }
}

// A configuration that asks for a hardware engine gets it or no start at all, never the software
// engine in its place.
TEST_F(HwStart, HardwareThatCannotBeUsedFailsTheStart)
{
    const std::string good = std::string(R"({"pin": ")") + kTestPinHex + R"(", "transportKey": ")" +
                             kTestTransportKey + R"("})";
    struct Case {
        const char* what;
        std::function<void()> spoil;
        // Picks the configuration: true starts the HSM engine, false the verification engine,
        // which needs no access settings.
        bool hsm;
    };
    const Case cases[] = {
        {"no HSM access settings", [&] { std::filesystem::remove(dir / "etc/hed_access.json"); }, true},
        {"HSM does not connect", [] { hedemu::failNext("api_connect", 0x30000002); }, true},
        {"verification service down", [] { eccemu::failNext("ecc_socket_create", static_cast<atlk_rc_t>(13)); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the settings that the first case deletes; otherwise the connect case would fail
        // for the wrong reason.
        writeOwnerOnly(dir / "etc/hed_access.json", good);
        c.spoil();
        EXPECT_THROW(cryptoInit(c.hsm ? hwConfig() : verifyOnlyConfig()), CryptoException);
        // After the failed start no engine may be available, not even the software one.
        // cryptoDeinit then runs without a successful init and leaves a clean start for the next
        // case.
        EXPECT_THROW(getCrypto(), SysException);
        cryptoDeinit();
    }
}

}  // namespace
}  // namespace kovra::test
