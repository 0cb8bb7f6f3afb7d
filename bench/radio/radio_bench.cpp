// Cost of a send through the radio library (packet checks, channel lookup, send parameters)
// against the SDK's own ad-hoc send on the same medium, measured in the same run; the library
// adds no allocation and only a walk of its channel list.
#include "qv2x_radio.h"
#include "radio_sdk.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Radio {
    std::string dir;
    qv2x_radio_ctx_t *ctx = nullptr;
    cv2x_socket_t *raw = nullptr;

    Radio()
    {
        char tmpl[] = "/tmp/radio_bench_XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("SIMRADIO_DIR", (dir + "/medium").c_str(), 1);
        setenv("QV2X_TSYNC_SOCKET", (dir + "/t_sync.sock").c_str(), 1);
        std::ofstream(dir + "/qv2x_radio.conf") << "TXGPIOSet = 0\n";
        qv2x_radio_callbacks_t cb{};
        cb.rx_cb = [](void *, int, const qv2x_rx_indication_t *) {};
        int opened = 0;
        static int arg;
        if (qv2x_radio_interface_open(0, &cb, 0, &ctx, &arg, &opened, dir.c_str()) != 0)
            std::abort();
        // 64 channels: id 0 is found first, id 63 after a walk of the whole list.
        for (uint32_t id = 0; id < 64; id++) {
            qv2x_channel_params_t p{};
            p.v2xid = id;
            if (qv2x_radio_allocate_channel(ctx, &p) != 0)
                std::abort();
        }
        cv2x_service_t *svc = nullptr;
        const cv2x_socket_config_t cfg{2, 3};
        if (cv2x_service_get(nullptr, &svc) != 0 || cv2x_socket_create(svc, CV2X_SOCKET_TYPE_EVENT, &cfg, &raw) != 0)
            std::abort();
    }
    ~Radio()
    {
        cv2x_socket_delete(raw);
        qv2x_radio_interface_close(ctx);
        std::filesystem::remove_all(dir);
    }
};

Radio &radio()
{
    static Radio r;
    return r;
}

const uint8_t payload[300] = {1};

void BM_SdkAdhocSendBaseline(benchmark::State &state)
{
    cv2x_adhoc_params_t params{};
    std::memset(params.src_l2id, 0xff, 4);
    for (auto _ : state) {
        params.counter++;
        benchmark::DoNotOptimize(cv2x_adhoc_send(radio().raw, payload, sizeof payload, 0, &params));
    }
}

void BM_LibraryWrite(benchmark::State &state)
{
    qv2x_tx_packet_t p{};
    p.adhoc = 1;
    p.v2xid = static_cast<uint32_t>(state.range(0));
    p.dst_l2id = 0x00ffffff;
    p.length = sizeof payload;
    p.data = payload;
    for (auto _ : state)
        benchmark::DoNotOptimize(qv2x_radiointerface_cv2x_write(radio().ctx, &p));
}

BENCHMARK(BM_SdkAdhocSendBaseline);
BENCHMARK(BM_LibraryWrite)->Arg(0)->Arg(63);

} // namespace

BENCHMARK_MAIN();
