// Allocator: shared context between copies, free-all callbacks, single values and error reset.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "asn_test_util.h"
#include "v2xasn/ieee1609dot2.h"
#include "v2xbase/asn/asn_allocator.h"
#include "v2xbase/asn/asn_codec.h"
#include "v2xbase/asn/asn_util.h"

using kovra::OctStr;
using kovra::asn::AsnAllocator;
using kovra::asn::AsnCodec;
using kovra::asn::Codec;
using asn_test::inHeap;
using asn_test::messageOf;
using asn_test::liveBlocks;

namespace {

// The reference count is the evidence here: it rises by one per allocator on the context and falls
// when one goes, and the heap survives until the last is gone.
TEST(AsnAllocator, CopiesShareOneCountedContext)
{
    AsnAllocator a;
    OSRTContext* ctx = a.getContext();
    EXPECT_EQ(ctx->getRefCount(), 1);
    auto& value = a.allocate<v2xasn::ASN1T_ThreeDLocation>();
    value.latitude = 123;
    {
        AsnAllocator copy(a);
        // The codec keeps an allocator of its own on the same context, so a, copy and codec make
        // three references; leaving the scope brings the count back to 1.
        AsnCodec codec(a, Codec::OER);
        EXPECT_EQ(copy.getContext(), ctx);
        EXPECT_EQ(ctx->getRefCount(), 3);
    }
    // Copies that were not the last left the heap alone.
    EXPECT_EQ(ctx->getRefCount(), 1);
    EXPECT_TRUE(inHeap(a, &value));
    EXPECT_EQ(value.latitude, 123);

    AsnAllocator other;
    // Assignment moves other from its own context to the one a uses, taking the count from 1 to 2.
    other = a;
    EXPECT_EQ(ctx->getRefCount(), 2);
    EXPECT_NE(AsnAllocator().getContext(), ctx);
}

TEST(AsnAllocator, CallbackIdsStartAtOneInEachTable)
{
    AsnAllocator a;
    EXPECT_EQ(a.addBeforeFreeAllCallback([](AsnAllocator&) {}), 1u);
    EXPECT_EQ(a.addBeforeFreeAllCallback([](AsnAllocator&) {}), 2u);
    // Before and after callbacks are numbered separately: two registrations in the first table
    // took 1 and 2, yet the first one here gets 1 again.
    EXPECT_EQ(a.addAfterFreeAllCallback([](AsnAllocator&) {}), 1u);

    int calls = 0;
    const auto id = a.addAfterFreeAllCallback([&](AsnAllocator&) { ++calls; });
    EXPECT_EQ(id, 2u);
    a.removeAfterFreeAllCallback(id);
    // A second removal of the same id, and removal of an id that was not handed out, must pass
    // quietly in either table.
    a.removeAfterFreeAllCallback(id);
    a.removeAfterFreeAllCallback(77);
    a.removeBeforeFreeAllCallback(77);
    a.freeAll();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(a.addAfterFreeAllCallback([](AsnAllocator&) {}), 3u);  // ids are not reused
}

TEST(AsnAllocator, FreeAllCallsBeforeWhileValuesLiveAndAfterOnEmptyHeap)
{
    AsnAllocator a;
    auto* value = &a.allocate<v2xasn::ASN1T_ThreeDLocation>();
    int before = 0;
    int after = 0;
    // Both lambdas capture value by reference, so the second freeAll checks the block assigned
    // just before it and not the first, already released one.
    a.addBeforeFreeAllCallback([&](AsnAllocator& al) {
        ++before;
        EXPECT_TRUE(inHeap(al, value));
    });
    a.addAfterFreeAllCallback([&](AsnAllocator& al) {
        ++after;
        EXPECT_FALSE(inHeap(al, value));
        EXPECT_EQ(liveBlocks(al), 0u);
    });
    a.freeAll();
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 1);

    value = &a.allocate<v2xasn::ASN1T_ThreeDLocation>();
    a.freeAll();  // registrations stay
    EXPECT_EQ(before, 2);
    EXPECT_EQ(after, 2);
}

TEST(AsnAllocator, FreeAllThroughAnyCopyReachesEveryRegistration)
{
    AsnAllocator a;
    // Made before any callback is registered, so it can reach them only through state shared with
    // a, not through tables copied at construction.
    AsnAllocator earlyCopy(a);
    int onA = 0;
    int onCopy = 0;
    a.addAfterFreeAllCallback([&](AsnAllocator&) { ++onA; });
    AsnCodec codec(a, Codec::OER);
    earlyCopy.addAfterFreeAllCallback([&](AsnAllocator&) { ++onCopy; });

    // The codec's allocator was copied between the two registrations. Freeing through it must
    // still run both, and freeing through earlyCopy then takes both counters from 1 to 2.
    codec.getAllocator().freeAll();
    EXPECT_EQ(onA, 1);
    EXPECT_EQ(onCopy, 1);
    earlyCopy.freeAll();
    EXPECT_EQ(onA, 2);
    EXPECT_EQ(onCopy, 2);
}

TEST(AsnAllocator, CallbacksOfDestroyedAllocatorsAreDroppedUncalled)
{
    // Declared outside the scope so that it can still be read once the allocator, the last one on
    // its context, has been destroyed.
    int calls = 0;
    {
        AsnAllocator a;
        a.addBeforeFreeAllCallback([&](AsnAllocator&) { ++calls; });
        a.addAfterFreeAllCallback([&](AsnAllocator&) { ++calls; });
    }
    EXPECT_EQ(calls, 0);
}

TEST(AsnAllocator, EmptyCallbackIsSkippedAndHeapStillReleased)
{
    AsnAllocator a;
    auto* value = &a.allocate<v2xasn::ASN1T_ThreeDLocation>();
    int after = 0;
    // Registered ahead of the heap release: an empty callback must stop neither the release nor
    // the after callback that follows it.
    a.addBeforeFreeAllCallback(kovra::asn::FreeAllCallback{});
    a.addAfterFreeAllCallback([&](AsnAllocator&) { ++after; });
    EXPECT_NO_THROW(a.freeAll());
    EXPECT_FALSE(inHeap(a, value));
    EXPECT_EQ(after, 1);
}

TEST(AsnAllocator, CallbackMayRemoveItselfDuringFreeAll)
{
    AsnAllocator a;
    int calls = 0;
    // The id is known only after registration returns, so the lambda captures the variable by
    // reference and reads the value when it is called.
    std::uint64_t id = 0;
    id = a.addAfterFreeAllCallback([&](AsnAllocator& al) {
        ++calls;
        al.removeAfterFreeAllCallback(id);
    });
    // The entry is removed while the callbacks are being run, which the loop over them must
    // survive; the second freeAll then finds nothing to call and the count stays 1.
    a.freeAll();
    a.freeAll();
    EXPECT_EQ(calls, 1);
}

TEST(AsnAllocator, ForeignOrReleasedPointersAreRefusedUntouched)
{
    AsnAllocator a;
    AsnAllocator other;
    auto& foreign = other.allocate<v2xasn::ASN1T_ThreeDLocation>();
    // The message carries the address as a decimal number, which is what std::to_string gives for
    // a uintptr_t.
    const auto addr = std::to_string(reinterpret_cast<std::uintptr_t>(&foreign));
    EXPECT_EQ(messageOf([&] { a.free(&foreign, true); }), "Not found pointer to free. Address: " + addr);
    EXPECT_TRUE(inHeap(other, &foreign));

    // Released by a free-all of another copy: the old address is no block any more.
    auto& value = a.allocate<v2xasn::ASN1T_ThreeDLocation>();
    // A marker value: with destroy requested, a free that failed to check the pointer first could
    // write to the members and change the 42.
    value.latitude = 42;
    AsnAllocator copy(a);
    copy.freeAll();
    EXPECT_THROW(a.free(&value, true), std::invalid_argument);
    EXPECT_EQ(value.latitude, 42);  // arena memory not handed out again, and not written
    EXPECT_THROW(a.free<v2xasn::ASN1T_ThreeDLocation>(nullptr, false), std::invalid_argument);
}

TEST(AsnAllocator, FreeWithDestroyReturnsTheMembers)
{
    AsnAllocator a;
    AsnCodec codec(a, Codec::OER);
    auto& data = codec.decode<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>(
        asn_test::vector("ieee1609dot2/data_signed_cert1_explicit_p256"));
    // The decoded value has to own further blocks besides its root, or the zero below would say
    // nothing about the members being returned.
    ASSERT_GT(liveBlocks(a), 1u);
    a.free(&data, true);
    EXPECT_EQ(liveBlocks(a), 0u);
}

TEST(AsnAllocator, RuntimeErrorsCarryTheTextAndAreCleared)
{
    AsnAllocator a;
    EXPECT_EQ(a.parseError(), "");

    // The error is planted before the call, and allocate reports it together with the requested
    // size of 24. Reporting also clears it, so the next allocation succeeds.
    asn_test::poison(a, "heap trouble");
    EXPECT_EQ(messageOf([&] { a.allocate<v2xasn::ASN1T_ThreeDLocation>(24); }),
              "Failed to allocate data(size=24). heap trouble");
    EXPECT_NO_THROW(a.allocate<v2xasn::ASN1T_ThreeDLocation>());

    auto* value = &a.allocate<v2xasn::ASN1T_ThreeDLocation>();
    asn_test::poison(a, "heap trouble");
    EXPECT_EQ(messageOf([&] { a.free(value, false); }),
              "Failed to free data(addr=" + std::to_string(reinterpret_cast<std::uintptr_t>(value)) +
                  "). heap trouble");
    // Although free threw, the block has left the heap: the exception reports the error found in
    // the context, so a caller must not free the value again.
    EXPECT_FALSE(inHeap(a, value));
    EXPECT_EQ(a.getContext()->getStatus(), 0);

    asn_test::poison(a, "stale");
    // Reading the text also resets the context, so the same call repeated gives an empty string.
    EXPECT_EQ(a.parseError(), "stale");
    EXPECT_EQ(a.parseError(), "");
}

TEST(AsnUtil, DynamicOctetStringsLiveInTheHeap)
{
    AsnAllocator a;
    const OctStr octets{1, 2, 3};
    const asn1rt::ASN1TDynOctStr dyn = kovra::asn::convertOctStrToDynOctStr(a, octets);
    ASSERT_EQ(dyn.numocts, 3u);
    EXPECT_EQ(std::memcmp(dyn.data, octets.data(), 3), 0);
    EXPECT_TRUE(inHeap(a, dyn.data));
    // Empty input skips the copy and yields a count of zero instead of an exception.
    EXPECT_EQ(kovra::asn::convertOctStrToDynOctStr(a, OctStr{}).numocts, 0u);

    // The conversion gets its memory through allocateBytes, so an error left in the context
    // surfaces with that call's text and the octet count of 3.
    asn_test::poison(a, "earlier failure");
    EXPECT_EQ(messageOf([&] { kovra::asn::convertOctStrToDynOctStr(a, octets); }),
              "Failed to allocate data(size=3). earlier failure");
}

TEST(AsnUtil, FixedOctetValuesNeedTheExactSize)
{
    const OctStr eight{1, 2, 3, 4, 5, 6, 7, 8};
    const auto id = kovra::asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId8>(eight);
    EXPECT_EQ(id.numocts, 8u);
    EXPECT_EQ(std::memcmp(id.data, eight.data(), 8), 0);
    // One octet short, one too many and none at all: the value is neither padded nor cut to the
    // eight octets of the target.
    for (const OctStr& bad : {OctStr{1, 2, 3, 4, 5, 6, 7}, eight + OctStr{9}, OctStr{}})
        EXPECT_EQ(messageOf([&] { kovra::asn::convertOctStrToOsOctet<v2xasn::ASN1T_HashedId8>(bad); }),
                  "Oer size does not matched with ASN1T numoct");
}

}  // namespace
