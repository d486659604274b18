// Read-only access to the files the hub serves: a folder's real path, a
// file found without being opened for reading, the real path and size of
// what was found, and reads in chunks. Paths are UTF-8; nothing here
// allocates.
//
// A file is found first and only opened for reading once the caller has
// checked its real path: a link that leads out of the served folder is
// refused before anything behind it is opened. On Linux a device or a FIFO
// could act on an open (a FIFO waits for a writer), so the find opens a
// path only (O_PATH); on Windows opening a file acts on nothing, and the
// find opens it for reading at once.
#pragma once

#include <cstdint>

namespace files {

#if defined(_WIN32)
inline constexpr char separator = '\\';
#else
inline constexpr char separator = '/';
#endif

// Room for a real path in bytes, with its NUL.
inline constexpr std::uint32_t PATH_SIZE = 4096;

struct file {
    std::intptr_t handle = -1;  // the system's handle or descriptor; -1: none
    std::uint8_t readable = 0;  // opened for reading
};

// The absolute real path of the folder `path` (links, "." and ".." resolved,
// relative paths taken from the working folder), NUL-terminated. False when
// it is no folder or the path does not fit `size`.
[[nodiscard]] bool real_folder_path(const char* path, char* out, std::uint32_t size);

// Finds what `path` names, following links, without opening it for
// reading. False when nothing is there (or it cannot be reached).
[[nodiscard]] bool find(const char* path, file& f);
// The absolute real path of what was found, NUL-terminated, in the same
// form as real_folder_path gives. False when it cannot be had or does not fit.
[[nodiscard]] bool real_path(const file& f, char* out, std::uint32_t size);
// What was found is a regular file (no folder, device, FIFO or socket);
// its size in bytes.
[[nodiscard]] bool regular_size(const file& f, std::uint64_t& size);
// Opens the very file that was found for reading. False on failure.
[[nodiscard]] bool open_for_reading(file& f);
// Up to `size` bytes of an opened file: the count, 0 at its end, -1 on failure.
[[nodiscard]] std::int64_t read(file& f, void* buffer, std::uint32_t size);
// Idempotent.
void close(file& f);

} // namespace files
