#include "relay/classify.h"

#include "relay/engine_state.h"
#include "relay/http_request.h"
#include "relay/q_access.h"
#include "relay/q_task.h"
#include "relay/web_opening.h"
#include "tls/q_tls.h"

#include <chrono>
#include <thread>

namespace {

constexpr std::uint8_t TLS_HANDSHAKE_RECORD = 22;
constexpr std::uint8_t TLS_CLIENT_HELLO = 1;

// Peeks at the first bytes without taking them; an interrupted call is made
// again, anything else (the 500 ms time-out included) ends the peek.
int peek(q_tls_conn_t& tls, SOCKET so, std::uint8_t* buffer, int length)
{
    for (;;) {
        int n = ws2::recv(so, buffer, length, ws2::msg_peek);
        if (n > 0)
            return n;
        int e = WSAGetLastError();
        tls.last_recv_error.store(e, std::memory_order_relaxed);
        if (!ws2::is_retry_error(e))
            return n;
        WSASetLastError(0);
    }
}

// "GET " opens a request, and under -w so does any method's request line
// (classify_request_start). A client that writes it a byte at a time is
// still sending one, so while its bytes so far begin a request line and the
// next one comes within the classification window, the look goes on.
constexpr std::chrono::milliseconds PREFIX_POLL{10};

request_start request_start_of(const std::uint8_t* data, std::uint64_t n)
{
    return classify_request_start(data, n, answers_plain_http());
}

bool plain_opens_request(Q_TASK& t, SOCKET so)
{
    std::uint8_t head[REQUEST_START_PEEK] = {};
    int seen = 0;
    auto grew = std::chrono::steady_clock::now();
    for (;;) {
        int n = peek(t.ws.tls, so, head, sizeof(head));
        if (n <= 0)
            return false;
        const request_start verdict = request_start_of(head, static_cast<std::uint64_t>(n));
        if (verdict != request_start::need_more)
            return verdict == request_start::request;
        const auto now = std::chrono::steady_clock::now();
        if (n > seen) {
            seen = n;
            grew = now;
        } else if (now - grew >= std::chrono::milliseconds(CLASSIFY_TIMEOUT_MS)) {
            return false;
        }
        std::this_thread::sleep_for(PREFIX_POLL);
    }
}

// A TLS client's first plaintext, read into recv_buf: one read, or more
// while what came so far begins a request line (each within the
// classification window). The bytes read.
std::uint64_t read_first_plaintext(Q_TASK& t, std::uint64_t capacity)
{
    std::uint64_t held = 0;
    do {
        std::int64_t n = t.ws.tls.recv(t.recv_buf + held, capacity - held);
        if (n <= 0)
            break;
        held += static_cast<std::uint64_t>(n);
    } while (request_start_of(t.recv_buf, held) == request_start::need_more);
    return held;
}

bool is_client_hello(const std::uint8_t* head, int n)
{
    return n == 6 && head[0] == TLS_HANDSHAKE_RECORD && head[5] == TLS_CLIENT_HELLO;
}

} // namespace

bool set_up_tls(Q_TASK& t, SOCKET so)
{
    std::uint8_t head[6] = {};
    int n = peek(t.ws.tls, so, head, sizeof(head));
    if (!is_client_hello(head, n))
        return true;
    if (!g_tls.enabled.load(std::memory_order_relaxed))
        return false;
    if (t.ws.tls.start() != 0)
        return false;
    return t.ws.tls.accept_handshake() == 0;
}

first_bytes look_at_first_bytes(Q_TASK& t, SOCKET so, std::uint64_t capacity)
{
    if (!t.ws.tls.ssl.load(std::memory_order_relaxed))
        return {plain_opens_request(t, so), 0};
    const std::uint64_t held = read_first_plaintext(t, capacity);
    if (held)
        t.last_traffic_ms.store(steady_ms(), std::memory_order_relaxed);
    return {request_start_of(t.recv_buf, held) == request_start::request, held};
}

Q_METRICS::kind metrics_kind(const Q_TASK& t)
{
    return Q_METRICS::kind_of(t.ws.tls.ssl.load(std::memory_order_relaxed) != nullptr, load_relaxed(t.ws.upgraded) != 0);
}

const char* connection_kind(const Q_TASK& t)
{
    static constexpr const char* NAMES[Q_METRICS::KIND_COUNT] = {"RAW", "TLS", "WS", "WSS"};
    return NAMES[metrics_kind(t)];
}
