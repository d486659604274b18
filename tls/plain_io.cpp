#include "tls/q_tls_conn_internal.h"

#include <chrono>
#include <thread>

using namespace tls_conn;

namespace {

// How long drop_connection waits for the socket calls its shutdown woke.
constexpr auto SOCKET_USERS_LIMIT = std::chrono::seconds(2);

// Cuts the socket's send time-out to what is left of the connection's send
// deadline, if it has one. False once the deadline has passed: the send is
// not made, and fails as timed out.
bool fit_send_to_deadline(q_tls_conn_t& c, SOCKET fd)
{
    const std::int64_t deadline = c.send_deadline_ms.load(std::memory_order_relaxed);
    if (deadline == 0)
        return true;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now >= deadline) {
        WSASetLastError(ws2::error_send_timed_out);
        c.last_send_error.store(ws2::error_send_timed_out, std::memory_order_relaxed);
        return false;
    }
    const std::int64_t left = deadline - now;
    ws2::set_send_timeout(fd, static_cast<std::uint32_t>(left < 0x7FFFFFFF ? left : 0x7FFFFFFF));
    return true;
}

} // namespace

void tls_conn::wait_for_socket_users(const q_tls_conn_t& c)
{
    auto limit = std::chrono::steady_clock::now() + SOCKET_USERS_LIMIT;
    while (c.so_users.load(std::memory_order_acquire) != 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(WAIT_POLL);
}

std::int64_t q_tls_conn_t::recv_with_retry(void* buffer, std::int32_t size)
{
    socket_use use(*this);
    for (;;) {
        int n = ws2::recv(use.fd, buffer, size, 0);
        if (n > 0)
            return n;
        // An interrupted read that is made again has not failed: only the
        // error that ends the read is kept for the caller to report.
        int e = WSAGetLastError();
        if (!ws2::is_retry_error(e)) {
            last_recv_error.store(e, std::memory_order_relaxed);
            return n;
        }
        WSASetLastError(0);
    }
}

std::int64_t q_tls_conn_t::send_raw(const void* data, std::int32_t length)
{
    socket_use use(*this);
    if (!fit_send_to_deadline(*this, use.fd))
        return -1;
    int n = ws2::send(use.fd, data, length);
    while (n <= 0) {
        int e = WSAGetLastError();
        last_send_error.store(e, std::memory_order_relaxed);
        if (!ws2::is_wait_error(e))
            return n;
        // Without a socket there is nothing to wait for, and the wait has no
        // time-out, so a send with a deadline does not wait at all. A socket
        // dropped meanwhile was shut down: the wait ends.
        if (use.fd == INVALID_SOCKET || send_deadline_ms.load(std::memory_order_relaxed) != 0 ||
            ws2::wait_writable(use.fd) <= 0)
            return n;
        WSASetLastError(0);
        n = ws2::send(use.fd, data, length);
    }
    return n;
}

// A short socket send (an interrupted call) is continued: bytes left out of
// a TLS record stream would make the rest of it unreadable for the peer.
std::int64_t tls_conn::send_whole(q_tls_conn_t& c, const void* data, std::uint64_t length)
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint64_t done = 0;
    do {
        std::int64_t n = c.send_raw(p + done, as_count(length - done));
        if (n <= 0)
            return n;
        done += static_cast<std::uint64_t>(n);
    } while (done < length);
    return static_cast<std::int64_t>(done);
}

int q_tls_conn_t::set_recv_timeout(std::uint32_t milliseconds)
{
    socket_use use(*this);
    if (use.fd == INVALID_SOCKET)
        return -1;
    return ws2::set_recv_timeout(use.fd, milliseconds);
}

void q_tls_conn_t::linger(void* buffer, std::int32_t size, std::uint32_t step_ms, std::uint32_t limit_ms)
{
    socket_use use(*this);
    if (use.fd == INVALID_SOCKET)
        return;
    ws2::shutdown(use.fd, SD_SEND);
    ws2::set_recv_timeout(use.fd, step_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const int n = ws2::recv(use.fd, buffer, size, 0);
        if (n == 0 || (n < 0 && !ws2::is_retry_error(WSAGetLastError())))
            return;
    }
}
