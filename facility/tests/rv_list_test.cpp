#include "facility_fixture.hpp"
#include "rv_list.h"

#include <cmath>

namespace {

uint64_t fake_now;
uint64_t fake_clock()
{
    return fake_now;
}

class RvList : public fac_test::Facility {
protected:
    void SetUp() override
    {
        Facility::SetUp();
        ctx_.rv.clock_ms = fake_clock;
        fake_now = 1700000000000ull + 30000; // 30 s into a minute
        dcc_init(&ctx_.dcc, &cfg_);
    }
    static rv_record bsm(uint8_t id0, uint8_t cnt, uint16_t sec_mark, double lat = 0.0, double lon = 0.0)
    {
        rv_record r{};
        r.msgCnt = cnt;
        const uint8_t id[8] = {id0, 2, 3, 4, 5, id0, 7, 8};
        memcpy(r.id, id, 8);
        r.secMark = sec_mark;
        r.lat = lat;
        r.lon = lon;
        return r;
    }
    rv_entry *rx(const rv_record &r, uint32_t c = 0) { return rv_list_update(&ctx_, &r, c); }
};

TEST_F(RvList, DuplicatesAndOutOfOrderAreDiscarded)
{
    ASSERT_NE(rx(bsm(1, 5, 30000)), nullptr);
    EXPECT_EQ(ctx_.mgmt.stats.rv_count, 1u);
    EXPECT_EQ(rx(bsm(1, 5, 30100)), nullptr);
    EXPECT_TRUE(fac_test::logged("Duplicate packet detected for temp_id"));

    // same secMark: the count decides (8-bit difference)
    ASSERT_NE(rx(bsm(2, 10, 29000)), nullptr);
    EXPECT_EQ(rx(bsm(2, 9, 29000)), nullptr);
    EXPECT_TRUE(fac_test::logged("new sequence number 9 less than old 10"));
    ASSERT_NE(rx(bsm(3, 9, 29000)), nullptr);
    EXPECT_NE(rx(bsm(3, 10, 29000)), nullptr);
    EXPECT_EQ(rx(bsm(3, 0, 29000)), nullptr) << "8-bit difference 0 - 10 is negative";

    // secMark 59990 when the clock is 20 ms into the minute: 30 ms ago, in the previous minute
    fake_now = 1700000000000ull - (1700000000000ull % 60000) + 20;
    rv_entry *e = rx(bsm(4, 1, 59990));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->msg_time_ms, fake_now - 30);
    EXPECT_EQ(rx(bsm(4, 2, 59980)), nullptr);
    EXPECT_TRUE(fac_test::logged("new dsecond 59980 less than old 59990"));
    EXPECT_NE(rx(bsm(4, 2, 15)), nullptr);
    EXPECT_EQ(ctx_.mgmt.stats.rv_count, 4u);

    cfg_.CongestionAlg = 2; // no list
    EXPECT_EQ(rx(bsm(9, 1, 1)), nullptr);
    EXPECT_EQ(ctx_.mgmt.stats.rv_count, 4u);
}

TEST_F(RvList, PerWindowCountsGapsInMsgCnt)
{
    rv_entry *e = rx(bsm(1, 127, 1000));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->per_state.state, 0u); // first BSM not counted
    rx(bsm(1, 0, 1100));                // 127 -> 0: no gap
    EXPECT_EQ(e->per_state.state, 1u);
    rx(bsm(1, 1, 1200));
    EXPECT_EQ(e->per_state.slot[0].missed, 0u);
    EXPECT_EQ(e->per_state.slot[0].received, 2u);
    rx(bsm(1, 4, 1300)); // 1 -> 4: 2 missed, 1 more received
    EXPECT_EQ(e->per_state.slot[0].missed, 2u);
    EXPECT_EQ(e->per_state.slot[0].received, 3u);
    // more frames reported than the gap: no wrap to 4 billion
    rx(bsm(1, 5, 1400), 3);
    EXPECT_EQ(e->per_state.slot[0].missed, 2u);
    EXPECT_EQ(e->per_state.slot[0].received, 7u);
    EXPECT_DOUBLE_EQ(remPERCalculate(&e->per_state), 2.0 / 7.0);
}

TEST_F(RvList, WindowOfFiveRounds)
{
    rv_entry *e = rx(bsm(1, 1, 1000));
    EXPECT_TRUE(std::isnan(remPERCalculate(&e->per_state))); // one BSM only
    rx(bsm(1, 2, 1100));
    EXPECT_TRUE(std::isnan(remPERCalculate(&e->per_state))); // state 1
    rx(bsm(1, 5, 1200));                                    // 2 missed, 1 received
    // the second BSM's receipt sits one slot older than the gap
    for (int i = 0; i < 4; i++)
        EXPECT_DOUBLE_EQ(remPERCalculate(&e->per_state), 1.0) << i;
    EXPECT_DOUBLE_EQ(remPERCalculate(&e->per_state), 2.0); // the older slot left the window
    EXPECT_TRUE(std::isnan(remPERCalculate(&e->per_state))); // 0 / 0: drops out of the mean
}

TEST_F(RvList, MeanPerAndDensityOverStationsInRange)
{
    cfg_.vPERRange = 1000;
    ctx_.rv.host_lat = 0.0;
    ctx_.rv.host_lon = 0.0;
    struct {
        uint8_t id;
        double lat;
        uint32_t missed, received;
    } st[] = {{1, 0.001, 1, 10}, {2, -0.002, 3, 10}, {3, 1.0, 9, 10}, {4, 0.0, 0, 0}};
    for (auto s : st) {
        rv_entry *e = rx(bsm(s.id, 1, 1000, s.lat, 0.0));
        ASSERT_NE(e, nullptr);
        if (s.received) {
            e->per_state.state = 2;
            e->per_state.slot[0] = {s.missed, s.received};
        }
    }
    EXPECT_EQ(dcc_vehicle_density(&ctx_), 3);
    EXPECT_NEAR(dcc_calculate_per(&ctx_), 0.2, 1e-12);
    EXPECT_TRUE(fac_test::logged("DCC: PER is 0.200000\n"));
    // every window moved, in range or not
    for (unsigned b = 0; b < RV_LIST_BUCKETS; b++)
        for (rv_entry *e = ctx_.rv.buckets[b]; e; e = e->next)
            EXPECT_EQ(e->per_state.slot[0].received, 0u);
    rv_list_free(&ctx_);
    EXPECT_EQ(dcc_calculate_per(&ctx_), 0.0);
}

TEST_F(RvList, PurgeDropsEntriesStalerThanTheBound)
{
    rx(bsm(1, 1, 1000));
    rx(bsm(2, 1, 1000));
    fake_now += 1;
    rx(bsm(3, 1, 1000));
    ASSERT_EQ(ctx_.mgmt.stats.rv_count, 3u);
    fake_now += 500; // 1 and 2 seen 501 ms ago, 3 seen 500 ms ago
    rv_list_stale_timeout(nullptr, &ctx_);
    EXPECT_EQ(ctx_.mgmt.stats.rv_count, 1u);
    EXPECT_EQ(ctx_.rv.entries, 1u);
    EXPECT_EQ(ctx_.rv.buckets[3 & 31]->rv.id[0], 3);
    EXPECT_EQ(ctx_.rv.buckets[1], nullptr);
    ctx_.mgmt.stats.rv_count = 0; // reset by management: never below 0
    fake_now += 1000;
    rv_list_stale_timeout(nullptr, &ctx_);
    EXPECT_EQ(ctx_.mgmt.stats.rv_count, 0u);
    EXPECT_EQ(ctx_.rv.entries, 0u);
}

TEST_F(RvList, ChainsKeepTheirLinksAcrossRemovals)
{
    // ids 1, 33 and 65 share bucket 1
    for (uint8_t id : {1, 33, 65}) {
        rx(bsm(id, 1, 1000));
        fake_now += 10;
    }
    fake_now += 480; // id 1 is stale (510 ms), 33 at exactly 500 stays with 65
    rv_list_stale_timeout(nullptr, &ctx_);
    ASSERT_EQ(ctx_.rv.entries, 2u);
    rv_entry *h = ctx_.rv.buckets[1];
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->rv.id[0], 65); // newest at the head
    ASSERT_NE(h->next, nullptr);
    EXPECT_EQ(h->next->rv.id[0], 33);
    EXPECT_EQ(h->next->pprev, &h->next);
    EXPECT_EQ(h->pprev, &ctx_.rv.buckets[1]);
}

TEST_F(RvList, FloodOfIdsIsBounded)
{
    for (unsigned i = 0; i < RV_LIST_MAX_ENTRIES + 50; i++) {
        rv_record r = bsm(0, 1, 1000);
        memcpy(r.id + 1, &i, sizeof i);
        r.id[0] = (uint8_t)i;
        fake_now++;
        ASSERT_NE(rx(r), nullptr);
    }
    EXPECT_EQ(ctx_.rv.entries, (uint32_t)RV_LIST_MAX_ENTRIES);
    EXPECT_EQ(ctx_.mgmt.stats.rv_count, (uint32_t)RV_LIST_MAX_ENTRIES);
    // the 50 stalest went: the first ids are gone
    rv_record first = bsm(0, 2, 1000);
    unsigned zero = 0;
    memcpy(first.id + 1, &zero, sizeof zero);
    first.id[0] = 0;
    rx(first); // re-added as new, so its window starts over
    EXPECT_TRUE(fac_test::logged("RV list full"));
}

} // namespace

#include "BasicSafetyMessage.h"

namespace {

TEST_F(RvList, HostCopyOfAReceivedBsm)
{
    BasicSafetyMessage_t bsm{};
    uint8_t id[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    bsm.id.buf = id;
    bsm.id.size = 8;
    bsm.msgCnt = 17;
    bsm.secMark = 29500;
    bsm.pos.lat = 399042123;
    bsm.pos.Long = -1164074000;
    long elev = -57; // -5.7 m: the remainder is dropped
    bsm.pos.elevation = &elev;
    bsm.speed = 1001;  // 20.02 m/s
    bsm.heading = 7201; // 90.0125 deg
    fake_now += 7;
    rv_entry *e = rv_list_update_bsm(&ctx_, &bsm, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->last_seen_ms, fake_now);
    EXPECT_EQ(e->rv.msgCnt, 17);
    EXPECT_EQ(memcmp(e->rv.id, id, 8), 0);
    EXPECT_EQ(e->rv.secMark, 29500);
    EXPECT_DOUBLE_EQ(e->rv.lat, 39.9042123);
    EXPECT_DOUBLE_EQ(e->rv.lon, -116.4074);
    EXPECT_EQ(e->rv.elevation, -5);
    EXPECT_DOUBLE_EQ(e->rv.speed, 20.02);
    EXPECT_DOUBLE_EQ(e->rv.heading, 90.0125);
    EXPECT_EQ(rv_list_update_bsm(&ctx_, &bsm, 0), nullptr); // the same msgCnt again
    bsm.pos.elevation = nullptr;
    bsm.msgCnt = 18;
    ASSERT_NE((e = rv_list_update_bsm(&ctx_, &bsm, 0)), nullptr);
    EXPECT_EQ(e->rv.elevation, 0);
    bsm.id.size = 4; // not an 8-byte id
    EXPECT_EQ(rv_list_update_bsm(&ctx_, &bsm, 0), nullptr);
}

} // namespace
