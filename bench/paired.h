#pragma once
// Same-run ratios on a shared machine, for benchmark programs: two sides of a comparison run
// alternately in short chunks timed on the thread's CPU clock, so that load coming and going hits
// both alike; heap allocations per call when the program counts them (heap_count.cpp); and a
// console reporter that keeps every run's counters for a closing table of ratios.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace v2x_bench {

// Set by heap_count.cpp when it is part of the program (and no sanitizer owns the allocator).
inline std::atomic<bool> heapCounting{false};
inline std::atomic<long> heapAllocations{0};

inline double threadCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The wall clock, for sides whose cost is mostly waiting (for the device, say).
inline double wallSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Runs ours(i) and base(i) for i = 0, 1, 2, ... alternately, `chunk` calls a side at a time, the
// side that goes first swapping every chunk; each chunk is timed on `clock`, this thread's CPU
// clock unless told otherwise. Counters: "<ours>/s" and "<base>/s" (calls per second of that
// clock), "ratio" (ours rate / base rate), and with heap counting "<ours> allocs" and
// "<base> allocs" per call.
template <typename Ours, typename Base>
void runPaired(benchmark::State& state, Ours&& ours, Base&& base, const std::string& oursName = "ours",
               const std::string& baseName = "base", std::size_t chunk = 16, double (*clock)() = threadCpuSeconds)
{
    double seconds[2] = {0, 0};
    long allocs[2] = {0, 0};
    std::size_t i = 0;
    bool oursFirst = true;
    auto side = [&](int which, auto& call) {
        const long a0 = heapAllocations.load(std::memory_order_relaxed);
        const double t0 = clock();
        for (std::size_t k = 0; k < chunk; ++k)
            call(i + k);
        seconds[which] += clock() - t0;
        allocs[which] += heapAllocations.load(std::memory_order_relaxed) - a0;
    };
    for (auto _ : state) {
        if (oursFirst) {
            side(0, ours);
            side(1, base);
        } else {
            side(1, base);
            side(0, ours);
        }
        oursFirst = !oursFirst;
        i += chunk;
    }
    const double calls = static_cast<double>(state.iterations() * chunk);
    state.counters[oursName + "/s"] = seconds[0] > 0 ? calls / seconds[0] : 0.0;
    state.counters[baseName + "/s"] = seconds[1] > 0 ? calls / seconds[1] : 0.0;
    state.counters["ratio"] = seconds[0] > 0 ? seconds[1] / seconds[0] : 0.0;
    if (heapCounting.load()) {
        state.counters[oursName + " allocs"] = static_cast<double>(allocs[0]) / calls;
        state.counters[baseName + " allocs"] = static_cast<double>(allocs[1]) / calls;
    }
}

// The q-quantile (0 <= q <= 1) of the values, 0 when there are none.
inline double quantile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The console output, and every counter of every run kept as "run name#counter": plain runs, and
// with repetitions each repetition under "run name@k" and the median under "run name"; the
// repetitions' values of one counter are at hand for a range.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred)
                continue;
            // Named without the iteration or repetition parts the runner adds.
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty())
                name += "/" + run.run_name.args;
            if (run.aggregate_name.empty()) {
                for (const auto& [counter, value] : run.counters)
                    m_repetitions[name + "#" + counter].push_back(value.value);
                if (run.repetitions <= 1)
                    for (const auto& [counter, value] : run.counters)
                        m_values[name + "#" + counter] = value.value;
            } else if (run.aggregate_name == "median") {
                for (const auto& [counter, value] : run.counters)
                    m_values[name + "#" + counter] = value.value;
            }
        }
    }

    // The value (the median of the repetitions when repeated), 0 when absent.
    double value(const std::string& run, const std::string& counter) const
    {
        const auto it = m_values.find(run + "#" + counter);
        return it == m_values.end() ? 0.0 : it->second;
    }
    // "min-max" of the repetitions, empty with a single run.
    std::string range(const std::string& run, const std::string& counter, const char* format = "%.2f") const
    {
        const auto it = m_repetitions.find(run + "#" + counter);
        if (it == m_repetitions.end() || it->second.size() < 2)
            return "";
        const auto [lo, hi] = std::minmax_element(it->second.begin(), it->second.end());
        char text[64];
        const std::string f = std::string(format) + "-" + format;
        std::snprintf(text, sizeof text, f.c_str(), *lo, *hi);
        return text;
    }
    bool has(const std::string& run, const std::string& counter) const
    {
        return m_values.count(run + "#" + counter) != 0;
    }

private:
    std::map<std::string, double> m_values;
    std::map<std::string, std::vector<double>> m_repetitions;
};

}  // namespace v2x_bench
