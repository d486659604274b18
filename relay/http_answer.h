// The HTTP/1.1 answer to a plain HTTP request, sent whole within a deadline,
// after which the connection is closed.
//
//   /healthz  200 with the one-line body "ok", whatever the folder holds
//   /metrics  the Prometheus text of Q_METRICS, to peers allowed to read it
//             (403 to the others)
//   other     the folder's file the target names (Q_WEB_ROOT), or 404
//
// A method other than GET and HEAD gets 405, a request that is no HTTP/1.x
// request 400, and so does a WebSocket request handed here (one whose room
// path was refused); HEAD gets the head of the GET answer without its body. Every
// answer is "HTTP/1.1 <code> <reason>" with Content-Type, Content-Length and
// Connection: close. The answer reads and sends a file in chunks of one
// fixed buffer on the caller's stack: nothing is allocated.
//
// The deadline holds the answer as a whole, whatever the reader's pace:
// every socket send of it ends by then (q_tls_conn_t::send_deadline_ms cuts
// each send's time-out to what is left), and an answer not sent by then is
// cut off.
#pragma once

#include "relay/opening.h"

#include <chrono>
#include <cstdint>

struct http_request;
struct Q_WEB_ROOT;
struct Q_METRICS;
struct q_tls_conn_t;

// How long an answer may hold its slot once the request is read.
inline constexpr std::chrono::milliseconds ANSWER_DEADLINE{10000};

// Where an answer's bytes go.
struct answer_sink {
    // Sends all `length` bytes, the last of them by `deadline`. True when
    // everything went.
    virtual bool send(const void* data, std::uint64_t length, steady_time deadline) = 0;
    // The answer is complete: the orderly end of the connection, done by
    // `deadline`.
    virtual void finish(steady_time deadline) = 0;

protected:
    ~answer_sink() = default;
};

// The connection's transport as an answer's sink: plain sends or TLS
// records through q_tls_conn_t::send, each socket send ending by the
// deadline; the finish sends TLS's close_notify and the end of the stream,
// then reads what the client still sends (a body, a further request) until
// it closes, for at most a second, so the close does not reset the
// connection under the answer's last bytes. The deadline is cleared again
// when the sink goes.
struct transport_sink final : answer_sink {
    q_tls_conn_t& tls;

    explicit transport_sink(q_tls_conn_t& connection) : tls(connection) {}
    transport_sink(const transport_sink&) = delete;
    transport_sink& operator=(const transport_sink&) = delete;
    ~transport_sink();

    bool send(const void* data, std::uint64_t length, steady_time deadline) override;
    void finish(steady_time deadline) override;
};

// What the answer needs besides the request.
struct answer_setup {
    const Q_WEB_ROOT& root;
    Q_METRICS& metrics;
    // /metrics is answered: the peer is on loopback, or -a admits it.
    bool peer_may_read_metrics;
    // For /metrics: the engine's slots in use and their number.
    std::uint32_t slots_in_use;
    std::uint32_t slots_max;
};

struct http_answer_result {
    enum class outcome : std::uint8_t {
        complete,  // sent whole, and the connection ended in order
        cut_off,   // the deadline came first
        failed,    // the client went away or a send failed
    };
    std::uint16_t status = 0;
    outcome how = outcome::failed;
};

// Answers `request` (a plain or malformed request; see http_request) with
// everything sent by `deadline`, and counts the answer in setup.metrics.
http_answer_result answer_http(const http_request& request, answer_sink& sink, const answer_setup& setup,
                               steady_time deadline);

// The connection-log line of one answer, NUL-terminated in out[0, size):
// "\n\tHTTP GET /index.html: answered 200\n", the path without its query
// and at most 200 bytes of it, anything but printable ASCII shown as '?';
// ", cut off at its deadline" or ", not sent whole" before the line end when
// the answer did not complete; "\n\tHTTP request not understood: answered
// 400\n" for a malformed request, and "\n\tWebSocket request for a room
// path not allowed: answered 400\n" for a WebSocket request. The line's
// length.
std::uint64_t format_answer_line(char* out, std::uint64_t size, const http_request& request,
                                 const http_answer_result& result);
