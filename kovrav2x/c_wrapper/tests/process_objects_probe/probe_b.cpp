// The probe's second file: with PROBE_SECOND_OBJECT it has a mutex of its own under the name of
// the one in probe_a.cpp.
#include <mutex>

#ifdef PROBE_SECOND_OBJECT
namespace {
std::mutex g_mutex;
} // namespace
#endif

int probe_b(int x)
{
#ifdef PROBE_SECOND_OBJECT
    std::lock_guard<std::mutex> lock(g_mutex);
#endif
    return x * 3;
}
