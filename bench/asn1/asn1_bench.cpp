// Decode and re-encode of a signed Ieee1609Dot2Data carrying a certificate, against copying the
// same octets as the baseline. Counters report global-heap allocations per iteration: decoding
// with a reused context should show none, an encode only the returned byte string.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "asn1rt/alloc_counter.h"
#include "asn1rt/test_values.h"
#include "v2xasn/ieee1609dot2.h"


namespace {

// The vector is read from disk on the first call and kept, so the benchmarks call this before
// their loops and file access stays out of the timing.
const std::vector<OSOCTET>& msg() {
  static const std::vector<OSOCTET> m =
      asn1rt::testing::readVector("ieee1609dot2/data_signed_cert1_explicit_p256.hex", V2X_SHARED_DIR);
  return m;
}

void BM_Baseline_CopyOctets(benchmark::State& st) {
  const auto& in = msg();
  std::vector<OSOCTET> out(in.size());
  for (auto _ : st) {
    std::memcpy(out.data(), in.data(), in.size());
    // Without these two barriers the compiler could drop a copy whose result nobody reads.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // All three benchmarks count input octets times passes, so their bytes per second compare
  // directly.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void BM_Decode_SignedDataWithCertificate(benchmark::State& st) {
  const auto& in = msg();
  if (in.empty()) {
    st.SkipWithError("vector not found");
    return;
  }
  OSRTCtxtPtr ctx(new ASN1Context);
  v2xasn::ASN1T_Ieee1609Dot2Data v;
  asn1rt::oerDecode(ctx.get(), v2xasn::desc_Ieee1609Dot2Data, in.data(), in.size(), &v);  // warm the heap
  rtxMemFree(ctx.get());
  // Taken after the warm-up, so what the first decode allocates is not counted.
  long before = asn1rt::testing::globalAllocations();
  for (auto _ : st) {
    ASN1OERDecodeBuffer buf(in.data(), in.size(), ctx.get());
    v2xasn::ASN1C_Ieee1609Dot2Data c(buf, v);
    if (c.Decode() != 0) st.SkipWithError("decode failed");
    benchmark::DoNotOptimize(&v);
    // Comes after the last use of v in the pass; the next pass decodes into the same v and
    // context.
    rtxMemFree(ctx.get());
  }
  // A mean over the run: 500 allocations in 1000 passes would show as 0.5.
  st.counters["global_allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(asn1rt::testing::globalAllocations() - before) / static_cast<double>(st.iterations()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

void BM_Encode_SignedDataWithCertificate(benchmark::State& st) {
  const auto& in = msg();
  OSRTCtxtPtr ctx(new ASN1Context);
  v2xasn::ASN1T_Ieee1609Dot2Data v;
  // The empty test comes first, so empty input never reaches the decoder. The value is decoded
  // once, and the loop has no rtxMemFree because every pass encodes this same v.
  if (in.empty() || asn1rt::oerDecode(ctx.get(), v2xasn::desc_Ieee1609Dot2Data, in.data(), in.size(), &v) != 0) {
    st.SkipWithError("decode failed");
    return;
  }
  // On the stack, so the output area adds nothing to the allocation count; each pass overwrites
  // it.
  OSOCTET work[1024];
  long before = asn1rt::testing::globalAllocations();
  for (auto _ : st) {
    ASN1OEREncodeBuffer buf(work, sizeof work, ctx.get());
    v2xasn::ASN1C_Ieee1609Dot2Data c(buf, v);
    if (c.Encode() != 0) st.SkipWithError("encode failed");
    std::vector<OSOCTET> bytes(buf.getMsgPtr(), buf.getMsgPtr() + buf.getMsgLen());  // the returned string
    benchmark::DoNotOptimize(bytes.data());
  }
  st.counters["global_allocs_per_iter"] =
      benchmark::Counter(static_cast<double>(asn1rt::testing::globalAllocations() - before) / static_cast<double>(st.iterations()));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

// Benchmarks run in the order registered, so the baseline is reported first.
BENCHMARK(BM_Baseline_CopyOctets);
BENCHMARK(BM_Decode_SignedDataWithCertificate);
BENCHMARK(BM_Encode_SignedDataWithCertificate);

}  // namespace

BENCHMARK_MAIN();
