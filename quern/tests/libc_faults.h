#pragma once
// Faults of the C library's write and fdatasync/fsync as a failing or full device gives them,
// for the tests of what the storage engine leaves. Linked into a test program (libc_faults.cpp
// defines write, fdatasync and fsync there, and calls the C library's own for everything else),
// so the engine's own calls fail, not a seam of ours.

#include <cstddef>
#include <functional>
#include <string>

namespace quern_test::libc_faults {

enum class Call { write, sync };
enum class Fault {
    eio,    // fails with EIO, writing nothing
    half,   // writes half of what was asked, then the next write of the file fails with ENOSPC
    pass,   // goes through once `then` ran (holds the call while others queue behind it)
};

// Arms one fault: the k-th (0 the first) call of that kind on a file under `folder` whose name
// ends with `suffix`, from any thread. `then`, when set, runs as the fault is given (it may arm
// the next one).
void arm(const std::string& folder, const std::string& suffix, Call call, std::size_t k, Fault fault,
         std::function<void()> then = {});
// Nothing fails any more.
void disarm();
// Whether the armed fault was given.
bool given();

// Arms the fault while it lives.
class Armed {
public:
    Armed(const std::string& folder, const std::string& suffix, Call call, std::size_t k, Fault fault,
          std::function<void()> then = {})
    {
        arm(folder, suffix, call, k, fault, std::move(then));
    }
    ~Armed() { disarm(); }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
};

}  // namespace quern_test::libc_faults
