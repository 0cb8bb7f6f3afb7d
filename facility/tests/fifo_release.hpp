#pragma once
// Runs a read that must not wait on a FIFO at `path`: a reader stuck there is released after a
// long wait, so that the test fails rather than hangs. Answers whether it had to be released.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

template <class Read>
bool read_had_to_be_released(const std::string &path, Read &&read)
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false, released = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; })) {
            released = true;
            int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        }
    });
    read();
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    guard.join();
    return released;
}
