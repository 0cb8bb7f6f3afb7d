// IEEE 1609.2 data codec: pooled decoding that never raises for bad input.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "asn_test_util.h"
#include "v2xbase/asn/asn_memory_queue.h"
#include "v2xbase/asn/dot2_codec.h"

using kovra::AsnMemoryQueue;
using kovra::Dot2Codec;
using kovra::OctStr;

namespace {

// The fixture adds one check to the shared pool tests: a codec that went back to the pool must not
// still hold blocks from the message it decoded.
class Dot2CodecTest : public asn_test::PoolTest {
protected:
    // The codec the pool hands out next must be empty.
    void expectPooledCodecsEmpty()
    {
        // All available codecs are held before the first is released. Releasing inside the loop
        // could hand out the same codec again and leave others unchecked.
        std::vector<std::unique_ptr<kovra::asn::AsnCodec>> taken;
        for (std::uint32_t i = pool.getAvailableCount(); i > 0; --i) {
            taken.push_back(pool.acquire());
            EXPECT_EQ(asn_test::liveBlocks(taken.back()->getAllocator()), 0u);
        }
        for (auto& c : taken)
            pool.release(std::move(c));
    }
};

TEST_F(Dot2CodecTest, ValidMessageIsReadableUntilDestruction)
{
    OctStr bytes = asn_test::vector("ieee1609dot2/data_signed_cert1_explicit_p256");
    {
        Dot2Codec codec(&bytes);
        ASSERT_NE(codec.data(), nullptr);
        EXPECT_EQ(codec.data()->protocolVersion, 3);
        ASSERT_EQ(codec.data()->content.t, v2xasn::T_Ieee1609Dot2Content_signedData);
        EXPECT_EQ(codec.data()->content.u.signedData->signer.t, v2xasn::T_SignerIdentifier_certificate);
    }
    EXPECT_EQ(pool.getAvailableCount(), 1u);
    expectPooledCodecsEmpty();
}

TEST_F(Dot2CodecTest, BadInputGivesNoValueAndTheCodecStillGoesBackEmptied)
{
    OctStr truncated = asn_test::vector("ieee1609dot2/data_signed_cert1_explicit_p256");
    // Cutting the valid message to 100 octets makes the decoder run out of input part way, when it
    // may already have allocated blocks.
    truncated.resize(100);
    std::vector<OctStr> inputs{OctStr{}, truncated, OctStr{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11},
                               asn_test::vector("ieee1609dot2/data_length_long_form_for_5.bad")};
    for (OctStr& bytes : inputs) {
        // Declared outside the assertion so that data() can be read after it, and inside the loop
        // so that each codec is back before the next input.
        std::unique_ptr<Dot2Codec> codec;
        ASSERT_NO_THROW(codec = std::make_unique<Dot2Codec>(&bytes)) << bytes.hexlify();
        EXPECT_EQ(codec->data(), nullptr) << bytes.hexlify();
    }
    EXPECT_NO_THROW(Dot2Codec(nullptr));
    EXPECT_EQ(pool.getAvailableCount(), 1u);  // one codec served every message in turn
    expectPooledCodecsEmpty();
}

TEST_F(Dot2CodecTest, ManyLiveMessagesTakeExtraCodecsAndThePoolKeepsUpToItsMaximum)
{
    // With a maximum of 3, five live messages need more codecs than the pool may keep, so on
    // return 5 - 3 = 2 must go.
    pool.setMemoryQueueMaxSize(3);
    ASSERT_TRUE(pool.setElementSize(2));
    OctStr bytes = asn_test::vector("ieee1609dot2/data_signed_cert1_explicit_p256");
    {
        std::vector<std::unique_ptr<Dot2Codec>> live;
        for (int i = 0; i < 5; ++i) {
            live.push_back(std::make_unique<Dot2Codec>(&bytes));
            ASSERT_NE(live.back()->data(), nullptr);
        }
        // All codecs are in use here, so nothing may be left to hand out.
        EXPECT_EQ(pool.getAvailableCount(), 0u);
    }
    EXPECT_EQ(pool.getAvailableCount(), 3u);  // two discarded with their heaps
    expectPooledCodecsEmpty();
}

}  // namespace
