// The system half of Q_RAM, one file per platform (q_ram_linux.cpp: huge
// pages, mlock and the memory-lock limit; q_ram_win32.cpp: AWE pages, the
// working set and VirtualLock); q_ram.cpp holds the steps and the report
// texts, once. Error numbers are the system's (errno; GetLastError).
#pragma once

#include "support/q_ram.h"

#include <cstdint>

namespace ram_system {

// The system's large page size; 0 when it has none to give.
[[nodiscard]] std::uint64_t large_page_size();
// Sets `process` and `token`, what the privilege check and the page calls
// work on.
void open_process(Q_RAM& ram);
// The error of the last failed call, and setting it.
[[nodiscard]] std::uint32_t last_error();
void set_last_error(std::uint32_t error);

// Lets the process keep `bytes` resident, as far as it is permitted to.
void make_room_to_lock(Q_RAM& ram, std::uint64_t bytes);
// Null with the error number in *error (0 when the system gave none).
[[nodiscard]] void* allocate_aligned(std::uint64_t bytes, std::uint64_t alignment, int* error);
[[nodiscard]] bool lock(void* block, std::uint64_t bytes);
void unlock(void* block, std::uint64_t bytes);
void free_aligned(void* block);

// What an attempt at physical pages obtained.
struct physical_pages {
    void* range = nullptr;
    bool granted = false; // the pages were allocated
    bool mapped = false;  // and mapped (and locked) at `range`
    std::uint32_t error = 0;
};
// The frame array (`aPFNs`, `pfn_array_size` bytes) and `bytes` of physical
// pages mapped at one range; sets `pages_received`.
physical_pages map_physical(Q_RAM& ram, std::uint64_t bytes);
// Gives back all that a failed map_physical obtained, the frame array too.
void unmap_failed(Q_RAM& ram, const physical_pages& pages, std::uint64_t bytes);
// Gives back the held block of physical pages (`base`, `size`) and the frame
// array.
void free_physical(Q_RAM& ram);

} // namespace ram_system
