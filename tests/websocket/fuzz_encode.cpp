// Fuzz target: the frames one receiver gets from two senders, each raw or
// WebSocket.
//
// Input: byte 0 picks the dialect (bit 0: hixie-76) and the senders' kinds
// (bit 1: A is a WebSocket client, bit 2: B is), bytes 1 and 2 the capacity
// of the send half; then reads, each a byte (bit 7: sender B, bits 0..6:
// length) and that many bytes. A raw sender's read goes through its
// hold-back (q_utf8_hold_t::wrap). A WebSocket sender's read is a run of
// frames, each a byte (bits 0..1: continuation, text, binary or ping; bit 2:
// FIN; bit 3: masked; bits 4..7: payload length) and its payload; the
// frames are decoded in place in one buffer and each data frame's payload
// goes through wrap_frame, read out only when its batch is handed over.
// What the WebSocket receivers get is framed with encode_part into as many
// halves as it needs; at the end both senders leave. Checked: raw
// receivers get every byte at once; what is held back is exactly the
// unfinished character of a read or of a text fragment that is valid UTF-8
// up to it, and nothing of a read that is no text, of a binary message or
// of a message's last frame; every frame lies in its half, is complete and
// final; every RFC 6455 text frame is valid UTF-8 on its own; after the
// receiver turned binary every frame is binary; each sender's bytes arrive
// whole and in order; and when both senders send only valid UTF-8 (a
// WebSocket sender: text messages, each valid) every frame is text. The
// same payloads also go through encode (whole packets at the head-room) to
// a second receiver, with the same text rule.
#include "tests/websocket/fuzz_support.h"
#include "tests/websocket/ws_test_util.h"
#include "websocket/q_utf8_hold.h"

#include <cstring>

namespace {

using wstest::bytes;

// RFC 3629, written out independently of the scan under test.
bool valid_utf8(const bytes& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const std::uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) n = 2;
        else if (c == 0xE0) { n = 3; low = 0xA0; }
        else if (c == 0xED) { n = 3; high = 0x9F; }
        else if (c >= 0xE1 && c <= 0xEF) n = 3;
        else if (c == 0xF0) { n = 4; low = 0x90; }
        else if (c == 0xF4) { n = 4; high = 0x8F; }
        else if (c >= 0xF1 && c <= 0xF3) n = 4;
        else return false;
        if (s.size() - i < n || s[i + 1] < low || s[i + 1] > high)
            return false;
        for (std::size_t k = 2; k < n; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF)
                return false;
        i += n;
    }
    return true;
}

// The payload of a complete RFC 6455 frame from the hub.
bytes check_6455_frame(const std::uint8_t* frame, std::uint64_t len)
{
    FUZZ_CHECK(len >= 2);
    FUZZ_CHECK((frame[0] & 0xF0) == 0x80);  // FIN, no RSV bit
    FUZZ_CHECK((frame[0] & 0x0F) == 1 || (frame[0] & 0x0F) == 2);
    FUZZ_CHECK((frame[1] & 0x80) == 0);     // never masked
    std::uint64_t n = frame[1];
    std::uint64_t header = 2;
    if (n == 126) {
        FUZZ_CHECK(len >= 4);
        n = (std::uint64_t{frame[2]} << 8) | frame[3];
        header = 4;
        FUZZ_CHECK(n >= 126);
    } else if (n == 127) {
        FUZZ_CHECK(len >= 10);
        n = 0;
        for (int k = 0; k < 8; ++k)
            n = (n << 8) | frame[2 + k];
        header = 10;
        FUZZ_CHECK(n >= 65536);
    }
    FUZZ_CHECK(len == header + n);
    const bytes payload(frame + header, frame + len);
    if ((frame[0] & 0x0F) == 1)
        FUZZ_CHECK(valid_utf8(payload));
    return payload;
}

bytes check_76_frame(const std::uint8_t* frame, std::uint64_t len)
{
    FUZZ_CHECK(len >= 2 && frame[0] == 0x00 && frame[len - 1] == 0xFF);
    return bytes(frame + 1, frame + len - 1);
}

struct receiver {
    q_ws_t ws;
    bool old;
    std::uint64_t cap;
    bool any_binary = false;

    receiver(bool hixie, std::uint64_t c) : old(hixie), cap(c)
    {
        ws.version.store(hixie ? WS_VERSION_HIXIE_76 : WS_VERSION_RFC_6455);
        ws.reset_scan();
    }

    bytes frame_checked(const std::uint8_t* frame, std::uint64_t len)
    {
        if (old)
            return check_76_frame(frame, len);
        const bool was_binary = ws.utf8_opcode.load() == 2;
        const bytes payload = check_6455_frame(frame, len);
        if (was_binary)
            FUZZ_CHECK(frame[0] == 0x82);
        any_binary = any_binary || frame[0] == 0x82;
        return payload;
    }

    // Everything of one span, in as many frames as it takes.
    bytes deliver(const bytes& span)
    {
        bytes got;
        std::uint64_t at = 0;
        do {
            wstest::exact_buffer half(cap);
            std::uint64_t taken = 0;
            const std::uint64_t len = ws.encode_part(half.data(), cap, span.data() + at, span.size() - at, &taken);
            FUZZ_CHECK(len != 0 && len <= cap);
            FUZZ_CHECK(taken <= span.size() - at && (taken != 0 || span.size() == at));
            const bytes payload = frame_checked(half.data(), len);
            FUZZ_CHECK(payload.size() == taken);
            FUZZ_CHECK(taken == 0 || std::memcmp(payload.data(), span.data() + at, taken) == 0);
            got.insert(got.end(), payload.begin(), payload.end());
            at += taken;
        } while (at < span.size());
        return got;
    }
};

// Whether s can still become valid UTF-8: valid, or valid once the
// character it ends in is finished.
bool text_so_far(const bytes& s)
{
    if (valid_utf8(s))
        return true;
    static const std::uint8_t endings[] = {0x80, 0x90, 0xA0};
    for (std::uint8_t a : endings) {
        for (std::uint8_t b : endings) {
            for (std::uint8_t c : endings) {
                for (const bytes& more : {bytes{a}, bytes{a, b}, bytes{a, b, c}}) {
                    if (valid_utf8(wstest::join(s, more)))
                        return true;
                }
            }
        }
    }
    return false;
}

// The bytes after the last whole character of text_so_far data.
std::size_t unfinished_tail(const bytes& s)
{
    for (std::size_t k = 0; k <= 3 && k <= s.size(); ++k)
        if (valid_utf8(bytes(s.begin(), s.end() - static_cast<std::ptrdiff_t>(k))))
            return k;
    FUZZ_CHECK(false);
    return 0;
}

struct sender {
    bool websocket = false;
    q_utf8_hold_t raw_hold;
    wstest::in_place_sender frames;
    bytes stream;    // every payload byte it sent
    bytes received;  // what the WebSocket receiver got of it
    // What the sender should hold: the unfinished character of its last
    // read or text fragment, when that was text so far.
    bytes expected_held;
    // Its message in progress is text, and what it has of that message.
    bool text_message = false;
    bool message_open = false;
    bytes message;
    // Everything it sent is valid UTF-8 (a WebSocket sender: text
    // messages, each valid).
    bool all_text = true;

    q_utf8_hold_t& hold() { return websocket ? frames.ws.held_back : raw_hold; }

    // The span WebSocket receivers should get of one read or data frame.
    bytes expect(const bytes& payload, bool may_hold)
    {
        const bytes joined = wstest::join(expected_held, payload);
        const std::size_t tail = may_hold && text_so_far(joined) ? unfinished_tail(joined) : 0;
        expected_held.assign(joined.end() - static_cast<std::ptrdiff_t>(tail), joined.end());
        return bytes(joined.begin(), joined.end() - static_cast<std::ptrdiff_t>(tail));
    }

    void check_held()
    {
        q_utf8_hold_t& h = hold();
        FUZZ_CHECK(h.count <= 3);
        FUZZ_CHECK(bytes(h.held, h.held + h.count) == expected_held);
    }

    void end_message()
    {
        if (message_open && !valid_utf8(message))
            all_text = false;
        message_open = false;
        message.clear();
    }
};

// One WebSocket frame of the fuzz input.
struct fuzz_frame {
    std::uint8_t opcode;
    bool fin;
    bool masked;
    bytes payload;
};

// Frames of one read, made valid for the decoder: a continuation only
// inside a message, pings final.
std::vector<fuzz_frame> parse_frames(const std::uint8_t* p, std::size_t n, bool& open)
{
    std::vector<fuzz_frame> frames;
    for (std::size_t at = 0; at < n;) {
        const std::uint8_t c = p[at++];
        const std::size_t length = std::min<std::size_t>(c >> 4, n - at);
        static const std::uint8_t opcodes[] = {WS_OP_CONTINUATION, WS_OP_TEXT, WS_OP_BINARY, WS_OP_PING};
        fuzz_frame f{opcodes[c & 3], (c & 4) != 0, (c & 8) != 0, bytes(p + at, p + at + length)};
        at += length;
        if (f.opcode == WS_OP_CONTINUATION && !open)
            f.opcode = WS_OP_TEXT;
        if (f.opcode == WS_OP_PING)
            f.fin = true;
        else
            open = !f.fin;
        frames.push_back(f);
    }
    return frames;
}

} // namespace

namespace {

// The same payload whole, behind the head-room, to the second receiver.
void deliver_whole(receiver& whole, const bytes& packet)
{
    if (packet.empty())
        return;
    wstest::exact_buffer half(whole.cap);
    std::uint64_t len = packet.size();
    std::uint8_t* frame = whole.ws.encode(half.data(), whole.cap, packet.data(), &len);
    FUZZ_CHECK(frame != nullptr && frame >= half.data());
    FUZZ_CHECK(len <= whole.cap - static_cast<std::uint64_t>(frame - half.data()));
    FUZZ_CHECK(whole.frame_checked(frame, len) == packet);
}

void deliver_span(receiver& r, sender& s, const bytes& span, const bytes& expected)
{
    FUZZ_CHECK(span == expected);
    const bytes got = r.deliver(span);
    FUZZ_CHECK(got == span);
    s.received.insert(s.received.end(), got.begin(), got.end());
}

void raw_read(receiver& r, receiver& whole, sender& s, bytes& buffer, const std::uint8_t* read, std::size_t n)
{
    s.stream.insert(s.stream.end(), read, read + n);
    const bytes packet(read, read + n);
    s.all_text = s.all_text && valid_utf8(s.stream);
    const bytes expected = s.expect(packet, true);
    std::memcpy(buffer.data() + q_utf8_hold_t::ROOM, read, n);
    const std::uint8_t* start = nullptr;
    const std::uint64_t span = s.raw_hold.wrap(buffer.data() + q_utf8_hold_t::ROOM, n, &start);
    s.check_held();
    if (span != 0)
        deliver_span(r, s, bytes(start, start + span), expected);
    else
        FUZZ_CHECK(expected.empty());
    deliver_whole(whole, packet);
}

void frames_read(receiver& r, receiver& whole, sender& s, const std::uint8_t* read, std::size_t n, bool& open)
{
    const std::vector<fuzz_frame> frames = parse_frames(read, n, open);
    bytes wire;
    for (const fuzz_frame& f : frames) {
        const std::uint8_t first = static_cast<std::uint8_t>((f.fin ? 0x80 : 0) | f.opcode);
        wire = wstest::join(wire, wstest::client_frame(first, f.payload, f.masked));
    }
    std::vector<wstest::in_place_sender::delivery> got;
    FUZZ_CHECK(s.frames.read(wire, got));
    std::size_t next = 0;
    for (const fuzz_frame& f : frames) {
        if (f.opcode == WS_OP_PING)
            continue;
        FUZZ_CHECK(next < got.size());
        const wstest::in_place_sender::delivery& d = got[next++];
        FUZZ_CHECK(d.raw == f.payload);
        s.stream.insert(s.stream.end(), f.payload.begin(), f.payload.end());
        if (f.opcode != WS_OP_CONTINUATION) {
            s.end_message();
            s.text_message = f.opcode == WS_OP_TEXT;
            s.message_open = true;
            s.all_text = s.all_text && s.text_message;
        }
        s.message.insert(s.message.end(), f.payload.begin(), f.payload.end());
        const bytes expected = s.expect(f.payload, s.text_message && !f.fin);
        if (!d.ws.empty() || f.payload.empty())
            deliver_span(r, s, d.ws, expected);
        else
            FUZZ_CHECK(expected.empty());
        if (f.fin)
            s.end_message();
        deliver_whole(whole, f.payload);
    }
    FUZZ_CHECK(next == got.size());
    s.check_held();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const bool old = (data[0] & 1) != 0;
    // Room for at least one whole character in every frame.
    const std::uint64_t cap = 14 + (std::uint64_t{data[1]} << 8 | data[2]) % 300;
    receiver r(old, cap);
    receiver whole(old, cap + q_ws_t::HEAD_ROOM + 127);
    sender senders[2];
    bool open[2] = {false, false};
    senders[0].websocket = (data[0] & 2) != 0;
    senders[1].websocket = (data[0] & 4) != 0;

    bytes buffer(q_utf8_hold_t::ROOM + 128);
    for (std::size_t at = 3; at < size;) {
        const int which = data[at] >> 7;
        sender& s = senders[which];
        const std::size_t n = std::min<std::size_t>(data[at] & 0x7F, size - at - 1);
        const std::uint8_t* read = data + at + 1;
        at += 1 + n;
        if (n == 0)
            continue;
        if (s.websocket)
            frames_read(r, whole, s, read, n, open[which]);
        else
            raw_read(r, whole, s, buffer, read, n);
    }
    for (sender& s : senders) {
        s.end_message();
        const std::uint8_t* start = nullptr;
        const std::uint64_t left = s.hold().release(&start);
        FUZZ_CHECK(bytes(start, start + left) == s.expected_held);
        if (left != 0) {
            const bytes b(start, start + left);
            const bytes got = r.deliver(b);
            s.received.insert(s.received.end(), got.begin(), got.end());
        }
        FUZZ_CHECK(s.received == s.stream);
    }
    if (!old && senders[0].all_text && senders[1].all_text)
        FUZZ_CHECK(!r.any_binary && r.ws.utf8_opcode.load() == 1);
    return 0;
}
