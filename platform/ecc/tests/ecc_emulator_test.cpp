// ECC verification service emulator: verification against published examples and OpenSSL
// signatures, waiting forever or with a time-out, late, dropped and out-of-order responses.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "../../fakes/test_support.hpp"
#include "atlk/ecc_emulator.h"
#include "atlk/ecc_sdk.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using v2x_test::unhex;

// Stores a big-endian number least significant byte first, so 01 02 03 becomes 03 02 01. Just
// be.size() bytes are written: field needs room for them, and in a longer field the bytes after
// them are the high-order ones and must already be zero.
void putLe(std::uint8_t* field, const Bytes& be)
{
    std::reverse_copy(be.begin(), be.end(), field);
}

// Big-endian bytes of v with zeros in front up to width, so 0x0102 at width 4 gives 00 00 01 02.
// The width must be large enough to hold v.
Bytes pad(const BIGNUM* v, int width)
{
    Bytes out(static_cast<std::size_t>(width));
    BN_bn2binpad(v, out.data(), width);
    return out;
}

struct KeyPair {
    Bytes x, y;
};

// Computes the public point from the private scalar d, so a published example needs just its
// private key here. Both coordinates come back at the full field width.
KeyPair publicOf(int nid, const Bytes& d)
{
    EC_GROUP* g = EC_GROUP_new_by_curve_name(nid);
    // Rounds the field size up to whole bytes: (256 + 7) / 8 = 32.
    const int w = (EC_GROUP_get_degree(g) + 7) / 8;
    BIGNUM* k = BN_bin2bn(d.data(), static_cast<int>(d.size()), nullptr);
    EC_POINT* p = EC_POINT_new(g);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    // With no second point or multiplier given, this is k times the curve's generator.
    EC_POINT_mul(g, p, k, nullptr, nullptr, nullptr);
    EC_POINT_get_affine_coordinates(g, p, x, y, nullptr);
    KeyPair out{pad(x, w), pad(y, w)};
    BN_free(x);
    BN_free(y);
    BN_free(k);
    EC_POINT_free(p);
    EC_GROUP_free(g);
    return out;
}

// Builds a request from big-endian inputs. Coordinates and signature halves are reversed into
// their fields, while the digest keeps its byte order.
ecc_request_t request(std::uint32_t id, std::uint32_t curve, const KeyPair& q, const Bytes& digest, const Bytes& r,
                      const Bytes& s)
{
    // The zeros matter: a 32-byte value does not fill a field that also takes 48-byte ones, and
    // putLe leaves the remainder alone.
    ecc_request_t rq{};
    rq.id = id;
    rq.curve = curve;
    rq.format = 4;
    putLe(rq.x, q.x);
    putLe(rq.y, q.y);
    std::copy(digest.begin(), digest.end(), rq.digest);
    rq.digest_len = static_cast<std::uint32_t>(digest.size());
    putLe(rq.r, r);
    putLe(rq.s, s);
    return rq;
}

// RFC 6979 A.2.5, P-256 with SHA-256 over "sample".
ecc_request_t p256Sample(std::uint32_t id)
{
    const KeyPair q = publicOf(NID_X9_62_prime256v1,
                               unhex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721"));
    Bytes digest(32);
    // Hashes the six letters without the string's terminating zero.
    EVP_Digest("sample", 6, digest.data(), nullptr, EVP_sha256(), nullptr);
    return request(id, ECC_CURVE_NIST_P256, q, digest,
                   unhex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"),
                   unhex("F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"));
}

// GM/T 0003.5 signature example with its e = SM3(Z_A || "message digest").
ecc_request_t sm2Example(std::uint32_t id)
{
    const KeyPair q = publicOf(NID_sm2, unhex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8"));
    return request(id, ECC_CURVE_SM2, q, unhex("F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640"),
                   unhex("F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3"),
                   unhex("B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA"));
}

// A brainpoolP384r1 signature made by OpenSSL.
ecc_request_t bp384Signed(std::uint32_t id)
{
    // The key is new on each call, so the request differs between runs and a test can rely only on
    // its being valid.
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_brainpoolP384r1);
    EC_KEY_generate_key(key);
    // ECDSA_do_sign takes a finished digest, so any 48 bytes will do and nothing is hashed here.
    Bytes digest(48, 0x5A);
    ECDSA_SIG* sig = ECDSA_do_sign(digest.data(), 48, key);
    BIGNUM* x = BN_new();
    BIGNUM* y = BN_new();
    EC_POINT_get_affine_coordinates(EC_KEY_get0_group(key), EC_KEY_get0_public_key(key), x, y, nullptr);
    // The get0 calls lend pointers owned by key and sig, so their values are copied into the
    // request before both are freed.
    const ecc_request_t rq = request(id, ECC_CURVE_BRAINPOOL_P384R1, {pad(x, 48), pad(y, 48)}, digest,
                                     pad(ECDSA_SIG_get0_r(sig), 48), pad(ECDSA_SIG_get0_s(sig), 48));
    BN_free(x);
    BN_free(y);
    ECDSA_SIG_free(sig);
    EC_KEY_free(key);
    return rq;
}

const atlk_wait_t kForever{ATLK_WAIT_TYPE_FOREVER, 0};
// Default wait of receive(), so that a response that is meant to be missing ends in a time-out
// instead of blocking the test.
const atlk_wait_t kShort{ATLK_WAIT_TYPE_TIMEOUT, 1000};

// Gives each test a started system with one open socket, and resets the emulator on both sides so
// that latency, holds or injected failures do not carry over.
class EccEmulator : public ::testing::Test {
protected:
    void SetUp() override
    {
        eccemu::reset();
        // Has to precede the service call: the start order test shows a service request being
        // refused with ATLK_E_INVALID_STATE before it.
        ASSERT_EQ(ref_sys_init(nullptr, nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(ecc_service_get(nullptr, &service), 0);
        ASSERT_EQ(ecc_socket_create(service, &socket), 0);
    }
    void TearDown() override { eccemu::reset(); }

    // A failed ASSERT_EQ marks the test as failed but returns only from send(), so the test body
    // goes on.
    void send(const ecc_request_t& rq) { ASSERT_EQ(ecc_request_send(socket, &rq, nullptr), 0); }

    // (id, status) of the next response, or the receive status as id 0xFFFFFFFF.
    std::pair<std::uint32_t, std::uint32_t> receive(const atlk_wait_t& wait = kShort)
    {
        ecc_response_t resp{};
        const atlk_rc_t rc = ecc_response_receive(socket, &resp, &wait);
        // The tests use small ids, so 0xFFFFFFFF cannot be mistaken for a real response.
        if (rc != 0)
            return {0xFFFFFFFFu, static_cast<std::uint32_t>(rc)};
        return {resp.id, resp.status};
    }

    ecc_service_t* service = nullptr;
    ecc_socket_t* socket = nullptr;
};

TEST(EccEmulatorSdk, StatusTextsAndStartOrder)
{
    eccemu::reset();
    EXPECT_STREQ(atlk_rc_to_str(0), "Operation successful");
    EXPECT_STREQ(atlk_rc_to_str(8), "Operation timed out");
    EXPECT_STREQ(atlk_rc_to_str(13), "Connection refused");
    EXPECT_STREQ(atlk_rc_to_str(28), "Disabled");
    EXPECT_STREQ(atlk_rc_to_str(29), "Unknown error");
    ehsm_service_t* ehsm = nullptr;
    EXPECT_EQ(ehsm_service_get(nullptr, &ehsm), ATLK_E_INVALID_STATE);
    ASSERT_EQ(ref_sys_init(nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ehsm_service_get(nullptr, &ehsm), 0);
    EXPECT_NE(ehsm, nullptr);
    // The refused first call is in the trace as well, which is why ehsm_service_get appears on
    // both sides of ref_sys_init.
    EXPECT_EQ(eccemu::trace(), (std::vector<std::string>{"ehsm_service_get", "ref_sys_init", "ehsm_service_get"}));
}

TEST_F(EccEmulator, VerifiesPublishedAndOpenSslSignatures)
{
    ecc_request_t forged = p256Sample(1);
    // One changed digest bit leaves the request well formed but the signature no longer matching,
    // which gives status 1.
    forged.digest[0] ^= 1;
    ecc_request_t badSm2 = sm2Example(3);
    badSm2.digest[31] ^= 1;
    ecc_request_t offCurve = p256Sample(5);
    // The field is little-endian, so this changes the lowest bit of y. For a given x only y and p
    // - y lie on the curve, so the point is now off it and the status is 2, not 1.
    offCurve.y[0] ^= 1;
    ecc_request_t p384 = p256Sample(6);
    p384.curve = 2;  // no such code
    // All seven are sent before the first receive, so the loop below also checks that responses
    // keep the order of the requests.
    for (const ecc_request_t& rq : {p256Sample(0), forged, sm2Example(2), badSm2, bp384Signed(4), offCurve, p384})
        send(rq);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {{0, 0}, {1, 1}, {2, 0}, {3, 1},
                                                                           {4, 0}, {5, 2}, {6, 2}};
    for (const auto& e : expected)
        EXPECT_EQ(receive(), e);
    // One more receive has to time out: seven requests give seven responses and no extra one.
    EXPECT_EQ(receive().second, static_cast<std::uint32_t>(ATLK_E_TIMEOUT));
}

TEST_F(EccEmulator, ForeverWaitsForALaterSend)
{
    std::thread sender([this] {
        // The receiver is waiting or about to; either way it gets the response.
        const ecc_request_t rq = p256Sample(9);
        ecc_request_send(socket, &rq, nullptr);
    });
    // Has no time limit, so it returns only once the request from the other thread has been
    // answered.
    EXPECT_EQ(receive(kForever), (std::pair<std::uint32_t, std::uint32_t>{9, 0}));
    // Destroying a std::thread that is still joinable ends the process, so it is joined before it
    // goes out of scope.
    sender.join();
}

TEST_F(EccEmulator, LatencyDelaysTheResponse)
{
    // Judged from recorded times: a descheduled test may find the response already due, but it must
    // never get it before its latency has passed.
    eccemu::setLatencyUsec(20000);
    // Read before the send, so the measured span covers the whole latency; a later reading could
    // come out below 20 ms for a correct delay.
    const auto sent = std::chrono::steady_clock::now();
    send(p256Sample(1));
    auto got = receive(kShort);
    // A time-out does not use up the response, so the second receive can still collect it.
    if (got.first == 0xFFFFFFFFu) {
        EXPECT_EQ(got.second, static_cast<std::uint32_t>(ATLK_E_TIMEOUT));
        got = receive(kForever);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(20));
    EXPECT_EQ(got.first, 1u);
}

TEST_F(EccEmulator, HeldDroppedAndOutOfOrderResponses)
{
    // Affects one request: 0 is held back while 1 passes it.
    eccemu::holdNext(1);
    send(p256Sample(0));
    send(p256Sample(1));
    EXPECT_EQ(receive().first, 1u);
    EXPECT_EQ(receive().second, static_cast<std::uint32_t>(ATLK_E_TIMEOUT)) << "0 is held";
    eccemu::releaseHeld();
    EXPECT_EQ(receive().first, 0u) << "late";

    // Unlike a held response, the one for 2 never arrives: 3 comes first and then nothing.
    eccemu::dropNext(1);
    send(p256Sample(2));
    send(p256Sample(3));
    EXPECT_EQ(receive().first, 3u);
    EXPECT_EQ(receive().second, static_cast<std::uint32_t>(ATLK_E_TIMEOUT));

    // The earlier responses are used up by now, so only 4, 5 and 6 are waiting and they come back
    // newest first.
    eccemu::setOutOfOrder(true);
    for (std::uint32_t id : {4u, 5u, 6u})
        send(p256Sample(id));
    EXPECT_EQ(receive().first, 6u);
    EXPECT_EQ(receive().first, 5u);
    EXPECT_EQ(receive().first, 4u);
}

TEST_F(EccEmulator, InjectedStatusesAndDeletedSocket)
{
    // The injected code is returned by the send itself, and the refused request must not leave a
    // response behind.
    eccemu::failNext("ecc_request_send", 27);
    const ecc_request_t rq = p256Sample(0);
    EXPECT_EQ(ecc_request_send(socket, &rq, nullptr), 27);
    EXPECT_EQ(eccemu::pendingResponses(), 0u);
    // Forces status 5 on one response. Both requests carry a valid signature, so the second shows
    // that the normal status 0 is back.
    eccemu::forceResponseStatus(5, 1);
    send(p256Sample(1));
    send(p256Sample(2));
    EXPECT_EQ(receive(), (std::pair<std::uint32_t, std::uint32_t>{1, 5}));
    EXPECT_EQ(receive(), (std::pair<std::uint32_t, std::uint32_t>{2, 0}));
    ASSERT_EQ(ecc_socket_delete(socket), 0);
    // Deleting the same socket again is reported as a bad argument, and the count of open sockets
    // stays at zero.
    EXPECT_EQ(ecc_socket_delete(socket), ATLK_E_INVALID_ARG);
    EXPECT_EQ(eccemu::openSockets(), 0u);
}

}  // namespace
