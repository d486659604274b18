/*
 * Decodes one UTF-8 character from the shared lead table. It adds continuation bits six at a time,
 * and a short or out-of-range sequence becomes one REPLACEMENT spanning the bytes read.
 */
#include "support/utf8.h"

namespace utf8 {

decoded decode(const std::uint8_t* p, std::uint64_t left)
{
    const std::uint8_t lead = p[0];
    const std::uint32_t length = sequence_length(lead);
    if (length == 1)
        return {lead, 1};
    if (length == 0)
        return {REPLACEMENT, 1};
    // The lead's payload bits: 5, 4 or 3 for a sequence of 2, 3 or 4 bytes.
    char32_t code_point = lead & (0x7Fu >> length);
    std::uint32_t taken = 1;
    while (taken < length && taken < left && is_continuation(p[taken])) {
        code_point = (code_point << 6) | (p[taken] & 0x3Fu);
        ++taken;
    }
    // p[1] is read only when taken reached length, which is at least 2, so that byte exists.
    if (taken < length || !second_byte_allowed(lead, p[1]))
        return {REPLACEMENT, taken};
    return {code_point, taken};
}

} // namespace utf8
