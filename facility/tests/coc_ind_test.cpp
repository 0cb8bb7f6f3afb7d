// Indications of received messages: byte layouts built from decoded values.
#include "BasicSafetyMessage.h"
#include "Lane.h"
#include "Link.h"
#include "MapData.h"
#include "Node.h"
#include "ParticipantData.h"
#include "Phase.h"
#include "PhaseState.h"
#include "RTEData.h"
#include "RTSData.h"
#include "RoadPoint.h"
#include "RoadSideInformation.h"
#include "RoadsideSafetyMessage.h"
#include "SPAT.h"
#include "IntersectionState.h"
#include "TimeChangeDetails.h"
#include "VehicleEmergencyExtensions.h"
#include "VehicleSafetyExtensions.h"
#include "coc_ind.h"
#include "fake_tci.h"
#include "tci_bytes.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// Builds the indication and compares bytes 0 .. end-1 with the golden text; the rest must be zero.
void expect_bytes(const uint8_t *d, const char *golden)
{
    // Spaces in the golden text only group the fields. The check up to COC_DGRAM_SIZE also catches
    // bytes left over when a test builds twice into the same buffer.
    auto want = hex(golden);
    EXPECT_EQ(std::vector<uint8_t>(d, d + want.size()), want);
    for (size_t i = want.size(); i < COC_DGRAM_SIZE; i++)
        ASSERT_EQ(d[i], 0) << "byte " << i;
}

// Storage for the values of one test (asn1c values point into it).
struct Pool {
    // Deques, because emplace_back leaves the addresses of earlier elements valid. A growing
    // vector would move its longs and leave the message structs with dangling pointers.
    std::deque<long> longs;
    std::deque<std::vector<uint8_t>> bufs;
    long *l(long v) { return &longs.emplace_back(v); }
    uint8_t *b(std::vector<uint8_t> v) { return bufs.emplace_back(std::move(v)).data(); }
};

// The list stores only the pointer, so item must outlive it. The pointer array itself is on the
// heap, which is why the tests empty their lists at the end.
template <class T> void push(T *list_holder, void *item)
{
    ASN_SEQUENCE_ADD(&list_holder->list, item);
}

TEST(CocInd, BsmReceivedCarriesTheAskedGroups)
{
    Pool p;
    BasicSafetyMessage_t b{};
    b.pos.lat = 399000000;
    b.pos.Long = -1163000000;
    b.pos.elevation = p.l(505);
    b.transmission = 2;
    b.speed = 500;
    b.heading = 7200;
    b.brakes.brakePadel = p.l(1);
    // Brake states are sent as the bit 0x80 >> value: pedal 1 gives 0x40 and abs 3 gives 0x10. A
    // value that does not fit is sent like value 0.
    b.brakes.traction = p.l(9); // outside the code: 0x80
    b.brakes.abs = p.l(3);
    // One byte with three unused bits, so five wheel flags.
    BIT_STRING_t wheels{p.b({0x50}), 1, 3, {}};
    b.brakes.wheelBrakes = &wheels;
    b.size.width = 185;
    b.size.length = 480;
    b.vehicleClass.classification = 10;
    b.vehicleClass.fuelType = p.l(1);
    BIT_STRING_t events{p.b({0x81, 0x48}), 2, 3, {}};
    VehicleSafetyExtensions_t ext{};
    ext.events = &events;
    b.safetyExt = &ext;
    VehicleEmergencyExtensions_t em{};
    em.responseType = p.l(2);
    em.lightsUse = p.l(7);
    b.emergencyExt = &em;

    coc_record c{};
    c.bsm_rx_mask = 0x00FF;
    c.bsm_rx_ext = 0x80;
    uint8_t d[COC_DGRAM_SIZE];
    coc_build_bsm_rx_ind(&c, &b, d);
    // Numbers are little-endian: latitude 399000000 is 0x17C841C0 and appears as c041c817. Byte 4
    // holds the extension mask and byte 5 the group mask, where the 0xFF asked for comes back as
    // 0xfd. Near the end, response type 2 is 0x20, the absent siren 0x80 and lights 7 is 0x01.
    expect_bytes(d, "0b000000 80fd 80000000 c041c817 4007aeba f9010000 02000000 f401 201c"
                    " 40 50 80 10 80 80 80 00 00 b900 e001 0000 80 00 0a00 0100 8148 20 80 01");

    c.bsm_rx_mask = 0x0024; // speed and size only
    c.bsm_rx_ext = 0;
    coc_build_bsm_rx_ind(&c, &b, d);
    // Groups not asked for leave their slots zero instead of closing the gap, so the width stays
    // at byte 39 in both datagrams.
    expect_bytes(d, "0b000000 0024 00000000 00000000 00000000 00000000 00000000 f401 0000"
                    " 00 00 00 00 00 00 00 00 00 b900 e001");
}

TEST(CocInd, RsiPicksTheFilteredEventAndSign)
{
    Pool p;
    RoadSideInformation_t r{};
    r.id.buf = p.b({1, 2, 3, 4, 5, 6, 7, 8});
    r.id.size = 8;
    r.refPos.lat = 10;
    r.refPos.Long = 20;
    RTEList rtes{};
    RTEData_t e1{}, e2{};
    e1.rteId = 5;
    e1.eventType = 100;
    e1.eventSource = 2;
    e2.rteId = 7;
    e2.eventType = 200;
    e2.eventSource = 3;
    push(&rtes, &e1);
    push(&rtes, &e2);
    r.rtes = &rtes;
    RTSList rtss{};
    RTSData_t s1{}, s2{};
    s1.rtsId = 9;
    s1.signType = 33;
    s2.rtsId = 10;
    s2.signType = 44;
    push(&rtss, &s1);
    push(&rtss, &s2);
    r.rtss = &rtss;

    coc_record c{};
    c.rsi_req[0] = 0x80; // event filter only
    // Sign id 10 would match s2, but the sign filter is not switched on, so the first sign (id 9,
    // type 33) is reported. The event filter is on and skips e1 for id 7.
    c.rsi_req[1] = 7;
    c.rsi_req[2] = 10;
    c.rsi_req[3] = 0xE0;
    uint8_t d[COC_DGRAM_SIZE];
    coc_build_rsi_rx_ind(&c, &r, d);
    expect_bytes(d, "0f000000 e0 0800 0102030405060708 0000 00 000000 0a000000 14000000 00000000"
                    " 0200 0200 0700 c800 03000000 0900 2100");
    // Frees only the pointer arrays. The elements are locals, and the zeroed free hook of the list
    // keeps them from being released.
    asn_sequence_empty(&rtes.list);
    asn_sequence_empty(&rtss.list);
}

TEST(CocInd, SpatReportsTheFilteredPhase)
{
    Pool p;
    SPAT_t s{};
    IntersectionState_t is{};
    is.intersectionId.id = 77;
    is.intersectionId.region = p.l(3);
    // Status bits count from the top of each byte here but from the bottom in the datagram: bits 0
    // and 9 become 0x0201, sent as 01 02.
    is.status.buf = p.b({0x80, 0x40});
    is.status.size = 2;
    is.status.bits_unused = 2;
    is.timeStamp = p.l(1500);
    Phase_t ph1{}, ph2{};
    ph1.id = 4;
    ph2.id = 5;
    PhaseState_t st{};
    st.light = 6;
    TimeChangeDetails_t t{};
    t.present = TimeChangeDetails_PR_counting;
    t.choice.counting.startTime = 0;
    t.choice.counting.likelyEndTime = 250;
    st.timing = &t;
    push(&ph2.phaseStates, &st);
    push(&is.phases, &ph1);
    push(&is.phases, &ph2);
    push(&s.intersections, &is);

    coc_record c{};
    // The upper half is the phase id, 5, and 0x80 in the low byte switches the filter on. ph1
    // comes first in the list, so reporting the first phase would fail the test.
    c.spat_filter = 0x00050080;
    c.spat_mask = 0x00C0;
    uint8_t d[COC_DGRAM_SIZE];
    coc_build_spat_rx_ind(&c, &s, d);
    // The last field, fa00, is the likely end time 250 of the counting variant.
    expect_bytes(d, "0e000000 c0 80 00 0100 80 00 0300 4d00 0102 dc05 0000 00000000 0200 0000 0500 0000"
                    " 06000000 fa00");
    asn_sequence_empty(&ph2.phaseStates.list);
    asn_sequence_empty(&is.phases.list);
    asn_sequence_empty(&s.intersections.list);
}

TEST(CocInd, RsmReportsTheParticipantOfTheFilter)
{
    Pool p;
    RoadsideSafetyMessage_t m{};
    m.id.buf = p.b({9, 9, 9, 9, 9, 9, 9, 9});
    m.id.size = 8;
    m.refPos.lat = 1;
    m.refPos.Long = 2;
    m.refPos.elevation = p.l(3);
    ParticipantData_t a{}, b{};
    a.ptcId = 0x1234;
    a.ptcType = 1;
    a.source = 4;
    a.secMark = 500;
    a.pos.offsetLL.present = PositionOffsetLL_PR_position_LL1;
    a.pos.offsetLL.choice.position_LL1.lon = -2;
    a.pos.offsetLL.choice.position_LL1.lat = 3;
    a.speed = 100;
    a.heading = 200;
    a.size.width = 180;
    a.size.length = 450;
    b.ptcId = 1;
    // The participant that does not match goes in first, so the filter id 0x1234 has to be
    // searched for.
    push(&m.participants, &b);
    push(&m.participants, &a);
    coc_record c{};
    c.rsm_filter = 0x12340080;
    c.rsm_mask = 0x00C0;
    uint8_t d[COC_DGRAM_SIZE];
    coc_build_rsm_rx_ind(&c, &m, d);
    EXPECT_EQ(d[4], 0xC0);
    EXPECT_EQ(fake_tci_u16(d, 5), 8);
    EXPECT_EQ(d[7], 9);
    // 0x80 here, where the reference position has an elevation. The RSI datagram, without one, has
    // 0 in the same byte.
    EXPECT_EQ(d[17], 0x80);
    EXPECT_EQ(fake_tci_u32(d, 29), 3u);
    EXPECT_EQ(fake_tci_u16(d, 33), 2);
    EXPECT_EQ(d[37], 0);
    EXPECT_EQ(fake_tci_u32(d, 41), 1u);
    EXPECT_EQ(fake_tci_u16(d, 45), 0x1234);
    EXPECT_EQ(fake_tci_u32(d, 49), 4u);
    EXPECT_EQ(fake_tci_u16(d, 63), 500);
    EXPECT_EQ(fake_tci_u16(d, 69), 1);
    // The offset has longitude before latitude, the reverse of the reference position: -2 as 16
    // bits is 0xFFFE, then 3.
    EXPECT_EQ(fake_tci_u16(d, 73), 0xFFFE);
    EXPECT_EQ(fake_tci_u16(d, 75), 3);
    EXPECT_EQ(fake_tci_u16(d, 101), 100);
    EXPECT_EQ(fake_tci_u16(d, 103), 200);
    EXPECT_EQ(fake_tci_u16(d, 107), 180);
    EXPECT_EQ(fake_tci_u16(d, 109), 450);
    for (size_t i = 113; i < COC_DGRAM_SIZE; i++)
        ASSERT_EQ(d[i], 0);
    asn_sequence_empty(&m.participants.list);
}

TEST(CocInd, MapFindsTheLanePointAndBoundsItsLists)
{
    Pool p;
    MapData_t map{};
    Node_t node{};
    node.id.id = 12;
    node.refPos.lat = 1000;
    node.refPos.Long = 2000;
    DescriptiveName_t name{p.b(std::vector<uint8_t>(70, 'N')), 70, {}}; // longer than its slot
    node.name = &name;
    LinkList links{};
    Link_t link{};
    link.upstreamNodeId.id = 3;
    link.linkWidth = p.l(350);
    SpeedLimitList limits{};
    // Sized before the loop, so the pointers pushed from it stay valid.
    std::vector<RegulatorySpeedLimit_t> lim(12);
    for (int i = 0; i < 12; i++) {
        lim[i].type = i + 1;
        lim[i].speed = 100 + i;
        push(&limits, &lim[i]);
    }
    link.speedLimits = &limits;
    Lane_t lane{};
    lane.laneID = 2;
    PointList pts{};
    RoadPoint_t rp{};
    rp.posOffset.offsetLL.present = PositionOffsetLL_PR_position_LL2;
    rp.posOffset.offsetLL.choice.position_LL2.lat = 5;
    rp.posOffset.offsetLL.choice.position_LL2.lon = -6;
    push(&pts, &rp);
    lane.points = &pts;
    ConnectsToList conns{};
    std::vector<Connection_t> cs(20);
    for (auto &x : cs)
        push(&conns, &x);
    lane.connectsTo = &conns;
    push(&link.lanes, &lane);
    push(&links, &link);
    node.inLinks = &links;
    push(&map.nodes, &node);

    coc_record c{};
    c.map_req[0] = 0;
    // The lane point is searched by absolute position, node reference plus offset: 1000 + 5 = 1005
    // and 2000 - 6 = 1994.
    c.map_req[1] = 1005;
    c.map_req[2] = 1994;
    c.map_req[4] = 0x00AB0000;
    uint8_t d[COC_DGRAM_SIZE];
    coc_build_map_rx_ind(&c, &map, d);
    EXPECT_EQ(d[4], 0xAB);
    EXPECT_EQ(d[5], 0x80);
    EXPECT_EQ(fake_tci_u16(d, 7), 1);
    // Reading up to the terminator shows that the 70 letters were cut to 63 and a zero byte closes
    // the text.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d + 9)), std::string(63, 'N'));
    EXPECT_EQ(fake_tci_u16(d, 77), 12);
    EXPECT_EQ(fake_tci_u32(d, 85), 1000u);
    EXPECT_EQ(fake_tci_u16(d, 97), 1);
    EXPECT_EQ(d[101], 0x60);
    EXPECT_EQ(fake_tci_u16(d, 171), 3);
    EXPECT_EQ(fake_tci_u32(d, 173), 9u); // nine slots
    // A slot takes 8 bytes, type at 177 + 8i and speed at 181 + 8i. The ninth ends at 177 + 72 =
    // 249, where the link width starts, so a tenth of the 12 limits would overwrite it.
    EXPECT_EQ(fake_tci_u32(d, 177 + 8 * 8), 9u);
    EXPECT_EQ(fake_tci_u16(d, 181 + 8 * 8), 108);
    EXPECT_EQ(fake_tci_u16(d, 249), 350);
    EXPECT_EQ(fake_tci_u16(d, 251), 1);
    EXPECT_EQ(fake_tci_u16(d, 255), 2);
    EXPECT_EQ(fake_tci_u32(d, 337), 16u); // sixteen slots
    for (size_t i = 599; i < COC_DGRAM_SIZE; i++)
        ASSERT_EQ(d[i], 0);

    c.map_req[1] = 1006; // no point there
    // d still holds the datagram of the match, so the zeros from byte 5 on show that the builder
    // clears it. Only the mask byte 0xAB is still echoed.
    coc_build_map_rx_ind(&c, &map, d);
    EXPECT_EQ(d[4], 0xAB);
    for (size_t i = 5; i < COC_DGRAM_SIZE; i++)
        ASSERT_EQ(d[i], 0);
    asn_sequence_empty(&map.nodes.list);
    asn_sequence_empty(&links.list);
    asn_sequence_empty(&link.lanes.list);
    asn_sequence_empty(&pts.list);
    asn_sequence_empty(&conns.list);
    asn_sequence_empty(&limits.list);
}

} // namespace
