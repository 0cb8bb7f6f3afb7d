// Codec pool: sizing, the empty and full paths, and codecs coming back emptied.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "asn_test_util.h"
#include "test_support.h"
#include "v2xbase/asn/asn_instances.h"
#include "v2xbase/asn/asn_memory_queue.h"

using kovra::AsnMemoryQueue;
using kovra::asn::AsnAllocator;
using kovra::asn::AsnCodec;
using kovra::asn::Codec;
using asn_test::liveBlocks;

namespace {

class AsnMemoryQueueTest : public asn_test::PoolTest {
protected:
    // Looks for level, one space and text as one run anywhere in the captured log, so text may be
    // just the start of a longer message.
    static bool logged(const quern_test::CapturedLog& log, const std::string& level, const std::string& text)
    {
        return log.text().find(level + " " + text) != std::string::npos;
    }
};

TEST_F(AsnMemoryQueueTest, StartUpSizingWithDefaultsAndWithASizeAboveTheMaximum)
{
    EXPECT_EQ(&pool, &AsnMemoryQueue::getInstance());
    pool.setMemoryQueueMaxSize(200);
    EXPECT_TRUE(pool.setElementSize(100));
    EXPECT_EQ(pool.getAvailableCount(), 100u);
    EXPECT_EQ(pool.getMemoryQueueMaxSize(), 200u);

    // Emptied first, so that lowering the maximum to 10 has nothing to shrink and the count below
    // reflects the refused request alone.
    pool.clear();
    quern_test::CapturedLog log;
    pool.setMemoryQueueMaxSize(10);
    // A request for 20 under a maximum of 10 is refused as a whole, not cut down to 10, so the
    // pool stays empty.
    EXPECT_FALSE(pool.setElementSize(20));
    EXPECT_TRUE(logged(log, "warning", "Input size exceeds the maximum memory queue size")) << log.text();
    EXPECT_EQ(pool.getAvailableCount(), 0u);
    EXPECT_NE(pool.acquire(), nullptr);  // built on demand
}

TEST_F(AsnMemoryQueueTest, SizeAboveMaximumIsRefusedAndTheMaximumIsAccepted)
{
    quern_test::CapturedLog log;
    // The fixture restores the default maximum, so 201 is one too many while 200 itself still
    // fits.
    EXPECT_FALSE(pool.setElementSize(201));
    EXPECT_EQ(pool.getAvailableCount(), 0u);
    EXPECT_TRUE(logged(log, "warning", "Input size exceeds the maximum memory queue size"));
    EXPECT_TRUE(pool.setElementSize(200));
    EXPECT_EQ(pool.getAvailableCount(), 200u);
    EXPECT_TRUE(logged(log, "debug", "Allocating memory to match the target count : 200"));
}

TEST_F(AsnMemoryQueueTest, LoweringTheMaximumShrinksThePoolRaisingItDoesNot)
{
    ASSERT_TRUE(pool.setElementSize(100));
    quern_test::CapturedLog log;
    // Half of the 100 waiting codecs are dropped at once. The log line gives the count from before
    // the shrinking, hence 100 and not 50.
    pool.setMemoryQueueMaxSize(50);
    EXPECT_EQ(pool.getAvailableCount(), 50u);
    EXPECT_TRUE(logged(log, "debug",
                       "Requested max size is smaller than the current available count. Resizing... (Max "
                       "size: 50, Available count: 100)"))
        << log.text();
    pool.setMemoryQueueMaxSize(300);
    EXPECT_EQ(pool.getAvailableCount(), 50u);
    EXPECT_EQ(pool.getMemoryQueueMaxSize(), 300u);
    EXPECT_TRUE(pool.clear());
    EXPECT_EQ(pool.getAvailableCount(), 0u);
}

TEST_F(AsnMemoryQueueTest, EmptyPoolBuildsACodecThatStaysWhenReturned)
{
    quern_test::CapturedLog log;
    auto codec = pool.acquire();
    ASSERT_NE(codec, nullptr);
    EXPECT_TRUE(logged(log, "debug", "All codecs are in use, returning new codec"));
    EXPECT_EQ(codec->kind(), Codec::OER);
    EXPECT_EQ(codec->bufferSize(), 1024u);
    EXPECT_EQ(codec->getAllocator().getContext()->getRefCount(), 1);
    // The pool takes ownership by moving from the pointer, which is why it is null afterwards; the
    // codec built on demand is kept like any other.
    pool.release(std::move(codec));
    EXPECT_EQ(codec, nullptr);
    EXPECT_EQ(pool.getAvailableCount(), 1u);
}

TEST_F(AsnMemoryQueueTest, ReturnedCodecIsEmptiedAndItsCallbacksRunOnce)
{
    auto codec = pool.acquire();
    // Remembers the address, so that the codec can be recognised when it comes back from the pool.
    AsnCodec* raw = codec.get();
    raw->decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(
        asn_test::vector("ieee1609dot2/data_signed_cert1_explicit_p256"));
    int calls = 0;
    raw->getAllocator().addAfterFreeAllCallback([&](AsnAllocator&) { ++calls; });
    pool.release(std::move(codec));
    EXPECT_EQ(calls, 1);

    // The pool was empty at the start, so the returned codec is the one waiting and acquire has to
    // hand out that same object.
    auto again = pool.acquire();
    ASSERT_EQ(again.get(), raw);
    EXPECT_EQ(liveBlocks(again->getAllocator()), 0u);
}

TEST_F(AsnMemoryQueueTest, FullPoolLeavesTheCodecWithTheCaller)
{
    ASSERT_TRUE(pool.setElementSize(200));
    auto extra = std::make_unique<AsnCodec>();
    quern_test::CapturedLog log;
    // std::move only permits the transfer. A full pool does not take the codec, so the pointer
    // stays set and the caller still owns it.
    pool.release(std::move(extra));
    EXPECT_NE(extra, nullptr);
    EXPECT_EQ(pool.getAvailableCount(), 200u);
    EXPECT_TRUE(logged(log, "debug", "Memory queue size exceeded max limit, discarding codec."));

    std::unique_ptr<AsnCodec> none;
    // A null pointer is logged and ignored; were it stored, a later acquire could hand out null.
    pool.release(std::move(none));
    EXPECT_TRUE(logged(log, "warning", "Attempted to release a null codec"));
    EXPECT_EQ(pool.getAvailableCount(), 200u);
}

}  // namespace
