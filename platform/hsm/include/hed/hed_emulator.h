#pragma once
// Control of the HED HSM emulator for tests and for running without the module: where it keeps
// its slot table, which PIN and transport key it accepts, injected failures and the call trace.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace hedemu {

struct Settings {
    // Directory of the slot table, created owner-only when missing.
    std::string dir;
    std::array<std::uint8_t, 16> pin{};
    std::array<std::uint8_t, 16> transportKey{};
    // Wrong PIN presentations before the PIN locks.
    std::uint32_t pinTries = 3;
    // Identification of this module; the identification values derive from it.
    std::string serial = "HEDEMU-0001";
};

// Starts the module with these settings and loads its slot table; the session is closed.
// Throws std::runtime_error when the slot table cannot be read.
void setup(const Settings& settings);
// Forgets the module (as if powered off without its file): every call answers SE_ERR_INIT.
void teardown();

// The next call of `call` (its SDK name) answers `status` without doing anything; injected
// statuses queue up per call, and a 0 among them lets that call run normally.
void failNext(const std::string& call, std::uint32_t status);
// Names of the SDK calls made since the last clearTrace, in order (the latest 4096).
std::vector<std::string> trace();
void clearTrace();

bool slotUsed(std::uint8_t slot);
std::uint32_t usedSlots();
bool pinLocked();
// Path of the slot table file.
std::string slotFile();

}  // namespace hedemu
