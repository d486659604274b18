/*
 * Maps the socket layer's calls onto Linux sockets and errno. Each wrapper sets errno to 0 before
 * its system call, so a failure reports its own number. New descriptors are made close-on-exec.
 * Error numbers are sorted into the retry, wait, disconnect, accept-retry and accept-pause classes
 * that callers test against. The static asserts tie the shared error constants to errno values, so
 * a code compared against those names means the same on this platform.
 */
#include "support/sockets_system.h"

// If the errno numbering ever differed from the shared constants, the build stops here instead of
// an error quietly falling into the wrong class.
static_assert(SHUT_RDWR == 2);
static_assert(ws2::error_interrupted == EINTR && ws2::error_not_socket == EBADF);
static_assert(ws2::error_connection_aborted == ECONNABORTED && ws2::error_connection_reset == ECONNRESET);
static_assert(ws2::error_timed_out == EAGAIN && ws2::error_connection_refused == ECONNREFUSED);
static_assert(ws2::error_send_timed_out == ETIMEDOUT);

namespace socket_system {

option_name user_timeout_option() { return {IPPROTO_TCP, TCP_USER_TIMEOUT}; }

// Linux takes TCP_USER_TIMEOUT in milliseconds, so the value passes through unchanged.
int user_timeout_value(int milliseconds) { return milliseconds; }

SOCKET accept(SOCKET so, sockaddr* peer, int* size)
{
    // The caller's int size goes through socklen_t and is written back, so the caller sees the
    // address length the kernel filled; SOCK_CLOEXEC marks the accepted descriptor close-on-exec
    // in the same call.
    socklen_t length = static_cast<socklen_t>(*size);
    SOCKET c = ::accept4(so, peer, &length, SOCK_CLOEXEC);
    *size = static_cast<int>(length);
    return c;
}

void clear_error() { errno = 0; }

int set_timeout(SOCKET so, int name, std::uint32_t milliseconds)
{
    timeval tv{};
    // Example: 2500 ms gives tv_sec 2 and tv_usec (2500 % 1000) * 1000 = 500000.
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    errno = 0;
    return ::setsockopt(so, SOL_SOCKET, name, &tv, sizeof(tv));
}

} // namespace socket_system

namespace ws2 {

int startup(std::uint16_t, startup_data* data)
{
    if (data) {
        data->wVersion = 0x0202;
        data->wHighVersion = 0x0202;
    }
    return 0;
}

int cleanup() { return 0; }

int last_error() { return errno; }

void set_last_error(int error) { errno = error; }

int close(SOCKET so)
{
    errno = 0;
    return ::close(so);
}

SOCKET socket(int af, int type, int protocol)
{
    errno = 0;
    return ::socket(af, type | SOCK_CLOEXEC, protocol);
}

int recv(SOCKET so, void* buffer, int length, int flags)
{
    errno = 0;
    // A negative length becomes 0 before the cast to size_t, which would otherwise turn it into an
    // enormous count.
    if (length < 0)
        length = 0;
    return static_cast<int>(::recv(so, buffer, static_cast<size_t>(length), flags));
}

int send(SOCKET so, const void* data, int length)
{
    errno = 0;
    if (length < 0)
        length = 0;
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
    // ends the process by default.
    int n = static_cast<int>(::send(so, data, static_cast<size_t>(length), MSG_NOSIGNAL));
    // The hub's sockets block: "try again" from a blocking send is the send
    // time-out expiring. It is named as the time-out it is, as Windows does.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        errno = ETIMEDOUT;
    return n;
}

int wait_writable(SOCKET so)
{
    // poll rather than select: no FD_SETSIZE ceiling on descriptor numbers.
    pollfd p{};
    p.fd = so;
    p.events = POLLOUT;
    errno = 0;
    // A time-out of -1 waits without limit; poll returns 1 once the socket is writable or reports
    // an error or hang-up, and -1 on failure.
    return ::poll(&p, 1, -1);
}

int shutdown(SOCKET so, int how)
{
    errno = 0;
    return ::shutdown(so, how);
}

bool is_retry_error(int error) { return error == EINTR; }

bool is_wait_error(int error) { return error == ENOBUFS; }

bool is_accept_retry_error(int error)
{
    switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

bool is_disconnect_error(int error)
{
    return error == ECONNABORTED || error == ECONNRESET || error == EPIPE;
}

bool is_accept_pause_error(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace ws2
