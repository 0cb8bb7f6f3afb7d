// Hardware engines: start-up and shutdown over the Craton2 and HED SDKs, the status-code tables,
// and the HSM key, signing, derivation, decryption and random operations.

#include "cryptofunction/crypto_engine_hw.h"

#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "hed/hed_sdk.h"
#include "hw_state.h"
#include "quern/logger.h"
#include "quern/station_file.h"
#include "swcrypto/ec_keys.h"
#include "swcrypto/ecdsa.h"

namespace kovra {

namespace hw {

// Built at the first call, which C++ makes thread-safe for a local static. Callers get a reference
// to the one object, so a change made through it is seen by every other user of the hardware
// state.
State& state()
{
    // Process lifetime: set up again by each engine's init (wait settings, caches made anew) and
    // its caches emptied at the engine's end.
    static State s;
    return s;
}

}  // namespace hw

namespace {

// Serves message text alone: the error value comes from hedCodeToEValue, which has its own shorter
// list. A code added here changes what is logged, not what callers can branch on.
const std::map<std::uint32_t, const char*>& hedNames()
{
    // Process lifetime: a code table.
    static const std::map<std::uint32_t, const char*> names = {
        {0x00000000, "SE_SUCCESS"},
        {0x10006100, "SE_ERR_EXPECT_LENGTH"},
        {0x10006281, "SE_ERR_RETURN_DATA"},
        {0x10006283, "SE_ERR_FILE_KEY_INVALID"},
        {0x10006300, "SE_ERR_NUM_RETRY"},
        {0x10006400, "SE_ERR_FLAG_UNCHANGED"},
        {0x10006581, "SE_ERR_WRITE_FLASH"},
        {0x10006582, "SE_ERR_CODE_RUN"},
        {0x10006700, "SE_ERR_LENGTH"},
        {0x10006900, "SE_ERR_CLA_NOT_MATCH"},
        {0x10006901, "SE_ERR_STATUS_INVALID"},
        {0x10006981, "SE_ERR_STRUCTURSE_NOT_INVALID"},
        {0x10006982, "SE_ERR_SECURITY_VIOLATION"},
        {0x10006983, "SE_ERR_AUTHENTICATION_LOCKED"},
        {0x10006984, "SE_ERR_CHALLENGSE_NOT_GET"},
        {0x10006985, "SE_ERR_OPERATION_VIOLATION"},
        {0x10006986, "SE_ERR_FILE_NOT_SELECTED"},
        {0x10006987, "SE_ERR_SECURITY_MESSAGE"},
        {0x10006988, "SE_ERR_SECURITY_DATA_INCORRECT"},
        {0x10006A80, "SE_ERR_VERIFY_FAILURE"},
        {0x10006A81, "SE_ERR_FUNCTION_UNSUPPORTED"},
        {0x10006A82, "SE_ERR_FILE_NOT_FOUND"},
        {0x10006A83, "SE_ERR_RECORD_NOT_FOUND"},
        {0x10006A84, "SE_ERR_SPACSE_NOT_ENOUGH"},
        {0x10006A86, "SE_ERR_P1P2_INVALID"},
        {0x10006B00, "SE_ERR_OUT_OF_BOUND"},
        {0x10006C00, "SE_ERR_DATA_RETURN_LENGTH"},
        {0x10006D00, "SE_ERR_APDU_UNSUPPORTED"},
        {0x10006E00, "SE_ERR_CLA_INVALID"},
        {0x10006E01, "SE_ERR_COMMAND_TURN_INVALID"},
        {0x10006E02, "SE_ERR_SECURITY_INVALID"},
        {0x10006F00, "SE_ERR_REFERENCE_DATA_INVALID"},
        {0x10009303, "SE_ERR_APPLICATION_LOCKED"},
        {0x10009401, "SE_ERR_ALG_UNSUPPORTED"},
        {0x10009402, "SE_ERR_KEYTYPSE_UNSUPPORTED"},
        {0x10009403, "SE_ERR_KEY_NOT_FOUND"},
        {0x10009404, "SE_ERR_ID_EXISTED"},
        {0x10009405, "SE_ERR_KEYTYPE_EXISTED"},
        {0x10009406, "SE_ERR_MAC_INVALID"},
        {0x10009500, "SE_ERR_DATA_TRANSMIT_LENGTH"},
        {0x20000000, "SE_ERR_HANDLE_INVALID"},
        {0x20000001, "SE_ERR_PARAM_INVALID"},
        {0x30000000, "SE_ERR_INIT"},
        {0x30000001, "SE_ERR_BUSY"},
        {0x30000002, "SE_ERR_TIMEOUT"},
        {0x30000003, "SE_ERR_ATR"},
        {0x30000004, "SE_ERR_LRC_CRC"},
        {0x30000005, "SE_ERR_LEN"},
        {0x30000006, "SE_ERR_DATA"},
        {0x30000007, "SE_ERR_COMM"},
        {0x30000008, "SE_ERR_NO_SELECT"},
        {0x30000009, "SE_ERR_UPDATE"},
    };
    return names;
}

// Marked noreturn so that value-returning functions such as hedKeyType can end in a call to it
// without a return statement.
[[noreturn]] void raise(const char* function, int line, CryptoEValue code, std::string message)
{
    throw CryptoException(function, line, false, code, std::move(message));
}

// The HSM failure form: the mapped code and the step's text filled with the status and its name.
#define HED_FAIL(text, rc) \
    raise(__func__, __LINE__, hedCodeToEValue(rc), fmt::format(text, rc, convertRetrunCodeToString(rc)))
// A macro rather than a function, so that __func__ and __LINE__ are those of the failing step. The
// text needs three placeholders in the order id, status, status name. rc is expanded more than
// once, so pass a variable and never a call to the device.
#define HED_FAIL_ID(text, id, rc) \
    raise(__func__, __LINE__, hedCodeToEValue(rc), fmt::format(text, id, rc, convertRetrunCodeToString(rc)))
// The text has one placeholder, filled with the SDK's own wording for the status rather than its
// number.
#define ATLK_FAIL(text, rc) raise(__func__, __LINE__, atlkCodeToEValue(rc), fmt::format(text, atlk_rc_to_str(rc)))

// Holds the decoded HSM secrets for the length of init. The destructor wipes both arrays, so they
// are cleared on a normal return and also when a later start-up step throws.
struct HsmAccess {
    std::array<std::uint8_t, 16> pin{};
    std::array<std::uint8_t, 16> transportKey{};
    ~HsmAccess()
    {
        OPENSSL_cleanse(pin.data(), pin.size());
        OPENSSL_cleanse(transportKey.data(), transportKey.size());
    }
};

// Takes the path and a reason and must never be given file content, since both end up in the
// exception text. The line it reports is its own, so the reason is what tells one failure from
// another.
[[noreturn]] void accessFail(const std::string& path, const std::string& why)
{
    raise("init", __LINE__, CryptoEValue::HSM_ERROR_INIT, fmt::format("[HED] HSM access settings {}: {}", path, why));
}

// Reads the PIN (32 hexadecimal digits) and the transport key (16 printable characters) from
// the owner-only settings file, opened where it was checked (quern/station_file.h): no folder on
// its way that another user may change, no link of another user; nothing of them is logged.
void readAccess(const std::string& dir, HsmAccess& out)
{
    const StationFile::Item access{"HSM access file", "crypto.signHSM.configPath", StationFile::Kind::file,
                                   StationFile::Use::keys};
    // An empty directory setting means the working directory: "" gives "./hed_access.json", while
    // "/etc/hsm" gives "/etc/hsm/hed_access.json".
    const std::string path = (dir.empty() ? std::string(".") : dir) + "/" + CryptoEngineHWBase::kAccessFile;
    std::string text;
    try {
        const std::optional<StationFile> file = StationFile::open(path, access);
        if (!file)
            accessFail(path, "cannot be opened: there is none");
        text = file->read(4096);
    } catch (const StationFileRefused& e) {
        accessFail(path, e.problem());
    } catch (const SysException& e) {
        accessFail(path, e.what());
    }
    // With exceptions turned off, broken JSON comes back as a discarded value and joins the check
    // below. A parse exception would leave before the wipe of text, and its message can quote part
    // of the input.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    OPENSSL_cleanse(text.data(), text.size());
    // The order matters: contains is asked on an object, and operator[] is reached once the key is
    // known to exist. On a non-const value operator[] would otherwise insert a null for a missing
    // key, or throw if j were not an object.
    if (j.is_discarded() || !j.is_object() || !j.contains("pin") || !j["pin"].is_string() ||
        !j.contains("transportKey") || !j["transportKey"].is_string())
        accessFail(path, "needs the strings \"pin\" and \"transportKey\"");
    std::string pin = j["pin"].get<std::string>();
    std::string key = j["transportKey"].get<std::string>();
    j = nullptr;
    // The lengths gate the loop below: with 32 and 16 characters the indexes 2 * k + 1 and k end
    // at 31 and 15. A wrong length skips the loop and is reported after the wipes.
    bool ok = pin.size() == 32 && key.size() == 16;
    for (std::size_t k = 0; ok && k < 16; ++k) {
        // Gives the value 0 to 15 of a hexadecimal digit in either case, or -1 for any other
        // character.
        const auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(pin[2 * k]);
        const int lo = nibble(pin[2 * k + 1]);
        // Printable means 0x20 to 0x7E, so a space is accepted and DEL is not. Bytes from 0x80 up
        // fail whichever way char is signed: as negative values they miss the lower bound, as
        // positive ones the upper.
        ok = hi >= 0 && lo >= 0 && key[k] >= 0x20 && key[k] < 0x7F;
        // Two digits make one byte: "3A" gives 3 * 16 + 10 = 58, which is 0x3A. A bad digit stores
        // a meaningless byte here, but ok is already false, so the loop ends and the function
        // throws before out is used.
        out.pin[k] = static_cast<std::uint8_t>(hi * 16 + lo);
        out.transportKey[k] = static_cast<std::uint8_t>(key[k]);
    }
    // Both strings are wiped before ok is looked at, so a refused file leaves no more of them
    // behind than an accepted one.
    OPENSSL_cleanse(pin.data(), pin.size());
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok)
        accessFail(path, "\"pin\" must be 32 hexadecimal digits and \"transportKey\" 16 printable characters");
}

// HED_PIN_SIZE must not exceed the 16 bytes of access.pin, since memcpy reads that many. The
// returned record is a plain struct holding the PIN in clear, so the caller has to wipe it; init
// does so on each path.
hed_pin_t pinRecord(const HsmAccess& access)
{
    hed_pin_t r{};
    std::memcpy(r.pin, access.pin.data(), HED_PIN_SIZE);
    r.len = HED_PIN_SIZE;
    return r;
}

// Doubles as the curve check of the HSM operations: multiplyAdd and the two derivation methods
// call it and drop the result, just to have it throw for a curve other than P-256 and SM2.
std::uint8_t hedKeyType(EccCurve curve)
{
    if (curve == EccCurve::NISTP256)
        return HED_KEY_TYPE_P256;
    if (curve == EccCurve::SM2)
        return HED_KEY_TYPE_SM2;
    raise("hedKeyType", __LINE__, CryptoEValue::NOT_SUPPORTED, "[HED] - Curve not supported");
}

// x || y written by the HSM into a key record.
OctStr publicFrom(const hed_key_t& rec)
{
    // Two 32-byte coordinates without a leading form byte. The length comes from the device, so it
    // is checked before it serves as the copy length.
    if (rec.len != 64)
        raise("publicFrom", __LINE__, CryptoEValue::FAILURE,
              fmt::format("[HED] unexpected public key length {}", rec.len));
    return OctStr(rec.data, rec.len);
}

// Takes exactly 32 bytes: a shorter scalar is refused, not padded with zeros. It throws before the
// caller has reserved a key id.
hed_bignum_t bignum(const OctStr& value)
{
    if (value.size() != 32)
        raise("bignum", __LINE__, CryptoEValue::NOT_SUPPORTED, "[HED] only 32-byte scalars are supported");
    hed_bignum_t b{};
    b.len = 32;
    std::memcpy(b.data, value.data(), 32);
    return b;
}

// For ids 1 to 239 the low byte is the id itself, so id 17 is slot 17. Beyond that it would wrap
// onto another key's slot: 300 & 0xFF is 44. Callers therefore test isHsmKeyId first, or pass an
// id just requested for the slot range.
std::uint8_t slotOf(std::uint32_t keyId) { return static_cast<std::uint8_t>(keyId & 0xFF); }

}  // namespace

// An unknown code yields a fixed text instead of an error, so the failure macros can call this
// while they build an exception message.
std::string convertRetrunCodeToString(std::uint32_t code)
{
    const auto& names = hedNames();
    auto it = names.find(code);
    if (it == names.end()) {
        KOVRA_LOG_DEBUG("Error code not defined in HED. error code: 0x{:X}", code);
        return "Unknown HED error code";
    }
    return it->second;
}

// The named cases are all from the 0x3000000x group. Anything else becomes FAILURE, so 0x10006983
// and 0x10009403 look the same to code that tests the value; the status number and its name
// survive in the message text.
CryptoEValue hedCodeToEValue(std::uint32_t code)
{
    switch (code) {
    case 0x30000000: return CryptoEValue::HSM_ERROR_INIT;
    case 0x30000001: return CryptoEValue::MISCELLANEOUS_ERROR;
    case 0x30000002: return CryptoEValue::HSM_ERROR_GENERAL;
    case 0x30000003: return CryptoEValue::HSM_ERROR_ATR;
    case 0x30000008: return CryptoEValue::MISCELLANEOUS_ERROR;
    default: return CryptoEValue::FAILURE;
    }
}

CryptoEValue atlkCodeToEValue(atlk_rc_t code)
{
    using E = CryptoEValue;
    // The status code is the index, so the entries must stay in the SDK's numeric order. Code 8, a
    // timeout, picks the ninth entry, HSM_ERROR_GENERAL; an entry inserted above it would shift
    // every later mapping by one.
    static constexpr std::array<E, 29> table = {
        E::FAILURE,             // 0, not raised
        E::FAILURE,             // Unspecified error
        E::INVALID_INPUT,       // Invalid argument
        E::NOT_SUPPORTED,       // Operation not supported
        E::INVALID_INPUT,       // Object in invalid state
        E::INVALID_INPUT,       // Object not found
        E::INVALID_INPUT,       // Object already exists
        E::INVALID_INPUT,       // Not ready to perform operation
        E::HSM_ERROR_GENERAL,   // Operation timed out
        E::INVALID_INPUT,       // Numerical argument out of domain
        E::INVALID_INPUT,       // Numerical result out of range
        E::MEMORY_ERROR,        // Failed to allocate memory
        E::INVALID_ADDRESS,     // Address already in use
        E::MISCELLANEOUS_ERROR, // Connection refused
        E::MISCELLANEOUS_ERROR, // Connection lost
        E::MISCELLANEOUS_ERROR, // Protocol error
        E::MISCELLANEOUS_ERROR, // Protocol version mismatch
        E::INVALID_INPUT,       // Array access out of bounds
        E::INVALID_ADDRESS,     // Address not aligned as required
        E::MEMORY_ERROR,        // Buffer is too small
        E::MISCELLANEOUS_ERROR, // Input/output error
        E::INVALID_ADDRESS,     // Bad address
        E::MEMORY_ERROR,        // Empty
        E::MEMORY_ERROR,        // Buffer is too big
        E::HSM_ERROR_GENERAL,   // eHSM authentication failure
        E::HSM_ERROR_GENERAL,   // eHSM error
        E::MISCELLANEOUS_ERROR, // Invalid packet
        E::MEMORY_ERROR,        // Queue full
        E::MEMORY_ERROR,        // Disabled
    };
    // The table covers 0 to 28. A negative code, or one from 29 up, gives FAILURE instead of an
    // out-of-range read.
    if (code < 0 || static_cast<std::size_t>(code) >= table.size())
        return E::FAILURE;
    return table[static_cast<std::size_t>(code)];
}

// ---- start-up and shutdown ----------------------------------------------------------------------

std::string CryptoEngineHWBase::name() { return "HED"; }

// Runs in a fixed order: claim the process-wide state, make the caches, bring up the Craton2
// services and socket, then the HSM if it is activated. A failing step throws and undoes nothing
// itself; the claim and the socket are given back by the destructor.
void CryptoEngineHWBase::init()
{
    hw::State& st = hw::state();
    const CryptoEngineHWBase* expected = nullptr;
    // A failed exchange writes the current owner into expected. If that is this engine, init is
    // being run again and goes on; if it is another one, the call is refused before the running
    // engine's state has been touched.
    if (!st.owner.compare_exchange_strong(expected, this) && expected != this)
        raise(__func__, __LINE__, CryptoEValue::NOT_SUPPORTED,
              "A hardware engine is already running in this process");

    const auto& vp = m_config.venderSpecific.autotalks.verifyParams;
    // Made after the claim, because replacing the caches earlier would pull them from under an
    // engine that is already running. Both take their size from pkCacheSize.
    st.pkCache = std::make_unique<hw::PointCache>(m_config.pkCacheSize);
    st.zCache = std::make_unique<hw::OctStrCache>(m_config.pkCacheSize);
    if (!vp.verifySignature)
        KOVRA_LOG_WARN("Option ('venderSpecific.autotalks.verifyParams.verifySignature') is set to false. When "
                       "performing verifyAsync consumer thread, signature verification step will be skipped.");
    // Any value other than the exact text "FOREVER" selects the timeout, a misspelt or lower-case
    // one included, and waitUsec applies in that case alone.
    if (vp.waitType == "FOREVER") {
        st.wait.wait_type = ATLK_WAIT_TYPE_FOREVER;
    } else {
        st.wait.wait_usec = vp.waitUsec;
        st.wait.wait_type = ATLK_WAIT_TYPE_TIMEOUT;
    }

    KOVRA_LOG_INFO("Init Autotalks CRATON interface");
    atlk_rc_t rc = ref_sys_init(nullptr, nullptr, nullptr, nullptr);
    if (rc != ATLK_OK)
        ATLK_FAIL("ref_sys_init failed : {}", rc);
    rc = ehsm_service_get(nullptr, &st.ehsmService);
    if (rc != ATLK_OK)
        ATLK_FAIL("ehsm_service_get failed : {}", rc);
    rc = ecc_service_get(nullptr, &st.eccService);
    if (rc != ATLK_OK)
        ATLK_FAIL("ecc_service_get failed : {}", rc);
    // Needs the service handle fetched just above. From here on a throw in init leaves a live
    // socket in the shared state, and the destructor deletes it because the pointer is not null.
    rc = ecc_socket_create(st.eccService, &st.eccSocket);
    if (rc != ATLK_OK)
        ATLK_FAIL("ecc_socket_create failed : {}", rc);

    // Without the HSM the engine is complete at this point. The destructor tests the same flag
    // before it disconnects.
    if (!m_config.signHSM.activate)
        return;

    HsmAccess access;
    readAccess(m_config.signHSM.configPath, access);
    port_mcu_init();
    std::uint32_t hrc = _api_register(g_peripheral_bus_driver_PERIPHERAL_SPI, p_peripheral_device_PERIPHERAL_SPI0);
    if (hrc != 0)
        HED_FAIL("[HED] api_register failed. error(0x{:X}): {}", hrc);
    std::array<std::uint8_t, HED_CONN_RECORD_SIZE> conn{};
    std::uint32_t connLen = 0;
    // A non-zero answer is not an error here: it decides that the HSM is reset before the connect.
    // The reset and the connect share the same record buffer, so the connect overwrites what the
    // reset left.
    if (api_select(0, 0) != 0) {
        hrc = api_reset(conn.data(), &connLen);
        if (hrc != 0)
            HED_FAIL("[HED] api_reset failed. error(0x{:X}): {}", hrc);
    }
    hrc = api_connect(conn.data(), &connLen);
    if (hrc != 0)
        HED_FAIL("[HED] api_connect failed. error(0x{:X}): {}", hrc);
    hed_pin_t pin = pinRecord(access);
    hrc = api_verify_pin(&pin);
    if (hrc != 0) {
        // HED_FAIL throws and the SDK struct has no destructor to wipe it, so the PIN has to be
        // cleared first. The later failure branch does the same.
        OPENSSL_cleanse(&pin, sizeof pin);
        HED_FAIL("[HED] api_verify_pin failed. error(0x{:X}): {}", hrc);
    }
    hed_key_t transport{};
    transport.type = HED_KEY_TYPE_TRANSPORT;
    // Slot 0 lies below kFirstSlot, so the transport key cannot collide with a key id of the 1 to
    // 239 window.
    transport.slot = 0;
    transport.len = 16;
    std::memcpy(transport.data, access.transportKey.data(), 16);
    hrc = api_set_transkey(&transport);
    // Wiped before the result is tested, so one line serves both success and failure. The PIN
    // record has to live on, as it is presented once more below.
    OPENSSL_cleanse(&transport, sizeof transport);
    if (hrc != 0) {
        OPENSSL_cleanse(&pin, sizeof pin);
        HED_FAIL("[HED] api_set_transkey failed. error(0x{:X}): {}", hrc);
    }
    hrc = api_verify_pin(&pin);
    OPENSSL_cleanse(&pin, sizeof pin);
    if (hrc != 0)
        HED_FAIL("[HED] api_verify_pin failed. error(0x{:X}): {}", hrc);
}

CryptoEngineHWBase::~CryptoEngineHWBase()
{
    // Comes first, so that no verification thread is still running when the socket is deleted and
    // the caches are emptied.
    stopVerifyThreads();
    hw::State& st = hw::state();
    // An engine that was refused at init, or never had init called, does not own the shared state
    // and must leave the running engine's socket and caches alone.
    if (st.owner.load() != this)
        return;
    // An exception leaving a destructor would end the process, so whatever is thrown here is
    // logged instead. Device failures are return codes and are logged too, so a failed disconnect
    // does not stop the socket from being deleted.
    try {
        if (m_config.signHSM.activate) {
            const std::uint32_t rc = api_disconnect();
            if (rc != 0)
                KOVRA_LOG_WARN("[HED] api_disconnect failed. error(0x{:X}): {}", rc, convertRetrunCodeToString(rc));
        }
        if (st.eccSocket != nullptr) {
            const atlk_rc_t rc = ecc_socket_delete(st.eccSocket);
            if (rc != ATLK_OK)
                KOVRA_LOG_CRITICAL("ecc_socket_delete failed, rc={}", atlk_rc_to_str(rc));
            // Cleared because the state outlives this engine: a later owner whose init fails
            // before it creates a socket would otherwise delete this one again.
            st.eccSocket = nullptr;
        }
        if (st.zCache)
            st.zCache->clear();
        if (st.pkCache)
            st.pkCache->clear();
    } catch (...) {
        KOVRA_LOG_CRITICAL("CryptoFunction crashed: check memory");
    }
    // Released last, and also after a caught exception. Were it released earlier, a new engine
    // could claim the state while this one is still clearing it.
    st.owner.store(nullptr);
}

// ---- HSM operations -----------------------------------------------------------------------------

KeyIdAndOctets CryptoEngineHW::newPrivateKey(const EccCurve& curve, const PrivateKeyType& /*type*/)
{
    KOVRA_LOG_DEBUG("[HED] Generate Key Pair");
    // Checked before an id is taken, so an unsupported curve uses up no slot.
    const std::uint8_t keyType = hedKeyType(curve);
    // The database picks the id, and that id is also the slot number, which ties the record to the
    // HSM key. If the HSM call then fails, the id is given back with delValue.
    const std::uint32_t id = keyDB().getNewKeyIdSequential(kSlotCount, kFirstSlot);
    hed_key_t a{};
    a.type = keyType;
    // Record a receives the public half and b names the slot where the private half stays. The
    // private scalar is not read back.
    a.slot = HED_GEN_PUBLIC_SLOT;
    hed_key_t b{};
    b.slot = slotOf(id);
    const std::uint32_t rc = api_generate_keypair(&a, &b);
    if (rc != 0) {
        keyDB().delValue(id);
        raise(__func__, __LINE__, hedCodeToEValue(rc),
              fmt::format("newPrivateKey failed: {}, {}", static_cast<std::int32_t>(rc), id));
    }
    // The octets returned are the public key x || y, where a caller of a software engine might
    // expect the private key.
    return {id, publicFrom(a)};
}

KeyIdAndOctets CryptoEngineHW::importPrivateKey(const OctStr& key, const EccCurve& curve,
                                                const PrivateKeyType& /*type*/)
{
    KOVRA_LOG_DEBUG("[HED] Import PrivateKey");
    if (key.size() != 32)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT,
              "importPrivateKey: Only Supports curves of size 32 bytes");
    const std::uint8_t keyType = hedKeyType(curve);
    // The public key comes first: a key the curve refuses takes no id and no slot.
    const EccCurvePoint pub = getPublicFromOctStr(key, curve, SignType::UNCOMPRESSED);
    const std::uint32_t id = keyDB().getNewKeyIdSequential(kSlotCount, kFirstSlot);
    hed_key_t a{};
    hed_key_t b{};
    b.type = keyType;
    b.slot = slotOf(id);
    // The 32 bytes match the size check at the top, which is what keeps the copy from reading past
    // the end of key.
    b.len = 32;
    std::memcpy(b.data, key.data(), 32);
    const std::uint32_t rc = api_import_key(&a, &b, 1, 1);
    // b holds the private key in clear, so it is wiped before rc is looked at and the failure
    // branch needs no wipe of its own.
    OPENSSL_cleanse(&b, sizeof b);
    if (rc != 0) {
        // Gives the reserved id back, so a refused import does not use up one of the 239 slots.
        keyDB().delValue(id);
        HED_FAIL_ID("[HED] importPrivateKey failed. key id: {}, error(0x{:X}): {}", id, rc);
    }
    return {id, pub.point};
}

OctStr CryptoEngineHW::exportPrivateKey(const std::uint32_t& keyId)
{
    // The key database holds the public key of an HSM key: it must never pass for a scalar.
    if (isHsmKeyId(keyId))
        raise(__func__, __LINE__, CryptoEValue::NOT_SUPPORTED,
              fmt::format("[HED] the private key of key id {} stays in the HSM", keyId));
    return CryptoEngineSW::exportPrivateKey(keyId);
}

void CryptoEngineHW::deletePrivateKey(const std::uint32_t& keyId)
{
    if (!isHsmKeyId(keyId)) {
        CryptoEngineSW::deletePrivateKey(keyId);
        return;
    }
    KOVRA_LOG_DEBUG("[HED] deletePrivateKey");
    const std::uint32_t rc = api_del_key(slotOf(keyId));
    if (rc != 0)
        HED_FAIL_ID("[HED] api_del_key failed. key id: {}, error(0x{:X}): {}", keyId, rc);
    dropKey(keyId);
}

void CryptoEngineHW::keyDropped(std::uint32_t keyId)
{
    if (isHsmKeyId(keyId)) {
        const std::uint32_t rc = api_del_key(slotOf(keyId));
        // Logged and not thrown, because the record is already gone and the deletion cannot be
        // taken back. The base class is still told about the drop afterwards.
        if (rc != 0)
            KOVRA_LOG_ERROR("[HED] api_del_key failed for the deleted key id {} (0x{:X}); its slot stays taken", keyId, rc);
    }
    CryptoEngineSW::keyDropped(keyId);
}

void CryptoEngineHW::deleteSymmKey(const std::uint32_t& keyId, const SymmName& /*name*/)
{
    // Symmetric keys are software keys; an id of the HSM window names a key pair, not one of them.
    if (isHsmKeyId(keyId))
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT,
              fmt::format("key id {} is not a symmetric key", keyId));
    // The qualified call goes straight to the software engine and bypasses this class's override
    // of deletePrivateKey. Ids that get here are 0 or from 240 up.
    CryptoEngineSW::deletePrivateKey(keyId);
}

EccCurvePoint CryptoEngineHW::exportPublicKey(const std::uint32_t& keyId, const EccCurve& curve,
                                              const bool& compressed)
{
    if (!isHsmKeyId(keyId))
        return CryptoEngineSW::exportPublicKey(keyId, curve, compressed);
    KOVRA_LOG_DEBUG("[HED] exportPublicKey keyId : {}", keyId);
    EccCurvePoint point;
    point.curve = curve;
    point.form = EccCurvePointForm::UNCOMPRESSED;
    // The public key is read from the key database; the HSM is not asked. The curve in the result
    // is the one the caller passed.
    readKey(keyId, point.point);
    if (compressed)
        return convEccCurvePointForm(point, SignType::COMPRESSED);
    return point;
}

EccSignature CryptoEngineHW::sign(const std::uint32_t& keyId, const EccCurve& curve, const OctStr& message,
                                  const SignType& type, const OctStr& signerId)
{
    if (!isHsmKeyId(keyId))
        return CryptoEngineSW::sign(keyId, curve, message, type, signerId);
    if (type != SignType::X_ONLY)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT, "SM2 does not support SignType other than X_Only");
    if (curve != EccCurve::SM2)
        raise(__func__, __LINE__, CryptoEValue::NOT_SUPPORTED, "[HED] the HSM signs with SM2 keys only");

    // Names the signing key by type and slot; no key data is filled in, since the scalar is
    // already in the HSM.
    hed_key_t k{};
    k.type = HED_KEY_TYPE_SM2;
    k.slot = slotOf(keyId);
    const OctStr pub = exportPublicKey(keyId, curve, false).point;
    // An empty signer id stands for the default SM2 id. The size less one leaves out the closing
    // zero byte of the literal, which would otherwise enter the digest and give a different Z.
    const OctStr ident = signerId.empty() ? OctStr(kSm2DefaultId, sizeof(kSm2DefaultId) - 1) : signerId;
    // The id is copied into a fixed-size record below, so an oversized one must be refused here;
    // the stored public key gets the same treatment.
    if (ident.size() > HED_ID_MAX)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT,
              fmt::format("[HED] signer id of {} bytes exceeds {}", ident.size(), HED_ID_MAX));
    if (pub.size() > HED_KEY_DATA_SIZE)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT, "[HED] stored public key too long");
    hed_id_t idRec{};
    idRec.len = ident.size();
    std::memcpy(idRec.id, ident.data(), ident.size());
    hed_key_t pubRec{};
    pubRec.len = pub.size();
    std::memcpy(pubRec.data, pub.data(), pub.size());
    std::array<std::uint8_t, 32> za{};
    std::uint32_t rc = api_sm2_get_za(&idRec, &pubRec, za.data(), 0);
    if (rc != 0)
        HED_FAIL("[HED] api_sm2_get_za failed. error(0x{:X}): {}", rc);

    // SM2 signs over Z || message, where the 32-byte Z binds the signer id and the public key. A
    // 100-byte message makes 132 bytes of input. The data is passed on unhashed, and a verifier
    // must use the same id to arrive at the same Z.
    OctStr data(za.data(), za.size());
    data.insert(data.end(), message.begin(), message.end());
    const hed_mech_t mech{5, 0};
    std::array<std::uint8_t, 64> sig{};
    // Goes in as the buffer's capacity and comes back as the length written, which is why it is
    // checked again after the call.
    std::uint32_t sigLen = sig.size();
    rc = api_asym_sign(&k, &mech, data.data(), data.size(), sig.data(), &sigLen);
    if (rc != 0)
        HED_FAIL("[HED] api_asym_sign failed. error(0x{:X}): {}", rc);
    // The signature is r followed by s in equal halves, so the length must be even, above zero and
    // within the buffer. With 64 bytes, r is bytes 0 to 31 and s is bytes 32 to 63.
    if (sigLen == 0 || sigLen > sig.size() || sigLen % 2 != 0)
        raise(__func__, __LINE__, CryptoEValue::FAILURE, fmt::format("[HED] unexpected signature length {}", sigLen));
    EccSignature out;
    out.r.curve = EccCurve::SM2;
    out.r.form = EccCurvePointForm::X_ONLY;
    out.r.point = OctStr(sig.data(), sigLen / 2);
    out.s = OctStr(sig.data() + sigLen / 2, sigLen / 2);
    return out;
}

KeyIdAndOctets CryptoEngineHW::multiplyAdd(std::uint32_t caterPrivId, EccCurve curve, const OctStr& addend,
                                           const char* failText)
{
    // Called for its check alone. Like the scalar conversion below, it can throw, and both come
    // before an id is reserved, so bad input leaves nothing to give back.
    hedKeyType(curve);
    const hed_bignum_t a = bignum(addend);
    // The HSM computes multiplier * caterpillar key + addend. Read big-endian, 31 zero bytes and a
    // final 1 are the number one, so the new key is simply the caterpillar key plus the addend.
    hed_bignum_t m{};
    m.len = 32;
    m.data[31] = 1;
    const std::uint32_t id = keyDB().getNewKeyIdSequential(kSlotCount, kFirstSlot);
    KOVRA_LOG_DEBUG("[HED] v2x_private_key_multiply_add() cater:{} keyId{}", caterPrivId, id);
    hed_key_t out{};
    const std::uint32_t rc = v2x_private_key_multiply_add(slotOf(caterPrivId), slotOf(id), 0x11, m, a, &out);
    if (rc != 0) {
        keyDB().delValue(id);
        // failText is known at run time only, hence fmt::runtime, which gives up the compile-time
        // check of its placeholders. It must take the id, the status and the status name in that
        // order; a text that asks for more would throw a format error in place of this one.
        raise(__func__, __LINE__, hedCodeToEValue(rc),
              fmt::format(fmt::runtime(failText), id, rc, convertRetrunCodeToString(rc)));
    }
    return {id, publicFrom(out)};
}

KeyIdAndOctets CryptoEngineHW::genCocoonPrivateKey(const std::uint32_t& caterPrivId, const EccCurve& curve,
                                                   const OctStr& ek, const std::uint32_t& i, const std::uint32_t& j,
                                                   const bool& forCert)
{
    if (!isHsmKeyId(caterPrivId))
        return CryptoEngineSW::genCocoonPrivateKey(caterPrivId, curve, ek, i, j, forCert);
    // Refuses an unsupported curve before the expansion function is run.
    hedKeyType(curve);
    const OctStr f = expansionFunction(ek, i, j, forCert, curve);
    return multiplyAdd(caterPrivId, curve, f,
                       "[HED] v2x_private_key_multiply_add failed. key id : {}, error(0x{:X}): {}");
}

KeyIdAndOctets CryptoEngineHW::genExplicitButterflyPrivateKey(const std::uint32_t& caterPrivId, const OctStr& ek,
                                                              const std::uint32_t& i, const std::uint32_t& j,
                                                              const bool& forCert, const OctStr& r,
                                                              const EccCurve& curve)
{
    if (!isHsmKeyId(caterPrivId))
        return CryptoEngineSW::genExplicitButterflyPrivateKey(caterPrivId, ek, i, j, forCert, r, curve);
    hedKeyType(curve);
    const OctStr f = expansionFunction(ek, i, j, forCert, curve);
    // The sum f + r is formed in software and passed as one addend, so the new key is the
    // caterpillar key + f + r after a single HSM call and a single new slot.
    return multiplyAdd(caterPrivId, curve, scalarAddition(f, r, curve),
                       "[HED] v2x_private_key_multiply_add failed. key id: {}, error(0x{:X}): {}");
}

OctStr CryptoEngineHW::eciesDecrypt(const HashName& hashName, const std::uint32_t& rId, const EccCurvePoint& V,
                                    const OctStr& C, const OctStr& T, const std::uint32_t& tagLen, const OctStr& P1)
{
    if (!isHsmKeyId(rId))
        return CryptoEngineSW::eciesDecrypt(hashName, rId, V, C, T, tagLen, P1);
    if (V.curve != EccCurve::SM2)
        raise(__func__, __LINE__, CryptoEValue::FAILURE, "That curve is not supported");
    // Bounds the ciphertext and sizes the output buffer alike: in SM2 encryption the ciphertext
    // part is as long as the plaintext, so 256 bytes in need at most 256 bytes out.
    constexpr std::uint32_t kMaxPlain = 256;
    if (C.size() > kMaxPlain)
        raise(__func__, __LINE__, CryptoEValue::INVALID_INPUT,
              fmt::format("[HED] ciphertext of {} bytes exceeds {}", C.size(), kMaxPlain));
    const EccCurvePoint v =
        V.form == EccCurvePointForm::UNCOMPRESSED ? V : convEccCurvePointForm(V, SignType::UNCOMPRESSED);
    // The HSM gets one block in the order point, tag, ciphertext. The order is part of the format,
    // so the inserts must not be swapped. A 64-byte point, a 32-byte tag and 256 bytes of
    // ciphertext make 352 bytes.
    OctStr data = v.point;
    data.insert(data.end(), T.begin(), T.end());
    data.insert(data.end(), C.begin(), C.end());
    hed_key_t k{};
    k.type = HED_KEY_TYPE_SM2;
    k.slot = slotOf(rId);
    const hed_mech_t mech{0, 0};
    std::array<std::uint8_t, kMaxPlain> out{};
    std::uint32_t outLen = out.size();
    const std::uint32_t rc = api_asym_decrypt(&k, &mech, data.data(), data.size(), out.data(), &outLen);
    if (rc != 0)
        HED_FAIL("[HED] api_asym_decrypt failed. error(0x{:X}): {}", rc);
    // The length comes back from the device and is used for the copy below, so it is held against
    // the buffer first.
    if (outLen > out.size())
        raise(__func__, __LINE__, CryptoEValue::FAILURE, "[HED] plaintext longer than its buffer");
    OctStr plain(out.data(), outLen);
    // The plaintext has been copied into plain by now; the stack buffer is wiped so that the
    // returned copy is the one left.
    OPENSSL_cleanse(out.data(), out.size());
    return plain;
}

OctStr CryptoEngineHW::random(const std::uint32_t& size)
{
    // The HSM answers 16 bytes a call; larger sizes take several calls.
    OctStr out;
    // Reserving the full size keeps the string from growing step by step, which would leave stray
    // copies of random bytes in freed memory.
    out.reserve(size);
    while (out.size() < size) {
        std::array<std::uint8_t, 16> buf{};
        const std::uint32_t rc = api_get_random(buf.size(), buf.data());
        if (rc != 0)
            HED_FAIL("[HED] api_get_random failed. error(0x{:X}): {}", rc);
        // Takes what is still missing from the last block: for 40 bytes the three calls contribute
        // 16, 16 and 8. A size of 0 never enters the loop and returns an empty string, and a
        // failed call throws, so a caller never gets a short result.
        const std::size_t take = std::min<std::size_t>(buf.size(), size - out.size());
        out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take));
        OPENSSL_cleanse(buf.data(), buf.size());
    }
    return out;
}

OctStr CryptoEngineHW::getHedHsmIvd(IvdType type)
{
    // The result is 8 bytes for every type. The enum's numeric value goes to the HSM as it is, so
    // the values of IvdType must match the SDK's own.
    std::array<std::uint8_t, 8> buf{};
    const std::uint32_t rc = api_get_IVD(static_cast<std::uint32_t>(type), buf.data(), 0);
    if (rc != 0)
        HED_FAIL("[HED] api_get_IVD failed. error(0x{:X}): {}", rc);
    return OctStr(buf.data(), buf.size());
}

}  // namespace kovra
