#pragma once
// The reference of the latency benchmarks: a plain pool of threads taking one job at a time off a
// queue under one mutex and one condition variable, as a program without the library's
// asynchronous road would build it. Jobs still queued when the pool goes are run first.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace v2x_bench {

template <typename Job>
class PlainPool {
public:
    // run(job, worker) on `workers` threads; worker is 0 .. workers - 1.
    PlainPool(std::size_t workers, std::function<void(Job&, std::size_t)> run) : m_run(std::move(run))
    {
        for (std::size_t k = 0; k < workers; ++k)
            m_threads.emplace_back([this, k] { serve(k); });
    }
    ~PlainPool()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        for (auto& t : m_threads)
            t.join();
    }
    PlainPool(const PlainPool&) = delete;
    PlainPool& operator=(const PlainPool&) = delete;

    void submit(Job job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(job));
        }
        m_cv.notify_one();
    }

private:
    void serve(std::size_t worker)
    {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [&] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            m_run(job, worker);
        }
    }

    std::function<void(Job&, std::size_t)> m_run;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Job> m_queue;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace v2x_bench
