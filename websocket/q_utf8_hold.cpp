#include "websocket/q_utf8_hold.h"

#include "support/utf8.h"
#include "websocket/q_ws.h"

#include <cstring>

namespace {

using utf8::is_continuation;
using utf8::second_byte_allowed;
using utf8::sequence_length;
using utf8::skip_ascii_words;

// The length of the valid character at p[0, left), or 0.
std::uint32_t whole_character(const std::uint8_t* p, std::uint64_t left)
{
    const std::uint32_t need = sequence_length(p[0]);
    if (need < 2 || left < need || !second_byte_allowed(p[0], p[1]))
        return 0;
    for (std::uint32_t k = 2; k < need; ++k)
        if (!is_continuation(p[k]))
            return 0;
    return need;
}

} // namespace

std::uint32_t utf8_incomplete_tail(const std::uint8_t* p, std::uint64_t n)
{
    const std::uint32_t look = n < 3 ? static_cast<std::uint32_t>(n) : 3;
    for (std::uint32_t k = 1; k <= look; ++k) {
        const std::uint8_t c = p[n - k];
        if (is_continuation(c))
            continue;
        const std::uint32_t need = sequence_length(c);
        if (need <= k)
            return 0;
        if (k >= 2 && !second_byte_allowed(c, p[n - k + 1]))
            return 0;
        return k;
    }
    return 0;
}

bool utf8_valid(const std::uint8_t* p, std::uint64_t n)
{
    std::uint64_t i = skip_ascii_words(p, 0, n);
    while (i < n) {
        if (p[i] < 0x80) {
            i = skip_ascii_words(p, i + 1, n);
            continue;
        }
        const std::uint32_t length = whole_character(p + i, n - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::uint64_t q_utf8_hold_t::join(std::uint8_t* data, std::uint64_t n, bool may_hold, const std::uint8_t** start)
{
    std::uint8_t* from = data - count;
    std::memcpy(from, held, count);
    const std::uint64_t total = count + n;
    // Only a character that may still become text waits; the scan of the
    // bytes before it runs once per read, and only when something would be
    // held.
    std::uint32_t cut = may_hold ? utf8_incomplete_tail(from, total) : 0;
    if (cut != 0 && !utf8_valid(from, total - cut))
        cut = 0;
    std::memcpy(held, from + total - cut, cut);
    count = static_cast<std::uint8_t>(cut);
    *start = from;
    return total - cut;
}

std::uint64_t q_utf8_hold_t::wrap(std::uint8_t* data, std::uint64_t n, const std::uint8_t** start)
{
    return join(data, n, true, start);
}

q_frame_views q_utf8_hold_t::wrap_frame(std::uint8_t opcode, bool final, std::uint8_t* frame, std::uint8_t* payload,
                                        std::uint64_t n)
{
    if (opcode == WS_OP_TEXT)
        text_message = 1;
    else if (opcode == WS_OP_BINARY)
        text_message = 0;
    q_frame_views views{payload, payload, n, false};
    if (count > static_cast<std::uint64_t>(payload - frame)) {
        // Only an unmasked frame with a 2-byte header, while 3 bytes are
        // held: the byte before the frame may belong to an earlier payload.
        std::memmove(payload + 1, payload, n);
        ++payload;
        views.data = payload;
        views.hand_over_now = true;
    }
    views.ws_length = join(payload, n, text_message && !final, &views.ws_data);
    if (final)
        text_message = 0;
    return views;
}

std::uint64_t q_utf8_hold_t::release(const std::uint8_t** start)
{
    *start = held;
    const std::uint64_t n = count;
    count = 0;
    return n;
}
