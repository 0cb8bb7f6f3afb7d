// HED HSM emulator: session and PIN state, the owner-only slot table, SM2 and P-256 arithmetic
// against the GM/T 0003.5 examples and OpenSSL's own SM2 verification, injected failures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "../../fakes/test_support.hpp"
#include "io_faults_cut.hpp"
#include "../../fakes/other_user.hpp"
#include "hed/hed_emulator.h"
#include "hed/hed_sdk.h"
#include "hed/hed_status.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using v2x_test::unhex;

// The fixture configures the emulator with this PIN and pinRecord() sends the same one, so a test
// needs a changed copy to be refused.
const std::array<std::uint8_t, 16> kPin = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const std::array<std::uint8_t, 16> kTransport = {'t', 'r', 'a', 'n', 's', 'p', 'o', 'r',
                                                 't', '-', 'k', 'e', 'y', '-', '0', '1'};

// GM/T 0003.5 example key on the SM2 curve.
const char* kGmD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";

// The record starts zeroed, so whatever is not set here goes to the API as zero. The copy length
// is fixed at 16 to match the array.
hed_pin_t pinRecord(const std::array<std::uint8_t, 16>& pin)
{
    hed_pin_t r{};
    std::memcpy(r.pin, pin.data(), 16);
    r.len = 16;
    return r;
}

hed_key_t transportRecord(const std::array<std::uint8_t, 16>& key)
{
    hed_key_t r{};
    r.type = HED_KEY_TYPE_TRANSPORT;
    r.len = 16;
    std::memcpy(r.data, key.data(), 16);
    return r;
}

// Each test gets its own folder and a freshly set up emulator. Calling start() again within a test
// plays a restart: the settings and folder are the same, so what carries over is what the emulator
// had stored there.
class HedEmulator : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { hedemu::teardown(); }

    // May be called repeatedly, with or without a teardown before it. Tests call open() again
    // afterwards, before their next key operation.
    void start()
    {
        hedemu::Settings s;
        s.dir = dir.path() + "/hsm";
        s.pin = kPin;
        s.transportKey = kTransport;
        hedemu::setup(s);
    }

    // Brings the module from set up to ready for key operations; the order of the calls matters,
    // as connecting before registering is refused. A failed ASSERT in here ends only this helper,
    // not the test that called it.
    void open()
    {
        std::uint8_t conn[HED_CONN_RECORD_SIZE] = {};
        std::uint32_t len = 0;
        ASSERT_EQ(_api_register(g_peripheral_bus_driver_PERIPHERAL_SPI, p_peripheral_device_PERIPHERAL_SPI0), 0u);
        ASSERT_EQ(api_select(0, 0), 0u);
        ASSERT_EQ(api_connect(conn, &len), 0u);
        const hed_pin_t pin = pinRecord(kPin);
        ASSERT_EQ(api_verify_pin(&pin), 0u);
        const hed_key_t tk = transportRecord(kTransport);
        ASSERT_EQ(api_set_transkey(&tk), 0u);
        ASSERT_EQ(api_verify_pin(&pin), 0u);
    }

    // Answers the API's status instead of asserting it, so that tests can also expect a refusal.
    // The scalar travels in the second record and the first stays zeroed. The copy is bounded only
    // by d, which must therefore fit the record's data field.
    std::uint32_t importKey(std::uint8_t type, std::uint8_t slot, const Bytes& d)
    {
        hed_key_t a{};
        hed_key_t b{};
        b.type = type;
        b.slot = slot;
        b.len = static_cast<std::uint32_t>(d.size());
        std::memcpy(b.data, d.data(), d.size());
        return api_import_key(&a, &b, 1, 1);
    }

    // Being a member, the folder exists before SetUp() uses its path and outlives the teardown.
    v2x_test::TempDir dir{"hedemu"};
};

// x || y of d·G on the curve nid, computed by OpenSSL.
Bytes publicKey(int nid, const Bytes& d)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EC_POINT* p = EC_POINT_new(g);
    // The scalar is passed in the generator's place and the other point and factor are null, so
    // this computes k·G alone.
    EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
    Bytes out(65);
    EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
    EC_POINT_free(p);
    BN_free(k);
    EC_GROUP_free(g);
    // The uncompressed form is 65 octets, 0x04 and then 32 each for x and y. The module's records
    // carry only the 64 octets of the coordinates, so the prefix is dropped.
    return Bytes(out.begin() + 1, out.end());
}

// OpenSSL's SM2 verification of r || s over message with the identifier id.
bool opensslSm2Verify(const Bytes& xy, const Bytes& id, const Bytes& message, const std::uint8_t sig[64])
{
    // OpenSSL reads a public point only with its format octet, so the 0x04 that publicKey() cut
    // off is put back.
    Bytes oct = {0x04};
    oct.insert(oct.end(), xy.begin(), xy.end());
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_sm2);
    EC_KEY_oct2key(key, oct.data(), oct.size(), nullptr);
    EVP_PKEY* pkey = EVP_PKEY_new();
    // The assignment hands key over to pkey, so freeing pkey frees both; a separate EC_KEY_free
    // would free it twice.
    EVP_PKEY_assign_EC_KEY(pkey, key);
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The two numbers belong to s from here on and go with ECDSA_SIG_free. The module answers r
    // and s as plain 32-octet halves, while the EVP call wants them in DER, hence the repacking.
    ECDSA_SIG_set0(s, BN_bin2bn(sig, 32, nullptr), BN_bin2bn(sig + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(s, &der);
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, nullptr);
    // The identifier has to be set before the verification is initialised, since it goes into the
    // hash ahead of the message. This is why callers pass the bare message here and not Za with
    // it.
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, pkey) == 1 &&
                    EVP_DigestVerify(md, der, static_cast<size_t>(derLen), message.data(), message.size()) == 1;
    // A key context attached with EVP_MD_CTX_set_pkey_ctx stays the caller's, so it is freed on
    // its own, after the digest context that uses it.
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(pkey);
    return ok;
}

// Walks one module through its states: set up only, registered and open, disconnected, torn down.
// The same random request is refused before the session, answered in it and refused again after
// the disconnect.
TEST_F(HedEmulator, KeyOperationsNeedTheOpenSession)
{
    std::uint8_t buf[16];
    EXPECT_EQ(api_get_random(16, buf), HED_SE_ERR_SECURITY_VIOLATION);
    std::uint8_t conn[HED_CONN_RECORD_SIZE] = {};
    std::uint32_t len = 0;
    EXPECT_EQ(api_connect(conn, &len), HED_SE_ERR_NO_SELECT) << "connect before register";
    EXPECT_EQ(_api_register(nullptr, nullptr), HED_SE_ERR_PARAM_INVALID);
    open();
    EXPECT_EQ(api_get_random(16, buf), 0u);
    EXPECT_EQ(api_disconnect(), 0u);
    EXPECT_EQ(api_get_random(16, buf), HED_SE_ERR_SECURITY_VIOLATION);
    // Without settings in place the port cannot be initialised. The fixture's TearDown() then
    // tears down a second time, so teardown has to bear being repeated.
    hedemu::teardown();
    EXPECT_EQ(port_mcu_init(), HED_SE_ERR_INIT);
}

// Three wrong PINs in a row lock the module: the first two answer that tries remain, the third
// that it is locked. One wrong PIN comes before the good one, so had the good one not restored the
// tries, the lock would already show at the second of the later three.
TEST_F(HedEmulator, WrongPinLocksAndTheLockSurvivesARestart)
{
    std::uint8_t conn[HED_CONN_RECORD_SIZE] = {};
    std::uint32_t len = 0;
    ASSERT_EQ(_api_register(g_peripheral_bus_driver_PERIPHERAL_SPI, p_peripheral_device_PERIPHERAL_SPI0), 0u);
    ASSERT_EQ(api_connect(conn, &len), 0u);
    auto wrong = kPin;
    // Changes one octet only, 0x01 to 0xFE, so a comparison that skipped the first octet would
    // show here.
    wrong[0] ^= 0xFF;
    const hed_pin_t bad = pinRecord(wrong);
    const hed_pin_t good = pinRecord(kPin);
    EXPECT_EQ(api_verify_pin(&bad), HED_SE_ERR_NUM_RETRY);
    EXPECT_EQ(api_verify_pin(&good), 0u) << "a good PIN restores the tries";
    // Any 16 octets other than kTransport would do. The refusal must not use up a PIN try,
    // otherwise the lock below would come one call early.
    const hed_key_t tk = transportRecord(wrong);
    EXPECT_EQ(api_set_transkey(&tk), HED_SE_ERR_SECURITY_DATA_INCORRECT);
    EXPECT_EQ(api_verify_pin(&bad), HED_SE_ERR_NUM_RETRY);
    EXPECT_EQ(api_verify_pin(&bad), HED_SE_ERR_NUM_RETRY);
    EXPECT_EQ(api_verify_pin(&bad), HED_SE_ERR_AUTHENTICATION_LOCKED);
    EXPECT_EQ(api_verify_pin(&good), HED_SE_ERR_AUTHENTICATION_LOCKED);
    EXPECT_TRUE(hedemu::pinLocked());
    // The folder is kept, so the lock has to be read back from it; a restart must not give new
    // tries.
    start();
    EXPECT_TRUE(hedemu::pinLocked());
}

TEST_F(HedEmulator, SlotTableIsOwnerOnlyAndSurvivesARestart)
{
    open();
    hed_key_t pub{};
    pub.type = HED_KEY_TYPE_P256;
    pub.slot = HED_GEN_PUBLIC_SLOT;
    hed_key_t slot{};
    slot.slot = 7;
    ASSERT_EQ(api_generate_keypair(&pub, &slot), 0u);
    EXPECT_EQ(pub.len, 64u);
    // A used slot is never overwritten by generation; the key has to be deleted first.
    EXPECT_EQ(api_generate_keypair(&pub, &slot), HED_SE_ERR_ID_EXISTED);
    slot.slot = 240;
    pub.slot = HED_GEN_PUBLIC_SLOT;
    EXPECT_EQ(api_generate_keypair(&pub, &slot), HED_SE_ERR_OUT_OF_BOUND);
    // Slot 8 is free and in range, which leaves the type as the only reason to refuse.
    pub.type = 0x60;
    slot.slot = 8;
    EXPECT_EQ(api_generate_keypair(&pub, &slot), HED_SE_ERR_KEYTYPE_UNSUPPORTED);

    struct stat st {};
    ASSERT_EQ(::stat(hedemu::slotFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir.path() + "/hsm").c_str(), &st), 0);
    // Only the group and other bits are checked for the folder; the owner's may be anything.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    start();
    EXPECT_TRUE(hedemu::slotUsed(7));
    // Deleting needs a session again after the restart. The second deletion finds the slot empty,
    // and the last restart shows that the deletion itself was stored, not just made in memory.
    open();
    EXPECT_EQ(api_del_key(7), 0u);
    EXPECT_EQ(api_del_key(7), HED_SE_ERR_KEY_NOT_FOUND);
    start();
    EXPECT_EQ(hedemu::usedSlots(), 0u);
}

TEST_F(HedEmulator, DamagedSlotTableIsRefused)
{
    open();
    ASSERT_EQ(importKey(HED_KEY_TYPE_SM2, 3, unhex(kGmD)), 0u);
    const std::string path = hedemu::slotFile();
    // The path is fetched while the emulator is set up, and the table is damaged only after it is
    // torn down, so that the next start() has to read the damaged file.
    hedemu::teardown();
    std::string content;
    {
        std::ifstream in(path, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Three kinds of damage: a file of three octets, one that lacks its last octet, and one of the
    // right length with octet 12 replaced by 0xF0. A check of the length alone would miss the
    // third.
    for (const auto& damage : {std::string("HED"), content.substr(0, content.size() - 1),
                               content.substr(0, 12) + std::string(1, '\xF0') + content.substr(13)}) {
        // The stream is a temporary and closes at the end of the statement, so the damage is on
        // disk before start() reads it. Setup has to throw and not carry on with an empty table.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damage;
        EXPECT_THROW(start(), std::runtime_error);
    }
}

// The table is stored under a fresh name in its folder and renamed into place: what is left or
// put at the name an earlier store used (a link to another file, another user's file) is neither
// followed, written nor in the way.
TEST_F(HedEmulator, StoringLeavesWhatIsAtAnEarlierTemporaryName)
{
    const std::string other = dir.path() + "/other";
    const std::string earlier = hedemu::slotFile() + ".tmp";
    // Each row puts something different at the earlier name; the loop then runs the same store and
    // the same checks against it.
    const struct {
        const char* name;
        std::function<void()> plant;
    } rows[] = {
        {"a link to another file", [&] { ASSERT_EQ(::symlink(other.c_str(), earlier.c_str()), 0); }},
        {"another user's file",
         [&] {
             std::ofstream(earlier) << "theirs";
             // Only root can give a file away. For other users the file stays their own, and the
             // row still checks that it is left alone.
             if (::geteuid() == 0)
                 ASSERT_EQ(::chown(earlier.c_str(), 65534, 65534), 0);
             ::chmod(earlier.c_str(), 0644);
         }},
    };
    // Goes up with each row, because the key of the row before is still in the table and its slot
    // is taken.
    std::uint8_t slot = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(other) << "another file";
        ::unlink(earlier.c_str());
        row.plant();
        struct stat before {};
        // lstat looks at the link itself and not at its target. It also stops the test if planting
        // failed, as an ASSERT inside the lambda leaves only the lambda.
        ASSERT_EQ(::lstat(earlier.c_str(), &before), 0);
        open();
        ASSERT_EQ(importKey(HED_KEY_TYPE_SM2, slot, unhex(kGmD)), 0u);
        start();
        EXPECT_TRUE(hedemu::slotUsed(slot));
        struct stat after {};
        ASSERT_EQ(::lstat(earlier.c_str(), &after), 0);
        // The same inode means the entry was not replaced; the same size and time mean it was not
        // written to.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        // For the link row this is the link's target: had the store written through the link, the
        // table would stand here.
        std::ifstream in(other);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another file");
        ++slot;
    }
    // Nothing but the table, its writers' lock file and what was put there is left in the folder.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/hsm"))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    // The .tmp entry is what the second row planted; the link of the first was unlinked before it.
    // The names are sorted because a directory is listed in no set order.
    EXPECT_EQ(names, (std::vector<std::string>{".hed_slots.bin.lock", "hed_slots.bin", "hed_slots.bin.tmp"}));
}

// Whether any file of the folder holds the octets.
bool anyFileHolds(const std::string& folder, const Bytes& octets)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        if (content.find(std::string(octets.begin(), octets.end())) != std::string::npos)
            return true;
    }
    return false;
}

// A store cut off at any of its calls leaves no copy of the table once the module is set up again:
// keys deleted after it are nowhere in the folder.
TEST_F(HedEmulator, AStoreCutOffLeavesNoCopyOfADeletedKey)
{
    const std::string folder = dir.path() + "/hsm";
    const Bytes kept = unhex(kGmD);
    // Differs from the kept key in its first octet only, 0x19 for 0x39, so each search below finds
    // its own key and not the other.
    const Bytes added = unhex("1945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    unsigned long cuts = 0;
    // Each round cuts the import one call later, until a round runs through without a cut. The
    // bound of 32 only keeps the loop from running on.
    for (unsigned long call = 1; call < 32; ++call) {
        SCOPED_TRACE("cut before call " + std::to_string(call));
        start();
        open();
        ASSERT_EQ(importKey(HED_KEY_TYPE_SM2, 3, kept), 0u);
        // The import's status is not checked: depending on where the cut falls, slot 4 may or may
        // not be in the table afterwards, so the test asks slotUsed(4) below.
        const bool cut = v2x_test::cutBeforeCall(folder, call, [&] { importKey(HED_KEY_TYPE_SM2, 4, added); });
        // Setup is what clears up after the cut store. Both keys are deleted after it, so a
        // leftover copy of the table would still hold them and be found by the searches.
        start();
        open();
        EXPECT_EQ(api_del_key(3), 0u);
        if (hedemu::slotUsed(4))
            EXPECT_EQ(api_del_key(4), 0u);
        EXPECT_EQ(v2x_test::names_in(folder), (std::vector<std::string>{".hed_slots.bin.lock", "hed_slots.bin"}));
        EXPECT_FALSE(anyFileHolds(folder, kept));
        EXPECT_FALSE(anyFileHolds(folder, added));
        // Leaves only after the checks, so the uncut import is held to them as well.
        if (!cut)
            break;
        ++cuts;
    }
    // Guards the test itself: if the cutting had no effect, the loop would end in its first round
    // with nothing tried.
    EXPECT_GE(cuts, 4u) << "the fresh file's write and sync, the rename, the folder's sync";
}

// What another writer of the table holding its writers' lock has at a fresh name of the table is
// its own: it stays through a setup and a store, and goes at the first setup once that writer let
// go.
TEST_F(HedEmulator, AnotherWriterHoldingTheTablesLockKeepsItsFreshFile)
{
    const std::string folder = dir.path() + "/hsm";
    open();
    ASSERT_EQ(importKey(HED_KEY_TYPE_SM2, 2, unhex(kGmD)), 0u);
    // Has the form of the fresh names a store uses: the table's name with a leading dot and a
    // suffix of its own.
    const std::string theirs = folder + "/.hed_slots.bin.0123456789ab";
    std::ofstream(theirs) << "in flight";
    const int held = ::open((folder + "/.hed_slots.bin.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An flock lock belongs to the open file, not to the process, so this descriptor counts as
    // another writer even though the test and the emulator share a process. The setup and the
    // import below have to get through while it is held.
    ASSERT_EQ(::flock(held, LOCK_SH), 0);
    start();
    open();
    ASSERT_EQ(importKey(HED_KEY_TYPE_SM2, 3, unhex(kGmD)), 0u);
    EXPECT_TRUE(std::filesystem::exists(theirs));
    ::close(held);
    // Closing the descriptor has let go of the lock, so this setup may clear the file away. Slot 3
    // shows that the store made meanwhile did reach the table.
    start();
    EXPECT_FALSE(std::filesystem::exists(theirs));
    EXPECT_TRUE(hedemu::slotUsed(3));
}

// Another user who may read the HSM's folder and locks it, shared or exclusive, holds up neither
// a setup nor a key's deletion, and a deleted key leaves no copy: what a cut store left goes at
// the next setup all the same.
TEST_F(HedEmulator, AnotherUsersLockOnTheFolderLeavesNoCopyOfADeletedKey)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a process of another user";
    const std::string folder = dir.path() + "/hsm";
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);  // root's, as /var/lib is: others may read it
    const Bytes deleted = unhex(kGmD);
    // Slot 3 can be filled in both rounds because the first one deletes its key again.
    for (const int op : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(op == LOCK_EX ? "exclusive" : "shared");
        start();
        open();
        ASSERT_EQ(importKey(HED_KEY_TYPE_SM2, 3, deleted), 0u);
        // what a store cut off before its rename left: a copy of the table with the key
        ASSERT_TRUE(std::filesystem::copy_file(hedemu::slotFile(), folder + "/.hed_slots.bin.0123456789ab"));
        // The lock is on the folder itself, which anyone who may read it can take, and not on the
        // table's own lock file.
        v2x_test::OtherUsersLock theirs(folder, op);
        ASSERT_TRUE(theirs.held());
        // The whole sequence runs with the lock still held, so a setup or deletion that waited for
        // the folder's lock would not end in time.
        EXPECT_TRUE(v2x_test::ends_while_held(theirs, [&] {
            start();
            open();
            EXPECT_EQ(api_del_key(3), 0u);
        })) << "waited for the other user's lock";
        EXPECT_EQ(v2x_test::names_in(folder), (std::vector<std::string>{".hed_slots.bin.lock", "hed_slots.bin"}));
        EXPECT_FALSE(anyFileHolds(folder, deleted));
    }
}

TEST_F(HedEmulator, ImportRefusesBadScalars)
{
    open();
    const Bytes zero(32, 0);
    // This is n, the order of the SM2 group. A private key has to lie below it, and n times G is
    // the point at infinity, just as for zero.
    const Bytes order = unhex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
    EXPECT_EQ(importKey(HED_KEY_TYPE_SM2, 1, zero), HED_SE_ERR_SECURITY_DATA_INCORRECT);
    EXPECT_EQ(importKey(HED_KEY_TYPE_SM2, 1, order), HED_SE_ERR_SECURITY_DATA_INCORRECT);
    // These 48 octets are not zero, so the length is what is refused; in the next line key and
    // type are good and only slot 0 is not.
    EXPECT_EQ(importKey(HED_KEY_TYPE_SM2, 1, Bytes(48, 1)), HED_SE_ERR_LENGTH);
    EXPECT_EQ(importKey(HED_KEY_TYPE_SM2, 0, unhex(kGmD)), HED_SE_ERR_OUT_OF_BOUND);
    // A refused import must leave nothing behind, whichever check stopped it.
    EXPECT_EQ(hedemu::usedSlots(), 0u);
}

// Runs without open(): Za is computed from public values alone and needs no session.
TEST_F(HedEmulator, ZaMatchesTheGmtExample)
{
    const Bytes xy = publicKey(NID_sm2, unhex(kGmD));
    hed_id_t id{};
    id.len = 16;
    std::memcpy(id.id, "1234567812345678", 16);
    hed_key_t pub{};
    pub.len = 64;
    std::memcpy(pub.data, xy.data(), 64);
    std::uint8_t za[32];
    ASSERT_EQ(api_sm2_get_za(&id, &pub, za, 0), 0u);
    EXPECT_EQ(Bytes(za, za + 32), unhex("B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3"));
    // For a given x only y and p - y lie on the curve, so changing the last bit of y takes the
    // point off it.
    pub.data[63] ^= 1;
    EXPECT_EQ(api_sm2_get_za(&id, &pub, za, 0), HED_SE_ERR_SECURITY_DATA_INCORRECT) << "point off the curve";
    // The point is still off the curve here, so the length answer also shows that the identifier's
    // length is checked before the point.
    id.len = 129;
    EXPECT_EQ(api_sm2_get_za(&id, &pub, za, 0), HED_SE_ERR_LENGTH);
}

TEST_F(HedEmulator, Sm2SignatureOverZaAndMessageVerifiesInOpenSsl)
{
    open();
    ASSERT_EQ(importKey(HED_KEY_TYPE_SM2, 5, unhex(kGmD)), 0u);
    const Bytes xy = publicKey(NID_sm2, unhex(kGmD));
    const Bytes za = unhex("B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
    const std::string msg = "message digest";
    // The module is handed Za followed by the message, while OpenSSL derives Za itself from the
    // identifier and key. The signature verifies only if both arrive at the same hash input.
    Bytes data = za;
    data.insert(data.end(), msg.begin(), msg.end());
    hed_key_t k{};
    k.type = HED_KEY_TYPE_SM2;
    k.slot = 5;
    const hed_mech_t mech{5, 0};
    std::uint8_t sig[64];
    std::uint32_t sigLen = 64;
    ASSERT_EQ(api_asym_sign(&k, &mech, data.data(), static_cast<std::uint32_t>(data.size()), sig, &sigLen), 0u);
    EXPECT_EQ(sigLen, 64u);
    const Bytes id = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
    EXPECT_TRUE(opensslSm2Verify(xy, id, Bytes(msg.begin(), msg.end()), sig));
    // The same signature over the message without its last letter must fail, which shows that the
    // helper does not simply accept everything.
    EXPECT_FALSE(opensslSm2Verify(xy, id, Bytes(msg.begin(), msg.end() - 1), sig));

    k.slot = 6;
    EXPECT_EQ(api_asym_sign(&k, &mech, data.data(), 4, sig, &sigLen), HED_SE_ERR_KEY_NOT_FOUND);
    // Slot 6 now holds a key, but a P-256 one, while k still asks for SM2: the stored type has to
    // match the requested one.
    ASSERT_EQ(importKey(HED_KEY_TYPE_P256, 6, unhex(kGmD)), 0u);
    EXPECT_EQ(api_asym_sign(&k, &mech, data.data(), 4, sig, &sigLen), HED_SE_ERR_KEYTYPE_UNSUPPORTED);
}

TEST_F(HedEmulator, DecryptsTheGmtEncryptionExample)
{
    open();
    ASSERT_EQ(importKey(HED_KEY_TYPE_SM2, 9, unhex(kGmD)), 0u);
    // The order is C1, C3, C2: 64 octets of point, 32 of hash and 19 of ciphertext, 115 in all.
    // The leading 04 is the first octet of x and not a format prefix, which the module does not
    // expect.
    Bytes data = unhex(
        "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73"
        "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0"
        "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766"
        "21886CA989CA9C7D58087307CA93092D651EFA");
    hed_key_t k{};
    k.type = HED_KEY_TYPE_SM2;
    k.slot = 9;
    const hed_mech_t mech{0, 0};
    std::uint8_t out[256];
    // Holds the buffer's size on the way in and the plaintext's length on the way out, so it is
    // set again before later calls.
    std::uint32_t outLen = sizeof out;
    ASSERT_EQ(api_asym_decrypt(&k, &mech, data.data(), static_cast<std::uint32_t>(data.size()), out, &outLen), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outLen), "encryption standard");
    // Octet 70 lies in C3, which spans 64 to 95. The point stays good, so it is the hash
    // comparison that has to refuse.
    data[70] ^= 1;  // C3
    outLen = sizeof out;
    EXPECT_EQ(api_asym_decrypt(&k, &mech, data.data(), static_cast<std::uint32_t>(data.size()), out, &outLen),
              HED_SE_ERR_VERIFY_FAILURE);
    outLen = sizeof out;
    // 96 octets are just C1 and C3 with no ciphertext left.
    EXPECT_EQ(api_asym_decrypt(&k, &mech, data.data(), 96, out, &outLen), HED_SE_ERR_LENGTH);
    // Leaves 257 octets of ciphertext, one more than out can take. C1 is a real point but C3 is
    // all zero, so this answer shows that the room is checked before the hash.
    Bytes tooLong(96 + 257, 0);
    std::copy(data.begin(), data.begin() + 64, tooLong.begin());
    EXPECT_EQ(api_asym_decrypt(&k, &mech, tooLong.data(), static_cast<std::uint32_t>(tooLong.size()), out, &outLen),
              HED_SE_ERR_DATA_RETURN_LENGTH);
}

TEST_F(HedEmulator, MultiplyAddStoresTheSumAndAnswersItsPublicKey)
{
    open();
    for (std::uint8_t type : {HED_KEY_TYPE_P256, HED_KEY_TYPE_SM2}) {
        SCOPED_TRACE(int(type));
        const int nid = type == HED_KEY_TYPE_SM2 ? NID_sm2 : NID_X9_62_prime256v1;
        ASSERT_EQ(importKey(type, 20, unhex(kGmD)), 0u);
        // Numbers are big-endian, so octet 31 is the lowest: m is 1 and a is 5, and the new key is
        // 1·d + 5.
        hed_bignum_t m{};
        m.len = 32;
        m.data[31] = 1;
        hed_bignum_t a{};
        a.len = 32;
        a.data[31] = 5;
        hed_key_t pub{};
        ASSERT_EQ(v2x_private_key_multiply_add(20, 21, 0x11, m, a, &pub), 0u);
        EXPECT_EQ(pub.len, 64u);
        Bytes sum = unhex(kGmD);
        sum[31] = static_cast<std::uint8_t>(sum[31] + 5);  // no carry: 0xB8 + 5
        // OpenSSL computes the expected point from the sum on its own, so a wrong product, sum or
        // curve would show.
        EXPECT_EQ(Bytes(pub.data, pub.data + 64), publicKey(nid, sum));
        EXPECT_TRUE(hedemu::slotUsed(21));
        // First the target slot 21 is taken, then the source slot 22 is empty; neither call may go
        // through.
        EXPECT_EQ(v2x_private_key_multiply_add(20, 21, 0x11, m, a, &pub), HED_SE_ERR_ID_EXISTED);
        EXPECT_EQ(v2x_private_key_multiply_add(22, 23, 0x11, m, a, &pub), HED_SE_ERR_KEY_NOT_FOUND);
        // Frees both slots for the round with the other key type.
        ASSERT_EQ(api_del_key(20), 0u);
        ASSERT_EQ(api_del_key(21), 0u);
    }
}

TEST_F(HedEmulator, InjectedFailuresAnswerOnceAndEveryCallIsTraced)
{
    open();
    // open() makes API calls of its own, which would otherwise stand first in the trace.
    hedemu::clearTrace();
    hedemu::failNext("api_get_random", 0x30000002);
    std::uint8_t buf[16];
    EXPECT_EQ(api_get_random(16, buf), 0x30000002u);
    EXPECT_EQ(api_get_random(16, buf), 0u);
    std::uint8_t ivd1[8], ivd2[8];
    ASSERT_EQ(api_get_IVD(1, ivd1, 0), 0u);
    ASSERT_EQ(api_get_IVD(1, ivd2, 0), 0u);
    EXPECT_EQ(std::memcmp(ivd1, ivd2, 8), 0);
    // An index that is refused still counts as a call and appears in the trace below.
    EXPECT_EQ(api_get_IVD(9, ivd1, 0), HED_SE_ERR_P1P2_INVALID);
    // Five calls, five entries: the injected failure and the refused index are listed like the
    // calls that succeeded.
    EXPECT_EQ(hedemu::trace(), (std::vector<std::string>{"api_get_random", "api_get_random", "api_get_IVD",
                                                         "api_get_IVD", "api_get_IVD"}));
}

}  // namespace
