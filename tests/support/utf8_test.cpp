/*
 * Checks utf8::decode, which turns bytes into one code point and a count of bytes taken. A table
 * covers valid sequences of each length and at their edges, plus rejected ones: overlong forms,
 * surrogates, values above 0x10FFFF, bad leads, lone continuations and cut-off sequences. Each row
 * becomes its own parameterised test, named after the row. A second test encodes every scalar
 * value the shortest way and checks that decode and sequence_length both agree with that encoding.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct decode_case {
    const char* name;
    std::string bytes; // what decode is given, all of it
    char32_t code_point;
    // Checked even when code_point is REPLACEMENT, so each row also fixes how many bytes a
    // rejected sequence consumes.
    std::uint32_t length;
};

// A function-local static built on first call and returned by reference, so ValuesIn copies from a
// table that lives for the whole run.
const std::vector<decode_case>& cases()
{
    static const std::vector<decode_case> table = {
        {"ascii", "A", 0x41, 1},
        {"ascii_before_more", "Ab", 0x41, 1},
        {"nul", std::string(1, '\0'), 0, 1},
        {"two_bytes", "\xC3\xA9", 0xE9, 2},
        {"two_bytes_lowest", "\xC2\x80", 0x80, 2},
        {"three_bytes", "\xE2\x82\xAC", 0x20AC, 3},
        {"three_bytes_lowest_after_e0", "\xE0\xA0\x80", 0x800, 3},
        {"three_bytes_highest_before_surrogates", "\xED\x9F\xBF", 0xD7FF, 3},
        {"four_bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
        {"four_bytes_highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"overlong_two_bytes_c0", "\xC0\xAF", utf8::REPLACEMENT, 1},
        {"overlong_two_bytes_c1", "\xC1\xBF", utf8::REPLACEMENT, 1},
        {"overlong_three_bytes", "\xE0\x80\xAF", utf8::REPLACEMENT, 3},
        {"overlong_four_bytes", "\xF0\x8F\xBF\xBF", utf8::REPLACEMENT, 4},
        {"surrogate_high", "\xED\xA0\x80", utf8::REPLACEMENT, 3},
        {"surrogate_low", "\xED\xBF\xBF", utf8::REPLACEMENT, 3},
        {"above_10ffff", "\xF4\x90\x80\x80", utf8::REPLACEMENT, 4},
        {"lead_f5", "\xF5\x80\x80\x80", utf8::REPLACEMENT, 1},
        {"byte_ff", "\xFF", utf8::REPLACEMENT, 1},
        {"lone_continuation", "\x80", utf8::REPLACEMENT, 1},
        {"truncated_two_bytes_at_end", "\xC3", utf8::REPLACEMENT, 1},
        {"truncated_three_bytes_at_end", "\xE2\x82", utf8::REPLACEMENT, 2},
        {"truncated_four_bytes_at_end", "\xF0\x9F\x98", utf8::REPLACEMENT, 3},
        {"truncated_by_ascii", "\xE2\x82" "A", utf8::REPLACEMENT, 2},
        {"truncated_by_a_new_lead", "\xF0\x9F\xC3\xA9", utf8::REPLACEMENT, 2},
    };
    return table;
}

class Utf8Decode : public testing::TestWithParam<decode_case> {};

TEST_P(Utf8Decode, GivesTheCodePointAndTheBytesTaken)
{
    const decode_case& c = GetParam();
    // decode takes unsigned bytes while std::string holds char; size(), not a NUL search, keeps
    // the nul row's single zero byte.
    const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());

    const utf8::decoded d = utf8::decode(p, c.bytes.size());

    // Both sides are cast to uint32 so a failure prints numbers rather than char32_t values.
    EXPECT_EQ(static_cast<std::uint32_t>(d.code_point), static_cast<std::uint32_t>(c.code_point));
    EXPECT_EQ(d.length, c.length);
}

// Each instance is named after its row, so names must stay unique and be made only of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Decode, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<decode_case>& info) { return std::string(info.param.name); });

// Every scalar value written the shortest way comes back whole, and the
// length the table gives its lead byte is the length it was written with.
TEST(Utf8Decode, EveryScalarValueComesBack)
{
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values; the table's rows check that they are rejected.
        if (cp >= 0xD800 && cp <= 0xDFFF)
            continue;
        std::uint8_t b[4];
        std::uint32_t n;
        // For example, 0xE9 takes the two-byte branch: 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F)
        // = 0xA9.
        if (cp < 0x80) {
            b[0] = static_cast<std::uint8_t>(cp);
            n = 1;
        } else if (cp < 0x800) {
            b[0] = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
            b[1] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            n = 2;
        } else if (cp < 0x10000) {
            b[0] = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
            b[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            b[2] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            n = 3;
        } else {
            b[0] = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
            b[1] = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            b[2] = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            b[3] = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            n = 4;
        }
        // Passing exactly n means decode sees no trailing bytes; ASSERT stops at the first bad
        // value instead of reporting over a million.
        const utf8::decoded d = utf8::decode(b, n);
        ASSERT_EQ(static_cast<std::uint32_t>(d.code_point), static_cast<std::uint32_t>(cp));
        ASSERT_EQ(d.length, n);
        // sequence_length sees only the lead byte, so this ties its answer to the encoding built
        // above.
        ASSERT_EQ(utf8::sequence_length(b[0]), n);
    }
}

} // namespace
