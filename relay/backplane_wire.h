// What hubs of one relay say to each other through the broker, as pure
// functions over bytes and text: the subjects, the headers beside each
// packet, the hubs' presence messages, and the bounded tables a receiving
// hub keeps about the others. Nothing here touches a socket or the broker.
//
// Subjects, for the relay NAME (-g):
//
// | subject                   | carries                                                       |
// |---------------------------|---------------------------------------------------------------|
// | relayhub.NAME.data        | every packet a local client sends (no rooms)                  |
// | relayhub.NAME.room.TOKEN  | the packets of one room; TOKEN is its path in lowercase       |
// |                           | base32 without padding (letters and digits only, reversible)  |
// | relayhub.NAME.hubs        | each hub's arrival, a sign of life every 5 s, and its leave   |
//
// A packet's payload is its bytes exactly as its sender's read or frame held
// them; what hubs need besides travels in headers, so that any client of
// the broker can read and write a relay:
//
// | header          | value                         | when                                      |
// |-----------------|-------------------------------|-------------------------------------------|
// | Relayhub-Hub    | 16 lowercase hex digits       | always: the sending hub's id (64 random   |
// |                 |                               | bits drawn at its start, never 0)         |
// | Relayhub-Seq    | decimal, 1 to 2^64-1          | always: per hub and subject, from 1       |
// | Relayhub-Conn   | decimal, 0 to 2^64-1          | always: the sending connection, as its    |
// |                 |                               | hub numbers it                            |
// | Relayhub-Front  | 2, 4 or 6 lowercase hex       | only when not empty: the bytes of a cut   |
// |                 | digits                        | character WebSocket receivers get in      |
// |                 |                               | front of this payload                     |
// | Relayhub-Cut    | 1, 2 or 3                     | only when not 0: the bytes WebSocket      |
// |                 |                               | receivers get with the next packet        |
//
// So WebSocket receivers get (front + payload) less its last `cut` bytes,
// and raw receivers the payload; a receiving hub rebuilds both views from
// each message alone. A message without any Relayhub- header of the table
// (from a plain client of the broker) is one packet for every client.
//
// Presence messages on the hubs subject have an empty payload and the
// headers Relayhub-Hub, Relayhub-Seq (per hub on that subject), and
//
// | header           | value                                                   |
// |------------------|---------------------------------------------------------|
// | Relayhub-Hello   | arrive, alive or leave                                  |
// | Relayhub-Length  | decimal: the sending hub's packet length L (-L)         |
#pragma once

#include "relay/broker.h"
#include "relay/http_request.h"
#include "relay/q_task.h"

#include <cstdint>

// ---- Subjects --------------------------------------------------------------

// A room path is at most ROOM_PATH_MAX bytes (relay/http_request.h).
// Base32: 8 letters for every 5 bytes, the last group cut short.
inline constexpr std::uint32_t ROOM_TOKEN_MAX = (ROOM_PATH_MAX * 8 + 4) / 5;
inline constexpr std::uint32_t SUBJECT_MAX = 9 + RELAY_NAME_MAX + 6 + ROOM_TOKEN_MAX;

// A room path's token: `out` holds ROOM_TOKEN_MAX + 1 bytes and gets the
// token and a NUL. Its length; 0 for a path that is empty or too long.
std::uint32_t encode_room_token(const std::uint8_t* path, std::uint32_t n, char* out);
// The path of a token: strict (lowercase letters a-z and digits 2-7 only, a
// length base32 can have, the unused low bits zero), so each path has one
// token. `out` holds ROOM_PATH_MAX bytes. False for anything else.
bool decode_room_token(const char* token, std::uint32_t n, std::uint8_t* out, std::uint32_t& out_n);

enum class subject_kind : std::uint8_t { data, room, hubs, unknown };

// The subjects of one relay, made once from its name.
struct relay_subjects {
    char data[SUBJECT_MAX + 1] = {};
    char hubs[SUBJECT_MAX + 1] = {};
    char all[SUBJECT_MAX + 1] = {};   // what a hub subscribes to: relayhub.NAME.>
    char room[SUBJECT_MAX + 1] = {};  // relayhub.NAME.room. (the prefix of every room)
    std::uint32_t room_length = 0;

    // False for a name valid_relay_name refuses.
    bool set(const char* relay_name);
    // The subject of the room with this path, into `out` (SUBJECT_MAX + 1
    // bytes); false for a path encode_room_token refuses.
    bool room_subject(const std::uint8_t* path, std::uint32_t n, char* out) const;
    // Which of this relay's subjects a received message came on; a room's
    // path is decoded into `path` (ROOM_PATH_MAX bytes). A room whose token
    // does not decode, or whose path holds a byte outside printable ASCII,
    // is unknown.
    subject_kind classify(const char* subject, std::uint32_t n, std::uint8_t* path, std::uint32_t& path_n) const;
};

// ---- Packets ---------------------------------------------------------------

inline constexpr const char* HEADER_HUB = "Relayhub-Hub";
inline constexpr const char* HEADER_SEQ = "Relayhub-Seq";
inline constexpr const char* HEADER_CONN = "Relayhub-Conn";
inline constexpr const char* HEADER_FRONT = "Relayhub-Front";
inline constexpr const char* HEADER_CUT = "Relayhub-Cut";
inline constexpr const char* HEADER_HELLO = "Relayhub-Hello";
inline constexpr const char* HEADER_LENGTH = "Relayhub-Length";

// The cut character's bytes: at most 3 on either side.
inline constexpr std::uint32_t CUT_MAX = 3;
// The most header bytes a hub adds to a packet on the wire ("NATS/1.0\r\n",
// each "Name: value\r\n", the closing "\r\n"): what the broker's largest
// message must hold beside the largest payload.
inline constexpr std::uint64_t PACKET_HEADERS_MAX = 10 + (12 + 2 + 16 + 2) + (12 + 2 + 20 + 2) + (13 + 2 + 20 + 2) +
                                                    (14 + 2 + 6 + 2) + (12 + 2 + 1 + 2) + 2;

// A new hub id: 64 random bits, never 0.
std::uint64_t draw_hub_id();

struct packet_headers {
    std::uint64_t hub = 0;
    std::uint64_t seq = 0;
    std::uint64_t conn = 0;
    std::uint8_t front[CUT_MAX] = {};
    std::uint8_t front_length = 0;
    std::uint8_t cut = 0;
};

// What the headers of a local client's packet say about its WebSocket view,
// as the sender's hold-back (q_utf8_hold_t) made it: the held bytes lie
// directly in front of `data` in ws_data, and the bytes cut from the end are
// missing from ws_length; held bytes that go out alone (at the sender's end)
// come with length 0; an empty message has neither. False for a packet whose
// views do not relate that way.
bool describe_packet(const payload_ref& p, std::uint64_t hub, std::uint64_t seq, std::uint64_t conn,
                     packet_headers& out);

// The headers as text, ready for Q_BROKER::publish (list[0, count)).
struct packet_header_text {
    char hub[17] = {};
    char seq[21] = {};
    char conn[21] = {};
    char front[2 * CUT_MAX + 1] = {};
    char cut[2] = {};
    broker_header list[5] = {};
    std::uint32_t count = 0;

    void format(const packet_headers& h);
};

// The values of a received message's headers, as Q_BROKER::header gives them.
struct packet_header_values {
    broker_header_value hub, seq, conn, front, cut;
};

enum class wire_result : std::uint8_t {
    ours,       // a hub's packet, every header valid
    foreign,    // no Relayhub- packet header: a plain client's packet
    malformed,  // some of them, or one that is invalid or repeated
};

// Strict: every value exactly as the table above says, each header at most
// once, Relayhub-Hub, -Seq and -Conn all present or the message foreign.
wire_result parse_packet_headers(const packet_header_values& v, packet_headers& out);

// The views of a received payload for the receivers: raw receivers get the
// payload, WebSocket receivers (front + payload) less `cut` bytes, which
// must then be the start of one character left unfinished behind valid
// UTF-8 (what a sender's hold-back cuts). The front bytes
// are written into the CUT_MAX bytes before `payload`, which must be
// writable. A foreign message has neither (h all zero). False (malformed)
// when the headers do not fit the payload.
bool receiving_views(const packet_headers& h, std::uint8_t* payload, std::uint64_t n, payload_ref& out);

// ---- Presence on the hubs subject -------------------------------------------

enum class hello_kind : std::uint8_t { arrive, alive, leave };

inline constexpr std::int64_t ALIVE_INTERVAL_MS = 5000;
inline constexpr std::int64_t GONE_AFTER_MS = 15000;

struct hello_message {
    std::uint64_t hub = 0;
    std::uint64_t seq = 0;
    hello_kind kind = hello_kind::arrive;
    std::uint64_t packet_length = 0;  // the sender's L
};

struct hello_header_text {
    char hub[17] = {};
    char seq[21] = {};
    char length[21] = {};
    broker_header list[4] = {};
    std::uint32_t count = 0;

    void format(const hello_message& m);
};

struct hello_header_values {
    broker_header_value hub, seq, hello, length;
};

// Strict as for packets; a presence message has every header, and its
// packet length is from 1 to 2^32.
bool parse_hello(const hello_header_values& v, std::uint64_t payload_length, hello_message& out);

// ---- What a hub remembers of the others ---------------------------------------

// The other hubs heard on the hubs subject: at most CAPACITY, the one
// unheard longest forgotten first when a new one arrives, each gone when
// unheard for GONE_AFTER_MS. One thread only (the backplane's reader).
struct hub_table {
    static constexpr std::uint32_t CAPACITY = 256;

    struct entry {
        std::uint64_t id = 0;  // 0: free
        std::int64_t last_heard_ms = 0;
        std::uint64_t packet_length = 0;
        std::uint8_t length_told = 0;
    };

    enum class heard : std::uint8_t {
        own,      // this hub's own message: ignored
        arrived,  // a hub not in the table (also one forgotten or gone before)
        known,    // a sign of life from a hub in the table
        left,     // its orderly leave: removed
        ignored,  // a leave from a hub not in the table
    };

    struct outcome {
        heard what = heard::ignored;
        // Its L differs from this hub's, told for the first time for it.
        bool length_differs = false;
        // A hub forgotten to make room (0: none).
        std::uint64_t forgotten = 0;
    };

    entry hubs[CAPACITY];
    std::uint32_t count = 0;
    std::uint64_t own_id = 0;
    std::uint64_t own_length = 0;

    void reset(std::uint64_t own, std::uint64_t own_packet_length);
    outcome hear(const hello_message& m, std::int64_t now_ms);
    // Removes the hubs unheard for GONE_AFTER_MS: their ids into gone[0, max)
    // (the rest are removed all the same); how many were removed.
    std::uint32_t sweep(std::int64_t now_ms, std::uint64_t* gone, std::uint32_t max);
    const entry* find(std::uint64_t id) const;
};

// The next sequence number expected from each (hub, subject): a bounded
// table, the entry used longest ago reused first (its sender then starts
// afresh, no loss counted). One thread only.
struct sequence_tracker {
    static constexpr std::uint32_t CAPACITY = 1024;

    struct entry {
        std::uint64_t hub = 0;  // 0: free
        std::uint64_t subject = 0;
        std::uint64_t expected = 0;
        std::uint64_t used = 0;
    };

    enum class order : std::uint8_t {
        first,     // nothing known of this sender on this subject
        in_order,  // the number expected
        gap,       // later than expected: `lost` messages missing
        behind,    // earlier than expected: repeated or reordered
    };

    struct outcome {
        order what = order::first;
        std::uint64_t lost = 0;
    };

    entry entries[CAPACITY];
    std::uint64_t clock = 0;

    outcome observe(std::uint64_t hub, const char* subject, std::uint32_t subject_length, std::uint64_t seq);
    // Forgets a hub (gone or left).
    void forget(std::uint64_t hub);
};

// At most `burst` lines within any `window_ms`; the lines held back are
// counted so that the next line allowed can say how many there were.
struct line_limiter {
    std::uint32_t burst = 10;
    std::int64_t window_ms = 10000;
    std::int64_t window_start = 0;
    std::uint32_t used = 0;
    std::uint64_t held_back = 0;

    bool allow(std::int64_t now_ms);
    // The lines held back since the last call.
    std::uint64_t take_held_back();
};
