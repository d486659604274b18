#include "relay/http_answer.h"

#include "relay/http_request.h"
#include "relay/metrics.h"
#include "relay/web_files.h"
#include "support/files.h"
#include "tls/q_tls_conn.h"

#include <cstdio>
#include <cstring>

namespace {

// One chunk of an answer: the head and the first of the body, or one piece
// of a file. Also the room the metrics text is rendered into.
constexpr std::uint64_t CHUNK = 16384;
constexpr std::uint64_t HEAD_ROOM = 512;
static_assert(HEAD_ROOM + Q_METRICS::TEXT_SIZE <= CHUNK);

// The transport's finish: how long it waits for the client's close, and for
// each next read of what the client still sends.
constexpr std::chrono::milliseconds LINGER_LIMIT{1000};
constexpr std::uint32_t LINGER_STEP_MS = 200;

// A send that fails this close to the deadline was ended by it: the
// socket's time-out is cut to whole milliseconds.
constexpr std::chrono::milliseconds CUT_OFF_SLACK{50};

// The longest stretch of a path the log line shows.
constexpr std::uint64_t LOGGED_PATH_MAX = 200;

constexpr char HEALTH_BODY[] = "ok\n";
constexpr char TEXT_PLAIN[] = "text/plain; charset=utf-8";

const char* reason_of(std::uint16_t status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Internal Server Error";
    }
}

std::int64_t steady_ms_of(steady_time t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The head of an answer into head[0, HEAD_ROOM); its length.
std::uint64_t format_head(char* head, std::uint16_t status, const char* type, std::uint64_t length)
{
    const int n = std::snprintf(head, HEAD_ROOM,
                                "HTTP/1.1 %u %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\n"
                                "X-Content-Type-Options: nosniff\r\n%sConnection: close\r\n\r\n",
                                static_cast<unsigned>(status), reason_of(status), type,
                                static_cast<unsigned long long>(length),
                                status == 405 ? "Allow: GET, HEAD\r\n" : "");
    return n > 0 && static_cast<std::uint64_t>(n) < HEAD_ROOM ? static_cast<std::uint64_t>(n) : 0;
}

// An answer whose body is already in chunk[HEAD_ROOM, HEAD_ROOM + length):
// its head goes right in front of it, and both leave in one send.
bool send_with_body(answer_sink& sink, char* chunk, std::uint16_t status, const char* type, std::uint64_t length,
                    bool with_body, steady_time deadline)
{
    char head[HEAD_ROOM];
    const std::uint64_t h = format_head(head, status, type, length);
    if (h == 0)
        return false;
    char* start = chunk + HEAD_ROOM - h;
    std::memcpy(start, head, h);
    return sink.send(start, h + (with_body ? length : 0), deadline);
}

// A short body of text, put where send_with_body wants it.
std::uint64_t place_text(char* chunk, const char* text)
{
    const std::uint64_t n = std::strlen(text);
    std::memcpy(chunk + HEAD_ROOM, text, n);
    return n;
}

std::uint64_t place_status_text(char* chunk, std::uint16_t status)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%u %s\n", static_cast<unsigned>(status), reason_of(status));
    return place_text(chunk, text);
}

// The file in chunks: the head and the file's first bytes in one send, then
// one send per chunk. A file that ends early or cannot be read ends the
// answer as failed; the client sees fewer bytes than Content-Length said.
bool send_file(answer_sink& sink, char* chunk, files::file& f, std::uint64_t size, const char* type, bool with_body,
               steady_time deadline)
{
    const std::uint64_t h = format_head(chunk, 200, type, size);
    if (h == 0)
        return false;
    std::uint64_t fill = h;
    std::uint64_t left = with_body ? size : 0;
    for (;;) {
        while (left > 0 && fill < CHUNK) {
            const std::uint64_t want = left < CHUNK - fill ? left : CHUNK - fill;
            const std::int64_t n = files::read(f, chunk + fill, static_cast<std::uint32_t>(want));
            if (n <= 0)
                return false;
            fill += static_cast<std::uint64_t>(n);
            left -= static_cast<std::uint64_t>(n);
        }
        if (std::chrono::steady_clock::now() >= deadline || !sink.send(chunk, fill, deadline))
            return false;
        if (left == 0)
            return true;
        fill = 0;
    }
}

struct file_closer {
    files::file f;
    ~file_closer() { files::close(f); }
};

bool path_is(const http_request& request, const char* path)
{
    const std::uint64_t n = std::strlen(path);
    return request.path_length() == n && std::memcmp(request.target, path, n) == 0;
}

// The answer's status and whether all of it went.
struct sent_answer {
    std::uint16_t status;
    bool sent;
};

sent_answer answer_request(const http_request& request, answer_sink& sink, const answer_setup& setup, char* chunk,
                           steady_time deadline)
{
    if (request.what != http_request::kind::plain) {
        const std::uint64_t n = place_status_text(chunk, 400);
        return {400, send_with_body(sink, chunk, 400, TEXT_PLAIN, n, true, deadline)};
    }
    const bool head_only = request.is_method("HEAD");
    if (!head_only && !request.is_method("GET")) {
        const std::uint64_t n = place_status_text(chunk, 405);
        return {405, send_with_body(sink, chunk, 405, TEXT_PLAIN, n, true, deadline)};
    }
    if (path_is(request, "/healthz")) {
        const std::uint64_t n = place_text(chunk, HEALTH_BODY);
        return {200, send_with_body(sink, chunk, 200, TEXT_PLAIN, n, !head_only, deadline)};
    }
    if (path_is(request, "/metrics")) {
        if (!setup.peer_may_read_metrics) {
            const std::uint64_t n = place_status_text(chunk, 403);
            return {403, send_with_body(sink, chunk, 403, TEXT_PLAIN, n, !head_only, deadline)};
        }
        const std::uint64_t n =
            setup.metrics.render(chunk + HEAD_ROOM, CHUNK - HEAD_ROOM, setup.slots_in_use, setup.slots_max);
        if (n == 0) {
            const std::uint64_t m = place_status_text(chunk, 500);
            return {500, send_with_body(sink, chunk, 500, TEXT_PLAIN, m, !head_only, deadline)};
        }
        return {200, send_with_body(sink, chunk, 200, METRICS_CONTENT_TYPE, n, !head_only, deadline)};
    }
    file_closer file;
    std::uint64_t size = 0;
    const target_status found = setup.root.open(request.target, request.target_length, file.f, size);
    if (found != target_status::ok) {
        const std::uint16_t status = found == target_status::bad_request ? 400 : 404;
        const std::uint64_t n = place_status_text(chunk, status);
        return {status, send_with_body(sink, chunk, status, TEXT_PLAIN, n, !head_only, deadline)};
    }
    web_target decoded;
    (void)decode_target(request.target, request.target_length, decoded);
    const char* type = content_type_of(decoded.path, decoded.length);
    return {200, send_file(sink, chunk, file.f, size, type, !head_only, deadline)};
}

void put_shown(char*& at, const char* end, const char* text, std::uint64_t length)
{
    for (std::uint64_t i = 0; i < length && at < end; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        *at++ = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
}

// Fixed text, which always fits the line.
void put_text(char*& at, const char* text)
{
    const std::size_t n = std::strlen(text);
    std::memcpy(at, text, n);
    at += n;
}

} // namespace

transport_sink::~transport_sink()
{
    tls.send_deadline_ms.store(0, std::memory_order_relaxed);
}

bool transport_sink::send(const void* data, std::uint64_t length, steady_time deadline)
{
    tls.send_deadline_ms.store(steady_ms_of(deadline), std::memory_order_relaxed);
    return tls.send(data, length) == static_cast<std::int64_t>(length);
}

void transport_sink::finish(steady_time deadline)
{
    tls.send_deadline_ms.store(steady_ms_of(deadline), std::memory_order_relaxed);
    if (tls.end_sending() != 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
        return;
    auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (limit > LINGER_LIMIT)
        limit = LINGER_LIMIT;
    std::uint8_t discard[1024];
    tls.linger(discard, sizeof(discard), LINGER_STEP_MS, static_cast<std::uint32_t>(limit.count()));
}

http_answer_result answer_http(const http_request& request, answer_sink& sink, const answer_setup& setup,
                               steady_time deadline)
{
    char chunk[CHUNK];
    const sent_answer a = answer_request(request, sink, setup, chunk, deadline);
    http_answer_result result;
    result.status = a.status;
    if (a.sent) {
        sink.finish(deadline);
        result.how = http_answer_result::outcome::complete;
    } else if (std::chrono::steady_clock::now() + CUT_OFF_SLACK >= deadline) {
        result.how = http_answer_result::outcome::cut_off;
    }
    setup.metrics.http_answered(result.status, result.how == http_answer_result::outcome::cut_off);
    return result;
}

std::uint64_t format_answer_line(char* out, std::uint64_t size, const http_request& request,
                                 const http_answer_result& result)
{
    if (!out || size == 0)
        return 0;
    // The longest line: the fixed words, the method, the path and the end.
    char line[64 + METHOD_MAX + LOGGED_PATH_MAX + 64];
    char* at = line;
    const char* end = line + sizeof(line) - 64;
    if (request.what == http_request::kind::plain) {
        put_text(at, "\n\tHTTP ");
        put_shown(at, end, request.method, request.method_length);
        *at++ = ' ';
        const std::uint64_t path = request.path_length();
        put_shown(at, end, request.target, path < LOGGED_PATH_MAX ? path : LOGGED_PATH_MAX);
        if (path > LOGGED_PATH_MAX)
            put_shown(at, end, "...", 3);
    } else {
        const char* what = request.what == http_request::kind::websocket
                               ? "\n\tWebSocket request for a room path not allowed"
                               : "\n\tHTTP request not understood";
        put_text(at, what);
    }
    const char* how = result.how == http_answer_result::outcome::complete  ? ""
                      : result.how == http_answer_result::outcome::cut_off ? ", cut off at its deadline"
                                                                            : ", not sent whole";
    const int tail = std::snprintf(at, static_cast<std::size_t>(line + sizeof(line) - at), ": answered %u%s\n",
                                   static_cast<unsigned>(result.status), how);
    const std::uint64_t n = static_cast<std::uint64_t>(at - line) + (tail > 0 ? static_cast<std::uint64_t>(tail) : 0);
    const std::uint64_t kept = n < size ? n : size - 1;
    std::memcpy(out, line, kept);
    out[kept] = 0;
    return kept;
}
