// UTF-8 as RFC 3629 defines it, in one table: which bytes start a
// character, how many bytes that character takes, and the range the byte
// after its lead must lie in. The hold-back of cut characters, the scan that
// picks a receiver's opcode and the decoding of the command line all read
// it, so the three can never disagree on what is text.
#pragma once

#include <cstdint>
#include <cstring>

namespace utf8 {

// The lead bytes by range. Four leads narrow the byte after them, which is
// what rules out overlong forms (E0, F0), surrogates (ED) and code points
// above U+10FFFF (F4); every other continuation byte is 80..BF.
struct lead_range {
    std::uint8_t first;
    std::uint8_t last;
    std::uint8_t length;      // bytes of the character, the lead included
    std::uint8_t second_low;  // the byte after the lead: second_low..second_high
    std::uint8_t second_high;
};

inline constexpr lead_range LEAD_RANGES[] = {
    {0x00, 0x7F, 1, 0x00, 0x00},
    {0xC2, 0xDF, 2, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF},
    {0xF4, 0xF4, 4, 0x80, 0x8F},
};

inline constexpr std::uint8_t CONTINUATION_LOW = 0x80;
inline constexpr std::uint8_t CONTINUATION_HIGH = 0xBF;
inline constexpr char32_t REPLACEMENT = 0xFFFD;

// The table spread over every byte value, so a look-up on the data path is
// one index. A byte that starts no character (a continuation, C0, C1,
// F5..FF) has length 0 and an empty second range.
struct byte_class {
    std::uint8_t length = 0;
    std::uint8_t second_low = 0xFF;
    std::uint8_t second_high = 0x00;
};

struct byte_classes {
    byte_class of[256];
};

constexpr byte_classes spread_lead_ranges()
{
    byte_classes t{};
    for (const lead_range& r : LEAD_RANGES)
        for (unsigned c = r.first; c <= r.last; ++c)
            t.of[c] = {r.length, r.second_low, r.second_high};
    return t;
}

inline constexpr byte_classes BYTE_CLASSES = spread_lead_ranges();

[[nodiscard]] constexpr bool is_continuation(std::uint8_t c)
{
    return c >= CONTINUATION_LOW && c <= CONTINUATION_HIGH;
}

// The bytes of the character c starts: 1 for ASCII, 2 to 4 for a lead
// byte, 0 for a byte that starts none.
[[nodiscard]] constexpr std::uint32_t sequence_length(std::uint8_t c)
{
    return BYTE_CLASSES.of[c].length;
}

// Whether c may follow the lead byte `lead` (a lead of 2 to 4 bytes).
[[nodiscard]] constexpr bool second_byte_allowed(std::uint8_t lead, std::uint8_t c)
{
    return c >= BYTE_CLASSES.of[lead].second_low && c <= BYTE_CLASSES.of[lead].second_high;
}

// A lead whose next byte is narrower than a plain continuation byte.
[[nodiscard]] constexpr bool narrows_second_byte(std::uint8_t lead)
{
    return sequence_length(lead) > 1 &&
           (BYTE_CLASSES.of[lead].second_low != CONTINUATION_LOW ||
            BYTE_CLASSES.of[lead].second_high != CONTINUATION_HIGH);
}

// Past the ASCII bytes of p from i on, eight at a time; stops at the first
// word of eight that holds another byte, or with fewer than eight left.
[[nodiscard]] inline std::uint64_t skip_ascii_words(const std::uint8_t* p, std::uint64_t i, std::uint64_t n)
{
    while (n - i >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, sizeof(word));
        if (word & 0x8080808080808080ull)
            break;
        i += 8;
    }
    return i;
}

// One character read from the front of some bytes.
struct decoded {
    char32_t code_point;  // REPLACEMENT where the bytes are no valid character
    std::uint32_t length; // bytes taken, at least 1
};

// The character at p[0, left), left >= 1. A byte that starts no character
// is taken alone; a lead takes the continuation bytes that follow it, up to
// its length, and the whole sequence becomes one REPLACEMENT when it is cut
// short or its second byte lies outside the lead's range (an overlong form,
// a surrogate, a code point above U+10FFFF).
[[nodiscard]] decoded decode(const std::uint8_t* p, std::uint64_t left);

} // namespace utf8
