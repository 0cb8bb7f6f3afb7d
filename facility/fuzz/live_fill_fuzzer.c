/* Position and vehicle records from the PVDP socket are outside input: any bytes must give a
 * BSM that encodes (or is refused as a whole), never undefined behaviour. A BSM the fill accepts
 * always encodes (the fill keeps every value in its range), and its encoding decodes and encodes
 * to the same bytes. Seeds (live_corpus, made by make_live_seeds.py): a position record followed
 * by a vehicle record. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "MessageFrame.h"
#include "bsm_tx.h"
#include "live_source.h"
#include "bsmd.h"
#include "oss_api.h"
#include "pvdp_sub.h"
#include "qv2x_log.h"

static OssGlobal world;
static struct facility_config cfg;
static struct bsmd_ctx ctx;
static struct pos_sub pos;
static struct veh_sub veh;
static struct pvdp_pos_data prec;

static void setup(void)
{
    if (ossinit(&world, &varna) != 0)
        abort();
    qv2x_setloglevel(0);
    cfg.VehicleWidth = 1.8;
    cfg.VehicleLength = 4.5;
    cfg.VehicleHeight = 1.5;
    cfg.AntAdjY_m = 1.2;
    cfg.AntAdjZ_m = -1.4;
    cfg.HeadingLatchSpeed_kph = 4;
    cfg.HeadingUnlatchSpeed_kph = 5;
    cfg.HeadingPersistency = 1;
    cfg.BasicVehicleClass = 62;
    cfg.LongAccelThreshold = -3.92;
    cfg.BSMTxDataSource = 1;
    ctx.config = &cfg;
    ctx.oss_world = &world;
    pos.rec = &prec;
    ctx.pos_sub = &pos;
    ctx.veh_sub = &veh;
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!ctx.config)
        setup();
    memset(&prec, 0, sizeof(prec));
    memset(&veh.rec, 0, sizeof(veh.rec));
    size_t n = size < sizeof(prec) ? size : sizeof(prec);
    memcpy(&prec, data, n);
    if (size > n)
        memcpy(&veh.rec, data + n, size - n < sizeof(veh.rec) ? size - n : sizeof(veh.rec));
    prec.fix_mode = 2 + (prec.fix_mode & 1); /* always a fix: reach every fill */
    cfg.CongestionAlg = size & 2;
    (void)live_get_tx_interval(&ctx);

    MessageFrame_t *f = ossGetInitializedMemory(&world, sizeof(*f));
    if (!f)
        abort();
    f->present = MessageFrame_PR_bsmFrame;
    if (datasource_fill_bsm(&ctx, &f->choice.bsmFrame) == 0) {
        unsigned char buf[2048], again[2048];
        OssBuf out = {sizeof(buf), buf};
        if (ossEncode(&world, MessageFrame_PDU, f, &out) != 0)
            abort();
        int pdu = MessageFrame_PDU;
        OssBuf in = out;
        void *v = NULL;
        if (ossDecode(&world, &pdu, &in, &v) != 0)
            abort();
        OssBuf out2 = {sizeof(again), again};
        if (ossEncode(&world, pdu, v, &out2) != 0 || out2.length != out.length ||
            memcmp(buf, again, (size_t)out.length) != 0)
            abort();
        ossFreePDU(&world, pdu, v);
    }
    ossFreePDU(&world, MessageFrame_PDU, f);
    return 0;
}
