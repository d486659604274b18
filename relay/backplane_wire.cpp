/*
 * Implements the relay's backplane wire format as pure functions and small tables, with no socket
 * or broker access. Room paths become strict base32 tokens inside the relay's subjects, and
 * received subjects are classified back into data, hubs or a decoded room path. describe_packet
 * and packet_header_text turn a sender's two payload views into header text; parse_packet_headers
 * and receiving_views reverse this on the receiving hub. Presence messages go through
 * hello_header_text and parse_hello into hub_table. sequence_tracker and line_limiter are
 * independent bounded counters, each meant for one thread.
 */
#include "relay/backplane_wire.h"

#include "websocket/q_utf8_hold.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Index i is the letter for the 5-bit value i, so base32_value below is its exact inverse and no
// uppercase or padding letter is ever produced or accepted.
constexpr char BASE32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char HEX[] = "0123456789abcdef";
// 2^64-1 has 20 decimal digits, so longer text cannot fit; format_decimal's buffers hold this many
// digits plus a NUL.
constexpr std::uint32_t DECIMAL_MAX_DIGITS = 20;

int base32_value(char c)
{
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '2' && c <= '7')
        return c - '2' + 26;
    return -1;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Decimal without sign or leading zeros (a lone "0" aside), within 64 bits.
bool parse_decimal(const char* p, std::uint32_t n, std::uint64_t& out)
{
    if (n == 0 || n > DECIMAL_MAX_DIGITS || (n > 1 && p[0] == '0'))
        return false;
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(p[i] - '0');
        // Rejects before multiplying, so value*10+digit never wraps: "18446744073709551615" passes
        // (at the last step value 1844674407370955161 is not above (max-5)/10), while "...616"
        // fails because (max-6)/10 is one less.
        if (value > (UINT64_MAX - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// Writes exactly 16 digits, zero-padded, from the least significant nibble at out[15] leftwards,
// plus a NUL at out[16]; out must hold 17 bytes.
void format_hex64(std::uint64_t v, char* out)
{
    for (int i = 15; i >= 0; --i) {
        out[i] = HEX[v & 0xF];
        v >>= 4;
    }
    out[16] = 0;
}

// Accepts only the exact 16-digit lowercase form format_hex64 writes, so each id has one spelling.
bool parse_hex64(const char* p, std::uint32_t n, std::uint64_t& out)
{
    if (n != 16)
        return false;
    std::uint64_t v = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const int d = hex_value(p[i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    out = v;
    return true;
}

void format_decimal(std::uint64_t v, char* out)
{
    std::snprintf(out, DECIMAL_MAX_DIGITS + 1, "%llu", static_cast<unsigned long long>(v));
}

// A header that is present exactly once.
bool single(const broker_header_value& v)
{
    return v.text && v.count == 1;
}

bool absent(const broker_header_value& v)
{
    return !v.text && v.count == 0;
}

// The start of one character that the bytes leave unfinished, and nothing
// else: what a raw sender's reads hold back.
bool unfinished_character(const std::uint8_t* p, std::uint32_t n)
{
    // True only when all n bytes, between 1 and CUT_MAX, form the incomplete tail, i.e. a lead
    // byte with too few continuation bytes and nothing before it.
    return n > 0 && n <= CUT_MAX && utf8_incomplete_tail(p, n) == n;
}

bool printable_path(const std::uint8_t* p, std::uint32_t n)
{
    // Bytes 0x21 to 0x7E only: space, control and non-ASCII bytes make the path unprintable, and
    // an empty path is refused.
    for (std::uint32_t i = 0; i < n; ++i)
        if (p[i] < 0x21 || p[i] > 0x7E)
            return false;
    return n > 0;
}

// Byte-wise xor-then-multiply hash of the subject text; sequence_tracker stores only this value,
// so two subjects with equal hashes share entries.
std::uint64_t subject_hash(const char* s, std::uint32_t n)
{
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint32_t i = 0; i < n; ++i) {
        h ^= static_cast<std::uint8_t>(s[i]);
        h *= 1099511628211ull;
    }
    return h;
}

// Scrambles the bits so nearby hub ids and subject hashes land far apart in sequence_tracker's
// table.
std::uint64_t mix(std::uint64_t x)
{
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

} // namespace

// ---- Subjects --------------------------------------------------------------

std::uint32_t encode_room_token(const std::uint8_t* path, std::uint32_t n, char* out)
{
    // Worked example: path "a" (0x61) emits 0x61>>3 = 12 ('m'), then the 3 leftover bits shifted
    // up by 2 give 4 ('e'), so the token is "me". Only the low 12 bits of buffer are ever read, so
    // overflow of its upper bits does no harm.
    if (n == 0 || n > ROOM_PATH_MAX)
        return 0;
    std::uint32_t length = 0;
    std::uint32_t buffer = 0;
    std::uint32_t bits = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        buffer = (buffer << 8) | path[i];
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out[length++] = BASE32[(buffer >> bits) & 31];
        }
    }
    if (bits > 0)
        out[length++] = BASE32[(buffer << (5 - bits)) & 31];
    out[length] = 0;
    return length;
}

bool decode_room_token(const char* token, std::uint32_t n, std::uint8_t* out, std::uint32_t& out_n)
{
    // Lengths a whole number of bytes encodes to: 8 letters per 5 bytes, and
    // 2, 4, 5 or 7 for the last 1 to 4.
    const std::uint32_t rest = n % 8;
    // A token of n letters carries 5n bits; remainders 1, 3 and 6 would leave a partial byte of 5
    // or more bits, which no whole path produces.
    if (n == 0 || n > ROOM_TOKEN_MAX || rest == 1 || rest == 3 || rest == 6)
        return false;
    std::uint32_t buffer = 0;
    std::uint32_t bits = 0;
    std::uint32_t length = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const int v = base32_value(token[i]);
        if (v < 0)
            return false;
        // At most 12 live bits remain (up to 7 pending plus 5 new), so masking to 16 bits keeps
        // the shifts bounded without losing data. Example: "me" gives (12<<5)|4 = 388, bits 10,
        // byte 388>>2 = 97.
        buffer = ((buffer << 5) | static_cast<std::uint32_t>(v)) & 0xFFFF;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (length == ROOM_PATH_MAX)
                return false;
            out[length++] = static_cast<std::uint8_t>(buffer >> bits);
        }
    }
    // The bits left over pad the last letter; one spelling per path.
    if ((buffer & ((1u << bits) - 1)) != 0)
        return false;
    out_n = length;
    return true;
}

bool relay_subjects::set(const char* relay_name)
{
    if (!valid_relay_name(relay_name))
        return false;
    // Output lengths rely on valid_relay_name keeping the name within RELAY_NAME_MAX, which
    // SUBJECT_MAX is sized for.
    std::snprintf(data, sizeof data, "relayhub.%s.data", relay_name);
    std::snprintf(hubs, sizeof hubs, "relayhub.%s.hubs", relay_name);
    std::snprintf(all, sizeof all, "relayhub.%s.>", relay_name);
    const int n = std::snprintf(room, sizeof room, "relayhub.%s.room.", relay_name);
    // The room prefix length is taken from snprintf's return so room_subject and classify can
    // compare and copy it without strlen.
    room_length = static_cast<std::uint32_t>(n);
    return true;
}

bool relay_subjects::room_subject(const std::uint8_t* path, std::uint32_t n, char* out) const
{
    // The prefix is copied without its NUL; encode_room_token then appends the token and
    // terminates the whole subject.
    std::memcpy(out, room, room_length);
    return encode_room_token(path, n, out + room_length) != 0;
}

subject_kind relay_subjects::classify(const char* subject, std::uint32_t n, std::uint8_t* path,
                                      std::uint32_t& path_n) const
{
    path_n = 0;
    if (std::strlen(data) == n && std::memcmp(subject, data, n) == 0)
        return subject_kind::data;
    if (std::strlen(hubs) == n && std::memcmp(subject, hubs, n) == 0)
        return subject_kind::hubs;
    // Requires at least one token byte after the prefix, since an empty token never decodes.
    if (n <= room_length || std::memcmp(subject, room, room_length) != 0)
        return subject_kind::unknown;
    std::uint32_t length = 0;
    // A room subject is accepted only if its token is strict and the path is printable, so a
    // foreign subject cannot introduce paths local clients could not have opened.
    if (!decode_room_token(subject + room_length, n - room_length, path, length) || !printable_path(path, length))
        return subject_kind::unknown;
    path_n = length;
    return subject_kind::room;
}

// ---- Packets ---------------------------------------------------------------

std::uint64_t draw_hub_id()
{
    std::uint64_t id = 0;
    // Zero is the free marker in hub_table and the "no header" value on the wire, so a zero draw
    // or a failed RAND_bytes call is simply retried.
    while (id == 0) {
        std::uint8_t bytes[8];
        if (RAND_bytes(bytes, sizeof bytes) != 1)
            continue;
        for (std::uint8_t b : bytes)
            id = (id << 8) | b;
    }
    return id;
}

bool describe_packet(const payload_ref& p, std::uint64_t hub, std::uint64_t seq, std::uint64_t conn,
                     packet_headers& out)
{
    out = {};
    out.hub = hub;
    out.seq = seq;
    out.conn = conn;
    if (p.length == 0) {
        // An empty message, or what a sender held back going out alone (at
        // its end, or in front of an empty last fragment).
        if (p.ws_length == 0)
            return p.ws_message;
        // Held bytes going out alone are at most one unfinished character.
        if (p.ws_length > CUT_MAX)
            return false;
        std::memcpy(out.front, p.ws_data, p.ws_length);
        out.front_length = static_cast<std::uint8_t>(p.ws_length);
        return true;
    }
    // The held bytes lie directly in front of the data; the cut ones are
    // missing from the end of the WebSocket view.
    const auto data_at = reinterpret_cast<std::uintptr_t>(p.data);
    const auto ws_at = reinterpret_cast<std::uintptr_t>(p.ws_data);
    // ws_data must start at or before data and within CUT_MAX bytes; the distance is the number of
    // held-back front bytes. Example: ws_data two bytes before data, length 10, ws_length 9 gives
    // front 2, total 12, cut 3.
    if (ws_at > data_at || data_at - ws_at > CUT_MAX)
        return false;
    const auto front = static_cast<std::uint32_t>(data_at - ws_at);
    const std::uint64_t total = front + p.length;
    // The WebSocket view may lose at most CUT_MAX trailing bytes of front plus payload, never gain
    // any.
    if (p.ws_length > total || total - p.ws_length > CUT_MAX)
        return false;
    std::memcpy(out.front, p.ws_data, front);
    out.front_length = static_cast<std::uint8_t>(front);
    out.cut = static_cast<std::uint8_t>(total - p.ws_length);
    return true;
}

// list entries point into this object's own buffers, so the object must stay alive and unchanged
// until the headers are published.
void packet_header_text::format(const packet_headers& h)
{
    format_hex64(h.hub, hub);
    format_decimal(h.seq, seq);
    format_decimal(h.conn, conn);
    count = 0;
    list[count++] = {HEADER_HUB, hub};
    list[count++] = {HEADER_SEQ, seq};
    list[count++] = {HEADER_CONN, conn};
    if (h.front_length) {
        for (std::uint32_t i = 0; i < h.front_length; ++i) {
            front[2 * i] = HEX[h.front[i] >> 4];
            front[2 * i + 1] = HEX[h.front[i] & 0xF];
        }
        front[2 * h.front_length] = 0;
        list[count++] = {HEADER_FRONT, front};
    }
    if (h.cut) {
        // cut is 1 to CUT_MAX here, so a single digit is enough and parse_packet_headers accepts
        // exactly this form.
        cut[0] = static_cast<char>('0' + h.cut);
        cut[1] = 0;
        list[count++] = {HEADER_CUT, cut};
    }
}

wire_result parse_packet_headers(const packet_header_values& v, packet_headers& out)
{
    out = {};
    // Foreign means none of the five packet headers appears; once any appears, hub, seq and conn
    // must all be present and valid.
    if (absent(v.hub) && absent(v.seq) && absent(v.conn) && absent(v.front) && absent(v.cut))
        return wire_result::foreign;
    packet_headers h;
    if (!single(v.hub) || !parse_hex64(v.hub.text, v.hub.length, h.hub) || h.hub == 0)
        return wire_result::malformed;
    // Seq numbering starts at 1, so 0 is refused; conn below may be 0.
    if (!single(v.seq) || !parse_decimal(v.seq.text, v.seq.length, h.seq) || h.seq == 0)
        return wire_result::malformed;
    if (!single(v.conn) || !parse_decimal(v.conn.text, v.conn.length, h.conn))
        return wire_result::malformed;
    if (!absent(v.front)) {
        const std::uint32_t n = v.front.length;
        if (!single(v.front) || n == 0 || n % 2 != 0 || n > 2 * CUT_MAX)
            return wire_result::malformed;
        for (std::uint32_t i = 0; i < n / 2; ++i) {
            const int hi = hex_value(v.front.text[2 * i]);
            const int lo = hex_value(v.front.text[2 * i + 1]);
            if (hi < 0 || lo < 0)
                return wire_result::malformed;
            h.front[i] = static_cast<std::uint8_t>(hi << 4 | lo);
        }
        h.front_length = static_cast<std::uint8_t>(n / 2);
        // A front header must hold the start of a character that is not finished; anything else is
        // not what a sender's hold-back emits.
        if (!unfinished_character(h.front, h.front_length))
            return wire_result::malformed;
    }
    if (!absent(v.cut)) {
        if (!single(v.cut) || v.cut.length != 1 || v.cut.text[0] < '1' || v.cut.text[0] > '0' + static_cast<int>(CUT_MAX))
            return wire_result::malformed;
        h.cut = static_cast<std::uint8_t>(v.cut.text[0] - '0');
    }
    // out is written only on success, so a malformed or foreign result leaves it all zero.
    out = h;
    return wire_result::ours;
}

bool receiving_views(const packet_headers& h, std::uint8_t* payload, std::uint64_t n, payload_ref& out)
{
    const std::uint64_t total = h.front_length + n;
    if (h.front_length > CUT_MAX || h.cut > CUT_MAX || h.cut > total)
        return false;
    // Writes front_length bytes before payload, which is why the caller must reserve CUT_MAX
    // writable bytes there; memmove is used because h may itself lie in that region.
    std::uint8_t* view = payload - h.front_length;
    std::memmove(view, h.front, h.front_length);
    // A cut is what the sender's own hold-back found in the same bytes: text
    // up to a character the next packet finishes.
    if (h.cut && (utf8_incomplete_tail(view, total) != h.cut || !utf8_valid(view, total - h.cut)))
        return false;
    // As the sender's views: an empty packet is an empty message, one whose
    // bytes are all held back is none.
    const std::uint64_t ws_length = total - h.cut;
    // ws_message is false only when cut is nonzero and the cut leaves nothing, i.e. all bytes are
    // held back; this mirrors describe_packet's zero-length case.
    out = {payload, n, view, ws_length, h.cut == 0 || ws_length != 0};
    return true;
}

// ---- Presence ------------------------------------------------------------------

namespace {

const char* hello_text(hello_kind k)
{
    switch (k) {
    case hello_kind::arrive: return "arrive";
    case hello_kind::alive: return "alive";
    case hello_kind::leave: return "leave";
    }
    // Unreached for the three defined kinds; it keeps a defined result for any other value.
    return "alive";
}

constexpr std::uint64_t PACKET_LENGTH_LIMIT = 1ull << 32;

} // namespace

void hello_header_text::format(const hello_message& m)
{
    format_hex64(m.hub, hub);
    format_decimal(m.seq, seq);
    format_decimal(m.packet_length, length);
    count = 0;
    list[count++] = {HEADER_HUB, hub};
    list[count++] = {HEADER_SEQ, seq};
    list[count++] = {HEADER_HELLO, hello_text(m.kind)};
    list[count++] = {HEADER_LENGTH, length};
}

bool parse_hello(const hello_header_values& v, std::uint64_t payload_length, hello_message& out)
{
    out = {};
    hello_message m;
    // Presence messages carry everything in headers, so any payload makes the message invalid.
    if (payload_length != 0)
        return false;
    if (!single(v.hub) || !parse_hex64(v.hub.text, v.hub.length, m.hub) || m.hub == 0)
        return false;
    if (!single(v.seq) || !parse_decimal(v.seq.text, v.seq.length, m.seq) || m.seq == 0)
        return false;
    if (!single(v.length) || !parse_decimal(v.length.text, v.length.length, m.packet_length) ||
        m.packet_length == 0 || m.packet_length > PACKET_LENGTH_LIMIT)
        return false;
    if (!single(v.hello))
        return false;
    bool named = false;
    // Compares length as well as bytes, so a prefix such as "aliv" does not match.
    for (hello_kind k : {hello_kind::arrive, hello_kind::alive, hello_kind::leave}) {
        const char* t = hello_text(k);
        if (std::strlen(t) == v.hello.length && std::memcmp(t, v.hello.text, v.hello.length) == 0) {
            m.kind = k;
            named = true;
        }
    }
    if (!named)
        return false;
    out = m;
    return true;
}

// ---- Tables ------------------------------------------------------------------------

void hub_table::reset(std::uint64_t own, std::uint64_t own_packet_length)
{
    for (entry& e : hubs)
        e = {};
    count = 0;
    own_id = own;
    own_length = own_packet_length;
}

const hub_table::entry* hub_table::find(std::uint64_t id) const
{
    // Free entries hold id 0, so looking up 0 would otherwise return a free slot.
    if (id == 0)
        return nullptr;
    for (const entry& e : hubs)
        if (e.id == id)
            return &e;
    return nullptr;
}

hub_table::outcome hub_table::hear(const hello_message& m, std::int64_t now_ms)
{
    outcome o;
    if (m.hub == own_id) {
        o.what = heard::own;
        return o;
    }
    auto* e = const_cast<entry*>(find(m.hub));
    // A leave from an unknown hub returns the default outcome, heard::ignored.
    if (m.kind == hello_kind::leave) {
        if (!e)
            return o;
        *e = {};
        --count;
        o.what = heard::left;
        return o;
    }
    if (e) {
        o.what = heard::known;
    } else {
        // A free entry, else the one unheard longest.
        entry* oldest = nullptr;
        // The first free entry wins; otherwise the entry with the smallest last_heard_ms is reused
        // and its id reported in forgotten, with count unchanged.
        for (entry& x : hubs) {
            if (x.id == 0) {
                e = &x;
                break;
            }
            if (!oldest || x.last_heard_ms < oldest->last_heard_ms)
                oldest = &x;
        }
        if (!e) {
            e = oldest;
            o.forgotten = e->id;
        } else {
            ++count;
        }
        *e = {};
        e->id = m.hub;
        o.what = heard::arrived;
    }
    e->last_heard_ms = now_ms;
    e->packet_length = m.packet_length;
    // length_told is cleared whenever an entry is reassigned, so the difference is reported once
    // per arrival of that hub.
    if (m.packet_length != own_length && !e->length_told) {
        e->length_told = 1;
        o.length_differs = true;
    }
    return o;
}

std::uint32_t hub_table::sweep(std::int64_t now_ms, std::uint64_t* gone, std::uint32_t max)
{
    std::uint32_t removed = 0;
    for (entry& e : hubs) {
        // Gone means at least GONE_AFTER_MS since the last message: heard at 1000 and swept at
        // 16000 is removed.
        if (e.id == 0 || now_ms - e.last_heard_ms < GONE_AFTER_MS)
            continue;
        if (removed < max)
            gone[removed] = e.id;
        ++removed;
        e = {};
        --count;
    }
    return removed;
}

namespace {

// Entries a (hub, subject) may take: a short probe from its hashed place.
constexpr std::uint32_t PROBE = 8;

} // namespace

sequence_tracker::outcome sequence_tracker::observe(std::uint64_t hub, const char* subject,
                                                    std::uint32_t subject_length, std::uint64_t seq)
{
    outcome o;
    const std::uint64_t key = subject_hash(subject, subject_length);
    // The hub is mixed with the scrambled subject hash so one hub's subjects spread over the
    // table; the probe covers PROBE consecutive slots from there, wrapping at CAPACITY.
    const std::uint64_t at = mix(hub ^ mix(key));
    // clock rises on every call and gives each touched entry a recency stamp for replacement.
    ++clock;
    entry* chosen = nullptr;
    for (std::uint32_t i = 0; i < PROBE; ++i) {
        entry& e = entries[(at + i) % CAPACITY];
        if (e.hub == hub && e.subject == key) {
            e.used = clock;
            if (seq == e.expected) {
                o.what = order::in_order;
            } else if (seq > e.expected) {
                o.what = order::gap;
                o.lost = seq - e.expected;
            } else {
                o.what = order::behind;
                // A repeated or reordered number leaves expected unchanged, so a later in-order
                // message is still recognized.
                return o;
            }
            e.expected = seq + 1;
            return o;
        }
        // Keeps the first free slot once seen; while every slot seen is occupied, moves to the
        // least recently used one. The loop still scans all PROBE slots so a match further on is
        // found.
        if (!chosen || (chosen->hub != 0 && (e.hub == 0 || e.used < chosen->used)))
            chosen = &e;
    }
    *chosen = {hub, key, seq + 1, clock};
    o.what = order::first;
    return o;
}

void sequence_tracker::forget(std::uint64_t hub)
{
    for (entry& e : entries)
        if (e.hub == hub)
            e = {};
}

bool line_limiter::allow(std::int64_t now_ms)
{
    // A new window starts when the old one has passed or nothing was used in it. With burst 10 and
    // window 10000, calls 1 to 10 at time 0 pass, an 11th at 500 is held back, and one at 10000
    // opens a new window.
    if (used == 0 || now_ms - window_start >= window_ms) {
        window_start = now_ms;
        used = 0;
    }
    if (used >= burst) {
        ++held_back;
        return false;
    }
    ++used;
    return true;
}

std::uint64_t line_limiter::take_held_back()
{
    const std::uint64_t n = held_back;
    held_back = 0;
    return n;
}
