/*
 * Gets and gives back Q_RAM's one block in the same steps on every platform, with each system call
 * left to ram_system. init chooses the unit, tries physical pages when the system reports large
 * pages and the lock privilege checks out, and otherwise takes an aligned block that
 * alloc_fallback locks when it can. `physical` and `locked` record which path was taken, and
 * release frees through that path.
 */
#include "support/q_ram.h"

#include "shell/console.h"
#include "support/process.h"
#include "support/q_ram_system.h"

#include <cstring>

namespace {

constexpr std::uint64_t DEFAULT_UNIT = 0x200000;

// Whole MiB, rounded down: 0x200000 gives 2, 0x1FFFFF gives 0.
unsigned mb(std::uint64_t bytes)
{
    return static_cast<unsigned>(bytes >> 20);
}

unsigned long long address(const void* p)
{
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p));
}

unsigned long long count(std::uint64_t n)
{
    return static_cast<unsigned long long>(n);
}

// The lines after a failed attempt at physical pages: what was asked for,
// what came, and which of the two calls failed.
void report_physical_failure(const Q_RAM& ram, std::uint64_t page, const ram_system::physical_pages& pages)
{
    err("\n");
    err("Memory to request for PFN array\t%8llu KB\taPFNs [0x%08llx]\n", count(ram.pfn_array_size >> 10),
        address(ram.aPFNs));
    err("Requested number of pages\t%8llu\tRequested %5u MB\n", count(ram.pages_requested),
        mb(page * ram.pages_requested));
    err("Received  number of pages\t%8llu\tReceived  %5u MB\n", count(ram.pages_received),
        mb(page * ram.pages_received));
    err("AllocateUserPhysicalPages\t%8s\tpage size %5u bytes\n", pages.granted ? "[OK]" : "[FAILED]",
        static_cast<unsigned>(page));
    err("MapUserPhysicalPages\t\t%8s\n", pages.mapped ? "[OK]" : "[FAILED]");
}

} // namespace

std::uint64_t Q_RAM::large_page_minimum(std::uint8_t* physical_flag)
{
    // Cleared first, so a system with no large pages leaves the flag at 0.
    if (physical_flag)
        *physical_flag = 0;
    const std::uint64_t unit = ram_system::large_page_size();
    if (unit == 0)
        return DEFAULT_UNIT;
    if (physical_flag)
        *physical_flag = 1;
    return unit;
}

int Q_RAM::init(std::uint64_t units)
{
    unit_count = units;
    // `physical` is 1 here only when the system reported a large page size; the privilege check or
    // alloc_physical may still clear it. For example, 4 units of 2 MiB give a size of 8 MiB.
    unit_size = static_cast<std::uint32_t>(large_page_minimum(&physical));
    size = unit_size * unit_count;
    ram_system::open_process(*this);
    if (physical) {
        // The privilege is held only when the check and the last error are
        // both 0: AdjustTokenPrivileges succeeds with ERROR_NOT_ALL_ASSIGNED
        // when the account does not hold it.
        const int privilege = enable_lock_memory_privilege(token);
        if (privilege != 0 || ram_system::last_error() != 0)
            physical = 0;
    }
    if (physical) {
        base = alloc_physical(size);
        if (!base) {
            // Read before anything else runs, so the report below shows the cause of the failed
            // allocation.
            const std::uint32_t error = ram_system::last_error();
            physical = 0;
            if (verbose)
                err("\n");
            report_error_stderr(error, "!! Failed to allocate physical RAM, the feature will be disabled!");
        }
    }
    if (verbose)
        err(":: page size %3d MB  ", static_cast<int>(unit_size >> 20));
    int error = 0;
    if (!physical)
        error = alloc_fallback();
    if (base)
        return 0;
    report_error_stderr(static_cast<std::uint32_t>(error), "!! _aligned_malloc() failed to allocate RAM!");
    return -1;
}

int Q_RAM::alloc_fallback()
{
    // Asks for room for the block plus eight units: 4 units of 2 MiB give 8 + 16 = 24 MiB.
    ram_system::make_room_to_lock(*this, size + 8 * unit_size);
    int error = 0;
    base = ram_system::allocate_aligned(size, unit_size, &error);
    locked = base && ram_system::lock(base, size);
    if (verbose)
        err(":: align %4u MB RAM at: 0x%016llx %s\n", mb(size), address(base), locked ? "[LOCKED]" : "");
    // Touches every page once before the relay starts.
    if (locked)
        std::memset(base, 0, size);
    return error;
}

int Q_RAM::release()
{
    if (!base)
        return -1;
    // Recomputed from the unit fields, so the length given back matches the one init allocated.
    size = unit_size * unit_count;
    if (physical || locked)
        std::memset(base, 0, size);
    if (physical) {
        ram_system::free_physical(*this);
        aPFNs = nullptr;
        base = nullptr;
        return 0;
    }
    if (locked)
        ram_system::unlock(base, size);
    ram_system::free_aligned(base);
    base = nullptr;
    return 0;
}

int Q_RAM::reset()
{
    const int result = release();
    // Zeroes every field, so a later release, including the destructor's, finds `base` null and
    // returns -1.
    std::memset(static_cast<void*>(this), 0, sizeof(*this));
    return result;
}

void* Q_RAM::alloc_physical(std::uint64_t bytes)
{
    const std::uint64_t page = system_page_size();
    // Both counts start at the full count, and map_physical may lower pages_received. For example,
    // 1 GiB of 4096-byte pages is 262144 pages and a 2 MiB frame array at 8 bytes per frame.
    pages_requested = pages_received = bytes / page;
    pfn_array_size = pages_requested * 8;
    const ram_system::physical_pages pages = ram_system::map_physical(*this, bytes);
    const bool held = pages.granted && pages.mapped;
    if (!held || verbose)
        err(":: AWE %9u MB physical RAM at: 0x%016llx\n", mb(page * pages_received), address(pages.range));
    if (held && pages_received >= pages_requested)
        return pages.range;
    report_physical_failure(*this, page, pages);
    ram_system::unmap_failed(*this, pages, bytes);
    aPFNs = nullptr;
    // Set after the clean-up calls, so init's last_error reads the cause of the first failure.
    ram_system::set_last_error(pages.error);
    return nullptr;
}
