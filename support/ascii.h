// ASCII letter case, the one rule for every name compared without regard to
// case (header names, option words, host names, file extensions). Only A-Z
// fold: a byte or unit outside ASCII is never changed, so no locale and no
// other encoding can make two different names compare equal.
#pragma once

namespace ascii {

constexpr char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char16_t lower(char16_t c)
{
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

} // namespace ascii
