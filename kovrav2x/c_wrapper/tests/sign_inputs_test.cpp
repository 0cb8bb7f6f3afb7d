// What KOV2X_SEC_Sign and KOV2X_SEC_Parse need from their caller, in this process over stations
// of the test PKI: the room a signed message takes (payload + 199 octets + the certificates it
// carries, as the header gives it), the capacity in the output's length (a message refused for it
// never went out, also for the AUTO signer's count), and input buffers that give a length without
// data.
#include "kov2x_sec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "facade_config_support.h"
#include "test_support.hpp"
#include "testpki/testpki.hpp"
#include "zel_config/config_holder.h"

extern "C" int KOV2X_TEST_SetLifecycleState(void* handle, std::uint32_t state);

namespace {

using testpki::Bytes;
using testpki::Curve;

constexpr std::size_t kOverhead = 199;           // the header's figure
constexpr std::uint32_t kWidePsid = 0x20408090;  // four octets on the wire, the most a PSID takes
constexpr std::uint32_t kBundleCertificate = 7;

// The library's error log: its first start in a process fixes where the log goes, so every
// station of this test names the same file.
const v2x_test::TempDir& logDir()
{
    static const v2x_test::TempDir dir{"sign_inputs_log"};
    return dir;
}

// A ready station whose certificate signs for kWidePsid, with every header field on, the
// signature's R point in the given form and the given time between certificates of the AUTO signer.
class Station {
public:
    Station(Curve curve, const std::string& fastVerification, std::uint32_t minimumInterCertMs = 450)
    {
        using namespace testpki;
        auto cfg = facade_test::softwareConfig(
            dir.path(), R"({"securityProfileIdentification": {"name": "wide", "psids": [)" + std::to_string(kWidePsid) +
                            R"(]}, "sending": {"signData": true, "setGenerationTimeInSecurityHeaders": true,
                                 "setExpiryTimeInSecurityHeaders": true, "setGenerationLocationInSecurityHeaders": true,
                                 "signWithFastVerification": ")" +
                            fastVerification + R"(", "simpleSignerIdentifierPolicy": {"minimumInterCertTime": )" +
                            std::to_string(minimumInterCertMs) + "}}}");
        kovra::LogConfig log;
        log.type = "file";
        log.filename = logDir() / "security";  // security.log
        log.level = "error";
        log.pattern = "%v";
        cfg.logs.push_back(log);
        EXPECT_TRUE(kovra::config::saveConfigInFile(cfg, dir / "zel.conf"));
        EXPECT_EQ(KOV2X_SEC_Initialize((dir / "zel.conf").c_str(), &handle), 0);
        EXPECT_EQ(KOV2X_TEST_SetLifecycleState(handle, kBundleCertificate), 0);

        const Time32 start = time32Now() - 86400;
        const auto root = CertBuilder::root(curve).validity(start, Duration::years(10)).build();
        ee = CertBuilder::endEntity(root).validity(start, Duration::years(1))
                 .appPermissions(std::vector<PsidSsp>{{kWidePsid, std::nullopt}})
                 .build();
        KOV2X_SEC_Buffer rootBuffer = view(root->oer);
        KOV2X_SEC_Buffer eeBuffer = view(ee->oer);
        const Bytes key = ee->key.privateKey();
        KOV2X_SEC_Buffer keyBuffer = view(key);
        EXPECT_EQ(KOV2X_SEC_InsertCertificate(handle, &rootBuffer, nullptr, nullptr), 0);
        EXPECT_EQ(KOV2X_SEC_InsertCertificate(handle, &eeBuffer, &keyBuffer, nullptr), 0);
    }
    ~Station()
    {
        if (handle != nullptr) {
            EXPECT_EQ(KOV2X_SEC_Deinitialize(handle), 0);
        }
    }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    static KOV2X_SEC_Buffer view(const Bytes& bytes)
    {
        KOV2X_SEC_Buffer b{};
        KOV2X_SEC_SetBuffer(&b, const_cast<std::uint8_t*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
        return b;
    }

    // Signs into `room` with the given length on entry; the result code, and the length after.
    int sign(const Bytes& payload, std::uint32_t sender, Bytes& room, std::uint32_t length, std::uint32_t& written)
    {
        KOV2X_SEC_Buffer in = view(payload);
        KOV2X_SEC_Buffer out{};
        KOV2X_SEC_SetBuffer(&out, room.data(), length);
        const int code = KOV2X_SEC_Sign(handle, &in, kWidePsid, sender, &out);
        written = out.length;
        return code;
    }

    // The library's error lines so far.
    static std::string log() { return v2x_test::read_text(logDir() / "security.log"); }

    v2x_test::TempDir dir{"sign_inputs"};
    void* handle = nullptr;
    testpki::CertPtr ee;
};

// Every curve, every form of the signature's point, both signers and the payload lengths at each
// step of the length prefix: the message fits the room the header gives, and the largest form
// (P-384, uncompressed point, digest signer, a three-octet length) needs all of it.
TEST(SignRoom, TheHeadersBoundHoldsAndTheLargestFormMeetsIt)
{
    const std::vector<std::size_t> lengths = {1, 127, 128, 255, 256, 65535, 65536};
    std::size_t largest = 0;
    for (const Curve curve : {Curve::NistP256, Curve::Sm2, Curve::NistP384}) {
        for (const std::string form : {"no", "compressed", "uncompressed"}) {
            SCOPED_TRACE(std::string(testpki::curveName(curve)) + ", fast verification " + form);
            Station station(curve, form);
            for (const std::uint32_t sender : {KOV2X_SEC_SENDER_DIGEST, KOV2X_SEC_SENDER_CERTIFICATE}) {
                const std::size_t certificates = sender == KOV2X_SEC_SENDER_CERTIFICATE ? station.ee->oer.size() : 0;
                for (const std::size_t n : lengths) {
                    SCOPED_TRACE("sender " + std::to_string(sender) + ", payload " + std::to_string(n));
                    const std::size_t bound = n + kOverhead + certificates;
                    Bytes room(bound, 0);
                    std::uint32_t written = 0;
                    ASSERT_EQ(station.sign(Bytes(n, 0x5a), sender, room, static_cast<std::uint32_t>(bound), written),
                              0)
                        << station.log();
                    EXPECT_LE(written, bound);
                    largest = std::max(largest, written - n - certificates);
                }
            }
        }
    }
    EXPECT_EQ(largest, kOverhead);
}

// The output's length on entry: exactly the message's size is enough, one octet less is refused
// with the size it needs and nothing written; 0 gives no capacity and writes unchecked.
TEST(SignRoom, TheCapacityIsCheckedToTheOctet)
{
    Station station(Curve::Sm2, "no");
    const Bytes payload = testpki::bytes("hello");
    Bytes room(payload.size() + kOverhead + station.ee->oer.size(), 0);
    std::uint32_t size = 0;
    ASSERT_EQ(station.sign(payload, KOV2X_SEC_SENDER_CERTIFICATE, room, static_cast<std::uint32_t>(room.size()), size),
              0);

    std::fill(room.begin(), room.end(), 0xee);
    std::uint32_t written = 0;
    EXPECT_EQ(station.sign(payload, KOV2X_SEC_SENDER_CERTIFICATE, room, size - 1, written), KOV2X_SEC_RC_FAILURE);
    EXPECT_EQ(written, size - 1);
    EXPECT_EQ(room[0], 0xee);
    const std::string needed = "The output buffer holds " + std::to_string(size - 1) +
                               " octets; the signed message needs at least " + std::to_string(size) + ".";
    EXPECT_NE(station.log().find(needed), std::string::npos) << station.log();

    EXPECT_EQ(station.sign(payload, KOV2X_SEC_SENDER_CERTIFICATE, room, size, written), 0);
    EXPECT_EQ(written, size);
    std::fill(room.begin(), room.end(), 0xee);
    EXPECT_EQ(station.sign(payload, KOV2X_SEC_SENDER_CERTIFICATE, room, 0, written), 0);
    EXPECT_EQ(written, size);
    EXPECT_NE(room[0], 0xee);
}

// With the AUTO signer a message the caller had no room for did not go out: it is no inclusion of
// the certificate, so the retry with room carries it, and the next one within the interval a
// digest. Signing with the station's certificate and with the caller's certificate and key alike.
TEST(SignRoom, AMessageWithoutRoomIsNoInclusionOfTheCertificate)
{
    constexpr std::uint32_t kTenMinutes = 600000;
    for (const bool lent : {false, true}) {
        SCOPED_TRACE(lent ? "the caller's certificate and key" : "the station's certificate");
        Station station(Curve::NistP256, "no", kTenMinutes);
        const Bytes payload = testpki::bytes("auto");
        const Bytes key = station.ee->key.privateKey();
        Bytes room(1024);
        // The result code and the signer type of the message written (0 when none).
        const auto sign = [&](std::uint32_t capacity) {
            const KOV2X_SEC_Buffer in = Station::view(payload);
            const KOV2X_SEC_Buffer certificate = Station::view(station.ee->oer);
            const KOV2X_SEC_Buffer keyBuffer = Station::view(key);
            KOV2X_SEC_Buffer out{};
            KOV2X_SEC_SetBuffer(&out, room.data(), capacity);
            const int code = lent ? KOV2X_SEC_Sign_CertAndKey(station.handle, &in, kWidePsid, KOV2X_SEC_SENDER_AUTO,
                                                              &certificate, &keyBuffer, &out)
                                  : KOV2X_SEC_Sign(station.handle, &in, kWidePsid, KOV2X_SEC_SENDER_AUTO, &out);
            std::uint32_t signer = 0;
            if (code == 0) {
                KOV2X_SEC_SecMsgCtx ctx = 0;
                KOV2X_SEC_SecMsgSummary summary{};
                EXPECT_EQ(KOV2X_SEC_Parse(station.handle, &out, &ctx, &summary, nullptr), 0);
                signer = summary.signerType;
                KOV2X_SEC_DeleteSecMsgCtx(&ctx);
            }
            return std::make_pair(code, signer);
        };
        constexpr std::uint32_t kDigest = 1;
        constexpr std::uint32_t kCertificate = 2;
        EXPECT_EQ(sign(10), std::make_pair(int{KOV2X_SEC_RC_FAILURE}, 0u));
        EXPECT_EQ(sign(static_cast<std::uint32_t>(room.size())), std::make_pair(0, kCertificate));
        EXPECT_EQ(sign(static_cast<std::uint32_t>(room.size())), std::make_pair(0, kDigest));
    }
}

// An input buffer with a length but no data is refused as a missing one is (Parse 5000, Sign
// 3001, whatever the sender), and logged; Parse without a place for its summary or context
// gives 9999, logged, and writes nothing.
TEST(InputBuffers, ALengthWithoutDataIsRefusedAsNoBufferAndLogged)
{
    Station station(Curve::NistP256, "no");
    const KOV2X_SEC_Buffer noData{nullptr, 5, 0};
    KOV2X_SEC_SecMsgSummary summary{};
    std::uint8_t room[512];
    for (const KOV2X_SEC_Buffer* message : {static_cast<const KOV2X_SEC_Buffer*>(nullptr), &noData}) {
        KOV2X_SEC_SecMsgCtx ctx = 0;
        EXPECT_EQ(KOV2X_SEC_Parse(station.handle, message, &ctx, &summary, nullptr), KOV2X_SEC_RC_INVALID_INPUT);
        EXPECT_NE(ctx, 0);  // a context is written for the refused message too, and deleted
        EXPECT_EQ(KOV2X_SEC_DeleteSecMsgCtx(&ctx), 0);
    }
    EXPECT_NE(station.log().find("The message buffer has a length (5) but no data."), std::string::npos)
        << station.log();

    const Bytes message = testpki::bytes("abc");
    const KOV2X_SEC_Buffer in = Station::view(message);
    KOV2X_SEC_SecMsgCtx ctx = 0;
    EXPECT_EQ(KOV2X_SEC_Parse(station.handle, &in, &ctx, nullptr, nullptr), KOV2X_SEC_RC_FAILURE);
    EXPECT_EQ(KOV2X_SEC_Parse(station.handle, &in, nullptr, &summary, nullptr), KOV2X_SEC_RC_FAILURE);
    EXPECT_EQ(ctx, 0);
    EXPECT_NE(station.log().find("KOV2X_SEC_Parse needs a place for the message context and one for the summary."),
              std::string::npos)
        << station.log();

    const Bytes key = station.ee->key.privateKey();
    const KOV2X_SEC_Buffer certificate = Station::view(station.ee->oer);
    const KOV2X_SEC_Buffer keyBuffer = Station::view(key);
    for (const std::uint32_t sender : {KOV2X_SEC_SENDER_CERTIFICATE, KOV2X_SEC_SENDER_UNSECURED}) {
        SCOPED_TRACE("sender " + std::to_string(sender));
        KOV2X_SEC_Buffer out{};
        KOV2X_SEC_SetBuffer(&out, room, sizeof room);
        EXPECT_EQ(KOV2X_SEC_Sign(station.handle, &noData, kWidePsid, sender, &out), KOV2X_SEC_RC_MISSING_INPUT);
        EXPECT_EQ(KOV2X_SEC_Sign_CertAndKey(station.handle, &noData, kWidePsid, sender, &certificate, &keyBuffer, &out),
                  KOV2X_SEC_RC_MISSING_INPUT);
        EXPECT_EQ(out.length, sizeof room);
    }
    KOV2X_SEC_Buffer out{};
    KOV2X_SEC_SetBuffer(&out, room, sizeof room);
    EXPECT_EQ(KOV2X_SEC_Sign(station.handle, nullptr, kWidePsid, KOV2X_SEC_SENDER_CERTIFICATE, &out),
              KOV2X_SEC_RC_MISSING_INPUT);
    EXPECT_NE(station.log().find("The payload buffer has a length (5) but no data."), std::string::npos)
        << station.log();
}

}  // namespace
