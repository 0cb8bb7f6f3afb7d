// Many contexts used at once, one per thread: the runtime keeps no shared mutable state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "asn1rt/test_values.h"
#include "v2xasn/ieee1609dot2.h"

namespace {

TEST(Concurrency, ContextPerThread) {
  const std::vector<OSOCTET> in = asn1rt::testing::readVector("ieee1609dot2/data_signed_cert3_chain_implicit_ee.hex");
  ASSERT_GT(in.size(), 100u);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda refers to in and failures in the test's frame, so the threads must be joined
    // before it returns.
    threads.emplace_back([&] {
      OSRTCtxtPtr ctx(new ASN1Context);
      std::vector<OSOCTET> out(in.size() + 16);
      for (int i = 0; i < 200; ++i) {
        v2xasn::ASN1T_Ieee1609Dot2Data v;
        // Both buffers use the thread's own context, so the blocks of v stay valid until
        // rtxMemFree, after the encoding has read them.
        ASN1OERDecodeBuffer dbuf(in.data(), in.size(), ctx.get());
        ASN1OEREncodeBuffer ebuf(out.data(), out.size(), ctx.get());
        // The length is compared before the octets, so a short result cannot match through what an
        // earlier round left in out.
        if (v2xasn::ASN1C_Ieee1609Dot2Data(dbuf, v).Decode() != 0 ||
            v2xasn::ASN1C_Ieee1609Dot2Data(ebuf, v).Encode() != 0 || ebuf.getMsgLen() != in.size() ||
            !std::equal(in.begin(), in.end(), out.begin()))
          ++failures;
        rtxMemFree(ctx.get());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
