// Parsing a signed Ieee1609Dot2Data through the pooled Dot2Codec against a codec built per
// message, with a plain copy of the octets as the baseline of the run. The counters report
// global-heap allocations per message: a pooled parse should show none, an encode one (the
// returned byte string).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "asn1rt/alloc_counter.h"
#include "asn1rt/test_values.h"
#include "quern/octstr.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/asn/asn_memory_queue.h"
#include "v2xbase/asn/dot2_codec.h"

namespace {

using Data = v2xasn::ASN1T_Ieee1609Dot2Data;
using DataC = v2xasn::ASN1C_Ieee1609Dot2Data;

const kovra::OctStr& message()
{
    static const kovra::OctStr m = [] {
        const auto octets = asn1rt::testing::readVector("ieee1609dot2/data_signed_cert1_explicit_p256.hex", V2X_SHARED_DIR);
        return kovra::OctStr(octets.data(), static_cast<kovra::OctStr::size_type>(octets.size()));
    }();
    return m;
}

void perMessage(benchmark::State& st, long before)
{
    st.counters["global_allocs_per_msg"] = benchmark::Counter(
        static_cast<double>(asn1rt::testing::globalAllocations() - before) / static_cast<double>(st.iterations()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * message().size()));
}

void BM_Baseline_CopyOctets(benchmark::State& st)
{
    const kovra::OctStr& in = message();
    std::vector<unsigned char> out(in.size());
    for (auto _ : st) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void BM_Parse_PooledDot2Codec(benchmark::State& st)
{
    kovra::OctStr in = message();
    kovra::AsnMemoryQueue::getInstance().setMemoryQueueMaxSize(200);
    kovra::AsnMemoryQueue::getInstance().setElementSize(100);
    { kovra::Dot2Codec warm(&in); }  // the heap of the first codec grows to the message once
    const long before = asn1rt::testing::globalAllocations();
    for (auto _ : st) {
        kovra::Dot2Codec parsed(&in);
        if (parsed.data() == nullptr)
            st.SkipWithError("decode failed");
        benchmark::DoNotOptimize(parsed.data());
    }
    perMessage(st, before);
}

void BM_Parse_CodecBuiltPerMessage(benchmark::State& st)
{
    const kovra::OctStr& in = message();
    const long before = asn1rt::testing::globalAllocations();
    for (auto _ : st) {
        kovra::asn::AsnCodec codec;
        benchmark::DoNotOptimize(&codec.decode<DataC, Data>(in));
    }
    perMessage(st, before);
}

void BM_Encode_PooledCodec(benchmark::State& st)
{
    auto codec = kovra::AsnMemoryQueue::getInstance().acquire();
    Data& value = codec->decode<DataC, Data>(message());
    const long before = asn1rt::testing::globalAllocations();
    for (auto _ : st) {
        kovra::OctStr out = codec->encode<DataC, Data>(value);
        benchmark::DoNotOptimize(out.data());
    }
    perMessage(st, before);
    kovra::AsnMemoryQueue::getInstance().release(std::move(codec));
}

BENCHMARK(BM_Baseline_CopyOctets);
BENCHMARK(BM_Parse_PooledDot2Codec);
BENCHMARK(BM_Parse_CodecBuiltPerMessage);
BENCHMARK(BM_Encode_PooledCodec);

}  // namespace

BENCHMARK_MAIN();
