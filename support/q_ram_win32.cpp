/*
 * Carries out ram_system on Windows. Large pages come through GetLargePageMinimum, looked up at
 * run time. Physical pages are AWE pages with a heap-allocated frame array. The fallback gets a
 * working set sized to the block, then VirtualLock. map_physical leaves its partial results in the
 * record, so unmap_failed can undo exactly what was obtained.
 */
#include "support/q_ram_system.h"

#include <cstdint>
#include <malloc.h>
#include <windows.h>

namespace {

using large_page_minimum_fn = SIZE_T(WINAPI*)();

HANDLE process_of(const Q_RAM& ram)
{
    return static_cast<HANDLE>(ram.process);
}

PULONG_PTR frames_of(const Q_RAM& ram)
{
    return reinterpret_cast<PULONG_PTR>(ram.aPFNs);
}

} // namespace

// Looked up at run time: systems without large pages have no such call.
std::uint64_t ram_system::large_page_size()
{
    // The module is loaded only to look the export up; FreeLibrary below gives this reference
    // back.
    HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (!kernel)
        return 0;
    std::uint64_t unit = 0;
    auto call = reinterpret_cast<large_page_minimum_fn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetLargePageMinimum")));
    // A missing export leaves the unit at 0, which large_page_minimum turns into the 2 MiB
    // default.
    if (call)
        unit = call();
    FreeLibrary(kernel);
    return unit;
}

void ram_system::open_process(Q_RAM& ram)
{
    ram.process = GetCurrentProcess();
    HANDLE opened = nullptr;
    (void)OpenProcessToken(process_of(ram), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &opened);
    // Left null when OpenProcessToken fails; AdjustTokenPrivileges then fails on it, and init
    // drops physical pages.
    ram.token = opened;
}

std::uint32_t ram_system::last_error()
{
    return GetLastError();
}

void ram_system::set_last_error(std::uint32_t error)
{
    SetLastError(error);
}

// Without a working set that holds the block, VirtualLock would fail.
void ram_system::make_room_to_lock(Q_RAM& ram, std::uint64_t bytes)
{
    const SIZE_T working_set = static_cast<SIZE_T>(bytes);
    (void)SetProcessWorkingSetSize(process_of(ram), working_set, working_set);
}

void* ram_system::allocate_aligned(std::uint64_t bytes, std::uint64_t alignment, int* error)
{
    // Cleared first, so a failure that sets no error reports ERROR_NOT_ENOUGH_MEMORY rather than a
    // stale error.
    SetLastError(0);
    void* block = _aligned_malloc(static_cast<std::size_t>(bytes), static_cast<std::size_t>(alignment));
    *error = block ? 0 : static_cast<int>(GetLastError() != 0 ? GetLastError() : ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

bool ram_system::lock(void* block, std::uint64_t bytes)
{
    return VirtualLock(block, static_cast<SIZE_T>(bytes));
}

void ram_system::unlock(void* block, std::uint64_t bytes)
{
    VirtualUnlock(block, static_cast<SIZE_T>(bytes));
}

void ram_system::free_aligned(void* block)
{
    _aligned_free(block);
}

ram_system::physical_pages ram_system::map_physical(Q_RAM& ram, std::uint64_t bytes)
{
    physical_pages pages;
    ram.aPFNs = static_cast<std::uint64_t*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(ram.pfn_array_size)));
    if (!ram.aPFNs) {
        pages.error = GetLastError();
        return pages;
    }
    // Goes in as the page count asked for and comes back as the count granted. It is stored so
    // that alloc_physical sees a partial grant.
    ULONG_PTR count = static_cast<ULONG_PTR>(ram.pages_received);
    pages.granted = AllocateUserPhysicalPages(process_of(ram), &count, frames_of(ram));
    if (!pages.granted)
        pages.error = GetLastError();
    ram.pages_received = count;
    pages.range = VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_PHYSICAL, PAGE_READWRITE);
    // Each step records an error only when none is held yet, so `error` keeps the first failure.
    if (!pages.range && pages.error == 0)
        pages.error = GetLastError();
    pages.mapped = pages.range && MapUserPhysicalPages(pages.range, count, frames_of(ram));
    if (pages.range && !pages.mapped && pages.error == 0)
        pages.error = GetLastError();
    return pages;
}

void ram_system::unmap_failed(Q_RAM& ram, const physical_pages& pages, std::uint64_t)
{
    if (pages.range) {
        // A null frame array unmaps the pages from the range before the range is freed.
        MapUserPhysicalPages(pages.range, static_cast<ULONG_PTR>(ram.pages_received), nullptr);
        VirtualFree(pages.range, 0, MEM_RELEASE);
    }
    if (ram.aPFNs) {
        ULONG_PTR count = static_cast<ULONG_PTR>(ram.pages_received);
        // The pages are freed only when their allocation succeeded; the array goes back either
        // way.
        if (pages.granted)
            FreeUserPhysicalPages(process_of(ram), &count, frames_of(ram));
        HeapFree(GetProcessHeap(), 0, ram.aPFNs);
    }
}

void ram_system::free_physical(Q_RAM& ram)
{
    ULONG_PTR count = static_cast<ULONG_PTR>(ram.pages_received);
    // The teardown runs in the reverse order of map_physical: unmap, release the range, free the
    // pages, then free the array.
    MapUserPhysicalPages(ram.base, count, nullptr);
    VirtualFree(ram.base, 0, MEM_RELEASE);
    FreeUserPhysicalPages(process_of(ram), &count, frames_of(ram));
    HeapFree(GetProcessHeap(), 0, ram.aPFNs);
}

int Q_RAM::enable_lock_memory_privilege(void* token_handle)
{
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // Returns -1, rather than a system error number, when the privilege name can't be looked up.
    if (!LookupPrivilegeValueW(nullptr, L"SeLockMemoryPrivilege", &privileges.Privileges[0].Luid))
        return -1;
    // Cleared so that the last error init reads afterwards can come only from
    // AdjustTokenPrivileges.
    SetLastError(0);
    if (!AdjustTokenPrivileges(static_cast<HANDLE>(token_handle), FALSE, &privileges, 0, nullptr, nullptr))
        return static_cast<int>(GetLastError());
    return 0;
}
