// The system half of Q_THREAD, one file per platform (q_thread_linux.cpp,
// q_thread_win32.cpp); q_thread.cpp holds the rest, once. A thread is named
// by the value the record keeps in `handle`.
#pragma once

#include "support/q_thread.h"

#include <atomic>
#include <cstdint>

namespace thread_claim {

// Who gives the system thread back is decided once, through `claimed`.
constexpr std::uint8_t UNCLAIMED = 0;
constexpr std::uint8_t BY_OWNER = 1;  // another thread joins it (join or terminate), or has let it go
constexpr std::uint8_t BY_ITSELF = 2; // the thread released its own record and gives itself back
constexpr std::uint8_t ENDED = 3;     // the claimant's join has returned: the thread has ended

} // namespace thread_claim

// What a new thread runs first: the routine and parameter that start was
// given, under the record's name. Returns the routine's result.
std::uint32_t run_started_thread(void* start);

namespace thread_system {

// The error number for a failed allocation.
[[nodiscard]] int out_of_memory_error();
// The stack reservation is a whole number of these.
[[nodiscard]] std::uint64_t reservation_unit();
// A new thread running run_started_thread(start), with the record's creation
// flags and security attributes where the system takes them; 0 or the
// system's error number.
[[nodiscard]] int create(const Q_THREAD& record, void* start, std::uint64_t reservation, std::uintptr_t* handle,
           std::uint32_t* id);
// Asks the system to end the thread now.
void force_end(std::uintptr_t thread);
// Waits for the end of the thread the caller has claimed. A caller cancelled
// inside the wait gives its claim back (`claimed` is then UNCLAIMED).
void join_claimed(std::uintptr_t thread, std::atomic<std::uint8_t>& claimed);
// Waits while another thread holds the claim (BY_OWNER), forcing the end
// first when asked and where the system allows a second caller to do so.
// True when the thread has ended; false when the claim changed otherwise
// and the caller should look again.
[[nodiscard]] bool wait_beside_claimant(std::uintptr_t thread, const std::atomic<std::uint8_t>& claimed, bool forced);
// Gives back a thread that has ended and been joined.
void give_back_ended(std::uintptr_t thread);
// Gives back a thread that may still run and will not be joined.
void let_go(std::uintptr_t thread);
// The thread gives itself back; `thread` is its own handle.
void give_back_self(std::uintptr_t thread);
// Lets another thread run.
void yield();

} // namespace thread_system
