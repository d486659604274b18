#include "support/q_thread_system.h"

#include <windows.h>

namespace {

constexpr std::uint64_t RESERVATION_UNIT = 64 * 1024;

DWORD WINAPI trampoline(void* start)
{
    return run_started_thread(start);
}

HANDLE handle_of(std::uintptr_t thread)
{
    return reinterpret_cast<HANDLE>(thread);
}

void wait_for(std::uintptr_t thread)
{
    if (WaitForSingleObject(handle_of(thread), INFINITE) == WAIT_FAILED)
        (void)GetLastError();
}

void close(std::uintptr_t thread)
{
    if (!CloseHandle(handle_of(thread)))
        (void)GetLastError();
}

} // namespace

int thread_system::out_of_memory_error()
{
    return ERROR_NOT_ENOUGH_MEMORY;
}

std::uint64_t thread_system::reservation_unit()
{
    return RESERVATION_UNIT;
}

int thread_system::create(const Q_THREAD& record, void* start, std::uint64_t reservation, std::uintptr_t* handle,
                          std::uint32_t* id)
{
    DWORD thread_id = 0;
    HANDLE thread = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(record.security_attributes),
                                 static_cast<SIZE_T>(reservation), trampoline, start, record.creation_flags, &thread_id);
    if (!thread)
        return static_cast<int>(GetLastError());
    *handle = reinterpret_cast<std::uintptr_t>(thread);
    *id = thread_id;
    return 0;
}

void thread_system::force_end(std::uintptr_t thread)
{
    if (!TerminateThread(handle_of(thread), 1))
        (void)GetLastError();
}

// A joiner ended by TerminateThread runs no clean-up: its claim stays, and
// the threads beside it wait on the handle rather than on that claim.
void thread_system::join_claimed(std::uintptr_t thread, std::atomic<std::uint8_t>&)
{
    wait_for(thread);
}

// Any number of threads may wait on a thread handle, and the handle stays
// open until the record is released.
bool thread_system::wait_beside_claimant(std::uintptr_t thread, const std::atomic<std::uint8_t>&, bool forced)
{
    if (forced)
        force_end(thread);
    wait_for(thread);
    return true;
}

void thread_system::give_back_ended(std::uintptr_t thread)
{
    close(thread);
}

void thread_system::let_go(std::uintptr_t thread)
{
    close(thread);
}

void thread_system::give_back_self(std::uintptr_t thread)
{
    close(thread);
}

void thread_system::yield()
{
    SwitchToThread();
}
