// Test-control BSM fills and the simulation hook of the transmit path.
#include "BasicSafetyMessage.h"
#include "MessageFrame.h"
#include "VehicleEmergencyExtensions.h"
#include "VehicleSafetyExtensions.h"
#include "bsm_tx.h"
#include "coc_tci.h"
#include "log_capture.hpp"
#include "oss_api.h"
#include "pvdp_sub.h"
#include "sim_pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Wires a transmit context by raw pointers to the fixture's own cfg, rec and world. ctx is
// declared after them, so it is destroyed before anything it points to.
class CocFill : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ossinit(&world, &varna), 0);
        std::memset(&cfg, 0, sizeof cfg);
        cfg.BSM_AID = 111;
        cfg.BSMTxDataSource = 3;
        ctx = std::make_unique<bsmd_ctx>();
        ctx->config = &cfg;
        ctx->oss_world = reinterpret_cast<struct ossGlobal *>(&world);
        ctx->bsm_aid = 111;
        ctx->bsm_event_aid = 112;
        std::memcpy(ctx->temp_id, "\x10\x00\x00\x00\x00\x00\x00\x00", 8);
        ctx->coc = &rec;
        rec.msg_cnt = 127;
        // Unlike ctx->temp_id, so the id found in a BSM tells which of the two sources filled it.
        std::memcpy(rec.temp_id, "\xAA\xBB\xCC\xDD\xEE\xFF\x00\x11", 8);
        rec.tx_aid = 111;
        rec.bsm_fields_received = 1;
    }
    void TearDown() override
    {
        // The frames belong to this world, so they have to be freed before ossterm ends it.
        for (auto *f : frames)
            ossFreePDU(&world, MessageFrame_PDU, f);
        ossterm(&world);
    }
    // The returned BSM lies inside its frame. The frame pointer is kept because the whole frame is
    // what TearDown must free.
    BasicSafetyMessage_t *bsm()
    {
        auto *f = static_cast<MessageFrame_t *>(ossGetInitializedMemory(&world, sizeof(MessageFrame_t)));
        f->present = MessageFrame_PR_bsmFrame;
        frames.push_back(f);
        return &f->choice.bsmFrame;
    }

    LogCapture log;
    OssGlobal world{};
    facility_config cfg;
    coc_record rec{};
    std::unique_ptr<bsmd_ctx> ctx;
    std::vector<MessageFrame_t *> frames;
};

TEST_F(CocFill, FieldsFromTheController)
{
    rec.pos_set = rec.elev_set = rec.speed_set = rec.heading_set = rec.brakes_set = 1;
    rec.size_set = rec.height_set = rec.vehclass_set = rec.fueltype_set = rec.events_set = rec.emergency_set = 1;
    rec.lat = 399000000;
    rec.lon = -1163000000;
    rec.elev = 505;
    rec.speed = 500;
    rec.heading = 7200;
    rec.brake_pedal = 2;
    rec.wheel_brakes = 0x78;
    rec.traction = 1;
    rec.width = 185;
    rec.length = 480;
    rec.height = 0x120; // kept to its low 8 bits
    rec.classification = 60;
    rec.fuel_type = 2;
    rec.events[0] = 0xFF;
    rec.events[1] = 0xFF;
    // Value v is the bit 0x80 >> v, counted from the top: 0x30 is 0x20 (2) plus 0x10 (3), and 0x01
    // below is 7.
    rec.response_type = 0x30; // values 2 and 3: the highest wins
    rec.siren_use = 0;        // no bit: absent
    rec.lights_use = 0x01;    // value 7
    BasicSafetyMessage_t *b = bsm();
    ASSERT_EQ(fill_bsm_part1_coc(ctx.get(), b), 0);
    ASSERT_EQ(fill_bsm_vehsize_coc(ctx.get(), b), 0);
    ASSERT_EQ(fill_bsm_vehsafetyext_events_coc(ctx.get(), b), 0);
    // The BSM carries the count from before the increment, and the record then wraps from 127 to
    // 0.
    EXPECT_EQ(b->msgCnt, 127);
    EXPECT_EQ(rec.msg_cnt, 0u);
    EXPECT_EQ(std::memcmp(b->id.buf, rec.temp_id, 8), 0);
    EXPECT_EQ(b->pos.lat, 399000000);
    EXPECT_EQ(b->pos.Long, -1163000000);
    EXPECT_EQ(*b->pos.elevation, 505);
    EXPECT_EQ(b->speed, 500);
    EXPECT_EQ(b->heading, 7200);
    EXPECT_EQ(*b->brakes.brakePadel, 2);
    EXPECT_EQ(b->brakes.wheelBrakes->buf[0], 0x78);
    EXPECT_EQ(*b->brakes.traction, 1);
    EXPECT_EQ(*b->size.height, 0x20);
    EXPECT_EQ(b->vehicleClass.classification, 60);
    EXPECT_EQ(*b->vehicleClass.fuelType, 2);
    EXPECT_EQ(b->safetyExt->events->buf[0], 0xFD); // the reserved flag is never copied
    // The flags are 13 bits long, so the low three bits of the second byte are cleared: 0xFF
    // becomes 0xF8.
    EXPECT_EQ(b->safetyExt->events->buf[1], 0xF8);
    // Active events move the BSM to the event AID of the context, even though the record asks for
    // 111.
    EXPECT_EQ(ctx->tx_aid, 112u);
    EXPECT_EQ(ctx->event_active, 1);
    EXPECT_EQ(*b->emergencyExt->responseType, 3);
    EXPECT_EQ(b->emergencyExt->sirenUse, nullptr);
    EXPECT_EQ(*b->emergencyExt->lightsUse, 7);
}

TEST_F(CocFill, LiveDataWhenTheControllerSetNothing)
{
    rec.bsm_fields_received = 0;
    pvdp_pos_data p{};
    p.latitude = 39.9;
    p.longitude = 116.4;
    p.altitude = 44.5;
    p.utc_time = 1699999992.5;
    p.speed = 10;
    p.heading = 90;
    p.accel_vert = -2.0; // about 0.2 g
    pos_sub pos{};
    pos.rec = &p;
    ctx->pos_sub = &pos;
    BasicSafetyMessage_t *b = bsm();
    ASSERT_EQ(fill_bsm_part1_coc(ctx.get(), b), 0);
    EXPECT_EQ(std::memcmp(b->id.buf, ctx->temp_id, 8), 0);
    EXPECT_EQ(b->pos.lat, 399000000);
    EXPECT_EQ(*b->pos.elevation, 445);
    // Milliseconds within the minute: 1699999992.5 s is 12.5 s past a multiple of 60, hence 12500.
    EXPECT_EQ(b->secMark, 12500);
    EXPECT_EQ(b->speed, 500);
    EXPECT_EQ(b->heading, 7200);
    // the live source's vertical conversion (0.02 g units), not accel / 5
    EXPECT_EQ(b->accelSet.vert, -10);
    // pos and p are locals of this test, so the context must not keep pointing at them once the
    // body ends.
    ctx->pos_sub = nullptr;
}

TEST_F(CocFill, SimulationCyclesHostAndGroup)
{
    rec.pos_set = rec.heading_set = rec.speed_set = 1;
    rec.lat = 399000000;
    rec.lon = 1164000000;
    rec.heading = 30 * 80;
    rec.speed = 500;
    // A group of three spreads its headings by 360 / 3 = 120 degrees from the host's 30, giving
    // 150 and 270. The call counter modulo 3 picks the vehicle, so the fourth call is the host
    // again.
    ctx->sim_n = 3;
    ctx->sim_p = 1;
    ctx->sim_r = 50;
    std::vector<BasicSafetyMessage_t *> out;
    for (int i = 0; i < 4; i++) {
        out.push_back(bsm());
        ASSERT_EQ(sim_fill_bsm(ctx.get(), out.back()), 0);
    }
    EXPECT_EQ(ctx->sim_counter, 4u);
    // The ids build on ctx->temp_id (first byte 0x10), not on the controller's 0xAA, and this
    // holds for the host as well.
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(out[k]->id.buf[0], 0x10 + k % 3) << k; // the host's id plus k
    EXPECT_EQ(out[0]->pos.lat, 399000000);
    EXPECT_EQ(out[3]->pos.lat, 399000000);
    EXPECT_EQ(out[1]->heading, (long)(150 * 80));
    EXPECT_EQ(out[2]->heading, (long)(270 * 80));
    EXPECT_EQ(out[1]->speed, 0); // a simulated vehicle carries nothing else
    double dlat = (out[2]->pos.lat - 399000000) * 1e-7, dlon = (out[2]->pos.Long - 1164000000) * 1e-7;
    EXPECT_NEAR(dlat, 0.0, 1e-6); // due west
    // Vehicle 2 sits sim_r = 50 m from the host in the direction of its own heading, 270 degrees.
    // A degree of longitude is 111320 m times cos(39.9 deg), about 85400 m, so the offset is near
    // -0.000585 degrees or -5850 units.
    EXPECT_NEAR(dlon * 111320.0 * std::cos(39.9 * M_PI / 180), -50.0, 0.5);

    ctx->sim_n = 1; // the group of one is the host alone
    BasicSafetyMessage_t *b = bsm();
    ASSERT_EQ(sim_fill_bsm(ctx.get(), b), 0);
    EXPECT_EQ(b->id.buf[0], 0x10);
    EXPECT_EQ(b->speed, 500);
}

} // namespace
