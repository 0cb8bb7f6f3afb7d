// Lateness of short event-loop timers (the transmit path arms 100 us and 5 ms
// timers), against clock_nanosleep of the same delay measured in the same run.
#include "eloop.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

void stop(void *, void *)
{
    eloop_terminate();
}

void BM_EloopTimer(benchmark::State &state)
{
    const auto us = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        eloop_init();
        eloop_register_timeout(0, us, stop, nullptr, nullptr);
        eloop_run();
        eloop_destroy();
    }
}

void BM_NanosleepBaseline(benchmark::State &state)
{
    const timespec ts{0, static_cast<long>(state.range(0)) * 1000};
    for (auto _ : state)
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
}

BENCHMARK(BM_EloopTimer)->Arg(100)->Arg(5000)->UseRealTime();
BENCHMARK(BM_NanosleepBaseline)->Arg(100)->Arg(5000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
