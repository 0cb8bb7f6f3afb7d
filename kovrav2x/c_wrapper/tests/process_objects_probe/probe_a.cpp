// A small library for the process-object check's own test: an object of each kind the check
// reads (in .bss, .data and .tbss, a function's static), and, as the build asks, one more that
// its list does not name.
#include <mutex>

namespace {
std::mutex g_mutex;
int g_counter = 7;
thread_local int t_depth;
#ifdef PROBE_UNLISTED_BSS
int g_unlisted;
#endif
#ifdef PROBE_UNLISTED_TLS
thread_local int t_unlisted;
#endif
} // namespace

int probe_a(int x)
{
    static int calls;
    std::lock_guard<std::mutex> lock(g_mutex);
    ++t_depth;
#ifdef PROBE_UNLISTED_BSS
    g_unlisted += x;
#endif
#ifdef PROBE_UNLISTED_TLS
    t_unlisted += x;
#endif
    return ++calls + g_counter++ + t_depth + x;
}
