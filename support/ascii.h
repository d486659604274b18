// ASCII letter case, the one rule for every name compared without regard to
// case (header names, option words, host names, file extensions). Only A-Z
// fold: a byte or unit outside ASCII is never changed, so no locale and no
// other encoding can make two different names compare equal.
#pragma once

#include <cstdint>

namespace ascii {

constexpr char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char16_t lower(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// The first n bytes of a and b are the same letters, case aside.
constexpr bool same_ignoring_case(const char* a, const char* b, std::uint64_t n)
{
    for (std::uint64_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The blanks HTTP allows around a header value and a list entry.
constexpr bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

// A hexadecimal digit of either case (percent escapes, IPv6 groups), -1 for
// any other byte.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace ascii
