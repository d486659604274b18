#include "support/sockets_system.h"

static_assert(sizeof(SOCKET) == sizeof(std::uintptr_t) && ws2::invalid_socket == INVALID_SOCKET);
static_assert(SD_BOTH == 2);
static_assert(ws2::error_interrupted == WSAEINTR && ws2::error_not_socket == WSAENOTSOCK);
static_assert(ws2::error_connection_aborted == WSAECONNABORTED && ws2::error_connection_reset == WSAECONNRESET);
static_assert(ws2::error_timed_out == WSAETIMEDOUT && ws2::error_connection_refused == WSAECONNREFUSED);

namespace socket_system {

// The nearest Windows has: the retransmission time-out, in whole seconds
// (rounded up, so a short time-out never becomes none).
option_name user_timeout_option() { return {IPPROTO_TCP, TCP_MAXRT}; }

int user_timeout_value(int milliseconds) { return milliseconds <= 0 ? milliseconds : (milliseconds + 999) / 1000; }

SOCKET accept(SOCKET so, sockaddr* peer, int* size)
{
    return ::accept(so, peer, size);
}

void clear_error() { ::WSASetLastError(0); }

int set_timeout(SOCKET so, int name, std::uint32_t milliseconds)
{
    const DWORD timeout = milliseconds;
    ::WSASetLastError(0);
    return ::setsockopt(so, SOL_SOCKET, name, reinterpret_cast<const char*>(&timeout), sizeof(timeout));
}

} // namespace socket_system

namespace ws2 {

int startup(std::uint16_t version_requested, startup_data* data)
{
    WSADATA wsa{};
    const int rc = ::WSAStartup(version_requested, &wsa);
    if (data) {
        data->wVersion = wsa.wVersion;
        data->wHighVersion = wsa.wHighVersion;
    }
    return rc;
}

int cleanup() { return ::WSACleanup(); }

int last_error() { return ::WSAGetLastError(); }

void set_last_error(int error) { ::WSASetLastError(error); }

int close(SOCKET so)
{
    ::WSASetLastError(0);
    return ::closesocket(so);
}

SOCKET socket(int af, int type, int protocol)
{
    ::WSASetLastError(0);
    // WSA_FLAG_NO_HANDLE_INHERIT: a child process never holds a relay socket.
    return ::WSASocketW(af, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

int recv(SOCKET so, void* buffer, int length, int flags)
{
    ::WSASetLastError(0);
    if (length < 0)
        length = 0;
    return ::recv(so, static_cast<char*>(buffer), length, flags);
}

int send(SOCKET so, const void* data, int length)
{
    ::WSASetLastError(0);
    if (length < 0)
        length = 0;
    return ::send(so, static_cast<const char*>(data), length, 0);
}

int wait_writable(SOCKET so)
{
    // A Windows fd_set is a list of sockets, not a bit map: any socket fits.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(so, &writable);
    FD_SET(so, &failed);
    ::WSASetLastError(0);
    return ::select(0, nullptr, &writable, &failed, nullptr);
}

int shutdown(SOCKET so, int how)
{
    ::WSASetLastError(0);
    const int rc = ::shutdown(so, how);
    const int error = ::WSAGetLastError();
    // A shutdown leaves the calls blocked on the socket waiting on Windows;
    // cancelling the socket's pending I/O wakes them with an error, as the
    // shutdown itself does on Linux, so the caller can close the socket
    // once they have let go of it.
    if (how == SD_BOTH)
        (void)CancelIoEx(reinterpret_cast<HANDLE>(so), nullptr);
    ::WSASetLastError(error);
    return rc;
}

bool is_retry_error(int error) { return error == WSAEINTR; }

bool is_wait_error(int error) { return error == WSAENOBUFS; }

bool is_accept_retry_error(int error)
{
    switch (error) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    // accept documents these two for no connection to take at the moment
    // (the one that woke it went away before it was taken) and for another
    // blocking call under way: nothing is wrong with the listening socket.
    // wine gives the first when a connection ends as accept takes it.
    case WSAEWOULDBLOCK:
    case WSAEINPROGRESS:
    // wine gives this for a connection the peer reset before it was taken.
    case WSAENOTCONN:
    case WSAENETDOWN:
    case WSAENOPROTOOPT:
    case WSAEHOSTDOWN:
    case WSAEHOSTUNREACH:
    case WSAEOPNOTSUPP:
    case WSAENETUNREACH:
        return true;
    default:
        // WSAEINTR is not among them: Windows gives it to every accept
        // blocked on a listening socket that is closed, the hub's stop.
        return false;
    }
}

bool is_disconnect_error(int error)
{
    return error == WSAECONNABORTED || error == WSAECONNRESET || error == WSAESHUTDOWN;
}

bool is_accept_pause_error(int error)
{
    return error == WSAEMFILE || error == WSAENOBUFS || error == ERROR_NOT_ENOUGH_MEMORY;
}

} // namespace ws2
