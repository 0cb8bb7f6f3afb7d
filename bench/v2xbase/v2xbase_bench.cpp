// The V2X base on its two repeated roads: the digest of a received certificate (decode, canonical
// form, encode, hash) against hashing its octets alone, and the generation-location check on an
// identified region whose polygons come from a file, cached against read afresh on every call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "../bench_support.h"
#include "cryptofunction/crypto_function.h"
#include "quern/keydb.h"
#include "quern/logger.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/hash_certificate.h"
#include "v2xbase/v2xbase_region_validity.h"

namespace {

using kovra::OctStr;

struct Setup {
    v2x_test::TempDir dir{"v2xbase_bench"};
    OctStr certificate;
    std::string polygonA, polygonB;

    Setup()
    {
        v2x_bench::startSoftwareCrypto(dir.path() + "/keys");
        kovra::logger::_global::spdlog_level = spdlog::level::off;

        std::ifstream in(std::string(V2X_SHARED_DIR) + "/vectors/real/E7A4B2B045E7ACF9.oer", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        certificate = OctStr(bytes.data(), static_cast<OctStr::size_type>(bytes.size()));

        // A country outline of 200 vertices (a circle), in two files.
        std::string json = R"({"410": [)";
        for (int i = 0; i < 200; ++i) {
            const double a = 6.283185307179586 * i / 200;
            json += fmt::format(R"({}{{"lat": {:.6f}, "lng": {:.6f}}})", i ? ", " : "", 37.0 + std::sin(a),
                                127.0 + std::cos(a));
        }
        json += "]}";
        polygonA = dir.path() + "/a.json";
        polygonB = dir.path() + "/b.json";
        std::ofstream(polygonA) << json;
        std::ofstream(polygonB) << json;
    }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_Baseline_HashOctets(benchmark::State& st)
{
    const OctStr& cert = setup().certificate;
    auto crypto = kovra::getCrypto();
    for (auto _ : st)
        benchmark::DoNotOptimize(crypto->hash(kovra::HashName::SHA384, cert));
}

void BM_HashCertificate(benchmark::State& st)
{
    const OctStr& cert = setup().certificate;
    for (auto _ : st)
        benchmark::DoNotOptimize(kovra::v2x_base::hashCertificate(cert, false));
}

struct Region {
    kovra::asn::AsnAllocator a;
    v2xasn::ASN1T_GeographicRegion region{};
    v2xasn::ASN1T_SequenceOfIdentifiedRegion list{};
    v2xasn::ASN1T_IdentifiedRegion korea{};
    Region()
    {
        korea.t = v2xasn::T_IdentifiedRegion_countryOnly;
        korea.u.countryOnly = 410;
        list = {1, &korea};
        region.t = v2xasn::T_GeographicRegion_identifiedRegion;
        region.u.identifiedRegion = &list;
    }
};

void BM_PolygonFile_Cached(benchmark::State& st)
{
    Region r;
    const std::string& path = setup().polygonA;
    for (auto _ : st)
        benchmark::DoNotOptimize(kovra::v2x_base::checkGenerationLocation(372000000, 1270000000, r.region, false, path));
}

// Every call names the other file: the polygon is read and parsed again each time.
void BM_PolygonFile_ReadEachCall(benchmark::State& st)
{
    Region r;
    bool flip = false;
    for (auto _ : st) {
        flip = !flip;
        const std::string& path = flip ? setup().polygonA : setup().polygonB;
        benchmark::DoNotOptimize(kovra::v2x_base::checkGenerationLocation(372000000, 1270000000, r.region, false, path));
    }
}

}  // namespace

BENCHMARK(BM_Baseline_HashOctets);
BENCHMARK(BM_HashCertificate);
BENCHMARK(BM_PolygonFile_Cached);
BENCHMARK(BM_PolygonFile_ReadEachCall);
BENCHMARK_MAIN();
