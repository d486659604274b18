#include "support/files.h"

#include <cstring>
#include <windows.h>

namespace files {

namespace {

// Wide paths of up to PATH_SIZE characters, on the caller's stack.
constexpr int WIDE_SIZE = static_cast<int>(PATH_SIZE);

HANDLE handle_of(const file& f) { return reinterpret_cast<HANDLE>(f.handle); }

bool to_wide(const char* path, wchar_t* out)
{
    return path && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out, WIDE_SIZE) > 0;
}

bool to_utf8(const wchar_t* path, char* out, std::uint32_t size)
{
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, out, static_cast<int>(size), nullptr,
                                      nullptr);
    return n > 0;
}

// A drive path without its "\\?\" prefix ("\\?\C:\x" is C:\x), so the
// folder line names the folder the way it was given and the path reads as
// absolute everywhere; a UNC path ("\\?\UNC\...") keeps its prefix. Every
// path compared is made by final_path, so all of them take the same form.
const wchar_t* drive_path_of(const wchar_t* path)
{
    const bool prefixed = path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' && path[3] == L'\\';
    const wchar_t* rest = path + 4;
    const bool drive = prefixed && ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z')) &&
                       rest[1] == L':' && rest[2] == L'\\';
    return drive ? rest : path;
}

// The normalised final path of an open handle, "\\?\C:\..." (or
// "\\?\UNC\server\share\..."): links and reparse points resolved, the
// names' own spelling, never an 8.3 short name.
bool final_path(HANDLE h, char* out, std::uint32_t size)
{
    wchar_t wide[WIDE_SIZE];
    const DWORD n = GetFinalPathNameByHandleW(h, wide, WIDE_SIZE, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= static_cast<DWORD>(WIDE_SIZE))
        return false;
    return to_utf8(drive_path_of(wide), out, size);
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

} // namespace

bool real_folder_path(const char* path, char* out, std::uint32_t size)
{
    wchar_t wide[WIDE_SIZE];
    if (!out || !to_wide(path, wide))
        return false;
    // Backup semantics are what opens a folder at all.
    HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool folder = GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    const bool ok = folder && final_path(h, out, size);
    CloseHandle(h);
    return ok;
}

bool find(const char* path, file& f)
{
    close(f);
    wchar_t wide[WIDE_SIZE];
    if (!to_wide(path, wide))
        return false;
    // Opening a file for reading acts on nothing; folders do not open this
    // way. The served paths start with "\\?\", so no device name is read
    // into them.
    HANDLE h = CreateFileW(wide, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    f.handle = reinterpret_cast<std::intptr_t>(h);
    f.readable = 0;
    return true;
}

bool real_path(const file& f, char* out, std::uint32_t size)
{
    return f.handle != -1 && out && final_path(handle_of(f), out, size);
}

bool regular_size(const file& f, std::uint64_t& size)
{
    if (f.handle == -1 || GetFileType(handle_of(f)) != FILE_TYPE_DISK)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle_of(f), &info))
        return false;
    if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
        return false;
    size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return true;
}

bool open_for_reading(file& f)
{
    if (f.handle == -1)
        return false;
    f.readable = 1;
    return true;
}

std::int64_t read(file& f, void* buffer, std::uint32_t size)
{
    if (f.handle == -1 || !f.readable)
        return -1;
    DWORD n = 0;
    if (!ReadFile(handle_of(f), buffer, size, &n, nullptr))
        return -1;
    return n;
}

void close(file& f)
{
    if (f.handle != -1)
        CloseHandle(handle_of(f));
    f.handle = -1;
    f.readable = 0;
}

} // namespace files
