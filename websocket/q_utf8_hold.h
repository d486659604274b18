// q_utf8_hold_t: the character cut at the end of one sender's data, held
// back from that sender's WebSocket receivers and put in front of the
// sender's next data, so a receiver's text frames only ever carry whole
// characters. Only text is held: data that is not valid UTF-8 up to the cut
// goes out whole at once, together with anything held before it. Raw and
// TLS receivers get every byte at once; this record only shapes what
// WebSocket receivers get.
//
// The data is a raw or TLS sender's read, or a fragment of a WebSocket
// sender's text message (a fragment may end inside a character). A binary
// message, the last frame of a message and a read or fragment that is no
// text hold nothing.
#pragma once

#include <cstdint>

// What one WebSocket frame's payload gives its sender's receivers.
struct q_frame_views {
    // The whole payload, for raw and TLS receivers.
    const std::uint8_t* data;
    // WebSocket receivers: whole characters of a text message.
    const std::uint8_t* ws_data;
    std::uint64_t ws_length;
    // The payload moved up one byte, onto the decoder's NUL, where the
    // decoder puts the next frame's first byte back once it goes on: the
    // payload must be handed over before the next frame is decoded.
    bool hand_over_now;
};

struct q_utf8_hold_t {
    // Writable bytes the caller leaves in front of every raw read.
    static constexpr std::uint64_t ROOM = 3;

    std::uint8_t held[ROOM] = {};
    std::uint8_t count = 0;
    // The WebSocket sender's message in progress is text.
    std::uint8_t text_message = 0;

    // A raw or TLS sender's read at data[0, n), with ROOM writable bytes in
    // front of it: puts the held bytes directly in front of data and, when
    // the whole is valid UTF-8 up to a character left unfinished at its
    // end, holds that character back. *start and the result are the span
    // the WebSocket receivers get (it may be empty).
    [[nodiscard]] std::uint64_t wrap(std::uint8_t* data, std::uint64_t n, const std::uint8_t** start);
    // A WebSocket sender's data frame as the decoder left it in place: its
    // header from frame, its payload at payload[0, n) and one writable byte
    // behind it (the decoder's NUL). `opcode` is the frame's WS_OP_*,
    // `final` whether it ends its message. The held bytes go into the
    // header's place in front of the payload, never before frame, so no
    // payload of an earlier frame is touched; when the header is too short
    // for them (2 bytes, 3 held), the payload moves up one byte first. A
    // fragment of a text message is held back like a raw read.
    [[nodiscard]] q_frame_views wrap_frame(std::uint8_t opcode, bool final, std::uint8_t* frame, std::uint8_t* payload,
                             std::uint64_t n);
    // At the sender's end: the held bytes, to go out on their own (*start,
    // result); nothing is held afterwards. The bytes stay readable until
    // the next wrap.
    [[nodiscard]] std::uint64_t release(const std::uint8_t** start);
    void clear()
    {
        count = 0;
        text_message = 0;
    }

private:
    // Puts the held bytes in front of data[0, n) and holds back the
    // unfinished character at the end when may_hold and the whole is text.
    [[nodiscard]] std::uint64_t join(std::uint8_t* data, std::uint64_t n, bool may_hold, const std::uint8_t** start);
};

// The trailing bytes of p[0, n) (0 to 3) that begin a character without
// finishing it, as far as they are valid UTF-8; 0 when p ends on a
// character boundary or in bytes that are no UTF-8 at all.
[[nodiscard]] std::uint32_t utf8_incomplete_tail(const std::uint8_t* p, std::uint64_t n);
// Whether p[0, n) is valid UTF-8 (RFC 3629) of whole characters.
[[nodiscard]] bool utf8_valid(const std::uint8_t* p, std::uint64_t n);
