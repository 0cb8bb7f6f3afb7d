// Holder: root value ownership, notice of every free-all of its heap, replacement of the root.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "asn_test_util.h"
#include "v2xbase/asn/asn_holder.h"
#include "v2xbase/asn/asn_instances.h"

using kovra::OctStr;
using kovra::asn::AsnAllocator;
using kovra::asn::AsnHolder;
using kovra::asn::Codec;
using asn_test::inHeap;
using asn_test::messageOf;
using asn_test::liveBlocks;
using asn_test::vector;

namespace {

using DataHolder = AsnHolder<v2xasn::ASN1C_Ieee1609Dot2Data, v2xasn::ASN1T_Ieee1609Dot2Data>;
using CertHolder = AsnHolder<v2xasn::ASN1C_Certificate, v2xasn::ASN1T_CertificateBase>;

const char* const kReleased = "Illegal access to use data via reference. This instance was released already.";
const char* const kRootFree =
    "Cannot free the root data. The root data will be freed automatically before context releasing.";

OctStr signedData() { return vector("ieee1609dot2/data_signed_cert1_explicit_p256"); }

TEST(AsnHolder, FreeAllOnAnyCopyOfItsAllocatorForgetsTheRoot)
{
    DataHolder viaOwn(signedData());
    EXPECT_EQ(viaOwn.data().protocolVersion, 3);
    viaOwn.getAllocator().freeAll();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { viaOwn.data(); }), kReleased);
    viaOwn.decodeData(signedData());
    EXPECT_EQ(viaOwn.data().content.t, v2xasn::T_Ieee1609Dot2Content_signedData);

    // The codec's allocator is a copy sharing the heap: the holder must hear of its free-all too,
    // or a later replacement would free a block that now belongs to someone else.
    DataHolder viaCodec(signedData());
    viaCodec.getCodec().getAllocator().freeAll();
    EXPECT_EQ(messageOf<std::runtime_error>([&] { viaCodec.data(); }), kReleased);
    auto& other = viaCodec.getAllocator().allocate<v2xasn::ASN1T_Ieee1609Dot2Data>();
    other.protocolVersion = 9;
    viaCodec.decodeData(signedData());
    EXPECT_TRUE(inHeap(viaCodec.getAllocator(), &other));
    EXPECT_EQ(other.protocolVersion, 9);
}

TEST(AsnHolder, RootCannotBeFreedButOtherValuesCan)
{
    CertHolder holder(vector("ieee1609dot2/cert_root_selfsigned_p256"));
    auto& root = holder.data();
    EXPECT_EQ(messageOf<std::invalid_argument>([&] { holder.free(&root, true); }), kRootFree);
    EXPECT_TRUE(inHeap(holder.getAllocator(), &root));

    auto& extra = holder.getAllocator().allocate<v2xasn::ASN1T_ThreeDLocation>();
    holder.free(&extra, false);
    EXPECT_FALSE(inHeap(holder.getAllocator(), &extra));
}

TEST(AsnHolder, EmptyConstructionAndReplacementFreeTheOldRoot)
{
    DataHolder none;
    EXPECT_THROW(none.data(), std::runtime_error);

    DataHolder zeroed(true);
    EXPECT_EQ(zeroed.data().protocolVersion, 0);
    EXPECT_EQ(zeroed.data().content.t, 0u);

    zeroed.decodeData(signedData());
    const std::size_t decoded = liveBlocks(zeroed.getAllocator());
    zeroed.allocateData();
    EXPECT_EQ(liveBlocks(zeroed.getAllocator()), 1u) << "decoded root of " << decoded << " blocks not freed";

    // A failed replacement has freed the old root and leaves none; the codec works on.
    EXPECT_THROW(zeroed.decodeData(OctStr{0x03}), std::invalid_argument);
    EXPECT_THROW(zeroed.data(), std::runtime_error);
    EXPECT_EQ(liveBlocks(zeroed.getAllocator()), 0u);
    zeroed.decodeData(signedData());
    EXPECT_EQ(zeroed.data().protocolVersion, 3);
}

TEST(AsnHolder, ConstructionFailuresLeaveByTheirException)
{
    EXPECT_EQ(messageOf<std::invalid_argument>([] { DataHolder h(signedData(), static_cast<Codec>(2)); }),
              "Not supported decoding type: 2");
    const std::string message = messageOf<std::invalid_argument>([] { DataHolder h(OctStr{}); });
    EXPECT_EQ(message.rfind("Decode error : ", 0), 0u) << message;
}

TEST(AsnHolder, DestroyedHolderIsNotCalledByAnAllocatorThatOutlivesIt)
{
    auto holder = std::make_unique<DataHolder>(signedData());
    AsnAllocator survivor(holder->getAllocator());
    holder.reset();
    EXPECT_NO_THROW(survivor.freeAll());  // a call into the destroyed holder would be caught by ASan
    EXPECT_EQ(survivor.getContext()->getRefCount(), 1);
}

}  // namespace
