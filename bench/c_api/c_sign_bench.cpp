// KOV2X_SEC_Sign as the security daemon calls it for the facility daemon's BSMs: the library
// started from its configuration on a station bundle of SM2 pseudonym certificates (the set-up of
// the whole-stack run, platform/fakes/station_setup.hpp), signing a 100-octet payload for AID 111
// with the signer as digest and as certificate; against OpenSSL's EVP SM2 signing of the same
// payload with the station's pseudonym key as an EVP key object made once, paired
// (bench/paired.h): "ratio" = signatures per CPU second of the library / of EVP.
// Run: bash scripts/bench.sh c_sign_bench
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../bundle_station.h"
#include "../paired.h"
#include "kov2x_sec.h"
#include "station_setup.hpp"
#include "swcrypto/ossl_ptr.h"
#include "test_support.hpp"

namespace {

constexpr std::uint32_t kAid = 111;

struct Station {
    v2x_test::TempDir dir{"c-sign-bench"};
    void* lib = nullptr;
    kovra::EvpPkeyPtr pkey;  // the first pseudonym's key for EVP
    bool ready = false;

    Station()
    {
        testpki::BundleFiles pki;
        ready = v2x_bench::startBundleStation(dir.path(), pki, lib);
        if (!ready)
            return;
        const auto key = pki.pseudonyms.front()->key.privateKey();
        kovra::EcKeyPtr ec(EC_KEY_new_by_curve_name(NID_sm2));
        kovra::BnPtr d(BN_bin2bn(key.data(), static_cast<int>(key.size()), nullptr));
        kovra::EcPointPtr pub(EC_POINT_new(EC_KEY_get0_group(ec.get())));
        EC_POINT_mul(EC_KEY_get0_group(ec.get()), pub.get(), d.get(), nullptr, nullptr, nullptr);
        EC_KEY_set_private_key(ec.get(), d.get());
        EC_KEY_set_public_key(ec.get(), pub.get());
        pkey.reset(EVP_PKEY_new());
        EVP_PKEY_set1_EC_KEY(pkey.get(), ec.get());
    }
    ~Station()
    {
        if (lib != nullptr)
            KOV2X_SEC_Deinitialize(lib);
    }
};

Station& station()
{
    static Station s;
    return s;
}

void sign(benchmark::State& state, std::uint32_t senderType)
{
    Station& s = station();
    if (!s.ready) {
        state.SkipWithError("the station did not start");
        return;
    }
    std::vector<std::uint8_t> payload(100, 0x42);
    std::vector<std::uint8_t> out(2048);
    // What EVP signs: a to-be-signed value of the size the library signs, identifier of 32 octets
    // as the signer's digest is.
    const std::vector<std::uint8_t> tbs(130, 0x42);
    std::vector<std::uint8_t> id(32, 0x17);
    unsigned char der[80];
    v2x_bench::runPaired(
        state,
        [&](std::size_t) {
            KOV2X_SEC_Buffer in;
            KOV2X_SEC_Buffer result;
            KOV2X_SEC_SetBuffer(&in, payload.data(), static_cast<std::uint32_t>(payload.size()));
            KOV2X_SEC_SetBuffer(&result, out.data(), static_cast<std::uint32_t>(out.size()));
            if (KOV2X_SEC_Sign(s.lib, &in, kAid, senderType, &result) != 0)
                state.SkipWithError("KOV2X_SEC_Sign failed");
        },
        [&](std::size_t) {
            kovra::EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(s.pkey.get(), nullptr));
            kovra::EvpMdCtxPtr md(EVP_MD_CTX_new());
            size_t len = sizeof(der);
            EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
            EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
            if (EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, s.pkey.get()) != 1 ||
                EVP_DigestSign(md.get(), der, &len, tbs.data(), tbs.size()) != 1)
                state.SkipWithError("EVP signing failed");
        },
        "KOV2X_SEC_Sign", "EVP");
}

class RatioReporter : public v2x_bench::CollectingReporter {
public:
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nKOV2X_SEC_Sign (SM2, AID 111) vs OpenSSL EVP SM2 signing, paired (bar: ratio >= 0.85)\n");
        std::printf("%-12s %12s %10s %7s %11s %14s %11s\n", "signer", "sign/s", "EVP/s", "ratio", "range",
                    "us per sign", "allocs");
        for (const char* run : {"sign/digest", "sign/certificate"}) {
            if (!has(run, "ratio"))
                continue;
            const double rate = value(run, "KOV2X_SEC_Sign/s");
            std::printf("%-12s %12.0f %10.0f %7.2f %11s %14.0f %11.0f\n", run + 5, rate, value(run, "EVP/s"),
                        value(run, "ratio"), range(run, "ratio").c_str(), rate > 0 ? 1e6 / rate : 0.0,
                        value(run, "KOV2X_SEC_Sign allocs"));
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::RegisterBenchmark("sign/digest", sign, static_cast<std::uint32_t>(KOV2X_SEC_SENDER_DIGEST));
    benchmark::RegisterBenchmark("sign/certificate", sign, static_cast<std::uint32_t>(KOV2X_SEC_SENDER_CERTIFICATE));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
