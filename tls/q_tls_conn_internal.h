// What the parts of q_tls_conn_t share: plain socket I/O (plain_io.cpp), TLS
// records pumped between the memory BIOs and the socket (tls_records.cpp),
// and the session with its lifetime, handshake and dispatch
// (q_tls_conn.cpp). Only those three files include it.
#pragma once

#include "tls/q_tls_conn.h"

#include <chrono>
#include <climits>
#include <cstdint>

namespace tls_conn {

// The waits for other threads' calls to end: those calls end quickly,
// because the socket they use has been shut down.
constexpr auto WAIT_POLL = std::chrono::milliseconds(1);

[[nodiscard]] inline int as_count(std::uint64_t size)
{
    return size > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

[[nodiscard]] inline bool is_current(const q_tls_conn_t& c, ssl_st* s)
{
    return c.ssl.load(std::memory_order_acquire) == s;
}

inline void set_ssl_error(q_tls_conn_t& c, int value)
{
    c.last_ssl_error.store(value, std::memory_order_relaxed);
}

// A socket call's hold on the record's socket: the number read on entry
// stays open until the call is over, and retries and waits of the call stay
// on that socket even if the record has meanwhile taken a new one. The count
// is raised before `so` is read, and drop_connection clears `so` before it
// reads the count: either the call sees no socket or the drop sees the call.
struct socket_use {
    q_tls_conn_t& c;
    SOCKET fd;

    explicit socket_use(q_tls_conn_t& conn) : c(conn)
    {
        c.so_users.fetch_add(1, std::memory_order_seq_cst);
        fd = c.so.load(std::memory_order_seq_cst);
    }

    ~socket_use() { c.so_users.fetch_sub(1, std::memory_order_release); }

    socket_use(const socket_use&) = delete;
    socket_use& operator=(const socket_use&) = delete;
};

// plain_io.cpp

void wait_for_socket_users(const q_tls_conn_t& c);
// The full length, or the result of the socket send that failed.
[[nodiscard]] std::int64_t send_whole(q_tls_conn_t& c, const void* data, std::uint64_t length);

// tls_records.cpp

// False when a socket send failed.
[[nodiscard]] bool flush_handshake_output(q_tls_conn_t& c, ssl_st* s);
// Plaintext bytes placed in the buffer (> 0), else the failed SSL_read's
// result or a failed socket read's.
[[nodiscard]] int read_plaintext(q_tls_conn_t& c, ssl_st* s, void* buffer, int count);
// The full length, or the result of the failed call.
[[nodiscard]] std::int64_t write_records(q_tls_conn_t& c, ssl_st* s, const void* data, std::uint64_t length);
// False when the records could not all be sent.
[[nodiscard]] bool send_close_notify(q_tls_conn_t& c, ssl_st* s);

} // namespace tls_conn
