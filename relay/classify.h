// Telling a new connection apart before it relays: TLS or not (a
// ClientHello in its first bytes), an opening request or not (its first
// bytes, or a TLS client's first plaintext, begin "GET "), and the kind its
// log line names.
#pragma once

#include "relay/metrics.h"
#include "support/sockets.h"

#include <cstdint>

struct Q_TASK;

// How long each peek and read of the classification waits: a client that
// sends nothing within it is taken for one that waits for data.
inline constexpr std::uint32_t CLASSIFY_TIMEOUT_MS = 500;

// Brings up TLS when the client opens with a ClientHello. False when the
// connection is to be closed (no certificate, or the handshake failed).
[[nodiscard]] bool set_up_tls(Q_TASK& t, SOCKET so);

// What a connection's first bytes say about its opening.
struct first_bytes {
    bool request;        // they begin "GET " (under -w any request line): an opening request follows
    std::uint64_t held;  // bytes already read into recv_buf (a TLS client's first plaintext)
};

// A plain client's first bytes are peeked at and stay in the socket; a TLS
// client's first plaintext is read into recv_buf (at most `capacity` bytes),
// and counts as the client's traffic.
[[nodiscard]] first_bytes look_at_first_bytes(Q_TASK& t, SOCKET so, std::uint64_t capacity);

// What the connection turned out to be, as /metrics counts it.
[[nodiscard]] Q_METRICS::kind metrics_kind(const Q_TASK& t);
// "RAW", "TLS", "WS" or "WSS": what the connection turned out to be.
[[nodiscard]] const char* connection_kind(const Q_TASK& t);
