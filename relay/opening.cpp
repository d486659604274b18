#include "relay/opening.h"

#include "relay/classify.h"
#include "relay/engine_state.h"
#include "relay/http_request.h"
#include "relay/metrics.h"
#include "relay/q_access.h"
#include "relay/q_task.h"
#include "relay/rooms.h"
#include "relay/web_opening.h"
#include "shell/console.h"
#include "support/ascii.h"
#include "tls/q_tls_conn.h"

#include <cstring>

namespace {

// hixie-76 requests carry 8 key bytes behind their blank line.
constexpr std::uint64_t HIXIE_KEY_BYTES = 8;
// A read that fails this close to the deadline was ended by it.
constexpr std::chrono::milliseconds DEADLINE_SLACK{50};

bool same_text(const std::uint8_t* p, const char* text, std::uint64_t n)
{
    return ascii::same_ignoring_case(reinterpret_cast<const char*>(p), text, n);
}

bool contains(const std::uint8_t* data, std::uint64_t length, const char* text)
{
    const std::uint64_t n = std::strlen(text);
    for (std::uint64_t i = 0; i + n <= length; ++i)
        if (same_text(data + i, text, n))
            return true;
    return false;
}

// The end of the header block (just past its empty line, CRLF or a bare LF)
// searched from `from`, or 0 when it has not arrived.
std::uint64_t header_block_end(const std::uint8_t* data, std::uint64_t from, std::uint64_t held)
{
    for (std::uint64_t i = from; i < held; ++i) {
        if (data[i] != '\n' || i == 0)
            continue;
        if (data[i - 1] == '\n')
            return i + 1;
        if (i >= 3 && data[i - 1] == '\r' && data[i - 2] == '\n')
            return i + 1;
    }
    return 0;
}

// Header names the handshake looks for anywhere in the text: a request
// without the RFC 6455 key but with hixie-76's first key is hixie-76.
std::uint64_t trailing_key_bytes(const std::uint8_t* data, std::uint64_t head_end)
{
    if (contains(data, head_end, "Sec-WebSocket-Key:"))
        return 0;
    return contains(data, head_end, "Sec-WebSocket-Key1:") ? HIXIE_KEY_BYTES : 0;
}

} // namespace

std::uint64_t complete_request_length(const std::uint8_t* data, std::uint64_t held)
{
    const std::uint64_t head_end = header_block_end(data, 0, held);
    if (head_end == 0)
        return 0;
    const std::uint64_t length = head_end + trailing_key_bytes(data, head_end);
    return length <= held ? length : 0;
}

opening_request::outcome opening_request::read(q_tls_conn_t& tls, SOCKET so, steady_time deadline)
{
    using std::chrono::steady_clock;
    // A trickling client must not make every read scan the whole request
    // again: the search for the empty line goes on where it stopped.
    std::uint64_t searched = 0;
    std::uint64_t head_end = 0;
    length = 0;
    for (;;) {
        if (head_end == 0) {
            head_end = header_block_end(buffer, searched, held);
            searched = held;
            if (head_end != 0)
                head_end += trailing_key_bytes(buffer, head_end);
        }
        if (head_end != 0 && head_end <= held) {
            length = head_end;
            return outcome::complete;
        }
        if (held >= capacity)
            return outcome::too_large;
        const steady_time now = steady_clock::now();
        if (now >= deadline)
            return outcome::too_slow;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        ws2::set_recv_timeout(so, static_cast<std::uint32_t>(left));
        const std::int64_t n = tls.recv(buffer + held, capacity - held);
        if (n > 0) {
            held += static_cast<std::uint64_t>(n);
            continue;
        }
        if (n < 0 && steady_clock::now() + DEADLINE_SLACK >= deadline)
            return outcome::too_slow;
        return outcome::closed;
    }
}

bool opening_request::header(const char* name, const char*& value, std::uint64_t& value_length) const
{
    const std::uint64_t n = std::strlen(name);
    const std::uint64_t end = length;
    // Header lines start after the request line.
    std::uint64_t line = 0;
    while (line < end && buffer[line] != '\n')
        ++line;
    for (++line; line < end; ++line) {
        std::uint64_t stop = line;
        while (stop < end && buffer[stop] != '\n')
            ++stop;
        if (stop == line || (stop == line + 1 && buffer[line] == '\r'))
            break;  // the empty line: what follows is not a header
        if (stop - line > n && same_text(buffer + line, name, n) && buffer[line + n] == ':') {
            std::uint64_t first = line + n + 1;
            std::uint64_t last = stop;
            if (last > first && buffer[last - 1] == '\r')
                --last;
            while (first < last && ascii::is_space_or_tab(static_cast<char>(buffer[first])))
                ++first;
            while (last > first && ascii::is_space_or_tab(static_cast<char>(buffer[last - 1])))
                --last;
            value = reinterpret_cast<const char*>(buffer + first);
            value_length = last - first;
            return true;
        }
        line = stop;
    }
    return false;
}

namespace {

const char RESPONSE_403[] = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char RESPONSE_408[] = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const char RESPONSE_431[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// After a refusal the client may still be sending its request. Reading it
// away for a moment lets the connection end with an orderly close, so the
// refusal is not lost to a reset.
constexpr std::uint32_t DISCARD_QUIET_MS = 200;
constexpr std::chrono::milliseconds DISCARD_LIMIT{1000};

void refuse_opening(Q_TASK& t, SOCKET so, const char* response, std::uint64_t length)
{
    (void)t.ws.tls.send(response, length);
    ws2::set_recv_timeout(so, DISCARD_QUIET_MS);
    const steady_time end = std::chrono::steady_clock::now() + DISCARD_LIMIT;
    std::uint8_t sink[4096];
    while (std::chrono::steady_clock::now() < end && ws2::recv(so, sink, sizeof(sink), 0) > 0) {
    }
}

// The Origin a browser names must be one of -o's, or under -w the hub's
// own (the page it served); a request without one does not come from a web
// page and is not affected.
bool origin_allowed(const opening_request& request, bool over_tls)
{
    const char* value = nullptr;
    std::uint64_t length = 0;
    if (!g_access.origin_count || !request.header("Origin", value, length))
        return true;
    return g_access.admits_origin(value, length) || (answers_plain_http() && origin_is_own(request, over_tls));
}

// A WebSocket request whose path -r cannot take as a room gets 400 and its
// line, made as every HTTP answer is (relay/http_answer.h), and is closed.
void refuse_room_path(Q_TASK& t, http_request& parsed, bool reads_metrics)
{
    // The handshake took the request for a WebSocket opening, whatever its
    // Upgrade header said: the answer and its line name it so.
    parsed.what = http_request::kind::websocket;
    answer_plain_request(t, parsed, reads_metrics);
}

// Answers the complete opening request at the start of recv_buf. Whatever
// the client sent behind the request stays for the relay, moved to the
// start of the buffer: frames of an upgraded client, data of another.
opening_result answer_request(Q_TASK& t, SOCKET so, opening_request& request, bool reads_metrics)
{
    // The request was the client's traffic: the idle time-out counts from here.
    t.last_traffic_ms.store(steady_ms(), std::memory_order_relaxed);
    http_request parsed;
    if (answers_plain_http() || rooms_enabled())
        parsed.parse(request);
    if (answers_plain_http() && parsed.what != http_request::kind::websocket) {
        answer_plain_request(t, parsed, reads_metrics);
        return {false, 0};
    }
    if (!origin_allowed(request, t.ws.tls.ssl.load(std::memory_order_relaxed) != nullptr)) {
        out("\n\tWebSocket request from an Origin not allowed: answered 403\n");
        g_metrics.refused_opening(Q_METRICS::OPENING_403);
        refuse_opening(t, so, RESPONSE_403, sizeof(RESPONSE_403) - 1);
        return {false, 0};
    }
    char c_header_server[q_ws_t::RESPONSE_SIZE] = {};
    // The handshake reads the request as NUL-terminated text; the byte the
    // NUL covers belongs to what follows and is put back.
    const std::uint8_t after = t.recv_buf[request.length];
    t.recv_buf[request.length] = 0;
    std::int64_t m = t.ws.handshake(reinterpret_cast<char*>(t.recv_buf), request.length, c_header_server);
    t.recv_buf[request.length] = after;
    // The room is read while the request is still in the buffer; the move
    // below overwrites it.
    room_name room;
    if (m > 0 && rooms_enabled() && !room.set_from(parsed)) {
        refuse_room_path(t, parsed, reads_metrics);
        return {false, 0};
    }
    const std::uint64_t rest = request.held - request.length;
    if (rest)
        std::memmove(t.recv_buf, t.recv_buf + request.length, rest);
    if (m <= 0) {
        out("\n\tInvalid or unsupported WebSocket handshake from the client!\n");
        return {true, rest};
    }
    if (t.ws.tls.send(c_header_server, static_cast<std::uint64_t>(m)) != m) {
        out("[%i] tls.send(c_header_server, c_header_server_size)\n", WSAGetLastError());
        return {true, rest};
    }
    t.ws.reset_scan();
    store_relaxed(t.ws.upgraded, 1);
    t.room.name = room;
    return {true, rest};
}

} // namespace

opening_result read_opening(Q_TASK& t, SOCKET so, steady_time deadline, bool reads_metrics)
{
    const std::uint64_t L = load_relaxed(g_engine.packet_length);
    if (!t.recv_buf || L < OPENING_PACKET_MIN)
        return {true, 0};
    const first_bytes first = look_at_first_bytes(t, so, L - 1);
    if (!first.request)
        return {true, first.held};
    opening_request request;
    request.buffer = t.recv_buf;
    request.capacity = L - 1;
    request.held = first.held;
    t.ws.need_more = 0;
    t.ws.more_frames = 0;
    t.ws.fragmented = 0;

    switch (request.read(t.ws.tls, so, deadline)) {
    case opening_request::outcome::complete:
        return answer_request(t, so, request, reads_metrics);
    case opening_request::outcome::too_large:
        out("\n\tOpening request longer than %llu bytes: answered 431\n",
            static_cast<unsigned long long>(request.capacity));
        g_metrics.refused_opening(Q_METRICS::OPENING_431);
        refuse_opening(t, so, RESPONSE_431, sizeof(RESPONSE_431) - 1);
        return {false, 0};
    case opening_request::outcome::too_slow:
        out("\n\tOpening request not complete within %lld ms: answered 408\n",
            static_cast<long long>(OPENING_DEADLINE.count()));
        g_metrics.refused_opening(Q_METRICS::OPENING_408);
        refuse_opening(t, so, RESPONSE_408, sizeof(RESPONSE_408) - 1);
        return {false, 0};
    case opening_request::outcome::closed:
        break;
    }
    return {false, 0};
}
