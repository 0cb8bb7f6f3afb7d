#pragma once
// kovra::ShortLock: a mutex for critical sections of about a microsecond that several busy threads
// share (a table consulted once per message). A thread that finds it held tries again for a few
// microseconds before it sleeps: sleeping and being woken costs far more than such a wait, and a
// woken thread may then have to queue for a processor.

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kovra {

class ShortLock {
public:
    void lock()
    {
        for (int i = 0; i < kTries; ++i) {
            if (m_mutex.try_lock())
                return;
            relax();
        }
        m_mutex.lock();
    }
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    static void relax()
    {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    static constexpr int kTries = 100;
    std::mutex m_mutex;
};

}  // namespace kovra
