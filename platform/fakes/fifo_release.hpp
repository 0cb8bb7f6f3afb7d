#pragma once
// Runs an open or read that must not wait on a FIFO at `path`: one stuck there (as a reader or as a
// writer) is released after a long wait, so that the test fails rather than hangs. Answers whether
// it had to be released.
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
            for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK}) {
                int fd = open(path.c_str(), flags);
                if (fd >= 0)
                    close(fd);
            }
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
