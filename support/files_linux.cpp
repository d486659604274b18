#include "support/files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace files {

namespace {

int fd_of(const file& f) { return static_cast<int>(f.handle); }

// The name under which the process reaches its own descriptor.
bool proc_name(const file& f, char* name, std::size_t size)
{
    const int n = std::snprintf(name, size, "/proc/self/fd/%d", fd_of(f));
    return n > 0 && static_cast<std::size_t>(n) < size;
}

bool copy_path(const char* path, char* out, std::uint32_t size)
{
    const std::size_t n = std::strlen(path);
    if (n >= size)
        return false;
    std::memcpy(out, path, n + 1);
    return true;
}

} // namespace

bool real_folder_path(const char* path, char* out, std::uint32_t size)
{
    char resolved[PATH_MAX];
    struct stat st{};
    if (!path || !out || !::realpath(path, resolved) || ::stat(resolved, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return copy_path(resolved, out, size);
}

bool find(const char* path, file& f)
{
    close(f);
    // O_PATH follows links but opens nothing for I/O: no device or FIFO
    // behind the path is acted on.
    int fd = -1;
    do {
        fd = ::open(path, O_PATH | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    f.handle = fd;
    f.readable = 0;
    return true;
}

bool real_path(const file& f, char* out, std::uint32_t size)
{
    char name[64];
    if (f.handle < 0 || size == 0 || !proc_name(f, name, sizeof(name)))
        return false;
    const ssize_t n = ::readlink(name, out, size);
    // A result that fills the buffer may have been cut.
    if (n <= 0 || static_cast<std::uint32_t>(n) >= size || out[0] != '/')
        return false;
    out[n] = 0;
    return true;
}

bool regular_size(const file& f, std::uint64_t& size)
{
    struct stat st{};
    if (f.handle < 0 || ::fstat(fd_of(f), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
        return false;
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool open_for_reading(file& f)
{
    if (f.handle < 0)
        return false;
    if (f.readable)
        return true;
    // Reopening through the descriptor's own name opens the very file that
    // was found, whatever has happened to its path meanwhile.
    char name[64];
    if (!proc_name(f, name, sizeof(name)))
        return false;
    int fd = -1;
    do {
        fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    ::close(fd_of(f));
    f.handle = fd;
    f.readable = 1;
    return true;
}

std::int64_t read(file& f, void* buffer, std::uint32_t size)
{
    if (f.handle < 0 || !f.readable)
        return -1;
    for (;;) {
        const ssize_t n = ::read(fd_of(f), buffer, size);
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

void close(file& f)
{
    if (f.handle >= 0)
        ::close(fd_of(f));
    f.handle = -1;
    f.readable = 0;
}

} // namespace files
