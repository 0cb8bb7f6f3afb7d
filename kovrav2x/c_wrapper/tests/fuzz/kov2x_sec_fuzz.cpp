// Outside bytes through the C interface's message and certificate entry points, on one library
// instance whose station holds the fixture set in station/ (the test PKI's P-256 root and CA as
// trust anchors, the end entity's certificate with its signing and encryption keys) and whose
// clock stands just after the fixtures' messages were made. The first input byte picks the
// operation:
//   0  a received message: Parse, then Verify, VerifyWithPsid and Decrypt of its context;
//   1  [n][n key bytes][certificate]: InsertCertificate with that signing key (none when n is 0)
//      and DeleteCertificate of the certificate again (the station's own are kept);
//   2  a certificate identifier: GetCertificateFromId;
//   3  [n][n key bytes][certificate]: Sign_CertAndKey of a fixed payload.
// What the interface promises and every input must keep:
//  - every result code is one of the interface's named codes;
//  - Parse writes a context for every code but 9999, and its payload view stays readable until
//    the context is deleted;
//  - an output buffer is written within its capacity, and not at all when the call fails;
//  - a message Sign_CertAndKey makes parses as signed data of its PSID carrying the payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "facade_config_support.h"
#include "kov2x_sec.h"
#include "test_support.hpp"
#include "zel_config/config_holder.h"

namespace {

constexpr std::uint32_t kPsid = 32;
constexpr std::uint8_t kCanary = 0xA5;

void* g_handle = nullptr;
std::vector<std::vector<std::uint8_t>> g_station;  // the fixture certificates

void require(bool condition)
{
    if (!condition)
        std::abort();
}

std::vector<std::uint8_t> readFile(const std::string& name)
{
    std::ifstream in(std::string(KOV2X_FUZZ_STATION) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

KOV2X_SEC_Buffer view(const std::uint8_t* data, std::size_t size)
{
    KOV2X_SEC_Buffer b{};
    KOV2X_SEC_SetBuffer(&b, const_cast<std::uint8_t*>(data), static_cast<std::uint32_t>(size));
    return b;
}

// The code is one the interface names.
int named(int code)
{
    KOV2X_SEC_Buffer name{};
    require(KOV2X_SEC_ConvertRcToString(code, &name) == KOV2X_SEC_RC_SUCCESS);
    return code;
}

// A caller's output buffer of `capacity` bytes inside a larger block of canary bytes.
struct Output {
    explicit Output(std::uint32_t capacity) : block(capacity + 16, kCanary)
    {
        buffer.data = block.data();
        buffer.length = capacity;
        buffer.owned = 0;
        this->capacity = capacity;
    }
    // Written within its capacity on success, untouched otherwise.
    void check(int code) const
    {
        require(buffer.data == block.data() && buffer.owned == 0);
        const std::size_t written = code == KOV2X_SEC_RC_SUCCESS ? buffer.length : 0;
        if (code == KOV2X_SEC_RC_SUCCESS)
            require(buffer.length <= capacity);
        else
            require(buffer.length == capacity);
        for (std::size_t i = written; i < block.size(); ++i)
            require(block[i] == kCanary);
    }
    std::vector<std::uint8_t> block;
    KOV2X_SEC_Buffer buffer{};
    std::uint32_t capacity = 0;
};

void message(const std::uint8_t* data, std::size_t size)
{
    const KOV2X_SEC_Buffer in = view(data, size);
    constexpr KOV2X_SEC_SecMsgCtx kUnwritten = -7;
    KOV2X_SEC_SecMsgCtx ctx = kUnwritten;
    KOV2X_SEC_SecMsgSummary summary{};
    KOV2X_SEC_Buffer payload{};
    const int parsed = named(KOV2X_SEC_Parse(g_handle, &in, &ctx, &summary, &payload));
    if (parsed == KOV2X_SEC_RC_FAILURE) {
        require(ctx == kUnwritten);
        return;
    }
    require(ctx != kUnwritten);
    if (ctx == 0)
        return;
    volatile std::uint8_t sum = 0;
    for (std::uint32_t i = 0; i < payload.length; ++i)
        sum = static_cast<std::uint8_t>(sum + payload.data[i]);
    named(KOV2X_SEC_Verify(g_handle, ctx));
    named(KOV2X_SEC_VerifyWithPsid(g_handle, ctx, kPsid));
    for (std::uint32_t capacity : {0u, 16u, 4096u}) {
        Output out(capacity);
        out.check(named(KOV2X_SEC_Decrypt(g_handle, ctx, &out.buffer)));
    }
    require(KOV2X_SEC_DeleteSecMsgCtx(&ctx) == KOV2X_SEC_RC_SUCCESS && ctx == 0);
}

// [n][n key bytes][rest]; false when the input is shorter than it says.
bool split(const std::uint8_t* data, std::size_t size, KOV2X_SEC_Buffer& key, KOV2X_SEC_Buffer& rest)
{
    if (size < 1 || size < 1u + data[0])
        return false;
    key = view(data + 1, data[0]);
    rest = view(data + 1 + data[0], size - 1 - data[0]);
    return true;
}

void insertAndDelete(const std::uint8_t* data, std::size_t size)
{
    KOV2X_SEC_Buffer key{}, certificate{};
    if (!split(data, size, key, certificate))
        return;
    const KOV2X_SEC_Buffer none{};
    const int inserted = named(KOV2X_SEC_InsertCertificate(g_handle, &certificate, key.length ? &key : &none, &none));
    const std::vector<std::uint8_t> bytes(certificate.data, certificate.data + certificate.length);
    bool own = false;
    for (const auto& station : g_station)
        own = own || station == bytes;
    if (inserted == KOV2X_SEC_RC_SUCCESS && !own)
        named(KOV2X_SEC_DeleteCertificate(g_handle, &certificate));
}

void lookUp(const std::uint8_t* data, std::size_t size)
{
    const KOV2X_SEC_Buffer id = view(data, size);
    KOV2X_SEC_BufferList list{};
    if (named(KOV2X_SEC_GetCertificateFromId(g_handle, &id, &list)) == KOV2X_SEC_RC_SUCCESS) {
        for (std::uint32_t i = 0; i < list.count; ++i)
            require(list.items[i].length == 0 || list.items[i].data != nullptr);
        KOV2X_SEC_DeleteBufferList(&list);
    }
}

void signWith(const std::uint8_t* data, std::size_t size)
{
    KOV2X_SEC_Buffer key{}, certificate{};
    if (!split(data, size, key, certificate))
        return;
    static const std::uint8_t text[] = "fuzz payload";
    const KOV2X_SEC_Buffer payload = view(text, sizeof text);
    Output out(2048);
    const int signedCode =
        named(KOV2X_SEC_Sign_CertAndKey(g_handle, &payload, kPsid, KOV2X_SEC_SENDER_CERTIFICATE, &certificate, &key,
                                        &out.buffer));
    out.check(signedCode);
    if (signedCode != KOV2X_SEC_RC_SUCCESS)
        return;
    const KOV2X_SEC_Buffer made = view(out.buffer.data, out.buffer.length);
    KOV2X_SEC_SecMsgCtx ctx = 0;
    KOV2X_SEC_SecMsgSummary summary{};
    KOV2X_SEC_Buffer back{};
    require(KOV2X_SEC_Parse(g_handle, &made, &ctx, &summary, &back) == KOV2X_SEC_RC_SUCCESS);
    require(summary.contentType == 2 && summary.psid == kPsid);
    require(back.length == sizeof text && std::memcmp(back.data, text, sizeof text) == 0);
    KOV2X_SEC_DeleteSecMsgCtx(&ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static v2x_test::TempDir dir("kov2x_sec_fuzz");
    auto cfg = facade_test::softwareConfig(dir.path());
    require(kovra::config::saveConfigInFile(cfg, dir / "zel.conf"));
    require(KOV2X_SEC_Initialize((dir / "zel.conf").c_str(), &g_handle) == KOV2X_SEC_RC_SUCCESS);
    require(KOV2X_SEC_ChangeTime(g_handle, "2025-01-01 01:00:10") == KOV2X_SEC_RC_SUCCESS);
    const KOV2X_SEC_Buffer none{};
    for (const char* anchor : {"root.oer", "ca.oer"}) {
        g_station.push_back(readFile(anchor));
        const KOV2X_SEC_Buffer b = view(g_station.back().data(), g_station.back().size());
        require(KOV2X_SEC_InsertCertificate(g_handle, &b, &none, &none) == KOV2X_SEC_RC_SUCCESS);
    }
    g_station.push_back(readFile("ee.oer"));
    const auto signKey = readFile("ee_sign.key");
    const auto encKey = readFile("ee_enc.key");
    const KOV2X_SEC_Buffer ee = view(g_station.back().data(), g_station.back().size());
    const KOV2X_SEC_Buffer sign = view(signKey.data(), signKey.size());
    const KOV2X_SEC_Buffer enc = view(encKey.data(), encKey.size());
    require(KOV2X_SEC_InsertCertificate(g_handle, &ee, &sign, &enc) == KOV2X_SEC_RC_SUCCESS);
    std::atexit([] { KOV2X_SEC_Deinitialize(g_handle); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    switch (data[0]) {
    case 0:
        message(data + 1, size - 1);
        break;
    case 1:
        insertAndDelete(data + 1, size - 1);
        break;
    case 2:
        lookUp(data + 1, size - 1);
        break;
    case 3:
        signWith(data + 1, size - 1);
        break;
    default:
        break;
    }
    return 0;
}
