// Context heap: zero-filled blocks, ownership checks that never read foreign memory, freeing
// one block, and release-all that reuses the chunks without going back to the global heap.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "asn1rt/alloc_counter.h"
#include "asn1rt/asn1rt.h"


namespace {

TEST(Heap, BlocksAreZeroFilledAndOwnedByTheirHeapOnly) {
  OSRTCtxtPtr a(new ASN1Context), b(new ASN1Context);
  auto* p = static_cast<unsigned char*>(rtxMemHeapAllocZ(a.get(), 100));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  void* q = rtxMemHeapAllocZ(b.get(), 10);
  int onStack = 0;
  EXPECT_EQ(rtxMemHeapCheckPtr(a.get(), p), 1);
  EXPECT_EQ(rtxMemHeapCheckPtr(a.get(), q), 0);        // block of another heap
  EXPECT_EQ(rtxMemHeapCheckPtr(a.get(), p + 16), 0);   // inside a block, not a block
  EXPECT_EQ(rtxMemHeapCheckPtr(a.get(), &onStack), 0);
  EXPECT_EQ(rtxMemHeapCheckPtr(a.get(), nullptr), 0);
  EXPECT_FALSE(a->heap().freePtr(q));
  EXPECT_TRUE(a->heap().freePtr(p));
  EXPECT_EQ(rtxMemHeapCheckPtr(a.get(), p), 0);
  EXPECT_FALSE(a->heap().freePtr(p));  // twice
}

TEST(Heap, FreeAllInvalidatesEveryBlockAndReusesMemory) {
  OSRTCtxtPtr ctx(new ASN1Context);
  std::vector<void*> blocks;
  for (int i = 0; i < 5000; ++i) blocks.push_back(rtxMemHeapAllocZ(ctx.get(), 1 + i % 300));
  blocks.push_back(rtxMemHeapAllocZ(ctx.get(), 1 << 20));  // larger than a chunk
  for (void* p : blocks) ASSERT_EQ(rtxMemHeapCheckPtr(ctx.get(), p), 1);
  rtxMemFree(ctx.get());
  for (void* p : blocks) EXPECT_EQ(rtxMemHeapCheckPtr(ctx.get(), p), 0);
  EXPECT_EQ(ctx->heap().liveBlocks(), 0u);

  long before = asn1rt::testing::globalAllocations();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 5000; ++i) {
      auto* p = static_cast<unsigned char*>(rtxMemHeapAllocZ(ctx.get(), 1 + i % 300));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(p[0], 0);
      p[0] = 0xAA;
    }
    ASSERT_NE(rtxMemHeapAllocZ(ctx.get(), 1 << 20), nullptr);
    rtxMemFree(ctx.get());
  }
  EXPECT_EQ(asn1rt::testing::globalAllocations(), before);
}

// A value kept with its own heap (a stored certificate: about fifteen blocks, 1.3 KB) must not
// hold many times its size, and a large value still fits by growing the heap.
TEST(Heap, ReservesLittleMoreThanASmallValueNeeds) {
  OSRTCtxtPtr ctx(new ASN1Context);
  EXPECT_EQ(ctx->heap().reservedBytes(), 0u);
  for (int i = 0; i < 15; ++i) ASSERT_NE(rtxMemHeapAllocZ(ctx.get(), 80), nullptr);
  EXPECT_LE(ctx->heap().reservedBytes(), 4096u);

  auto* big = static_cast<unsigned char*>(rtxMemHeapAllocZ(ctx.get(), 100000));
  ASSERT_NE(big, nullptr);
  big[99999] = 1;
  for (int i = 0; i < 2000; ++i) ASSERT_NE(rtxMemHeapAllocZ(ctx.get(), 24), nullptr);
  EXPECT_EQ(ctx->heap().liveBlocks(), 2016u);
}

// A registry mostly of freed blocks is compacted in place when the next block comes: the blocks
// still live stay known, and the heap goes on handing out blocks.
TEST(Heap, CompactingTheRegistryKeepsTheLiveBlocks) {
  OSRTCtxtPtr ctx(new ASN1Context);
  std::vector<void*> blocks;
  for (int i = 0; i < 24; ++i) blocks.push_back(rtxMemHeapAllocZ(ctx.get(), 16));
  for (int i = 4; i < 24; ++i) rtxMemHeapFreePtr(ctx.get(), blocks[i]);
  std::vector<void*> more;
  for (int i = 0; i < 40; ++i) {
    more.push_back(rtxMemHeapAllocZ(ctx.get(), 16));
    ASSERT_NE(more.back(), nullptr);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rtxMemHeapCheckPtr(ctx.get(), blocks[i]), 1) << i;
  for (void* p : more) EXPECT_EQ(rtxMemHeapCheckPtr(ctx.get(), p), 1);
  EXPECT_EQ(ctx->heap().liveBlocks(), 44u);
}

TEST(Context, ErrorStateAndReferenceCount) {
  auto* raw = new ASN1Context;
  EXPECT_EQ(raw->getRefCount(), 0);
  {
    OSRTCtxtPtr a(raw);
    OSRTCtxtPtr b = a;
    EXPECT_EQ(raw->getRefCount(), 2);
    EXPECT_EQ(rtxErrGetLastError(raw), 0);
    EXPECT_EQ(raw->getErrorInfo(), nullptr);
    raw->setError(RTERR_CONSVIO, "first");
    raw->setError(RTERR_BUFOVFLW, "second");
    EXPECT_EQ(rtxErrGetLastError(raw), RTERR_CONSVIO);
    char* text = raw->getErrorInfo();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "first");
    std::free(text);
    rtxErrReset(raw);
    EXPECT_EQ(rtxErrGetLastError(raw), 0);
    EXPECT_EQ(raw->getStatus(), 0);
  }
}

}  // namespace
