#include "support/q_ram_system.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct huge_pages {
    std::uint64_t total = 0;   // pages reserved in the pool
    std::uint64_t size_kb = 0; // the default huge page size
};

// The number after a "Name:" label of /proc/meminfo, when the line has it.
bool meminfo_value(const char* line, const char* label, std::uint64_t* value)
{
    const std::size_t length = std::strlen(label);
    if (std::strncmp(line, label, length) != 0)
        return false;
    *value = std::strtoull(line + length, nullptr, 10);
    return true;
}

huge_pages read_huge_pages()
{
    huge_pages pages;
    std::FILE* f = std::fopen("/proc/meminfo", "r");
    if (!f)
        return pages;
    char line[256];
    while (std::fgets(line, sizeof(line), f)) {
        if (!meminfo_value(line, "HugePages_Total:", &pages.total))
            meminfo_value(line, "Hugepagesize:", &pages.size_kb);
    }
    std::fclose(f);
    return pages;
}

// -1 when the capability sets can't be read.
int holds_ipc_lock()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return -1;
    return (data[CAP_TO_INDEX(CAP_IPC_LOCK)].effective & CAP_TO_MASK(CAP_IPC_LOCK)) != 0;
}

bool limit_allows(rlim_t limit, std::uint64_t bytes)
{
    return limit == RLIM_INFINITY || limit >= bytes;
}

} // namespace

// A huge page size is always reported, but only a reserved pool makes
// huge-page mappings possible; without one the attempt would only fail
// noisily.
std::uint64_t ram_system::large_page_size()
{
    const huge_pages pages = read_huge_pages();
    if (pages.total == 0 || pages.size_kb == 0)
        return 0;
    return pages.size_kb * 1024;
}

// Linux has no process or token handles: both stand for the process itself,
// whose capabilities and limits are what the privilege check reads.
void ram_system::open_process(Q_RAM& ram)
{
    ram.process = reinterpret_cast<void*>(static_cast<std::intptr_t>(getpid()));
    ram.token = ram.process;
}

std::uint32_t ram_system::last_error()
{
    return static_cast<std::uint32_t>(errno);
}

void ram_system::set_last_error(std::uint32_t error)
{
    errno = static_cast<int>(error);
}

// Stands in for the working-set call: the memory-lock limit is what decides
// how much of the block may stay resident. Raised as far as permitted.
void ram_system::make_room_to_lock(Q_RAM&, std::uint64_t bytes)
{
    rlimit now{};
    if (getrlimit(RLIMIT_MEMLOCK, &now) != 0 || limit_allows(now.rlim_cur, bytes))
        return;
    rlimit wanted = now;
    wanted.rlim_cur = bytes;
    if (!limit_allows(wanted.rlim_max, bytes))
        wanted.rlim_max = bytes;
    if (setrlimit(RLIMIT_MEMLOCK, &wanted) == 0)
        return;
    wanted.rlim_max = now.rlim_max;
    wanted.rlim_cur = now.rlim_max;
    (void)setrlimit(RLIMIT_MEMLOCK, &wanted);
}

void* ram_system::allocate_aligned(std::uint64_t bytes, std::uint64_t alignment, int* error)
{
    errno = 0;
    void* block = std::aligned_alloc(static_cast<std::size_t>(alignment), static_cast<std::size_t>(bytes));
    *error = block ? 0 : errno;
    return block;
}

bool ram_system::lock(void* block, std::uint64_t bytes)
{
    return mlock(block, bytes) == 0;
}

void ram_system::unlock(void* block, std::uint64_t bytes)
{
    munlock(block, bytes);
}

void ram_system::free_aligned(void* block)
{
    std::free(block);
}

// Linux hands out no frame numbers; the array keeps the record's shape and
// its own failure case.
ram_system::physical_pages ram_system::map_physical(Q_RAM& ram, std::uint64_t bytes)
{
    physical_pages pages;
    ram.aPFNs = static_cast<std::uint64_t*>(std::malloc(ram.pfn_array_size));
    if (!ram.aPFNs) {
        pages.error = static_cast<std::uint32_t>(errno);
        return pages;
    }
    // The pages come from the reserved huge-page pool, all or none.
    void* range = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    pages.granted = range != MAP_FAILED;
    if (!pages.granted) {
        pages.error = static_cast<std::uint32_t>(errno);
        ram.pages_received = 0;
        return pages;
    }
    pages.range = range;
    pages.mapped = mlock(range, bytes) == 0;
    if (!pages.mapped)
        pages.error = static_cast<std::uint32_t>(errno);
    return pages;
}

void ram_system::unmap_failed(Q_RAM& ram, const physical_pages& pages, std::uint64_t bytes)
{
    if (pages.range)
        munmap(pages.range, bytes);
    std::free(ram.aPFNs);
}

void ram_system::free_physical(Q_RAM& ram)
{
    munmap(ram.base, ram.size);
    std::free(ram.aPFNs);
}

int Q_RAM::enable_lock_memory_privilege(void*)
{
    const int ipc_lock = holds_ipc_lock();
    if (ipc_lock < 0) {
        errno = EPERM;
        return -1;
    }
    int result = 0;
    rlimit now{};
    if (ipc_lock == 1)
        result = 0;
    else if (getrlimit(RLIMIT_MEMLOCK, &now) != 0)
        result = errno;
    else if (limit_allows(now.rlim_cur, size))
        result = 0;
    else if (!limit_allows(now.rlim_max, size))
        result = EPERM;
    else {
        // Raising the soft limit up to the hard one needs no privilege.
        rlimit raised{size, now.rlim_max};
        result = setrlimit(RLIMIT_MEMLOCK, &raised) == 0 ? 0 : errno;
    }
    errno = result;
    return result;
}
