#include "support/sockets_system.h"

static_assert(ws2::af_inet == AF_INET && ws2::sock_stream == SOCK_STREAM && ws2::ipproto_tcp == IPPROTO_TCP);
static_assert(ws2::msg_peek == MSG_PEEK);
static_assert(ws2::address_size == sizeof(sockaddr_in));

namespace ws2 {

namespace {

sockaddr_in to_system(const address& a)
{
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = a.port;
    s.sin_addr.s_addr = a.ip;
    return s;
}

socket_system::option_name system_option(option which)
{
    switch (which) {
    case option::recv_buffer:
        return {SOL_SOCKET, SO_RCVBUF};
    case option::send_buffer:
        return {SOL_SOCKET, SO_SNDBUF};
    case option::no_delay:
        return {IPPROTO_TCP, TCP_NODELAY};
    case option::reuse_address:
        return {SOL_SOCKET, SO_REUSEADDR};
    case option::keep_alive:
        return {SOL_SOCKET, SO_KEEPALIVE};
    case option::keep_idle:
        return {IPPROTO_TCP, TCP_KEEPIDLE};
    case option::keep_interval:
        return {IPPROTO_TCP, TCP_KEEPINTVL};
    case option::keep_count:
        return {IPPROTO_TCP, TCP_KEEPCNT};
    case option::user_timeout:
        return socket_system::user_timeout_option();
    }
    return {-1, -1};
}

} // namespace

int bind(SOCKET so, const address& addr)
{
    sockaddr_in s = to_system(addr);
    socket_system::clear_error();
    return ::bind(so, reinterpret_cast<const sockaddr*>(&s), sizeof(s));
}

int listen(SOCKET so, int backlog)
{
    socket_system::clear_error();
    return ::listen(so, backlog);
}

SOCKET accept(SOCKET so, address* addr, int* addr_size)
{
    sockaddr_in s{};
    int size = sizeof(s);
    socket_system::clear_error();
    SOCKET c = socket_system::accept(so, &s, &size);
    if (addr && c != invalid_socket) {
        addr->ip = s.sin_addr.s_addr;
        addr->port = s.sin_port;
    }
    if (addr_size)
        *addr_size = size;
    return c;
}

int connect(SOCKET so, const address& addr)
{
    sockaddr_in s = to_system(addr);
    socket_system::clear_error();
    return ::connect(so, reinterpret_cast<const sockaddr*>(&s), sizeof(s));
}

int set_option(SOCKET so, option which, int value)
{
    const socket_system::option_name o = system_option(which);
    if (which == option::user_timeout)
        value = socket_system::user_timeout_value(value);
    socket_system::clear_error();
    return ::setsockopt(so, o.level, o.name, reinterpret_cast<const char*>(&value), sizeof(value));
}

int set_recv_timeout(SOCKET so, std::uint32_t milliseconds)
{
    return socket_system::set_timeout(so, SO_RCVTIMEO, milliseconds);
}

int set_send_timeout(SOCKET so, std::uint32_t milliseconds)
{
    return socket_system::set_timeout(so, SO_SNDTIMEO, milliseconds);
}

std::uint32_t inet_addr(const char* dotted) { return ::inet_addr(dotted); }
std::uint16_t host_to_net16(std::uint16_t v) { return htons(v); }
std::uint16_t net_to_host16(std::uint16_t v) { return ntohs(v); }

} // namespace ws2
