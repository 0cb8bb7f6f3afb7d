// HED HSM emulator: key slots 1..239 kept in an owner-only file, P-256 and SM2 arithmetic on
// OpenSSL's big-number and curve calls, PIN and transport-key checks from the settings.

#include "hed/hed_emulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "hed/hed_sdk.h"
#include "hed/hed_status.h"
#include "quern/logging.h"
#include "quern/station_file.h"

// The SDK header leaves these two types opaque. Callers just hand the pointers back and
// _api_register compares the addresses, so the tag values play no part.
struct hed_bus_driver {
    int tag;
};
struct hed_device {
    int tag;
};

namespace {

hed_bus_driver g_spiBus{1};
hed_device g_spi0{2};

}  // namespace

extern "C" {
// A const object at namespace scope has internal linkage in C++ by default; the extern
// declarations in the SDK header give these pointers the external linkage that callers link
// against.
const hed_bus_driver_t* const g_peripheral_bus_driver_PERIPHERAL_SPI = &g_spiBus;
hed_device_t* const p_peripheral_device_PERIPHERAL_SPI0 = &g_spi0;
}

// Callers fill these records by layout, so a changed field or padding has to stop the build
// instead of shifting bytes at run time.
static_assert(sizeof(hed_key_t) == 924 && sizeof(hed_bignum_t) == 916 && sizeof(hed_id_t) == 132 &&
              sizeof(hed_pin_t) == 18 && sizeof(hed_mech_t) == 8);

namespace {

using Bytes = std::vector<std::uint8_t>;

// Clears the number's memory before freeing it, since many of these hold private scalars or values
// derived from them.
struct BnDel {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PtDel {
    void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct GrDel {
    void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct CtxDel {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;
using Pt = std::unique_ptr<EC_POINT, PtDel>;
using Group = std::unique_ptr<EC_GROUP, GrDel>;
using Ctx = std::unique_ptr<BN_CTX, CtxDel>;

constexpr std::uint32_t kFileMagic = 0x48454431;  // "HED1"
constexpr std::size_t kScalar = 32;
constexpr std::uint32_t kMaxPlain = 256;

// One private key: the type selects the curve and d is the scalar, big-endian and padded to 32
// bytes. The public key is not kept; it is computed when a key is generated or derived.
struct Slot {
    std::uint8_t type = 0;
    std::array<std::uint8_t, kScalar> d{};
};

// The whole state of the emulated module. setup and teardown replace it as a unit, so session,
// queued faults and trace start afresh with it.
struct Module {
    bool up = false;
    hedemu::Settings settings;
    // The slot table's folder as checked at setup: the table is read and stored within it.
    std::optional<kovra::StationFile> folder;
    // Ordered by slot number, so the same keys give the same file bytes.
    std::map<std::uint8_t, Slot> slots;
    std::uint32_t triesLeft = 0;
    // The flags are raised in this order: register, connect, PIN, transport key. Reset and
    // disconnect clear the last three but leave registered, so a new connect needs no new
    // registration.
    bool registered = false;
    bool connected = false;
    bool pinOk = false;
    bool transkeyOk = false;
    std::map<std::string, std::deque<std::uint32_t>> faults;
    std::deque<std::string> trace;
};

// The trace keeps the latest calls only, so a long-running process does not grow with it.
constexpr std::size_t kTraceLimit = 4096;

// Guards g_module. The control and SDK functions take it once at entry; the helpers, such as
// saveLocked, loadLocked, enter and storeSlot, expect it held and must not lock again, as the
// mutex is not recursive.
std::mutex g_mutex;
Module g_module;

// Takes the number from OpenSSL's secure heap when the process has set one up, otherwise from
// ordinary memory.
Bn bn() { return Bn(BN_secure_new()); }
Bn bnFrom(const std::uint8_t* p, std::size_t n) { return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr)); }

// Null for a type other than the two curves; generate and import use that as their check of the
// key type.
Group groupFor(std::uint8_t type)
{
    if (type == HED_KEY_TYPE_P256)
        return Group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (type == HED_KEY_TYPE_SM2)
        return Group(EC_GROUP_new_by_curve_name(NID_sm2));
    return nullptr;
}

// Hashes the parts as if they were joined in the given order, so callers need no buffer that puts
// secret and public pieces together.
bool sm3(std::initializer_list<std::pair<const std::uint8_t*, std::size_t>> parts, std::uint8_t out[32])
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) != 1)
        return false;
    for (const auto& [p, n] : parts)
        if (EVP_DigestUpdate(ctx.get(), p, n) != 1)
            return false;
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == 32;
}

// Pads on the left to 32 bytes. A coordinate or scalar with leading zero bytes would otherwise
// come out shorter and move the bytes behind it; a value too wide for 32 bytes fails.
bool putCoord(const BIGNUM* v, std::uint8_t* out) { return BN_bn2binpad(v, out, kScalar) == static_cast<int>(kScalar); }

// x || y of d·G.
bool publicOf(const EC_GROUP* g, const BIGNUM* d, std::uint8_t out[64], BN_CTX* ctx)
{
    Pt p(EC_POINT_new(g));
    Bn x = bn(), y = bn();
    return p && EC_POINT_mul(g, p.get(), d, nullptr, nullptr, ctx) == 1 &&
           EC_POINT_get_affine_coordinates(g, p.get(), x.get(), y.get(), ctx) == 1 && putCoord(x.get(), out) &&
           putCoord(y.get(), out + kScalar);
}

// Reads x || y, both big-endian, and gives null for a point off the curve. Decryption relies on
// this: multiplying the private scalar by a foreign point could reveal part of it.
Pt pointFrom(const EC_GROUP* g, const std::uint8_t* xy, BN_CTX* ctx)
{
    Pt p(EC_POINT_new(g));
    Bn x = bnFrom(xy, kScalar), y = bnFrom(xy + kScalar, kScalar);
    if (!p || EC_POINT_set_affine_coordinates(g, p.get(), x.get(), y.get(), ctx) != 1 ||
        EC_POINT_is_on_curve(g, p.get(), ctx) != 1)
        return nullptr;
    return p;
}

// True for 1 to n - 1, where n is the order of the group. Zero has no usable public key, and n or
// more would repeat a smaller scalar.
bool validScalar(const EC_GROUP* g, const BIGNUM* d)
{
    return !BN_is_zero(d) && !BN_is_negative(d) && BN_cmp(d, EC_GROUP_get0_order(g)) < 0;
}

// ---- persistence ------------------------------------------------------------------------------

constexpr const char* kSlotTable = "hed_slots.bin";

std::string fileOf(const hedemu::Settings& s) { return s.dir + "/" + kSlotTable; }

const kovra::StationFile::Item kSlotFolder{"HSM folder", "", kovra::StationFile::Kind::folder,
                                           kovra::StationFile::Use::write};

// Little-endian whatever the host, so the file can move between machines: 300 is stored as 2c 01
// 00 00. get32 is the inverse.
void put32(Bytes& b, std::uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

constexpr std::size_t kHeader = 12;  // magic, tries left, slot count
// Slot number, type and scalar take 34 bytes, so a table of three keys is 12 + 3 · 34 = 114 bytes
// long.
constexpr std::size_t kRecord = 2 + kScalar;

// Writes the table under a fresh name in its folder and renames it over the old one: a name left
// or put there is neither followed nor in the way, and what an earlier store cut off left at such
// a name goes first.
bool saveLocked()
{
    Bytes b;
    put32(b, kFileMagic);
    put32(b, g_module.triesLeft);
    put32(b, static_cast<std::uint32_t>(g_module.slots.size()));
    for (const auto& [n, s] : g_module.slots) {
        b.push_back(n);
        b.push_back(s.type);
        b.insert(b.end(), s.d.begin(), s.d.end());
    }
    bool ok = g_module.folder.has_value();
    std::string note;
    try {
        if (ok)
            note = g_module.folder->replaceEntry(kSlotTable, b.data(), b.size(), 0600);
    } catch (const std::exception&) {
        // A failed store becomes a false result, so the SDK calls can answer with a status and no
        // exception passes through their C interface.
        ok = false;
    }
    if (!note.empty())
        kovra::logger::reportWarning("HSM slot table: " + note);
    // The buffer holds the private scalars in the clear, so it is wiped whether or not the store
    // succeeded.
    OPENSSL_cleanse(b.data(), b.size());
    return ok;
}

// Needs settings and folder in place. It starts from an empty table with full PIN tries, which is
// also the result when no file exists yet; any other trouble with the file throws.
void loadLocked()
{
    g_module.slots.clear();
    g_module.triesLeft = g_module.settings.pinTries;
    const std::string path = fileOf(g_module.settings);
    // Opening relative to the checked folder keeps the read inside it even if the path is changed
    // meanwhile. O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps a FIFO of that name from
    // hanging the open before fstat can reject it.
    const int fd = ::openat(g_module.folder->fd(), kSlotTable, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return;
        throw std::runtime_error("cannot open HSM slot table " + path);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("HSM slot table " + path + ": not a regular file");
    }
    Bytes b;
    std::uint8_t chunk[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
        b.insert(b.end(), chunk, chunk + n);
    ::close(fd);
    // Wipes what was read before throwing, because it may contain keys. It does not return, so the
    // checks below can use it as their exit.
    auto bad = [&](const char* why) {
        OPENSSL_cleanse(b.data(), b.size());
        throw std::runtime_error(std::string("HSM slot table ") + path + ": " + why);
    };
    if (n < 0)
        bad("read failed");
    if (b.size() < kHeader || get32(b.data()) != kFileMagic)
        bad("not a slot table");
    // The count is bounded before it enters the size calculation, and the size must match exactly,
    // so both a truncated table and trailing bytes are refused and the record loop stays within
    // the buffer.
    const std::uint32_t count = get32(b.data() + 8);
    if (count > 239 || b.size() != kHeader + std::size_t(count) * kRecord)
        bad("wrong size");
    // The stored count can lower the tries but not raise them above the settings: with pinTries 3,
    // a stored 2 stays 2 and a stored 5 becomes 3. A stored 0 keeps the PIN locked across a
    // restart.
    g_module.triesLeft = std::min(get32(b.data() + 4), g_module.settings.pinTries);
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint8_t* r = b.data() + kHeader + std::size_t(k) * kRecord;
        // A repeated slot number is refused too; otherwise the later record would silently replace
        // the earlier key.
        if (r[0] < 1 || r[0] > 239 || (r[1] != HED_KEY_TYPE_P256 && r[1] != HED_KEY_TYPE_SM2) ||
            g_module.slots.count(r[0]) != 0)
            bad("bad slot record");
        Slot s;
        s.type = r[1];
        std::memcpy(s.d.data(), r + 2, kScalar);
        g_module.slots[r[0]] = s;
    }
    OPENSSL_cleanse(b.data(), b.size());
}

// ---- call entry --------------------------------------------------------------------------------

// Records the call and answers an injected failure, when one waits for it.
std::optional<std::uint32_t> enter(const char* name)
{
    if (g_module.trace.size() == kTraceLimit)
        g_module.trace.pop_front();
    g_module.trace.emplace_back(name);
    // Looked up before the check for a running module, so an injected status wins even after
    // teardown. Since setup discards queued faults, failNext has to follow it.
    auto it = g_module.faults.find(name);
    if (it != g_module.faults.end() && !it->second.empty()) {
        const std::uint32_t s = it->second.front();
        it->second.pop_front();
        // With 0 and then 7 queued for a call, its first use runs normally and the second answers
        // 7.
        if (s != HED_SE_SUCCESS)
            return s;
    }
    if (!g_module.up)
        return HED_SE_ERR_INIT;
    return std::nullopt;
}

// Expands to statements rather than a block, so the lock lives until the SDK function returns and
// covers its whole body. It has to stand at the top level of the function, ahead of any access to
// g_module.
#define HED_ENTER(name)                         \
    std::lock_guard<std::mutex> lock(g_mutex);  \
    if (auto injected = enter(name))            \
        return *injected;

// Connection, PIN and transport key must all hold. A new connect clears the last two, so both have
// to be presented again.
bool sessionOpen() { return g_module.connected && g_module.pinOk && g_module.transkeyOk; }

#define HED_NEED_SESSION()     \
    if (!sessionOpen())        \
        return HED_SE_ERR_SECURITY_VIOLATION;

// Puts the key in memory and stores the table, taking the key out again when the store fails. The
// slot must be empty on entry, because that undo erases it and would not bring back an earlier
// key; the callers check this first.
std::uint32_t storeSlot(std::uint8_t n, std::uint8_t type, const BIGNUM* d)
{
    Slot s;
    s.type = type;
    if (BN_bn2binpad(d, s.d.data(), kScalar) != static_cast<int>(kScalar))
        return HED_SE_ERR_DATA;
    g_module.slots[n] = s;
    if (!saveLocked()) {
        g_module.slots.erase(n);
        return HED_SE_ERR_UPDATE;
    }
    return HED_SE_SUCCESS;
}

// Slot 0 and the slots from 240 up hold no keys; loadLocked applies the same range to the file.
bool keySlot(std::uint8_t n) { return n >= 1 && n <= 239; }

// The SM2 key in slot n, or none with the status to answer.
const Slot* sm2Slot(std::uint8_t n, std::uint32_t& status)
{
    auto it = g_module.slots.find(n);
    if (it == g_module.slots.end()) {
        status = HED_SE_ERR_KEY_NOT_FOUND;
        return nullptr;
    }
    if (it->second.type != HED_KEY_TYPE_SM2) {
        status = HED_SE_ERR_KEYTYPE_UNSUPPORTED;
        return nullptr;
    }
    // Points into the slot map, so it holds only while the caller keeps the lock and leaves this
    // slot in place.
    return &it->second;
}

// SM2 signature of e = SM3(data) with the scalar d.
bool sm2Sign(const EC_GROUP* g, const BIGNUM* d, const std::uint8_t* data, std::size_t len, std::uint8_t out[64])
{
    std::uint8_t eBytes[32];
    // Just the given data is hashed. For a standard SM2 signature the caller has to put the ZA
    // value from api_sm2_get_za in front of the message.
    if (!sm3({{data, len}}, eBytes))
        return false;
    Ctx ctx(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(g);
    Bn e = bnFrom(eBytes, 32), k = bn(), x1 = bn(), r = bn(), s = bn(), t = bn(), inv = bn(), rk = bn();
    Pt kG(EC_POINT_new(g));
    // A retry is needed only for a few degenerate values and is extremely unlikely; the limit
    // keeps a failing random source from looping forever.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // k is drawn anew in each round and must stay secret: one known k, or the same k used for
        // two different messages, is enough to compute d from the signatures.
        if (BN_priv_rand_range(k.get(), n) != 1 || BN_is_zero(k.get()))
            continue;
        if (EC_POINT_mul(g, kG.get(), k.get(), nullptr, nullptr, ctx.get()) != 1 ||
            EC_POINT_get_affine_coordinates(g, kG.get(), x1.get(), nullptr, ctx.get()) != 1 ||
            BN_mod_add(r.get(), e.get(), x1.get(), n, ctx.get()) != 1)
            return false;
        // r = (e + x1) mod n must not be zero, or the private key would drop out of the equation
        // for s.
        if (BN_is_zero(r.get()) || BN_add(rk.get(), r.get(), k.get()) != 1)
            continue;
        // r + k = n is excluded by the SM2 scheme. Both are below n, so their sum is below 2n and
        // comparing with n itself is enough, without a reduction.
        if (BN_cmp(rk.get(), n) == 0)
            continue;
        // s = (1 + d)^-1 · (k − r·d) mod n
        if (BN_copy(t.get(), d) == nullptr || BN_add_word(t.get(), 1) != 1 ||
            BN_mod_inverse(inv.get(), t.get(), n, ctx.get()) == nullptr ||
            BN_mod_mul(t.get(), r.get(), d, n, ctx.get()) != 1 || BN_mod_sub(t.get(), k.get(), t.get(), n, ctx.get()) != 1 ||
            BN_mod_mul(s.get(), inv.get(), t.get(), n, ctx.get()) != 1)
            return false;
        if (BN_is_zero(s.get()))
            continue;
        // The result is r || s at a fixed 64 bytes, not a DER structure.
        return putCoord(r.get(), out) && putCoord(s.get(), out + 32);
    }
    return false;
}

}  // namespace

// ---- control ----------------------------------------------------------------------------------

namespace hedemu {

// The folder is prepared before the old state is replaced, so a failure there leaves a running
// module as it was. A failure while loading the table comes later and leaves the module down, with
// calls answering HED_SE_ERR_INIT.
void setup(const Settings& settings)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (settings.dir.empty())
        throw std::runtime_error("HSM emulator needs a directory");
    std::optional<kovra::StationFile> folder;
    try {
        folder = kovra::StationFile::makeFolder(settings.dir, kSlotFolder, 0700);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot create HSM directory " + settings.dir + ": " + e.what());
    }
    g_module = Module{};
    g_module.settings = settings;
    g_module.folder = std::move(folder);
    // A store cut off before its rename left a copy of the table, keys deleted since included.
    if (const std::string note = g_module.folder->removeLeftovers(kSlotTable); !note.empty())
        kovra::logger::reportWarning("HSM slot table: " + note);
    loadLocked();
    // Raised last, once the table has been accepted, so no call works on a half-loaded module.
    g_module.up = true;
}

void teardown()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_module = Module{};
}

// Faults are looked up by the exact name the call passes to HED_ENTER; a misspelled one stays
// queued without effect.
void failNext(const std::string& call, std::uint32_t status)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_module.faults[call].push_back(status);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on making
// calls.
std::vector<std::string> trace()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return std::vector<std::string>(g_module.trace.begin(), g_module.trace.end());
}

void clearTrace()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_module.trace.clear();
}

bool slotUsed(std::uint8_t slot)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_module.slots.count(slot) != 0;
}

std::uint32_t usedSlots()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<std::uint32_t>(g_module.slots.size());
}

bool pinLocked()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // A module that is down also has zero tries left, so the up flag is needed to tell the two
    // apart.
    return g_module.up && g_module.triesLeft == 0;
}

std::string slotFile()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return fileOf(g_module.settings);
}

}  // namespace hedemu

// ---- SDK calls --------------------------------------------------------------------------------

extern "C" {

uint32_t port_mcu_init(void)
{
    HED_ENTER("port_mcu_init");
    return HED_SE_SUCCESS;
}

uint32_t _api_register(const hed_bus_driver_t* bus, hed_device_t* device)
{
    HED_ENTER("_api_register");
    if (bus != g_peripheral_bus_driver_PERIPHERAL_SPI || device != p_peripheral_device_PERIPHERAL_SPI0)
        return HED_SE_ERR_PARAM_INVALID;
    g_module.registered = true;
    return HED_SE_SUCCESS;
}

// Depends on an earlier _api_register; the two arguments have no influence on the answer.
uint32_t api_select(uint32_t, uint32_t)
{
    HED_ENTER("api_select");
    return g_module.registered ? HED_SE_SUCCESS : HED_SE_ERR_NO_SELECT;
}

uint32_t api_reset(uint8_t* conn, uint32_t* len)
{
    HED_ENTER("api_reset");
    if (conn == nullptr || len == nullptr)
        return HED_SE_ERR_PARAM_INVALID;
    // Ends the session but touches neither the keys nor the PIN tries.
    g_module.connected = g_module.pinOk = g_module.transkeyOk = false;
    return HED_SE_SUCCESS;
}

uint32_t api_connect(uint8_t* conn, uint32_t* len)
{
    HED_ENTER("api_connect");
    if (conn == nullptr || len == nullptr)
        return HED_SE_ERR_PARAM_INVALID;
    if (!g_module.registered)
        return HED_SE_ERR_NO_SELECT;
    g_module.connected = true;
    // Connecting again on an open session drops the earlier authentication as well.
    g_module.pinOk = g_module.transkeyOk = false;
    return HED_SE_SUCCESS;
}

uint32_t api_verify_pin(const hed_pin_t* pin)
{
    HED_ENTER("api_verify_pin");
    if (pin == nullptr || pin->len != HED_PIN_SIZE)
        return HED_SE_ERR_PARAM_INVALID;
    if (!g_module.connected)
        return HED_SE_ERR_STATUS_INVALID;
    // Checked before the comparison, so once the tries are used up even the right PIN is refused.
    if (g_module.triesLeft == 0)
        return HED_SE_ERR_AUTHENTICATION_LOCKED;
    // The comparison takes the same time wherever the first difference lies, so timing does not
    // tell how much of a guess was right.
    if (CRYPTO_memcmp(pin->pin, g_module.settings.pin.data(), HED_PIN_SIZE) != 0) {
        // With three tries, the first two wrong PINs answer HED_SE_ERR_NUM_RETRY and the third
        // answers HED_SE_ERR_AUTHENTICATION_LOCKED.
        --g_module.triesLeft;
        g_module.pinOk = false;
        saveLocked();
        return g_module.triesLeft == 0 ? HED_SE_ERR_AUTHENTICATION_LOCKED : HED_SE_ERR_NUM_RETRY;
    }
    // A right PIN restores the full count. The file is written only when the count had dropped, so
    // ordinary logins cost no store.
    if (g_module.triesLeft != g_module.settings.pinTries) {
        g_module.triesLeft = g_module.settings.pinTries;
        saveLocked();
    }
    g_module.pinOk = true;
    return HED_SE_SUCCESS;
}

uint32_t api_set_transkey(const hed_key_t* key)
{
    HED_ENTER("api_set_transkey");
    if (key == nullptr || key->type != HED_KEY_TYPE_TRANSPORT || key->slot != 0 || key->len != 16)
        return HED_SE_ERR_PARAM_INVALID;
    // The PIN has to come first. A wrong transport key uses up no PIN try and leaves the PIN
    // accepted, so the caller can simply present another.
    if (!g_module.pinOk)
        return HED_SE_ERR_SECURITY_VIOLATION;
    if (CRYPTO_memcmp(key->data, g_module.settings.transportKey.data(), 16) != 0) {
        g_module.transkeyOk = false;
        return HED_SE_ERR_SECURITY_DATA_INCORRECT;
    }
    g_module.transkeyOk = true;
    return HED_SE_SUCCESS;
}

uint32_t api_disconnect(void)
{
    HED_ENTER("api_disconnect");
    if (!g_module.connected)
        return HED_SE_ERR_STATUS_INVALID;
    g_module.connected = g_module.pinOk = g_module.transkeyOk = false;
    return HED_SE_SUCCESS;
}

// pub is both input and output: its type chooses the curve and its slot must be
// HED_GEN_PUBLIC_SLOT, while the second record names the slot for the private key. The public key
// comes back in pub as x || y, 64 bytes.
uint32_t api_generate_keypair(hed_key_t* pub, const hed_key_t* slot)
{
    HED_ENTER("api_generate_keypair");
    HED_NEED_SESSION();
    if (pub == nullptr || slot == nullptr || pub->slot != HED_GEN_PUBLIC_SLOT)
        return HED_SE_ERR_PARAM_INVALID;
    Group g = groupFor(pub->type);
    if (!g)
        return HED_SE_ERR_KEYTYPE_UNSUPPORTED;
    if (!keySlot(slot->slot))
        return HED_SE_ERR_OUT_OF_BOUND;
    // A used slot is not overwritten; the caller has to delete its key first.
    if (g_module.slots.count(slot->slot) != 0)
        return HED_SE_ERR_ID_EXISTED;
    Ctx ctx(BN_CTX_new());
    Bn d = bn();
    // The random range is 0 to n - 1, so drawing again on zero leaves a valid scalar.
    do {
        if (BN_priv_rand_range(d.get(), EC_GROUP_get0_order(g.get())) != 1)
            return HED_SE_ERR_DATA;
    } while (BN_is_zero(d.get()));
    std::uint8_t xy[64];
    if (!publicOf(g.get(), d.get(), xy, ctx.get()))
        return HED_SE_ERR_DATA;
    // Stored before pub is filled in, so the caller receives a public key only when its private
    // half is in the table.
    const std::uint32_t rc = storeSlot(slot->slot, pub->type, d.get());
    if (rc != HED_SE_SUCCESS)
        return rc;
    std::memcpy(pub->data, xy, sizeof xy);
    pub->len = sizeof xy;
    return HED_SE_SUCCESS;
}

uint32_t api_import_key(const hed_key_t* reserved, const hed_key_t* key, uint32_t, uint32_t)
{
    HED_ENTER("api_import_key");
    HED_NEED_SESSION();
    if (reserved == nullptr || key == nullptr)
        return HED_SE_ERR_PARAM_INVALID;
    Group g = groupFor(key->type);
    if (!g)
        return HED_SE_ERR_KEYTYPE_UNSUPPORTED;
    // The key is the bare 32-byte scalar; no public key is taken or returned.
    if (key->len != kScalar)
        return HED_SE_ERR_LENGTH;
    if (!keySlot(key->slot))
        return HED_SE_ERR_OUT_OF_BOUND;
    if (g_module.slots.count(key->slot) != 0)
        return HED_SE_ERR_ID_EXISTED;
    Bn d = bnFrom(key->data, kScalar);
    // An out-of-range scalar is refused rather than reduced, since reducing it would store a
    // different key from the one given.
    if (!validScalar(g.get(), d.get()))
        return HED_SE_ERR_SECURITY_DATA_INCORRECT;
    return storeSlot(key->slot, key->type, d.get());
}

uint32_t api_del_key(uint8_t slot)
{
    HED_ENTER("api_del_key");
    HED_NEED_SESSION();
    auto it = g_module.slots.find(slot);
    if (it == g_module.slots.end())
        return HED_SE_ERR_KEY_NOT_FOUND;
    // The copy allows the key to be put back when the store fails, so memory keeps matching the
    // file and the key does not return unexpectedly at the next start.
    const Slot old = it->second;
    g_module.slots.erase(it);
    if (!saveLocked()) {
        g_module.slots[slot] = old;
        return HED_SE_ERR_UPDATE;
    }
    return HED_SE_SUCCESS;
}

// Computes the SM2 hash that binds a signer's identifier and public key to the curve. It uses
// public data alone, which is why it needs no open session.
uint32_t api_sm2_get_za(const hed_id_t* id, const hed_key_t* pub, uint8_t* za, uint32_t)
{
    HED_ENTER("api_sm2_get_za");
    if (id == nullptr || pub == nullptr || za == nullptr)
        return HED_SE_ERR_PARAM_INVALID;
    if (id->len > HED_ID_MAX || pub->len != 64)
        return HED_SE_ERR_LENGTH;
    Group g = groupFor(HED_KEY_TYPE_SM2);
    Ctx ctx(BN_CTX_new());
    if (!pointFrom(g.get(), pub->data, ctx.get()))
        return HED_SE_ERR_SECURITY_DATA_INCORRECT;
    Bn p = bn(), a = bn(), b = bn(), gx = bn(), gy = bn();
    std::uint8_t params[4 * kScalar];
    if (EC_GROUP_get_curve(g.get(), p.get(), a.get(), b.get(), ctx.get()) != 1 ||
        EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.get(), gy.get(), ctx.get()) != 1 ||
        !putCoord(a.get(), params) || !putCoord(b.get(), params + 32) || !putCoord(gx.get(), params + 64) ||
        !putCoord(gy.get(), params + 96))
        return HED_SE_ERR_DATA;
    // The identifier's length goes in as bits in two big-endian bytes: 16 bytes are 128 bits,
    // giving 00 80. The limit of 128 bytes gives 1024 bits, so two bytes suffice.
    const std::uint32_t bits = id->len * 8;
    const std::uint8_t entl[2] = {static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
    // The order is fixed by the SM2 standard: length, identifier, a, b, generator x and y, public
    // key. Any other order gives signatures that other implementations reject.
    if (!sm3({{entl, 2}, {id->id, id->len}, {params, sizeof params}, {pub->data, 64}}, za))
        return HED_SE_ERR_DATA;
    return HED_SE_SUCCESS;
}

uint32_t api_asym_sign(const hed_key_t* key, const hed_mech_t* mech, const uint8_t* data, uint32_t len, uint8_t* sig,
                       uint32_t* sig_len)
{
    HED_ENTER("api_asym_sign");
    HED_NEED_SESSION();
    if (key == nullptr || mech == nullptr || sig == nullptr || sig_len == nullptr || (data == nullptr && len != 0))
        return HED_SE_ERR_PARAM_INVALID;
    if (mech->mech != 5 || mech->param != 0 || key->type != HED_KEY_TYPE_SM2)
        return HED_SE_ERR_FUNCTION_UNSUPPORTED;
    if (*sig_len != 0 && *sig_len < 64)
        return HED_SE_ERR_DATA_RETURN_LENGTH;
    std::uint32_t status = HED_SE_SUCCESS;
    const Slot* slot = sm2Slot(key->slot, status);
    if (slot == nullptr)
        return status;
    Group g = groupFor(HED_KEY_TYPE_SM2);
    Bn d = bnFrom(slot->d.data(), kScalar);
    // The length in *sig_len changes only after success, so a failed call leaves the caller's
    // value alone.
    if (!sm2Sign(g.get(), d.get(), data, len, sig))
        return HED_SE_ERR_DATA;
    *sig_len = 64;
    return HED_SE_SUCCESS;
}

// Derives a new key d · m + a mod n from the one in src_slot and stores it in dst_slot, leaving
// the source in place. The private result does not leave the module; the caller gets its public
// key.
uint32_t v2x_private_key_multiply_add(uint8_t src_slot, uint8_t dst_slot, uint32_t mode, hed_bignum_t m,
                                      hed_bignum_t a, hed_key_t* pub)
{
    HED_ENTER("v2x_private_key_multiply_add");
    HED_NEED_SESSION();
    if (pub == nullptr || mode != 0x11)
        return HED_SE_ERR_PARAM_INVALID;
    if (m.len != kScalar || a.len != kScalar)
        return HED_SE_ERR_LENGTH;
    auto it = g_module.slots.find(src_slot);
    if (it == g_module.slots.end())
        return HED_SE_ERR_KEY_NOT_FOUND;
    if (!keySlot(dst_slot))
        return HED_SE_ERR_OUT_OF_BOUND;
    if (g_module.slots.count(dst_slot) != 0)
        return HED_SE_ERR_ID_EXISTED;
    // The derived key stays on the curve of its source, so this works for P-256 and SM2 keys
    // alike.
    const std::uint8_t type = it->second.type;
    Group g = groupFor(type);
    Ctx ctx(BN_CTX_new());
    const BIGNUM* n = EC_GROUP_get0_order(g.get());
    Bn d = bnFrom(it->second.d.data(), kScalar), mul = bnFrom(m.data, kScalar), add = bnFrom(a.data, kScalar), out = bn();
    // In small numbers, with n = 23, d = 5, m = 7 and a = 4: 35 mod 23 is 12, plus 4 gives 16.
    if (BN_mod_mul(out.get(), d.get(), mul.get(), n, ctx.get()) != 1 ||
        BN_mod_add(out.get(), out.get(), add.get(), n, ctx.get()) != 1)
        return HED_SE_ERR_DATA;
    // The factors can cancel out to zero, which is no valid private key.
    if (BN_is_zero(out.get()))
        return HED_SE_ERR_SECURITY_DATA_INCORRECT;
    std::uint8_t xy[64];
    if (!publicOf(g.get(), out.get(), xy, ctx.get()))
        return HED_SE_ERR_DATA;
    const std::uint32_t rc = storeSlot(dst_slot, type, out.get());
    if (rc != HED_SE_SUCCESS)
        return rc;
    // Clears the whole record first, so nothing the caller had in it remains behind the 64 bytes
    // of the public key.
    std::memset(pub, 0, sizeof *pub);
    pub->type = type;
    pub->slot = dst_slot;
    pub->len = sizeof xy;
    std::memcpy(pub->data, xy, sizeof xy);
    return HED_SE_SUCCESS;
}

uint32_t api_asym_decrypt(const hed_key_t* key, const hed_mech_t* mech, const uint8_t* data, uint32_t len,
                          uint8_t* out, uint32_t* out_len)
{
    HED_ENTER("api_asym_decrypt");
    HED_NEED_SESSION();
    if (key == nullptr || mech == nullptr || data == nullptr || out == nullptr || out_len == nullptr)
        return HED_SE_ERR_PARAM_INVALID;
    if (mech->mech != 0 || mech->param != 0 || key->type != HED_KEY_TYPE_SM2)
        return HED_SE_ERR_FUNCTION_UNSUPPORTED;
    // C1 (x || y), C3 (32), C2 (at least one byte)
    if (len < 64 + 32 + 1)
        return HED_SE_ERR_LENGTH;
    // An input of 100 bytes holds 4 bytes of plaintext. The minimum length checked above keeps
    // this subtraction from wrapping.
    const std::uint32_t plainLen = len - 96;
    const std::uint32_t room = *out_len == 0 ? kMaxPlain : *out_len;
    if (plainLen > room || plainLen > kMaxPlain)
        return HED_SE_ERR_DATA_RETURN_LENGTH;
    std::uint32_t status = HED_SE_SUCCESS;
    const Slot* slot = sm2Slot(key->slot, status);
    if (slot == nullptr)
        return status;
    Group g = groupFor(HED_KEY_TYPE_SM2);
    Ctx ctx(BN_CTX_new());
    Pt c1 = pointFrom(g.get(), data, ctx.get());
    if (!c1)
        return HED_SE_ERR_SECURITY_DATA_INCORRECT;
    Bn d = bnFrom(slot->d.data(), kScalar), x2 = bn(), y2 = bn();
    Pt shared(EC_POINT_new(g.get()));
    std::uint8_t xy2[64];
    // d · C1 is the point the sender computed from the public key and its own random number. The
    // point at infinity has no coordinates to derive a key from, so it is refused.
    if (EC_POINT_mul(g.get(), shared.get(), nullptr, c1.get(), d.get(), ctx.get()) != 1 ||
        EC_POINT_is_at_infinity(g.get(), shared.get()) == 1 ||
        EC_POINT_get_affine_coordinates(g.get(), shared.get(), x2.get(), y2.get(), ctx.get()) != 1 ||
        !putCoord(x2.get(), xy2) || !putCoord(y2.get(), xy2 + 32))
        return HED_SE_ERR_DATA;
    // t = KDF(x2 || y2, klen) with SM3 and a 32-bit big-endian counter from 1
    Bytes t;
    // One round yields 32 bytes: a plaintext of 40 bytes takes two rounds, and the 64 bytes are
    // then cut to 40.
    for (std::uint32_t ct = 1; t.size() < plainLen; ++ct) {
        const std::uint8_t c[4] = {static_cast<std::uint8_t>(ct >> 24), static_cast<std::uint8_t>(ct >> 16),
                                   static_cast<std::uint8_t>(ct >> 8), static_cast<std::uint8_t>(ct)};
        std::uint8_t block[32];
        if (!sm3({{xy2, 64}, {c, 4}}, block))
            return HED_SE_ERR_DATA;
        t.insert(t.end(), block, block + 32);
    }
    t.resize(plainLen);
    // An all-zero key stream would mean the ciphertext is the plaintext. SM2 encryption draws a
    // new random number in that case, so valid input does not contain it.
    bool allZero = true;
    for (std::uint8_t v : t)
        allZero = allZero && v == 0;
    if (allZero)
        return HED_SE_ERR_VERIFY_FAILURE;
    // The plaintext stays in its own buffer until C3 has been checked, so out receives nothing
    // from a forged or damaged message.
    Bytes plain(plainLen);
    const std::uint8_t* c2 = data + 96;
    for (std::uint32_t k = 0; k < plainLen; ++k)
        plain[k] = c2[k] ^ t[k];
    std::uint8_t u[32];
    // C3 must equal SM3(x2 || plaintext || y2), which ties the plaintext to the shared point. The
    // comparison runs in constant time.
    const bool ok = sm3({{xy2, 32}, {plain.data(), plain.size()}, {xy2 + 32, 32}}, u) &&
                    CRYPTO_memcmp(u, data + 64, 32) == 0;
    // The shared point and the key stream would each be enough to decrypt the message, so they are
    // wiped before the result is acted on.
    OPENSSL_cleanse(xy2, sizeof xy2);
    OPENSSL_cleanse(t.data(), t.size());
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return HED_SE_ERR_VERIFY_FAILURE;
    }
    std::memcpy(out, plain.data(), plainLen);
    OPENSSL_cleanse(plain.data(), plain.size());
    *out_len = plainLen;
    return HED_SE_SUCCESS;
}

uint32_t api_get_random(uint32_t len, uint8_t* out)
{
    HED_ENTER("api_get_random");
    HED_NEED_SESSION();
    // One call delivers 1 to 256 bytes; longer requests have to be split by the caller.
    if (out == nullptr || len == 0 || len > kMaxPlain)
        return HED_SE_ERR_PARAM_INVALID;
    return RAND_bytes(out, static_cast<int>(len)) == 1 ? HED_SE_SUCCESS : HED_SE_ERR_DATA;
}

uint32_t api_get_IVD(uint32_t type, uint8_t* out, uint32_t)
{
    HED_ENTER("api_get_IVD");
    HED_NEED_SESSION();
    if (out == nullptr)
        return HED_SE_ERR_PARAM_INVALID;
    if (type > 3)
        return HED_SE_ERR_P1P2_INVALID;
    // A value fixed for this module and selector.
    const std::string& serial = g_module.settings.serial;
    const std::uint8_t sel = static_cast<std::uint8_t>(type);
    std::uint8_t digest[32];
    // Hashing the serial with the selector byte gives values that survive a restart and differ
    // between selectors. The first 8 bytes are returned, so out needs room for 8.
    if (!sm3({{reinterpret_cast<const std::uint8_t*>(serial.data()), serial.size()}, {&sel, 1}}, digest))
        return HED_SE_ERR_DATA;
    std::memcpy(out, digest, 8);
    return HED_SE_SUCCESS;
}

}  // extern "C"
