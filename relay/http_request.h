// What the hub reads from an HTTP/1.x request: whether a connection's first
// bytes open one, the request line of a complete request with the kind of
// answer it wants (a WebSocket upgrade or a plain HTTP answer), and the room
// path of a WebSocket request. Pure functions over bytes that arrived from
// the network: every length is checked, nothing is written.
#pragma once

#include <cstdint>

struct opening_request;

// Requests are looked for only with a packet length of at least this: a
// shorter receive buffer cannot hold an opening request.
inline constexpr std::uint64_t OPENING_PACKET_MIN = 256;

// What a connection's first bytes are, while they may still be arriving.
enum class request_start : std::uint8_t {
    raw,        // not a request line: the connection is relayed as it is
    need_more,  // the beginning of a request line so far; look again when more came
    request,    // a request line: read the whole request
};

// The longest method the hub takes a request line for, and the bytes the
// first look needs to tell a request line from raw data.
inline constexpr std::uint64_t METHOD_MAX = 20;
inline constexpr std::uint64_t REQUEST_START_PEEK = METHOD_MAX + 2;

// The first bytes of a connection, `n` of them so far. "GET " opens a
// request, as it always has. With `any_method`, so does any other method:
// 1 to METHOD_MAX capital letters or '-', one space and the first byte of
// an origin-form target ('/') or of "*" (OPTIONS *); the target's first
// byte is needed so that a raw client's upper-case word and a space are
// not taken for a request. The answer is raw at the first byte that cannot
// continue a request line, so raw data is told apart as soon as it differs.
request_start classify_request_start(const std::uint8_t* data, std::uint64_t n, bool any_method);

struct http_request {
    enum class kind : std::uint8_t {
        websocket,  // GET with Upgrade: websocket: the WebSocket handshake answers it
        plain,      // a well-formed HTTP/1.x request for an HTTP answer
        malformed,  // no HTTP/1.x request line: answered 400
    };

    kind what = kind::malformed;
    // Pieces of the request line, inside the request's buffer; empty when
    // the line lacks them.
    const char* method = nullptr;
    std::uint64_t method_length = 0;
    const char* target = nullptr;
    std::uint64_t target_length = 0;
    // HTTP/1.<minor>; meaningful for plain requests.
    std::uint8_t version_minor = 0;

    // Reads the complete request (request.length bytes at request.buffer).
    // A GET whose Upgrade headers name the token "websocket" (letter case
    // ignored, in any comma-separated list, also across several Upgrade
    // lines) is a WebSocket opening whatever the rest of its request line
    // looks like, as the handshake has always taken such requests; any
    // other request is plain only with a request line of a method token,
    // one space, a target without blanks or control bytes, one space and
    // HTTP/1.0 or HTTP/1.1 (any HTTP/1.<digit>).
    void parse(const opening_request& request);

    bool is_method(const char* name) const;
    // The target without its query string ("?..."), byte for byte.
    std::uint64_t path_length() const;
};

// A room path is at most this long.
inline constexpr std::uint64_t ROOM_PATH_MAX = 255;

// The room a WebSocket request names: its target without the query string,
// byte for byte (no decoding, no normalising: "/a" and "/a/" are two
// rooms). False, to be answered 400, when that path is empty, longer than
// ROOM_PATH_MAX bytes, or holds a byte outside printable ASCII (a blank
// cannot be in a target, so 0x21 to 0x7E).
bool room_path(const http_request& request, const char*& path, std::uint64_t& length);

// The request's Origin is the hub's own as the client reached it: the
// scheme of the connection ("http" plain, "https" over TLS) with "://" and
// the request's Host, letter case ignored. False without either header.
bool origin_is_own(const opening_request& request, bool over_tls);
