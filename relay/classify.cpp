#include "relay/classify.h"

#include "relay/engine_state.h"
#include "relay/q_access.h"
#include "relay/q_task.h"
#include "tls/q_tls.h"

#include <chrono>
#include <cstring>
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

// "GET " opens a request. A client that writes it a byte at a time is
// still sending one, so while its bytes so far begin "GET " and the next one
// comes within the classification window, the look goes on.
constexpr std::uint8_t GET_PREFIX[4] = {'G', 'E', 'T', ' '};
constexpr std::chrono::milliseconds PREFIX_POLL{10};

bool is_get_prefix(const std::uint8_t* data, std::uint64_t n)
{
    return n < sizeof(GET_PREFIX) && std::memcmp(data, GET_PREFIX, n) == 0;
}

bool begins_with_get(const std::uint8_t* data, std::uint64_t n)
{
    return n >= sizeof(GET_PREFIX) && std::memcmp(data, GET_PREFIX, sizeof(GET_PREFIX)) == 0;
}

bool plain_opens_with_get(Q_TASK& t, SOCKET so)
{
    std::uint8_t head[4] = {};
    int seen = 0;
    auto grew = std::chrono::steady_clock::now();
    for (;;) {
        int n = peek(t.ws.tls, so, head, sizeof(head));
        if (n <= 0)
            return false;
        if (begins_with_get(head, static_cast<std::uint64_t>(n)))
            return true;
        if (!is_get_prefix(head, static_cast<std::uint64_t>(n)))
            return false;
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
// while what came so far begins "GET " (each within the classification
// window). The bytes read.
std::uint64_t read_first_plaintext(Q_TASK& t, std::uint64_t capacity)
{
    std::uint64_t held = 0;
    do {
        std::int64_t n = t.ws.tls.recv(t.recv_buf + held, capacity - held);
        if (n <= 0)
            break;
        held += static_cast<std::uint64_t>(n);
    } while (is_get_prefix(t.recv_buf, held));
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
        return {plain_opens_with_get(t, so), 0};
    const std::uint64_t held = read_first_plaintext(t, capacity);
    if (held)
        t.last_traffic_ms.store(steady_ms(), std::memory_order_relaxed);
    return {begins_with_get(t.recv_buf, held), held};
}

const char* connection_kind(const Q_TASK& t)
{
    bool tls = t.ws.tls.ssl.load(std::memory_order_relaxed) != nullptr;
    bool ws = load_relaxed(t.ws.upgraded) != 0;
    if (tls && ws)
        return "WSS";
    if (tls)
        return "TLS";
    if (ws)
        return "WS";
    return "RAW";
}
