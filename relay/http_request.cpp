/*
 * Reads HTTP/1.x requests straight from a connection's bytes, keeping pointers into them rather
 * than copies. classify_request_start looks at the first bytes while they arrive; once the whole
 * request is in, http_request::parse splits the request line and walks the headers to choose
 * between a WebSocket opening, a plain request and a malformed one. Every header lookup builds a
 * fresh header_walk, which starts again at the line after the request line, so each lookup scans
 * the buffer anew. room_path hands out a pointer into the parsed target, valid only while the
 * request's buffer is.
 */
#include "relay/http_request.h"

#include "relay/opening.h"
#include "support/ascii.h"

#include <cstring>

namespace {

constexpr char GET_PREFIX[] = "GET ";
// sizeof counts the terminating zero, so the length is 4.
constexpr std::uint64_t GET_PREFIX_LENGTH = sizeof(GET_PREFIX) - 1;

// Method tokens here are upper-case letters and '-' only; a lower-case letter or a digit makes the
// line not a request.
bool is_method_char(std::uint8_t c) { return (c >= 'A' && c <= 'Z') || c == '-'; }

// Visible ASCII: what a request target may hold.
bool is_visible(std::uint8_t c) { return c > 0x20 && c < 0x7F; }

// The first line of data[0, end), without its line end.
std::uint64_t request_line_length(const char* data, std::uint64_t end)
{
    // Stops at the first '\n', or at end when there is none; a trailing '\r' is dropped, so "GET /
    // HTTP/1.1\r\n" gives 14.
    std::uint64_t n = 0;
    while (n < end && data[n] != '\n')
        ++n;
    if (n > 0 && data[n - 1] == '\r')
        --n;
    return n;
}

bool is_http1_version(const char* v, std::uint64_t n, std::uint8_t& minor)
{
    // Exactly eight bytes, "HTTP/1." and one digit: "HTTP/1.1" gives minor 1, while "HTTP/1.10" or
    // "HTTP/2" fail.
    if (n != 8 || std::memcmp(v, "HTTP/1.", 7) != 0 || v[7] < '0' || v[7] > '9')
        return false;
    minor = static_cast<std::uint8_t>(v[7] - '0');
    return true;
}

// One header line of a request: its name before the colon and its value
// with the blanks around it left out.
struct header_line {
    const char* name;
    std::uint64_t name_length;
    const char* value;
    std::uint64_t value_length;
};

// Walks the header lines of a complete request, from the line after the
// request line to the empty line.
struct header_walk {
    const char* data;
    std::uint64_t end;
    std::uint64_t at;

    header_walk(const opening_request& request)
        : data(reinterpret_cast<const char*>(request.buffer)), end(request.length), at(0)
    {
        // Skips the request line; at ends one past its '\n', or past end when the buffer has no
        // '\n', and next then returns false at once.
        while (at < end && data[at] != '\n')
            ++at;
        ++at;
    }

    bool next(header_line& h)
    {
        while (at < end) {
            // Each pass takes one line [line, last) without its '\r'; a line with no ':' or one
            // starting with ':' is skipped, and the walk goes on.
            std::uint64_t stop = at;
            while (stop < end && data[stop] != '\n')
                ++stop;
            const std::uint64_t line = at;
            std::uint64_t last = stop;
            at = stop + 1;
            if (last > line && data[last - 1] == '\r')
                --last;
            if (last == line) {
                at = end;  // the empty line: what follows is not a header
                return false;
            }
            std::uint64_t colon = line;
            while (colon < last && data[colon] != ':')
                ++colon;
            if (colon == last || colon == line)
                continue;
            std::uint64_t first = colon + 1;
            while (first < last && ascii::is_space_or_tab(data[first]))
                ++first;
            while (last > first && ascii::is_space_or_tab(data[last - 1]))
                --last;
            // The name is not trimmed, so "Host : x" gives the name "Host " and matches no lookup.
            h = {data + line, colon - line, data + first, last - first};
            return true;
        }
        return false;
    }
};

bool is_named(const header_line& h, const char* name)
{
    // Names compare ignoring case, so "upgrade" matches "Upgrade".
    const std::uint64_t n = std::strlen(name);
    return h.name_length == n && ascii::same_ignoring_case(h.name, name, n);
}

// A comma-separated list of protocols (name or name/version) holds
// "websocket".
bool lists_websocket(const char* value, std::uint64_t length)
{
    static constexpr char TOKEN[] = "websocket";
    constexpr std::uint64_t TOKEN_LENGTH = sizeof(TOKEN) - 1;
    std::uint64_t at = 0;
    // `at <= length` still makes one item of an empty value or after a trailing comma. For "h2c,
    // WebSocket/13" the items are "h2c" and "WebSocket/13"; the second is cut at '/' and its nine
    // bytes match ignoring case.
    while (at <= length) {
        std::uint64_t end = at;
        while (end < length && value[end] != ',')
            ++end;
        std::uint64_t first = at;
        std::uint64_t last = end;
        while (first < last && ascii::is_space_or_tab(value[first]))
            ++first;
        while (last > first && ascii::is_space_or_tab(value[last - 1]))
            --last;
        std::uint64_t name_end = first;
        while (name_end < last && value[name_end] != '/')
            ++name_end;
        if (name_end - first == TOKEN_LENGTH && ascii::same_ignoring_case(value + first, TOKEN, TOKEN_LENGTH))
            return true;
        // One past the comma; after the last item this exceeds length and ends the loop.
        at = end + 1;
    }
    return false;
}

bool asks_for_websocket(const opening_request& request)
{
    header_walk walk(request);
    header_line h{};
    // A non-matching Upgrade line does not stop the walk, so a later Upgrade header can still name
    // websocket.
    while (walk.next(h))
        if (is_named(h, "Upgrade") && lists_websocket(h.value, h.value_length))
            return true;
    return false;
}

bool find_header(const opening_request& request, const char* name, header_line& found)
{
    header_walk walk(request);
    // The first header of that name wins; later ones are never looked at.
    while (walk.next(found))
        if (is_named(found, name))
            return true;
    return false;
}

} // namespace

request_start classify_request_start(const std::uint8_t* data, std::uint64_t n, bool any_method)
{
    std::uint64_t get = 0;
    // Compares byte by byte and stops at the first difference or at n.
    while (get < n && get < GET_PREFIX_LENGTH && data[get] == static_cast<std::uint8_t>(GET_PREFIX[get]))
        ++get;
    if (get == GET_PREFIX_LENGTH)
        return request_start::request;
    // Every byte so far agrees with "GET " (fewer than four of them, possibly none).
    if (get == n)
        return request_start::need_more;
    if (!any_method)
        return request_start::raw;
    std::uint64_t i = 0;
    // Stops at METHOD_MAX, so a 21-character method leaves data[i] a method character, not ' ',
    // and the answer is raw.
    while (i < n && i < METHOD_MAX && is_method_char(data[i]))
        ++i;
    if (i == n)
        return request_start::need_more;
    // "POST /x": i is 4, data[4] is ' ' and data[5] is '/', so request; "HELLO world" stops at 'w'
    // and is raw.
    if (i == 0 || data[i] != ' ')
        return request_start::raw;
    if (i + 1 == n)
        return request_start::need_more;
    const std::uint8_t first = data[i + 1];
    return first == '/' || first == '*' ? request_start::request : request_start::raw;
}

void http_request::parse(const opening_request& request)
{
    *this = http_request{};
    const char* data = reinterpret_cast<const char*>(request.buffer);
    const std::uint64_t line = request_line_length(data, request.length);

    std::uint64_t at = 0;
    while (at < line && data[at] != ' ')
        ++at;
    method = data;
    method_length = at;
    // The target runs from after the first space to the next space or the line end; at then stands
    // on the second space or at line.
    if (at < line) {
        const std::uint64_t start = ++at;
        while (at < line && data[at] != ' ')
            ++at;
        target = data + start;
        target_length = at - start;
    }
    // Checked before the line's shape, so a GET upgrade is websocket even with a bad target or
    // version.
    if (is_method("GET") && asks_for_websocket(request)) {
        what = kind::websocket;
        return;
    }
    // at >= line means no second space, so no version follows.
    if (method_length == 0 || method_length > METHOD_MAX || target_length == 0 || at >= line)
        return;
    for (std::uint64_t i = 0; i < method_length; ++i)
        if (!is_method_char(static_cast<std::uint8_t>(method[i])))
            return;
    for (std::uint64_t i = 0; i < target_length; ++i)
        if (!is_visible(static_cast<std::uint8_t>(target[i])))
            return;
    // The version is everything after the second space, so any further space lengthens it past
    // eight bytes and fails.
    if (!is_http1_version(data + at + 1, line - at - 1, version_minor))
        return;
    what = kind::plain;
}

bool http_request::is_method(const char* name) const
{
    const std::uint64_t n = std::strlen(name);
    // Case-sensitive, unlike header names.
    return method_length == n && std::memcmp(method, name, n) == 0;
}

std::uint64_t http_request::path_length() const
{
    std::uint64_t n = 0;
    // Everything before the first '?', or the whole target when there is none.
    while (n < target_length && target[n] != '?')
        ++n;
    return n;
}

bool room_path(const http_request& request, const char*& path, std::uint64_t& length)
{
    const std::uint64_t n = request.path_length();
    // WebSocket requests leave parse before its visibility check of the target, so the bytes are
    // checked here.
    if (n == 0 || n > ROOM_PATH_MAX)
        return false;
    for (std::uint64_t i = 0; i < n; ++i)
        if (!is_visible(static_cast<std::uint8_t>(request.target[i])))
            return false;
    path = request.target;
    length = n;
    return true;
}

bool origin_is_own(const opening_request& request, bool over_tls)
{
    header_line origin{};
    header_line host{};
    // The first Origin and the first Host are used; an empty Host never matches.
    if (!find_header(request, "Origin", origin) || !find_header(request, "Host", host) || host.value_length == 0)
        return false;
    const char* scheme = over_tls ? "https://" : "http://";
    const std::uint64_t s = std::strlen(scheme);
    return origin.value_length == s + host.value_length && ascii::same_ignoring_case(origin.value, scheme, s) &&
           ascii::same_ignoring_case(origin.value + s, host.value, host.value_length);
}
