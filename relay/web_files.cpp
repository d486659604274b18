/*
 * Turns a request target into a decoded relative path, then into an open file below the served
 * folder. Text checks come first (refused bytes, escapes, UTF-8, plain names, name rules), so a
 * bad target is told apart from one that is never served. Q_WEB_ROOT::open then finds the file,
 * resolves its real path and requires that path to start with the folder's real path and pass the
 * same name rules, using the platform separator. A file_guard closes the file on every failing
 * step.
 */
#include "relay/web_files.h"

#include "support/ascii.h"
#include "websocket/q_utf8_hold.h"

#include <cstring>

Q_WEB_ROOT g_web;

namespace {

constexpr char INDEX[] = "index.html";
// Without the terminating NUL: 10.
constexpr std::uint32_t INDEX_LENGTH = sizeof(INDEX) - 1;

bool equals_ignoring_case(const char* a, std::uint64_t n, const char* b)
{
    // Lengths must match first, so same_ignoring_case compares exactly n bytes; checking "COM"
    // against the first 3 bytes ignores the rest of name.
    return std::strlen(b) == n && ascii::same_ignoring_case(a, b, n);
}

// Bytes no decoded path may hold: control bytes, and what is path syntax
// (or no file name at all) on one of the systems.
bool is_refused_byte(std::uint8_t c)
{
    if (c < 0x20 || c == 0x7F)
        return true;
    // For c == 0, strchr would find the terminator, but c < 0x20 has already returned true.
    return std::strchr("\\:%*?\"<>|#", c) != nullptr;
}

// Device names Windows opens whatever the folder, also with an extension
// ("nul.txt") or blanks before it; COM and LPT also with the superscript
// digits 1 to 3.
bool is_device_name(const char* name, std::uint64_t length)
{
    std::uint64_t base = 0;
    while (base < length && name[base] != '.')
        ++base;
    // base ends at the first dot, then trailing blanks go: "nul .txt" and "NUL" both give base 3.
    while (base > 0 && name[base - 1] == ' ')
        --base;
    static const char* const fixed[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (const char* d : fixed)
        if (equals_ignoring_case(name, base, d))
            return true;
    // COM and LPT need a byte after the prefix; "COM" alone is not refused here.
    if (base < 4 || !(equals_ignoring_case(name, 3, "COM") || equals_ignoring_case(name, 3, "LPT")))
        return false;
    // One ASCII digit: COM0 to COM9, LPT0 to LPT9.
    if (base == 4)
        return name[3] >= '0' && name[3] <= '9';
    // U+00B9, U+00B2, U+00B3 in UTF-8.
    const auto a = static_cast<std::uint8_t>(name[3]);
    const auto b = static_cast<std::uint8_t>(name[4]);
    // A two-byte superscript after the prefix makes base exactly 5.
    return base == 5 && a == 0xC2 && (b == 0xB9 || b == 0xB2 || b == 0xB3);
}

bool has_secret_extension(const char* name, std::uint64_t length)
{
    std::uint64_t dot = length;
    // Searches back from the end, so only the last extension counts: "a.key.txt" is served and
    // "a.txt.KEY" is not.
    while (dot > 0 && name[dot - 1] != '.')
        --dot;
    if (dot == 0)
        return false;
    const char* ext = name + dot;
    const std::uint64_t n = length - dot;
    return equals_ignoring_case(ext, n, "pem") || equals_ignoring_case(ext, n, "key") ||
           equals_ignoring_case(ext, n, "creds");
}

bool is_served_name(const char* name, std::uint64_t length, bool last)
{
    // A leading '.' also covers hidden files and "..".
    if (length == 0 || length > web_target::NAME_MAX_LENGTH || name[0] == '.')
        return false;
    if (name[length - 1] == '.' || name[length - 1] == ' ')
        return false;
    if (std::memchr(name, ':', length) || is_device_name(name, length))
        return false;
    // Only the last name, the file itself, is checked for these extensions; a folder named "x.key"
    // passes.
    return !(last && has_secret_extension(name, length));
}

// The decoded path's names are neither empty nor "." or "..".
bool names_are_plain(const char* path, std::uint64_t length)
{
    std::uint64_t at = 0;
    // Looping while at <= length also visits the name after the last '/', so a trailing '/' or an
    // empty path yields an empty name.
    while (at <= length) {
        std::uint64_t end = at;
        while (end < length && path[end] != '/')
            ++end;
        const std::uint64_t n = end - at;
        if (n == 0 || (n == 1 && path[at] == '.') || (n == 2 && path[at] == '.' && path[at + 1] == '.'))
            return false;
        at = end + 1;
    }
    return true;
}

// Frees an opened file unless it was handed on.
struct file_guard {
    // The guard does not own f; it only closes the caller's file when it is not kept.
    files::file& f;
    bool keep = false;
    ~file_guard()
    {
        if (!keep)
            files::close(f);
    }
};

} // namespace

target_status decode_target(const char* target, std::uint64_t length, web_target& out)
{
    out.length = 0;
    // out.length stays 0 unless the result is ok.
    out.path[0] = 0;
    if (length == 0 || target[0] != '/')
        return target_status::bad_request;
    std::uint64_t end = 0;
    // The query string is cut before any decoding.
    while (end < length && target[end] != '?')
        ++end;
    // The leading '/' is the folder itself.
    std::uint32_t n = 0;
    for (std::uint64_t i = 1; i < end; ++i) {
        auto c = static_cast<std::uint8_t>(target[i]);
        // Space, control bytes, DEL and every non-ASCII byte must arrive escaped.
        if (c <= 0x20 || c >= 0x7F)
            return target_status::bad_request;
        if (c == '%') {
            // An escape cut off by the end or the query fails: for "/%4", end is 3 and i is 1, so
            // i + 2 >= end.
            if (i + 2 >= end || ascii::hex_value(target[i + 1]) < 0 || ascii::hex_value(target[i + 2]) < 0)
                return target_status::bad_request;
            // A decoded "%2F" becomes '/', which then separates names like a literal one.
            c = static_cast<std::uint8_t>(ascii::hex_value(target[i + 1]) * 16 + ascii::hex_value(target[i + 2]));
            i += 2;
        }
        // Decoded bytes of 0x80 and above are left to the UTF-8 check below.
        if (c < 0x80 && is_refused_byte(c))
            return target_status::bad_request;
        // path has PATH_MAX_LENGTH + 1 bytes, so the NUL always fits after n bytes.
        if (n >= web_target::PATH_MAX_LENGTH)
            return target_status::bad_request;
        out.path[n++] = static_cast<char>(c);
    }
    // "/" becomes "index.html" and "/docs/" becomes "docs/index.html".
    if (n == 0 || out.path[n - 1] == '/') {
        if (n + INDEX_LENGTH > web_target::PATH_MAX_LENGTH)
            return target_status::bad_request;
        std::memcpy(out.path + n, INDEX, INDEX_LENGTH);
        n += INDEX_LENGTH;
    }
    out.path[n] = 0;
    if (!utf8_valid(reinterpret_cast<const std::uint8_t*>(out.path), n) || !names_are_plain(out.path, n))
        return target_status::bad_request;
    // Syntax errors answer 400; a well-formed path breaking a name rule answers 404.
    if (!is_served_path(out.path, n, '/'))
        return target_status::not_served;
    out.length = n;
    return target_status::ok;
}

bool is_served_path(const char* path, std::uint64_t length, char separator)
{
    std::uint64_t at = 0;
    while (at <= length) {
        std::uint64_t end = at;
        while (end < length && path[end] != separator)
            ++end;
        // end == length marks the last name, the only one checked for secret extensions.
        if (!is_served_name(path + at, end - at, end == length))
            return false;
        at = end + 1;
    }
    return true;
}

const char* content_type_of(const char* name, std::uint64_t length)
{
    static const struct {
        const char* extension;
        const char* type;
    } types[] = {
        {"html", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"ico", "image/x-icon"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
    };
    std::uint64_t dot = length;
    // Stopping at '/' keeps a dot in a folder name from counting: "a.d/file" gives
    // application/octet-stream.
    while (dot > 0 && name[dot - 1] != '.' && name[dot - 1] != '/')
        --dot;
    if (dot > 0 && name[dot - 1] == '.')
        for (const auto& t : types)
            if (equals_ignoring_case(name + dot, length - dot, t.extension))
                return t.type;
    return "application/octet-stream";
}

int Q_WEB_ROOT::set(const char* folder)
{
    char real[files::PATH_SIZE];
    if (!folder || !files::real_folder_path(folder, real, sizeof(real)))
        return -1;
    std::uint64_t n = std::strlen(real);
    const bool ends_with_separator = n > 0 && real[n - 1] == files::separator;
    // The optional separator plus the NUL must fit in path, hence >= sizeof(path).
    if (n == 0 || n + (ends_with_separator ? 0 : 1) >= sizeof(path))
        return -1;
    std::memcpy(path, real, n);
    if (!ends_with_separator)
        path[n++] = files::separator;
    path[n] = 0;
    length = static_cast<std::uint32_t>(n);
    return 0;
}

target_status Q_WEB_ROOT::open(const char* target, std::uint64_t target_length, files::file& f,
                               std::uint64_t& size) const
{
    // f is closed first, so an early return leaves nothing open from before.
    files::close(f);
    web_target decoded;
    const target_status status = decode_target(target, target_length, decoded);
    if (status != target_status::ok)
        return status;
    // The sum must stay below PATH_SIZE to leave a byte for the NUL.
    if (!enabled() || length + decoded.length >= files::PATH_SIZE)
        return target_status::not_served;

    char full[files::PATH_SIZE];
    std::memcpy(full, path, length);
    for (std::uint32_t i = 0; i < decoded.length; ++i)
        full[length + i] = decoded.path[i] == '/' ? files::separator : decoded.path[i];
    full[length + decoded.length] = 0;

    if (!files::find(full, f))
        return target_status::not_served;
    // From here on, every failing return closes f.
    file_guard guard{f};
    // Where the file really is decides, not the path that led to it.
    char real[files::PATH_SIZE];
    if (!files::real_path(f, real, sizeof(real)))
        return target_status::not_served;
    const std::uint64_t real_length = std::strlen(real);
    // The prefix includes the folder's trailing separator, so a sibling such as "/srv/www2/x" does
    // not match "/srv/www/". The folder itself, no longer than the prefix, is refused.
    if (real_length <= length || std::memcmp(real, path, length) != 0)
        return target_status::not_served;
    if (!is_served_path(real + length, real_length - length, files::separator))
        return target_status::not_served;
    if (!files::regular_size(f, size) || !files::open_for_reading(f))
        return target_status::not_served;
    // Only a regular, readable file inside the folder reaches here; the caller now owns f.
    guard.keep = true;
    return target_status::ok;
}
